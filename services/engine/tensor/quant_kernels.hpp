// Internal to the quantization kernels: the table each instruction-set variant provides
// (isa/quant_scalar.cpp, quant_avx2.cpp, quant_avx512.cpp; quant.cpp picks one), and helpers
// every variant compiles for itself. Everything with code here has internal linkage, so no
// function built for one instruction set can be picked up by another translation unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tensor/cpu.hpp"
#include "tensor/quant.hpp"

namespace qf::tensor::quant::detail {

// A checked quantized matrix with its geometry worked out.
struct Packed {
  const uint8_t* bytes;  // row r starts at bytes + r * row_bytes
  const void* scales;    // rows × groups
  const void* biases;
  size_t rows, cols, groups, row_bytes;
  int bits;
  FloatType type;
};

// One decoding product y = x · wᵀ for up to four rows of x, computed for rows [n0, n1) of w.
struct Gemv {
  Packed w;
  const float* x;     // m × w.cols, each group of 64 in the kernel's element order
  const float* xsum;  // m × w.groups: the sum of each group of x
  float* y;           // m × w.rows
  size_t m;           // 1 to 4
};

inline constexpr size_t max_gemv_rows = 4;

// Element order of a group of 64 as a kernel consumes x and writes dequantized panels:
// position p holds element at[p] of the group.
struct Order {
  uint8_t at[64];
};

struct Kernels {
  Isa isa;
  // Per bits (index 0 to 8); null means the natural order.
  const Order* order[9];
  void (*gemv)(const Gemv& task, size_t n0, size_t n1);
  // Rows [r0, r1) of w as f32 in the kernel's order; row r goes to out + (r - r0) * ld.
  void (*dequant)(const Packed& w, size_t r0, size_t r1, float* out, size_t ld);
};

extern const Kernels scalar_kernels;
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;

// The table of the active instruction set (tensor/cpu.hpp).
const Kernels& active_kernels();

namespace {

inline float bits_to_float(uint32_t u) { return __builtin_bit_cast(float, u); }
inline uint32_t float_to_bits(float f) { return __builtin_bit_cast(uint32_t, f); }

inline float bf16_bits_to_float(uint16_t h) { return bits_to_float(uint32_t{h} << 16); }

inline float f16_bits_to_float(uint16_t h) {
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  const uint32_t mant = h & 0x3ffu;
  if (exp == 0) {
    // Zero or subnormal: mant · 2^-24, exact in f32.
    return bits_to_float(sign | float_to_bits(static_cast<float>(mant) * 0x1p-24f));
  }
  if (exp == 31) return bits_to_float(sign | 0x7f800000u | (mant << 13));
  return bits_to_float(sign | ((exp + 112) << 23) | (mant << 13));
}

// Element i of an array of T that need not be aligned (tensors in a mapped file may not be).
template <FloatType T>
inline float load_float(const void* base, size_t i) {
  if constexpr (T == FloatType::f32) {
    float v;
    __builtin_memcpy(&v, static_cast<const uint8_t*>(base) + 4 * i, 4);
    return v;
  } else {
    uint16_t h;
    __builtin_memcpy(&h, static_cast<const uint8_t*>(base) + 2 * i, 2);
    if constexpr (T == FloatType::bf16) return bf16_bits_to_float(h);
    else return f16_bits_to_float(h);
  }
}

// A pack is the unit of the layout: 32/bits codes in a word for 2, 4 and 8 bits, 4 codes in 3
// bytes for 6 bits, 8 codes in 3 or 5 bytes for 3 or 5 bits. A group of 64 is 8 · bits bytes.
constexpr int pack_codes(int bits) { return bits == 3 || bits == 5 ? 8 : bits == 6 ? 4 : 32 / bits; }
constexpr int pack_bytes(int bits) { return pack_codes(bits) * bits / 8; }
constexpr size_t group_bytes(int bits) { return 8 * static_cast<size_t>(bits); }

// The 64 codes of one group, in natural order.
template <int B>
inline void unpack_group(const uint8_t* p, uint8_t* q) {
  constexpr int per = pack_codes(B);
  constexpr int nbytes = pack_bytes(B);
  constexpr uint64_t mask = (uint64_t{1} << B) - 1;
  for (int k = 0; k < 64 / per; ++k) {
    uint64_t v = 0;
    for (int i = 0; i < nbytes; ++i) v |= uint64_t{p[k * nbytes + i]} << (8 * i);
    for (int e = 0; e < per; ++e) q[k * per + e] = static_cast<uint8_t>((v >> (e * B)) & mask);
  }
}

// Calls F::template gemv<B, T, M> / F::template dequant<B, T> for the task's bits, type and rows.
template <class F, int B, FloatType T>
void gemv_for_rows(const Gemv& t, size_t n0, size_t n1) {
  switch (t.m) {
    case 1: F::template gemv<B, T, 1>(t, n0, n1); break;
    case 2: F::template gemv<B, T, 2>(t, n0, n1); break;
    case 3: F::template gemv<B, T, 3>(t, n0, n1); break;
    case 4: F::template gemv<B, T, 4>(t, n0, n1); break;
    default: break;
  }
}

template <class F, int B>
void gemv_for_type(const Gemv& t, size_t n0, size_t n1) {
  switch (t.w.type) {
    case FloatType::f32: gemv_for_rows<F, B, FloatType::f32>(t, n0, n1); break;
    case FloatType::bf16: gemv_for_rows<F, B, FloatType::bf16>(t, n0, n1); break;
    case FloatType::f16: gemv_for_rows<F, B, FloatType::f16>(t, n0, n1); break;
  }
}

template <class F>
void gemv_any(const Gemv& t, size_t n0, size_t n1) {
  switch (t.w.bits) {
    case 2: gemv_for_type<F, 2>(t, n0, n1); break;
    case 3: gemv_for_type<F, 3>(t, n0, n1); break;
    case 4: gemv_for_type<F, 4>(t, n0, n1); break;
    case 5: gemv_for_type<F, 5>(t, n0, n1); break;
    case 6: gemv_for_type<F, 6>(t, n0, n1); break;
    case 8: gemv_for_type<F, 8>(t, n0, n1); break;
    default: break;
  }
}

template <class F, int B>
void dequant_for_type(const Packed& w, size_t r0, size_t r1, float* out, size_t ld) {
  switch (w.type) {
    case FloatType::f32: F::template dequant<B, FloatType::f32>(w, r0, r1, out, ld); break;
    case FloatType::bf16: F::template dequant<B, FloatType::bf16>(w, r0, r1, out, ld); break;
    case FloatType::f16: F::template dequant<B, FloatType::f16>(w, r0, r1, out, ld); break;
  }
}

template <class F>
void dequant_any(const Packed& w, size_t r0, size_t r1, float* out, size_t ld) {
  switch (w.bits) {
    case 2: dequant_for_type<F, 2>(w, r0, r1, out, ld); break;
    case 3: dequant_for_type<F, 3>(w, r0, r1, out, ld); break;
    case 4: dequant_for_type<F, 4>(w, r0, r1, out, ld); break;
    case 5: dequant_for_type<F, 5>(w, r0, r1, out, ld); break;
    case 6: dequant_for_type<F, 6>(w, r0, r1, out, ld); break;
    case 8: dequant_for_type<F, 8>(w, r0, r1, out, ld); break;
    default: break;
  }
}

}  // namespace
}  // namespace qf::tensor::quant::detail
