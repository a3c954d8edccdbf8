// Name marks: the check order and the run-on example over the real program with the mock
// engine; verdict transitions, the per-page records and a concurrent edit in process.
#include <cmath>
#include <map>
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

// Compared byte for byte with the reply, so one fixed text must answer unreadable JSON, a missing
// or misshapen field and a passage number that does not parse.
const std::string unprocessable = R"({"error":"The request was missing something or had the wrong shape."})";

// The body goes through the JSON library instead of being pasted together, so quoting and escaping
// come out as in a compact dump of a one-key object.
std::string error(const std::string& text) { return json({{"error", text}}).dump(); }

// Reads the log again from disk on each call, so a test can take the count before a request and
// compare it with the count afterwards.
std::vector<improve::Event> events(const Api& api) { return improve::read_events(api.data() / "improve" / "log.jsonl"); }

class MarksTest : public ServedSuite {};

TEST_F(MarksTest, ChecksRunInTheirOrder) {
  const std::string tovrin = new_entry(api, "Tovrin");
  std::string page = api.page();
  // The first passage is 19 characters long with the name at 7 to 13. The third has no passage
  // after it, which the run-on cases below rely on.
  seed(api, page, {record(0, 0, 2, "we met Tovrin today", {name_at(tovrin, "Tovrin", 7, 13)}),
                   record(1, 2, 4, "and then more"), record(2, 4, 5, "last")});
  const std::string base = "/api/pages/" + page + "/passages/";
  // A fragment without its braces, so a case can add further fields to a selection that matches
  // the written name exactly.
  const std::string at_name = R"("entry_id":")" + tovrin + R"(","start":7,"end":13)";
  struct Case {
    // Text and not a number, because it goes into the URL as it stands and some cases need a value
    // that is no number or does not fit in 32 bits.
    std::string seq;
    std::string body;
    int status;
    std::string answer;
  };
  // Many rows carry a second fault that must lose to an earlier check. Passage 5 with a broken
  // body gives 404, so the passage is looked up before the body is read. Start 70 with through 2
  // gives the run-on error, so that check precedes the range check. A corrected_to of "x" names no
  // entry, yet the bad range is reported first. Start 19 with through 1 fails because it takes
  // nothing from the first passage, and end 0 because it takes nothing from the next.
  const Case cases[] = {
      {"x", "not json", 422, unprocessable},
      {"4294967296", "{}", 422, unprocessable},
      {"5", "not json", 404, error("That passage does not exist.")},
      {"0", "not json", 422, unprocessable},
      {"0", R"({"start":7,"end":13})", 422, unprocessable},
      {"0", R"({"start":7,"end":13,"verdict":"maybe"})", 422, unprocessable},
      {"0", R"({"start":-1,"end":13,"verdict":"right"})", 422, unprocessable},
      {"0", R"({"start":7,"end":13,"verdict":"wrong","corrected_to":5})", 422, unprocessable},
      {"0", R"({"start":7,"end":13,"verdict":"wrong","corrected_to":{"world":"Moor"}})", 422, unprocessable},
      {"0", R"({"start":7,"end":13,"through":4294967296,"verdict":"wrong"})", 422, unprocessable},
      {"0", R"({"start":7,"end":13,"verdict":"wrong","verdict":"right"})", 422, unprocessable},
      {"0", R"({"start":70,"end":1,"through":2,"verdict":"wrong","corrected_to":"x"})", 400,
       error("The selection runs on into words that do not follow these.")},
      {"2", R"({"start":0,"end":1,"through":3,"verdict":"wrong"})", 400,
       error("The selection runs on into words that do not follow these.")},
      {"0", R"({"start":7,"end":7,"verdict":"wrong","corrected_to":"x"})", 400, error("That selection is not inside the passage.")},
      {"0", R"({"start":7,"end":20,"verdict":"wrong","corrected_to":"x"})", 400, error("That selection is not inside the passage.")},
      {"0", R"({"start":7,"end":0,"through":1,"verdict":"wrong","corrected_to":"x"})", 400,
       error("That selection is not inside the passage.")},
      {"0", R"({"start":19,"end":2,"through":1,"verdict":"wrong","corrected_to":"x"})", 400,
       error("That selection is not inside the passage.")},
      {"0", R"({"start":7,"end":13,"verdict":"right","corrected_to":{"text":"x"}})", 400,
       error("Say what the selected words should have been.")},
      {"0", R"({"start":7,"end":13,"verdict":"wrong"})", 400, error("Say what the selected words should have been.")},
      {"0", "{" + at_name + R"(,"through":1,"verdict":"wrong"})", 400,
       error("A written name never runs on into the next words.")},
      {"0", R"({"start":7,"end":13,"verdict":"wrong","corrected_to":"0123456789ab"})", 404,
       error("That name is not in the lexicon.")},
      {"0", R"({"start":7,"end":13,"verdict":"wrong","corrected_to":{"text":"  "}})", 400, error("Type what it should say.")},
      {"0", R"({"start":7,"end":13,"verdict":"wrong","corrected_to":{"written":" ","text":"x"}})", 400,
       error("A name needs a spelling.")},
      {"0", R"({"entry_id":")" + tovrin + R"(","start":0,"end":2,"verdict":"right"})", 404,
       error("There is no written name at that spot.")},
      {"0", R"({"entry_id":"0123456789ab","start":7,"end":13,"verdict":"wrong"})", 404,
       error("There is no written name at that spot.")},
      // A refused mark makes no entry for a new spelling.
      {"0", R"({"entry_id":")" + tovrin + R"(","start":0,"end":2,"verdict":"right","corrected_to":{"written":"Brandnew"}})",
       404, error("There is no written name at that spot.")},
  };
  // The file is kept as raw bytes, so even a rewrite with the same meaning but another layout
  // would show as a change.
  const std::string before = slurp(api.data() / "pages" / page / "passages.jsonl");
  for (const Case& c : cases) {
    Reply r = api.call("POST", base + c.seq + "/names", c.body);
    EXPECT_EQ(r.status, c.status) << c.seq << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.seq << " " << c.body;
  }
  EXPECT_EQ(slurp(api.data() / "pages" / page / "passages.jsonl"), before);
  const json all = api.json("GET", "/api/lexicon");
  // The last case asks for both a missing name and a new spelling. Finding no such entry shows
  // that the written name is looked up before the spelling is added.
  for (const auto& e : all["entries"]) EXPECT_NE(e["written"], "Brandnew");
  // The body is broken as well, so the 404 shows that the page is checked before the body is
  // parsed.
  Reply page_gone = api.call("POST", "/api/pages/0123456789ab/passages/0/names", "not json");
  EXPECT_EQ(page_gone.status, 404);
  EXPECT_EQ(page_gone.body, error("That page does not exist."));
}

TEST_F(MarksTest, ASelectionThatRunsOn) {
  const std::string tovrin = new_entry(api, "Tovrin", true);
  const std::string noon = new_entry(api, "Noon");
  std::string page = api.page();
  spoken_audio(api, page, 1);
  // "rin" fills 0 to 3 and "noon" 7 to 11. The first three letters finish the word that the
  // previous passage breaks off.
  auto next = record(1, 2, 4, "rin at noon", {name_at(noon, "noon", 7, 11)});
  next.audio_from_s = 2;
  seed(api, page, {record(0, 0, 2, "we met Tov"), next});
  // The log is counted after the set-up, so the indexes below start at the mark's own events
  // whatever was logged earlier.
  const std::size_t logged = events(api).size();
  // With through set, start counts in passage 0 and end in passage 1. The selection is therefore
  // "Tov" from 7 to the end of the first text plus "rin" up to 3 in the second.
  Reply r = api.call("POST", "/api/pages/" + page + "/passages/0/names",
                     json({{"start", 7}, {"end", 3}, {"through", 1}, {"verdict", "wrong"}, {"corrected_to", tovrin}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // Checked on the raw text because the parsed object sorts its keys, so the order in which the
  // fields were sent can no longer be seen there.
  EXPECT_TRUE(r.body.starts_with(R"({"passages":[{"seq":0,"start_s":0)")) << r.body;
  json fix = json::parse(r.body);
  ASSERT_EQ(fix["passages"].size(), 2u);
  EXPECT_EQ(fix["passages"][0]["text"], "we met Tovrin");
  EXPECT_EQ(fix["passages"][0]["names"],
            models::value(std::vector{name_at(tovrin, "Tovrin", 7, 13, 1.0, Verdict::right)}));
  // Four characters go, the three of "rin" and the space after them, so the text starts on a word
  // and "noon" moves from 7 to 3.
  EXPECT_EQ(fix["passages"][1]["text"], "at noon");
  EXPECT_EQ(fix["passages"][1]["names"], models::value(std::vector{name_at(noon, "noon", 3, 7)}));
  EXPECT_EQ(fix["taught"]["entry_id"], tovrin);
  // The entry already holds a sample at index 0, so the clip cut from this correction becomes
  // number 1.
  EXPECT_EQ(fix["taught"]["sample"], 1);
  EXPECT_EQ(fix["taught"]["dropped"], nullptr);
  EXPECT_EQ(fix["undo"].get<std::string>().size(), 12u);
  auto records = stored(api, page);
  ASSERT_TRUE(records[0].spans.contains(tovrin));
  json entry = lexicon_entry(api, tovrin);
  EXPECT_EQ(entry["times_written"], 1);
  EXPECT_EQ(entry["confirmed"], 1);
  EXPECT_EQ(entry["samples"][1]["source"], "correction");
  EXPECT_EQ(entry["samples"][1]["cut"]["page_id"], page);
  auto log = events(api);
  // One mark over two passages logs two events, one for each passage, in passage order.
  ASSERT_EQ(log.size(), logged + 2);
  EXPECT_EQ(log[logged].kind, improve::Kind::taught);
  // Spans count in the text before the change: "Tov" lies at 7 to 10 there, although the name
  // written over it ends at 13.
  EXPECT_EQ(log[logged].span, (improve::CharSpan{7, 10}));
  EXPECT_EQ(log[logged].before, "we met Tov");
  EXPECT_EQ(log[logged].after, "we met Tovrin");
  // The span covers the selected "rin" alone. The space that is dropped with it shows in the text
  // afterwards but not in the span.
  EXPECT_EQ(log[logged + 1].span, (improve::CharSpan{0, 3}));
  EXPECT_EQ(log[logged + 1].after, "at noon");
}

TEST_F(MarksTest, TheImprovementLogKinds) {
  const std::string old = new_entry(api, "Orvell"), fresh = new_entry(api, "Tamsin", true);
  struct Case {
    std::string what;
    bool named;                // the selection is the written name
    std::string verdict;
    json corrected_to;
    improve::Kind kind;
    std::string text;          // the passage afterwards
    std::uint64_t wrong_end = 0;  // when the name stays marked wrong: the end of the words it lies over
  };
  // The kind depends on what was selected and what replaces it. A written name gives corrected
  // when another entry takes its place, but stays wrong when plain text does. Unnamed words give
  // taught for an entry and edit for plain text. Typed text that matches a known spelling counts
  // as that entry whatever its case, so "tamsin" is written as "Tamsin". Typed text is also
  // trimmed: " a ranger " adds 8 characters at 7 and ends at 15.
  const Case cases[] = {
      {"right", true, "right", nullptr, improve::Kind::right, "we met Orvell there"},
      {"wrong", true, "wrong", nullptr, improve::Kind::wrong, "we met orbell there", 13},
      {"corrected", true, "wrong", fresh, improve::Kind::corrected, "we met Tamsin there"},
      {"taught", false, "wrong", fresh, improve::Kind::taught, "we met Tamsin there"},
      {"wrong to text", true, "wrong", json({{"text", " a ranger "}}), improve::Kind::wrong, "we met a ranger there", 15},
      {"edit", false, "wrong", json({{"text", "a ranger"}}), improve::Kind::edit, "we met a ranger there"},
      {"text that is a spelling", false, "wrong", json({{"text", "tamsin"}}), improve::Kind::taught, "we met Tamsin there"},
  };
  for (const Case& c : cases) {
    // A page for each case, so a verdict from one case cannot change the text or names the next
    // one starts from.
    std::string page = api.page(c.what);
    spoken_audio(api, page, 1);
    auto r = record(0, 0, 4, "we met Orvell there", {name_at(old, "Orvell", 7, 13)});
    // The words as they stood before the name was written. Marking the name wrong without a
    // replacement brings back "orbell" from here.
    r.base_text = "we met orbell there";
    seed(api, page, {r});
    json body = {{"start", 7}, {"end", 13}, {"verdict", c.verdict}};
    if (c.named) body["entry_id"] = old;
    // A null case leaves the field out of the body altogether; it is not sent as an explicit null.
    if (!c.corrected_to.is_null()) body["corrected_to"] = c.corrected_to;
    Reply answer = api.call("POST", "/api/pages/" + page + "/passages/0/names", body.dump());
    ASSERT_EQ(answer.status, 200) << c.what << ": " << answer.body;
    EXPECT_EQ(json::parse(answer.body)["passages"][0]["text"], c.text) << c.what;
    if (c.wrong_end) {
      // The name stays over the new words with its spelling, which they no longer read as.
      const json names = json::parse(answer.body)["passages"][0]["names"];
      ASSERT_EQ(names.size(), 1u) << c.what;
      EXPECT_EQ(names[0]["written"], "Orvell") << c.what;
      EXPECT_EQ(names[0]["start"], 7) << c.what;
      EXPECT_EQ(names[0]["end"], c.wrong_end) << c.what;
      EXPECT_EQ(names[0]["verdict"], "wrong") << c.what;
    }
    auto log = events(api);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().page_id, page) << c.what;
    EXPECT_EQ(log.back().kind, c.kind) << c.what;
    // The event carries the entry that was selected, not the one that replaced it, so it is empty
    // when plain words were marked.
    EXPECT_EQ(log.back().entry_id, c.named ? std::optional<std::string>(old) : std::nullopt) << c.what;
  }
}

// ---- in process ----

// right -> right -> wrong -> wrong -> right on one written name.
TEST(MarksInProcess, VerdictTransitions) {
  // Running in process lets the test look into the core's maps of confirmed and rejected names,
  // which are compared directly below.
  InProcess rig;
  const std::string w = new_entry(rig, "Wendel", true);
  std::string page = rig.page();
  // The two spellings differ in length: "Wendel" ends at 13 and "wendell" at 14. Each verdict that
  // switches the words therefore moves the end of the name too.
  auto r = record(0, 0, 4, "we saw Wendel here", {name_at(w, "Wendel", 7, 13, 0.8)});
  r.base_text = "we saw wendell here";
  // Set apart from the confidence of 0.8, so the test can tell which of the two is kept as the
  // score of a rejected name.
  r.evidence[w] = 0.7;
  seed(rig, page, {r});
  spoken_audio(rig, page, 1);
  struct Step {
    std::string verdict;
    // The end sent with the request. It must fit the words as they stand before the step, so it is
    // 14 while "wendell" is shown.
    std::size_t end;
    // False for a repeated verdict, which must give no undo and no log event and leave the
    // counters as they are.
    bool changes;
    std::string text;
    std::optional<Verdict> now;
    unsigned confirmed, rejected;
    bool in_confirmed;
    std::optional<double> score;
  };
  // The steps run on the same name and each starts from the state the last one left. Changing the
  // verdict moves the count across instead of adding to it: confirmed 1 and rejected 0 become 0
  // and 1, then go back.
  const Step steps[] = {
      {"right", 13, true, "we saw Wendel here", Verdict::right, 1, 0, true, std::nullopt},
      {"right", 13, false, "we saw Wendel here", Verdict::right, 1, 0, true, std::nullopt},
      {"wrong", 13, true, "we saw wendell here", Verdict::wrong, 0, 1, false, 0.7},
      {"wrong", 14, false, "we saw wendell here", Verdict::wrong, 0, 1, false, 0.7},
      {"right", 14, true, "we saw Wendel here", Verdict::right, 1, 0, true, std::nullopt},
  };
  for (const Step& s : steps) {
    const std::size_t logged = events(rig).size();
    const std::string updated = rig.json("GET", "/api/pages/" + page)["updated_at"];
    // The times are compared as text and must be strictly later, so the pause keeps the new stamp
    // from equalling the old one.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    json body = {{"entry_id", w}, {"start", 7}, {"end", s.end}, {"verdict", s.verdict}};
    Reply answer = rig.call("POST", "/api/pages/" + page + "/passages/0/names", body.dump());
    ASSERT_EQ(answer.status, 200) << s.verdict << " " << answer.body;
    json fix = json::parse(answer.body);
    const std::string what = s.verdict + " to " + std::to_string(s.end);
    EXPECT_EQ(fix["taught"], nullptr) << what;
    EXPECT_EQ(fix["undo"].is_null(), !s.changes) << what;
    EXPECT_EQ(events(rig).size(), logged + (s.changes ? 1 : 0)) << what;
    // This holds for repeated verdicts as well: the page counts as updated although nothing is
    // logged and there is nothing to undo.
    EXPECT_GT(rig.json("GET", "/api/pages/" + page)["updated_at"].get<std::string>(), updated) << what;
    models::Record now = stored(rig, page)[0];
    EXPECT_EQ(now.passage.text, s.text) << what;
    ASSERT_EQ(now.passage.names.size(), 1u) << what;
    EXPECT_EQ(now.passage.names[0].verdict, s.now) << what;
    // A verdict on the name itself keeps its first confidence, unlike a name written by a
    // correction, which gets 1.0.
    EXPECT_EQ(now.passage.names[0].confidence, 0.8) << what;
    // The name must cover exactly the word now shown: " here" is found at 13 or 14, which gives a
    // length of 6 or 7.
    EXPECT_EQ(now.passage.names[0].end - now.passage.names[0].start, s.text.find(" here") - 7) << what;
    json entry = lexicon_entry(rig, w);
    EXPECT_EQ(entry["confirmed"], s.confirmed) << what;
    EXPECT_EQ(entry["rejected"], s.rejected) << what;
    EXPECT_EQ(rig.core->confirmed_names[page].contains(w), s.in_confirmed) << what;
    auto& scores = rig.core->rejected_names[page];
    // The score is read only once the key is known to be there, so a missing one compares as empty
    // and not as zero.
    EXPECT_EQ(scores.contains(w) ? std::optional(scores[w]) : std::nullopt, s.score) << what;
  }
}

// A notebook given with the spelling is trimmed and used. A null one falls back to the page's, and
// a blank one on a page without a notebook leaves the entry with none.
TEST(MarksInProcess, ANewSpellingAndItsNotebook) {
  InProcess rig;
  const std::string known = new_entry(rig, "Ysolde");
  struct Case {
    json world;
    std::optional<std::string> page_world;
    std::string written;
    std::optional<std::string> want_world;
    bool made;
  };
  // The new spellings differ by a letter so that no row finds the entry made by an earlier one.
  // The last row matches "Ysolde" despite its case, so the known entry is used and its expected
  // notebook is not looked at.
  const Case cases[] = {
      {"  Fen  ", "Moor", "Quillan", "Fen", true},
      {nullptr, "Moor", "Quillon", "Moor", true},
      {"  ", std::nullopt, "Quillun", std::nullopt, true},
      {"Fen", "Moor", "ySOLDE", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::string page = rig.page("p", c.page_world);
    spoken_audio(rig, page, 1);
    seed(rig, page, {record(0, 0, 4, "we met qwillan there")});
    json body = {{"start", 7}, {"end", 14}, {"verdict", "wrong"},
                 {"corrected_to", {{"written", c.written}, {"world", c.world}}}};
    // Counted anew for each case, because entries made by earlier rows stay in the lexicon.
    const std::size_t before = rig.json("GET", "/api/lexicon")["entries"].size();
    Reply r = rig.call("POST", "/api/pages/" + page + "/passages/0/names", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json all = rig.json("GET", "/api/lexicon");
    EXPECT_EQ(all["entries"].size(), before + (c.made ? 1 : 0)) << c.written;
    // A new entry is expected at the end of the list; otherwise the passage must point to the
    // entry that was there from the start.
    const json& target = c.made ? all["entries"].back() : lexicon_entry(rig, known);
    EXPECT_EQ(json::parse(r.body)["passages"][0]["names"][0]["entry_id"], target["id"]) << c.written;
    if (c.made) {
      EXPECT_EQ(target["world"], c.want_world ? json(*c.want_world) : json(nullptr)) << c.written;
    }
  }
}

// The bytes of every file of an entry's folder, by name.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  // Sorted by name, so two snapshots compare equal whatever order the directory is walked in.
  std::map<std::string, std::string> out;
  for (const auto& f : fs::directory_iterator(folder)) out[f.path().filename().string()] = slurp(f.path());
  return out;
}

// A passage edited while the mark waits for the engine: the mark is refused, the edit kept, and
// nothing of the mark stays behind: not its counters, not the sample it learned nor the one it
// let go for it, not the page's rejected and confirmed names.
TEST(MarksInProcess, AMarkRefusedAsStaleChangesNothing) {
  // The two waits leave different amounts to undo: while the clip is located nothing has been
  // learned, but while it is learned the lexicon has already been touched.
  for (bool while_learning : {false, true}) {
    SCOPED_TRACE(while_learning ? "edited while the clip is learned" : "edited while the clip is located");
    InProcess rig;
    const std::string t = new_entry(rig, "Tovrin", true);
    {
      // Four weak corrections: the mark's clip replaces the weakest.
      auto lock = core::lock(rig.core->lexicon_mutex);
      // The strengths run from 0.001 to 0.004, so number 1 is the weakest and the mark's clip
      // becomes number 5. Each clip has its own constant level, which makes the stored audio
      // differ from one to the next.
      for (std::uint32_t n = 1; n <= 4; ++n) {
        auto sample = store::Lexicon::sample(n, 8000, "tovrin", models::Source::correction, 0.001 * n,
                                             models::Cut{"aaaaaaaaaaaa", 0.0, 0.5});
        ASSERT_TRUE(rig.core->lexicon.add_sample(t, std::vector<float>(8000, 0.01f * static_cast<float>(n)), sample));
      }
    }
    const std::string y = new_entry(rig, "Ysolde", true);
    std::string page = rig.page();
    spoken_audio(rig, page, 1);
    auto marked = record(0, 0, 4, "we met Ysolde today", {name_at(y, "Ysolde", 7, 13)});
    // Without this the mark would have no score to record for the rejected name, and the check on
    // the rejected names would prove less.
    marked.evidence[y] = 0.6;
    seed(rig, page, {marked, record(1, 4, 5, "more")});
    const json entries = rig.json("GET", "/api/lexicon")["entries"];
    // Taken once the samples are in place and before the mark, so the comparison afterwards covers
    // the audio and whatever else the folder holds.
    const auto files = files_of(rig.data() / "lexicon" / t);
    const std::size_t logged = events(rig).size();
    const int enrolls = rig.knobs->enrolls;

    // Atomic because the edit is run from the mock engine's gate, on whichever thread calls it.
    std::atomic<int> edited{0};
    // The edit is a full request made from inside the engine call, and it finishes before the gate
    // returns. The mark therefore comes back to a passage that has changed, and it must not hold a
    // lock across the wait that the edit needs.
    auto edit = [&] {
      edited = rig.call("PATCH", "/api/pages/" + page + "/passages/0", R"({"text":"we met Ysolde yesterday"})").status;
    };
    // The gate is set only now, so the enrolling done during set-up does not trigger the edit.
    if (while_learning)
      rig.knobs->enroll_gate = [&](const std::string&) { edit(); };
    else
      rig.knobs->locate_gate = edit;
    Reply r = rig.call("POST", "/api/pages/" + page + "/passages/0/names",
                       json({{"entry_id", y}, {"start", 7}, {"end", 13}, {"verdict", "wrong"}, {"corrected_to", t}}).dump());
    // Makes sure the edit really went through at the gate; without it the refusal below could have
    // another cause.
    EXPECT_EQ(edited.load(), 200);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, error("This passage changed since it was shown, so the name was not marked. Try again."));

    auto records = stored(rig, page);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].passage.text, "we met Ysolde yesterday");
    // The edit leaves the name in place, and the refused "wrong" must not have reached it.
    EXPECT_EQ(records[0].passage.names[0].verdict, std::nullopt);
    EXPECT_EQ(records[1].passage.text, "more");
    // Compares whole entries, so the counters and sample lists of both names are covered, the one
    // marked wrong as well as the one it was corrected to.
    EXPECT_EQ(rig.json("GET", "/api/lexicon")["entries"], entries);
    EXPECT_EQ(files_of(rig.data() / "lexicon" / t), files);
    // Asks whether the page is present without indexing by it, since indexing a map would create
    // the very entry that must be missing.
    EXPECT_FALSE(rig.core->rejected_names.contains(page));
    EXPECT_FALSE(rig.core->confirmed_names.contains(page));
    ASSERT_EQ(events(rig).size(), logged + 1);  // the edit's own
    EXPECT_EQ(events(rig).back().kind, improve::Kind::edit);
    // The mock's records are guarded by this mutex, so it is held while they are read.
    std::lock_guard lock(rig.knobs->mutex);
    if (while_learning) {
      // The clip was learned and the weakest let go, then both were taken back.
      EXPECT_THAT(rig.knobs->forgotten, ::testing::ElementsAre(t + "_1", t + "_5"));
      // Taking the change back means enrolling the dropped sample again, so the last one enrolled
      // is the old number 1 and not the clip's number 5.
      EXPECT_EQ(rig.knobs->enrolled.back(), t + "_1");
    } else {
      // Compared with the count from before the mark, because the set-up enrolls samples of its
      // own.
      EXPECT_EQ(rig.knobs->enrolls, enrolls);  // nothing was learned
      EXPECT_TRUE(rig.knobs->forgotten.empty());
    }
  }
}

// ---- the text helpers ----

TEST(Splice, NamesAroundTheRange) {
  auto r = record(0, 0, 1, "ab cd ef gh",
                  {name_at("a", "ab", 0, 2), name_at("c", "cd", 3, 5), name_at("e", "ef", 6, 8), name_at("g", "gh", 9, 11)});
  // Replaces "cd e" (3..7): "ab" ends before, "gh" begins after, "cd" and "ef" overlap.
  api::splice(r, 3, 7, "XYZWV", name_at("n", "XYZWV", 0, 0, 1.0, Verdict::right));
  // Only the "e" of "ef" was in the range, so its "f" stays as plain text after the new word.
  EXPECT_EQ(r.passage.text, "ab XYZWVf gh");
  // Five characters replace four, so "gh" moves from 9 to 10. The new name was passed in with 0
  // and 0 and gets its place from the splice: 3 to 8.
  EXPECT_EQ(r.passage.names, (std::vector{name_at("a", "ab", 0, 2), name_at("n", "XYZWV", 3, 8, 1.0, Verdict::right),
                                          name_at("g", "gh", 10, 12)}));
  // A name beginning exactly at the range's end shifts; one ending exactly at its start stays;
  // a shift never goes below zero.
  auto s = record(0, 0, 1, "abcdef", {name_at("x", "ab", 0, 2), name_at("y", "ef", 4, 6)});
  // An empty replacement without a name is a plain deletion: two characters go and "ef" moves from
  // 4 to 2.
  api::splice(s, 2, 4, "", std::nullopt);
  EXPECT_EQ(s.passage.text, "abef");
  EXPECT_EQ(s.passage.names, (std::vector{name_at("x", "ab", 0, 2), name_at("y", "ef", 2, 4)}));
  auto t = record(0, 0, 1, "abcdef", {name_at("z", "f", 5, 6)});
  // The removed range covers the name, so it is dropped. Moving it by the six deleted characters
  // would have put its start at -1.
  api::splice(t, 0, 6, "", std::nullopt);
  EXPECT_EQ(t.passage.names, std::vector<models::NameWrite>{});
}

// The range starts at 7 in the first passage and ends at 3 in the second. The whole replacement
// goes into the first, and the second just loses its beginning.
TEST(Splice, WritingOverIntoTheNextPassage) {
  auto a = record(0, 0, 1, "we met Tov");
  // Two spaces follow "rin", to show that the whole gap is removed and not a single character.
  auto b = record(1, 1, 2, "rin  at noon", {name_at("n", "noon", 8, 12)});
  api::write_over(a, &b, 7, 3, "Tovrin", name_at("t", "Tovrin", 0, 0, 1.0, Verdict::right));
  EXPECT_EQ(a.passage.text, "we met Tovrin");
  EXPECT_EQ(a.passage.names, std::vector{name_at("t", "Tovrin", 7, 13, 1.0, Verdict::right)});
  EXPECT_EQ(b.passage.text, "at noon");
  // Five characters were cut, three letters and two spaces, so "noon" moves from 8 to 3.
  EXPECT_EQ(b.passage.names, std::vector{name_at("n", "noon", 3, 7)});
}

}  // namespace
}  // namespace quillfen::testing
