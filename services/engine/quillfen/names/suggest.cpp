/*
 * Picks out the parts of a text that may be names, either because they are capitalised and not
 * ordinary words or because their tokens scored low. The text is decoded to code points first, and
 * every span counts characters, not bytes; written spans and token offsets are compared on that
 * same scale. words_of splits the text, name_like_in builds runs of capitalised words, and
 * unsure_in ranks low-scoring words outside the blocked spans. suggest runs both passes and blocks
 * the first one's results in the second, so their offers do not overlap. carry works without
 * tokens: it finds name-like runs afresh and looks up the text of earlier unsure offers again.
 */
#include "quillfen/names/suggest.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "quillfen/base/unicode.hpp"

namespace quillfen::suggest {
namespace {

constexpr std::string_view embedded_words =
#include "quillfen/names/common_words.inc"
    ;

// Lower case, because title compares exactly and callers pass it the result of bare.
constexpr std::array<std::string_view, 19> titles = {
    "mr",    "ms",     "dr",     "mrs",     "sir",    "miss",    "lord",     "lady",  "king", "aunt",
    "queen", "saint",  "uncle",  "prince",  "mister", "doctor",  "captain",  "princess",
    "professor"};

// The float nearest to -0.7: words scoring below it are ones the writer was unsure of.
constexpr float unsure_below = -0.7f;
// Caps for unsure_in: at most two groups are kept per text, each of at most three words.
constexpr size_t most_unsure = 2;
constexpr size_t longest_group = 3;

// A word is one or more parts joined by single hyphens. The parts are found with this pattern
// and joined here: matching the whole WORD pattern directly would make the matcher keep one
// backtracking frame per hyphen-joined part, and a long enough chain would overflow its stack.
// Both give the same words: a part is always as long as it can be, and a hyphen is no part of it.
constexpr std::string_view word_part = "[A-Za-z][A-Za-z'\u2019]*";

// The compiled part pattern, shared by every thread (an ICU pattern is immutable once built;
// each search makes its own matcher). Never freed, so no caller can outlive it.
const icu::RegexPattern& part_pattern() {
  static const icu::RegexPattern* const pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    auto* compiled =
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(word_part), 0, where, status);
    // The pattern is a constant, so a failure to compile does not depend on the text and no caller
    // could recover from it.
    if (U_FAILURE(status) || compiled == nullptr) {
      std::fputs("word pattern\n", stderr);
      std::abort();
    }
    return compiled;
  }();
  return *pattern;
}

bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// A capital after one of these marks is expected anyway, so it says little about a name. Colons,
// quotes and line breaks count too; a comma does not.
bool sentence_end(char32_t c) {
  switch (c) {
    case U'.': case U'!': case U'?': case U':': case U';': case U'\u2026': case U'"':
    case U'\u201C': case U'\u201D': case U'\n':
      return true;
    default:
      return false;
  }
}

// Spans are half-open, so neighbours that touch do not overlap: [0, 3) and [3, 5) give false.
bool overlaps(size_t start, size_t end, const Span& s) { return start < s.end && s.start < end; }

bool overlaps_any(size_t start, size_t end, std::span<const Span> spans) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const Span& s) { return overlaps(start, end, s); });
}

// True when the word ends with a straight or curly apostrophe followed by a lower-case s.
bool possessive(std::string_view word) {
  return word.ends_with("'s") || word.ends_with("\u2019s");
}

// The characters [start, end) of a character array as UTF-8, both clamped to its length.
std::string cut(const std::u32string& chars, size_t start, size_t end) {
  // The end is clamped first and the start against it, so a reversed or out-of-range pair gives an
  // empty string instead of a wrapped length.
  end = std::min(end, chars.size());
  start = std::min(start, end);
  return unicode::encode(std::u32string_view(chars).substr(start, end - start));
}

// Clamped like cut, but returns a view into chars, which must outlive it.
std::u32string_view gap(const std::u32string& chars, size_t from, size_t to) {
  to = std::min(to, chars.size());
  from = std::min(from, to);
  return std::u32string_view(chars).substr(from, to - from);
}

std::vector<Word> words_of(const std::u32string& chars) {
  std::vector<Word> out;
  if (chars.empty()) return out;
  icu::UnicodeString units;
  for (char32_t c : chars) units.append(static_cast<UChar32>(c));

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(part_pattern().matcher(units, status));
  if (U_FAILURE(status)) return out;
  // Character offsets are counted on from the previous match, so the text is walked once.
  int32_t unit_at = 0;
  size_t char_at = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t s = matcher->start(status);
    const int32_t e = matcher->end(status);
    if (U_FAILURE(status)) break;
    // ICU counts UTF-16 units, and a character beyond the basic plane takes two. In a text of one
    // emoji followed by "Al", the match starts at unit 2 but at character 1.
    const size_t start = char_at + static_cast<size_t>(units.countChar32(unit_at, s - unit_at));
    const size_t end = start + static_cast<size_t>(units.countChar32(s, e - s));
    // Joins across exactly one hyphen: "well-known" has parts [0, 4) and [5, 10) and becomes one
    // word [0, 10), while "well--known" stays two. The first test also makes start at least 1, so
    // the index start - 1 is valid.
    if (!out.empty() && out.back().end + 1 == start && chars[start - 1] == U'-') {
      out.back().end = end;
    } else {
      out.push_back({start, end, {}});
    }
    unit_at = e;
    char_at = end;
  }
  // Texts are cut last because joining may have moved a word's end.
  for (Word& w : out) w.text = cut(chars, w.start, w.end);
  return out;
}

struct Found {
  size_t start = 0;
  size_t end = 0;
  models::Why why = models::Why::name_like;
};

std::vector<models::MaybeName> offers(std::vector<Found> found, const std::u32string& chars) {
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.start, a.end, a.why) < std::tie(b.start, b.end, b.why);
  });
  std::vector<models::MaybeName> out;
  out.reserve(found.size());
  for (const Found& f : found) {
    out.push_back({cut(chars, f.start, f.end), f.start, f.end, f.why, std::nullopt});
  }
  return out;
}

std::vector<Span> name_like_in(const std::u32string& chars, const std::vector<Word>& words,
                               std::span<const Span> written, std::span<const std::string> known) {
  // Known names are split into words, so each word of a known full name also counts as known on
  // its own.
  std::unordered_set<std::string> known_words;
  for (const std::string& name : known) {
    for (const Word& w : suggest::words(name)) known_words.insert(bare(w.text));
  }

  struct Run {
    std::vector<const Word*> words;
    bool sentence = false;
  };
  std::vector<Run> runs;
  std::unordered_set<std::string> seen;
  size_t previous_end = 0;
  bool previous_taken = false;
  for (const Word& w : words) {
    const std::u32string_view between = gap(chars, previous_end, w.start);
    // A word's end is never 0, so previous_end is 0 just for the first word, which counts as a
    // sentence start whatever precedes it.
    const bool sentence = previous_end == 0 || std::any_of(between.begin(), between.end(), sentence_end);
    const std::string bare_form = bare(w.text);
    const bool taken = w.text[0] >= 'A' && w.text[0] <= 'Z' && !not_name(bare_form) &&
                       !(w.text.starts_with("I'") || w.text.starts_with("I\u2019")) &&
                       !overlaps_any(w.start, w.end, written);
    if (taken) {
      if (sentence) {
        runs.push_back({{&w}, true});
      } else {
        // Collects words capitalised inside a sentence. The set is complete before the runs are
        // judged, so a later mention can vouch for an earlier sentence start.
        seen.insert(bare_form);
        // Only a single space continues a run, so a comma or a line break splits it.
        // previous_taken implies that a run exists, which makes runs.back() valid.
        if (previous_taken && between == U" ") {
          runs.back().words.push_back(&w);
        } else {
          runs.push_back({{&w}, false});
        }
      }
    }
    // Advances past words that were not taken as well; otherwise the next gap would contain their
    // text.
    previous_end = w.end;
    previous_taken = taken;
  }

  std::vector<Span> out;
  for (Run& run : runs) {
    std::vector<const Word*>& ws = run.words;
    if (run.sentence) {
      // An ordinary first word owes its capital to the sentence: "Yesterday Zorvik left" keeps
      // just "Zorvik" if "yesterday" is a common word. Titles pass ordinary as well, so they are
      // exempted here to keep "Dr Zorvik" whole. A lone unfamiliar word is dropped unless it is
      // also capitalised inside some sentence.
      if (ordinary(ws.front()->text) && !title(bare(ws.front()->text))) {
        ws.erase(ws.begin());
      } else if (ws.size() == 1 && !seen.contains(bare(ws.front()->text))) {
        ws.clear();
      }
    }
    while (!ws.empty() && title(bare(ws.back()->text))) ws.pop_back();
    // Trailing titles have been popped by now, so a run of nothing but titles ends up empty.
    if (ws.empty()) continue;
    // One word that is neither ordinary nor known keeps the whole run, including the ordinary
    // words beside it.
    const bool plain = std::all_of(ws.begin(), ws.end(), [&](const Word* w) {
      return ordinary(w->text) || known_words.contains(bare(w->text));
    });
    if (plain) continue;
    size_t end = ws.back()->end;
    // Both apostrophe forms are two characters long although their byte lengths differ. "Zorvik's"
    // at [10, 18) is offered as [10, 16).
    if (possessive(ws.back()->text)) end -= 2;
    out.push_back({ws.front()->start, end});
  }
  return out;
}

// A NaN score compares false, so it never counts as unsure and never enters a group.
bool low(float score) { return score < unsure_below; }

std::vector<Span> unsure_in(const std::u32string& chars, const std::vector<Word>& words,
                            std::span<const text::Token> tokens, std::span<const Span> blocked) {
  std::vector<WordScore> scored;
  for (const WordScore& s : word_scores(words, tokens)) {
    if (!overlaps_any(s.start, s.end, blocked)) scored.push_back(s);
  }

  struct Group {
    float score = 0.0f;
    size_t start = 0;
    size_t end = 0;
  };
  std::vector<Group> groups;
  // Joins neighbouring low words and keeps the lowest score. Scores -0.2, -0.9, -1.4, -0.8, -1.0
  // with single spaces between the words give one group of the second to fourth words at -1.4,
  // then the fifth alone at -1.0. Words on either side of a blocked one do not join, because the
  // gap between them holds more than a space.
  for (size_t i = 0; i < scored.size();) {
    if (!low(scored[i].score)) {
      ++i;
      continue;
    }
    Group g{scored[i].score, scored[i].start, scored[i].end};
    size_t next = i + 1;
    while (next < scored.size() && next - i < longest_group && low(scored[next].score) &&
           gap(chars, scored[next - 1].end, scored[next].start) == U" ") {
      g.score = std::min(g.score, scored[next].score);
      g.end = scored[next].end;
      ++next;
    }
    groups.push_back(g);
    i = next;
  }

  // Lowest score first, with ties broken by position, so the cut below gives the same groups on
  // every run. The survivors are then sorted back into text order.
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (auto c = std::strong_order(a.score, b.score); c != 0) return c < 0;
    return std::tie(a.start, a.end) < std::tie(b.start, b.end);
  });
  if (groups.size() > most_unsure) groups.resize(most_unsure);
  std::vector<Span> out;
  for (const Group& g : groups) out.push_back({g.start, g.end});
  std::sort(out.begin(), out.end(),
            [](const Span& a, const Span& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
  return out;
}

}  // namespace

std::string_view common_text() { return embedded_words; }

const std::unordered_set<std::string_view>& common() {
  // Views into the embedded text, which lives as long as the program.
  static const std::unordered_set<std::string_view>* const set = [] {
    auto* built = new std::unordered_set<std::string_view>();
    const std::string_view all = embedded_words;
    size_t i = 0;
    while (i < all.size()) {
      while (i < all.size() && (all[i] == '\n' || all[i] == ' ' || all[i] == '\t' || all[i] == '\r')) ++i;
      size_t j = i;
      while (j < all.size() && !(all[j] == '\n' || all[j] == ' ' || all[j] == '\t' || all[j] == '\r')) ++j;
      // Whitespace at the end of the text leaves j equal to i; the check keeps an empty entry out
      // of the set.
      if (j > i) built->insert(all.substr(i, j - i));
      i = j;
    }
    return built;
  }();
  return *set;
}

std::vector<Word> words(std::string_view text) { return words_of(unicode::decode(text)); }

bool title(std::string_view word) {
  return std::find(titles.begin(), titles.end(), word) != titles.end();
}

// Also accepts a listed word with one added "s", so a plural need not be listed. Like title, it
// expects the lower-case form.
bool not_name(std::string_view word) {
  auto listed = [](std::string_view w) {
    return std::find(NOT_NAMES.begin(), NOT_NAMES.end(), w) != NOT_NAMES.end();
  };
  return listed(word) || (word.ends_with('s') && listed(word.substr(0, word.size() - 1)));
}

std::string bare(std::string_view word) {
  std::string lowered = unicode::lower(word);
  std::string out;
  out.reserve(lowered.size());
  for (size_t i = 0; i < lowered.size(); ++i) {
    // The curly apostrophe is three bytes in UTF-8; this consumes two of them and the loop step
    // the third. Folding it to the straight one lets a single suffix test serve both spellings.
    if (std::string_view(lowered).substr(i, 3) == "\u2019") {
      out.push_back('\'');
      i += 2;
    } else {
      out.push_back(lowered[i]);
    }
  }
  if (out.ends_with("'s")) out.resize(out.size() - 2);
  return out;
}

// Judges a word piece by piece, split at hyphens and apostrophes, and one unfamiliar piece makes
// the whole word not ordinary. Single characters pass, so the "o" in "o'clock" needs no entry in
// the list. A word whose bare form is empty counts as ordinary.
bool ordinary(std::string_view word) {
  const std::u32string chars = unicode::decode(word);
  bool cased = false;
  bool lower = false;
  for (char32_t c : chars) {
    const bool is_lower = u_isULowercase(static_cast<UChar32>(c));
    lower = lower || is_lower;
    cased = cased || is_lower || u_isUUppercase(static_cast<UChar32>(c));
  }
  if (cased && !lower && chars.size() <= 5) return true;  // an acronym: NASA, TV, X-RAY

  const std::string form = bare(word);
  const auto& words = common();
  size_t i = 0;
  // The bound includes the size so that an empty form or a trailing separator yields one empty
  // piece, which is skipped; i then becomes size + 1 and the loop ends.
  while (i <= form.size()) {
    size_t j = form.find_first_of("-'", i);
    if (j == std::string::npos) j = form.size();
    const std::string_view piece = std::string_view(form).substr(i, j - i);
    if (!piece.empty() && !words.contains(piece) && !not_name(piece) && !title(piece) &&
        unicode::char_count(piece) != 1) {
      return false;
    }
    i = j + 1;
  }
  return true;
}

std::vector<Span> name_like(std::string_view text, std::span<const Span> written,
                            std::span<const std::string> known) {
  const std::u32string chars = unicode::decode(text);
  return name_like_in(chars, words_of(chars), written, known);
}

// A word takes the lowest log-probability among the tokens that overlap it: tokens at -0.1 and
// -1.2 give -1.2. A word that no token overlaps is left out, so the result can be shorter than
// words.
std::vector<WordScore> word_scores(std::span<const Word> words, std::span<const text::Token> tokens) {
  std::vector<WordScore> out;
  for (const Word& w : words) {
    std::optional<float> score;
    for (const text::Token& t : tokens) {
      if (!(t.start < w.end && w.start < t.end)) continue;
      // A number is preferred over NaN; NaN stays only when every overlapping token has it.
      if (!score || std::isnan(*score) || t.logprob < *score) score = t.logprob;
    }
    if (score) out.push_back({w.start, w.end, *score});
  }
  return out;
}

std::vector<Span> unsure(std::string_view text, std::span<const text::Token> tokens,
                         std::span<const Span> blocked) {
  const std::u32string chars = unicode::decode(text);
  return unsure_in(chars, words_of(chars), tokens, blocked);
}

std::vector<models::MaybeName> suggest(std::string_view text, std::span<const text::Token> tokens,
                                       std::span<const Span> written,
                                       std::span<const std::string> known) {
  const std::u32string chars = unicode::decode(text);
  const std::vector<Word> ws = words_of(chars);
  const std::vector<Span> names = name_like_in(chars, ws, written, known);
  std::vector<Span> blocked(written.begin(), written.end());
  blocked.insert(blocked.end(), names.begin(), names.end());
  const std::vector<Span> unsure_spans = unsure_in(chars, ws, tokens, blocked);

  std::vector<Found> found;
  for (const Span& s : names) found.push_back({s.start, s.end, models::Why::name_like});
  for (const Span& s : unsure_spans) found.push_back({s.start, s.end, models::Why::unsure});
  return offers(std::move(found), chars);
}

std::vector<models::MaybeName> carry(std::span<const models::MaybeName> previous,
                                     std::string_view text, std::span<const Span> written,
                                     std::span<const std::string> known) {
  const std::u32string chars = unicode::decode(text);
  std::vector<Found> found;
  for (const Span& s : name_like_in(chars, words_of(chars), written, known)) {
    found.push_back({s.start, s.end, models::Why::name_like});
  }

  for (const models::MaybeName& offer : previous) {
    if (offer.why != models::Why::unsure) continue;
    const std::u32string wanted = unicode::decode(offer.text);
    const size_t m = wanted.size();
    // An empty offer would match at every position, and one longer than the text cannot match at
    // all.
    if (m == 0 || m > chars.size()) continue;

    const std::boyer_moore_horspool_searcher searcher(wanted.begin(), wanted.end());
    std::optional<size_t> best;
    // Distance from the offer's former start. The larger value comes first in each subtraction
    // because unsigned values would wrap.
    auto distance = [&](size_t at) {
      return at > offer.start ? at - offer.start : static_cast<size_t>(offer.start) - at;
    };
    size_t from = 0;
    while (from + m <= chars.size()) {
      const auto hit = std::search(chars.begin() + static_cast<std::ptrdiff_t>(from), chars.end(), searcher);
      if (hit == chars.end()) break;
      const size_t at = static_cast<size_t>(hit - chars.begin());
      // Rejects a hit inside a longer word, such as "art" in "party". Only ASCII letters block it,
      // so a hyphen, digit or apostrophe beside the hit is accepted.
      const bool bounded = (at == 0 || !ascii_letter(chars[at - 1])) &&
                           (at + m == chars.size() || !ascii_letter(chars[at + m]));
      if (!bounded) {
        // Moves on by one character instead of the full length, since a valid hit may begin inside
        // the rejected one.
        from = at + 1;
        continue;
      }
      from = at + m;  // retained: later occurrences start at or after its end
      // found already holds the name-like runs and the unsure offers placed so far, so two earlier
      // offers with the same text cannot claim the same place.
      const bool free = !overlaps_any(at, at + m, written) &&
                        std::none_of(found.begin(), found.end(), [&](const Found& f) {
                          return at < f.end && f.start < at + m;
                        });
      // The strict comparison keeps the earlier hit on a tie: for a former start of 20, hits at 12
      // and 28 are both 8 away and 12 stays.
      if (free && (!best || distance(at) < distance(*best))) best = at;
    }
    if (best) found.push_back({*best, *best + m, models::Why::unsure});
  }
  return offers(std::move(found), chars);
}

}  // namespace quillfen::suggest
