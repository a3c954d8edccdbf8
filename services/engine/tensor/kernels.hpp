// Internal: the table of inner loops each instruction-set variant provides. The variants live in
// isa/kernels_scalar.cpp (any x86-64), isa/kernels_avx2.cpp and isa/kernels_avx512.cpp, all
// built from isa/kernels_impl.hpp; only the table getters have external linkage. kernels.cpp
// picks one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tensor/cpu.hpp"

namespace qf::tensor::detail {

enum class Unary : uint8_t {
  neg, abs, square, sqrt, rsqrt, exp, erf, sigmoid, gelu, silu, recip
};
enum class Binary : uint8_t { add, sub, mul, div, max, min, less, greater, equal };

struct Kernels {
  Isa isa;
  void (*f16_to_f32)(const uint16_t* in, float* out, size_t n);
  void (*f32_to_f16)(const float* in, uint16_t* out, size_t n);
  void (*bf16_to_f32)(const uint16_t* in, float* out, size_t n);
  void (*f32_to_bf16)(const float* in, uint16_t* out, size_t n);
  // One-threaded C = alpha·op(A)·op(B) + beta·C, row-major (the contract of tensor::sgemm).
  void (*sgemm)(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha,
                const float* A, size_t lda, const float* B, size_t ldb, float beta, float* C,
                size_t ldc);
  void (*unary)(Unary op, const float* in, float* out, size_t n);
  // out[i] = a[i·sa] op b[i·sb]; sa and sb are 0 (a broadcast scalar) or 1.
  void (*binary)(Binary op, const float* a, size_t sa, const float* b, size_t sb, float* out,
                 size_t n);
  float (*max)(const float* x, size_t n);
  double (*sum)(const float* x, size_t n);
  // y = exp(x - shift), returns the sum of y (y may be x).
  double (*exp_shift_sum)(const float* x, float* y, size_t n, float shift);
  void (*scale)(float* x, float s, size_t n);
  // y = (x - mean) / sqrt(var + eps) · w + b over one row; w and b may be null.
  void (*layer_norm)(const float* x, const float* w, const float* b, float eps, float* y,
                     size_t n);
  // y = x / sqrt(mean(x²) + eps) · w; w may be null.
  void (*rms_norm)(const float* x, const float* w, float eps, float* y, size_t n);
  // Softmax attention of `rows` query rows (q, d floats each, one after another) over n keys
  // and values (rows of d floats): out row r = Σ_j softmax_j(scale · q_r·k_j) · v_j, each key and
  // value read once for all the rows. `scores` is scratch of rows · n floats.
  void (*attend)(const float* q, size_t rows, const float* keys, const float* values, size_t n, size_t d, float scale,
                 float* scores, float* out);
  // True when sgemm with two rows or more computes each element of C as beta·c (nothing when beta
  // is 0) plus, one after another, the chains of fused multiply-adds over k in blocks of 256 from
  // 0, alpha folded into A, the first block's added in one fused multiply-add (the avx2 kernel):
  // its bits then depend on its own row, column and K alone, however C is cut into tiles.
  bool sgemm_chained;
  // One-threaded C = A·Wᵀ + bias for 16-bit weights W (N×K, rows ldw apart; f16 or bf16),
  // widened as they are packed; bias may be null. Present where sgemm_chained is, giving what
  // sgemm of the widened weights with beta 1 over C = bias gives; null elsewhere.
  void (*gemm16_widened)(bool f16, size_t M, size_t N, size_t K, const float* A, size_t lda, const uint16_t* W,
                         size_t ldw, const float* bias, float* C, size_t ldc);
};

const Kernels& scalar_kernels();
namespace avx2 { const Kernels& kernels(); }
namespace avx512 { const Kernels& kernels(); }

// The table for the active level (cpu.hpp).
const Kernels& kernels();
const Kernels& kernels_for(Isa isa);

}  // namespace qf::tensor::detail
