// Test doubles for narration sessions: synthetic audio, a settable clock, a scripted engine
// and an in-memory transport.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "quillfen/engine/core.hpp"
#include "quillfen/engine/engine.hpp"
#include "quillfen/engine/prune.hpp"
#include "quillfen/narration/session.hpp"

namespace quillfen::testing {

// Audio built from bursts of tone, noise and silence at exact sample positions.
struct Bursts {
  std::vector<float> samples;

  static size_t count(double seconds) { return static_cast<size_t>(std::llround(seconds * 16000.0)); }
  double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }

  // A sine; at 200 Hz every 20 ms frame holds whole periods, so each frame's RMS is amp/sqrt(2).
  Bursts& tone(double seconds, double amp = 0.3, double hz = 200) {
    size_t n = count(seconds);
    for (size_t i = 0; i < n; ++i)
      samples.push_back(static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0)));
    return *this;
  }
  Bursts& silence(double seconds) {
    samples.insert(samples.end(), count(seconds), 0.0f);
    return *this;
  }
  // Uniform noise in [-amp, amp] from a fixed generator.
  Bursts& noise(double seconds, double amp) {
    size_t n = count(seconds);
    for (size_t i = 0; i < n; ++i) {
      state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
      double u = static_cast<double>(state_ >> 11) / 9007199254740992.0;
      samples.push_back(static_cast<float>((2 * u - 1) * amp));
    }
    return *this;
  }

  // As 16-bit little-endian PCM (the wire form).
  std::string pcm() const;

 private:
  uint64_t state_ = 12345;
};

// A monotonic clock that moves only when told; safe to read and move from any thread.
class FakeClock {
 public:
  session::Clock clock() {
    return [this] { return session::Instant(std::chrono::nanoseconds(ns_.load())); };
  }
  session::Instant now() const { return session::Instant(std::chrono::nanoseconds(ns_.load())); }
  void advance(double seconds) { ns_.fetch_add(static_cast<int64_t>(std::llround(seconds * 1e9))); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000'000};
};

// A hit for a name, with evidence that the guard and the pruner read.
engine::Hit hit(std::string id, std::string written, double confidence, double score = 1.0,
                std::optional<double> wavlm = -0.2, std::pair<double, double> span = {0.1, 0.5});

// An engine that answers from a script. Every operation may be told to fail; each call moves
// the fake clock (when one is given) by its cost.
class ScriptedEngine final : public engine::Engine {
 public:
  struct Call {
    std::string op;                  // "shortlist", "named" (transcribe with terms), "plain"
    std::vector<std::string> names;  // the terms' written forms
    size_t samples = 0;
    std::string text;                // the shortlist's draft text
  };
  struct Script {
    std::mutex mutex;
    std::vector<engine::Hit> hits;
    // The writer's text for audio and the names given (empty for the plain transcription).
    std::function<std::string(engine::Audio, const std::vector<std::string>&)> text;
    std::map<std::string, std::string> fail;  // op -> error message, once
    ErrorKind fail_kind = ErrorKind::other;   // the kind of those errors
    std::map<std::string, size_t> fail_at;    // op -> the number of the call that fails (from 1)
    std::map<std::string, double> cost;       // op -> seconds on the fake clock
    std::vector<Call> calls;
    FakeClock* clock = nullptr;
    bool load_fails = false;
    std::function<void()> load_gate;  // runs inside load (to hold it back)

    size_t count(std::string_view op);
    std::vector<Call> taken();
  };

  explicit ScriptedEngine(std::shared_ptr<Script> script) : s_(std::move(script)) {}

  std::string model() const override { return "scripted"; }
  std::string adapter() const override { return "none"; }
  std::string device() const override { return "cpu"; }
  Status load(engine::Progress progress) override;
  Result<std::string> enroll(const std::string&, engine::Audio) override { return std::string(); }
  void forget(const std::string&) override {}
  Result<std::vector<engine::Hit>> shortlist(const std::vector<engine::Term>& terms, engine::Audio audio,
                                             std::string_view text, size_t k) override;
  Result<text::Transcript> transcribe(engine::Audio audio, const std::vector<engine::Term>& terms) override;
  Result<std::optional<engine::Located>> locate(engine::Audio, const std::vector<engine::TermSample>&, double,
                                                double) override {
    return std::optional<engine::Located>{};
  }
  Result<std::optional<std::string>> bare(engine::Audio, const engine::GiveWay&) override {
    return std::optional<std::string>{};
  }

 private:
  std::shared_ptr<Script> s_;
};

// A transcript whose tokens are its words, each with the given log-probability.
text::Transcript words(std::string text, float logprob = -0.05f);

// A transport over queues: the test gives the messages the client sends and reads what the
// session sent. receive() waits while nothing is queued; the end of the script is a close.
class MemoryTransport final : public session::Transport {
 public:
  explicit MemoryTransport(boost::asio::any_io_executor ex) : ex_(std::move(ex)), timer_(ex_), close_timer_(ex_) {}

  boost::asio::any_io_executor executor() override { return ex_; }
  boost::asio::awaitable<session::Message> receive() override;
  boost::asio::awaitable<bool> send(const std::string& text) override;
  boost::asio::awaitable<void> close() override;
  void abort() override;

  // What the client sends, in order. `end` closes the stream once the queue is empty.
  void text(std::string t);
  void binary(std::string bytes);
  void end();

  std::vector<nlohmann::json> sent;  // every message, parsed
  std::vector<std::string> sent_raw;
  bool closed = false;
  bool aborted = false;
  bool fail_sends = false;
  // close() waits until the transport is aborted, as for a client that never answers the
  // closing handshake.
  bool close_hangs = false;
  // Before each message is handed over: lets a test run code between messages.
  std::function<void(size_t)> before;

  // The messages of one type.
  std::vector<nlohmann::json> of(std::string_view type) const;
  std::vector<std::string> types() const;

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer close_timer_;
  std::deque<session::Message> in_;
  bool ended_ = false;
  size_t handed_ = 0;
};

// A data folder with one page, a core over a scripted (or the mock, or a given) engine, a fake
// clock and a memory transport on a single-threaded context.
struct Rig {
  struct Setup {
    bool mock = false;
    std::optional<std::string> world{};
    std::optional<prune::Pruner> pruner{};
    std::function<void()> load_gate{};  // runs inside the engine's load
    bool load_fails = false;
    // An engine of the test's own in place of the scripted one, and the core's options.
    std::function<std::unique_ptr<engine::Engine>()> engine{};
    core::Options core{};
  };
  explicit Rig(Setup setup);
  Rig() : Rig(Setup{}) {}
  ~Rig();

  std::filesystem::path data;
  std::shared_ptr<ScriptedEngine::Script> script = std::make_shared<ScriptedEngine::Script>();
  FakeClock clock;
  std::shared_ptr<core::Core> core;
  boost::asio::io_context io;
  std::shared_ptr<MemoryTransport> transport;
  std::string page;

  session::Options options();
  // A session over the page as a narration would open it (no worker running).
  std::shared_ptr<session::Session> open();
  // A lexicon entry; with `heard` it has one recording that the plain model heard so.
  std::string name(const std::string& written, std::optional<std::string> heard = std::nullopt,
                   std::optional<std::string> world = std::nullopt);
  std::vector<models::Record> records();
  models::PageMeta meta();
  void run(std::function<boost::asio::awaitable<void>()> body);
  // A whole narration over the memory transport.
  void narrate(std::string page_id);
  void narrate() { narrate(page); }
  std::string recording();  // the bytes of audio.wav
};

// Runs a coroutine to its end on a fresh single-threaded context.
void run_on(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body);

}  // namespace quillfen::testing
