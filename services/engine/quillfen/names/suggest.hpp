// Name suggestions: stretches of a passage's text that may be names the user has not marked
// yet, either because they look like names (capitalised words that are not ordinary words and
// not known names) or because the writer was least sure of them. Also the word helpers that the
// typed-name matches share.
//
// Every offset counts Unicode scalar values from the start of a text, never bytes; spans are
// half-open, and two spans overlap when each starts before the other ends. Ill-formed UTF-8
// bytes count as one character each (read as U+FFFD). Every function is pure and may run on any
// thread; the word pattern and the common-word set are built once, on first use.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quillfen/names/text.hpp"
#include "quillfen/store/models.hpp"

namespace quillfen::suggest {

using Span = text::Span;

// A word starts with an ASCII letter, goes on with ASCII letters and straight or curly (U+2019)
// apostrophes, and may go on with hyphen-joined parts that each start with a letter again.
inline constexpr std::string_view WORD = "[A-Za-z][A-Za-z'\u2019]*(?:-[A-Za-z][A-Za-z'\u2019]*)*";

// Lower-case words that are written with a capital but are not names of people. A word is on
// the list when it equals an entry, or ends in s and equals an entry without that s.
inline constexpr std::array<std::string_view, 51> NOT_NAMES = {
    "i",         "monday",   "tuesday",  "wednesday", "thursday",     "friday",   "saturday",
    "sunday",    "january",  "february", "march",     "april",        "may",      "june",
    "july",      "august",   "september", "october",  "november",     "december", "christmas",
    "easter",    "halloween", "thanksgiving", "god",  "english",      "french",   "spanish",
    "german",    "italian",  "american", "british",   "chinese",      "japanese", "european",
    "african",   "asian",    "indian",   "mexican",   "canadian",     "russian",  "internet",
    "earth",     "ok",       "okay",     "tv",        "mom",          "dad",      "mum",
    "grandma",   "grandpa"};

// One match of WORD in a text.
struct Word {
  size_t start = 0;
  size_t end = 0;
  std::string text;
  bool operator==(const Word&) const = default;
};

// A word with the lowest log-probability of the tokens that overlap it.
struct WordScore {
  size_t start = 0;
  size_t end = 0;
  float score = 0.0f;
};

// The embedded common-word list: one lower-case word a line, sorted in byte order.
std::string_view common_text();
// The common-word set, built from common_text() on first use.
const std::unordered_set<std::string_view>& common();

// The matches of WORD, left to right, without overlap, each the longest possible.
std::vector<Word> words(std::string_view text);
// True when the word is an ordinary word rather than a name: a short all-capitals acronym, or
// made only of common words, not-a-name words, titles and single characters.
bool ordinary(std::string_view word);
// True when a lower-case word is one of the titles (mr, doctor, queen, ...).
bool title(std::string_view word);
// True when a lower-case word is on NOT_NAMES, directly or without a final s.
bool not_name(std::string_view word);
// Unicode lower case, curly apostrophes made straight, a final "'s" removed.
std::string bare(std::string_view word);

// Spans of runs of capitalised words that look like names, in text order.
std::vector<Span> name_like(std::string_view text, std::span<const Span> written,
                            std::span<const std::string> known);
// One entry per word that some token overlaps, in text order.
std::vector<WordScore> word_scores(std::span<const Word> words, std::span<const text::Token> tokens);
// At most two spans of one to three adjacent low-scoring words, ordered by start.
std::vector<Span> unsure(std::string_view text, std::span<const text::Token> tokens,
                         std::span<const Span> blocked);

// The offers for a passage just settled from speech: name-like spans and the unsure spans that
// overlap neither them nor a written name, ordered by start, end and reason.
std::vector<models::MaybeName> suggest(std::string_view text, std::span<const text::Token> tokens,
                                       std::span<const Span> written,
                                       std::span<const std::string> known);
// The offers for a passage whose text was edited: name-like spans worked out afresh, and each
// earlier unsure offer found again in the new text near its old start.
std::vector<models::MaybeName> carry(std::span<const models::MaybeName> previous,
                                     std::string_view text, std::span<const Span> written,
                                     std::span<const std::string> known);

}  // namespace quillfen::suggest
