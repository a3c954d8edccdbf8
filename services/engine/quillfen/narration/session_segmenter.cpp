/*
 * Turns a growing sample buffer into windows of speech, cut at pauses or, failing that, where the
 * sound is weakest. Each push appends audio, measures the energy of its 20 ms frames and flags
 * those loud enough against a slowly fading reference; the flags then decide whether to trim
 * silence, cut or wait. A cut hands the front of the buffer to a window and moves the page clock
 * to its end. Cutting relies on the flags and energies of the latest speech() call, so that call
 * must follow every change to the samples.
 */
#include <algorithm>
#include <cmath>

#include "quillfen/engine/guard.hpp"
#include "quillfen/narration/session.hpp"

namespace quillfen::session {
namespace {

float frame_energy(const float* frame) {
  double sum = 0;
  for (size_t k = 0; k < frame_samples; ++k) sum += static_cast<double>(frame[k] * frame[k]);
  return std::sqrt(static_cast<float>(sum / static_cast<double>(frame_samples)));
}

size_t speech_count(const std::vector<bool>& flags) {
  return static_cast<size_t>(std::count(flags.begin(), flags.end(), true));
}

std::optional<size_t> first_speech(const std::vector<bool>& flags) {
  auto it = std::find(flags.begin(), flags.end(), true);
  if (it == flags.end()) return std::nullopt;
  return static_cast<size_t>(it - flags.begin());
}

// `within` is an exclusive bound: only frames before it are searched, from the back.
std::optional<size_t> last_speech(const std::vector<bool>& flags, size_t within) {
  for (size_t i = std::min(within, flags.size()); i > 0; --i)
    if (flags[i - 1]) return i - 1;
  return std::nullopt;
}

}  // namespace

std::vector<double> smooth5(std::span<const float> e, size_t n) {
  n = std::min(n, e.size());
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (int d = 2; d >= -2; --d) {
      auto j = static_cast<std::ptrdiff_t>(i) + d;
      if (j < 0 || j >= static_cast<std::ptrdiff_t>(n)) continue;
      sum += 0.2 * static_cast<double>(e[static_cast<size_t>(j)]);
    }
    out[i] = sum;
  }
  return out;
}

const std::vector<bool>& Segmenter::speech() {
  size_t frames = samples_.size() / frame_samples;
  if (frames == 0) {
    energies_.clear();
    flags_.clear();
    p95_.reset();
    return flags_;
  }
  if (energies_.size() > frames) {
    energies_.resize(frames);
    p95_.reset();
  }
  if (energies_.size() < frames) p95_.reset();
  // Energies already held belong to the same leading frames, so only later ones are measured; a
  // partial last frame waits for more samples.
  for (size_t i = energies_.size(); i < frames; ++i) energies_.push_back(frame_energy(&samples_[i * frame_samples]));
  if (!p95_) p95_ = percentile(energies_, 95);
  // The reference can only rise here; push() makes it fade. A peak of 0.1 gives a threshold of
  // 0.008, while below 0.025 the floor of 0.002 applies.
  peak_ = std::max(peak_, *p95_);
  double threshold = std::max(0.08 * peak_, 0.002);
  flags_.resize(frames);
  for (size_t i = 0; i < frames; ++i) flags_[i] = static_cast<double>(energies_[i]) >= threshold;
  return flags_;
}

// Leaves clock_s_ and flags_ untouched: callers move the clock, and the flags are stale until
// speech() runs again.
void Segmenter::drop_front(size_t n) {
  n = std::min(n, samples_.size());
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  if (n % frame_samples == 0) {
    size_t frames = std::min(n / frame_samples, energies_.size());
    energies_.erase(energies_.begin(), energies_.begin() + static_cast<std::ptrdiff_t>(frames));
  } else {
    energies_.clear();  // frames no longer line up: computed again by the next call
  }
  p95_.reset();
}

Window Segmenter::cut(size_t c, bool at_pause) {
  c = std::min(c, samples_.size());
  Window w;
  auto last = last_speech(flags_, c / frame_samples);
  // With clock_s_ at 12 and frame 60 the last speech, this gives 12 + 61 * 0.02 = 13.22.
  w.speech_end_s = last ? clock_s_ + static_cast<double>(*last + 1) * 0.02 : clock_s_;
  w.audio.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(c));
  w.index = static_cast<int64_t>(count_);
  w.from_s = from_s_;
  w.clock_s = clock_s_;
  w.end_s = clock_s_ + static_cast<double>(c) / 16000.0;
  w.at_pause = at_pause;
  from_s_ = clock_s_ = w.end_s;
  ++count_;
  drop_front(c);
  return w;
}

// The candidate h (cut at 5.0 s + 0.2 s h) with the lowest smoothed energy, earliest on ties.
size_t Segmenter::quietest(size_t smoothed, size_t candidates) const {
  auto s = smooth5(energies_, smoothed);
  size_t best = 0;
  for (size_t h = 1; h < candidates; ++h) {
    // Frame 250 starts at 5 s and ten frames make one grid step, so h = 3 looks at frame 280, 5.6
    // s in.
    size_t j = 250 + 10 * h;
    if (j >= s.size()) break;
    if (s[j] < s[250 + 10 * best]) best = h;
  }
  return best;
}

std::vector<Window> Segmenter::push(std::span<const float> samples) {
  // Halves the reference for every 30 s of audio, so quieter speech is recognised again after a
  // loud stretch.
  peak_ *= std::exp2(-(static_cast<double>(samples.size()) / 16000.0) / 30.0);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  std::vector<Window> out;
  while (true) {
    const std::vector<bool>* flags = &speech();
    auto first = first_speech(*flags);
    if (!first) {
      if (samples_.size() > silent_limit) {
        // from_s_ stays put, so the next window's text still starts where the previous window
        // ended.
        size_t dropped = samples_.size() - silent_tail;
        drop_front(dropped);
        clock_s_ += static_cast<double>(dropped) / 16000.0;
      }
      break;
    }
    // Keeps 0.2 s ahead of the first speech: if that is frame 25, 8000 - 3200 = 4800 samples go.
    if (*first * frame_samples > grid_samples) {
      size_t lead = *first * frame_samples - grid_samples;
      drop_front(lead);
      clock_s_ += static_cast<double>(lead) / 16000.0;
      flags = &speech();
    }
    if (samples_.size() >= buffer_limit) {
      // Candidates end at frame 390, so smoothing never runs past the 400 frames and the latest
      // cut is at 7.8 s.
      size_t m = std::min<size_t>(energies_.size(), 400);
      size_t h = quietest(m, 15);
      out.push_back(cut(first_candidate + grid_samples * h, false));
      continue;
    }
    size_t n = flags->size();
    if (samples_.size() < silent_limit || speech_count(*flags) < least_speech_frames) break;
    // The last 22 frames, 0.44 s, must be silent before any pause cut.
    bool tail_silent = std::none_of(flags->end() - std::min<std::ptrdiff_t>(22, static_cast<std::ptrdiff_t>(n)),
                                    flags->end(), [](bool f) { return f; });
    if (!tail_silent) break;
    size_t f = *first_speech(*flags);
    size_t l = *last_speech(*flags, n);
    size_t c;
    if ((l - f + 1) * frame_samples >= long_speech) {
      // Rounds down to the grid at least 5 frames before the end: n = 228 gives 22 steps, 4.4 s.
      // The silent tail keeps this past the last speech.
      c = (n - 5) / 10 * grid_samples;
    } else if (n - l - 1 >= 50) {
      // Shorter speech needs a full second of silence. With l = 60 the cut falls at frame 70,
      // leaving 9 silent frames after the speech.
      c = (l + 18) / 10 * grid_samples;
    } else {
      break;
    }
    out.push_back(cut(std::min(c, samples_.size()), true));
  }
  return out;
}

std::optional<Window> Segmenter::flush() {
  const auto& flags = speech();
  if (speech_count(flags) < least_speech_frames) {
    clock_s_ += static_cast<double>(samples_.size()) / 16000.0;
    samples_.clear();
    energies_.clear();
    flags_.clear();
    p95_.reset();
    return std::nullopt;
  }
  return cut(samples_.size(), true);
}

std::optional<Window> Segmenter::cut_early() {
  const auto& flags = speech();
  size_t n = flags.size();
  // The last candidate stays at least 5 frames before the end, so its smoothing is complete: 300
  // frames give 5 candidates, up to frame 290.
  if (n < 256 || speech_count(flags) < least_speech_frames) return std::nullopt;
  size_t m = std::min(energies_.size(), n);
  size_t h = quietest(m, (n - 255) / 10 + 1);
  return cut(first_candidate + grid_samples * h, false);
}

}  // namespace quillfen::session
