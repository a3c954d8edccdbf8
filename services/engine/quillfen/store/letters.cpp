/*
 * Reduces a text to bare a-z letters and scores how alike two texts are by edit distance. The
 * functions do not call each other: the store's unclear check passes both texts through the first
 * and compares the results with the second. Case, accents and punctuation then do not count.
 */
#include "quillfen/store/letters.hpp"

#include <algorithm>
#include <vector>

#include "quillfen/base/unicode.hpp"

namespace quillfen::spotter {

std::string letters(std::string_view text) {
  // æ and Æ have no decomposition; spell them out before decomposing.
  std::string spelled;
  spelled.reserve(text.size());
  // Stays true when æ and Æ are the only non-ASCII characters, since their spelling is ASCII.
  bool ascii = true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\u00E6") == 0) {
      spelled += "ae";
      // Both letters take two bytes in UTF-8, so this skips the second.
      ++i;
    } else if (text.compare(i, 2, "\u00C6") == 0) {
      spelled += "Ae";
      ++i;
    } else {
      if (static_cast<unsigned char>(text[i]) >= 0x80) ascii = false;
      spelled.push_back(text[i]);
    }
  }

  std::string out;
  if (ascii) {  // decomposition and lower case are plain ASCII mappings here
    for (char c : spelled) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c >= 'a' && c <= 'z') out.push_back(c);
    }
    return out;
  }
  for (char32_t c : unicode::decode(unicode::nfkd(spelled))) {
    if (c < 0x80) {
      if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
      if (c >= U'a' && c <= U'z') out.push_back(static_cast<char>(c));
      continue;
    }
    for (char32_t l : unicode::lower(c)) {
      if (l >= U'a' && l <= U'z') out.push_back(static_cast<char>(l));
    }
  }
  return out;
}

double similarity(std::string_view a, std::string_view b) {
  const std::u32string x = unicode::decode(a);
  const std::u32string y = unicode::decode(b);
  const size_t n = x.size();
  const size_t m = y.size();
  const size_t longest = std::max(n, m);
  if (longest == 0) return 1.0;

  // Two rows are enough: prev[j] is the distance from the first i - 1 characters of x to the first
  // j of y.
  std::vector<size_t> prev(m + 1);
  std::vector<size_t> row(m + 1);
  for (size_t j = 0; j <= m; ++j) prev[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    row[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      const size_t diagonal = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      row[j] = std::min({diagonal, row[j - 1] + 1, prev[j] + 1});
    }
    std::swap(prev, row);
  }
  const size_t distance = prev[m];
  // "cat" and "cart" are 1 edit apart and the longer has 4 characters, giving 0.75.
  return 1.0 - static_cast<double>(distance) / static_cast<double>(longest);
}

}  // namespace quillfen::spotter
