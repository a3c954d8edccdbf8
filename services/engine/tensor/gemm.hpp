// Dense single-precision matrix multiply.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace qf::tensor
