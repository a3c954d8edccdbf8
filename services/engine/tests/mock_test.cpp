/*
 * Pins down the mock speech engine, whose answers follow from its input alone: a seed computed
 * from the audio picks the sentence templates and the shortlist order, and a sample key picks the
 * enrolment answer. Because of that the tests can search for a tone whose seed lands on a wanted
 * template and then compare exact text, token offsets and log probabilities. One test compares
 * with stored answers that were worked out separately. The engine's constructor takes a delay in
 * seconds, which is zero except in the last test, where a steady clock measures it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "quillfen/engine/mock.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::mock {
namespace {

// A different phase changes the sample bytes and so, as a rule, the seed; audio_starting_at relies
// on this.
std::vector<float> tone(size_t n, float phase = 0) {
  std::vector<float> a(n);
  for (size_t i = 0; i < n; ++i) a[i] = 0.1f * std::sin(phase + 0.05f * static_cast<float>(i));
  return a;
}

// Sample ids are the term id and a running number, as in "a_0". With samples left at 0 the engine
// mishears the name, which some tests want.
engine::Term term(std::string id, std::string written, size_t samples = 0) {
  engine::Term t{std::move(id), std::move(written), {}};
  for (size_t n = 0; n < samples; ++n) t.samples.push_back({t.id + "_" + std::to_string(n), {}, ""});
  return t;
}

// Finds the audio (a tone of length n with some phase) whose seed picks `index` as its first template.
std::vector<float> audio_starting_at(size_t index, size_t n) {
  // Tries phases 0, 0.01, 0.02 and so on until one fits, with no upper limit. The 6 has to agree
  // with how the engine maps a seed to its first template, or the sentences expected by the
  // callers no longer come out.
  for (int p = 0;; ++p) {
    auto a = tone(n, 0.01f * static_cast<float>(p));
    if (seed(a) % 6 == index) return a;
  }
}

size_t words(const std::string& s) {
  size_t n = 0;
  bool in = false;
  for (char c : s) {
    // Counts the starts of words, so repeated or outer spaces add nothing.
    if (c != ' ' && !in) ++n;
    in = c != ' ';
  }
  return n;
}

TEST(Mock, SeedIsTheCrcOfTheFirstTenthSecond) {
  EXPECT_EQ(seed({}), 0u);  // CRC-32 of no bytes
  const float one = 1.0f;   // bytes 00 00 80 3f
  EXPECT_EQ(seed({&one, 1}), 0xACA16A6Au) << std::hex << seed({&one, 1});
  auto a = tone(3000), b = tone(3000);
  b[2000] = 0.9f;  // after the first 1600 samples
  EXPECT_EQ(seed(a), seed(b));
}

TEST(Mock, Mishear) {
  // The first plain vowel after the opening character changes, and no later one: e and o become a,
  // a becomes e. The y of Brynn does not count, and the two bytes of é pass through whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Kethvan", "Kathvan"}, {"Ola", "Ole"}, {"Ada", "Ade"}, {"Brynn", "Brynn"},
      {"Uma", "Ume"},         {"iota", "iata"}, {"", ""},       {"éa", "ée"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(mishear(in), out) << in;
}

TEST(Mock, TranscriptLengthAndDeterminism) {
  MockEngine m(0);
  auto half = tone(8000);
  auto t = m.transcribe(half, {}).value();
  EXPECT_EQ(t, m.transcribe(half, {}).value());
  // Half a second: target 1 word, so exactly one whole template.
  EXPECT_EQ(t.text.back(), '.');
  EXPECT_EQ(t.text.find('.'), t.text.size() - 1);
  EXPECT_EQ(t.tokens.size(), words(t.text));
  // Ten seconds ask for 25 words, and whole templates are added until that is reached. With at
  // most 24 words before the last template and 21 in it, the count stays below 46.
  auto ten = tone(160000);
  auto long_t = m.transcribe(ten, {}).value();
  EXPECT_GE(long_t.tokens.size(), 25u);
  EXPECT_LT(long_t.tokens.size(), 25u + 21u);  // at most one template past the target
  // Token offsets are characters of the text, with single spaces between.
  for (size_t i = 0; i + 1 < t.tokens.size(); ++i) EXPECT_EQ(t.tokens[i].end + 1, t.tokens[i + 1].start);
  EXPECT_EQ(t.tokens.back().end, t.text.size());  // ASCII text
}

TEST(Mock, FillerNamesAndUnsureWords) {
  MockEngine m(0);
  auto t = m.transcribe(audio_starting_at(1, 8000), {}).value();
  EXPECT_EQ(t.text, "I showed mira then to everyone at lunch and now half the table wants to try the new game.");
  // Compares whole tokens, punctuation included, hence "game." below. The 0 returned for an absent
  // word equals none of the expected values, so a missing word fails the check.
  auto logprob_of = [&](std::string_view word) {
    for (const auto& tok : t.tokens)
      if (t.text.substr(tok.start, tok.end - tok.start) == word) return tok.logprob;
    return 0.0f;
  };
  EXPECT_EQ(logprob_of("mira"), -2.6f);
  EXPECT_EQ(logprob_of("then"), -2.6f);
  EXPECT_EQ(logprob_of("new"), -2.6f);
  EXPECT_EQ(logprob_of("game."), -2.6f);
  EXPECT_EQ(logprob_of("showed"), -0.07f);
}

TEST(Mock, TermNamesAreMisheardWithoutSamples) {
  MockEngine m(0);
  auto a = audio_starting_at(3, 160000);
  auto t = m.transcribe(a, {term("aaaaaaaaaaaa", "Kethvan")}).value();
  EXPECT_NE(t.text.find("We were going to meet at Kathvan on Saturday"), std::string::npos) << t.text;
  EXPECT_EQ(t.text.find("Kethvan"), std::string::npos);
  for (const auto& tok : t.tokens) {
    // The misheard name carries the same -0.07 as ordinary words, so the mistake cannot be told
    // from the log probability.
    if (t.text.substr(tok.start, tok.end - tok.start) == "Kathvan") {
      EXPECT_EQ(tok.logprob, -0.07f);
    }
  }
  // Names rotate over the terms, one per template; a name of two words gives two tokens.
  auto two = m.transcribe(a, {term("a", "Tov Rin", 1), term("b", "Ola", 1)}).value();
  // One sample per term is enough for the names to be written as given.
  EXPECT_NE(two.text.find("meet at Tov Rin on"), std::string::npos) << two.text;
  EXPECT_NE(two.text.find("Honestly Ola is"), std::string::npos) << two.text;
}

TEST(Mock, Shortlist) {
  MockEngine m(0);
  std::vector<engine::Term> terms;
  for (int i = 0; i < 5; ++i) terms.push_back(term(std::string(12, static_cast<char>('a' + i)), "N"));
  auto one_second = tone(16000);
  auto hits = m.shortlist(terms, one_second, "ignored", 3).value();
  ASSERT_EQ(hits.size(), 3u);
  const double combined[] = {6, 5, 4}, confidence[] = {0.9, 0.2, 0.2};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[i].score, combined[i]);
    EXPECT_EQ(hits[i].confidence, confidence[i]);
    EXPECT_DOUBLE_EQ(hits[i].span.first, 0.4);
    EXPECT_DOUBLE_EQ(hits[i].span.second, 1.0);
  }
  EXPECT_EQ(hits[0].soft, -0.3);
  EXPECT_EQ(hits[1].wavlm, -0.65);
  // The order depends on the seed and ids only: the same call gives the same names.
  auto again = m.shortlist(terms, one_second, "other text", 3).value();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(again[i].term.id, hits[i].term.id);
  // The limit is a cap: two terms under a limit of 10 give two hits, and a limit of 0 gives none.
  EXPECT_EQ(m.shortlist({terms[0], terms[1]}, one_second, "", 10).value().size(), 2u);
  EXPECT_TRUE(m.shortlist(terms, one_second, "", 0).value().empty());
  auto ten = m.shortlist(terms, tone(160000), "", 1).value();
  // The span starts at 0.4 of the length and lasts 0.6 s within the audio: 1 s gives 0.4 to 1.0,
  // 10 s gives 4.0 to 4.6, and no audio gives 0 to 0.
  EXPECT_DOUBLE_EQ(ten[0].span.first, 4.0);
  EXPECT_DOUBLE_EQ(ten[0].span.second, 4.6);
  auto empty = m.shortlist(terms, {}, "", 1).value();
  EXPECT_EQ(empty[0].span, (std::pair<double, double>{0, 0}));
}

// Answers for two fixed recordings, computed by tools/mock_goldens.py from the templates and
// zlib's CRC-32 without this code.
TEST(Mock, GoldenAnswersForTwoFixedRecordings) {
  const auto golden = nlohmann::json::parse(
      testing::slurp(std::filesystem::path(QF_TEST_FIXTURES) / "mock" / "goldens.json"));
  struct Recording {
    std::string label;
    std::function<float(size_t)> sample;
    size_t n;
  };
  // The cast to int comes before the subtraction, because i % 400 - 200 in size_t would wrap for
  // the first half of each period.
  const Recording recordings[] = {
      {"ramp", [](size_t i) { return static_cast<float>((static_cast<int>(i % 400) - 200) / 1000.0); }, 4 * 16000 + 3200},
      {"pulse", [](size_t i) { return i % 160 == 0 ? 0.5f : -0.001f; }, 11 * 16000},
  };
  const std::vector<engine::Term> terms = {term("a1b2c3d4e5f6", "Kethvan", 0), term("ffeeddccbbaa", "Tov Rin", 1),
                                           term("0123456789ab", "Ola", 2)};
  // A failed ASSERT inside this lambda leaves the lambda but not the test, so the remaining
  // comparisons still run.
  auto expect_transcript = [](const text::Transcript& t, const nlohmann::json& g, const std::string& what) {
    EXPECT_EQ(t.text, g["text"].get<std::string>()) << what;
    ASSERT_EQ(t.tokens.size(), g["tokens"].size()) << what;
    for (size_t i = 0; i < t.tokens.size(); ++i) {
      EXPECT_EQ(t.tokens[i].start, g["tokens"][i][0].get<size_t>()) << what << " token " << i;
      EXPECT_EQ(t.tokens[i].end, g["tokens"][i][1].get<size_t>()) << what << " token " << i;
      EXPECT_EQ(t.tokens[i].logprob, g["tokens"][i][2].get<float>()) << what << " token " << i;
    }
  };
  MockEngine m(0);
  for (const auto& r : recordings) {
    std::vector<float> audio(r.n);
    for (size_t i = 0; i < r.n; ++i) audio[i] = r.sample(i);
    const auto& g = golden[r.label];
    EXPECT_EQ(seed(audio), g["seed"].get<uint32_t>()) << r.label;
    expect_transcript(m.transcribe(audio, {}).value(), g["plain"], r.label + " plain");
    expect_transcript(m.transcribe(audio, terms).value(), g["with_terms"], r.label + " with terms");
    auto hits = m.shortlist(terms, audio, "", terms.size()).value();
    ASSERT_EQ(hits.size(), terms.size());
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].term.id, g["shortlist"][i].get<std::string>()) << r.label;
  }
  for (const auto& [key, answer] : golden["enroll"].items())
    EXPECT_EQ(m.enroll(key, {}).value(), answer.get<std::string>()) << key;
}

TEST(Mock, EnrollLocateBare) {
  MockEngine m(0.2);
  const std::set<std::string> answers = {"Zara cool.", "Mira then.", "The low keth.",
                                         "Van durra.", "Sell a moor.", "Ith ray."};
  auto heard = m.enroll("abc_0", tone(100)).value();
  EXPECT_TRUE(answers.contains(heard)) << heard;
  // Other audio under the same key must give the same answer.
  EXPECT_EQ(m.enroll("abc_0", tone(999, 1.0f)).value(), heard);

  EXPECT_FALSE(m.locate({}, {}, 1, 2).value());
  auto at = m.locate({}, {{"k", {}, ""}}, 1.5, 2.5).value();
  EXPECT_EQ(at, (engine::Located{1.5, 2.5, 0.9}));

  using clock = std::chrono::steady_clock;
  auto audio = tone(8000);
  auto start = clock::now();
  // A callback that returns true ends the call without a text, before the 0.2 s delay is over. The
  // limit of half the delay leaves room for scheduling and still tells an early return from a full
  // wait.
  EXPECT_FALSE(m.bare(audio, [] { return true; }).value());
  EXPECT_LT(clock::now() - start, std::chrono::milliseconds(100));
  start = clock::now();
  auto text = m.bare(audio, [] { return false; }).value();
  EXPECT_GE(clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(text, m.transcribe(audio, {}).value().text);
}

}  // namespace
}  // namespace quillfen::mock
