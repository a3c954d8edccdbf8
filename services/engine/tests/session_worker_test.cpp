/*
 * Calls the steps of a narration one at a time against a scripted engine and a clock the test
 * moves by hand. Audio goes in through hear(), which cuts it into windows on the session's queue;
 * take() removes one and settle() writes it, then either stores the passage or holds it as
 * pending. A held passage is stored later by reread(), by a draft() that finds its wait over, or
 * when the next window is settled. The queue and the pending passage are shared state behind the
 * session's mutex, so the helpers lock it and let go before they run a coroutine that needs it.
 * Later tests emit hand-built windows to check the stored record and the order of messages, or let
 * the real worker loop run to the end.
 */
#include <gtest/gtest.h>

#include "quillfen/narration/session.hpp"
#include "quillfen/store/audio.hpp"
#include "support/ws_fakes.hpp"

namespace quillfen::session {
namespace {

using testing::Bursts;
using testing::hit;
using testing::Rig;
using nlohmann::json;

// Drives one session step by step, without its worker task.
struct Worker : ::testing::Test {
  Rig rig;
  // Declared after the rig, so this reference to the session is dropped before the rig is
  // destroyed.
  std::shared_ptr<Session> s;
  // Opening the session here and not in a constructor lets a derived fixture prepare the rig
  // first, as Emit does with its names.
  void SetUp() override { s = rig.open(); }

  // Sends the samples as 16-bit PCM like a client would, by default in frames of 20 ms. The last
  // frame may be shorter. Frame size matters because the session decides about cuts after each
  // push.
  void hear(const std::vector<float>& samples, size_t frame = 320) {
    rig.run([&]() -> asio::awaitable<void> {
      for (size_t at = 0; at < samples.size(); at += frame) {
        size_t n = std::min(frame, samples.size() - at);
        std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                samples.begin() + static_cast<std::ptrdiff_t>(at + n));
        auto pcm = audio::float_to_pcm(part);
        co_await s->hear(pcm);
      }
    });
  }
  // True means that the step did something: it sent a draft or released a held passage. An error
  // fails the test and counts as false.
  bool draft() {
    std::optional<Result<bool>> r;
    rig.run([&]() -> asio::awaitable<void> { r = co_await s->draft(); });
    EXPECT_TRUE(*r) << r->error().message();
    return *r && **r;
  }
  // Gives nothing for an empty queue and also for the end marker, an empty optional, which stays
  // in the queue.
  std::optional<Window> take() {
    auto lock = core::lock(s->mutex);
    if (s->state.queue.empty() || !s->state.queue.front()) return std::nullopt;
    auto w = std::move(*s->state.queue.front());
    s->state.queue.pop_front();
    return w;
  }
  Status settle(const Window& w) {
    Status r;
    rig.run([&]() -> asio::awaitable<void> { r = co_await s->settle(w); });
    return r;
  }
  // `next` carries the text and names of the passage that follows. Without it the held passage is
  // finished with no later neighbour.
  Status reread(std::optional<Next> next = std::nullopt) {
    Status r;
    rig.run([&]() -> asio::awaitable<void> { r = co_await s->reread(next); });
    return r;
  }
  bool held() {
    auto lock = core::lock(s->mutex);
    return s->state.pending.has_value();
  }
  std::vector<json> drafts() { return rig.transport->of("draft"); }
  // Ends the input and runs the worker until it has worked through the queue.
  void work_to_end() {
    // The empty optional is the end marker that lets work() return. The inner block frees the
    // mutex before work() starts, since the worker needs the queue itself.
    rig.run([&]() -> asio::awaitable<void> {
      {
        auto lock = core::lock(s->mutex);
        s->state.queue.emplace_back(std::nullopt);
      }
      co_await s->work();
    });
  }
};

// A speech frame is 20 ms, so 0.18 s of tone makes nine, one too few.
TEST_F(Worker, DraftNeedsTenSpeechFrames) {
  hear(Bursts().tone(0.18).silence(0.3).samples);
  EXPECT_FALSE(draft());
  hear(Bursts().tone(0.5).silence(0.2).samples);
  EXPECT_TRUE(draft());
  ASSERT_EQ(drafts().size(), 1u);
  // A draft covers everything still buffered, silence included: 0.18 + 0.3 + 0.5 + 0.2 = 1.18 s.
  EXPECT_EQ(drafts()[0]["text"], "said " + std::to_string(Bursts::count(1.18)));
  EXPECT_TRUE(rig.records().empty());
}

// The buffer ends up under 4 s, well short of the forced cut at 8 s, so no window interferes with
// the pacing.
TEST_F(Worker, DraftsArePacedByTheirOwnCost) {
  rig.script->cost["plain"] = 2.0;  // no names: the one job of a draft
  hear(Bursts().tone(0.6).samples);
  EXPECT_TRUE(draft());  // a span of 0.6 s: the first draft
  {
    auto lock = core::lock(s->mutex);
    EXPECT_NEAR(s->state.draft_took_s, 2.0, 1e-9);
  }
  hear(Bursts().tone(2.9).samples);
  EXPECT_FALSE(draft());  // 2.9 s of new speech, the pace is 3 s
  // 2.9 + 0.12 = 3.02 s of new speech, just past the pace.
  hear(Bursts().tone(0.12).samples);
  EXPECT_TRUE(draft());
  // A quick draft when the speaker pauses after more than 0.06 s of new speech.
  hear(Bursts().tone(0.08).silence(0.2).samples);
  // Only 0.08 s of new speech, far below the pace: the pause alone makes this draft due.
  EXPECT_TRUE(draft());
  EXPECT_EQ(rig.script->count("plain"), 3u);
}

// The draft has read 1.2 s. The pause cut needs a full second of silence to be decided but is
// placed at 1.2 s, so the window holds the same audio and the draft's text can stand.
TEST_F(Worker, AWindowCutRightAfterADraftReusesIt) {
  hear(Bursts().tone(1.0).silence(0.2).samples);
  ASSERT_TRUE(draft());
  hear(Bursts().silence(0.8).samples);  // the pause cut comes now
  auto w = take();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->at_pause);
  size_t calls = rig.script->taken().size();
  ASSERT_TRUE(settle(*w));
  EXPECT_EQ(rig.script->taken().size(), calls);  // no model ran
  ASSERT_TRUE(held());                             // 1 s of speech is held
  ASSERT_TRUE(reread());
  auto records = rig.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].passage.text, drafts()[0]["text"]);
}

// The draft has read 7.2 s but the window ends at 5.0 s, so its text may hold words that belong to
// the next window. The window is therefore written afresh from its own 80000 samples.
TEST_F(Worker, ADraftPastAForcedCutIsNotReused) {
  std::string zed = rig.name("Zedkin", "zed kin");
  rig.script->hits = {hit(zed, "Zedkin", 0.9, 5.0)};
  hear(Bursts().tone(7.2).samples, 1024);
  ASSERT_TRUE(draft());
  ASSERT_EQ(drafts().size(), 1u);
  std::string text = drafts().back()["text"];
  hear(Bursts().tone(0.8).samples, 1024);  // 8 s: the forced cut at 5.0 s
  auto w = take();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->at_pause);
  ASSERT_TRUE(settle(*w));
  auto calls = rig.script->taken();
  ASSERT_GE(calls.size(), 4u);
  // Calls 0 and 1 were made by the draft, so call 2 is the first one made by settle().
  EXPECT_EQ(calls[2].op, "shortlist");
  EXPECT_EQ(calls[2].text, text);  // written again, with the draft as prior
  EXPECT_EQ(calls[2].samples, 80000u);
}

TEST_F(Worker, AShortPassageIsHeldAndReleasedWhenNothingFollows) {
  hear(Bursts().silence(0.2).tone(2.1).silence(1.2).samples);
  auto w = take();
  ASSERT_TRUE(w);
  double length = w->end_s - w->clock_s;
  ASSERT_NEAR(length, 2.6, 1e-9);
  // Half of what is missing to 10 s, at most 4 s. Here (10 - 2.6) * 0.5 = 3.7, so the passage is
  // due at 2.6 + 3.7 = 6.3 s of page time.
  double wait = std::min((10 - length) * 0.5, 4.0);
  ASSERT_TRUE(settle(*w));
  ASSERT_TRUE(held());
  EXPECT_TRUE(rig.records().empty());
  // While it is held, the client sees the passage as a draft.
  EXPECT_EQ(drafts().back()["text"], "said " + std::to_string(w->audio.size()));
  // Silence until just before the end of the wait: still held.
  double until = s->state.segmenter.until_s();
  // 3.5 s have been heard, so 2.78 s of silence brings the time line to 6.28 s, one 20 ms frame
  // before the release.
  hear(Bursts().silence(w->end_s + wait - until - 0.02).samples);
  EXPECT_FALSE(draft());
  EXPECT_TRUE(held());
  hear(Bursts().silence(0.02).samples);
  // No draft text is due in silence: true here reports the release of the held passage.
  EXPECT_TRUE(draft());
  EXPECT_FALSE(held());
  auto records = rig.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].passage.end_s, round_to(w->end_s, 3));
}

// A hold normally ends by the audio's own time. These are the two ways out when no more audio
// arrives. Both rounds use one session, so the records add up.
TEST_F(Worker, PauseAndWallClockReleaseAHeldPassage) {
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how == 0 ? "pause" : "wall clock");
    hear(Bursts().tone(1.0).silence(1.2).samples);
    auto w = take();
    ASSERT_TRUE(w);
    ASSERT_TRUE(settle(*w));
    ASSERT_TRUE(held());
    EXPECT_FALSE(draft());
    if (how == 0) {
      rig.run([&]() -> asio::awaitable<void> {
        // After a pause nothing will follow soon, so the next draft() releases the passage without
        // waiting.
        Message pause{Message::Kind::text, R"({"type":"pause"})"};
        co_await s->read(pause);
      });
    } else {
      double wait;
      {
        auto lock = core::lock(s->mutex);
        wait = s->state.pending->wait_s;
      }
      // By the clock the limit is the wait plus the slack. The check stops 0.01 s short of it and
      // then steps onto it.
      rig.clock.advance(wait + s->options.hold_slack_s - 0.01);
      EXPECT_FALSE(draft());
      rig.clock.advance(0.01);
    }
    EXPECT_TRUE(draft());
    EXPECT_FALSE(held());
    EXPECT_EQ(rig.records().size(), static_cast<size_t>(how + 1));
    // Ends the pause of the first round, as audio sent while paused would not be taken in the
    // second.
    rig.run([&]() -> asio::awaitable<void> {
      Message resume{Message::Kind::text, R"({"type":"resume"})"};
      co_await s->read(resume);
    });
  }
}

// The window is 5.2 s long and settle() stores it at once, with no reread() needed.
TEST_F(Worker, LongSpeechIsNeverHeld) {
  hear(Bursts().tone(5.0).silence(0.5).samples);
  auto w = take();
  ASSERT_TRUE(w);
  ASSERT_TRUE(settle(*w));
  EXPECT_FALSE(held());
  EXPECT_EQ(rig.records().size(), 1u);
}

TEST_F(Worker, HeardNamesAreTheTopThreeFromHalfConfidence) {
  struct Case {
    std::vector<double> confidences;
    std::vector<double> sent;
  };
  // Results come highest first. In the first case 0.45 and 0.3 are under one half and are left
  // out, in the second only 0.4 is.
  const Case cases[] = {{{0.9, 0.3, 0.45, 0.8}, {0.9, 0.8}}, {{0.9, 0.4, 0.7, 0.6}, {0.9, 0.7, 0.6}}};
  for (const auto& c : cases) {
    rig.script->hits.clear();
    for (size_t i = 0; i < c.confidences.size(); ++i) {
      std::string id = rig.name("Name" + std::string(1, char('a' + i)), "x");
      rig.script->hits.push_back(hit(id, "Name" + std::string(1, char('a' + i)), c.confidences[i]));
    }
    // Drops the messages of the round before, so that only this window's names are counted.
    rig.transport->sent.clear();
    hear(Bursts().tone(5.0).silence(0.5).samples);
    auto w = take();
    ASSERT_TRUE(w);
    ASSERT_TRUE(settle(*w));
    std::vector<double> sent;
    for (const auto& h : rig.transport->of("heard")) sent.push_back(h["score"]);
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(Worker, WaitingWindowsAreMergedUpToTenSeconds) {
  // The windows end at about 2.2 s, 5.4 s and beyond 11 s. The first two fit into 10 s together
  // and the third does not.
  hear(Bursts().tone(2.0).silence(1.2).tone(2.0).silence(1.2).silence(3.0).tone(2.0).silence(1.2).samples, 1024);
  std::vector<Window> queued;
  {
    auto lock = core::lock(s->mutex);
    // The input is still open, so no entry is the end marker and each can be dereferenced. The
    // copies let both rounds start from the same queue.
    for (const auto& w : s->state.queue) queued.push_back(*w);
  }
  ASSERT_EQ(queued.size(), 3u);
  ASSERT_LE(queued[1].end_s - queued[0].clock_s, 10.0);
  ASSERT_GT(queued[2].end_s - queued[0].clock_s, 10.0);
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "from the recording" : "from memory");
    {
      auto lock = core::lock(s->mutex);
      s->state.queue.clear();
      for (auto& w : queued) s->state.queue.emplace_back(w);
    }
    auto path = rig.data / "pages" / rig.page / "audio.wav";
    // With the recording out of reach the merged audio has to be built from the windows' own
    // samples.
    if (!readable) std::filesystem::rename(path, path.string() + ".away");
    auto first = take();
    // joined() takes the windows it adds off the queue itself, so just the first is taken here.
    Window merged = s->joined(*first);
    // A merged window has no number of its own. It goes by -1, and its queueing time is filed
    // under that key.
    EXPECT_EQ(merged.index, -1);
    EXPECT_EQ(merged.from_s, queued[0].from_s);
    EXPECT_EQ(merged.clock_s, queued[0].clock_s);
    EXPECT_EQ(merged.end_s, queued[1].end_s);
    EXPECT_EQ(merged.at_pause, queued[1].at_pause);
    auto expected = audio::pcm_to_float(std::string(
        rig.recording().empty() ? std::string() : rig.recording().substr(44)));
    size_t from = static_cast<size_t>(queued[0].clock_s * 16000), to = static_cast<size_t>(queued[1].end_s * 16000);
    // The length runs from the first start to the last end, so the silence dropped between the two
    // windows is counted as well.
    ASSERT_EQ(merged.audio.size(), to - from);
    // Both ways the windows' audio stands at its place.
    for (const Window* part : {&queued[0], &queued[1]}) {
      // Rounded to the nearest sample, because a difference of two times in floating point can
      // fall just below a whole number.
      size_t at = static_cast<size_t>(std::llround((part->clock_s - queued[0].clock_s) * 16000));
      EXPECT_TRUE(std::equal(part->audio.begin(), part->audio.end(), merged.audio.begin() + at));
    }
    // Locked only now, as joined() works on the same queue.
    auto lock = core::lock(s->mutex);
    ASSERT_EQ(s->state.queue.size(), 1u);
    EXPECT_EQ(s->state.queue.front()->index, queued[2].index);
    EXPECT_TRUE(s->state.queued_at.contains(-1));
  }
  (void)Bursts();
}

// The re-read gives the writer the names of the passages around the held one: merged by entry
// (the higher score wins), best first, at most ten.
TEST_F(Worker, ReReadMergesTheNeighboursNames) {
  // 6 s of unbroken tone stays under the forced cut at 8 s: no window is queued, but the recording
  // has the audio the re-read needs.
  hear(Bursts().tone(6.0).samples, 1024);
  std::vector<engine::Hit> prev, mine, next;
  for (int i = 0; i < 12; ++i) {
    // Entry i scores 1 + i: e0 to e3 go to the passage before, e4 to e7 to the held one and e8 to
    // e11 to the one after.
    auto h = hit("e" + std::to_string(i), "N" + std::to_string(i), 0.9, 1.0 + i);
    (i < 4 ? prev : i < 8 ? mine : next).push_back(h);
  }
  // Twelve entries remain after merging. e0 leads with 100 in place of 1, then come N11 down to
  // N3, and N1 and N2 with scores 2 and 3 fall outside the ten.
  mine.push_back(hit("e0", "N0", 0.9, 100.0));  // e0 again, better
  Window w;
  w.index = 0;
  w.from_s = w.clock_s = 2.0;
  w.end_s = 3.0;
  w.audio = Bursts().tone(1.0).samples;
  Written held;
  held.transcript = testing::words("beta gamma");
  held.used = mine;
  {
    // The neighbour and the held passage are put in place by hand, so the re-read is the only
    // engine call in the log.
    auto lock = core::lock(s->mutex);
    s->state.settled = Settled{"alpha", prev, 2.5};
    s->state.pending = Pending{w, held, rig.clock.now(), 2.0, 1.0, false};
  }
  // The wider audio also contains the neighbours' words. "alpha" and "delta" already belong to the
  // passages before and after and have to be trimmed off.
  rig.script->text = [](engine::Audio, const std::vector<std::string>&) { return std::string("alpha beta gamma delta"); };
  ASSERT_TRUE(reread(Next{"delta", next}));
  auto calls = rig.script->taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "named");
  EXPECT_EQ(calls[0].names, (std::vector<std::string>{"N0", "N11", "N10", "N9", "N8", "N7", "N6", "N5", "N4", "N3"}));
  EXPECT_EQ(calls[0].samples, Bursts::count(4.0 - 1.0));  // 1 s before the window to 1 s after
  auto records = rig.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].passage.text, "beta gamma");
  EXPECT_FALSE(records[0].base_text);  // names given, the re-read text stands
}

// With no passage before or after there are no new names to offer, so the engine is not asked
// again and the first text is stored.
TEST_F(Worker, AHeldPassageWithoutNeighboursIsEmittedAsItWas) {
  hear(Bursts().tone(1.0).silence(1.2).samples);
  auto w = take();
  ASSERT_TRUE(settle(*w));
  size_t calls = rig.script->taken().size();
  ASSERT_TRUE(reread());
  EXPECT_EQ(rig.script->taken().size(), calls);
  EXPECT_EQ(rig.records().size(), 1u);
  EXPECT_TRUE(reread());  // nothing held: nothing happens
  EXPECT_EQ(rig.records().size(), 1u);
}

TEST_F(Worker, AFailedReReadStillStoresTheHeldPassage) {
  std::string zed = rig.name("Zedkin", "zed kin");
  rig.script->hits = {hit(zed, "Zedkin", 0.9, 5.0)};
  hear(Bursts().tone(1.0).silence(1.2).samples);
  auto a = take();
  ASSERT_TRUE(settle(*a));
  ASSERT_TRUE(held());
  hear(Bursts().tone(1.0).silence(1.2).samples);
  auto b = take();
  ASSERT_TRUE(b);
  // b's own writing works (its shortlist and named transcription); the re-read of a with b's
  // names is the next named transcription, and it fails.
  std::string a_text = "said " + std::to_string(a->audio.size());
  rig.script->fail_at["named"] = rig.script->count("named") + 2;
  Status settled;
  // Settling b first finishes the held a, with b as its next passage. The failure of that re-read
  // is returned, but a is stored with the text it had.
  settled = settle(*b);
  ASSERT_FALSE(settled);
  auto records = rig.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].passage.text, a_text);
  EXPECT_TRUE(held());  // b itself went on to be held
}

// ---- emitting ----

struct Emit : Worker {
  std::string zed, ada;
  // The names go into the lexicon before the session is opened, so it has them from the start.
  void SetUp() override {
    zed = rig.name("Zedkin", "zed kin");
    ada = rig.name("Adalind", "adda lind");
    Worker::SetUp();
  }
  // Times are on the page's time line. `from` may lie before `clock`, where silence was dropped,
  // and the audio lasts exactly from `clock` to `end`.
  Window window(double from, double clock, double end, double amp = 0.3) {
    Window w;
    w.from_s = from;
    w.clock_s = clock;
    w.end_s = end;
    w.audio = Bursts().tone(end - clock, amp).samples;
    w.at_pause = true;
    return w;
  }
  // Each word gets the log probability -0.1, which becomes a confidence of exp(-0.1), about
  // 0.9048. The lexicon's terms are attached so that names in the text can be found.
  Written said(std::string text) {
    Written w;
    w.transcript = testing::words(std::move(text), -0.1f);
    std::vector<engine::Term> terms;
    {
      auto lock = core::lock(rig.core->lexicon_mutex);
      terms = rig.core->lexicon.terms_for(std::nullopt);
    }
    w.terms = terms;
    return w;
  }
  // `offset` is the page time at which the written audio begins. Spans of heard names are relative
  // to it.
  Status emit(const Window& w, const Written& written, double offset) {
    Status r;
    rig.run([&]() -> asio::awaitable<void> { r = co_await s->emit(offset, w, written, 0, 0, false, false, false); });
    return r;
  }
};

TEST_F(Emit, TheStoredRecord) {
  auto written = said("hello Zedkin and Zedkin again");
  written.heard = {hit(zed, "Zedkin", 0.876549, 5.0, -0.2, {0.1, 0.5}), hit(ada, "Adalind", 0.6, 1.0, -0.2, {0.25, 0.75})};
  written.used = {written.heard[0]};
  written.scores = {{zed, 0.8765}, {ada, 0.6}};
  ASSERT_TRUE(emit(window(1.0, 1.2, 3.0), written, 1.25));
  auto records = rig.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.passage.seq, 0u);
  // The passage starts at from_s, so the dropped 0.2 s still belongs to it, while audio_from_s
  // keeps the place where the audio begins.
  EXPECT_EQ(r.passage.start_s, 1.0);
  EXPECT_EQ(r.passage.end_s, 3.0);
  ASSERT_EQ(r.passage.names.size(), 2u);
  EXPECT_EQ(r.passage.names[0].entry_id, zed);
  // Character positions with the end left out: "hello " is 6 long and "Zedkin" fills 6 to 11.
  EXPECT_EQ(r.passage.names[0].start, 6u);
  EXPECT_EQ(r.passage.names[0].end, 12u);
  EXPECT_EQ(r.passage.names[1].start, 17u);
  EXPECT_EQ(r.passage.names[0].confidence, round_to(std::exp(-0.1), 4));
  EXPECT_FALSE(r.base_text);  // names used, text stands
  EXPECT_EQ(r.audio_from_s, 1.2);
  // The offset 1.25 is added to both ends: 0.1 to 0.5 becomes 1.35 to 1.75.
  EXPECT_EQ(r.spans.at(zed), (models::Span{1.35, 1.75}));
  EXPECT_EQ(r.spans.at(ada), (models::Span{1.5, 2.0}));  // heard, not written
  EXPECT_EQ(r.evidence, written.scores);
  EXPECT_FALSE(r.plain);
  {
    auto lock = core::lock(rig.core->lexicon_mutex);
    // Counted per mention in the text, so a name that was heard but not written gains nothing.
    EXPECT_EQ((*rig.core->lexicon.get(zed))->times_written, 2u);
    EXPECT_EQ((*rig.core->lexicon.get(ada))->times_written, 0u);
  }
  EXPECT_EQ(rig.transport->types(), (std::vector<std::string>{"passage", "draft", "stats"}));
  EXPECT_EQ(rig.transport->sent[0]["passage"], models::value(r.passage));
  // An empty draft takes the provisional text away now that the passage has arrived.
  EXPECT_EQ(rig.transport->sent[1]["text"], "");
  // The page's length comes from the recording and not from the window's end at 3.0.
  EXPECT_EQ(rig.meta().seconds, round_to(recorded_s(s->audio), 3));
}

TEST_F(Emit, BaseTextIsThePlainTextWhenKnown) {
  auto none = said("plain words");
  ASSERT_TRUE(emit(window(0, 0, 1), none, 0));
  auto replaced = said("plain again");
  replaced.used = {hit(zed, "Zedkin", 0.9)};
  // Names were offered, but a retry marked unverified means the text is the plain one, so it is
  // stored as base text too.
  replaced.retry = Retry::unverified;
  ASSERT_TRUE(emit(window(1, 1, 2), replaced, 1));
  auto r = rig.records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].base_text, "plain words");
  EXPECT_EQ(r[1].base_text, "plain again");
  EXPECT_EQ(r[1].passage.seq, 1u);
}

// Text of spaces counts as blank. Such a window sends only stats and uses up no number, and its
// start is kept: the next passage begins at 0.5 and not at 2.5. After that the carried start is
// cleared.
TEST_F(Emit, BlankWindowsCarryTheirStartToTheNextPassage) {
  ASSERT_TRUE(emit(window(0.5, 0.7, 1.5), said("  "), 0.7));
  ASSERT_TRUE(emit(window(1.5, 1.6, 2.5), said(""), 1.6));
  EXPECT_TRUE(rig.records().empty());
  EXPECT_EQ(rig.transport->types(), (std::vector<std::string>{"stats", "stats"}));
  ASSERT_TRUE(emit(window(2.5, 2.6, 4.0), said("words at last"), 2.6));
  auto r = rig.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].passage.start_s, 0.5);
  EXPECT_EQ(r[0].passage.seq, 0u);
  ASSERT_TRUE(emit(window(4.0, 4.1, 5.0), said("and more"), 4.1));
  EXPECT_EQ(rig.records()[1].passage.start_s, 4.0);
}

// The number comes from the page's last record and not from a counter in the session, so a passage
// added elsewhere cannot lead to a number used twice.
TEST_F(Emit, NumbersFollowWhatIsOnThePage) {
  models::Record other;
  other.passage.seq = 7;
  other.passage.text = "added elsewhere";
  ASSERT_TRUE(rig.core->pages.append_next(rig.page, other));
  ASSERT_TRUE(emit(window(0, 0, 1), said("one"), 0));
  ASSERT_TRUE(emit(window(1, 1, 2), said("two"), 1));
  auto r = rig.records();
  EXPECT_EQ(r[1].passage.seq, 8u);
  EXPECT_EQ(r[2].passage.seq, 9u);
}

TEST_F(Emit, TheQuietWarningComesBetweenDraftAndStats) {
  // Three soft windows of 4 s each. The first two pass without a warning, which shows in the
  // single "quiet" message.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(emit(window(4.0 * i, 4.0 * i, 4.0 * (i + 1), 0.01), said("soft words"), 4.0 * i));
  auto types = rig.transport->types();
  std::vector<std::string> last(types.end() - 4, types.end());
  EXPECT_EQ(last, (std::vector<std::string>{"passage", "draft", "quiet", "stats"}));
  EXPECT_EQ(rig.transport->of("quiet"), std::vector<json>{json({{"quiet", true}, {"type", "quiet"}})});
}

// The record is appended before the names' counts are saved, so a failed count cannot lose the
// passage. The messages come after both, so the client is told nothing.
TEST_F(Emit, AFailureAfterTheAppendKeepsTheRecord) {
  std::filesystem::remove_all(rig.data / "lexicon" / zed);  // the bump cannot save
  auto written = said("hello Zedkin");
  auto r = emit(window(0, 0, 1), written, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(rig.records().size(), 1u);
  EXPECT_TRUE(rig.transport->sent.empty());
}

TEST_F(Emit, ADeletedPageIsReportedOnceAndNothingMoreIsStored) {
  // The window is queued while the page still exists. The worker meets the deletion only when it
  // comes to store the passage.
  hear(Bursts().tone(5.0).silence(0.5).samples);
  ASSERT_TRUE(rig.core->pages.delete_page(rig.page));
  rig.transport->sent.clear();
  work_to_end();
  EXPECT_EQ(rig.transport->of("error"), (std::vector<json>{json({{"message", "the page was deleted"}, {"type", "error"}})}));
  EXPECT_TRUE(rig.transport->of("passage").empty());
}

TEST_F(Emit, AFullDiskIsReportedOnceAndNothingMoreIsStored) {
  hear(Bursts().tone(5.0).silence(0.5).tone(5.0).silence(0.5).samples);  // two windows
  // The page's length cannot be saved after the first passage.
  std::filesystem::create_symlink("/dev/full", rig.data / "pages" / rig.page / "page.json.tmp");
  rig.transport->sent.clear();
  work_to_end();
  EXPECT_EQ(rig.transport->of("error"), (std::vector<json>{json({{"message", "the disk is full"}, {"type", "error"}})}));
  EXPECT_EQ(rig.records().size(), 1u);  // the second window is not settled
  // The receive loop takes no more audio either.
  bool heard = true;
  // A false result is what makes the receive loop stop reading.
  rig.run([&]() -> asio::awaitable<void> { heard = co_await s->hear(Bursts().tone(0.1).pcm()); });
  EXPECT_FALSE(heard);
}

// An engine failure is reported and the worker goes on; model files that are not downloaded
// are such a failure too, never a deleted page.
struct EngineFailure : Worker, ::testing::WithParamInterface<ErrorKind> {};

TEST_P(EngineFailure, IsReportedAndTheWorkerGoesOn) {
  // With no names in the lexicon the plain transcription is the call that gets made. The first
  // window runs into the failure and is lost, the second is written normally.
  rig.script->fail["plain"] = "the writer broke";
  rig.script->fail_kind = GetParam();
  hear(Bursts().tone(5.0).silence(0.5).tone(5.0).silence(0.5).samples);
  work_to_end();
  EXPECT_EQ(rig.transport->of("error"), (std::vector<json>{json({{"message", "recognition failed"}, {"type", "error"}})}));
  EXPECT_EQ(rig.records().size(), 1u);  // the second window is stored
  // Two rounds of 5.5 s make 11 s of recording, so the length includes the window whose
  // recognition failed.
  EXPECT_GT(rig.meta().seconds, 10.0);  // and the length saved at the end
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineFailure, ::testing::Values(ErrorKind::other, ErrorKind::not_fetched));

}  // namespace
}  // namespace quillfen::session
