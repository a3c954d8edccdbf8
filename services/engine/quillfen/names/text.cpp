/*
 * Splits transcripts into words, compares the words by normalised keys, and uses those comparisons
 * to find names, cut repeated endings, pull out the part of a transcript that belongs to one
 * passage, and carry a selection across an edit. Functions that need offsets decode UTF-8 to
 * UTF-32 first, so that a vector index is a character offset, and hand the decoded text to the
 * private helpers. Loop cutting and alignment share one chain: whitespace pieces, then word spans,
 * then ASCII keys. Carrying a selection uses the bare pieces with a second normaliser, then the
 * edit opcodes. No mutable state is kept between calls.
 */
#include "quillfen/names/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "quillfen/base/unicode.hpp"

namespace quillfen::text {
namespace {

using Chars = std::u32string;
using CharsView = std::u32string_view;

// The wording is tied to recital_markers: a lower-case fragment of this sentence and one of the
// closing instruction in fmt_list are listed there, so rewording either means updating the markers
// too.
constexpr std::string_view lead_sentence =
    "The recording starts with these names said one at a time, in this order";
// Entries must be lower case, because recited searches for them in lower-cased text.
constexpr std::string_view recital_markers[] = {"(heard as", "these names said",
                                                "transcribe only the speech"};

bool ascii_word_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

bool ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Both ends are clamped to the text and a reversed span becomes empty, so substr cannot throw.
CharsView sub(CharsView text, Span span) {
  const size_t s = std::min(span.start, text.size());
  const size_t e = std::min(std::max(span.end, s), text.size());
  return text.substr(s, e - s);
}

// The result is a view into the argument, which must outlive it.
CharsView trim_chars(CharsView text) {
  size_t s = 0;
  size_t e = text.size();
  while (s < e && py_space(text[s])) ++s;
  while (e > s && py_space(text[e - 1])) --e;
  return text.substr(s, e - s);
}

// Spans come out in text order, non-empty and disjoint: "a  bc" gives [0,1) and [3,5).
std::vector<Span> pieces(CharsView text) {
  std::vector<Span> out;
  size_t i = 0;
  while (i < text.size()) {
    if (py_space(text[i])) {
      ++i;
      continue;
    }
    const size_t s = i;
    while (i < text.size() && !py_space(text[i])) ++i;
    out.push_back({s, i});
  }
  return out;
}

std::string key_of(CharsView word) {
  std::string out;
  // NFKD leaves ASCII unchanged, so pure ASCII words can skip the decode and encode round trip
  // with the same result.
  const bool ascii = std::all_of(word.begin(), word.end(), [](char32_t c) { return c < 0x80; });
  auto keep = [&](char32_t c) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) out.push_back(static_cast<char>(c));
  };
  if (ascii) {
    for (char32_t c : word) keep(c);
    return out;
  }
  for (char32_t c : unicode::decode(unicode::nfkd(unicode::encode(word)))) {
    if (c < 0x80) {
      keep(c);
    } else {
      // Lower-casing one character may yield several, so each one is filtered separately.
      for (char32_t l : unicode::lower(c)) keep(l);
    }
  }
  return out;
}

// Attaches stray punctuation to the word before it: "Wait - what" gives [0,6) and [7,11). The
// attached part adds nothing to the key, so "Wait -" still has the key "wait".
std::vector<Span> spans_of_words(CharsView text) {
  std::vector<Span> out;
  for (const Span& piece : pieces(text)) {
    // The first piece has nothing before it to extend, so it is kept even without a key. Only the
    // first span can therefore have an empty key.
    if (out.empty() || !key_of(sub(text, piece)).empty()) {
      out.push_back(piece);
    } else {
      out.back().end = piece.end;
    }
  }
  return out;
}

// Searches folded copies but reports offsets in the original. This works because fold maps one
// character to one character, so both texts have the same indexes; a folding that changes the
// length would shift every later hit.
std::vector<Span> whole_word_chars(CharsView text, CharsView name, size_t from) {
  std::vector<Span> out;
  const size_t m = name.size();
  if (m == 0) return out;
  Chars folded_name(name);
  for (char32_t& c : folded_name) c = unicode::fold(c);
  Chars folded(text);
  for (char32_t& c : folded) c = unicode::fold(c);

  const size_t len = text.size();
  size_t pos = std::min(from, len);
  while (pos + m <= len) {
    const size_t at = folded.find(folded_name, pos);
    if (at == Chars::npos) break;
    const size_t end = at + m;
    const bool open_before = at == 0 || !ascii_word_char(text[at - 1]);
    const bool open_after = end == len || !ascii_word_char(text[end]);
    if (open_before && open_after) {
      out.push_back({at, end});
      pos = end;
    } else {
      // A rejected hit advances by one character only, since a valid one may overlap it. For "ana"
      // in "banana ana", the hits at 1 and 3 fail the boundary test and [7,10) is returned.
      pos = at + 1;
    }
  }
  return out;
}

}  // namespace

bool py_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Counts characters on a decoded copy, then slices the original UTF-8 by those counts, because the
// decoded copy dies with this call.
std::string_view trim(std::string_view text) {
  const Chars chars = unicode::decode(text);
  size_t s = 0;
  size_t e = chars.size();
  while (s < e && py_space(chars[s])) ++s;
  while (e > s && py_space(chars[e - 1])) --e;
  return unicode::slice(text, s, e);
}

std::vector<Span> tokens_of(std::string_view text) { return pieces(unicode::decode(text)); }

std::vector<Span> word_spans(std::string_view text) { return spans_of_words(unicode::decode(text)); }

std::string word_key(std::string_view word) { return key_of(unicode::decode(word)); }

std::string norm_word(std::string_view word) {
  std::string out;
  for (char32_t c : unicode::decode(unicode::lower(word))) {
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'\'') {
      out.push_back(static_cast<char>(c));
    }
  }
  if (out.size() >= 2 && out.ends_with("'s")) out.resize(out.size() - 2);
  return out;
}

std::vector<Span> whole_word(std::string_view text, std::string_view name, size_t from) {
  return whole_word_chars(unicode::decode(text), unicode::decode(name), from);
}

// Claims text greedily: each name in turn takes the hits that no earlier name has taken. The work
// is done on an order of indexes, so that Found::index still refers to the caller's list.
std::vector<Found> find_names(const Transcript& transcript, std::span<const std::string> names) {
  const Chars text = unicode::decode(transcript.text);
  std::vector<Chars> decoded;
  decoded.reserve(names.size());
  for (const std::string& name : names) decoded.push_back(unicode::decode(name));

  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Longer names go first so that "Mary Ann" claims its words before "Ann" can. The stable sort
  // lets the earlier list entry win between names of equal length, such as duplicates.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return decoded[x].size() > decoded[y].size(); });

  std::vector<Found> taken;
  for (size_t index : order) {
    const Chars& name = decoded[index];
    if (trim_chars(name).empty()) continue;
    for (const Span& hit : whole_word_chars(text, name, 0)) {
      // Half-open spans that merely touch do not count as overlapping.
      const bool overlaps = std::any_of(taken.begin(), taken.end(), [&](const Found& t) {
        return hit.start < t.end && t.start < hit.end;
      });
      if (overlaps) continue;
      double sum = 0.0;
      size_t count = 0;
      for (const Token& token : transcript.tokens) {
        if (token.start < hit.end && token.end > hit.start) {
          sum += static_cast<double>(token.logprob);
          ++count;
        }
      }
      // This is the geometric mean of the token probabilities: log-probabilities -0.1 and -0.3
      // average to -0.2, giving about 0.82. The zero case avoids a division by zero.
      const double confidence = count == 0 ? 0.0 : std::exp(sum / static_cast<double>(count));
      taken.push_back({index, hit.start, hit.end, confidence});
    }
  }
  std::stable_sort(taken.begin(), taken.end(),
                   [](const Found& x, const Found& y) { return x.start < y.start; });
  return taken;
}

// Any marker settles the answer at once; otherwise the names are counted in list order, each
// sought only after the end of the last one found. A missing name leaves the position alone, so
// later names can still count.
bool recited(std::string_view text, std::span<const std::string> names) {
  const std::string lowered = unicode::lower(text);
  for (std::string_view marker : recital_markers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  const Chars chars = unicode::decode(text);
  size_t position = 0;
  size_t count = 0;
  for (const std::string& name : names) {
    const Chars decoded = unicode::decode(name);
    if (trim_chars(decoded).empty()) continue;
    const std::vector<Span> hits = whole_word_chars(chars, decoded, position);
    if (!hits.empty()) {
      ++count;
      position = hits.front().end;
    }
  }
  // At least four names must be found, and at least half of the list: 5 names need 4, and 9 need 5
  // because 4.5 is compared without rounding down. With fewer than four names only the markers can
  // give true. Blank names are never counted as found but still raise the list size.
  const double needed = std::max(static_cast<double>(names.size()) / 2.0, 4.0);
  return static_cast<double>(count) >= needed;
}

std::string fmt_list(std::span<const std::string> items, bool bare) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += items[i];
  }
  if (bare) return joined;
  return fmt::format("{}: {}. Transcribe only the speech after them.", lead_sentence, joined);
}

// Stripping single bytes is sound here because these marks are ASCII and never occur inside a
// multi-byte UTF-8 character. The marks are stripped in one pass, so in "Hello . !" the full stop
// behind the space stays.
std::string clean(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && (t.back() == '.' || t.back() == ',' || t.back() == '!' || t.back() == '?')) {
    t.remove_suffix(1);
  }
  return std::string(trim(t));
}

// Tries each phrase length c with each count e of trailing words that begin one more, unfinished
// copy. For "so we go we go we go we", c=2 and e=0 sees three copies of "go we" and would cut
// after 4 words; e=1 sees three copies of "we go" and cuts after 3, leaving "so we go". Words are
// compared by key, so case and punctuation do not hide a repeat.
Transcript unloop(Transcript transcript) {
  const Chars text = unicode::decode(transcript.text);
  const std::vector<Span> spans = spans_of_words(text);
  std::vector<std::string> keys;
  keys.reserve(spans.size());
  for (const Span& span : spans) keys.push_back(key_of(sub(text, span)));
  const size_t n = spans.size();

  auto same = [&](size_t x, size_t y, size_t len) {
    return std::equal(keys.begin() + x, keys.begin() + x + len, keys.begin() + y);
  };

  struct Candidate {
    size_t cut;
    bool mark;
  };
  std::optional<Candidate> best;
  for (size_t c = 1; c <= 8; ++c) {
    for (size_t e = 0; e < c && n >= e + 3 * c; ++e) {
      const size_t stop = n - e;  // where the tail begins
      // The unfinished tail must equal the first e words of the phrase; with e = 0 this holds
      // trivially.
      if (!same(stop, stop - c, e)) continue;
      const size_t phrase = stop - c;
      size_t copies = 1;
      while (stop >= (copies + 1) * c && same(stop - (copies + 1) * c, phrase, c)) ++copies;
      if (copies < 3) continue;
      // Index just past the first copy. It is at least c, so spans[cut - 1] below exists.
      const size_t cut = stop - (copies - 1) * c;
      const CharsView before = sub(text, spans[cut - 1]);
      const bool mark = !before.empty() && ascii_punctuation(before.back());
      // A cut after punctuation beats one that is not, as it more likely ends a sentence or
      // clause; between equals the earlier cut wins and keeps less of the loop.
      if (!best || (mark && !best->mark) || (mark == best->mark && cut < best->cut)) {
        best = Candidate{cut, mark};
      }
    }
  }
  if (!best) return transcript;

  const size_t f = spans[best->cut - 1].end;
  Transcript out;
  out.text = unicode::encode(CharsView(text).substr(0, f));
  for (const Token& token : transcript.tokens) {
    // Only the end of the text is removed, so the remaining offsets stay valid; a token that
    // straddles the cut is shortened to it.
    if (token.start < f) out.tokens.push_back({token.start, std::min(token.end, f), token.logprob});
  }
  return out;
}

// Aligns the transcript's words with the reference words of before (tag 0), target (1) and after
// (2) by a minimum-cost edit table, walks the table back to tag each word, settles the unaligned
// words from their surroundings, and returns the words tagged 1 with their tokens moved to the new
// text.
std::optional<Transcript> extract_transcript(const Transcript& transcript, std::string_view before,
                                             std::string_view target, std::string_view after) {
  struct Word {
    Span span;
    std::string key;
    int tag = 0;
  };
  const Chars text = unicode::decode(transcript.text);
  std::vector<Word> words;
  for (const Span& span : spans_of_words(text)) words.push_back({span, key_of(sub(text, span)), 1});
  const size_t n = words.size();
  if (n == 0) return std::nullopt;

  std::vector<Word> refs;
  const std::string_view parts[] = {before, target, after};
  for (int tag = 0; tag < 3; ++tag) {
    const Chars part = unicode::decode(parts[tag]);
    for (const Span& span : spans_of_words(part)) refs.push_back({span, key_of(sub(part, span)), tag});
  }
  const size_t m = refs.size();
  // Dividing the limit rather than multiplying the sizes keeps the test free of overflow. The
  // limit of 2^22 doubles amounts to 32 MiB.
  if ((n + 1) > max_alignment_cells / (m + 1)) return std::nullopt;

  const size_t width = m + 1;
  std::vector<double> cost((n + 1) * width, std::numeric_limits<double>::infinity());
  auto at = [&](size_t i, size_t j) -> double& { return cost[i * width + j]; };
  // Replacing a target word costs 1, less than the 2 for dropping it and adding a word. Replacing
  // a neighbour word costs 1.01, more than the 1 for skipping it free and adding a word, so a
  // misheard neighbour word is left unaligned instead of being paired wrongly.
  auto match_cost = [&](size_t i, size_t j) {
    if (words[i].key == refs[j].key) return 0.0;
    return refs[j].tag == 1 ? 1.0 : 1.01;
  };
  // Neighbour words are free to skip because the transcript need not cover all of the surrounding
  // text; a missing target word has a price.
  auto skip_ref_cost = [&](size_t j) { return refs[j].tag == 1 ? 1.0 : 0.0; };

  at(0, 0) = 0.0;
  for (size_t i = 0; i <= n; ++i) {
    for (size_t j = 0; j <= m; ++j) {
      if (i == 0 && j == 0) continue;
      double best = std::numeric_limits<double>::infinity();
      if (i >= 1 && j >= 1) best = std::min(best, at(i - 1, j - 1) + match_cost(i - 1, j - 1));
      if (j >= 1) best = std::min(best, at(i, j - 1) + skip_ref_cost(j - 1));
      if (i >= 1) best = std::min(best, at(i - 1, j) + 1.0);
      at(i, j) = best;
    }
  }

  struct Label {
    bool aligned = false;
    int tag = 0;
    std::optional<size_t> ref;
  };
  std::vector<Label> labels(n);
  std::vector<bool> ref_aligned(m, false);
  bool exact = false;
  for (size_t i = n, j = m; i > 0 || j > 0;) {
    // Exact comparison of doubles works because this repeats the very sum that filled the cell.
    // Any change to the cost formulas must reach both places. Pairing is tried first, so it wins
    // ties.
    if (i >= 1 && j >= 1 && at(i, j) == at(i - 1, j - 1) + match_cost(i - 1, j - 1)) {
      labels[i - 1] = {true, refs[j - 1].tag, j - 1};
      ref_aligned[j - 1] = true;
      // Only the target's own words anchor it: a transcript that matches the neighbours alone
      // has lost the target's words, and the neighbours' words must not stand in for them.
      if (refs[j - 1].tag == 1 && words[i - 1].key == refs[j - 1].key) exact = true;
      --i;
      --j;
    } else if (j >= 1 && at(i, j) == at(i, j - 1) + skip_ref_cost(j - 1)) {
      --j;
    } else {
      --i;
    }
  }
  if (!exact) return std::nullopt;

  // Budget of letters: the word keys of reference words in [from, to) that nothing aligned to.
  auto left_out = [&](size_t from, size_t to) {
    size_t budget = 0;
    for (size_t j = from; j < to; ++j) {
      if (!ref_aligned[j]) budget += unicode::char_count(refs[j].key);
    }
    return budget;
  };

  // Unaligned words just before the first word placed in the after text join it.
  if (auto a = std::find_if(labels.begin(), labels.end(),
                            [](const Label& l) { return l.aligned && l.tag == 2; });
      a != labels.end()) {
    // References are stored in the order before, target, after, so the after words start here and
    // run to the end.
    const size_t first_after = static_cast<size_t>(
        std::find_if(refs.begin(), refs.end(), [](const Word& w) { return w.tag == 2; }) -
        refs.begin());
    // The reference index is present, since so far only the walk back has set labels. If the after
    // text is "see you there" and only "there" aligned, the budget is 3 + 3 = 6 letters.
    const size_t budget = left_out(first_after, *a->ref);
    size_t letters = 0;
    for (size_t k = static_cast<size_t>(a - labels.begin()); k-- > 0;) {
      // The budget is tested before a word is added, so the last word taken may exceed it. With a
      // budget of 6, "yu" and "sea" use 5 and one more unaligned word could still join.
      if (labels[k].aligned || letters >= budget) break;
      labels[k] = {true, 2, std::nullopt};
      letters += unicode::char_count(words[k].key);
    }
  }
  // The mirror image at the before side.
  if (auto b = std::find_if(labels.rbegin(), labels.rend(),
                            [](const Label& l) { return l.aligned && l.tag == 0; });
      b != labels.rend()) {
    size_t before_end = 0;
    for (size_t j = 0; j < m; ++j) {
      if (refs[j].tag == 0) before_end = j + 1;
    }
    // The labels added above carry tag 2, so the label found here still comes from the walk back
    // and has a reference index.
    const size_t budget = left_out(*b->ref + 1, before_end);
    size_t letters = 0;
    // The distance from a reverse iterator to rend is its forward index plus one, so this starts
    // at the word right after the anchor.
    for (size_t k = static_cast<size_t>(labels.rend() - b); k < n; ++k) {
      if (labels[k].aligned || letters >= budget) break;
      labels[k] = {true, 0, std::nullopt};
      letters += unicode::char_count(words[k].key);
    }
  }

  // For each word, the tag of the nearest aligned word to its left and to its right; empty when
  // there is none on that side.
  std::vector<std::optional<int>> prev_tag(n);
  std::vector<std::optional<int>> next_tag(n);
  for (size_t k = 1; k < n; ++k) {
    prev_tag[k] = labels[k - 1].aligned ? std::optional<int>(labels[k - 1].tag) : prev_tag[k - 1];
  }
  for (size_t k = n - 1; k-- > 0;) {
    next_tag[k] = labels[k + 1].aligned ? std::optional<int>(labels[k + 1].tag) : next_tag[k + 1];
  }

  Transcript out;
  Chars joined;
  for (size_t k = 0; k < n; ++k) {
    int tag;
    if (labels[k].aligned) {
      tag = labels[k].tag;
    } else {
      const auto& p = prev_tag[k];
      const auto& q = next_tag[k];
      if (p && q) {
        // Between two words of the same part, an unaligned word belongs to that part; between
        // different parts it goes to the target.
        tag = *p == *q ? *p : 1;
      } else if (p) {
        // At the open ends, words after an after word stay with it, as do words before a before
        // word; others go to the target. In "uh we left at noon" with before "we left", the "uh"
        // is dropped too.
        tag = *p == 2 ? 2 : 1;
      } else if (q) {
        tag = *q == 0 ? 0 : 1;
      } else {
        tag = 1;
      }
    }
    if (tag != 1) continue;

    if (!joined.empty()) joined.push_back(U' ');
    const size_t base = joined.size();
    const Span span = words[k].span;
    joined += sub(text, span);
    for (const Token& token : transcript.tokens) {
      if (token.start < span.end && span.start < token.end) {
        // Moves the token from transcript offsets to the joined text, clipped to this word: token
        // [4,9) on word [5,9) with base 10 becomes [10,14). A token spanning two kept words is
        // emitted once for each.
        const size_t start = base + (token.start > span.start ? token.start - span.start : 0);
        const size_t end = base + std::min(token.end, span.end) - span.start;
        out.tokens.push_back({start, end, token.logprob});
      }
    }
  }
  // Every word went to the neighbours: there is no part of this transcript for the target.
  if (joined.empty()) return std::nullopt;
  out.text = unicode::encode(joined);
  return out;
}

// Finds the longest common run, then repeats on the ranges to its left and right. The gaps between
// the runs become the edits: {x,y,z} to {x,q,z} gives equal, replace, equal. The map holds views
// into b, which is fine as it does not outlive the call.
std::vector<Opcode> opcodes(std::span<const std::string> a, std::span<const std::string> b) {
  std::unordered_map<std::string_view, std::vector<size_t>> positions;
  for (size_t j = 0; j < b.size(); ++j) positions[b[j]].push_back(j);

  struct Block {
    size_t i;
    size_t j;
    size_t size;
  };
  // Works row by row over a: previous[j] is the length of the common run ending at the preceding
  // word of a and at b[j]. Both maps are local, so a run cannot reach back outside the given
  // ranges.
  auto longest = [&](size_t alo, size_t ahi, size_t blo, size_t bhi) {
    Block best{alo, blo, 0};
    std::unordered_map<size_t, size_t> previous;
    std::unordered_map<size_t, size_t> current;
    for (size_t i = alo; i < ahi; ++i) {
      // After the swap this map holds the row before last, which must go or stale runs would be
      // extended.
      current.clear();
      if (auto found = positions.find(a[i]); found != positions.end()) {
        for (size_t j : found->second) {
          if (j < blo) continue;
          // Positions were added in rising order, so nothing later in the list can be in range.
          if (j >= bhi) break;
          size_t k = 1;
          if (j > 0) {
            if (auto run = previous.find(j - 1); run != previous.end()) k = run->second + 1;
          }
          current[j] = k;
          // The strict comparison keeps the earliest run in a, then in b, among runs of equal
          // length.
          if (k > best.size) best = {i - k + 1, j - k + 1, k};
        }
      }
      std::swap(previous, current);
    }
    return best;
  };

  struct Range {
    size_t alo, ahi, blo, bhi;
  };
  std::vector<Block> blocks;
  std::vector<Range> stack{{0, a.size(), 0, b.size()}};
  while (!stack.empty()) {
    const Range r = stack.back();
    stack.pop_back();
    const Block found = longest(r.alo, r.ahi, r.blo, r.bhi);
    if (found.size == 0) continue;
    blocks.push_back(found);
    // A range that is empty on either side cannot hold a match, so it is not pushed.
    if (r.alo < found.i && r.blo < found.j) stack.push_back({r.alo, found.i, r.blo, found.j});
    if (found.i + found.size < r.ahi && found.j + found.size < r.bhi) {
      stack.push_back({found.i + found.size, r.ahi, found.j + found.size, r.bhi});
    }
  }
  // The stack yields blocks out of text order, while merging and the edit walk below need them
  // ascending.
  std::sort(blocks.begin(), blocks.end(),
            [](const Block& x, const Block& y) { return x.i != y.i ? x.i < y.i : x.j < y.j; });
  std::vector<Block> merged;
  for (const Block& block : blocks) {
    if (!merged.empty() && merged.back().i + merged.back().size == block.i &&
        merged.back().j + merged.back().size == block.j) {
      merged.back().size += block.size;
    } else {
      merged.push_back(block);
    }
  }
  // An empty block at both ends makes the loop below emit any edit after the last match; the size
  // test there keeps it from adding an empty "equal".
  merged.push_back({a.size(), b.size(), 0});

  std::vector<Opcode> out;
  size_t i = 0;
  size_t j = 0;
  for (const Block& block : merged) {
    if (i < block.i && j < block.j) {
      out.push_back({"replace", i, block.i, j, block.j});
    } else if (i < block.i) {
      out.push_back({"delete", i, block.i, j, block.j});
    } else if (j < block.j) {
      out.push_back({"insert", i, block.i, j, block.j});
    }
    i = block.i + block.size;
    j = block.j + block.size;
    if (block.size > 0) out.push_back({"equal", block.i, i, block.j, j});
  }
  return out;
}

std::optional<std::string> restore(std::string_view old_text, std::string_view new_text,
                                   size_t start, size_t end) {
  const Chars old_chars = unicode::decode(old_text);
  const Chars new_chars = unicode::decode(new_text);
  const std::vector<Span> old_pieces = pieces(old_chars);
  const std::vector<Span> new_pieces = pieces(new_chars);

  std::optional<size_t> first;
  size_t last = 0;
  for (size_t k = 0; k < old_pieces.size(); ++k) {
    if (old_pieces[k].start < end && old_pieces[k].end > start) {
      if (!first) first = k;
      last = k;
    }
  }
  if (!first || new_pieces.empty()) return std::nullopt;
  const size_t t = *first;
  const size_t w = last + 1;

  std::vector<std::string> old_words;
  std::vector<std::string> new_words;
  for (const Span& s : old_pieces) old_words.push_back(norm_word(unicode::encode(sub(old_chars, s))));
  for (const Span& s : new_pieces) new_words.push_back(norm_word(unicode::encode(sub(new_chars, s))));
  const std::vector<Opcode> ops = opcodes(old_words, new_words);

  // A position at either end of an equal run maps through it.
  auto map = [&](size_t position) -> std::optional<size_t> {
    for (const Opcode& op : ops) {
      // The first matching run wins, so where words were inserted exactly at a boundary it maps to
      // the point before them. Words inserted just before the selection are thus included, and
      // those just after it are not.
      if (op.tag == "equal" && op.i1 <= position && position <= op.i2) {
        return op.j1 + (position - op.i1);
      }
    }
    return std::nullopt;
  };
  // The start and end of the whole text always correspond, even when the first or last words were
  // changed and no equal run touches them.
  std::optional<size_t> h = t == 0 ? std::optional<size_t>(0) : map(t);
  if (!h) return std::nullopt;
  std::optional<size_t> f = w == old_pieces.size() ? std::optional<size_t>(new_pieces.size()) : map(w);
  if (!f) return std::nullopt;
  // Rejects an empty or reversed range, and one with over three words more than were selected: a
  // single word may become at most four.
  if (*f <= *h || *f - *h > (last - t) + 4) return std::nullopt;

  Chars joined;
  for (size_t k = *h; k < *f; ++k) {
    if (k > *h) joined.push_back(U' ');
    joined += sub(new_chars, new_pieces[k]);
  }
  // Trims punctuation from the outer ends only, so "John Smith," loses its comma while marks
  // between the words stay. Letters beyond ASCII are kept.
  auto kept = [](char32_t c) { return unicode::is_alphanumeric(c) || c == U'_' || c == U'\''; };
  size_t s = 0;
  size_t e = joined.size();
  while (s < e && !kept(joined[s])) ++s;
  while (e > s && !kept(joined[e - 1])) --e;
  if (s == e) return std::nullopt;
  return unicode::encode(CharsView(joined).substr(s, e - s));
}

}  // namespace quillfen::text
