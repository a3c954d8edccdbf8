/*
 * Checks the quantizer from float conversions and bit packing up to whole matrix operations.
 * Weights are made in one of three float types, quantized in groups of 64 with one scale and bias
 * each, and then dequantized, multiplied or looked up by row. Conversions, packing and quantizing
 * are compared with hand-worked values or slow reference code, while the matrix operations run
 * once per kernel. The kernel choice is shared state that outlives a test, so the fixture sets it
 * before each test and restores the best one afterwards. Random inputs use fixed seeds, so a
 * failure can be repeated.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tensor/quant.hpp"

namespace qf::tensor::quant {
namespace {

// The widths the tests expect to work; 7 is left out here and serves as the invalid width in the
// rejection tests.
constexpr int all_bits[] = {2, 3, 4, 5, 6, 8};
constexpr FloatType all_types[] = {FloatType::f32, FloatType::bf16, FloatType::f16};
constexpr Kernel all_kernels[] = {Kernel::scalar, Kernel::avx2, Kernel::avx512};

// ---- helpers ----

// A matrix stored in one float type, as raw bytes.
struct Stored {
  // Decides which vector holds the data: full for f32, half for the bit patterns of both 16-bit
  // types. The other vector stays empty, so reading it by index would be out of bounds.
  FloatType type;
  std::vector<uint16_t> half;
  std::vector<float> full;

  Stored(FloatType t, size_t n) : type(t) {
    if (t == FloatType::f32) full.resize(n);
    else half.resize(n);
  }
  void* data() { return type == FloatType::f32 ? static_cast<void*>(full.data()) : half.data(); }
  const void* data() const {
    return type == FloatType::f32 ? static_cast<const void*>(full.data()) : half.data();
  }
  float get(size_t i) const {
    switch (type) {
      case FloatType::f32: return full[i];
      case FloatType::bf16: return from_bf16(half[i]);
      case FloatType::f16: return from_f16(half[i]);
    }
    return 0;
  }
  // Rounds to the storage type, so get may return a different number than was set: 0.1 stored as
  // bf16 reads back as 0.10009765625. Tests that need an exact input must pick a representable
  // one.
  void set(size_t i, float v) {
    switch (type) {
      case FloatType::f32: full[i] = v; break;
      case FloatType::bf16: half[i] = to_bf16(v); break;
      case FloatType::f16: half[i] = to_f16(v); break;
    }
  }
};

// A quantized matrix with its own storage.
struct Quantized {
  size_t rows, cols;
  int bits;
  // Rows are packed one after another, each taking packed_width(cols, bits) words: 64 columns at 6
  // bits are 384 bits, or 12 words. Scales and biases hold one entry per 64 elements, in the same
  // row order.
  std::vector<uint32_t> words;
  Stored scales, biases;

  Quantized(size_t r, size_t c, int b, FloatType t)
      : rows(r), cols(c), bits(b), words(r * packed_width(c, b)), scales(t, r * c / 64),
        biases(t, r * c / 64) {}
  // The view borrows this object's arrays, so it must not outlive the Quantized it came from.
  QMatrix view() const {
    return QMatrix{words.data(), scales.data(), biases.data(), scales.type, rows, cols, bits};
  }
  std::vector<uint8_t> codes() const {
    std::vector<uint8_t> q(rows * cols);
    // All rows can be unpacked in one call because a row's codes end on a word boundary, leaving
    // no padding between rows. EXPECT is used since the fatal ASSERT macros need a function that
    // returns void.
    EXPECT_TRUE(unpack(words.data(), rows * cols, bits, q.data()));
    return q;
  }
};

Quantized quantized(const Stored& w, size_t rows, size_t cols, int bits) {
  Quantized q(rows, cols, bits, w.type);
  const auto s = quantize(w.data(), w.type, rows, cols, bits, q.words.data(), q.scales.data(),
                          q.biases.data());
  EXPECT_TRUE(s) << s.error().message();
  return q;
}

// Random weights with a spread that changes from row to row, some rows shifted off zero.
Stored random_weights(FloatType type, size_t rows, size_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> spread(0.01f, 2.0f);
  Stored w(type, rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    const float sd = spread(rng);
    // Every third row, starting with row 1, is moved up by three standard deviations. Its groups
    // are then mostly positive, with the bias far from zero, while the other rows straddle zero.
    const float shift = r % 3 == 1 ? 3.0f * sd : 0.0f;
    for (size_t c = 0; c < cols; ++c) w.set(r * cols + c, shift + sd * normal(rng));
  }
  return w;
}

std::vector<float> random_vector(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& e : v) e = u(rng);
  return v;
}

// Selects a kernel for one test and goes back to the best one afterwards.
class KernelTest : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    // Skipping or failing here keeps the test body from running, so no test runs on a kernel other
    // than the one in its name.
    if (!available(GetParam())) {
      std::printf("quant kernels: this CPU lacks %s, skipping its tests\n",
                  std::string(kernel_name(GetParam())).c_str());
      GTEST_SKIP() << "this CPU lacks the " << kernel_name(GetParam()) << " kernels";
    }
    ASSERT_TRUE(use_kernel(GetParam()));
    ASSERT_EQ(current_kernel(), GetParam());
  }
  // Runs after skipped and failed tests too. Without it, later tests that never choose a kernel
  // would inherit this one.
  void TearDown() override { use_best_kernel(); }
};

// GoogleTest puts this text into the test name, so it must be unique per kernel and made of
// letters, digits or underscores.
std::string kernel_param_name(const ::testing::TestParamInfo<Kernel>& info) {
  return std::string(kernel_name(info.param));
}

// ---- conversions ----

TEST(Convert, HalfMatchesTheCompilersFloat16) {
  // All 65536 patterns are tried. Results are compared as bits because +0 and -0 compare equal as
  // floats; for NaN only being NaN counts, not its payload.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float want = static_cast<float>(std::bit_cast<_Float16>(static_cast<uint16_t>(h)));
    const float got = from_f16(static_cast<uint16_t>(h));
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << h;
    } else {
      ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << h;
    }
  }
  // f32 -> f16: every f16 value, the midpoints between neighbours (ties), their neighbours,
  // and random bit patterns.
  std::vector<float> probes;
  for (uint32_t h = 0; h < 0x7c00; ++h) {
    const float a = from_f16(static_cast<uint16_t>(h));
    const float b = from_f16(static_cast<uint16_t>(h + 1));
    // A midpoint of two finite f16 values needs only one more bit than they have, so a float holds
    // it exactly. Between 0x3c00 (1) and 0x3c01 (1 + 2^-10) it is 1 + 2^-11: the tie goes to the
    // even 0x3c00, one float step lower also gives 0x3c00, and one step higher gives 0x3c01.
    const float mid = static_cast<float>((static_cast<double>(a) + b) / 2);
    for (float f : {a, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
      probes.push_back(f);
      probes.push_back(-f);
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) probes.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  probes.push_back(std::numeric_limits<float>::infinity());
  probes.push_back(-std::numeric_limits<float>::infinity());
  for (float f : probes) {
    const uint16_t want = std::bit_cast<uint16_t>(static_cast<_Float16>(f));
    const uint16_t got = to_f16(f);
    if (std::isnan(f)) {
      ASSERT_TRUE(std::isnan(from_f16(got))) << f;
    } else {
      ASSERT_EQ(got, want) << f;
    }
  }
}

TEST(Convert, BfloatRoundsToNearestEven) {
  // The nearest of the two bf16 values around f, the even one on a tie.
  auto nearest = [](float f) {
    const uint32_t u = std::bit_cast<uint32_t>(f);
    // Dropping the low half truncates toward zero, and adding one to the pattern gives the next
    // value away from zero. This holds for both signs, because the sign sits in the top bit and
    // the rest orders by magnitude.
    const auto lo = static_cast<uint16_t>(u >> 16);
    const auto hi = static_cast<uint16_t>(lo + 1);
    // Past the largest finite value the next step up is infinity, as if it were 2^128.
    auto value = [](uint16_t h) {
      const double v = from_bf16(h);
      return std::isinf(v) ? std::copysign(0x1p128, v) : v;
    };
    const double dl = std::abs(static_cast<double>(f) - value(lo));
    const double dh = std::abs(static_cast<double>(f) - value(hi));
    if (dl < dh) return lo;
    if (dh < dl) return hi;
    return (lo & 1) == 0 ? lo : hi;
  };
  std::mt19937 rng(11);
  for (int i = 0; i < 300000; ++i) {
    uint32_t u = static_cast<uint32_t>(rng());
    // A low half of 0x8000 lies exactly midway between two bf16 values. Random bits hit that only
    // once in 65536 draws, so every third sample is forced onto it.
    if (i % 3 == 0) u = (u & 0xffff0000u) | 0x8000u;  // exact ties
    const float f = std::bit_cast<float>(u);
    // The neighbour search needs a finite input: one step past infinity is a NaN pattern. Both
    // special kinds are checked separately below.
    if (std::isnan(f) || std::isinf(f)) continue;
    ASSERT_EQ(to_bf16(f), nearest(f)) << std::hex << u;
  }
  EXPECT_EQ(to_bf16(1.0f), 0x3f80);
  // 0.1f is 0x3dcccccd; its low half 0xcccd is above 0x8000, so the upper half rounds up from
  // 0x3dcc to 0x3dcd.
  EXPECT_EQ(to_bf16(0.1f), 0x3dcd);
  EXPECT_EQ(to_bf16(std::numeric_limits<float>::max()), 0x7f80);  // rounds up to infinity
  EXPECT_EQ(to_bf16(-std::numeric_limits<float>::infinity()), 0xff80);
  // The payload of 0x7f800001 lies wholly in the low half, so a bare shift would turn it into
  // 0x7f80, which is infinity. The result must stay NaN and keep its sign.
  for (uint32_t nan : {0x7fc00000u, 0x7f800001u, 0xff812345u}) {
    const uint16_t h = to_bf16(std::bit_cast<float>(nan));
    EXPECT_TRUE(std::isnan(from_bf16(h))) << std::hex << nan;
    EXPECT_EQ(h & 0x8000, (nan >> 16) & 0x8000);
  }
  EXPECT_EQ(from_bf16(0xc0490fdb >> 16), -3.140625f);
}

// ---- packing ----

// The layout as one little-endian bit stream per row: code i at bits [i·bits, (i+1)·bits).
std::vector<uint32_t> bit_stream(const std::vector<uint8_t>& codes, int bits) {
  // The division needs codes.size() * bits to be a multiple of 32, as with 256 codes at 3 bits,
  // which make 24 words. Otherwise the last bits would index past the end.
  std::vector<uint32_t> words(codes.size() * bits / 32, 0);
  for (size_t i = 0; i < codes.size(); ++i) {
    for (int j = 0; j < bits; ++j) {
      if ((codes[i] >> j) & 1) {
        const size_t at = i * bits + j;
        words[at / 32] |= 1u << (at % 32);
      }
    }
  }
  return words;
}

TEST(Pack, HandWorkedWords) {
  struct Case {
    int bits;
    std::vector<uint8_t> codes;
    std::vector<uint32_t> words;
  };
  std::vector<uint8_t> nibbles(32), bytes(32), sixes(32, 0);
  for (int i = 0; i < 32; ++i) nibbles[i] = static_cast<uint8_t>(i % 16);
  // The second half runs 5, 42, 79 and so on, and wraps at 256: byte 23 is 37 * 7 + 5 = 264,
  // stored as 8. That is the top byte of 0x08e3be99.
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i < 16 ? 0x11 * i : 37 * (i - 16) + 5);
  // 4 codes per 3 bytes; code 5 straddles words 0 and 1 (bits 30 to 35).
  const uint8_t first[] = {1, 2, 3, 4, 63, 45, 0, 0, 0, 0, 0, 63, 5};
  // Code 5 is 45, binary 101101. Its low bits 01 go to bits 30 and 31 of word 0, and the remaining
  // 1011 start word 1 as 0x0000000b.
  std::copy(std::begin(first), std::end(first), sixes.begin());
  const Case cases[] = {
      {4, nibbles, {0x76543210, 0xfedcba98, 0x76543210, 0xfedcba98}},
      {8, bytes, {0x33221100, 0x77665544, 0xbbaa9988, 0xffeeddcc, 0x744f2a05, 0x08e3be99,
                  0x9c77522d, 0x300be6c1}},
      {6, sixes, {0x7f103081, 0x0000000b, 0x000005fc, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> words(c.words.size());
    ASSERT_TRUE(pack(c.codes.data(), c.codes.size(), c.bits, words.data()));
    EXPECT_EQ(words, c.words) << c.bits << " bits";
    std::vector<uint8_t> back(c.codes.size());
    ASSERT_TRUE(unpack(words.data(), back.size(), c.bits, back.data()));
    EXPECT_EQ(back, c.codes) << c.bits << " bits";
  }
}

TEST(Pack, EveryWidthIsOneLittleEndianBitStream) {
  std::mt19937 rng(3);
  for (int bits : all_bits) {
    std::vector<uint8_t> codes(256);
    // The mask keeps each code within its width, since pack refuses larger ones.
    for (auto& q : codes) q = static_cast<uint8_t>(rng() & ((1u << bits) - 1));
    std::vector<uint32_t> words(packed_width(codes.size(), bits));
    ASSERT_TRUE(pack(codes.data(), codes.size(), bits, words.data()));
    EXPECT_EQ(words, bit_stream(codes, bits)) << bits << " bits";
    std::vector<uint8_t> back(codes.size());
    ASSERT_TRUE(unpack(words.data(), codes.size(), bits, back.data()));
    EXPECT_EQ(back, codes) << bits << " bits";
  }
}

TEST(Pack, RejectsBadArguments) {
  std::vector<uint8_t> codes(64, 0);
  std::vector<uint32_t> words(64);
  // 16 is the smallest value that needs a fifth bit. It is set back to 0 after this check so that
  // the later refusals come from the count or the width alone.
  codes[10] = 16;
  const auto too_big = pack(codes.data(), 64, 4, words.data());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "code 16 at 10 does not fit in 4 bits");
  codes[10] = 0;
  // 48 codes of 4 bits would fill exactly 6 words, and 40 codes of 8 bits exactly 10, yet both are
  // refused: ending on a word boundary is not enough. The counts accepted in these tests are
  // multiples of 32.
  EXPECT_FALSE(pack(codes.data(), 48, 4, words.data()));
  EXPECT_FALSE(pack(codes.data(), 64, 7, words.data()));
  EXPECT_FALSE(unpack(words.data(), 64, 1, codes.data()));
  EXPECT_FALSE(unpack(words.data(), 40, 8, codes.data()));
}

// ---- quantize ----

TEST(Quantize, FormulaEdgeCases) {
  struct Case {
    const char* name;
    int bits;
    std::vector<float> values;  // the rest of the group repeats values[0]
    float scale, bias;
    std::vector<uint8_t> codes;  // of `values`
  };
  // The expected values follow one recipe. The step starts as range / (2^bits - 1), at least 1e-7,
  // and is negative when the maximum has the larger magnitude. The edge of larger magnitude
  // divided by that step is rounded to q0, and edge / q0 becomes the scale, so that zero falls on
  // a code. In the last case 1.99 / 15 = 0.1327, q0 = round(-7.54) = -8 and the scale is 0.125;
  // 0.99 then maps to 15.92, rounds to 16 and is clamped to 15.
  const Case cases[] = {
      {"constant group", 4, {0.5f}, 0.5f / -5000000.0f, 0.5f, {0}},
      {"constant zero group", 8, {0.0f}, -1e-7f, 0.0f, {0}},
      {"tiny constant: q0 rounds to zero, no bias", 4, {2e-8f}, -1e-7f, 0.0f, {0}},
      {"|min| > |max|: positive scale, bias at the minimum", 4, {-1.0f, 0.5f, 0.0f}, 0.1f, -1.0f,
       {0, 15, 10}},
      {"|max| > |min|: negative scale, bias at the maximum", 4, {1.0f, -0.5f, 0.0f}, -0.1f, 1.0f,
       {0, 15, 10}},
      {"group from 0 up: zero is the top code", 8, {0.0f, 0.31f, 3.0f}, 3.0f / -255.0f, 3.0f,
       {255, 229, 0}},
      {"ties go to even", 4, {-15.0f, 0.0f, -12.5f, -11.5f, -13.5f}, 1.0f, -15.0f, {0, 15, 2, 4, 2}},
      {"the far end can clamp a whole step", 4, {-1.0f, 0.99f}, 0.125f, -1.0f, {0, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stored w(FloatType::f32, 64);
    // Filling up with values[0] leaves the group's minimum and maximum unchanged, so the short
    // list alone determines scale and bias.
    for (size_t i = 0; i < 64; ++i) w.set(i, i < c.values.size() ? c.values[i] : c.values[0]);
    const Quantized q = quantized(w, 1, 64, c.bits);
    EXPECT_EQ(q.scales.get(0), c.scale);
    EXPECT_EQ(q.biases.get(0), c.bias);
    const auto codes = q.codes();
    for (size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(codes[i], c.codes[i]) << "element " << i;
    for (size_t i = c.values.size(); i < 64; ++i) ASSERT_EQ(codes[i], codes[0]);
  }
}

TEST(Quantize, CodesUseTheScaleBeforeItIsRoundedToStorage) {
  // Scale 0.1 is stored as bf16 0.10009765625. For 0.451171875 the unrounded scale gives
  // 14.51 -> 15, the stored one 14.498 -> 14.
  Stored w(FloatType::bf16, 64);
  for (size_t i = 0; i < 64; ++i) w.set(i, -1.0f);
  w.set(1, 0.5f);
  w.set(2, 0.451171875f);
  // Guards the premise: if bf16 rounded this input, the test would probe some other value, which
  // might not separate the two scales.
  ASSERT_EQ(w.get(2), 0.451171875f);
  const Quantized q = quantized(w, 1, 64, 4);
  EXPECT_EQ(q.scales.half[0], 0x3dcd);
  EXPECT_EQ(q.biases.get(0), -1.0f);
  const auto codes = q.codes();
  EXPECT_EQ(codes[1], 15);
  EXPECT_EQ(codes[2], 15);
}

TEST(Quantize, ErrorIsWithinHalfAStepOverRandomGroups) {
  const size_t rows = 24, cols = 256;
  for (FloatType type : all_types) {
    // Relative rounding of a stored scale or bias.
    const double rel = type == FloatType::f32 ? 0.0 : type == FloatType::bf16 ? 0x1p-8 : 0x1p-11;
    const Stored w = random_weights(type, rows, cols, 21);
    for (int bits : all_bits) {
      SCOPED_TRACE(std::string(float_type_name(type)) + ", " + std::to_string(bits) + " bits");
      const Quantized q = quantized(w, rows, cols, bits);
      const auto codes = q.codes();
      const int top = (1 << bits) - 1;
      for (size_t r = 0; r < rows; ++r) {
        for (size_t g = 0; g < cols / 64; ++g) {
          const double s = q.scales.get(r * cols / 64 + g);
          const double b = q.biases.get(r * cols / 64 + g);
          bool edge_exact = false;
          for (size_t j = 0; j < 64; ++j) {
            const size_t i = r * cols + g * 64 + j;
            const int code = codes[i];
            const double err = std::abs(w.get(i) - (s * code + b));
            // The stored scale and bias may be off by their own rounding; the top code may
            // be reached by clamping, which costs up to one whole step.
            const double step = std::abs(s) * (1 + rel);
            // An error in the stored scale is multiplied by the code, so this allowance grows with
            // the code, while the bias error counts once.
            const double slack = code * std::abs(s) * rel + std::abs(b) * rel +
                                 1e-6 * (std::abs(w.get(i)) + std::abs(b));
            const double bound = (code == top ? step : step / 2) + slack;
            ASSERT_LE(err, bound) << "row " << r << " element " << g * 64 + j << " code " << code;
            // Only code 0 decodes to the bias with no scale term, so the edge has to be found
            // there.
            if (code == 0 && w.get(i) == b) edge_exact = true;
          }
          // The edge (the group's minimum or maximum) is the bias itself, kept exactly.
          EXPECT_TRUE(edge_exact) << "row " << r << " group " << g;
        }
      }
    }
  }
}

TEST(Quantize, ReadsAndWritesUnalignedArrays) {
  const size_t rows = 3, cols = 128, groups = rows * cols / 64;
  const Stored w = random_weights(FloatType::bf16, rows, cols, 6);
  const Quantized q = quantized(w, rows, cols, 6);
  const size_t in = rows * cols * 2, wb = q.words.size() * 4, sb = groups * 2;
  // One spare byte goes before each array. Counted from the buffer's start, src is at byte 1,
  // words at 770 and scales at 1059, none of them a multiple of its element size. Accessing them
  // through ordinary typed pointers would be undefined behaviour.
  std::vector<uint8_t> buf(1 + in + 1 + wb + 1 + sb + 1 + sb, 0);
  uint8_t* src = buf.data() + 1;
  uint8_t* words = src + in + 1;
  uint8_t* scales = words + wb + 1;
  uint8_t* biases = scales + sb + 1;
  std::memcpy(src, w.data(), in);
  ASSERT_TRUE(quantize(src, FloatType::bf16, rows, cols, 6, reinterpret_cast<uint32_t*>(words),
                       scales, biases));
  // The aligned run serves as the reference, and the output must match it byte for byte.
  EXPECT_EQ(std::memcmp(words, q.words.data(), wb), 0);
  EXPECT_EQ(std::memcmp(scales, q.scales.data(), sb), 0);
  EXPECT_EQ(std::memcmp(biases, q.biases.data(), sb), 0);
}

TEST(Quantize, RejectsBadShapes) {
  std::vector<float> w(128, 1.0f);
  std::vector<uint32_t> words(128);
  std::vector<float> s(4), b(4);
  // 96 columns would pack into whole words but do not divide into groups of 64. Zero rows, in the
  // last check, is valid and simply leaves nothing to do.
  EXPECT_FALSE(quantize(w.data(), FloatType::f32, 1, 96, 4, words.data(), s.data(), b.data()));
  EXPECT_FALSE(quantize(w.data(), FloatType::f32, 2, 64, 7, words.data(), s.data(), b.data()));
  EXPECT_FALSE(quantize(w.data(), FloatType::f32, 2, 64, 4, nullptr, s.data(), b.data()));
  EXPECT_TRUE(quantize(w.data(), FloatType::f32, 0, 64, 4, words.data(), s.data(), b.data()));
}

// ---- dequantize, products, embedding: every kernel ----

class Dequantize : public KernelTest {};

TEST_P(Dequantize, IsScaleTimesCodePlusBias) {
  const size_t rows = 9, cols = 192;
  for (FloatType type : all_types) {
    const Stored w = random_weights(type, rows, cols, 5);
    for (int bits : all_bits) {
      SCOPED_TRACE(std::string(float_type_name(type)) + ", " + std::to_string(bits) + " bits");
      const Quantized q = quantized(w, rows, cols, bits);
      const auto codes = q.codes();
      // NaN compares unequal to everything, so an element the kernel forgets to write fails the
      // check.
      std::vector<float> out(rows * cols, std::nanf(""));
      ASSERT_TRUE(dequantize(q.view(), out.data()));
      for (size_t i = 0; i < out.size(); ++i) {
        // fma rounds once, and the exact comparison holds each kernel to that same single
        // rounding. The flat index i / 64 finds the group because rows are whole groups: with 192
        // columns, element 200 is row 1, column 8, in group 3.
        const float want = std::fma(q.scales.get(i / 64), static_cast<float>(codes[i]), q.biases.get(i / 64));
        ASSERT_EQ(out[i], want) << "element " << i;
      }
    }
  }
}

// Runs the suite once per kernel; those the CPU lacks show up as skipped rather than vanishing
// from the report.
INSTANTIATE_TEST_SUITE_P(Kernels, Dequantize, ::testing::ValuesIn(all_kernels), kernel_param_name);

class Matmul : public KernelTest {};

// y = x · wᵀ in double over the dequantized weights, with Σ|x·w| for the tolerance.
void reference(const std::vector<float>& x, size_t m, const std::vector<float>& w, size_t n,
               size_t k, std::vector<double>& y, std::vector<double>& mag) {
  y.assign(m * n, 0.0);
  mag.assign(m * n, 0.0);
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < n; ++j) {
      double s = 0, a = 0;
      for (size_t c = 0; c < k; ++c) {
        // The product of two floats fits in a double without rounding, so only the additions add
        // error to the reference.
        const double t = static_cast<double>(x[i * k + c]) * w[j * k + c];
        s += t;
        a += std::abs(t);
      }
      y[i * n + j] = s;
      mag[i * n + j] = a;
    }
  }
}

TEST_P(Matmul, EqualsDequantizeThenGemm) {
  struct Shape {
    size_t n, k;
  };
  // 37 and 301 are odd, so a kernel that handles outputs in blocks of 2, 4, 8 or 16 has a
  // remainder to finish. Likewise, 5 and 9 input rows leave one over after groups of four.
  const Shape shapes[] = {{37, 64}, {37, 192}, {37, 2048}, {301, 192}};
  const size_t row_counts[] = {1, 2, 3, 4, 5, 9};
  for (FloatType type : all_types) {
    for (const auto& shape : shapes) {
      const Stored w = random_weights(type, shape.n, shape.k, static_cast<uint32_t>(shape.n + shape.k));
      for (int bits : all_bits) {
        if (type != FloatType::bf16 && shape.k == 2048 && bits != 4) continue;  // keep it brief
        const Quantized q = quantized(w, shape.n, shape.k, bits);
        std::vector<float> dense(shape.n * shape.k);
        ASSERT_TRUE(dequantize(q.view(), dense.data()));
        for (size_t m : row_counts) {
          SCOPED_TRACE(std::string(float_type_name(type)) + ", " + std::to_string(bits) + " bits, " +
                       std::to_string(m) + "x" + std::to_string(shape.k) + " by " +
                       std::to_string(shape.n));
          const auto x = random_vector(m * shape.k, static_cast<uint32_t>(m * 31 + bits));
          std::vector<float> y(m * shape.n, std::nanf(""));
          ASSERT_TRUE(matmul(x.data(), m, q.view(), y.data()));
          std::vector<double> want, mag;
          reference(x, m, dense, shape.n, shape.k, want, mag);
          for (size_t i = 0; i < y.size(); ++i) {
            // The tolerance scales with the sum of magnitudes because cancellation can leave a
            // small result with large rounding errors: terms 100 and -99.9 sum to 0.1, but the
            // allowance is 1e-5 * 199.9, about 0.002. The 1e-30 keeps it above zero when all terms
            // vanish.
            ASSERT_NEAR(y[i], want[i], 1e-5 * mag[i] + 1e-30) << "output " << i;
          }
        }
      }
    }
  }
}

TEST_P(Matmul, AgreesWithTheScalarKernel) {
  if (GetParam() == Kernel::scalar) GTEST_SKIP() << "the scalar kernel is the baseline";
  const size_t n = 53, k = 640;
  const Stored w = random_weights(FloatType::bf16, n, k, 99);
  for (int bits : all_bits) {
    const Quantized q = quantized(w, n, k, bits);
    for (size_t m : {1, 4, 6}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(m) + " rows");
      const auto x = random_vector(m * k, static_cast<uint32_t>(bits));
      std::vector<float> y(m * n), base(m * n);
      ASSERT_TRUE(matmul(x.data(), m, q.view(), y.data()));
      // The baseline needs a temporary switch. The tested kernel must be selected again before the
      // next pass, or later comparisons would set scalar against scalar.
      ASSERT_TRUE(use_kernel(Kernel::scalar));
      ASSERT_TRUE(matmul(x.data(), m, q.view(), base.data()));
      ASSERT_TRUE(use_kernel(GetParam()));
      std::vector<float> dense(n * k);
      ASSERT_TRUE(dequantize(q.view(), dense.data()));
      std::vector<double> want, mag;
      reference(x, m, dense, n, k, want, mag);
      for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], base[i], 2e-6 * mag[i]) << i;
    }
  }
}

TEST_P(Matmul, EmptyAndBadArguments) {
  Stored w = random_weights(FloatType::bf16, 8, 128, 1);
  const Quantized q = quantized(w, 8, 128, 4);
  std::vector<float> x(5 * 128, 1.0f), y(5 * 8, 7.0f);
  // Zero input rows succeed and write nothing, so the 7 placed in y beforehand must survive.
  EXPECT_TRUE(matmul(x.data(), 0, q.view(), y.data()));
  EXPECT_EQ(y[0], 7.0f);

  QMatrix bad = q.view();
  bad.bits = 7;
  EXPECT_FALSE(matmul(x.data(), 1, bad, y.data()));
  // Each bad view starts from a fresh copy, so only one field is wrong at a time and the refusal
  // can be tied to it.
  bad = q.view();
  bad.cols = 100;
  EXPECT_FALSE(matmul(x.data(), 1, bad, y.data()));
  bad = q.view();
  bad.scales = nullptr;
  EXPECT_FALSE(matmul(x.data(), 1, bad, y.data()));
  EXPECT_FALSE(matmul(nullptr, 1, q.view(), y.data()));
  EXPECT_FALSE(matmul(x.data(), 1, q.view(), nullptr));
}

// Tensors in a mapped file need not be aligned: the same arrays one byte off give the same
// results.
TEST_P(Matmul, ReadsUnalignedArrays) {
  const size_t n = 21, k = 192;
  for (FloatType type : {FloatType::f32, FloatType::bf16}) {
    const Stored w = random_weights(type, n, k, 12);
    for (int bits : {4, 6, 8}) {
      SCOPED_TRACE(std::string(float_type_name(type)) + ", " + std::to_string(bits) + " bits");
      const Quantized q = quantized(w, n, k, bits);
      const size_t wb = q.words.size() * 4, sb = n * k / 64 * float_size(type);
      std::vector<uint8_t> buf(1 + wb + 1 + sb + 1 + sb);
      // The words start at byte 1, and the biases land on an odd offset too: wb + sb + 3, with
      // both sizes even.
      uint8_t* at = buf.data() + 1;
      std::memcpy(at, q.words.data(), wb);
      std::memcpy(at + wb + 1, q.scales.data(), sb);
      std::memcpy(at + wb + 1 + sb + 1, q.biases.data(), sb);
      const QMatrix odd{reinterpret_cast<const uint32_t*>(at), at + wb + 1, at + wb + 1 + sb + 1,
                        type, n, k, bits};
      for (size_t m : {1, 6}) {
        const auto x = random_vector(m * k, 4);
        std::vector<float> want(m * n), got(m * n);
        ASSERT_TRUE(matmul(x.data(), m, q.view(), want.data()));
        ASSERT_TRUE(matmul(x.data(), m, odd, got.data()));
        // Exact equality is right here, unlike against the reference, because the same kernel does
        // the same arithmetic on the same values.
        EXPECT_EQ(got, want) << m << " rows";
      }
      std::vector<float> want(n * k), got(n * k);
      ASSERT_TRUE(dequantize(q.view(), want.data()));
      ASSERT_TRUE(dequantize(odd, got.data()));
      EXPECT_EQ(got, want);
      // 20 is the last valid row of 21. embed overwrites only the first k floats of got, which are
      // then compared with row 20 of the dequantized matrix.
      const int32_t id = 20;
      ASSERT_TRUE(embed(odd, &id, 1, got.data()));
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + k, want.begin() + 20 * k));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Matmul, ::testing::ValuesIn(all_kernels), kernel_param_name);

class Embed : public KernelTest {};

TEST_P(Embed, GathersDequantizedRows) {
  const size_t rows = 50, cols = 320;
  for (FloatType type : {FloatType::bf16, FloatType::f16}) {
    const Stored w = random_weights(type, rows, cols, 8);
    for (int bits : all_bits) {
      SCOPED_TRACE(std::string(float_type_name(type)) + ", " + std::to_string(bits) + " bits");
      const Quantized q = quantized(w, rows, cols, bits);
      std::vector<float> dense(rows * cols);
      ASSERT_TRUE(dequantize(q.view(), dense.data()));
      // Covers the last row, the first row, a repeated id and unsorted order; each id yields its
      // own output row at its position in the list.
      const std::vector<int32_t> ids = {49, 0, 7, 7, 31};
      std::vector<float> out(ids.size() * cols);
      ASSERT_TRUE(embed(q.view(), ids.data(), ids.size(), out.data()));
      for (size_t i = 0; i < ids.size(); ++i) {
        for (size_t c = 0; c < cols; ++c) {
          ASSERT_EQ(out[i * cols + c], dense[ids[i] * cols + c]) << "id " << ids[i] << " col " << c;
        }
      }
    }
  }
}

TEST_P(Embed, RejectsIdsOutsideTheTable) {
  const Stored w = random_weights(FloatType::bf16, 4, 64, 2);
  const Quantized q = quantized(w, 4, 64, 8);
  std::vector<float> out(64);
  // A negative id, the first one past the end and the largest possible one. The last would also
  // expose an offset computed in 32 bits, since multiplying it by 64 columns overflows.
  for (int32_t id : {-1, 4, std::numeric_limits<int32_t>::max()}) {
    const auto s = embed(q.view(), &id, 1, out.data());
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().message(), "token id " + std::to_string(id) + " is outside the table of 4 rows");
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Embed, ::testing::ValuesIn(all_kernels), kernel_param_name);

TEST(Kernels, ScalarIsAlwaysAvailableAndCanBeForced) {
  ASSERT_TRUE(available(Kernel::scalar));
  ASSERT_TRUE(use_kernel(Kernel::scalar));
  EXPECT_EQ(current_kernel(), Kernel::scalar);
  use_best_kernel();
  // The expected preference is the widest vectors first, falling back to scalar, which is required
  // to exist.
  const Kernel best = available(Kernel::avx512) ? Kernel::avx512
                      : available(Kernel::avx2) ? Kernel::avx2
                                                : Kernel::scalar;
  EXPECT_EQ(current_kernel(), best);
  for (Kernel k : all_kernels) {
    if (!available(k)) {
      const auto s = use_kernel(k);
      ASSERT_FALSE(s);
      // A refused request must leave the earlier choice in place. On a CPU that has every kernel,
      // this loop checks nothing.
      EXPECT_EQ(current_kernel(), best);
    }
  }
}

}  // namespace
}  // namespace qf::tensor::quant
