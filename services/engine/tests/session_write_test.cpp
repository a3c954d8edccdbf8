/*
 * Checks how spotted names steer a transcription, from the choice among hits to the text that is
 * finally kept. The choice and text-joining tests call plain functions, while the fixture tests
 * drive a session through a scripted engine that answers three jobs: shortlist, named and plain.
 * Shortlist hits are filtered against the page's rejections, the names left over go to the named
 * job, and a plain job without names runs when that answer is blank, recited or doubtful. The rig,
 * its script and its call log are shared by the rows of a table test, so rows reset what they
 * count. The last test runs the same decision without a session and compares the two results.
 */
#include <gtest/gtest.h>

#include "quillfen/narration/session.hpp"
#include "support/ws_fakes.hpp"

namespace quillfen::session {
namespace {

using testing::Bursts;
using testing::hit;
using testing::Rig;

std::vector<std::string> ids(const std::vector<engine::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.term.id);
  return out;
}

// Keeps the input order and any duplicates, so comparing the lists also checks the order in which
// names come back.
std::vector<std::string> ids(const std::vector<engine::Term>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) out.push_back(t.id);
  return out;
}

// The written form follows the id, so term("a") reads "Na" and agrees with the hits built in the
// table below.
engine::Term term(std::string id) {
  engine::Term t;
  t.id = id;
  t.written = "N" + id;
  return t;
}

// The page's rejection scores, its confirmed names and the pruner decide which hits are heard
// and used and which names stay candidates.
TEST(Choose, RejectionAndPruningTable) {
  // Two levels need checking: the load itself may fail, and the value it holds may be empty. The
  // table dereferences both.
  auto pruner = prune::Pruner::load("99");
  ASSERT_TRUE(pruner && *pruner);
  struct Case {
    const char* name;
    std::vector<engine::Hit> hits;
    // Rejection scores by id come first, then the confirmed ids.
    PageNames page;
    bool prune;
    // A hit can be heard without being used, and a name can stay in terms without being heard.
    std::vector<std::string> heard, used, terms;
  };
  // Strong evidence passes the bar; weak evidence does not.
  auto strong = [](std::string id, double c) { return hit(id, "N" + id, c, 9.0, -0.1); };
  // Confidence is set apart from the evidence, so a hit of 0.9 can clear the rejection rule and
  // still be pruned.
  auto weak = [](std::string id, double c) {
    auto h = hit(id, "N" + id, c, 0.1, -1.5);
    h.soft = -6;
    h.text = 0;
    return h;
  };
  // A hit on a rejected name must beat its rejection score by 0.15. With a score of 0.5 the bar is
  // 0.65, so 0.7 is heard and 0.6 is not; with a score of 0, exactly 0.15 is enough. A rejected
  // name that fails the bar also leaves terms, whereas a pruned one stays in both heard and terms.
  const Case cases[] = {
      {"rejected at 0.5, heard at 0.7", {strong("a", 0.7)}, {{{"a", 0.5}}, {}}, false, {"a"}, {"a"}, {"a", "b", "c"}},
      {"rejected at 0.5, heard at 0.6", {strong("a", 0.6)}, {{{"a", 0.5}}, {}}, false, {}, {}, {"b", "c"}},
      {"rejected at 0 needs 0.15", {strong("a", 0.14), strong("b", 0.15)}, {{{"a", 0}, {"b", 0}}, {}}, false,
       {"b"}, {"b"}, {"b", "c"}},
      {"a rejected name not spotted leaves the candidates", {strong("b", 0.9)}, {{{"a", 0.2}}, {}}, false, {"b"},
       {"b"}, {"b", "c"}},
      {"pruned but heard", {strong("a", 0.9), weak("b", 0.9)}, {}, true, {"a", "b"}, {"a"}, {"a", "b", "c"}},
      {"confirmed keeps a weak hit of 0.5", {weak("b", 0.5)}, {{}, {"b"}}, true, {"b"}, {"b"}, {"a", "b", "c"}},
      {"prune off uses every heard hit", {strong("a", 0.9), weak("b", 0.9)}, {}, false, {"a", "b"}, {"a", "b"},
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pruner turns pruning off, so used then equals heard.
    auto got = choose({term("a"), term("b"), term("c")}, c.hits, c.page, c.prune ? &**pruner : nullptr);
    EXPECT_EQ(ids(got.heard), c.heard);
    EXPECT_EQ(ids(got.used), c.used);
    EXPECT_EQ(ids(got.terms), c.terms);
  }
}

TEST(Join, JoinsOnlyTextsWithWords) {
  // The parts are not trimmed: their own two spaces and the added separator make three. A part of
  // only whitespace is dropped together with the separator.
  EXPECT_EQ(join("a ", " b"), "a   b");
  EXPECT_EQ(join(" ", "b"), "b");
  EXPECT_EQ(join("a", "\t"), "a");
  EXPECT_EQ(join("", ""), "");
}

// The session is declared after the rig and so is destroyed before it.
struct Written_ : ::testing::Test {
  Rig rig;
  std::shared_ptr<Session> session;
  std::string zed, ada;

  void SetUp() override {
    zed = rig.name("Zedkin", "zed kin");
    ada = rig.name("Adalind", "adda lind");
    session = rig.open();
    // Scripted seconds per job, which the timing checks read back. They are powers of two and so
    // exact in binary.
    rig.script->cost = {{"shortlist", 0.25}, {"named", 0.5}, {"plain", 0.125}};
  }

  // Runs the coroutine to its end before returning. The lambda holds references to the parameters
  // and to the local result, which stays empty until the coroutine assigns it.
  Result<Written> write(std::vector<float> audio, std::string prior = "") {
    std::optional<Result<Written>> out;
    rig.run([&]() -> asio::awaitable<void> { out = co_await session->write(audio, prior); });
    return std::move(*out);
  }
};

TEST_F(Written_, NoNamesMeansNoShortlist) {
  // The fixture's own rig already has two names, so the case without names needs a fresh one.
  Rig bare;
  auto s = bare.open();
  std::vector<float> audio = Bursts().tone(2.0).samples;
  std::optional<Result<Written>> out;
  bare.run([&]() -> asio::awaitable<void> { out = co_await s->write(audio, ""); });
  ASSERT_TRUE(*out);
  const Written& w = **out;
  EXPECT_EQ(bare.script->count("shortlist"), 0u);
  EXPECT_EQ(bare.script->count("plain"), 1u);
  EXPECT_EQ(w.spotted, 0u);
  EXPECT_TRUE(w.scores.empty() && w.heard.empty() && w.used.empty());
  EXPECT_FALSE(w.retry);
}

// Each outcome of the writer with names, on short (0.8 s) and long (1.5 s) speech.
TEST_F(Written_, FallBackTable) {
  struct Case {
    const char* name;
    std::string named;     // what the writer says with names
    std::string plain;     // what it says without
    double speech_s;
    // The wavlm score of the hit, or none. On 0.8 s of speech, -0.48 keeps the named text, while
    // no score leads to the plain run.
    std::optional<double> wavlm;
    std::optional<Retry> retry;
    std::string text;
    size_t plain_runs;
  };
  // The first two rows use long speech and a backed hit, so only the recited or blank answer can
  // cause the fallback. The control character in the blank row counts as whitespace. A plain run
  // need not replace the text: when it spells the name alike apart from case, the named text
  // stays.
  const Case cases[] = {
      {"recited prompt", "The recording starts with these names said one at a time", "hello there", 2.0, -0.2,
       Retry::recited, "hello there", 1},
      {"blank", " \t\u001c", "hello there", 2.0, -0.2, Retry::empty, "hello there", 1},
      {"short speech, name unsupported", "hi Zedkin", "hi there friend", 0.8, std::nullopt, Retry::unverified,
       "hi there friend", 1},
      {"short speech, plain spells it alike", "hi Zedkin", "hi zedkin", 0.8, std::nullopt, std::nullopt,
       "hi Zedkin", 1},
      {"short speech, wavlm backs it", "hi Zedkin", "hi there", 0.8, -0.48, std::nullopt, "hi Zedkin", 1},
      {"long speech is never checked", "hi Zedkin", "hi there", 1.5, std::nullopt, std::nullopt, "hi Zedkin", 0},
      {"name not written", "hi there", "hi there", 0.8, std::nullopt, std::nullopt, "hi there", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.script->hits = {hit(zed, "Zedkin", 0.9, 5.0, c.wavlm)};
    // The rig outlives the row, so without this the job counts would add up over the table.
    rig.script->calls.clear();
    rig.script->text = [&](engine::Audio, const std::vector<std::string>& names) {
      return names.empty() ? c.plain : c.named;
    };
    // The silence makes the clip longer than its speech: 0.8 s of speech gives a 1.4 s clip.
    auto w = write(Bursts().silence(0.3).tone(c.speech_s).silence(0.3).samples);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->retry, c.retry);
    EXPECT_EQ(w->transcript.text, c.text);
    EXPECT_EQ(rig.script->count("plain"), c.plain_runs);
    EXPECT_EQ(rig.script->count("named"), 1u);
    // The name stays in used even when the plain text replaces the one written with it.
    EXPECT_EQ(ids(w->used), std::vector<std::string>{zed});
    EXPECT_EQ(ids(w->heard), std::vector<std::string>{zed});
    // The plain text's tokens come with it.
    EXPECT_EQ(w->transcript, testing::words(c.text));
    EXPECT_NEAR(w->spot_s, 0.25, 1e-9);
    EXPECT_NEAR(w->write_s, 0.5, 1e-9);
    // Stays 0 when no plain job ran.
    EXPECT_NEAR(w->plain_s, 0.125 * static_cast<double>(c.plain_runs), 1e-9);
  }
}

TEST_F(Written_, ShortlistGetsThePriorAndThePagesNames) {
  // Added after the session was opened, yet it reaches the shortlist, so names are not frozen at
  // opening.
  std::string other = rig.name("Quentor", std::nullopt, "elsewhere");
  rig.script->hits = {hit(zed, "Zedkin", 0.91234, 5.0), hit(ada, "Adalind", 0.3, 1.0)};
  auto w = write(Bursts().tone(2.0).samples, "the draft");
  ASSERT_TRUE(w);
  auto calls = rig.script->taken();
  ASSERT_EQ(calls[0].op, "shortlist");
  EXPECT_EQ(calls[0].text, "the draft");
  EXPECT_EQ(calls[0].names, (std::vector<std::string>{"Zedkin", "Adalind", "Quentor"}));  // no world: all
  EXPECT_EQ(w->spotted, 2u);
  // Scores are rounded to four decimals, so 0.91234 is reported as 0.9123.
  EXPECT_EQ(w->scores, (std::map<std::string, double>{{zed, 0.9123}, {ada, 0.3}}));
  // The second job gets only the names that were hit, so Quentor is gone.
  EXPECT_EQ(calls[1].names, (std::vector<std::string>{"Zedkin", "Adalind"}));
  (void)other;
}

TEST_F(Written_, RejectedNamesOfThePageAreFilteredFromACopy) {
  rig.script->hits = {hit(zed, "Zedkin", 0.6), hit(ada, "Adalind", 0.7)};
  {
    auto lock = core::lock(rig.core->rejected_mutex);
    // Both names need 0.65 here: Zedkin at 0.6 falls short and Adalind at 0.7 passes. The lock
    // ends with this block, before the session runs.
    rig.core->rejected_names[rig.page] = {{zed, 0.5}, {ada, 0.5}};
  }
  auto w = write(Bursts().tone(2.0).samples);
  ASSERT_TRUE(w);
  EXPECT_EQ(ids(w->heard), std::vector<std::string>{ada});
  EXPECT_EQ(ids(w->used), std::vector<std::string>{ada});
  EXPECT_EQ(ids(w->terms), std::vector<std::string>{ada});
  // Scores keep the rejected hit, though heard, used and terms all drop it.
  EXPECT_EQ(w->scores.at(zed), 0.6);
}

TEST_F(Written_, EveryFailingJobFailsTheCall) {
  for (std::string op : {"shortlist", "named", "plain"}) {
    SCOPED_TRACE(op);
    rig.script->hits = {hit(zed, "Zedkin", 0.9, 5.0, std::nullopt)};
    // An unsupported name in 0.8 s of speech calls for the plain check, so all three jobs can be
    // reached and made to fail.
    rig.script->text = [](engine::Audio, const std::vector<std::string>& names) {
      return names.empty() ? std::string("hi") : std::string("hi Zedkin");
    };
    rig.script->fail[op] = "the " + op + " broke";
    auto w = write(Bursts().tone(0.8).samples);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "the " + op + " broke");
  }
}

// The offline score runs the same decision straight on an engine.
TEST_F(Written_, DirectWritingMatchesTheNarration) {
  rig.script->hits = {hit(zed, "Zedkin", 0.9, 5.0, std::nullopt)};
  rig.script->text = [](engine::Audio, const std::vector<std::string>& names) {
    return names.empty() ? std::string("hi there") : std::string("hi Zedkin");
  };
  auto audio = Bursts().tone(0.8).samples;
  auto narrated = write(audio);
  ASSERT_TRUE(narrated);
  // Built on the same script as the session, so both paths see identical hits and texts.
  testing::ScriptedEngine engine(rig.script);
  std::vector<engine::Term> terms;
  {
    auto lock = core::lock(rig.core->lexicon_mutex);
    // No world is given, which yields the names of all worlds, as the session gets here. The terms
    // are taken under the lock and used after it.
    terms = rig.core->lexicon.terms_for(std::nullopt);
  }
  auto direct = write_direct(engine, terms, audio, "", {}, nullptr, rig.clock.clock());
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->transcript, narrated->transcript);
  // The name has no backing and the plain text lacks it, so this also covers the fallback.
  EXPECT_EQ(direct->retry, Retry::unverified);
  EXPECT_EQ(ids(direct->used), ids(narrated->used));
  EXPECT_EQ(ids(direct->terms), ids(narrated->terms));
}

}  // namespace
}  // namespace quillfen::session
