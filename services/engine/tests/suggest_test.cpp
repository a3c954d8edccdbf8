#include <gtest/gtest.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillfen/base/unicode.hpp"
#include "quillfen/names/suggest.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::suggest {

void PrintTo(const Word& w, std::ostream* os) {
  *os << "(" << w.start << ", " << w.end << ", \"" << w.text << "\")";
}

namespace {

using models::MaybeName;
using models::Why;
using Spans = std::vector<Span>;
using Strings = std::vector<std::string>;

// The characters [s.start, s.end) of a text.
std::string at(std::string_view text, const Span& s) {
  return std::string(unicode::slice(text, s.start, s.end));
}

Strings texts_of(std::string_view text, const Spans& spans) {
  Strings out;
  for (const Span& s : spans) out.push_back(at(text, s));
  return out;
}

// The span of the n-th occurrence (from 0) of `part` in the text, in characters.
Span find(std::string_view text, std::string_view part, size_t nth = 0) {
  size_t byte = text.find(part);
  for (size_t i = 0; i < nth; ++i) byte = text.find(part, byte + 1);
  EXPECT_NE(byte, std::string_view::npos) << part;
  const size_t start = unicode::char_count(text.substr(0, byte));
  return {start, start + unicode::char_count(part)};
}

// One token per word of the text, with the given log-probabilities in word order.
std::vector<text::Token> word_tokens(std::string_view text, const std::vector<float>& scores) {
  const std::vector<Word> ws = words(text);
  EXPECT_EQ(ws.size(), scores.size());
  std::vector<text::Token> out;
  for (size_t i = 0; i < ws.size() && i < scores.size(); ++i) out.push_back({ws[i].start, ws[i].end, scores[i]});
  return out;
}

// ---------------------------------------------------------------------------------------------
// The embedded common-word list

TEST(CommonWords, FormOfTheList) {
  const std::string_view all = common_text();
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(all.back(), '\n');
  size_t lines = 0;
  std::string_view previous;
  for (size_t i = 0; i < all.size();) {
    const size_t j = all.find('\n', i);
    ASSERT_NE(j, std::string_view::npos);
    const std::string_view word = all.substr(i, j - i);
    ASSERT_GE(word.size(), 2u) << "line " << lines + 1;
    ASSERT_LE(word.size(), 18u) << word;
    for (char c : word) ASSERT_TRUE(c >= 'a' && c <= 'z') << word;
    if (lines > 0) {
      ASSERT_LT(previous, word) << "not in ascending byte order";  // also no repeats
    }
    previous = word;
    ++lines;
    i = j + 1;
  }
  EXPECT_EQ(common().size(), lines);
  // Roughly the intended size: common words, not a whole dictionary.
  EXPECT_GT(lines, 15000u);
  EXPECT_LT(lines, 25000u);
}

TEST(CommonWords, EmbeddedTextIsTheCommittedList) {
  const std::string file =
      testing::slurp(std::string(QF_TEST_FIXTURES) + "/../../quillfen/names/data/common-words.txt");
  EXPECT_TRUE(file == common_text()) << "the build embeds a stale copy of the list";
}

TEST(CommonWords, TellingRows) {
  const auto& set = common();
  for (const char* w : {"the", "then", "who", "new", "will", "mark", "marks", "bell", "may", "doctor",
                        "king", "dr", "ok", "tv", "mom", "internet"}) {
    EXPECT_TRUE(set.contains(w)) << w;
  }
  for (const char* w : {"john", "mary", "smith", "anna", "paris", "london", "god", "monday", "tuesday",
                        "wednesday", "thursday", "friday", "saturday", "sunday", "january", "february",
                        "march", "april", "june", "july", "august", "september", "october",
                        "november", "december", "a", "i", "", "The"}) {
    EXPECT_FALSE(set.contains(w)) << w;
  }
}

// The shared values are built exactly once even when many threads need them first. The check
// runs in a fresh copy of this program, started for this one test, so that nothing has built
// them yet.
constexpr const char* first_use_child = "QF_SUGGEST_FIRST_USE_CHILD";

TEST(CommonWords, ConcurrentFirstUse) {
  if (std::getenv(first_use_child) == nullptr) {
    std::string filter = "--gtest_filter=CommonWords.ConcurrentFirstUse";
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(first_use_child) + "=1");
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child stopped with status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
    return;
  }

  constexpr int threads = 8;
  std::latch go(threads);
  std::vector<const void*> sets(threads);
  std::vector<size_t> sizes(threads);
  std::vector<std::vector<Word>> found(threads);
  std::vector<char> plain(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      go.arrive_and_wait();
      if (t % 2 == 0) {
        found[t] = words("We met Jean-Luc today.");
        plain[t] = ordinary("Doctor");
        sets[t] = &common();
      } else {
        sets[t] = &common();
        plain[t] = ordinary("Doctor");
        found[t] = words("We met Jean-Luc today.");
      }
      sizes[t] = common().size();
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(sets[t], sets[0]);
    EXPECT_EQ(sizes[t], sizes[0]);
    EXPECT_GT(sizes[t], 15000u);
    EXPECT_TRUE(plain[t]);
    ASSERT_EQ(found[t].size(), 4u);
    EXPECT_EQ(found[t][2].text, "Jean-Luc");
  }
}

// ---------------------------------------------------------------------------------------------
// Words, bare forms, titles and the not-a-name list

TEST(WordHelpers, WordsAreTheMatchesOfThePattern) {
  struct Case {
    std::string text;
    std::vector<Word> want;
  };
  const Case cases[] = {
      {"", {}},
      {"123 _ -- ... \u00E9\u00E8", {}},
      {"Jean-Luc O'Brien Mary\u2019s rock-n-roll",
       {{0, 8, "Jean-Luc"}, {9, 16, "O'Brien"}, {17, 23, "Mary\u2019s"}, {24, 35, "rock-n-roll"}}},
      {"Zo\u00EB Bj\u00F6rn", {{0, 2, "Zo"}, {4, 6, "Bj"}, {7, 9, "rn"}}},
      {"ab1cd_ef", {{0, 2, "ab"}, {3, 5, "cd"}, {6, 8, "ef"}}},
      // A hyphen or apostrophe part must start with a letter; a bare apostrophe may trail.
      {"rock- x--y 'tis dogs'", {{0, 4, "rock"}, {6, 7, "x"}, {9, 10, "y"}, {12, 15, "tis"}, {16, 21, "dogs'"}}},
      // Offsets count characters: two-byte, three-byte and four-byte ones before the words.
      {"\u00E9 \u2026 \U0001F600 Anna", {{6, 10, "Anna"}}},
      // An ill-formed byte is one character.
      {"\xFF" "Anna \xC3", {{1, 5, "Anna"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(words(c.text), c.want) << c.text;
}

// The words are exactly the matches of WORD, as a regular-expression engine finds them.
TEST(WordHelpers, SameAsThePattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(WORD), 0, where, status));
  ASSERT_TRUE(U_SUCCESS(status));

  const std::vector<std::string> pieces = {"a", "Z", "-", "'", "\u2019", " ", "\u00E9", "1", "_", "s"};
  std::mt19937 random(3106);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t n = random() % 14;
    for (size_t i = 0; i < n; ++i) text += pieces[random() % pieces.size()];

    const icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(units, status));
    std::vector<Word> want;
    while (matcher->find(status)) {
      const int32_t s = matcher->start(status);
      const int32_t e = matcher->end(status);
      std::string word;
      units.tempSubStringBetween(s, e).toUTF8String(word);
      const size_t start = static_cast<size_t>(units.countChar32(0, s));
      want.push_back({start, start + static_cast<size_t>(units.countChar32(s, e - s)), word});
    }
    ASSERT_EQ(words(text), want) << text;
  }
}

TEST(WordHelpers, LongTextIsWalkedOnce) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "\u00E9 word ";
  const std::vector<Word> ws = words(text);
  ASSERT_EQ(ws.size(), 20000u);
  EXPECT_EQ(ws.back().start, 19999u * 7 + 2);
  std::string long_word(200000, 'a');
  EXPECT_EQ(words(long_word).size(), 1u);
  // A long chain of hyphen-joined parts is one word.
  std::string chain;
  for (int i = 0; i < 300000; ++i) chain += "a-";
  chain += " tail";
  const std::vector<Word> parts = words(chain);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].end, 599999u);
  EXPECT_EQ(parts[1].text, "tail");
}

TEST(WordHelpers, BareForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"Mary\u2019s", "mary"}, {"JAMES'S", "james"}, {"'s", ""},      {"O\u2019Brien", "o'brien"},
      {"Dogs'", "dogs'"},      {"\u00C9COLE", "\u00E9cole"}, {"", ""}, {"Mary's's", "mary's"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(bare(word), want) << word;
}

TEST(WordHelpers, TitlesAndNotNames) {
  for (const char* t : {"mr", "ms", "dr", "mrs", "sir", "miss", "lord", "lady", "king", "aunt", "queen",
                        "saint", "uncle", "prince", "mister", "doctor", "captain", "princess", "professor"}) {
    EXPECT_TRUE(title(t)) << t;
  }
  for (const char* t : {"Mr", "mr.", "dame", "kings", "", "general"}) EXPECT_FALSE(title(t)) << t;

  for (std::string_view w : NOT_NAMES) EXPECT_TRUE(not_name(w)) << w;
  for (const char* w : {"mondays", "grandpas", "tvs", "is"}) EXPECT_TRUE(not_name(w)) << w;
  for (const char* w : {"Monday", "mondayss", "s", "", "anna", "grandmas'", "sunday's"}) {
    EXPECT_FALSE(not_name(w)) << w;
  }
}

TEST(WordHelpers, OrdinaryWords) {
  struct Case {
    std::string word;
    bool want;
  };
  const Case cases[] = {
      // Acronyms: a cased letter, no lower-case one, at most five characters.
      {"NASA", true}, {"TV", true}, {"X-RAY", true}, {"HELLO", true}, {"B2", true}, {"I", true},
      {"\u00C9COLE", true}, {"ABCDEF", false}, {"\u00C9COLES", false},
      // Pieces: common words, not-a-name words, titles, single characters.
      {"Doctor", true}, {"don't", true}, {"e-mail", true}, {"Mondays", true}, {"Christmas", true},
      {"the", true}, {"Mark", true}, {"Dr", true}, {"Grandpa's", true}, {"x-ray", true},
      {"Jean-Luc", false}, {"O'Brien", false}, {"McDonald", false}, {"123", false}, {"Anna", false},
      {"smith", false}, {"Mary\u2019s", false}, {"well-Smith", false},
      // Nothing but separators leaves no pieces.
      {"", true}, {"'-'", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ordinary(c.word), c.want) << c.word;
}

// ---------------------------------------------------------------------------------------------
// Name-like spans

struct NameCase {
  std::string text;
  Strings want;
  Strings known = {};
};

TEST(NameLike, Examples) {
  const NameCase cases[] = {
      {"", {}},
      {"123 !! \u2026", {}},
      {"Then Anna met Bob Jones at the cafe.", {"Anna", "Bob Jones"}},
      // A lone capitalised word opening a sentence needs a confirmation within a sentence.
      {"Anna is here.", {}},
      {"Anna is here. We saw Anna today.", {"Anna", "Anna"}},
      {"We saw Anna today. Anna is here.", {"Anna", "Anna"}},
      {"Anna Kowalski went home.", {"Anna Kowalski"}},
      {"The Smith family left.", {"Smith"}},
      // Titles.
      {"We met Mr Smith yesterday.", {"Mr Smith"}},
      {"Doctor Smith is here.", {"Doctor Smith"}},
      {"We met Mr. Smith yesterday.", {}},
      {"The Doctor Who fan met Doctor Smith.", {"Doctor Smith"}},
      {"She spoke with Jean-Luc and Captain.", {"Jean-Luc"}},
      {"We saw Anna Kowalski Sir Queen today.", {"Anna Kowalski"}},
      // The possessive is left out.
      {"I'm sure that Mary's cat ran off.", {"Mary"}},
      {"I\u2019ll ask Mary\u2019s aunt.", {"Mary"}},
      // I'm and I'll are never taken, so they do not join a run either.
      {"we told Anna I'm here", {"Anna"}},
      {"we told Anna I\u2019ll go", {"Anna"}},
      // Not-a-name words and acronyms.
      {"We went to Paris in March and Christmas was great.", {"Paris"}},
      {"We love the NASA team and New York.", {"New York"}},
      {"They said God and Internet on Mondays.", {}},
      // Runs join across exactly one space.
      {"He said Marta  Kowalski was here.", {"Marta", "Kowalski"}},
      {"He said Marta Kowalski was here.", {"Marta Kowalski"}},
      {"He said Marta,Kowalski was here.", {"Marta", "Kowalski"}},
      {"We met Zo\u00EB Lindqvist.", {"Zo", "Lindqvist"}},
      // Sentence ends: each of them opens a sentence for the next word.
      {"so: Anna came", {}},
      {"so; Anna came", {}},
      {"so! Anna came", {}},
      {"so? Anna came", {}},
      {"so\u2026 Anna came", {}},
      {"so \"Anna came", {}},
      {"so \u201CAnna came", {}},
      {"so \u201DAnna came", {}},
      {"so\nAnna came", {}},
      {"so, Anna came", {"Anna"}},
      // A run that opens a text counts as opening a sentence even after leading spaces.
      {"   Anna came", {}},
      // Known names.
      {"Anna Kowalski went home.", {}, {"Anna Kowalski"}},
      {"We met Anna Kowalski and Bob.", {"Bob"}, {"Kowalski", "Anna Nowak"}},
      {"We met Anna\u2019s friend Kowalski.", {"Kowalski"}, {"Anna"}},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(texts_of(c.text, name_like(c.text, {}, c.known)), c.want) << c.text;
  }
}

TEST(NameLike, SpansInCharacters) {
  const std::string text = "\u00C0 propos, we met Zo\u00EB\u2019s friend Bj\u00F6rn Lindqvist's dog.";
  const Spans got = name_like(text, {}, {});
  // "rn" (after the ö) is lower case and breaks the run; the possessive is left out.
  const Spans want = {find(text, "Zo"), find(text, "Bj"), find(text, "Lindqvist")};
  EXPECT_EQ(got, want);
}

TEST(NameLike, WrittenSpansAreNeverOffered) {
  const std::string text = "We met Anna Kowalski and Bob Jones.";
  // A written name breaks a run and its words are not taken.
  EXPECT_EQ(texts_of(text, name_like(text, std::vector{find(text, "Kowalski")}, {})),
            (Strings{"Anna", "Bob Jones"}));
  // Spans that only touch the word do not overlap it.
  const Span anna = find(text, "Anna");
  EXPECT_EQ(texts_of(text, name_like(text, std::vector<Span>{{anna.start - 1, anna.start}, {anna.end + 9, anna.end + 9}}, {})),
            (Strings{"Anna Kowalski", "Bob Jones"}));
  // A written span past the end of the text is harmless.
  EXPECT_EQ(texts_of(text, name_like(text, std::vector<Span>{{1000, 2000}}, {})),
            (Strings{"Anna Kowalski", "Bob Jones"}));
}

// ---------------------------------------------------------------------------------------------
// Word scores and unsure spans

TEST(Unsure, WordScores) {
  const std::string text = "one two three four";
  const std::vector<Word> ws = words(text);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<text::Token> tokens = {
      {0, 2, -0.1f}, {4, 7, nan},  // "two" has a NaN first, then by its leading space a number
      {2, 5, -0.4f}, {8, 13, nan},  // "one" and "two" get the number; "three" only has NaN
      {100, 200, -9.0f},                     // overlaps nothing
  };
  const std::vector<WordScore> got = word_scores(ws, tokens);
  ASSERT_EQ(got.size(), 3u);  // "four" has no token
  EXPECT_EQ(got[0].start, 0u);
  EXPECT_FLOAT_EQ(got[0].score, -0.4f);
  EXPECT_EQ(got[1].start, 4u);
  EXPECT_FLOAT_EQ(got[1].score, -0.4f);
  EXPECT_EQ(got[2].start, 8u);
  EXPECT_TRUE(std::isnan(got[2].score));
  // Touching is not overlapping.
  EXPECT_TRUE(word_scores(ws, std::vector<text::Token>{{3, 4, -5.0f}}).empty());
}

TEST(Unsure, Groups) {
  const float below = std::nextafter(-0.7f, -1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string text;
    std::vector<float> scores;
    Strings want;
  };
  const Case cases[] = {
      {"one two three four five six", {-1, -1, -1, -1, -0.5f, -2}, {"one two three", "six"}},
      // At most two groups, the lowest, returned in text order.
      {"a b c d e f g h", {-3, -1, -1, -1, -5, -1, -1, -4}, {"d e f", "g h"}},
      {"aa. bb. cc. dd.", {-1, -4, -2, -3}, {"bb", "dd"}},
      // The threshold itself is not low; the float just below it is.
      {"aa bb cc", {-0.7f, below, -0.7f}, {"bb"}},
      {"aa bb", {nan, -2}, {"bb"}},
      // Words join only across exactly one space.
      {"aa  bb cc", {-1, -2, -3}, {"aa", "bb cc"}},
      {"aa, bb", {-1, -1}, {"aa", "bb"}},
      {"plain words here", {-0.1f, -0.2f, 0}, {}},
      // Ties on score go to the earlier group.
      {"aa, bb, cc", {-1, -1, -1}, {"aa", "bb"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts_of(c.text, unsure(c.text, word_tokens(c.text, c.scores), {})), c.want) << c.text;
  }
  EXPECT_TRUE(unsure("aa bb", {}, {}).empty());
  EXPECT_TRUE(unsure("", {}, {}).empty());
}

TEST(Unsure, BlockedWordsAreDropped) {
  const std::string text = "aa bb cc dd";
  const auto tokens = word_tokens(text, {-1, -1, -1, -3});
  EXPECT_EQ(texts_of(text, unsure(text, tokens, std::vector{find(text, "bb")})), (Strings{"aa", "cc dd"}));
  // A word on its own everywhere low still never gives more than two spans.
  std::string many;
  std::vector<float> scores;
  for (int i = 0; i < 30; ++i) {
    many += "w, ";
    scores.push_back(-1.0f - static_cast<float>(i % 7));
  }
  EXPECT_EQ(unsure(many, word_tokens(many, scores), {}).size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Suggestions for a settled passage

TEST(Suggest, NameLikeAndUnsureTogether) {
  const std::string text = "Then Anna met Bob Jones at the cafe.";
  // Anna and met are low; Anna is name-like already, so the unsure ones are met and cafe.
  const auto tokens = word_tokens(text, {-0.1f, -3, -2, -0.1f, -0.1f, -0.1f, -0.1f, -1});
  const std::vector<MaybeName> got = suggest(text, tokens, {}, {});
  const std::vector<MaybeName> want = {
      {"Anna", 5, 9, Why::name_like, std::nullopt},
      {"met", 10, 13, Why::unsure, std::nullopt},
      {"Bob Jones", 14, 23, Why::name_like, std::nullopt},
      {"cafe", 31, 35, Why::unsure, std::nullopt},
  };
  EXPECT_EQ(got, want);
}

TEST(Suggest, WrittenNamesAndKnownNames) {
  const std::string text = "We met Anna Kowalski and zbigniew.";
  const auto tokens = word_tokens(text, {-0.1f, -0.1f, -2, -2, -0.1f, -1});
  // The known name is not name-like, but its words may be unsure.
  const Strings known = {"Anna Kowalski"};
  EXPECT_EQ(suggest(text, tokens, {}, known),
            (std::vector<MaybeName>{{"Anna Kowalski", 7, 20, Why::unsure, std::nullopt},
                                    {"zbigniew", 25, 33, Why::unsure, std::nullopt}}));
  // Nothing overlapping a written name is offered.
  EXPECT_EQ(suggest(text, tokens, std::vector{find(text, "Kowalski")}, {}),
            (std::vector<MaybeName>{{"Anna", 7, 11, Why::name_like, std::nullopt},
                                    {"zbigniew", 25, 33, Why::unsure, std::nullopt}}));
  EXPECT_TRUE(suggest("", tokens, {}, {}).empty());
}

// ---------------------------------------------------------------------------------------------
// Carrying offers over an edit

MaybeName unsure_at(std::string text, size_t start) {
  const size_t end = start + unicode::char_count(text);
  return {std::move(text), start, end, Why::unsure, std::nullopt};
}

TEST(Carry, NearestOccurrenceWins) {
  std::string text(60, '.');
  text.replace(10, 8, "zbigniew");
  text.replace(40, 8, "zbigniew");
  const std::vector<MaybeName> previous = {unsure_at("zbigniew", 34)};
  EXPECT_EQ(carry(previous, text, {}, {}), (std::vector<MaybeName>{unsure_at("zbigniew", 40)}));
  // When that one overlaps a written span, the other is taken.
  EXPECT_EQ(carry(previous, text, std::vector<Span>{{44, 45}}, {}),
            (std::vector<MaybeName>{unsure_at("zbigniew", 10)}));
  // A tie goes to the earlier occurrence.
  EXPECT_EQ(carry(std::vector{unsure_at("zbigniew", 25)}, text, {}, {}),
            (std::vector<MaybeName>{unsure_at("zbigniew", 10)}));
  // The previous start may lie past the new text.
  EXPECT_EQ(carry(std::vector{unsure_at("zbigniew", 5000)}, text, {}, {}),
            (std::vector<MaybeName>{unsure_at("zbigniew", 40)}));
}

TEST(Carry, Occurrences) {
  struct Case {
    std::string offer;
    size_t was;
    std::string text;
    std::vector<MaybeName> want;
  };
  const Case cases[] = {
      // Exact characters: no case folding; no ASCII letter on either side.
      {"zbigniew", 0, "Zbigniew came", {}},
      {"zbigniew", 0, "zbigniews came; zbigniew2 came", {unsure_at("zbigniew", 16)}},
      {"zbigniew", 0, "\u00E9zbigniew\u00E9", {unsure_at("zbigniew", 1)}},
      // Occurrences are retained left to right without overlap: the one at 3 is passed over.
      {"ab ab", 3, "ab ab ab", {unsure_at("ab ab", 0)}},
      {"ab ab", 6, "ab ab, ab ab", {unsure_at("ab ab", 7)}},
      // An offer longer than the text, or an empty one, finds nothing.
      {"zbigniew", 0, "zbig", {}},
      {"", 0, "anything", {}},
      // Offsets are in characters.
      {"w\u00F3jcik", 0, "\U0001F600 w\u00F3jcik", {unsure_at("w\u00F3jcik", 2)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(carry(std::vector{unsure_at(c.offer, c.was)}, c.text, {}, {}), c.want)
        << c.offer << " in " << c.text;
  }
}

TEST(Carry, NameLikeRecomputedOthersDropped) {
  const std::string text = "so Anna met zbigniew and zbigniew again";
  const std::vector<MaybeName> previous = {
      {"Bob", 0, 3, Why::name_like, std::nullopt},
      {"Kowalski", 3, 11, Why::typed, std::string("0123456789ab")},
      unsure_at("Anna", 3),      // now name-like: dropped
      unsure_at("zbigniew", 0),  // nearest is the first
      unsure_at("zbigniew", 0),  // the first is taken now, so the second
  };
  EXPECT_EQ(carry(previous, text, {}, {}),
            (std::vector<MaybeName>{{"Anna", 3, 7, Why::name_like, std::nullopt},
                                    unsure_at("zbigniew", 12), unsure_at("zbigniew", 25)}));
}

}  // namespace
}  // namespace quillfen::suggest
