/*
 * Turns 16 kHz audio into levels, for a quiet state that flips at two different thresholds and for
 * a clip's noise floor; the window is history, so passages must be added in spoken order.
 */
#include "quillfen/engine/voice.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <vector>

#include "quillfen/engine/writer.hpp"

namespace quillfen::voice {

std::optional<bool> QuietMeter::add(std::span<const float> audio, bool speaking) {
  if (!speaking || audio.empty()) return std::nullopt;
  double level = 20.0 * std::log10(std::max(static_cast<double>(writer::speech_rms(audio)), 1e-9));
  window_.emplace_back(static_cast<double>(audio.size()) / 16000.0, level);
  // Keep just enough recent speech to cover 12 seconds.
  auto later_seconds = [&] {
    double sum = 0;
    // Entry 0 is left out, so the oldest goes only once the rest cover 12 s: 5, 4, 4, 4 becomes 4,
    // 4, 4.
    for (size_t i = 1; i < window_.size(); ++i) sum += window_[i].first;
    return sum;
  };
  while (window_.size() > 1 && later_seconds() >= 12.0) window_.pop_front();

  // Walks back from the newest entry until `span` seconds are covered; each entry on the
  // way must pass `ok`.
  auto recent_all = [&](double span, auto ok) {
    double sum = 0;
    for (auto it = window_.rbegin(); it != window_.rend(); ++it) {
      if (!ok(it->second)) return false;
      sum += it->first;
      if (sum >= span) return true;
    }
    return false;
  };
  // A level from -38 up to just under -34 dB flips neither state, so a voice hovering near one
  // threshold does not toggle the warning.
  if (quiet_) {
    if (!recent_all(5.0, [](double db) { return db >= -34.0; })) return std::nullopt;
    quiet_ = false;
    return false;
  }
  if (!recent_all(12.0, [](double db) { return db < -38.0; })) return std::nullopt;
  quiet_ = true;
  return true;
}

double floor(std::span<const float> audio) {
  constexpr size_t frame = 320;
  if (audio.size() < frame) return 0.0;
  std::vector<float> levels;
  for (size_t at = 0; at + frame <= audio.size(); at += frame) {
    float sum = 0;
    for (size_t i = at; i < at + frame; ++i) sum += audio[i] * audio[i];
    levels.push_back(std::sqrt(sum / static_cast<float>(frame)));
  }
  std::sort(levels.begin(), levels.end(), [](float a, float b) { return std::strong_order(a, b) < 0; });
  // 50 frames give index 4, the fifth quietest.
  return levels[(levels.size() - 1) / 10];
}

}  // namespace quillfen::voice
