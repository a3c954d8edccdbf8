// Unicode helpers over ICU. Text is UTF-8 in std::string; positions count scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quillfen/base/error.hpp"

namespace quillfen::unicode {

inline constexpr char32_t replacement = U'\uFFFD';

bool valid_utf8(std::string_view text);
// The bytes of the longest well-formed UTF-8 start of the text: its whole size when it is valid.
size_t valid_prefix(std::string_view text);
// Decodes UTF-8; every byte of an ill-formed sequence becomes U+FFFD.
std::u32string decode(std::string_view text);
// Decodes UTF-8, failing with a parse error "not valid UTF-8" on ill-formed input.
Result<std::u32string> decode_strict(std::string_view text);
// Surrogates and values past U+10FFFF are written as U+FFFD.
std::string encode(std::u32string_view text);
std::string encode(char32_t c);
void append(std::string& out, char32_t c);

std::string nfkd(std::string_view text);
std::string nfc(std::string_view text);
// Full lower-case mapping (root locale), including context such as a final sigma.
std::string lower(std::string_view text);
// Full lower-case mapping of one character on its own (İ gives "i\u0307").
std::u32string lower(char32_t c);
// Full upper-case mapping of one character on its own (ß gives "SS").
std::u32string upper(char32_t c);
// Simple case folding of one character (the Kelvin sign folds to k).
char32_t fold(char32_t c);

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Number of scalar values (each ill-formed byte counts as one).
size_t char_count(std::string_view text);
// Byte offset of the scalar value at `index` (the text's size when index >= count).
size_t byte_offset(std::string_view text, size_t index);
// Index of the scalar value that starts at or contains byte `offset`.
size_t char_index(std::string_view text, size_t offset);
// The characters [start, end) of a text, clamped to it.
std::string_view slice(std::string_view text, size_t start, size_t end);

}  // namespace quillfen::unicode
