/*
 * Measures how loud the speech in a clip is and scales a clip to a target loudness. Frames below
 * the median level are left out, so pauses between words do not pull the measure down.
 */
#include "quillfen/writer.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

namespace quillfen::writer {

float speech_rms(std::span<const float> samples) {
  constexpr size_t frame = 320;
  if (samples.empty()) return 1e-6f;
  if (samples.size() < frame) {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size()) + 1e-12));
  }
  std::vector<double> levels;
  levels.reserve(samples.size() / frame);
  // A tail shorter than a frame is left out: 1000 samples give 3 frames and drop 40.
  for (size_t at = 0; at + frame <= samples.size(); at += frame) {
    double sum = 0;
    for (size_t i = at; i < at + frame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    levels.push_back(std::sqrt(sum / frame));
  }
  std::vector<double> sorted = levels;
  // A total order even with NaN levels, which a plain < would not give std::sort.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  size_t n = sorted.size();
  double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  double sum = 0;
  size_t count = 0;
  for (double l : levels) {
    // Levels 1, 2, 3, 4 have the median 2.5, so 3 and 4 count and give about 3.54.
    if (l >= median) {
      sum += l * l;
      ++count;
    }
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(count)) + 1e-9);
}

std::vector<float> level_matched(std::span<const float> samples, float target) {
  std::vector<float> out(samples.begin(), samples.end());
  float r = speech_rms(samples);
  // A silent clip of at least one frame measures 1e-9 and comes back unscaled.
  if (r < 1e-6f) return out;
  float gain = target / r;
  for (float& s : out) s *= gain;
  return out;
}

}  // namespace quillfen::writer
