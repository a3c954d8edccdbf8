// The spotter's stateless numerics: templates, alignment, subsequence DTW, standardisation,
// word windows and the locate window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillfen/names/spotter.hpp"
#include "tensor/parallel.hpp"

namespace quillfen::spotter {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Log-probability rows whose largest class is the given one per frame (logit 8 against 0).
std::vector<float> logp_of(const std::vector<int>& classes) {
  // Dividing by e^8 + (classes - 1) makes each row a proper softmax. With 392 classes lse is about
  // 8.123, so the chosen class gets -0.123 (probability 0.884) and each other class -8.123.
  const double lse = std::log(std::exp(8.0) + static_cast<double>(phone_width - 1));
  std::vector<float> out(classes.size() * phone_width, static_cast<float>(-lse));
  for (size_t t = 0; t < classes.size(); ++t)
    out[t * phone_width + static_cast<size_t>(classes[t])] = static_cast<float>(8.0 - lse);
  return out;
}

// The strict comparison keeps the lowest index on a tie, and an empty row gives 0.
size_t argmax(std::span<const float> row) {
  size_t best = 0;
  for (size_t i = 1; i < row.size(); ++i)
    if (row[i] > row[best]) best = i;
  return best;
}

// Each call advances the caller's generator, so the order of calls in a test decides its data. The
// rows leave with unit length, which lets the DTW tests read a plain dot product as a cosine.
std::vector<float> random_unit_rows(size_t rows, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> out(rows * wavlm_width);
  for (float& v : out) v = normal(rng);
  normalize_rows(out);
  return out;
}

// Restores the pool's size when a test changed it.
struct Threads {
  // A destructor also runs when a failed ASSERT returns early from the test, so later tests don't
  // inherit the changed pool size.
  ~Threads() { qf::tensor::set_threads(0); }
};

TEST(SpotterSoft, TemplatesFromRuns) {
  struct Case {
    const char* what;
    std::vector<int> classes;
    std::vector<size_t> template_classes;
  };
  // Class 0 is the blank: it yields no template of its own, but it ends a run. In the first case
  // the frames 5 5, 5 and 7 7 form three runs, hence two separate templates for class 5.
  const Case cases[] = {
      {"a blank splits one class in two", {0, 5, 5, 0, 5, 7, 7, 0}, {5, 5, 7}},
      {"only blanks", {0, 0, 0}, {}},
      {"no frames", {}, {}},
      {"runs without blanks", {3, 3, 9, 4, 4, 4}, {3, 9, 4}},
      {"a run at the first frame", {6, 0}, {6}},
  };
  for (const Case& c : cases) {
    const std::vector<float> templates = soft(logp_of(c.classes));
    ASSERT_EQ(templates.size(), c.template_classes.size() * phone_width) << c.what;
    for (size_t k = 0; k < c.template_classes.size(); ++k) {
      const std::span<const float> row(templates.data() + k * phone_width, phone_width);
      EXPECT_EQ(argmax(row), c.template_classes[k]) << c.what;
      // The blank's share is set to exactly zero and the rest rescaled, so the row still sums to
      // one below.
      EXPECT_EQ(row[0], 0.0f) << c.what;
      float sum = 0;
      for (float v : row) {
        EXPECT_GE(v, 0.0f);
        sum += v;
      }
      EXPECT_NEAR(sum, 1.0f, 3e-5f) << c.what;  // 392 terms in 32 bits
    }
  }
}

TEST(SpotterSoft, TemplateIsTheRunsMeanPosteriorWithoutTheBlank) {
  // Two frames of class 2 with different second choices: the template averages them.
  std::vector<float> lp(2 * phone_width, std::log(1e-4f));
  lp[2] = std::log(0.6f);
  lp[3] = std::log(0.3f);
  lp[0] = std::log(0.1f);
  lp[phone_width + 2] = std::log(0.8f);
  lp[phone_width + 4] = std::log(0.2f);
  const std::vector<float> t = soft(lp);
  ASSERT_EQ(t.size(), phone_width);
  const double other = 1e-4;
  // The mass leaves out the blank: 0.7 for class 2, 0.15005 for class 3, 0.10005 for class 4 and
  // 388 background classes at 1e-4 make 0.9889 with 392 classes. The averaging is done on
  // probabilities, not on logarithms, so class 2 ends at 0.7 / 0.9889, about 0.708.
  const double mass = (0.6 + 0.8) / 2 + (0.3 + other) / 2 + (other + 0.2) / 2 + other * (phone_width - 4);
  EXPECT_NEAR(t[2], 0.7 / mass, 1e-5);
  EXPECT_NEAR(t[3], (0.3 + other) / 2 / mass, 1e-5);
  EXPECT_NEAR(t[4], (other + 0.2) / 2 / mass, 1e-5);
  EXPECT_EQ(t[0], 0.0f);
}

TEST(SpotterSoft, TieCountsAsTheLowerClass) {
  // Frame 0 ties classes 3 and 8, frame 1 is plainly 8: the tie makes a run of class 3, so the
  // two frames give two templates rather than one.
  std::vector<float> lp(2 * phone_width, -20.0f);
  lp[3] = -0.5f;
  lp[8] = -0.5f;
  lp[phone_width + 8] = -0.1f;
  const std::vector<float> t = soft(lp);
  ASSERT_EQ(t.size(), 2 * phone_width);
  EXPECT_FLOAT_EQ(t[3], t[8]);  // the first template keeps both halves of the tie
  // Class 8 comes back as a second template because the tied first frame was counted under class
  // 3. Had the tie gone to class 8, both frames would have merged into one run.
  EXPECT_EQ(argmax({t.data() + phone_width, phone_width}), 8u);
}

TEST(SpotterSpot, Alignments) {
  struct Case {
    const char* what;
    size_t K, T;
    std::vector<float> scores;  // K rows of T
    std::vector<double> blank;
    Alignment want;
  };
  // Wanted values are score, first frame and last frame, the last one inclusive. In the fourth
  // case one frame can hold only one of three templates, so two are skipped at -6 each, giving
  // -12. In the last case template 0 scores 0 at frame 1, the blank bridges frame 2 at 0 and
  // template 1 scores 0 at frame 3; without the cheap blank the gap would cost 8.
  const Case cases[] = {
      {"no frames", 2, 0, {}, {}, {no_score, 0, 0}},
      {"one template: earliest best frame", 1, 5, {-3, -1, -2, -1, -4}, {0, 0, 0, 0, 0}, {-1, 1, 1}},
      {"three templates in three frames", 3, 5, std::vector<float>(15, 0.0f),
       std::vector<double>(5, 0.0), {0, 0, 2}},
      {"three templates in one frame: two skips", 3, 1, {0, 0, 0}, {0}, {-12, 0, 0}},
      {"template 1 follows template 0", 2, 3, {0, -5, -5, -5, -1, -5}, {-8, -8, -8}, {-1, 0, 1}},
      {"a blank between templates", 2, 4, {-8, 0, -8, -8, -8, -8, -8, 0}, {-8, -8, 0, -8},
       {0, 1, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spot(c.scores, c.K, c.T, c.blank, -6.0), c.want) << c.what;
  }
}

TEST(SpotterSpot, SpotAllAddsTheBonusPerRecordingInInputOrder) {
  // Rows 0-2: three zero templates (9.0 with the bonus); row 3: one template; no rows.
  const size_t T = 5;
  std::vector<float> scores(4 * T, 0.0f);
  // Row 3 falls from -1 to -5 over the frames, so its best single frame is frame 0.
  for (size_t t = 0; t < T; ++t) scores[3 * T + t] = -static_cast<float>(t + 1);
  const std::vector<double> blank(T, 0.0);
  const std::vector<size_t> starts = {0, 3, 1};
  const std::vector<size_t> lens = {3, 1, 0};
  const auto got = spot_all(scores, T, blank, starts, lens);
  ASSERT_EQ(got.size(), 3u);
  // The bonus is 3 per template: three templates at score 0 give 9, and one at -1 gives 2. A
  // recording without templates keeps no_score with no bonus added, and its start index has no
  // effect on the result.
  EXPECT_EQ(got[0], (Alignment{9.0, 0, 2}));
  EXPECT_EQ(got[1], (Alignment{-1.0 + 3.0, 0, 0}));
  EXPECT_EQ(got[2], (Alignment{no_score, 0, 0}));
}

TEST(SpotterAlign, FindsARecordingsTemplatesInTheUtterance) {
  // The utterance holds the recording's classes 12, 30, 30, 7 at frames 6 to 9.
  const std::vector<int> utterance = {0, 4, 4, 0, 50, 0, 12, 30, 30, 7, 0, 0, 4};
  const std::vector<float> lp = logp_of(utterance);
  // The repeated class 30 collapses into one run, so the recording has three templates although it
  // matches four frames of the utterance.
  const std::vector<float> named = soft(logp_of({0, 12, 30, 30, 7, 0}));
  const std::vector<float> other = soft(logp_of({90, 91, 92}));
  std::vector<float> templates = other;
  templates.insert(templates.end(), named.begin(), named.end());
  const std::vector<size_t> lens = {3, 3, 0};
  // The last start is one past the final template, which is allowed because that recording's
  // length is 0.
  const std::vector<size_t> starts = {0, 3, 6};

  const auto got = Spotter::align(lp, templates, starts, lens);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].start, 6u);
  EXPECT_EQ(got[1].end, 9u);
  // Four frames on their own class cost little; the unrelated recording pays the floor.
  EXPECT_GT(got[1].score / 3 - 3.0, -0.5);
  // Dividing by the three templates and subtracting 3 takes the bonus back out, leaving the mean
  // log ratio per template. Against the -6 used here, a recording that shares no class with the
  // utterance stays clearly lower.
  EXPECT_LT(got[0].score / 3 - 3.0, -6.0);
  EXPECT_EQ(got[2], (Alignment{no_score, 0, 0}));
}

TEST(SpotterAlign, MatchesSpotAllOverTheLogRatios) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-12.0f, 0.0f);
  const size_t T = 30;
  std::vector<float> lp(T * phone_width);
  for (float& v : lp) v = u(rng);
  std::vector<int> classes(20);
  // Only five classes occur, and one of them is the blank, so neighbouring frames often merge or
  // drop out. The number of templates K is therefore known only after soft has run.
  for (int& c : classes) c = static_cast<int>(rng() % 5) * 20;
  const std::vector<float> templates = soft(logp_of(classes));
  const size_t K = templates.size() / phone_width;
  // With at least four templates, both halves below hold two or more, so each alignment has a
  // transition to get right.
  ASSERT_GE(K, 4u);
  const std::vector<size_t> lens = {K / 2, K - K / 2};
  const std::vector<size_t> starts = offsets(lens);

  // The log ratios computed pair by pair in double precision.
  std::vector<float> scores(K * T);
  std::vector<double> blank(T);
  for (size_t t = 0; t < T; ++t) {
    float m = std::numeric_limits<float>::lowest();
    for (size_t c = 0; c < phone_width; ++c) m = std::max(m, lp[t * phone_width + c]);
    // Every score is relative to the frame's best class and floored at -8, so one very unlikely
    // frame can't dominate a path. The blank goes through the same floor as the templates, which
    // keeps the two comparable.
    blank[t] = std::max(lp[t * phone_width] - m, -8.0f);
    for (size_t j = 0; j < K; ++j) {
      double dot = 0;
      for (size_t c = 0; c < phone_width; ++c)
        dot += double(templates[j * phone_width + c]) * std::exp(double(lp[t * phone_width + c]));
      // The 1e-9 keeps the logarithm finite when the dot product vanishes. The template is a
      // probability vector, so the dot product is its expected probability of the frame.
      scores[j * T + t] = static_cast<float>(std::max(std::log(dot + 1e-9) - m, -8.0));
    }
  }
  const auto want = spot_all(scores, T, blank, starts, lens);
  const auto got = Spotter::align(lp, templates, starts, lens);
  ASSERT_EQ(got.size(), want.size());
  for (size_t r = 0; r < got.size(); ++r) {
    // The scores get a tolerance because the two sides round differently, but the frame limits
    // must agree exactly.
    EXPECT_NEAR(got[r].score, want[r].score, 1e-3) << r;
    EXPECT_EQ(got[r].start, want[r].start) << r;
    EXPECT_EQ(got[r].end, want[r].end) << r;
  }
}

// Subsequence DTW by the book: the whole cost matrix in double precision.
double dtw_reference(const std::vector<float>& bank, size_t s, size_t n,
                     const std::vector<float>& query) {
  // The recording needs at least one row and the query at least one frame: row s and column 0 are
  // read without a check.
  const size_t Q = query.size() / wavlm_width;
  auto cost = [&](size_t r, size_t j) {
    double dot = 0;
    for (size_t d = 0; d < wavlm_width; ++d)
      dot += double(bank[r * wavlm_width + d]) * double(query[j * wavlm_width + d]);
    // This is a cosine distance only because bank and query rows have unit length.
    return 1.0 - dot;
  };
  // D holds the summed cost of the best path ending at each query frame and L its number of steps.
  // ND and NL are the next bank row's values, fully rewritten before each swap.
  std::vector<double> D(Q), L(Q, 1), ND(Q), NL(Q);
  // The first bank row may start at any query frame without a charge, which is what makes this a
  // subsequence match.
  for (size_t j = 0; j < Q; ++j) D[j] = cost(s, j);
  for (size_t r = s + 1; r < s + n; ++r) {
    // Column 0 has no query frame to its left, so it can only be reached by staying on it while
    // the bank row advances.
    ND[0] = D[0] + cost(r, 0);
    NL[0] = L[0] + 1;
    for (size_t j = 1; j < Q; ++j) {
      // Predecessors are compared by mean cost per step, not by total: 0.8 over 4 steps (0.2)
      // beats 0.6 over 2 steps (0.3). The diagonal is taken first and replaced only by a strictly
      // smaller mean, so it wins ties.
      double bd = D[j - 1], bl = L[j - 1];
      if (D[j] / L[j] < bd / bl) bd = D[j], bl = L[j];
      if (ND[j - 1] / NL[j - 1] < bd / bl) bd = ND[j - 1], bl = NL[j - 1];
      ND[j] = bd + cost(r, j);
      NL[j] = bl + 1;
    }
    std::swap(D, ND);
    std::swap(L, NL);
  }
  double best = kInf;
  // The path may also end at any query frame, and dividing by its length makes recordings of
  // different lengths comparable.
  for (size_t j = 0; j < Q; ++j) best = std::min(best, D[j] / L[j]);
  return best;
}

TEST(SpotterDtw, CostsOfRecordings) {
  std::mt19937 rng(11);
  const std::vector<float> query = random_unit_rows(400, rng);
  // Bank: an exact stretch of the query (rows 40-49), a stretch longer than one product chunk
  // (rows 100-299), a stretch with its first frame repeated, a single frame, unrelated frames.
  std::vector<float> bank;
  auto add_rows = [&](size_t from, size_t to) {
    bank.insert(bank.end(), query.begin() + from * wavlm_width, query.begin() + to * wavlm_width);
  };
  add_rows(40, 50);
  add_rows(100, 300);
  add_rows(60, 61);
  // Together with the single row added before it, this makes an 11-row recording that starts with
  // query row 60 twice. The warping can hold that query frame for two bank rows, so the cost stays
  // near zero.
  add_rows(60, 70);
  add_rows(333, 334);
  const std::vector<float> unrelated = random_unit_rows(30, rng);
  bank.insert(bank.end(), unrelated.begin(), unrelated.end());
  const std::vector<size_t> lens = {10, 200, 11, 1, 30};
  const std::vector<size_t> starts = offsets(lens);

  const std::vector<float> got = subseq_dtw(bank, query, starts, lens);
  ASSERT_EQ(got.size(), lens.size());
  EXPECT_NEAR(got[0], 0.0f, 1e-5f);
  EXPECT_NEAR(got[1], 0.0f, 1e-5f);
  EXPECT_NEAR(got[2], 0.0f, 1e-5f);
  EXPECT_NEAR(got[3], 0.0f, 1e-5f);
  // Independent random directions have cosines near zero, so each step costs close to 1 and even
  // the best path stays far from a match.
  EXPECT_GT(got[4], 0.5f);
  for (size_t r = 0; r < lens.size(); ++r)
    EXPECT_NEAR(got[r], dtw_reference(bank, starts[r], lens[r], query), 1e-4) << r;
}

TEST(SpotterDtw, WarpedAndShiftedRecordingsAgreeWithTheReference) {
  std::mt19937 rng(5);
  const std::vector<float> query = random_unit_rows(150, rng);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  // Each bank row is a noisy query row, taking some query rows twice and skipping others; one
  // recording runs past one product chunk.
  std::vector<float> bank;
  std::vector<size_t> lens;
  for (size_t rec = 0; rec < 3; ++rec) {
    size_t rows = 0;
    // The last recording asks for 140 query rows from row 20, but the query ends at 150, so 130
    // rows are candidates. Each is copied once on average.
    for (size_t j = 10 * rec; j < 10 * rec + (rec == 2 ? 140 : 40) && j < 150; ++j) {
      const int copies = static_cast<int>(rng() % 3);  // 0, 1 or 2 times
      for (int c = 0; c < copies; ++c) {
        for (size_t d = 0; d < wavlm_width; ++d)
          bank.push_back(query[j * wavlm_width + d] + noise(rng) / 28.0f);
        ++rows;
      }
    }
    lens.push_back(rows);
  }
  // The added noise changes the row lengths, so they must be normalised again before the dot
  // products count as cosines.
  normalize_rows(bank);
  const std::vector<size_t> starts = offsets(lens);
  const std::vector<float> got = subseq_dtw(bank, query, starts, lens);
  for (size_t r = 0; r < lens.size(); ++r)
    EXPECT_NEAR(got[r], dtw_reference(bank, starts[r], lens[r], query), 1e-4) << r;
}

TEST(SpotterDtw, RecordingLongerThanOneProduct) {
  // 600 rows go through the distance product in slices; the warping runs on across them.
  std::mt19937 rng(9);
  const std::vector<float> query = random_unit_rows(650, rng);
  std::vector<float> bank(query.begin() + 20 * wavlm_width, query.begin() + 620 * wavlm_width);
  for (size_t d = 0; d < wavlm_width; ++d) std::swap(bank[300 * wavlm_width + d], bank[d]);
  // Both recordings start at row 0 and share bank rows. The 300-row one contains only the foreign
  // row swapped in at its start, while the 600-row one also holds its counterpart at row 300.
  const std::vector<size_t> starts = {0, 0};
  const std::vector<size_t> lens = {600, 300};
  const std::vector<float> got = subseq_dtw(bank, query, starts, lens);
  for (size_t r = 0; r < lens.size(); ++r) {
    EXPECT_GT(got[r], 0.0f);  // one row out of place
    EXPECT_NEAR(got[r], dtw_reference(bank, starts[r], lens[r], query), 1e-4) << r;
  }
}

TEST(SpotterDtw, EmptyQueryOrRecordingCostsInfinity) {
  std::mt19937 rng(3);
  const std::vector<float> rows = random_unit_rows(4, rng);
  const std::vector<size_t> starts = {0, 4};
  const std::vector<size_t> lens = {4, 0};
  const auto no_query = subseq_dtw(rows, {}, starts, lens);
  // With no query frames even the recording that has rows can't match, so both costs are infinite.
  EXPECT_EQ(no_query, (std::vector<float>{INFINITY, INFINITY}));
  const auto some = subseq_dtw(rows, rows, starts, lens);
  EXPECT_NEAR(some[0], 0.0f, 1e-6f);
  EXPECT_EQ(some[1], INFINITY);  // no rows: never read, never matched
}

TEST(SpotterDtw, ResultsDoNotDependOnThePoolSize) {
  // Declared before the first set_threads call, so the pool is restored however the test ends.
  Threads restore;
  std::mt19937 rng(21);
  const std::vector<float> query = random_unit_rows(200, rng);
  std::vector<size_t> lens;
  for (int i = 0; i < 60; ++i) lens.push_back(1 + rng() % 150);
  size_t total = 0;
  for (size_t l : lens) total += l;
  const std::vector<float> bank = random_unit_rows(total, rng);
  const std::vector<size_t> starts = offsets(lens);
  std::vector<float> lp(200 * phone_width);
  std::uniform_real_distribution<float> u(-10.0f, 0.0f);
  for (float& v : lp) v = u(rng);
  std::vector<int> classes(300);
  for (int& c : classes) c = static_cast<int>(rng() % 40);
  const std::vector<float> templates = soft(logp_of(classes));
  std::vector<size_t> tlens;
  for (size_t left = templates.size() / phone_width; left > 0;) {
    // The minimum cuts the last recording to what is left, so the lengths add up to exactly the
    // number of templates.
    const size_t l = std::min<size_t>(left, 1 + rng() % 9);
    tlens.push_back(l);
    left -= l;
  }
  const std::vector<size_t> tstarts = offsets(tlens);

  qf::tensor::set_threads(1);
  const auto dtw1 = subseq_dtw(bank, query, starts, lens);
  const auto align1 = Spotter::align(lp, templates, tstarts, tlens);
  qf::tensor::set_threads(8);
  const auto dtw8 = subseq_dtw(bank, query, starts, lens);
  const auto align8 = Spotter::align(lp, templates, tstarts, tlens);
  ASSERT_EQ(dtw1.size(), dtw8.size());
  // Comparing bytes is stricter than comparing floats: even a zero with the other sign would count
  // as a difference.
  EXPECT_EQ(0, std::memcmp(dtw1.data(), dtw8.data(), dtw1.size() * sizeof(float)));
  EXPECT_EQ(align1, align8);
}

TEST(SpotterNormalize, Rows) {
  std::vector<float> rows(2 * wavlm_width + 2, 0.0f);
  rows[0] = 3;
  rows[1] = 4;                   // row 0: length 5
  rows[wavlm_width + 5] = 1e-9f;  // row 1: shorter than 1e-8
  rows[2 * wavlm_width] = 6;      // a short last row on its own: length 10
  rows[2 * wavlm_width + 1] = 8;
  std::vector<float> zero(wavlm_width, 0.0f);
  normalize_rows(rows);
  normalize_rows(zero);
  EXPECT_FLOAT_EQ(rows[0], 0.6f);
  EXPECT_FLOAT_EQ(rows[1], 0.8f);
  // A length below 1e-8 is replaced by 1e-8 as the divisor, so 1e-9 becomes 0.1 rather than 1. The
  // same floor keeps the all-zero row at zero instead of dividing by zero.
  EXPECT_FLOAT_EQ(rows[wavlm_width + 5], 0.1f);
  EXPECT_FLOAT_EQ(rows[2 * wavlm_width], 0.6f);
  EXPECT_FLOAT_EQ(rows[2 * wavlm_width + 1], 0.8f);
  for (float v : zero) EXPECT_EQ(v, 0.0f);
}

TEST(SpotterStandardize, Cases) {
  struct Case {
    const char* what;
    std::vector<double> values;
    std::vector<double> want;
  };
  // The wanted numbers fit (value - median) / (90th percentile - median), with percentiles
  // interpolated linearly. For a missing value beside 1, 2, 3 the fill is 1.02, the median of the
  // four is 1.51 and the 90th percentile is 2.7, so the scale is 1.19: 3 gives 1.49 / 1.19 =
  // 1.2521 and the fill -0.49 / 1.19 = -0.41176. Equal values have no spread and give zeros.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one valid value", {5}, {0}},
      {"all missing", {-1e9, -2e8}, {0, 0}},
      {"a missing value takes the 1st percentile", {-1e9, 1, 2, 3},
       {-0.41176, -0.42857, 0.41176, 1.25210}},
      {"NaN counts as missing", {kNaN, 1, 2, 3}, {-0.41176, -0.42857, 0.41176, 1.25210}},
      {"equal values", {2, 2, 2}, {0, 0, 0}},
      {"the threshold itself is valid", {-1e8, 0}, {-1.25, 1.25}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = standardize(c.values);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 5e-5) << c.what;
  }
}

TEST(SpotterTextWindows, Windows) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Windows come shortest first, then by position, and stop at four words, so the five-letter case
  // has no window of all five. Digits, accented letters and the curly apostrophe separate words,
  // while the straight apostrophe stays inside one.
  const Case cases[] = {
      {"Anne-Marie O'Neil",
       {"Anne", "Marie", "O'Neil", "Anne Marie", "Marie O'Neil", "Anne Marie O'Neil"}},
      {"caf\u00E9 au lait", {"caf", "au", "lait", "caf au", "au lait", "caf au lait"}},
      {"2024!", {}},
      {"", {}},
      {"O\u2019Neil", {"O", "Neil", "O Neil"}},
      {"a b c d e",
       {"a", "b", "c", "d", "e", "a b", "b c", "c d", "d e", "a b c", "b c d", "c d e", "a b c d",
        "b c d e"}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_windows(c.text), c.want) << c.text;
}

TEST(SpotterOffsets, Cases) {
  // Each start is the sum of the lengths before it, so the last length doesn't show in the result:
  // 2, 3, 1 gives 0, 2, 5. Empty recordings share their start with the next one.
  EXPECT_EQ(offsets(std::vector<size_t>{2, 3, 1}), (std::vector<size_t>{0, 2, 5}));
  EXPECT_EQ(offsets(std::vector<size_t>{}), std::vector<size_t>{});
  EXPECT_EQ(offsets(std::vector<size_t>{0, 0, 4}), (std::vector<size_t>{0, 0, 0}));
}

TEST(SpotterSearchWindow, Frames) {
  struct Case {
    double from_s, to_s;
    size_t T;
    size_t lo, hi;
  };
  // Converted to double, a 64-bit maximum rounds up to 2^64, which no longer fits in size_t. The
  // case with this T therefore checks that the limit and the added frame don't wrap around.
  const size_t max = std::numeric_limits<size_t>::max();
  // The window is padded by 2 seconds on both sides at 50 frames per second, and hi is exclusive:
  // 5.0 to 5.0 gives (5 - 2) * 50 = 150 and (5 + 2) * 50 + 1 = 351. Results below zero count as
  // zero and both ends are capped at T. A NaN limit acts as frame zero, so a NaN end leaves hi at
  // 1.
  const Case cases[] = {
      {1.0, 1.5, 500, 0, 176},
      {5.0, 5.0, 500, 150, 351},
      {5.0, 1.0, 500, 150, 151},  // fewer than five frames: locate answers none
      {0.0, 100.0, 50, 0, 50},    // cut to the audio
      {kNaN, 1.0, 500, 0, 151},
      {1.0, kNaN, 500, 0, 1},
      {-kInf, kInf, 500, 0, 500},
      {1e300, 1e300, 500, 500, 500},
      {1e300, 1e300, max, max, max},
      {-7.0, -3.0, 500, 0, 1},
  };
  for (const Case& c : cases) {
    const auto [lo, hi] = search_window(c.from_s, c.to_s, c.T);
    EXPECT_EQ(lo, c.lo) << c.from_s << " " << c.to_s;
    EXPECT_EQ(hi, c.hi) << c.from_s << " " << c.to_s;
  }
}

}  // namespace
}  // namespace quillfen::spotter
