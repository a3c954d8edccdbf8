/*
 * Lists the combinations of instruction set, extensions and products mode, tells which ones this
 * CPU can run, and activates one around each parameterised test. variants() supplies the
 * parameters, missing() filters them in SetUp(), and TearDown() undoes the settings.
 */
#include "support/variants.hpp"

#include <algorithm>
#include <cstdio>

#include "tensor/parallel.hpp"

namespace quillfen::testing {

using qf::tensor::Isa;
using qf::tensor::Products;

std::string Variant::name() const {
  std::string n(qf::tensor::isa_name(isa));
  // Extensions are named just where they are switched off and the products would use them.
  if (products == Products::fast && isa != Isa::scalar) {
    if (!extensions.vnni) n += "-novnni";
    if (isa == Isa::avx512 && !extensions.bf16) n += "-nobf16";
  }
  return n + " " + std::string(qf::tensor::products_name(products));
}

// Gives nine rows: one scalar, three for avx2 and five for avx512. For avx2 the bf16 flag stays
// true, since varying it would repeat a row.
std::vector<Variant> variants() {
  std::vector<Variant> out{{Isa::scalar, {false, false}, Products::fast}};
  for (const Isa isa : {Isa::avx2, Isa::avx512}) {
    out.push_back({isa, {true, true}, Products::exact});
    for (const bool vnni : {true, false})
      for (const bool bf16 : {true, false})
        if (isa == Isa::avx512 || bf16) out.push_back({isa, {vnni, bf16}, Products::fast});
  }
  return out;
}

std::optional<std::string> missing(const Variant& v) {
  // Relies on Isa being ordered from the lowest level to the highest.
  if (v.isa > qf::tensor::detected_isa()) return "this CPU lacks the " + std::string(qf::tensor::isa_name(v.isa)) + " kernels";
  if (v.products == Products::exact || v.isa == Isa::scalar) return std::nullopt;
  const qf::tensor::DetectedExtensions found = qf::tensor::detected_extensions();
  if (v.extensions.vnni && !(v.isa == Isa::avx512 ? found.avx512_vnni : found.avx_vnni))
    return "this CPU lacks " + std::string(v.isa == Isa::avx512 ? "AVX-512 VNNI" : "AVX-VNNI");
  if (v.extensions.bf16 && v.isa == Isa::avx512 && !found.avx512_bf16) return std::string("this CPU lacks AVX-512 BF16");
  return std::nullopt;
}

Variant own_variant() {
  const Isa isa = qf::tensor::detected_isa();
  const qf::tensor::DetectedExtensions found = qf::tensor::detected_extensions();
  if (isa == Isa::scalar) return {isa, {false, false}, Products::fast};
  // Sets bf16 although avx2 ignores it, so that the result equals a row of variants().
  if (isa == Isa::avx2) return {isa, {found.avx_vnni, true}, Products::fast};
  return {isa, {found.avx512_vnni, found.avx512_bf16}, Products::fast};
}

void VariantTest::SetUp() {
  if (const auto why = missing(GetParam())) {
    std::printf("%s: %s, skipped\n", GetParam().name().c_str(), why->c_str());
    GTEST_SKIP() << *why;
  }
  scope_.emplace(GetParam());
  qf::tensor::set_threads(threads);
  qf::tensor::fit_stages_to_free_cores(false);
}

void VariantTest::TearDown() {
  // Also runs after a skip, when scope_ is empty and the reset does nothing.
  qf::tensor::set_threads(0);
  qf::tensor::fit_stages_to_free_cores(true);
  scope_.reset();
}

std::string variant_name(const ::testing::TestParamInfo<Variant>& info) {
  std::string n = info.param.name();
  // GoogleTest accepts just letters, digits and underscores in parameter names.
  std::replace(n.begin(), n.end(), '-', '_');
  std::replace(n.begin(), n.end(), ' ', '_');
  return n;
}

}  // namespace quillfen::testing
