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
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace quillfen::testing
