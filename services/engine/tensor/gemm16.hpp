// Internal: the pieces of products with 16-bit float weights (bf16 or f16, stored N×K as the
// models keep them) on the AVX-512 BF16 dot-product instruction. The kernels live in
// isa/gemm16_avx512bf16.cpp; gemm.cpp and nn.cpp drive them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tensor/memory.hpp"

namespace qf::tensor::detail {

// Weights are packed in panels of 16 rows: for each pair of columns a panel holds the two
// values of each of its rows, 32 values in all, so that one vector load feeds 16 outputs.
inline size_t pairs_of(size_t k) { return (k + 1) / 2; }
inline size_t packed_values(size_t n, size_t k) { return (n + 15) / 16 * 32 * pairs_of(k); }

struct Bf16Kernels {
  // Packs rows [0, n) of w (n × k, rows ld apart; bf16, or f16 rounded to nearest bf16).
  // Rows past n and the value past an odd k are zero.
  void (*pack)(const uint16_t* w, bool f16, size_t ld, size_t n, size_t k, uint16_t* out);
  // c (m × n, rows ldc apart) = a · wᵀ + bias over packed w: a holds m rows of 2 · pairs bf16
  // values (lda apart), bias (n floats) may be null. Sums are float32.
  void (*multiply)(const uint16_t* a, size_t lda, size_t m, const uint16_t* packed, size_t n, size_t pairs,
                   const float* bias, float* c, size_t ldc);
  // Rounds m rows of k floats (ldx apart) to nearest bf16 rows (ldo apart), with a zero after
  // an odd k.
  void (*round_rows)(const float* x, size_t ldx, size_t m, size_t k, uint16_t* out, size_t ldo);
};

namespace avx512bf16 {
const Bf16Kernels& kernels();
}

// 16-bit values in a block from the buffer cache.
class Temp16 {
 public:
  explicit Temp16(size_t n) : storage_(allocate(std::max<size_t>(n, 1) * sizeof(uint16_t))) {}
  uint16_t* data() const { return reinterpret_cast<uint16_t*>(storage_->data()); }

 private:
  std::shared_ptr<Storage> storage_;
};

// All of w (n × k) packed, on the pool.
Temp16 pack_all(const uint16_t* w, bool f16, size_t ld, size_t n, size_t k);

}  // namespace qf::tensor::detail
