// AVX2 + FMA quantization kernels. Codes are widened eight at a time in whatever lane order the
// packing gives cheaply (the Order tables); the caller permutes x to match once per product.
#include <immintrin.h>

#include "tensor/quant_kernels.hpp"

namespace qf::tensor::quant::detail {
namespace {

// Position c·8 + l of a group holds element at[c·8 + l].
constexpr Order order_for(int bits) {
  Order o{};
  for (int c = 0; c < 8; ++c) {
    for (int l = 0; l < 8; ++l) {
      int e = c * 8 + l;
      if (bits == 4) {
        e = 16 * (c / 2) + 2 * l + c % 2;  // lane l: byte 8 · (c / 2) + l, low or high nibble
      } else if (bits == 2) {
        e = (l % 4) * 16 + 2 * c + l / 4;  // lane l: word l % 4, code 2c + l / 4
      } else if (bits == 6) {
        const int half = c / 4, k = c % 4;  // half of the group, code k of each 3-byte pack
        e = half * 32 + 4 * l + k;
      }
      o.at[c * 8 + l] = static_cast<uint8_t>(e);
    }
  }
  return o;
}

constexpr Order order2 = order_for(2);
constexpr Order order4 = order_for(4);
constexpr Order order6 = order_for(6);

inline __m256 widen8(const uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Calls f(c, codes) for the eight chunks of one group (8 · B bytes at p).
template <int B, class F>
inline void unpack(const uint8_t* p, F&& f) {
  if constexpr (B == 8) {
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) f(c, widen8(p + 8 * c));
  } else if constexpr (B == 4) {
    const __m256i mask = _mm256_set1_epi32(0xf);
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
      const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * h)));
      f(2 * h, _mm256_cvtepi32_ps(_mm256_and_si256(v, mask)));
      f(2 * h + 1, _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 4)));
    }
  } else if constexpr (B == 2) {
    const __m256i w = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i v = _mm256_srlv_epi32(w, _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2));
    const __m256i mask = _mm256_set1_epi32(0x3);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      f(c, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 4 * c), mask)));
    }
  } else if constexpr (B == 6) {
    // Each half is 24 bytes, eight 3-byte packs: lane j of the 128-bit halves gets pack j.
    const __m256i ctl = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                         4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m256i mask = _mm256_set1_epi32(0x3f);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const uint8_t* q = p + 24 * h;
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 8));
      const __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), ctl);
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        f(4 * h + k, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 6 * k), mask)));
      }
    }
  } else {
    uint8_t q[64];
    unpack_group<B>(p, q);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) f(c, widen8(q + 8 * c));
  }
}

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Eight values of type T from base[i...] as f32.
template <FloatType T>
inline __m256 load8(const void* base, size_t i) {
  if constexpr (T == FloatType::f32) {
    return _mm256_loadu_ps(static_cast<const float*>(base) + i);
  } else {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(base) + i));
    if constexpr (T == FloatType::bf16) {
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    } else {
      return _mm256_cvtph_ps(h);
    }
  }
}

struct Avx2 {
  // Row n of w against M rows of x. The groups go in blocks of up to 64, whose scales are
  // widened up front and whose bias terms (bias · the group's sum of x) are one dot product.
  template <int B, FloatType T, int M>
  static void row_product(const Gemv& t, size_t n) {
    const size_t groups = t.w.groups, cols = t.w.cols, rows = t.w.rows;
    const uint8_t* row = t.w.bytes + n * t.w.row_bytes;
    __m256 acc[M], bias[M];
    float tail[M];
    for (int m = 0; m < M; ++m) {
      acc[m] = bias[m] = _mm256_setzero_ps();
      tail[m] = 0.0f;
    }
    alignas(32) float sc[64];
    for (size_t g0 = 0; g0 < groups; g0 += 64) {
      const size_t gn = groups - g0 < 64 ? groups - g0 : 64;
      size_t i = 0;
      for (; i + 8 <= gn; i += 8) {
        const size_t at = n * groups + g0 + i;
        _mm256_store_ps(sc + i, load8<T>(t.w.scales, at));
        const __m256 b = load8<T>(t.w.biases, at);
        for (int m = 0; m < M; ++m) {
          bias[m] = _mm256_fmadd_ps(b, _mm256_loadu_ps(t.xsum + m * groups + g0 + i), bias[m]);
        }
      }
      for (; i < gn; ++i) {
        const size_t at = n * groups + g0 + i;
        sc[i] = load_float<T>(t.w.scales, at);
        const float b = load_float<T>(t.w.biases, at);
        for (int m = 0; m < M; ++m) tail[m] = __builtin_fmaf(b, t.xsum[m * groups + g0 + i], tail[m]);
      }
      for (size_t g = 0; g < gn; ++g) {
        const size_t gg = g0 + g;
        const float* xg = t.x + gg * 64;
        __m256 even[M], odd[M];
        unpack<B>(row + gg * group_bytes(B), [&](int c, __m256 q) {
          for (int m = 0; m < M; ++m) {
            const __m256 x = _mm256_loadu_ps(xg + m * cols + c * 8);
            if (c == 0) {
              even[m] = _mm256_mul_ps(q, x);
            } else if (c == 1) {
              odd[m] = _mm256_mul_ps(q, x);
            } else if (c % 2 == 0) {
              even[m] = _mm256_fmadd_ps(q, x, even[m]);
            } else {
              odd[m] = _mm256_fmadd_ps(q, x, odd[m]);
            }
          }
        });
        const __m256 s = _mm256_set1_ps(sc[g]);
        for (int m = 0; m < M; ++m) acc[m] = _mm256_fmadd_ps(s, _mm256_add_ps(even[m], odd[m]), acc[m]);
      }
    }
    for (int m = 0; m < M; ++m) t.y[m * rows + n] = hsum(_mm256_add_ps(acc[m], bias[m])) + tail[m];
  }

  template <int B, FloatType T, int M>
  static void gemv(const Gemv& t, size_t n0, size_t n1) {
    for (size_t n = n0; n < n1; ++n) row_product<B, T, M>(t, n);
  }

  template <int B, FloatType T>
  static void dequant(const Packed& w, size_t r0, size_t r1, float* out, size_t ld) {
    for (size_t r = r0; r < r1; ++r) {
      const uint8_t* row = w.bytes + r * w.row_bytes;
      float* o = out + (r - r0) * ld;
      for (size_t g = 0; g < w.groups; ++g) {
        const __m256 s = _mm256_set1_ps(load_float<T>(w.scales, r * w.groups + g));
        const __m256 b = _mm256_set1_ps(load_float<T>(w.biases, r * w.groups + g));
        float* og = o + g * 64;
        unpack<B>(row + g * group_bytes(B),
                  [&](int c, __m256 q) { _mm256_storeu_ps(og + c * 8, _mm256_fmadd_ps(s, q, b)); });
      }
    }
  }
};

void gemv(const Gemv& t, size_t n0, size_t n1) { gemv_any<Avx2>(t, n0, n1); }
void dequant(const Packed& w, size_t r0, size_t r1, float* out, size_t ld) {
  dequant_any<Avx2>(w, r0, r1, out, ld);
}

}  // namespace

const Kernels avx2_kernels = {
    Isa::avx2, {nullptr, nullptr, &order2, nullptr, &order4, nullptr, &order6, nullptr, nullptr},
    &gemv, &dequant};

}  // namespace qf::tensor::quant::detail
