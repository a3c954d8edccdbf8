// Affine quantization in groups of 64: packing, quantize/dequantize, quantized matrix
// products and embedding rows, laid out as the GPU array framework's own files lay them out.
//
// A quantized matrix W of shape (rows, cols) = (out, in) is three arrays:
//   - the packed codes, u32 words of shape (rows, cols · bits / 32). Within a row the codes
//     form one little-endian bit stream: code k sits at bits [k·bits, (k+1)·bits). For 2, 4
//     and 8 bits that is element k of a word at bit k·bits; 6 bits pack 4 codes into 3 bytes,
//     3 and 5 bits 8 codes into 3 and 5 bytes;
//   - the scales and the biases, one per group of 64 inputs, shape (rows, cols / 64), stored as
//     f32, bf16 or f16;
// and element (r, c) is w = scale · q + bias for its group.
//
// Every function works over caller-owned memory (weights usually stay in a mapped file) and
// checks its arguments; nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillfen/base/error.hpp"

namespace qf::tensor::quant {

using quillfen::Result;
using quillfen::Status;

inline constexpr size_t group_size = 64;

// Storage type of plain weights, scales and biases.
enum class FloatType : uint8_t { f32, bf16, f16 };

size_t float_size(FloatType type);
std::string_view float_type_name(FloatType type);

// Conversions with round-to-nearest-even; NaN stays NaN (made quiet), infinities stay.
uint16_t to_bf16(float f);
float from_bf16(uint16_t h);
uint16_t to_f16(float f);
float from_f16(uint16_t h);

// 2, 3, 4, 5, 6 and 8 bits.
bool supported_bits(int bits);

// u32 words of one packed row of `cols` codes (cols · bits / 32).
size_t packed_width(size_t cols, int bits);

// A quantized matrix over memory owned elsewhere. None of its arrays needs to be aligned.
struct QMatrix {
  const uint32_t* words = nullptr;  // rows × packed_width(cols, bits)
  const void* scales = nullptr;     // rows × cols / 64, in `type`
  const void* biases = nullptr;     // rows × cols / 64, in `type`
  FloatType type = FloatType::f32;
  size_t rows = 0;  // out
  size_t cols = 0;  // in, a multiple of 64
  int bits = 0;
};

// Checks bits, the group multiple and that every array is present.
Status check(const QMatrix& w);

// Packs n codes (each below 2^bits; n a multiple of 32) into n · bits / 32 words.
Status pack(const uint8_t* codes, size_t n, int bits, uint32_t* words);
// The inverse: n codes out of n · bits / 32 words.
Status unpack(const uint32_t* words, size_t n, int bits, uint8_t* codes);

// Quantizes the row-major (rows, cols) matrix `w` stored in `type` (no alignment needed). Writes the packed words and
// one scale and bias per group, stored in `type` as well:
//   n_bins = 2^bits − 1; per group w_min, w_max; mask = |w_min| > |w_max|;
//   scale = max((w_max − w_min) / n_bins, 1e-7), negated unless mask; edge = mask ? w_min : w_max;
//   q0 = rint(edge / scale); if q0 ≠ 0 then scale = edge / q0, bias = edge, else bias = 0;
//   q = clamp(rint((w − bias) / scale), 0, n_bins), ties to even, with the unrounded scale.
// A non-finite weight gives an unspecified code (never undefined behaviour).
Status quantize(const void* w, FloatType type, size_t rows, size_t cols, int bits,
                uint32_t* words, void* scales, void* biases);

// Writes all of w as f32, row-major (rows, cols): fma(scale, q, bias).
Status dequantize(const QMatrix& w, float* out);

// y = x · wᵀ: x is (m, w.cols) and y (m, w.rows), both row-major f32 and not overlapping.
// Up to four input rows run a fused GEMV straight off the packed words (rows spread over the
// pool); more rows dequantize panels of w into per-thread scratch and use the dense GEMM.
Status matmul(const float* x, size_t m, const QMatrix& w, float* y);

// Looks rows of an embedding table up: out row i (w.cols floats) is row ids[i] of w,
// dequantized. Every id must lie in [0, w.rows).
Status embed(const QMatrix& w, const int32_t* ids, size_t n, float* out);

// The kernel variants, chosen at run time by CPU feature (the best one available unless a
// test forces another).
enum class Kernel : uint8_t { scalar, avx2, avx512 };

std::string_view kernel_name(Kernel kernel);
bool available(Kernel kernel);
// Makes `kernel` the one every call uses; an error when this CPU lacks it.
Status use_kernel(Kernel kernel);
// Back to the best kernel this CPU has.
void use_best_kernel();
Kernel current_kernel();

}  // namespace qf::tensor::quant
