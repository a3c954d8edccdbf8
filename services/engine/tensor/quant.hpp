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
// checks its arguments; nothing is thrown but std::bad_alloc. The kernels follow the active
// instruction set (tensor/cpu.hpp), which QF_TENSOR_ISA lowers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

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

// ---- tiles and the integer products ----
//
// For the fast products (tensor/cpu.hpp: Products::fast) at the avx2 and avx512 levels
// (tiled_products, below) a matrix is repacked once into tiles of 16 rows. A tile holds one block
// per group of 64 columns: the 16 rows' scales, then their biases (both in the matrix's float
// type), then the 16 × 64 codes as 16 chunks of 64 bytes, chunk c holding columns 4c to 4c + 3 with
// byte 4j + i for row j, column 4c + i. The codes are stored in bit planes of 8, 4, 2 or 1 bits,
// widest first (8; 6 = 4 + 2; 5 = 4 + 1; 4; 3 = 2 + 1; 2), a code being the first plane's bits with
// the next plane's above them. A p-bit plane is 2p units of 64 bytes: byte i of unit u holds, at
// bits [k·p, (k + 1)·p), the bits of byte i of chunk u + 2p·k. A tiled matrix takes the bytes of
// the stored one, plus the rows that pad its last tile.
//
// Activations are quantized per row in blocks of 64 to codes xq = round(x / d), d = max|x| / 32512,
// kept beside d and d·Σxq per block, for the VNNI and the 512-bit kernels as two signed bytes
// each, xq = 255·hi + lo with hi and lo in [−127, 127] (the dot products run on the byte
// instructions twice, Σ q·hi and Σ q·lo), for the 256-bit kernels without VNNI as 16-bit
// integers (one vpmaddwd takes pairs of whole codes). The codes are the same in either form and
// carry 16 bits, so the products stay within about 1e-4 of the f32 ones.
// Output r of a row is then, over the groups in order, with S = 255·Σ q·hi + Σ q·lo exact:
// acc ← fma(S, s·d, acc), acc ← fma(b, d·Σxq, acc) (s and b the row's scale and bias), so
// every instruction set gives the same bits.

inline constexpr size_t tile_rows = 16;

class Tiles {
 public:
  // Repacks w (checked as `check` does). Spreads the work over the pool.
  static Result<Tiles> make(const QMatrix& w);

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  size_t groups() const { return cols_ / group_size; }
  int bits() const { return bits_; }
  FloatType type() const { return type_; }
  size_t tiles() const { return (rows_ + tile_rows - 1) / tile_rows; }
  size_t block_bytes() const;  // one group of one tile
  size_t bytes() const { return tiles() * groups() * block_bytes(); }
  const uint8_t* data() const { return data_.get(); }

 private:
  std::shared_ptr<const uint8_t[]> data_;
  size_t rows_ = 0, cols_ = 0;
  int bits_ = 0;
  FloatType type_ = FloatType::f32;
};

// Rows of activations quantized for the integer products, laid out for the kernels: rows in
// runs of 16 (the last padded with zeros), each run block by block, a block holding its 16
// rows' 128 bytes in turn (2 KiB): 64 high digits then 64 low digits, or the 64 codes as 16-bit
// integers, each four as codes 0, 2, 1, 3 (`wide_codes`, the form the kernels active at `shape`
// take), with d, d·Σxq and Σxq likewise in runs of 16 rows, block by block. A product under
// kernels of the other form reads a converted copy.
class Activations {
 public:
  // Quantizes the row-major (m, cols) x, cols a multiple of 64; many rows go over the pool.
  Status quantize(const float* x, size_t m, size_t cols);
  // The same in two parts, for callers that spread the rows themselves (the pieces of a run of
  // stages, which may not use the pool): the shape first, then each row i from its cols values.
  Status shape(size_t m, size_t cols);
  void quantize_row(const float* x, size_t i);

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  size_t blocks() const { return cols_ / group_size; }
  bool wide_codes() const { return wide_; }

  // The same codes in the other form.
  Activations converted() const;

  // Code k of row i, and d, d·Σxq and Σxq of block g of row i.
  int32_t code(size_t i, size_t k) const;
  float scale(size_t i, size_t g) const { return scales_[at(i, g)]; }
  float sum(size_t i, size_t g) const { return sums_[at(i, g)]; }
  int32_t code_sum(size_t i, size_t g) const { return code_sums_[at(i, g)]; }

  // The arrays as the kernels read them (the 128 bytes of a row's block in either form).
  const int8_t* digits() const { return digits_.data(); }
  const float* scales() const { return scales_.data(); }
  const float* sums() const { return sums_.data(); }
  const int32_t* code_sums() const { return code_sums_.data(); }

 private:
  size_t at(size_t i, size_t g) const { return ((i / 16) * blocks() + g) * 16 + i % 16; }

  size_t rows_ = 0, cols_ = 0;
  bool wide_ = false;
  std::vector<int8_t> digits_;
  std::vector<float> scales_, sums_;
  std::vector<int32_t> code_sums_;
};

// Rows [r0, r1) of y = x · wᵀ for rows [x0, x1) of x, on the calling thread: y row i gets
// outputs r0 to r1 at y + (i - x0) · ldy + (r - r0). r0 must be a multiple of tile_rows and r1
// one too or w.rows(); x0 a multiple of 16 (a run of rows). The pieces of a product can so be spread over the
// pool by the caller, several products in one loop.
Status product(const Tiles& w, const Activations& x, size_t x0, size_t x1, size_t r0, size_t r1, float* y,
               size_t ldy);

// Pieces of a pass of products over the pool: rows [r0, r1) of matrix `part` for activation
// rows [x0, x1).
struct Piece {
  size_t part, r0, r1, x0, x1;
};

// One matrix of a pass (or several taken row by row together): its rows, the bytes one row of
// weights takes, and whether the rows are tiles.
struct PassMatrix {
  size_t rows, row_bytes;
  bool tiled;
};

// Splits a pass over m rows of activations into pieces: at least 64 KiB of weights and about
// `per_thread` pieces per pool thread over the whole pass, so that each thread streams long
// runs of rows; whole tiles of tiled matrices. The activation rows are split as well, in runs
// of 16, only when the rows alone would leave threads without work (the weights of a piece are
// then read once per run).
std::vector<Piece> split_pass(const std::vector<PassMatrix>& pass, size_t m, size_t per_thread = 4);

// y = x · wᵀ (m rows of f32 x quantized first), all of it spread over the pool.
Status matmul(const Activations& x, const Tiles& w, float* y);
Status matmul(const float* x, size_t m, const Tiles& w, float* y);

// The tiled counterparts of dequantize and embed; the same values as from the stored matrix.
Status dequantize(const Tiles& w, float* out);
Status embed(const Tiles& w, const int32_t* ids, size_t n, float* out);

// Whether the fast products run over tiles: in the fast mode (cpu.hpp) at the avx2 or avx512
// level. At the scalar level the tiles' integer kernel is slower than the exact products, so
// the fast mode takes the exact ones there; the tiles themselves work at every level.
bool tiled_products();

// The name of the integer kernels the active instruction set and extensions select:
// "scalar", "avx2", "avx2-vnni", "avx512", "avx512-vnni".
std::string_view integer_kernels();

}  // namespace qf::tensor::quant
