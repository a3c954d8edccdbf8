// Selections: their time on the page, the candidate names of a selection and what the plain
// model heard there. The check order runs over the real program; the ranking over a fresh
// lexicon per case, in process, with a counting engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quillfen/store/audio.hpp"
#include "quillfen/web/api.hpp"
#include "support/api_rig.hpp"

namespace quillfen::testing {
namespace {

using nlohmann::json;

const std::string unprocessable = R"({"error":"The request was missing something or had the wrong shape."})";
// The answer when the passage named by "through" is not the one stored directly after the first.
const std::string not_following = R"({"error":"The selection runs on into words that do not follow these."})";
// The answer for an empty or reversed selection, and for one that reaches past the text on either
// side.
const std::string not_inside = R"({"error":"That selection is not inside the passage."})";

// The rows show the order of the checks: page, passage, whether the second passage follows, and
// last the character range. A start of 50 with a wrong "through" is therefore told about the
// passage and not about the range.
TEST(Selections, OptionsAnswerInTheirOrder) {
  Served api;
  std::string page = api.page();
  seed_audio(api, page, 4.0);
  // "we met Tov" has 10 characters, "rin at noon" 11.
  seed(api, page, {record(1, 0, 2, "we met Tov"), record(4, 2, 4, "rin at noon"), record(9, 4, 4, "last")});
  const std::string base = "/api/pages/" + page + "/passages/";
  struct Case {
    std::string target;
    int status;
    std::string body;  // empty: not compared
  };
  // Ends are exclusive, so 10 is allowed in a text of 10 characters and 11 is not. A selection
  // over two passages must take at least one character from each, which rules out a start of 10 in
  // the first and an end of 0 in the second. Passage 4 follows passage 1 although the numbers
  // between are missing: order in the store counts. An unknown parameter is ignored, but a
  // repeated "start" is refused.
  const Case cases[] = {
      {base + "1/options?end=3", 400, ""},
      {base + "1/options?start=a&end=3", 400, ""},
      {base + "1/options?start=1&start=2&end=3", 400, ""},
      {base + "x/options?start=0&end=3", 422, unprocessable},
      {"/api/pages/0123456789ab/passages/1/options?start=0&end=3", 404, R"({"error":"That page does not exist."})"},
      {base + "2/options?start=0&end=3", 404, R"({"error":"That passage does not exist."})"},
      {base + "9/options?start=0&end=2&through=10", 400, not_following},
      {base + "1/options?start=0&end=2&through=9", 400, not_following},
      {base + "1/options?start=50&end=2&through=9", 400, not_following},
      {base + "1/options?start=3&end=3", 400, not_inside},
      {base + "1/options?start=4&end=3", 400, not_inside},
      {base + "1/options?start=3&end=11", 400, not_inside},
      {base + "1/options?start=10&end=3&through=4", 400, not_inside},
      {base + "1/options?start=7&end=0&through=4", 400, not_inside},
      {base + "1/options?start=7&end=12&through=4", 400, not_inside},
      {base + "1/options?start=3&end=10", 200, ""},
      {base + "+1/options?start=7&end=11&through=4&extra=1", 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = api.call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Missing, repeated or non-numeric parameters are turned away before the engine's own handler,
    // so the body is not the usual JSON object with an error.
    if (c.status == 400 && c.body.empty()) {
      EXPECT_FALSE(r.body.starts_with("{")) << "the framework's own answer: " << r.body;
    }
  }
}

// One lexicon entry of a case. Fields left unset are not written to the records at all, which is
// different from evidence of 0.
struct Entry {
  std::string written;
  std::optional<double> evidence{};          // in the first passage
  std::optional<std::pair<double, double>> span{};
  std::optional<double> next_evidence{};     // in the next passage
};

// True for a name with evidence from one of the passages, false for one offered because its
// letters resemble the selection.
struct Offer {
  std::string written;
  bool shortlisted;
};

// The selection is "Tovrin" (characters 7 to 13) in "we met Tovrin at the mill", said between
// 0 and 10 seconds; its widened estimate is 2.45 to 5.55 s.
TEST(SelectionsInProcess, CandidatesAreRanked) {
  using V = models::Verdict;
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::vector<std::pair<std::size_t, std::optional<V>>> written;  // entries written at the selection
    // When set, the selection runs from character 7 of the first passage to character 3 of the
    // next.
    bool through = false;
    std::vector<Offer> want;
  };
  // A name heard within 0.5 s of the widened estimate comes before stronger evidence elsewhere:
  // 5.55 + 0.5 = 6.05, so "Edge" at 0.1 is placed above "Past" at 0.8, which starts at 6.06. Names
  // offered for their letters follow those with evidence; "Toxxxx" is too unlike to appear though
  // there is room. Equally similar names keep the order they were made in, so "Tovrig" is the one
  // cut off by the limit of five. "Both" has 0.2 here and 0.5 in the next passage; on 0.2 alone it
  // would fall below "Early" at 0.3.
  const Case cases[] = {
      {"near before higher",
       {{"Ardent", 0.9, std::pair{8.5, 9.0}}, {"Bellow", 0.4, std::pair{3.0, 3.5}}, {"Dorrit", 0.6}},
       {},
       false,
       {{"Bellow", true}, {"Ardent", true}, {"Dorrit", true}}},
      {"the reach of near", {{"Edge", 0.1, std::pair{6.05, 7.0}}, {"Past", 0.8, std::pair{6.06, 7.0}}}, {}, false,
       {{"Edge", true}, {"Past", true}}},
      {"letters after evidence, by similarity",
       {{"Tovxyz"}, {"Cobalt", 0.3}, {"Tovrim"}, {"Toxxxx"}},
       {},
       false,
       {{"Cobalt", true}, {"Tovrim", false}, {"Tovxyz", false}}},
      {"at most five",
       {{"Tovrina"}, {"Tovrim"}, {"Tovrinn"}, {"Tovrix"}, {"Tovrig"}, {"Tovrinos"}, {"Ada", 0.2}},
       {},
       false,
       {{"Ada", true}, {"Tovrina", false}, {"Tovrinn", false}, {"Tovrim", false}, {"Tovrix", false}}},
      {"a name written there is not offered",
       {{"Tovrin", 0.9, std::pair{3.0, 4.0}}, {"Tovrim", 0.5}},
       {{0, std::nullopt}},
       false,
       {{"Tovrim", true}}},
      {"unless it was marked wrong", {{"Tovrin", 0.9, std::pair{3.0, 4.0}}}, {{0, V::wrong}}, false, {{"Tovrin", true}}},
      {"no lexicon", {}, {}, false, {}},
      {"the next passage's evidence counts",
       {{"Early", 0.3}, {"Later", std::nullopt, std::nullopt, 0.7}, {"Both", 0.2, std::nullopt, 0.5}},
       {},
       true,
       {{"Later", true}, {"Both", true}, {"Early", true}}},
  };
  for (const Case& c : cases) {
    // A new engine for each case, so the lexicon holds this case's entries and no others.
    InProcess rig;
    rig.knobs->plain = "we met Tovrin at the mill";
    std::vector<std::string> ids;
    {
      // The lexicon is changed directly, so its mutex is taken by hand; the block lets it go
      // before the request is made.
      auto lock = core::lock(rig.core->lexicon_mutex);
      // The ids are kept in the order of the entries, so that one index finds both below.
      for (const Entry& e : c.entries) ids.push_back(rig.core->lexicon.create(e.written, std::nullopt)->id);
    }
    auto first = record(0, 0, 10, "we met Tovrin at the mill");
    auto next = record(1, 10, 12, "and so on");
    // Sets where the next passage's own audio begins, so its characters are placed between 10 and
    // 12 s.
    next.audio_from_s = 10;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      if (c.entries[i].evidence) first.evidence[ids[i]] = *c.entries[i].evidence;
      if (c.entries[i].span) first.spans[ids[i]] = *c.entries[i].span;
      if (c.entries[i].next_evidence) next.evidence[ids[i]] = *c.entries[i].next_evidence;
    }
    // An entry that has since left the lexicon is passed over.
    first.evidence["ffffffffffff"] = 0.99;
    // Written over exactly the selected characters, which is what keeps the name from being
    // offered unless its verdict is wrong.
    for (auto [i, verdict] : c.written) first.passage.names.push_back(name_at(ids[i], c.entries[i].written, 7, 13, 0.9, verdict));
    std::string page = rig.page();
    seed_audio(rig, page, 12.0);
    seed(rig, page, {first, next});
    // With "through" the end counts characters of the second passage, so 3 covers its "and".
    std::string target = "/api/pages/" + page + "/passages/0/options?start=7&end=" + (c.through ? "3&through=1" : "13");
    Reply r = rig.call("GET", target);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    json answer = json::parse(r.body);
    // Lists of pairs, compared in order: the ranking is under test as much as the choice.
    std::vector<std::pair<std::string, bool>> got, want;
    for (const auto& n : answer["names"]) got.emplace_back(n["written"], n["shortlisted"]);
    for (const Offer& o : c.want) want.emplace_back(o.written, o.shortlisted);
    EXPECT_EQ(got, want) << c.what;
    // Searched in the raw text to see that the id is the first key of a name, which parsing would
    // hide.
    if (!answer["names"].empty()) {
      EXPECT_TRUE(r.body.find(R"({"entry_id":")") != std::string::npos) << r.body;
    }
  }
}

// A word is reported when the plain model heard something different there. "tovrin," differs from
// the selection in case and punctuation alone, and "Tövrin" in an accent, so both give null, as
// does an empty text.
TEST(SelectionsInProcess, WhatThePlainModelHeardThere) {
  struct Case {
    std::string plain;
    std::string start, end;
    json heard;
  };
  const Case cases[] = {
      {"we met Tovering at the mill", "7", "13", "Tovering"},
      {"we met tovrin, at the mill", "7", "13", nullptr},
      {"we met Tövrin at the mill", "7", "13", nullptr},
      {"", "7", "13", nullptr},
  };
  for (const Case& c : cases) {
    InProcess rig;
    rig.knobs->plain = c.plain;
    std::string page = rig.page();
    seed_audio(rig, page, 10.0);
    seed(rig, page, {record(0, 0, 10, "we met Tovrin at the mill")});
    const std::string target = "/api/pages/" + page + "/passages/0/options?start=" + c.start + "&end=" + c.end;
    json first = rig.json("GET", target);
    EXPECT_EQ(first["heard"], c.heard) << c.plain;
    // One run of the plain model for the first request; the count must still be 1 after the
    // second.
    EXPECT_EQ(rig.knobs->bares.load(), 1) << c.plain;
    // An empty result is stored as an empty text, not left unset. That is how the second request
    // knows the model has already been run.
    EXPECT_EQ(stored(rig, page)[0].plain, std::optional<std::string>(c.plain));
    // The second request answers from the stored text.
    EXPECT_EQ(rig.json("GET", target), first);
    EXPECT_EQ(rig.knobs->bares.load(), 1) << c.plain;
  }
}

// The background comparison's rounds, as its loop runs them, until no page is wanted.
void compare_until_done(InProcess& rig) {
  // Runs on a context of its own in the test's thread. The coroutine refers to this function's
  // locals, which is sound because the loop below does not leave until it has finished.
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    // Bounded, so a page that stays wanted ends in the failed check below and not in an endless
    // loop.
    for (int round = 0; round < 10; ++round) {
      auto page = rig.compare->wanted();
      if (!page) break;
      co_await rig.compare->one(*page);
    }
    done = true;
  }, boost::asio::detached);
  while (!done) {
    io.run_for(std::chrono::milliseconds(5));
    // Once a context runs out of work it counts as stopped, and later runs would return at once
    // without doing anything until it is restarted.
    io.restart();
  }
  EXPECT_FALSE(rig.compare->wanted()) << "the comparison is done";
}

// Without a recording to read there is nothing the plain model could have heard: the background
// comparison, which runs first, stores nothing, and the request is refused and stores nothing
// either. A recording that is missing or holds none of the passage says so; one that cannot be
// read as a file is the engine's failure.
TEST(SelectionsInProcess, APassageWithoutItsRecordingIsRefused) {
  const std::string none = R"({"error":"There is no recording of that passage."})";
  const std::string internal = R"({"error":"Something went wrong in the engine."})";
  auto file = [](const Api& api, const std::string& page) { return api.data() / "pages" / page / "audio.wav"; };
  struct Case {
    std::string what;
    // Puts the recording, or what stands in its place, on the disk before the passage is seeded.
    std::function<void(const Api&, const std::string&)> recording;
    double passage_from_s;
    int status;
    std::string body;
  };
  // "RIFF" is four bytes, shorter than a header, and the header alone holds no samples. In the cut
  // case the recording ends at 1 s and the passage starts at 2 s. All of these count as no
  // recording. A folder exists but cannot be read as a file, hence the 500.
  const Case cases[] = {
      {"no recording", [](const Api&, const std::string&) {}, 0, 404, none},
      {"no header", [&](const Api& api, const std::string& page) { spit(file(api, page), "RIFF"); }, 0, 404, none},
      {"the header alone", [&](const Api& api, const std::string& page) { spit(file(api, page), audio::wav_of_pcm("")); },
       0, 404, none},
      {"cut short before the passage", [](const Api& api, const std::string& page) { seed_audio(api, page, 1.0); }, 2,
       404, none},
      {"a folder in its place",
       [&](const Api& api, const std::string& page) { std::filesystem::create_directories(file(api, page)); }, 0, 500,
       internal},
  };
  for (const Case& c : cases) {
    InProcess rig;
    // A text the model would return if it were run, so any run by mistake would show up in the
    // record.
    rig.knobs->plain = "made up";
    std::string page = rig.page();
    c.recording(rig, page);
    seed(rig, page, {record(0, c.passage_from_s, 10, "we met Tovrin at the mill")});
    // The comparison is asked for and its rounds are run before the options request, so both
    // routes to the plain model are tried on the same bad recording.
    ASSERT_EQ(rig.call("GET", "/api/pages/" + page + "/compare").status, 200) << c.what;
    compare_until_done(rig);
    EXPECT_EQ(stored(rig, page)[0].plain, std::nullopt) << c.what;
    Reply r = rig.call("GET", "/api/pages/" + page + "/passages/0/options?start=7&end=13");
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    EXPECT_EQ(r.body, c.body) << c.what;
    // Covers both routes: neither the comparison nor the request may reach the model without
    // sound.
    EXPECT_EQ(rig.knobs->bares.load(), 0) << c.what;
    EXPECT_EQ(stored(rig, page)[0].plain, std::nullopt) << c.what;
  }
}

// No recording is seeded and the model is not run, so the answer must come from the two stored
// texts. "Tov" lines up with "Toff" and "rin" with "ring", and the parts are joined by a space.
TEST(SelectionsInProcess, HeardAcrossTwoPassages) {
  InProcess rig;
  std::string page = rig.page();
  auto a = record(0, 0, 2, "we met Tov");
  a.plain = "we met Toff";
  auto b = record(1, 2, 4, "rin at noon");
  b.audio_from_s = 2;
  b.plain = "ring at noon";
  seed(rig, page, {a, b});
  json answer = rig.json("GET", "/api/pages/" + page + "/passages/0/options?start=7&end=3&through=1");
  EXPECT_EQ(answer["heard"], "Toff ring");
  EXPECT_EQ(rig.knobs->bares.load(), 0);
}

// ---- the span helpers ----

TEST(Spans, TextTimeAndSnapping) {
  // The spaces around the break are deliberate: the first text has 12 characters with its two
  // trailing ones, and the next has 12 with its leading one. Offsets count them, but the selected
  // text is trimmed to "Tov rin".
  auto first = record(0, 1, 11, "we met Tov  ");
  first.audio_from_s = 1;
  auto next = record(1, 11, 13, " rin at noon");
  next.audio_from_s = 11;
  // A span points to the records and does not own them, so they have to outlive it. With no next
  // passage, the end is an offset in the first.
  api::Span one{&first, nullptr, 3, 6};
  EXPECT_EQ(one.text(), "met");
  EXPECT_EQ(one.first_end(), 6u);
  api::Span across{&first, &next, 7, 4};
  EXPECT_EQ(across.text(), "Tov rin");
  EXPECT_EQ(across.first_end(), 12u);
  // A start beyond the end gives an empty text rather than a length that wraps round.
  EXPECT_EQ((api::Span{&first, nullptr, 5, 2}.text()), "");

  // Linear over the passage's audio, widened by 0.35 s and kept inside it.
  auto plain = record(0, 0, 10, "0123456789");
  // The audio runs from 2 to 10 s, so character 3 falls at 2 + 3 × 0.8 = 4.4 s and character 5 at
  // 6.0 s.
  plain.audio_from_s = 2;  // 0.8 s a character
  struct Case {
    std::size_t start, end;
    std::vector<std::optional<std::string>> names;
    std::pair<double, double> want;
  };
  plain.spans["near"] = {4.0, 5.0};   // middle 4.5
  plain.spans["far"] = {8.0, 9.0};    // middle 8.5
  // Snapping replaces the estimate with the name's own span, widened by 0.1 s: 4.0 to 5.0 becomes
  // 3.9 to 5.1. The middles may be up to 1.5 s apart. Characters 5 to 7 have their middle at 6.8,
  // which is 2.3 from "near", so the estimate stands. Names with no id, no span or a span too far
  // off are passed over, and "near" is still found as the third in its list. The last row would
  // begin at 1.65 s but is held at 2.0.
  const Case cases[] = {
      {0, 10, {}, {2.0, 10.0}},
      {3, 5, {}, {4.4 - 0.35, 6.0 + 0.35}},
      // The estimate's middle is 5.2; a name whose span's middle is 0.7 away snaps.
      {3, 5, {std::nullopt, std::string("far"), std::string("near")}, {3.9, 5.1}},
      // 6.0 exactly 1.5 from "near" (middle 4.5): snaps.
      {4, 6, {std::string("near")}, {3.9, 5.1}},
      {5, 7, {std::string("near")}, {6.0 - 0.35, 7.6 + 0.35}},
      {0, 1, {std::string("missing")}, {2.0, 2.8 + 0.35}},
  };
  for (const Case& c : cases) {
    auto [from, to] = api::spot(plain, c.names, c.start, c.end);
    EXPECT_NEAR(from, c.want.first, 1e-9) << c.start << ".." << c.end;
    EXPECT_NEAR(to, c.want.second, 1e-9) << c.start << ".." << c.end;
  }
  // Each end is placed in its own passage: the start is 7 of 12 characters into the 10 s from
  // second 1, about 6.48 s after widening, and the end is 4 of 12 into the 2 s from second 11,
  // about 12.02 s.
  auto [from, to] = across.estimate({});
  EXPECT_NEAR(from, 1 + 10.0 * 7 / 12 - 0.35, 1e-9);
  EXPECT_NEAR(to, 11 + 2.0 * 4 / 12 + 0.35, 1e-9);
}

}  // namespace
}  // namespace quillfen::testing
