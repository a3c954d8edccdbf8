/*
 * Finds places in a text whose letters come close to a known written name, and merges such finds
 * with another list of suggestions. `typed` slides a window of one to three words over the text,
 * reduces each window to its letter form, scores it against the names and keeps the best hits that
 * do not collide. Offsets count decoded characters, not bytes, because they index the decoded
 * text. `merge` gives its second list precedence wherever the two lists overlap.
 */
#include "quillfen/names/typed.hpp"

#include <algorithm>
#include <compare>
#include <tuple>

#include "quillfen/base/unicode.hpp"
#include "quillfen/names/spotter.hpp"

namespace quillfen::typed {
namespace {

constexpr double close_enough = 0.65;
constexpr size_t longest_window = 3;

struct Candidate {
  size_t name = 0;  // index into the typed names
  std::string letters;
};

struct Hit {
  double similarity = 0.0;
  size_t start = 0;
  size_t end = 0;
  size_t candidate = 0;
};

// Spans are half-open, so [0, 4) and [4, 7) touch without overlapping.
bool overlaps(size_t a_start, size_t a_end, size_t b_start, size_t b_end) {
  return a_start < b_end && b_start < a_end;
}

bool lower_initial(std::string_view word) { return !word.empty() && word[0] >= 'a' && word[0] <= 'z'; }

}  // namespace

std::vector<models::MaybeName> typed(std::string_view text, std::span<const suggest::Span> written,
                                     std::span<const Name> names) {
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string form = spotter::letters(names[i].name);
    // The index is kept because dropped short names make positions in candidates differ from those
    // in names; entry_id is looked up through it at the end.
    if (form.size() > 3) candidates.push_back({i, std::move(form)});
  }
  if (candidates.empty()) return {};

  const std::u32string chars = unicode::decode(text);
  const std::vector<suggest::Word> words = suggest::words(text);
  auto blank_between = [&](const suggest::Word& a, const suggest::Word& b) {
    for (size_t k = a.end; k < b.start && k < chars.size(); ++k) {
      if (!unicode::is_white_space(chars[k])) return false;
    }
    return true;
  };

  // Each word's ordinary test, as it stands and with a final 's cut (when a window ends on it).
  std::vector<std::string_view> cut(words.size());
  std::vector<char> plain(words.size());
  std::vector<char> plain_cut(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i].text;
    plain[i] = suggest::ordinary(w);
    if (w.ends_with("'s")) {
      w.remove_suffix(2);
    } else if (w.ends_with("\u2019s")) {
      // U+2019 takes three bytes in UTF-8, so four bytes go here with the s. Both endings are
      // still two characters, which is what the window's end gives back below.
      w.remove_suffix(4);
    }
    cut[i] = w;
    plain_cut[i] = w.size() == words[i].text.size() ? plain[i] : suggest::ordinary(w);
  }

  std::vector<Hit> hits;
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t n = 1; n <= longest_window && i + n <= words.size(); ++n) {
      // A longer window would contain the same gap, so the search from this word stops.
      if (n > 1 && !blank_between(words[i + n - 2], words[i + n - 1])) break;

      const size_t last = i + n - 1;
      const size_t start = words[i].start;
      const size_t end = words[last].end - (cut[last].size() < words[last].text.size() ? 2 : 0);
      if (std::any_of(written.begin(), written.end(), [&](const suggest::Span& s) {
            return overlaps(start, end, s.start, s.end);
          })) {
        continue;
      }

      std::string joined;
      for (size_t k = i; k <= last; ++k) {
        if (k > i) joined.push_back(' ');
        joined += k == last ? cut[k] : std::string_view(words[k].text);
      }
      const std::string form = spotter::letters(joined);
      // Just the last word of a window can lose its 's, so it is judged by its cut form and the
      // words before it as written.
      auto ordinary_at = [&](size_t k) { return k == last ? plain_cut[k] != 0 : plain[k] != 0; };
      bool all_ordinary = true;
      for (size_t k = i; k <= last; ++k) all_ordinary = all_ordinary && ordinary_at(k);
      const bool plain_first = ordinary_at(i) && lower_initial(words[i].text);
      const bool plain_last = ordinary_at(last) && lower_initial(words[last].text);
      // A close match is not enough when every word is ordinary, or when a longer window begins or
      // ends on an ordinary lower-case word. Otherwise a neighbouring word could be swallowed into
      // a misspelled name, or plain prose be taken for one.
      const bool exact = all_ordinary || (n > 1 && (plain_first || plain_last));

      for (size_t c = 0; c < candidates.size(); ++c) {
        // The similarity is at most the ratio of the two lengths: skip the ones far apart.
        const size_t shorter = std::min(form.size(), candidates[c].letters.size());
        const size_t longer = std::max(form.size(), candidates[c].letters.size());
        // Forms of 4 and 7 bytes give 0.571 and are skipped; 4 and 6 give 0.667 and are compared.
        // The small slack keeps rounding from dropping a pair right at the limit. A candidate has
        // at least four bytes, so longer is never 0.
        if (static_cast<double>(shorter) / static_cast<double>(longer) < close_enough - 1e-9) continue;
        const double similarity = spotter::similarity(form, candidates[c].letters);
        if (similarity >= close_enough && (!exact || form == candidates[c].letters)) {
          hits.push_back({similarity, start, end, c});
        }
      }
    }
  }

  // The greedy pass below takes hits in this order: highest similarity, then the shorter span,
  // then the earlier start. Hits equal in all three keep the order of the names. A 0.9 hit on [0,
  // 5) thus shuts out a 0.8 hit on [0, 12).
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (auto c = std::strong_order(b.similarity, a.similarity); c != 0) return c < 0;
    if (a.end - a.start != b.end - b.start) return a.end - a.start < b.end - b.start;
    return a.start < b.start;
  });
  std::vector<Hit> accepted;
  for (const Hit& h : hits) {
    const bool free = std::none_of(accepted.begin(), accepted.end(), [&](const Hit& a) {
      return overlaps(h.start, h.end, a.start, a.end);
    });
    if (free) accepted.push_back(h);
  }
  std::sort(accepted.begin(), accepted.end(), [](const Hit& a, const Hit& b) {
    return std::tie(a.start, a.end, a.candidate) < std::tie(b.start, b.end, b.candidate);
  });

  std::vector<models::MaybeName> out;
  out.reserve(accepted.size());
  for (const Hit& h : accepted) {
    // The limits keep substr from throwing if an offset lies past the decoded text; the reported
    // offsets stay as found.
    const size_t end = std::min(h.end, chars.size());
    const size_t start = std::min(h.start, end);
    out.push_back({unicode::encode(std::u32string_view(chars).substr(start, end - start)), h.start,
                   h.end, models::Why::typed, names[candidates[h.candidate].name].entry_id});
  }
  return out;
}

// An item of `first` is dropped for even one shared character. Items of `second` are not checked
// against each other, so overlaps among them survive.
std::vector<models::MaybeName> merge(std::vector<models::MaybeName> first,
                                     std::vector<models::MaybeName> second) {
  std::vector<models::MaybeName> out;
  out.reserve(first.size() + second.size());
  for (models::MaybeName& item : first) {
    const bool covered = std::any_of(second.begin(), second.end(), [&](const models::MaybeName& t) {
      return overlaps(item.start, item.end, t.start, t.end);
    });
    if (!covered) out.push_back(std::move(item));
  }
  for (models::MaybeName& item : second) out.push_back(std::move(item));
  std::stable_sort(out.begin(), out.end(), [](const models::MaybeName& a, const models::MaybeName& b) {
    return std::tie(a.start, a.end) < std::tie(b.start, b.end);
  });
  return out;
}

}  // namespace quillfen::typed
