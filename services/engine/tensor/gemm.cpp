#include "tensor/gemm.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tensor/cpu.hpp"
#include "tensor/gemm16.hpp"
#include "tensor/internal.hpp"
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
  const double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
  if (flops < 4e6) {
    k.sgemm(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    return;
  }
  // Tiles sized from the shape alone, never from the pool: a tile's sums depend on where its
  // rows and columns fall in it, so the same product gives the same bits at any thread count.
  // With few rows every tile takes all of them (A is packed once per tile, B once in all), and
  // columns are cut into about 24 tiles, at least 32 wide and a multiple of 16. Larger products
  // are cut both ways into tiles of 64 to 256 by 64 to 256.
  constexpr size_t split = 8;
  size_t mt = M, nt = N;
  if (M <= 384) {
    const size_t want = split * 3;
    nt = std::max<size_t>(32, ((N + want - 1) / want + 15) / 16 * 16);
  } else {
    mt = std::max<size_t>(64, std::min<size_t>(256, (M + split - 1) / split));
    nt = std::max<size_t>(64, std::min<size_t>(256, ((N + split - 1) / split + 15) / 16 * 16));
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

bool bf16_products() { return active_products() == Products::fast && active_extensions().bf16; }

namespace detail {

Temp16 pack_all(const uint16_t* w, bool f16, size_t ld, size_t n, size_t k) {
  Temp16 out(packed_values(n, k));
  const size_t panels = (n + 15) / 16, per_panel = 32 * pairs_of(k);
  const auto& bk = avx512bf16::kernels();
  parallel_for(panels, std::max<size_t>(1, 65536 / per_panel), [&](size_t b, size_t e) {
    bk.pack(w + b * 16 * ld, f16, ld, std::min(n, e * 16) - b * 16, k, out.data() + b * per_panel);
  });
  return out;
}

}  // namespace detail

namespace {

// Panels of 64 weight rows widened to float32, each multiplied with up to 512 rows of A.
void gemm16_widened(bool f16, size_t M, size_t N, size_t K, const float* A, size_t lda, const uint16_t* W,
                    size_t ldw, const float* bias, float* C, size_t ldc) {
  constexpr size_t kPanel = 64, kRows = 512;
  const size_t panels = (N + kPanel - 1) / kPanel, row_blocks = (M + kRows - 1) / kRows;
  parallel_for(panels * row_blocks, 1, [&](size_t ub, size_t ue) {
    const detail::TempFloats panel(kPanel * K);
    size_t widened = panels;
    for (size_t u = ub; u < ue; ++u) {
      const size_t p = u / row_blocks, r = u % row_blocks;
      const size_t n0 = p * kPanel, nn = std::min(kPanel, N - n0);
      const size_t m0 = r * kRows, mm = std::min(kRows, M - m0);
      if (widened != p) {
        for (size_t j = 0; j < nn; ++j)
          (f16 ? convert_f16_to_f32 : convert_bf16_to_f32)(W + (n0 + j) * ldw, panel.data() + j * K, K);
        widened = p;
      }
      float* o = C + m0 * ldc + n0;
      if (bias)
        for (size_t i = 0; i < mm; ++i) std::memcpy(o + i * ldc, bias + n0, nn * sizeof(float));
      sgemm_serial(false, true, mm, nn, K, 1.0f, A + m0 * lda, lda, panel.data(), K, bias ? 1.0f : 0.0f, o, ldc);
    }
  });
}

// A rounded to bf16 once; tiles of columns (whole panels) and rows, each tile packing its
// columns of W unless the tile before it on the same worker packed them.
void gemm16_bf16(bool f16, size_t M, size_t N, size_t K, const float* A, size_t lda, const uint16_t* W,
                 size_t ldw, const float* bias, float* C, size_t ldc) {
  const auto& bk = detail::avx512bf16::kernels();
  const size_t pairs = detail::pairs_of(K), la = 2 * pairs;
  const detail::Temp16 a16(M * la);
  parallel_for(M, std::max<size_t>(1, 16384 / la), [&](size_t b, size_t e) {
    bk.round_rows(A + b * lda, lda, e - b, K, a16.data() + b * la, la);
  });
  // Tiles of at most 512 rows and 768 columns (the second-level cache holds a tile's sums and
  // one pass of its rows), columns in whole register tiles (48), about three tiles per worker.
  const size_t workers = static_cast<size_t>(std::max(1, threads()));
  const double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
  size_t mt = M > 512 ? 256 : M, nt = std::min<size_t>(N, 768);
  if (workers > 1 && flops >= 4e6) {
    const size_t row_blocks = (M + mt - 1) / mt;
    const size_t want = std::max<size_t>(1, (workers * 3 + row_blocks - 1) / row_blocks);
    nt = std::clamp<size_t>(((N + want - 1) / want + 47) / 48 * 48, 48, 768);
  }
  const size_t rows = (M + mt - 1) / mt, cols = (N + nt - 1) / nt;
  parallel_for(rows * cols, 1, [&](size_t b, size_t e) {
    const detail::Temp16 packed(detail::packed_values(std::min(nt, N), K));
    size_t have = cols;
    for (size_t t = b; t < e; ++t) {
      const size_t c = t / rows, r = t % rows;
      const size_t j0 = c * nt, n = std::min(nt, N - j0), i0 = r * mt, m = std::min(mt, M - i0);
      if (have != c) {
        bk.pack(W + j0 * ldw, f16, ldw, n, K, packed.data());
        have = c;
      }
      bk.multiply(a16.data() + i0 * la, la, m, packed.data(), n, pairs, bias ? bias + j0 : nullptr, C + i0 * ldc + j0,
                  ldc);
    }
  });
}

}  // namespace

void gemm16(Dtype wtype, size_t M, size_t N, size_t K, const float* A, size_t lda, const uint16_t* W, size_t ldw,
            const float* bias, float* C, size_t ldc) {
  if (wtype != Dtype::bf16 && wtype != Dtype::f16) throw std::invalid_argument("gemm16: weights must be bf16 or f16");
  if (M == 0 || N == 0) return;
  if (K == 0) {
    for (size_t i = 0; i < M; ++i)
      for (size_t j = 0; j < N; ++j) C[i * ldc + j] = bias ? bias[j] : 0.0f;
    return;
  }
  const bool f16 = wtype == Dtype::f16;
  if (bf16_products()) gemm16_bf16(f16, M, N, K, A, lda, W, ldw, bias, C, ldc);
  else gemm16_widened(f16, M, N, K, A, lda, W, ldw, bias, C, ldc);
}

}  // namespace qf::tensor
