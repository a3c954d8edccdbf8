// The portable variant of the 16-bit integer products: the arithmetic of the AVX2 variant step
// by step (its lanes, its wrapping int32 sums, its order of float operations).
#include <algorithm>
#include <cmath>

#include "tensor/gemm_int16.hpp"

namespace qf::tensor::detail {
namespace {

// cvtps2dq: nearest even, INT32_MIN for NaN and out of range; then packssdw's saturation.
int16_t code_of(float v) {
  int32_t i = INT32_MIN;
  if (v >= -2147483648.0f && v < 2147483648.0f) i = static_cast<int32_t>(std::nearbyint(v));
  return static_cast<int16_t>(std::clamp<int32_t>(i, -32768, 32767));
}

// maxps(a, b): a when a > b, else b (so b when either is NaN).
float max_ps(float a, float b) { return a > b ? a : b; }

void code_rows(const float* x, size_t ldx, size_t m, size_t k, int16_t* out, size_t ldo, float* scales) {
  for (size_t i = 0; i < m; ++i) {
    const float* row = x + i * ldx;
    float lane[8] = {};
    // Past k the last register holds zeros.
    for (size_t j = 0; j < (k + 7) / 8 * 8; ++j) lane[j % 8] = max_ps(lane[j % 8], j < k ? std::fabs(row[j]) : 0.0f);
    // Halves, then pairs, then neighbours, as the AVX2 variant folds its register.
    for (int l = 0; l < 4; ++l) lane[l] = max_ps(lane[l], lane[l + 4]);
    for (int l = 0; l < 2; ++l) lane[l] = max_ps(lane[l], lane[l + 2]);
    const float top = max_ps(lane[0], lane[1]);
    int16_t* o = out + i * ldo;
    if (!(top >= kSmallestRow)) {
      std::fill(o, o + 2 * int16_pairs(k), int16_t{0});
      scales[i] = 0.0f;
      continue;
    }
    const float inv = static_cast<float>(kInputCode) / top;
    for (size_t j = 0; j < k; ++j) o[j] = code_of(row[j] * inv);
    if (k % 2) o[k] = 0;
    scales[i] = top / static_cast<float>(kInputCode);
  }
}

void multiply(const int16_t* a, size_t lda, const float* a_scales, size_t m, const int16_t* packed,
              const float* w_scales, size_t n, size_t pairs, const float* bias, float* c, size_t ldc) {
  for (size_t j = 0; j < n; ++j) {
    const int16_t* panel = packed + j / 16 * 32 * pairs;
    const size_t col = j % 16;
    for (size_t i = 0; i < m; ++i) {
      const int16_t* row = a + i * lda;
      float total = 0.0f;
      for (size_t q0 = 0; q0 < pairs; q0 += kBlockPairs) {
        uint32_t sum = 0;  // wraps as vpaddd does
        for (size_t q = q0; q < std::min(pairs, q0 + kBlockPairs); ++q) {
          const int16_t* w = panel + q * 32 + 2 * col;
          const int32_t pair = int32_t{row[2 * q]} * w[0] + int32_t{row[2 * q + 1]} * w[1];
          sum += static_cast<uint32_t>(pair);
        }
        total += static_cast<float>(static_cast<int32_t>(sum));
      }
      c[i * ldc + j] = std::fma(total, a_scales[i] * w_scales[j], bias ? bias[j] : 0.0f);
    }
  }
}

constexpr Int16Kernels table{code_rows, multiply};

}  // namespace

namespace int16 {
const Int16Kernels& scalar_kernels() { return table; }
}  // namespace int16

}  // namespace qf::tensor::detail
