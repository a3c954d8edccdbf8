// What the model's files share: failing a load or a call with a sentence, and the storage type
// of a quantized matrix's scales.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tensor/dtype.hpp"
#include "tensor/quant.hpp"

namespace qf {

[[noreturn]] inline void fail(std::string message) { throw std::runtime_error(std::move(message)); }

inline tensor::quant::FloatType float_type(tensor::Dtype dtype) {
  switch (dtype) {
    case tensor::Dtype::f32: return tensor::quant::FloatType::f32;
    case tensor::Dtype::bf16: return tensor::quant::FloatType::bf16;
    case tensor::Dtype::f16: return tensor::quant::FloatType::f16;
    default: break;
  }
  fail(fmt::format("quantization scales of type {} are not floats", tensor::dtype_name(dtype)));
}

}  // namespace qf
