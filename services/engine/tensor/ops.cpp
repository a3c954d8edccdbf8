/*
 * Implements array operations on strided tensors: element-wise arithmetic, views and reshaping,
 * joins, indexing, dtype conversion, reductions and softmax. View operations build a new tensor
 * over the same storage with another shape, stride list or offset, while the rest allocate a
 * result and fill it. Element-wise work and copies describe their operands as a Nest, which folds
 * axes together, and for_units hands its rows to parallel_for in pieces of at most kChunk
 * elements. Arithmetic outside the integer path is done in float32, with other dtypes converted
 * through per-thread scratch buffers before and after the kernel call. Reductions first move the
 * reduced axes last, so that one output element comes from one flat row.
 */
#include "tensor/ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "tensor/internal.hpp"
#include "tensor/kernels.hpp"
#include "tensor/parallel.hpp"

namespace qf::tensor {

using detail::Binary;
using detail::Unary;

namespace detail {

// Maps a negative axis to its count from the end, so -1 with 3 dimensions becomes 2. The error
// quotes the axis as the caller passed it. With ndim 0 no axis is accepted.
int norm_axis(int axis, int ndim, const char* op) {
  const int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) throw TensorError(fmt::format("{}: axis {} out of range for {} dimensions", op, axis, ndim));
  return a;
}

// Hands out one of four buffers owned by the calling thread, so parallel tasks do not share them.
// A later, larger request for the same slot can move the buffer, which ends the use of the old
// pointer. Operands needed at the same time must use different slots: binary and unary take 0 to
// 2, astype takes 3. The slot number is not checked.
float* scratch(size_t n, int slot) {
  if (n > 8192) throw std::logic_error("scratch buffers hold at most 8192 floats");
  thread_local std::vector<float> buffers[4];
  auto& b = buffers[slot];
  if (b.size() < n) b.resize(n);
  return b.data();
}

}  // namespace detail

namespace {

// Must not exceed the 8192-float limit in scratch, because binary, unary and astype request
// buffers for up to a full chunk.
constexpr size_t kChunk = 8192;  // elements per unit of element-wise work

const std::byte* bytes(const Tensor& t) { return static_cast<const std::byte*>(t.raw()); }
std::byte* bytes(Tensor& t) { return static_cast<std::byte*>(t.raw()); }

// Strides of x as seen from a broadcast output shape (0 on broadcast axes).
Strides broadcast_strides(const Tensor& x, const Shape& out) {
  // Shapes are aligned at their last axis, so x of shape {3, 1} with strides {1, 1} seen from {2,
  // 3, 4} gets {0, 1, 0}. A stride of 0 makes the same element be read again along that axis.
  Strides s(out.size(), 0);
  // Relies on x having no more dimensions than out, since the subtraction is unsigned. Callers
  // establish this through broadcast_shapes.
  const size_t off = out.size() - x.shape().size();
  for (size_t i = 0; i < x.shape().size(); ++i)
    s[off + i] = x.shape()[i] == 1 ? 0 : x.strides()[i];
  return s;
}

// A loop nest over `shape` with one stride list per operand, merged where the operands allow.
struct Nest {
  Shape shape;                 // collapsed; never empty
  std::vector<Strides> strides;  // per operand, per collapsed axis

  // Takes the full output shape and, for each operand, one stride per axis of that shape, counted
  // in elements rather than bytes.
  Nest(const Shape& full, std::vector<Strides> ops) {
    strides.resize(ops.size());
    for (size_t i = 0; i < full.size(); ++i) {
      if (full[i] == 1) continue;  // axes of length 1 take no part in addressing
      shape.push_back(full[i]);
      for (size_t k = 0; k < ops.size(); ++k) strides[k].push_back(ops[k][i]);
    }
    // Merge axis j-1 into j when every operand steps over j-1 exactly as a run of axis j.
    Shape mshape;
    std::vector<Strides> mstr(ops.size());
    for (size_t j = 0; j < shape.size(); ++j) {
      bool merge = !mshape.empty();
      // All operands must agree, since they share one loop. Shape {2, 3, 4} with strides {12, 4,
      // 1} folds fully: 12 == 4 * 3 gives length 6 with stride 4, then 4 == 1 * 4 gives length 24
      // with stride 1. An operand that is broadcast on both axes passes too, as 0 == 0 * n.
      for (size_t k = 0; merge && k < ops.size(); ++k)
        merge = mstr[k].back() == strides[k][j] * shape[j];
      if (merge) {
        mshape.back() *= shape[j];
        for (size_t k = 0; k < ops.size(); ++k) mstr[k].back() = strides[k][j];
      } else {
        mshape.push_back(shape[j]);
        for (size_t k = 0; k < ops.size(); ++k) mstr[k].push_back(strides[k][j]);
      }
    }
    // When the full shape has no axis other than length 1, a single axis of length 1 with stride 0
    // remains, so inner() and the callers' strides[k].back() have something to read.
    shape = mshape.empty() ? Shape{1} : mshape;
    strides = std::move(mstr);
    for (auto& s : strides)
      if (s.empty()) s.push_back(0);
  }

  int64_t inner() const { return shape.back(); }
  // Product of the axes outside the innermost one, which is 1 when everything was folded into a
  // single axis.
  int64_t rows() const {
    int64_t r = 1;
    for (size_t i = 0; i + 1 < shape.size(); ++i) r *= shape[i];
    return r;
  }
  // Element offset of operand k at the start of row r.
  int64_t row_offset(size_t k, int64_t r) const {
    int64_t off = 0;
    // Splits r into one index per outer axis, the last outer axis varying fastest. With collapsed
    // shape {2, 3, 16} and r = 4, axis 1 gets 4 % 3 = 1 and axis 0 gets 4 / 3 = 1.
    for (size_t i = shape.size() - 1; i-- > 0;) {
      off += (r % shape[i]) * strides[k][i];
      r /= shape[i];
    }
    return off;
  }
};

// Reads n elements with an element stride into floats.
void gather(const std::byte* p, Dtype dtype, int64_t stride, size_t n, float* out) {
  if (stride == 1) {
    load_as_f32(dtype, p, out, n);
    return;
  }
  const auto item = static_cast<int64_t>(dtype_size(dtype));
  // A broadcast operand is converted once and repeated, instead of converting the same element n
  // times.
  if (stride == 0) {
    float v;
    load_as_f32(dtype, p, &v, 1);
    std::fill(out, out + n, v);
    return;
  }
  // The index is made signed before it is multiplied, so a negative stride walks backwards instead
  // of wrapping.
  for (size_t i = 0; i < n; ++i)
    load_as_f32(dtype, p + static_cast<int64_t>(i) * stride * item, out + i, 1);
}

// Runs body(unit_begin_element...) over rows × chunks of the nest in parallel.
template <class Body>
void for_units(const Nest& nest, Body&& body) {
  const int64_t inner = nest.inner(), rows = nest.rows();
  // Has to come before the grain computation, which divides by a value derived from inner.
  if (inner == 0 || rows == 0) return;
  // Rounds up, so an inner length of 20000 gives 3 chunks: two of 8192 elements and a last one of
  // 3616.
  const int64_t chunks = (inner + static_cast<int64_t>(kChunk) - 1) / static_cast<int64_t>(kChunk);
  const auto units = static_cast<size_t>(rows * chunks);
  // Sizes the grain at roughly 32768 elements whatever the row length: 4 units for full chunks,
  // 327 units for rows of 100 elements.
  const size_t grain = std::max<size_t>(1, (size_t{1} << 15) / std::min<size_t>(kChunk, static_cast<size_t>(inner)));
  parallel_for(units, grain, [&](size_t b, size_t e) {
    for (size_t u = b; u < e; ++u) {
      // Units number the chunks of row 0 first, then those of row 1, so quotient and remainder
      // recover both. No chunk crosses a row boundary, which lets the body step with the inner
      // stride alone.
      const int64_t r = static_cast<int64_t>(u) / chunks, c = static_cast<int64_t>(u) % chunks;
      const int64_t start = c * static_cast<int64_t>(kChunk);
      const auto n = static_cast<size_t>(std::min<int64_t>(kChunk, inner - start));
      body(r, start, n);
    }
  });
}

bool is_int(Dtype d) { return d == Dtype::i32 || d == Dtype::u32; }

// Widens both integer dtypes to int64, so i32 and u32 operands can be compared and combined by
// value: -1 as i32 stays below 4294967295 as u32. memcpy avoids reading the bytes through a
// pointer of another type.
int64_t read_int(const std::byte* p, Dtype d) {
  if (d == Dtype::i32) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Keeps the low 32 bits for u32, so -1 is stored as 4294967295.
void write_int(std::byte* p, Dtype d, int64_t v) {
  if (d == Dtype::i32) {
    const auto x = static_cast<int32_t>(v);
    std::memcpy(p, &x, 4);
  } else {
    const auto x = static_cast<uint32_t>(v);
    std::memcpy(p, &x, 4);
  }
}

// Integer path of binary, which keeps values out of float32, where integers above 2^24 are no
// longer all exact. Both inputs must be i32 or u32, hence the fixed item size of 4 when reading.
// An empty shape needs no check here because for_units returns at once.
Tensor binary_int(Binary op, const Tensor& a, const Tensor& b, const Shape& shape, Dtype out_dtype) {
  Tensor out = empty(shape, out_dtype);
  Nest nest(shape, {broadcast_strides(a, shape), broadcast_strides(b, shape), row_major_strides(shape)});
  const auto* pa = bytes(a);
  const auto* pb = bytes(b);
  auto* po = bytes(out);
  for_units(nest, [&](int64_t r, int64_t start, size_t n) {
    const int64_t oa = nest.row_offset(0, r) + start * nest.strides[0].back();
    const int64_t ob = nest.row_offset(1, r) + start * nest.strides[1].back();
    const int64_t oo = nest.row_offset(2, r) + start * nest.strides[2].back();
    for (size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<int64_t>(i);
      const int64_t x = read_int(pa + (oa + ii * nest.strides[0].back()) * 4, a.dtype());
      const int64_t y = read_int(pb + (ob + ii * nest.strides[1].back()) * 4, b.dtype());
      std::byte* q = po + (oo + ii * nest.strides[2].back()) * static_cast<int64_t>(out.itemsize());
      switch (op) {
        case Binary::add: write_int(q, out_dtype, x + y); break;
        case Binary::sub: write_int(q, out_dtype, x - y); break;
        case Binary::mul: write_int(q, out_dtype, x * y); break;
        case Binary::max: write_int(q, out_dtype, std::max(x, y)); break;
        case Binary::min: write_int(q, out_dtype, std::min(x, y)); break;
        // Comparisons store 1.0 or 0.0 as a float, which matches the f32 output dtype that binary
        // passes for them.
        case Binary::less: { const float f = x < y; std::memcpy(q, &f, 4); break; }
        case Binary::greater: { const float f = x > y; std::memcpy(q, &f, 4); break; }
        case Binary::equal: { const float f = x == y; std::memcpy(q, &f, 4); break; }
        case Binary::div: break;  // integer division goes the float way
      }
    }
  });
  return out;
}

// Broadcasts both operands, picks the output dtype and runs the work either in binary_int or chunk
// by chunk through the float32 kernel.
Tensor binary(Binary op, const Tensor& a, const Tensor& b) {
  const Shape shape = broadcast_shapes(a.shape(), b.shape());
  const bool compare = op == Binary::less || op == Binary::greater || op == Binary::equal;
  Dtype out_dtype = promote(a.dtype(), b.dtype());
  // Two integer operands stay in integer arithmetic except for division. Comparisons ask for f32
  // output here, just as they do on the float path below.
  if (is_int(a.dtype()) && is_int(b.dtype()) && op != Binary::div)
    return binary_int(op, a, b, shape, compare ? Dtype::f32 : out_dtype);
  // Integer division ends up here with an integer promoted dtype and is switched to f32, so 7 / 2
  // gives 3.5.
  if (compare || !is_float(out_dtype)) out_dtype = Dtype::f32;
  Tensor out = empty(shape, out_dtype);
  if (out.size() == 0) return out;
  Nest nest(shape, {broadcast_strides(a, shape), broadcast_strides(b, shape), row_major_strides(shape)});
  const auto& k = detail::kernels();
  const auto* pa = bytes(a);
  const auto* pb = bytes(b);
  auto* po = bytes(out);
  const int64_t sa = nest.strides[0].back(), sb = nest.strides[1].back();
  // The kernel gets a pointer and a stride of 0 or 1 for each input. An f32 operand that already
  // fits is read in place; another dtype or stride is gathered into a dense buffer first.
  const bool direct_a = a.dtype() == Dtype::f32 && (sa == 0 || sa == 1);
  const bool direct_b = b.dtype() == Dtype::f32 && (sb == 0 || sb == 1);
  const bool direct_o = out_dtype == Dtype::f32;
  const auto ia = static_cast<int64_t>(a.itemsize()), ib = static_cast<int64_t>(b.itemsize()),
             io = static_cast<int64_t>(out.itemsize());
  for_units(nest, [&](int64_t r, int64_t start, size_t n) {
    const std::byte* ra = pa + (nest.row_offset(0, r) + start * sa) * ia;
    const std::byte* rb = pb + (nest.row_offset(1, r) + start * sb) * ib;
    // The output adds start without a stride, because a fresh row-major tensor has stride 1 on its
    // innermost axis longer than 1. If all axes have length 1, start is 0.
    std::byte* ro = po + (nest.row_offset(2, r) + start) * io;
    const float* fa = reinterpret_cast<const float*>(ra);
    const float* fb = reinterpret_cast<const float*>(rb);
    size_t stride_a = static_cast<size_t>(sa), stride_b = static_cast<size_t>(sb);
    if (!direct_a) {
      float* t = detail::scratch(n, 0);
      gather(ra, a.dtype(), sa, n, t);
      fa = t;
      // Replaces the operand's own stride, because gather has already applied it and left n
      // consecutive floats, even for a broadcast scalar.
      stride_a = 1;
    }
    if (!direct_b) {
      float* t = detail::scratch(n, 1);
      gather(rb, b.dtype(), sb, n, t);
      fb = t;
      stride_b = 1;
    }
    // An f32 result is written straight into the output; otherwise the kernel fills scratch slot 2
    // and the values are converted afterwards.
    float* fo = direct_o ? reinterpret_cast<float*>(ro) : detail::scratch(n, 2);
    k.binary(op, fa, stride_a, fb, stride_b, fo, n);
    if (!direct_o) store_from_f32(out_dtype, fo, ro, n);
  });
  return out;
}

// Gives the scalar the dtype of a float array, so the scalar brings no second dtype into the
// promotion. An integer array gets an f32 scalar, which keeps a fraction such as 0.5 and sends the
// operation down the float path.
Tensor weak_scalar(const Tensor& like, float v) {
  return scalar(v, is_float(like.dtype()) ? like.dtype() : Dtype::f32);
}

// Functions computed with the standard library in unary, not through the kernel table.
enum class Math { log, log10, sin, cos };

// When math is set it decides the function and op is ignored. Integer input is converted and
// yields f32.
Tensor unary(const Tensor& x, Unary op, std::optional<Math> math = std::nullopt) {
  const Dtype out_dtype = is_float(x.dtype()) ? x.dtype() : Dtype::f32;
  Tensor out = empty(x.shape(), out_dtype);
  if (out.size() == 0) return out;
  Nest nest(x.shape(), {x.strides(), row_major_strides(x.shape())});
  const auto& k = detail::kernels();
  const auto* px = bytes(x);
  auto* po = bytes(out);
  const int64_t sx = nest.strides[0].back();
  // Stricter than in binary: the unary kernel takes no stride, so a stride of 0 also goes through
  // gather.
  const bool direct_x = x.dtype() == Dtype::f32 && sx == 1;
  const bool direct_o = out_dtype == Dtype::f32;
  const auto ix = static_cast<int64_t>(x.itemsize()), io = static_cast<int64_t>(out.itemsize());
  for_units(nest, [&](int64_t r, int64_t start, size_t n) {
    const std::byte* rx = px + (nest.row_offset(0, r) + start * sx) * ix;
    std::byte* ro = po + (nest.row_offset(1, r) + start) * io;
    const float* fx = reinterpret_cast<const float*>(rx);
    if (!direct_x) {
      float* t = detail::scratch(n, 0);
      gather(rx, x.dtype(), sx, n, t);
      fx = t;
    }
    float* fo = direct_o ? reinterpret_cast<float*>(ro) : detail::scratch(n, 2);
    if (math) {
      switch (*math) {
        case Math::log: for (size_t i = 0; i < n; ++i) fo[i] = std::log(fx[i]); break;
        case Math::log10: for (size_t i = 0; i < n; ++i) fo[i] = std::log10(fx[i]); break;
        case Math::sin: for (size_t i = 0; i < n; ++i) fo[i] = std::sin(fx[i]); break;
        case Math::cos: for (size_t i = 0; i < n; ++i) fo[i] = std::cos(fx[i]); break;
      }
    } else {
      k.unary(op, fx, fo, n);
    }
    if (!direct_o) store_from_f32(out_dtype, fo, ro, n);
  });
  return out;
}

// Copies between views of one dtype.
void copy_same(const Tensor& src, const Strides& src_strides, Tensor& dst) {
  // Both tensors must have the same dtype, as bytes are moved without conversion. The source
  // strides come in separately so that a caller can pass broadcast strides laid out for dst's
  // shape.
  if (dst.size() == 0) return;
  Nest nest(dst.shape(), {src_strides, dst.strides()});
  const auto item = static_cast<int64_t>(dst.itemsize());
  const auto* ps = bytes(src);
  auto* pd = bytes(dst);
  const int64_t ss = nest.strides[0].back(), sd = nest.strides[1].back();
  for_units(nest, [&](int64_t r, int64_t start, size_t n) {
    const std::byte* s = ps + (nest.row_offset(0, r) + start * ss) * item;
    std::byte* d = pd + (nest.row_offset(1, r) + start * sd) * item;
    // Both sides are dense along the inner axis, so the whole chunk moves in one call. The loops
    // below handle gaps, reversed order and repeated source elements.
    if (ss == 1 && sd == 1) {
      std::memcpy(d, s, n * static_cast<size_t>(item));
    } else if (item == 4) {
      for (size_t i = 0; i < n; ++i)
        std::memcpy(d + static_cast<int64_t>(i) * sd * 4, s + static_cast<int64_t>(i) * ss * 4, 4);
    } else {
      // Moves two bytes per element, so this branch relies on each dtype that is not 4 bytes wide
      // being 2 bytes wide.
      for (size_t i = 0; i < n; ++i)
        std::memcpy(d + static_cast<int64_t>(i) * sd * 2, s + static_cast<int64_t>(i) * ss * 2, 2);
    }
  });
}

}  // namespace

namespace detail {

// Writes src into the elements that dst views. Since slice shares storage, passing a slice as dst
// changes the tensor it was cut from, which is how slice_update, concatenate and pad fill their
// results.
void copy_into(const Tensor& src, Tensor& dst) {
  // Broadcasting may only stretch src. A {3} source fits a {2, 3} target, but {2, 3} into {3}
  // broadcasts to {2, 3}, which differs from dst, and throws.
  if (broadcast_shapes(src.shape(), dst.shape()) != dst.shape())
    throw TensorError(fmt::format("cannot write {} into {}", src.describe(), dst.describe()));
  if (src.dtype() == dst.dtype()) {
    copy_same(src, broadcast_strides(src, dst.shape()), dst);
    return;
  }
  // Converts before broadcasting, so a repeated source element is converted only once.
  const Tensor converted = astype(src, dst.dtype());
  copy_same(converted, broadcast_strides(converted, dst.shape()), dst);
}

// May return x itself, sharing its storage, so callers must treat the result as read-only.
Tensor f32_contiguous(const Tensor& x) {
  if (x.dtype() == Dtype::f32 && x.is_contiguous()) return x;
  return contiguous(astype(x, Dtype::f32));
}

// Turns the float32 working result into the dtype the operation promises, without a copy when that
// is f32.
Tensor finish(const Tensor& out_f32, Dtype dtype) {
  return dtype == Dtype::f32 ? out_f32 : astype(out_f32, dtype);
}

}  // namespace detail

// ---- shape and layout ----

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    // Axes missing at the front count as length 1, so {3, 1} and {4} combine to {3, 4}.
    const int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      throw TensorError(fmt::format("shapes {} and {} do not broadcast", shape_text(a), shape_text(b)));
    // Takes the other length when one is 1, which also covers empty axes: 1 against 0 gives 0.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

Tensor contiguous(const Tensor& x) {
  if (x.is_contiguous()) {
    // A tensor can count as contiguous and still carry other strides than the row-major ones. It
    // is then wrapped again over the same storage without naming strides, and no element is
    // copied.
    if (x.strides() == row_major_strides(x.shape())) return x;
    return Tensor(x.storage(), x.offset(), x.dtype(), x.shape());
  }
  return copy(x);
}

Tensor copy(const Tensor& x) {
  Tensor out = empty(x.shape(), x.dtype());
  copy_same(x, x.strides(), out);
  return out;
}

// Shares storage with x when x is contiguous and otherwise works on a copy, so callers cannot
// count on writes reaching x.
Tensor reshape(const Tensor& x, Shape shape) {
  int infer = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) throw TensorError("reshape: more than one -1");
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      throw TensorError(fmt::format("reshape: bad shape {}", shape_text(shape)));
    } else {
      known *= shape[i];
    }
  }
  if (infer >= 0) {
    // A known product of 0 would divide by zero and leave the -1 undetermined. Otherwise 12
    // elements reshaped to {-1, 4} give 12 / 4 = 3 for the open axis.
    if (known == 0 || x.size() % known != 0)
      throw TensorError(fmt::format("reshape: cannot reshape {} to {}", x.describe(), shape_text(shape)));
    shape[static_cast<size_t>(infer)] = x.size() / known;
  }
  if (shape_size(shape) != x.size())
    throw TensorError(fmt::format("reshape: cannot reshape {} to {}", x.describe(), shape_text(shape)));
  const Tensor c = contiguous(x);
  return Tensor(c.storage(), c.offset(), c.dtype(), std::move(shape));
}

// Returns a view with shape and strides reordered; output axis i is input axis axes[i].
Tensor transpose(const Tensor& x, const std::vector<int>& axes) {
  const int n = x.ndim();
  if (static_cast<int>(axes.size()) != n) throw TensorError("transpose: one axis per dimension needed");
  std::vector<bool> seen(static_cast<size_t>(n));
  Shape shape(static_cast<size_t>(n));
  Strides strides(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int a = detail::norm_axis(axes[static_cast<size_t>(i)], n, "transpose");
    // Together with the length and range checks, rejecting repeats proves that axes is a full
    // permutation. The test runs after normalising, so 1 and -1 clash for two dimensions.
    if (seen[static_cast<size_t>(a)]) throw TensorError("transpose: repeated axis");
    seen[static_cast<size_t>(a)] = true;
    shape[static_cast<size_t>(i)] = x.shape()[static_cast<size_t>(a)];
    strides[static_cast<size_t>(i)] = x.strides()[static_cast<size_t>(a)];
  }
  return Tensor(x.storage(), x.offset(), x.dtype(), std::move(shape), std::move(strides));
}

Tensor transpose(const Tensor& x) {
  std::vector<int> axes(static_cast<size_t>(x.ndim()));
  // Filling from the back reverses the axes: three dimensions give {2, 1, 0}.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(x, axes);
}

Tensor swapaxes(const Tensor& x, int a, int b) {
  std::vector<int> axes(static_cast<size_t>(x.ndim()));
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[static_cast<size_t>(detail::norm_axis(a, x.ndim(), "swapaxes"))],
            axes[static_cast<size_t>(detail::norm_axis(b, x.ndim(), "swapaxes"))]);
  return transpose(x, axes);
}

// Returns a view of the half-open box from start to stop. Strides stay as they are and only the
// offset moves, so writing to the result writes to x.
Tensor slice(const Tensor& x, const Shape& start, const Shape& stop) {
  const size_t n = x.shape().size();
  if (start.size() != n || stop.size() != n) throw TensorError("slice: one bound per dimension needed");
  Shape shape(n);
  int64_t off = 0;
  for (size_t i = 0; i < n; ++i) {
    // Negative bounds are rejected, not counted from the end. Equal bounds are valid and give an
    // empty axis.
    if (start[i] < 0 || start[i] > stop[i] || stop[i] > x.shape()[i])
      throw TensorError(fmt::format("slice: [{}, {}) outside axis {} of {}", start[i], stop[i], i, x.describe()));
    shape[i] = stop[i] - start[i];
    off += start[i] * x.strides()[i];
  }
  // Strides count elements while the tensor offset counts bytes, hence the multiplication by the
  // item size.
  const auto item = static_cast<int64_t>(x.itemsize());
  // An empty view keeps the old offset, since a start equal to the axis length could otherwise
  // place it past the end of the data.
  if (shape_size(shape) == 0) return Tensor(x.storage(), x.offset(), x.dtype(), shape, x.strides());
  return Tensor(x.storage(), static_cast<size_t>(static_cast<int64_t>(x.offset()) + off * item), x.dtype(),
                std::move(shape), x.strides());
}

Tensor slice(const Tensor& x, int axis, int64_t start, int64_t stop) {
  const int a = detail::norm_axis(axis, x.ndim(), "slice");
  Shape lo(x.shape().size(), 0), hi = x.shape();
  lo[static_cast<size_t>(a)] = start;
  hi[static_cast<size_t>(a)] = stop;
  return slice(x, lo, hi);
}

// Takes dst by value, so a caller that moves in its last reference can have the write done in
// place. Otherwise the original stays unchanged and a modified copy is returned.
Tensor slice_update(Tensor dst, const Tensor& update, const Shape& start) {
  if (start.size() != dst.shape().size()) throw TensorError("slice_update: one start per dimension needed");
  Shape stop(start.size());
  const size_t off = dst.shape().size() - std::min(dst.shape().size(), update.shape().size());
  for (size_t i = 0; i < start.size(); ++i) {
    // Leading axes that update lacks cover one position each. For dst {4, 5}, update {2} and start
    // {1, 3}, stop becomes {2, 5}, so row 1 changes in columns 3 and 4.
    const int64_t len = i < off ? 1 : update.shape()[i - off];
    stop[i] = start[i] + len;
  }
  if (update.shape().size() > dst.shape().size()) throw TensorError("slice_update: update has more dimensions");
  // Writing in place is allowed only when nobody else holds the storage. Views count as holders as
  // well, so an update that views dst forces a copy and source and target do not overlap.
  Tensor target = dst.storage().use_count() == 1 ? std::move(dst) : copy(dst);
  Tensor region = slice(target, start, stop);
  detail::copy_into(update, region);
  return target;
}

Tensor concatenate(const std::vector<Tensor>& xs, int axis) {
  if (xs.empty()) throw TensorError("concatenate: no arrays");
  const int n = xs[0].ndim();
  const int a = detail::norm_axis(axis, n, "concatenate");
  Shape shape = xs[0].shape();
  Dtype dtype = xs[0].dtype();
  // The joined axis is summed up from zero in the loop below; the other axes must equal those of
  // the first array.
  shape[static_cast<size_t>(a)] = 0;
  for (const auto& x : xs) {
    if (x.ndim() != n) throw TensorError("concatenate: arrays differ in dimension count");
    for (int i = 0; i < n; ++i)
      if (i != a && x.shape()[static_cast<size_t>(i)] != xs[0].shape()[static_cast<size_t>(i)])
        throw TensorError(fmt::format("concatenate: {} does not fit {}", x.describe(), xs[0].describe()));
    shape[static_cast<size_t>(a)] += x.shape()[static_cast<size_t>(a)];
    dtype = promote(dtype, x.dtype());
  }
  Tensor out = empty(shape, dtype);
  int64_t at = 0;
  for (const auto& x : xs) {
    const int64_t len = x.shape()[static_cast<size_t>(a)];
    // Each input gets the next range of the joined axis: lengths 2 and 3 fill [0, 2) and [2, 5).
    // copy_into converts inputs whose dtype differs from the promoted one.
    Tensor region = slice(out, a, at, at + len);
    detail::copy_into(x, region);
    at += len;
  }
  return out;
}

Tensor expand_dims(const Tensor& x, int axis) {
  // One more than x has, so the new axis may also go after the last one and -1 means the end.
  const int n = x.ndim() + 1;
  const int a = detail::norm_axis(axis, n, "expand_dims");
  Shape shape = x.shape();
  Strides strides = x.strides();
  // The stride of a length-1 axis never affects an address, but this value keeps a row-major
  // tensor row-major. Shape {2, 3} with strides {3, 1} and axis 1 becomes {2, 1, 3} with {3, 3,
  // 1}, so contiguous can return it as it is.
  const int64_t s = a < x.ndim() ? strides[static_cast<size_t>(a)] * shape[static_cast<size_t>(a)] : 1;
  shape.insert(shape.begin() + a, 1);
  strides.insert(strides.begin() + a, s);
  return Tensor(x.storage(), x.offset(), x.dtype(), std::move(shape), std::move(strides));
}

Tensor squeeze(const Tensor& x, int axis) {
  const int a = detail::norm_axis(axis, x.ndim(), "squeeze");
  // Only a length-1 axis can be dropped without losing elements: its index is 0, so its stride
  // adds nothing to an address.
  if (x.shape()[static_cast<size_t>(a)] != 1) throw TensorError("squeeze: axis is not of size 1");
  Shape shape = x.shape();
  Strides strides = x.strides();
  shape.erase(shape.begin() + a);
  strides.erase(strides.begin() + a);
  return Tensor(x.storage(), x.offset(), x.dtype(), std::move(shape), std::move(strides));
}

Tensor stack(const std::vector<Tensor>& xs, int axis) {
  if (xs.empty()) throw TensorError("stack: no arrays");
  std::vector<Tensor> expanded;
  expanded.reserve(xs.size());
  for (const auto& x : xs) {
    if (x.shape() != xs[0].shape()) throw TensorError("stack: arrays differ in shape");
    // Each array gets a new axis of length 1, and joining along it makes that axis as long as the
    // number of arrays. A negative axis counts against the enlarged dimension count.
    expanded.push_back(expand_dims(x, axis));
  }
  return concatenate(expanded, axis < 0 ? axis : axis);
}

Tensor broadcast_to(const Tensor& x, const Shape& shape) {
  if (broadcast_shapes(x.shape(), shape) != shape)
    throw TensorError(fmt::format("cannot broadcast {} to {}", x.describe(), shape_text(shape)));
  // Repeated positions refer to the same stored element, so the view suits reading; a write
  // through it would show up at each repeat.
  return Tensor(x.storage(), x.offset(), x.dtype(), shape, broadcast_strides(x, shape));
}

Tensor pad(const Tensor& x, const std::vector<std::pair<int64_t, int64_t>>& widths, float value) {
  if (widths.size() != x.shape().size()) throw TensorError("pad: one width pair per dimension needed");
  Shape shape = x.shape(), start(shape.size()), stop(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    if (widths[i].first < 0 || widths[i].second < 0) throw TensorError("pad: negative width");
    start[i] = widths[i].first;
    shape[i] += widths[i].first + widths[i].second;
    stop[i] = start[i] + x.shape()[i];
  }
  // The whole result is filled with the pad value first and x is then copied over the middle.
  // Length 3 with widths 1 and 2 gives length 6 with x in [1, 4).
  Tensor out = full(shape, value, x.dtype());
  Tensor region = slice(out, start, stop);
  detail::copy_into(x, region);
  return out;
}

Tensor pad(const Tensor& x, int axis, int64_t before, int64_t after, float value) {
  const int a = detail::norm_axis(axis, x.ndim(), "pad");
  std::vector<std::pair<int64_t, int64_t>> widths(x.shape().size(), {0, 0});
  widths[static_cast<size_t>(a)] = {before, after};
  return pad(x, widths, value);
}

// Replaces the chosen axis by the whole shape of indices: x {2, 5, 3} with indices {4} on axis 1
// gives {2, 4, 3}.
Tensor take(const Tensor& x, const Tensor& indices, int axis) {
  if (!is_int(indices.dtype())) throw TensorError("take: indices must be int32 or uint32");
  const int a = detail::norm_axis(axis, x.ndim(), "take");
  const Tensor src = contiguous(x);
  const std::vector<int64_t> idx = [&] {
    const auto v = indices.to_vector<int32_t>();
    std::vector<int64_t> out(v.size());
    const auto u = indices.dtype() == Dtype::u32 ? indices.to_vector<uint32_t>() : std::vector<uint32_t>{};
    for (size_t i = 0; i < v.size(); ++i) out[i] = u.empty() ? v[i] : static_cast<int64_t>(u[i]);
    return out;
  }();
  const int64_t dim = x.shape()[static_cast<size_t>(a)];
  // All indices are checked before output is allocated, and negative ones are rejected instead of
  // counting from the end.
  for (int64_t i : idx)
    if (i < 0 || i >= dim) throw TensorError(fmt::format("take: index {} out of range for axis of {}", i, dim));
  Shape shape(x.shape().begin(), x.shape().begin() + a);
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), x.shape().begin() + a + 1, x.shape().end());
  Tensor out = empty(shape, x.dtype());
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < a; ++i) outer *= x.shape()[static_cast<size_t>(i)];
  for (int i = a + 1; i < x.ndim(); ++i) inner *= x.shape()[static_cast<size_t>(i)];
  const auto block = static_cast<size_t>(inner) * x.itemsize();
  const auto* ps = bytes(src);
  auto* po = bytes(out);
  const auto count = idx.size();
  // One unit copies one block of the axes after the chosen one, with a grain of about 65536 bytes.
  // The inner max keeps an empty block from dividing by zero.
  parallel_for(static_cast<size_t>(outer) * count, std::max<size_t>(1, 65536 / std::max<size_t>(block, 1)),
               [&](size_t b, size_t e) {
                 for (size_t u = b; u < e; ++u) {
                   // With 4 indices, unit 5 is outer position 1 and index 1, so it reads block 1 *
                   // dim + idx[1]. No indices means no units, so count is not 0 when this runs.
                   const size_t o = u / count, j = u % count;
                   std::memcpy(po + u * block,
                               ps + (o * static_cast<size_t>(dim) + static_cast<size_t>(idx[j])) * block, block);
                 }
               });
  return out;
}

// Builds a view with free shape and strides over x. Strides and offset count elements from x's
// first element, and positions may overlap, as in sliding windows.
Tensor as_strided(const Tensor& x, Shape shape, Strides strides, int64_t offset) {
  if (!x.is_contiguous()) throw TensorError("as_strided: the source must be contiguous");
  if (shape.size() != strides.size()) throw TensorError("as_strided: one stride per dimension needed");
  if (shape_size(shape) > 0) {
    // Finds the lowest and highest element the view can touch; negative strides lower lo and
    // positive ones raise hi. Shape {3, 2} with strides {2, 1} and offset 1 reaches 1 + 4 + 1 = 6,
    // so x needs at least 7 elements.
    int64_t lo = offset, hi = offset;
    for (size_t i = 0; i < shape.size(); ++i) {
      const int64_t reach = (shape[i] - 1) * strides[i];
      (reach < 0 ? lo : hi) += reach;
    }
    if (lo < 0 || hi >= x.size())
      throw TensorError(fmt::format("as_strided: view {} reaches outside {}", shape_text(shape), x.describe()));
  }
  const auto item = static_cast<int64_t>(x.itemsize());
  return Tensor(x.storage(), static_cast<size_t>(static_cast<int64_t>(x.offset()) + offset * item), x.dtype(),
                std::move(shape), std::move(strides));
}

Tensor astype(const Tensor& x, Dtype dtype) {
  // No copy is made here, so the result can share storage with x.
  if (x.dtype() == dtype) return x;
  Tensor out = empty(x.shape(), dtype);
  if (out.size() == 0) return out;
  // Makes the elements consecutive, so one flat index addresses both source and output.
  const Tensor src = contiguous(x);
  const auto n = static_cast<size_t>(src.size());
  const auto* ps = bytes(src);
  auto* po = bytes(out);
  const size_t is = src.itemsize(), io = out.itemsize();
  // Goes through int64 rather than float32, which would round integers above 2^24. An i32 value of
  // -1 becomes 4294967295 as u32.
  if (is_int(x.dtype()) && is_int(dtype)) {
    for (size_t i = 0; i < n; ++i) write_int(po + i * 4, dtype, read_int(ps + i * 4, x.dtype()));
    return out;
  }
  parallel_for((n + kChunk - 1) / kChunk, 4, [&](size_t b, size_t e) {
    // Fetched inside the task, because the buffer belongs to the thread that runs it.
    float* t = detail::scratch(kChunk, 3);
    for (size_t c = b; c < e; ++c) {
      const size_t start = c * kChunk, len = std::min(kChunk, n - start);
      if (x.dtype() == Dtype::f32) {
        store_from_f32(dtype, reinterpret_cast<const float*>(ps + start * is), po + start * io, len);
      } else if (dtype == Dtype::f32) {
        load_as_f32(x.dtype(), ps + start * is, reinterpret_cast<float*>(po + start * io), len);
      } else {
        // The conversion routines have f32 on one side, so a pair without f32 takes two steps
        // through the scratch buffer.
        load_as_f32(x.dtype(), ps + start * is, t, len);
        store_from_f32(dtype, t, po + start * io, len);
      }
    }
  });
  return out;
}

// ---- element-wise ----

Tensor add(const Tensor& a, const Tensor& b) { return binary(Binary::add, a, b); }
Tensor subtract(const Tensor& a, const Tensor& b) { return binary(Binary::sub, a, b); }
Tensor multiply(const Tensor& a, const Tensor& b) { return binary(Binary::mul, a, b); }
Tensor divide(const Tensor& a, const Tensor& b) { return binary(Binary::div, a, b); }
Tensor maximum(const Tensor& a, const Tensor& b) { return binary(Binary::max, a, b); }
Tensor minimum(const Tensor& a, const Tensor& b) { return binary(Binary::min, a, b); }
Tensor less(const Tensor& a, const Tensor& b) { return binary(Binary::less, a, b); }
Tensor greater(const Tensor& a, const Tensor& b) { return binary(Binary::greater, a, b); }
Tensor equal(const Tensor& a, const Tensor& b) { return binary(Binary::equal, a, b); }

Tensor add(const Tensor& a, float b) { return add(a, weak_scalar(a, b)); }
Tensor subtract(const Tensor& a, float b) { return subtract(a, weak_scalar(a, b)); }
// The scalar becomes the left operand, as swapping the sides would change the result; divide does
// the same below.
Tensor subtract(float a, const Tensor& b) { return subtract(weak_scalar(b, a), b); }
Tensor multiply(const Tensor& a, float b) { return multiply(a, weak_scalar(a, b)); }
Tensor divide(const Tensor& a, float b) { return divide(a, weak_scalar(a, b)); }
Tensor divide(float a, const Tensor& b) { return divide(weak_scalar(b, a), b); }
Tensor maximum(const Tensor& a, float b) { return maximum(a, weak_scalar(a, b)); }
Tensor minimum(const Tensor& a, float b) { return minimum(a, weak_scalar(a, b)); }

Tensor negative(const Tensor& x) { return unary(x, Unary::neg); }
Tensor abs(const Tensor& x) { return unary(x, Unary::abs); }
Tensor square(const Tensor& x) { return unary(x, Unary::square); }
Tensor sqrt(const Tensor& x) { return unary(x, Unary::sqrt); }
Tensor rsqrt(const Tensor& x) { return unary(x, Unary::rsqrt); }
Tensor reciprocal(const Tensor& x) { return unary(x, Unary::recip); }
Tensor exp(const Tensor& x) { return unary(x, Unary::exp); }
Tensor erf(const Tensor& x) { return unary(x, Unary::erf); }
Tensor sigmoid(const Tensor& x) { return unary(x, Unary::sigmoid); }
Tensor gelu(const Tensor& x) { return unary(x, Unary::gelu); }
Tensor silu(const Tensor& x) { return unary(x, Unary::silu); }
// Unary::neg only fills the parameter here and is not applied, because unary ignores op once a
// Math value is given.
Tensor log(const Tensor& x) { return unary(x, Unary::neg, Math::log); }
Tensor log10(const Tensor& x) { return unary(x, Unary::neg, Math::log10); }
Tensor sin(const Tensor& x) { return unary(x, Unary::neg, Math::sin); }
Tensor cos(const Tensor& x) { return unary(x, Unary::neg, Math::cos); }

// ---- reductions ----

namespace {

// Input of a reduction in flat form: row i holds the elements that are combined into output
// element i.
struct Rows {
  Tensor data;   // contiguous float32, rows × len
  int64_t rows;
  int64_t len;
  // Shape of the result, whose element count equals rows. Reduced axes are either left out or kept
  // with length 1.
  Shape out_shape;
};

// Moves the reduced axes last and makes the data contiguous float32.
Rows reduction_rows(const Tensor& x, const std::vector<int>& axes_in, bool keepdims, const char* op) {
  const int n = x.ndim();
  // An empty axis list means reducing over all axes.
  std::vector<bool> reduced(static_cast<size_t>(n), axes_in.empty());
  for (int a : axes_in) {
    const int k = detail::norm_axis(a, n, op);
    if (reduced[static_cast<size_t>(k)] && !axes_in.empty()) throw TensorError(fmt::format("{}: repeated axis", op));
    reduced[static_cast<size_t>(k)] = true;
  }
  // Kept axes come first in their original order, then the reduced ones. Shape {2, 3, 4} reduced
  // over axis 1 gives order {0, 2, 1}, 8 rows and length 3.
  std::vector<int> order;
  Shape out_shape;
  int64_t rows = 1, len = 1;
  for (int i = 0; i < n; ++i)
    if (!reduced[static_cast<size_t>(i)]) {
      order.push_back(i);
      rows *= x.shape()[static_cast<size_t>(i)];
      out_shape.push_back(x.shape()[static_cast<size_t>(i)]);
    } else if (keepdims) {
      out_shape.push_back(1);
    }
  if (keepdims) {
    out_shape.clear();
    for (int i = 0; i < n; ++i) out_shape.push_back(reduced[static_cast<size_t>(i)] ? 1 : x.shape()[static_cast<size_t>(i)]);
  }
  for (int i = 0; i < n; ++i)
    if (reduced[static_cast<size_t>(i)]) {
      order.push_back(i);
      len *= x.shape()[static_cast<size_t>(i)];
    }
  // Transposing changes only the view; f32_contiguous then copies if the new order is not
  // contiguous or the dtype is not f32. A tensor without dimensions gives one row of length 1.
  Tensor t = x.ndim() ? transpose(x, order) : x;
  return {detail::f32_contiguous(t), rows, len, out_shape};
}

// Calls f with the row number and a pointer to that row. The number is also the flat output index,
// so parallel tasks write separate elements and need no lock.
template <class F>
void per_row(const Rows& r, F&& f) {
  const size_t grain = std::max<size_t>(1, (size_t{1} << 15) / static_cast<size_t>(std::max<int64_t>(r.len, 1)));
  parallel_for(static_cast<size_t>(r.rows), grain, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) f(i, r.data.data<float>() + static_cast<int64_t>(i) * r.len);
  });
}

Dtype float_result(Dtype d) { return is_float(d) ? d : Dtype::f32; }

}  // namespace

Tensor sum(const Tensor& x, const std::vector<int>& axes, bool keepdims) {
  const Rows r = reduction_rows(x, axes, keepdims, "sum");
  Tensor out = empty(r.out_shape, Dtype::f32);
  float* o = out.data<float>();
  const auto& k = detail::kernels();
  per_row(r, [&](size_t i, const float* row) { o[i] = static_cast<float>(k.sum(row, static_cast<size_t>(r.len))); });
  // Integer input gets its own dtype back, unlike mean and var, which return f32 for integers.
  return detail::finish(out, is_int(x.dtype()) ? x.dtype() : float_result(x.dtype()));
}

Tensor mean(const Tensor& x, const std::vector<int>& axes, bool keepdims) {
  const Rows r = reduction_rows(x, axes, keepdims, "mean");
  Tensor out = empty(r.out_shape, Dtype::f32);
  float* o = out.data<float>();
  const auto& k = detail::kernels();
  per_row(r, [&](size_t i, const float* row) {
    // The division is done in double and rounded to float once at the end.
    o[i] = static_cast<float>(k.sum(row, static_cast<size_t>(r.len)) / static_cast<double>(r.len));
  });
  return detail::finish(out, float_result(x.dtype()));
}

Tensor var(const Tensor& x, const std::vector<int>& axes, bool keepdims, int ddof) {
  const Rows r = reduction_rows(x, axes, keepdims, "var");
  Tensor out = empty(r.out_shape, Dtype::f32);
  float* o = out.data<float>();
  const auto& k = detail::kernels();
  per_row(r, [&](size_t i, const float* row) {
    const auto n = static_cast<size_t>(r.len);
    // First pass for the mean, second for the squared deviations, which are accumulated in double.
    const float m = static_cast<float>(k.sum(row, n) / static_cast<double>(n));
    double acc = 0;
    for (size_t j = 0; j < n; ++j) acc += static_cast<double>(row[j] - m) * (row[j] - m);
    // The values {1, 2, 3} have mean 2 and a squared sum of 2, so ddof 0 gives 2 / 3 and ddof 1
    // gives 1. The subtraction is signed, so a ddof above n does not wrap around. A single finite
    // value with ddof 1 gives 0 / 0, which is NaN.
    o[i] = static_cast<float>(acc / static_cast<double>(static_cast<int64_t>(n) - ddof));
  });
  return detail::finish(out, float_result(x.dtype()));
}

Tensor max(const Tensor& x, const std::vector<int>& axes, bool keepdims) {
  // An empty row has no maximum. A non-empty x has only non-zero axes, so each row holds at least
  // one element.
  if (x.size() == 0) throw TensorError("max: empty array");
  const Rows r = reduction_rows(x, axes, keepdims, "max");
  Tensor out = empty(r.out_shape, Dtype::f32);
  float* o = out.data<float>();
  const auto& k = detail::kernels();
  per_row(r, [&](size_t i, const float* row) { o[i] = k.max(row, static_cast<size_t>(r.len)); });
  return detail::finish(out, x.dtype());
}

Tensor min(const Tensor& x, const std::vector<int>& axes, bool keepdims) {
  if (x.size() == 0) throw TensorError("min: empty array");
  const Rows r = reduction_rows(x, axes, keepdims, "min");
  Tensor out = empty(r.out_shape, Dtype::f32);
  float* o = out.data<float>();
  per_row(r, [&](size_t i, const float* row) {
    // Reading the first element relies on the size check above.
    float m = row[0];
    // A NaN is the only value unequal to itself, so it replaces m, and since no comparison with
    // NaN is true, only another NaN can replace it. One NaN therefore makes the row's result NaN.
    for (int64_t j = 1; j < r.len; ++j)
      if (row[j] < m || row[j] != row[j]) m = row[j];
    o[i] = m;
  });
  return detail::finish(out, x.dtype());
}

Tensor argmax(const Tensor& x, int axis, bool keepdims) {
  const Rows r = reduction_rows(x, {axis}, keepdims, "argmax");
  // Checks only the searched axis. If another axis is empty there are no rows, and the result is
  // an empty tensor.
  if (r.len == 0) throw TensorError("argmax: empty axis");
  Tensor out = empty(r.out_shape, Dtype::u32);
  auto* o = out.data<uint32_t>();
  per_row(r, [&](size_t i, const float* row) {
    int64_t best = 0;
    // The strict comparison keeps the first of equal maxima. The first NaN beats all numbers and
    // then stays, so {1, NaN, 3, NaN} gives 1.
    for (int64_t j = 1; j < r.len; ++j)
      if (row[j] > row[best] || (row[j] != row[j] && row[best] == row[best])) best = j;
    o[i] = static_cast<uint32_t>(best);
  });
  return out;
}

// The result is an index into x flattened in row-major order, not a position per axis.
Tensor argmax(const Tensor& x) { return argmax(reshape(x, {-1}), 0, false); }

// Computes the log of the summed exponentials after shifting by the row maximum. For {1000, 1000}
// a direct exp would overflow; with m = 1000 the shifted sum is 2 and the result is 1000 + log 2,
// about 1000.693.
Tensor logsumexp(const Tensor& x, const std::vector<int>& axes, bool keepdims) {
  const Rows r = reduction_rows(x, axes, keepdims, "logsumexp");
  Tensor out = empty(r.out_shape, Dtype::f32);
  float* o = out.data<float>();
  const auto& k = detail::kernels();
  const auto n = static_cast<size_t>(r.len);
  const size_t grain = std::max<size_t>(1, (size_t{1} << 15) / std::max<size_t>(n, 1));
  parallel_for(static_cast<size_t>(r.rows), grain, [&](size_t b, size_t e) {
    // One buffer per task, reused for its rows. Rows can be longer than the 8192 floats that
    // scratch allows, so that buffer would not do here.
    const detail::TempFloats tmp(n);
    for (size_t i = b; i < e; ++i) {
      const float* row = r.data.data<float>() + static_cast<int64_t>(i) * r.len;
      const float m = k.max(row, n);
      // With an infinite maximum the shift would compute infinity minus infinity and give NaN. The
      // maximum itself is the result for both infinities, and NaN is passed on.
      if (std::isinf(m) || std::isnan(m)) {
        o[i] = m;
        continue;
      }
      const double s = k.exp_shift_sum(row, tmp.data(), n, m);
      o[i] = m + static_cast<float>(std::log(s));
    }
  });
  return detail::finish(out, float_result(x.dtype()));
}

Tensor softmax(const Tensor& x, int axis) {
  const int a = detail::norm_axis(axis, x.ndim(), "softmax");
  const int last = x.ndim() - 1;
  // The kernels need consecutive elements, so the chosen axis is moved to the end. Swapping the
  // same two axes again at the end restores the original order.
  const Tensor moved = a == last ? x : swapaxes(x, a, last);
  const Tensor in = detail::f32_contiguous(moved);
  const int64_t len = in.shape().back();
  // Avoids dividing by an empty axis; with zero rows the loop has nothing to do.
  const int64_t rows = len ? in.size() / len : 0;
  Tensor out = empty(in.shape(), Dtype::f32);
  const auto& k = detail::kernels();
  const float* src = in.data<float>();
  float* dst = out.data<float>();
  parallel_for(static_cast<size_t>(rows), std::max<size_t>(1, 32768 / static_cast<size_t>(std::max<int64_t>(len, 1))),
               [&](size_t b, size_t e) {
                 for (size_t i = b; i < e; ++i) {
                   const float* row = src + static_cast<int64_t>(i) * len;
                   float* y = dst + static_cast<int64_t>(i) * len;
                   const auto n = static_cast<size_t>(len);
                   // Subtracting the maximum keeps the exponents at or below 0 and cancels out in
                   // the ratio. For {1000, 1000} the shifted exponentials are {1, 1} with sum 2,
                   // and scaling gives {0.5, 0.5}.
                   const float m = k.max(row, n);
                   const double s = k.exp_shift_sum(row, y, n, m);
                   k.scale(y, static_cast<float>(1.0 / s), n);
                 }
               });
  Tensor result = detail::finish(out, float_result(x.dtype()));
  // When the axes were swapped, the result is a transposed view and need not be contiguous.
  return a == last ? result : swapaxes(result, a, last);
}

}  // namespace qf::tensor
