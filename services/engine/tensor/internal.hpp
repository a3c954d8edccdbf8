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

// A per-thread scratch buffer of at least n floats (grown as needed, reused afterwards).
float* scratch(size_t n, int slot = 0);

// Writes float32 results into a tensor of `dtype`: `out` itself when dtype is float32,
// otherwise a converted copy.
Tensor finish(const Tensor& out_f32, Dtype dtype);

}  // namespace qf::tensor::detail
