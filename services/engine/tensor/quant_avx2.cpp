// AVX2 + FMA quantization kernels. Codes are widened eight at a time in whatever lane order the
// packing gives cheaply (the Order tables); the caller permutes x to match once per product.
#include <immintrin.h>

#include "tensor/quant_kernels.hpp"

namespace qf::tensor::quant::detail {
namespace {

// Position c·8 + l of a group holds element at[c·8 + l].
constexpr Order order_for(int bits) {
  // Entries have to mirror the lane order that unpack produces for the same width, since the
  // caller permutes x by this table. Widths without a branch below (3, 5 and 8 bits) keep e = c·8
  // + l, the natural order.
  Order o{};
  for (int c = 0; c < 8; ++c) {
    for (int l = 0; l < 8; ++l) {
      int e = c * 8 + l;
      if (bits == 4) {
        // For c = 3, l = 2 this gives element 19: code 3 of word 2, which a right shift by 12
        // brings to the bottom of lane 2.
        e = 8 * l + c;  // lane l: word l; chunk c: code c
      } else if (bits == 2) {
        // For c = 3, l = 5 this gives 16 + 6 + 1 = 23: code 7 of word 1, reached by shifts of 2
        // and then 12 bits.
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

// Loads exactly 8 bytes, so the last chunk of a group never reads past its end.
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
    // One load takes the whole 32-byte group; each shift by 4c then exposes code c of all eight
    // words at once.
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i mask = _mm256_set1_epi32(0xf);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      f(c, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 4 * c), mask)));
    }
  } else if constexpr (B == 2) {
    const __m256i w = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    // The 16-byte group sits in both halves, the upper one shifted by one code, so each step of 4
    // bits yields two new codes per word. At c = 7 the shifts reach bits 28 and 30, the last two
    // codes.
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
      // Starting at byte 8 instead of 12 keeps the 16-byte load inside the 24-byte half. Packs 4
      // to 7 therefore begin at byte 4 of this load, as the second row of ctl expects.
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 8));
      const __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), ctl);
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        f(4 * h + k, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 6 * k), mask)));
      }
    }
  } else {
    // Codes of 3 and 5 bits straddle word boundaries, so they are first decoded to bytes in
    // natural order.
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

struct Avx2 {
  // Since w = s·q + b, each group adds s·Σq·x + b·Σx. The second sum comes ready in xsum, and all
  // M input rows share one unpacking of the codes.
  template <int B, FloatType T, int M>
  static void gemv(const Gemv& t, size_t n0, size_t n1) {
    const size_t groups = t.w.groups, cols = t.w.cols, rows = t.w.rows;
    for (size_t n = n0; n < n1; ++n) {
      const uint8_t* row = t.w.bytes + n * t.w.row_bytes;
      __m256 acc[M];
      float bacc[M];
      for (int m = 0; m < M; ++m) {
        acc[m] = _mm256_setzero_ps();
        bacc[m] = 0.0f;
      }
      for (size_t g = 0; g < groups; ++g) {
        const float* xg = t.x + g * 64;
        // Two separate sums let successive fused multiply-adds overlap instead of each waiting for
        // the previous result.
        __m256 even[M], odd[M];
        for (int m = 0; m < M; ++m) even[m] = odd[m] = _mm256_setzero_ps();
        unpack<B>(row + g * group_bytes(B), [&](int c, __m256 q) {
          for (int m = 0; m < M; ++m) {
            const __m256 x = _mm256_loadu_ps(xg + m * cols + c * 8);
            if (c % 2 == 0) {
              even[m] = _mm256_fmadd_ps(q, x, even[m]);
            } else {
              odd[m] = _mm256_fmadd_ps(q, x, odd[m]);
            }
          }
        });
        const __m256 s = _mm256_set1_ps(load_float<T>(t.w.scales, n * groups + g));
        const float b = load_float<T>(t.w.biases, n * groups + g);
        for (int m = 0; m < M; ++m) {
          acc[m] = _mm256_fmadd_ps(s, _mm256_add_ps(even[m], odd[m]), acc[m]);
          bacc[m] = __builtin_fmaf(b, t.xsum[m * groups + g], bacc[m]);
        }
      }
      // Only columns n0 to n1 − 1 of y are written, so calls on disjoint ranges do not touch the
      // same outputs.
      for (int m = 0; m < M; ++m) t.y[m * rows + n] = hsum(acc[m]) + bacc[m];
    }
  }

  // Output stays in lane order: with 4 bits, position 1 of a group receives element 8.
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

// The order array is indexed by bit width, so the entries for 3, 5 and 8 are null because unpack
// yields those codes in natural order.
const Kernels avx2_kernels = {
    Kernel::avx2, {nullptr, nullptr, &order2, nullptr, &order4, nullptr, &order6, nullptr, nullptr},
    &gemv, &dequant};

}  // namespace qf::tensor::quant::detail
