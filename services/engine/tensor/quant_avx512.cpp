// AVX-512 (F, BW, VL, DQ) quantization kernels: sixteen codes per step, in the lane order the
// packing gives cheaply (the Order tables); the caller permutes x to match once per product.
// GCC 12 reports the deliberately undefined registers inside its own AVX-512 intrinsics
// (_mm512_undefined_*) as maybe uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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
        e = 8 * (l % 8) + 2 * c + l / 8;  // lane l: word l % 8, code 2c + l / 8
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

// Calls f(c, codes) for the four chunks of one group (8 · B bytes at p).
template <int B, class F>
inline void unpack(const uint8_t* p, F&& f) {
  if constexpr (B == 8) {
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) f(c, widen16(p + 16 * c));
  } else if constexpr (B == 4) {
    const __m512i w = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const __m512i v = _mm512_srlv_epi32(
        w, _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4));
    const __m512i mask = _mm512_set1_epi32(0xf);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      f(c, _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(v, 8 * c), mask)));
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
    const __m512i words = _mm512_maskz_loadu_epi32(0x0fff, p);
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

struct Avx512 {
  template <int B, FloatType T, int M>
  static void gemv(const Gemv& t, size_t n0, size_t n1) {
    const size_t groups = t.w.groups, cols = t.w.cols, rows = t.w.rows;
    for (size_t n = n0; n < n1; ++n) {
      const uint8_t* row = t.w.bytes + n * t.w.row_bytes;
      __m512 acc[M];
      float bacc[M];
      for (int m = 0; m < M; ++m) {
        acc[m] = _mm512_setzero_ps();
        bacc[m] = 0.0f;
      }
      for (size_t g = 0; g < groups; ++g) {
        const float* xg = t.x + g * 64;
        __m512 even[M], odd[M];
        for (int m = 0; m < M; ++m) even[m] = odd[m] = _mm512_setzero_ps();
        unpack<B>(row + g * group_bytes(B), [&](int c, __m512 q) {
          for (int m = 0; m < M; ++m) {
            const __m512 x = _mm512_loadu_ps(xg + m * cols + c * 16);
            if (c % 2 == 0) {
              even[m] = _mm512_fmadd_ps(q, x, even[m]);
            } else {
              odd[m] = _mm512_fmadd_ps(q, x, odd[m]);
            }
          }
        });
        const __m512 s = _mm512_set1_ps(load_float<T>(t.w.scales, n * groups + g));
        const float b = load_float<T>(t.w.biases, n * groups + g);
        for (int m = 0; m < M; ++m) {
          acc[m] = _mm512_fmadd_ps(s, _mm512_add_ps(even[m], odd[m]), acc[m]);
          bacc[m] = __builtin_fmaf(b, t.xsum[m * groups + g], bacc[m]);
        }
      }
      for (int m = 0; m < M; ++m) t.y[m * rows + n] = _mm512_reduce_add_ps(acc[m]) + bacc[m];
    }
  }

  template <int B, FloatType T>
  static void dequant(const Packed& w, size_t r0, size_t r1, float* out, size_t ld) {
    for (size_t r = r0; r < r1; ++r) {
      const uint8_t* row = w.bytes + r * w.row_bytes;
      float* o = out + (r - r0) * ld;
      for (size_t g = 0; g < w.groups; ++g) {
        const __m512 s = _mm512_set1_ps(load_float<T>(w.scales, r * w.groups + g));
        const __m512 b = _mm512_set1_ps(load_float<T>(w.biases, r * w.groups + g));
        float* og = o + g * 64;
        unpack<B>(row + g * group_bytes(B),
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
    Kernel::avx512, {nullptr, nullptr, &order2, nullptr, &order4, nullptr, &order6, nullptr, nullptr},
    &gemv, &dequant};

}  // namespace qf::tensor::quant::detail
