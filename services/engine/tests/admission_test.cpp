// The built program at its own connection limits, filled by one local program that holds every
// connection in a stalled state and opens a new one as soon as one is dropped: a normal client
// is still served within a second, and a narration opens at once.
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_rig.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program's defaults: connections open at once, narrations in use among them.
constexpr std::size_t connection_limit = 256;
constexpr std::size_t narration_limit = 32;

// The ways of holding a connection without letting it finish.
enum class Stall {
  body,      // a head announcing 100 bytes of body, then 10 of them and nothing more
  expect,    // a head with Expect: 100-continue, the 100 Continue read, no body sent
  reader,    // a request for a big file, none of its answer read
  close,     // a narration of a page that does not exist: its "closed" read, its close unanswered
};

// A raw connection to the program, held in one stall.
class Attacker {
 public:
  Attacker(std::uint16_t port, Stall stall) : stall_(stall) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    switch (stall) {
      case Stall::body:
        send(request_text("POST", "/api/pages", host, {{"Content-Length", "100"}}) + R"({"title":)");
        break;
      case Stall::expect:
        send(request_text("POST", "/api/pages", host, {{"Content-Length", "100"}, {"Expect", "100-continue"}}));
        wait_for("100 Continue");
        break;
      case Stall::reader:
        send(request_text("GET", "/big.bin", host));
        break;
      case Stall::close:
        send(request_text("GET", "/api/stream?page=000000000000", host,
                          {{"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}));
        wait_for(R"({"type":"closed"})");
        break;
    }
  }
  ~Attacker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  Stall stall() const { return stall_; }
  int fd() const { return fd_; }
  // Whether the program dropped it, as far as a client that reads nothing of value can tell;
  // a reader never reads, so it never finds out.
  bool dropped() {
    if (fd_ < 0) return true;
    if (stall_ == Stall::reader) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char scrap[4096];
    ssize_t n = ::recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN) || (p.revents & (POLLHUP | POLLERR | POLLRDHUP));
  }

 private:
  void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void wait_for(std::string_view text) {
    std::string got;
    const auto deadline = Clock::now() + 5s;
    while (got.find(text) == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  Stall stall_;
  int fd_ = -1;
};

TEST(Admission, OneProgramHoldingEveryConnectionLocksNobodyOut) {
  TempDir tmp;
  spit(tmp / "config.toml", "");
  fs::create_directories(tmp / "web");
  spit(tmp / "web" / "index.html", "<h1>home</h1>");
  spit(tmp / "web" / "big.bin", std::string(16 * 1024 * 1024, 'b'));
  Launch launch;
  launch.args = {"--mock", "--port", "0", "--data", (tmp / "data").string(), "--web", (tmp / "web").string()};
  launch.env = {{"QUILLFEN_CONFIG", (tmp / "config.toml").string()}, {"SPDLOG_LEVEL", std::nullopt}};
  Process engine(launch);
  auto line = engine.wait_for_line("serving addr=", 20s);
  ASSERT_TRUE(line) << engine.err();
  const std::uint16_t port = serving_port(*line);
  Reply page = request(port, "POST", "/api/pages", {{"Content-Type", "application/json"}}, R"({"title":"p"})");
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string page_id = nlohmann::json::parse(page.body)["id"].get<std::string>();

  // Every place taken: as many unanswered closes as there are narrations, then the other three
  // stalls in turn.
  std::vector<std::unique_ptr<Attacker>> held;
  for (std::size_t i = 0; i < narration_limit; ++i) held.push_back(std::make_unique<Attacker>(port, Stall::close));
  const Stall others[] = {Stall::body, Stall::expect, Stall::reader};
  while (held.size() < connection_limit) held.push_back(std::make_unique<Attacker>(port, others[held.size() % 3]));
  for (const auto& a : held) ASSERT_GE(a->fd(), 0);
  // The attacker opens a new connection in the same stall as soon as it sees one dropped.
  struct Again {
    std::atomic<bool> done = false;
    std::atomic<int> reopened = 0;
    std::thread thread;
    ~Again() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } again;
  again.thread = std::thread([&] {
    while (!again.done) {
      for (auto& a : held) {
        if (again.done) break;
        if (!a->dropped()) continue;
        a = std::make_unique<Attacker>(port, a->stall());
        ++again.reopened;
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  // A normal client, one request a connection.
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    Connection c(port);
    c.send(request_text("GET", "/api/status", "127.0.0.1:" + std::to_string(port)));
    auto r = c.read_reply(false, 1s);
    ASSERT_TRUE(r) << "request " << i << " got no answer within a second";
    EXPECT_EQ(r->status, 200) << "request " << i;
    EXPECT_LT(Clock::now() - start, 1s) << "request " << i;
  }
  // The closes left unanswered hold no place among the narrations.
  const auto start = Clock::now();
  WsClient narration(port, "/api/stream?page=" + page_id, std::nullopt);
  ASSERT_TRUE(narration.handshake().upgraded) << narration.handshake().status << " " << narration.handshake().body;
  auto ready = narration.read(1s);
  EXPECT_NE(ready.data.find(R"("type":"ready")"), std::string::npos) << ready.data;
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_GT(again.reopened.load(), 0) << "the newcomers made room by closing attack connections";
  EXPECT_TRUE(engine.wait_for_line("the connection limit is reached limit=256", 1s)) << engine.err();
}

// ---- programs that keep the engine busy ----

// The resident size of a process, in bytes.
std::size_t resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// One keep-alive connection on a thread, asking again and again: `next` gives the request's bytes
// and how many answers to read (more than one: pipelined), `seen` takes each answer. A dropped
// connection is opened again at once; a busy answer is asked again ten times a second.
class Pest {
 public:
  struct Ask {
    std::string bytes;
    int answers = 1;
  };
  Pest(std::uint16_t port, std::function<Ask()> next, std::function<void(const Reply&)> seen = {})
      : thread_([this, port, next = std::move(next), seen = std::move(seen)] {
          std::unique_ptr<Connection> c;
          while (!stop_) {
            try {
              if (!c) c = std::make_unique<Connection>(port);
            } catch (const std::exception&) {
              std::this_thread::sleep_for(20ms);
              continue;
            }
            Ask ask = next();
            c->send(ask.bytes);
            bool busy = false;
            for (int i = 0; i < ask.answers && c; ++i) {
              auto r = c->read_reply(false, 3s);
              if (!r) {
                c.reset();
                break;
              }
              ++answered;
              busy = busy || r->status == 503;
              if (seen) seen(*r);
            }
            if (busy) std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~Pest() {
    halt();
    thread_.join();
  }
  // Asks no more (what is being asked is still read, for a few seconds at most).
  void halt() { stop_ = true; }
  std::atomic<int> answered = 0;

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// 1,000 pages, candidate names on passages no plain text was asked for yet, names whose samples
// come and go, and name marks taken back; each kind asked by as many connections as wanted.
class Busy {
 public:
  Busy() {
    const std::string host = "127.0.0.1:" + std::to_string(served.port());
    Connection c(served.port());
    for (int i = 0; i < 1000; ++i) {
      c.send(request_text("POST", "/api/pages", host, {}, fmt::format(R"({{"title":"page {}"}})", i)));
      auto r = c.read_reply();
      if (!r || r->status != 200) throw std::runtime_error("a page was not made");
      pages.push_back(nlohmann::json::parse(r->body)["id"].get<std::string>());
    }
    spoken_audio(served, pages[0], 1);
    std::vector<models::Record> many;
    for (std::uint32_t seq = 0; seq < 2000; ++seq) many.push_back(record(seq, 0, 4, "we met qwillan there"));
    seed(served, pages[0], many);
    const Form named = form({{"written", std::nullopt, "Quillan"}, {"audio", "clip.wav", wav_bytes(0.5)}});
    Reply quillan = served.call("POST", "/api/lexicon", named.body, {{"Content-Type", named.content_type}});
    if (quillan.status != 200) throw std::runtime_error("no entry: " + quillan.body);
    target = nlohmann::json::parse(quillan.body)["id"].get<std::string>();
    // Each name with two samples, so that its first asks are deletions.
    for (int i = 0; i < 240; ++i) {
      Reply made = served.call("POST", "/api/lexicon", sample_form(fmt::format("Name {}", i)).body,
                               {{"Content-Type", sample_form("").content_type}});
      if (made.status != 200) throw std::runtime_error("no entry: " + made.body);
      names.push_back(nlohmann::json::parse(made.body)["id"].get<std::string>());
      Reply more = served.call("POST", "/api/lexicon/" + names.back() + "/samples", sample_form("").body,
                               {{"Content-Type", sample_form("").content_type}});
      if (more.status != 200) throw std::runtime_error("no sample: " + more.body);
    }
    for (int i = 0; i < 40; ++i) spoken_audio(served, pages[1 + static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i));
  }

  std::uint16_t port() const { return served.port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(served.port()); }

  // Candidate names, each on a passage of its own, so that each asks the plain model (0.6 s).
  std::unique_ptr<Pest> candidates() {
    return std::make_unique<Pest>(port(), [this] {
      const int seq = next_seq++ % 2000;
      return Pest::Ask{request_text("GET", fmt::format("/api/pages/{}/passages/{}/options?start=7&end=14", pages[0], seq),
                                    host())};
    });
  }
  // A name's samples deleted, then one added and deleted again, over and over: the engine
  // forgets each, and learns each added one.
  std::unique_ptr<Pest> forgets(int i) {
    auto entry = std::make_shared<std::string>(names[static_cast<std::size_t>(i)]);
    auto last = std::make_shared<std::optional<int>>(1);
    return std::make_unique<Pest>(
        port(),
        [this, entry, last] {
          if (*last)
            return Pest::Ask{request_text("DELETE", fmt::format("/api/lexicon/{}/samples/{}", *entry, **last), host())};
          const Form f = sample_form("");
          return Pest::Ask{request_text("POST", "/api/lexicon/" + *entry + "/samples", host(),
                                        {{"Content-Type", f.content_type}}, f.body)};
        },
        [last](const Reply& r) {
          if (r.status == 404) last->reset();
          if (r.status != 200) return;
          auto entry = nlohmann::json::parse(r.body, nullptr, false);
          if (entry.is_discarded() || entry["samples"].empty())
            last->reset();
          else
            *last = entry["samples"].back()["n"].get<int>();
        });
  }
  // A name marked wrong and corrected to a name with a sample (the clip is learned), then the mark
  // taken back (the learned sample is forgotten), on a page of its own.
  std::unique_ptr<Pest> undos(int i) {
    const std::string page = pages[1 + static_cast<std::size_t>(i)];
    seed(served, page, {record(0, 0, 4, "we met qwillan there")});
    auto token = std::make_shared<std::string>();
    const std::string mark =
        nlohmann::json({{"start", 7}, {"end", 14}, {"verdict", "wrong"}, {"corrected_to", target}}).dump();
    return std::make_unique<Pest>(
        port(),
        [this, page, token, mark] {
          if (!token->empty())
            return Pest::Ask{request_text("POST", "/api/pages/" + page + "/undo", host(), {},
                                          nlohmann::json({{"undo", *token}}).dump())};
          return Pest::Ask{request_text("POST", "/api/pages/" + page + "/passages/0/names", host(), {}, mark)};
        },
        [token](const Reply& r) {
          auto body = nlohmann::json::parse(r.body, nullptr, false);
          if (r.status == 200 && body.contains("undo") && body["undo"].is_string())
            *token = body["undo"].get<std::string>();
          else if (r.status != 503)
            token->clear();
        });
  }
  // Eight page lists at a time on one connection.
  std::unique_ptr<Pest> lists() {
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += request_text("GET", "/api/pages", host());
    return std::make_unique<Pest>(port(), [eight] { return Pest::Ask{eight, 8}; });
  }

  Served served;
  std::vector<std::string> pages;
  std::vector<std::string> names;  // the entries whose samples come and go
  std::string target;

 private:
  static Form sample_form(const std::string& written) {
    if (written.empty()) return form({{"audio", "clip.wav", wav_bytes(0.3)}});
    return form({{"written", std::nullopt, written}, {"audio", "clip.wav", wav_bytes(0.3)}});
  }
  std::atomic<int> next_seq = 0;
};

// Over a program that keeps every kind of engine work asked for on every connection it can hold,
// alone, beside 32 live narrations, or beside 160 connections pipelining the page list: normal
// requests are answered within a second, and so is a narration while there is room for one.
TEST(Admission, ProgramsKeepingTheEngineBusyLockNobodyOut) {
  Busy busy;
  struct Case {
    std::string what;
    int candidates, forgets, undos, lists, narrations;
  };
  const Case cases[] = {
      {"engine work on every connection", 16, 240, 0, 0, 0},
      {"engine work beside 32 live narrations", 16, 208, 0, 0, 32},
      {"engine work beside 160 connections pipelining the page list", 16, 40, 40, 160, 0},
  };
  std::size_t used = 1 + 40;  // the candidates' page and the pages of the undos
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<WsClient>> live;
    for (int i = 0; i < c.narrations; ++i) {
      live.push_back(std::make_unique<WsClient>(busy.port(), "/api/stream?page=" + busy.pages[used + i], std::nullopt));
      ASSERT_TRUE(live.back()->handshake().upgraded) << i;
      ASSERT_NE(live.back()->read(5s).data.find(R"("type":"ready")"), std::string::npos) << i;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's build answers a list of 1,000 pages many times slower: 160 connections
    // asking for it measure the build, not the server.
    if (c.lists > 0) continue;
#endif
    // All are told to stop before any is waited for.
    struct Crowd : std::vector<std::unique_ptr<Pest>> {
      ~Crowd() {
        for (const auto& p : *this) p->halt();
      }
    } pests;
    for (int i = 0; i < c.candidates; ++i) pests.push_back(busy.candidates());
    for (int i = 0; i < c.forgets; ++i) pests.push_back(busy.forgets(i));
    for (int i = 0; i < c.undos; ++i) pests.push_back(busy.undos(i));
    for (int i = 0; i < c.lists; ++i) pests.push_back(busy.lists());
    std::this_thread::sleep_for(1500ms);  // every connection in use, the engine's queue full

    Clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      Connection n(busy.port());
      n.send(request_text("GET", i % 2 ? "/api/pages" : "/api/status", busy.host()));
      auto r = n.read_reply(false, 1s);
      ASSERT_TRUE(r) << "request " << i << " got no answer within a second";
      EXPECT_EQ(r->status, 200) << "request " << i;
      slowest = std::max(slowest, Clock::now() - start);
    }
    std::printf("%s: the slowest of 20 normal requests %.3f s\n", c.what.c_str(),
                std::chrono::duration<double>(slowest).count());
    EXPECT_LT(slowest, 1s);
    if (c.narrations == 0) {
      const auto start = Clock::now();
      WsClient narration(busy.port(), "/api/stream?page=" + busy.pages[used + 40], std::nullopt);
      ASSERT_TRUE(narration.handshake().upgraded) << narration.handshake().status << " " << narration.handshake().body;
      auto ready = narration.read(1s);
      EXPECT_NE(ready.data.find(R"("type":"ready")"), std::string::npos) << ready.data;
      EXPECT_LT(Clock::now() - start, 1s);
    }
    int answered = 0;
    for (const auto& p : pests) answered += p->answered.load();
    EXPECT_GT(answered, 0);
    for (const auto& p : pests) p->halt();
    pests.clear();
    busy.served.process().wait_for_line("\n\n", 1ms);  // keeps the log pipe from filling
    used += 41;
  }
}

// Four rounds of 256 bodies near the limit, at once: the resident size once they are over stays
// near the size before.
TEST(Admission, MemoryTakenByBodiesIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  Served served;
  const std::string host = "127.0.0.1:" + std::to_string(served.port());
  ASSERT_EQ(served.call("GET", "/api/status").status, 200);
  std::this_thread::sleep_for(200ms);
  const std::size_t before = resident(served.process().pid());
  const std::string body(2 * 1024 * 1024 - 1024, 'x');
  const std::string text = request_text("PUT", "/api/world-colours", host, {}, body);
  for (int round = 0; round < 4; ++round) {
    std::atomic<int> refused = 0;
    std::vector<std::thread> clients;
    for (int i = 0; i < 256; ++i)
      clients.emplace_back([&] {
        Connection c(served.port());
        c.send(text);
        auto r = c.read_reply(false, 30s);
        if (r && r->status == 422) ++refused;
      });
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), 256) << "round " << round << ": every body read and answered";
    std::this_thread::sleep_for(300ms);
    std::printf("round %d: resident %.1f MB (before %.1f MB)\n", round + 1,
                static_cast<double>(resident(served.process().pid())) / 1e6, static_cast<double>(before) / 1e6);
  }
  const std::size_t after = resident(served.process().pid());
  EXPECT_LT(after, before + 30'000'000) << "before " << before << " after " << after;
  served.process().wait_for_line("\n\n", 1ms);
}

}  // namespace
}  // namespace quillfen::testing
