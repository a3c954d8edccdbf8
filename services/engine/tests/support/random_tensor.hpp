// Random tensors and float64 read-outs for the array library's tests.
#pragma once

#include <random>
#include <vector>

#include "tensor/array.hpp"

namespace qf::tensor::samples {

// Values drawn uniformly from [lo, hi) with a fixed seed.
inline Tensor random(const Shape& shape, unsigned seed, float lo = -1, float hi = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(static_cast<size_t>(shape_size(shape)));
  for (auto& x : v) x = d(rng);
  return array(v, shape);
}

inline std::vector<double> values(const Tensor& t) { return t.to_vector<double>(); }

}  // namespace qf::tensor::samples
