// The narration's worker: drafts, settling windows, holding short passages, re-reading them
// and emitting passages.
// g++ 12 follows Asio's recycled coroutine frames through inlining and mistakes their own
// matching allocation and release for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>

#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/engine/guard.hpp"
#include "quillfen/names/suggest.hpp"
#include "quillfen/names/typed.hpp"
#include "quillfen/narration/session.hpp"
#include "quillfen/store/store.hpp"

namespace quillfen::session {
namespace {

double seconds(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

double r3(double x) { return round_to(x, 3); }

size_t speech_frames(const std::vector<bool>& flags) {
  return static_cast<size_t>(std::count(flags.begin(), flags.end(), true));
}

bool blank(std::string_view text) { return strings::trim(text).empty(); }

// How far a held passage waits and its re-read reaches, for a window of that many seconds.
double hold_wait(const Window& w) { return std::min(std::max(10.0 - (w.end_s - w.clock_s), 0.0) * 0.5, 4.0); }

template <class F>
auto on_core(core::Core& core, F op) {
  return core.run(std::move(op));
}

}  // namespace

// ---- the loop ----

asio::awaitable<void> Session::work() {
  // Each outer pass sleeps until there may be work, or until a held passage falls due. The inner
  // loop then handles one thing at a time: queued windows first, and a draft only once the queue
  // is empty.
  while (true) {
    std::optional<Instant> until;
    {
      auto lock = core::lock(mutex);
      // A held passage sets a deadline of its wait plus the slack, counted from held_at. draft()
      // tests the same sum, so a worker woken at the deadline finds the passage due. With nothing
      // held, until stays empty and sets no deadline.
      if (state.pending)
        until = state.pending->held_at +
                std::chrono::duration_cast<Instant::duration>(
                    std::chrono::duration<double>(state.pending->wait_s + options.hold_slack_s));
    }
    co_await sleep(until);
    while (true) {
      // Two levels of optional: the outer one is empty when the queue had nothing, the inner one
      // is empty for the marker that ends the input.
      std::optional<std::optional<Window>> front;
      bool dead;
      {
        auto lock = core::lock(mutex);
        dead = state.dead;
        if (!state.queue.empty()) {
          front = std::move(state.queue.front());
          state.queue.pop_front();
        }
      }
      // Called after the lock is released, as joined() does too.
      if (front) drained();
      if (front && !*front) {
        co_await end_of_input();
        co_return;
      }
      if (front) {
        if (dead) continue;  // the page is gone: nothing can be stored
        const Window& window = **front;
        auto settled = co_await settle(window);
        // A window that fails is reported and the loop goes on with the next one. Only an error
        // that halt() recognises sets dead and ends the storing.
        if (!settled) co_await report(settled.error());
        continue;
      }
      // This leaves the inner loop only. The worker goes back to sleep and keeps emptying the
      // queue, so the end marker still reaches end_of_input().
      if (dead) break;
      auto drafted = co_await draft();
      if (!drafted) {
        {
          auto lock = core::lock(mutex);
          // The segmenter's count doubles as the index of the window still being collected.
          // Remembering it makes draft() refuse this window from now on, so a failing engine isn't
          // called again and again for the same stretch.
          state.draft_failed = static_cast<int64_t>(state.segmenter.count());
        }
        co_await report(drafted.error());
        break;
      }
      // True means draft() did something, perhaps queueing a window, so the loop looks again at
      // once. False means there is nothing to do until the next wake-up.
      if (!*drafted) break;
    }
  }
}

// Emits the passage still held, if there is one, before the narration is finished. Nothing follows
// it any more, so the re-read gets no next text. On a dead page the step is skipped, since halt()
// has already dropped the held passage.
asio::awaitable<void> Session::end_of_input() {
  bool dead;
  {
    auto lock = core::lock(mutex);
    dead = state.dead;
  }
  Status reread_ok;
  if (!dead) reread_ok = co_await reread(std::nullopt);
  // Runs whether or not the re-read succeeded. The failure is only told afterwards.
  finish();
  if (!reread_ok) {
    logger()->error("recognition failed error={:?}", reread_ok.error().message());
    {
    const nlohmann::json message_ = nlohmann::json{{"message", "recognition failed"}, {"type", "error"}};
    co_await send(message_);
  }
  }
}

// Sorts out the errors that end storing for good: a deleted page and a full disk. It answers true
// for these even when the session was already dead, so that report() adds no second message; for
// any other error it answers false and changes nothing.
asio::awaitable<bool> Session::halt(const Error& error) {
  std::string_view cause;
  if (error.is(ErrorKind::not_found))
    cause = "the page was deleted";
  else if (error.is(ErrorKind::disk_full))
    cause = "the disk is full";
  else
    co_return false;
  bool first;
  {
    auto lock = core::lock(mutex);
    // Read and set under one lock, so that however many such errors arrive, the client is told
    // once.
    first = !state.dead;
    state.dead = true;
    // Without a held passage work() has no deadline to wake for, and a later reread() returns at
    // once.
    state.pending.reset();
    state.draft.reset();
  }
  if (first) {
    if (error.is(ErrorKind::disk_full))
      logger()->error("a narration stopped: the disk is full page={} error={}", page, strings::quote(error.message()));
    const nlohmann::json message_ = nlohmann::json{{"message", cause}, {"type", "error"}};
    co_await send(message_);
  }
  co_return true;
}

// Errors that halt() has handled need nothing more. For the others the client gets a general
// message, and the detail goes to the log only.
asio::awaitable<void> Session::report(const Error& error) {
  if (co_await halt(error)) co_return;
  logger()->error("recognition failed error={:?}", error.message());
  {
    const nlohmann::json message_ = nlohmann::json{{"message", "recognition failed"}, {"type", "error"}};
    co_await send(message_);
  }
}

// ---- drafts ----

asio::awaitable<Result<bool>> Session::draft() {
  // First sees whether the held passage is due, then whether the collected audio deserves a new
  // draft. Returns true when it did something and should be called again, false when it has to
  // wait for more audio.
  bool release = false;
  {
    auto lock = core::lock(mutex);
    const auto& flags = state.segmenter.speech();
    double until = state.segmenter.until_s();
    bool has_speech = speech_frames(flags) >= least_speech_frames;
    if (const auto& p = state.pending) {
      // A held passage is due in three cases: the worker is paused, the audio ran on through its
      // whole wait without enough speech, or the wait plus slack has passed on the clock. For a
      // window from 16.0 to 20.0 the wait is (10 - 4) * 0.5 = 3 s, so silence releases it once the
      // audio reaches 23.0.
      release = state.paused_worker || (!has_speech && until >= p->window.end_s + p->wait_s) ||
                seconds(p->held_at, now()) >= p->wait_s + options.hold_slack_s;
    }
  }
  if (release) {
    auto released = co_await reread(std::nullopt);
    if (!released) co_return std::unexpected(released.error());
    co_return true;
  }

  // Filled under the lock and used after it, because the state must not stay locked while the
  // engine runs.
  std::vector<float> copy;
  int64_t index;
  double from, until;
  std::string prior;
  {
    auto lock = core::lock(mutex);
    auto& seg = state.segmenter;
    const auto& flags = seg.speech();
    // waited_s is how long the last settled window stood in the queue. Above one second the worker
    // is behind, and drafts are skipped to leave the engine to the queued windows.
    if (speech_frames(flags) < least_speech_frames || state.waited_s > 1.0) co_return false;
    if (state.draft_failed == static_cast<int64_t>(seg.count())) co_return false;
    // First and last frame with speech. Both searches rely on the count check above having found
    // some; without a speech frame, l would wrap around.
    size_t f = static_cast<size_t>(std::find(flags.begin(), flags.end(), true) - flags.begin());
    size_t l = flags.size() - 1 - static_cast<size_t>(std::find(flags.rbegin(), flags.rend(), true) - flags.rbegin());
    double clock = seg.clock_s();
    // Frames last 0.02 s. With the clock at 12.0, first speech frame 5 and last speech frame 44,
    // speech runs from 12.1 to 12.9. Those 0.8 s are enough for a first draft, which needs 0.6.
    double as = clock + 0.02 * static_cast<double>(f);
    double at = clock + 0.02 * static_cast<double>(l + 1);
    // The sound collected after the last speech frame. The subtraction is unsigned, so the buffer
    // must hold at least the samples of all frames up to that one.
    double silence = static_cast<double>(seg.buffered() - frame_samples * (l + 1)) / 16000.0;
    double pace;
    bool go;
    // This window already has a draft, so the next one waits for new speech in proportion to what
    // the last one cost. A draft that took 0.8 s asks for 1.2 s more; a quick one asks for at
    // least 0.7 s. After 0.2 s of silence, anything over 0.06 s of new speech is enough.
    if (state.draft && state.draft_index == static_cast<int64_t>(seg.count())) {
      pace = std::max(1.5 * state.draft_took_s, 0.7);
      go = at - state.draft_until_s >= pace || (silence >= 0.2 && at - state.draft_until_s > 0.06);
    } else {
      pace = 0.7;
      go = silence >= 0.2 || at - as >= 0.6;
    }
    if (!go) co_return false;
    // Drafts write the whole buffer again, so a long one is cut before its end is found. With a
    // pace of 1.2 s and 6.9 s buffered the sum is 8.1, and a cut is tried. If it succeeds, the
    // window is queued and true sends work() straight to it; if not, the draft goes ahead.
    if (pace + static_cast<double>(seg.buffered()) / 16000.0 > 8.0) {
      if (auto w = seg.cut_early()) {
        std::vector<Window> cut;
        cut.push_back(std::move(*w));
        queue(state, std::move(cut), now());
        state.draft_failed.reset();
        co_return true;
      }
    }
    copy.assign(seg.samples().begin(), seg.samples().end());
    index = static_cast<int64_t>(seg.count());
    from = clock;
    until = seg.until_s();
    // An earlier draft of the same window is passed on as a hint for the shortlist. One of another
    // window would be about different words.
    if (state.draft && state.draft_index == index) prior = state.draft->transcript.text;
  }
  // Measured before write(), which moves the samples out and leaves copy empty.
  double audio_s = static_cast<double>(copy.size()) / 16000.0;
  Instant t0 = now();
  auto written = co_await write(copy, prior);
  if (!written) co_return std::unexpected(written.error());
  double took = seconds(t0, now());
  std::string shown;
  bool release_now = false;
  {
    auto lock = core::lock(mutex);
    // Stored under the index read before the engine ran. If the window closed in the meantime,
    // settle() still finds this draft by that index.
    state.draft = *written;
    state.draft_index = index;
    state.draft_from_s = from;
    state.draft_until_s = until;
    state.draft_took_s = took;
    if (const auto& p = state.pending) {
      // The held passage isn't stored yet, so its text is shown in front of the draft; otherwise
      // it would vanish from the screen while it waits.
      shown = join(p->written.transcript.text, written->transcript.text);
      release_now = until >= p->window.end_s + p->wait_s;
    } else {
      shown = written->transcript.text;
    }
  }
  {
    const nlohmann::json message_ = nlohmann::json{{"text", shown}, {"type", "draft"}};
    co_await send(message_);
  }
  core->trace().line("draft", {{"until_s", r3(until)},
                               {"audio_s", r3(audio_s)},
                               {"took_s", r3(took)},
                               {"lag_s", since(until)},
                               {"shortlist", written->used.size()},
                               {"empty", written->retry == Retry::empty},
                               {"plain_s", r3(written->plain_s)}});
  // The draft now covers all the audio the re-read may reach into, so its text and names can serve
  // as what follows the held passage.
  if (release_now) {
    std::optional<Next> next(Next{written->transcript.text, written->used});
    auto released = co_await reread(next);
    if (!released) co_return std::unexpected(released.error());
  }
  co_return true;
}

// ---- settling ----

Window Session::joined(const Window& w) {
  // Takes queued windows that still end within 10 s of the start of w and settles them as one.
  // With w starting at 30.0, windows ending at 36.5 and 39.5 are taken and one ending at 41.0
  // stays. The end marker also stops the taking, so it is never swallowed here.
  std::vector<Window> taken;
  {
    auto lock = core::lock(mutex);
    while (!state.queue.empty() && state.queue.front() && state.queue.front()->end_s - w.clock_s <= 10.0) {
      // The taken windows won't be settled on their own, so nobody else would remove their arrival
      // times.
      state.queued_at.erase(state.queue.front()->index);
      taken.push_back(std::move(*state.queue.front()));
      state.queue.pop_front();
    }
  }
  if (taken.empty()) return w;
  drained();
  const Window& last = taken.back();
  Window out;
  // No draft carries this index, so settle() writes the joined audio afresh rather than reuse a
  // draft of its first part.
  out.index = -1;
  out.from_s = w.from_s;
  out.clock_s = w.clock_s;
  out.end_s = last.end_s;
  out.speech_end_s = last.speech_end_s;
  out.at_pause = last.at_pause;
  // The number of samples the stretch should have, at 16000 a second: from 30.0 to 39.5 that is
  // 632000 - 480000 = 152000. Negative times count as zero.
  auto first = static_cast<int64_t>(std::floor(std::max(w.clock_s * 16000.0, 0.0)));
  auto end = static_cast<int64_t>(std::floor(std::max(last.end_s * 16000.0, 0.0)));
  auto read = audio.read_checked(w.clock_s, last.end_s);
  // A short read is treated like a failed one, because missing samples would shift the times
  // within the window.
  if (read && static_cast<int64_t>(read->size()) >= end - first) {
    out.audio = std::move(*read);
  } else {
    // The recording cannot be read: the windows' own audio, with the silence dropped between
    // them as zeros, keeps every time in place.
    out.audio.assign(static_cast<size_t>(std::max<int64_t>(end - first, 0)), 0.0f);
    auto place = [&](const Window& part) {
      auto at = static_cast<int64_t>(std::llround((part.clock_s - w.clock_s) * 16000.0));
      for (size_t i = 0; i < part.audio.size(); ++i) {
        auto k = at + static_cast<int64_t>(i);
        // Rounding may push a sample just over either edge, so those outside the stretch are
        // dropped.
        if (k >= 0 && k < static_cast<int64_t>(out.audio.size())) out.audio[static_cast<size_t>(k)] = part.audio[i];
      }
    };
    place(w);
    for (const auto& part : taken) place(part);
  }
  {
    // The joined window inherits the arrival time of its first part, so the wait that settle()
    // measures is that of the oldest audio.
    auto lock = core::lock(mutex);
    auto it = state.queued_at.find(w.index);
    Instant at = it != state.queued_at.end() ? it->second : now();
    if (it != state.queued_at.end()) state.queued_at.erase(it);
    state.queued_at[-1] = at;
  }
  return out;
}

// Turns a window into a passage. It reuses a fitting draft or writes the audio, announces the
// names heard, lets the passage held before go out first, and then holds this one or emits it.
asio::awaitable<Status> Session::settle(const Window& taken) {
  Window window = joined(taken);
  Instant t = now();
  bool reused = false;
  double offset;
  std::string prior;
  std::optional<Written> written;
  {
    auto lock = core::lock(mutex);
    auto it = state.queued_at.find(window.index);
    // Kept in the state because draft() reads it too, to stop drafting when the worker is behind.
    state.waited_s = it != state.queued_at.end() ? seconds(it->second, t) : 0.0;
    if (it != state.queued_at.end()) state.queued_at.erase(it);
    state.settling_from_s = window.clock_s;
    // A draft is good enough if it belongs to this window and reaches its speech end to within
    // 0.06 s: for speech ending at 12.40, one up to 12.35 will do and one up to 12.30 won't. It
    // may run past the window's end only when the window closed at a pause; otherwise it could
    // hold words of the next window.
    if (state.draft && state.draft_index == window.index && state.draft_until_s >= window.speech_end_s - 0.06 &&
        (state.draft_until_s <= window.end_s || window.at_pause)) {
      reused = true;
      written = *state.draft;
      // The spans of heard names count from the start of the audio that was written, so the
      // draft's own start goes along to emit().
      offset = state.draft_from_s;
    } else {
      offset = window.clock_s;
      // Too old to reuse, but still useful as a hint for the shortlist.
      if (state.draft && state.draft_index == window.index) prior = state.draft->transcript.text;
    }
  }
  // Clears the mark on each way out, including the early returns below, so no later reader takes
  // this window for still being settled.
  struct Settling {
    Session& s;
    ~Settling() {
      auto lock = core::lock(s.mutex);
      s.state.settling_from_s.reset();
    }
  } settling{*this};
  if (!reused) {
    // write() empties the vector it is given, and the window's audio is still needed for the
    // counts, the hold test and the emitting.
    std::vector<float> copy = window.audio;
    auto got = co_await write(copy, prior);
    if (!got) co_return fail(got.error());
    written = std::move(*got);
  }
  // The three surest names at most, and none below 0.5. The pointers lead into written->heard, so
  // this must be done before written is moved into the held passage.
  std::vector<const engine::Hit*> heard;
  for (const auto& h : written->heard) heard.push_back(&h);
  std::stable_sort(heard.begin(), heard.end(), [](auto* a, auto* b) { return a->confidence > b->confidence; });
  for (size_t i = 0; i < std::min<size_t>(3, heard.size()); ++i) {
    if (heard[i]->confidence < 0.5) continue;
    {
    const nlohmann::json message_ = nlohmann::json{{"entry_id", heard[i]->term.id}, {"score", r3(heard[i]->confidence)}, {"type", "heard"}};
    co_await send(message_);
  }
  }
  {
    auto lock = core::lock(mutex);
    state.busy_s += seconds(t, now());
    state.audio_done_s += static_cast<double>(window.audio.size()) / 16000.0;
  }
  // The passage held before this one goes first, with this window as what follows it. Its
  // failure is reported once this window is out.
  std::optional<Next> next(Next{written->transcript.text, written->used});
  Status before = co_await reread(next);
  bool hold;
  {
    auto lock = core::lock(mutex);
    // A passage is held only when the worker keeps up and it has under 4 s of speech. When windows
    // are already waiting, holding would only add to the delay.
    hold = state.waited_s <= 1.0 && guard::speech_s(window.audio) < 4.0;
  }
  if (hold) {
    // Copied first, since the next step moves written away.
    std::string text = written->transcript.text;
    {
      auto lock = core::lock(mutex);
      state.pending = Pending{window, std::move(*written), now(), offset, hold_wait(window), reused};
    }
    {
    const nlohmann::json message_ = nlohmann::json{{"text", text}, {"type", "draft"}};
    co_await send(message_);
  }
    core->trace().line("draft", {{"until_s", nullptr}});
  } else {
    auto emitted = co_await emit(offset, window, *written, 0, 0, false, false, reused);
    if (!emitted) co_return emitted;
  }
  co_return before;
}

// ---- re-reading ----

asio::awaitable<Status> Session::reread(const std::optional<Next>& next) {
  // Takes the held passage out and emits it exactly once. Where neighbouring audio and names
  // allow, that stretch is transcribed again with what surrounds it, and the passage's own words
  // are cut out of the result; otherwise it goes out as first written.
  std::optional<Pending> held;
  std::optional<Settled> previous;
  double from;
  {
    auto lock = core::lock(mutex);
    if (!state.pending) co_return Status{};
    held = std::move(state.pending);
    // Moving from an optional leaves it engaged, so it must be reset or the passage would be
    // released twice.
    state.pending.reset();
    // Reaches back by the passage's wait, but not before the session's start. A window from 30.0
    // to 34.0 waits 3 s, so it is read from 27.0, and the previous passage matters only if it
    // ended after that.
    from = std::max(state.start_s, held->window.clock_s - held->wait_s);
    if (state.settled && state.settled->end_s > from + 0.000001) previous = state.settled;
  }
  Instant t0 = now();
  double held_s = seconds(held->held_at, t0);
  const Window& window = held->window;
  double to = window.end_s;
  bool with_next = false;
  if (next) {
    // Reaches forward by the same wait, but no further than has been recorded. A gain of 0.05 s or
    // less isn't worth counting as context.
    double reach = std::min(window.end_s + held->wait_s, recorded_s(audio));
    if (reach > window.end_s + 0.05) {
      to = reach;
      with_next = true;
    }
  }
  std::vector<engine::Hit> merged;
  if (previous) merged.insert(merged.end(), previous->used.begin(), previous->used.end());
  merged.insert(merged.end(), held->written.used.begin(), held->written.used.end());
  if (with_next) merged.insert(merged.end(), next->used.begin(), next->used.end());
  // Best score first, so the pass below keeps the best hit for each name found on several sides.
  // On equal scores the stable sort prefers the previous passage, then the held one, then the
  // next.
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  {
    std::set<std::string> seen;
    std::erase_if(merged, [&](const engine::Hit& h) { return !seen.insert(h.term.id).second; });
  }
  if (merged.size() > 10) merged.resize(10);
  std::vector<float> samples = audio.read(from, to);
  std::vector<engine::Term> terms;
  std::vector<std::string> names;
  for (const auto& h : merged) {
    terms.push_back(h.term);
    names.push_back(h.term.written);
  }
  Written copy = held->written;
  bool reread_used = false;
  std::optional<Error> failed;
  // With no neighbour to lend context, or no names to offer, a second transcription would bring
  // nothing new.
  if ((previous || with_next) && !terms.empty() && !samples.empty()) {
    auto shared = std::make_shared<const std::vector<float>>(std::move(samples));
    auto op = [shared, terms](engine::Engine& e) { return e.transcribe(*shared, terms); };
    auto got = co_await on_core(*core, std::move(op));
    if (!got) {
      failed = got.error();
    } else if (!text::recited(got->text, names) && !text::trim(got->text).empty()) {
      auto part = text::extract_transcript(*got, previous ? previous->text : "", held->written.transcript.text,
                                           with_next ? next->text : "");
      if (part) {
        // Only the text, the used names and the retry mark are replaced. The heard names and their
        // spans stay those of the first writing, which is why emit() still gets the original audio
        // start.
        copy.transcript = std::move(*part);
        copy.used = merged;
        copy.retry.reset();
        reread_used = true;
      }
    }
  }
  double reread_s = seconds(t0, now());
  {
    auto lock = core::lock(mutex);
    // Only the time is added. settle() has already counted this window's audio, and counting it
    // twice would inflate the speed shown.
    state.busy_s += reread_s;
  }
  // A failed re-read leaves the passage as it was written, which is stored all the same.
  auto emitted = co_await emit(held->audio_from_s, window, copy, held_s, reread_s, true, reread_used, held->reused);
  if (!emitted) co_return emitted;
  if (failed) co_return fail(std::move(*failed));
  co_return Status{};
}

// ---- emitting ----

asio::awaitable<Status> Session::emit(double offset, const Window& window, const Written& written, double held_s,
                                      double reread_s, bool reread, bool reread_used, bool reused) {
  // Stores the passage and tells the client, in that order, so a passage is announced only once it
  // has been saved. The state lock and the lexicon lock are taken one after the other, never
  // nested.
  const std::string& text = written.transcript.text;
  std::optional<std::string> world = this->world();
  std::vector<typed::Name> typed_names;
  std::vector<std::string> known;
  {
    auto lock = core::lock(core->lexicon_mutex);
    for (const auto& t : core->lexicon.terms_for(world))
      if (t.samples.empty()) typed_names.push_back(typed::Name{t.id, t.written});
    for (const auto& t : core->lexicon.terms_for(std::nullopt)) known.push_back(t.written);
  }
  std::optional<models::Record> stored;
  if (blank(text)) {
    auto lock = core::lock(mutex);
    // A blank window is not stored; its start is kept for the next passage with text. After a
    // blank one from 10.0 to 12.0, a passage from 12.0 to 15.0 is stored as starting at 10.0. Over
    // several blanks the earliest start stays.
    if (!state.carry_start) state.carry_start = window.from_s;
  } else {
    // Built in the order of written.terms, so found.index points into both lists.
    std::vector<std::string> forms;
    for (const auto& t : written.terms) forms.push_back(t.written);
    models::Passage passage;
    std::vector<text::Span> spans;
    for (const auto& found : text::find_names(written.transcript, forms)) {
      const auto& term = written.terms[found.index];
      passage.names.push_back(models::NameWrite{term.id, term.written, found.start, found.end,
                                                round_to(found.confidence, 4), std::nullopt});
      spans.push_back({found.start, found.end});
    }
    passage.maybe = typed::merge(suggest::suggest(text, written.transcript.tokens, spans, known),
                                 typed::typed(text, spans, typed_names));
    double start;
    {
      auto lock = core::lock(mutex);
      start = state.carry_start.value_or(window.from_s);
      state.carry_start.reset();
      passage.seq = state.next_seq++;
    }
    passage.start_s = r3(start);
    passage.end_s = r3(window.end_s);
    passage.text = text;
    models::Record record;
    record.passage = std::move(passage);
    // Here the text came from a transcription without names, either because none were offered or
    // because the retry replaced the named one, so it is also the base text.
    if (written.used.empty() || written.retry) record.base_text = text;
    record.audio_from_s = r3(window.clock_s);
    for (const auto& h : written.heard)
      record.spans[h.term.id] = {r3(offset + h.span.first), r3(offset + h.span.second)};
    record.evidence = written.scores;
    auto appended = core->pages.append_next(page, record);
    // On failure nothing is announced, and settled keeps the passage before.
    if (!appended) co_return fail(std::move(appended).error());
    stored = std::move(*appended);
    {
      auto lock = core::lock(mutex);
      // The store may have given another number than the one reserved. If 7 was reserved and 9
      // comes back, the next passage starts from 10.
      state.next_seq = std::max(state.next_seq, stored->passage.seq + 1);
    }
    if (auto saved = save_length(); !saved) co_return saved;
    {
      auto lock = core::lock(core->lexicon_mutex);
      for (const auto& n : stored->passage.names) {
        if (auto bumped = core->lexicon.bump(n.entry_id, 1, 0, 0); !bumped) co_return fail(std::move(bumped).error());
      }
    }
  }
  std::string draft_text;
  {
    auto lock = core::lock(mutex);
    // Set for blank passages too, because the next re-read needs to know what was settled last and
    // where it ended.
    state.settled = Settled{text, written.used, window.end_s};
    if (stored) {
      // Once the passage is out, the draft line must show only what is still open: a held passage,
      // if any, and the draft of the window being collected.
      std::string current;
      if (state.draft && state.draft_index == static_cast<int64_t>(state.segmenter.count()))
        current = state.draft->transcript.text;
      draft_text = state.pending ? join(state.pending->written.transcript.text, current) : current;
    }
  }
  if (stored) {
    {
    const nlohmann::json message_ = nlohmann::json{{"passage", models::value(stored->passage)}, {"type", "passage"}};
    co_await send(message_);
  }
    {
    const nlohmann::json message_ = nlohmann::json{{"text", draft_text}, {"type", "draft"}};
    co_await send(message_);
  }
    core->trace().line("draft", {{"until_s", nullptr}});
  }
  std::optional<bool> quiet;
  {
    auto lock = core::lock(mutex);
    quiet = state.meter.add(window.audio, !blank(text));
  }
  // The meter has a value only when there is something to tell, so most calls may pass without a
  // message.
  if (quiet) {
    const nlohmann::json message_ = nlohmann::json{{"quiet", *quiet}, {"type", "quiet"}};
    co_await send(message_);
  }
  // A reused draft cost nothing here; its time is on its own trace line, and repeating it would
  // count the work twice.
  bool r = reused;
  core->trace().line("settle", {{"end_s", r3(window.end_s)},
                                {"audio_s", r3(static_cast<double>(window.audio.size()) / 16000.0)},
                                {"terms", written.terms.size()},
                                {"spotted", written.spotted},
                                {"shortlist", written.used.size()},
                                {"plain_s", r ? 0.0 : r3(written.plain_s)},
                                {"spot_s", r ? 0.0 : r3(written.spot_s)},
                                {"write_s", r ? 0.0 : r3(written.write_s)},
                                {"reused", r},
                                {"recited", written.retry == Retry::recited},
                                {"empty", written.retry == Retry::empty},
                                {"unverified", written.retry == Retry::unverified},
                                {"at_pause", window.at_pause},
                                {"reread", reread},
                                {"reread_used", reread_used},
                                {"held_s", r3(held_s)},
                                {"reread_s", r3(reread_s)},
                                {"lag_s", since(window.end_s)}});
  double behind, done, busy;
  {
    auto lock = core::lock(mutex);
    size_t samples = 0;
    // The audio still waiting in the queue. The end marker has none and is passed over.
    for (const auto& w : state.queue)
      if (w) samples += w->audio.size();
    behind = static_cast<double>(samples) / 16000.0;
    done = state.audio_done_s;
    busy = state.busy_s;
  }
  {
    // Seconds of audio settled per second of work: 30 s done in 6 s gives 5.0. The tiny floor
    // avoids a division by zero.
    const nlohmann::json message_ = nlohmann::json{{"behind_s", round_to(behind, 2)},
                 {"realtime_x", round_to(done / std::max(busy, 0.000001), 2)},
                 {"type", "stats"}};
    co_await send(message_);
  }
  co_return Status{};
}

}  // namespace quillfen::session
