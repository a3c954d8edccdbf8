// Learning a corrected clip: the judgement of a clip, and what a correction to an entry learns,
// skips or replaces, in process with the engine's locate answer set by the test.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillfen/store/audio.hpp"
#include "quillfen/web/api.hpp"
#include "support/api_rig.hpp"

namespace quillfen::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Covers both outcomes of the judgement: a reason to skip the clip, or a quality. The length limit
// is inclusive: 0.29 s is short while 0.3 s gets a quality. A clip is quiet in two ways: at -56 dB
// although its floor lies 144 dB lower, or at -40 dB because the floor is only 4 dB below it.
TEST(Judge, LengthLoudnessAndQuality) {
  using api::undo::Skipped;
  struct Case {
    double seconds, level, floor;
    bool located;
    double score;
    std::variant<double, Skipped> want;
  };
  // The expected qualities are products. A located clip counts 0.5 + score / 2, so 0.8 gives 0.9;
  // one that is not located counts 0.6 whatever its score. At 0.35 s the length counts 0.6, and
  // 0.6 * 0.9 = 0.54; at 4 s it counts 0.5, giving 0.45. For -45 dB over a floor of -57 dB the gap
  // of 12 gives (12 - 6) / 24 = 0.25 and the level 10 / 20 = 0.5, so 0.125.
  const Case cases[] = {
      {0.29, -20, -80, true, 0.9, Skipped::short_},
      {0.3, -20, -80, false, 0, 0.6 * 0.6},
      {1.0, -56, -200, true, 0.9, Skipped::quiet},
      {1.0, -40, -44, true, 0.9, Skipped::quiet},
      {1.0, -25, -55, true, 0.8, 0.9},
      {4.0, -25, -55, true, 0.8, 0.45},
      {0.35, -25, -55, true, 0.8, 0.54},
      {1.0, -25, -55, false, 0.8, 0.6},
      {1.0, -45, -57, true, 1.0, (12.0 - 6) / 24 * (10.0 / 20)},
      {2.5, -54.5, -100, true, 0, 0.05 * 0.5},
      {8.0, -10, -80, false, 0, 0.3 * 0.6},
  };
  for (const Case& c : cases) {
    auto got = api::judge(c.seconds, c.level, c.floor, c.located, c.score);
    // Must stop the test on a mismatch, since std::get below throws when the variant holds the
    // other alternative.
    ASSERT_EQ(got.index(), c.want.index()) << c.seconds << " s at " << c.level << " dB";
    if (const auto* q = std::get_if<double>(&c.want)) {
      EXPECT_NEAR(std::get<double>(got), *q, 1e-12) << c.seconds << " s at " << c.level << " dB";
    } else {
      EXPECT_EQ(std::get<Skipped>(got), std::get<Skipped>(c.want)) << c.seconds;
    }
  }
}

// A sample the entry holds before the correction arrives. Its place in the vector becomes its
// sample number.
struct Held {
  models::Source source;
  std::optional<double> quality;
};

TEST(LearnInProcess, WhatACorrectionLearns) {
  using Skipped = std::optional<std::string>;
  // One recording and four corrections leave no room for a fifth correction. The located clip of
  // the table scores 0.5 + 0.9 / 2 = 0.95, just under the weakest here, 0.96.
  const std::vector<Held> full_and_better = {{models::Source::recorded, std::nullopt},
                                             {models::Source::correction, 0.96},
                                             {models::Source::correction, 0.97},
                                             {models::Source::correction, 0.98},
                                             {models::Source::correction, 0.99}};
  std::vector<Held> full_and_weaker = full_and_better;
  // Number 3 falls to 0.94, just under the new clip's 0.95, so it is the one to be replaced.
  full_and_weaker[3].quality = 0.94;
  // Sample 0 has the lowest quality of all but must stay, even though it is itself a correction.
  // The other four tie at 0.9, and the lowest number among them, 1, goes.
  const std::vector<Held> first_is_a_correction = {{models::Source::correction, 0.1},
                                                   {models::Source::correction, 0.9},
                                                   {models::Source::correction, 0.9},
                                                   {models::Source::correction, 0.9},
                                                   {models::Source::correction, 0.9}};
  // Three corrections beside the recording: there is room for one more, so nothing is dropped
  // although each held correction is far weaker than the new clip.
  const std::vector<Held> three = {{models::Source::recorded, std::nullopt},
                                   {models::Source::correction, 0.1},
                                   {models::Source::correction, 0.1},
                                   {models::Source::correction, 0.1}};
  struct Case {
    std::string what;
    std::optional<engine::Located> located;
    std::vector<Held> held;
    bool twice = false;
    Skipped skipped{};
    std::optional<unsigned> sample{};
    std::optional<unsigned> dropped{};
    std::optional<double> quality{};
    std::optional<std::pair<double, double>> cut{};
  };
  // A located span is widened by 0.08 s at each end: 1.0 to 2.0 becomes 0.92 to 2.08, and 0.02 to
  // 3.98 is clamped to the passage, 0 to 4. Below a score of 0.5 the place is estimated from the
  // text: characters 7 to 14 of 20 over 4 s are 1.4 to 2.8 s, widened by 0.35 s to 1.05 and 3.15,
  // at the quality of a clip not located, 0.6.
  const Case cases[] = {
      {"located", engine::Located{1.0, 2.0, 0.9}, {}, false, {}, 0, {}, 0.95, std::pair{0.92, 2.08}},
      {"located at 0.5", engine::Located{1.0, 2.0, 0.5}, {}, false, {}, 0, {}, 0.75, std::pair{0.92, 2.08}},
      {"below 0.5 the estimate", engine::Located{1.0, 2.0, 0.49}, {}, false, {}, 0, {}, 0.6, std::pair{1.05, 3.15}},
      {"no span: the estimate", std::nullopt, {}, false, {}, 0, {}, 0.6, std::pair{1.05, 3.15}},
      {"kept inside the passage", engine::Located{0.02, 3.98, 0.9}, {}, false, {}, 0, {}, std::nullopt, std::pair{0.0, 4.0}},
      {"short", engine::Located{1.0, 1.1, 0.9}, {}, false, "short"},
      {"quiet", engine::Located{2.8, 3.8, 0.9}, {}, false, "quiet"},
      {"the same stretch again", engine::Located{1.0, 2.0, 0.9}, {}, true, "same"},
      {"weaker than the weakest", engine::Located{1.0, 2.0, 0.9}, full_and_better, false, "weaker"},
      {"room below four", engine::Located{1.0, 2.0, 0.9}, three, false, {}, 4, {}},
      {"replaces the weakest", engine::Located{1.0, 2.0, 0.9}, full_and_weaker, false, {}, 5, 3, 0.95},
      {"never the first recording", engine::Located{1.0, 2.0, 0.9}, first_is_a_correction, false, {}, 5, 1},
  };
  // One rig serves all the cases; each case makes its own entry and page, so sample numbers and
  // spans do not carry over.
  InProcess rig;
  for (const Case& c : cases) {
    rig.knobs->located = c.located;
    Form f = form({{"written", std::nullopt, "Quillan"}});
    const std::string target =
        json::parse(rig.call("POST", "/api/lexicon", f.body, {{"Content-Type", f.content_type}}).body)["id"];
    {
      // The inner scope ends the lock before the requests below, which work on the same lexicon.
      auto lock = core::lock(rig.core->lexicon_mutex);
      for (std::uint32_t n = 0; n < c.held.size(); ++n) {
        std::vector<float> clip(4800, 0.1f);
        auto s = store::Lexicon::sample(n, clip.size(), "heard", c.held[n].source, c.held[n].quality, std::nullopt);
        ASSERT_TRUE(rig.core->lexicon.add_sample(target, clip, s));
      }
    }
    std::string page = rig.page();
    spoken_audio(rig, page, 3);
    seed(rig, page, {record(0, 0, 4, "we met qwillan there"), record(1, 4, 4, "")});
    // Characters 7 to 14 of the passage are "qwillan"; correcting them to the entry is what offers
    // the clip for learning.
    const std::string body = json({{"start", 7}, {"end", 14}, {"verdict", "wrong"}, {"corrected_to", target}}).dump();
    Reply r = rig.call("POST", "/api/pages/" + page + "/passages/0/names", body);
    if (c.twice) {
      // The same words over the same stretch of the recording, marked again.
      seed(rig, page, {record(0, 0, 4, "we met qwillan there"), record(1, 4, 4, "")});
      r = rig.call("POST", "/api/pages/" + page + "/passages/0/names", body);
    }
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    json fix = json::parse(r.body);
    json taught = fix["taught"];
    EXPECT_EQ(taught["entry_id"], target) << c.what;
    EXPECT_EQ(taught["skipped"], c.skipped ? json(*c.skipped) : json(nullptr)) << c.what;
    EXPECT_EQ(taught["sample"], c.sample ? json(*c.sample) : json(nullptr)) << c.what;
    EXPECT_EQ(taught["dropped"], c.dropped ? json(*c.dropped) : json(nullptr)) << c.what;
    // Skipped or not, the entry's spelling is written over the selection.
    EXPECT_EQ(fix["passages"][0]["text"], "we met Quillan there") << c.what;
    models::Entry entry = *rig.core->lexicon.get(target).value();
    if (c.dropped) {
      EXPECT_FALSE(fs::exists(rig.data() / "lexicon" / target / (std::to_string(*c.dropped) + ".wav"))) << c.what;
      // One came and one went, so the count is what it was before the correction.
      EXPECT_EQ(entry.samples.size(), c.held.size()) << c.what;
    }
    if (!c.sample) {
      // In the repeated case the first marking did learn its clip, so there is one sample more
      // than was held; the second adds none.
      EXPECT_EQ(entry.samples.size(), c.held.size() + (c.twice ? 1 : 0)) << c.what;
      // A skipped clip also leaves no span for the entry in the stored passage.
      EXPECT_FALSE(stored(rig, page)[0].spans.contains(target)) << c.what;
      continue;
    }
    const models::Sample& learned = entry.samples.back();
    EXPECT_EQ(learned.n, *c.sample) << c.what;
    EXPECT_EQ(learned.source, models::Source::correction) << c.what;
    ASSERT_TRUE(learned.cut) << c.what;
    EXPECT_EQ(learned.cut->page_id, page);
    if (c.quality) {
      EXPECT_EQ(learned.quality, c.quality) << c.what;
    }
    if (c.cut) {
      EXPECT_EQ(learned.cut->start_s, c.cut->first) << c.what;
      EXPECT_EQ(learned.cut->end_s, c.cut->second) << c.what;
      // The passage remembers the same stretch that the sample's cut names.
      EXPECT_EQ(stored(rig, page)[0].spans.at(target), *c.cut) << c.what;
    }
    EXPECT_TRUE(fs::exists(rig.data() / "lexicon" / target / (std::to_string(*c.sample) + ".wav"))) << c.what;
  }
}

// The new sample is stored before the weakest goes: when storing it fails, the weakest stays.
TEST(LearnInProcess, AFailedLearningKeepsTheWeakestRecording) {
  // The entry is full, with sample 0 and four corrections at 0.1, so a clip of quality 0.95 would
  // push out number 1, the lowest of the tied ones.
  InProcess rig;
  rig.knobs->located = engine::Located{1.0, 2.0, 0.9};
  Form f = form({{"written", std::nullopt, "Quillan"}});
  const std::string target =
      json::parse(rig.call("POST", "/api/lexicon", f.body, {{"Content-Type", f.content_type}}).body)["id"];
  {
    auto lock = core::lock(rig.core->lexicon_mutex);
    for (std::uint32_t n = 0; n < 5; ++n) {
      std::vector<float> clip(4800, 0.1f);
      auto s = store::Lexicon::sample(n, clip.size(), "heard", n ? models::Source::correction : models::Source::recorded,
                                      0.1, std::nullopt);
      ASSERT_TRUE(rig.core->lexicon.add_sample(target, clip, s));
    }
  }
  // The bytes are taken before the failing call, so the check below sees a rewritten file as well
  // as a missing one.
  const std::string weakest = slurp(rig.data() / "lexicon" / target / "1.wav");
  std::string page = rig.page();
  spoken_audio(rig, page, 3);
  seed(rig, page, {record(0, 0, 4, "we met qwillan there")});
  // Set only now, after the setup, so that the failure strikes the learning of the new clip.
  rig.knobs->enroll_fails = "the spotter could not learn it";
  Reply r = rig.call("POST", "/api/pages/" + page + "/passages/0/names",
                     json({{"start", 7}, {"end", 14}, {"verdict", "wrong"}, {"corrected_to", target}}).dump());
  EXPECT_EQ(r.status, 500);
  models::Entry entry = *rig.core->lexicon.get(target).value();
  ASSERT_EQ(entry.samples.size(), 5u);
  EXPECT_EQ(entry.samples[1].n, 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print the bytes of two WAV files.
  EXPECT_TRUE(slurp(rig.data() / "lexicon" / target / "1.wav") == weakest);
  EXPECT_FALSE(fs::exists(rig.data() / "lexicon" / target / "5.wav"));
  // The engine must not have been told to forget the weakest either, or it would no longer match
  // the samples on disk.
  EXPECT_TRUE(rig.knobs->forgotten.empty());
  EXPECT_EQ(stored(rig, page)[0].passage.text, "we met qwillan there") << "a failed mark stores no passage";
}

}  // namespace
}  // namespace quillfen::testing
