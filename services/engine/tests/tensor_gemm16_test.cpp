// Products with 16-bit weights (gemm16, linear, the convolutions) against float64 references, on
// every instruction set, extension allowance and products mode this CPU can run: the bf16
// kernels where they are in use, the exact widened path everywhere else.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/random_tensor.hpp"
#include "tensor/array.hpp"
#include "tensor/kernels.hpp"

namespace qf::tensor {
namespace {

using samples::random;
using samples::values;

struct Setting {
  Isa isa;
  bool bf16_allowed;
  Products products;

  std::string name() const {
    return fmt::format("{}{} {}", isa_name(isa), bf16_allowed ? "" : "-nobf16", products_name(products));
  }
};

// Every level this CPU has in both modes; at the AVX-512 level with and without BF16 allowed.
std::vector<Setting> settings() {
  std::vector<Setting> out;
  for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512})
    if (isa <= detected_isa())
      for (bool allowed : {true, false})
        if (allowed || isa == Isa::avx512)
          for (Products p : {Products::fast, Products::exact}) out.push_back({isa, allowed, p});
  return out;
}

// Puts a setting in force for the life of the object.
struct InForce {
  IsaScope isa;
  ExtensionsScope extensions;
  ProductsScope products;
  explicit InForce(const Setting& s)
      : isa(s.isa), extensions({true, s.bf16_allowed}), products(s.products) {}
};

// Whether the setting must run on the bf16 kernels.
bool expect_bf16(const Setting& s) {
  return s.products == Products::fast && s.isa == Isa::avx512 && s.bf16_allowed &&
         detected_extensions().avx512_bf16;
}

double widen(uint16_t v, Dtype t) { return t == Dtype::bf16 ? bf16_to_f32(v) : f16_to_f32(v); }
double to_bf16(double v) { return bf16_to_f32(f32_to_bf16(static_cast<float>(v))); }

// 16-bit values of `t` for uniform [-1, 1) floats.
std::vector<uint16_t> random16(size_t n, Dtype t, unsigned seed) {
  const std::vector<float> v = random({static_cast<int64_t>(n)}, seed).to_vector<float>();
  std::vector<uint16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = t == Dtype::bf16 ? f32_to_bf16(v[i]) : f32_to_f16(v[i]);
  return out;
}

TEST(Gemm16, MatchesTheReferenceOnEverySettingWithRaggedSizes) {
  struct Case {
    size_t M, N, K;
  };
  // Rows around the register tile's 8, columns around its 16 and 48, odd and long K.
  const Case cases[] = {{1, 1, 1},   {1, 17, 3},    {3, 16, 2},    {8, 48, 32},  {9, 49, 33},
                        {7, 33, 31}, {13, 3, 64},   {17, 100, 65}, {2, 64, 1000}, {104, 50, 257},
                        {600, 70, 40}};
  for (const Setting& s : settings()) {
    InForce in_force(s);
    ASSERT_EQ(bf16_products(), expect_bf16(s)) << s.name();
    for (Dtype wt : {Dtype::bf16, Dtype::f16}) {
      unsigned seed = 30;
      for (const Case& c : cases) {
        const std::string what = fmt::format("{} {} weights {}x{}x{}", s.name(), dtype_name(wt), c.M, c.N, c.K);
        const size_t lda = c.K + 3, ldw = c.K + 5, ldc = c.N + 2;
        const std::vector<float> A = random({static_cast<int64_t>(c.M * lda)}, seed++).to_vector<float>();
        const std::vector<uint16_t> W = random16(c.N * ldw, wt, seed++);
        const std::vector<float> bias = random({static_cast<int64_t>(c.N)}, seed++).to_vector<float>();
        for (bool with_bias : {true, false}) {
          std::vector<float> C(c.M * ldc, 7.5f);  // the gaps between rows must keep this
          gemm16(wt, c.M, c.N, c.K, A.data(), lda, W.data(), ldw, with_bias ? bias.data() : nullptr, C.data(), ldc);
          double worst = 0, worst_exact = 0;
          for (size_t i = 0; i < c.M; ++i)
            for (size_t j = 0; j < c.N; ++j) {
              // The bf16 kernels round both operands to bf16 and sum in float32; the widened
              // path sums the operands as they are. Either way the error is a float32 sum's.
              double want = 0, exact = 0, size = 1e-30;
              for (size_t k = 0; k < c.K; ++k) {
                const double a = A[i * lda + k], w = widen(W[j * ldw + k], wt);
                want += expect_bf16(s) ? to_bf16(a) * to_bf16(w) : a * w;
                exact += a * w;
                size += std::abs(a * w);
              }
              if (with_bias) want += bias[j], exact += bias[j], size += std::abs(bias[j]);
              const double got = C[i * ldc + j];
              worst = std::max(worst, std::abs(got - want) / size);
              worst_exact = std::max(worst_exact, std::abs(got - exact) / size);
              for (size_t g = c.N; g < ldc; ++g) ASSERT_EQ(C[i * ldc + g], 7.5f) << what << " row " << i;
            }
          EXPECT_LE(worst, 1e-5) << what;
          // The bf16 kernels do round: their results are far closer to the rounded operands'
          // product than to the exact one.
          if (expect_bf16(s)) {
            EXPECT_GT(worst_exact, 10 * worst) << what;
          }
        }
      }
    }
  }
}

TEST(Gemm16, ResultsDoNotDependOnThePoolSize) {
  // Enough rows to be cut into row blocks, columns into many column blocks.
  const size_t M = 600, N = 200, K = 64;
  const std::vector<float> A = random({static_cast<int64_t>(M * K)}, 40).to_vector<float>();
  const std::vector<uint16_t> W = random16(N * K, Dtype::bf16, 41);
  const std::vector<float> bias = random({static_cast<int64_t>(N)}, 42).to_vector<float>();
  for (const Setting& s : settings()) {
    InForce in_force(s);
    std::vector<float> one(M * N), many(M * N);
    set_threads(1);
    gemm16(Dtype::bf16, M, N, K, A.data(), K, W.data(), K, bias.data(), one.data(), N);
    set_threads(4);
    gemm16(Dtype::bf16, M, N, K, A.data(), K, W.data(), K, bias.data(), many.data(), N);
    set_threads(0);
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0) << s.name();
  }
}

// Where the kernel widens the weights as it packs them, gemm16's exact products are sgemm's over
// the widened weights from C = bias, bit for bit, with weight rows ldw apart and K not a multiple
// of the 8 values widened at a time.
TEST(Gemm16, WidenedAsPackedIsSgemmOfTheWidenedWeights) {
  struct Case {
    size_t M, N, K;
    Dtype t;
    bool with_bias;
  };
  const Case cases[] = {{2, 1, 1, Dtype::f16, true},     {7, 17, 13, Dtype::bf16, false}, {6, 64, 256, Dtype::f16, false},
                        {13, 33, 300, Dtype::bf16, true}, {100, 70, 600, Dtype::f16, true}};
  size_t checked = 0;
  for (const Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
    if (isa > detected_isa() || !detail::kernels_for(isa).gemm16_widened) continue;
    const IsaScope scope(isa);
    const ProductsScope exact(Products::exact);
    ++checked;
    unsigned seed = 90;
    for (const Case& c : cases) {
      const size_t ldw = c.K + 5, ldc = c.N + 2;
      const std::vector<float> A = random({static_cast<int64_t>(c.M * c.K)}, seed++).to_vector<float>();
      std::vector<uint16_t> W = random16(c.N * ldw, c.t, seed++);
      W[0] = c.t == Dtype::f16 ? 0x7c01 : 0x7f81;  // a signalling NaN in the first row
      const std::vector<float> bias = random({static_cast<int64_t>(c.N)}, seed++).to_vector<float>();
      std::vector<float> wide(c.N * c.K), want(c.M * ldc, 7.5f), got(c.M * ldc, 7.5f);
      for (size_t j = 0; j < c.N; ++j)
        for (size_t k = 0; k < c.K; ++k) wide[j * c.K + k] = static_cast<float>(widen(W[j * ldw + k], c.t));
      for (size_t i = 0; i < c.M; ++i)
        for (size_t j = 0; j < c.N; ++j) want[i * ldc + j] = c.with_bias ? bias[j] : 0.0f;
      sgemm(false, true, c.M, c.N, c.K, 1.0f, A.data(), c.K, wide.data(), c.K, c.with_bias ? 1.0f : 0.0f, want.data(),
            ldc);
      gemm16(c.t, c.M, c.N, c.K, A.data(), c.K, W.data(), ldw, c.with_bias ? bias.data() : nullptr, got.data(), ldc);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
          << isa_name(isa) << " " << c.M << "x" << c.N << "x" << c.K << " " << dtype_name(c.t);
    }
  }
  if (checked == 0) GTEST_SKIP() << "no kernel variant here widens as it packs";
}

TEST(Linear, ShapesWeightTypesAndViews) {
  const Tensor x = random({2, 5, 40}, 50), w = random({24, 40}, 51), b = random({24}, 52);
  // The reference: float32 over the weight's values as the 16-bit type holds them.
  for (const Setting& s : settings()) {
    InForce in_force(s);
    for (Dtype wt : {Dtype::f32, Dtype::bf16, Dtype::f16}) {
      const Tensor w16 = astype(w, wt);
      const bool rounded = wt != Dtype::f32 && bf16_products();
      const Tensor xr = rounded ? astype(astype(x, Dtype::bf16), Dtype::f32) : x;
      const Tensor wr = astype(rounded ? astype(astype(w16, Dtype::f32), Dtype::bf16) : w16, Dtype::f32);
      const Tensor want = add(matmul(xr, transpose(wr)), b);
      const std::string what = fmt::format("{} {}", s.name(), dtype_name(wt));
      const Tensor got = linear(x, w16, b);
      ASSERT_EQ(got.shape(), (Shape{2, 5, 24})) << what;
      ASSERT_EQ(got.dtype(), Dtype::f32) << what;
      const auto g = values(got), e = values(want);
      for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], e[i], 1e-5 * (1 + std::abs(e[i]))) << what << " at " << i;
      // Without a bias; the weight as a strided view (every other row) and the input as a
      // transposed view.
      const auto nb = values(linear(x, w16)), mb = values(matmul(xr, transpose(wr)));
      for (size_t i = 0; i < nb.size(); ++i) ASSERT_NEAR(nb[i], mb[i], 1e-5 * (1 + std::abs(mb[i]))) << what;
      const Tensor half_rows = slice(reshape(w16, {12, 80}), 1, 0, 40);
      const Tensor xt = swapaxes(random({2, 40, 5}, 53), 1, 2);
      const Tensor xtr = rounded ? astype(astype(xt, Dtype::bf16), Dtype::f32) : xt;
      const Tensor hr = astype(rounded ? astype(astype(half_rows, Dtype::f32), Dtype::bf16) : half_rows, Dtype::f32);
      const auto v = values(linear(xt, half_rows)), vw = values(matmul(xtr, transpose(hr)));
      for (size_t i = 0; i < v.size(); ++i) ASSERT_NEAR(v[i], vw[i], 1e-5 * (1 + std::abs(vw[i]))) << what << " views";
    }
  }
  EXPECT_EQ(linear(zeros({3, 0}), zeros({4, 0}, Dtype::bf16), ones({4})).to_vector<float>(),
            std::vector<float>(12, 1.0f));
  EXPECT_THROW(linear(x, random({24, 41}, 1), b), TensorError);
  EXPECT_THROW(linear(x, w, random({23}, 1)), TensorError);
  EXPECT_THROW(linear(x, random({2, 24, 40}, 1)), TensorError);
}

TEST(Conv16, ConvolutionsWithHalfWeightsMatchTheFloatConvolutionOfTheirValues) {
  // The fast convolutions round the input and the weight to bf16: against the float32
  // convolution of the rounded values, plus the bias. Odd patch widths, groups and padding.
  struct Case1 {
    int64_t L, C, O, K;
    int stride, padding, groups;
  };
  const Case1 cases1[] = {{50, 1, 8, 10, 5, 0, 1}, {17, 6, 4, 3, 2, 1, 1}, {31, 8, 8, 4, 1, 2, 4},
                          {9, 16, 16, 8, 1, 4, 16}, {300, 24, 20, 3, 1, 1, 1}};
  for (const Setting& s : settings()) {
    InForce in_force(s);
    const bool rounded = bf16_products();
    auto as_used = [&](const Tensor& t) { return rounded ? astype(astype(t, Dtype::bf16), Dtype::f32) : t; };
    unsigned seed = 60;
    for (Dtype wt : {Dtype::bf16, Dtype::f16}) {
      for (const Case1& c : cases1) {
        const Tensor x = random({1, c.L, c.C}, seed++), w = astype(random({c.O, c.K, c.C / c.groups}, seed++), wt);
        const Tensor b = random({c.O}, seed++);
        const std::string what = fmt::format("{} conv1d {} K={} groups={}", s.name(), dtype_name(wt), c.K, c.groups);
        const Tensor got = conv1d(x, w, c.stride, c.padding, 1, c.groups, b);
        const Tensor want =
            add(conv1d(as_used(x), as_used(astype(w, Dtype::f32)), c.stride, c.padding, 1, c.groups), b);
        ASSERT_EQ(got.shape(), want.shape()) << what;
        ASSERT_EQ(got.dtype(), Dtype::f32) << what;
        const auto g = values(got), e = values(want);
        for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], e[i], 1e-5 * (1 + std::abs(e[i]))) << what;
      }
      // The writer's stem: one input channel (patches of 9), then many.
      for (int64_t C : {1, 5}) {
        const Tensor x = random({2, 16, 10, C}, seed++), w = astype(random({6, 3, 3, C}, seed++), wt);
        const Tensor b = random({6}, seed++);
        const Tensor got = conv2d(x, w, {2, 2}, {1, 1}, {1, 1}, 1, b);
        const Tensor want = add(conv2d(as_used(x), as_used(astype(w, Dtype::f32)), {2, 2}, {1, 1}), b);
        const auto g = values(got), e = values(want);
        ASSERT_EQ(got.shape(), want.shape());
        for (size_t i = 0; i < g.size(); ++i)
          ASSERT_NEAR(g[i], e[i], 1e-5 * (1 + std::abs(e[i]))) << s.name() << " conv2d C=" << C;
      }
    }
  }
  EXPECT_THROW(conv1d(random({1, 8, 4}, 1), random({6, 3, 4}, 2), 1, 0, 1, 1, random({5}, 3)), TensorError);
  EXPECT_THROW(conv2d(random({1, 4, 4, 2}, 1), random({6, 3, 3, 2}, 2), {1, 1}, {0, 0}, {1, 1}, 1, random({6, 1}, 3)),
               TensorError);
}

// ---- products on 16-bit integer codes ----

TEST(Int16Products, RunInTheFastModeAtTheAvx2LevelOnly) {
  for (const Setting& s : settings()) {
    InForce in_force(s);
    EXPECT_EQ(int16_products(), s.products == Products::fast && s.isa == Isa::avx2) << s.name();
    // Never both kinds of fast products.
    EXPECT_FALSE(int16_products() && bf16_products()) << s.name();
  }
}

// Rows of uniform [-1, 1) values with the cases the coding must survive: a row of zeros, one
// below the smallest coded magnitude, one with a single large value among small ones, and rows
// of only negative values.
std::vector<float> coded_case_rows(size_t rows, size_t k, size_t ld, unsigned seed) {
  std::vector<float> v = random({static_cast<int64_t>(rows * ld)}, seed).to_vector<float>();
  for (size_t i = 0; i < rows; ++i) {
    float* row = v.data() + i * ld;
    switch (i % 7) {
      case 2: std::fill(row, row + k, 0.0f); break;
      case 4: for (size_t j = 0; j < k; ++j) row[j] *= 1e-31f; break;
      case 5: row[k / 2] = 300.0f; break;
      case 6: for (size_t j = 0; j < k; ++j) row[j] = -std::abs(row[j]) * 40.0f; break;
      default: break;
    }
  }
  return v;
}

TEST(Int16Products, EveryVariantAndPoolSizeGivesTheScalarBitsWithinTheCodingError) {
  struct Case {
    size_t M, N, K, groups;
  };
  // Rows around the register tile's 6, columns around the panel's 16, odd K, K of several
  // int32 blocks (128 values each), groups.
  const Case cases[] = {{1, 1, 1, 1},   {5, 17, 3, 1},   {6, 16, 2, 1},     {7, 33, 129, 1}, {13, 48, 257, 1},
                        {12, 20, 300, 2}, {19, 96, 40, 4}, {600, 40, 130, 1}, {3, 9, 1000, 3}};
  unsigned seed = 70;
  for (const Case& c : cases) {
    const size_t lda = c.K + 3, ldc = c.N + 2, per = c.N / c.groups;
    const std::vector<float> A = coded_case_rows(c.M, c.K, lda, seed++);
    std::vector<float> W = random({static_cast<int64_t>(c.N * c.K)}, seed++).to_vector<float>();
    W[0] = 0.0f;  // and one weight row of zeros where N allows it
    if (c.N > 3) std::fill(W.begin() + 3 * c.K, W.begin() + 4 * c.K, 0.0f);
    const std::vector<float> bias = random({static_cast<int64_t>(c.N)}, seed++).to_vector<float>();
    const Int16Weights codes = code_weights(W.data(), c.K, c.N, c.K, c.groups);
    ASSERT_EQ(codes.group_rows(), per);
    auto run = [&](Isa isa, int threads, bool serial) {
      const IsaScope scope(isa);
      set_threads(threads);
      std::vector<float> C(c.M * ldc, 7.5f);  // the gaps between rows must keep this
      for (size_t g = 0; g < c.groups; ++g)
        (serial ? gemm_int16_serial : gemm_int16)(c.M, A.data(), lda, codes, g, bias.data() + g * per,
                                                  C.data() + g * per, ldc);
      set_threads(0);
      return C;
    };
    const std::string what = fmt::format("{}x{}x{} in {} groups", c.M, c.N, c.K, c.groups);
    const std::vector<float> want = run(Isa::scalar, 1, true);
    for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512})
      if (isa <= detected_isa())
        for (int threads : {1, 3})
          for (bool serial : {false, true}) {
            const std::vector<float> got = run(isa, threads, serial);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                << what << " on " << isa_name(isa) << ", " << threads << " threads" << (serial ? ", serial" : "");
          }
    // Each row alone gives the bits it gives among the others.
    for (size_t i : {size_t{0}, c.M / 2, c.M - 1}) {
      std::vector<float> row(c.N);
      for (size_t g = 0; g < c.groups; ++g)
        gemm_int16(1, A.data() + i * lda, lda, codes, g, bias.data() + g * per, row.data() + g * per, c.N);
      EXPECT_EQ(std::memcmp(row.data(), want.data() + i * ldc, c.N * sizeof(float)), 0) << what << " row " << i;
    }
    // Against the float64 product: within half a code step of each operand.
    for (size_t i = 0; i < c.M; ++i) {
      const float* a = A.data() + i * lda;
      double amax = 0;
      for (size_t k = 0; k < c.K; ++k) amax = std::max(amax, std::abs(double(a[k])));
      for (size_t j = 0; j < c.N; ++j) {
        const float* w = W.data() + j * c.K;
        double wmax = 0, exact = bias[j], sa = 0, sw = 0, size = std::abs(bias[j]);
        for (size_t k = 0; k < c.K; ++k) wmax = std::max(wmax, std::abs(double(w[k])));
        const double ea = amax < 1e-30 ? amax : amax / 8191 / 2, ew = wmax / 2047 / 2;
        for (size_t k = 0; k < c.K; ++k) {
          exact += double(a[k]) * w[k];
          sa += std::abs(a[k]), sw += std::abs(w[k]), size += std::abs(double(a[k]) * w[k]);
        }
        const double bound = sa * ew + sw * ea + c.K * ea * ew + 1e-5 * size + 1e-30;
        ASSERT_LE(std::abs(want[i * ldc + j] - exact), bound) << what << " at " << i << ", " << j;
      }
      for (size_t g = c.N; g < ldc; ++g) ASSERT_EQ(want[i * ldc + g], 7.5f) << what << " row " << i;
    }
  }
  EXPECT_THROW(code_weights(nullptr, 4, 6, 4, 4), std::invalid_argument);
}

// 16-bit rows are coded as their float32 widening is, the rows read ld apart, and the Tensor
// form flattens every axis after the first.
TEST(Int16Products, HalfRowsCodeAsTheirWideningDoes) {
  const Tensor w = random({48, 3, 7}, 90);
  for (Dtype type : {Dtype::bf16, Dtype::f16}) {
    const Tensor narrow = astype(w, type), wide = astype(narrow, Dtype::f32);
    const std::vector<float> wf = wide.to_vector<float>();
    const Int16Weights want = code_weights(wf.data(), 21, 48, 21, 2);
    // The same rows 37 values apart, NaNs between them.
    std::vector<uint16_t> padded(48 * 37, 0x7fc0);
    const auto* src = static_cast<const uint16_t*>(narrow.raw());
    for (size_t r = 0; r < 48; ++r) std::memcpy(padded.data() + r * 37, src + r * 21, 21 * sizeof(uint16_t));
    for (const Int16Weights& got : {code_weights(narrow, 2), code_weights(type, padded.data(), 37, 48, 21, 2)}) {
      ASSERT_EQ(got.code_count(), want.code_count());
      EXPECT_EQ(std::memcmp(got.codes.get(), want.codes.get(), want.code_count() * sizeof(int16_t)), 0) << dtype_name(type);
      EXPECT_EQ(*got.scales, *want.scales) << dtype_name(type);
    }
  }
  EXPECT_THROW(code_weights(Dtype::i32, nullptr, 4, 4, 4), std::invalid_argument);
}

TEST(Int16Products, LinearAndConvolutionOverCodesMatchTheirFloatTwins) {
  for (Isa isa : {Isa::scalar, Isa::avx2}) {
    if (isa > detected_isa()) continue;
    const IsaScope scope(isa);
    // A dense layer over a (2, 5, 40) input, with and without a bias.
    const Tensor x = random({2, 5, 40}, 80), w = random({24, 40}, 81), b = random({24}, 82);
    const std::vector<float> wf = w.to_vector<float>();
    const Int16Weights codes = code_weights(wf.data(), 40, 24, 40);
    for (bool with_bias : {true, false}) {
      const Tensor got = with_bias ? linear(x, codes, b) : linear(x, codes);
      const Tensor want = with_bias ? linear(x, w, b) : linear(x, w);
      ASSERT_EQ(got.shape(), want.shape());
      const auto g = values(got), e = values(want);
      for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], e[i], 2e-2) << isa_name(isa) << " linear at " << i;
    }
    EXPECT_THROW(linear(random({2, 41}, 1), codes), TensorError);
    EXPECT_THROW(linear(x, codes, random({23}, 1)), TensorError);
    // Convolutions with strides, padding and groups, the coded weight the (O, K, C / groups)
    // kernel row by row.
    struct Case1 {
      int64_t L, C, O, K;
      int stride, padding, groups;
    };
    const Case1 cases1[] = {{50, 1, 8, 10, 5, 0, 1}, {17, 6, 4, 3, 2, 1, 1}, {31, 8, 8, 4, 1, 2, 4},
                            {9, 16, 16, 8, 1, 4, 16}, {300, 24, 20, 3, 1, 1, 1}};
    unsigned seed = 90;
    for (const Case1& c : cases1) {
      const Tensor xi = random({1, c.L, c.C}, seed++), wk = random({c.O, c.K, c.C / c.groups}, seed++);
      const Tensor bias = random({c.O}, seed++);
      const std::vector<float> kf = wk.to_vector<float>();
      const size_t k = static_cast<size_t>(c.K * (c.C / c.groups));
      const Int16Weights coded =
          code_weights(kf.data(), k, static_cast<size_t>(c.O), k, static_cast<size_t>(c.groups));
      const Tensor got = conv1d(xi, coded, c.K, c.stride, c.padding, bias);
      const Tensor want = conv1d(xi, wk, c.stride, c.padding, 1, c.groups, bias);
      const std::string what = fmt::format("{} conv1d K={} groups={}", isa_name(isa), c.K, c.groups);
      ASSERT_EQ(got.shape(), want.shape()) << what;
      const auto g = values(got), e = values(want);
      for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], e[i], 2e-2) << what << " at " << i;
    }
    const std::vector<float> kf = random({6, 12}, 1).to_vector<float>();
    const Int16Weights coded = code_weights(kf.data(), 12, 6, 12, 1);
    EXPECT_THROW(conv1d(random({1, 8, 5}, 2), coded, 3), TensorError);  // 3 taps of 5 channels are not 12
    EXPECT_THROW(conv1d(random({1, 8, 4}, 2), coded, 3, 1, 0, random({5}, 3)), TensorError);
  }
}

// Each output of a convolution over codes is gemm_int16's over its patch (the taps' values in
// order, zeros in the padding), bit for bit, whatever the batch, stride, padding and groups.
TEST(Int16Products, ConvolutionOverCodesIsTheProductOfItsPatches) {
  struct Case {
    int64_t N, L, C, O, K;
    int stride, padding, groups;
  };
  const Case cases[] = {{2, 50, 1, 8, 10, 5, 0, 1},  {1, 17, 6, 20, 3, 2, 0, 1}, {2, 17, 6, 4, 3, 2, 1, 1},
                        {2, 31, 8, 8, 4, 1, 2, 4},  {1, 9, 16, 16, 8, 1, 4, 16}, {3, 40, 32, 64, 6, 1, 3, 4}};
  unsigned seed = 120;
  for (Isa isa : {Isa::scalar, Isa::avx2}) {
    if (isa > detected_isa()) continue;
    const IsaScope scope(isa);
    for (const Case& c : cases) {
      const int64_t Cg = c.C / c.groups, Og = c.O / c.groups, k = c.K * Cg;
      const Tensor x = random({c.N, c.L, c.C}, seed++), bias = random({c.O}, seed++);
      const std::vector<float> xs = x.to_vector<float>(), kf = random({c.O * k}, seed++).to_vector<float>();
      const Int16Weights coded = code_weights(kf.data(), static_cast<size_t>(k), static_cast<size_t>(c.O),
                                              static_cast<size_t>(k), static_cast<size_t>(c.groups));
      const Tensor got = conv1d(x, coded, c.K, c.stride, c.padding, bias);
      const int64_t Lout = (c.L + 2 * c.padding - c.K) / c.stride + 1;
      ASSERT_EQ(got.shape(), (Shape{c.N, Lout, c.O}));
      const std::vector<float> b = bias.to_vector<float>();
      std::vector<float> want(static_cast<size_t>(c.N * Lout * c.O)), patch(static_cast<size_t>(k));
      for (int64_t n = 0; n < c.N; ++n)
        for (int64_t p = 0; p < Lout; ++p)
          for (int64_t g = 0; g < c.groups; ++g) {
            for (int64_t j = 0; j < c.K; ++j) {
              const int64_t t = p * c.stride - c.padding + j;
              for (int64_t i = 0; i < Cg; ++i)
                patch[static_cast<size_t>(j * Cg + i)] =
                    t < 0 || t >= c.L ? 0.0f : xs[static_cast<size_t>((n * c.L + t) * c.C + g * Cg + i)];
            }
            gemm_int16_serial(1, patch.data(), static_cast<size_t>(k), coded, static_cast<size_t>(g),
                              b.data() + g * Og, want.data() + (n * Lout + p) * c.O + g * Og, static_cast<size_t>(c.O));
          }
      EXPECT_EQ(std::memcmp(got.data<float>(), want.data(), want.size() * sizeof(float)), 0)
          << isa_name(isa) << fmt::format(" {}x{}x{} into {}, K={} stride {} padding {} groups {}", c.N, c.L, c.C, c.O,
                                          c.K, c.stride, c.padding, c.groups);
    }
  }
}

// The 2-D form over codes: taps in rows of the kernel, the padding read as zeros.
TEST(Int16Products, Convolution2dOverCodesIsTheProductOfItsPatches) {
  struct Case {
    int64_t N, H, W, C, O, KH, KW;
    std::pair<int, int> stride, padding;
    int groups;
  };
  const Case cases[] = {{2, 9, 7, 4, 16, 3, 3, {2, 2}, {1, 1}, 1},  // the audio stem's form
                        {1, 5, 11, 3, 20, 2, 3, {1, 2}, {0, 1}, 1},
                        {3, 6, 6, 8, 8, 3, 1, {1, 1}, {2, 0}, 4},
                        {1, 4, 4, 1, 33, 3, 3, {2, 1}, {1, 1}, 1}};
  unsigned seed = 140;
  for (Isa isa : {Isa::scalar, Isa::avx2}) {
    if (isa > detected_isa()) continue;
    const IsaScope scope(isa);
    for (const Case& c : cases) {
      const int64_t Cg = c.C / c.groups, Og = c.O / c.groups, k = c.KH * c.KW * Cg;
      const Tensor x = random({c.N, c.H, c.W, c.C}, seed++), bias = random({c.O}, seed++);
      const std::vector<float> xs = x.to_vector<float>(), kf = random({c.O * k}, seed++).to_vector<float>();
      const Int16Weights coded = code_weights(kf.data(), static_cast<size_t>(k), static_cast<size_t>(c.O),
                                              static_cast<size_t>(k), static_cast<size_t>(c.groups));
      const Tensor got = conv2d(x, coded, {static_cast<int>(c.KH), static_cast<int>(c.KW)}, c.stride, c.padding, bias);
      const int64_t Ho = (c.H + 2 * c.padding.first - c.KH) / c.stride.first + 1;
      const int64_t Wo = (c.W + 2 * c.padding.second - c.KW) / c.stride.second + 1;
      ASSERT_EQ(got.shape(), (Shape{c.N, Ho, Wo, c.O}));
      const std::vector<float> b = bias.to_vector<float>();
      std::vector<float> want(static_cast<size_t>(c.N * Ho * Wo * c.O)), patch(static_cast<size_t>(k));
      for (int64_t n = 0; n < c.N; ++n)
        for (int64_t p = 0; p < Ho * Wo; ++p)
          for (int64_t g = 0; g < c.groups; ++g) {
            for (int64_t j = 0; j < c.KH * c.KW; ++j) {
              const int64_t ih = p / Wo * c.stride.first - c.padding.first + j / c.KW;
              const int64_t iw = p % Wo * c.stride.second - c.padding.second + j % c.KW;
              const bool inside = ih >= 0 && ih < c.H && iw >= 0 && iw < c.W;
              for (int64_t i = 0; i < Cg; ++i)
                patch[static_cast<size_t>(j * Cg + i)] =
                    inside ? xs[static_cast<size_t>(((n * c.H + ih) * c.W + iw) * c.C + g * Cg + i)] : 0.0f;
            }
            gemm_int16_serial(1, patch.data(), static_cast<size_t>(k), coded, static_cast<size_t>(g),
                              b.data() + g * Og, want.data() + (n * Ho * Wo + p) * c.O + g * Og, static_cast<size_t>(c.O));
          }
      EXPECT_EQ(std::memcmp(got.data<float>(), want.data(), want.size() * sizeof(float)), 0)
          << isa_name(isa)
          << fmt::format(" {}x{}x{}x{} into {}, {}x{} taps, stride {},{} padding {},{} groups {}", c.N, c.H, c.W, c.C,
                         c.O, c.KH, c.KW, c.stride.first, c.stride.second, c.padding.first, c.padding.second, c.groups);
    }
  }
}

}  // namespace
}  // namespace qf::tensor
