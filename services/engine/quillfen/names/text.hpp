// Pure functions over the writer's transcripts and plain text: words and their keys, whole-word
// name search, prompt recital, the prompt's name list, loop cutting, transcript alignment, word
// edit opcodes and carrying a selection between versions of a text.
//
// Every offset counts Unicode scalar values from the start of a text, never bytes; spans are
// half-open. Text is UTF-8; ill-formed bytes count as one character each (read as U+FFFD).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::text {

struct Span {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

// One generated token: its characters [start, end) of the transcript's text and the natural-log
// probability the writer gave it. Token spans need not be ordered, disjoint or cover the text.
struct Token {
  size_t start = 0;
  size_t end = 0;
  float logprob = 0.0f;
  bool operator==(const Token&) const = default;
};

// The writer's result for one piece of audio.
struct Transcript {
  std::string text;
  std::vector<Token> tokens;
  bool operator==(const Transcript&) const = default;
};

// One occurrence of a name: its position in the list given to find_names, its span, and the
// exponential of the mean log-probability of the tokens that overlap it (0 with none).
struct Found {
  size_t index = 0;
  size_t start = 0;
  size_t end = 0;
  double confidence = 0.0;
  bool operator==(const Found&) const = default;
};

// One edit operation: tag is "equal", "insert", "delete" or "replace" (static texts), covering
// [i1, i2) of the first list and [j1, j2) of the second.
struct Opcode {
  std::string_view tag;
  size_t i1 = 0;
  size_t i2 = 0;
  size_t j1 = 0;
  size_t j2 = 0;
  bool operator==(const Opcode&) const = default;
};

// Whitespace: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool py_space(char32_t c);
// The part of the text without py_space characters at either end.
std::string_view trim(std::string_view text);

// Maximal runs of non-whitespace characters.
std::vector<Span> tokens_of(std::string_view text);
// Pieces, where a later piece without a word key extends the span before it.
std::vector<Span> word_spans(std::string_view text);
// NFKD, full lower case per character, then only ASCII letters and digits.
std::string word_key(std::string_view word);
// Full lower case, then only a-z, 0-9 and the apostrophe; a final "'s" is dropped.
std::string norm_word(std::string_view word);

// Non-overlapping case-insensitive (simple case folding) occurrences of the name, taken
// literally, starting at or after `from`, with no ASCII letter or digit on either side.
std::vector<Span> whole_word(std::string_view text, std::string_view name, size_t from);
// Whole-word occurrences of the names, longer names first, none overlapping, ordered by start.
std::vector<Found> find_names(const Transcript& transcript, std::span<const std::string> names);
// True when a writer output recites its prompt wording or the offered names in order.
bool recited(std::string_view text, std::span<const std::string> names);
// The prompt's name list from ready item texts: joined with "; ", and unless bare, wrapped in
// the lead sentence and the closing instruction.
std::string fmt_list(std::span<const std::string> items, bool bare);
// Trimmed, trailing . , ! ? removed, trimmed again.
std::string clean(std::string_view text);
// Cuts a phrase of 1 to 8 words repeated at least three times at the end after its first copy.
Transcript unloop(Transcript transcript);

// extract_transcript keeps a cost table of (transcript words + 1) x (reference words + 1)
// cells; inputs that would need more than this many find no part.
inline constexpr size_t max_alignment_cells = size_t{1} << 22;

// The part of a transcript of a wider stretch of audio that belongs to `target`, found by
// aligning its words with those of before, target and after. None when the transcript has no
// words, no word of the target is aligned with an equal word key, or no word is left for the
// target.
std::optional<Transcript> extract_transcript(const Transcript& transcript, std::string_view before,
                                             std::string_view target, std::string_view after);
// Edit operations turning a into b (longest matching blocks, nothing treated as junk).
std::vector<Opcode> opcodes(std::span<const std::string> a, std::span<const std::string> b);
// The words of new_text that stand where the characters [start, end) stand in old_text.
std::optional<std::string> restore(std::string_view old_text, std::string_view new_text,
                                   size_t start, size_t end);

}  // namespace quillfen::text
