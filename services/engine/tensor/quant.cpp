/*
 * Turns rows of floats into codes of 2 to 6 or 8 bits with one scale and one bias per group of
 * columns, decodes them, and multiplies float rows by such a matrix. Public calls check their
 * arguments first, then split the rows over the pool and hand a Packed view to the kernel set
 * chosen for the CPU. A kernel set may keep the elements of a group in an order of its own;
 * whatever passes between it and the caller is permuted here. Products take one of two paths: few
 * input rows work on the packed weights directly, more rows decode panels of weights and run a
 * float GEMM.
 */
#include "tensor/quant.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <tbb/task_arena.h>

#include "tensor/gemm.hpp"
#include "tensor/parallel.hpp"
#include "tensor/quant_kernels.hpp"

static_assert(std::endian::native == std::endian::little, "packed words are read as little-endian bytes");

namespace qf::tensor::quant {

using quillfen::ErrorKind;
using quillfen::fail;

namespace {

using detail::Kernels;
using detail::Packed;

// ---- storage types ----

// Element i of an array of T that need not be aligned.
template <FloatType T>
void store_float(void* base, size_t i, float v) {
  auto* p = static_cast<uint8_t*>(base);
  if constexpr (T == FloatType::f32) {
    std::memcpy(p + 4 * i, &v, 4);
  } else {
    const uint16_t h = T == FloatType::bf16 ? to_bf16(v) : to_f16(v);
    std::memcpy(p + 2 * i, &h, 2);
  }
}

// ---- kernel choice ----

const Kernels& kernels() { return detail::active_kernels(); }

// ---- arguments ----

Status check_shape(size_t rows, size_t cols, int bits) {
  if (!supported_bits(bits)) return fail(ErrorKind::argument, "unsupported quantization bits {}", bits);
  if (cols % group_size != 0) {
    return fail(ErrorKind::argument, "width {} is not a multiple of the group size {}", cols, group_size);
  }
  // The limit is on the matrix as float32 bytes, so element indices such as r · cols + g computed
  // later cannot wrap.
  size_t elements = 0;
  if (__builtin_mul_overflow(rows, cols, &elements) ||
      elements > std::numeric_limits<size_t>::max() / sizeof(float)) {
    return fail(ErrorKind::argument, "matrix of {} by {} is too large", rows, cols);
  }
  return {};
}

// A view that borrows the pointers of w, so w's arrays must outlive it. The row stride is in bytes
// here: 64 columns at 4 bits are 8 words, 32 bytes.
Packed packed(const QMatrix& w) {
  return Packed{reinterpret_cast<const uint8_t*>(w.words),
                w.scales,
                w.biases,
                w.rows,
                w.cols,
                w.cols / group_size,
                packed_width(w.cols, w.bits) * sizeof(uint32_t),
                w.bits,
                w.type};
}

// A buffer owned by the calling thread, reused between calls. A nested call on the same
// thread (a pool thread that picked up other work while waiting) gets a fresh one.
class Scratch {
 public:
  // The memory is not cleared: it may hold values of an earlier use, so write before reading.
  explicit Scratch(size_t n) {
    if (!slot().busy) {
      held_ = &slot();
      held_->busy = true;
      // Growing may move the data, which is harmless only because busy was false and nobody holds
      // a pointer into it. The slot never shrinks.
      if (held_->data.size() < n) held_->data.resize(n);
      data_ = held_->data.data();
    } else {
      own_.resize(n);
      data_ = own_.data();
    }
  }
  ~Scratch() {
    // Only the object that took the slot gives it back; a nested one has held_ null and must leave
    // the outer owner's flag set.
    if (held_ != nullptr) held_->busy = false;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  float* data() { return data_; }

 private:
  struct Slot {
    std::vector<float> data;
    bool busy = false;
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }
  Slot* held_ = nullptr;
  std::vector<float> own_;
  float* data_ = nullptr;
};

// Copies m rows of x into the kernel's element order (when it has one of its own).
void reorder(const detail::Order* order, const float* x, size_t m, size_t cols, float* out) {
  for (size_t r = 0; r < m; ++r) {
    for (size_t g = 0; g < cols; g += group_size) {
      const float* src = x + r * cols + g;
      float* dst = out + r * cols + g;
      // Position p of the kernel's group holds natural element at[p]. Weights and x are permuted
      // alike, so each dot product still pairs the same elements.
      for (size_t p = 0; p < group_size; ++p) dst[p] = src[order->at[p]];
    }
  }
}

// Rows [r0, r1) of w in natural order into out (cols floats per row).
void dequant_natural(const Kernels& k, const Packed& w, size_t r0, size_t r1, float* out,
                     std::vector<float>& tmp) {
  // No order for this width means the kernel writes natural order itself, and tmp stays untouched.
  const detail::Order* order = k.order[w.bits];
  if (order == nullptr) {
    k.dequant(w, r0, r1, out, w.cols);
    return;
  }
  tmp.resize(w.cols);
  for (size_t r = r0; r < r1; ++r) {
    k.dequant(w, r, r + 1, tmp.data(), w.cols);
    float* o = out + (r - r0) * w.cols;
    for (size_t g = 0; g < w.cols; g += group_size) {
      // The inverse of reorder: if at[0] is 5, the kernel's first value goes back to element 5 of
      // the group.
      for (size_t p = 0; p < group_size; ++p) o[g + order->at[p]] = tmp[g + p];
    }
  }
}

// Rows that make up about `target` bytes: 2 KiB rows and a 64 KiB target give 32. Never zero, so a
// row larger than the target is a task by itself.
size_t rows_per_task(size_t row_bytes, size_t target) {
  return std::max<size_t>(1, target / std::max<size_t>(1, row_bytes));
}

// A weight is scale · code + bias, so the bias part of a group's product is bias times the sum of
// x over that group. Those sums do not depend on the weight row and are computed once, before the
// parallel loop.
void gemv_product(const Kernels& k, const Packed& w, const float* x, size_t m, float* y) {
  const size_t cols = w.cols, groups = w.groups;
  const detail::Order* order = k.order[w.bits];
  // One buffer for both: m · groups sums first, then the reordered copy of x if the kernel needs
  // it. The tasks read it from other threads, so it has to live until parallel_for returns.
  Scratch scratch(m * groups + (order != nullptr ? m * cols : 0));
  float* xsum = scratch.data();
  for (size_t r = 0; r < m; ++r) {
    for (size_t g = 0; g < groups; ++g) {
      const float* v = x + r * cols + g * group_size;
      // Eight running sums, joined pairwise in a fixed order. Float addition is not associative,
      // so another order could change the last bits of the result.
      float part[8] = {};
      for (size_t j = 0; j < group_size; j += 8) {
        for (size_t i = 0; i < 8; ++i) part[i] += v[j + i];
      }
      xsum[r * groups + g] = ((part[0] + part[1]) + (part[2] + part[3])) +
                             ((part[4] + part[5]) + (part[6] + part[7]));
    }
  }
  const float* xk = x;
  if (order != nullptr) {
    float* xp = xsum + m * groups;
    reorder(order, x, m, cols, xp);
    xk = xp;
  }
  const detail::Gemv task{w, xk, xsum, y, m};
  // At least 64 KiB of packed weights per task, and no more than four tasks per thread:
  // long runs of rows keep each thread's weights one stream.
  const size_t most_tasks = 4 * static_cast<size_t>(std::max(1, threads()));
  // The larger grain wins. With 8 threads and 4096 rows of 2 KiB, 64 KiB asks for 32 rows but the
  // limit of 32 tasks asks for 128, so the grain is 128.
  const size_t grain = std::max(rows_per_task(w.row_bytes, 64 * 1024), (w.rows + most_tasks - 1) / most_tasks);
  parallel_for(w.rows, grain, [&](size_t n0, size_t n1) { k.gemv(task, n0, n1); });
}

// Each panel of weights is decoded once and used for all m rows of x, which spreads the cost of
// decoding. Panels fill separate columns of y, so tasks share no output.
void panel_product(const Kernels& k, const Packed& w, const float* x, size_t m, float* y) {
  const size_t cols = w.cols;
  const detail::Order* order = k.order[w.bits];
  std::vector<float> xp;
  const float* xk = x;
  if (order != nullptr) {
    xp.resize(m * cols);
    reorder(order, x, m, cols, xp.data());
    xk = xp.data();
  }
  // Panels of about 1 MiB of f32 weights, 16 to 256 rows.
  const size_t nb = std::clamp<size_t>(((size_t{1} << 18) / cols) / 8 * 8, 16, 256);
  // Rounded up, the last panel taking what is left: 3072 columns give 80 rows a panel (262144 /
  // 3072 is 85, cut to a multiple of 8), so 1000 rows make 13 panels, the last of 40.
  const size_t panels = (w.rows + nb - 1) / nb;
  parallel_for(panels, 1, [&](size_t p0, size_t p1) {
    for (size_t p = p0; p < p1; ++p) {
      const size_t r0 = p * nb, r1 = std::min(w.rows, r0 + nb);
      Scratch panel((r1 - r0) * cols);
      k.dequant(w, r0, r1, panel.data(), cols);
      // The GEMM may wait on the pool: keep this thread from taking another panel meanwhile.
      tbb::this_task_arena::isolate([&] {
        // x times the transposed panel: m by r1 − r0 results, written from column r0 of y, whose
        // rows are w.rows apart.
        sgemm(false, true, m, r1 - r0, cols, 1.0f, xk, cols, panel.data(), cols, 0.0f, y + r0,
              w.rows);
      });
    }
  });
}

// Each group is coded on its own, from the end of its range with the larger magnitude (the edge)
// towards the other. The edge becomes the bias, and the scale is adjusted so that zero falls on a
// whole step.
template <FloatType T>
void quantize_rows(const void* w, size_t r0, size_t r1, size_t cols, int bits, uint8_t* out,
                   void* scales, void* biases) {
  const float n_bins = static_cast<float>((1 << bits) - 1);
  const float eps = 1e-7f;
  const size_t groups = cols / group_size;
  const size_t row_bytes = packed_width(cols, bits) * sizeof(uint32_t);
  const int per = detail::pack_codes(bits);
  const int nbytes = detail::pack_bytes(bits);
  for (size_t r = r0; r < r1; ++r) {
    for (size_t g = 0; g < groups; ++g) {
      const size_t base = r * cols + g * group_size;
      float v[group_size];
      for (size_t j = 0; j < group_size; ++j) v[j] = detail::load_float<T>(w, base + j);
      float w_min = std::numeric_limits<float>::infinity();
      float w_max = -w_min;
      for (float e : v) {
        // The running bound must stay the first argument: a comparison with NaN is false, so
        // std::max and std::min then return the bound and NaN elements are ignored.
        w_max = std::max(w_max, e);
        w_min = std::min(w_min, e);
      }
      const bool mask = std::abs(w_min) > std::abs(w_max);
      // The floor keeps the scale from being zero in a group of equal values, which would divide
      // by zero below.
      float scale = std::max((w_max - w_min) / n_bins, eps);
      scale = mask ? scale : -scale;
      const float edge = mask ? w_min : w_max;
      // At 4 bits, a group from −1 to 0.6 has scale 1.6 / 15 = 0.1067 and q0 = −9. The scale
      // becomes 1/9 and the bias −1, so 0 gets code 9 and decodes to zero, while 0.6 gets code 14.
      const float q0 = std::nearbyint(edge / scale);
      float bias = 0.0f;
      // q0 is zero for a group of zeros, for one; dividing by it is avoided, and the bias stays 0.
      if (q0 != 0.0f) {
        scale = edge / q0;
        bias = edge;
      }
      uint8_t* dst = out + r * row_bytes + g * detail::group_bytes(bits);
      for (int k = 0; k < static_cast<int>(group_size) / per; ++k) {
        uint64_t pack = 0;
        for (int e = 0; e < per; ++e) {
          float q = std::nearbyint((v[k * per + e] - bias) / scale);
          // Clamped before the cast, since converting a float outside the integer's range is
          // undefined, and a code above n_bins would spill into its neighbour's bits.
          q = q > 0.0f ? (q < n_bins ? q : n_bins) : 0.0f;  // NaN goes to 0
          pack |= static_cast<uint64_t>(q) << (e * bits);
        }
        for (int i = 0; i < nbytes; ++i) dst[k * nbytes + i] = static_cast<uint8_t>(pack >> (8 * i));
      }
      store_float<T>(scales, r * groups + g, scale);
      store_float<T>(biases, r * groups + g, bias);
    }
  }
}

}  // namespace

// ---- conversions ----

uint16_t to_bf16(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  // A NaN whose payload lies only in the low 16 bits would be cut to infinity; setting the quiet
  // bit keeps it a NaN.
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((u >> 16) | 0x40u);
  // Adds just under half a unit, or exactly half when the last kept bit is odd, so ties go to
  // even: 0x3f808000 gives 0x3f80, 0x3f818000 gives 0x3f82. A carry out of the largest finite
  // values gives infinity.
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}

float from_bf16(uint16_t h) { return detail::bf16_bits_to_float(h); }

uint16_t to_f16(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
  u &= 0x7fffffffu;
  if (u > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u | ((u >> 13) & 0x3ffu));
  if (u >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // 65520 and up round to inf
  if (u < 0x38800000u) {
    // Below the smallest normal: the subnormal step is 2^-24, so round |f| · 2^24 (exact).
    const float scaled = std::bit_cast<float>(u) * 0x1p24f;
    // A value just below 2^-14 can round to 1024, which is 0x0400, the smallest normal, so the
    // crossing needs no case of its own.
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(scaled)));
  }
  // The unsigned sum wraps on purpose, subtracting 112 from the exponent: 1.0, 0x3f800000, becomes
  // 0x07800fff and, shifted, 0x3c00.
  u += 0xc8000fffu + ((u >> 13) & 1u);  // rebias the exponent by −112 and round to even
  return static_cast<uint16_t>(sign | (u >> 13));
}

float from_f16(uint16_t h) { return detail::f16_bits_to_float(h); }

// ---- geometry ----

size_t float_size(FloatType type) { return type == FloatType::f32 ? 4 : 2; }

std::string_view float_type_name(FloatType type) {
  switch (type) {
    case FloatType::f32: return "f32";
    case FloatType::bf16: return "bf16";
    case FloatType::f16: return "f16";
  }
  return "?";
}

bool supported_bits(int bits) {
  return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
}

// In 32-bit words, rounding down, so the codes of a row must fill whole words: 64 columns at 3
// bits give 6.
size_t packed_width(size_t cols, int bits) { return cols * static_cast<size_t>(bits) / 32; }

Status check(const QMatrix& w) {
  QF_CHECK(check_shape(w.rows, w.cols, w.bits));
  // An empty matrix may have null pointers.
  if (w.rows > 0 && w.cols > 0 && (w.words == nullptr || w.scales == nullptr || w.biases == nullptr)) {
    return fail(ErrorKind::argument, "quantized matrix without its words, scales or biases");
  }
  return {};
}

// ---- packing ----

Status pack(const uint8_t* codes, size_t n, int bits, uint32_t* words) {
  if (!supported_bits(bits)) return fail(ErrorKind::argument, "unsupported quantization bits {}", bits);
  // 32 codes of any width b are exactly b words; 32 codes of 5 bits are 160 bits, 5 words.
  if (n % 32 != 0) return fail(ErrorKind::argument, "{} codes do not fill whole words", n);
  const int per = detail::pack_codes(bits);
  const int nbytes = detail::pack_bytes(bits);
  const unsigned limit = 1u << bits;
  // Every code is checked before the first write, so a failed call leaves words as they were.
  for (size_t i = 0; i < n; ++i) {
    if (codes[i] >= limit) {
      return fail(ErrorKind::argument, "code {} at {} does not fit in {} bits", codes[i], i, bits);
    }
  }
  auto* out = reinterpret_cast<uint8_t*>(words);
  for (size_t k = 0; k < n / per; ++k) {
    uint64_t v = 0;
    // The first code takes the lowest bits: 4-bit codes 3 and 10 make the byte 0xa3. quantize_rows
    // packs the same way.
    for (int e = 0; e < per; ++e) v |= uint64_t{codes[k * per + e]} << (e * bits);
    for (int i = 0; i < nbytes; ++i) out[k * nbytes + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return {};
}

Status unpack(const uint32_t* words, size_t n, int bits, uint8_t* codes) {
  if (!supported_bits(bits)) return fail(ErrorKind::argument, "unsupported quantization bits {}", bits);
  if (n % 32 != 0) return fail(ErrorKind::argument, "{} codes do not fill whole words", n);
  const int per = detail::pack_codes(bits);
  const int nbytes = detail::pack_bytes(bits);
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  const auto* in = reinterpret_cast<const uint8_t*>(words);
  for (size_t k = 0; k < n / per; ++k) {
    uint64_t v = 0;
    for (int i = 0; i < nbytes; ++i) v |= uint64_t{in[k * nbytes + i]} << (8 * i);
    for (int e = 0; e < per; ++e) codes[k * per + e] = static_cast<uint8_t>((v >> (e * bits)) & mask);
  }
  return {};
}

// ---- quantize / dequantize ----

Status quantize(const void* w, FloatType type, size_t rows, size_t cols, int bits, uint32_t* words,
                void* scales, void* biases) {
  QF_CHECK(check_shape(rows, cols, bits));
  // Tested before the pointers, so an empty matrix may come with null ones.
  if (rows == 0 || cols == 0) return {};
  if (w == nullptr || words == nullptr || scales == nullptr || biases == nullptr) {
    return fail(ErrorKind::argument, "quantize needs its input and all three outputs");
  }
  auto* out = reinterpret_cast<uint8_t*>(words);
  // Each row has its own bytes, scales and biases, so tasks write without locks.
  parallel_for(rows, rows_per_task(cols * float_size(type), 256 * 1024), [&](size_t r0, size_t r1) {
    switch (type) {
      case FloatType::f32:
        quantize_rows<FloatType::f32>(w, r0, r1, cols, bits, out, scales, biases);
        break;
      case FloatType::bf16:
        quantize_rows<FloatType::bf16>(w, r0, r1, cols, bits, out, scales, biases);
        break;
      case FloatType::f16:
        quantize_rows<FloatType::f16>(w, r0, r1, cols, bits, out, scales, biases);
        break;
    }
  });
  return {};
}

Status dequantize(const QMatrix& w, float* out) {
  QF_CHECK(check(w));
  if (w.rows == 0 || w.cols == 0) return {};
  if (out == nullptr) return fail(ErrorKind::argument, "dequantize needs an output");
  const Kernels& k = kernels();
  const Packed p = packed(w);
  parallel_for(w.rows, rows_per_task(p.row_bytes, 64 * 1024), [&](size_t r0, size_t r1) {
    // One per task, so threads do not share it; it is reused from row to row.
    std::vector<float> tmp;
    dequant_natural(k, p, r0, r1, out + r0 * w.cols, tmp);
  });
  return {};
}

// ---- products ----

Status matmul(const float* x, size_t m, const QMatrix& w, float* y) {
  QF_CHECK(check(w));
  if (m == 0 || w.rows == 0) return {};
  if (y == nullptr || (x == nullptr && w.cols > 0)) {
    return fail(ErrorKind::argument, "quantized product needs its input and output");
  }
  size_t outputs = 0;
  // Both products serve as element counts for y and x; `outputs` only receives them, and its value
  // is not used.
  if (__builtin_mul_overflow(m, w.rows, &outputs) || __builtin_mul_overflow(m, w.cols, &outputs)) {
    return fail(ErrorKind::argument, "quantized product of {} rows is too large", m);
  }
  if (w.cols == 0) {
    // A sum over no columns is zero, and y still has m · rows elements to fill.
    std::fill(y, y + m * w.rows, 0.0f);
    return {};
  }
  const Kernels& k = kernels();
  const Packed p = packed(w);
  if (m <= detail::max_gemv_rows) {
    gemv_product(k, p, x, m, y);
  } else {
    panel_product(k, p, x, m, y);
  }
  return {};
}

Status embed(const QMatrix& w, const int32_t* ids, size_t n, float* out) {
  QF_CHECK(check(w));
  if (n == 0) return {};
  if (ids == nullptr || (out == nullptr && w.cols > 0)) {
    return fail(ErrorKind::argument, "embedding lookup needs its ids and output");
  }
  // All ids are checked before anything is written. Repeated ids are fine: each position i has its
  // own output row.
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] < 0 || static_cast<size_t>(ids[i]) >= w.rows) {
      return fail(ErrorKind::argument, "token id {} is outside the table of {} rows", ids[i], w.rows);
    }
  }
  if (w.cols == 0) return {};
  const Kernels& k = kernels();
  const Packed p = packed(w);
  parallel_for(n, rows_per_task(w.cols * sizeof(float), 64 * 1024), [&](size_t i0, size_t i1) {
    std::vector<float> tmp;
    for (size_t i = i0; i < i1; ++i) {
      const auto r = static_cast<size_t>(ids[i]);
      dequant_natural(k, p, r, r + 1, out + i * w.cols, tmp);
    }
  });
  return {};
}

namespace detail {

const Kernels& active_kernels() {
  switch (active_isa()) {
    case Isa::avx512: return avx512_kernels;
    case Isa::avx2: return avx2_kernels;
    case Isa::scalar: break;
  }
  // The scalar kernels also catch any value the switch does not name.
  return scalar_kernels;
}

}  // namespace detail

}  // namespace qf::tensor::quant
