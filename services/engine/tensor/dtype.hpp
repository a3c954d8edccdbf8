// Storage types of tensors and the 16-bit float conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qf::tensor {

enum class Dtype : uint8_t { f32, bf16, f16, u32, i32 };

size_t dtype_size(Dtype dtype);
std::string_view dtype_name(Dtype dtype);  // "float32", "bfloat16", "float16", "uint32", "int32"
bool is_float(Dtype dtype);

// The type of a binary operation's result: equal types keep theirs; a float type wins over an
// integer one; float16 with bfloat16 gives float32; int32 with uint32 gives int32.
Dtype promote(Dtype a, Dtype b);

// Scalar conversions, round to nearest even; NaN stays NaN (made quiet), infinities and
// subnormals convert exactly or round like any other value.
float f16_to_f32(uint16_t h);
uint16_t f32_to_f16(float f);
float bf16_to_f32(uint16_t h);
uint16_t f32_to_bf16(float f);

// Bulk conversions with the fastest kernel the CPU allows (F16C where present).
void convert_f16_to_f32(const uint16_t* in, float* out, size_t n);
void convert_f32_to_f16(const float* in, uint16_t* out, size_t n);
void convert_bf16_to_f32(const uint16_t* in, float* out, size_t n);
void convert_f32_to_bf16(const float* in, uint16_t* out, size_t n);

// Reads n elements of `dtype` at `in` as floats (integers are converted by value), and writes
// floats as `dtype` (integers: cut toward zero, saturated to the type's range, NaN as 0).
void load_as_f32(Dtype dtype, const void* in, float* out, size_t n);
void store_from_f32(Dtype dtype, const float* in, void* out, size_t n);

}  // namespace qf::tensor
