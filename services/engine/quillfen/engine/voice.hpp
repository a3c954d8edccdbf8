// Loudness watching: the quiet-speaker warning of a narration and a clip's noise floor.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <utility>

namespace quillfen::voice {

// Watches the settled passages of one narration and tells when the speaker has been too
// quiet for a while (12 s of speech below -38 dB) and when the voice is back (the last 5 s
// at or above -34 dB).
class QuietMeter {
 public:
  // Absent when nothing changed; true when the meter just became quiet, false when it just
  // stopped being quiet.
  std::optional<bool> add(std::span<const float> audio, bool speaking);
  bool quiet() const { return quiet_; }

 private:
  std::deque<std::pair<double, double>> window_;  // (seconds, level in dB), oldest first
  bool quiet_ = false;
};

// The lower 10th percentile by rank of a clip's 20 ms frame levels; 0 for under one frame.
double floor(std::span<const float> audio);

}  // namespace quillfen::voice
