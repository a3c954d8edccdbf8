// The AVX2 variant of the 16-bit integer products: a register tile of 6 input rows by one panel
// of 16 weight rows, pairs of codes multiplied and added with vpmaddwd into int32 sums.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor/gemm_int16.hpp"

namespace qf::tensor::detail {
namespace {

constexpr size_t kTileRows = 6;  // by 1 panel: 12 sums, 2 weight vectors, an input and a product

int16_t code_of(float v) {
  const int32_t i = _mm_cvtss_si32(_mm_set_ss(v));  // INT32_MIN for NaN and out of range
  return static_cast<int16_t>(std::clamp<int32_t>(i, -32768, 32767));
}

void code_rows(const float* x, size_t ldx, size_t m, size_t k, int16_t* out, size_t ldo, float* scales) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (size_t i = 0; i < m; ++i) {
    const float* row = x + i * ldx;
    __m256 lanes = _mm256_setzero_ps();
    size_t j = 0;
    for (; j + 8 <= k; j += 8) lanes = _mm256_max_ps(lanes, _mm256_and_ps(_mm256_loadu_ps(row + j), magnitude));
    if (j < k) {
      float rest[8] = {};
      std::memcpy(rest, row + j, (k - j) * sizeof(float));
      lanes = _mm256_max_ps(lanes, _mm256_and_ps(_mm256_loadu_ps(rest), magnitude));
    }
    const __m128 four = _mm_max_ps(_mm256_castps256_ps128(lanes), _mm256_extractf128_ps(lanes, 1));
    const __m128 two = _mm_max_ps(four, _mm_movehl_ps(four, four));
    const float top = _mm_cvtss_f32(_mm_max_ss(two, _mm_shuffle_ps(two, two, 1)));
    int16_t* o = out + i * ldo;
    if (!(top >= kSmallestRow)) {
      std::fill(o, o + 2 * int16_pairs(k), int16_t{0});
      scales[i] = 0.0f;
      continue;
    }
    const float inv = static_cast<float>(kInputCode) / top;
    const __m256 vinv = _mm256_set1_ps(inv);
    j = 0;
    for (; j + 16 <= k; j += 16) {
      const __m256i lo = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(row + j), vinv));
      const __m256i hi = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(row + j + 8), vinv));
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xd8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + j), packed);
    }
    for (; j < k; ++j) o[j] = code_of(row[j] * inv);
    if (k % 2) o[k] = 0;
    scales[i] = top / static_cast<float>(kInputCode);
  }
}

inline __m256i pair_of(const int16_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return _mm256_set1_epi32(v);
}

// a0 += x · w0 and a1 += x · w1 in pairs, the sums added in place through one scratch register:
// left to itself the compiler keeps each product in a fresh register and copies it back, twice
// the instructions of the loop, or runs out of registers.
inline void step(__m256i x, __m256i w0, __m256i w1, __m256i& a0, __m256i& a1) {
  __m256i t;
  __asm__(
      "vpmaddwd %[w0], %[x], %[t]\n\t"
      "vpaddd %[t], %[a0], %[a0]\n\t"
      "vpmaddwd %[w1], %[x], %[t]\n\t"
      "vpaddd %[t], %[a1], %[a1]"
      : [a0] "+x"(a0), [a1] "+x"(a1), [t] "=&x"(t)
      : [x] "x"(x), [w0] "x"(w0), [w1] "x"(w1));
}

// A block's int32 sums taken into 8 floats of the total: the first block's stored (0 + s is s),
// later ones added, so the total needs no zeroing.
inline void take(float* total, __m256i sums, bool first) {
  const __m256 block = _mm256_cvtepi32_ps(sums);
  _mm256_storeu_ps(total, first ? block : _mm256_add_ps(_mm256_loadu_ps(total), block));
}

// R rows (a, lda apart) by P panels (panel_step codes apart): the block sums taken into `total`
// (R × 16P floats, written whole).
template <size_t R, size_t P>
void tile(const int16_t* a, size_t lda, const int16_t* panel, size_t panel_step, size_t pairs, float* total) {
  constexpr size_t V = 2 * P;
  for (size_t q0 = 0; q0 < pairs; q0 += kBlockPairs) {
    const size_t q1 = std::min(pairs, q0 + kBlockPairs);
    __m256i acc[R][V];
    for (size_t r = 0; r < R; ++r)
      for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_si256();
    for (size_t q = q0; q < q1; ++q) {
      __m256i w[V];
      for (size_t v = 0; v < V; ++v)
        w[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + v / 2 * panel_step + q * 32 + v % 2 * 16));
      for (size_t r = 0; r < R; ++r) {
        const __m256i x = pair_of(a + r * lda + 2 * q);
        for (size_t v = 0; v < V; ++v) acc[r][v] = _mm256_add_epi32(acc[r][v], _mm256_madd_epi16(x, w[v]));
      }
    }
    for (size_t r = 0; r < R; ++r)
      for (size_t v = 0; v < V; ++v) take(total + r * 16 * P + v * 8, acc[r][v], q0 == 0);
  }
}

// The full tile, 6 rows by one panel, its 12 sums in named registers.
template <>
void tile<6, 1>(const int16_t* a, size_t lda, const int16_t* panel, size_t, size_t pairs, float* total) {
  for (size_t q0 = 0; q0 < pairs; q0 += kBlockPairs) {
    const size_t q1 = std::min(pairs, q0 + kBlockPairs);
    __m256i s00 = _mm256_setzero_si256(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00, s31 = s00,
            s40 = s00, s41 = s00, s50 = s00, s51 = s00;
    for (size_t q = q0; q < q1; ++q) {
      const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + q * 32));
      const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + q * 32 + 16));
      const int16_t* x = a + 2 * q;
      step(pair_of(x), w0, w1, s00, s01);
      step(pair_of(x + lda), w0, w1, s10, s11);
      step(pair_of(x + 2 * lda), w0, w1, s20, s21);
      step(pair_of(x + 3 * lda), w0, w1, s30, s31);
      step(pair_of(x + 4 * lda), w0, w1, s40, s41);
      step(pair_of(x + 5 * lda), w0, w1, s50, s51);
    }
    const __m256i sums[12] = {s00, s01, s10, s11, s20, s21, s30, s31, s40, s41, s50, s51};
    for (size_t i = 0; i < 12; ++i) take(total + i * 8, sums[i], q0 == 0);
  }
}

// Results of R rows by up to 16 columns from their sums (`total`, rows `stride` floats apart).
template <size_t R>
void finish(const float* total, size_t stride, const float* a_scales, const float* w_scales, size_t cols,
            const float* bias, float* c, size_t ldc) {
  for (size_t r = 0; r < R; ++r) {
    float* o = c + r * ldc;
    const float* t = total + r * stride;
    const __m256 sa = _mm256_set1_ps(a_scales[r]);
    if (cols == 16) {
      for (size_t h = 0; h < 2; ++h) {
        const __m256 s = _mm256_mul_ps(sa, _mm256_loadu_ps(w_scales + 8 * h));
        const __m256 b = bias ? _mm256_loadu_ps(bias + 8 * h) : _mm256_setzero_ps();
        _mm256_storeu_ps(o + 8 * h, _mm256_fmadd_ps(_mm256_loadu_ps(t + 8 * h), s, b));
      }
      continue;
    }
    for (size_t j = 0; j < cols; ++j) o[j] = std::fma(t[j], a_scales[r] * w_scales[j], bias ? bias[j] : 0.0f);
  }
}

template <size_t R, size_t P>
void rows_by_panels(const int16_t* a, size_t lda, const float* a_scales, const int16_t* panel, const float* w_scales,
                    size_t cols, size_t pairs, const float* bias, float* c, size_t ldc) {
  alignas(32) float total[R * 16 * P];
  if (pairs == 0) std::fill(total, total + R * 16 * P, 0.0f);  // no block to store
  tile<R, P>(a, lda, panel, 32 * pairs, pairs, total);
  for (size_t p = 0; p < P && 16 * p < cols; ++p)
    finish<R>(total + 16 * p, 16 * P, a_scales, w_scales + 16 * p, std::min<size_t>(16, cols - 16 * p),
              bias ? bias + 16 * p : nullptr, c + 16 * p, ldc);
}

void multiply(const int16_t* a, size_t lda, const float* a_scales, size_t m, const int16_t* packed,
              const float* w_scales, size_t n, size_t pairs, const float* bias, float* c, size_t ldc) {
  using Fn = void (*)(const int16_t*, size_t, const float*, const int16_t*, const float*, size_t, size_t, const float*,
                      float*, size_t);
  static constexpr Fn by_rows[kTileRows + 1] = {nullptr,              rows_by_panels<1, 1>, rows_by_panels<2, 1>,
                                                rows_by_panels<3, 1>, rows_by_panels<4, 1>, rows_by_panels<5, 1>,
                                                rows_by_panels<6, 1>};
  for (size_t j0 = 0; j0 < n; j0 += 16) {
    const int16_t* panel = packed + j0 / 16 * 32 * pairs;
    const size_t cols = std::min<size_t>(16, n - j0);
    for (size_t i0 = 0; i0 < m; i0 += kTileRows) {
      const size_t rows = std::min(kTileRows, m - i0);
      by_rows[rows](a + i0 * lda, lda, a_scales + i0, panel, w_scales + j0, cols, pairs, bias ? bias + j0 : nullptr,
                    c + i0 * ldc + j0, ldc);
    }
  }
}

constexpr Int16Kernels table{code_rows, multiply};

}  // namespace

namespace int16 {
const Int16Kernels& avx2_kernels() { return table; }
}  // namespace int16

}  // namespace qf::tensor::detail
