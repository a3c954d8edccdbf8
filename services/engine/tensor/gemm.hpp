// Dense single-precision matrix multiply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tensor/dtype.hpp"

namespace qf::tensor {

// C = alpha · op(A) · op(B) + beta · C, all row-major. op(A) is M×K, op(B) is K×N, C is M×N;
// a transposed operand is stored as its transpose (A as K×M, B as N×K). lda, ldb and ldc are
// the row strides in elements of the matrices as stored. With beta == 0, C is not read.
// C is cut into tiles that the shared pool multiplies in parallel, each with the one-threaded
// kernel of the CPU's instruction set.
void sgemm(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha, const float* A,
           size_t lda, const float* B, size_t ldb, float beta, float* C, size_t ldc);

// The same product on the calling thread alone (for callers that already run in parallel).
void sgemm_serial(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha,
                  const float* A, size_t lda, const float* B, size_t ldb, float beta, float* C,
                  size_t ldc);

// True when products with 16-bit weights (gemm16, and `linear` and the convolutions of nn.hpp)
// run on the bf16 kernels: in the fast products mode, on a CPU with AVX-512 BF16 that the
// extension allowance lets through (cpu.hpp).
bool bf16_products();

// C = A · Wᵀ + bias for float32 rows A (M×K, rows lda apart) and a 16-bit float matrix W
// (N×K, rows ldw apart; `wtype` bf16 or f16) as models store their weights; bias (N floats) may
// be null, C (M×N, rows ldc apart) is written. In the fast products mode on a CPU with AVX-512
// BF16 (cpu.hpp), A is rounded to bf16, W too where it is f16, and the products run on the bf16
// dot-product instruction with float32 sums. Otherwise W is widened to float32 in panels and the
// product is sgemm's. Runs on the shared pool.
void gemm16(Dtype wtype, size_t M, size_t N, size_t K, const float* A, size_t lda, const uint16_t* W,
            size_t ldw, const float* bias, float* C, size_t ldc);

// True when products with 16-bit weights take 16-bit integer codes instead: in the fast products
// mode at the avx2 level (no bf16 dot-product instruction there). Models then hold those weights
// as Int16Weights, coded once as they load.
bool int16_products();

// A weight matrix as 16-bit integer codes: `rows` rows of `k` values in `groups` equal groups of
// rows (a grouped convolution's; 1 for a dense layer), each row coded with its own scale (its
// largest magnitude over 2047, the codes rounded to nearest) and each group packed in panels of
// 16 rows for the integer kernels. Copies share the codes.
struct Int16Weights {
  size_t rows = 0, k = 0, groups = 1;
  std::shared_ptr<const int16_t[]> codes;  // code_count() of them
  std::shared_ptr<const std::vector<float>> scales;
  size_t group_rows() const { return groups ? rows / groups : 0; }
  size_t code_count() const;
};

// Codes w (rows × k float32, rows ld apart); rows must divide into `groups`.
Int16Weights code_weights(const float* w, size_t ld, size_t rows, size_t k, size_t groups = 1);
// The same over rows of `type` (f32, bf16 or f16; ld in values), each widened as it is coded.
Int16Weights code_weights(Dtype type, const void* w, size_t ld, size_t rows, size_t k, size_t groups = 1);

// C = A · Wᵀ + bias over group `group` of w (its group_rows() rows) for float32 rows A (M × w.k,
// rows lda apart); bias (group_rows() floats) may be null, C (M × group_rows(), rows ldc apart) is
// written. Each row of A is coded to 16-bit integers with its own scale (its largest magnitude
// over 8191), the codes multiplied in pairs with int32 sums taken into float32 every 128 values,
// and the sum scaled by both rows' scales: every result depends on its own row of A and of W
// alone, the same on every kernel variant. Runs on the shared pool; gemm_int16_serial on the
// calling thread.
void gemm_int16(size_t M, const float* A, size_t lda, const Int16Weights& w, size_t group, const float* bias,
                float* C, size_t ldc);
void gemm_int16_serial(size_t M, const float* A, size_t lda, const Int16Weights& w, size_t group,
                       const float* bias, float* C, size_t ldc);

}  // namespace qf::tensor
