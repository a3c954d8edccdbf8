#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillfen/base/unicode.hpp"
#include "quillfen/names/spotter.hpp"
#include "quillfen/names/typed.hpp"

namespace quillfen::typed {
namespace {

using models::MaybeName;
using models::Why;
using Spans = std::vector<suggest::Span>;

MaybeName match(std::string text, size_t start, std::string id) {
  const size_t end = start + unicode::char_count(text);
  return {std::move(text), start, end, Why::typed, std::move(id)};
}

MaybeName offer(std::string text, size_t start, Why why) {
  const size_t end = start + unicode::char_count(text);
  return {std::move(text), start, end, why, std::nullopt};
}

const std::vector<Name> katarzyna = {{"k1", "Katarzyna"}};

TEST(Typed, ShortNamesAreNeverMatched) {
  // Three letters or fewer, counted by letter form: punctuation and accents do not count.
  const std::vector<Name> names = {{"e", "Eve"}, {"b", "Bo"}, {"l", "Li"}, {"o", "O'Ng"},
                                   {"z", "Zo\u00EB"}, {"x", "1234"}, {"n", ""}};
  for (const char* text : {"eve bo li ong zoe", "Eve", "O'Ng met Zo\u00EB", ""}) {
    EXPECT_TRUE(typed(text, {}, names).empty()) << text;
  }
}

TEST(Typed, Examples) {
  struct Case {
    std::string text;
    std::vector<Name> names;
    std::vector<MaybeName> want;
  };
  const std::vector<Name> anna = {{"a1", "Anna Kowalski"}};
  const std::vector<Name> annabel = {{"ab", "Annabel"}};
  const Case cases[] = {
      {"we met katarzina today", katarzyna, {match("katarzina", 7, "k1")}},
      // A final 's is cut from the window's last word.
      {"that is katarzina's bag", katarzyna, {match("katarzina", 8, "k1")}},
      {"that is katarzina\u2019s bag", katarzyna, {match("katarzina", 8, "k1")}},
      // Two-word window 11/12 beats the overlapping three-word one (0.6875).
      {"anna kowalsky came by", anna, {match("anna kowalsky", 0, "a1")}},
      {"anna, kowalsky came by", anna, {}},
      {"anna\u00A0kowalsky\tcame by", anna, {match("anna\u00A0kowalsky", 0, "a1")}},
      {"anna-kowalsky came", anna, {match("anna-kowalsky", 0, "a1")}},
      // No longer window from a word once a gap holds more than whitespace.
      {"anna, kowalsky zbig", {{"z", "Anna Kowalsky Zbig"}}, {match("kowalsky zbig", 6, "z")}},
      {"anna maria kowalsky", {{"m", "Anna Maria Kowalski"}}, {match("anna maria kowalsky", 0, "m")}},
      // The higher similarity decides between entries.
      {"anna kowalsky", {{"a1", "Anna Kowalski"}, {"a2", "Anna Kowalsky"}}, {match("anna kowalsky", 0, "a2")}},
      // Ordinary words need the exact letters.
      {"mark my words", {{"mk", "Mark"}}, {match("mark", 0, "mk")}},
      {"marks my words", {{"mk", "Mark"}}, {}},
      {"Bell Mark rang", {{"bm", "Bell-Mark"}}, {match("Bell Mark", 0, "bm")}},
      {"Bell Marks rang", {{"bm", "Bell-Mark"}}, {}},
      // A lower-case ordinary word at either edge of a longer window asks for exact letters too.
      {"we saw anna bell there", annabel, {}},
      {"we saw Anna Bell there", annabel, {match("Anna Bell", 7, "ab")}},
      // Every place, each for its entry.
      {"katarzina and katarzyna", katarzyna, {match("katarzina", 0, "k1"), match("katarzyna", 14, "k1")}},
      // Offsets and the text are in characters.
      {"\u00E9 \U0001F600 katarzina!", katarzyna, {match("katarzina", 4, "k1")}},
  };
  for (const Case& c : cases) EXPECT_EQ(typed(c.text, {}, c.names), c.want) << c.text;
}

TEST(Typed, SimilarityBar) {
  // 20 letters; a window that differs in 7 of them is exactly at the bar, in 8 below it.
  const std::vector<Name> names = {{"q", "Qwertzuiopasdfghjklm"}};
  ASSERT_GE(spotter::similarity("qwertzuiopasdzzzzzzz", "qwertzuiopasdfghjklm"), 0.65);
  EXPECT_EQ(typed("qwertzuiopasdzzzzzzz", {}, names), (std::vector{match("qwertzuiopasdzzzzzzz", 0, "q")}));
  EXPECT_TRUE(typed("qwertzuiopaszzzzzzzz", {}, names).empty());
}

TEST(Typed, Ordering) {
  // Equal similarity: the shorter span wins.
  EXPECT_EQ(typed("abcdefgh ij", {}, std::vector<Name>{{"long", "Abcdefghij"}, {"short", "Abcdefgh"}}),
            (std::vector{match("abcdefgh", 0, "short")}));
  // Equal similarity and length: the earlier start wins.
  EXPECT_EQ(typed("abcd abcd abcd", {}, std::vector<Name>{{"x", "Abcd Abcd"}}),
            (std::vector{match("abcd abcd", 0, "x")}));
  // Equal in everything: the earlier entry wins.
  EXPECT_EQ(typed("anna kowalski", {}, std::vector<Name>{{"first", "Anna Kowalski"}, {"second", "Anna-Kowalski"}}),
            (std::vector{match("anna kowalski", 0, "first")}));
}

TEST(Typed, WrittenSpans) {
  const std::string text = "we met katarzina today";
  EXPECT_TRUE(typed(text, Spans{{10, 11}}, katarzyna).empty());
  // Spans that only touch the word do not overlap it.
  EXPECT_EQ(typed(text, Spans{{6, 7}, {16, 22}}, katarzyna), (std::vector{match("katarzina", 7, "k1")}));
  // A written name inside a longer window only rules out the windows over it.
  const std::vector<Name> anna = {{"a1", "Anna Kowalski"}};
  EXPECT_EQ(typed("anna kowalsky came by", Spans{{14, 18}}, anna), (std::vector{match("anna kowalsky", 0, "a1")}));
  EXPECT_TRUE(typed("anna kowalsky came by", Spans{{5, 6}}, anna).empty());
}

TEST(Merge, TypedWinsOverlaps) {
  EXPECT_EQ(merge({offer("x", 0, Why::unsure), offer("y", 2, Why::name_like)}, {match("y z", 2, "t")}),
            (std::vector{offer("x", 0, Why::unsure), match("y z", 2, "t")}));
  // Touching is not overlapping; the result is ordered by start, then end, keeping equals in order.
  EXPECT_EQ(merge({offer("late", 20, Why::name_like), offer("ab", 3, Why::unsure), offer("b", 4, Why::name_like)},
                  {match("cd", 5, "t"), match("a", 0, "u")}),
            (std::vector{match("a", 0, "u"), offer("ab", 3, Why::unsure), offer("b", 4, Why::name_like),
                         match("cd", 5, "t"), offer("late", 20, Why::name_like)}));
  EXPECT_EQ(merge({}, {match("b", 4, "2"), match("b", 4, "1")}), (std::vector{match("b", 4, "2"), match("b", 4, "1")}));
  EXPECT_EQ(merge({offer("x", 1, Why::unsure), offer("x", 1, Why::name_like)}, {}),
            (std::vector{offer("x", 1, Why::unsure), offer("x", 1, Why::name_like)}));
  EXPECT_TRUE(merge({}, {}).empty());
}

}  // namespace
}  // namespace quillfen::typed
