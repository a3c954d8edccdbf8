/*
 * Converts between UTF-8 and code points, and adds character-based indexing, normalization, case
 * mapping and character classes on top of ICU. One decoder of single sequences underlies both
 * validation and the lenient walk that decoding, counting and offset lookup share. Because they
 * share that walk, an index into the decoded text and an index passed to the offset functions mean
 * the same character, even in ill-formed input.
 */
#include "quillfen/base/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <stdexcept>

namespace quillfen::unicode {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed.
size_t sequence_length(std::string_view s, size_t i, char32_t* out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Reads without a bounds check, so i must be below s.size().
  unsigned char c = b(0);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t n;
  char32_t cp;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only values
  // past 0x10FFFF, so both end in the 0 branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The minimum rejects overlong forms the lead byte lets through: E0 80 80 yields 0, below 0x800.
  // ED A0 80 yields the surrogate 0xD800 and fails too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return n;
}

// Calls f with byte offset, byte length and character until f returns false. An ill-formed byte
// counts as one replacement character of length 1, so the walk always advances; a cut-off E2 82
// gives two of them.
template <class F>
void each(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    size_t n = sequence_length(s, i, &c);
    if (n == 0) {
      c = replacement;
      n = 1;
    }
    if (!f(i, n, c)) return;
    i += n;
  }
}

icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The instance function selects the normalization form. ICU owns the normalizer it returns, so it
// must not be deleted; failures are thrown, not returned as a Result.
std::string normalize(const icu::Normalizer2* (*instance)(UErrorCode&), std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalizer unavailable");
  icu::UnicodeString out = n->normalize(to_icu(text), status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
  return from_icu(out);
}

}  // namespace

size_t valid_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    size_t n = sequence_length(text, i, &c);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool valid_utf8(std::string_view text) { return valid_prefix(text) == text.size(); }

std::u32string decode(std::string_view text) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  each(text, [&](size_t, size_t, char32_t c) {
    out.push_back(c);
    return true;
  });
  return out;
}

Result<std::u32string> decode_strict(std::string_view text) {
  if (!valid_utf8(text)) return fail(ErrorKind::parse, "not valid UTF-8");
  return decode(text);
}

void append(std::string& out, char32_t c) {
  // Surrogates and values past 0x10FFFF have no UTF-8 form; replacing them first keeps the output
  // valid.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append(out, c);
  return out;
}

std::string encode(char32_t c) {
  std::string out;
  append(out, c);
  return out;
}

std::string nfkd(std::string_view text) { return normalize(&icu::Normalizer2::getNFKDInstance, text); }
std::string nfc(std::string_view text) { return normalize(&icu::Normalizer2::getNFCInstance, text); }

// Maps the string as a whole, so context counts: a capital sigma ending a word becomes the final
// form, which the single-character overload cannot know. The root locale keeps results independent
// of the machine's settings.
std::string lower(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::u32string lower(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  s.toLower(icu::Locale::getRoot());
  return decode(from_icu(s));
}

// Returns a string because one character may map to several: U+00DF gives "SS".
std::u32string upper(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  s.toUpper(icu::Locale::getRoot());
  return decode(from_icu(s));
}

// Simple folding maps one character to exactly one, so U+00DF stays as it is.
char32_t fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
// Goes by general category, so Roman numeral signs and fractions count as well as decimal digits.
bool is_numeric(char32_t c) {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  each(text, [&](size_t, size_t, char32_t) {
    ++n;
    return true;
  });
  return n;
}

// An index at or past the character count gives text.size(). In "aéb" index 2 gives 3, as é takes
// two bytes.
size_t byte_offset(std::string_view text, size_t index) {
  size_t seen = 0;
  size_t at = text.size();
  each(text, [&](size_t i, size_t, char32_t) {
    if (seen == index) {
      at = i;
      return false;
    }
    ++seen;
    return true;
  });
  return at;
}

// An offset inside a character gives that character's index: in "aéb" offset 2 gives 1. One at or
// past the end gives the character count.
size_t char_index(std::string_view text, size_t offset) {
  size_t index = 0;
  each(text, [&](size_t i, size_t n, char32_t) {
    if (offset < i + n) return false;
    ++index;
    return true;
  });
  return index;
}

std::string_view slice(std::string_view text, size_t start, size_t end) {
  // A reversed range becomes empty, which also keeps e - b from wrapping below zero.
  if (end < start) end = start;
  size_t b = byte_offset(text, start);
  size_t e = byte_offset(text, end);
  return text.substr(b, e - b);
}

}  // namespace quillfen::unicode
