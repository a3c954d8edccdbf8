/*
 * Sizes, names and promotes the five element types, and moves arrays between them and float32.
 * load_as_f32 and store_from_f32 choose a path by type: a plain copy for f32, the bulk converters
 * for the two 16-bit floats, a loop over elements for integers. The one-value converters go
 * through the scalar kernels, the bulk ones through whatever set detail::kernels() returns.
 */
#include "tensor/dtype.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "tensor/kernels.hpp"

namespace qf::tensor {

size_t dtype_size(Dtype dtype) {
  switch (dtype) {
    case Dtype::f32:
    case Dtype::u32:
    case Dtype::i32: return 4;
    case Dtype::bf16:
    case Dtype::f16: return 2;
  }
  // Reached only by a value outside the enum.
  return 4;
}

std::string_view dtype_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::f32: return "float32";
    case Dtype::bf16: return "bfloat16";
    case Dtype::f16: return "float16";
    case Dtype::u32: return "uint32";
    case Dtype::i32: return "int32";
  }
  return "?";
}

bool is_float(Dtype dtype) {
  return dtype == Dtype::f32 || dtype == Dtype::bf16 || dtype == Dtype::f16;
}

Dtype promote(Dtype a, Dtype b) {
  if (a == b) return a;
  const bool fa = is_float(a), fb = is_float(b);
  if (fa && !fb) return a;
  if (fb && !fa) return b;
  // Also covers f16 with bf16: f16 has more fraction bits and bf16 a wider exponent, so neither
  // can hold the other's values, while f32 holds both.
  if (fa && fb) return Dtype::f32;
  // Only i32 paired with u32 gets here, since equal types returned at the top.
  return Dtype::i32;
}

float f16_to_f32(uint16_t h) {
  float f;
  detail::scalar_kernels().f16_to_f32(&h, &f, 1);
  return f;
}
uint16_t f32_to_f16(float f) {
  uint16_t h;
  detail::scalar_kernels().f32_to_f16(&f, &h, 1);
  return h;
}
float bf16_to_f32(uint16_t h) {
  float f;
  detail::scalar_kernels().bf16_to_f32(&h, &f, 1);
  return f;
}
uint16_t f32_to_bf16(float f) {
  uint16_t h;
  detail::scalar_kernels().f32_to_bf16(&f, &h, 1);
  return h;
}

void convert_f16_to_f32(const uint16_t* in, float* out, size_t n) {
  detail::kernels().f16_to_f32(in, out, n);
}
void convert_f32_to_f16(const float* in, uint16_t* out, size_t n) {
  detail::kernels().f32_to_f16(in, out, n);
}
void convert_bf16_to_f32(const uint16_t* in, float* out, size_t n) {
  detail::kernels().bf16_to_f32(in, out, n);
}
void convert_f32_to_bf16(const float* in, uint16_t* out, size_t n) {
  detail::kernels().f32_to_bf16(in, out, n);
}

namespace {

// Casting a value outside I's range is undefined in C++, so NaN and both ends return before the
// cast. For example 3e9f gives 2147483647 as int32_t, and -2.7f gives -2 as int32_t but 0 as
// uint32_t.
template <class I>
I saturate(float v) {
  if (std::isnan(v)) return 0;
  // A double holds both 32-bit limits exactly; in float, 2147483647 would round up to 2147483648
  // and the upper bound would move.
  const double r = std::trunc(static_cast<double>(v));
  if (r <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (r >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(r);
}

}  // namespace

void load_as_f32(Dtype dtype, const void* in, float* out, size_t n) {
  switch (dtype) {
    case Dtype::f32: std::memcpy(out, in, n * 4); return;
    case Dtype::f16: convert_f16_to_f32(static_cast<const uint16_t*>(in), out, n); return;
    case Dtype::bf16: convert_bf16_to_f32(static_cast<const uint16_t*>(in), out, n); return;
    case Dtype::u32: {
      const auto* p = static_cast<const uint32_t*>(in);
      // A float has 24 significant bits, so larger integers may round: 16777217 becomes 16777216.
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i]);
      return;
    }
    case Dtype::i32: {
      const auto* p = static_cast<const int32_t*>(in);
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i]);
      return;
    }
  }
}

void store_from_f32(Dtype dtype, const float* in, void* out, size_t n) {
  switch (dtype) {
    case Dtype::f32: std::memcpy(out, in, n * 4); return;
    case Dtype::f16: convert_f32_to_f16(in, static_cast<uint16_t*>(out), n); return;
    case Dtype::bf16: convert_f32_to_bf16(in, static_cast<uint16_t*>(out), n); return;
    case Dtype::u32: {
      auto* p = static_cast<uint32_t*>(out);
      for (size_t i = 0; i < n; ++i) p[i] = saturate<uint32_t>(in[i]);
      return;
    }
    case Dtype::i32: {
      auto* p = static_cast<int32_t*>(out);
      for (size_t i = 0; i < n; ++i) p[i] = saturate<int32_t>(in[i]);
      return;
    }
  }
}

}  // namespace qf::tensor
