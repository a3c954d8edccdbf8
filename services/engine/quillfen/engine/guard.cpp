/*
 * Picks out a name in a very short clip that the writer may have made up. The unverified function
 * joins the parts: speech_s measures how long the speech lasts, judging loudness against a
 * percentile of the clip's own levels, and agreement compares the plain text with the name's known
 * forms by their letters. The functions keep no state between calls.
 */
#include "quillfen/engine/guard.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <vector>

#include "quillfen/names/spotter.hpp"
#include "quillfen/names/text.hpp"

namespace quillfen::guard {

double speech_s(std::span<const float> audio) {
  // 320 samples are 20 ms at 16 kHz; a remainder shorter than a frame at the clip's end is not
  // measured.
  constexpr size_t frame = 320;
  if (audio.size() < frame) return 0.0;
  std::vector<float> levels;
  levels.reserve(audio.size() / frame);
  for (size_t at = 0; at + frame <= audio.size(); at += frame) {
    double sum = 0;
    for (size_t i = at; i < at + frame; ++i) sum += static_cast<double>(audio[i]) * audio[i];
    levels.push_back(static_cast<float>(std::sqrt(sum / frame)));
  }
  // The threshold follows the clip's own loud level: a 95th percentile of 0.1 gives 0.008. The
  // floor of 0.002 keeps a nearly silent clip from counting as speech.
  double threshold = std::max(0.08 * session::percentile(levels, 95), 0.002);
  std::optional<size_t> first, last;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] >= threshold) {
      if (!first) first = i;
      last = i;
    }
  }
  if (!first) return 0.0;
  // Pauses between the two ends count too: frames 10 to 49 are 40 frames, so 40 * 320 / 16000 =
  // 0.8 s.
  return static_cast<double>((*last - *first + 1) * frame) / 16000.0;
}

double agreement(std::string_view text, const std::vector<std::string>& forms) {
  std::vector<std::string> windows;
  for (const auto& w : spotter::text_windows(text)) {
    auto l = spotter::letters(w);
    if (!l.empty()) windows.push_back(std::move(l));
  }
  double best = 0;
  for (const auto& form : forms) {
    auto l = spotter::letters(form);
    if (l.empty()) continue;
    for (const auto& w : windows) best = std::max(best, spotter::similarity(l, w));
  }
  return best;
}

std::optional<engine::Hit> unverified(std::string_view text, std::string_view plain,
                                      const std::vector<engine::Hit>& hits, std::span<const float> audio) {
  if (hits.empty() || speech_s(audio) >= 1.2) return std::nullopt;
  for (const auto& hit : hits) {
    const std::string& name = hit.term.written;
    // A hit is passed over when its name is not in the text, is also in the plain text, resembles
    // something there, or has a high enough score. A hit without a score gets no pardon from the
    // last test. The first one left is answered.
    if (text::whole_word(text, name, 0).empty()) continue;
    if (!text::whole_word(plain, name, 0).empty()) continue;
    std::vector<std::string> forms = {name};
    for (const auto& s : hit.term.samples) forms.push_back(s.heard_as);
    if (agreement(plain, forms) >= 0.55) continue;
    if (hit.wavlm && *hit.wavlm >= -0.48) continue;
    return hit;
  }
  return std::nullopt;
}

}  // namespace quillfen::guard

namespace quillfen::session {

double percentile(std::span<const float> values, double q) {
  std::vector<double> s(values.begin(), values.end());
  if (s.empty()) return 0.0;
  // The total order also ranks NaN, with which a plain `<` would break the ordering that std::sort
  // requires.
  std::sort(s.begin(), s.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  // With five values and q = 95, x is 3.8, so the result lies 0.8 of the way from s[3] to s[4].
  double x = q * static_cast<double>(s.size() - 1) / 100.0;
  size_t lo = static_cast<size_t>(std::floor(x));
  size_t hi = static_cast<size_t>(std::ceil(x));
  lo = std::min(lo, s.size() - 1);
  hi = std::min(hi, s.size() - 1);
  return s[lo] + (x - static_cast<double>(lo)) * (s[hi] - s[lo]);
}

}  // namespace quillfen::session
