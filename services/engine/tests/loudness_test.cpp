#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillfen/engine/guard.hpp"
#include "quillfen/engine/voice.hpp"
#include "quillfen/engine/writer.hpp"
#include "quillfen/narration/session.hpp"

namespace quillfen {
namespace {

// A clip of whole 20 ms frames, each a constant of the given level (its RMS).
std::vector<float> frames(std::initializer_list<float> levels) {
  std::vector<float> out;
  for (float l : levels) out.insert(out.end(), 320, l);
  return out;
}

// `seconds` of a square wave whose RMS is the given dB level.
std::vector<float> at_db(double seconds, double db) {
  float a = static_cast<float>(std::pow(10.0, db / 20.0));
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < out.size(); ++i) out[i] = (i / 40) % 2 ? a : -a;
  return out;
}

TEST(Percentile, InterpolatesSortedValues) {
  const float five[] = {5, 1, 4, 2, 3};
  EXPECT_DOUBLE_EQ(session::percentile(five, 95), 4.8);
  EXPECT_DOUBLE_EQ(session::percentile(five, 50), 3.0);
  EXPECT_DOUBLE_EQ(session::percentile(five, 0), 1.0);
  EXPECT_DOUBLE_EQ(session::percentile(five, 100), 5.0);
  const float one[] = {0.25f};
  for (double q : {0.0, 37.5, 95.0, 100.0}) EXPECT_DOUBLE_EQ(session::percentile(one, q), 0.25);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float with_nan[] = {nan, 2, 1};  // a positive NaN sorts last
  EXPECT_DOUBLE_EQ(session::percentile(with_nan, 0), 1.0);
  EXPECT_DOUBLE_EQ(session::percentile(with_nan, 50), 2.0);
}

TEST(SpeechRms, Boundaries) {
  EXPECT_FLOAT_EQ(writer::speech_rms({}), 1e-6f);
  std::vector<float> short_clip(319, 0.5f);
  EXPECT_FLOAT_EQ(writer::speech_rms(short_clip), static_cast<float>(std::sqrt(0.25 + 1e-12)));
  std::vector<float> one_frame(320, 0.5f);
  EXPECT_FLOAT_EQ(writer::speech_rms(one_frame), 0.5f + 1e-9f);
  auto with_tail = one_frame;
  with_tail.insert(with_tail.end(), 319, 9.0f);  // beyond the last whole frame: ignored
  EXPECT_FLOAT_EQ(writer::speech_rms(with_tail), writer::speech_rms(one_frame));
  // Frames at or above the median level count: levels 0.1, 0.2, 0.3, 0.4 (median 0.25).
  auto four = frames({0.1f, 0.4f, 0.2f, 0.3f});
  EXPECT_NEAR(writer::speech_rms(four), std::sqrt((0.09 + 0.16) / 2), 1e-7);
  EXPECT_GT(writer::speech_rms(std::vector<float>(3200, 0.0f)), 0.0f);
}

TEST(SpeechRms, LevelMatching) {
  std::vector<float> silent(640, 0.0f);
  EXPECT_EQ(writer::level_matched(silent, 0.3f), silent);
  auto clip = frames({0.1f, 0.1f});
  auto louder = writer::level_matched(clip, 0.5f);
  EXPECT_NEAR(writer::speech_rms(louder), 0.5f, 1e-6);
  auto huge = writer::level_matched(clip, 100.0f);  // no limit on the result
  EXPECT_NEAR(huge[0], 100.0f, 1e-3);
}

TEST(QuietMeter, WarnsAfterTwelveQuietSecondsAndClearsAfterFiveLoud) {
  voice::QuietMeter m;
  auto quiet = at_db(4, -40);
  auto loud = at_db(4, -30);
  EXPECT_EQ(m.add(quiet, true), std::nullopt);
  EXPECT_EQ(m.add(quiet, false), std::nullopt);  // not speaking: nothing changes
  EXPECT_EQ(m.add(quiet, true), std::nullopt);
  EXPECT_EQ(m.add(quiet, true), std::optional<bool>(true));
  EXPECT_TRUE(m.quiet());
  EXPECT_EQ(m.add(quiet, true), std::nullopt);  // still quiet
  EXPECT_EQ(m.add(loud, true), std::nullopt);   // 4 s is not yet 5 s
  EXPECT_EQ(m.add(loud, true), std::optional<bool>(false));
  EXPECT_FALSE(m.quiet());
  EXPECT_EQ(m.add({}, true), std::nullopt);
}

TEST(QuietMeter, OneLoudPassageKeepsTheWarningAway) {
  voice::QuietMeter m;
  auto quiet = at_db(4, -40);
  m.add(quiet, true);
  m.add(at_db(4, -36), true);  // between the two thresholds: not quiet enough
  EXPECT_EQ(m.add(quiet, true), std::nullopt);
  EXPECT_EQ(m.add(quiet, true), std::nullopt);   // the -36 dB passage is still within 12 s
  EXPECT_EQ(m.add(quiet, true), std::optional<bool>(true));
}

TEST(Floor, LowerTenthByRank) {
  EXPECT_EQ(voice::floor(std::vector<float>(319, 1.0f)), 0.0);
  auto ten = frames({0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.05f});
  EXPECT_NEAR(voice::floor(ten), 0.05, 1e-7);
  auto eleven = ten;
  auto extra = frames({0.95f});
  eleven.insert(eleven.end(), extra.begin(), extra.end());
  EXPECT_NEAR(voice::floor(eleven), 0.1, 1e-7);
}

}  // namespace
}  // namespace quillfen
