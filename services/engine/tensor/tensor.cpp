/*
 * Builds tensors as strided views over shared storage and copies their elements out as plain
 * values. The storage constructors end in one bounds check, and the later reads rely on it instead
 * of testing each access. Factories take their memory through empty(), then fill it with bytes or
 * with values encoded for the dtype. On the way out, item() and to_vector() go through element(),
 * which walks the strides and widens to double, and cast_to(), which narrows to the requested
 * type. Offsets count bytes while strides count elements, so any address needs the stride sum
 * multiplied by the item size.
 */
#include "tensor/tensor.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace qf::tensor {

// Works from the last dimension back, so (2, 3, 4) gives 12, 4, 1. A zero dimension counts as 1,
// which keeps the strides before it non-zero.
Strides row_major_strides(const Shape& shape) {
  Strides s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i] > 0 ? shape[i] : 1;
  }
  return s;
}

int64_t shape_size(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) throw TensorError(fmt::format("negative dimension in shape {}", shape_text(shape)));
    // Dividing first detects overflow without causing it: for (2^62, 2), n is 2^62 and the limit
    // is 2^62 - 1, so it throws. The zero test guards the division. An empty shape skips the loop
    // and yields 1, the size of a scalar.
    if (d != 0 && n > std::numeric_limits<int64_t>::max() / d)
      throw TensorError(fmt::format("shape {} is too large", shape_text(shape)));
    n *= d;
  }
  return n;
}

std::string shape_text(const Shape& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + ")";
}

Tensor::Tensor() : shape_{0}, strides_{1} {}

// The shape is copied, not moved, because the same argument list also reads it for the strides and
// the evaluation order is unspecified.
Tensor::Tensor(std::shared_ptr<Storage> storage, size_t offset, Dtype dtype, Shape shape)
    : Tensor(std::move(storage), offset, dtype, shape, row_major_strides(shape)) {}

Tensor::Tensor(std::shared_ptr<Storage> storage, size_t offset, Dtype dtype, Shape shape,
               Strides strides)
    : storage_(std::move(storage)),
      offset_(offset),
      dtype_(dtype),
      shape_(std::move(shape)),
      strides_(std::move(strides)) {
  if (shape_.size() != strides_.size())
    throw TensorError("a view needs one stride per dimension");
  const int64_t n = shape_size(shape_);
  const size_t item = dtype_size(dtype_);
  // Without storage there are zero bytes, so only an empty view at offset 0 passes. An offset
  // equal to the storage size is accepted for empty views.
  const size_t avail = storage_ ? storage_->size() : 0;
  if (offset_ > avail) throw TensorError("view offset outside its storage");
  // An empty view touches no element, so its strides go unchecked; below, a zero dimension would
  // also give a reach of -1 steps.
  if (n == 0) return;
  // The lowest and highest elements the view reaches must lie inside the storage.
  int64_t lo = 0, hi = 0;
  // Negative strides pull lo down and the others push hi up. Shape (2, 3) with strides (3, -1)
  // gives lo = -2 and hi = 3; with 4-byte items at offset 8 it covers bytes 0 to 24 exactly.
  for (size_t i = 0; i < shape_.size(); ++i) {
    int64_t reach = 0;
    if (__builtin_mul_overflow(shape_[i] - 1, strides_[i], &reach) ||
        __builtin_add_overflow(reach < 0 ? lo : hi, reach, reach < 0 ? &lo : &hi))
      throw TensorError("view strides overflow");
  }
  const auto item_bytes = static_cast<int64_t>(item);
  // This bound keeps the byte products below well inside int64_t.
  if (lo < -(int64_t{1} << 50) || hi > (int64_t{1} << 50)) throw TensorError("view strides overflow");
  if (static_cast<int64_t>(offset_) + lo * item_bytes < 0)
    throw TensorError("view reaches before its storage");
  // hi is where the last element starts, so one more item gives the end of the view.
  const auto last_byte = static_cast<int64_t>(offset_) + (hi + 1) * item_bytes;
  if (last_byte > static_cast<int64_t>(avail))
    throw TensorError(fmt::format("view {} reaches past its storage of {} bytes",
                                  shape_text(shape_), avail));
}

int64_t Tensor::shape(int axis) const {
  const int n = ndim();
  const int a = axis < 0 ? axis + n : axis;
  if (a < 0 || a >= n) throw TensorError(fmt::format("axis {} out of range for {}", axis, describe()));
  return shape_[a];
}

int64_t Tensor::size() const {
  int64_t n = 1;
  for (int64_t d : shape_) n *= d;
  return n;
}

bool Tensor::is_contiguous() const {
  int64_t acc = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    // A dimension of length 1 is never stepped along, so its stride may be anything: (1, 3) with
    // strides (99, 1) is contiguous.
    if (shape_[i] == 1) continue;
    if (shape_[i] == 0) return true;
    if (strides_[i] != acc) return false;
    acc *= shape_[i];
  }
  return true;
}

const void* Tensor::raw() const {
  if (!storage_) return nullptr;
  return storage_->data() + offset_;
}
void* Tensor::raw() {
  if (!storage_) return nullptr;
  return storage_->data() + offset_;
}

// Each 32-bit type must match its own tag, while both 16-bit floats share uint16_t and so are
// accepted through the half flag.
void Tensor::check_type(size_t size, bool half, int tag) const {
  bool ok = false;
  switch (dtype_) {
    case Dtype::f32: ok = tag == 0; break;
    case Dtype::u32: ok = tag == 1; break;
    case Dtype::i32: ok = tag == 2; break;
    case Dtype::f16:
    case Dtype::bf16: ok = half; break;
  }
  if (!ok || size != itemsize())
    throw TensorError(fmt::format("element access of the wrong type on {}", describe()));
}

std::string Tensor::describe() const {
  return fmt::format("{} {}", dtype_name(dtype_), shape_text(shape_));
}

namespace {

// Reads element i (row-major over the view) as double.
double element(const Tensor& t, int64_t index) {
  int64_t off = 0;
  // Peels the row-major index from the last dimension: index 4 in shape (2, 3) is row 1, column 1,
  // which strides (1, 2) place at element 3. A zero dimension would divide by zero, so callers
  // must not ask for elements of an empty tensor.
  for (size_t d = t.shape().size(); d-- > 0;) {
    const int64_t dim = t.shape()[d];
    off += (index % dim) * t.strides()[d];
    index /= dim;
  }
  const auto* p = static_cast<const std::byte*>(t.raw()) + off * static_cast<int64_t>(t.itemsize());
  switch (t.dtype()) {
    // memcpy is used because a view's byte offset need not be aligned to its type. A double holds
    // each of these types exactly.
    case Dtype::f32: { float v; std::memcpy(&v, p, 4); return v; }
    case Dtype::u32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case Dtype::i32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case Dtype::f16: { uint16_t v; std::memcpy(&v, p, 2); return f16_to_f32(v); }
    case Dtype::bf16: { uint16_t v; std::memcpy(&v, p, 2); return bf16_to_f32(v); }
  }
  return 0;
}

// Converting an out-of-range double to an integer is undefined, so values are clamped first: -1
// becomes 0 as uint32_t and 3e9 becomes 2147483647 as int32_t. NaN becomes 0 and fractions are cut
// toward zero.
template <class T>
T cast_to(double v) {
  if constexpr (std::is_floating_point_v<T>) return static_cast<T>(v);
  else {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
  }
}

}  // namespace

template <class T>
T Tensor::item() const {
  if (size() != 1) throw TensorError(fmt::format("item() of {}", describe()));
  return cast_to<T>(element(*this, 0));
}

template <class T>
std::vector<T> Tensor::to_vector() const {
  const int64_t n = size();
  std::vector<T> out(static_cast<size_t>(n));
  if (is_contiguous() && dtype_ == Dtype::f32 && std::is_same_v<T, float>) {
    // A default tensor has a null pointer, which memcpy must not receive even for zero bytes.
    if (n) std::memcpy(out.data(), raw(), static_cast<size_t>(n) * 4);
    return out;
  }
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = cast_to<T>(element(*this, i));
  return out;
}

// The template bodies live here, so other source files can link only against the types
// instantiated below.
template float Tensor::item<float>() const;
template int32_t Tensor::item<int32_t>() const;
template uint32_t Tensor::item<uint32_t>() const;
template std::vector<float> Tensor::to_vector<float>() const;
template std::vector<int32_t> Tensor::to_vector<int32_t>() const;
template std::vector<uint32_t> Tensor::to_vector<uint32_t>() const;
template std::vector<double> Tensor::to_vector<double>() const;

Tensor empty(const Shape& shape, Dtype dtype) {
  const int64_t n = shape_size(shape);
  // Should this product wrap, the constructor still refuses the shape, since its reach then
  // exceeds 2^50 elements.
  const auto bytes = static_cast<size_t>(n) * dtype_size(dtype);
  return Tensor(allocate(bytes), 0, dtype, shape);
}

Tensor zeros(const Shape& shape, Dtype dtype) {
  Tensor t = empty(shape, dtype);
  if (t.nbytes()) std::memset(t.raw(), 0, t.nbytes());
  return t;
}

Tensor full(const Shape& shape, float value, Dtype dtype) {
  Tensor t = empty(shape, dtype);
  const auto n = static_cast<size_t>(t.size());
  if (n == 0) return t;
  std::byte one[4];
  // The value is encoded once and its bytes repeated. It arrives as a float, so integers above
  // 2^24 may already be rounded.
  store_from_f32(dtype, &value, one, 1);
  const size_t item = t.itemsize();
  auto* p = static_cast<std::byte*>(t.raw());
  for (size_t i = 0; i < n; ++i) std::memcpy(p + i * item, one, item);
  return t;
}

Tensor ones(const Shape& shape, Dtype dtype) { return full(shape, 1.0f, dtype); }
Tensor scalar(float value, Dtype dtype) { return full({}, value, dtype); }

Tensor arange(int64_t n, Dtype dtype) { return arange(0.0, static_cast<double>(n), 1.0, dtype); }

Tensor arange(double start, double stop, double step, Dtype dtype) {
  if (step == 0 || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step))
    throw TensorError("arange needs finite bounds and a non-zero step");
  // Rounding up keeps stop excluded but includes a last partial step: 0 to 1 by 0.3 gives 4
  // values, 5 to 0 by -2 gives 5, 3, 1. A step pointing away from stop gives an empty tensor.
  const double count = std::ceil((stop - start) / step);
  const auto n = static_cast<int64_t>(count > 0 ? count : 0);
  Tensor t = empty({n}, dtype);
  auto* p = static_cast<std::byte*>(t.raw());
  for (int64_t i = 0; i < n; ++i) {
    // Computed from i rather than by repeated addition, so rounding errors do not build up.
    const double v = start + static_cast<double>(i) * step;
    switch (dtype) {
      // Integers skip the float route below, which would lose precision above 2^24.
      case Dtype::i32: { const auto x = cast_to<int32_t>(v); std::memcpy(p + i * 4, &x, 4); break; }
      case Dtype::u32: { const auto x = cast_to<uint32_t>(v); std::memcpy(p + i * 4, &x, 4); break; }
      default: {
        const auto f = static_cast<float>(v);
        store_from_f32(dtype, &f, p + i * static_cast<int64_t>(t.itemsize()), 1);
      }
    }
  }
  return t;
}

Tensor array(std::span<const float> values, const Shape& shape, Dtype dtype) {
  Tensor t = empty(shape, dtype);
  if (static_cast<int64_t>(values.size()) != t.size())
    throw TensorError(fmt::format("{} values for shape {}", values.size(), shape_text(shape)));
  store_from_f32(dtype, values.data(), t.raw(), values.size());
  return t;
}

Tensor array(std::initializer_list<float> values, const Shape& shape) {
  return array(std::span<const float>(values.begin(), values.size()), shape, Dtype::f32);
}

// The length read from data comes from the shape alone, so the caller must supply that many bytes.
Tensor from_bytes(const void* data, const Shape& shape, Dtype dtype) {
  Tensor t = empty(shape, dtype);
  if (t.nbytes()) std::memcpy(t.raw(), data, t.nbytes());
  return t;
}

Tensor array(std::span<const int32_t> values, const Shape& shape) {
  // Checked before the copy, because from_bytes cannot see how many values there are and would
  // read past a short span.
  if (static_cast<int64_t>(values.size()) != shape_size(shape))
    throw TensorError(fmt::format("{} values for shape {}", values.size(), shape_text(shape)));
  return from_bytes(values.data(), shape, Dtype::i32);
}

Tensor array(std::span<const uint32_t> values, const Shape& shape) {
  if (static_cast<int64_t>(values.size()) != shape_size(shape))
    throw TensorError(fmt::format("{} values for shape {}", values.size(), shape_text(shape)));
  return from_bytes(values.data(), shape, Dtype::u32);
}

}  // namespace qf::tensor
