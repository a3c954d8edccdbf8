#include "tensor/gemm.hpp"

#include <algorithm>

#include "tensor/kernels.hpp"
#include "tensor/parallel.hpp"

namespace qf::tensor {

void sgemm_serial(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha,
                  const float* A, size_t lda, const float* B, size_t ldb, float beta, float* C,
                  size_t ldc) {
  detail::kernels().sgemm(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void sgemm(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha, const float* A,
           size_t lda, const float* B, size_t ldb, float beta, float* C, size_t ldc) {
  if (M == 0 || N == 0) return;
  const auto& k = detail::kernels();
  const size_t workers = static_cast<size_t>(std::max(1, threads()));
  const double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
  if (workers == 1 || flops < 4e6) {
    k.sgemm(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    return;
  }
  // Tiles: with few rows every tile takes all of them (A is packed once per tile, B once in
  // all); columns are cut into about three tiles per worker, at least 32 wide and a multiple of
  // 16. Larger products are cut both ways into tiles of about 256 by 256.
  size_t mt = M, nt = N;
  if (M <= 384) {
    const size_t want = workers * 3;
    nt = std::max<size_t>(32, ((N + want - 1) / want + 15) / 16 * 16);
  } else {
    mt = std::max<size_t>(64, std::min<size_t>(256, (M + workers - 1) / workers));
    nt = std::max<size_t>(64, std::min<size_t>(256, ((N + workers - 1) / workers + 15) / 16 * 16));
  }
  const size_t rows = (M + mt - 1) / mt, cols = (N + nt - 1) / nt;
  parallel_for(rows * cols, 1, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      const size_t i0 = (t / cols) * mt, j0 = (t % cols) * nt;
      const size_t m = std::min(mt, M - i0), n = std::min(nt, N - j0);
      const float* a = trans_a ? A + i0 : A + i0 * lda;
      const float* b = trans_b ? B + j0 * ldb : B + j0;
      k.sgemm(trans_a, trans_b, m, n, K, alpha, a, lda, b, ldb, beta, C + i0 * ldc + j0, ldc);
    }
  });
}

}  // namespace qf::tensor
