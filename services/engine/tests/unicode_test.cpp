/*
 * Checks the UTF-8 conversions, the normalisation and case functions, the character properties and
 * the mapping between character and byte positions. Inputs and expected results are written out as
 * bytes or code points, and the tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "quillfen/base/unicode.hpp"

namespace quillfen::unicode {
namespace {

TEST(Unicode, DecodeHandlesIllFormedInput) {
  struct Case {
    std::string bytes;
    std::u32string want;
    bool valid;
    size_t prefix;  // bytes of the well-formed start
  };
  // Where the input is ill-formed, decode puts in U+FFFD and goes on, decode_strict returns an
  // error, and valid_prefix tells how many bytes come before the fault: "a\xFFz" gives 1.
  const Case cases[] = {
      {"abc", U"abc", true, 3},
      {"\xC3\xA9", U"\u00E9", true, 2},
      {"\xF0\x9F\x98\x80", U"\U0001F600", true, 4},
      {"\xC3", U"\uFFFD", false, 0},                    // truncated
      {"\xC0\xAF", U"\uFFFD\uFFFD", false, 0},          // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false, 0},  // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false, 0},  // past U+10FFFF
      {"a\xFFz", U"a\uFFFDz", false, 1},
      {"\xC3\xA9\xC3", U"\u00E9\uFFFD", false, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.want) << c.bytes;
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(valid_prefix(c.bytes), c.prefix) << c.bytes;
    auto strict = decode_strict(c.bytes);
    EXPECT_EQ(strict.has_value(), c.valid);
    if (!strict) {
      EXPECT_EQ(strict.error().message(), "not valid UTF-8");
    }
  }
  EXPECT_EQ(encode(U"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  // A lone surrogate has no UTF-8 form, so encode writes U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(encode(char32_t{0xD800}), "\xEF\xBF\xBD");
}

TEST(Unicode, NormalisationAndCase) {
  EXPECT_EQ(nfkd("\uFB01"), "fi");                // ligature
  EXPECT_EQ(nfkd("\uFF21"), "A");                 // full-width letter
  EXPECT_EQ(nfkd("\u00E9"), "e\u0301");
  EXPECT_EQ(nfc("e\u0301"), "\u00E9");
  EXPECT_EQ(lower("\u0130"), "i\u0307");          // capital I with dot above
  EXPECT_EQ(lower(U'\u0130'), U"i\u0307");
  EXPECT_EQ(lower("STRASSE \u1E9E"), "strasse \u00DF");
  EXPECT_EQ(upper(U'\u00DF'), U"SS");
  EXPECT_EQ(upper(U'z'), U"Z");
  EXPECT_EQ(fold(U'\u212A'), U'k');               // Kelvin sign
  EXPECT_EQ(fold(U'\u00DF'), U'\u00DF');          // simple folding keeps sharp s
}

TEST(Unicode, Properties) {
  EXPECT_TRUE(is_white_space(U'\u00A0'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
  EXPECT_TRUE(is_alphabetic(U'\u00E9'));
  EXPECT_TRUE(is_alphabetic(U'\u4E2D'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_TRUE(is_numeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_TRUE(is_numeric(U'\u00BD'));  // vulgar fraction one half
  EXPECT_TRUE(is_numeric(U'\u2167'));  // Roman numeral eight
  EXPECT_FALSE(is_alphanumeric(U'\U0001F600'));
}

TEST(Unicode, CharacterPositions) {
  // The characters start at bytes 0, 1, 3 and 7, and the text ends at byte 8.
  const std::string text = "a\u00E9\U0001F600z";  // bytes: 1, 2, 4, 1
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(byte_offset(text, 0), 0u);
  EXPECT_EQ(byte_offset(text, 2), 3u);
  EXPECT_EQ(byte_offset(text, 3), 7u);
  EXPECT_EQ(byte_offset(text, 4), 8u);
  // A position past the end is held to the text's length in bytes.
  EXPECT_EQ(byte_offset(text, 99), 8u);
  EXPECT_EQ(char_index(text, 4), 2u);  // inside the emoji
  EXPECT_EQ(char_index(text, 8), 4u);
  EXPECT_EQ(slice(text, 1, 3), "\u00E9\U0001F600");
  // A start behind the end gives an empty slice, not an error.
  EXPECT_EQ(slice(text, 3, 1), "");
  EXPECT_EQ(slice(text, 2, 99), "\U0001F600z");
}

}  // namespace
}  // namespace quillfen::unicode
