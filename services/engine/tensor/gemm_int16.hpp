// Internal: the pieces of products on 16-bit integer codes (int16_products in gemm.hpp). Weights
// are held as codes of at most ±kWeightCode with a scale per row, inputs are coded per row at
// most ±kInputCode as they come, and the codes are multiplied pairwise (vpmaddwd) into int32 sums
// that are taken into float32 every kBlockPairs pairs of columns, so no sum can overflow. Every
// result is a function of its own input row and weight row alone, the same in every variant:
// isa/gemm_int16_scalar.cpp (any x86-64) and isa/gemm_int16_avx2.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qf::tensor::detail {

inline constexpr int32_t kWeightCode = 2047;
inline constexpr int32_t kInputCode = 8191;
// 2 · kBlockPairs products of at most kWeightCode · 32768 each stay below 2^31.
inline constexpr size_t kBlockPairs = 64;
// Rows whose largest magnitude is below this are coded as zeros with a zero scale.
inline constexpr float kSmallestRow = 1e-30f;

// Weights are packed in panels of 16 rows: for each pair of columns a panel holds the two codes
// of each of its rows, 32 codes in all (the layout of the bf16 panels in gemm16.hpp).
inline size_t int16_pairs(size_t k) { return (k + 1) / 2; }
inline size_t int16_panel_codes(size_t k) { return 32 * int16_pairs(k); }

struct Int16Kernels {
  // Codes m rows of k floats (ldx apart) into rows of 2 · pairs codes (ldo apart, a zero after an
  // odd k) with their scales: code = x · (kInputCode / max |x|) rounded to nearest even (as
  // cvtps2dq, saturated to int16), scale = max |x| / kInputCode, the maximum taken over 8 lanes
  // of every eighth value and then across them as an AVX2 register would.
  void (*code_rows)(const float* x, size_t ldx, size_t m, size_t k, int16_t* out, size_t ldo, float* scales);
  // c (m × n, rows ldc apart) = (a · wᵀ) · a_scale · w_scale + bias over packed w (n rows, whole
  // panels with their 16 scales each): a holds m rows of 2 · pairs codes (lda apart); bias (n
  // floats) may be null. Per block of kBlockPairs pairs an int32 sum, the blocks summed in order
  // in float32, then fma(sum, a_scale · w_scale, bias or 0).
  void (*multiply)(const int16_t* a, size_t lda, const float* a_scales, size_t m, const int16_t* packed,
                   const float* w_scales, size_t n, size_t pairs, const float* bias, float* c, size_t ldc);
};

namespace int16 {
const Int16Kernels& scalar_kernels();
const Int16Kernels& avx2_kernels();
}  // namespace int16

}  // namespace qf::tensor::detail
