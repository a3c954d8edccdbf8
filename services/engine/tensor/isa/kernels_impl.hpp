// Internal: the inner loops of one instruction-set variant. Each kernels_*.cpp file defines
// QF_VW (floats per vector register), QF_F16C (1 when F16C may be used) and QF_ISA, includes
// this file once, and hands out `table`. Everything here has internal linkage.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <Eigen/Core>

#if QF_F16C
#include <immintrin.h>
#endif

#include "tensor/kernels.hpp"

namespace {

using qf::tensor::detail::Binary;
using qf::tensor::detail::Kernels;
using qf::tensor::detail::Unary;

constexpr size_t W = QF_VW;
typedef float vf __attribute__((vector_size(W * 4)));
typedef int32_t vi __attribute__((vector_size(W * 4)));
typedef uint32_t vu __attribute__((vector_size(W * 4)));

inline vf load(const float* p) {
  vf v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, vf v) { std::memcpy(p, &v, sizeof v); }
inline vf splat(float x) { return vf{} + x; }
inline float hsum(vf v) {
  float s = 0;
  for (size_t i = 0; i < W; ++i) s += v[i];
  return s;
}
inline float hmax(vf v) {
  float m = v[0];
  for (size_t i = 1; i < W; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

// exp with about one ulp of error; 0 below -104, infinity above 88.73, NaN passes through.
inline vf vexp(vf x) {
  const vf lo = splat(-104.0f), hi = splat(88.72283f);
  vf c = x < lo ? lo : x;
  c = c > hi ? hi : c;
  const vf magic = splat(12582912.0f);  // 1.5 · 2^23: adding it rounds to an integer
  const vf t = c * 1.44269504088896341f + magic;
  const vf n = t - magic;
  const vi ni = (vi)t - (vi)magic;
  vf r = c - n * 0.693145751953125f;
  r = r - n * 1.428606765330187e-06f;
  vf p = splat(1.0f / 5040);
  p = p * r + 1.0f / 720;
  p = p * r + 1.0f / 120;
  p = p * r + 1.0f / 24;
  p = p * r + 1.0f / 6;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  // 2^n in two factors so that results down to the subnormal range stay right.
  const vi n1 = ni >> 1, n2 = ni - n1;
  const vf s1 = (vf)((n1 + 127) << 23), s2 = (vf)((n2 + 127) << 23);
  vf y = p * s1 * s2;
  y = x < lo ? splat(0.0f) : y;
  y = x > hi ? splat(INFINITY) : y;
  return x != x ? x : y;
}

// erf: a Taylor series near zero, the Chebyshev fit of erfc (fractional error below 1.2e-7)
// elsewhere.
inline vf verf(vf x) {
  const vf z0 = x < 0 ? -x : x;
  const vf z = z0 > 10.0f ? splat(10.0f) : z0;
  const vf x2 = x * x;
  vf s = splat(1.0f / 9360);
  s = -s * x2 + 1.0f / 1320;
  s = -s * x2 + 1.0f / 216;
  s = -s * x2 + 1.0f / 42;
  s = -s * x2 + 1.0f / 10;
  s = -s * x2 + 1.0f / 3;
  s = -s * x2 + 1.0f;
  const vf small = s * x * 1.1283791670955126f;
  const vf t = 1.0f / (1.0f + 0.5f * z);
  vf q = splat(0.17087277f);
  q = q * t - 0.82215223f;
  q = q * t + 1.48851587f;
  q = q * t - 1.13520398f;
  q = q * t + 0.27886807f;
  q = q * t - 0.18628806f;
  q = q * t + 0.09678418f;
  q = q * t + 0.37409196f;
  q = q * t + 1.00002368f;
  q = q * t - 1.26551223f;
  const vf erfc = t * vexp(q - z * z);
  vf big = 1.0f - erfc;
  big = x < 0 ? -big : big;
  const vf y = z0 < 0.5f ? small : big;
  return x != x ? x : y;
}

inline vf vsigmoid(vf x) { return 1.0f / (1.0f + vexp(-x)); }

template <class F>
inline void map_vec(const float* in, float* out, size_t n, F f) {
  size_t i = 0;
  for (; i + W <= n; i += W) store(out + i, f(load(in + i)));
  if (i < n) {
    float tmp[W] = {};
    std::memcpy(tmp, in + i, (n - i) * 4);
    store(tmp, f(load(tmp)));
    std::memcpy(out + i, tmp, (n - i) * 4);
  }
}

void unary(Unary op, const float* in, float* out, size_t n) {
  switch (op) {
    case Unary::neg: for (size_t i = 0; i < n; ++i) out[i] = -in[i]; return;
    case Unary::abs: for (size_t i = 0; i < n; ++i) out[i] = std::fabs(in[i]); return;
    case Unary::square: for (size_t i = 0; i < n; ++i) out[i] = in[i] * in[i]; return;
    case Unary::sqrt: for (size_t i = 0; i < n; ++i) out[i] = std::sqrt(in[i]); return;
    case Unary::rsqrt: for (size_t i = 0; i < n; ++i) out[i] = 1.0f / std::sqrt(in[i]); return;
    case Unary::recip: for (size_t i = 0; i < n; ++i) out[i] = 1.0f / in[i]; return;
    case Unary::exp: map_vec(in, out, n, [](vf v) { return vexp(v); }); return;
    case Unary::erf: map_vec(in, out, n, [](vf v) { return verf(v); }); return;
    case Unary::sigmoid: map_vec(in, out, n, [](vf v) { return vsigmoid(v); }); return;
    case Unary::silu: map_vec(in, out, n, [](vf v) { return v * vsigmoid(v); }); return;
    case Unary::gelu:
      map_vec(in, out, n, [](vf v) { return v * 0.5f * (1.0f + verf(v * 0.70710678118654752f)); });
      return;
  }
}

template <class F>
inline void binary_loop(const float* a, size_t sa, const float* b, size_t sb, float* o, size_t n,
                        F f) {
  if (sa && sb) {
    for (size_t i = 0; i < n; ++i) o[i] = f(a[i], b[i]);
  } else if (sa) {
    const float bv = *b;
    for (size_t i = 0; i < n; ++i) o[i] = f(a[i], bv);
  } else if (sb) {
    const float av = *a;
    for (size_t i = 0; i < n; ++i) o[i] = f(av, b[i]);
  } else {
    const float v = f(*a, *b);
    for (size_t i = 0; i < n; ++i) o[i] = v;
  }
}

void binary(Binary op, const float* a, size_t sa, const float* b, size_t sb, float* o, size_t n) {
  switch (op) {
    case Binary::add: binary_loop(a, sa, b, sb, o, n, [](float x, float y) { return x + y; }); return;
    case Binary::sub: binary_loop(a, sa, b, sb, o, n, [](float x, float y) { return x - y; }); return;
    case Binary::mul: binary_loop(a, sa, b, sb, o, n, [](float x, float y) { return x * y; }); return;
    case Binary::div: binary_loop(a, sa, b, sb, o, n, [](float x, float y) { return x / y; }); return;
    case Binary::max:
      binary_loop(a, sa, b, sb, o, n, [](float x, float y) { return x > y || x != x ? x : y; });
      return;
    case Binary::min:
      binary_loop(a, sa, b, sb, o, n, [](float x, float y) { return x < y || x != x ? x : y; });
      return;
    case Binary::less:
      binary_loop(a, sa, b, sb, o, n, [](float x, float y) { return x < y ? 1.0f : 0.0f; });
      return;
    case Binary::greater:
      binary_loop(a, sa, b, sb, o, n, [](float x, float y) { return x > y ? 1.0f : 0.0f; });
      return;
    case Binary::equal:
      binary_loop(a, sa, b, sb, o, n, [](float x, float y) { return x == y ? 1.0f : 0.0f; });
      return;
  }
}

float max_row(const float* x, size_t n) {
  if (n == 0) return -INFINITY;
  size_t i = 0;
  float m = x[0];
  if (n >= W) {
    vf mv = load(x);
    for (i = W; i + W <= n; i += W) {
      const vf v = load(x + i);
      mv = v > mv ? v : mv;
    }
    m = hmax(mv);
  }
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  for (size_t j = 0; j < n; ++j)
    if (x[j] != x[j]) return x[j];
  return m;
}

double sum_row(const float* x, size_t n) {
  vf a0{}, a1{};
  size_t i = 0;
  for (; i + 2 * W <= n; i += 2 * W) {
    a0 += load(x + i);
    a1 += load(x + i + W);
  }
  double s = hsum(a0) + static_cast<double>(hsum(a1));
  for (; i < n; ++i) s += x[i];
  return s;
}

double exp_shift_sum(const float* x, float* y, size_t n, float shift) {
  vf acc{};
  size_t i = 0;
  const vf sh = splat(shift);
  for (; i + W <= n; i += W) {
    const vf e = vexp(load(x + i) - sh);
    store(y + i, e);
    acc += e;
  }
  double s = hsum(acc);
  if (i < n) {
    float tmp[W];
    for (size_t j = 0; j < W; ++j) tmp[j] = i + j < n ? x[i + j] - shift : -INFINITY;
    store(tmp, vexp(load(tmp)));
    for (size_t j = 0; i + j < n; ++j) {
      y[i + j] = tmp[j];
      s += tmp[j];
    }
  }
  return s;
}

void scale_row(float* x, float s, size_t n) {
  for (size_t i = 0; i < n; ++i) x[i] *= s;
}

void layer_norm_row(const float* x, const float* w, const float* b, float eps, float* y,
                    size_t n) {
  const float mean = static_cast<float>(sum_row(x, n) / static_cast<double>(n));
  vf acc{};
  size_t i = 0;
  for (; i + W <= n; i += W) {
    const vf d = load(x + i) - mean;
    acc += d * d;
  }
  double var = hsum(acc);
  for (; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
  const float inv = 1.0f / std::sqrt(static_cast<float>(var / static_cast<double>(n)) + eps);
  for (size_t j = 0; j < n; ++j) {
    float v = (x[j] - mean) * inv;
    if (w) v *= w[j];
    if (b) v += b[j];
    y[j] = v;
  }
}

void rms_norm_row(const float* x, const float* w, float eps, float* y, size_t n) {
  vf acc{};
  size_t i = 0;
  for (; i + W <= n; i += W) {
    const vf v = load(x + i);
    acc += v * v;
  }
  double ss = hsum(acc);
  for (; i < n; ++i) ss += x[i] * x[i];
  const float inv = 1.0f / std::sqrt(static_cast<float>(ss / static_cast<double>(n)) + eps);
  if (w)
    for (size_t j = 0; j < n; ++j) y[j] = x[j] * inv * w[j];
  else
    for (size_t j = 0; j < n; ++j) y[j] = x[j] * inv;
}

// The sum of a vector's lanes, folded in halves in registers.
typedef float vf8 __attribute__((vector_size(32)));
typedef float vf4 __attribute__((vector_size(16)));
template <class V>
inline float fold(V v) {
  constexpr size_t lanes = sizeof(V) / 4;
  vf4 q;
  if constexpr (lanes == 16) {
    const vf8 h = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
                  __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    q = __builtin_shufflevector(h, h, 0, 1, 2, 3) + __builtin_shufflevector(h, h, 4, 5, 6, 7);
  } else if constexpr (lanes == 8) {
    q = __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7);
  } else {
    q = v;
  }
  return (q[0] + q[2]) + (q[1] + q[3]);
}

// o[0, C·W) = Σ_j p[j] · v[j·d, j·d + C·W): C vectors of sums over all n values.
template <size_t C>
inline void weigh(const float* p, const float* v, size_t n, size_t d, float* o) {
  vf acc[C] = {};
  for (size_t j = 0; j < n; ++j) {
    const vf pj = splat(p[j]);
    for (size_t c = 0; c < C; ++c) acc[c] += pj * load(v + j * d + c * W);
  }
  for (size_t c = 0; c < C; ++c) store(o + c * W, acc[c]);
}

// s[j] = scale · Σ q·k_j over the first C vectors of each key row, q held in registers.
template <size_t C>
inline void score(const float* q, const float* keys, size_t n, size_t d, float scale, float* s) {
  vf qv[C];
  for (size_t c = 0; c < C; ++c) qv[c] = load(q + c * W);
  for (size_t j = 0; j < n; ++j) {
    const float* k = keys + j * d;
    vf a{}, b{};
    for (size_t c = 0; c + 1 < C; c += 2) {
      a += qv[c] * load(k + c * W);
      b += qv[c + 1] * load(k + (c + 1) * W);
    }
    if constexpr (C % 2 == 1) a += qv[C - 1] * load(k + (C - 1) * W);
    s[j] = fold(a + b) * scale;
  }
}

// f.template operator()<C>() for C = c, from 1 to 8.
template <class F>
inline void with_chunks(size_t c, F&& f) {
  switch (c) {
    case 1: f.template operator()<1>(); break;
    case 2: f.template operator()<2>(); break;
    case 3: f.template operator()<3>(); break;
    case 4: f.template operator()<4>(); break;
    case 5: f.template operator()<5>(); break;
    case 6: f.template operator()<6>(); break;
    case 7: f.template operator()<7>(); break;
    default: f.template operator()<8>(); break;
  }
}

void attend_rows(const float* q, size_t rows, const float* keys, const float* values, size_t n, size_t d, float scale,
                 float* scores, float* out) {
  const size_t whole = d / W * W, chunks = whole / W;
  for (size_t r = 0; r < rows; ++r) {
    const float* qr = q + r * d;
    float* s = scores + r * n;
    if (whole == d && chunks >= 1 && chunks <= 8) {
      with_chunks(chunks, [&]<size_t C>() { score<C>(qr, keys, n, d, scale, s); });
      continue;
    }
    for (size_t j = 0; j < n; ++j) {
      const float* k = keys + j * d;
      vf acc{};
      for (size_t c = 0; c < whole; c += W) acc += load(qr + c) * load(k + c);
      float dot = fold(acc);
      for (size_t c = whole; c < d; ++c) dot += qr[c] * k[c];
      s[j] = dot * scale;
    }
  }
  for (size_t r = 0; r < rows; ++r) {
    float* row = scores + r * n;
    const float top = max_row(row, n);
    const double sum = exp_shift_sum(row, row, n, top);
    scale_row(row, static_cast<float>(1.0 / sum), n);
  }
  // Each row's output in blocks of up to eight vectors kept in registers over all the values.
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c0 = 0; c0 < chunks; c0 += 8) {
      float* o = out + r * d + c0 * W;
      const float* v = values + c0 * W;
      const float* p = scores + r * n;
      with_chunks(std::min<size_t>(8, chunks - c0), [&]<size_t C>() { weigh<C>(p, v, n, d, o); });
    }
    for (size_t c = whole; c < d; ++c) {
      float acc = 0;
      for (size_t j = 0; j < n; ++j) acc += scores[r * n + j] * values[j * d + c];
      out[r * d + c] = acc;
    }
  }
}

// Exact conversions on integer lanes (used where F16C is absent, and for bfloat16 always).
inline uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline float float_of(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t e = (h >> 10) & 0x1f, m = h & 0x3ff;
  if (e == 0x1f) return float_of(sign | 0x7f800000u | (m ? 0x400000u : 0u) | (m << 13));  // NaN made quiet
  if (e == 0) return float_of(bits_of(static_cast<float>(m) * 5.9604644775390625e-08f) | sign);
  return float_of(sign | ((e + 112) << 23) | (m << 13));
}

uint16_t float_to_half(float f) {
  uint32_t x = bits_of(f);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  x &= 0x7fffffffu;
  if (x > 0x7f800000u) return sign | 0x7e00 | static_cast<uint16_t>((x >> 13) & 0x3ff);
  if (x >= 0x477ff000u) return sign | 0x7c00;  // 65520 and above round to infinity
  if (x >= 0x38800000u) {                       // normal half
    const uint32_t r = x + 0xfff + ((x >> 13) & 1);
    return sign | static_cast<uint16_t>((r - 0x38000000u) >> 13);
  }
  // Subnormal half or zero: adding 0.5 puts the value in units of 2^-24 into the low
  // mantissa bits, rounded to nearest even by the addition itself.
  const float sum = float_of(x) + 0.5f;
  return sign | static_cast<uint16_t>(bits_of(sum) - 0x3f000000u);
}

uint16_t float_to_bf16(float f) {
  const uint32_t x = bits_of(f);
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((x >> 16) | 0x40);
  return static_cast<uint16_t>((x + 0x7fffu + ((x >> 16) & 1)) >> 16);
}

void f16_to_f32(const uint16_t* in, float* out, size_t n) {
  size_t i = 0;
#if QF_F16C
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
#endif
  for (; i < n; ++i) out[i] = half_to_float(in[i]);
}

void f32_to_f16(const float* in, uint16_t* out, size_t n) {
  size_t i = 0;
#if QF_F16C
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
#endif
  for (; i < n; ++i) out[i] = float_to_half(in[i]);
}

void bf16_to_f32(const uint16_t* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = float_of(static_cast<uint32_t>(in[i]) << 16);
}

void f32_to_bf16(const float* in, uint16_t* out, size_t n) {
  typedef uint16_t vh __attribute__((vector_size(W * 2)));
  size_t i = 0;
  for (; i + W <= n; i += W) {
    vu x;
    std::memcpy(&x, in + i, sizeof x);
    const vu mag = x & 0x7fffffffu;
    const vu rounded = (x + 0x7fffu + ((x >> 16) & 1u)) >> 16;
    const vu nan = (x >> 16) | 0x40u;
    const vh r = __builtin_convertvector(mag > 0x7f800000u ? nan : rounded, vh);
    std::memcpy(out + i, &r, sizeof r);
  }
  for (; i < n; ++i) out[i] = float_to_bf16(in[i]);
}

#if QF_VW == 8
// The AVX2 product: every element of C is beta·c (nothing when beta is 0) plus, in order, the
// chains of fused multiply-adds over each block of kKc values of k (from 0, alpha folded into A;
// the first added to beta·c in one fused multiply-add), so its bits depend on its own row of A,
// column of B and K alone, never on M, N or the tiling by the pool. Blocks of B (kKc × kNc) and of
// A (kMc × kKc) are packed into panels of 16 columns and 6 rows; the 6×16 register tile takes a
// block's kKc steps and adds them to C.
namespace gemm8 {

constexpr size_t kMr = 6, kNr = 16, kKc = 256, kMc = 120, kNc = 256;

// A 64-byte aligned buffer that stays with its thread.
struct Buffer {
  float* data = nullptr;
  size_t size = 0;
  float* get(size_t n) {
    if (n > size) {
      std::free(data);
      data = static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64));
      size = data ? n : 0;
      if (!data) throw std::bad_alloc();
    }
    return data;
  }
  ~Buffer() { std::free(data); }
};
thread_local Buffer packed_a, packed_b;

inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20), r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20), r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31), r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31), r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The first kc values of n rows (ld apart) turned into panels of kc × 16, the last one padded
// with zeros, eight rows by eight values at a time: load8 reads eight values as floats, load1 turns
// one into a float.
template <class T, class Load8, class Load1>
void pack_turned(const T* src, size_t ld, size_t kc, size_t n, float* out, Load8 load8, Load1 load1) {
  for (size_t p = 0; p < n; p += kNr, out += kc * kNr, src += kNr * ld) {
    const size_t w = std::min(kNr, n - p);
    for (size_t h = 0; h < kNr; h += 8) {
      size_t k = 0;
      if (h + 8 <= w) {
        for (; k + 8 <= kc; k += 8) {
          __m256 r[8];
          for (size_t i = 0; i < 8; ++i) r[i] = load8(src + (h + i) * ld + k);
          transpose8(r);
          for (size_t i = 0; i < 8; ++i) _mm256_store_ps(out + (k + i) * kNr + h, r[i]);
        }
      }
      for (; k < kc; ++k)
        for (size_t j = h; j < h + 8; ++j) out[k * kNr + j] = j < w ? load1(src[j * ld + k]) : 0.0f;
    }
  }
}

// op(B)[k0, k0 + kc) × [j0, j0 + n) into panels of kc × 16, the last one padded with zeros.
void pack_b(bool trans, const float* B, size_t ldb, size_t k0, size_t kc, size_t j0, size_t n, float* out) {
  if (!trans) {
    // Row by row of B, each read once from start to end.
    const size_t whole = n / kNr * kNr;
    for (size_t k = 0; k < kc; ++k) {
      const float* src = B + (k0 + k) * ldb + j0;
      for (size_t p = 0; p < whole; p += kNr) {
        _mm256_store_ps(out + p * kc + k * kNr, _mm256_loadu_ps(src + p));
        _mm256_store_ps(out + p * kc + k * kNr + 8, _mm256_loadu_ps(src + p + 8));
      }
      if (whole < n)
        for (size_t j = 0; j < kNr; ++j) out[whole * kc + k * kNr + j] = whole + j < n ? src[whole + j] : 0.0f;
    }
    return;
  }
  pack_turned(B + j0 * ldb + k0, ldb, kc, n, out, [](const float* p) { return _mm256_loadu_ps(p); },
              [](float v) { return v; });
}

// alpha · op(A)[i0, i0 + m) × [k0, k0 + kc) into panels of kc × 6, rows past m zeros.
void pack_a(bool trans, const float* A, size_t lda, size_t i0, size_t m, size_t k0, size_t kc, float alpha,
            float* out) {
  for (size_t p = 0; p < m; p += kMr, out += kc * kMr) {
    const size_t h = std::min(kMr, m - p);
    if (trans) {
      const float* src = A + k0 * lda + i0 + p;
      for (size_t k = 0; k < kc; ++k)
        for (size_t i = 0; i < kMr; ++i) out[k * kMr + i] = i < h ? alpha * src[k * lda + i] : 0.0f;
    } else {
      // Six rows by eight values turned at a time; each store of eight spills two values into the
      // next step's six, which the next store overwrites (the buffer has room past the end).
      const float* src = A + (i0 + p) * lda + k0;
      size_t k = 0;
      if (h == kMr) {
        const __m256 av = _mm256_set1_ps(alpha);
        for (; k + 8 <= kc; k += 8) {
          __m256 r[8];
          for (size_t i = 0; i < kMr; ++i) r[i] = _mm256_mul_ps(av, _mm256_loadu_ps(src + i * lda + k));
          r[6] = r[7] = _mm256_setzero_ps();
          transpose8(r);
          for (size_t t = 0; t < 8; ++t) _mm256_storeu_ps(out + (k + t) * kMr, r[t]);
        }
      }
      for (; k < kc; ++k)
        for (size_t i = 0; i < kMr; ++i) out[k * kMr + i] = i < h ? alpha * src[i * lda + k] : 0.0f;
    }
  }
}

// The first n (at most 16) columns of the first `rows` rows of C, 6 × kc of packed A by kc × 16
// of packed B: the block's chain from 0, then added to c (`first`: beta · c + chain in one fused
// multiply-add, the chain alone when beta is 0). Rows past `rows` are computed from A's zeros
// and dropped. Twelve named sums, not an array, and inlined into the loops over the tiles: GCC 12
// keeps an array of sums in memory, and the tile then runs at a third of its speed.
__attribute__((always_inline)) inline void tile(size_t rows, size_t kc, const float* a, const float* b, float* c,
                                                size_t ldc, size_t n, bool first, float beta) {
  __m256 s00 = _mm256_setzero_ps(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00;
  __m256 s30 = s00, s31 = s00, s40 = s00, s41 = s00, s50 = s00, s51 = s00;
#pragma GCC unroll 4
  for (size_t k = 0; k < kc; ++k, a += kMr, b += kNr) {
    const __m256 b0 = _mm256_load_ps(b), b1 = _mm256_load_ps(b + 8);
    __m256 av = _mm256_broadcast_ss(a);
    s00 = _mm256_fmadd_ps(av, b0, s00), s01 = _mm256_fmadd_ps(av, b1, s01);
    av = _mm256_broadcast_ss(a + 1);
    s10 = _mm256_fmadd_ps(av, b0, s10), s11 = _mm256_fmadd_ps(av, b1, s11);
    av = _mm256_broadcast_ss(a + 2);
    s20 = _mm256_fmadd_ps(av, b0, s20), s21 = _mm256_fmadd_ps(av, b1, s21);
    av = _mm256_broadcast_ss(a + 3);
    s30 = _mm256_fmadd_ps(av, b0, s30), s31 = _mm256_fmadd_ps(av, b1, s31);
    av = _mm256_broadcast_ss(a + 4);
    s40 = _mm256_fmadd_ps(av, b0, s40), s41 = _mm256_fmadd_ps(av, b1, s41);
    av = _mm256_broadcast_ss(a + 5);
    s50 = _mm256_fmadd_ps(av, b0, s50), s51 = _mm256_fmadd_ps(av, b1, s51);
  }
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::min<size_t>(n, 8))), lane);
  const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n > 8 ? n - 8 : 0)), lane);
  const bool whole = n == kNr, read = !first || beta != 0.0f, scale = first && beta != 1.0f;
  const __m256 bv = _mm256_set1_ps(beta);
  auto put = [&](float* p, __m256i m, __m256 v) {
    if (read) {
      const __m256 old = whole ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, m);
      v = scale ? _mm256_fmadd_ps(old, bv, v) : _mm256_add_ps(old, v);
    }
    if (whole) _mm256_storeu_ps(p, v);
    else _mm256_maskstore_ps(p, m, v);
  };
  const __m256 sums[kMr][2] = {{s00, s01}, {s10, s11}, {s20, s21}, {s30, s31}, {s40, s41}, {s50, s51}};
  for (size_t r = 0; r < rows; ++r) {
    put(c + r * ldc, m0, sums[r][0]);
    put(c + r * ldc + 8, m1, sums[r][1]);
  }
}

// Rows of a 16-bit weight matrix W (N × K, rows ldw apart) as op(B) = Wᵀ: [k0, k0 + kc) ×
// rows [j0, j0 + n) widened into panels of kc × 16, the last one padded with zeros.
void pack_w16(bool f16, const uint16_t* W, size_t ldw, size_t k0, size_t kc, size_t j0, size_t n, float* out) {
  auto widen8 = [f16](const uint16_t* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return f16 ? _mm256_cvtph_ps(h) : _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  };
  auto widen1 = [f16](uint16_t v) { return f16 ? half_to_float(v) : float_of(static_cast<uint32_t>(v) << 16); };
  pack_turned(W + j0 * ldw + k0, ldw, kc, n, out, widen8, widen1);
}

// C = beta·C + alpha·op(A)·B with B's blocks from pack(k0, kc, j0, nc, out).
template <class PackB>
void multiply(bool trans_a, size_t M, size_t N, size_t K, float alpha, const float* A, size_t lda, PackB&& pack,
              float beta, float* C, size_t ldc) {
  if (M == 0 || N == 0) return;
  if (K == 0 || alpha == 0.0f) {
    for (size_t i = 0; i < M; ++i)
      for (size_t j = 0; j < N; ++j) C[i * ldc + j] = beta == 0.0f ? 0.0f : beta * C[i * ldc + j];
    return;
  }
  float* pb = packed_b.get(kKc * ((std::min(N, kNc) + kNr - 1) / kNr * kNr));
  float* pa = packed_a.get(kKc * ((std::min(M, kMc) + kMr - 1) / kMr * kMr) + 8);
  for (size_t j0 = 0; j0 < N; j0 += kNc) {
    const size_t nc = std::min(kNc, N - j0);
    for (size_t k0 = 0; k0 < K; k0 += kKc) {
      const size_t kc = std::min(kKc, K - k0);
      pack(k0, kc, j0, nc, pb);
      for (size_t i0 = 0; i0 < M; i0 += kMc) {
        const size_t mc = std::min(kMc, M - i0);
        pack_a(trans_a, A, lda, i0, mc, k0, kc, alpha, pa);
        for (size_t jr = 0; jr < nc; jr += kNr)
          for (size_t ir = 0; ir < mc; ir += kMr)
            tile(std::min(kMr, mc - ir), kc, pa + ir * kc, pb + jr * kc, C + (i0 + ir) * ldc + j0 + jr, ldc,
                 std::min(kNr, nc - jr), k0 == 0, beta);
      }
    }
  }
}

void sgemm(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha, const float* A, size_t lda,
           const float* B, size_t ldb, float beta, float* C, size_t ldc) {
  auto pack = [&](size_t k0, size_t kc, size_t j0, size_t nc, float* out) {
    pack_b(trans_b, B, ldb, k0, kc, j0, nc, out);
  };
  multiply(trans_a, M, N, K, alpha, A, lda, pack, beta, C, ldc);
}

// C = A·Wᵀ + bias for 16-bit weights W, widened as they are packed: sgemm's chains from the bias.
void widened16(bool f16, size_t M, size_t N, size_t K, const float* A, size_t lda, const uint16_t* W, size_t ldw,
               const float* bias, float* C, size_t ldc) {
  if (bias)
    for (size_t i = 0; i < M; ++i) std::memcpy(C + i * ldc, bias, N * sizeof(float));
  multiply(false, M, N, K, 1.0f, A, lda,
           [&](size_t k0, size_t kc, size_t j0, size_t nc, float* out) { pack_w16(f16, W, ldw, k0, kc, j0, nc, out); },
           bias ? 1.0f : 0.0f, C, ldc);
}

}  // namespace gemm8
#endif

void sgemm_eigen(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha, const float* A,
                 size_t lda, const float* B, size_t ldb, float beta, float* C, size_t ldc) {
  if (M == 0 || N == 0) return;
  using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Stride = Eigen::OuterStride<>;
  using CMap = Eigen::Map<const Mat, 0, Stride>;
  auto ei = [](size_t v) { return static_cast<Eigen::Index>(v); };
  Eigen::Map<Mat, 0, Stride> c(C, ei(M), ei(N), Stride(ei(ldc)));
  if (beta == 0.0f) c.setZero();
  else if (beta != 1.0f) c *= beta;
  if (K == 0 || alpha == 0.0f) return;
  CMap a(A, trans_a ? ei(K) : ei(M), trans_a ? ei(M) : ei(K), Stride(ei(lda)));
  CMap b(B, trans_b ? ei(N) : ei(K), trans_b ? ei(K) : ei(N), Stride(ei(ldb)));
  if (trans_a && trans_b) c.noalias() += alpha * (a.transpose() * b.transpose());
  else if (trans_a) c.noalias() += alpha * (a.transpose() * b);
  else if (trans_b) c.noalias() += alpha * (a * b.transpose());
  else c.noalias() += alpha * (a * b);
}

#if QF_VW == 8
// One row (a product of vectors) takes Eigen's dot products, faster than a chain per element.
void sgemm(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, float alpha, const float* A, size_t lda,
           const float* B, size_t ldb, float beta, float* C, size_t ldc) {
  if (M == 1) sgemm_eigen(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
  else gemm8::sgemm(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}
constexpr bool sgemm_chained = true;
constexpr auto& gemm16_widened = gemm8::widened16;
#else
constexpr auto& sgemm = sgemm_eigen;
constexpr bool sgemm_chained = false;
constexpr decltype(Kernels::gemm16_widened) gemm16_widened = nullptr;
#endif

const Kernels table{
    QF_ISA,  f16_to_f32, f32_to_f16,    bf16_to_f32, f32_to_bf16,    sgemm,         unary, binary,
    max_row, sum_row,    exp_shift_sum, scale_row,   layer_norm_row, rms_norm_row, attend_rows, sgemm_chained,
    gemm16_widened,
};

}  // namespace
