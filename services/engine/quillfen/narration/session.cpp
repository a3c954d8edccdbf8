/*
 * Runs the live narration of one page over a transport, from the client's audio to stored sound
 * and queued windows. `run` moves to the transport's executor, where `narrate` claims the page,
 * waits for the models, settles leftover audio and then starts a Session. In the session `listen`
 * receives and stores audio while `work` runs beside it; the two share `state` under a mutex and
 * rouse each other through timers paired with a flag. When both have ended, the page is given back
 * before the client is told "closed".
 */
#include "quillfen/narration/session.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillfen/base/json.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/store/store.hpp"

namespace quillfen::session {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Arrivals closer together than this share one entry: a client sending tiny frames in a burst
// cannot grow the list without bound, and a lag is overstated by at most this much.
constexpr auto arrival_merge = std::chrono::milliseconds(5);

nlohmann::json error_message(std::string_view message) {
  return {{"message", message}, {"type", "error"}};
}

// Sends on a transport outside a session (the refusals before a narration starts); a failed
// send is ignored.
asio::awaitable<void> say(Transport& t, const nlohmann::json& value) {
  auto text = json::compact(value);
  if (!text) co_return;
  co_await t.send(*text);
}

// The reason goes out before "closed", and the connection ends last, so a client can read why it
// was turned away.
asio::awaitable<void> refuse(Transport& t, std::string_view message) {
  {
    const nlohmann::json message_ = error_message(message);
    co_await say(t, message_);
  }
  {
    const nlohmann::json message_ = nlohmann::json{{"type", "closed"}};
    co_await say(t, message_);
  }
  co_await t.close();
}

// Who writes which page's recording right now.
struct Writers {
  std::mutex mutex;
  // The core's address is part of the key, so two cores in one process can hold pages with the
  // same id.
  std::map<std::pair<const core::Core*, std::string>, PageClaim::By> held;
};
Writers& writers() {
  static Writers w;
  return w;
}

// core::Core::opened until destroyed, however the narration ends.
struct Opened {
  explicit Opened(core::Core& c) : core(c) { core.opened(); }
  ~Opened() { release(); }
  // Does its work once: `narrate` calls it early and the destructor calls it again, but
  // core.closed() must match core.opened() one to one.
  void release() {
    if (!done) core.closed();
    done = true;
  }
  core::Core& core;
  bool done = false;
};

}  // namespace

// Testing and claiming are one emplace under the lock, so of two callers at once just one gets the
// page. The kind of holder makes no difference: a page already held is refused to both kinds.
std::optional<PageClaim> PageClaim::take(const core::Core& core, std::string page, By by) {
  auto& w = writers();
  std::lock_guard lock(w.mutex);
  if (!w.held.emplace(std::pair{&core, page}, by).second) return std::nullopt;
  return PageClaim(&core, std::move(page));
}

// The answer can be out of date as soon as the lock is let go, so it can explain a refused claim
// but not replace `take`.
std::optional<PageClaim::By> PageClaim::holder(const core::Core& core, const std::string& page) {
  auto& w = writers();
  std::lock_guard lock(w.mutex);
  auto it = w.held.find({&core, page});
  if (it == w.held.end()) return std::nullopt;
  return it->second;
}

// The source gives up its hold. Otherwise destroying the temporary that `take` moves into its
// optional would free the page at once.
PageClaim::PageClaim(PageClaim&& other) noexcept : core_(other.core_), page_(std::move(other.page_)), held_(other.held_) {
  other.held_ = false;
}

PageClaim::~PageClaim() { release(); }

void PageClaim::release() {
  // A second call must do nothing: by then someone else may have claimed the page, and erasing the
  // key would take it from them.
  if (!held_) return;
  held_ = false;
  auto& w = writers();
  std::lock_guard lock(w.mutex);
  w.held.erase({core_, page_});
}

// Works from the file size at two bytes a sample and 16000 samples a second: 48001 bytes after the
// header are 24000 whole samples, 1.5 s. A file that is missing or no longer than its header
// counts as 0, which also avoids an unsigned underflow.
double recorded_s(const audio::PageAudio& audio) {
  std::error_code ec;
  auto size = std::filesystem::file_size(audio.path, ec);
  if (ec) return 0;
  // Whole samples only: a torn half sample at the end is dropped by the next append.
  const auto samples = size > audio::header_size ? (size - audio::header_size) / 2 : 0;
  return static_cast<double>(samples) / 16000.0;
}

// The caller holds the session's mutex. The index is read before the window is moved away.
void queue(State& state, std::vector<Window> windows, Instant now) {
  for (auto& w : windows) {
    state.queued_at[w.index] = now;
    state.queue.emplace_back(std::move(w));
  }
}

// Rebuilds the starting point from what is stored, so it must run after any recovery, which can
// add passages. Numbering goes on after the highest seq and does not fill gaps: 0, 1, 4 gives 5,
// and a page without records gives 0.
Result<Started> start(core::Core& core, const std::string& page) {
  auto dir = QF_TRY(core.pages.dir(page));
  Started out{audio::PageAudio{dir / "audio.wav"}, Segmenter(), 0};
  auto records = QF_TRY(core.pages.records(page));
  std::set<std::string> right;
  bool any = false;
  uint32_t highest = 0;
  for (const auto& r : records) {
    highest = any ? std::max(highest, r.passage.seq) : r.passage.seq;
    any = true;
    out.settled_s = std::max(out.settled_s, r.passage.end_s);
    for (const auto& n : r.passage.names)
      if (n.verdict == models::Verdict::right) right.insert(n.entry_id);
  }
  out.next_seq = any ? highest + 1 : 0;
  {
    auto lock = core::lock(core.confirmed_mutex);
    // Only adds: names already confirmed for the page stay.
    core.confirmed_names[page].insert(right.begin(), right.end());
  }
  // Begins at the length already recorded, so times of new speech continue those of the file.
  out.segmenter = Segmenter(recorded_s(out.audio));
  return out;
}

Session::Session(std::string page_id, Started started, std::shared_ptr<core::Core> c, std::shared_ptr<Transport> t,
                 Options o)
    : page(std::move(page_id)),
      audio(std::move(started.audio)),
      core(std::move(c)),
      sink(std::move(t)),
      options(std::move(o)),
      wake_timer_(std::make_unique<asio::steady_timer>(sink->executor())),
      drained_timer_(std::make_unique<asio::steady_timer>(sink->executor())) {
  // The segmenter is put in place first because start_s is read from its clock.
  state.segmenter = std::move(started.segmenter);
  state.start_s = state.segmenter.clock_s();
  state.next_seq = started.next_seq;
}

// ---- sending ----

asio::awaitable<bool> Session::send_now(const std::string& text) {
  // A client that stopped reading holds a write forever: drop the connection after a while.
  auto timer = std::make_shared<asio::steady_timer>(sink->executor(), options.send_timeout);
  // A weak pointer, so a waiting timer does not keep the transport alive. Cancelling the timer
  // reaches the handler as an error, and it then does nothing.
  std::weak_ptr<Transport> weak = sink;
  timer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto t = weak.lock()) t->abort();
  });
  bool ok = co_await sink->send(text);
  timer->cancel();
  co_return ok;
}

// The first caller becomes the writer and empties the queue; a caller that arrives meanwhile just
// adds its text and returns, possibly before it is sent. No lock guards outbox_ or sending_, so
// callers must not run in parallel.
asio::awaitable<void> Session::send(const nlohmann::json& value) {
  if (gone()) co_return;
  auto text = json::compact(value);
  if (!text) {
    logger()->error("a message could not be written error={:?}", text.error().message());
    co_return;
  }
  // A full outbox means the client is not keeping up; the session gives it up instead of letting
  // the queue grow.
  if (outbox_.size() >= options.outbox_limit) {
    set_gone();
    sink->abort();
    co_return;
  }
  outbox_.push_back(std::move(*text));
  if (sending_) co_return;  // the send under way writes it, in order
  sending_ = true;
  while (!outbox_.empty() && !gone()) {
    std::string next = std::move(outbox_.front());
    outbox_.pop_front();
    if (!co_await send_now(next)) set_gone();
  }
  // Anything still here is left over after the client was lost and is dropped.
  outbox_.clear();
  sending_ = false;
}

// ---- waking ----

void Session::wake() {
  // The flag keeps a wake that comes while nobody sleeps, and the cancel ends a sleep already
  // under way. Either alone would miss one of the two cases. Several wakes before a sleep count as
  // one.
  wake_pending_ = true;
  wake_timer_->cancel();
}

// Returns on a wake or at `until`, without telling which, so the caller must look at the state
// again. With no time given, only a wake ends it.
asio::awaitable<void> Session::sleep(std::optional<Instant> until) {
  if (wake_pending_) {
    wake_pending_ = false;
    co_return;
  }
  if (until) {
    auto left = *until - now();
    if (left <= Instant::duration::zero()) co_return;
    wake_timer_->expires_after(left);
  } else {
    wake_timer_->expires_at(asio::steady_timer::time_point::max());
  }
  boost::system::error_code ec;
  // The cancel in `wake` ends this wait with an error, which is redirected into `ec` so that it
  // does not throw.
  co_await wake_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The wake that ended the wait also set the flag; left set, it would make the next sleep return
  // at once.
  wake_pending_ = false;
}

void Session::drained() {
  drained_pending_ = true;
  drained_timer_->cancel();
}

double Session::queued_s() {
  auto lock = core::lock(mutex);
  size_t samples = 0;
  // Counts waiting audio only; the empty entry that marks the end of input has none. Windows of
  // 16000 and 8000 samples give 1.5 s.
  for (const auto& w : state.queue)
    if (w) samples += w->audio.size();
  return static_cast<double>(samples) / 16000.0;
}

asio::awaitable<void> Session::wait_drained() {
  // Once the worker has ended nothing shortens the queue any more, so without the first test the
  // listener could wait forever.
  while (!worker_done_ && queued_s() > options.queue_limit_s) {
    if (drained_pending_) {
      drained_pending_ = false;
      continue;
    }
    drained_timer_->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await drained_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    drained_pending_ = false;
  }
}

// ---- receiving ----

void Session::trim_arrivals() {
  // Later questions ask about audio from the oldest window not yet settled on.
  double oldest = state.segmenter.clock_s();
  // The caller holds the mutex. The front entry goes while the one after it ends no later than
  // `oldest`: with ends 1.0, 2.0, 3.0 and `oldest` 2.5, only 1.0 goes. One entry stays at least.
  if (state.settling_from_s) oldest = std::min(oldest, *state.settling_from_s);
  if (state.pending) oldest = std::min(oldest, state.pending->window.clock_s);
  for (const auto& w : state.queue)
    if (w) oldest = std::min(oldest, w->clock_s);
  while (state.arrivals.size() >= 2 && state.arrivals[1].first <= oldest) state.arrivals.pop_front();
}

// Tells how many seconds ago the audio up to `t` had come in: with entries ending at 2.0 and 3.0,
// a `t` of 2.5 is answered from the second. It also drops entries `t` has passed, so a later
// question about an earlier time may get a newer arrival. Audio not received yet gives 0.
double Session::since(double t) {
  auto lock = core::lock(mutex);
  auto& a = state.arrivals;
  while (a.size() >= 2 && a[1].first <= t) a.pop_front();
  for (const auto& [time, at] : a) {
    if (time >= t - 0.000001) return round_to(std::chrono::duration<double>(now() - at).count(), 3);
  }
  return 0;
}

asio::awaitable<bool> Session::hear(std::string_view bytes) {
  std::string pcm;
  {
    auto lock = core::lock(mutex);
    // A dead session ends the listening, while a paused one goes on and throws the bytes away.
    if (state.dead) co_return false;
    if (state.paused_input) co_return true;
    pcm = state.carry;
    pcm.append(bytes);
    state.carry.clear();
    // A frame may end in the middle of a two-byte sample. Frames of 3 and 5 bytes give 2 bytes
    // with one carried, then 6.
    if (pcm.size() % 2 == 1) {
      state.carry = pcm.substr(pcm.size() - 1);
      pcm.pop_back();
    }
  }
  if (pcm.empty()) co_return true;
  // Stored before it is segmented, so a window never covers sound that is missing from the file.
  // The mutex is not held here.
  if (auto appended = audio.append(pcm); !appended) {
    // Audio that cannot be stored ends the narration after one message: a deleted page or a
    // full disk says so; anything else is said as it always was.
    Error error = std::move(appended).error();
    // If the page itself is gone, that is the error passed on, not the failed write.
    if (!core->pages.dir(page)) error = store::missing(store::Missing::page);
    if (!co_await halt(error)) {
      logger()->error("a narration could not save its audio page={} error={}", page, strings::quote(error.message()));
      const nlohmann::json message_ = error_message("could not save audio");
      co_await send(message_);
    }
    co_return false;
  }
  auto samples = audio::pcm_to_float(pcm);
  std::optional<double> rms;
  {
    auto lock = core::lock(mutex);
    Instant at = now();
    auto windows = state.segmenter.push(samples);
    if (!windows.empty()) state.draft_failed.reset();
    queue(state, std::move(windows), at);
    double until = state.segmenter.until_s();
    // Moves the entry's end but keeps its first arrival time. Chunks at 0 and 3 ms share an entry;
    // one at 7 ms is compared with 0 and starts a new one.
    if (!state.arrivals.empty() && at - state.arrivals.back().second < arrival_merge) {
      state.arrivals.back().first = until;
    } else {
      state.arrivals.emplace_back(until, at);
    }
    trim_arrivals();
    state.level.insert(state.level.end(), samples.begin(), samples.end());
    // At least 1280 samples, 80 ms, go into one level, and all gathered ones are used: frames of
    // 500 report after the third, over 1500 samples.
    if (state.level.size() >= 1280) {
      double sum = 0;
      for (float s : state.level) sum += static_cast<double>(s * s);
      rms = round_to(std::sqrt(static_cast<float>(sum / static_cast<double>(state.level.size()))), 4);
      state.level.clear();
    }
  }
  // Sent after the lock is released, since a send can suspend for long.
  if (rms) {
    const nlohmann::json message_ = nlohmann::json{{"rms", *rms}, {"type", "level"}};
    co_await send(message_);
  }
  wake();
  co_return true;
}

// False ends the listening. A lost or oversized connection also marks the client as gone, whereas
// "stop" does not, so results can still be sent after it.
asio::awaitable<bool> Session::read(const Message& message) {
  switch (message.kind) {
    case Message::Kind::closed:
    case Message::Kind::failed:
      set_gone();
      co_return false;
    case Message::Kind::binary:
      if (message.data.size() > message_limit) {
        // The transport should have refused it already.
        set_gone();
        sink->abort();
        co_return false;
      }
      co_return co_await hear(message.data);
    case Message::Kind::text:
      break;
  }
  // A command with a key given twice is no command, as a repeated key spoils a request body.
  std::optional<std::string> command;
  // An oversized text is not parsed and leaves no command, so it is answered as an unknown
  // message.
  if (message.data.size() <= message_limit) {
    if (auto doc = json::parse_nlohmann(message.data, json::Duplicates::reject); doc && doc->is_object()) {
      if (auto type = doc->find("type"); type != doc->end() && type->is_string()) command = type->get<std::string>();
    }
  }
  if (command == "stop") co_return false;
  if (command == "pause") {
    {
      auto lock = core::lock(mutex);
      state.paused_worker = state.paused_input = true;
      std::vector<Window> windows;
      // Speech from before the pause is cut into a window now instead of being joined to what
      // follows the resume.
      if (auto w = state.segmenter.flush()) windows.push_back(std::move(*w));
      queue(state, std::move(windows), now());
    }
    wake();
  } else if (command == "resume") {
    auto lock = core::lock(mutex);
    state.paused_worker = state.paused_input = false;
  } else {
    {
    const nlohmann::json message_ = error_message("unknown message");
    co_await send(message_);
  }
  }
  co_return true;
}

asio::awaitable<void> Session::listen() {
  while (true) {
    // Nothing more is received while too much audio is queued, which holds a fast client back.
    co_await wait_drained();
    Message m = co_await sink->receive();
    if (!co_await read(m)) break;
  }
  {
    auto lock = core::lock(mutex);
    std::vector<Window> windows;
    if (auto w = state.segmenter.flush()) windows.push_back(std::move(*w));
    queue(state, std::move(windows), now());
    // The empty entry marks the end of input, so it must follow the last flushed window.
    state.queue.emplace_back(std::nullopt);
  }
  wake();
}

asio::awaitable<void> Session::serve() {
  // Completes when both sides have: after the last message is read, the session still waits for
  // the worker.
  co_await (listen() && work_then_done());
}

asio::awaitable<void> Session::work_then_done() {
  co_await work();
  // Set before the listener is roused, because `wait_drained` tests it on waking.
  worker_done_ = true;
  drained();
}

// ---- page records ----

std::optional<std::string> Session::world() {
  auto meta = core->pages.meta(page);
  if (!meta || !meta->world) return std::nullopt;
  // The trimmed text is a view into `meta`, so it is copied before returning; a blank world counts
  // as none.
  auto trimmed = strings::trim(*meta->world);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Status Session::save_length() {
  // Taken from the file, not from the session's clock, so it matches what was really stored.
  double seconds = round_to(recorded_s(audio), 3);
  auto saved = core->pages.update_meta(page, [seconds](models::PageMeta& meta) { meta.seconds = seconds; });
  if (!saved) return fail(std::move(saved).error());
  return {};
}

void Session::finish() { (void)save_length(); }

// ---- the narration ----

namespace {

asio::awaitable<void> narrate(const std::shared_ptr<Transport>& transport, const std::shared_ptr<core::Core>& core,
                              const std::string& page, const Options& options) {
  Transport& t = *transport;
  if (auto meta = core->pages.meta(page); !meta) {
    co_await refuse(t, "no such page");
    co_return;
  }
  // A recovery of the page's last audio goes first; another narration refuses this one.
  std::optional<PageClaim> claim;
  while (true) {
    if (auto taken = PageClaim::take(*core, page, PageClaim::By::narration)) {
      claim.emplace(std::move(*taken));
      break;
    }
    // If the holder let go since the failed `take`, this finds none and the loop tries again after
    // 20 ms, as it does for a recovery.
    if (PageClaim::holder(*core, page) == PageClaim::By::narration) {
      co_await refuse(t, "this page is already being narrated elsewhere");
      co_return;
    }
    asio::steady_timer pause(t.executor(), std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  Opened opened(*core);
  // The page and the count are given back before "closed" is said: a client that reopens the
  // page as soon as it reads it finds the page free, however long its old connection takes to
  // close.
  auto end_here = [&] {
    opened.release();
    claim->release();
  };
  if (auto ready = co_await core->wait_ready(); !ready) {
    end_here();
    co_await refuse(t, "the models did not load: " + ready.error().message());
    co_return;
  }
  // Audio a narration that was cut off left unsettled becomes passages before new speech.
  // A page deleted meanwhile is answered below.
  if (auto recovered = co_await recover(core, page, t.executor(), options);
      !recovered && !recovered.error().is(ErrorKind::not_found))
    logger()->error("the audio after the last passage could not be settled page={} error={}", page,
                    strings::quote(recovered.error().message()));
  auto started = start(*core, page);
  if (!started) {
    end_here();
    co_await refuse(t, "the page was deleted");
    co_return;
  }
  // Both values are read before `started` is moved into the session; the closing log line
  // subtracts them to show what this narration added.
  const double from_s = recorded_s(started->audio);
  const uint32_t first_seq = started->next_seq;
  auto session = std::make_shared<Session>(page, std::move(*started), core, transport, options);
  logger()->info("narration opened page={} at_s={:.1f}", page, from_s);
  size_t entries;
  {
    auto lock = core::lock(core->lexicon_mutex);
    entries = core->lexicon.entries().size();
  }
  const nlohmann::json ready_message = {{"lexicon_size", entries}, {"model", core->info().model}, {"type", "ready"}};
  // Sent before the session is served, so it comes ahead of the session's other messages.
  co_await session->send(ready_message);
  co_await session->serve();
  uint32_t passages;
  {
    auto lock = core::lock(session->mutex);
    passages = session->state.next_seq - first_seq;
  }
  logger()->info("narration closed page={} audio_s={:.1f} passages={}", page,
                 std::max(0.0, recorded_s(session->audio) - from_s), passages);
  end_here();
  const nlohmann::json closed_message = {{"type", "closed"}};
  co_await session->send(closed_message);
  if (!session->gone()) co_await t.close();
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<Transport> transport, std::shared_ptr<core::Core> core, std::string page,
                          Options options) {
  // Everything of the narration runs on the transport's executor.
  auto body = [&]() -> asio::awaitable<void> { co_await narrate(transport, core, page, options); };
  // The body refers to this coroutine's own parameters, which stay alive because it is awaited
  // here to its end.
  co_await asio::co_spawn(transport->executor(), body, asio::use_awaitable);
}

}  // namespace quillfen::session
