// The vector integer products over tiles and the vector quantizer of the activations, built
// once per variant by quant_tiles_avx2.cpp, quant_tiles_vnni_avx2.cpp, quant_tiles_avx512.cpp
// and quant_tiles_vnni_avx512.cpp (their instruction set from the file name, VNNI from a
// target pragma). Each defines, before including this file:
//   QF_TILES_WIDE   1: 512-bit vectors, a tile's 16 rows in one; 0: 256-bit, two of 8 rows;
//   QF_TILES_VNNI   1: vpdpbusd; 0: vpmaddubsw then vpmaddwd by ones (512-bit), or vpmaddwd
//                   of the codes widened to 16 bits against 16-bit activation codes (256-bit);
//   QF_TILES_TABLE  the IntKernels table it defines (quant_tiles.hpp), QF_TILES_NAME its name.
//
// What the code relies on (the layout in full is in quant.hpp):
// - Tile shape: 16 rows; per group of 64 columns a block of the 16 scales, the 16 biases (f32,
//   bf16 or f16) and 16 chunks of codes, chunk c holding columns 4c to 4c + 3 with byte 4j + i
//   for row j. A chunk's 32-bit lane j is so row j's four codes, and one dot-product
//   instruction against a broadcast of four activation digits adds four products to each of 16
//   rows (8 per vector when narrow).
// - Code planes: codes are unsigned and read a chunk at a time (chunk<B>): from the first plane
//   (8, 4 or 2 bits) by one load, a shift of (c div 2p)·p and a mask, the second plane's bits
//   (2 or 1) moved above them the same way. 8-bit codes are bytes as they stand.
// - Activations: per row and block of 64, codes xq in [−32512, 32512] held as digits hi and lo
//   in [−127, 127], xq = 255·hi + lo, each digit's 64 bytes read as 16 broadcasts of four.
//   Runs of 16 rows are padded with zero rows, which the passes of four tokens may read.
// - Exactness: a block's Σ q·hi and Σ q·lo fit 32 bits (64 · 255 · 127 each, and
//   S = 255·Σ q·hi + Σ q·lo below 2³¹). Without VNNI the 16-bit pair sums of vpmaddubsw must
//   not saturate: 8-bit codes are centred, |q − 128| against the digit with the sign of q − 128,
//   and 128·Σxq added back; codes below 64 add two chunks' pairs in 16 bits before widening.
//   The float steps are those of quant.hpp in the same order, so every variant's results
//   equal the scalar variant's (quant_tiles_scalar.cpp) bit for bit.
#include <immintrin.h>

#include <algorithm>

// 256-bit vectors without VNNI keep the activations as 16-bit codes (quant_tiles.hpp): one
// vpmaddwd takes pairs of full codes, where the digits would take a vpmaddubsw and a vpmaddwd
// per digit.
#define QF_TILES_CODES (!QF_TILES_WIDE && !QF_TILES_VNNI)

#include "tensor/quant_tiles.hpp"

namespace qf::tensor::quant::detail {
namespace {

#if QF_TILES_WIDE
struct V {
  using I = __m512i;
  using F = __m512;
  static constexpr int rows = 16;  // rows per vector: a tile is one vector
  static I load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static I bytes(uint8_t v) { return _mm512_set1_epi8(static_cast<char>(v)); }
  static I and_(I a, I b) { return _mm512_and_si512(a, b); }
  static I or_(I a, I b) { return _mm512_or_si512(a, b); }
  static I srl16(I a, int n) { return _mm512_srli_epi16(a, static_cast<unsigned>(n)); }
  static I sll16(I a, int n) { return _mm512_slli_epi16(a, static_cast<unsigned>(n)); }
  static I broadcast(const int8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
  }
  static I zero() { return _mm512_setzero_si512(); }
  static I add32(I a, I b) { return _mm512_add_epi32(a, b); }
  static I add16(I a, I b) { return _mm512_add_epi16(a, b); }
  static I set32(int32_t v) { return _mm512_set1_epi32(v); }
  static I times255(I a) { return _mm512_sub_epi32(_mm512_slli_epi32(a, 8), a); }
#if QF_TILES_VNNI
  static I dot(I acc, I u, I s) { return _mm512_dpbusd_epi32(acc, u, s); }
#endif
  static I maddubs(I u, I s) { return _mm512_maddubs_epi16(u, s); }
  static I madd_ones(I a) { return _mm512_madd_epi16(a, _mm512_set1_epi16(1)); }
  // |q − 128| and s with its sign flipped where q − 128 is negative.
  static void centre(I q, I s, I& a, I& t) {
    const I c = _mm512_xor_si512(q, bytes(0x80));
    a = _mm512_abs_epi8(c);
    t = _mm512_mask_sub_epi8(s, _mm512_movepi8_mask(c), _mm512_setzero_si512(), s);
  }
  static F cvt(I a) { return _mm512_cvtepi32_ps(a); }
  static F setf(float v) { return _mm512_set1_ps(v); }
  static F zerof() { return _mm512_setzero_ps(); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  static F loadf(const float* p) { return _mm512_loadu_ps(p); }
  static F absf(F a) { return _mm512_abs_ps(a); }
  static F maxf(F a, F b) { return _mm512_max_ps(a, b); }
  static F minf(F a, F b) { return _mm512_min_ps(a, b); }
  static float reduce_max(F a) { return _mm512_reduce_max_ps(a); }
  template <FloatType T>
  static F load_floats(const uint8_t* p) {
    if constexpr (T == FloatType::f32) {
      return _mm512_loadu_ps(p);
    } else {
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      if constexpr (T == FloatType::bf16) return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
      else return _mm512_cvtph_ps(h);
    }
  }
  static void store(float* p, F v, size_t n) {
    if (n >= 16) _mm512_storeu_ps(p, v);
    else _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << n) - 1), v);
  }
  // The codes of r rounded to nearest even (the default rounding mode) as their two digits, at
  // hi and lo; returns their sum.
  static int32_t digits(F r, int8_t* hi, int8_t* lo) {
    const F c = _mm512_roundscale_ps(r, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const F h = _mm512_roundscale_ps(_mm512_div_ps(c, setf(255.0f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const I high = _mm512_cvtps_epi32(h), low = _mm512_cvtps_epi32(_mm512_sub_ps(c, _mm512_mul_ps(h, setf(255.0f))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm512_cvtepi32_epi8(high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm512_cvtepi32_epi8(low));
    return _mm512_reduce_add_epi32(_mm512_cvtps_epi32(c));
  }
};
#else
struct V {
  using I = __m256i;
  using F = __m256;
  static constexpr int rows = 8;  // a tile is two vectors, rows 0 to 7 and 8 to 15
  static I load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static I bytes(uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  static I and_(I a, I b) { return _mm256_and_si256(a, b); }
  static I or_(I a, I b) { return _mm256_or_si256(a, b); }
  static I srl16(I a, int n) { return _mm256_srli_epi16(a, n); }
  static I sll16(I a, int n) { return _mm256_slli_epi16(a, n); }
  static I broadcast(const int8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
  }
  static I zero() { return _mm256_setzero_si256(); }
  static I add32(I a, I b) { return _mm256_add_epi32(a, b); }
  static I add16(I a, I b) { return _mm256_add_epi16(a, b); }
  static I set32(int32_t v) { return _mm256_set1_epi32(v); }
  static I times255(I a) { return _mm256_sub_epi32(_mm256_slli_epi32(a, 8), a); }
#if QF_TILES_VNNI
  static I dot(I acc, I u, I s) { return _mm256_dpbusd_avx_epi32(acc, u, s); }
#endif
  static I maddubs(I u, I s) { return _mm256_maddubs_epi16(u, s); }
  static I madd_ones(I a) { return _mm256_madd_epi16(a, _mm256_set1_epi16(1)); }
  static void centre(I q, I s, I& a, I& t) {
    const I c = _mm256_xor_si256(q, bytes(0x80));
    a = _mm256_abs_epi8(c);
    t = _mm256_sign_epi8(s, c);  // zero where c is zero, which a makes harmless
  }
  static F cvt(I a) { return _mm256_cvtepi32_ps(a); }
  static F setf(float v) { return _mm256_set1_ps(v); }
  static F zerof() { return _mm256_setzero_ps(); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  static F loadf(const float* p) { return _mm256_loadu_ps(p); }
  static F absf(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  static F maxf(F a, F b) { return _mm256_max_ps(a, b); }
  static F minf(F a, F b) { return _mm256_min_ps(a, b); }
  static float reduce_max(F a) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
  }
  template <FloatType T>
  static F load_floats(const uint8_t* p) {
    if constexpr (T == FloatType::f32) {
      return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
    } else {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if constexpr (T == FloatType::bf16) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
      else return _mm256_cvtph_ps(h);
    }
  }
  static void store(float* p, F v, size_t n) {
    if (n >= 8) {
      _mm256_storeu_ps(p, v);
    } else {
      alignas(32) float tmp[8];
      _mm256_store_ps(tmp, v);
      for (size_t i = 0; i < n; ++i) p[i] = tmp[i];
    }
  }
#if QF_TILES_CODES
  // The even bytes (low) or the odd ones (high) of every 16-bit lane, as 16-bit integers: row
  // j's codes 0 and 2 or 1 and 3 in 32-bit lane j.
  static I even_bytes(I a) { return _mm256_and_si256(a, _mm256_set1_epi16(0xff)); }
  static I odd_bytes(I a) { return _mm256_srli_epi16(a, 8); }
  static I madd(I a, I b) { return _mm256_madd_epi16(a, b); }
  // Two 16-bit codes in every 32-bit lane.
  static I broadcast2(const int16_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
  }
  // The codes of r rounded to nearest even, as 16-bit integers at q; returns their sum.
  static int32_t codes(F r, int16_t* q) {
    const I n = _mm256_cvtps_epi32(_mm256_round_ps(r, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
    // Each four codes as 0, 2, 1, 3 (wide_order in quant_tiles.hpp).
    w = _mm_shufflehi_epi16(_mm_shufflelo_epi16(w, 0xd8), 0xd8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), w);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return _mm_cvtsi128_si32(s);
  }
#endif
  static void store_bytes(I v, int8_t* p) {
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi16(w, w));
  }
  static int32_t digits(F r, int8_t* hi, int8_t* lo) {
    const F c = _mm256_round_ps(r, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const F h = _mm256_round_ps(_mm256_div_ps(c, setf(255.0f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    store_bytes(_mm256_cvtps_epi32(h), hi);
    store_bytes(_mm256_cvtps_epi32(_mm256_sub_ps(c, _mm256_mul_ps(h, setf(255.0f)))), lo);
    const I n = _mm256_cvtps_epi32(c);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return _mm_cvtsi128_si32(s);
  }
};
#endif

using I = V::I;
using F = V::F;

// Chunk c of one block's codes for the rows of vector h of the tile (h · V::rows on).
template <int B>
inline I chunk(const uint8_t* codes, int c, int h) {
  constexpr int p = first_plane(B), p2 = second_plane(B);
  const int at = h * V::rows * 4;
  I q = V::load(codes + 64 * plane_unit(p, c) + at);
  if constexpr (p < 8) {
    const int shift = plane_shift(p, c);
    if (shift) q = V::srl16(q, shift);
    q = V::and_(q, V::bytes(static_cast<uint8_t>((1u << p) - 1)));
  }
  if constexpr (p2 > 0) {
    I r = V::load(codes + plane_bytes(p) + 64 * plane_unit(p2, c) + at);
    // The second plane's bits moved to bits p and up of each byte, the rest cleared.
    const int shift = plane_shift(p2, c) - p;
    r = shift > 0 ? V::srl16(r, shift) : shift < 0 ? V::sll16(r, -shift) : r;
    q = V::or_(q, V::and_(r, V::bytes(static_cast<uint8_t>(((1u << p2) - 1) << p))));
  }
  return q;
}

#if QF_TILES_CODES
// tile_tokens (below) over 16-bit activation codes, each four of a block held as codes 0, 2, 1, 3
// (quant_tiles.hpp). A chunk's 32 bytes (rows 0-7 of the vector, four codes each) split into
// its even bytes, row j's codes 0 and 2 as 16-bit integers in 32-bit lane j, and its odd ones,
// codes 1 and 3: vpmaddwd of the first against the token's codes 0 and 2 (broadcast to every
// 32-bit lane) and of the second against codes 1 and 3 add row j's four products to lane j, so
// one accumulator a token holds rows 0 to 7 in order. Every sum is exact: at most
// 64 · 255 · 32512 < 2³¹ in magnitude, whatever the order.
template <int B, FloatType T, int N, int P>
inline void tile_codes(const uint8_t* const* tile, size_t groups, int h, const int8_t* xq, const float* xd,
                       const float* xs, float* const* y, size_t ldy, const size_t* rows) {
  constexpr size_t block = tile_block_bytes(B, T), header = block_header(T);
  constexpr size_t fsize = T == FloatType::f32 ? 4 : 2;
  F acc[P][N];
  for (int p = 0; p < P; ++p)
    for (int n = 0; n < N; ++n) acc[p][n] = V::zerof();
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t* b[P];
    const uint8_t* codes[P];
    for (int p = 0; p < P; ++p) {
      b[p] = tile[p] + g * block;
      codes[p] = b[p] + header;
    }
    // Token n's codes at x + n·digit_row / 2.
    const auto* x = reinterpret_cast<const int16_t*>(xq + g * digit_block);
    const size_t v = g * value_block;
    I sum[P][N];
    for (int p = 0; p < P; ++p)
      for (int n = 0; n < N; ++n) sum[p][n] = V::zero();
#pragma GCC unroll 16
    for (int c = 0; c < 16; ++c) {
      I we[P], wo[P];
      for (int p = 0; p < P; ++p) {
        const I w = chunk<B>(codes[p], c, h);
        we[p] = V::even_bytes(w);
        wo[p] = V::odd_bytes(w);
      }
      for (int n = 0; n < N; ++n) {
        const int16_t* xn = x + n * (digit_row / 2) + 4 * c;
        const I be = V::broadcast2(xn), bo = V::broadcast2(xn + 2);
        for (int p = 0; p < P; ++p) {
          sum[p][n] = V::add32(sum[p][n], V::madd(we[p], be));
          sum[p][n] = V::add32(sum[p][n], V::madd(wo[p], bo));
          // One running sum in a register: left alone, the compiler reassociates the adds of a
          // whole block into a tree and keeps the products on the stack.
          __asm__("" : "+x"(sum[p][n]));
        }
      }
    }
    for (int p = 0; p < P; ++p) {
      const F scale = V::template load_floats<T>(b[p] + h * V::rows * fsize);
      const F bias = V::template load_floats<T>(b[p] + (tile_rows + h * V::rows) * fsize);
      for (int n = 0; n < N; ++n) {
        acc[p][n] = V::fma(V::cvt(sum[p][n]), V::mul(scale, V::setf(xd[v + n])), acc[p][n]);
        acc[p][n] = V::fma(bias, V::setf(xs[v + n]), acc[p][n]);
      }
    }
  }
  for (int p = 0; p < P; ++p)
    for (int n = 0; n < N; ++n) V::store(y[p] + n * ldy, acc[p][n], rows[p]);
}
#endif

// Rows h · V::rows on of P tiles against tokens [0, N) of the activations: per chunk, the dot
// products with the high and with the low digits, two chains per token (four for one token).
// Tile p's rows go to y[p] (y[p] + n·ldy for token n), rows[p] of them. Tiles taken together
// share the activations' broadcasts, and each token's digits serve them all; for one token
// they are as many streams from memory, which keeps more of them in flight than one would.
template <int B, FloatType T, int N, int P = 1>
inline void tile_tokens(const uint8_t* const* tile, size_t groups, int h, const int8_t* xq, const float* xd,
                        const float* xs, const int32_t* xn, float* const* y, size_t ldy, const size_t* rows) {
#if QF_TILES_CODES
  (void)xn;
  tile_codes<B, T, N, P>(tile, groups, h, xq, xd, xs, y, ldy, rows);
#else
  constexpr size_t block = tile_block_bytes(B, T), header = block_header(T);
  constexpr int S = N == 1 ? 2 : 1;  // chains per digit
  constexpr size_t fsize = T == FloatType::f32 ? 4 : 2;
  F acc[P][N];
  for (int p = 0; p < P; ++p)
    for (int n = 0; n < N; ++n) acc[p][n] = V::zerof();
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t* b[P];
    const uint8_t* codes[P];
    for (int p = 0; p < P; ++p) {
      b[p] = tile[p] + g * block;
      codes[p] = b[p] + header;
    }
    // Token n's high digits at hi + n·digit_row, its low ones 64 bytes on.
    const int8_t* hi = xq + g * digit_block;
    const int8_t* lo = hi + 64;
    const size_t v = g * value_block;
    constexpr size_t stride = digit_row;
    I high[S][P][N], low[S][P][N];
    for (int k = 0; k < S; ++k)
      for (int p = 0; p < P; ++p)
        for (int n = 0; n < N; ++n) high[k][p][n] = low[k][p][n] = V::zero();
#if QF_TILES_VNNI
#pragma GCC unroll 16
    for (int c = 0; c < 16; ++c) {
      I w[P];
      for (int p = 0; p < P; ++p) w[p] = chunk<B>(codes[p], c, h);
      for (int n = 0; n < N; ++n) {
        // Broadcasts loaded apart from the dot products: this core runs vpdpbusd with an
        // embedded broadcast at less than half the rate.
        const I bh = V::broadcast(hi + n * stride + 4 * c), bl = V::broadcast(lo + n * stride + 4 * c);
        for (int p = 0; p < P; ++p) {
          high[c % S][p][n] = V::dot(high[c % S][p][n], w[p], bh);
          low[c % S][p][n] = V::dot(low[c % S][p][n], w[p], bl);
        }
      }
    }
#else
    if constexpr (B == 8) {
#pragma GCC unroll 16
      for (int c = 0; c < 16; ++c) {
        for (int p = 0; p < P; ++p) {
          const I w = chunk<B>(codes[p], c, h);
          for (int n = 0; n < N; ++n) {
            I a, t;
            V::centre(w, V::broadcast(hi + n * stride + 4 * c), a, t);
            high[c % S][p][n] = V::add32(high[c % S][p][n], V::madd_ones(V::maddubs(a, t)));
            V::centre(w, V::broadcast(lo + n * stride + 4 * c), a, t);
            low[c % S][p][n] = V::add32(low[c % S][p][n], V::madd_ones(V::maddubs(a, t)));
          }
        }
      }
    } else {
      // Codes below 64: two chunks' pairs add up in 16 bits without saturating.
#pragma GCC unroll 8
      for (int c = 0; c < 16; c += 2) {
        const int k = (c / 2) % S;
        for (int p = 0; p < P; ++p) {
          const I w0 = chunk<B>(codes[p], c, h), w1 = chunk<B>(codes[p], c + 1, h);
          for (int n = 0; n < N; ++n) {
            const int8_t* ph = hi + n * stride + 4 * c;
            const int8_t* pl = lo + n * stride + 4 * c;
            high[k][p][n] = V::add32(high[k][p][n], V::madd_ones(V::add16(V::maddubs(w0, V::broadcast(ph)),
                                                                          V::maddubs(w1, V::broadcast(ph + 4)))));
            low[k][p][n] = V::add32(low[k][p][n], V::madd_ones(V::add16(V::maddubs(w0, V::broadcast(pl)),
                                                                        V::maddubs(w1, V::broadcast(pl + 4)))));
          }
        }
      }
    }
#endif
    for (int p = 0; p < P; ++p) {
      const F scale = V::template load_floats<T>(b[p] + h * V::rows * fsize);
      const F bias = V::template load_floats<T>(b[p] + (tile_rows + h * V::rows) * fsize);
      for (int n = 0; n < N; ++n) {
        I hs = high[0][p][n], ls = low[0][p][n];
        for (int k = 1; k < S; ++k) hs = V::add32(hs, high[k][p][n]), ls = V::add32(ls, low[k][p][n]);
        I sum = V::add32(V::times255(hs), ls);
#if !QF_TILES_VNNI
        // Σ (q − 128)·xq was summed: add 128·Σxq back.
        if constexpr (B == 8) sum = V::add32(sum, V::set32(128 * xn[v + n]));
#endif
        acc[p][n] = V::fma(V::cvt(sum), V::mul(scale, V::setf(xd[v + n])), acc[p][n]);
        acc[p][n] = V::fma(bias, V::setf(xs[v + n]), acc[p][n]);
      }
    }
  }
  (void)xn;
  for (int p = 0; p < P; ++p)
    for (int n = 0; n < N; ++n) V::store(y[p] + n * ldy, acc[p][n], rows[p]);
#endif
}

// Those of the tiles `pick` (count of them) that have rows from h · V::rows on: their codes,
// their rows from there and their first output, in order; returns how many.
template <int B, FloatType T>
int gather(const TileProduct& t, const size_t* pick, int count, int h, const uint8_t** tiles, size_t* live,
           size_t* at) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const size_t tile = pick[i];
    if (tile >= t.count) continue;
    const size_t rows = tile + 1 == t.count ? t.last_rows : tile_rows;
    if (static_cast<size_t>(h * V::rows) >= rows) continue;
    tiles[n] = t.tiles + tile * t.groups * tile_block_bytes(B, T);
    live[n] = rows - static_cast<size_t>(h * V::rows);
    at[n] = tile * tile_rows + static_cast<size_t>(h * V::rows);
    ++n;
  }
  return n;
}

// One token: the run is cut in `ways` parts and a pass takes a tile of each, so it reads that
// many streams from memory at once and the tiles share the activations' broadcasts. On 256-bit
// vectors the registers hold two.
template <int B, FloatType T>
void product_one(const TileProduct& t) {
  constexpr int ways = V::rows == 16 ? 4 : 2;
  const size_t part = (t.count + ways - 1) / ways;
  for (size_t i = 0; i < part; ++i) {
    size_t pick[ways];
    for (int w = 0; w < ways; ++w) pick[w] = i + static_cast<size_t>(w) * part;
    for (int h = 0; h * V::rows < static_cast<int>(tile_rows); ++h) {
      const uint8_t* tiles[ways];
      size_t live[ways], at[ways];
      const int n = gather<B, T>(t, pick, ways, h, tiles, live, at);
      float* ys[ways];
      for (int k = 0; k < n; ++k) ys[k] = t.y + at[k];
      switch (n) {
        case 1: tile_tokens<B, T, 1>(tiles, t.groups, h, t.xq, t.xd, t.xs, t.xn, ys, t.ldy, live); break;
        case 2: tile_tokens<B, T, 1, 2>(tiles, t.groups, h, t.xq, t.xd, t.xs, t.xn, ys, t.ldy, live); break;
        case 3:
          if constexpr (ways == 4) tile_tokens<B, T, 1, 3>(tiles, t.groups, h, t.xq, t.xd, t.xs, t.xn, ys, t.ldy, live);
          break;
        case 4:
          if constexpr (ways == 4) tile_tokens<B, T, 1, 4>(tiles, t.groups, h, t.xq, t.xd, t.xs, t.xn, ys, t.ldy, live);
          break;
        default: break;
      }
    }
  }
}

// Tokens [0, m) against P tiles (their rows h · V::rows on: live[p] of them, outputs from
// at[p]), `most` tokens a pass and the rest in one shorter pass.
template <int B, FloatType T, int P>
void token_passes(const TileProduct& t, const uint8_t* const* tiles, const size_t* live, const size_t* at, int h) {
  // The 16-bit codes' kernel keeps one running sum a token: over one tile it holds eight.
  constexpr int most = QF_TILES_CODES && P == 1 ? 8 : 4;
  for (size_t i = 0; i < t.m;) {
    const size_t left = t.m - i;
    // Row i: run i / 16, row i % 16 in it.
    const size_t run = (i / 16) * t.groups;
    const int8_t* xq = t.xq + run * digit_block + (i % 16) * digit_row;
    const float* xd = t.xd + run * value_block + i % 16;
    const float* xs = t.xs + run * value_block + i % 16;
    const int32_t* xn = t.xn + run * value_block + i % 16;
    float* ys[P];
    for (int p = 0; p < P; ++p) ys[p] = t.y + i * t.ldy + at[p];
    if (left >= static_cast<size_t>(most)) {
      tile_tokens<B, T, most, P>(tiles, t.groups, h, xq, xd, xs, xn, ys, t.ldy, live);
      i += most;
      continue;
    }
    // Fewer tokens than the pass computes: the tokens past m are padding rows of zeros, whose
    // outputs go to spare rows; the real ones are copied out after.
    const int n = left <= 2 ? static_cast<int>(left) : left <= 4 ? 4 : most;
    alignas(64) float spare[P][most][16];
    float* outs[P];
    size_t ld = t.ldy;
    for (int p = 0; p < P; ++p) outs[p] = static_cast<size_t>(n) == left ? ys[p] : &spare[p][0][0];
    if (static_cast<size_t>(n) != left) ld = 16;
    switch (n) {
      case 1: tile_tokens<B, T, 1, P>(tiles, t.groups, h, xq, xd, xs, xn, outs, ld, live); break;
      case 2: tile_tokens<B, T, 2, P>(tiles, t.groups, h, xq, xd, xs, xn, outs, ld, live); break;
      case 4:
        if constexpr (most > 4) {
          tile_tokens<B, T, 4, P>(tiles, t.groups, h, xq, xd, xs, xn, outs, ld, live);
          break;
        }
        [[fallthrough]];
      default: tile_tokens<B, T, most, P>(tiles, t.groups, h, xq, xd, xs, xn, outs, ld, live); break;
    }
    if (static_cast<size_t>(n) != left) {
      for (int p = 0; p < P; ++p) {
        const size_t width = std::min(live[p], static_cast<size_t>(V::rows));
        for (size_t r = 0; r < left; ++r)
          for (size_t c = 0; c < width; ++c) ys[p][r * t.ldy + c] = spare[p][r][c];
      }
    }
    i = t.m;
  }
}

// Several tokens: two tiles a pass (their codes serve four tokens, each token's activations
// both tiles), which halves what the activations cost a tile; on 256-bit vectors over the digits
// the registers hold one.
template <int B, FloatType T>
void product_for(const TileProduct& t) {
  if (t.m == 1) return product_one<B, T>(t);
#if QF_TILES_CODES
  // A run of 16 rows at a time over all the tiles: its activations (at most a few hundred KiB)
  // stay in the core's cache while the tiles go by, where all of them would stream from the
  // shared cache once per tile.
  if (t.m > 16) {
    for (size_t i = 0; i < t.m; i += 16) {
      TileProduct run = t;
      const size_t at = (i / 16) * t.groups;
      run.xq = t.xq + at * digit_block;
      run.xd = t.xd + at * value_block;
      run.xs = t.xs + at * value_block;
      run.xn = t.xn + at * value_block;
      run.m = std::min<size_t>(16, t.m - i);
      run.y = t.y + i * t.ldy;
      product_for<B, T>(run);
    }
    return;
  }
#endif
  constexpr int P = V::rows == 16 || QF_TILES_CODES ? 2 : 1;
  for (size_t first = 0; first < t.count; first += P) {
    size_t pick[P];
    for (int k = 0; k < P; ++k) pick[k] = first + static_cast<size_t>(k);
    for (int h = 0; h * V::rows < static_cast<int>(tile_rows); ++h) {
      const uint8_t* tiles[P];
      size_t live[P], at[P];
      const int n = gather<B, T>(t, pick, P, h, tiles, live, at);
      if constexpr (P == 2) {
        if (n == 2) token_passes<B, T, 2>(t, tiles, live, at, h);
      }
      if (n == 1) token_passes<B, T, 1>(t, tiles, live, at, h);
    }
  }
}

template <int B>
void product_for_bits(const TileProduct& t) {
  switch (t.type) {
    case FloatType::f32: product_for<B, FloatType::f32>(t); break;
    case FloatType::bf16: product_for<B, FloatType::bf16>(t); break;
    case FloatType::f16: product_for<B, FloatType::f16>(t); break;
  }
}

void product(const TileProduct& t) {
  switch (t.bits) {
    case 2: product_for_bits<2>(t); break;
    case 3: product_for_bits<3>(t); break;
    case 4: product_for_bits<4>(t); break;
    case 5: product_for_bits<5>(t); break;
    case 6: product_for_bits<6>(t); break;
    case 8: product_for_bits<8>(t); break;
    default: break;
  }
}

void quantize(const float* x, size_t cols, int8_t* q, float* d, float* s, int32_t* n) {
  constexpr int L = V::rows;  // floats per vector
  for (size_t g = 0; g < cols / 64; ++g) {
    const float* v = x + 64 * g;
    F top = V::zerof();
    // |x| first: a NaN there leaves the running maximum as it was, as fmax does.
    for (int k = 0; k < 64; k += L) top = V::maxf(V::absf(V::loadf(v + k)), top);
    const float most = V::reduce_max(top);
    const F inv = V::setf(most > 0 ? code_limit / most : 0.0f);
    int32_t sum = 0;
    for (int k = 0; k < 64; k += L) {
      const F r = V::minf(V::maxf(V::mul(V::loadf(v + k), inv), V::setf(-code_limit)), V::setf(code_limit));
#if QF_TILES_CODES
      sum += V::codes(r, reinterpret_cast<int16_t*>(q + g * digit_block) + k);
#else
      sum += V::digits(r, q + g * digit_block + k, q + g * digit_block + 64 + k);
#endif
    }
    const float scale = most / code_limit;
    d[g * value_block] = scale;
    n[g * value_block] = sum;
    s[g * value_block] = scale * static_cast<float>(sum);
  }
}

}  // namespace

const IntKernels QF_TILES_TABLE = {QF_TILES_NAME, QF_TILES_CODES != 0, &product, &quantize};

}  // namespace qf::tensor::quant::detail
