#include "tensor/gemm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "tensor/cpu.hpp"
#include "tensor/gemm16.hpp"
#include "tensor/gemm_int16.hpp"
#include "tensor/internal.hpp"
#include "tensor/kernels.hpp"
#include "tensor/memory.hpp"
#include "tensor/parallel.hpp"

namespace qf::tensor {

void sgemm_serial(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha,
                  const float* A, size_t lda, const float* B, size_t ldb, float beta, float* C,
                  size_t ldc) {
  detail::kernels().sgemm(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

namespace {

// Tiles for a kernel whose sums do not depend on them (sgemm_chained): they follow the pool, at
// least two tiles per worker, each as wide and tall as that allows (up to 256 columns by 512
// rows, down to 64 by 48), since every tile packs its own rows of A and columns of B.
std::pair<size_t, size_t> chained_tiles(size_t M, size_t N) {
  const size_t target = threads() > 1 ? 2 * static_cast<size_t>(threads()) : 1;
  size_t rows = (M + 511) / 512, cols = (N + 255) / 256;
  auto wide = [&](size_t w) { return (N + cols - 1) / cols > w; };
  auto tall = [&](size_t h) { return (M + rows - 1) / rows > h; };
  while (rows * cols < target) {
    if (wide(128)) ++cols;
    else if (tall(96)) ++rows;
    else if (wide(64)) ++cols;
    else if (tall(48)) ++rows;
    else break;
  }
  return {((M + rows - 1) / rows + 5) / 6 * 6, ((N + cols - 1) / cols + 15) / 16 * 16};
}

// An M × N result cut into tiles of mt × nt on the pool: tile(i0, j0, m, n) for each.
template <class Tile>
void for_each_tile(size_t M, size_t N, size_t mt, size_t nt, Tile&& tile) {
  const size_t rows = (M + mt - 1) / mt, cols = (N + nt - 1) / nt;
  parallel_for(rows * cols, 1, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      const size_t i0 = (t / cols) * mt, j0 = (t % cols) * nt;
      tile(i0, j0, std::min(mt, M - i0), std::min(nt, N - j0));
    }
  });
}

// C cut into tiles of mt × nt, each multiplied by the one-threaded kernel on the pool.
void run_tiles(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha, const float* A, size_t lda,
               const float* B, size_t ldb, float beta, float* C, size_t ldc, size_t mt, size_t nt) {
  const auto& k = detail::kernels();
  for_each_tile(M, N, mt, nt, [&](size_t i0, size_t j0, size_t m, size_t n) {
    const float* a = trans_a ? A + i0 : A + i0 * lda;
    const float* b = trans_b ? B + j0 * ldb : B + j0;
    k.sgemm(trans_a, trans_b, m, n, K, alpha, a, lda, b, ldb, beta, C + i0 * ldc + j0, ldc);
  });
}

}  // namespace

void sgemm(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha, const float* A,
           size_t lda, const float* B, size_t ldb, float beta, float* C, size_t ldc) {
  if (M == 0 || N == 0) return;
  const auto& k = detail::kernels();
  const double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
  if (flops < 4e6) {
    k.sgemm(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    return;
  }
  size_t mt = M, nt = N;
  if (k.sgemm_chained && M > 1) {
    const auto [cmt, cnt] = chained_tiles(M, N);
    run_tiles(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc, cmt, cnt);
    return;
  }
  // Otherwise tiles sized from the shape alone, never from the pool: a tile's sums depend on
  // where its rows and columns fall in it, so the same product gives the same bits at any thread
  // count. With few rows every tile takes all of them (A is packed once per tile, B once in all),
  // and columns are cut into about 24 tiles, at least 32 wide and a multiple of 16. Larger
  // products are cut both ways into tiles of 64 to 256 by 64 to 256.
  constexpr size_t split = 8;
  if (M <= 384) {
    const size_t want = split * 3;
    nt = std::max<size_t>(32, ((N + want - 1) / want + 15) / 16 * 16);
  } else {
    mt = std::max<size_t>(64, std::min<size_t>(256, (M + split - 1) / split));
    nt = std::max<size_t>(64, std::min<size_t>(256, ((N + split - 1) / split + 15) / 16 * 16));
  }
  run_tiles(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc, mt, nt);
}

bool bf16_products() { return active_products() == Products::fast && active_extensions().bf16; }

bool int16_products() { return active_products() == Products::fast && active_isa() == Isa::avx2; }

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

// Panels of 64 weight rows widened to float32, each multiplied with up to 512 rows of A; with a
// kernel that widens as it packs, tiles as sgemm's instead.
void gemm16_widened(bool f16, size_t M, size_t N, size_t K, const float* A, size_t lda, const uint16_t* W,
                    size_t ldw, const float* bias, float* C, size_t ldc) {
  const auto& k = detail::kernels();
  if (k.gemm16_widened && M > 1) {
    const auto [mt, nt] = chained_tiles(M, N);
    for_each_tile(M, N, mt, nt, [&](size_t i0, size_t j0, size_t m, size_t n) {
      k.gemm16_widened(f16, m, n, K, A + i0 * lda, lda, W + j0 * ldw, ldw, bias ? bias + j0 : nullptr,
                       C + i0 * ldc + j0, ldc);
    });
    return;
  }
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

namespace {

const detail::Int16Kernels& int16_kernels() {
  return active_isa() == Isa::scalar ? detail::int16::scalar_kernels() : detail::int16::avx2_kernels();
}

size_t padded_rows(const Int16Weights& w) { return (w.group_rows() + 15) / 16 * 16; }

void check_group(const Int16Weights& w, size_t group) {
  if (!w.codes || !w.scales || group >= w.groups) throw std::invalid_argument("gemm_int16: no such group of weights");
}

// Codes the rows of A (on the pool or not) and multiplies rows [0, M) by columns [j0, j0 + n).
struct CodedRows {
  explicit CodedRows(size_t M, size_t k) : pairs(detail::int16_pairs(k)), codes(M * 2 * pairs), scales(M) {}
  size_t pairs;
  detail::Temp16 codes;
  detail::TempFloats scales;
  int16_t* row(size_t i) const { return reinterpret_cast<int16_t*>(codes.data()) + i * 2 * pairs; }
};

}  // namespace

Int16Weights code_weights(Dtype type, const void* w, size_t ld, size_t rows, size_t k, size_t groups) {
  if (type != Dtype::f32 && type != Dtype::bf16 && type != Dtype::f16)
    throw std::invalid_argument("code_weights: weights must be f32, bf16 or f16");
  if (groups == 0 || rows % groups) throw std::invalid_argument("code_weights: rows do not divide into the groups");
  Int16Weights out;
  out.rows = rows, out.k = k, out.groups = groups;
  const size_t per_group = rows / groups, padded = padded_rows(out), pairs = detail::int16_pairs(k);
  const size_t panel = detail::int16_panel_codes(k), panels = padded / 16;
  // Zeros where no code goes; large pages where the system allows them. The source rows are
  // read in at once (faults one page at a time cost more than the coding).
  const size_t count = out.code_count();
  const std::shared_ptr<Storage> storage = allocate(count * sizeof(int16_t));
  int16_t* codes = reinterpret_cast<int16_t*>(storage->data());
  fault_in_large(codes, count * sizeof(int16_t), true);
  populate(w, (rows ? (rows - 1) * ld + k : 0) * dtype_size(type), false);
  auto scales = std::make_shared<std::vector<float>>(groups * padded, 0.0f);
  parallel_for(rows, std::max<size_t>(1, 65536 / std::max<size_t>(k, 1)), [&](size_t b, size_t e) {
    std::vector<float> wide(type == Dtype::f32 ? 0 : k);  // a 16-bit row widened
    for (size_t r = b; r < e; ++r) {
      const float* src = wide.data();
      if (type == Dtype::f32) src = static_cast<const float*>(w) + r * ld;
      else if (type == Dtype::bf16) convert_bf16_to_f32(static_cast<const uint16_t*>(w) + r * ld, wide.data(), k);
      else convert_f16_to_f32(static_cast<const uint16_t*>(w) + r * ld, wide.data(), k);
      float top = 0;
      for (size_t j = 0; j < k; ++j) top = std::max(top, std::fabs(src[j]));
      const size_t g = r / per_group, i = r % per_group;
      if (!(top >= detail::kSmallestRow) || !std::isfinite(top)) continue;  // zeros with a zero scale
      (*scales)[g * padded + i] = top / static_cast<float>(detail::kWeightCode);
      const float inv = static_cast<float>(detail::kWeightCode) / top;
      int16_t* dst = codes + (g * panels + i / 16) * panel + 2 * (i % 16);
      for (size_t q = 0; q < pairs; ++q)
        for (size_t h = 0; h < 2 && 2 * q + h < k; ++h) {
          // Adding and taking away 1.5 · 2^23 rounds to the nearest integer, ties to even, as
          // nearbyint does for every |v| below 2^22 (here |v| ≤ kWeightCode), without a call.
          const float v = src[2 * q + h] * inv, rounded = (v + 12582912.0f) - 12582912.0f;
          if (!std::isnan(rounded))
            dst[q * 32 + h] = static_cast<int16_t>(std::clamp<float>(rounded, -detail::kWeightCode, detail::kWeightCode));
        }
    }
  });
  out.codes = std::shared_ptr<const int16_t[]>(storage, codes);
  out.scales = std::move(scales);
  return out;
}

size_t Int16Weights::code_count() const {
  return groups * (padded_rows(*this) / 16) * detail::int16_panel_codes(k);
}

Int16Weights code_weights(const float* w, size_t ld, size_t rows, size_t k, size_t groups) {
  return code_weights(Dtype::f32, w, ld, rows, k, groups);
}

void gemm_int16_serial(size_t M, const float* A, size_t lda, const Int16Weights& w, size_t group, const float* bias,
                       float* C, size_t ldc) {
  check_group(w, group);
  if (M == 0 || w.group_rows() == 0) return;
  const auto& kernels = int16_kernels();
  const CodedRows a(M, w.k);
  kernels.code_rows(A, lda, M, w.k, a.row(0), 2 * a.pairs, a.scales.data());
  const size_t panels = padded_rows(w) / 16;
  kernels.multiply(a.row(0), 2 * a.pairs, a.scales.data(), M,
                   w.codes.get() + group * panels * detail::int16_panel_codes(w.k),
                   w.scales->data() + group * padded_rows(w), w.group_rows(), a.pairs, bias, C, ldc);
}

void gemm_int16(size_t M, const float* A, size_t lda, const Int16Weights& w, size_t group, const float* bias, float* C,
                size_t ldc) {
  check_group(w, group);
  const size_t N = w.group_rows();
  if (M == 0 || N == 0) return;
  const auto& kernels = int16_kernels();
  const CodedRows a(M, w.k);
  const size_t la = 2 * a.pairs;
  parallel_for(M, std::max<size_t>(1, 16384 / la), [&](size_t b, size_t e) {
    kernels.code_rows(A + b * lda, lda, e - b, w.k, a.row(b), la, a.scales.data() + b);
  });
  // Tiles of at most 256 rows (all of them up to 512) and whole panels of columns, about three
  // tiles per worker.
  const size_t workers = static_cast<size_t>(std::max(1, threads()));
  const size_t mt = M > 512 ? 256 : M, row_blocks = (M + mt - 1) / mt;
  const size_t want = std::max<size_t>(1, (workers * 3 + row_blocks - 1) / row_blocks);
  const size_t nt = std::clamp<size_t>(((N + want - 1) / want + 15) / 16 * 16, 16, 512);
  const size_t cols = (N + nt - 1) / nt, panel = detail::int16_panel_codes(w.k);
  const int16_t* codes = w.codes.get() + group * (padded_rows(w) / 16) * panel;
  const float* scales = w.scales->data() + group * padded_rows(w);
  parallel_for(row_blocks * cols, 1, [&](size_t b, size_t e) {
    for (size_t t = b; t < e; ++t) {
      const size_t c = t / row_blocks, r = t % row_blocks;
      const size_t j0 = c * nt, n = std::min(nt, N - j0), i0 = r * mt, m = std::min(mt, M - i0);
      kernels.multiply(a.row(i0), la, a.scales.data() + i0, m, codes + j0 / 16 * panel, scales + j0, n, a.pairs,
                       bias ? bias + j0 : nullptr, C + i0 * ldc + j0, ldc);
    }
  });
}

}  // namespace qf::tensor
