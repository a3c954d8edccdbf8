// Tiles, activations and the integer products (quant.hpp): repacking, argument checks, the
// choice of variant and the spread of a product over the pool.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor/memory.hpp"
#include "tensor/parallel.hpp"
#include "tensor/quant_tiles.hpp"

namespace qf::tensor::quant {

using quillfen::ErrorKind;
using quillfen::fail;

namespace {

using detail::IntKernels;

// Looks up the active instruction set and its VNNI flag on every call, so two calls can return
// different tables if the setting changes between them. Code that keeps activations must therefore
// remember which form they were written in (wide_) and compare it with the current table's
// wide_codes.
const IntKernels& int_kernels() {
  const bool vnni = active_extensions().vnni;
  switch (active_isa()) {
    case Isa::avx512: return vnni ? detail::int_avx512_vnni_kernels : detail::int_avx512_kernels;
    case Isa::avx2: return vnni ? detail::int_avx2_vnni_kernels : detail::int_avx2_kernels;
    case Isa::scalar: break;
  }
  return detail::int_scalar_kernels;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Tiles [t0, t1) of `out` from the stored matrix, each stored row read once from start to end
// while its tile (a few tens of KiB) stays in cache.
void repack(const QMatrix& w, size_t t0, size_t t1, uint8_t* out) {
  // A block is 16 scales, 16 biases, then the codes. With 4-bit codes and f32 floats that is 64 +
  // 64 + 512 = 640 bytes for 64 columns of 16 rows.
  const size_t groups = w.cols / group_size, block = detail::tile_block_bytes(w.bits, w.type);
  const size_t header = detail::block_header(w.type), fsize = float_size(w.type);
  const size_t row_bytes = packed_width(w.cols, w.bits) * 4, group_bytes = 8 * static_cast<size_t>(w.bits);
  const auto* words = reinterpret_cast<const uint8_t*>(w.words);
  const auto* scales = static_cast<const uint8_t*>(w.scales);
  const auto* biases = static_cast<const uint8_t*>(w.biases);
  uint8_t codes[group_size];
  for (size_t t = t0; t < t1; ++t) {
    // The last tile may be short. Its missing rows stay zero in scale, bias and codes, so they
    // decode to 0.
    const size_t rows = std::min(tile_rows, w.rows - t * tile_rows);
    uint8_t* tile = out + t * groups * block;
    // Whole rows of 8-bit codes write every byte; planes are OR-ed into zeros.
    if (rows < tile_rows || w.bits != 8) std::memset(tile, 0, groups * block);
    for (size_t j = 0; j < rows; ++j) {
      const size_t r = t * tile_rows + j;
      const uint8_t* src = words + r * row_bytes;
      for (size_t g = 0; g < groups; ++g) {
        uint8_t* b = tile + g * block;
        uint8_t* c = b + header;
        std::memcpy(b + j * fsize, scales + (r * groups + g) * fsize, fsize);
        std::memcpy(b + (tile_rows + j) * fsize, biases + (r * groups + g) * fsize, fsize);
        if (w.bits == 8) {
          // An 8-bit plane holds four columns of all 16 rows in each 64-byte unit, so columns k to
          // k + 3 of row j start at 64 · (k / 4) + 4 · j, which is 16 · k + 4 · j. Row 2, column 4
          // lands at byte 72, where tile_code looks for it.
          for (size_t k = 0; k < group_size; k += 4) std::memcpy(c + 16 * k + 4 * j, src + g * group_bytes + k, 4);
          continue;
        }
        // Cannot fail: the width and the group were checked.
        (void)unpack(reinterpret_cast<const uint32_t*>(src + g * group_bytes), group_size, w.bits, codes);
        // put_tile_code ORs each code into bytes shared with other columns, so it relies on the
        // memset above and must run once per code.
        for (size_t k = 0; k < group_size; ++k)
          detail::put_tile_code(c, w.bits, static_cast<int>(j), static_cast<int>(k), codes[k]);
      }
    }
  }
}

// Row r of w in f32, as dequantize writes it: fma(scale, code, bias).
void tile_row(const Tiles& w, size_t r, float* out) {
  const size_t groups = w.groups(), block = w.block_bytes(), header = detail::block_header(w.type());
  // Row 35 is row 3 of tile 2. Its scale is float 3 of each block and its bias is float 16 + 3.
  const size_t t = r / tile_rows;
  const int j = static_cast<int>(r % tile_rows);
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t* b = w.data() + (t * groups + g) * block;
    const float s = detail::tile_float(b, w.type(), static_cast<size_t>(j));
    const float bias = detail::tile_float(b, w.type(), tile_rows + static_cast<size_t>(j));
    for (int k = 0; k < static_cast<int>(group_size); ++k) {
      const auto q = static_cast<float>(detail::tile_code(b + header, w.bits(), j, k));
      out[g * group_size + static_cast<size_t>(k)] = std::fma(s, q, bias);
    }
  }
}

Status check_product(const Tiles& w, const Activations& x) {
  if (x.cols() != w.cols()) {
    return fail(ErrorKind::argument, "activations of width {} for a product of width {}", x.cols(), w.cols());
  }
  return {};
}

}  // namespace

// ---- tiles ----

size_t Tiles::block_bytes() const { return detail::tile_block_bytes(bits_, type_); }

// Nothing is allocated until check accepts the matrix. An empty one returns with its shape, width
// and type set but without data.
Result<Tiles> Tiles::make(const QMatrix& w) {
  QF_CHECK(check(w));
  Tiles out;
  out.rows_ = w.rows;
  out.cols_ = w.cols;
  out.bits_ = w.bits;
  out.type_ = w.type;
  if (out.bytes() == 0) return out;
  std::shared_ptr<Storage> storage = allocate(out.bytes());
  auto* bytes = reinterpret_cast<uint8_t*>(storage->data());
  // Large pages where the system allows them; the stored arrays read in at once (faults one page
  // at a time cost more than the repacking).
  fault_in_large(bytes, out.bytes(), false);
  populate(w.words, packed_width(w.cols, w.bits) * 4 * w.rows, false);
  populate(w.scales, out.groups() * w.rows * float_size(w.type), false);
  populate(w.biases, out.groups() * w.rows * float_size(w.type), false);
  // The grain below is about 256 KiB of output and at least one tile: 4096 columns of 4-bit codes
  // with f32 floats make tiles of 64 · 640 = 40960 bytes, so 6 tiles per chunk. Chunks write
  // disjoint tiles and need no locking.
  const size_t tile_bytes = out.groups() * out.block_bytes();
  parallel_for(out.tiles(), std::max<size_t>(1, (256 * 1024) / tile_bytes),
               [&](size_t t0, size_t t1) { repack(w, t0, t1, bytes); });
  // Shares ownership with the storage while pointing at its bytes, so the allocation lives as long
  // as a copy of data_ does.
  out.data_ = std::shared_ptr<const uint8_t[]>(storage, bytes);
  return out;
}

// ---- activations ----

Status Activations::quantize(const float* x, size_t m, size_t cols) {
  // Tested before shape changes anything. A width that is not a multiple of the group is left for
  // shape to report, and null is accepted when there are no values to read.
  if (cols % group_size == 0 && m > 0 && cols > 0 && x == nullptr)
    return fail(ErrorKind::argument, "activations without their values");
  QF_CHECK(shape(m, cols));
  // Must precede the grain, which divides by cols.
  if (cols == 0) return {};
  // About 16384 values per chunk, at least one row: 4096 columns give 4 rows. Rows of one run of
  // 16 may go to different threads, since each writes only its own slots.
  parallel_for(m, std::max<size_t>(1, 16384 / cols), [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) quantize_row(x + r * cols, r);
  });
  return {};
}

Status Activations::shape(size_t m, size_t cols) {
  if (cols % group_size != 0) {
    return fail(ErrorKind::argument, "width {} is not a multiple of the group size {}", cols, group_size);
  }
  size_t elements = 0;
  // Two bytes per activation, with rows padded to a multiple of 16: 20 rows of 128 columns take 32
  // · 256 = 8192 bytes, which is 2 runs of 2 blocks of 2048. Failing here leaves the old contents
  // as they were.
  if (__builtin_mul_overflow(round_up(m, 16), 2 * cols, &elements)) {
    return fail(ErrorKind::argument, "{} rows of {} activations are too many", m, cols);
  }
  const size_t groups = cols / group_size, values = round_up(m, 16) * groups;
  // Only the padding rows need zeros, and only when the shape changes: the kernels write every
  // real row's values and nothing else.
  const bool same = rows_ == m && cols_ == cols && !digits_.empty();
  rows_ = m;
  cols_ = cols;
  // Fixes the form that quantize_row must deliver for each row until the next call of shape.
  wide_ = int_kernels().wide_codes;
  // resize keeps old bytes, so what was a real row under another shape can now lie in the padding;
  // hence the clearing below.
  digits_.resize(elements);
  scales_.resize(values);
  sums_.resize(values);
  code_sums_.resize(values);
  // For 20 rows this clears rows 20 to 31; with an unchanged shape the loop is empty. Zero bytes
  // mean code 0 in both the digit and the 16-bit form, so the padding suits either kind of kernel.
  for (size_t r = same ? round_up(m, 16) : m; r < round_up(m, 16); ++r) {
    for (size_t g = 0; g < groups; ++g) {
      std::memset(digits_.data() + ((r / 16) * groups + g) * detail::digit_block + (r % 16) * detail::digit_row, 0,
                  detail::digit_row);
      scales_[at(r, g)] = sums_[at(r, g)] = 0.0f;
      code_sums_[at(r, g)] = 0;
    }
  }
  return {};
}

// Needs shape to have been called with more than i rows and with the width of x. Different rows
// can be done at the same time.
void Activations::quantize_row(const float* x, size_t i) {
  const size_t run = (i / 16) * blocks();
  const IntKernels& k = int_kernels();
  // The 16 rows of a run are interleaved block by block. With 2 blocks per row, row 18 starts at 2
  // · 2048 + 2 · 128 = 4352, and its next block is digit_block further on.
  int8_t* q = digits_.data() + run * detail::digit_block + (i % 16) * detail::digit_row;
  k.quantize(x, cols_, q, scales_.data() + at(i, 0), sums_.data() + at(i, 0), code_sums_.data() + at(i, 0));
  // Kernels changed since `shape`: the row in the form the others are in.
  if (k.wide_codes != wide_)
    for (size_t g = 0; g < blocks(); ++g) detail::convert_block(q + g * detail::digit_block, wide_);
}

// Only the digits are rewritten. Scales and sums describe the codes, which do not change with the
// form, so the copied ones still hold.
Activations Activations::converted() const {
  Activations out = *this;
  out.wide_ = !wide_;
  for (size_t b = 0; b < digits_.size(); b += detail::digit_row) detail::convert_block(out.digits_.data() + b, out.wide_);
  return out;
}

int32_t Activations::code(size_t i, size_t k) const {
  // Column 70 is entry 6 of block 1. In digit form a high digit of 2 and a low digit of -3 give
  // 255 · 2 - 3 = 507.
  const int8_t* p = digits_.data() + ((i / 16) * blocks() + k / group_size) * detail::digit_block +
                    (i % 16) * detail::digit_row;
  if (wide_) {
    int16_t v;
    // Copied out because the bytes are stored as int8_t. Entry 5 of a block sits at wide_order(5)
    // = 6, so at bytes 12 and 13.
    std::memcpy(&v, p + 2 * detail::wide_order(static_cast<int>(k % group_size)), 2);
    return v;
  }
  return 255 * p[k % group_size] + p[64 + k % group_size];
}

// ---- products ----

Status product(const Tiles& w, const Activations& x, size_t x0, size_t x1, size_t r0, size_t r1, float* y,
               size_t ldy) {
  QF_CHECK(check_product(w, x));
  // Pointers below are found by whole runs of 16 activation rows and whole tiles, so both starts
  // must lie on such a boundary. r1 may fall inside a tile only at the end of the matrix; x1 may
  // be any row, since m carries the exact count.
  if (x0 % 16 != 0 || x0 > x1 || x1 > x.rows() || r0 % tile_rows != 0 || r0 > r1 || r1 > w.rows() ||
      (r1 % tile_rows != 0 && r1 != w.rows())) {
    return fail(ErrorKind::argument, "rows {} to {} of x and {} to {} of w do not make a piece of a {} by {} product",
                x0, x1, r0, r1, x.rows(), w.rows());
  }
  // An empty piece succeeds even without an output, and the tile count below can then rely on at
  // least one row.
  if (x0 == x1 || r0 == r1) return {};
  if (y == nullptr || ldy < r1 - r0) return fail(ErrorKind::argument, "a piece of a product without room for it");
  const IntKernels& k = int_kernels();
  if (k.wide_codes != x.wide_codes()) {
    // The kernels read one form only. The copy takes in all of x and must outlive the inner call,
    // which reads its digits through raw pointers.
    const Activations same = x.converted();
    return product(w, same, x0, x1, r0, r1, y, ldy);
  }
  const size_t groups = w.groups();
  detail::TileProduct t;
  t.tiles = w.data() + (r0 / tile_rows) * groups * w.block_bytes();
  // Rows 32 to 70 of a 70-row matrix are 38 rows: (38 + 15) / 16 = 3 tiles, the last with 38 - 32
  // = 6 real rows.
  t.count = (r1 - r0 + tile_rows - 1) / tile_rows;
  t.last_rows = r1 - r0 - (t.count - 1) * tile_rows;
  t.groups = groups;
  t.bits = w.bits();
  t.type = w.type();
  t.xq = x.digits() + (x0 / 16) * groups * detail::digit_block;
  t.xd = x.scales() + (x0 / 16) * groups * detail::value_block;
  t.xs = x.sums() + (x0 / 16) * groups * detail::value_block;
  t.xn = x.code_sums() + (x0 / 16) * groups * detail::value_block;
  t.m = x1 - x0;
  // Already the corner of the piece: unlike the inputs, y is not moved on by x0 or r0 here.
  t.y = y;
  t.ldy = ldy;
  k.product(t);
  return {};
}

// Cuts each matrix by rows into pieces of similar byte size and, if that yields too few for the
// pool, cuts the activation rows too. Matrices without rows add no piece.
std::vector<Piece> split_pass(const std::vector<PassMatrix>& pass, size_t m, size_t per_thread) {
  const size_t threads = static_cast<size_t>(std::max(1, tensor::threads()));
  size_t total = 0;
  for (const PassMatrix& p : pass) total += p.rows * p.row_bytes;
  // A 64 MiB pass on 8 threads with 4 pieces per thread aims at 2 MiB each; small passes stop at
  // 64 KiB, so that pieces are not too slight to hand out.
  const size_t target = std::max<size_t>(64 * 1024, total / (std::max<size_t>(1, per_thread) * threads));
  std::vector<Piece> out;
  for (size_t j = 0; j < pass.size(); ++j) {
    size_t step = std::max<size_t>(1, target / std::max<size_t>(1, pass[j].row_bytes));
    // product accepts only whole tiles. Rows of 2560 bytes against a 64 KiB target give a step of
    // 25, raised to 32.
    if (pass[j].tiled) step = round_up(step, tile_rows);
    for (size_t r0 = 0; r0 < pass[j].rows; r0 += step) out.push_back({j, r0, std::min(pass[j].rows, r0 + step), 0, m});
  }
  const bool tiled = std::all_of(pass.begin(), pass.end(), [](const PassMatrix& p) { return p.tiled; });
  const size_t runs = (m + 15) / 16;
  // The test for an empty list also guards the division by its size just below.
  if (!tiled || runs < 2 || out.size() >= 2 * threads || out.empty()) return out;
  const size_t split = std::min(runs, (2 * threads + out.size() - 1) / out.size());
  // Kept a multiple of 16, as product requires of x0. With 8 threads, 3 pieces and 100 rows there
  // are 7 runs and split is 6, so each is 2 runs or 32 rows: four cuts per piece, the last of rows
  // 96 to 99.
  const size_t each = (runs + split - 1) / split * 16;
  std::vector<Piece> finer;
  for (const Piece& p : out)
    for (size_t x0 = 0; x0 < m; x0 += each) finer.push_back({p.part, p.r0, p.r1, x0, std::min(m, x0 + each)});
  return finer;
}

Status matmul(const Activations& x, const Tiles& w, float* y) {
  QF_CHECK(check_product(w, x));
  const size_t m = x.rows();
  // Comes before the null test, so an empty product needs no output, and before the division by
  // w.rows().
  if (m == 0 || w.rows() == 0) return {};
  if (y == nullptr) return fail(ErrorKind::argument, "quantized product needs its output");
  const std::vector<Piece> work = split_pass({{w.rows(), w.bytes() / w.rows(), true}}, m);
  parallel_for(work.size(), 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      // Pieces cover disjoint rectangles of a row-major output. With 100 outputs per row, the
      // piece at x0 = 32, r0 = 16 starts at y[3216].
      const Piece& p = work[i];
      // Cannot fail: the pieces are whole tiles and runs of 16 rows.
      (void)product(w, x, p.x0, p.x1, p.r0, p.r1, y + p.x0 * w.rows() + p.r0, w.rows());
    }
  });
  return {};
}

Status matmul(const float* x, size_t m, const Tiles& w, float* y) {
  // An empty product returns before the activations are looked at, so x may be null then.
  if (m == 0 || w.rows() == 0) return {};
  Activations a;
  QF_CHECK(a.quantize(x, m, w.cols()));
  return matmul(a, w, y);
}

Status dequantize(const Tiles& w, float* out) {
  // Also keeps the grain below from dividing by zero columns.
  if (w.rows() == 0 || w.cols() == 0) return {};
  if (out == nullptr) return fail(ErrorKind::argument, "dequantize needs an output");
  parallel_for(w.rows(), std::max<size_t>(1, 16384 / w.cols()), [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) tile_row(w, r, out + r * w.cols());
  });
  return {};
}

Status embed(const Tiles& w, const int32_t* ids, size_t n, float* out) {
  if (n == 0) return {};
  if (ids == nullptr || (out == nullptr && w.cols() > 0)) {
    return fail(ErrorKind::argument, "embedding lookup needs its ids and output");
  }
  // All ids are checked before the first write, so a bad one leaves the output untouched. Repeated
  // ids are fine: each position fills its own output row.
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] < 0 || static_cast<size_t>(ids[i]) >= w.rows()) {
      return fail(ErrorKind::argument, "token id {} is outside the table of {} rows", ids[i], w.rows());
    }
  }
  // Placed after the id check, so bad ids fail even in a table without columns, and before the
  // division.
  if (w.cols() == 0) return {};
  parallel_for(n, std::max<size_t>(1, 16384 / w.cols()), [&](size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) tile_row(w, static_cast<size_t>(ids[i]), out + i * w.cols());
  });
  return {};
}

// False on the scalar instruction set, although product still works there through the scalar
// table.
bool tiled_products() { return active_products() == Products::fast && active_isa() != Isa::scalar; }

// Names the table a product would use now; the answer follows later changes of the active
// instruction set.
std::string_view integer_kernels() { return int_kernels().name; }

}  // namespace qf::tensor::quant
