// Narrations over a loopback websocket with the mock engine behind a configurable delay.
//   session_bench            latency figures, then the soak
//   session_bench latency    utterance end -> passage, draft cadence, behind_s, realtime_x
//   session_bench soak [n] [minutes]   n narrations of that much audio sent faster than real
//                                      time; prints RSS over time; exits 1 when RSS keeps growing
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../tests/support/ws_loopback.cpp"
#include "quillfen/engine/core.hpp"
#include "quillfen/engine/mock.hpp"
#include "quillfen/narration/session.hpp"
#include "quillfen/store/audio.hpp"

namespace {

using namespace quillfen;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// The mock engine with a delay in every model job.
class Slow final : public engine::Engine {
 public:
  explicit Slow(std::chrono::milliseconds delay) : delay_(delay), mock_(0.0) {}
  std::string model() const override { return mock_.model(); }
  std::string adapter() const override { return mock_.adapter(); }
  std::string device() const override { return mock_.device(); }
  Status load(engine::Progress p) override { return mock_.load(p); }
  Result<std::string> enroll(const std::string& k, engine::Audio a) override { return mock_.enroll(k, a); }
  void forget(const std::string& k) override { mock_.forget(k); }
  Result<std::vector<engine::Hit>> shortlist(const std::vector<engine::Term>& t, engine::Audio a, std::string_view s,
                                             size_t k) override {
    std::this_thread::sleep_for(delay_);
    return mock_.shortlist(t, a, s, k);
  }
  Result<text::Transcript> transcribe(engine::Audio a, const std::vector<engine::Term>& t) override {
    std::this_thread::sleep_for(delay_);
    return mock_.transcribe(a, t);
  }
  Result<std::optional<engine::Located>> locate(engine::Audio a, const std::vector<engine::TermSample>& s, double f,
                                                double t) override {
    return mock_.locate(a, s, f, t);
  }
  Result<std::optional<std::string>> bare(engine::Audio a, const engine::GiveWay& g) override { return mock_.bare(a, g); }

 private:
  std::chrono::milliseconds delay_;
  mock::MockEngine mock_;
};

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Host {
  std::filesystem::path data;
  std::shared_ptr<core::Core> core;
  std::unique_ptr<testing::LoopbackServer> server;

  explicit Host(std::chrono::milliseconds delay) {
    data = std::filesystem::temp_directory_path() / ("qf-session-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    core = *core::Core::start(data, std::make_unique<Slow>(delay), true, std::nullopt);
    server = std::make_unique<testing::LoopbackServer>(
        [c = core](std::shared_ptr<session::Transport> t, std::string page) { return session::run(t, c, page); }, 4);
  }
  ~Host() {
    server.reset();
    core.reset();
    std::filesystem::remove_all(data);
  }
  std::string page() {
    auto lock = core::lock(core->lexicon_mutex);
    return core->pages.create("bench", std::nullopt)->id;
  }
};

// One client narration: sends the audio in 1024-sample frames (at real time or as fast as the
// server reads) and records when each message arrived.
struct Narration {
  std::string pcm;
  bool real_time = false;
  std::vector<std::pair<Clock::time_point, nlohmann::json>> got;
  std::vector<std::pair<double, Clock::time_point>> sent_at;  // page seconds sent, when
  bool done = false;

  asio::awaitable<void> run(uint16_t port, std::string page) {
    auto ex = co_await asio::this_coro::executor;
    beast::websocket::stream<beast::tcp_stream> ws(ex);
    co_await beast::get_lowest_layer(ws).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/api/stream?page=" + page, asio::use_awaitable);
    asio::co_spawn(ex, read(ws), asio::detached);
    auto start = Clock::now();
    asio::steady_timer timer(ex);
    ws.binary(true);
    for (size_t at = 0; at < pcm.size(); at += 2048) {
      if (real_time) {
        timer.expires_at(start + std::chrono::microseconds(static_cast<int64_t>(at / 32000.0 * 1e6)));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_await ws.async_write(asio::buffer(pcm.data() + at, std::min<size_t>(2048, pcm.size() - at)),
                              asio::use_awaitable);
      sent_at.emplace_back(static_cast<double>(std::min(at + 2048, pcm.size())) / 32000.0, Clock::now());
    }
    ws.text(true);
    std::string stop = R"({"type":"stop"})";
    co_await ws.async_write(asio::buffer(stop), asio::use_awaitable);
    while (!done) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> read(beast::websocket::stream<beast::tcp_stream>& ws) {
    while (true) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto m = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
      got.emplace_back(Clock::now(), m);
      if (m["type"] == "closed") break;
    }
    done = true;
  }
};

std::string speech() {
  auto wav = audio::read_wav(std::filesystem::path(QF_ENGINE_DIR) / "tests/fixtures/session/normal.wav");
  if (!wav) throw std::runtime_error(wav.error().message());
  return audio::float_to_pcm(*wav);
}

void latency() {
  std::string pcm = speech();
  std::printf("latency: one narration of %.1f s sent at real time in 1024-sample frames\n", pcm.size() / 32000.0);
  std::printf("%8s %10s %10s %10s %10s %8s %10s\n", "delay", "passages", "lag_mean", "lag_max", "draft_gap",
              "behind", "realtime_x");
  for (int delay : {0, 50, 200}) {
    Host host{std::chrono::milliseconds(delay)};
    Narration n;
    n.pcm = pcm;
    n.real_time = true;
    asio::io_context io;
    asio::co_spawn(io, n.run(host.server->port(), host.page()), asio::detached);
    io.run();
    // Utterance end -> passage: from when the audio at the passage's end was sent.
    std::vector<double> lags, gaps;
    std::optional<Clock::time_point> last_draft;
    double behind = 0, rtx = 0;
    for (const auto& [at, m] : n.got) {
      if (m["type"] == "passage") {
        double end = m["passage"]["end_s"];
        for (const auto& [s, when] : n.sent_at)
          if (s >= end - 1e-9) {
            lags.push_back(std::chrono::duration<double>(at - when).count());
            break;
          }
      } else if (m["type"] == "draft") {
        if (last_draft) gaps.push_back(std::chrono::duration<double>(at - *last_draft).count());
        last_draft = at;
      } else if (m["type"] == "stats") {
        behind = m["behind_s"];
        rtx = m["realtime_x"];
      }
    }
    auto mean = [](const std::vector<double>& v) {
      double s = 0;
      for (double x : v) s += x;
      return v.empty() ? 0.0 : s / static_cast<double>(v.size());
    };
    double max = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end());
    std::printf("%6dms %10zu %9.3fs %9.3fs %9.3fs %7.2fs %10.2f\n", delay, lags.size(), mean(lags), max, mean(gaps),
                behind, rtx);
  }
}

int soak(int narrations, double minutes) {
  std::string one = speech();
  std::string pcm;
  while (pcm.size() < static_cast<size_t>(minutes * 60 * 32000)) pcm += one;
  std::printf("soak: %d narrations x %.1f min of audio, sent as fast as taken\n", narrations, minutes);
  Host host{std::chrono::milliseconds(0)};
  std::vector<std::unique_ptr<Narration>> all;
  asio::io_context io;
  for (int i = 0; i < narrations; ++i) {
    all.push_back(std::make_unique<Narration>());
    all.back()->pcm = pcm;
  }
  // Measured once the clients hold their audio, so the growth is the server's.
  const long start_rss = rss_kb();
  for (auto& n : all) asio::co_spawn(io, n->run(host.server->port(), host.page()), asio::detached);
  std::atomic<bool> finished{false};
  std::vector<long> samples;
  std::thread watch([&] {
    auto t0 = Clock::now();
    while (!finished) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      long r = rss_kb();
      samples.push_back(r);
      std::printf("  t=%5.0fs rss=%7ld kB sessions=%llu\n", std::chrono::duration<double>(Clock::now() - t0).count(), r,
                  static_cast<unsigned long long>(host.core->sessions()));
      std::fflush(stdout);
    }
  });
  auto t0 = Clock::now();
  io.run();
  finished = true;
  watch.join();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  size_t passages = 0;
  for (const auto& n : all)
    for (const auto& [at, m] : n->got) passages += m["type"] == "passage";
  std::printf("soak: %.1f s of audio per narration in %.1f s (%.1fx real time each), %zu passages, rss %ld -> %ld kB\n",
              minutes * 60, took, minutes * 60 / took, passages, start_rss, samples.empty() ? 0 : samples.back());
  if (!samples.empty())
    std::printf("soak: memory per narration %.1f MB (peak rss above the start, over %d narrations)\n",
                static_cast<double>(*std::max_element(samples.begin(), samples.end()) - start_rss) / 1024.0 /
                    narrations,
                narrations);
  // RSS keeps growing when the last third of the samples sits well above the middle third.
  if (samples.size() >= 6) {
    size_t third = samples.size() / 3;
    long mid = *std::max_element(samples.begin() + third, samples.begin() + 2 * third);
    long tail = *std::min_element(samples.end() - third, samples.end());
    if (tail > mid + mid / 5) {
      std::printf("soak: RSS kept growing (%ld kB -> %ld kB)\n", mid, tail);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "all";
  if (what == "latency" || what == "all") latency();
  if (what == "soak" || what == "all")
    return soak(argc > 2 ? std::atoi(argv[2]) : 8, argc > 3 ? std::atof(argv[3]) : 10.0);
  return 0;
}
