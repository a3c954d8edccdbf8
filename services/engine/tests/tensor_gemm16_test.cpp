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

}  // namespace
}  // namespace qf::tensor
