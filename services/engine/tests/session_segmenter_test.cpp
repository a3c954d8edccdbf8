#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <cstdlib>

#include "quillfen/base/json.hpp"
#include "quillfen/narration/session.hpp"
#include "quillfen/store/audio.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_fakes.hpp"

namespace quillfen::session {
namespace {

using testing::Bursts;

// Pushes the audio in frames of `frame` samples and collects every window.
std::vector<Window> push_all(Segmenter& seg, std::span<const float> audio, size_t frame) {
  std::vector<Window> out;
  for (size_t at = 0; at < audio.size(); at += frame) {
    auto cut = seg.push(audio.subspan(at, std::min(frame, audio.size() - at)));
    for (auto& w : cut) out.push_back(std::move(w));
  }
  return out;
}

TEST(Smooth5, LeavesOutTermsOutsideTheRange) {
  std::vector<float> e = {1, 2, 3, 4, 5, 6};
  auto s = smooth5(e, 4);  // only e[0..3] take part
  ASSERT_EQ(s.size(), 4u);
  EXPECT_DOUBLE_EQ(s[0], 0.2 * 3 + 0.2 * 2 + 0.2 * 1);
  EXPECT_DOUBLE_EQ(s[1], 0.2 * 4 + 0.2 * 3 + 0.2 * 2 + 0.2 * 1);
  EXPECT_DOUBLE_EQ(s[3], 0.2 * 4 + 0.2 * 3 + 0.2 * 2);  // e[4], e[5] are past n
}

TEST(Segmenter, SilenceBelowTheFloorIsDroppedToATail) {
  Segmenter seg(3.0);
  auto quiet = Bursts().noise(3.0, 0.001).samples;  // frame RMS far below 0.002
  std::vector<Window> windows;
  size_t pushed = 0;
  for (size_t at = 0; at < quiet.size(); at += 1024) {
    auto w = seg.push(std::span(quiet).subspan(at, 1024));
    windows.insert(windows.end(), w.begin(), w.end());
    pushed += 1024;
    if (pushed > silent_limit) break;
  }
  EXPECT_TRUE(windows.empty());
  EXPECT_EQ(seg.buffered(), silent_tail);
  EXPECT_DOUBLE_EQ(seg.clock_s(), 3.0 + static_cast<double>(pushed - silent_tail) / 16000.0);
  EXPECT_DOUBLE_EQ(seg.from_s(), 3.0);
  EXPECT_EQ(seg.count(), 0u);
}

TEST(Segmenter, LeadingSilenceKeepsAFifthOfASecond) {
  Segmenter seg(10.0);
  auto a = Bursts().silence(1.0).tone(2.0).silence(1.2).samples;
  auto windows = push_all(seg, a, a.size());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_DOUBLE_EQ(windows[0].clock_s, 10.0 + 0.8);
  EXPECT_DOUBLE_EQ(windows[0].from_s, 10.0);
  // The window's audio starts 0.2 s before the speech.
  EXPECT_EQ(windows[0].audio[grid_samples - 1], 0.0f);
  EXPECT_NE(windows[0].audio[grid_samples + 1], 0.0f);
}

TEST(Segmenter, ShortSpeechNeedsASecondOfSilence) {
  Segmenter seg;
  auto a = Bursts().tone(2.0).silence(1.2).samples;
  std::vector<Window> windows;
  size_t at_cut = 0;
  for (size_t at = 0; at < a.size(); at += frame_samples) {
    auto w = seg.push(std::span(a).subspan(at, frame_samples));
    if (!w.empty() && windows.empty()) at_cut = at + frame_samples;
    windows.insert(windows.end(), w.begin(), w.end());
    if (at + frame_samples == 40000) {
      EXPECT_TRUE(windows.empty()) << "cut after only 0.5 s of silence";
    }
  }
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(at_cut, 48000u);  // 2 s of speech + 1.0 s of silence
  const Window& w = windows[0];
  // Last speech frame 99 starts at 1.98 s; the cut is the grid point at or before frame 117.
  EXPECT_DOUBLE_EQ(w.end_s, 2.2);
  EXPECT_DOUBLE_EQ(w.speech_end_s, 2.0);
  EXPECT_GE(w.end_s - 1.98, 0.18);
  EXPECT_LE(w.end_s - 1.98, 0.36);
  EXPECT_TRUE(w.at_pause);
  EXPECT_EQ(w.audio.size(), 35200u);
  EXPECT_DOUBLE_EQ(seg.from_s(), 2.2);
}

TEST(Segmenter, LongSpeechCutsAfterAShortPause) {
  Segmenter seg;
  auto a = Bursts().tone(5.0).silence(0.5).samples;
  std::vector<Window> windows;
  size_t frames_at_cut = 0;
  for (size_t at = 0; at < a.size(); at += frame_samples) {
    auto w = seg.push(std::span(a).subspan(at, frame_samples));
    if (!w.empty()) frames_at_cut = (at + frame_samples) / frame_samples;
    windows.insert(windows.end(), w.begin(), w.end());
    if (!windows.empty()) break;
  }
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(frames_at_cut, 272u);  // the last 22 frames (0.44 s) silent
  EXPECT_NEAR(windows[0].end_s, 5.2, 1e-9);
  EXPECT_TRUE(windows[0].at_pause);
}

TEST(Segmenter, ContinuousSpeechIsCutAtTheQuietestPointAtEightSeconds) {
  struct Case {
    const char* name;
    std::optional<double> dip_s;  // a 0.1 s drop of the level in the running speech
    double end_s;
    double speech_end_s;
  };
  const Case cases[] = {
      {"even speech takes the earliest point", std::nullopt, 5.0, 5.0},
      {"a dip at 6.4 s", 6.36, 6.4, 6.36},
      {"a dip past the last point", 7.96, 5.0, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bursts b;
    if (c.dip_s) {
      b.tone(*c.dip_s).silence(0.1).tone(9.0 - *c.dip_s - 0.1);
    } else {
      b.tone(9.0);
    }
    Segmenter seg;
    std::vector<Window> windows;
    size_t pushed = 0;
    for (size_t at = 0; at < b.samples.size() && windows.empty(); at += 1024) {
      auto w = seg.push(std::span(b.samples).subspan(at, 1024));
      pushed = at + 1024;
      windows.insert(windows.end(), w.begin(), w.end());
    }
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(pushed, 128000u);
    EXPECT_NEAR(windows[0].end_s, c.end_s, 1e-9);
    EXPECT_NEAR(windows[0].speech_end_s, c.speech_end_s, 1e-9);
    EXPECT_FALSE(windows[0].at_pause);
    EXPECT_LT(seg.buffered(), buffer_limit);
  }
}

TEST(Segmenter, FlushNeedsTenSpeechFrames) {
  Segmenter seg;
  auto first = Bursts().tone(2.0).silence(1.2).samples;
  auto windows = push_all(seg, first, 1024);
  ASSERT_EQ(windows.size(), 1u);
  double end = windows[0].end_s;
  // Nine speech frames: nothing at the flush, the buffer is emptied and the clock moves on.
  seg.push(Bursts().silence(0.3).tone(0.18).silence(0.1).samples);
  double until = seg.until_s();
  EXPECT_FALSE(seg.flush());
  EXPECT_EQ(seg.buffered(), 0u);
  EXPECT_DOUBLE_EQ(seg.clock_s(), until);
  EXPECT_DOUBLE_EQ(seg.from_s(), end);
  // The following window's text starts where the previous window ended.
  seg.push(Bursts().tone(1.0).samples);
  auto w = seg.flush();
  ASSERT_TRUE(w);
  EXPECT_DOUBLE_EQ(w->from_s, end);
  EXPECT_DOUBLE_EQ(w->clock_s, until);
  EXPECT_TRUE(w->at_pause);
  EXPECT_EQ(w->index, 1);
  // Ten speech frames are enough.
  seg.push(Bursts().tone(0.2).samples);
  EXPECT_TRUE(seg.flush());
  // An empty buffer gives nothing.
  EXPECT_FALSE(seg.flush());
}

TEST(Segmenter, ThresholdFollowsTheDecayingPeakDownToTheFloor) {
  Segmenter seg;
  push_all(seg, Bursts().tone(1.0, 0.3).silence(1.2).samples, 1024);
  double loud = seg.peak();
  EXPECT_NEAR(loud, 0.3 / std::numbers::sqrt2, 0.003);
  // Right after loud speech, a voice at 1/20 of its level is below the threshold.
  auto quiet = Bursts().tone(1.0, 0.3 / 20).samples;
  {
    Segmenter copy = seg;
    copy.push(quiet);
    const auto& flags = copy.speech();
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 0);
  }
  // 60 s of silence later the reference has halved twice; the same voice is speech.
  push_all(seg, Bursts().silence(60.0).samples, 16000);
  double expected = loud / 4;
  EXPECT_NEAR(seg.peak(), expected, expected * 1e-9);
  seg.push(quiet);
  const auto& flags = seg.speech();
  EXPECT_GT(std::count(flags.begin(), flags.end(), true), 40);
  // Below 0.002 nothing is ever speech, however far the peak decays.
  Segmenter faint;
  push_all(faint, Bursts().silence(600.0).samples, 16000);
  faint.push(Bursts().tone(1.0, 0.0025).samples);  // frame RMS about 0.0018
  const auto& none = faint.speech();
  EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
}

TEST(Segmenter, CutEarlyNeedsMoreThanFiveSeconds) {
  Segmenter seg;
  seg.push(Bursts().tone(5.10).samples);
  EXPECT_FALSE(seg.cut_early());
  seg.push(Bursts().tone(0.02).samples);
  auto w = seg.cut_early();
  ASSERT_TRUE(w);
  EXPECT_DOUBLE_EQ(w->end_s, 5.0);
  EXPECT_FALSE(w->at_pause);
  EXPECT_EQ(seg.buffered(), 81920u - 80000u);
  // Quiet audio gives nothing.
  Segmenter silent;
  silent.push(Bursts().noise(6.0, 0.0005).samples);
  EXPECT_FALSE(silent.cut_early());
}

TEST(Segmenter, IndexesCountEveryRule) {
  Segmenter seg;
  std::vector<Window> all;
  auto add = [&](std::vector<Window> w) { all.insert(all.end(), w.begin(), w.end()); };
  add(push_all(seg, Bursts().tone(9.0).samples, 1024));       // forced
  add(push_all(seg, Bursts().silence(1.2).samples, 1024));    // pause
  add(push_all(seg, Bursts().tone(5.3).samples, 1024));
  if (auto w = seg.cut_early()) all.push_back(*w);            // early
  seg.push(Bursts().tone(1.0).samples);
  if (auto w = seg.flush()) all.push_back(*w);                // flush
  ASSERT_GE(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].index, static_cast<int64_t>(i));
}

// Random bursts in random frame sizes: the windows tile the page's time line, each window's
// audio is the audio received at its place, and every sample is in a window, dropped or
// still buffered.
TEST(Segmenter, WindowsTileTheAudioOverRandomBursts) {
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Bursts b;
    std::uniform_real_distribution<double> len(0.05, 3.0), amp(0.01, 0.5);
    std::bernoulli_distribution speak(0.6);
    while (b.seconds() < 60) {
      if (speak(rng)) b.tone(len(rng), amp(rng), 100 + 50 * (round % 5));
      else b.noise(len(rng), 0.0004);
    }
    double start = round * 1.5;
    Segmenter seg(start);
    std::vector<Window> windows;
    std::uniform_int_distribution<size_t> frame(1, 5000);
    for (size_t at = 0; at < b.samples.size();) {
      size_t n = std::min(frame(rng), b.samples.size() - at);
      auto w = seg.push(std::span(b.samples).subspan(at, n));
      windows.insert(windows.end(), w.begin(), w.end());
      at += n;
      ASSERT_LT(seg.buffered(), buffer_limit);
    }
    double until = seg.until_s();
    if (auto w = seg.flush()) windows.push_back(*w);
    ASSERT_FALSE(windows.empty());
    double from = start;
    size_t in_windows = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
      const auto& w = windows[i];
      EXPECT_EQ(w.index, static_cast<int64_t>(i));
      EXPECT_DOUBLE_EQ(w.from_s, from);
      EXPECT_LE(w.from_s, w.clock_s);
      EXPECT_NEAR(w.end_s, w.clock_s + static_cast<double>(w.audio.size()) / 16000.0, 1e-9);
      EXPECT_LE(w.clock_s, w.speech_end_s);
      EXPECT_LE(w.speech_end_s, w.end_s + 1e-9);
      EXPECT_LE(w.audio.size(), buffer_limit);
      auto offset = static_cast<size_t>(std::llround((w.clock_s - start) * 16000.0));
      ASSERT_LE(offset + w.audio.size(), b.samples.size());
      EXPECT_TRUE(std::equal(w.audio.begin(), w.audio.end(), b.samples.begin() + offset));
      from = w.end_s;
      in_windows += w.audio.size();
    }
    EXPECT_LE(in_windows, b.samples.size());
    EXPECT_NEAR(seg.clock_s(), start + static_cast<double>(b.samples.size()) / 16000.0, 1e-6);
    EXPECT_NEAR(until, seg.clock_s(), 1e-6);
  }
}

// The cuts depend on the client's frame size: a silent buffer is cut back when a push takes
// it past 2 s, so the kept tail and every later time shift with the frame size.
TEST(Segmenter, FrameSizeMovesTheSilenceDrop) {
  auto a = Bursts().silence(2.5).tone(2.0).silence(1.2).samples;
  Segmenter by1024, by320;
  auto w1024 = push_all(by1024, a, 1024);
  auto w320 = push_all(by320, a, 320);
  ASSERT_EQ(w1024.size(), 1u);
  ASSERT_EQ(w320.size(), 1u);
  // 32768 samples before the first drop with 1024-sample frames, 32320 with 320.
  EXPECT_NE(w1024[0].clock_s, w320[0].clock_s);
  EXPECT_NEAR(w320[0].clock_s, 2.3, 1e-9);
  EXPECT_GT(w1024[0].clock_s, 2.3 - 0.02);
  EXPECT_LT(w1024[0].clock_s, 2.3);
}

// Spoken sentences with known pauses: every window cut at a pause ends inside a pause, and
// the windows are those recorded in the golden file.
TEST(Segmenter, SpokenFixtureGivesTheGoldenWindows) {
  std::filesystem::path dir = std::filesystem::path(QF_TEST_FIXTURES) / "session";
  auto samples = audio::read_wav(dir / "normal.wav");
  ASSERT_TRUE(samples) << samples.error().message();
  auto pauses = nlohmann::json::parse(quillfen::testing::slurp(dir / "normal_pauses.json"));
  Segmenter seg;
  auto windows = push_all(seg, *samples, 1024);
  if (auto w = seg.flush()) windows.push_back(*w);
  if (std::getenv("QF_WRITE_GOLDEN")) {
    nlohmann::ordered_json out = {{"windows", nlohmann::ordered_json::array()}};
    for (const auto& w : windows)
      out["windows"].push_back({{"clock_s", w.clock_s}, {"end_s", w.end_s}, {"at_pause", w.at_pause}});
    quillfen::testing::spit(dir / "normal_windows.json", out.dump(1) + "\n");
  }
  auto golden = nlohmann::json::parse(quillfen::testing::slurp(dir / "normal_windows.json"));
  ASSERT_EQ(windows.size(), golden["windows"].size());
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto& g = golden["windows"][i];
    EXPECT_NEAR(windows[i].clock_s, g["clock_s"].get<double>(), 1e-6) << i;
    EXPECT_NEAR(windows[i].end_s, g["end_s"].get<double>(), 1e-6) << i;
    EXPECT_EQ(windows[i].at_pause, g["at_pause"].get<bool>()) << i;
  }
  // The pauses the fixture script put between its sentences.
  for (const auto& w : windows) {
    if (!w.at_pause || &w == &windows.back()) continue;
    bool in_pause = false;
    for (const auto& p : pauses["pauses"]) {
      double from = p[0].get<double>(), to = p[1].get<double>();
      in_pause = in_pause || (w.end_s >= from - 0.05 && w.end_s <= to + 0.05);
    }
    EXPECT_TRUE(in_pause) << "window ending at " << w.end_s << " s cuts into speech";
  }
}

}  // namespace
}  // namespace quillfen::session
