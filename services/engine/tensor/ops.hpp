// Array operations: shape and layout, element-wise arithmetic and functions, reductions.
// All run eagerly; views (reshape of contiguous data, transpose, slice, expand_dims,
// broadcast_to, as_strided) share storage, everything else makes a new contiguous tensor.
// Arithmetic happens in float32; 16-bit float results are rounded to nearest even once.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "tensor/tensor.hpp"

namespace qf::tensor {

// ---- shape and layout ----

Tensor reshape(const Tensor& x, Shape shape);  // one dimension may be -1; copies when it must
Tensor transpose(const Tensor& x, const std::vector<int>& axes);
Tensor transpose(const Tensor& x);  // reverses the axes
Tensor swapaxes(const Tensor& x, int a, int b);
// Elements start[i] to stop[i] (exclusive) of every axis; bounds must lie within the shape.
Tensor slice(const Tensor& x, const Shape& start, const Shape& stop);
Tensor slice(const Tensor& x, int axis, int64_t start, int64_t stop);
// `dst` with `update` written at `start`. The update is written in place when this call holds
// the only reference to dst's storage (pass it with std::move), else into a copy.
Tensor slice_update(Tensor dst, const Tensor& update, const Shape& start);
Tensor concatenate(const std::vector<Tensor>& xs, int axis = 0);
Tensor stack(const std::vector<Tensor>& xs, int axis = 0);
Tensor expand_dims(const Tensor& x, int axis);
Tensor squeeze(const Tensor& x, int axis);
Tensor broadcast_to(const Tensor& x, const Shape& shape);
Shape broadcast_shapes(const Shape& a, const Shape& b);
// Constant padding: widths holds (before, after) for each axis.
Tensor pad(const Tensor& x, const std::vector<std::pair<int64_t, int64_t>>& widths,
           float value = 0.0f);
Tensor pad(const Tensor& x, int axis, int64_t before, int64_t after, float value = 0.0f);
// Elements along `axis` at the given indices (int32 or uint32, any shape): the result has the
// index shape in place of that axis. Out-of-range indices are an error.
Tensor take(const Tensor& x, const Tensor& indices, int axis);
// A view of x's elements (x must be contiguous): offset and strides in elements of x.
Tensor as_strided(const Tensor& x, Shape shape, Strides strides, int64_t offset = 0);
Tensor astype(const Tensor& x, Dtype dtype);
Tensor contiguous(const Tensor& x);  // x itself when already contiguous
Tensor copy(const Tensor& x);        // always a new tensor

// ---- element-wise (with broadcasting) ----
// Two tensors promote their types (dtype.hpp); a plain float takes the tensor's float type
// (float32 for integer tensors). Comparisons give float32 ones and zeros.

Tensor add(const Tensor& a, const Tensor& b);
Tensor subtract(const Tensor& a, const Tensor& b);
Tensor multiply(const Tensor& a, const Tensor& b);
Tensor divide(const Tensor& a, const Tensor& b);
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor minimum(const Tensor& a, const Tensor& b);
Tensor less(const Tensor& a, const Tensor& b);
Tensor greater(const Tensor& a, const Tensor& b);
Tensor equal(const Tensor& a, const Tensor& b);

Tensor add(const Tensor& a, float b);
Tensor subtract(const Tensor& a, float b);
Tensor subtract(float a, const Tensor& b);
Tensor multiply(const Tensor& a, float b);
Tensor divide(const Tensor& a, float b);
Tensor divide(float a, const Tensor& b);
Tensor maximum(const Tensor& a, float b);
Tensor minimum(const Tensor& a, float b);

inline Tensor operator+(const Tensor& a, const Tensor& b) { return add(a, b); }
inline Tensor operator-(const Tensor& a, const Tensor& b) { return subtract(a, b); }
inline Tensor operator*(const Tensor& a, const Tensor& b) { return multiply(a, b); }
inline Tensor operator/(const Tensor& a, const Tensor& b) { return divide(a, b); }
inline Tensor operator+(const Tensor& a, float b) { return add(a, b); }
inline Tensor operator+(float a, const Tensor& b) { return add(b, a); }
inline Tensor operator-(const Tensor& a, float b) { return subtract(a, b); }
inline Tensor operator-(float a, const Tensor& b) { return subtract(a, b); }
inline Tensor operator*(const Tensor& a, float b) { return multiply(a, b); }
inline Tensor operator*(float a, const Tensor& b) { return multiply(b, a); }
inline Tensor operator/(const Tensor& a, float b) { return divide(a, b); }
inline Tensor operator/(float a, const Tensor& b) { return divide(a, b); }

Tensor negative(const Tensor& x);
inline Tensor operator-(const Tensor& x) { return negative(x); }
Tensor abs(const Tensor& x);
Tensor square(const Tensor& x);
Tensor sqrt(const Tensor& x);
Tensor rsqrt(const Tensor& x);
Tensor reciprocal(const Tensor& x);
Tensor exp(const Tensor& x);
Tensor log(const Tensor& x);
Tensor log10(const Tensor& x);
Tensor sin(const Tensor& x);
Tensor cos(const Tensor& x);
Tensor erf(const Tensor& x);
Tensor sigmoid(const Tensor& x);
Tensor gelu(const Tensor& x);  // x · (1 + erf(x / √2)) / 2
Tensor silu(const Tensor& x);  // x · sigmoid(x)

// ---- reductions ----
// Axes may be negative; an empty axis list reduces every axis. Results keep the input's type
// (mean, var and logsumexp of integers give float32). Values are reduced as float32 (integers
// exactly up to 2^24); sums of rows are accumulated in double.

Tensor sum(const Tensor& x, const std::vector<int>& axes = {}, bool keepdims = false);
Tensor mean(const Tensor& x, const std::vector<int>& axes = {}, bool keepdims = false);
Tensor var(const Tensor& x, const std::vector<int>& axes = {}, bool keepdims = false,
           int ddof = 0);
Tensor max(const Tensor& x, const std::vector<int>& axes = {}, bool keepdims = false);
Tensor min(const Tensor& x, const std::vector<int>& axes = {}, bool keepdims = false);
// Index (uint32) of the first largest element along `axis`, or over all elements.
Tensor argmax(const Tensor& x, int axis, bool keepdims = false);
Tensor argmax(const Tensor& x);
Tensor logsumexp(const Tensor& x, const std::vector<int>& axes = {}, bool keepdims = false);
Tensor softmax(const Tensor& x, int axis = -1);

}  // namespace qf::tensor
