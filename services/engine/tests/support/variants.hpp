// The kernel variants and products modes that bit-for-bit tables run in: one row each, so that a
// new level, extension or mode is one more row of `variants()`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/cpu.hpp"

namespace quillfen::testing {

struct Variant {
  qf::tensor::Isa isa = qf::tensor::Isa::scalar;
  qf::tensor::Extensions extensions;  // allowed at that level
  qf::tensor::Products products = qf::tensor::Products::fast;
  // As QF_TENSOR_ISA names the level and extensions, then the mode: "avx2-novnni fast".
  std::string name() const;
  bool operator==(const Variant&) const = default;
};

// Every level with every allowance of the extensions its products use: the scalar level once
// (its fast products are the exact ones), the exact products once a level (they use no
// extension), the fast ones with and without each extension of the level.
std::vector<Variant> variants();

// Why this CPU cannot run `v`, or nothing when it can.
std::optional<std::string> missing(const Variant& v);

// What runs by default here: the best level with every extension it has, the fast products.
Variant own_variant();

// Makes a variant the active one for a scope.
class VariantScope {
 public:
  explicit VariantScope(const Variant& v)
      : isa_(v.isa), extensions_(v.extensions), products_(v.products) {}

 private:
  qf::tensor::IsaScope isa_;
  qf::tensor::ExtensionsScope extensions_;
  qf::tensor::ProductsScope products_;
};

// A fixture over the variants: skips those this CPU lacks (saying so), makes the others
// active with the pool pinned to `threads` workers, and puts everything back after the test.
class VariantTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override;
  void TearDown() override;
  static constexpr int threads = 2;

 private:
  std::optional<VariantScope> scope_;
};

// Test names: "avx2_novnni_fast".
std::string variant_name(const ::testing::TestParamInfo<Variant>& info);

}  // namespace quillfen::testing
