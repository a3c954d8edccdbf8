// Narration sessions: live audio for a page becomes drafts and settled passages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillfen::session {

// The q-th percentile (0 to 100) of a non-empty list, interpolated between the sorted values
// (IEEE total order).
double percentile(std::span<const float> values, double q);

// ---- segmenting ----------------------------------------------------------------------------

inline constexpr size_t frame_samples = 320;        // 20 ms
inline constexpr size_t grid_samples = 3200;        // 0.2 s, the cut grid
inline constexpr size_t silent_tail = 4800;         // kept of a silent buffer
inline constexpr size_t silent_limit = 32000;       // 2 s: silent-buffer limit, least pause cut
inline constexpr size_t long_speech = 64000;        // 4 s
inline constexpr size_t first_candidate = 80000;    // 5 s
inline constexpr size_t buffer_limit = 128000;      // 8 s: forced cut
inline constexpr size_t least_speech_frames = 10;   // 0.2 s

// A stretch of speech cut from the live audio. Times are page seconds.
struct Window {
  std::vector<float> audio;
  int64_t index = 0;         // the segmenter's count at the cut; -1 for a merged window
  double from_s = 0;         // where the window's text starts (end of the previous window)
  double clock_s = 0;        // page time of the first sample
  double end_s = 0;          // clock_s + samples / 16000
  double speech_end_s = 0;   // end of the last speech frame inside; clock_s without one
  bool at_pause = false;     // cut at a pause or by a flush
};

// Each value i is the mean of e[i-2..i+2] over the indices inside 0..n-1 (missing terms count
// as zero, the divisor stays 5).
std::vector<double> smooth5(std::span<const float> energies, size_t n);

// An energy-based voice-activity detector with an adapting loudness reference and an 8-second
// buffer limit.
class Segmenter {
 public:
  explicit Segmenter(double start_s = 0) : from_s_(start_s), clock_s_(start_s) {}

  // Decays the loudness reference, appends the samples and cuts what the rules allow.
  std::vector<Window> push(std::span<const float> samples);
  // All buffered audio as one window when it holds at least 10 speech frames, else nothing;
  // the buffer is empty afterwards.
  std::optional<Window> flush();
  // One flag per whole frame of the buffer (true = speech); refreshes energies and peak.
  const std::vector<bool>& speech();
  // Cuts the buffer at its quietest grid point from 5 s on (a draft would need over 8 s).
  std::optional<Window> cut_early();

  std::span<const float> samples() const { return samples_; }
  size_t buffered() const { return samples_.size(); }
  std::span<const float> energies() const { return energies_; }
  double from_s() const { return from_s_; }
  double clock_s() const { return clock_s_; }
  // Page time of the end of all audio received.
  double until_s() const { return clock_s_ + static_cast<double>(samples_.size()) / 16000.0; }
  double peak() const { return peak_; }
  uint64_t count() const { return count_; }

 private:
  Window cut(size_t c, bool at_pause);
  void drop_front(size_t n);
  size_t quietest(size_t smoothed, size_t candidates) const;

  std::vector<float> samples_;
  // Frame energies of the first whole frames of the buffer; kept as audio comes and goes so
  // that a call only computes the frames that are new.
  std::vector<float> energies_;
  std::vector<bool> flags_;
  std::optional<double> p95_;  // of energies_, while they are unchanged
  double from_s_;
  double clock_s_;
  double peak_ = 0;
  uint64_t count_ = 0;
};

}  // namespace quillfen::session
