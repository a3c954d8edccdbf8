// 16-bit float conversions against independent references, for every kernel variant.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tensor/array.hpp"

namespace qf::tensor {
namespace {

// The comparisons rely on Isa's enumerators being ordered from scalar up to avx512. Scalar is in
// the list on every machine.
std::vector<Isa> variants() {
  std::vector<Isa> out{Isa::scalar};
  if (detected_isa() >= Isa::avx2) out.push_back(Isa::avx2);
  if (detected_isa() >= Isa::avx512) out.push_back(Isa::avx512);
  return out;
}

// Float bit patterns that cover every exponent, the rounding boundaries and the specials.
std::vector<float> probe_floats() {
  std::vector<float> v;
  // The step is just under 65536, so each upper half of the 32-bit pattern occurs at least once
  // while the lower half drifts by 15 a step. The counter is 64-bit because a 32-bit one would
  // wrap before reaching the bound.
  for (uint64_t u = 0; u < (uint64_t{1} << 32); u += 65521) v.push_back(std::bit_cast<float>(static_cast<uint32_t>(u)));
  for (uint32_t base : {0x477fe000u, 0x38800000u, 0x33000000u, 0x387fe000u, 0x3f800000u, 0x7f7fffffu}) {
    // Seven offsets on each side of a base, up to 12282 patterns away. Above 0x7f7fffff, the
    // largest finite float, they run into NaNs: adding 0x7ff gives 0x7f8007fe.
    for (uint32_t d = 0; d < 0x3000; d += 0x7ff) {
      v.push_back(std::bit_cast<float>(base + d));
      v.push_back(std::bit_cast<float>(base - d));
    }
  }
  for (float f : {0.0f, -0.0f, INFINITY, -INFINITY, 65504.0f, 65519.99f, 65520.0f, 5.9604645e-08f, 2.9802322e-08f,
                  2.9802326e-08f, 8.940697e-08f, 1.0009765625f, 1.00048828125f, 1.00146484375f,
                  std::numeric_limits<float>::denorm_min()})
    v.push_back(f), v.push_back(-f);
  v.push_back(std::bit_cast<float>(0x7fc00001u));  // quiet NaN with payload
  v.push_back(std::bit_cast<float>(0xff800001u));  // signalling NaN
  return v;
}

// Round to nearest even onto bfloat16 by comparing the two neighbours in double.
uint16_t reference_bf16(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  // Cutting off the low half could lose the whole payload and leave an infinity, so the quiet bit
  // is set: 0xff800001 becomes 0xffc0, not 0xff80.
  if (std::isnan(f)) return static_cast<uint16_t>((u >> 16) | 0x40);
  // The pattern is sign and magnitude, so `down` is the neighbour nearer zero and `up` the one
  // farther from it, for either sign.
  const uint32_t down = u & 0xffff0000u, up = down + 0x10000u;
  const double x = f, a = std::bit_cast<float>(down);
  // Past the largest finite value the upper neighbour counts as 2^128, the next step if the
  // exponent went on. This keeps the distance finite, and 3.4e38 comes out nearer to it and so
  // becomes infinity.
  const double b = (up & 0x7fffffffu) >= 0x7f800000u ? std::copysign(std::ldexp(1.0, 128), x)
                                                      : static_cast<double>(std::bit_cast<float>(up));
  const double da = std::abs(x - a), db = std::abs(b - x);
  // On a tie the even pattern wins: 0x3f808000 goes down to 0x3f80, 0x3f818000 up to 0x3f82. An
  // infinite input makes `da` NaN, so both comparisons fail and the even `down`, infinity itself,
  // is kept.
  uint32_t pick = da < db ? down : db < da ? up : ((down >> 16) & 1 ? up : down);
  return static_cast<uint16_t>(pick >> 16);
}

TEST(TensorDtype, HalfToFloatIsExactForEveryValue) {
  for (uint32_t h = 0; h < 65536; ++h) {
    const auto bits = static_cast<uint16_t>(h);
    // The compiler's own half type serves as the reference, so the expected value owes nothing to
    // the code under test.
    _Float16 ref;
    std::memcpy(&ref, &bits, 2);
    const float want = static_cast<float>(ref);
    const float got = f16_to_f32(bits);
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << h;
      // Back again gives the same NaN.
      EXPECT_EQ(f32_to_f16(got), bits | 0x0200) << h;
    } else {
      // Compared as bits because == would accept +0 for -0.
      ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << h;
      ASSERT_EQ(f32_to_f16(got), bits) << h;  // every half survives the round trip
    }
  }
}

TEST(TensorDtype, FloatToHalfAndBfloatRoundToNearestEven) {
  for (float f : probe_floats()) {
    const auto ref16 = static_cast<_Float16>(f);
    uint16_t want16;
    std::memcpy(&want16, &ref16, 2);
    const uint16_t got16 = f32_to_f16(f);
    if (std::isnan(f)) {
      // Only the exponent and the quiet bit are checked, leaving the payload free here.
      EXPECT_EQ(got16 & 0x7e00, 0x7e00) << std::bit_cast<uint32_t>(f);
    } else {
      ASSERT_EQ(got16, want16) << "f16 of " << f << " bits " << std::hex << std::bit_cast<uint32_t>(f);
    }
    ASSERT_EQ(f32_to_bf16(f), reference_bf16(f)) << "bf16 of bits " << std::hex << std::bit_cast<uint32_t>(f);
  }
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7c00);        // the tie above the largest half goes to infinity
  EXPECT_EQ(f32_to_f16(2.9802322e-08f), 0x0000);  // half the smallest subnormal ties to zero
  EXPECT_EQ(f32_to_f16(8.940697e-08f), 0x0002);   // 1.5 subnormal steps tie to the even 2
  EXPECT_EQ(f32_to_bf16(3.4e38f), 0x7f80);        // overflow to infinity
  // The smallest bf16 subnormal is 2^-133, about 9.18e-41, so 1e-40 is 1.09 steps and must round
  // to one. A conversion that flushed subnormals to zero would fail.
  EXPECT_EQ(bf16_to_f32(f32_to_bf16(1e-40f)), bf16_to_f32(0x0001) * std::round(1e-40f / bf16_to_f32(0x0001)));
}

TEST(TensorDtype, BulkConversionsAgreeAcrossVariants) {
  std::vector<float> f = probe_floats();
  std::vector<uint16_t> h(65536);
  for (uint32_t i = 0; i < 65536; ++i) h[i] = static_cast<uint16_t>(i);
  for (Isa isa : variants()) {
    // The variant stays in force until the end of this iteration. The 65668 probes leave 4 over
    // after blocks of 8 or 16, so a kernel's tail is exercised too.
    IsaScope scope(isa);
    std::vector<uint16_t> to16(f.size()), tob(f.size());
    convert_f32_to_f16(f.data(), to16.data(), f.size());
    convert_f32_to_bf16(f.data(), tob.data(), f.size());
    for (size_t i = 0; i < f.size(); ++i) {
      // NaNs are not exempt: each variant must produce the same payload bits as the single-value
      // function.
      ASSERT_EQ(to16[i], f32_to_f16(f[i])) << isa_name(isa) << " f16 " << std::hex << std::bit_cast<uint32_t>(f[i]);
      ASSERT_EQ(tob[i], f32_to_bf16(f[i])) << isa_name(isa) << " bf16 " << std::hex << std::bit_cast<uint32_t>(f[i]);
    }
    std::vector<float> from16(h.size()), fromb(h.size());
    convert_f16_to_f32(h.data(), from16.data(), h.size());
    convert_bf16_to_f32(h.data(), fromb.data(), h.size());
    for (size_t i = 0; i < h.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(from16[i]), std::bit_cast<uint32_t>(f16_to_f32(h[i]))) << isa_name(isa) << " " << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(fromb[i]), std::bit_cast<uint32_t>(bf16_to_f32(h[i]))) << isa_name(isa) << " " << i;
    }
  }
}

TEST(TensorDtype, AstypeBetweenAllTypes) {
  const Tensor x = array({-2.75f, -0.5f, 0.0f, 1.5f, 3e9f, 70000.0f}, {6});
  // Values out of range saturate: 3e9 becomes the int32 maximum.
  EXPECT_EQ(astype(x, Dtype::i32).to_vector<int32_t>(),
            (std::vector<int32_t>{-2, 0, 0, 1, std::numeric_limits<int32_t>::max(), 70000}));  // cut toward zero
  // Negative values clamp to 0 instead of wrapping, while 3e9 fits and is exact in float32.
  EXPECT_EQ(astype(x, Dtype::u32).to_vector<uint32_t>(), (std::vector<uint32_t>{0, 0, 0, 1, 3000000000u, 70000}));
  const auto h = astype(x, Dtype::f16).to_vector<float>();
  EXPECT_EQ(h[0], -2.75f);
  EXPECT_TRUE(std::isinf(h[5]));  // beyond the half range
  EXPECT_EQ(astype(x, Dtype::bf16).to_vector<float>()[4], bf16_to_f32(f32_to_bf16(3e9f)));
  // Integer to integer keeps the bits' value, not a float's rounding of it.
  const Tensor big = array(std::vector<uint32_t>{4294967295u, 16777217u}, {2});
  // Between integers the value wraps instead of saturating, so 4294967295 reads as -1. A detour
  // through float32 would turn 16777217 into 16777216.
  EXPECT_EQ(astype(big, Dtype::i32).to_vector<int32_t>(), (std::vector<int32_t>{-1, 16777217}));
  // Neither 16-bit float type can hold all values of the other, so the pair widens to f32; an
  // integer operand leaves the float type as it is.
  EXPECT_EQ(promote(Dtype::f16, Dtype::bf16), Dtype::f32);
  EXPECT_EQ(promote(Dtype::f16, Dtype::i32), Dtype::f16);
  EXPECT_EQ(promote(Dtype::bf16, Dtype::bf16), Dtype::bf16);
}

}  // namespace
}  // namespace qf::tensor
