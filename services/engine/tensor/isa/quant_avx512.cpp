// AVX-512 (F, BW, VL, DQ) quantization kernels: sixteen codes per step, in the lane order the
// packing gives cheaply (the Order tables); the caller permutes x to match once per product.
// GCC 12 reports the deliberately undefined registers inside its own AVX-512 intrinsics
// (_mm512_undefined_*) as uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "tensor/quant_kernels.hpp"

namespace qf::tensor::quant::detail {
namespace {

// Position c·16 + l of a group holds element at[c·16 + l].
constexpr Order order_for(int bits) {
  Order o{};
  for (int c = 0; c < 4; ++c) {
    for (int l = 0; l < 16; ++l) {
      int e = c * 16 + l;
      if (bits == 4) {
        e = 32 * (c / 2) + 2 * l + c % 2;  // lane l: byte 16 · (c / 2) + l, low or high nibble
      } else if (bits == 2) {
        e = 16 * (l % 4) + 4 * c + l / 4;  // lane l: word l % 4, code 4c + l / 4
      } else if (bits == 6) {
        e = 4 * l + c;  // lane l: 3-byte pack l, code c
      }
      o.at[c * 16 + l] = static_cast<uint8_t>(e);
    }
  }
  return o;
}

constexpr Order order2 = order_for(2);
constexpr Order order4 = order_for(4);
constexpr Order order6 = order_for(6);

inline __m512 widen16(const uint8_t* p) {
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Calls f(c, codes) for the four chunks of one group (8 · B bytes at p). Reading 64 bytes
// where a 6-bit group has 48 is allowed only below `end`, the end of the packed matrix.
template <int B, class F>
inline void unpack(const uint8_t* p, const uint8_t* end, F&& f) {
  if constexpr (B == 8) {
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) f(c, widen16(p + 16 * c));
  } else if constexpr (B == 4) {
    const __m512i mask = _mm512_set1_epi32(0xf);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * h)));
      f(2 * h, _mm512_cvtepi32_ps(_mm512_and_si512(v, mask)));
      f(2 * h + 1, _mm512_cvtepi32_ps(_mm512_srli_epi32(v, 4)));
    }
  } else if constexpr (B == 2) {
    const __m512i w = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m512i v = _mm512_srlv_epi32(
        w, _mm512_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2, 4, 4, 4, 4, 6, 6, 6, 6));
    const __m512i mask = _mm512_set1_epi32(0x3);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      f(c, _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(v, 8 * c), mask)));
    }
  } else if constexpr (B == 6) {
    // 48 bytes: 128-bit lane L takes words 3L..3L+2, then each 32-bit lane one 3-byte pack.
    const __m512i words = end - p >= 64 ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi32(0x0fff, p);
    const __m512i spread = _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11), words);
    const __m512i ctl = _mm512_broadcast_i32x4(
        _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    const __m512i v = _mm512_shuffle_epi8(spread, ctl);
    const __m512i mask = _mm512_set1_epi32(0x3f);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      f(c, _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(v, 6 * c), mask)));
    }
  } else {
    uint8_t q[64];
    unpack_group<B>(p, q);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) f(c, widen16(q + 16 * c));
  }
}

// Up to sixteen values of type T from base[i...] as f32; lanes from `count` on are zero.
template <FloatType T>
inline __m512 load16(const void* base, size_t i, size_t count) {
  const auto k = static_cast<__mmask16>(count >= 16 ? 0xffffu : (1u << count) - 1);
  if constexpr (T == FloatType::f32) {
    return _mm512_maskz_loadu_ps(k, static_cast<const float*>(base) + i);
  } else {
    const __m256i h = _mm256_maskz_loadu_epi16(k, static_cast<const uint16_t*>(base) + i);
    if constexpr (T == FloatType::bf16) {
      return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    } else {
      return _mm512_cvtph_ps(h);
    }
  }
}

struct Avx512 {
  // Row n of w against M rows of x. The groups go in blocks of up to 64, whose scales are
  // widened up front and whose bias terms (bias · the group's sum of x) are one dot product.
  // One row at a time keeps the weights a single forward stream for the prefetchers.
  template <int B, FloatType T, int M>
  static void row_product(const Gemv& t, size_t n) {
    const size_t groups = t.w.groups, cols = t.w.cols, rows = t.w.rows;
    const uint8_t* end = t.w.bytes + rows * t.w.row_bytes;
    const uint8_t* row = t.w.bytes + n * t.w.row_bytes;
    __m512 acc[M], bias[M];
    for (int m = 0; m < M; ++m) acc[m] = bias[m] = _mm512_setzero_ps();
    alignas(64) float sc[64];
    for (size_t g0 = 0; g0 < groups; g0 += 64) {
      const size_t gn = groups - g0 < 64 ? groups - g0 : 64;
      for (size_t i = 0; i < gn; i += 16) {
        const size_t count = gn - i;
        const auto k = static_cast<__mmask16>(count >= 16 ? 0xffffu : (1u << count) - 1);
        const size_t at = n * groups + g0 + i;
        _mm512_store_ps(sc + i, load16<T>(t.w.scales, at, count));
        const __m512 b = load16<T>(t.w.biases, at, count);
        for (int m = 0; m < M; ++m) {
          bias[m] = _mm512_fmadd_ps(b, _mm512_maskz_loadu_ps(k, t.xsum + m * groups + g0 + i), bias[m]);
        }
      }
      for (size_t g = 0; g < gn; ++g) {
        const size_t gg = g0 + g;
        const float* xg = t.x + gg * 64;
        __m512 p[M];
        unpack<B>(row + gg * group_bytes(B), end, [&](int c, __m512 q) {
          for (int m = 0; m < M; ++m) {
            const __m512 x = _mm512_loadu_ps(xg + m * cols + c * 16);
            p[m] = c == 0 ? _mm512_mul_ps(q, x) : _mm512_fmadd_ps(q, x, p[m]);
          }
        });
        const __m512 s = _mm512_set1_ps(sc[g]);
        for (int m = 0; m < M; ++m) acc[m] = _mm512_fmadd_ps(s, p[m], acc[m]);
      }
    }
    for (int m = 0; m < M; ++m) t.y[m * rows + n] = _mm512_reduce_add_ps(_mm512_add_ps(acc[m], bias[m]));
  }

  template <int B, FloatType T, int M>
  static void gemv(const Gemv& t, size_t n0, size_t n1) {
    for (size_t n = n0; n < n1; ++n) row_product<B, T, M>(t, n);
  }

  template <int B, FloatType T>
  static void dequant(const Packed& w, size_t r0, size_t r1, float* out, size_t ld) {
    const uint8_t* end = w.bytes + w.rows * w.row_bytes;
    for (size_t r = r0; r < r1; ++r) {
      const uint8_t* row = w.bytes + r * w.row_bytes;
      float* o = out + (r - r0) * ld;
      for (size_t g = 0; g < w.groups; ++g) {
        const __m512 s = _mm512_set1_ps(load_float<T>(w.scales, r * w.groups + g));
        const __m512 b = _mm512_set1_ps(load_float<T>(w.biases, r * w.groups + g));
        float* og = o + g * 64;
        unpack<B>(row + g * group_bytes(B), end,
                  [&](int c, __m512 q) { _mm512_storeu_ps(og + c * 16, _mm512_fmadd_ps(s, q, b)); });
      }
    }
  }
};

void gemv(const Gemv& t, size_t n0, size_t n1) { gemv_any<Avx512>(t, n0, n1); }
void dequant(const Packed& w, size_t r0, size_t r1, float* out, size_t ld) {
  dequant_any<Avx512>(w, r0, r1, out, ld);
}

}  // namespace

const Kernels avx512_kernels = {
    Isa::avx512, {nullptr, nullptr, &order2, nullptr, &order4, nullptr, &order6, nullptr, nullptr},
    &gemv, &dequant};

}  // namespace qf::tensor::quant::detail
