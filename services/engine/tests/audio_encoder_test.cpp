#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qf-mlx/writer.hpp"
#include "support/variants.hpp"
#include "support/writer_fixture.hpp"
#include "tensor/context.hpp"
#include "tensor/cpu.hpp"
#include "tensor/nn.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"
#include "tensor/quant.hpp"
#include "tensor/safetensors.hpp"

namespace {

using quillfen::testing::fixture_mel;
using quillfen::testing::Tensors;
using quillfen::testing::WriterShape;
using qf::tensor::Products;
using qf::tensor::ProductsScope;
using qf::tensor::Tensor;

// The fixture the goldens were made for: a decoder as wide as the encoder's output of 128.
WriterShape golden_shape() {
  WriterShape s;
  s.output_width = 128;
  s.hidden = 128;
  s.heads = 1;
  s.kv_heads = 1;
  return s;
}

qf::Writer make_writer(const Tensors& tensors, const WriterShape& shape) {
  return qf::Writer(quillfen::testing::weight_map(tensors), qf::tensor::default_context(),
                    quillfen::testing::layer_counts(shape));
}

const qf::Writer& golden_writer() {
  static const qf::Writer w = make_writer(quillfen::testing::writer_tensors(golden_shape()), golden_shape());
  return w;
}

float max_abs(const std::vector<float>& v) {
  float m = 0;
  for (float x : v) m = std::max(m, std::abs(x));
  return m;
}

// The largest difference relative to the largest reference value.
float relative_gap(const std::vector<float>& got, const std::vector<float>& want) {
  EXPECT_EQ(got.size(), want.size());
  float gap = 0;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) gap = std::max(gap, std::abs(got[i] - want[i]));
  return gap / std::max(max_abs(want), 1e-30f);
}

std::vector<float> rows(const Tensor& t, int64_t begin, int64_t end) {
  return qf::tensor::slice(t, 0, begin, end).to_vector<float>();
}

// The public audio tower in torch (tools/writer_goldens.py) over the same weights and mels: to
// 1e-4 of the largest value with the exact products, to 1e-2 with the fast ones (bf16
// activations where the CPU has AVX-512 BF16).
TEST(AudioEncoder, MatchesTheTorchReferenceOfThePublicModel) {
  auto file = qf::tensor::load_safetensors(std::string(QF_TEST_FIXTURES) + "/writer/encoder.safetensors");
  ASSERT_TRUE(file) << file.error().message();
  for (const auto& [products, tolerance] : {std::pair{qf::tensor::Products::exact, 1e-4f},
                                           std::pair{qf::tensor::Products::fast, 1e-2f}}) {
    qf::tensor::ProductsScope scope(products);
    for (int64_t frames : {850, 250}) {
      SCOPED_TRACE(std::to_string(frames) + " frames, " + std::string(qf::tensor::products_name(products)));
      const std::string key = "frames" + std::to_string(frames);
      const Tensor& want = file->tensors.at(key);
      const auto seed = static_cast<uint64_t>(file->tensors.at(key + ".seed").item<int32_t>());
      const Tensor got = golden_writer().encode(fixture_mel(frames, seed));
      ASSERT_EQ(got.shape(), want.shape());
      EXPECT_LE(relative_gap(got.to_vector<float>(), want.to_vector<float>()), tolerance);
    }
  }
}

TEST(AudioEncoder, GivesFeatOutLenRowsAsWideAsTheDecoder) {
  for (int64_t frames : {1, 7, 8, 9, 50, 99, 100, 101, 250, 799, 800, 801, 1000, 1050, 1601, 1699}) {
    const Tensor out = golden_writer().encode(fixture_mel(frames, 11));
    EXPECT_EQ(out.shape(), (qf::tensor::Shape{qf::feat_out_len(static_cast<int32_t>(frames)), 128})) << frames;
  }
}

TEST(AudioEncoder, WindowsOfEightChunksAreIndependent) {
  // 1700 frames: windows of rows 0 to 104, 104 to 208 and 208 to 221, each from 800 frames
  // (the last from 100); the stem takes the chunks of the third window in a batch of its own.
  const int64_t frames = 1700;
  const Tensor mel = fixture_mel(frames, 21);
  const Tensor full = golden_writer().encode(mel);
  ASSERT_EQ(full.shape(0), 221);
  const struct {
    int64_t first_frame, last_frame, first_row, last_row;
  } windows[] = {{0, 800, 0, 104}, {800, 1600, 104, 208}, {1600, 1700, 208, 221}};
  for (const auto& w : windows) {
    const Tensor alone = golden_writer().encode(qf::tensor::contiguous(qf::tensor::slice(mel, 1, w.first_frame, w.last_frame)));
    ASSERT_EQ(alone.shape(0), w.last_row - w.first_row);
    EXPECT_LE(relative_gap(rows(full, w.first_row, w.last_row), alone.to_vector<float>()), 1e-6f) << w.first_row;
  }

  // Other audio in the second window leaves the first and the third bit for bit as they were,
  // and changes the second.
  Tensor changed = qf::tensor::copy(mel);
  float* p = changed.data<float>();
  for (int64_t b = 0; b < 128; ++b)
    for (int64_t f = 800; f < 1600; ++f) p[b * frames + f] = -p[b * frames + f];
  const Tensor again = golden_writer().encode(changed);
  for (const auto& w : {windows[0], windows[2]}) {
    const std::vector<float> a = rows(full, w.first_row, w.last_row), b = rows(again, w.first_row, w.last_row);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << w.first_row;
  }
  EXPECT_GT(relative_gap(rows(again, 104, 208), rows(full, 104, 208)), 1e-2f);
}

TEST(AudioEncoder, PositionsRestartInEveryChunk) {
  // Two equal chunks: with the same positions their rows stay equal through every layer (each
  // row of one sees the same keys as its twin in the other).
  Tensor mel = fixture_mel(200, 13);
  float* p = mel.data<float>();
  for (int64_t b = 0; b < 128; ++b)
    for (int64_t f = 0; f < 100; ++f) p[b * 200 + 100 + f] = p[b * 200 + f];
  const Tensor out = golden_writer().encode(mel);
  ASSERT_EQ(out.shape(0), 26);
  EXPECT_LE(relative_gap(rows(out, 13, 26), rows(out, 0, 13)), 1e-6f);
  EXPECT_GT(relative_gap(rows(out, 1, 14), rows(out, 0, 13)), 1e-2f);
}

// An encoding that takes the stem's rows of whole chunks from the last one gives what a fresh
// encoding gives, bit for bit, on every kernel variant in both products modes and with teams of
// 2 and 8 (where the blocks would follow the batch), and takes them only for chunks whose frames
// are the same, in the same products and on as many threads.
class StemMemo : public quillfen::testing::VariantTest {};

TEST_P(StemMemo, GivesWhatAFreshEncodingGives) {
  const Tensor long_mel = fixture_mel(2000, 31);
  auto first = [&](int64_t frames) { return qf::tensor::contiguous(qf::tensor::slice(long_mel, 1, 0, frames)); };
  auto touched = [&](int64_t frames, int64_t at) {
    Tensor t = qf::tensor::copy(first(frames));
    t.data<float>()[5 * frames + at] += 0.25f;
    return t;
  };
  const Products other = GetParam().products == Products::fast ? Products::exact : Products::fast;
  const struct Case {
    const char* what;
    Tensor before, after;
    size_t reused;
    bool other_products = false;
    int threads_after = 0;  // 0: the team's
  } cases[] = {
      {"the buffer grows", first(750), first(1050), 7},
      {"by less than a chunk", first(1050), first(1099), 10},
      {"one value of the third chunk changes", first(1050), touched(1050, 250), 9},
      {"the buffer shrinks", first(1050), first(450), 4},
      {"over more chunks than one stem batch", first(1700), first(2000), 17},
      {"by one chunk past a stem batch", first(1600), first(1700), 16},
      {"the same audio", first(1000), first(1000), 10},
      {"less than one chunk", first(1050), first(60), 0},
      {"in the other products", first(750), first(1050), 0, true},
      {"on one thread", first(750), first(1050), 0, false, 1},
  };
  for (const int team : {2, 8}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + ", team of " + std::to_string(team));
      qf::StemMemo memo;
      qf::tensor::set_threads(team);
      (void)golden_writer().encode(k.before, memo);
      qf::tensor::ProductsScope scope(k.other_products ? other : GetParam().products);
      qf::tensor::set_threads(k.threads_after ? k.threads_after : team);
      const std::vector<float> fresh = golden_writer().encode(k.after).to_vector<float>();
      const std::vector<float> got = golden_writer().encode(k.after, memo).to_vector<float>();
      EXPECT_EQ(memo.reused, k.reused);
      ASSERT_EQ(got.size(), fresh.size());
      EXPECT_EQ(std::memcmp(got.data(), fresh.data(), got.size() * sizeof(float)), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, StemMemo, ::testing::ValuesIn(quillfen::testing::variants()),
                         quillfen::testing::variant_name);

// The fixture with its encoder quantized to 8 bits, against the same encoder with every
// quantized matrix replaced by its dequantized values as a plain float32 weight.
TEST(AudioEncoder, QuantizedMatricesGiveWhatTheirValuesGive) {
  WriterShape shape = golden_shape();
  shape.encoder_bits = 8;
  const Tensors tensors = quillfen::testing::writer_tensors(shape);
  Tensors plain = tensors;
  int replaced = 0;
  for (const auto& [name, t] : tensors) {
    const std::string tail = ".scales";
    if (name.size() < tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0 ||
        name.rfind("audio_tower.", 0) != 0)
      continue;
    const std::string stem = name.substr(0, name.size() - tail.size());
    const Tensor& words = tensors.at(stem + ".weight");
    qf::tensor::quant::QMatrix m;
    m.words = words.data<uint32_t>();
    m.scales = t.raw();
    m.biases = tensors.at(stem + ".biases").raw();
    m.type = qf::tensor::quant::FloatType::bf16;
    m.rows = static_cast<size_t>(t.shape(0));
    m.cols = static_cast<size_t>(t.shape(1) * 64);
    m.bits = 8;
    Tensor dense = qf::tensor::empty({t.shape(0), t.shape(1) * 64});
    ASSERT_TRUE(qf::tensor::quant::dequantize(m, dense.data<float>()));
    plain[stem + ".weight"] = dense;
    plain.erase(stem + ".scales");
    plain.erase(stem + ".biases");
    ++replaced;
  }
  ASSERT_EQ(replaced, 6 * shape.encoder_layers);
  // The fast products code plain matrices to 16-bit integers at the avx2 level, so there the
  // two differ by that coding's error.
  for (const auto& [mode, bound] : {std::pair{Products::exact, 1e-5f}, {Products::fast, 2e-3f}}) {
    SCOPED_TRACE(qf::tensor::products_name(mode));
    const ProductsScope scope(mode);
    const qf::Writer q = make_writer(tensors, shape), p = make_writer(plain, shape);
    ASSERT_TRUE(q.encoder_layers[0].fc1.quantized);
    ASSERT_TRUE(p.encoder_layers[0].fc1.plain);
    const Tensor mel = fixture_mel(250, 9);
    EXPECT_LE(relative_gap(q.encode(mel).to_vector<float>(), p.encode(mel).to_vector<float>()), bound);
  }
}

TEST(AudioEncoder, RefusesAMelOfTheWrongShape) {
  for (const qf::tensor::Shape& shape : {qf::tensor::Shape{64, 100}, qf::tensor::Shape{128}, qf::tensor::Shape{128, 0}})
    EXPECT_THROW(golden_writer().encode(qf::tensor::zeros(shape)), std::runtime_error) << qf::tensor::shape_text(shape);
}

TEST(Gelu, IsTheExactErfForm) {
  const Tensor x = qf::tensor::array({-3.0f, -1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 3.0f}, {7});
  const std::vector<float> in = x.to_vector<float>(), out = qf::gelu(x).to_vector<float>();
  for (size_t i = 0; i < in.size(); ++i) {
    const double v = in[i], want = v * (1.0 + std::erf(v / std::sqrt(2.0))) / 2.0;
    EXPECT_NEAR(out[i], want, 1e-6) << v;
  }
}

TEST(Linear, AddsTheBiasToTheProductWithTheTransposedWeight) {
  const Tensor x = qf::tensor::array({1, 2, 3, 4, 5, 6}, {2, 3});
  const Tensor w = qf::tensor::array({1, 0, -1, 2, 1, 0}, {2, 3});
  const Tensor b = qf::tensor::array({10, 20}, {2});
  EXPECT_EQ(qf::tensor::linear(x, w, b).to_vector<float>(), (std::vector<float>{8, 24, 8, 33}));
  EXPECT_EQ(qf::tensor::linear(x, w).to_vector<float>(), (std::vector<float>{-2, 4, -2, 13}));
}

}  // namespace
