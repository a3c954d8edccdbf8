/*
 * Checks matrices stored as packed codes of 2 to 8 bits with one scale and one bias per 64
 * columns, from number conversion and packing up to products and row lookup. Random weights go
 * into a Stored, quantized() turns them into a Quantized, and its view() lends the arrays to the
 * kernels or to Tiles, which the integer products combine with Activations. Results are held
 * against hand-worked values, double-precision sums or the scalar kernel. The active instruction
 * set is shared state: the fixtures select it before a test body and put it back afterwards, and
 * scopes change it for a block inside a test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tensor/cpu.hpp"
#include "tensor/parallel.hpp"
#include "tensor/quant.hpp"

namespace qf::tensor::quant {
namespace {

// The accepted code widths. Widths 1 and 7 are used further down as ones that must be refused.
constexpr int all_bits[] = {2, 3, 4, 5, 6, 8};
constexpr FloatType all_types[] = {FloatType::f32, FloatType::bf16, FloatType::f16};
constexpr Isa all_isas[] = {Isa::scalar, Isa::avx2, Isa::avx512};

// ---- helpers ----

// A matrix stored in one float type, as raw bytes.
struct Stored {
  // Selects which vector holds the data: full for f32, half for the raw bit patterns of both
  // 16-bit types. The other vector stays empty, so an access has to go through this type.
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
  // Rounds to the storage type, so get() can return a different number from the one set: 0.1 kept
  // as bf16 reads back as 0.10009765625. Tests that need the original must choose values that fit.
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
  // cols must be a multiple of 64, since each run of 64 columns in a row has its own scale and
  // bias. Group g of row r is at r · cols / 64 + g in both arrays.
  size_t rows, cols;
  int bits;
  std::vector<uint32_t> words;
  Stored scales, biases;

  Quantized(size_t r, size_t c, int b, FloatType t)
      : rows(r), cols(c), bits(b), words(r * packed_width(c, b)), scales(t, r * c / 64),
        biases(t, r * c / 64) {}
  // Only lends pointers into this object's vectors, so the view must not outlive it or be used
  // after a vector is resized.
  QMatrix view() const {
    return QMatrix{words.data(), scales.data(), biases.data(), scales.type, rows, cols, bits};
  }
  // Unpacks the whole matrix as a single run. That works because rows leave no gap: 64 codes of b
  // bits fill exactly 2·b words.
  std::vector<uint8_t> codes() const {
    std::vector<uint8_t> q(rows * cols);
    EXPECT_TRUE(unpack(words.data(), rows * cols, bits, q.data()));
    return q;
  }
};

Quantized quantized(const Stored& w, size_t rows, size_t cols, int bits) {
  Quantized q(rows, cols, bits, w.type);
  const auto s = quantize(w.data(), w.type, rows, cols, bits, q.words.data(), q.scales.data(),
                          q.biases.data());
  // ASSERT would need a function returning void, so a failure here is recorded and the caller goes
  // on. The message is built only when the check fails.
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
    // Rows 1, 4, 7 and so on move by three deviations, so that most of their groups lie on one
    // side of zero. The others straddle it, and both signs of scale occur.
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

// Runs one test at an instruction-set level, back to the detected one afterwards.
class KernelTest : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    // Relies on the levels being ordered from the least to the most capable. A level above the
    // detected one is skipped before a kernel that the processor cannot run is selected.
    if (GetParam() > detected_isa()) {
      std::printf("quant kernels: this CPU lacks %s, skipping its tests\n", std::string(isa_name(GetParam())).c_str());
      GTEST_SKIP() << "this CPU lacks the " << isa_name(GetParam()) << " kernels";
    }
    // set_isa returns the level now in force. If that is not the requested one, the test stops
    // instead of passing on other kernels.
    ASSERT_EQ(set_isa(GetParam()), GetParam());
  }
  // gtest calls this after a skipped SetUp too. Restoring the detected level is then merely a
  // repeat.
  void TearDown() override { set_isa(detected_isa()); }
};

std::string isa_param_name(const ::testing::TestParamInfo<Isa>& info) { return std::string(isa_name(info.param)); }

// ---- conversions ----

TEST(Convert, HalfMatchesTheCompilersFloat16) {
  // All 65536 bit patterns are tried. NaNs need only stay NaN, while other values are compared as
  // bits, which also tells -0 from 0.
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
  // Covers zero and the finite positive values; the sign is added below. At the last one, 0x7bff,
  // the neighbour is infinity, so mid is infinite too, and its step toward zero is the largest
  // float, which must also convert to infinity.
  for (uint32_t h = 0; h < 0x7c00; ++h) {
    const float a = from_f16(static_cast<uint16_t>(h));
    const float b = from_f16(static_cast<uint16_t>(h + 1));
    // A midpoint needs one significant bit more than f16 has, so float holds it exactly and it is
    // a true tie. Between 0x3c00 (1.0) and 0x3c01 the tie goes to the even 0x3c00, while the next
    // float above it must give 0x3c01.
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
    // Dropping the low half gives the bf16 neighbour toward zero, for negative numbers as well
    // because the sign is a separate bit. Adding 1 gives the neighbour away from zero, carrying
    // into the exponent where needed.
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
    // A low half of exactly 0x8000 lies midway between two bf16 values. 0x3f818000, for example,
    // has the odd 0x3f81 below it and must go up to 0x3f82.
    if (i % 3 == 0) u = (u & 0xffff0000u) | 0x8000u;  // exact ties
    const float f = std::bit_cast<float>(u);
    if (std::isnan(f) || std::isinf(f)) continue;
    ASSERT_EQ(to_bf16(f), nearest(f)) << std::hex << u;
  }
  EXPECT_EQ(to_bf16(1.0f), 0x3f80);
  // 0.1f has the bits 0x3dcccccd. Its low half, 0xcccd, is above the midpoint 0x8000, so 0x3dcc
  // rounds up by one.
  EXPECT_EQ(to_bf16(0.1f), 0x3dcd);
  EXPECT_EQ(to_bf16(std::numeric_limits<float>::max()), 0x7f80);  // rounds up to infinity
  EXPECT_EQ(to_bf16(-std::numeric_limits<float>::infinity()), 0xff80);
  // 0x7f800001 keeps its only NaN mark in the low half, so plain truncation would turn it into
  // infinity. The sign must survive in each of these.
  for (uint32_t nan : {0x7fc00000u, 0x7f800001u, 0xff812345u}) {
    const uint16_t h = to_bf16(std::bit_cast<float>(nan));
    EXPECT_TRUE(std::isnan(from_bf16(h))) << std::hex << nan;
    EXPECT_EQ(h & 0x8000, (nan >> 16) & 0x8000);
  }
  // The upper half of the float nearest to -π is 0xc049, which is -2 · (1 + 73/128) = -3.140625.
  EXPECT_EQ(from_bf16(0xc0490fdb >> 16), -3.140625f);
}

// ---- packing ----

// The layout as one little-endian bit stream per row: code i at bits [i·bits, (i+1)·bits).
std::vector<uint32_t> bit_stream(const std::vector<uint8_t>& codes, int bits) {
  // Sets one bit at a time to be slow but plain. The bit count must be a multiple of 32, or the
  // last partial word would be lost in the division.
  std::vector<uint32_t> words(codes.size() * bits / 32, 0);
  for (size_t i = 0; i < codes.size(); ++i) {
    for (int j = 0; j < bits; ++j) {
      if ((codes[i] >> j) & 1) {
        // With 6 bits, bit 2 of code 5 is bit 5 · 6 + 2 = 32 of the stream, the lowest bit of word
        // 1. Codes that cross a word boundary need no special treatment this way.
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
  // The second half leaves the byte range and wraps: at i = 23 the value is 37 · 7 + 5 = 264,
  // stored as 8, which is the top byte of 0x08e3be99.
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i < 16 ? 0x11 * i : 37 * (i - 16) + 5);
  // 4 codes per 3 bytes; code 5 straddles words 0 and 1 (bits 30 to 35).
  const uint8_t first[] = {1, 2, 3, 4, 63, 45, 0, 0, 0, 0, 0, 63, 5};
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
    // The mask keeps each code below 2^bits, for example at most 7 for 3 bits, as pack refuses
    // larger ones.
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
  // One more than 15, the largest code of 4 bits. The error must name both the value and its
  // position.
  codes[10] = 16;
  const auto too_big = pack(codes.data(), 64, 4, words.data());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "code 16 at 10 does not fit in 4 bits");
  codes[10] = 0;
  // Lengths of 48 and 40 are refused although they would fill whole words at these widths; the
  // shortest run packed successfully above has 32 codes.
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
  // Take the last case: the range 1.99 over 15 steps is about 0.1327, and the edge -1 is 7.54
  // steps from zero, rounded to 8. The scale becomes 1 / 8 = 0.125, zero falls exactly on a code,
  // and 0.99 would need code 15.92, rounded to 16 and cut to 15. For the constant 0.5 the step has
  // a floor of 1e-7, the edge is -5000000 steps away, and the scale is 0.5 / -5000000.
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
    for (size_t i = 0; i < 64; ++i) w.set(i, i < c.values.size() ? c.values[i] : c.values[0]);
    const Quantized q = quantized(w, 1, 64, c.bits);
    // Scale and bias are compared exactly, so the order of the float operations that lead to them
    // is fixed by these cases too.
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
  // The group runs from -1 to 0.5, which gives the scale 1.5 / 15 = 0.1 and the bias -1.
  for (size_t i = 0; i < 64; ++i) w.set(i, -1.0f);
  w.set(1, 0.5f);
  w.set(2, 0.451171875f);
  // The argument rests on this weight being exactly representable in bf16. If it were rounded on
  // the way in, the quotient near 14.5 could fall on the other side.
  ASSERT_EQ(w.get(2), 0.451171875f);
  const Quantized q = quantized(w, 1, 64, 4);
  EXPECT_EQ(q.scales.half[0], 0x3dcd);
  EXPECT_EQ(q.biases.get(0), -1.0f);
  const auto codes = q.codes();
  EXPECT_EQ(codes[1], 15);
  // The deciding element: dividing by the stored scale would give 14 here.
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
          // Each group must contain at least one weight that gets code 0 and equals the stored
          // bias.
          bool edge_exact = false;
          for (size_t j = 0; j < 64; ++j) {
            const size_t i = r * cols + g * 64 + j;
            const int code = codes[i];
            const double err = std::abs(w.get(i) - (s * code + b));
            // The stored scale and bias may be off by their own rounding; the top code may
            // be reached by clamping, which costs up to one whole step.
            const double step = std::abs(s) * (1 + rel);
            // Allows for the rounding of the stored scale, which grows with the code because it is
            // multiplied by it, for that of the bias, and for float arithmetic in the quantizer.
            // For f32 rel is zero and only the last term remains.
            const double slack = code * std::abs(s) * rel + std::abs(b) * rel +
                                 1e-6 * (std::abs(w.get(i)) + std::abs(b));
            // Rounding to the nearest code costs at most half a step: with a scale of 0.1 a weight
            // may be off by 0.05 plus slack, but by 0.1 plus slack at the top code.
            const double bound = (code == top ? step : step / 2) + slack;
            ASSERT_LE(err, bound) << "row " << r << " element " << g * 64 + j << " code " << code;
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
  // Leaves a spare byte before each of the four arrays. With 768 bytes of weights and 288 of
  // words, the source starts at byte 1, the words at 770 and the scales at 1059, none of them a
  // multiple of its element size.
  std::vector<uint8_t> buf(1 + in + 1 + wb + 1 + sb + 1 + sb, 0);
  uint8_t* src = buf.data() + 1;
  uint8_t* words = src + in + 1;
  uint8_t* scales = words + wb + 1;
  uint8_t* biases = scales + sb + 1;
  std::memcpy(src, w.data(), in);
  ASSERT_TRUE(quantize(src, FloatType::bf16, rows, cols, 6, reinterpret_cast<uint32_t*>(words),
                       scales, biases));
  // Compared as bytes with the result from ordinary vectors, so alignment may change neither the
  // codes nor the stored scales and biases.
  EXPECT_EQ(std::memcmp(words, q.words.data(), wb), 0);
  EXPECT_EQ(std::memcmp(scales, q.scales.data(), sb), 0);
  EXPECT_EQ(std::memcmp(biases, q.biases.data(), sb), 0);
}

TEST(Quantize, RejectsBadShapes) {
  std::vector<float> w(128, 1.0f);
  std::vector<uint32_t> words(128);
  std::vector<float> s(4), b(4);
  // Refused in turn: 96 columns are not whole groups of 64, a width of 7, and a missing output. A
  // matrix of no rows is valid and succeeds.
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
      // NaN equals nothing, so an element that the kernel leaves unwritten fails the comparison
      // below.
      std::vector<float> out(rows * cols, std::nanf(""));
      ASSERT_TRUE(dequantize(q.view(), out.data()));
      for (size_t i = 0; i < out.size(); ++i) {
        // fma rounds once, where a product followed by a sum rounds twice and can differ in the
        // last bit. Exact equality therefore holds every level, the scalar one included, to a
        // fused operation. Groups follow each other without a gap, so i / 64 finds the scale.
        const float want = std::fma(q.scales.get(i / 64), static_cast<float>(codes[i]), q.biases.get(i / 64));
        ASSERT_EQ(out[i], want) << "element " << i;
      }
    }
  }
}

// Creates an instance for each level, including those this processor lacks, which skip themselves
// in SetUp.
INSTANTIATE_TEST_SUITE_P(Kernels, Dequantize, ::testing::ValuesIn(all_isas), isa_param_name);

class Matmul : public KernelTest {};

// y = x · wᵀ in double over the dequantized weights, with Σ|x·w| for the tolerance.
void reference(const std::vector<float>& x, size_t m, const std::vector<float>& w, size_t n,
               size_t k, std::vector<double>& y, std::vector<double>& mag) {
  // x is m by k and w is n by k, both row-major, and output (i, j) goes to i · n + j. The
  // tolerance uses the sum of absolute terms because rounding error follows the size of the terms:
  // 1000 - 999.9 gives a small result with the error of large ones.
  y.assign(m * n, 0.0);
  mag.assign(m * n, 0.0);
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < n; ++j) {
      double s = 0, a = 0;
      for (size_t c = 0; c < k; ++c) {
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
  // 37 and 301 outputs are odd counts, so a kernel that handles several rows at a time is left
  // with a remainder.
  const Shape shapes[] = {{37, 64}, {37, 192}, {37, 2048}, {301, 192}};
  // Counts of activation rows around small powers of two exercise both full passes and what is
  // left after them.
  const size_t row_counts[] = {1, 2, 3, 4, 5, 9};
  for (FloatType type : all_types) {
    for (const auto& shape : shapes) {
      const Stored w = random_weights(type, shape.n, shape.k, static_cast<uint32_t>(shape.n + shape.k));
      for (int bits : all_bits) {
        // Only bf16 runs the widest shape at each code width; the other types run it at 4 bits.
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
            // The relative part follows the size of the summed terms. The tiny constant keeps the
            // bound above zero if they are all zero.
            ASSERT_NEAR(y[i], want[i], 1e-5 * mag[i] + 1e-30) << "output " << i;
          }
        }
      }
    }
  }
}

TEST_P(Matmul, AgreesWithTheScalarKernel) {
  if (GetParam() == Isa::scalar) GTEST_SKIP() << "the scalar kernel is the baseline";
  const size_t n = 53, k = 640;
  const Stored w = random_weights(FloatType::bf16, n, k, 99);
  for (int bits : all_bits) {
    const Quantized q = quantized(w, n, k, bits);
    for (size_t m : {1, 4, 6}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(m) + " rows");
      const auto x = random_vector(m * k, static_cast<uint32_t>(bits));
      std::vector<float> y(m * n), base(m * n);
      ASSERT_TRUE(matmul(x.data(), m, q.view(), y.data()));
      {
        // The scalar level is in force only up to the closing brace. It has to end there, or the
        // next turn would compute y with the scalar kernel too and compare it with itself.
        const IsaScope scalar(Isa::scalar);
        ASSERT_TRUE(matmul(x.data(), m, q.view(), base.data()));
      }
      std::vector<float> dense(n * k);
      ASSERT_TRUE(dequantize(q.view(), dense.data()));
      std::vector<double> want, mag;
      reference(x, m, dense, n, k, want, mag);
      // Both results come from the same codes, scales and input, so the bound is tighter than the
      // one against the double reference.
      for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], base[i], 2e-6 * mag[i]) << i;
    }
  }
}

TEST_P(Matmul, EmptyAndBadArguments) {
  Stored w = random_weights(FloatType::bf16, 8, 128, 1);
  const Quantized q = quantized(w, 8, 128, 4);
  std::vector<float> x(5 * 128, 1.0f), y(5 * 8, 7.0f);
  // No input rows is a success that writes nothing: the 7 put into y must still be there.
  EXPECT_TRUE(matmul(x.data(), 0, q.view(), y.data()));
  EXPECT_EQ(y[0], 7.0f);

  QMatrix bad = q.view();
  bad.bits = 7;
  EXPECT_FALSE(matmul(x.data(), 1, bad, y.data()));
  // Starts again from a good view each time, so that each refusal is due to a single broken field.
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
      // One spare byte goes before each of the three arrays, which shifts them from the start of
      // the allocation.
      std::vector<uint8_t> buf(1 + wb + 1 + sb + 1 + sb);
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
        // The same kernel runs on the same numbers, so alignment may not change a single bit and
        // no tolerance is given.
        EXPECT_EQ(got, want) << m << " rows";
      }
      std::vector<float> want(n * k), got(n * k);
      ASSERT_TRUE(dequantize(q.view(), want.data()));
      ASSERT_TRUE(dequantize(odd, got.data()));
      EXPECT_EQ(got, want);
      const int32_t id = 20;
      // Looks up the last of the 21 rows and overwrites only the first k floats of got, which is
      // why only those are compared with row 20.
      ASSERT_TRUE(embed(odd, &id, 1, got.data()));
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + k, want.begin() + 20 * k));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Matmul, ::testing::ValuesIn(all_isas), isa_param_name);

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
      // Holds the last row, the first row, a repeated id and no particular order. Each id gets its
      // own output row in the order given.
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
  // One below the first row, one past the last, and the largest int32, whose product with the
  // column count would overflow 32 bits.
  for (int32_t id : {-1, 4, std::numeric_limits<int32_t>::max()}) {
    const auto s = embed(q.view(), &id, 1, out.data());
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().message(), "token id " + std::to_string(id) + " is outside the table of 4 rows");
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Embed, ::testing::ValuesIn(all_isas), isa_param_name);

// ---- tiles and the integer products: every variant against the scalar one ----

struct Variant {
  Isa isa;
  bool vnni;
  // Must be spelled exactly as integer_kernels() reports it, since the fixture compares the two.
  const char* name;
};

constexpr Variant all_variants[] = {{Isa::scalar, false, "scalar"},
                                    {Isa::avx2, false, "avx2"},
                                    {Isa::avx2, true, "avx2-vnni"},
                                    {Isa::avx512, false, "avx512"},
                                    {Isa::avx512, true, "avx512-vnni"}};

// The 256-bit and 512-bit forms of VNNI are separate processor features, so having one says
// nothing about the other. A variant without VNNI needs only its level.
bool runs_here(const Variant& v) {
  if (v.isa > detected_isa()) return false;
  if (!v.vnni) return true;
  const DetectedExtensions found = detected_extensions();
  return v.isa == Isa::avx512 ? found.avx512_vnni : found.avx_vnni;
}

// Makes a variant the active one for a scope.
class VariantScope {
 public:
  explicit VariantScope(const Variant& v) : isa_(v.isa), extensions_(Extensions{v.vnni, true}) {}

 private:
  // Declared before the extensions, so the level is set first and, as members are destroyed in
  // reverse order, restored last.
  IsaScope isa_;
  ExtensionsScope extensions_;
};

class TileTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    if (!runs_here(GetParam())) {
      std::printf("integer kernels: this CPU lacks %s, skipping its tests\n", GetParam().name);
      GTEST_SKIP() << "this CPU lacks " << GetParam().name;
    }
    // The scope has to outlast SetUp and cover the test body, so it lives in an optional member
    // rather than in a local variable.
    scope_.emplace(GetParam());
    // Confirms that the requested kernels are really the ones in use; otherwise a variant could
    // pass by running another one's code.
    ASSERT_EQ(integer_kernels(), GetParam().name);
  }
  // Ends the scope before the next test. After a skip the optional is empty and the reset does
  // nothing.
  void TearDown() override { scope_.reset(); }

  std::optional<VariantScope> scope_;
};

std::string variant_name(const ::testing::TestParamInfo<Variant>& info) {
  std::string n = info.param.name;
  // gtest allows only letters, digits and underscores in a parameter name, so avx2-vnni becomes
  // avx2_vnni.
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

Tiles tiled(const Quantized& q) {
  auto t = Tiles::make(q.view());
  EXPECT_TRUE(t) << t.error().message();
  return std::move(*t);
}

// Activations with a different spread per row, a row of zeros and a block of one spike.
std::vector<float> activations(size_t m, size_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> x(m * cols);
  for (size_t r = 0; r < m; ++r) {
    const float sd = 0.1f + static_cast<float>(r % 5);
    // Rows 3, 10, 17 and so on are all zero. Their blocks have a largest value of 0, the case
    // where a division by the scale has to be avoided.
    for (size_t c = 0; c < cols; ++c) x[r * cols + c] = r % 7 == 3 ? 0.0f : sd * normal(rng);
  }
  if (m > 1) {
    // Clears columns 64 to 127 of row 1 and then sets one negative spike, so the block's scale
    // must come from the largest magnitude, not the largest value.
    for (size_t c = 64; c < 128 && c < cols; ++c) x[cols + c] = 0.0f;
    if (cols > 70) x[cols + 70] = -3.5f;
  }
  return x;
}

// The dequantized product of one output in double: Σ_g d·(s·Σ q·xq + b·Σxq), the value the
// integer kernels round their way to.
double integer_reference(const Quantized& q, const std::vector<uint8_t>& codes, const Activations& a, size_t i,
                         size_t r) {
  const size_t groups = q.cols / 64;
  double y = 0;
  for (size_t g = 0; g < groups; ++g) {
    double dot = 0, sum = 0;
    for (size_t k = 0; k < 64; ++k) {
      const double xq = a.code(i, g * 64 + k);
      dot += codes[r * q.cols + g * 64 + k] * xq;
      sum += xq;
    }
    const double d = a.scale(i, g);
    // A weight is s·q + b and an activation d·xq, so two integer sums per block are enough. With s
    // = 0.5, b = -1, d = 0.1, codes 3 and 5 and xq 10 and -4, dot is 10 and sum is 6, giving 0.1 ·
    // (5 - 6) = -0.1. Directly, the weights 0.5 and 1.5 times 1 and -0.4 give the same.
    y += d * (q.scales.get(r * groups + g) * dot + q.biases.get(r * groups + g) * sum);
  }
  return y;
}

TEST(Tiles, HoldTheStoredMatrix) {
  // 37 rows: two whole tiles and one of 5.
  const size_t rows = 37, cols = 192;
  for (FloatType type : all_types) {
    const Stored w = random_weights(type, rows, cols, 15);
    for (int bits : all_bits) {
      SCOPED_TRACE(std::string(float_type_name(type)) + ", " + std::to_string(bits) + " bits");
      const Quantized q = quantized(w, rows, cols, bits);
      const Tiles t = tiled(q);
      EXPECT_EQ(t.tiles(), 3u);
      // The ragged tile takes the space of a whole one, so 48 rows are counted, not 37. At 4 bits
      // in bf16 a row has 96 bytes of codes and 12 of scales and biases, 5184 bytes in all.
      EXPECT_EQ(t.bytes(), 3 * tile_rows * (q.words.size() * 4 / rows + 2 * (cols / 64) * float_size(type)));
      std::vector<float> want(rows * cols), got(rows * cols, std::nanf(""));
      ASSERT_TRUE(dequantize(q.view(), want.data()));
      ASSERT_TRUE(dequantize(t, got.data()));
      ASSERT_EQ(got, want);
      // Row 36 is the last one, inside the ragged tile; 17 is the second row of the middle tile
      // and is asked for twice.
      const std::vector<int32_t> ids = {36, 0, 17, 17};
      std::vector<float> rows_got(ids.size() * cols), rows_want(ids.size() * cols);
      ASSERT_TRUE(embed(t, ids.data(), ids.size(), rows_got.data()));
      ASSERT_TRUE(embed(q.view(), ids.data(), ids.size(), rows_want.data()));
      EXPECT_EQ(rows_got, rows_want);
    }
  }
  const Quantized q = quantized(random_weights(FloatType::bf16, 4, 64, 2), 4, 64, 8);
  std::vector<float> out(64);
  // The table has 4 rows but its tile has room for more, so the id must be checked against the
  // stored row count and not against the padded one.
  const int32_t outside = 4;
  EXPECT_FALSE(embed(tiled(q), &outside, 1, out.data()));
  QMatrix bad = q.view();
  bad.bits = 7;
  EXPECT_FALSE(Tiles::make(bad));
}

class Integer : public TileTest {};

TEST_P(Integer, QuantizedActivationsMatchTheScalarOnes) {
  const size_t m = 9, cols = 256;
  auto x = activations(m, cols, 3);
  x[5] = std::numeric_limits<float>::quiet_NaN();  // a NaN changes its block, never the others
  Activations got;
  ASSERT_TRUE(got.quantize(x.data(), m, cols));
  Activations want;
  {
    const IsaScope scalar(Isa::scalar);
    ASSERT_TRUE(want.quantize(x.data(), m, cols));
  }
  ASSERT_EQ(got.rows(), m);
  // Activation rows are held in runs of 16, so 9 rows occupy one run with 7 rows of padding.
  const size_t runs = (m + 15) / 16, blocks = cols / 64;
  // 16-bit codes for the 256-bit kernels without VNNI, digits for the others; the bytes are the
  // scalar ones in that form, and the form converts back to the same bytes.
  EXPECT_EQ(got.wide_codes(), GetParam().isa == Isa::avx2 && !GetParam().vnni);
  EXPECT_FALSE(want.wide_codes());
  // Converting switches to the other form, so one of want and other has the form of got and can be
  // compared with it byte for byte.
  const Activations other = want.converted();
  ASSERT_NE(other.wide_codes(), want.wide_codes());
  const Activations& same = got.wide_codes() ? other : want;
  EXPECT_TRUE(std::equal(got.digits(), got.digits() + runs * 16 * 2 * cols, same.digits()));
  EXPECT_TRUE(std::equal(want.digits(), want.digits() + runs * 16 * 2 * cols, other.converted().digits()));
  for (size_t i = 0; i < runs * 16; ++i)
    for (size_t k = 0; k < cols; ++k) ASSERT_EQ(other.code(i, k), want.code(i, k)) << "row " << i << ", column " << k;
  // Equality over floats fails on NaN, so even the block that holds the NaN must end up with a
  // scale and a sum that are numbers.
  EXPECT_TRUE(std::equal(got.scales(), got.scales() + runs * 16 * blocks, want.scales()));
  EXPECT_TRUE(std::equal(got.sums(), got.sums() + runs * 16 * blocks, want.sums()));
  EXPECT_TRUE(std::equal(got.code_sums(), got.code_sums() + runs * 16 * blocks, want.code_sums()));
  // What a block holds: codes of two digits within ±127, reaching ±32512 at the largest value,
  // d = max / 32512, d·Σxq, and each code the nearest to x / d.
  for (size_t i = 0; i < m; ++i) {
    for (size_t g = 0; g < blocks; ++g) {
      if (i == 0 && g == 0) continue;  // the NaN's block
      const float* v = x.data() + i * cols + 64 * g;
      float top = 0;
      int most = 0, sum = 0;
      for (size_t k = 0; k < 64; ++k) {
        const int code = got.code(i, 64 * g + k);
        top = std::max(top, std::abs(v[k]));
        most = std::max(most, std::abs(code));
        sum += code;
      }
      SCOPED_TRACE("row " + std::to_string(i) + " block " + std::to_string(g));
      ASSERT_EQ(got.scale(i, g), top / 32512.0f);
      // In row 1, block 1 holds just the spike of -3.5: d is 3.5 / 32512, its code is -32512, and
      // so is the sum of codes.
      ASSERT_EQ(got.code_sum(i, g), sum);
      ASSERT_EQ(got.sum(i, g), got.scale(i, g) * static_cast<float>(sum));
      // A block of zeros must give zero codes. Any other block must use the full range at its
      // largest magnitude.
      ASSERT_EQ(most, top > 0 ? 32512 : 0);
      for (size_t k = 0; top > 0 && k < 64; ++k)
        ASSERT_LE(std::abs(v[k] / got.scale(i, g) - static_cast<float>(got.code(i, 64 * g + k))), 0.5f + 1e-2f);
    }
  }
  // Both digits within ±127 everywhere, padding rows all zero.
  for (size_t j = 0; j < runs * 16 * 2 * cols; ++j) ASSERT_LE(std::abs(want.digits()[j]), 127);
  // Row m is the first padding row. Kernels work on whole runs, so leftovers there would enter
  // their sums.
  for (size_t k = 0; k < cols; ++k) ASSERT_EQ(got.code(m, k), 0);
  EXPECT_FALSE(got.quantize(x.data(), 2, 100));
}

TEST_P(Integer, ProductsMatchTheScalarOnesBitForBit) {
  // Rows: two tiles and a ragged one, and a whole tile and a ragged one of 13 rows (kernels that
  // take two tiles a pass then have a ragged second in both halves); activation rows: every
  // pass width and its remainders.
  const size_t cols = 320;
  const size_t counts[] = {1, 2, 3, 4, 5, 7, 8, 9, 17};
  // 37 is 16 + 16 + 5 and 29 is 16 + 13.
  for (const size_t rows : {37, 29}) {
    for (FloatType type : all_types) {
      const Stored w = random_weights(type, rows, cols, 44);
      for (int bits : all_bits) {
        const Quantized q = quantized(w, rows, cols, bits);
        const Tiles t = tiled(q);
        for (size_t m : counts) {
          SCOPED_TRACE(std::to_string(rows) + " outputs, " + std::string(float_type_name(type)) + ", " +
                       std::to_string(bits) + " bits, " + std::to_string(m) + " rows");
          const auto x = activations(m, cols, static_cast<uint32_t>(m + bits));
          std::vector<float> got(m * rows, std::nanf("")), want(m * rows, std::nanf(""));
          ASSERT_TRUE(matmul(x.data(), m, t, got.data()));
          {
            const IsaScope scalar(Isa::scalar);
            ASSERT_TRUE(matmul(x.data(), m, t, want.data()));
          }
          // Equality without a tolerance binds each variant to the scalar rounding, so a kernel
          // that adds its float terms in another order can fail here.
          for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "output " << i;
        }
      }
    }
  }
}

// One activation row takes a tile from each part of the run at once: every count of tiles,
// with a whole or ragged last tile, gives the scalar kernel's bits.
TEST_P(Integer, OneRowOverAnyCountOfTiles) {
  const size_t cols = 192;
  const auto x = activations(1, cols, 12);
  // From a single ragged tile (5) to seven tiles of which the last has 5 rows (101); 16, 32, 48,
  // 64 and 96 have no ragged tile.
  for (const size_t rows : {5, 16, 21, 32, 48, 53, 64, 69, 96, 101}) {
    for (int bits : {4, 8}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(bits) + " bits");
      const Quantized q = quantized(random_weights(FloatType::bf16, rows, cols, static_cast<uint32_t>(rows)), rows,
                                    cols, bits);
      const Tiles t = tiled(q);
      Activations a;
      ASSERT_TRUE(a.quantize(x.data(), 1, cols));
      // One element more than the product needs. It stays NaN unless a kernel writes a whole tile
      // where only part of one is left.
      std::vector<float> got(rows + 1, std::nanf("")), want(rows + 1, std::nanf(""));
      // The arguments after the activations are a half-open range of activation rows and one of
      // outputs; the last is the distance between output rows.
      ASSERT_TRUE(product(t, a, 0, 1, 0, rows, got.data(), rows));
      {
        const IsaScope scalar(Isa::scalar);
        ASSERT_TRUE(product(t, a, 0, 1, 0, rows, want.data(), rows));
      }
      for (size_t r = 0; r < rows; ++r) ASSERT_EQ(got[r], want[r]) << "output " << r;
      EXPECT_TRUE(std::isnan(got[rows])) << "written past the product";
    }
  }
}

// Wide matrices in one piece against more activation rows than one run of 16 (the last run
// one row, or a part): the scalar bits for every tile, the ragged last one included.
TEST_P(Integer, ManyRowsOverWideTiles) {
  const size_t cols = 8192;
  for (const auto& [rows, bits] : {std::pair<size_t, int>{37, 8}, {101, 4}}) {
    // The quantized matrix is a temporary that is gone after this statement, while the tiles are
    // used below, so they must hold their own copy of the data.
    const Tiles t = tiled(quantized(random_weights(FloatType::bf16, rows, cols, 21), rows, cols, bits));
    // 17 rows are one run and a single row; 40 are two runs and a part of 8.
    for (const size_t m : {17, 40}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(bits) + " bits, " + std::to_string(m) + " x rows");
      const auto x = activations(m, cols, static_cast<uint32_t>(m));
      Activations a;
      ASSERT_TRUE(a.quantize(x.data(), m, cols));
      // One piece over all the tiles (a pass would cut them finer).
      std::vector<float> got(m * rows, std::nanf("")), want(m * rows, std::nanf(""));
      ASSERT_TRUE(product(t, a, 0, m, 0, rows, got.data(), rows));
      {
        const IsaScope scalar(Isa::scalar);
        ASSERT_TRUE(product(t, a, 0, m, 0, rows, want.data(), rows));
      }
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "output " << i;
    }
  }
}

// Activations quantized again into the same object, fewer rows after more and then the same
// shape again, give what freshly quantized ones give: no row of an earlier shape is left over.
TEST_P(Integer, ActivationsQuantizedAgainAreFresh) {
  const size_t rows = 37, cols = 128;
  const Tiles t = tiled(quantized(random_weights(FloatType::bf16, rows, cols, 4), rows, cols, 8));
  Activations reused;
  for (const size_t m : {9, 5, 5}) {
    SCOPED_TRACE(std::to_string(m) + " rows");
    // The previous row count enters the seed, 44 for the first pass of 5 rows and 40 for the
    // second, so the repeated shape gets new values and stale ones would show.
    const auto x = activations(m, cols, static_cast<uint32_t>(m * 7 + reused.rows()));
    ASSERT_TRUE(reused.quantize(x.data(), m, cols));
    Activations fresh;
    ASSERT_TRUE(fresh.quantize(x.data(), m, cols));
    // Rows 5 to 8 held codes from the pass of 9 rows and must be zero again once only 5 are in
    // use.
    for (size_t i = m; i < 16; ++i)
      for (size_t k = 0; k < cols; ++k) ASSERT_EQ(reused.code(i, k), 0) << "padding row " << i << ", column " << k;
    std::vector<float> got(m * rows), want(m * rows);
    ASSERT_TRUE(matmul(reused, t, got.data()));
    ASSERT_TRUE(matmul(fresh, t, want.data()));
    EXPECT_EQ(got, want);
  }
}

// Activations quantized under other kernels (digits where this variant takes 16-bit codes, or
// the reverse), whole or row by row after the shape was set, give this variant's own products.
TEST_P(Integer, ActivationsOfTheOtherFormGiveTheSameProducts) {
  const size_t rows = 37, cols = 192, m = 21;
  const Tiles t = tiled(quantized(random_weights(FloatType::bf16, rows, cols, 5), rows, cols, 8));
  const auto x = activations(m, cols, 6);
  Activations own;
  ASSERT_TRUE(own.quantize(x.data(), m, cols));
  std::vector<float> want(m * rows);
  ASSERT_TRUE(matmul(own, t, want.data()));
  // Of the variants here only avx2 without VNNI uses the 16-bit form, so it is the counterpart for
  // the others, and scalar is the counterpart for it.
  const Variant other = own.wide_codes() ? Variant{Isa::scalar, false, "scalar"} : Variant{Isa::avx2, false, "avx2"};
  if (!runs_here(other)) GTEST_SKIP() << "this CPU lacks " << other.name;
  Activations whole, by_row;
  // The shape is set under this variant, before the scope below, and that fixes the form. The rows
  // written later under the other kernels must keep to it, which the checks after the scope
  // confirm.
  ASSERT_TRUE(by_row.shape(m, cols));
  {
    const VariantScope scope(other);
    ASSERT_TRUE(whole.quantize(x.data(), m, cols));
    for (size_t i = 0; i < m; ++i) by_row.quantize_row(x.data() + i * cols, i);
  }
  EXPECT_NE(whole.wide_codes(), own.wide_codes());
  EXPECT_EQ(by_row.wide_codes(), own.wide_codes());
  for (const Activations* a : {&whole, &by_row}) {
    std::vector<float> got(m * rows, std::nanf(""));
    ASSERT_TRUE(matmul(*a, t, got.data()));
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], want[k]) << (a == &whole ? "whole" : "by row") << ", output " << k;
  }
}

TEST_P(Integer, PiecesOfAProductAreItsParts) {
  const size_t rows = 53, cols = 128, m = 40;
  const Quantized q = quantized(random_weights(FloatType::bf16, rows, cols, 8), rows, cols, 4);
  const Tiles t = tiled(q);
  const auto x = activations(m, cols, 9);
  Activations a;
  ASSERT_TRUE(a.quantize(x.data(), m, cols));
  std::vector<float> whole(m * rows);
  ASSERT_TRUE(matmul(a, t, whole.data()));
  // Activation rows 16 to 40 by outputs 32 to 53, written with a wider stride.
  const size_t ld = 30;
  std::vector<float> piece(24 * ld, -1.0f);
  ASSERT_TRUE(product(t, a, 16, 40, 32, 53, piece.data(), ld));
  for (size_t i = 0; i < 24; ++i) {
    for (size_t r = 0; r < ld; ++r) {
      // Row 2, output 3 of the piece is at 2 · 30 + 3 = 63 and must equal element (18, 35) of the
      // whole product, at 18 · 53 + 35 = 989.
      if (r < 21) ASSERT_EQ(piece[i * ld + r], whole[(16 + i) * rows + 32 + r]) << i << " " << r;
      else ASSERT_EQ(piece[i * ld + r], -1.0f) << "written past the piece";
    }
  }
  struct Bad {
    size_t x0, x1, r0, r1;
  };
  // In turn: activation rows starting inside a run, activation rows past 40, outputs starting
  // inside a tile, outputs ending inside a tile that is not the last, outputs past 53, and a
  // reversed range.
  for (const Bad& b : {Bad{8, 16, 0, 16}, Bad{0, 41, 0, 16}, Bad{0, 16, 8, 16}, Bad{0, 16, 0, 40},
                       Bad{0, 16, 48, 54}, Bad{16, 0, 0, 16}}) {
    EXPECT_FALSE(product(t, a, b.x0, b.x1, b.r0, b.r1, piece.data(), ld)) << b.x0 << " " << b.r0 << " " << b.r1;
  }
  EXPECT_FALSE(product(t, a, 0, 16, 0, 32, piece.data(), 31));  // no room
  Activations narrow;
  // Activations of 64 columns cannot meet a matrix of 128, whatever their row count.
  ASSERT_TRUE(narrow.quantize(x.data(), 2, 64));
  EXPECT_FALSE(matmul(narrow, t, whole.data()));
}

INSTANTIATE_TEST_SUITE_P(Variants, Integer, ::testing::ValuesIn(all_variants), variant_name);

TEST(IntegerProducts, SplitPassCoversEveryOutputOnce) {
  struct Case {
    int threads;
    std::vector<PassMatrix> pass;
    size_t m;
    bool rows_of_x_split;  // whether activation rows must be split to feed the threads
  };
  // One small tiled matrix and many activation rows at 8 threads (x split); a decoding step
  // over three matrices (no split); stored rows never split x; a ragged last tile.
  const std::vector<Case> cases = {
      {8, {{64, 2176, true}}, 170, true},
      {8, {{2048, 2176, true}, {1024, 2176, true}, {1024, 2176, true}}, 1, false},
      {2, {{6144, 2176, true}}, 170, false},
      {8, {{40, 2176, false}}, 170, false},
      {3, {{37, 40000, true}, {0, 2176, true}}, 33, true},
  };
  struct Restore {
    // Runs on each way out, including the early return of a failed ASSERT, so the thread count
    // does not leak into later tests.
    ~Restore() { qf::tensor::set_threads(0); }
  } restore;
  for (const Case& c : cases) {
    qf::tensor::set_threads(c.threads);
    const std::vector<Piece> work = split_pass(c.pass, c.m);
    bool split = false;
    for (size_t j = 0; j < c.pass.size(); ++j) {
      SCOPED_TRACE("matrix " + std::to_string(j) + " of " + std::to_string(c.pass.size()) + ", m " +
                   std::to_string(c.m));
      // One counter for each pair of output row and activation row. Each must end at exactly 1: a
      // 0 is a gap, and a 2 is an output given to two pieces.
      std::vector<int> seen(c.pass[j].rows * c.m, 0);
      for (const Piece& p : work) {
        if (p.part != j) continue;
        // Empty pieces are not allowed, so the matrix of no rows must get none at all.
        ASSERT_LT(p.r0, p.r1);
        ASSERT_LE(p.r1, c.pass[j].rows);
        ASSERT_LT(p.x0, p.x1);
        ASSERT_LE(p.x1, c.m);
        // These are the bounds that product() accepts: activation rows start at a run of 16, and
        // outputs start and end at a tile, except at the last row of the matrix.
        ASSERT_EQ(p.x0 % 16, 0u);
        if (c.pass[j].tiled) {
          ASSERT_EQ(p.r0 % tile_rows, 0u);
          ASSERT_TRUE(p.r1 % tile_rows == 0 || p.r1 == c.pass[j].rows);
        }
        // Gathered over all matrices of the pass: one piece with fewer than m activation rows is
        // enough to count as split.
        split = split || p.x1 - p.x0 < c.m;
        for (size_t r = p.r0; r < p.r1; ++r)
          for (size_t i = p.x0; i < p.x1; ++i) ++seen[r * c.m + i];
      }
      for (size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k], 1) << "row " << k / c.m << ", x row " << k % c.m;
    }
    EXPECT_EQ(split, c.rows_of_x_split) << c.m << " rows at " << c.threads << " threads";
  }
}

TEST(IntegerProducts, ScalarIsTheDequantizedActivationsProduct) {
  // Holds for the whole test, so the codes, the products and the dequantized weights all come from
  // the scalar kernels.
  const IsaScope scalar(Isa::scalar);
  const size_t rows = 21, cols = 192, m = 3;
  for (FloatType type : all_types) {
    const Stored w = random_weights(type, rows, cols, 61);
    for (int bits : all_bits) {
      SCOPED_TRACE(std::string(float_type_name(type)) + ", " + std::to_string(bits) + " bits");
      const Quantized q = quantized(w, rows, cols, bits);
      const auto codes = q.codes();
      const auto x = activations(m, cols, 62);
      Activations a;
      ASSERT_TRUE(a.quantize(x.data(), m, cols));
      std::vector<float> y(m * rows), dense(rows * cols);
      ASSERT_TRUE(matmul(a, tiled(q), y.data()));
      ASSERT_TRUE(dequantize(q.view(), dense.data()));
      for (size_t i = 0; i < m; ++i) {
        for (size_t r = 0; r < rows; ++r) {
          double mag = 0, exact = 0;
          for (size_t c = 0; c < cols; ++c) {
            // The size of the terms sets both bounds below. The first allows 1e-5 of it for
            // rounding inside the kernel; the second allows ten times more because it also
            // includes the loss from quantizing the activations.
            mag += std::abs(x[i * cols + c] * dense[r * cols + c]);
            exact += static_cast<double>(x[i * cols + c]) * dense[r * cols + c];
          }
          ASSERT_NEAR(y[i * rows + r], integer_reference(q, codes, a, i, r), 1e-5 * mag + 1e-30) << i << " " << r;
          // 16-bit activations stay close to the float product.
          ASSERT_NEAR(y[i * rows + r], exact, 1e-4 * mag + 1e-30) << i << " " << r;
        }
      }
    }
  }
}

TEST(IntegerProducts, FollowTheActiveLevelAndExtensions) {
  for (const Variant& v : all_variants) {
    if (!runs_here(v)) continue;
    // Ends with each turn of the loop, so each variant is set from the level in force and not on
    // top of the one before.
    const VariantScope scope(v);
    EXPECT_EQ(integer_kernels(), v.name);
  }
  {
    const IsaScope scalar(Isa::scalar);
    EXPECT_EQ(integer_kernels(), "scalar");
  }
  // Back to the level in force (the detected one, or the one QF_TENSOR_ISA caps it to).
  EXPECT_EQ(integer_kernels(), std::string(isa_name(active_isa())) + (active_extensions().vnni ? "-vnni" : ""));
}

}  // namespace
}  // namespace qf::tensor::quant
