// Dense kernels against float64 references over tables of shapes, and the kernel variants
// against each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "support/random_tensor.hpp"
#include "tensor/array.hpp"
#include "tensor/kernels.hpp"

namespace qf::tensor {
namespace {

using samples::random;
using samples::values;

// The error is |got − want| / (1 + |want|), so it acts as an absolute error near zero and as a
// relative one for large values: want 0 and want 99 reach 1e-5 at differences of 1e-5 and 1e-3.
// The ASSERT lines return from this helper only, so the calling test goes on after a shape
// mismatch.
void expect_close(const Tensor& got, const Shape& shape, const std::vector<double>& want, double tol,
                  const std::string& what) {
  ASSERT_EQ(got.shape(), shape) << what;
  const auto g = values(got);
  ASSERT_EQ(g.size(), want.size()) << what;
  double worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    const double err = std::abs(g[i] - want[i]) / (1.0 + std::abs(want[i]));
    if (!(err <= worst)) {
      worst = err;
      at = i;
    }
  }
  // The message is built only when the check fails. An empty result of the right shape leaves
  // worst at 0 and passes, so g[0] isn't touched when there are no elements.
  EXPECT_LE(worst, tol) << what << ": element " << at << " is " << g[at] << ", want " << want[at];
}

// Instruction sets this machine can run, from narrow to wide. Scalar is always present and comes
// first, which the cross-variant test relies on for its baseline. The comparisons need Isa to be
// ordered by capability: an AVX-512 machine also runs the AVX2 kernels.
std::vector<Isa> variants() {
  std::vector<Isa> out{Isa::scalar};
  if (detected_isa() >= Isa::avx2) out.push_back(Isa::avx2);
  if (detected_isa() >= Isa::avx512) out.push_back(Isa::avx512);
  return out;
}

// ---- matrix products ----

std::vector<double> ref_matmul(const std::vector<double>& a, const std::vector<double>& b, int64_t M, int64_t N,
                               int64_t K) {
  // Plain triple loop over row-major a (M×K) and b (K×N). The sum is kept in double, so its
  // rounding is negligible next to the float32 kernel under test.
  std::vector<double> c(static_cast<size_t>(M * N));
  for (int64_t i = 0; i < M; ++i)
    for (int64_t j = 0; j < N; ++j) {
      double s = 0;
      for (int64_t k = 0; k < K; ++k) s += a[static_cast<size_t>(i * K + k)] * b[static_cast<size_t>(k * N + j)];
      c[static_cast<size_t>(i * N + j)] = s;
    }
  return c;
}

TEST(TensorGemm, SgemmTransposesStridesAndBeta) {
  struct Case {
    size_t M, N, K;
    bool ta, tb;
    float alpha, beta;
    size_t pad;  // extra elements per stored row
  };
  // Sizes range from a single element to several hundred in each dimension. The K = 0 case has no
  // products at all, so C must come out as 0.25 times its old value.
  const Case cases[] = {
      {1, 1, 1, false, false, 1, 0, 0},     {7, 5, 3, true, false, 2, 0, 1},  {33, 17, 65, false, true, 1, 0.5f, 3},
      {64, 300, 129, true, true, 1, 1, 0},  {300, 70, 513, false, true, -1, 0, 2},
      {5, 1030, 7, false, false, 1, 2, 0},  {129, 257, 0, false, false, 1, 0.25f, 0},
  };
  // Every thread count gives the first one's bits: the tiles follow the shape, not the pool.
  std::vector<std::vector<float>> first;
  for (int threads : {1, 3, 8}) {
    set_threads(threads);
    for (size_t ci = 0; ci < std::size(cases); ++ci) {
      const Case& c = cases[ci];
      // These are the shapes as stored, before any transpose. In the second case M, N, K = 7, 5, 3
      // with A transposed, so A is stored as 3×7 with lda 8, B as 3×5 with ldb 6, and C as 7×5
      // with ldc 6.
      const size_t ar = c.ta ? c.K : c.M, ac = c.ta ? c.M : c.K, br = c.tb ? c.N : c.K, bc = c.tb ? c.K : c.N;
      const size_t lda = ac + c.pad, ldb = bc + c.pad, ldc = c.N + c.pad;
      // The extra element keeps the buffers from being empty when K is 0: A then has lda 0 and B
      // no rows, yet data() still points at an element. The seeds are fixed, so each thread count
      // sees the same input, which the bitwise comparison below needs.
      const auto A = random({static_cast<int64_t>(ar * lda + 1)}, 1).to_vector<float>();
      const auto B = random({static_cast<int64_t>(br * ldb + 1)}, 2).to_vector<float>();
      auto C = random({static_cast<int64_t>(c.M * ldc + 1)}, 3).to_vector<float>();
      if (c.beta == 0) std::fill(C.begin(), C.end(), NAN);  // must not be read
      // Taken after the NaN fill, so the padding check compares against what sgemm was really
      // handed.
      const auto C0 = C;
      sgemm(c.ta, c.tb, c.M, c.N, c.K, c.alpha, A.data(), lda, B.data(), ldb, c.beta, C.data(), ldc);
      double worst = 0;
      for (size_t i = 0; i < c.M; ++i)
        for (size_t j = 0; j < c.N; ++j) {
          double s = 0;
          for (size_t k = 0; k < c.K; ++k)
            s += double(c.ta ? A[k * lda + i] : A[i * lda + k]) * double(c.tb ? B[j * ldb + k] : B[k * ldb + j]);
          // With beta 0 the old value is left out of the sum instead of multiplied by zero,
          // because 0 · NaN is NaN and would spoil the reference.
          double want = c.alpha * s + (c.beta == 0 ? 0.0 : c.beta * double(C0[i * ldc + j]));
          worst = std::max(worst, std::abs(want - C[i * ldc + j]) / (1 + std::abs(want)));
        }
      EXPECT_LE(worst, 1e-5) << c.M << "x" << c.N << "x" << c.K << " threads " << threads;
      // Padding between rows stays untouched.
      for (size_t i = 0; i < c.M; ++i)
        for (size_t j = c.N; j < ldc; ++j) {
          // Compared as bytes because the padding is NaN in the beta 0 cases, and NaN is not equal
          // to itself.
          EXPECT_EQ(std::memcmp(&C[i * ldc + j], &C0[i * ldc + j], 4), 0);
        }
      // True only during the first thread count, when the results are stored in case order. Later
      // passes find an entry at ci and compare all of C with it, padding included.
      if (first.size() <= ci) first.push_back(C);
      else EXPECT_EQ(std::memcmp(C.data(), first[ci].data(), C.size() * sizeof(float)), 0)
          << c.M << "x" << c.N << "x" << c.K << " threads " << threads;
    }
  }
  // Without this the last count of the loop, 8, would stay in force for the tests that follow.
  set_threads(0);
}

// Where the kernel says so (kernels.hpp), each element of C is beta·c plus the chains of fused
// multiply-adds over blocks of 256 values of k, alpha folded into A, bit for bit: on the pool and
// on the calling thread, with rows and columns around the register tile (6 × 16), K around the
// blocks and beta 0, 1 and others.
TEST(TensorGemm, ChainedSgemmIsOneFusedChainPerElement) {
  struct Case {
    size_t M, N, K;
    bool ta, tb;
    float alpha, beta;
  };
  const Case cases[] = {
      {2, 1, 1, false, true, 1, 0},          {5, 17, 255, false, true, 1, 1},    {6, 16, 256, true, false, 0.5f, 0},
      {7, 15, 257, false, false, 1, -0.75f}, {13, 33, 600, true, true, -2, 1},   {61, 100, 513, false, true, 1, 0},
      {130, 70, 40, true, false, 1, 2},      {200, 40, 260, false, true, 0.125f, 0},
  };
  size_t checked = 0;
  for (const Isa isa : variants()) {
    // The bit-exact formula holds only for variants that declare it. The others are covered by the
    // tolerance in the test above.
    if (!detail::kernels_for(isa).sgemm_chained) continue;
    const IsaScope scope(isa);
    ++checked;
    // Restarted for each variant, so all of them are checked on the same matrices.
    unsigned seed = 20;
    for (const Case& c : cases) {
      const size_t pad = 3, lda = (c.ta ? c.M : c.K) + pad, ldb = (c.tb ? c.K : c.N) + pad, ldc = c.N + pad;
      const auto A = random({static_cast<int64_t>((c.ta ? c.K : c.M) * lda)}, seed++).to_vector<float>();
      const auto B = random({static_cast<int64_t>((c.tb ? c.N : c.K) * ldb)}, seed++).to_vector<float>();
      const auto C0 = random({static_cast<int64_t>(c.M * ldc)}, seed++).to_vector<float>();
      // Starting from C0 carries the row padding into the expected buffer. The comparison below
      // runs over the whole of C, so a write into the padding counts as a wrong element.
      std::vector<float> want = C0;
      for (size_t i = 0; i < c.M; ++i)
        for (size_t j = 0; j < c.N; ++j) {
          float s = 0;
          // K = 600 splits into k = 0–255, 256–511 and 512–599. Each block has its own chain
          // starting at zero and is then added to the element, so another block length would round
          // differently and change the bits.
          for (size_t k0 = 0; k0 < c.K; k0 += 256) {
            // std::fma rounds once per step, while a separate multiply and add would round twice.
            // Alpha is multiplied into the A element first, with its own rounding; applying it to
            // the finished sum could give other bits.
            float block = 0;
            for (size_t k = k0; k < std::min(c.K, k0 + 256); ++k)
              block = std::fma(c.alpha * (c.ta ? A[k * lda + i] : A[i * lda + k]), c.tb ? B[j * ldb + k] : B[k * ldb + j],
                               block);
            // Beta takes part only in the first block; later blocks are simply added to what is
            // already there. Beta 0 ignores the old C, beta 1 is a plain addition, and other
            // values fuse beta·c with the block in one rounding.
            if (k0 > 0) s += block;
            else if (c.beta == 0) s = block;
            else if (c.beta == 1) s = C0[i * ldc + j] + block;
            else s = std::fma(c.beta, C0[i * ldc + j], block);
          }
          want[i * ldc + j] = s;
        }
      // On the pool with 1 and 3 workers, then on the calling thread (threads 0).
      for (const int threads : {1, 3, 0}) {
        std::vector<float> C = C0;
        // A thread count of 0 is the reset value elsewhere in these tests, so the serial run sets
        // 1 instead.
        set_threads(std::max(threads, 1));
        (threads ? sgemm : sgemm_serial)(c.ta, c.tb, c.M, c.N, c.K, c.alpha, A.data(), lda, B.data(), ldb, c.beta,
                                         C.data(), ldc);
        set_threads(0);
        // Only the first differing index is kept, along with the total. Dividing it by ldc gives
        // the row and the remainder gives the column; a column of N or more means the padding was
        // written.
        size_t wrong = 0, first = 0;
        for (size_t e = 0; e < C.size(); ++e)
          if (std::memcmp(&C[e], &want[e], sizeof(float)) != 0 && wrong++ == 0) first = e;
        EXPECT_EQ(wrong, 0u) << isa_name(isa) << " " << c.M << "x" << c.N << "x" << c.K << " threads " << threads
                             << ": " << wrong << " wrong, the first at row " << first / ldc << " column "
                             << first % ldc << ": " << C[first] << " for " << want[first];
      }
    }
  }
  // Without a chained variant the loop body compares nothing, and a skip is more honest than a
  // pass.
  if (checked == 0) GTEST_SKIP() << "no kernel variant here computes sgemm as chains";
}

TEST(TensorMatmul, ShapesViewsAndBroadcast) {
  struct Case {
    Shape a, b;
    bool ta, tb;  // operand given as a transposed view of its last two axes
  };
  // The shapes are those matmul receives, also for transposed operands. The table covers batch
  // axes that match, batch axes that broadcast, and a vector on either side.
  const Case cases[] = {
      {{3, 4}, {4, 5}, false, false},          {{1, 7}, {7, 9}, false, true},
      {{2, 3, 6, 5}, {2, 3, 5, 4}, true, false}, {{2, 1, 6, 5}, {3, 5, 2}, false, true},
      {{4}, {4, 6}, false, false},             {{5, 4}, {4}, false, false},
      {{70, 129}, {129, 65}, true, true},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    // Creates the data with its last two extents swapped and swaps them back as a view. For {6, 5}
    // it fills a 5×6 tensor and returns it as 6×5, so matmul sees the requested shape over
    // transposed storage. Vectors have nothing to swap and stay plain.
    auto make = [&](Shape s, bool t) {
      if (!t || s.size() < 2) return random(s, seed++);
      std::swap(s[s.size() - 1], s[s.size() - 2]);
      return swapaxes(random(s, seed++), -1, -2);
    };
    const Tensor a = make(c.a, c.ta), b = make(c.b, c.tb);
    const Tensor got = matmul(a, b);
    // Reference over the broadcast batch.
    Shape a2 = a.ndim() == 1 ? Shape{1, a.shape(0)} : a.shape();
    // A vector on the left is treated as a single row and one on the right as a single column, so
    // one reference covers them all.
    Shape b2 = b.ndim() == 1 ? Shape{b.shape(0), 1} : b.shape();
    const int64_t M = a2[a2.size() - 2], K = a2.back(), N = b2.back();
    // Only the axes before the last two broadcast. {2, 1, 6, 5} with {3, 5, 2} gives the batch {2,
    // 3}: six products of 6×5 by 5×2.
    const Shape batch = broadcast_shapes(Shape(a2.begin(), a2.end() - 2), Shape(b2.begin(), b2.end() - 2));
    Shape full = batch;
    full.push_back(M);
    full.push_back(K);
    // Expanding the operand to the full batch and making it contiguous lays the matrices one after
    // another, so product i simply starts at i·M·K. The same is done for b below, with K rows and
    // N columns.
    const auto av = values(contiguous(broadcast_to(reshape(a, a2), full)));
    full.back() = N;
    full[full.size() - 2] = K;
    const auto bv = values(contiguous(broadcast_to(reshape(b, b2), full)));
    std::vector<double> want;
    for (int64_t i = 0; i < shape_size(batch); ++i) {
      std::vector<double> x(av.begin() + i * M * K, av.begin() + (i + 1) * M * K);
      std::vector<double> y(bv.begin() + i * K * N, bv.begin() + (i + 1) * K * N);
      const auto z = ref_matmul(x, y, M, N, K);
      want.insert(want.end(), z.begin(), z.end());
    }
    // The axis added for a vector is dropped again: {4} @ {4, 6} has shape {6}, and {5, 4} @ {4}
    // has shape {5}.
    Shape shape = batch;
    if (a.ndim() > 1) shape.push_back(M);
    if (b.ndim() > 1) shape.push_back(N);
    expect_close(got, shape, want, 1e-5, shape_text(c.a) + " @ " + shape_text(c.b));
  }
  // The first pair disagrees on the inner dimension, 3 against 4. The second agrees there, but its
  // batches of 2 and 3 can't broadcast.
  EXPECT_THROW(matmul(random({2, 3}, 1), random({4, 2}, 2)), TensorError);
  EXPECT_THROW(matmul(random({2, 2, 3}, 1), random({3, 3, 2}, 2)), TensorError);
}

TEST(TensorMatmul, HalfInputsGiveHalfResultsAndAddmmAddsBias) {
  const Tensor a = random({5, 8}, 1), w = random({6, 8}, 2), bias = random({6}, 3);
  const Tensor ah = astype(a, Dtype::f16), wh = astype(w, Dtype::f16);
  const Tensor yh = matmul(ah, transpose(wh));
  EXPECT_EQ(yh.dtype(), Dtype::f16);
  // The same half-precision values are widened and multiplied in f32. Rounding that product to f16
  // must give exactly the half result, so rounding partial sums to f16 would show up as a
  // difference.
  const auto want = values(matmul(astype(ah, Dtype::f32), transpose(astype(wh, Dtype::f32))));
  const auto got = values(yh);
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(got[i], f16_to_f32(f32_to_f16(static_cast<float>(want[i]))));  // rounded once
  const Tensor y = addmm(bias, a, transpose(w));
  const auto mv = values(matmul(a, transpose(w)));
  const auto bv = values(bias);
  std::vector<double> expect(mv.size());
  // The product is 5×6 and the bias has one value per column, hence the index modulo 6.
  for (size_t i = 0; i < mv.size(); ++i) expect[i] = mv[i] + bv[i % 6];
  expect_close(y, {5, 6}, expect, 1e-6, "addmm");
  // A narrower bias must not pull the result down to its own type.
  EXPECT_EQ(addmm(astype(bias, Dtype::bf16), a, transpose(w)).dtype(), Dtype::f32);
}

// ---- convolutions ----

TEST(TensorConv, Conv1dTable) {
  struct Case {
    int64_t N, L, C, O, K;
    int stride, padding, dilation, groups;
  };
  const Case cases[] = {
      {1, 50, 1, 8, 10, 5, 0, 1, 1},  // the speech encoders' first layer, small
      {2, 17, 6, 4, 3, 2, 1, 1, 1},  {1, 31, 8, 8, 4, 1, 2, 1, 4},  // even kernel, groups
      {1, 20, 6, 9, 5, 1, 2, 1, 3},  {1, 12, 4, 2, 3, 1, 0, 2, 1},  // odd kernel, dilation
      {1, 9, 16, 16, 8, 1, 4, 1, 16},  // depthwise, even kernel (positional convolution)
      {1, 3, 2, 2, 5, 1, 0, 1, 1},   // kernel longer than the input: no output
  };
  unsigned seed = 20;
  for (const auto& c : cases) {
    // The layout is channels-last: input (N, L, C), weight (O, K, C / groups). A kernel therefore
    // holds weights only for the input channels of its own group.
    const Tensor x = random({c.N, c.L, c.C}, seed++), w = random({c.O, c.K, c.C / c.groups}, seed++);
    const Tensor y = conv1d(x, w, c.stride, c.padding, c.dilation, c.groups);
    // Input positions covered by the kernel from first to last tap. K = 3 with dilation 2 spans 5,
    // so an input of 12 without padding gives 12 − 5 + 1 = 8 outputs at stride 1.
    const int64_t span = c.dilation * (c.K - 1) + 1;
    // The guard handles kernels longer than the padded input. For L = 3 and K = 5 the plain
    // formula would give −1, while the expected length is 0 and the result is an empty tensor.
    const int64_t Lo = c.L + 2 * c.padding >= span ? (c.L + 2 * c.padding - span) / c.stride + 1 : 0;
    const auto xv = values(x), wv = values(w);
    const int64_t Cg = c.C / c.groups, Og = c.O / c.groups;
    std::vector<double> want(static_cast<size_t>(c.N * Lo * c.O));
    for (int64_t n = 0; n < c.N; ++n)
      for (int64_t t = 0; t < Lo; ++t)
        for (int64_t o = 0; o < c.O; ++o) {
          // With 8 outputs in 4 groups, Og is 2, so output channel 5 belongs to group 2. With 8
          // input channels that group reads channels 4 and 5.
          const int64_t g = o / Og;
          double s = 0;
          for (int64_t k = 0; k < c.K; ++k) {
            // Index into the unpadded input. Positions outside it are padding and contribute zero,
            // so they are skipped rather than stored.
            const int64_t i = t * c.stride - c.padding + k * c.dilation;
            if (i < 0 || i >= c.L) continue;
            for (int64_t ci = 0; ci < Cg; ++ci)
              s += xv[static_cast<size_t>((n * c.L + i) * c.C + g * Cg + ci)] * wv[static_cast<size_t>((o * c.K + k) * Cg + ci)];
          }
          want[static_cast<size_t>((n * Lo + t) * c.O + o)] = s;
        }
    expect_close(y, {c.N, Lo, c.O}, want, 1e-5,
                 fmt::format("conv1d L={} K={} stride={} pad={} groups={}", c.L, c.K, c.stride, c.padding, c.groups));
  }
  // Six input channels in two groups need a weight with 3 channels, but this one has 4.
  EXPECT_THROW(conv1d(random({1, 8, 6}, 1), random({4, 3, 4}, 2), 1, 0, 1, 2), TensorError);
}

TEST(TensorConv, Conv2dTable) {
  struct Case {
    int64_t N, H, W, C, O, KH, KW;
    std::pair<int, int> stride, padding;
  };
  const Case cases[] = {
      {2, 16, 10, 1, 6, 3, 3, {2, 2}, {1, 1}},  // the stem's first block
      {1, 9, 7, 5, 4, 3, 3, {2, 2}, {1, 1}},    // odd sizes: output rounds up
      {1, 6, 5, 3, 2, 2, 3, {1, 2}, {0, 1}},
      {3, 1, 1, 4, 3, 3, 3, {2, 2}, {1, 1}},
  };
  unsigned seed = 40;
  for (const auto& c : cases) {
    // Input is (N, H, W, C) and weight is (O, KH, KW, C), the 2-D counterpart of the layout in the
    // conv1d table.
    const Tensor x = random({c.N, c.H, c.W, c.C}, seed++), w = random({c.O, c.KH, c.KW, c.C}, seed++);
    const Tensor y = conv2d(x, w, c.stride, c.padding);
    // Division truncates, which is a floor here because each case's kernel fits its padded input.
    // H = 9 with padding 1, kernel 3 and stride 2 gives 8 / 2 + 1 = 5, and W = 7 gives 4. The 1×1
    // input still gives one output, thanks to its padding.
    const int64_t Ho = (c.H + 2 * c.padding.first - c.KH) / c.stride.first + 1;
    const int64_t Wo = (c.W + 2 * c.padding.second - c.KW) / c.stride.second + 1;
    const auto xv = values(x), wv = values(w);
    // Filled by push_back, so the loops must nest in the order of the output layout: item, row,
    // column, channel.
    std::vector<double> want;
    for (int64_t n = 0; n < c.N; ++n)
      for (int64_t oh = 0; oh < Ho; ++oh)
        for (int64_t ow = 0; ow < Wo; ++ow)
          for (int64_t o = 0; o < c.O; ++o) {
            double s = 0;
            for (int64_t kh = 0; kh < c.KH; ++kh)
              for (int64_t kw = 0; kw < c.KW; ++kw) {
                const int64_t ih = oh * c.stride.first - c.padding.first + kh;
                const int64_t iw = ow * c.stride.second - c.padding.second + kw;
                if (ih < 0 || ih >= c.H || iw < 0 || iw >= c.W) continue;
                for (int64_t ci = 0; ci < c.C; ++ci)
                  s += xv[static_cast<size_t>(((n * c.H + ih) * c.W + iw) * c.C + ci)] *
                       wv[static_cast<size_t>(((o * c.KH + kh) * c.KW + kw) * c.C + ci)];
              }
            want.push_back(s);
          }
    expect_close(y, {c.N, Ho, Wo, c.O}, want, 1e-5, fmt::format("conv2d {}x{}x{}", c.H, c.W, c.C));
  }
}

// ---- norms, rotary embedding, activations ----

// In f32 (every level, and the fast products without AVX-512 BF16) each item of a batch gets
// the bits it gets alone, on any number of threads: its blocks and tiles follow its own shape,
// never the batch or the pool.
TEST(TensorConv, AnItemGetsTheSameBitsInAnyBatch) {
  const struct {
    Shape x, w;
    int64_t stride;
  } cases[] = {
      {{4, 20, 30, 16}, {96, 3, 3, 16}, 2},  // conv2d: one block an item, three tiles
      {{3, 1501, 24}, {40, 3, 24}, 1},       // conv1d: two blocks an item
  };
  // The rank of the input picks the operation. Both pad by 1, so with kernels of width 3 the edge
  // outputs are included in the comparison.
  auto conv = [](const Tensor& x, const Tensor& w, int64_t stride) {
    const int s = static_cast<int>(stride);
    return x.ndim() == 4 ? conv2d(x, w, {s, s}, {1, 1}) : conv1d(x, w, s, 1);
  };
  unsigned seed = 40;
  for (const auto& c : cases) {
    const Tensor x = random(c.x, ++seed), w = random(c.w, ++seed);
    for (const Isa isa : variants()) {
      const IsaScope scope(isa);
      // Reset for each variant: bits must match within one instruction set, not between two of
      // them.
      std::vector<float> first;  // the batch on one thread
      for (const int team : {1, 3, 8}) {
        SCOPED_TRACE(fmt::format("input {}, {}, {} threads", shape_text(c.x), isa_name(isa), team));
        set_threads(team);
        const std::vector<float> all = conv(x, w, c.stride).to_vector<float>();
        if (first.empty()) first = all;
        EXPECT_EQ(std::memcmp(first.data(), all.data(), all.size() * sizeof(float)), 0) << "the batch against one thread";
        // The first and the last item, so one of them sits at a non-zero offset in the batch.
        for (const int64_t n : {int64_t{0}, c.x[0] - 1}) {
          const std::vector<float> alone = conv(contiguous(slice(x, 0, n, n + 1)), w, c.stride).to_vector<float>();
          // Stops the test before the offset into the batch result could point outside it.
          ASSERT_EQ(alone.size() * static_cast<size_t>(c.x[0]), all.size());
          // The batch is the outermost axis, so item n's output is the n-th run of alone.size()
          // values.
          EXPECT_EQ(std::memcmp(alone.data(), all.data() + static_cast<size_t>(n) * alone.size(), alone.size() * sizeof(float)), 0)
              << "item " << n;
        }
      }
    }
  }
  set_threads(0);
}

TEST(TensorNorm, LayerAndRmsNormAgainstReference) {
  // With d = 1 the value equals its own mean and the variance is 0. Epsilon then keeps the divisor
  // above zero, and layer_norm returns just the bias.
  for (int64_t d : {1, 7, 64, 1030}) {
    const Tensor x = random({3, d}, 50, -3, 5), w = random({d}, 51), b = random({d}, 52);
    const auto xv = values(x), wv = values(w), bv = values(b);
    std::vector<double> ln, rms, plain;
    for (int64_t r = 0; r < 3; ++r) {
      // Per row: m is the mean, v the variance divided by d (not d − 1), and ss the mean of the
      // squares. RMS norm uses ss alone and doesn't subtract the mean.
      double m = 0, v = 0, ss = 0;
      for (int64_t i = 0; i < d; ++i) m += xv[static_cast<size_t>(r * d + i)];
      m /= static_cast<double>(d);
      for (int64_t i = 0; i < d; ++i) {
        const double e = xv[static_cast<size_t>(r * d + i)];
        v += (e - m) * (e - m);
        ss += e * e;
      }
      v /= static_cast<double>(d);
      ss /= static_cast<double>(d);
      for (int64_t i = 0; i < d; ++i) {
        const double e = xv[static_cast<size_t>(r * d + i)];
        // Epsilon is added under the square root, and the weight and bias apply after the
        // division. The values 1e-5 and 1e-6 must match the arguments passed to the kernels below.
        ln.push_back((e - m) / std::sqrt(v + 1e-5) * wv[static_cast<size_t>(i)] + bv[static_cast<size_t>(i)]);
        plain.push_back((e - m) / std::sqrt(v + 1e-5));
        rms.push_back(e / std::sqrt(ss + 1e-6) * wv[static_cast<size_t>(i)]);
      }
    }
    expect_close(layer_norm(x, w, b, 1e-5f), {3, d}, ln, 2e-5, "layer_norm");
    expect_close(layer_norm(x, std::nullopt, std::nullopt, 1e-5f), {3, d}, plain, 2e-5, "layer_norm plain");
    expect_close(rms_norm(x, w, 1e-6f), {3, d}, rms, 2e-5, "rms_norm");
  }
  // A transposed input and a 16-bit weight.
  const Tensor x = random({8, 4}, 53);
  const Tensor w = astype(random({8}, 54), Dtype::bf16);
  // The view must give what its contiguous copy gives, and the bf16 weight what its f32 widening
  // gives. The reference is the same function on plain inputs, so this checks the conversions and
  // strides, not the formula.
  const Tensor got = rms_norm(transpose(x), w, 1e-6f);
  const Tensor want = rms_norm(contiguous(transpose(x)), astype(w, Dtype::f32), 1e-6f);
  expect_close(got, {4, 8}, values(want), 1e-7, "rms_norm of a view");
  // The last axis has 4 elements, so a weight of 3 doesn't fit.
  EXPECT_THROW(layer_norm(x, random({3}, 1), std::nullopt, 1e-5f), TensorError);
}

TEST(TensorRope, RotateHalfWithOffset) {
  struct Case {
    Shape shape;
    int dims;
    float base;
    int64_t offset;
  };
  // The last case rotates only 4 of its 10 features, and the second starts far into a sequence
  // with a larger base.
  const Case cases[] = {{{1, 2, 5, 8}, 8, 10000, 0}, {{1, 3, 4, 128}, 128, 1e6f, 300}, {{2, 6, 10}, 4, 10000, 7}};
  for (const auto& c : cases) {
    const Tensor x = random(c.shape, 60);
    const Tensor y = rope(x, c.dims, c.base, 1.0f, c.offset);
    const int64_t D = c.shape.back(), L = c.shape[c.shape.size() - 2], half = c.dims / 2;
    const auto xv = values(x);
    std::vector<double> want(xv.size());
    for (size_t r = 0; r < xv.size() / static_cast<size_t>(D); ++r) {
      // Rows are flattened over all leading axes, so the position repeats every L rows. With L = 6
      // and offset 7, row 8 is at position 7 + 2 = 9.
      const double p = static_cast<double>(c.offset + static_cast<int64_t>(r) % L);
      const double* in = xv.data() + r * static_cast<size_t>(D);
      double* o = want.data() + r * static_cast<size_t>(D);
      // Everything is copied first, so features from dims onward pass through unchanged.
      for (int64_t i = 0; i < D; ++i) o[i] = in[i];
      // Feature i is paired with i + half, not with its neighbour: dims = 4 rotates the pairs (0,
      // 2) and (1, 3). Both outputs are read from `in`, since the second would be wrong if it saw
      // the first one's result.
      for (int64_t i = 0; i < half; ++i) {
        // The angle shrinks with the pair index. For base 10000 and dims 4, pair 0 turns by p
        // radians and pair 1 by p · 0.01.
        const double th = p * std::pow(double(c.base), -2.0 * double(i) / c.dims);
        o[i] = in[i] * std::cos(th) - in[i + half] * std::sin(th);
        o[i + half] = in[i + half] * std::cos(th) + in[i] * std::sin(th);
      }
    }
    expect_close(y, c.shape, want, 1e-6, "rope " + shape_text(c.shape));
  }
  // Offset o on one position equals position o of a longer run.
  const Tensor seq = random({1, 1, 6, 16}, 61);
  const Tensor whole = rope(seq, 16, 1e6f, 1.0f, 0);
  const Tensor last = rope(slice(seq, 2, 5, 6), 16, 1e6f, 1.0f, 5);
  // Exact equality, not a tolerance: decoding one position at a time must rotate it just as a full
  // pass does.
  EXPECT_EQ(values(slice(whole, 2, 5, 6)), values(last));
  // Rotation works on pairs, so an odd number of dimensions is rejected.
  EXPECT_THROW(rope(seq, 15, 1e4f, 1.0f, 0), TensorError);
}

TEST(TensorActivations, SoftmaxLogsumexpArgmaxGeluSilu) {
  const Tensor x = random({4, 37}, 70, -30, 30);
  const auto xv = values(x);
  std::vector<double> sm, lse, gl, sl, er;
  std::vector<uint32_t> am;
  for (int r = 0; r < 4; ++r) {
    // Strict comparison keeps the first index among equal maxima, the same rule the tie checks
    // below expect from argmax.
    double m = -INFINITY;
    uint32_t best = 0;
    for (int i = 0; i < 37; ++i)
      if (xv[size_t(r * 37 + i)] > m) m = xv[size_t(r * 37 + i)], best = uint32_t(i);
    double s = 0;
    // Subtracting the maximum makes the largest term exp(0) = 1, so s is at least 1 and nothing
    // overflows. The maximum cancels out of softmax and is added back for logsumexp as m + log(s).
    for (int i = 0; i < 37; ++i) s += std::exp(xv[size_t(r * 37 + i)] - m);
    for (int i = 0; i < 37; ++i) sm.push_back(std::exp(xv[size_t(r * 37 + i)] - m) / s);
    lse.push_back(m + std::log(s));
    am.push_back(best);
  }
  for (double v : xv) {
    // This is the exact GELU through erf, so the tanh approximation would not meet the 1e-6
    // tolerance.
    gl.push_back(v * 0.5 * (1 + std::erf(v / std::sqrt(2.0))));
    sl.push_back(v / (1 + std::exp(-v)));
    er.push_back(std::erf(v / 10));
  }
  expect_close(softmax(x, -1), {4, 37}, sm, 1e-6, "softmax");
  expect_close(logsumexp(x, {1}, true), {4, 1}, lse, 1e-6, "logsumexp");
  EXPECT_EQ(argmax(x, 1).to_vector<uint32_t>(), am);
  EXPECT_EQ(argmax(x, 1).dtype(), Dtype::u32);
  expect_close(gelu(x), {4, 37}, gl, 1e-6, "gelu");
  expect_close(silu(x), {4, 37}, sl, 1e-6, "silu");
  // Dividing by 10 brings the inputs into about ±3. At ±30 nearly all results would be exactly ±1
  // and say little about the curve.
  expect_close(erf(x / 10.0f), {4, 37}, er, 3e-7, "erf");
  // Softmax over axis 0 of a view equals softmax of the transposed copy.
  expect_close(softmax(transpose(x), 0), {37, 4}, values(transpose(softmax(x, 1))), 1e-7, "softmax axis");
  // Ties: the first largest wins; over all elements the flat index comes back.
  EXPECT_EQ(argmax(array({1, 5, 5, 2}, {4})).item<uint32_t>(), 1u);
  // Without an axis, argmax counts in row-major order: the 9 in row 0, column 2 is at index 2.
  EXPECT_EQ(argmax(array({1, 2, 9, 2, 3, 4}, {2, 3})).item<uint32_t>(), 2u);
  // Masked scores of -1e9 and -inf get exactly zero weight.
  const auto p = softmax(array({0.5f, -1e9f, -INFINITY, 1.0f}, {4})).to_vector<float>();
  // Relative to the maximum of 1, the exponent is about −1e9, and exp of that underflows to zero.
  // Equality is meant: a masked entry may not leak even a tiny weight.
  EXPECT_EQ(p[1], 0.0f);
  EXPECT_EQ(p[2], 0.0f);
  EXPECT_NEAR(p[0] + p[3], 1.0f, 1e-7);
}

// ---- attention ----

// Reference attention with an explicit additive mask (-inf where excluded).
std::vector<double> ref_attention(const Tensor& q, const Tensor& k, const Tensor& v, double scale,
                                  const std::function<bool(int64_t, int64_t)>& visible) {
  // Queries are (B, H, L, D), and keys and values are (B, Hk, S, ·). Hk may be smaller than H when
  // query heads share key/value heads, and the value width Dv is read separately from D.
  const int64_t B = q.shape(0), H = q.shape(1), L = q.shape(2), D = q.shape(3), Hk = k.shape(1), S = k.shape(2),
                Dv = v.shape(3);
  const auto qv = values(q), kv = values(k), vv = values(v);
  std::vector<double> out;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < H; ++h)
      for (int64_t i = 0; i < L; ++i) {
        // Consecutive query heads share one key/value head. With H = 4 and Hk = 2, heads 0 and 1
        // use head 0, and heads 2 and 3 use head 1. H must be a multiple of Hk.
        const int64_t hk = h / (H / Hk);
        std::vector<double> w(static_cast<size_t>(S), -INFINITY);
        double m = -INFINITY;
        for (int64_t j = 0; j < S; ++j) {
          if (!visible(i, j)) continue;
          double s = 0;
          for (int64_t d = 0; d < D; ++d)
            s += qv[size_t(((b * H + h) * L + i) * D + d)] * kv[size_t(((b * Hk + hk) * S + j) * D + d)];
          w[size_t(j)] = s * scale;
          m = std::max(m, w[size_t(j)]);
        }
        double sum = 0;
        // Turns scores into weights in place while summing them; entries still at −inf were
        // excluded and become 0. At least one key must be visible per row, or the sum is 0 and the
        // division below gives NaN. Each predicate in these tests leaves one visible.
        for (auto& x : w) sum += (x = std::isinf(x) ? 0 : std::exp(x - m));
        for (int64_t d = 0; d < Dv; ++d) {
          double o = 0;
          for (int64_t j = 0; j < S; ++j) o += w[size_t(j)] / sum * vv[size_t(((b * Hk + hk) * S + j) * Dv + d)];
          out.push_back(o);
        }
      }
  return out;
}

TEST(TensorAttention, CausalWithOffsetOverCache) {
  struct Case {
    int64_t B, H, Hk, L, offset, D;
  };
  // Prefill (offset 0), a decode step at an offset, a chunk past an offset, uneven blocks.
  const Case cases[] = {{1, 4, 2, 70, 0, 16}, {1, 16, 8, 1, 37, 32}, {2, 6, 3, 5, 11, 8}, {1, 2, 2, 130, 0, 8}};
  unsigned seed = 80;
  for (const auto& c : cases) {
    // The cache holds the earlier positions plus the current chunk, so the keys always reach to
    // the last query.
    const int64_t S = c.offset + c.L;
    const Tensor q = random({c.B, c.H, c.L, c.D}, seed++), k = random({c.B, c.Hk, S, c.D}, seed++),
                 v = random({c.B, c.Hk, S, c.D}, seed++);
    const float scale = 1.0f / std::sqrt(float(c.D));
    const Tensor o = sdpa(q, k, v, scale, AttentionMask::causal(c.offset));
    // Query i sits at absolute position offset + i and sees itself and everything before it. With
    // offset 11 and L = 5, the first row sees keys 0–11 of 16 and the last sees all of them.
    const auto want = ref_attention(q, k, v, scale, [&](int64_t i, int64_t j) { return j <= c.offset + i; });
    expect_close(o, {c.B, c.H, c.L, c.D}, want, 2e-6, fmt::format("causal L={} offset={}", c.L, c.offset));
    // The -1e9 additive mask of the same shape gives the same result.
    std::vector<float> m(size_t(c.L * S));
    for (int64_t i = 0; i < c.L; ++i)
      for (int64_t j = 0; j < S; ++j) m[size_t(i * S + j)] = j > c.offset + i ? -1e9f : 0.0f;
    const Tensor o2 = sdpa(q, k, v, scale, AttentionMask::additive(array(m, {c.L, S})));
    // Compared with the causal result rather than the reference, so the two mask forms are checked
    // directly against each other.
    expect_close(o2, {c.B, c.H, c.L, c.D}, values(o), 1e-6, "additive");
  }
  // The result's storage is laid out (B, L, H, D): transposing back gives contiguous rows.
  const Tensor o = sdpa(random({1, 4, 3, 8}, 1), random({1, 4, 3, 8}, 2), random({1, 4, 3, 8}, 3), 0.3f);
  // With 4 heads and 3 positions the result has shape (1, 4, 3, 8) but is itself a strided view. A
  // caller merging heads back into rows can then do so without a copy.
  EXPECT_TRUE(transpose(o, {0, 2, 1, 3}).is_contiguous());
}

TEST(TensorAttention, BlockDiagonalWindows) {
  struct Case {
    int64_t L;
    std::vector<int64_t> bounds;
  };
  // One window; full windows and a short last one; windows of one row.
  const Case cases[] = {{33, {0, 33}}, {137, {0, 104, 137}}, {20, {0, 8, 16, 20}}, {3, {0, 1, 2, 3}}};
  unsigned seed = 90;
  for (const auto& c : cases) {
    const Tensor q = random({1, 3, c.L, 8}, seed++), k = random({1, 3, c.L, 8}, seed++), v = random({1, 3, c.L, 8}, seed++);
    const Tensor o = sdpa(q, k, v, 0.35f, AttentionMask::windows(c.bounds));
    // Number of bounds at or below i, used only to test whether two positions share a window. For
    // {0, 104, 137}, position 103 gives 1 and position 104 gives 2, so each window includes its
    // start and excludes its end.
    auto window = [&](int64_t i) {
      return std::upper_bound(c.bounds.begin(), c.bounds.end(), i) - c.bounds.begin();
    };
    const auto want = ref_attention(q, k, v, 0.35, [&](int64_t i, int64_t j) { return window(i) == window(j); });
    expect_close(o, {1, 3, c.L, 8}, want, 2e-6, fmt::format("windows L={}", c.L));
  }
  const Tensor x = random({1, 1, 10, 4}, 1);
  // The bounds must end at the sequence length, and here they stop at 9 of 10. The next line has
  // an empty window, since 6 appears twice.
  EXPECT_THROW(sdpa(x, x, x, 1.0f, AttentionMask::windows({0, 5, 9})), TensorError);
  EXPECT_THROW(sdpa(x, x, x, 1.0f, AttentionMask::windows({0, 6, 6, 10})), TensorError);
  const Tensor two_heads = random({1, 2, 10, 4}, 2);
  // Three query heads can't be divided evenly over two key/value heads.
  EXPECT_THROW(sdpa(random({1, 3, 10, 4}, 1), two_heads, two_heads, 1.0f), TensorError);
}

// The kernel of one decoding position: query rows sharing a key/value head against n cached
// rows, on every instruction set; head widths a multiple of the vector, not one, and wider than
// the register blocks.
TEST(TensorAttention, QueryRowsOverACacheOnEveryKernel) {
  struct Case {
    int64_t rows, n, d;
  };
  const Case cases[] = {{2, 200, 128}, {1, 1, 16}, {3, 37, 40}, {2, 9, 160}, {4, 64, 32}};
  unsigned seed = 120;
  for (const auto& c : cases) {
    // The query rows are stored as heads of length 1 and the cache has a single head, so the
    // reference maps every row to that head. The data is then also plain rows × d, the form the
    // kernel takes.
    const Tensor q = random({1, c.rows, 1, c.d}, seed++), k = random({1, 1, c.n, c.d}, seed++),
                 v = random({1, 1, c.n, c.d}, seed++);
    const float scale = 1.0f / std::sqrt(float(c.d));
    const auto want = ref_attention(q, k, v, scale, [](int64_t, int64_t) { return true; });
    for (Isa isa : variants()) {
      const IsaScope scope(isa);
      // The kernel needs one score per query row and cached row as working space. The output
      // starts as NaN, so a kernel that added to it without first writing it would turn its result
      // into NaN.
      std::vector<float> scores(size_t(c.rows * c.n)), out(size_t(c.rows * c.d), std::nanf(""));
      // Called directly instead of through sdpa, so the test doesn't depend on when sdpa chooses
      // this kernel. The table lookup must happen inside the scope, which selects the variant.
      detail::kernels().attend(q.data<float>(), size_t(c.rows), k.data<float>(), v.data<float>(), size_t(c.n),
                               size_t(c.d), scale, scores.data(), out.data());
      expect_close(array(out, {1, c.rows, 1, c.d}), {1, c.rows, 1, c.d}, want, 2e-6,
                   fmt::format("{} rows over {} of width {} on {}", c.rows, c.n, c.d, isa_name(isa)));
    }
  }
}

// ---- FFT ----

TEST(TensorFft, RealTransformAgainstDirectSums) {
  // Covers the trivial lengths, a power of two, composite lengths and the primes 7 and 401, which
  // can't be split into smaller factors.
  for (int64_t n : {1, 2, 7, 12, 16, 400, 401}) {
    const int64_t len = n == 401 ? 300 : n;  // 401: zero-padded input of 300
    const Tensor x = random({3, len}, 100);
    const auto z = fft::rfft(x, n, 1);
    const auto xv = values(x);
    std::vector<double> re, im;
    for (int r = 0; r < 3; ++r)
      for (int64_t k = 0; k <= n / 2; ++k) {
        double a = 0, b = 0;
        // Stops at len although the angle uses n: the padded samples are zero and add nothing, but
        // they do make the bins finer.
        for (int64_t t = 0; t < len; ++t) {
          const double ang = -2 * std::numbers::pi * double(k * t) / double(n);
          a += xv[size_t(r * len + t)] * std::cos(ang);
          b += xv[size_t(r * len + t)] * std::sin(ang);
        }
        re.push_back(a);
        im.push_back(b);
      }
    expect_close(z.real, {3, n / 2 + 1}, re, 2e-6, fmt::format("rfft real n={}", n));
    expect_close(z.imag, {3, n / 2 + 1}, im, 2e-6, fmt::format("rfft imag n={}", n));
  }
  // Along axis 0 of a strided view, and the magnitude.
  const Tensor x = random({400, 2}, 101);
  const auto z = fft::rfft(x, 400, 0);
  ASSERT_EQ(z.real.shape(), (Shape{201, 2}));
  // The same two signals as contiguous rows. Transposing their magnitudes back must give the
  // transform along axis 0.
  const auto col = fft::rfft(contiguous(transpose(x)), 400, 1);
  expect_close(abs(z), {201, 2}, values(transpose(abs(col))), 1e-6, "rfft axis 0");
  // A cosine at bin 10 of a 400-point frame.
  std::vector<float> c(400);
  for (int t = 0; t < 400; ++t) c[size_t(t)] = float(std::cos(2 * std::numbers::pi * 10 * t / 400));
  const auto mag = abs(fft::rfft(array(c, {400}), 400)).to_vector<float>();
  // A cosine of amplitude 1 splits its 400 / 2 = 200 between bin 10 and the mirrored bin 390,
  // which isn't returned. It fits exactly 10 periods into the frame, so nothing leaks into bin 11.
  EXPECT_NEAR(mag[10], 200.0f, 1e-3);
  EXPECT_NEAR(mag[11], 0.0f, 1e-3);
}

// ---- variants agree ----

TEST(TensorVariants, KernelsAgreeAcrossInstructionSets) {
  const Tensor x = random({7, 1031}, 110, -12, 12), w = random({1031}, 111), y = random({1031, 65}, 112);
  const Tensor q = random({1, 4, 40, 16}, 113), k = random({1, 2, 40, 16}, 114);
  // Element-wise results agree to a few ulps; sums over a thousand terms to their rounding.
  std::vector<std::vector<std::vector<float>>> results;
  std::vector<float> tolerance;
  for (Isa isa : variants()) {
    IsaScope scope(isa);
    // If the scope failed to switch, the variants would be compared with themselves and agree for
    // no good reason.
    ASSERT_EQ(active_isa(), isa);
    // Each result is paired with its tolerance. Max and the two casts get 0 because they pick or
    // round single values and have only one right answer. Scaling by 1000 gives magnitudes up to
    // about 12000, below the f16 limit of 65504 but where its steps are as coarse as 8.
    const std::pair<Tensor, float> outputs[] = {
        {exp(x), 2e-6f},        {erf(x), 2e-6f},         {gelu(x), 2e-6f},
        {silu(x), 2e-6f},       {sigmoid(x), 2e-6f},     {softmax(x), 2e-6f},
        {logsumexp(x, {1}), 2e-6f}, {layer_norm(x, w, w, 1e-5f), 2e-5f}, {rms_norm(x, w, 1e-6f), 2e-5f},
        {matmul(x, y), 2e-5f},  {sum(x, {1}), 2e-5f},    {max(x, {1}), 0.0f},
        {sdpa(q, k, k, 0.25f, AttentionMask::causal(0)), 2e-6f},
        {astype(x * 1000.0f, Dtype::f16), 0.0f}, {astype(x, Dtype::bf16), 0.0f}};
    std::vector<std::vector<float>> r;
    // Cleared per variant, so one entry per output is left at the end, in the same order as the
    // results.
    tolerance.clear();
    for (const auto& [t, tol] : outputs) {
      r.push_back(t.to_vector<float>());
      tolerance.push_back(tol);
    }
    results.push_back(std::move(r));
  }
  // Starts at 1 because the scalar results are the baseline. On a machine with no other variant
  // there is nothing to compare, and the test passes.
  for (size_t v = 1; v < results.size(); ++v)
    for (size_t i = 0; i < results[0].size(); ++i) {
      ASSERT_EQ(results[v][i].size(), results[0][i].size());
      float scale = 1;  // sums are compared relative to the result's largest magnitude
      for (float a : results[0][i]) scale = std::max(scale, std::abs(a));
      for (size_t j = 0; j < results[0][i].size(); ++j) {
        const float a = results[0][i][j], b = results[v][i][j];
        // The 1e-5 threshold separates the two kinds of tolerance. A 2e-5 entry scales with the
        // largest magnitude of the whole result, since long sums can cancel to a small value and
        // keep the error of their large terms. A 2e-6 entry scales with the element itself, and 0
        // demands equality.
        const float allowed = tolerance[i] > 1e-5f ? tolerance[i] * scale : tolerance[i] * (1 + std::abs(a));
        ASSERT_LE(std::abs(a - b), allowed) << "result " << i << " element " << j << " variant " << v;
      }
    }
}

}  // namespace
}  // namespace qf::tensor
