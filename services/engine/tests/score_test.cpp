/*
 * Checks how an engine's fresh transcriptions are scored against texts that users have corrected.
 * Events from the folder's improve/log.jsonl become cases, which pair a passage's last text with
 * its recording; write_fresh has the engine transcribe that recording again, score_case adds the
 * differences to a running Score, and json and lines turn the totals into a report. The whole path
 * is run on a copied fixture, both by direct call and as a command, and then each step is tested
 * alone on small inputs. A recording engine stands in where the order of engine calls matters, and
 * each test works in a temporary folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillfen/engine/mock.hpp"
#include "quillfen/engine/prune.hpp"
#include "quillfen/engine/real.hpp"
#include "quillfen/narration/score.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/store/store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::improve {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Score
// and outside the unnamed one below. With it a failed comparison shows the counts by name rather
// than as raw bytes. The doubled braces print as single ones.
void PrintTo(const Score& s, std::ostream* os) {
  *os << fmt::format("{{corrections {}, cases {}, names {}, names_right {}, overwritten {}, word_edits {}, words {}}}",
                     s.corrections, s.cases, s.names, s.names_right, s.overwritten, s.word_edits, s.words);
}

namespace {

using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ordered = nlohmann::ordered_json;

const fs::path fixture = fs::path(QF_TEST_FIXTURES) / "score";

// The fixture's data folder, copied so that nothing is written into the source tree.
fs::path copy_fixture(const TempDir& dir) {
  // The copy is made inside dir. Without the recursive option fs::copy would take only the files
  // directly in the folder and leave its subfolders behind.
  fs::path data = dir / "data";
  fs::copy(fixture / "data", data, fs::copy_options::recursive);
  return data;
}

// Loading can fail, and can also succeed with no pruner in it, so both layers are tested and both
// are dereferenced. ASSERT_TRUE is not possible here because it returns without a value, which a
// function returning a Pruner cannot do.
prune::Pruner default_pruner() {
  auto p = prune::Pruner::load("99");
  EXPECT_TRUE(p && *p);
  return **p;
}

// The fixture is made by tools/score_fixture.py, which works out the mock engine's texts and
// writes the users' texts with known differences from them (see there).
TEST(Score, FixtureFolderWithTheMockEngine) {
  TempDir dir;
  const fs::path data = copy_fixture(dir);
  mock::MockEngine engine(0);
  const prune::Pruner pruner = default_pruner();
  auto got = score(engine, data, &pruner);
  ASSERT_TRUE(got) << got.error().message();
  // These counts give the percentages below: 1 of 3 names is 33.3 %, and 3 word edits over 34
  // words are 8.82 %, shown as 8.8 %. The 7 corrections shrink to 2 cases, since only the last
  // event of a passage counts and only if its recording is there.
  EXPECT_EQ(*got, (Score{.corrections = 7, .cases = 2, .names = 3, .names_right = 1, .overwritten = 1,
                         .word_edits = 3, .words = 34}));
  // json() ends at the closing brace while the stored report ends with a newline, so one is added
  // here. The command prints that newline itself, which is why its output is compared with the
  // file as it is.
  EXPECT_EQ(json(*got) + "\n", slurp(fixture / "report.json"));
  EXPECT_EQ(lines(*got, scored_with(engine)),
            "7 corrections, 2 passages scored with the mock engine (made-up answers, no models)\n"
            "names right   1/3 (33.3%)\n"
            "overwritten   1\n"
            "word error    8.8% over 34 words\n");
}

// Runs the same fixture through the command line, so argument handling, exit codes and the split
// between stdout and stderr are covered too. The expected text equals that of the direct call
// above.
TEST(Score, CommandPrintsTheReport) {
  TempDir dir;
  const fs::path data = copy_fixture(dir);
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"QUILLFEN_CONFIG", ""},
                                                                               {"QUILLFEN_PRUNE", std::nullopt}};
  auto text = quillfen::testing::run({{"--mock", "--data", data.string(), "score"}, env});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "7 corrections, 2 passages scored with the mock engine (made-up answers, no models)\n"
            "names right   1/3 (33.3%)\n"
            "overwritten   1\n"
            "word error    8.8% over 34 words\n");

  // The options now follow the subcommand, where the run above had them in front: both orders have
  // to work.
  auto as_json = quillfen::testing::run({{"score", "--json", "--data", data.string(), "--mock"}, env});
  EXPECT_EQ(as_json.code, 0) << as_json.err;
  EXPECT_EQ(as_json.out, slurp(fixture / "report.json"));

  // Pruning off keeps every shortlisted name: here the same texts.
  auto off = quillfen::testing::run({{"--mock", "--prune", "off", "--data", data.string(), "score", "--json"}, env});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, slurp(fixture / "report.json"));

  const fs::path missing = dir / "nowhere";
  auto none = quillfen::testing::run({{"--mock", "--data", missing.string(), "score"}, env});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  // The path is printed as it was given and is followed by the system's own words for the error.
  // The folder-in-use message further down prints the canonical path instead.
  EXPECT_EQ(none.err, "no data folder at " + missing.string() + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(missing)) << "score creates no data folder";

  auto bad_prune = quillfen::testing::run({{"--mock", "--prune", "97", "--data", data.string(), "score"}, env});
  EXPECT_EQ(bad_prune.code, 1);
  EXPECT_EQ(bad_prune.err, "prune = \"97\": use one of 98, 99, 99.5 or off\n");

  // A server holds the folder: the score refuses at once, before it loads or writes anything.
  {
    // The lock is held by this process until the closing brace, and the command runs as another
    // one. The run after the block must succeed, which shows that the refusal came from the lock
    // alone and that the refused run left nothing behind that blocks the next.
    auto held = store::FolderLock::take(data);
    ASSERT_TRUE(held) << held.error().message();
    auto refused = quillfen::testing::run({{"--mock", "--data", data.string(), "score"}, env});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "the data folder " + fs::canonical(data).string() + " is in use by another quillfen process\n");
  }
  EXPECT_EQ(quillfen::testing::run({{"--mock", "--data", data.string(), "score"}, env}).code, 0);
}

// ---- the parts ----

models::NameWrite name_at(uint64_t start, uint64_t end, std::optional<models::Verdict> verdict = std::nullopt) {
  // The range is counted in characters, with end exclusive. The fixed "x" appears in no expected
  // result, because cases() cuts each name out of the event's text by its range.
  return {"aaaaaaaaaaaa", "x", start, end, 0.5, verdict};
}

Event event(std::string page, uint32_t seq, std::optional<std::string> clip, std::string after,
            std::vector<models::NameWrite> names = {}) {
  Event e;
  e.page_id = std::move(page);
  e.seq = seq;
  e.clip = std::move(clip);
  e.after = std::move(after);
  e.names_after = std::move(names);
  return e;
}

// An event is kept only if it is the last for its page and seq and its clip is a file in the clips
// folder. Of the eleven events, three survive: a 2, a 10 and the second b 1.
TEST(Cases, LastEventOfEachPassageWithAClipThatIsThere) {
  TempDir dir;
  for (const char* name : {"b_1.wav", "a_2.wav", "a_10.wav", "c_0.wav"}) {
    fs::create_directories(dir / "clips");
    spit(dir / "clips" / name, "RIFF");
  }
  // This file exists, so the events of page e that point at it are dropped for their path and not
  // for a missing file. Those events have different seqs; with a shared seq the last would replace
  // the others and only one path would be tested.
  spit(dir / "outside.wav", "RIFF");
  const std::vector<Event> events = {
      event("b", 1, "b_1.wav", "first"),
      event("a", 10, "a_10.wav", "ten"),
      event("b", 1, "b_1.wav", "second"),  // replaces the first
      event("a", 2, "a_2.wav", "two"),
      event("c", 0, std::nullopt, "no clip"),
      event("d", 0, "d_0.wav", "gone"),
      event("e", 0, "../outside.wav", "a path"),
      event("e", 1, (dir / "outside.wav").string(), "an absolute path"),
      event("e", 2, "clips/../../outside.wav", "climbs out"),
      event("e", 3, "..", "the parent"),
      event("e", 4, "", "empty"),
  };
  auto got = cases(dir.path(), events);
  ASSERT_EQ(got.size(), 3u);
  // Page id by bytes, then seq as a number.
  EXPECT_EQ(got[0], (Case{dir / "clips" / "a_2.wav", "two", {}}));
  // Sorted as text, "10" would come before "2"; compared as numbers, seq 2 comes first. The events
  // were given in another order, so this order is made by cases() itself.
  EXPECT_EQ(got[1], (Case{dir / "clips" / "a_10.wav", "ten", {}}));
  EXPECT_EQ(got[2], (Case{dir / "clips" / "b_1.wav", "second", {}}));
}

TEST(Cases, NamesAreTheTextsOfNamesNotMarkedWrongLimitedToTheText) {
  TempDir dir;
  fs::create_directories(dir / "clips");
  spit(dir / "clips" / "p_0.wav", "RIFF");
  const std::string after = "Zoë met Ada and Bob";  // ë is one char of two bytes
  const std::vector<Event> events = {event(
      "p", 0, "p_0.wav", after,
      {name_at(0, 3, models::Verdict::right), name_at(8, 11), name_at(16, 19, models::Verdict::wrong),
       name_at(16, 400), name_at(500, 900), name_at(12, 9)})};
  // Of six ranges, only the one marked wrong disappears; an unmarked name counts as kept. The text
  // has 19 characters, so 16 to 400 is cut to 16 to 19, "Bob", while a range past the end or one
  // running backwards gives an empty name instead of being dropped. Offsets taken as bytes would
  // be off by one after the ë: 8 to 11 would give " Ad" and not "Ada".
  auto got = cases(dir.path(), events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].names, ElementsAre("Zoë", "Ada", "Bob", "", ""));
}

TEST(Counts, WholeWordsWithoutCaseRepeatedNamesOnce) {
  const std::vector<std::string> names = {"Ada", "ada", "Bo", "Ada Lee", ""};
  // "Ada" is found three times: in "ada", in "ADA" and inside "Ada Lee", which also counts for the
  // longer name. "Bob" does not count for "Bo", as only whole words match. Names that differ in
  // case keep separate keys with equal counts, and an empty name gets 0 rather than matching
  // everywhere.
  auto got = counts("ada met ADA; Bob and Ada Lee, bo.", names);
  EXPECT_EQ(got, (std::map<std::string, std::uint64_t, std::less<>>{
                     {"Ada", 3}, {"ada", 3}, {"Bo", 1}, {"Ada Lee", 1}, {"", 0}}));
  EXPECT_THAT(counts("anything", {}), IsEmpty());
}

// Punctuation goes only from the ends of a word, so "3.5", "a-b" and the apostrophe in "zoë's"
// stay, and a piece made of nothing else yields no word. Splitting and lower-casing must go beyond
// ASCII: the no-break space and the em space separate words, and É becomes é.
TEST(Words, SplitTrimmedAndLowerCased) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"Hello, hello", {"hello", "hello"}},
      {"  -- ... !  ", {}},
      {"\"Zoë's\" ÉCOLE\u00a0naïve\u2003x", {"zoë's", "école", "naïve", "x"}},
      {"(3.5) a-b", {"3.5", "a-b"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.text), c.want) << c.text;
}

// The unit is a whole word: "kitten" to "sitting" is one substitution, and the added "down" makes
// 2. In a b c against b c d, dropping a and adding d costs 2, where comparing position by position
// would give 3.
TEST(Edits, WordLevenshtein) {
  using W = std::vector<std::string>;
  struct Case {
    W a, b;
    uint64_t want;
  } cases[] = {
      {{}, {}, 0},
      {{}, {"a", "b"}, 2},
      {{"a", "b", "c"}, {}, 3},
      {{"a", "b", "c"}, {"a", "b", "c"}, 0},
      {{"a", "b", "c"}, {"a", "x", "c"}, 1},
      {{"a", "b", "c"}, {"b", "c", "d"}, 2},
      {{"kitten", "sat"}, {"sitting", "sat", "down"}, 2},
      {{"a", "a"}, {"A", "a"}, 1},  // exact comparison
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edits(c.a, c.b), c.want);
    // Insertions and deletions cost the same, so swapping the two sides must not change the
    // distance.
    EXPECT_EQ(edits(c.b, c.a), c.want);
  }
}

// A kept name is right as often as the fresh text still has it, up to the times it was kept: two
// kept and one found give 1 of 2. A known name is overwritten by the number of times the fresh
// text has it beyond the user's text: "Bob" against "Bob Bob Bob" gives 2. Words are counted in
// the user's text, so that same case has 2 edits over 1 word and an error rate can pass 100 %.
TEST(ScoreCase, CountsNamesOverwritesAndWords) {
  const std::vector<std::string> known = {"Ada", "Bob"};
  struct Case {
    const char* name;
    improve::Case c;
    std::string fresh;
    Score want;
  } cases[] = {
      {"a kept name twice, fresh once", {"x.wav", "Ada saw Ada", {"Ada", "Ada"}}, "Ada saw Ida",
       {.cases = 1, .names = 2, .names_right = 1, .word_edits = 1, .words = 3}},
      {"a name written only in the fresh text", {"x.wav", "Ida saw", {}}, "Ada saw",
       {.cases = 1, .overwritten = 1, .word_edits = 1, .words = 2}},
      {"written once in both", {"x.wav", "Ada saw", {}}, "ada saw.", {.cases = 1, .words = 2}},
      {"written more often in the fresh text", {"x.wav", "Bob", {"Bob"}}, "Bob Bob Bob",
       {.cases = 1, .names = 1, .names_right = 1, .overwritten = 2, .word_edits = 2, .words = 1}},
      {"an empty fresh text", {"x.wav", "Hello, world!", {}}, "", {.cases = 1, .word_edits = 2, .words = 2}},
  };
  for (const auto& c : cases) {
    Score s;
    score_case(s, c.c, c.fresh, known);
    EXPECT_EQ(s, c.want) << c.name;
  }
  // Cases add up.
  Score both;
  // score_case adds to the Score it is given rather than setting it, so 3 and 2 words become 5
  // here. It leaves corrections at 0, as that number counts logged events and not cases.
  score_case(both, cases[0].c, cases[0].fresh, known);
  score_case(both, cases[1].c, cases[1].fresh, known);
  EXPECT_EQ(both, (Score{.cases = 2, .names = 2, .names_right = 1, .overwritten = 1, .word_edits = 2, .words = 5}));
}

TEST(Score, NothingToScoreLoadsNoModel) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  // The real engine, with no model files and no hub to reach: nothing may be loaded or fetched.
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"QUILLFEN_CONFIG", ""},
      {"QUILLFEN_WEIGHTS_SOURCE", "http://127.0.0.1:9"},
      {"HF_HUB_CACHE", (dir / "hub").string()},
      {"QUILLFEN_BUILT", (dir / "built").string()}};
  // The message shows the canonical folder, so the expected text must resolve symbolic links as
  // well; a temporary folder may lie behind one.
  const std::string folder = (fs::canonical(data) / "improve").string();
  auto empty = quillfen::testing::run({{"--data", data.string(), "score"}, env});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "Nothing to score: " + folder +
                           " holds no corrections yet. Each name mark or edit of a narrated passage adds one, with the "
                           "passage's recording.\n");
  EXPECT_EQ(empty.err, "");

  // Corrections whose recordings are gone (their page was deleted, say).
  fs::create_directories(data / "improve");
  // One event names a clip that is not there and the other names none. Both still count as
  // corrections, but neither becomes a case, which calls for a different message from that of an
  // empty log.
  spit(data / "improve" / "log.jsonl", *models::compact(event("p", 0, "p_0.wav", "a")) + "\n" +
                                           *models::compact(event("q", 1, std::nullopt, "b")) + "\n");
  auto gone = quillfen::testing::run({{"--data", data.string(), "score"}, env});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.out, "Nothing to score: none of the 2 corrections in " + folder + " still has its passage's recording.\n");
  EXPECT_EQ(gone.err, "");
  auto as_json = quillfen::testing::run({{"--data", data.string(), "score", "--json"}, env});
  EXPECT_EQ(as_json.code, 0) << as_json.err;
  // With --json the "Nothing to score" sentence is replaced by a normal report that has only
  // corrections set, so a reader of the output always gets valid JSON. Both sides are parsed, so
  // layout plays no part here.
  EXPECT_EQ(nlohmann::json::parse(as_json.out), nlohmann::json::parse(json(Score{.corrections = 2})));
}

TEST(Report, JsonAndLines) {
  // 1 of 16 is 6.25 %, which binary floating point holds exactly. Plain formatting to one decimal
  // rounds such a half to the even digit and would print 6.2, so this value shows whether the
  // rounding is done on purpose.
  const Score s{.corrections = 12, .cases = 3, .names = 16, .names_right = 1, .overwritten = 0, .word_edits = 1,
                .words = 8};
  EXPECT_EQ(json(s),
            "{\n"
            "  \"corrections\": 12,\n"
            "  \"cases\": 3,\n"
            "  \"names\": 16,\n"
            "  \"names_right\": 1,\n"
            "  \"overwritten\": 0,\n"
            "  \"word_edits\": 1,\n"
            "  \"words\": 8\n"
            "}");
  // 6.25 % and 12.5 %: halves go away from zero.
  EXPECT_EQ(lines(s, "m (adapter a)"),
            "12 corrections, 3 passages scored with m (adapter a)\n"
            "names right   1/16 (6.3%)\n"
            "overwritten   0\n"
            "word error    12.5% over 8 words\n");
  // Counts of none say so, rather than 0/0 and 0.0 %.
  EXPECT_EQ(lines(Score{.corrections = 2, .cases = 1}, "m (no adapter)"),
            "2 corrections, 1 passages scored with m (no adapter)\n"
            "names right   none to count: no kept names in these passages\n"
            "overwritten   0\n"
            "word error    none to count: no words in these passages\n");
  // The engine by its model and adapter; the mock's answers are made up.
  const auto parts = real::front_ends(real::Parts{});
  real::Settings named;
  named.adapter = "/adapters/names";
  // The engine is built but never loaded, so its description must come from the settings alone. An
  // adapter is named by the last part of its path: "/adapters/names" becomes "names".
  EXPECT_EQ(scored_with(real::RealEngine(real::Settings{}, "/c", "/b", *parts)), "Qwen/Qwen3-ASR-1.7B-hf (no adapter)");
  EXPECT_EQ(scored_with(real::RealEngine(named, "/c", "/b", *parts)), "Qwen/Qwen3-ASR-1.7B-hf (adapter names)");
  EXPECT_EQ(scored_with(mock::MockEngine(0)), "the mock engine (made-up answers, no models)");
}

// ---- the replay, on an engine that records what it is asked ----

class Recording final : public engine::Engine {
 public:
  // One line for each shortlist and transcribe call, in order, with the number of terms and, for a
  // shortlist, the text and limit it was given. The tests compare the whole list, so an extra,
  // missing or reordered call fails them.
  std::vector<std::string> calls;
  std::vector<engine::Hit> hits;
  // Returned when transcribe is given terms, followed by the number of calls so far; plain is
  // returned unchanged when there are none. The text therefore tells whether names were offered
  // and, if so, which call wrote it.
  std::string named = "Ada was here";
  std::string plain = "plain words here";
  bool fail_transcribe = false;

  std::string model() const override { return "rec"; }
  std::string adapter() const override { return "base"; }
  std::string device() const override { return "none"; }
  Status load(engine::Progress) override { return {}; }
  Result<std::string> enroll(const std::string&, engine::Audio) override { return ""; }
  void forget(const std::string&) override {}
  Result<std::vector<engine::Hit>> shortlist(const std::vector<engine::Term>& terms, engine::Audio,
                                             std::string_view text, size_t k) override {
    calls.push_back(fmt::format("shortlist {} '{}' {}", terms.size(), text, k));
    return hits;
  }
  Result<text::Transcript> transcribe(engine::Audio, const std::vector<engine::Term>& terms) override {
    // Logged before the failure check, so a failing call is recorded too, and before the size is
    // read below, so the number in the text includes this call.
    calls.push_back(fmt::format("transcribe {}", terms.size()));
    if (fail_transcribe) return fail(ErrorKind::native, "the writer broke");
    if (terms.empty()) return text::Transcript{plain, {}};
    return text::Transcript{named + " " + std::to_string(calls.size()), {}};
  }
  Result<std::optional<engine::Located>> locate(engine::Audio, const std::vector<engine::TermSample>&, double,
                                                double) override {
    // A success that holds nothing, as opposed to an error, which would end the run.
    return std::optional<engine::Located>{};
  }
  Result<std::optional<std::string>> bare(engine::Audio, const engine::GiveWay&) override {
    return std::optional<std::string>{};
  }
};

// A steady tone: speech for the whole clip.
std::vector<float> tone(size_t n) {
  std::vector<float> v(n);
  // The sign flips every 20 samples. At 16,000 samples a second, the rate by which 8,000 samples
  // make half a second, that is a 400 Hz square wave.
  for (size_t i = 0; i < n; ++i) v[i] = (i % 40 < 20) ? 0.3f : -0.3f;
  return v;
}

TEST(WriteFresh, TwoRunsTheSecondGivenTheFirstText) {
  engine::Term ada{"aaaaaaaaaaaa", "Ada", {{"aaaaaaaaaaaa_0", "0.wav", "ada"}}};
  Recording e;
  e.hits = {engine::Hit{ada, 6, 0.9, {0, 1}, -0.3, -0.25, 0.9}};
  auto got = write_fresh(e, {ada}, nullptr, tone(48000));
  ASSERT_TRUE(got) << got.error().message();
  // The first run's transcription is call 2 and the second's is call 4, so the ending 4 proves
  // that the second text is returned. The second shortlist quotes "Ada was here 2", which shows
  // that the first text was passed on.
  EXPECT_EQ(*got, "Ada was here 4");
  EXPECT_THAT(e.calls, ElementsAre("shortlist 1 '' 10", "transcribe 1", "shortlist 1 'Ada was here 2' 10",
                                   "transcribe 1"));
}

TEST(WriteFresh, EmptyLexiconRunsNoShortlistAndNoCheck) {
  Recording e;
  auto got = write_fresh(e, {}, nullptr, tone(8000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "plain words here");
  // There are still two transcriptions, both without terms: an empty lexicon leaves out the
  // shortlist but not the second run.
  EXPECT_THAT(e.calls, ElementsAre("transcribe 0", "transcribe 0"));
}

TEST(WriteFresh, AShortUnverifiedNameFallsBackToThePlainText) {
  engine::Term ada{"aaaaaaaaaaaa", "Ada", {{"aaaaaaaaaaaa_0", "0.wav", "ada"}}};
  Recording e;
  // Compared with the test of two runs, only the sixth value, -0.25 there, and the clip's length
  // have changed. Together they make the name too doubtful to keep.
  e.hits = {engine::Hit{ada, 6, 0.9, {0, 1}, -0.3, -0.9, 0.9}};  // weak WavLM evidence
  auto got = write_fresh(e, {ada}, nullptr, tone(8000));            // half a second
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "plain words here");
  // Each run first transcribes with the name, rejects the result and transcribes again without
  // terms, so there are three calls a run. The second shortlist gets the plain text, not the
  // rejected one with the name in it.
  EXPECT_THAT(e.calls, ElementsAre("shortlist 1 '' 10", "transcribe 1", "transcribe 0",
                                   "shortlist 1 'plain words here' 10", "transcribe 1", "transcribe 0"));
}

TEST(Score, EdgeCasesOfTheFolder) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  Recording e;
  // No log at all, then an empty one: nothing counts.
  for (bool empty_file : {false, true}) {
    if (empty_file) {
      fs::create_directories(data / "improve");
      spit(data / "improve" / "log.jsonl", "");
    }
    auto got = score(e, data, nullptr);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Score{});
  }
  // Neither pass may reach the engine. The same engine is used further on, so this has to be
  // checked before there is anything to score.
  EXPECT_THAT(e.calls, IsEmpty());

  // Five events of one passage: one case, five corrections.
  fs::create_directories(data / "improve" / "clips");
  ASSERT_TRUE(audio::write_wav(data / "improve" / "clips" / "p_0.wav", tone(16000)));
  std::string log;
  for (int i = 0; i < 5; ++i) {
    Event ev = event("p", 0, "p_0.wav", fmt::format("state {}", i));
    log += *models::compact(ev) + "\n";
  }
  spit(data / "improve" / "log.jsonl", log);
  auto five = score(e, data, nullptr);
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(five->corrections, 5u);
  EXPECT_EQ(five->cases, 1u);
  EXPECT_EQ(five->words, 2u) << "from the last event, state 4";
  // The lexicon is empty, so the engine answers with its plain text. Turning "state 4" into "plain
  // words here" takes two substitutions and one insertion, 3 edits over 2 words.
  EXPECT_EQ(five->word_edits, 3u) << "plain words here against state 4";

  // An engine error fails the whole score.
  e.fail_transcribe = true;
  auto broke = score(e, data, nullptr);
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().message(), "the writer broke");
  // Each failure below has to be the only one present. The engine is mended before the clip is
  // spoiled, and the clip is written anew before the lexicon is, so that no error can be mistaken
  // for another.
  e.fail_transcribe = false;

  // So does a clip that is not a WAV file.
  spit(data / "improve" / "clips" / "p_0.wav", "not a wav");
  auto bad = score(e, data, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::bad_wav)) << bad.error().message();
  ASSERT_TRUE(audio::write_wav(data / "improve" / "clips" / "p_0.wav", tone(16000)));

  // And a lexicon that cannot be read.
  fs::create_directories(data / "lexicon" / "aaaaaaaaaaaa");
  spit(data / "lexicon" / "aaaaaaaaaaaa" / "entry.json", "{ not json");
  auto unread = score(e, data, nullptr);
  ASSERT_FALSE(unread);
  EXPECT_THAT(unread.error().message(), ::testing::HasSubstr("reading "));
}

TEST(DataFolder, MustExist) {
  TempDir dir;
  // Taken as text, x/.. is just dir, which exists. The path must be resolved on disk, where the
  // missing x makes it fail.
  auto got = data_folder(dir / "x" / ".." );
  EXPECT_FALSE(got) << "x does not exist";
  auto here = data_folder(dir.path());
  ASSERT_TRUE(here);
  EXPECT_EQ(*here, fs::canonical(dir.path()));
  auto missing = data_folder(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no data folder at " + (dir / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace quillfen::improve
