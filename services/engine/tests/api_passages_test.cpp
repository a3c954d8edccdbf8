// Passage edits and playback: over the real program with the mock engine, and in process with
// a real narration websocket beside the API.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillfen/store/audio.hpp"
#include "quillfen/store/improve.hpp"
#include "support/api_rig.hpp"
#include "support/ws_fakes.hpp"

namespace quillfen::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using models::Verdict;

// Compared byte for byte with whole answers, so a change in the wording, the spacing or the
// escaping of the engine's 422 answer fails these tests.
const std::string unprocessable = R"({"error":"The request was missing something or had the wrong shape."})";

// Each test makes its own page through the inherited api, and the log test counts from a baseline
// it takes itself, so none of them relies on an empty store.
class PassagesTest : public ServedSuite {};

// Dumping through the JSON library escapes the text, so quotes and accented letters in a case
// reach the engine intact.
std::string text_body(const std::string& text) { return json({{"text", text}}).dump(); }

json names_json(const std::vector<models::NameWrite>& names) { return models::value(names); }

TEST_F(PassagesTest, WrittenNamesFollowTheirWords) {
  // The confidence tells two marks of the same spelling apart: after an edit it shows which of
  // them survived.
  const auto ada = [](std::uint64_t s, std::uint64_t e, double c = 0.8) { return name_at("aaaaaaaaaaaa", "Ada", s, e, c); };
  struct Case {
    std::string what;
    std::string old_text;
    std::vector<models::NameWrite> names;
    std::string new_text;
    std::vector<models::NameWrite> want;
  };
  // Adding "so then " puts 8 characters in front, so 7 to 13 becomes 15 to 21, with confidence and
  // verdict carried along. When one of two equal spellings goes, the surviving mark is the one
  // with 0.2, which began at 8. In " Ada xxxx Ada" the words stand at 1 and at 10, and the mark
  // from 5 must land at 1. "é" is one character but two bytes, so byte offsets would give 3 to 6
  // where 2 to 5 is right.
  const Case cases[] = {
      {"words added before", "we met Tovrin",
       {name_at("bbbbbbbbbbbb", "Tovrin", 7, 13, 0.7, Verdict::right)},
       "so then we met Tovrin",
       {name_at("bbbbbbbbbbbb", "Tovrin", 15, 21, 0.7, Verdict::right)}},
      {"the name's words removed", "we met Tovrin today", {name_at("bbbbbbbbbbbb", "Tovrin", 7, 13)}, "we met today", {}},
      {"letter case counts", "we met Tovrin", {name_at("bbbbbbbbbbbb", "Tovrin", 7, 13)}, "we met tovrin", {}},
      {"one spelling twice, kept twice", "Ada and Ada", {ada(0, 3, 0.1), ada(8, 11, 0.2)}, "oh Ada and Ada",
       {ada(3, 6, 0.1), ada(11, 14, 0.2)}},
      {"one spelling twice, left once", "Ada and Ada", {ada(8, 11, 0.2), ada(0, 3, 0.1)}, "and Ada", {ada(4, 7, 0.2)}},
      {"a tie goes to the earlier place", "abcdeAda", {ada(5, 8)}, " Ada xxxx Ada", {ada(1, 4)}},
      {"characters, not bytes", "é Ada", {ada(2, 5)}, "éé Ada", {ada(3, 6)}},
      {"an empty text", "we met Ada", {ada(7, 10)}, "", {}},
  };
  for (const Case& c : cases) {
    std::string page = api.page(c.what);
    seed(api, page, {record(0, 0, 2, c.old_text, c.names)});
    Reply r = api.call("PATCH", "/api/pages/" + page + "/passages/0", text_body(c.new_text));
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    json passage = json::parse(r.body);
    // Read from the raw body, because the parsed object sorts its keys and would hide the order
    // they were sent in.
    EXPECT_TRUE(r.body.starts_with(R"({"seq":0,"start_s":)")) << r.body;
    EXPECT_EQ(passage["text"], c.new_text) << c.what;
    EXPECT_EQ(passage["names"], names_json(c.want)) << c.what;
    // The store is checked as well as the answer, so names that were worked out for the reply but
    // not saved are caught.
    EXPECT_EQ(stored(api, page)[0].passage.names, c.want) << c.what;
  }
}

// The bodies that are not JSON prove the order: the passage number is judged first, then the page,
// then the passage, and the body last. Each such row would answer 422 for its body if that came
// sooner.
TEST_F(PassagesTest, EditAnswersInItsOrder) {
  std::string page = api.page("Checks");
  // The numbers 3 and 5 leave a gap, so passage 4 is missing even though two records exist: a
  // number is looked up, not used as an index.
  seed(api, page, {record(3, 0, 2, "three"), record(5, 2, 4, "five")});
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string answer;  // empty: any 200
  };
  const std::string base = "/api/pages/" + page + "/passages/";
  // A leading plus is accepted, while a minus sign or a decimal point is not. 4294967296 is one
  // more than an unsigned 32-bit number can hold, and must be refused rather than wrap round to 0.
  // A key given twice is refused too, though many JSON readers would quietly keep one of the two.
  const Case cases[] = {
      {base + "+3", text_body("three again"), 200, ""},
      {base + "-1", text_body("x"), 422, unprocessable},
      {base + "3.0", text_body("x"), 422, unprocessable},
      {base + "4294967296", text_body("x"), 422, unprocessable},
      {base + "x", "not json", 422, unprocessable},
      {"/api/pages/0123456789ab/passages/3", "not json", 404, R"({"error":"That page does not exist."})"},
      {base + "4", "not json", 404, R"({"error":"That passage does not exist."})"},
      {base + "5", R"({"text":5})", 422, unprocessable},
      {base + "5", R"({"text":"a","text":"b"})", 422, unprocessable},
      {base + "5", R"({"words":"a"})", 422, unprocessable},
      {base + "5", "[]", 422, unprocessable},
      {base + "5", "{", 422, unprocessable},
  };
  for (const Case& c : cases) {
    Reply r = api.call("PATCH", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.target << " " << c.body;
    }
  }
  // Five refused bodies were aimed at passage 5, so its old text shows that none of them was
  // partly applied. Passage 3 holds the text of the one accepted edit.
  auto records = stored(api, page);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].passage.text, "three again");
  EXPECT_EQ(records[1].passage.text, "five");
}

TEST_F(PassagesTest, AnEditIsLoggedOnlyWhenTheTextChanges) {
  std::string page = api.page("Logged");
  // The recording covers the whole passage, 0 to 2 of its 3 seconds, so there is sound for the
  // clip that the logged event must name.
  seed_audio(api, page, 3.0);
  // The base text, the plain text and a span are given values that an edit could disturb, for the
  // comparison at the end of the test.
  auto r = record(0, 0, 2, "the Gorvane river");
  r.base_text = "the govern river";
  r.plain = "the govern river";
  r.spans["cccccccccccc"] = {0.5, 1.0};
  seed(api, page, {r});
  auto events = [&] { return improve::read_events(api.data() / "improve" / "log.jsonl"); };
  const std::size_t before = events().size();
  std::string updated = api.json("GET", "/api/pages/" + page)["updated_at"];
  // The next check wants a strictly later time, so the clock has to move on between the two saves.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Sending the same text is still a successful save: it moves the page's time forward but adds no
  // event.
  ASSERT_EQ(api.call("PATCH", "/api/pages/" + page + "/passages/0", text_body("the Gorvane river")).status, 200);
  std::string again = api.json("GET", "/api/pages/" + page)["updated_at"];
  EXPECT_GT(again, updated);
  EXPECT_EQ(events().size(), before);

  ASSERT_EQ(api.call("PATCH", "/api/pages/" + page + "/passages/0", text_body("the Gorvane river ran")).status, 200);
  auto logged = events();
  ASSERT_EQ(logged.size(), before + 1);
  const improve::Event& e = logged.back();
  EXPECT_EQ(e.kind, improve::Kind::edit);
  EXPECT_EQ(e.page_id, page);
  EXPECT_EQ(e.before, "the Gorvane river");
  EXPECT_EQ(e.after, "the Gorvane river ran");
  // A typed edit concerns the passage as a whole, so its event carries neither a span nor an
  // entry.
  EXPECT_FALSE(e.span);
  EXPECT_FALSE(e.entry_id);
  // Must be an assertion that stops the test, since the next line dereferences the clip's name.
  ASSERT_TRUE(e.clip);
  EXPECT_TRUE(fs::exists(api.data() / "improve" / "clips" / *e.clip));
  // Only the text, names and suggestions change.
  models::Record now = stored(api, page)[0];
  EXPECT_EQ(now.base_text, r.base_text);
  EXPECT_EQ(now.plain, r.plain);
  EXPECT_EQ(now.spans, r.spans);
  EXPECT_EQ(now.audio_from_s, r.audio_from_s);
}

TEST_F(PassagesTest, SuggestionsAreWorkedOutAfresh) {
  // The entry is made from its written form alone, with no recording, and this is the name
  // expected back with the reason "typed".
  Form f = form({{"written", std::nullopt, "Quorvath"}});
  std::string typed_id =
      json::parse(api.call("POST", "/api/lexicon", f.body, {{"Content-Type", f.content_type}}).body)["id"];
  std::string page = api.page("Suggest");
  auto r = record(0, 0, 2, "we went home");
  // An old suggestion on a word that stays in the new text: it must still be offered after the
  // edit, beside the two new ones.
  r.passage.maybe = {models::MaybeName{"went", 3, 7, models::Why::unsure, std::nullopt}};
  seed(api, page, {r});
  json passage = json::parse(
      api.call("PATCH", "/api/pages/" + page + "/passages/0", text_body("so we went home with Zabrinsky and Quorvath")).body);
  // The entry id stays a JSON value so that null, for a suggestion with no entry, can be compared
  // in the same way as a real id.
  std::vector<std::tuple<std::string, std::string, json>> got;
  for (const auto& m : passage["maybe"]) got.emplace_back(m["text"], m["why"], m["entry_id"]);
  // Looks for three particular suggestions and leaves room for others. Their positions are not
  // compared.
  EXPECT_THAT(got, ::testing::Contains(std::tuple<std::string, std::string, json>{"went", "unsure", nullptr}));
  EXPECT_THAT(got, ::testing::Contains(std::tuple<std::string, std::string, json>{"Zabrinsky", "name_like", nullptr}));
  EXPECT_THAT(got, ::testing::Contains(std::tuple<std::string, std::string, json>{"Quorvath", "typed", typed_id}));
}

TEST_F(PassagesTest, PlayingAPassageBack) {
  std::string page = api.page("Played");
  seed_audio(api, page, 3.0);
  // Playback may begin 0.15 s before the passage's own audio, but not before the passage starts.
  // Here 1.0 - 0.15 = 0.85 lies after the start at 0, so 0.85 is used; for "near" the start at 0.9
  // is later and wins.
  auto late = record(1, 0, 2, "late");
  late.audio_from_s = 1.0;  // from 0.85
  auto near = record(2, 0.9, 2, "near");
  near.audio_from_s = 1.0;  // from 0.9
  // "beyond" starts at 3.5 s in a recording of 3 s and "empty" has no length; both exist as
  // passages but have nothing to play.
  seed(api, page, {record(0, 0, 1, "first"), late, near, record(3, 3.5, 4.5, "beyond"), record(4, 1, 1, "empty")});
  // Drops the 44 bytes of the WAV header, so that offsets into the rest are plain sample offsets.
  const std::string all = slurp(api.data() / "pages" / page / "audio.wav").substr(44);
  struct Case {
    std::string seq;
    int status;
    double from = 0, to = 0;
    std::string error{};
  };
  const Case cases[] = {
      {"0", 200, 0, 1},
      {"+1", 200, 0.85, 2},
      {"2", 200, 0.9, 2},
      {"3", 404, 0, 0, "There is no recording of that passage."},
      {"4", 404, 0, 0, "There is no recording of that passage."},
      {"9", 404, 0, 0, "That passage does not exist."},
      {"-1", 422},
  };
  for (const Case& c : cases) {
    Reply r = api.call("GET", "/api/pages/" + page + "/passages/" + c.seq + "/audio.wav");
    ASSERT_EQ(r.status, c.status) << c.seq << " " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.body, json({{"error", c.error}}).dump()) << c.seq;
    }
    if (c.status != 200) continue;
    EXPECT_EQ(r.header("content-type"), std::optional<std::string>("audio/wav"));
    EXPECT_EQ(r.header("cache-control"), std::optional<std::string>("no-store"));
    // Rounds down to a whole sample before doubling to bytes, so a cut cannot fall inside a 16-bit
    // sample: 0.85 s is sample 13600, byte 27200.
    const auto first = static_cast<std::size_t>(std::floor(c.from * 16000)) * 2;
    const auto last = static_cast<std::size_t>(std::floor(c.to * 16000)) * 2;
    EXPECT_EQ(r.body, audio::wav_of_pcm(all.substr(first, last - first))) << c.seq;
  }
  EXPECT_EQ(api.call("GET", "/api/pages/0123456789ab/passages/0/audio.wav").status, 404);
}

// ---- in process, with narrations ----

TEST(PassagesInProcess, PlaybackWaitsForTheNarrationToEnd) {
  InProcess rig({.narrations = true});
  // The narration runs on the second page, which shows that playback is held back by a narration
  // anywhere, not just on the page being played.
  std::string page = rig.page(), other = rig.page();
  seed_audio(rig, page, 2.0);
  seed(rig, page, {record(0, 0, 1, "played")});
  const std::string target = "/api/pages/" + page + "/passages/0/audio.wav";
  EXPECT_EQ(rig.call("GET", target).status, 200);
  {
    // The block bounds the client's life, so the connection is gone before the last request.
    LoopbackClient narration(rig.port(), "/api/stream?page=" + other);
    // Waiting for "ready" makes sure the narration has begun; a playback request sent sooner could
    // still be answered with 200.
    auto ready = narration.read();
    ASSERT_TRUE(ready);
    ASSERT_EQ(json::parse(*ready)["type"], "ready");
    Reply busy = rig.call("GET", target);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, R"({"error":"Stop talking to play this back."})");
    narration.send_text(R"({"type":"stop"})");
    while (narration.read()) {
    }
  }
  // The client can see the end of the stream before the engine has counted the session out, so the
  // count is polled.
  ASSERT_TRUE(eventually([&] { return rig.core->sessions() == 0; }));
  EXPECT_EQ(rig.call("GET", target).status, 200);
}

// Edits of a passage while the narration of its page appends more: every passage stays.
TEST(PassagesInProcess, AnEditWhileANarrationAppendsLosesNoPassage) {
  InProcess rig({.narrations = true});
  std::string page = rig.page();
  LoopbackClient narration(rig.port(), "/api/stream?page=" + page);
  ASSERT_TRUE(narration.read());
  Bursts speech;
  // Six times 1 s of tone and 2.2 s of silence, so that the pauses split the speech into several
  // passages.
  for (int i = 0; i < 6; ++i) speech.tone(1.0).silence(2.2);
  const std::string pcm = speech.pcm();
  std::atomic<bool> done{false};
  std::atomic<int> edits{0};
  // No early return may come between here and the join: destroying a thread that is still joinable
  // ends the whole program. The assertions therefore stand before the start, and the checks after
  // the join.
  std::thread editor([&] {
    int k = 0;
    while (!done) {
      Reply r = rig.call("PATCH", "/api/pages/" + page + "/passages/0", text_body("edited " + std::to_string(k)));
      // Edits fail until passage 0 has been stored, so only successes are counted. The number in
      // the text moves with them, which makes the last stored text "edited" and the count less
      // one.
      if (r.status == 200) {
        ++edits;
        ++k;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Each piece is 3200 bytes, 0.1 s at 16000 two-byte samples a second, sent every 3 ms or so: far
  // faster than speech, while edits keep arriving in between.
  for (std::size_t at = 0; at < pcm.size(); at += 3200) {
    narration.send_binary(pcm.substr(at, 3200));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  narration.send_text(R"({"type":"stop"})");
  std::size_t passages = 0;
  while (auto m = narration.read()) passages += json::parse(*m)["type"] == "passage";
  done = true;
  editor.join();
  // With two or more passages, at least one was appended after the first existed and could be
  // edited.
  EXPECT_GE(passages, 2u);
  EXPECT_GT(edits.load(), 0);
  auto records = stored(rig, page);
  EXPECT_EQ(records.size(), passages);
  // Unbroken numbering from 0, together with the matching count, shows that neither writer
  // overwrote the other's records.
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].passage.seq, i);
  EXPECT_EQ(records[0].passage.text, "edited " + std::to_string(edits.load() - 1));
}

}  // namespace
}  // namespace quillfen::testing
