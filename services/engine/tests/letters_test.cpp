#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "quillfen/names/spotter.hpp"

namespace quillfen::spotter {
namespace {

TEST(Letters, LetterForms) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"2024 -- !", ""},
      {"\u00C6thelfl\u00E6d", "aethelflaed"},
      {"\u00C6sa \u00D8rn", "aesarn"},          // Ø has no decomposition: dropped
      {"Zo\u00EB", "zoe"},                      // precomposed ë
      {"Zoe\u0308", "zoe"},                     // combining diaeresis
      {"Stra\u00DFe", "strae"},
      {"O'Brien-Smith 2", "obriensmith"},
      {"\uFB01nn", "finn"},                     // ligature ﬁ
      {"\u0130stanbul", "istanbul"},            // İ lowers to i and a combining dot
      {"\uFF21da", "ada"},                      // full-width Ａ
      {"\u00F8\u00DF\u0153\u0142\u0111\u00FE\u0131", ""},  // ø ß œ ł đ þ ı
      {"\u0410\u043D\u043D\u0430 \u5F20\u4F1F", ""},       // Cyrillic and Han
      {"Ren\u00E9e \U0001F600", "renee"},
      {"\u2460\u2168", "ix"},                   // circled one gives 1 (dropped); Roman nine gives IX
      {"\u1D2D", ""},                           // decomposes to Æ only after the spelling step
  };
  for (const auto& c : cases) {
    EXPECT_EQ(letters(c.text), c.want) << c.text;
  }
}

TEST(Letters, SimilarityMatchesPrintedDigits) {
  struct Case {
    std::string a;
    std::string b;
    std::string printed;
  };
  const Case cases[] = {
      {"", "", "1"},
      {"", "anna", "0"},
      {"anna", "anna", "1"},
      {"marta", "martha", "0.8333333333333334"},
      {"siobhan", "shivaun", "0.2857142857142857"},
      {"Ab", "ab", "0.5"},
      {"a\U0001F600", "a", "0.5"},                 // one character outside the BMP
      {"\u00E9", "e\u0301", "0"},                 // no normalisation: one vs two characters
      {"kitten", "sitting", "0.5714285714285714"},  // distance 3 over 7
      {"abc", "xyz", "0"},
  };
  for (const auto& c : cases) {
    const double forward = similarity(c.a, c.b);
    const double backward = similarity(c.b, c.a);
    EXPECT_EQ(fmt::format("{}", forward), c.printed) << c.a << " / " << c.b;
    EXPECT_EQ(forward, backward) << c.a << " / " << c.b;
  }
  EXPECT_EQ(similarity("marta", "martha"), 1.0 - 1.0 / 6.0);
}

}  // namespace
}  // namespace quillfen::spotter
