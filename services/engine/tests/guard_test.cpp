/*
 * Checks how much speech a clip is judged to hold, how closely a text agrees with a term's spoken
 * forms, and when a term written in the text is flagged for lack of support. The clips are made up
 * as 320-sample frames of 20 ms and the hits are built by hand, so a case states its evidence
 * directly: the two texts, the WavLM score, the heard forms and the length of the speech. The
 * flagging test draws on the ideas of the other two, since a long clip or a close enough spelling
 * in the plain text clears a hit.
 */
#include <gtest/gtest.h>

#include "quillfen/engine/guard.hpp"

namespace quillfen::guard {
namespace {

// 50 frames of 20 ms: loud (0.3) in frames [from, to), silent elsewhere.
std::vector<float> burst(size_t from, size_t to, size_t frames = 50) {
  std::vector<float> a(frames * 320, 0.0f);
  // Flipping the sign at each sample keeps the mean at zero while both the peak and the RMS of a
  // loud frame are 0.3.
  for (size_t i = from * 320; i < to * 320; ++i) a[i] = (i % 2) ? 0.3f : -0.3f;
  return a;
}

// Builds a hit from a written form: "x" gives the id "e_x", and its heard forms become samples
// "e_x_0", "e_x_1" and so on. An empty wavlm stands for a hit with no WavLM score.
engine::Hit hit(std::string written, std::optional<double> wavlm, std::vector<std::string> heard = {}) {
  engine::Hit h;
  // The id is made first, because the next line moves the text away.
  h.term.id = "e_" + written;
  h.term.written = std::move(written);
  for (size_t i = 0; i < heard.size(); ++i) h.term.samples.push_back({h.term.id + "_" + std::to_string(i), {}, heard[i]});
  h.wavlm = wavlm;
  return h;
}

TEST(Guard, SpeechSeconds) {
  // One sample short of a 320-sample frame, so however loud it is there is no whole frame to
  // count.
  EXPECT_EQ(speech_s(std::vector<float>(319, 0.5f)), 0.0);
  EXPECT_EQ(speech_s(std::vector<float>(16000, 0.0f)), 0.0);
  EXPECT_EQ(speech_s(std::vector<float>(16000, 0.0015f)), 0.0);  // every frame under 0.002
  // Frames 10 to 39 are 30 frames, and 30 * 0.02 s is 0.6 s.
  EXPECT_DOUBLE_EQ(speech_s(burst(10, 40)), 0.6);
  // Quiet frames between two bursts count.
  auto two = burst(5, 10);
  auto later = burst(30, 35);
  // The bursts do not overlap, so adding them joins them. Speech runs from frame 5 to frame 34,
  // which is 30 frames or 0.6 s; the loud frames by themselves would be 10, or 0.2 s.
  for (size_t i = 0; i < two.size(); ++i) two[i] += later[i];
  EXPECT_DOUBLE_EQ(speech_s(two), 0.6);
}

TEST(Guard, Agreement) {
  EXPECT_EQ(agreement("", {"Tovrin"}), 0.0);
  EXPECT_EQ(agreement("we met tovrin", {}), 0.0);
  EXPECT_DOUBLE_EQ(agreement("we met Tovrin at noon", {"tovrin"}), 1.0);
  EXPECT_DOUBLE_EQ(agreement("we met Tov rin", {"Tovrin"}), 1.0);  // a two-word window
  // Unrelated words can still share letters, so the score is bounded here rather than expected to
  // be zero.
  EXPECT_LT(agreement("the weather was fine", {"Tovrin"}), 0.55);
  EXPECT_EQ(agreement("we met", {"", "!!"}), 0.0);  // empty letter forms are skipped
}

TEST(Guard, Unverified) {
  auto short_clip = burst(10, 40);   // 0.6 s of speech
  auto long_clip = burst(0, 60, 60); // 1.2 s of speech
  struct Case {
    const char* what;
    std::string text, plain;
    engine::Hit hit;
    std::vector<float> audio;
    bool flagged;
  };
  // The first row is the flagged baseline, and the later ones vary the evidence around it. The
  // score limit is inclusive: -0.48 clears the hit and -0.49 does not.
  const Case cases[] = {
      {"written, nothing like it, no WavLM", "we met Tovrin", "we met the vendor", hit("Tovrin", std::nullopt), short_clip, true},
      {"WavLM at -0.48 vouches", "we met Tovrin", "we met the vendor", hit("Tovrin", -0.48), short_clip, false},
      {"WavLM below -0.48", "we met Tovrin", "we met the vendor", hit("Tovrin", -0.49), short_clip, true},
      {"also in the plain text", "we met Tovrin", "we met tovrin", hit("Tovrin", -1.5), short_clip, false},
      {"not written", "we met someone", "we met the vendor", hit("Tovrin", std::nullopt), short_clip, false},
      {"part of a word is not written", "we met Tovrinson", "we met him", hit("Tovrin", std::nullopt), short_clip, false},
      {"plain spelled alike", "we met Tovrin", "we met Tovrinn", hit("Tovrin", std::nullopt), short_clip, false},
      {"heard form alike", "we met Tovrin", "we met dove rain", hit("Tovrin", std::nullopt, {"dove rain"}), short_clip, false},
      {"empty plain text", "Tovrin", "", hit("Tovrin", std::nullopt), short_clip, true},
      {"long utterance", "we met Tovrin", "we met the vendor", hit("Tovrin", std::nullopt), long_clip, false},
  };
  for (const auto& c : cases) {
    auto got = unverified(c.text, c.plain, {c.hit}, c.audio);
    EXPECT_EQ(got.has_value(), c.flagged) << c.what;
    if (got) {
      EXPECT_EQ(got->term.id, c.hit.term.id) << c.what;
    }
  }
  // Without hits there is nothing to flag, even though the plain text is empty.
  EXPECT_FALSE(unverified("we met Tovrin", "", {}, short_clip));
  // The first flagged hit in order is answered.
  auto first = unverified("Ola met Tovrin", "", {hit("Tovrin", std::nullopt), hit("Ola", std::nullopt)}, short_clip);
  ASSERT_TRUE(first);
  // Both names stand in the text without support, so the order of the hits decides, not the order
  // of the words, where the other name comes first.
  EXPECT_EQ(first->term.written, "Tovrin");
}

}  // namespace
}  // namespace quillfen::guard
