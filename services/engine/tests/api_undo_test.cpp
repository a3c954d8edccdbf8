// Undo of a page's last name mark: the check order and a whole mark-undo-undo over the real
// program; the lexicon operations, the per-page records and staleness in process.
#include <cmath>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillfen/store/audio.hpp"
#include "quillfen/store/improve.hpp"
#include "quillfen/web/api.hpp"
#include "support/api_rig.hpp"

namespace quillfen::testing {
namespace {

namespace fs = std::filesystem;
using models::Verdict;
using nlohmann::json;

const std::string unprocessable = R"({"error":"The request was missing something or had the wrong shape."})";
// One answer for several cases: a token that was never given out, one already used, an older mark,
// and a passage edited since.
const std::string stale = R"({"error":"Something on this page changed since, so that can't be undone now."})";

// Marks a name and returns the token that undoes it, or an empty string when the mark changed
// nothing and the answer held null. Any status but 200 throws, so a failed setup cannot be
// mistaken for a mark without a step.
std::string mark(const Api& api, const std::string& page, const json& body, std::uint32_t seq = 0) {
  Reply r = api.call("POST", "/api/pages/" + page + "/passages/" + std::to_string(seq) + "/names", body.dump());
  if (r.status != 200) throw std::runtime_error("the mark answered " + r.body);
  json token = json::parse(r.body)["undo"];
  return token.is_null() ? std::string() : token.get<std::string>();
}

// Returns the whole reply and checks nothing, since many callers expect a refusal.
Reply undo(const Api& api, const std::string& page, const std::string& token) {
  return api.call("POST", "/api/pages/" + page + "/undo", json({{"undo", token}}).dump());
}

TEST(Undo, ChecksAndAWholeRoundTrip) {
  Served api;
  const std::string ada = new_entry(api, "Ada");
  std::string page = api.page();
  spoken_audio(api, page, 7);
  seed(api, page, {record(0, 0, 4, "we met Ada there", {name_at(ada, "Ada", 7, 10)}), record(1, 4, 4, "later")});
  // Kept to prove that the mark really rewrites the file; without that, the checks after the undo
  // would pass on an undo that did nothing.
  const std::string before = slurp(api.data() / "pages" / page / "passages.jsonl");
  const std::string target = "/api/pages/" + page + "/undo";
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // The page is looked up before the body is read, and the body's shape is judged before its
  // token. The last row is well formed but there is no mark yet, so it is the first to reach the
  // 409.
  const Case early[] = {
      {"/api/pages/0123456789ab/undo", "not json", 404, R"({"error":"That page does not exist."})"},
      {target, "not json", 422, unprocessable},
      {target, R"({"undo":5})", 422, unprocessable},
      {target, R"({})", 422, unprocessable},
      {target, R"({"undo":"a","undo":"b"})", 422, unprocessable},
      {target, R"({"undo":"0123456789ab"})", 409, stale},
  };
  for (const Case& c : early) {
    Reply r = api.call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  const std::string token = mark(api, page, {{"entry_id", ada}, {"start", 7}, {"end", 10}, {"verdict", "wrong"}});
  ASSERT_EQ(token.size(), 12u);
  ASSERT_NE(slurp(api.data() / "pages" / page / "passages.jsonl"), before);
  // A wrong token leaves the step for the right one.
  EXPECT_EQ(undo(api, page, "0123456789ab").body, stale);
  Reply back = undo(api, page, token);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_TRUE(back.body.starts_with(R"({"passages":[{"end_s":)")) << "an assembled answer sorts its keys: " << back.body;
  json passages = json::parse(back.body)["passages"];
  // Only the passage that the undo changed is sent back; "later" is not among them.
  ASSERT_EQ(passages.size(), 1u);
  EXPECT_EQ(passages[0]["text"], "we met Ada there");
  EXPECT_EQ(passages[0]["names"][0]["verdict"], nullptr);
  // Compares the whole passage with one built afresh from the seed's values, so a field the mark
  // changed and the undo forgot would show.
  EXPECT_EQ(stored(api, page)[0].passage, record(0, 0, 4, "we met Ada there", {name_at(ada, "Ada", 7, 10)}).passage);
  EXPECT_EQ(lexicon_entry(api, ada)["rejected"], 0);
  auto log = improve::read_events(api.data() / "improve" / "log.jsonl");
  ASSERT_FALSE(log.empty());
  // An undo is an event of its own in the log, added after the mark's and carrying the restored
  // text.
  EXPECT_EQ(log.back().kind, improve::Kind::undo);
  EXPECT_EQ(log.back().after, "we met Ada there");
  // A step is used up by the undo that succeeds, so the same token is stale from then on.
  Reply twice = undo(api, page, token);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, stale);
}

// Two names and a page where the first is written: "Tamsin" holds a recorded sample and four
// corrections, so that correcting "Orvell" to it learns the clip in place of its weakest one.
struct Replacing {
  // The page's id stays empty until the mark is made, while the two entry ids are set by the
  // constructor.
  std::string old, target, page;

  explicit Replacing(InProcess& rig) {
    // Fixes where the mock engine finds the words and how well, so what the mark learns does not
    // vary between runs.
    rig.knobs->located = engine::Located{1.0, 2.0, 0.9};
    old = new_entry(rig, "Orvell");
    target = new_entry(rig, "Tamsin");
    // Taken after both entries have been made through requests, and held to the end of the
    // constructor while samples are added directly.
    auto lock = core::lock(rig.core->lexicon_mutex);
    // Sample 2 is the one that will be dropped: a correction without a quality ranks below 0.6,
    // 0.7 and 0.8. Sample 0 has no quality either, but it was recorded and is kept.
    const std::optional<double> qualities[] = {std::nullopt, 0.6, std::nullopt, 0.7, 0.8};
    for (std::uint32_t n = 0; n < 5; ++n) {
      // Every clip has its own length and level, for instance 5600 samples at 0.03 for number 2,
      // so bringing back the wrong one would change the file's bytes.
      std::vector<float> clip(4000 + 800 * n, 0.01f * static_cast<float>(n + 1));
      auto source = n == 0 ? models::Source::recorded : models::Source::correction;
      auto s = store::Lexicon::sample(n, clip.size(), "heard " + std::to_string(n), source, qualities[n], std::nullopt);
      if (!rig.core->lexicon.add_sample(target, clip, s)) throw std::runtime_error("a sample was not stored");
    }
  }
  // Seeds the page and marks the name wrong, corrected to the target.
  Reply mark(InProcess& rig) {
    page = rig.page();
    spoken_audio(rig, page, 7);
    seed(rig, page, {record(0, 0, 4, "we met Orvell there", {name_at(old, "Orvell", 7, 13)})});
    return rig.call("POST", "/api/pages/" + page + "/passages/0/names",
                    json({{"entry_id", old}, {"start", 7}, {"end", 13}, {"verdict", "wrong"}, {"corrected_to", target}}).dump());
  }
};

// A mark that learned a sample in place of a weaker one, taken back last operation first.
TEST(UndoInProcess, ALearnedReplacementIsTakenBack) {
  InProcess rig;
  Replacing r(rig);
  // References, not copies: the page is still empty here and gets its value when the mark is made
  // below.
  const std::string &old = r.old, &target = r.target, &page = r.page;
  // The entry and the recording are both read before the mark, since the mark removes sample 2 and
  // its file.
  const json original = lexicon_entry(rig, target);
  const std::string original_wav = slurp(rig.data() / "lexicon" / target / "2.wav");
  Reply marked = r.mark(rig);
  ASSERT_EQ(marked.status, 200) << marked.body;
  json fix = json::parse(marked.body);
  // The new sample gets number 5, one past the highest, and does not take over the number 2 it
  // replaces. The undo can then bring 2 back without a clash.
  EXPECT_EQ(fix["taught"], json::parse(R"({"entry_id":")" + target + R"(","sample":5,"skipped":null,"dropped":2})"));
  json changed = lexicon_entry(rig, target);
  std::vector<unsigned> numbers;
  for (const auto& s : changed["samples"]) numbers.push_back(s["n"]);
  EXPECT_EQ(numbers, (std::vector<unsigned>{0, 1, 3, 4, 5}));
  EXPECT_EQ(changed["times_written"], 1);
  EXPECT_EQ(lexicon_entry(rig, old)["rejected"], 1);
  EXPECT_TRUE(rig.core->confirmed_names[page].contains(target));

  // Takes back everything the mark did: the new sample, the dropped one, the counters of both
  // entries, the page's text and its name records.
  Reply back = undo(rig, page, fix["undo"]);
  ASSERT_EQ(back.status, 200) << back.body;
  // Compared as a whole entry, which covers the order and details of the samples as well as the
  // counters.
  EXPECT_EQ(lexicon_entry(rig, target), original);
  EXPECT_TRUE(slurp(rig.data() / "lexicon" / target / "2.wav") == original_wav) << "the file comes back byte for byte";
  EXPECT_FALSE(fs::exists(rig.data() / "lexicon" / target / "5.wav"));
  EXPECT_EQ(lexicon_entry(rig, old)["rejected"], 0);
  EXPECT_EQ(stored(rig, page)[0].passage.text, "we met Orvell there");
  // The page had no name records before the mark.
  EXPECT_FALSE(rig.core->confirmed_names.contains(page));
  EXPECT_FALSE(rig.core->rejected_names.contains(page));
  std::lock_guard lock(rig.knobs->mutex);
  // In time order: the mark learns 5 and forgets 2, then the undo learns 2 and forgets 5. The
  // engine's voices have to follow the files on disk.
  EXPECT_THAT(rig.knobs->enrolled, ::testing::ElementsAre(target + "_5", target + "_2"));
  EXPECT_THAT(rig.knobs->forgotten, ::testing::ElementsAre(target + "_2", target + "_5"));
}

// An undo that cannot save what it takes back keeps its step: the page is as the mark left it,
// whichever write failed, and the same undo, tried again once there is space, takes the whole
// mark back with each lexicon operation reversed once. While an undo runs, its step is no one
// else's.
TEST(UndoInProcess, AnUndoThatCouldNotBeSavedCanBeDoneAgain) {
  const std::string disk_full =
      json({{"error", "The disk is full, so nothing more can be saved. Free some space and try again."}}).dump();
  // Describes which write is to fail. The folder is the page's when the first flag is set, and the
  // second flag matters only when it is not.
  struct Case {
    std::string what;
    bool page;        // the file is the page's, else an entry's
    bool of_old;      // the entry is the old name, else the target
    std::string file;
    bool race = false;
  };
  // The rows stop the undo at different depths: before any lexicon change, at the first reversal,
  // after two of them, and at the last. A retry has to pick up correctly from each.
  const Case cases[] = {
      {"the page's metadata", true, false, "page.json.tmp", true},
      {"the passages", true, false, "passages.jsonl.tmp"},
      {"the target's counters, reversed first", false, false, "entry.json.tmp"},
      {"the dropped recording, after two reversals", false, false, "2.wav.tmp"},
      {"the old name's counters, reversed last", false, true, "entry.json.tmp"},
  };
  for (const Case& c : cases) {
    InProcess rig;
    Replacing r(rig);
    const std::string &old = r.old, &target = r.target;
    {
      auto lock = core::lock(rig.core->lexicon_mutex);
      // Counters away from 0, so that a change reversed twice shows.
      ASSERT_TRUE(rig.core->lexicon.bump(target, 5, 2, 0));
      ASSERT_TRUE(rig.core->lexicon.bump(old, 0, 0, 3));
    }
    const json original_target = lexicon_entry(rig, target), original_old = lexicon_entry(rig, old);
    const std::string original_wav = slurp(rig.data() / "lexicon" / target / "2.wav");
    Reply marked = r.mark(rig);
    ASSERT_EQ(marked.status, 200) << marked.body;
    const std::string& page = r.page;
    const std::string token = json::parse(marked.body)["undo"];
    // What the page must still look like after the failed undo, whichever file was blocked.
    const models::Passage left = stored(rig, page)[0].passage;
    const json marked_target = lexicon_entry(rig, target);
    ASSERT_EQ(marked_target["times_written"], 6);

    const fs::path blocked = c.page ? rig.data() / "pages" / page / c.file
                                    : rig.data() / "lexicon" / (c.of_old ? old : target) / c.file;
    // On Linux, /dev/full refuses each write with "no space left". A link to it under the
    // temporary file's name makes exactly one write of the undo fail, without filling a real disk.
    fs::create_symlink("/dev/full", blocked);
    Reply failed = undo(rig, page, token);
    EXPECT_EQ(failed.status, 507) << c.what << " " << failed.body;
    EXPECT_EQ(failed.body, disk_full) << c.what;
    EXPECT_EQ(stored(rig, page)[0].passage, left) << c.what << ": the page is as the mark left it";
    // Checked just for the page's files. When a lexicon write fails, earlier reversals may already
    // have been made, and what counts then is the state after the retry.
    if (c.page) {
      EXPECT_EQ(lexicon_entry(rig, target), marked_target) << c.what << ": nothing was reversed";
    }
    // Removes the link itself and leaves the device it points to alone.
    fs::remove(blocked);  // the space is back

    // The first promise tells the test that the undo has reached the gate, and the second lets the
    // undo go on.
    std::promise<void> learning, release;
    if (c.race) {
      rig.knobs->enroll_gate = [&](const std::string& key) {
        // Other keys pass straight through. A promise can be set once only, so this relies on the
        // dropped recording being learned a single time in the retry.
        if (key != target + "_2") return;
        learning.set_value();
        release.get_future().wait();
      };
    }
    Reply back;
    // Runs on its own thread because in the race case it blocks inside the gate while this thread
    // sends a second undo. The reply is read only after the join.
    std::thread undoing([&] { back = undo(rig, page, token); });
    if (c.race) {
      // Waits for a limited time, so an undo that never learns the recording again fails the test
      // and does not hang it.
      const bool reached = learning.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      EXPECT_TRUE(reached) << c.what << ": the undo learns the dropped recording again";
      if (reached) {
        EXPECT_EQ(undo(rig, page, token).body, stale) << c.what << ": the step is taken while its undo runs";
      }
      // Sent even if the gate was not seen to be reached; an undo that arrived late would
      // otherwise wait for ever and block the join.
      release.set_value();
    }
    undoing.join();
    // Reported without ending the test, so the remaining rows still run.
    if (back.status != 200) {
      ADD_FAILURE() << c.what << ": the same undo again answered " << back.body;
      continue;
    }
    EXPECT_EQ(lexicon_entry(rig, target), original_target) << c.what;
    EXPECT_EQ(lexicon_entry(rig, old), original_old) << c.what;
    EXPECT_TRUE(slurp(rig.data() / "lexicon" / target / "2.wav") == original_wav) << c.what;
    EXPECT_FALSE(fs::exists(rig.data() / "lexicon" / target / "5.wav")) << c.what;
    EXPECT_EQ(stored(rig, page)[0].passage.text, "we met Orvell there") << c.what;
    EXPECT_FALSE(rig.core->confirmed_names.contains(page)) << c.what;
    {
      std::lock_guard lock(rig.knobs->mutex);
      // The same two calls each way as in an undo without a failure: the retry must not learn or
      // forget a recording a second time.
      EXPECT_THAT(rig.knobs->enrolled, ::testing::ElementsAre(target + "_5", target + "_2")) << c.what;
      EXPECT_THAT(rig.knobs->forgotten, ::testing::ElementsAre(target + "_2", target + "_5")) << c.what;
    }
    EXPECT_EQ(undo(rig, page, token).status, 409) << c.what;
  }
}

// The entry belongs to the mark only while it holds nothing else. A recording added later makes it
// the user's own, so the undo then takes back the mark's sample and leaves the entry.
TEST(UndoInProcess, AnEntryMadeByTheMarkGoesUnlessItGotARecording) {
  for (bool recorded_since : {false, true}) {
    InProcess rig;
    std::string page = rig.page();
    spoken_audio(rig, page, 7);
    seed(rig, page, {record(0, 0, 4, "we met qwillan there")});
    // No entry id is given, since the words carry no name yet, and the correction is a new
    // spelling instead of an id, which makes the mark create the entry.
    const std::string token = mark(rig, page, {{"start", 7}, {"end", 14}, {"verdict", "wrong"},
                                               {"corrected_to", {{"written", "Quillan"}}}});
    const json made = rig.json("GET", "/api/lexicon")["entries"][0];
    const std::string id = made["id"];
    // The mark taught the new entry its first sample, number 0, which the undo has to remove in
    // both rounds.
    ASSERT_EQ(made["samples"].size(), 1u);
    if (recorded_since) {
      // The added recording gets number 1 and must keep it after sample 0 has gone.
      Form f = form({{"audio", "b.wav", wav_bytes(0.4)}});
      ASSERT_EQ(rig.call("POST", "/api/lexicon/" + id + "/samples", f.body, {{"Content-Type", f.content_type}}).status, 200);
    }
    ASSERT_EQ(undo(rig, page, token).status, 200);
    json after = lexicon_entry(rig, id);
    EXPECT_FALSE(fs::exists(rig.data() / "lexicon" / id / "0.wav"));
    if (recorded_since) {
      ASSERT_TRUE(after.is_object());
      ASSERT_EQ(after["samples"].size(), 1u);
      EXPECT_EQ(after["samples"][0]["n"], 1);
    } else {
      EXPECT_TRUE(after.is_null());
      EXPECT_FALSE(fs::exists(rig.data() / "lexicon" / id));
    }
    std::lock_guard lock(rig.knobs->mutex);
    // One recording is forgotten, the mark's own; sample 1 stays known to the engine when there is
    // one.
    EXPECT_THAT(rig.knobs->forgotten, ::testing::ElementsAre(id + "_0"));
  }
}

TEST(UndoInProcess, StepsAndWhatTheyCheck) {
  InProcess rig;
  const std::string ada = new_entry(rig, "Ada");
  std::string page = rig.page();
  spoken_audio(rig, page, 7);
  // Puts the same page back to a name marked right before each step. The lexicon's counters are
  // not reset, so every part has to leave them as the next one needs them.
  auto fresh = [&] {
    auto r = record(0, 0, 4, "we met Ada there", {name_at(ada, "Ada", 7, 10, 0.9, Verdict::right)});
    r.base_text = "we met Ada there";
    seed(rig, page, {r});
  };
  const json right = {{"entry_id", ada}, {"start", 7}, {"end", 10}, {"verdict", "right"}};
  const json wrong = {{"entry_id", ada}, {"start", 7}, {"end", 10}, {"verdict", "wrong"}};

  // A counter held at 0 by the clamp is not raised by the undo.
  fresh();
  // The passage says right but the entry's count is 0, so going from right to wrong would take it
  // to -1 and is held at 0. The undo must add back what was really taken, which is nothing; adding
  // 1 regardless would leave a confirmation nobody gave.
  std::string token = mark(rig, page, wrong);
  EXPECT_EQ(lexicon_entry(rig, ada)["confirmed"], 0);
  EXPECT_EQ(lexicon_entry(rig, ada)["rejected"], 1);
  EXPECT_EQ(rig.core->rejected_names[page][ada], 0.0);
  ASSERT_EQ(undo(rig, page, token).status, 200);
  EXPECT_EQ(lexicon_entry(rig, ada)["confirmed"], 0);
  EXPECT_EQ(lexicon_entry(rig, ada)["rejected"], 0);
  EXPECT_FALSE(rig.core->rejected_names.contains(page));

  // An edit of the marked passage makes the step stale, and the step is gone.
  fresh();
  token = mark(rig, page, wrong);
  // The edit takes the name's words away, so restoring the passage from before the mark would
  // silently throw this text away.
  ASSERT_EQ(rig.call("PATCH", "/api/pages/" + page + "/passages/0", R"({"text":"we met someone there"})").status, 200);
  EXPECT_EQ(undo(rig, page, token).body, stale);
  EXPECT_EQ(stored(rig, page)[0].passage.text, "we met someone there");
  EXPECT_EQ(lexicon_entry(rig, ada)["rejected"], 1) << "a refused undo reverses nothing";
  // The first refusal has already dropped the step, so trying again cannot succeed either.
  EXPECT_EQ(undo(rig, page, token).status, 409);

  // A plain text stored since does not stand in the way, and stays.
  fresh();
  token = mark(rig, page, wrong);
  // Written directly to the store, as a background result would be. It changes a field the mark
  // did not touch, so the step stays valid.
  ASSERT_TRUE(rig.core->pages.update(page, false, [](std::vector<models::Record>& records) -> Status {
    records[0].plain = "we met adder there";
    return {};
  }));
  ASSERT_EQ(undo(rig, page, token).status, 200);
  EXPECT_EQ(stored(rig, page)[0].plain, std::optional<std::string>("we met adder there"));
  EXPECT_EQ(stored(rig, page)[0].passage.names[0].verdict, Verdict::right);

  // Only the page's last mark can be undone; the per-page records come back as they were.
  fresh();
  {
    auto lock = core::lock(rig.core->confirmed_mutex);
    // Records from before the marks, with a second name that neither mark concerns and which has
    // to survive both.
    rig.core->confirmed_names[page] = {ada, "cccccccccccc"};
  }
  // Marking wrong moves the entry from the confirmed names to the rejected ones, and marking right
  // moves it back. Undoing the second must therefore restore the state between them: one confirmed
  // name left, and this one rejected.
  std::string older = mark(rig, page, wrong);
  std::string newer = mark(rig, page, right);
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  // Refused without harm to the newer step, which is undone on the next line.
  EXPECT_EQ(undo(rig, page, older).body, stale);
  ASSERT_EQ(undo(rig, page, newer).status, 200);
  EXPECT_EQ(stored(rig, page)[0].passage.names[0].verdict, Verdict::wrong);
  EXPECT_EQ(rig.core->confirmed_names[page], (std::set<std::string>{"cccccccccccc"}));
  EXPECT_EQ(rig.core->rejected_names[page], (std::map<std::string, double>{{ada, 0.0}}));
  // Undoing the newer mark does not bring the older step back: a page remembers one step.
  EXPECT_EQ(undo(rig, page, older).status, 409);
  // A mark that changes nothing leaves no step, and keeps the last one.
  fresh();
  std::string last = mark(rig, page, wrong);
  // The name is already marked wrong, so there is nothing to undo and the helper returns an empty
  // token. The earlier step must not be overwritten by this.
  EXPECT_EQ(mark(rig, page, wrong), "");
  EXPECT_EQ(undo(rig, page, last).status, 200);
  // Deleting the page drops its step.
  fresh();
  token = mark(rig, page, wrong);
  ASSERT_EQ(rig.call("DELETE", "/api/pages/" + page).status, 204);
  // Answers 404 and not 409, because the page is looked up before the token.
  EXPECT_EQ(undo(rig, page, token).status, 404);
}

}  // namespace
}  // namespace quillfen::testing
