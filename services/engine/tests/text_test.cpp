#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quillfen/names/text.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::text {

// Readable failure messages for the value types.
void PrintTo(const Span& s, std::ostream* os) { *os << "(" << s.start << ", " << s.end << ")"; }
void PrintTo(const Token& t, std::ostream* os) {
  *os << "(" << t.start << ", " << t.end << ", " << t.logprob << ")";
}
void PrintTo(const Found& f, std::ostream* os) {
  *os << "{" << f.index << ", " << f.start << ", " << f.end << ", " << f.confidence << "}";
}
void PrintTo(const Opcode& o, std::ostream* os) {
  *os << "(" << o.tag << ", " << o.i1 << ", " << o.i2 << ", " << o.j1 << ", " << o.j2 << ")";
}

namespace {

using Spans = std::vector<Span>;
using Words = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Whitespace and the notions of a word

TEST(Words, WhitespaceSet) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t others[] = {0x08, 0x0E, 0x1B, 0x21, U'a', 0x200B, 0x180E, 0x2060, 0xFEFF, 0x200C};
  for (char32_t c : spaces) EXPECT_TRUE(py_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : others) EXPECT_FALSE(py_space(c)) << std::hex << static_cast<unsigned>(c);

  struct Case {
    std::string in;
    std::string want;
  };
  const Case trims[] = {
      {"", ""},
      {" \t\n", ""},
      {"\u3000 Anna \x1F", "Anna"},
      {"a b", "a b"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not whitespace
      {"\u00A0Zo\u00EB\u2029", "Zo\u00EB"},
  };
  for (const auto& c : trims) EXPECT_EQ(trim(c.in), c.want) << c.in;
}

TEST(Words, PiecesAndWordSpans) {
  struct Case {
    std::string text;
    Spans pieces;
    Spans words;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"   ", {}, {}},
      {"Hello , world ...", {{0, 5}, {6, 7}, {8, 13}, {14, 17}}, {{0, 7}, {8, 17}}},
      {"... hello", {{0, 3}, {4, 9}}, {{0, 3}, {4, 9}}},  // the first piece always forms a span
      {"hello \u2014 world", {{0, 5}, {6, 7}, {8, 13}}, {{0, 7}, {8, 13}}},
      {"\u2014 \u2014 a", {{0, 1}, {2, 3}, {4, 5}}, {{0, 3}, {4, 5}}},
      // U+001C..U+001F separate pieces; U+200B does not.
      {"\x1F" "a\x1C" "b\u200Bc", {{1, 2}, {3, 6}}, {{1, 2}, {3, 6}}},
      // Offsets count characters, not bytes.
      {"Zo\u00EB \U0001F600 caf\u00E9", {{0, 3}, {4, 5}, {6, 10}}, {{0, 5}, {6, 10}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokens_of(c.text), c.pieces) << c.text;
    EXPECT_EQ(word_spans(c.text), c.words) << c.text;
  }
}

TEST(Words, WordKeys) {
  struct Case {
    std::string word;
    std::string want;
  };
  const Case cases[] = {
      {"Caf\u00E9,", "cafe"},
      {"Zo\u00EB", "zoe"},
      {"\uFF211", "a1"},         // full-width letter, ASCII digit
      {"\uFB01ne", "fine"},      // ligature
      {"\u2014", ""},
      {"...", ""},
      {"\u0130stanbul", "istanbul"},
      {"O'Brien-2", "obrien2"},
      {"\u2460", "1"},           // circled digit decomposes to 1
      {"Stra\u00DFe", "strae"},
      {"\u00C6r\u00F8", "r"},    // unlike letter forms, æ is not spelled out
      {"\u03A3\u03BF\u03C6", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(word_key(c.word), c.want) << c.word;
}

TEST(Words, NormalizedWords) {
  struct Case {
    std::string word;
    std::string want;
  };
  const Case cases[] = {
      {"Anna's", "anna"},
      {"it's", "it"},
      {"Caf\u00E9", "caf"},         // no decomposition: the accented letter is dropped
      {"Anna\u2019s", "annas"},     // typographic apostrophe is not kept
      {"'s", ""},
      {"ANNA'S", "anna"},
      {"s", "s"},
      {"'", "'"},
      {"rock'n'roll!", "rock'n'roll"},
      {"x's's", "x's"},             // only one final 's goes
      {"\"Anna,", "anna"},
      {"\u0130", "i"},              // İ lowers to i and a combining dot
      {"2nd.", "2nd"},
  };
  for (const auto& c : cases) EXPECT_EQ(norm_word(c.word), c.want) << c.word;
}

// ---------------------------------------------------------------------------------------------
// Whole-word search and names in transcripts

TEST(WholeWord, Matches) {
  struct Case {
    std::string text;
    std::string name;
    size_t from;
    Spans want;
  };
  const Case cases[] = {
      {"Anna annabel ANNA.", "anna", 0, {{0, 4}, {13, 17}}},
      {"Ren\u00E9e", "Ren", 0, {{0, 3}}},          // a non-ASCII letter is a boundary
      {"\u00E9anna", "anna", 0, {{1, 5}}},
      {"anna2 anna_ anna", "anna", 0, {{6, 10}, {12, 16}}},  // a digit is a word character
      {"anna lee", "Anna Lee", 0, {{0, 8}}},
      {"Anna  Lee", "Anna Lee", 0, {}},
      {"Anna-Lee", "Anna Lee", 0, {}},
      {"O'Brien came", "o'brien", 0, {{0, 7}}},   // punctuation in the name is literal
      {"a.c abc", "a.c", 0, {{0, 3}}},            // and not a pattern
      {"\u212Aate and KATE", "kate", 0, {{0, 4}, {9, 13}}},  // Kelvin sign folds to k
      {"kate", "\u212Aate", 0, {{0, 4}}},
      {"Stra\u00DFe", "strasse", 0, {}},          // simple folding: ß is not ss
      {"strasse", "Stra\u00DFe", 0, {}},
      {"STRASSE", "strasse", 0, {{0, 7}}},
      {"\u1E9E", "\u00DF", 0, {{0, 1}}},           // capital sharp s folds to ß
      {"Zo\u00EB met ZO\u00CB", "zo\u00EB", 0, {{0, 3}, {8, 11}}},
      {"anna anna", "anna", 2, {{5, 9}}},
      {"anna anna", "anna", 5, {{5, 9}}},
      {"xanna", "anna", 1, {}},                   // the character before `from` still counts
      {"anna", "anna", 10, {}},
      {"anna", "", 0, {}},
      {"", "anna", 0, {}},
      {"aaa aa", "aa", 0, {{4, 6}}},
      {"ba a a", "a a", 0, {{3, 6}}},             // a rejected match does not hide a later overlap
      {"anna anna", "anna", 0, {{0, 4}, {5, 9}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_word(c.text, c.name, c.from), c.want)
        << "text=" << c.text << " name=" << c.name << " from=" << c.from;
  }
}

TEST(FindNames, LongerNamesWinAndResultsAreOrdered) {
  struct Case {
    std::string text;
    Words names;
    std::vector<std::tuple<size_t, size_t, size_t>> want;  // index, start, end
  };
  const Case cases[] = {
      {"anna lee came", {"Anna", "Anna Lee"}, {{1, 0, 8}}},
      {"anna lee and anna", {"Anna", "Anna Lee"}, {{1, 0, 8}, {0, 13, 17}}},
      {"ann came", {"Ann", "ann"}, {{0, 0, 3}}},  // equal lengths keep their order
      {"Ben saw Anna", {"Anna", "Ben", ""}, {{1, 0, 3}, {0, 8, 12}}},
      {"  ", {"", " ", "\u3000"}, {}},           // blank names are never found
      {"Zo\u00EB and Bo", {"Bo", "Zo\u00EB"}, {{1, 0, 3}, {0, 8, 10}}},
  };
  for (const auto& c : cases) {
    const auto found = find_names(Transcript{c.text, {}}, c.names);
    std::vector<std::tuple<size_t, size_t, size_t>> got;
    for (const Found& f : found) {
      got.emplace_back(f.index, f.start, f.end);
      EXPECT_EQ(f.confidence, 0.0) << "no tokens give confidence 0";
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(FindNames, ConfidenceFromOverlappingTokens) {
  // "hi Anna there": the name spans 3..7.
  const Transcript t{"hi Anna there",
                     {{0, 2, -0.1f}, {3, 5, -0.2f}, {5, 7, -0.4f}, {7, 8, -9.0f}, {2, 3, -9.0f},
                      {6, 13, -0.6f}}};
  const Words names{"anna", "there"};
  const auto found = find_names(t, names);
  ASSERT_EQ(found.size(), 2u);
  const double anna = std::exp((double(-0.2f) + double(-0.4f) + double(-0.6f)) / 3.0);
  EXPECT_EQ(found[0], (Found{0, 3, 7, anna}));
  const double there = std::exp(double(-0.6f));  // (7, 8) only touches it
  EXPECT_EQ(found[1], (Found{1, 8, 13, there}));
}

// ---------------------------------------------------------------------------------------------
// Recital and the prompt's name list

TEST(Recited, PromptWordingInAnyCase) {
  const Words none;
  EXPECT_TRUE(recited("Anna (Heard as anna)", none));
  EXPECT_TRUE(recited("THESE NAMES SAID once", none));
  EXPECT_TRUE(recited("then Transcribe Only The Speech", none));
  EXPECT_FALSE(recited("heard as anna", none));
  EXPECT_FALSE(recited("", none));
  const Words items{"Anna (heard as anna)", "Ben (heard as ben)"};
  EXPECT_TRUE(recited(fmt_list(items, false), none));
  EXPECT_TRUE(recited(fmt_list(items, true), none));
}

TEST(Recited, NamesInOrder) {
  const Words five{"Anna", "Ben", "Cleo", "Dara", "Eli"};
  const Words three{"Anna", "Ben", "Cleo"};
  const Words nine_with_blanks{"Anna", "Ben", "Cleo", "Dara", "", " ", "", "\t", ""};
  const Words eight{"Anna", "Ben", "Cleo", "Dara", "Eli", "Fay", "Gus", "Hal"};
  const Words nine{"Anna", "Ben", "Cleo", "Dara", "Eli", "Fay", "Gus", "Hal", "Ida"};
  struct Case {
    std::string text;
    const Words* names;
    bool want;
  };
  const Case cases[] = {
      {"Anna Cleo Dara Eli", &five, true},        // 4 in order, max(2.5, 4) = 4
      {"Eli Dara Cleo Ben Anna", &five, false},   // only Anna counts
      {"anna, ben; cleo and dara.", &five, true},
      {"Anna Ben Cleo", &three, false},           // fewer than 4 names can never recite
      {"Anna Ben Cleo Dara", &nine_with_blanks, false},  // blank names still count in N
      {"Anna Ben Cleo Dara", &eight, true},       // 8 names need 4
      {"Anna Ben Cleo Dara", &nine, false},       // 9 names need 5
      {"Anna Ben Cleo Dara Ida", &nine, true},
      {"Annabel Benny Cleopatra Darah", &five, false},  // whole words only
  };
  for (const auto& c : cases) EXPECT_EQ(recited(c.text, *c.names), c.want) << c.text;
}

TEST(FmtList, ExactWording) {
  const Words ab{"A", "B"};
  EXPECT_EQ(fmt_list(ab, false),
            "The recording starts with these names said one at a time, in this order: A; B. "
            "Transcribe only the speech after them.");
  EXPECT_EQ(fmt_list(ab, true), "A; B");
  const Words items{"Siobhan (heard as shivaun)", "Zo\u00EB (heard as zoe)", "Bo (heard as Bo)"};
  EXPECT_EQ(fmt_list(items, true),
            "Siobhan (heard as shivaun); Zo\u00EB (heard as zoe); Bo (heard as Bo)");
  EXPECT_EQ(fmt_list(items, false),
            "The recording starts with these names said one at a time, in this order: "
            "Siobhan (heard as shivaun); Zo\u00EB (heard as zoe); Bo (heard as Bo). "
            "Transcribe only the speech after them.");
  const Words one{"Anna (heard as anna)"};
  EXPECT_EQ(fmt_list(one, true), "Anna (heard as anna)");
}

TEST(Clean, TrailingPunctuationAndWhitespace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"  Anna?! ", "Anna"},
      {"...", ""},
      {"\u00BFAnna?", "\u00BFAnna"},
      {"Anna?!.", "Anna"},
      {"Anna ?", "Anna"},
      {"Anna. .", "Anna."},          // the run of punctuation stops at the space
      {", Anna", ", Anna"},
      {"St. Clair", "St. Clair"},
      {"\u3000Zo\u00EB,\u00A0", "Zo\u00EB"},
      {"Anna;", "Anna;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------------------------------------
// Cutting a loop at the end of a writer output

TEST(Unloop, CutsRepeatedEndings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"I went to the store the store the store the", "I went to the store"},
      {"Yes. Yes. Yes. Yes.", "Yes."},
      {"The store, the store. The STORE the store", "The store,"},
      {"go go go", "go"},
      {"a b a b a b a", "a b"},
      {"one two three four five six seven eight one two three four five six seven eight one two "
       "three four five six seven eight",
       "one two three four five six seven eight"},
      // Unchanged: too few words, too few copies, a phrase longer than eight words.
      {"", ""},
      {"go go", "go go"},
      {"the store the store", "the store the store"},
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w1 w2 w3 w4 w5 w6 w7 w8 w9 w1 w2 w3 w4 w5 w6 w7 w8 w9",
       "w1 w2 w3 w4 w5 w6 w7 w8 w9 w1 w2 w3 w4 w5 w6 w7 w8 w9 w1 w2 w3 w4 w5 w6 w7 w8 w9"},
      {"the store the store the store and more", "the store the store the store and more"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unloop(Transcript{c.in, {}}).text, c.want) << c.in;
  }
}

TEST(Unloop, KeepsAndClipsTokensByCharacters) {
  // "Zoë, zoe ZOË zoë": four copies by key; the cut after "Zoë," has the mark. The kept text is
  // 4 characters but 5 bytes long.
  const Transcript in{"Zo\u00EB, zoe ZO\u00CB zo\u00EB",
                      {{0, 3, -0.5f}, {2, 6, -0.25f}, {3, 4, -0.125f}, {4, 5, -1.0f}, {5, 8, -2.0f}}};
  const Transcript out = unloop(in);
  EXPECT_EQ(out.text, "Zo\u00EB,");
  EXPECT_EQ(out.tokens, (std::vector<Token>{{0, 3, -0.5f}, {2, 4, -0.25f}, {3, 4, -0.125f}}));

  const Transcript plain{"no loop here", {{0, 2, -1.0f}, {3, 20, -2.0f}}};
  EXPECT_EQ(unloop(plain), plain);
}

// ---------------------------------------------------------------------------------------------
// Cutting a re-read transcript down to its own passage

std::optional<std::string> extract_text(const std::string& text, const std::string& before,
                                        const std::string& target, const std::string& after) {
  auto got = extract_transcript(Transcript{text, {}}, before, target, after);
  if (!got) return std::nullopt;
  return got->text;
}

TEST(ExtractTranscript, CutsToTheTarget) {
  struct Case {
    std::string text, before, target, after;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"we went to the park and then", "we went", "to the park", "and then", "to the park"},
      // "an" joins the after text: 2 letters against the 3 of the left-out "and".
      {"the park an then it rained", "", "the park", "and then it rained", "the park"},
      // "t" and "o" together reach the 2 letters of the left-out "to".
      {"we went t o the park", "we went to", "the park", "", "the park"},
      // Before every aligned word, next to a target word: kept.
      {"wewent to the park and then", "we went", "to the park", "and then", "wewent to the park"},
      // Unaligned words inside the target are kept; after the after text they are not.
      {"hello there world", "", "hello world", "", "hello there world"},
      {"to the park and then again", "", "to the park", "and then", "to the park"},
      {"um we went to the park", "we went", "to the park", "", "to the park"},
      // Between a before word and an after word an unaligned word counts as the target's.
      {"we went zz and then now", "we went", "zz", "and then", "zz"},
      {"we went zz yy and then", "we went", "yy", "and then", "zz yy"},
      // A target without words has nothing to anchor it.
      {"we went zz and then", "we went", "", "and then", std::nullopt},
      // Merged punctuation pieces come along with their word.
      {"to the park , and then", "", "to the park", "and then", "to the park ,"},
      // Word keys, not texts, are compared.
      {"We went. To the PARK! And then", "we went", "to the park", "and then", "To the PARK!"},
      {"Zo\u00EB said hi and left", "", "Zoe said hi", "and left", "Zo\u00EB said hi"},
      // No shared key, no words at all.
      {"completely different words", "a b", "c d", "e f", std::nullopt},
      {"", "a", "b", "c", std::nullopt},
      {" \u3000 ", "a", "b", "c", std::nullopt},
      // The target's own words were lost: the neighbours' words never stand in for them, though
      // "went" could be aligned with "park" at the same cost as leaving "park" out.
      {"we went and then", "we went", "to the park", "and then", std::nullopt},
      // Every word belongs to the neighbours: nothing is left for the target.
      {"and then", "", "x", "and then", std::nullopt},
      {"we went and then", "we went", "", "and then", std::nullopt},
      {"an then", "", "", "and then", std::nullopt},  // "an" joins the after text
      {"we went", "we went", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_text(c.text, c.before, c.target, c.after), c.want) << c.text;
  }
}

TEST(ExtractTranscript, TokensMoveIntoTheNewText) {
  // we(0,2) went(3,7) to(8,10) the(11,14) park(15,19) and(20,23) then(24,28); one token spans
  // "the park" and one "to the".
  const Transcript in{"we   went to the park and then",
                      {{0, 2, -1.0f}, {5, 9, -2.0f}, {10, 12, -3.0f}, {13, 16, -4.0f},
                       {17, 21, -5.0f}, {22, 25, -6.0f}, {26, 30, -7.0f}, {13, 21, -8.0f},
                       {9, 16, -9.0f}}};
  const auto out = extract_transcript(in, "we went", "to the park", "and then");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "to the park");
  // to(0,2) the(3,6) park(7,11) in the new text; a token over two kept words occurs once for
  // each, clipped to each.
  EXPECT_EQ(out->tokens, (std::vector<Token>{{0, 2, -3.0f},
                                             {0, 2, -9.0f},
                                             {3, 6, -4.0f},
                                             {3, 6, -8.0f},
                                             {3, 6, -9.0f},
                                             {7, 11, -5.0f},
                                             {7, 11, -8.0f}}));
}

TEST(ExtractTranscript, CostTableIsBounded) {
  // A square table of side k + 1 with (k + 1)^2 == max_alignment_cells is still aligned.
  const size_t k = static_cast<size_t>(std::sqrt(static_cast<double>(max_alignment_cells))) - 1;
  ASSERT_EQ((k + 1) * (k + 1), max_alignment_cells);
  auto words = [](size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += i == 0 ? "w" : " w";
    return out;
  };
  const std::string fits = words(k);
  const auto aligned = extract_transcript(Transcript{fits, {}}, "", fits, "");
  ASSERT_TRUE(aligned.has_value());
  EXPECT_EQ(aligned->text, fits);
  EXPECT_EQ(extract_transcript(Transcript{words(k + 1), {}}, "", fits, ""), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Word opcodes

// Applies opcodes to a, checking that they tile both lists and that equal runs are equal.
Words apply(const Words& a, const Words& b, const std::vector<Opcode>& ops) {
  Words out;
  size_t i = 0;
  size_t j = 0;
  std::string_view previous;
  for (const Opcode& op : ops) {
    EXPECT_EQ(op.i1, i);
    EXPECT_EQ(op.j1, j);
    EXPECT_LE(op.i1, op.i2);
    EXPECT_LE(op.j1, op.j2);
    EXPECT_LE(op.i2, a.size());
    EXPECT_LE(op.j2, b.size());
    if (op.i2 > a.size() || op.j2 > b.size() || op.i1 > op.i2 || op.j1 > op.j2) return {};
    if (op.tag == "equal") {
      EXPECT_NE(previous, "equal") << "adjacent equal runs are merged";
      EXPECT_EQ(op.i2 - op.i1, op.j2 - op.j1);
      EXPECT_TRUE(std::equal(a.begin() + op.i1, a.begin() + op.i2, b.begin() + op.j1,
                             b.begin() + op.j2));
      out.insert(out.end(), a.begin() + op.i1, a.begin() + op.i2);
    } else if (op.tag == "insert") {
      EXPECT_EQ(op.i1, op.i2);
      out.insert(out.end(), b.begin() + op.j1, b.begin() + op.j2);
    } else if (op.tag == "delete") {
      EXPECT_EQ(op.j1, op.j2);
    } else {
      EXPECT_EQ(op.tag, "replace");
      EXPECT_LT(op.i1, op.i2);
      EXPECT_LT(op.j1, op.j2);
      out.insert(out.end(), b.begin() + op.j1, b.begin() + op.j2);
    }
    previous = op.tag;
    i = op.i2;
    j = op.j2;
  }
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
  return out;
}

TEST(Opcodes, Examples) {
  struct Case {
    Words a, b;
    std::vector<Opcode> want;
  };
  const Case cases[] = {
      {{"the", "cat", "sat"},
       {"the", "black", "cat", "sat"},
       {{"equal", 0, 1, 0, 1}, {"insert", 1, 1, 1, 2}, {"equal", 1, 3, 2, 4}}},
      {{}, {}, {}},
      {{}, {"x", "y"}, {{"insert", 0, 0, 0, 2}}},
      {{"x", "y"}, {}, {{"delete", 0, 2, 0, 0}}},
      // Two blocks of length 1 tie: the one starting first in a wins.
      {{"a", "b"}, {"b", "a"}, {{"insert", 0, 0, 0, 1}, {"equal", 0, 1, 1, 2}, {"delete", 1, 2, 2, 2}}},
      {{"a", "x", "c"}, {"a", "y", "c"}, {{"equal", 0, 1, 0, 1}, {"replace", 1, 2, 1, 2}, {"equal", 2, 3, 2, 3}}},
      // Exact equality: no case folding, no normalisation.
      {{"Anna", "e\u0301"}, {"anna", "\u00E9"}, {{"replace", 0, 2, 0, 2}}},
  };
  for (const auto& c : cases) {
    const auto ops = opcodes(c.a, c.b);
    EXPECT_EQ(ops, c.want);
    EXPECT_EQ(apply(c.a, c.b, ops), c.b);
  }
}

TEST(Opcodes, AgreeWithReferenceGoldens) {
  // Made by tools/text_opcodes_goldens.py with Python's difflib (autojunk off).
  const auto goldens =
      nlohmann::json::parse(testing::slurp(std::string(QF_TEST_FIXTURES) + "/text/opcodes.json"));
  ASSERT_TRUE(goldens.is_array());
  ASSERT_FALSE(goldens.empty());
  for (const auto& g : goldens) {
    const Words a = g.at("a").get<Words>();
    const Words b = g.at("b").get<Words>();
    std::vector<Opcode> want;
    for (const auto& op : g.at("opcodes")) {
      const std::string tag = op.at(0).get<std::string>();
      const std::string_view tags[] = {"equal", "insert", "delete", "replace"};
      const auto known = std::find(std::begin(tags), std::end(tags), tag);
      ASSERT_NE(known, std::end(tags)) << tag;
      want.push_back({*known, op.at(1).get<size_t>(), op.at(2).get<size_t>(),
                      op.at(3).get<size_t>(), op.at(4).get<size_t>()});
    }
    const auto got = opcodes(a, b);
    EXPECT_EQ(got, want) << g.dump();
    EXPECT_EQ(apply(a, b, got), b) << g.dump();
  }
}

TEST(Opcodes, RebuildLongRandomLists) {
  std::mt19937 rng(3105);
  const Words vocab{"a", "b", "c", "d", "e", "the", "The", ""};
  for (int round = 0; round < 50; ++round) {
    std::uniform_int_distribution<size_t> length(0, 200);
    std::uniform_int_distribution<size_t> pick(0, 1 + static_cast<size_t>(round) % (vocab.size() - 1));
    Words a(length(rng));
    Words b(length(rng));
    for (auto& w : a) w = vocab[pick(rng)];
    for (auto& w : b) w = vocab[pick(rng)];
    EXPECT_EQ(apply(a, b, opcodes(a, b)), b);
    EXPECT_EQ(apply(a, a, opcodes(a, a)), a);
    if (!a.empty()) {
      EXPECT_EQ(opcodes(a, a), (std::vector<Opcode>{{"equal", 0, a.size(), 0, a.size()}}));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Carrying a selection over to another version of a text

TEST(Restore, MapsSelections) {
  struct Case {
    std::string old_text, new_text;
    size_t start, end;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"the cat sat", "the black cat sat", 4, 7, "black cat"},
      {"a b c", "x y z w", 0, 5, "x y z w"},
      {"a b c", "x y z w v u", 0, 5, "x y z w v u"},   // three pieces more is allowed
      {"a b c", "x y z w v u t", 0, 5, std::nullopt},  // four more is not
      {"a b c d", "a b X c d", 4, 5, "X c"},           // an insertion before comes along
      {"a b c d", "a b X c d", 2, 3, "b"},
      {"a b c", "a b c d e", 4, 5, "c d e"},           // the last piece maps to new's end
      {"\"Anna, came", "\"Anna, came", 0, 6, "Anna"},
      {"Anna's cat", "Anna's cat", 0, 6, "Anna's"},
      {"a _x_ b", "a _x_ b", 2, 5, "_x_"},
      {"the Cat sat", "the cat sat on", 4, 7, "cat"},  // normalized words decide equality
      {"Zo\u00EB and Anna", "Zo\u00EB and Anna Lee", 8, 12, "Anna Lee"},  // character offsets
      {"Zo\u00EB and Anna", "Zo\u00EB and Anna Lee", 0, 2, "Zo\u00EB"},   // partial overlap
      // No answer.
      {"a  b", "a b", 1, 2, std::nullopt},       // the range touches no piece
      {"a b", "a b", 2, 2, std::nullopt},        // an empty range touches nothing
      {"a b", " \u3000 ", 0, 3, std::nullopt},    // new has no pieces
      {"a b c", "x y z", 2, 3, std::nullopt},    // the start has no equal run
      {"a b c", "a x y", 2, 3, std::nullopt},    // the end has no equal run
      {"a b c", "a c", 2, 3, std::nullopt},      // the mapped range is empty
      {"a -- b", "a -- b", 2, 4, std::nullopt},  // nothing left after trimming
      {"a b", "a b", 10, 20, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restore(c.old_text, c.new_text, c.start, c.end), c.want)
        << c.old_text << " -> " << c.new_text << " [" << c.start << ", " << c.end << ")";
  }
}

}  // namespace
}  // namespace quillfen::text
