// Internal to the integer products over tiles (quant.hpp): the table each instruction-set
// variant provides (isa/quant_tiles_*.cpp; quant_tiles.cpp picks one) and the geometry of the
// tiled layout. Everything with code here has internal linkage, as in quant_kernels.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tensor/quant.hpp"
#include "tensor/quant_kernels.hpp"

namespace qf::tensor::quant::detail {

// Strides of the activations (quant.hpp): a block of 16 rows' digits, a row's digits in it, and
// a block of 16 rows' d, d·Σxq or Σxq.
inline constexpr size_t digit_block = 16 * 128, digit_row = 128, value_block = 16;

// A product over a run of whole tiles and activation rows, the activations at the first run of
// 16 rows. The kernel may read activation rows up to the next multiple of 8 past m (the runs
// are padded with zeros).
struct TileProduct {
  const uint8_t* tiles;
  size_t count;      // tiles
  size_t last_rows;  // real rows of the last tile, 1 to 16
  size_t groups;
  int bits;
  FloatType type;
  const int8_t* xq;   // digits, in runs of 16 rows
  const float* xd;    // d
  const float* xs;    // d·Σxq
  const int32_t* xn;  // Σxq
  size_t m;
  float* y;            // y[i · ldy + r] for row i of x, output r of the run
  size_t ldy;
};

struct IntKernels {
  const char* name;
  // How the kernels hold an activation block's 128 bytes: false, 64 high digits then 64 low;
  // true, the 64 codes as 16-bit integers, each four in the order 0, 2, 1, 3 (wide_order).
  bool wide_codes;
  void (*product)(const TileProduct& t);
  // One row of `cols` activations (a multiple of 64). Block g goes to q + g·digit_block (in the
  // form above) and to d, s and n at g·value_block.
  void (*quantize)(const float* x, size_t cols, int8_t* q, float* d, float* s, int32_t* n);
};

extern const IntKernels int_scalar_kernels;
extern const IntKernels int_avx2_kernels;
extern const IntKernels int_avx2_vnni_kernels;
extern const IntKernels int_avx512_kernels;
extern const IntKernels int_avx512_vnni_kernels;

namespace {

// The largest activation code; 255·127 + 127, so that both digits stay within ±127.
constexpr float code_limit = 32512.0f;

// Where the 16-bit form holds a block's code k: each four in the order 0, 2, 1, 3, so that the
// kernels broadcast codes 0 and 2 and codes 1 and 3 of a chunk as pairs. Its own inverse.
constexpr int wide_order(int k) { return (k & ~3) | ((k & 1) << 1) | ((k & 2) >> 1); }

// Rewrites one row's block of 128 bytes from digits to 16-bit codes (`wide`) or back; the
// codes are the same either way.
inline void convert_block(int8_t* p, bool wide) {
  int16_t codes[64];
  if (wide) {
    for (int k = 0; k < 64; ++k) codes[wide_order(k)] = static_cast<int16_t>(255 * p[k] + p[64 + k]);
    __builtin_memcpy(p, codes, sizeof codes);
    return;
  }
  int16_t held[64];
  __builtin_memcpy(held, p, sizeof held);
  for (int k = 0; k < 64; ++k) codes[k] = held[wide_order(k)];
  for (int k = 0; k < 64; ++k) {
    // The nearest multiple of 255 gives the high digit: never a tie, 255 being odd.
    const int high = (codes[k] + (codes[k] >= 0 ? 127 : -127)) / 255;
    p[k] = static_cast<int8_t>(high);
    p[64 + k] = static_cast<int8_t>(codes[k] - 255 * high);
  }
}

// Bit planes of a code width, widest first: 8; 6 = 4 + 2; 5 = 4 + 1; 4; 3 = 2 + 1; 2.
constexpr int first_plane(int bits) { return bits == 8 ? 8 : bits >= 4 ? 4 : 2; }
constexpr int second_plane(int bits) { return bits - first_plane(bits); }
// Bytes of one block's codes in a p-bit plane.
constexpr size_t plane_bytes(int p) { return 128 * static_cast<size_t>(p); }

constexpr size_t block_header(FloatType type) { return 2 * tile_rows * (type == FloatType::f32 ? 4 : 2); }
constexpr size_t tile_block_bytes(int bits, FloatType type) { return block_header(type) + plane_bytes(bits); }

// Where chunk c of a p-bit plane lives: unit c mod 2p, at bits (c div 2p) · p of each byte.
constexpr int plane_unit(int p, int c) { return c % (2 * p); }
constexpr int plane_shift(int p, int c) { return (c / (2 * p)) * p; }

// The code of row j, column k of a block's code area (the bytes after its header).
inline unsigned tile_code(const uint8_t* codes, int bits, int j, int k) {
  const int c = k / 4, i = 4 * j + k % 4;
  const int p = first_plane(bits), p2 = second_plane(bits);
  unsigned q = (codes[64 * plane_unit(p, c) + i] >> plane_shift(p, c)) & ((1u << p) - 1);
  if (p2 > 0) {
    const uint8_t* second = codes + plane_bytes(p);
    q |= ((second[64 * plane_unit(p2, c) + i] >> plane_shift(p2, c)) & ((1u << p2) - 1)) << p;
  }
  return q;
}

// Stores code q at row j, column k of a zeroed code area.
inline void put_tile_code(uint8_t* codes, int bits, int j, int k, unsigned q) {
  const int c = k / 4, i = 4 * j + k % 4;
  const int p = first_plane(bits), p2 = second_plane(bits);
  codes[64 * plane_unit(p, c) + i] |= static_cast<uint8_t>((q & ((1u << p) - 1)) << plane_shift(p, c));
  if (p2 > 0) {
    uint8_t* second = codes + plane_bytes(p);
    second[64 * plane_unit(p2, c) + i] |= static_cast<uint8_t>((q >> p) << plane_shift(p2, c));
  }
}

// Scale or bias j of a block, as f32.
inline float tile_float(const uint8_t* block, FloatType type, size_t index) {
  switch (type) {
    case FloatType::f32: return load_float<FloatType::f32>(block, index);
    case FloatType::bf16: return load_float<FloatType::bf16>(block, index);
    case FloatType::f16: return load_float<FloatType::f16>(block, index);
  }
  return 0;
}

}  // namespace
}  // namespace qf::tensor::quant::detail
