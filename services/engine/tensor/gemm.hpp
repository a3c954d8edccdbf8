// Dense single-precision matrix multiply.
#pragma once

#include <cstddef>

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

}  // namespace qf::tensor
