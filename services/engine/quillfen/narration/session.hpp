// Narration sessions: live audio for a page becomes drafts and settled passages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "quillfen/base/error.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/engine/core.hpp"
#include "quillfen/engine/engine.hpp"
#include "quillfen/engine/prune.hpp"
#include "quillfen/engine/voice.hpp"
#include "quillfen/names/text.hpp"
#include "quillfen/store/audio.hpp"

namespace quillfen::session {

// ---- segmenting ----------------------------------------------------------------------------

inline constexpr size_t frame_samples = 320;        // 20 ms
inline constexpr size_t grid_samples = 3200;        // 0.2 s, the cut grid
inline constexpr size_t silent_tail = 4800;         // kept of a silent buffer
inline constexpr size_t silent_limit = 32000;       // 2 s: silent-buffer limit, least pause cut
inline constexpr size_t long_speech = 64000;        // 4 s
inline constexpr size_t first_candidate = 80000;    // 5 s
inline constexpr size_t buffer_limit = 128000;      // 8 s: forced cut
inline constexpr size_t least_speech_frames = 10;   // 0.2 s

// A stretch of speech cut from the live audio. Times are page seconds.
struct Window {
  std::vector<float> audio;
  int64_t index = 0;         // the segmenter's count at the cut; -1 for a merged window
  double from_s = 0;         // where the window's text starts (end of the previous window)
  double clock_s = 0;        // page time of the first sample
  double end_s = 0;          // clock_s + samples / 16000
  double speech_end_s = 0;   // end of the last speech frame inside; clock_s without one
  bool at_pause = false;     // cut at a pause or by a flush
};

// Each value i is the mean of e[i-2..i+2] over the indices inside 0..n-1 (missing terms count
// as zero, the divisor stays 5).
std::vector<double> smooth5(std::span<const float> energies, size_t n);

// An energy-based voice-activity detector with an adapting loudness reference and an 8-second
// buffer limit.
class Segmenter {
 public:
  explicit Segmenter(double start_s = 0) : from_s_(start_s), clock_s_(start_s) {}

  // Decays the loudness reference, appends the samples and cuts what the rules allow.
  std::vector<Window> push(std::span<const float> samples);
  // All buffered audio as one window when it holds at least 10 speech frames, else nothing;
  // the buffer is empty afterwards.
  std::optional<Window> flush();
  // One flag per whole frame of the buffer (true = speech); refreshes energies and peak.
  const std::vector<bool>& speech();
  // Cuts the buffer at its quietest grid point from 5 s on (a draft would need over 8 s).
  std::optional<Window> cut_early();

  std::span<const float> samples() const { return samples_; }
  size_t buffered() const { return samples_.size(); }
  std::span<const float> energies() const { return energies_; }
  double from_s() const { return from_s_; }
  double clock_s() const { return clock_s_; }
  // Page time of the end of all audio received.
  double until_s() const { return clock_s_ + static_cast<double>(samples_.size()) / 16000.0; }
  double peak() const { return peak_; }
  uint64_t count() const { return count_; }

 private:
  Window cut(size_t c, bool at_pause);
  void drop_front(size_t n);
  size_t quietest(size_t smoothed, size_t candidates) const;

  std::vector<float> samples_;
  // Frame energies of the first whole frames of the buffer; kept as audio comes and goes so
  // that a call only computes the frames that are new.
  std::vector<float> energies_;
  std::vector<bool> flags_;
  std::optional<double> p95_;  // of energies_, while they are unchanged
  double from_s_;
  double clock_s_;
  double peak_ = 0;
  uint64_t count_ = 0;
};

// ---- writing a window ----------------------------------------------------------------------

namespace asio = boost::asio;
using Instant = std::chrono::steady_clock::time_point;
// The monotonic clock of a narration; tests set their own.
using Clock = std::function<Instant()>;

// Why the plain transcription replaced the transcription with names.
enum class Retry { recited, empty, unverified };

// What writing a stretch of audio gives.
struct Written {
  text::Transcript transcript;
  std::vector<engine::Term> terms;    // candidate names left after the rejection rule
  std::vector<engine::Hit> heard;     // hits that pass the page's rejection scores
  std::vector<engine::Hit> used;      // hits whose names the writer was given
  uint64_t spotted = 0;               // hits the shortlist returned
  std::map<std::string, double> scores;  // entry id -> confidence, 4 decimals
  double spot_s = 0;
  double write_s = 0;
  double plain_s = 0;
  std::optional<Retry> retry;
};

// A page's own name history, copied for one window.
struct PageNames {
  std::map<std::string, double> rejected;  // entry id -> rejection score
  std::set<std::string> confirmed;
};

// Which names a window's writing offers and keeps: the shared decision of the narration and
// the offline score (which passes empty page names).
struct Choice {
  std::vector<engine::Term> terms;
  std::vector<engine::Hit> heard;
  std::vector<engine::Hit> used;
};
Choice choose(std::vector<engine::Term> terms, const std::vector<engine::Hit>& hits, const PageNames& page,
              const prune::Pruner* pruner);

// What follows the transcription with names: it stands, the plain transcription replaces it
// (recited or empty), or the plain transcription is needed to check it.
enum class Then { stands, replace, check };
struct After {
  Then then = Then::stands;
  std::optional<Retry> retry;  // set with Then::replace
};
After after_names(const text::Transcript& named, const std::vector<engine::Hit>& used, engine::Audio audio);
// With the plain text at hand: whether it replaces the transcription with names.
bool unverified(const text::Transcript& named, const text::Transcript& plain, const std::vector<engine::Hit>& used,
                engine::Audio audio);

// The whole decision run directly on an engine the caller owns (the offline score): shortlist,
// choice, transcription with names, fall-backs. `terms` are the candidate names.
Result<Written> write_direct(engine::Engine& engine, std::vector<engine::Term> terms, engine::Audio audio,
                             std::string_view prior, const PageNames& page, const prune::Pruner* pruner,
                             const Clock& clock);

// Round to n decimals, halves away from zero.
double round_to(double x, int decimals);

// a and b joined by one space when both hold more than white space; else the one that does.
std::string join(std::string_view a, std::string_view b);

// ---- the transport ------------------------------------------------------------------------

// What the receiving half of a connection yields.
struct Message {
  enum class Kind { text, binary, closed, failed };
  Kind kind = Kind::closed;
  std::string data;
};

// The narration's connection, as a websocket endpoint offers it. The session calls every
// operation on executor() (a strand), never two sends at once, and close after its last send.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::any_io_executor executor() = 0;
  // The next text or binary message; closed or failed end the stream. Pings are the
  // transport's business, and so are read time-outs.
  virtual asio::awaitable<Message> receive() = 0;
  // Writes one text message; false when it could not be written.
  virtual asio::awaitable<bool> send(const std::string& text) = 0;
  // A normal close frame.
  virtual asio::awaitable<void> close() = 0;
  // Drops the connection at once; pending operations fail.
  virtual void abort() = 0;
};

// The largest message a transport should take from a client (bigger ones fail the stream).
inline constexpr size_t message_limit = 1024 * 1024;

struct Options {
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  // Seconds of audio waiting in the queue beyond which the receive loop stops reading.
  double queue_limit_s = 30;
  // A send that takes longer drops the connection (a client that stopped reading).
  std::chrono::milliseconds send_timeout{10000};
  // Messages waiting to be sent beyond which the client counts as gone.
  size_t outbox_limit = 512;
  // A held passage is released once it has been held this long beyond its wait, in wall time.
  double hold_slack_s = 1.5;
};

// ---- the narration ------------------------------------------------------------------------

// The last emitted passage, context for re-reading the one after it.
struct Settled {
  std::string text;
  std::vector<engine::Hit> used;
  double end_s = 0;
};

// A passage held back for a re-read with its neighbours' names.
struct Pending {
  Window window;
  Written written;
  Instant held_at;
  double audio_from_s = 0;
  double wait_s = 0;
  bool reused = false;
};

// What follows a held passage: a text with the names used in it.
struct Next {
  std::string text;
  std::vector<engine::Hit> used;
};

struct State {
  std::optional<double> carry_start;
  Segmenter segmenter;
  std::deque<std::optional<Window>> queue;  // an empty entry ends the input
  std::string carry;                        // an odd trailing byte
  std::vector<float> level;
  std::deque<std::pair<double, Instant>> arrivals;
  voice::QuietMeter meter;
  std::optional<Pending> pending;
  std::optional<Settled> settled;
  std::optional<Written> draft;
  int64_t draft_index = 0;
  double draft_from_s = 0;
  double draft_until_s = 0;
  double draft_took_s = 0;
  std::map<int64_t, Instant> queued_at;
  double start_s = 0;
  double waited_s = 0;
  double audio_done_s = 0;
  double busy_s = 0;
  uint32_t next_seq = 0;
  bool paused_worker = false;
  bool paused_input = false;
  // Page time of the first sample of the window the worker is settling.
  std::optional<double> settling_from_s;
  // A draft of this index failed; none is tried again until a window is cut.
  std::optional<int64_t> draft_failed;
  // Nothing more can be stored (the page is gone, or the disk is full): windows are no longer
  // settled and the narration ends.
  bool dead = false;
};

// Queues windows for the worker, noting when.
void queue(State& state, std::vector<Window> windows, Instant now);

// What a narration starts from.
struct Started {
  audio::PageAudio audio;
  Segmenter segmenter;
  uint32_t next_seq = 0;
  // Where the page's passages end (the latest end_s; 0 without any).
  double settled_s = 0;
};
// Checks the page, reads its passages and recording, and adds its names marked right to the
// page's confirmed names.
Result<Started> start(core::Core& core, const std::string& page);

// The recording's length in seconds: whole samples after the 44-byte header over 16000, 0 when
// unreadable.
double recorded_s(const audio::PageAudio& audio);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::string page, Started started, std::shared_ptr<core::Core> core, std::shared_ptr<Transport> sink,
          Options options);

  const std::string page;
  const audio::PageAudio audio;
  const std::shared_ptr<core::Core> core;
  const std::shared_ptr<Transport> sink;
  const Options options;

  std::mutex mutex;  // over state
  State state;

  Instant now() const { return options.clock(); }
  bool gone() const { return gone_.load(); }
  void set_gone() { gone_.store(true); }

  // Sends one message as compact JSON with sorted keys; skipped once the client is gone.
  asio::awaitable<void> send(const nlohmann::json& value);
  // One received message; false ends the receive loop.
  asio::awaitable<bool> read(const Message& message);
  // One binary frame of PCM; false when the audio can no longer be stored, which ends the
  // narration once its cause has been said.
  asio::awaitable<bool> hear(std::string_view bytes);
  // Seconds since the audio at page time t arrived, 3 decimals.
  double since(double t);
  // Saves the recording's length in page.json; errors are ignored.
  void finish();
  Status save_length();
  // The page's notebook, trimmed; none when it has none or page.json cannot be read.
  std::optional<std::string> world();

  // The worker task.
  asio::awaitable<void> work();
  // One draft step: whether it did something.
  asio::awaitable<Result<bool>> draft();
  asio::awaitable<Status> settle(const Window& window);
  Window joined(const Window& window);
  asio::awaitable<Result<Written>> write(std::vector<float>& audio, const std::string& prior);
  asio::awaitable<Status> emit(double offset, const Window& window, const Written& written, double held_s,
                               double reread_s, bool reread, bool reread_used, bool reused);
  asio::awaitable<Status> reread(const std::optional<Next>& next);

  // Wakes the worker; wake-ups given while it works collapse into one.
  void wake();
  // Waits for a wake-up, or until the deadline when one is given.
  asio::awaitable<void> sleep(std::optional<Instant> until);
  // Wakes a receive loop held back by a long queue.
  void drained();
  asio::awaitable<void> wait_drained();
  // Seconds of audio waiting in the queue.
  double queued_s();

  // The receive loop, then the end of input.
  asio::awaitable<void> listen();
  // The receive loop and the worker side by side, until both have ended.
  asio::awaitable<void> serve();

 private:
  asio::awaitable<void> report(const Error& error);
  // Says once why nothing more can be stored (the page was deleted, the disk is full) and
  // stops the storing; true when the error was such a cause.
  asio::awaitable<bool> halt(const Error& error);
  asio::awaitable<void> work_then_done();
  asio::awaitable<void> end_of_input();
  asio::awaitable<bool> send_now(const std::string& text);
  void trim_arrivals();

  std::atomic<bool> gone_{false};
  bool worker_done_ = false;
  std::deque<std::string> outbox_;
  bool sending_ = false;
  bool wake_pending_ = false;
  std::unique_ptr<asio::steady_timer> wake_timer_;
  bool drained_pending_ = false;
  std::unique_ptr<asio::steady_timer> drained_timer_;
};

// The whole narration of one connection: page check, readiness, "ready", the worker and the
// receive loop, the end of input and "closed".
asio::awaitable<void> run(std::shared_ptr<Transport> transport, std::shared_ptr<core::Core> core, std::string page,
                          Options options = {});

// ---- one writer of a recording ----

// Held by the narration or the recovery of a page while it writes the page's recording or its
// passages; one at a time for each page of a core. Given back when dropped.
class PageClaim {
 public:
  enum class By { narration, recovery };
  // The claim when the page was free; none when someone holds it.
  static std::optional<PageClaim> take(const core::Core& core, std::string page, By by);
  // Who holds the page's claim; none when it is free.
  static std::optional<By> holder(const core::Core& core, const std::string& page);

  PageClaim(PageClaim&& other) noexcept;
  PageClaim& operator=(PageClaim&&) = delete;
  ~PageClaim();
  void release();

 private:
  PageClaim(const core::Core* core, std::string page) : core_(core), page_(std::move(page)) {}
  const core::Core* core_;
  std::string page_;
  bool held_ = true;
};

// ---- recovering what the recording holds past the passages ----

// Settles the page's recording from the end of its last passage to the end of the recording,
// as a narration that ended there would have: segmented, written with names and stored as
// passages, and `seconds` set to the recording's length. Does nothing when the passages cover
// the recording. The caller holds the page's claim; the work runs on `executor` (a strand
// is made of it) and its model jobs on the inference thread. Answers the passages stored.
asio::awaitable<Result<uint32_t>> recover(std::shared_ptr<core::Core> core, const std::string& page,
                                          asio::any_io_executor executor, Options options = {});

// Recovers every page that needs it, one after another; a page being narrated is left to its
// narration, which recovered it when it opened. Errors are logged.
asio::awaitable<void> recover_pages(std::shared_ptr<core::Core> core);

// The narration's log.
inline std::shared_ptr<spdlog::logger> logger() { return log::get("quillfen::session"); }

}  // namespace quillfen::session

