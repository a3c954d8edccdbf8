// The AVX-512 BF16 kernels of products with 16-bit weights: weights packed in panels of 16
// rows, and a register tile of 8 activation rows by 3 panels accumulated with vdpbf16ps.
// GCC 12 reports the deliberately undefined registers inside its own AVX-512 intrinsics
// (_mm512_undefined_*) as uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "tensor/dtype.hpp"
#include "tensor/gemm16.hpp"

namespace qf::tensor::detail {
namespace {

constexpr size_t kRows = 8;    // activation rows of the register tile
constexpr size_t kPanels = 3;  // weight panels (of 16 columns) of the register tile

inline __m512bh as_bh(__m512i v) { return reinterpret_cast<__m512bh>(v); }

// 32 values of a weight row from k0 on, as bf16 (f16 values are rounded to bf16).
inline __m512i row32(const uint16_t* p, bool f16) {
  const __m512i v = _mm512_loadu_si512(p);
  if (!f16) return v;
  const __m512 lo = _mm512_cvtph_ps(_mm512_castsi512_si256(v));
  const __m512 hi = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(v, 1));
  return reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(hi, lo));
}

// One value as bf16, rounded to nearest even from f16.
inline uint16_t value(const uint16_t* p, bool f16) {
  if (!f16) return *p;
  return f32_to_bf16(_cvtsh_ss(*p));
}

// Transposes 16 rows of 16 pairs (32-bit lanes) in place: r[q] then holds pair q of every row.
inline void transpose16(__m512i r[16]) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0xdd);
    t[i + 8] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0xdd);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0xdd);
    r[i + 4] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0x88);
    r[i + 12] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0xdd);
  }
}

void pack(const uint16_t* w, bool f16, size_t ld, size_t n, size_t k, uint16_t* out) {
  const size_t pairs = (k + 1) / 2, panels = (n + 15) / 16;
  for (size_t p = 0; p < panels; ++p) {
    const uint16_t* src = w + p * 16 * ld;
    uint16_t* dst = out + p * pairs * 32;
    const size_t rows = std::min<size_t>(16, n - p * 16);
    size_t q = 0;
    if (rows == 16) {
      // Blocks of 16 pairs: 16 rows of 32 values, transposed as pairs.
      for (; 2 * q + 32 <= k; q += 16) {
        __m512i r[16];
        for (int i = 0; i < 16; ++i) r[i] = row32(src + i * ld + 2 * q, f16);
        transpose16(r);
        for (int j = 0; j < 16; ++j) _mm512_storeu_si512(dst + (q + j) * 32, r[j]);
      }
    }
    for (; q < pairs; ++q) {
      uint16_t* d = dst + q * 32;
      for (size_t i = 0; i < 16; ++i) {
        const uint16_t* row = src + i * ld + 2 * q;
        d[2 * i] = i < rows ? value(row, f16) : 0;
        d[2 * i + 1] = i < rows && 2 * q + 1 < k ? value(row + 1, f16) : 0;
      }
    }
  }
}

// c[R × 16·P] (+)= a[R × 2·pairs] · b over P panels of b (`ps` values apart), plus the bias
// when it is given; with `add` the sums start from c. The last panel reads and writes only the
// lanes of `tail`.
template <size_t R, size_t P>
void tile(const uint16_t* a, size_t lda, const uint16_t* b, size_t ps, size_t pairs, const float* bias, bool add,
          float* c, size_t ldc, __mmask16 tail) {
  __m512 acc[R][P];
#pragma GCC unroll 3
  for (size_t j = 0; j < P; ++j) {
    const __mmask16 m = j + 1 == P ? tail : __mmask16(0xffff);
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) acc[r][j] = add ? _mm512_maskz_loadu_ps(m, c + r * ldc + 16 * j) : _mm512_setzero_ps();
  }
  for (size_t q = 0; q < pairs; ++q) {
    __m512bh bv[P];
#pragma GCC unroll 3
    for (size_t j = 0; j < P; ++j) bv[j] = as_bh(_mm512_loadu_si512(b + j * ps + q * 32));
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      int32_t pair;
      std::memcpy(&pair, a + r * lda + 2 * q, sizeof pair);
      const __m512bh av = as_bh(_mm512_set1_epi32(pair));
#pragma GCC unroll 3
      for (size_t j = 0; j < P; ++j) acc[r][j] = _mm512_dpbf16_ps(acc[r][j], av, bv[j]);
    }
  }
#pragma GCC unroll 3
  for (size_t j = 0; j < P; ++j) {
    const __mmask16 m = j + 1 == P ? tail : __mmask16(0xffff);
    const __m512 bj = bias ? _mm512_maskz_loadu_ps(m, bias + 16 * j) : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) _mm512_mask_storeu_ps(c + r * ldc + 16 * j, m, _mm512_add_ps(acc[r][j], bj));
  }
}

using Tile = void (*)(const uint16_t*, size_t, const uint16_t*, size_t, size_t, const float*, bool, float*, size_t,
                      __mmask16);

template <size_t R>
constexpr Tile tile_of(size_t panels) {
  return panels == 1 ? tile<R, 1> : panels == 2 ? tile<R, 2> : tile<R, 3>;
}

constexpr Tile tile_for(size_t rows, size_t panels) {
  switch (rows) {
    case 1: return tile_of<1>(panels);
    case 2: return tile_of<2>(panels);
    case 3: return tile_of<3>(panels);
    case 4: return tile_of<4>(panels);
    case 5: return tile_of<5>(panels);
    case 6: return tile_of<6>(panels);
    case 7: return tile_of<7>(panels);
    default: return tile_of<8>(panels);
  }
}

// Pairs of columns per pass: three panels' share of one pass (24 KiB) stays in the first-level
// cache while every row block of a passes over it.
constexpr size_t kPassPairs = 128;

void multiply(const uint16_t* a, size_t lda, size_t m, const uint16_t* packed, size_t n, size_t pairs,
              const float* bias, float* c, size_t ldc) {
  const size_t panels = (n + 15) / 16, ps = pairs * 32;
  for (size_t q0 = 0; q0 < pairs; q0 += kPassPairs) {
    const size_t nq = std::min(kPassPairs, pairs - q0);
    for (size_t p = 0; p < panels; p += kPanels) {
      const size_t np = std::min(kPanels, panels - p);
      const size_t last = std::min<size_t>(16, n - (p + np - 1) * 16);
      const auto tail = static_cast<__mmask16>((1u << last) - 1);
      const float* pass_bias = bias && q0 == 0 ? bias + p * 16 : nullptr;
      for (size_t i = 0; i < m; i += kRows) {
        const size_t rows = std::min(kRows, m - i);
        tile_for(rows, np)(a + i * lda + 2 * q0, lda, packed + p * ps + q0 * 32, ps, nq, pass_bias, q0 > 0,
                           c + i * ldc + p * 16, ldc, tail);
      }
    }
  }
}

void round_rows(const float* x, size_t ldx, size_t m, size_t k, uint16_t* out, size_t ldo) {
  for (size_t i = 0; i < m; ++i) {
    const float* src = x + i * ldx;
    uint16_t* dst = out + i * ldo;
    size_t j = 0;
    for (; j + 16 <= k; j += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j),
                          reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(_mm512_loadu_ps(src + j))));
    if (j < k) {
      const auto m16 = static_cast<__mmask16>((1u << (k - j)) - 1);
      const __m256i v = reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(m16, src + j)));
      _mm256_mask_storeu_epi16(dst + j, m16, v);
    }
    if (k % 2) dst[k] = 0;
  }
}

const Bf16Kernels table{pack, multiply, round_rows};

}  // namespace

namespace avx512bf16 {
const Bf16Kernels& kernels() { return table; }
}  // namespace avx512bf16

}  // namespace qf::tensor::detail
