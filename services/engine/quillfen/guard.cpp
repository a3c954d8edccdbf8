/*
 * Looks for a name that the written text contains but that little else supports. `unverified` goes
 * through the hits in order and returns the first one that no test clears: presence in the plain
 * text, likeness of letter forms to that text, and the `wavlm` score. A recording with enough
 * speech ends the check for the whole list before any hit is looked at. The letter comparison
 * works on runs of one to four words, so a name heard as several words can still match.
 */
#include "quillfen/guard.hpp"

#include <algorithm>
#include <cmath>

#include "quillfen/session.hpp"
#include "quillfen/spotter.hpp"
#include "quillfen/text.hpp"

namespace quillfen::guard {
namespace {

std::vector<std::string> windows_of(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    bool w = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
    if (w) {
      cur += c;
    } else if (!cur.empty()) {
      words.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(cur);
  std::vector<std::string> out;
  // "a b c" gives a, b, c, "a b", "b c", "a b c"; a text shorter than n words adds nothing for
  // that n.
  for (size_t n = 1; n <= 4; ++n)
    for (size_t i = 0; i + n <= words.size(); ++i) {
      std::string s = words[i];
      for (size_t k = 1; k < n; ++k) s += " " + words[i + k];
      out.push_back(s);
    }
  return out;
}

}  // namespace

double speech_s(std::span<const float> audio) {
  if (audio.size() < 320) return 0;
  std::vector<float> levels;
  for (size_t f = 0; f + 320 <= audio.size(); f += 320) {
    double sum = 0;
    for (size_t k = 0; k < 320; ++k) sum += static_cast<double>(audio[f + k]) * audio[f + k];
    levels.push_back(static_cast<float>(std::sqrt(sum / 320)));
  }
  // The threshold follows the recording's own loudness: a 95th percentile of 0.1 gives 0.008. At
  // 0.01 the product is 0.0008, so the floor of 0.002 applies.
  double threshold = std::max(0.08 * session::percentile(levels, 95), 0.002);
  std::optional<size_t> first, last;
  for (size_t i = 0; i < levels.size(); ++i)
    if (levels[i] >= threshold) {
      if (!first) first = i;
      last = i;
    }
  if (!first) return 0;
  // Pauses between the two frames count too: first 10 and last 59 give 50 * 320 / 16000 = 1
  // second.
  return static_cast<double>(*last - *first + 1) * 320 / 16000;
}

double agreement(std::string_view text, const std::vector<std::string>& forms) {
  std::vector<std::string> letters;
  for (const auto& w : windows_of(text))
    if (auto l = spotter::letters(w); !l.empty()) letters.push_back(l);
  double best = 0;
  for (const auto& f : forms) {
    auto lf = spotter::letters(f);
    if (lf.empty()) continue;
    for (const auto& l : letters) best = std::max(best, spotter::similarity(lf, l));
  }
  return best;
}

std::optional<engine::Hit> unverified(std::string_view text, std::string_view plain,
                                      const std::vector<engine::Hit>& hits, std::span<const float> audio) {
  if (hits.empty() || speech_s(audio) >= 1.2) return std::nullopt;
  for (const auto& h : hits) {
    const auto& name = h.term.written;
    if (text::whole_word(text, name, 0).empty()) continue;
    if (!text::whole_word(plain, name, 0).empty()) continue;
    std::vector<std::string> forms{name};
    for (const auto& s : h.term.samples) forms.push_back(s.heard_as);
    if (agreement(plain, forms) >= 0.55) continue;
    // A hit without this score is not cleared by it; -0.40 clears the hit, -0.50 does not.
    if (h.wavlm && *h.wavlm >= -0.48) continue;
    return h;
  }
  return std::nullopt;
}

}  // namespace quillfen::guard
