// Narrations over a loopback websocket, through the same session code and core as the program.
//   session_bench            latency figures, then the soak
//   session_bench latency    the mock engine behind a delay: utterance end -> passage, draft
//                            cadence, behind_s, realtime_x
//   session_bench soak [n] [minutes]   n narrations of that much audio sent faster than real
//                                      time; prints RSS over time; exits 1 when RSS keeps growing
//   session_bench real [threads] [repeats]   the real engine (bench/real_models.hpp: full-size
//                            random weights, QF_WRITER_FILE and QF_BASE_FILE as for real_bench) at
//                            that many threads (8), five names in the lexicon, narrating the
//                            spoken fixture that many times over (3) at real time, after the same
//                            narration with the same names on the mock engine (the design's own
//                            waits); per passage: end of its speech -> passage message, split into
//                            engine compute and waiting, the engine's part by call (shortlist,
//                            transcription) and by role (drafts, settles, re-reads), its lag over
//                            the mock run's passage with the same speech end, and the worker's release
//                            decision -> passage message; the hint acceptance of the run.
//                            QF_WRITER_FILE may name the agreeing writer (tools/writer_fullsize.py
//                            --agreeing), whose ids do not depend on the audio.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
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
#include "bench/real_models.hpp"
#include "quillfen/engine/core.hpp"
#include "quillfen/engine/mock.hpp"
#include "quillfen/narration/session.hpp"
#include "quillfen/store/audio.hpp"
#include "tensor/parallel.hpp"

namespace {

using namespace quillfen;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// What a model job was.
enum class Call { shortlist, transcribe, other };

// One model job: when it ran, what it was and the audio it was given.
struct Job {
  Clock::time_point from, to;
  Call call = Call::other;
  const float* audio = nullptr;
  size_t samples = 0;
};

// An engine in front of another that times every model job, after holding shortlists and
// transcriptions back by a delay first.
class Timed final : public engine::Engine {
 public:
  Timed(std::unique_ptr<engine::Engine> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  std::string model() const override { return inner_->model(); }
  std::string adapter() const override { return inner_->adapter(); }
  std::string device() const override { return inner_->device(); }
  Status load(engine::Progress p) override { return inner_->load(p); }
  Result<std::string> enroll(const std::string& k, engine::Audio a) override {
    return timed(Call::other, a, [&] { return inner_->enroll(k, a); });
  }
  void forget(const std::string& k) override { inner_->forget(k); }
  Result<std::vector<engine::Hit>> shortlist(const std::vector<engine::Term>& t, engine::Audio a, std::string_view s,
                                             size_t k) override {
    return timed(Call::shortlist, a, [&] { return inner_->shortlist(t, a, s, k); });
  }
  Result<text::Transcript> transcribe(engine::Audio a, const std::vector<engine::Term>& t) override {
    return timed(Call::transcribe, a, [&] { return inner_->transcribe(a, t); });
  }
  Result<std::optional<engine::Located>> locate(engine::Audio a, const std::vector<engine::TermSample>& s, double f,
                                                double t) override {
    return timed(Call::other, a, [&] { return inner_->locate(a, s, f, t); });
  }
  Result<std::optional<std::string>> bare(engine::Audio a, const engine::GiveWay& g) override {
    return timed(Call::other, a, [&] { return inner_->bare(a, g); });
  }
  void expect(std::string_view text) override { inner_->expect(text); }
  void rest() override { inner_->rest(); }
  void sleep() override { inner_->sleep(); }
  Status wake() override { return inner_->wake(); }

  // Every timed job, in order.
  std::vector<Job> jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
  }

 private:
  template <class F>
  std::invoke_result_t<F&> timed(Call call, engine::Audio audio, F job) {
    const auto t0 = Clock::now();
    if (call != Call::other) std::this_thread::sleep_for(delay_);
    auto out = job();
    std::lock_guard lock(mutex_);
    jobs_.push_back({t0, Clock::now(), call, audio.data(), audio.size()});
    return out;
  }

  std::unique_ptr<engine::Engine> inner_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  std::vector<Job> jobs_;
};

std::unique_ptr<Timed> slow_mock(std::chrono::milliseconds delay) {
  return std::make_unique<Timed>(std::make_unique<mock::MockEngine>(0.0), delay);
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Host {
  std::filesystem::path data;
  const Timed* engine;
  std::shared_ptr<core::Core> core;
  std::unique_ptr<testing::LoopbackServer> server;

  // `trace`: the file the core traces into (QUILLFEN_TRACE while it starts); none without.
  Host(std::unique_ptr<Timed> timed, bool mock, const std::optional<std::filesystem::path>& trace = std::nullopt)
      : engine(timed.get()) {
    data = std::filesystem::temp_directory_path() / ("qf-session-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    if (trace) ::setenv("QUILLFEN_TRACE", trace->c_str(), 1);
    core = *core::Core::start(data, std::move(timed), mock, std::nullopt);
    ::unsetenv("QUILLFEN_TRACE");
    server = std::make_unique<testing::LoopbackServer>(
        [c = core](std::shared_ptr<session::Transport> t, std::string page) { return session::run(t, c, page, {}); },
        4);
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

// One client narration: sends the audio in 1024-sample frames (at real time, each frame once
// all of it has been spoken, or as fast as the server reads) and records when each message
// arrived.
struct Narration {
  std::string pcm;
  bool real_time = false;
  Clock::time_point start;  // page time 0 at real time
  std::vector<std::pair<Clock::time_point, nlohmann::json>> got;
  std::vector<std::pair<double, Clock::time_point>> sent_at;  // page seconds sent, when
  bool done = false;

  // When the audio at page time t had been spoken, at real time.
  Clock::time_point spoken(double t) const {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
  }

  asio::awaitable<void> run(uint16_t port, std::string page) {
    auto ex = co_await asio::this_coro::executor;
    beast::websocket::stream<beast::tcp_stream> ws(ex);
    co_await beast::get_lowest_layer(ws).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/api/stream?page=" + page, asio::use_awaitable);
    asio::co_spawn(ex, read(ws), asio::detached);
    start = Clock::now();
    asio::steady_timer timer(ex);
    ws.binary(true);
    for (size_t at = 0; at < pcm.size(); at += 2048) {
      const size_t end = std::min(at + 2048, pcm.size());
      if (real_time) {
        timer.expires_at(start + std::chrono::microseconds(static_cast<int64_t>(end / 32000.0 * 1e6)));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_await ws.async_write(asio::buffer(pcm.data() + at, end - at), asio::use_awaitable);
      sent_at.emplace_back(static_cast<double>(end) / 32000.0, Clock::now());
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

// Runs a coroutine to its end on a context of its own; its exception comes out here.
template <class F>
void run_io(F body) {
  asio::io_context io;
  asio::co_spawn(io, body, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

const std::filesystem::path fixture = std::filesystem::path(QF_ENGINE_DIR) / "tests/fixtures/session/normal.wav";

std::string speech() {
  auto wav = audio::read_wav(fixture);
  if (!wav) throw std::runtime_error(wav.error().message());
  return audio::float_to_pcm(*wav);
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

double max_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

void latency() {
  std::string pcm = speech();
  std::printf("latency: one narration of %.1f s sent at real time in 1024-sample frames\n", pcm.size() / 32000.0);
  std::printf("%8s %10s %10s %10s %10s %8s %10s\n", "delay", "passages", "lag_mean", "lag_max", "draft_gap",
              "behind", "realtime_x");
  for (int delay : {0, 50, 200}) {
    Host host{slow_mock(std::chrono::milliseconds(delay)), true};
    Narration n;
    n.pcm = pcm;
    n.real_time = true;
    run_io([&]() { return n.run(host.server->port(), host.page()); });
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
    std::printf("%6dms %10zu %9.3fs %9.3fs %9.3fs %7.2fs %10.2f\n", delay, lags.size(), mean(lags), max_of(lags),
                mean(gaps), behind, rtx);
  }
}

int soak(int narrations, double minutes) {
  std::string one = speech();
  std::string pcm;
  while (pcm.size() < static_cast<size_t>(minutes * 60 * 32000)) pcm += one;
  std::printf("soak: %d narrations x %.1f min of audio, sent as fast as taken\n", narrations, minutes);
  Host host{slow_mock(std::chrono::milliseconds(0)), true};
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

// ---- the real engine ----

// Where the fixture's speech lies when it is sent `repeats` times over, page seconds: each
// sentence ends where the pause after it starts (tests/fixtures/session/normal_pauses.json).
struct Sentences {
  std::vector<std::pair<double, double>> spans;  // start, end

  Sentences(double once_s, int repeats) {
    auto path = fixture;
    auto text = bench::need("reading the fixture's pauses", files::read(path.replace_filename("normal_pauses.json")));
    const auto pauses = nlohmann::json::parse(text).at("pauses");
    for (int k = 0; k < repeats; ++k) {
      double from = once_s * k;
      for (const auto& p : pauses) {
        spans.emplace_back(from, once_s * k + p.at(0).get<double>());
        from = once_s * k + p.at(1).get<double>();
      }
    }
  }
  // The end of the last speech before page time t; t itself when t falls inside speech.
  double speech_end(double t) const {
    double end = 0;
    for (const auto& [a, b] : spans)
      if (a < t) end = std::min(b, t);
    return end;
  }
};

// Seconds of the jobs inside [from, to], of those `counted` takes.
template <class Counted>
double busy_in(const std::vector<Job>& jobs, Clock::time_point from, Clock::time_point to, Counted counted) {
  double busy = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto lo = std::max(jobs[i].from, from), hi = std::min(jobs[i].to, to);
    if (hi > lo && counted(i)) busy += std::chrono::duration<double>(hi - lo).count();
  }
  return busy;
}

double busy_in(const std::vector<Job>& jobs, Clock::time_point from, Clock::time_point to) {
  return busy_in(jobs, from, to, [](size_t) { return true; });
}

// CPU seconds spent so far by the whole machine and by this process.
struct CpuMark {
  double machine = 0;
  double own = 0;
  Clock::time_point at = Clock::now();

  CpuMark() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    std::vector<double> ticks(8);
    for (double& t : ticks) in >> t;
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double all = 0;
    for (double t : ticks) all += t;
    machine = (all - ticks[3] - ticks[4]) / hz;  // less idle and iowait
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    own = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
};

// Cores kept busy by everything but this process between two marks.
double other_cores(const CpuMark& a, const CpuMark& b) {
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  return wall > 0 ? ((b.machine - a.machine) - (b.own - a.own)) / wall : 0.0;
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : 0.0;
}

// Page seconds in whole milliseconds, as passages give their ends.
int64_t ms(double s) { return std::llround(s * 1000.0); }

// A passage as the client got it.
struct Arrived {
  int seq = 0;
  double end_s = 0;
  double speech_end_s = 0;  // the end of the speech before its end
  Clock::time_point at;
  double lag_s = 0;  // end of its speech -> its message
};

std::vector<Arrived> passages(const Narration& n, const Sentences& sentences) {
  std::vector<Arrived> out;
  for (const auto& [at, m] : n.got) {
    if (m["type"] != "passage") continue;
    Arrived a;
    a.seq = m["passage"]["seq"].get<int>();
    a.end_s = m["passage"]["end_s"];
    a.speech_end_s = sentences.speech_end(a.end_s);
    a.at = at;
    a.lag_s = std::chrono::duration<double>(at - n.spoken(a.speech_end_s)).count();
    out.push_back(a);
  }
  return out;
}

// The lexicon's names, each with one recording, enrolled as the API does; `show` prints the time
// of each.
void enrol_names(Host& host, bool show) {
  run_io([&]() -> asio::awaitable<void> {
    for (size_t i = 0; i < std::size(bench::bench_names); ++i) {
      std::string id;
      {
        auto lock = core::lock(host.core->lexicon_mutex);
        id = bench::need("a lexicon entry", host.core->lexicon.create(bench::bench_names[i], std::nullopt)).id;
      }
      auto clip = std::make_shared<const std::vector<float>>(bench::test_audio(bench::rate * 3 / 2, 10 + i));
      auto job = [clip, key = id + "_0"](engine::Engine& e) { return e.enroll(key, *clip); };
      const auto t0 = Clock::now();
      auto call = host.core->run(std::move(job));
      const std::string heard = bench::need("enrol", co_await std::move(call));
      auto sample = store::Lexicon::sample(0, clip->size(), heard, models::Source::recorded, std::nullopt, std::nullopt);
      auto lock = core::lock(host.core->lexicon_mutex);
      bench::need("storing its recording", host.core->lexicon.add_sample(id, *clip, std::move(sample)));
      if (show) fmt::print("  enrolled {} (1.5 s): {:.2f} s\n", bench::bench_names[i], bench::seconds_since(t0));
    }
  });
}

// The design's own waits: the same narration, with the same names, on the mock engine, which
// answers at once.
std::vector<Arrived> design_passages(const std::string& pcm, const Sentences& sentences) {
  Host host{slow_mock(std::chrono::milliseconds(0)), true};
  enrol_names(host, false);
  Narration n;
  n.pcm = pcm;
  n.real_time = true;
  run_io([&]() { return n.run(host.server->port(), host.page()); });
  return passages(n, sentences);
}

// What a job did for the narration.
enum class Role { draft, settle, reread, other };

// When the worker traced a draft (steady clock) and the seconds of audio it wrote.
struct DraftLine {
  Clock::time_point at;
  double audio_s = 0;
};

// The "draft" lines of a trace file that follow a written draft.
std::vector<DraftLine> draft_lines(const std::filesystem::path& trace) {
  // The trace stamps lines with the wall clock to the millisecond.
  const double wall_minus_steady =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  std::vector<DraftLine> out;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("kind", "") != "draft" || !j.contains("until_s") || j["until_s"].is_null()) continue;
    const double steady = j["at"].get<double>() - wall_minus_steady;
    out.push_back({Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(steady))),
                   j["audio_s"].get<double>()});
  }
  return out;
}

// Each job's part. A write is a shortlist and the transcriptions of the same audio after it
// (every write of this narration has names to look for); a transcription of any other audio is
// a re-read. A write is a draft when a draft line of its audio's length follows its end at once
// (the worker traces a draft as soon as it has sent it); every other write settles a window.
std::vector<Role> roles(const std::vector<Job>& jobs, const std::vector<DraftLine>& drafts) {
  std::vector<Role> out(jobs.size(), Role::other);
  std::vector<std::pair<size_t, size_t>> writes;  // first and last job of each write
  std::optional<size_t> last;                      // the last shortlist or transcription
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    if (j.call == Call::shortlist) {
      writes.emplace_back(i, i);
    } else if (j.call == Call::transcribe) {
      if (!writes.empty() && last == writes.back().second && jobs[writes.back().first].audio == j.audio &&
          jobs[writes.back().first].samples == j.samples) {
        writes.back().second = i;
      } else {
        out[i] = Role::reread;
      }
    }
    if (j.call != Call::other) last = i;
  }
  std::vector<bool> draft(writes.size(), false);
  for (const DraftLine& d : drafts) {
    std::optional<size_t> found;
    for (size_t w = 0; w < writes.size(); ++w) {
      const Job& last = jobs[writes[w].second];
      if (last.to > d.at + std::chrono::milliseconds(2)) break;
      if (std::llabs(static_cast<long long>(last.samples) / 16 - ms(d.audio_s)) <= 1) found = w;
    }
    if (found) draft[*found] = true;
  }
  for (size_t w = 0; w < writes.size(); ++w)
    for (size_t i = writes[w].first; i <= writes[w].second; ++i) out[i] = draft[w] ? Role::draft : Role::settle;
  return out;
}

// When the worker decided to release a passage that arrived at `at`, the one before it having
// arrived at `before`: as it re-read the passage, when the narration's last job before the
// message is a re-read begun since the passage before; otherwise once both that job and the
// passage before were done (it then stores the passage at once).
Clock::time_point release_decision(const std::vector<Job>& jobs, const std::vector<Role>& roles,
                                   Clock::time_point before, Clock::time_point at) {
  std::optional<size_t> last;
  for (size_t i = 0; i < jobs.size() && jobs[i].to <= at; ++i)
    if (roles[i] != Role::other) last = i;
  if (!last) return before;
  if (roles[*last] == Role::reread && jobs[*last].from >= before) return jobs[*last].from;
  return std::max(jobs[*last].to, before);
}

int real_narration(int threads, int repeats) {
  fmt::print("real: live narration on the real engine, {} threads\n", threads);
  const std::string once = speech();
  const double once_s = static_cast<double>(once.size()) / 32000.0;
  const Sentences sentences(once_s, repeats);
  std::string pcm;
  for (int k = 0; k < repeats; ++k) pcm += once;
  fmt::print("the design's own waits: the same narration with the same names on the mock engine\n");
  const std::vector<Arrived> design = design_passages(pcm, sentences);

  bench::TempRoot root("session_bench");
  bench::lay_out(root.path);
  qf::tensor::set_threads(threads);
  // A generation is held to 4 tokens a second of its audio, plus 4. The writer and the native
  // parts live as long as the process, as the program's do: the inference thread may still be
  // letting the models go after the core is gone.
  const auto* writer = new bench::CappedWriter([](size_t samples, bool) {
    return static_cast<size_t>(std::ceil(4.0 * static_cast<double>(samples) / bench::rate)) + 4;
  });
  const real::Native* native = bench::native_with(*writer).release();
  real::Settings settings;
  settings.adapter = "base";
  const std::filesystem::path trace = root.path / "trace.jsonl";
  Host host{std::make_unique<Timed>(
                std::make_unique<real::RealEngine>(settings, root.path / "cache", weights::built(), *native),
                std::chrono::milliseconds(0)),
            false, trace};

  const auto t_load = Clock::now();
  run_io([&]() -> asio::awaitable<void> { bench::need("load", co_await host.core->wait_ready()); });
  fmt::print("load with warm-up: {:.2f} s\n", bench::seconds_since(t_load));
  enrol_names(host, true);

  Narration n;
  n.pcm = pcm;
  n.real_time = true;
  const size_t jobs_before = host.engine->jobs().size();
  const auto ids_before = writer->tally();
  const double load_before = load_average();
  const CpuMark before;
  run_io([&]() { return n.run(host.server->port(), host.page()); });
  const CpuMark after;
  const double load_after = load_average();
  const auto ids_after = writer->tally();
  const auto jobs = host.engine->jobs();
  const auto role = roles(jobs, draft_lines(trace));

  fmt::print("narration: {} x {:.1f} s of speech at real time in 1024-sample frames, {} threads\n", repeats, once_s,
             threads);
  fmt::print("  other cores busy {:.2f} (load average {:.1f} -> {:.1f}); engine busy {:.1f} s of {:.1f} s in {} jobs\n",
             other_cores(before, after), load_before, load_after, busy_in(jobs, before.at, after.at),
             std::chrono::duration<double>(after.at - before.at).count(), jobs.size() - jobs_before);
  const uint64_t generated = ids_after.generated - ids_before.generated;
  const uint64_t accepted = ids_after.accepted - ids_before.accepted;
  fmt::print("  hints: {} of {} generated ids accepted from hints ({:.1f} %)\n", accepted, generated,
             generated ? 100.0 * static_cast<double>(accepted) / static_cast<double>(generated) : 0.0);
  fmt::print(
      "  per passage, seconds: speech end -> passage message (lag) = engine + waiting; the same on the mock\n"
      "  engine (design) and what the real one adds (over); release decision -> message, of it engine;\n"
      "  the engine's part of the lag by call (shortlist, transcription) and by role (drafts, settles, re-reads)\n");
  fmt::print("  {:>7} {:>8} {:>10} {:>7} {:>7} {:>7} {:>7} {:>7} {:>8} {:>9} {:>9} {:>10} {:>7} {:>7} {:>7}\n",
             "passage", "end_s", "speech_end", "lag", "engine", "waiting", "design", "over", "release", "of_engine",
             "shortlist", "transcribe", "drafts", "settles", "rereads");
  // A passage is the mock run's with the same end of speech: where the engine's pace moved the
  // cut, the same words end both.
  std::map<int64_t, const Arrived*> by_end;
  for (const Arrived& d : design) by_end[ms(d.speech_end_s)] = &d;
  std::vector<double> lags, engines, waits, overs, released, of_engines;
  std::map<std::string, std::vector<double>> parts;
  auto shown = [](std::optional<double> x) { return x ? fmt::format("{:.3f}", *x) : std::string("-"); };
  Clock::time_point previous = before.at;
  for (const Arrived& p : passages(n, sentences)) {
    const auto from = n.spoken(p.speech_end_s);
    const double busy = busy_in(jobs, from, p.at);
    const auto part = [&](std::string_view name, auto counted) {
      const double s = busy_in(jobs, from, p.at, counted);
      parts[std::string(name)].push_back(s);
      return s;
    };
    const double shortlist = part("shortlist", [&](size_t i) { return jobs[i].call == Call::shortlist; });
    const double transcribe = part("transcribe", [&](size_t i) { return jobs[i].call == Call::transcribe; });
    const double drafts = part("drafts", [&](size_t i) { return role[i] == Role::draft; });
    const double settles = part("settles", [&](size_t i) { return role[i] == Role::settle; });
    const double rereads = part("rereads", [&](size_t i) { return role[i] == Role::reread; });
    lags.push_back(p.lag_s);
    engines.push_back(busy);
    waits.push_back(p.lag_s - busy);
    std::optional<double> designed, over;
    if (auto it = by_end.find(ms(p.speech_end_s)); it != by_end.end()) {
      designed = it->second->lag_s;
      over = p.lag_s - *designed;
      overs.push_back(*over);
      by_end.erase(it);
    }
    const auto decided = release_decision(jobs, role, previous, p.at);
    const double release = std::chrono::duration<double>(p.at - decided).count();
    const double of_engine = busy_in(jobs, decided, p.at);
    released.push_back(release);
    of_engines.push_back(of_engine);
    previous = p.at;
    fmt::print(
        "  {:>7} {:>8.2f} {:>10.2f} {:>7.3f} {:>7.3f} {:>7.3f} {:>7} {:>7} {:>8.3f} {:>9.3f} {:>9.3f} {:>10.3f} "
        "{:>7.3f} {:>7.3f} {:>7.3f}\n",
        p.seq, p.end_s, p.speech_end_s, p.lag_s, busy, p.lag_s - busy, shown(designed), shown(over), release,
        of_engine, shortlist, transcribe, drafts, settles, rereads);
  }
  for (const auto& [end, d] : by_end)
    fmt::print("  {:>7} {:>8.2f} {:>10.2f} {:>7} {:>7} {:>7} {:>7.3f}   (on the mock engine only)\n", "-", d->end_s,
               d->speech_end_s, "-", "-", "-", d->lag_s);
  fmt::print("summary, {} threads, {} passages (mean / max, s):\n", threads, lags.size());
  fmt::print("  speech end -> passage {:.3f} / {:.3f}; engine {:.3f} / {:.3f}; waiting {:.3f} / {:.3f}\n", mean(lags),
             max_of(lags), mean(engines), max_of(engines), mean(waits), max_of(waits));
  std::vector<double> designed_lags;
  for (const Arrived& d : design) designed_lags.push_back(d.lag_s);
  fmt::print("  the design's own waits {:.3f} / {:.3f} over the mock engine's {} passages; {} of the {} here have a\n"
             "  passage with the same speech end there, over its waits by {:.3f} / {:.3f}\n",
             mean(designed_lags), max_of(designed_lags), design.size(), overs.size(), lags.size(), mean(overs),
             max_of(overs));
  fmt::print("  release decision -> passage {:.3f} / {:.3f}, of it engine {:.3f} / {:.3f}\n", mean(released),
             max_of(released), mean(of_engines), max_of(of_engines));
  fmt::print("  engine by call: shortlist {:.3f}, transcription {:.3f}; by role: drafts {:.3f}, settles {:.3f}, "
             "re-reads {:.3f} (means)\n",
             mean(parts["shortlist"]), mean(parts["transcribe"]), mean(parts["drafts"]), mean(parts["settles"]),
             mean(parts["rereads"]));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  try {
    std::string what = argc > 1 ? argv[1] : "all";
    if (what == "real") return real_narration(argc > 2 ? std::atoi(argv[2]) : 8, argc > 3 ? std::atoi(argv[3]) : 3);
    if (what == "latency" || what == "all") latency();
    if (what == "soak" || what == "all")
      return soak(argc > 2 ? std::atoi(argv[2]) : 8, argc > 3 ? std::atof(argv[3]) : 10.0);
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "session_bench: %s\n", e.what());
    return 1;
  }
}
