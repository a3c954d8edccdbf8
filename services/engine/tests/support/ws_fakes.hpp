// Test doubles for narration sessions: synthetic audio, a settable clock, a scripted engine
// and an in-memory transport.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace quillfen::testing {

// Audio built from bursts of tone, noise and silence at exact sample positions.
struct Bursts {
  std::vector<float> samples;

  static size_t count(double seconds) { return static_cast<size_t>(std::llround(seconds * 16000.0)); }
  double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }

  // A sine; at 200 Hz every 20 ms frame holds whole periods, so each frame's RMS is amp/sqrt(2).
  Bursts& tone(double seconds, double amp = 0.3, double hz = 200) {
    size_t n = count(seconds);
    for (size_t i = 0; i < n; ++i)
      samples.push_back(static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0)));
    return *this;
  }
  Bursts& silence(double seconds) {
    samples.insert(samples.end(), count(seconds), 0.0f);
    return *this;
  }
  // Uniform noise in [-amp, amp] from a fixed generator.
  Bursts& noise(double seconds, double amp) {
    size_t n = count(seconds);
    for (size_t i = 0; i < n; ++i) {
      state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
      double u = static_cast<double>(state_ >> 11) / 9007199254740992.0;
      samples.push_back(static_cast<float>((2 * u - 1) * amp));
    }
    return *this;
  }

  // As 16-bit little-endian PCM (the wire form).
  std::string pcm() const;

 private:
  uint64_t state_ = 12345;
};

}  // namespace quillfen::testing
