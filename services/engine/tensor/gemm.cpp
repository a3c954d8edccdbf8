#include "tensor/gemm.hpp"

#include <Eigen/Core>

namespace qf::tensor {

void sgemm(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha, const float* A,
           size_t lda, const float* B, size_t ldb, float beta, float* C, size_t ldc) {
  using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Stride = Eigen::OuterStride<>;
  using CMap = Eigen::Map<const Mat, 0, Stride>;
  Eigen::Map<Mat, 0, Stride> c(C, static_cast<Eigen::Index>(M), static_cast<Eigen::Index>(N),
                               Stride(static_cast<Eigen::Index>(ldc)));
  auto ei = [](size_t v) { return static_cast<Eigen::Index>(v); };
  CMap a(A, trans_a ? ei(K) : ei(M), trans_a ? ei(M) : ei(K), Stride(ei(lda)));
  CMap b(B, trans_b ? ei(N) : ei(K), trans_b ? ei(K) : ei(N), Stride(ei(ldb)));
  if (beta == 0.0f) c.setZero();
  else if (beta != 1.0f) c *= beta;
  if (trans_a && trans_b) c.noalias() += alpha * (a.transpose() * b.transpose());
  else if (trans_a) c.noalias() += alpha * (a.transpose() * b);
  else if (trans_b) c.noalias() += alpha * (a * b.transpose());
  else c.noalias() += alpha * (a * b);
}

}  // namespace qf::tensor
