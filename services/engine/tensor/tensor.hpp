// The array type: a typed, shaped, strided view over shared storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "tensor/dtype.hpp"
#include "tensor/memory.hpp"

namespace qf::tensor {

using Shape = std::vector<int64_t>;
using Strides = std::vector<int64_t>;  // in elements

// Raised by every operation given arguments it cannot work with (shapes, axes, types, bounds).
class TensorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Tensor {
 public:
  // An empty tensor: no storage, shape (0).
  Tensor();
  // A view: `offset` is in bytes from the start of the storage, strides are in elements.
  // Throws TensorError when the view would reach outside the storage.
  Tensor(std::shared_ptr<Storage> storage, size_t offset, Dtype dtype, Shape shape,
         Strides strides);
  // A view of contiguous row-major data.
  Tensor(std::shared_ptr<Storage> storage, size_t offset, Dtype dtype, Shape shape);

  Dtype dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  int64_t shape(int axis) const;  // negative axes count from the end
  const Strides& strides() const { return strides_; }
  int ndim() const { return static_cast<int>(shape_.size()); }
  int64_t size() const;  // element count
  size_t itemsize() const { return dtype_size(dtype_); }
  size_t nbytes() const { return static_cast<size_t>(size()) * itemsize(); }
  bool is_contiguous() const;  // row-major without gaps

  const std::shared_ptr<Storage>& storage() const { return storage_; }
  size_t offset() const { return offset_; }

  // Pointer to element 0 (of the view). data<T> checks that T matches the dtype
  // (uint16_t for both 16-bit floats).
  const void* raw() const;
  void* raw();
  template <class T>
  const T* data() const {
    check_type(sizeof(T), std::is_same_v<T, uint16_t>, type_tag<T>());
    return static_cast<const T*>(raw());
  }
  template <class T>
  T* data() {
    check_type(sizeof(T), std::is_same_v<T, uint16_t>, type_tag<T>());
    return static_cast<T*>(raw());
  }

  // The one element of a tensor of size 1, converted to T (float, int32_t, uint32_t).
  template <class T>
  T item() const;
  // All elements in row-major order, converted to T.
  template <class T>
  std::vector<T> to_vector() const;

  std::string describe() const;  // "float32 (2, 3)"

 private:
  template <class T>
  static constexpr int type_tag() {
    if constexpr (std::is_same_v<T, float>) return 0;
    else if constexpr (std::is_same_v<T, uint32_t>) return 1;
    else if constexpr (std::is_same_v<T, int32_t>) return 2;
    else if constexpr (std::is_same_v<T, uint16_t>) return 3;
    else return 4;
  }
  void check_type(size_t size, bool half, int tag) const;

  std::shared_ptr<Storage> storage_;
  size_t offset_ = 0;
  Dtype dtype_ = Dtype::f32;
  Shape shape_;
  Strides strides_;
};

Strides row_major_strides(const Shape& shape);
int64_t shape_size(const Shape& shape);  // throws TensorError on overflow or negative dims
std::string shape_text(const Shape& shape);  // "(2, 3)"

// Factories. New tensors are contiguous and come from the buffer cache.
Tensor empty(const Shape& shape, Dtype dtype = Dtype::f32);  // contents unspecified
Tensor zeros(const Shape& shape, Dtype dtype = Dtype::f32);
Tensor ones(const Shape& shape, Dtype dtype = Dtype::f32);
Tensor full(const Shape& shape, float value, Dtype dtype = Dtype::f32);
Tensor scalar(float value, Dtype dtype = Dtype::f32);  // 0-dimensional
Tensor arange(int64_t n, Dtype dtype = Dtype::i32);    // 0, 1, ..., n-1
Tensor arange(double start, double stop, double step, Dtype dtype = Dtype::f32);
// Copies host data into a new tensor of that shape (sizes must agree).
Tensor array(std::span<const float> values, const Shape& shape, Dtype dtype = Dtype::f32);
Tensor array(std::span<const int32_t> values, const Shape& shape);
Tensor array(std::span<const uint32_t> values, const Shape& shape);
Tensor array(std::initializer_list<float> values, const Shape& shape);
// Raw bytes of the given dtype (16-bit floats as their bit patterns).
Tensor from_bytes(const void* data, const Shape& shape, Dtype dtype);

}  // namespace qf::tensor
