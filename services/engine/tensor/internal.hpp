// Internal helpers shared by the operation files.
#pragma once

#include <cstddef>
#include <vector>

#include "tensor/tensor.hpp"

namespace qf::tensor::detail {

int norm_axis(int axis, int ndim, const char* op);

// x as contiguous float32 (x itself when it already is).
Tensor f32_contiguous(const Tensor& x);

// Copies src into dst (same shape after broadcasting src; dst may be a strided view).
// Converts between dtypes when they differ.
void copy_into(const Tensor& src, Tensor& dst);

// A per-thread buffer of at least n floats for chunk-sized temporaries (n at most 8192:
// these stay with their thread for good). Larger temporaries use TempFloats.
float* scratch(size_t n, int slot = 0);

// Temporary floats taken from the buffer cache, so that clear_cache can return them later.
class TempFloats {
 public:
  explicit TempFloats(size_t n) : storage_(allocate(n * sizeof(float))) {}
  float* data() const { return reinterpret_cast<float*>(storage_->data()); }

 private:
  std::shared_ptr<Storage> storage_;
};

// Writes float32 results into a tensor of `dtype`: `out` itself when dtype is float32,
// otherwise a converted copy.
Tensor finish(const Tensor& out_f32, Dtype dtype);

}  // namespace qf::tensor::detail
