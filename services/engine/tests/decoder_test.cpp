// The writer's decoder and greedy generation: against a torch reference of the Qwen3 decoder,
// against a full recompute without a cache, and the edge cases of generation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "qf-mlx/writer.hpp"
#include "support/scoped.hpp"
#include "support/temp_dir.hpp"
#include "support/variants.hpp"
#include "support/writer_fixture.hpp"
#include "tensor/cpu.hpp"
#include "tensor/nn.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"
#include "tensor/quant.hpp"
#include "tensor/safetensors.hpp"

namespace {

namespace tensor = qf::tensor;
namespace quant = qf::tensor::quant;
using qf::QWeight;
using qf::Split;
using tensor::Dtype;
using tensor::Products;
using tensor::Tensor;

constexpr Products kModes[] = {Products::exact, Products::fast};

constexpr int32_t kEndOfTurn = 151645;

// A writer whose fields the test fills in memory.
class TestWriter : public qf::Writer {
 public:
  TestWriter() : Writer(tensor::default_context()) {}
};

// Readies a writer's weights for one products mode: tiles for the fast products.
template <class W>
W& prepared(W& w, Products mode) {
  const tensor::ProductsScope scope(mode);
  w.prepare_products();
  return w;
}

// ---- writers from the reference fixture and from random numbers ----

QWeight stored(const std::map<std::string, Tensor>& map, const std::string& stem) {
  QWeight q{map.at(stem + ".weight"), map.at(stem + ".scales"), map.at(stem + ".biases")};
  q.bits = static_cast<int32_t>(q.weight.shape(1) * 32 / (q.scales.shape(1) * 64));
  return q;
}

const char* const kProjections[] = {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                                    "mlp.gate_proj",    "mlp.up_proj",      "mlp.down_proj"};

struct Reference {
  std::map<std::string, Tensor> map;
  std::unique_ptr<TestWriter> writer;
};

Reference reference() {
  auto file = tensor::load_safetensors(std::string(QF_TEST_FIXTURES) + "/decoder/qwen3_tiny.safetensors");
  if (!file) throw std::runtime_error(file.error().message());
  Reference r{std::move(file->tensors), std::make_unique<TestWriter>()};
  const auto& m = r.map;
  r.writer->embed_tokens = stored(m, "model.embed_tokens");
  r.writer->norm_weight = m.at("model.norm.weight");
  for (int i = 0; m.contains("model.layers." + std::to_string(i) + ".input_layernorm.weight"); ++i) {
    const std::string pre = "model.layers." + std::to_string(i) + ".";
    qf::DecoderLayer l;
    for (size_t p = 0; p < qf::projections; ++p) {
      l.proj[p] = stored(m, pre + kProjections[p]);
      const std::string share = "lora." + pre + kProjections[p] + ".weight.";
      if (m.contains(share + "a")) l.share[p] = qf::LoraShare{m.at(share + "a"), m.at(share + "b")};
    }
    l.q_norm_weight = m.at(pre + "self_attn.q_norm.weight");
    l.k_norm_weight = m.at(pre + "self_attn.k_norm.weight");
    l.input_layernorm_weight = m.at(pre + "input_layernorm.weight");
    l.post_attention_layernorm_weight = m.at(pre + "post_attention_layernorm.weight");
    r.writer->decoder_layers.push_back(std::move(l));
  }
  return r;
}

// Uniform values of standard deviation sd.
std::vector<float> noise(std::mt19937& rng, size_t n, float sd) {
  std::uniform_real_distribution<float> dist(-sd * 1.7320508f, sd * 1.7320508f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// A bf16 matrix quantized in memory.
QWeight quantized(const std::vector<float>& w, int64_t rows, int64_t cols, int bits) {
  std::vector<uint16_t> half(w.size());
  for (size_t i = 0; i < w.size(); ++i) half[i] = quant::to_bf16(w[i]);
  const int64_t words = static_cast<int64_t>(quant::packed_width(static_cast<size_t>(cols), bits));
  QWeight q{tensor::empty({rows, words}, Dtype::u32), tensor::empty({rows, cols / 64}, Dtype::bf16),
            tensor::empty({rows, cols / 64}, Dtype::bf16), bits, 64};
  const auto status = quant::quantize(half.data(), quant::FloatType::bf16, static_cast<size_t>(rows),
                                      static_cast<size_t>(cols), bits, q.weight.data<uint32_t>(), q.scales.raw(),
                                      q.biases.raw());
  if (!status) throw std::runtime_error(status.error().message());
  return q;
}

Tensor bf16(const std::vector<float>& v, const tensor::Shape& shape) { return tensor::array(v, shape, Dtype::bf16); }

struct Config {
  int64_t hidden = 64, head = 16, q_heads = 4, kv_heads = 2, inter = 128, vocab = 200, layers = 2;
};

std::unique_ptr<TestWriter> random_writer(const Config& c, uint32_t seed) {
  std::mt19937 rng(seed);
  auto w = std::make_unique<TestWriter>();
  w->embed_tokens = quantized(noise(rng, static_cast<size_t>(c.vocab * c.hidden), 0.15f), c.vocab, c.hidden, 8);
  std::vector<float> norm(static_cast<size_t>(c.hidden), 9.0f);
  w->norm_weight = bf16(norm, {c.hidden});
  const int64_t qw = c.q_heads * c.head, kw = c.kv_heads * c.head;
  const int64_t shapes[7][2] = {{qw, c.hidden}, {kw, c.hidden}, {kw, c.hidden},    {c.hidden, qw},
                                {c.inter, c.hidden}, {c.inter, c.hidden}, {c.hidden, c.inter}};
  for (int64_t i = 0; i < c.layers; ++i) {
    qf::DecoderLayer l;
    for (size_t p = 0; p < qf::projections; ++p) {
      const int64_t rows = shapes[p][0], cols = shapes[p][1];
      l.proj[p] = quantized(noise(rng, static_cast<size_t>(rows * cols), 1.0f / std::sqrt(static_cast<float>(cols))),
                            rows, cols, p % 2 == 0 ? 8 : 4);
    }
    l.q_norm_weight = bf16(std::vector<float>(static_cast<size_t>(c.head), 1.0f), {c.head});
    l.k_norm_weight = bf16(std::vector<float>(static_cast<size_t>(c.head), 1.1f), {c.head});
    l.input_layernorm_weight = bf16(std::vector<float>(static_cast<size_t>(c.hidden), 1.0f), {c.hidden});
    l.post_attention_layernorm_weight = bf16(std::vector<float>(static_cast<size_t>(c.hidden), 0.9f), {c.hidden});
    w->decoder_layers.push_back(std::move(l));
  }
  return w;
}

// ---- helpers ----

struct Outcome {
  bool finished = false;
  std::vector<int32_t> tokens;
  std::vector<float> logprobs;
  Split split;
};

Outcome generate(const qf::Writer& w, const Tensor& audio, const std::vector<int32_t>& prompt, int32_t placeholder,
             bool bare, int32_t limit, const qf::StopTest& stop = {}, std::span<const int32_t> hints = {}) {
  Outcome r;
  r.finished = w.generate_encoded(audio, prompt, placeholder, bare, limit, stop, r.tokens, r.logprobs, r.split, hints);
  return r;
}

// Equal tokens and log-probabilities equal bit for bit.
void expect_same(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.finished, want.finished);
  EXPECT_EQ(got.tokens, want.tokens);
  ASSERT_EQ(got.logprobs.size(), want.logprobs.size());
  EXPECT_EQ(std::memcmp(got.logprobs.data(), want.logprobs.data(), want.logprobs.size() * sizeof(float)), 0);
}

// The prompt's embeddings with the audio rows in place of the placeholder run.
Tensor spliced(const qf::Writer& w, const std::vector<int32_t>& prompt, int32_t placeholder, const Tensor& audio) {
  Tensor x = w.embed(tensor::array(prompt, {1, static_cast<int64_t>(prompt.size())}));
  int64_t first = 0;
  while (prompt[static_cast<size_t>(first)] != placeholder) ++first;
  return tensor::slice_update(std::move(x), tensor::expand_dims(audio, 0), {0, first, 0});
}

// Greedy tokens recomputed from scratch at every step, without a cache.
Outcome recompute(const qf::Writer& w, Tensor states, int32_t limit, bool bare) {
  Outcome r;
  for (int32_t j = 0; j < limit; ++j) {
    std::vector<Tensor> keys, values;
    int32_t offset = 0;
    const Tensor hidden = w.decode(states, keys, values, offset, bare);
    const int64_t len = hidden.shape(1);
    const Tensor scores = tensor::reshape(w.logits(tensor::slice(hidden, 1, len - 1, len)), {-1});
    const auto token = static_cast<int32_t>(tensor::argmax(scores).item<uint32_t>());
    const float lse = tensor::logsumexp(scores).item<float>();
    r.tokens.push_back(token);
    r.logprobs.push_back(scores.to_vector<float>()[static_cast<size_t>(token)] - lse);
    states = tensor::concatenate({states, w.embed(tensor::array(std::vector<int32_t>{token}, {1, 1}))}, 1);
  }
  return r;
}

std::vector<int32_t> prompt_of(int64_t length, int64_t audio_rows, int32_t placeholder, int64_t vocab, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> id(placeholder + 1, static_cast<int32_t>(vocab - 1));
  std::vector<int32_t> p(static_cast<size_t>(length));
  for (auto& v : p) v = id(rng);
  for (int64_t i = 0; i < audio_rows; ++i) p[static_cast<size_t>(length / 3 + i)] = placeholder;
  return p;
}

Tensor random_rows(int64_t rows, int64_t width, uint32_t seed) {
  std::mt19937 rng(seed);
  return tensor::array(noise(rng, static_cast<size_t>(rows * width), 1.0f), {rows, width});
}

// ---- against the torch reference ----

// The exact products keep to the torch reference within 1e-3 of each position's largest logit;
// the fast ones (16-bit activation codes over tiles) within 2e-2.
TEST(DecoderReference, PrefillLogitsOfEveryPosition) {
  for (const Products mode : kModes) {
    const Reference r = reference();
    prepared(*r.writer, mode);
    const Tensor audio = r.map.at("audio");
    const std::vector<int32_t> prompt = r.map.at("prompt").to_vector<int32_t>();
    const float tolerance = mode == Products::exact ? 1e-3f : 2e-2f;
    for (const bool bare : {false, true}) {
      SCOPED_TRACE(std::string(tensor::products_name(mode)) + (bare ? " bare" : " normal"));
      std::vector<Tensor> keys, values;
      int32_t offset = 0;
      const Tensor hidden = r.writer->decode(spliced(*r.writer, prompt, 11, audio), keys, values, offset, bare);
      EXPECT_EQ(offset, static_cast<int32_t>(prompt.size()));
      const Tensor got = r.writer->logits(hidden);
      const Tensor want = r.map.at(bare ? "logits_bare" : "logits");
      ASSERT_EQ(got.shape(), (tensor::Shape{1, want.shape(0), want.shape(1)}));
      const auto g = got.to_vector<float>(), e = want.to_vector<float>();
      const auto vocab = static_cast<size_t>(want.shape(1));
      for (size_t pos = 0; pos < prompt.size(); ++pos) {
        float top = 0;
        for (size_t v = 0; v < vocab; ++v) top = std::max(top, std::abs(e[pos * vocab + v]));
        for (size_t v = 0; v < vocab; ++v)
          ASSERT_NEAR(g[pos * vocab + v], e[pos * vocab + v], tolerance * top) << "position " << pos << " entry " << v;
      }
    }
  }
}

// Every level of the kernels, and for the fast products every allowance of the dot-product
// extensions, gives the reference's greedy tokens.
TEST(DecoderReference, GreedyTokensOnEveryKernel) {
  const Tensor audio = reference().map.at("audio");
  const std::vector<int32_t> prompt = reference().map.at("prompt").to_vector<int32_t>();
  for (const Products mode : kModes) {
    const Reference r = reference();
    prepared(*r.writer, mode);
    for (const auto isa : {tensor::Isa::scalar, tensor::Isa::avx2, tensor::Isa::avx512}) {
      if (isa > tensor::detected_isa()) continue;
      for (const bool vnni : {true, false}) {
        if (!vnni && (mode == Products::exact || isa == tensor::Isa::scalar)) continue;
        const tensor::IsaScope level(isa);
        const tensor::ExtensionsScope allowed({vnni, true});
        for (const bool bare : {false, true}) {
          SCOPED_TRACE(std::string(tensor::products_name(mode)) + " " + std::string(tensor::isa_name(isa)) +
                       (vnni ? "" : " without vnni") + (bare ? " bare" : " normal"));
          const auto want = r.map.at(bare ? "greedy_bare" : "greedy").to_vector<int32_t>();
          const auto want_lp = r.map.at(bare ? "greedy_bare_lp" : "greedy_lp").to_vector<float>();
          const Outcome got = generate(*r.writer, audio, prompt, 11, bare, static_cast<int32_t>(want.size()));
          EXPECT_TRUE(got.finished);
          EXPECT_EQ(got.tokens, want);
          ASSERT_EQ(got.logprobs.size(), want_lp.size());
          const float tolerance = mode == Products::exact ? 1e-3f : 2e-2f;
          for (size_t i = 0; i < want_lp.size(); ++i) EXPECT_NEAR(got.logprobs[i], want_lp[i], tolerance) << i;
        }
      }
    }
  }
}

// ---- the cache against a full recompute ----

// With exact products the cache changes nothing but f32 rounding; with fast ones results may
// move by the activations' quantization step, which a difference of one ulp upstream can cross.
class DecoderCache : public ::testing::TestWithParam<Products> {};

TEST_P(DecoderCache, GenerationEqualsFullRecompute) {
  const Config c;
  const auto w = random_writer(c, 7);
  prepared(*w, GetParam());
  const float tolerance = GetParam() == Products::exact ? 1e-4f : 2e-3f;
  const Tensor audio = random_rows(5, c.hidden, 8);
  constexpr int32_t kSteps = 6;
  for (const int64_t length : {255, 256, 257, 300}) {
    const auto prompt = prompt_of(length, 5, 1, c.vocab, static_cast<uint32_t>(length));
    const Outcome full = recompute(*w, spliced(*w, prompt, 1, audio), kSteps, false);
    for (const int32_t limit : {0, 1, kSteps}) {
      SCOPED_TRACE("prompt " + std::to_string(length) + ", limit " + std::to_string(limit));
      const Outcome got = generate(*w, audio, prompt, 1, false, limit);
      EXPECT_TRUE(got.finished);
      ASSERT_EQ(got.tokens, std::vector<int32_t>(full.tokens.begin(), full.tokens.begin() + limit));
      for (int32_t i = 0; i < limit; ++i)
        EXPECT_NEAR(got.logprobs[static_cast<size_t>(i)], full.logprobs[static_cast<size_t>(i)], tolerance);
      EXPECT_EQ(got.split.generated_tokens, limit);
    }
  }
}

// A cache block fills up and every entry grows by one block, without being cut, once the
// offset reaches a multiple of 256; a chunk that does not fit at another offset cuts the
// entry to the offset first. Either way the scores equal one pass over the whole sequence.
TEST_P(DecoderCache, GrowsInBlocks) {
  const Config c;
  const auto w = random_writer(c, 11);
  prepared(*w, GetParam());
  const float tolerance = GetParam() == Products::exact ? 2e-4f : 5e-3f;
  const Tensor x = random_rows(520, c.hidden, 12);
  const Tensor all = tensor::expand_dims(x, 0);
  std::vector<Tensor> keys, values;
  int32_t offset = 0;
  const Tensor whole = w->logits(w->decode(all, keys, values, offset, false));
  ASSERT_EQ(keys.size(), static_cast<size_t>(c.layers));
  EXPECT_EQ(keys[0].shape(2), 768);

  struct Case {
    std::vector<int64_t> chunks;
    std::vector<int64_t> capacity;  // after each chunk
  };
  const Case cases[] = {
      {{300, 200, 12, 1, 1, 1, 5}, {512, 512, 512, 768, 768, 768, 768}},  // 300 + 212 = 512
      {{200, 100}, {256, 456}},                                           // cut to 200, one block more
      {{256, 1}, {256, 512}},
      {{255, 1, 1}, {256, 256, 512}},
  };
  for (const Case& k : cases) {
    std::vector<Tensor> ck, cv;
    int32_t o = 0;
    int64_t at = 0;
    for (size_t i = 0; i < k.chunks.size(); ++i) {
      const int64_t len = k.chunks[i];
      SCOPED_TRACE("chunk " + std::to_string(i) + " at " + std::to_string(at));
      const Tensor part = w->logits(w->decode(tensor::slice(all, 1, at, at + len), ck, cv, o, false));
      EXPECT_EQ(o, at + len);
      for (size_t l = 0; l < ck.size(); ++l) {
        EXPECT_EQ(ck[l].shape(2), k.capacity[i]);
        EXPECT_EQ(cv[l].shape(2), k.capacity[i]);
      }
      const auto g = part.to_vector<float>();
      const auto e = tensor::slice(whole, 1, at, at + len).to_vector<float>();
      for (size_t j = 0; j < g.size(); ++j) ASSERT_NEAR(g[j], e[j], tolerance * (1.0f + std::abs(e[j])));
      at += len;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DecoderCache, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(tensor::products_name(info.param)); });

TEST(DecoderCache, RefusesACacheThatDoesNotFit) {
  const Config c;
  const auto w = random_writer(c, 3);
  const Tensor x = tensor::expand_dims(random_rows(4, c.hidden, 4), 0);
  std::vector<Tensor> keys, values;
  int32_t offset = 3;  // nothing cached yet
  EXPECT_THROW(w->decode(x, keys, values, offset, false), std::runtime_error);
  offset = 0;
  w->decode(x, keys, values, offset, false);
  offset = 300;  // past what the cache holds
  EXPECT_THROW(w->decode(x, keys, values, offset, false), std::runtime_error);
  EXPECT_THROW(w->decode(random_rows(4, c.hidden, 4), keys, values, offset, false), std::runtime_error);
}

// ---- generation edge cases ----

struct Fixture {
  Config c;
  std::unique_ptr<TestWriter> w = random_writer(c, 21);
  Tensor audio = random_rows(3, c.hidden, 22);
  std::vector<int32_t> prompt{5, 6, 1, 1, 1, 7, 8};
};

TEST(Generate, PromptsThatDoNotFitTheAudio) {
  const Fixture f;
  const std::string mismatch = "audio placeholders do not match the encoder's output";
  struct Case {
    const char* what;
    std::vector<int32_t> prompt;
    std::string error;
  };
  const Case cases[] = {
      {"no placeholder", {5, 6, 7, 8}, mismatch},
      {"split in two with the right count", {5, 1, 1, 6, 1, 7}, mismatch},
      {"too few", {5, 1, 1, 7}, mismatch},
      {"too many", {5, 1, 1, 1, 1, 7}, mismatch},
      {"empty prompt", {}, mismatch},
      {"id past the vocabulary", {5, 1, 1, 1, 200}, "prompt id 200 at position 4 is outside the vocabulary of 200 tokens"},
      {"negative id", {-1, 1, 1, 1}, "prompt id -1 at position 0 is outside the vocabulary of 200 tokens"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<int32_t> tokens{9, 9};
    std::vector<float> logprobs{1.0f};
    Split split;
    split.prompt_tokens = -7;
    try {
      f.w->generate_encoded(f.audio, k.prompt, 1, false, 5, {}, tokens, logprobs, split);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), k.error);
    }
    EXPECT_TRUE(tokens.empty());
    EXPECT_TRUE(logprobs.empty());
    EXPECT_EQ(split.prompt_tokens, -7);
  }
}

TEST(Generate, LimitsAndStops) {
  const Fixture f;
  const Outcome all = generate(*f.w, f.audio, f.prompt, 1, false, 4);
  ASSERT_EQ(all.tokens.size(), 4u);
  EXPECT_EQ(all.split.prompt_tokens, 7);
  EXPECT_EQ(all.split.audio_tokens, 3);
  EXPECT_EQ(all.split.generated_tokens, 4);
  EXPECT_GT(all.split.prefill_s, 0.0);
  EXPECT_GT(all.split.decode_s, 0.0);
  EXPECT_EQ(all.split.encode_s, 0.0);

  struct Case {
    const char* what;
    int32_t limit;
    int stop_at;  // the stop test answers true on this call (1-based); 0: never
    bool finished;
    size_t tokens;
    int asked;  // how often the stop test was called
  };
  const Case cases[] = {
      {"limit 0", 0, 0, true, 0, 0},       {"negative limit", -5, 0, true, 0, 0},
      {"limit 1", 1, 0, true, 1, 1},       {"limit 4", 4, 0, true, 4, 4},
      {"stop at once", 4, 1, false, 0, 1}, {"stop at the third token", 4, 3, false, 2, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int asked = 0;
    const qf::StopTest stop = [&] { return ++asked == k.stop_at; };
    Outcome r;
    r.split.prefill_s = -1.0;
    r.split.generated_tokens = -1;
    r.finished = f.w->generate_encoded(f.audio, f.prompt, 1, false, k.limit, stop, r.tokens, r.logprobs, r.split);
    EXPECT_EQ(r.finished, k.finished);
    EXPECT_EQ(asked, k.asked);
    EXPECT_EQ(r.tokens, std::vector<int32_t>(all.tokens.begin(), all.tokens.begin() + static_cast<long>(k.tokens)));
    EXPECT_EQ(r.logprobs.size(), k.tokens);
    if (!k.finished) {
      EXPECT_EQ(r.split.prefill_s, -1.0);  // untouched after a stop
      EXPECT_EQ(r.split.generated_tokens, -1);
    } else {
      EXPECT_EQ(r.split.generated_tokens, static_cast<int32_t>(k.tokens));
      if (k.tokens == 0) {
        EXPECT_EQ(r.split.prefill_s, 0.0);
        EXPECT_EQ(r.split.decode_s, 0.0);
      }
    }
  }
}

TEST(Generate, BareWithoutSharesIsTheNormalRun) {
  const Fixture f;
  const Outcome normal = generate(*f.w, f.audio, f.prompt, 1, false, 6);
  const Outcome bare = generate(*f.w, f.audio, f.prompt, 1, true, 6);
  EXPECT_EQ(bare.tokens, normal.tokens);
  EXPECT_EQ(bare.logprobs, normal.logprobs);
}

// An end token first: no token is stored, the prefill is timed and decoding took no time.
TEST(Generate, EndTokenFirst) {
  Config c;
  c.vocab = kEndOfTurn + 3;
  c.layers = 1;
  auto w = random_writer(c, 31);
  const Tensor audio = random_rows(2, c.hidden, 32);
  const std::vector<int32_t> prompt{5, 1, 1, 9};
  // Point the end token's row at the last position's final hidden state.
  std::vector<Tensor> keys, values;
  int32_t offset = 0;
  const Tensor hidden = w->decode(spliced(*w, prompt, 1, audio), keys, values, offset, false);
  const auto h = tensor::slice(hidden, 1, 3, 4).to_vector<float>();
  std::vector<float> table(static_cast<size_t>(c.vocab * c.hidden));
  const quant::QMatrix m{w->embed_tokens.weight.data<uint32_t>(), w->embed_tokens.scales.raw(),
                         w->embed_tokens.biases.raw(), quant::FloatType::bf16, static_cast<size_t>(c.vocab),
                         static_cast<size_t>(c.hidden), 8};
  ASSERT_TRUE(quant::dequantize(m, table.data()));
  float norm = 0;
  for (float v : h) norm += v * v;
  for (size_t i = 0; i < h.size(); ++i) table[static_cast<size_t>(kEndOfTurn) * h.size() + i] = 2.0f * h[i] / std::sqrt(norm);
  w->embed_tokens = quantized(table, c.vocab, c.hidden, 8);

  const Outcome r = generate(*w, audio, prompt, 1, false, 5);
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_EQ(r.split.generated_tokens, 0);
  EXPECT_GT(r.split.prefill_s, 0.0);
  EXPECT_LT(r.split.decode_s, 0.01);
}

// ---- the fast products against the exact ones ----

// Greedy tokens over the writer fixtures, random writers in memory and built files alike: the
// fast products pick the exact products' tokens, log-probabilities within 2e-2. At the scalar
// level, where the fast mode takes the exact products, they are the same bit for bit.
TEST(FastProducts, PickTheExactTokens) {
  using Make = std::function<std::unique_ptr<qf::Writer>()>;
  auto compare = [](const Make& make, const Tensor& audio, const std::vector<int32_t>& prompt, bool bare) {
    for (const tensor::Isa level : {tensor::active_isa(), tensor::Isa::scalar}) {
      SCOPED_TRACE(tensor::isa_name(level));
      const tensor::IsaScope scope(level);
      Outcome out[2];
      for (size_t i = 0; i < 2; ++i) {
        const tensor::ProductsScope products(kModes[i]);
        out[i] = generate(*make(), audio, prompt, 1, bare, 8);
      }
      EXPECT_EQ(out[1].tokens, out[0].tokens);
      ASSERT_EQ(out[1].logprobs.size(), out[0].logprobs.size());
      if (level == tensor::Isa::scalar) {
        EXPECT_EQ(out[1].logprobs, out[0].logprobs);
      }
      for (size_t i = 0; i < out[0].logprobs.size(); ++i)
        EXPECT_NEAR(out[1].logprobs[i], out[0].logprobs[i], 2e-2f) << i;
    }
  };
  for (const uint32_t seed : {7u, 21u, 41u}) {
    SCOPED_TRACE("random writer " + std::to_string(seed));
    const Config c;
    const Make make = [&] {
      std::unique_ptr<qf::Writer> w = random_writer(c, seed);
      w->prepare_products();
      return w;
    };
    compare(make, random_rows(5, c.hidden, seed + 1), prompt_of(40, 5, 1, c.vocab, seed), false);
  }
  struct File {
    const char* what;
    int layer_bits, embed_bits;
    bool lora;
  };
  const File files[] = {{"4-bit layers", 4, 8, false}, {"8-bit layers, LoRA shares", 8, 8, true}, {"6-bit layers, 4-bit embedding", 6, 4, false}};
  const quillfen::testing::TempDir dir;
  for (const File& f : files) {
    SCOPED_TRACE(f.what);
    quillfen::testing::WriterShape shape;
    shape.layer_bits = f.layer_bits;
    shape.embed_bits = f.embed_bits;
    shape.lora = f.lora;
    const std::string path = (dir / (std::string(f.what) + ".safetensors")).string();
    quillfen::testing::write_writer(path, shape);
    const Make make = [&] { return std::make_unique<qf::Writer>(path, tensor::default_context()); };
    const Tensor audio = random_rows(6, shape.hidden, 3);
    const auto prompt = prompt_of(30, 6, 1, shape.vocab, 4);
    for (const bool bare : {false, true}) {
      if (bare && !f.lora) continue;
      compare(make, audio, prompt, bare);
    }
  }
}

// With the fast products a generation's decoding steps run whole as one run of stages over the
// pool; they give what the decoder and the output projection give one token at a time, at any
// number of threads.
TEST(FastProducts, StepsEqualTheDecoderOneTokenAtATime) {
  const Config c;
  const auto w = random_writer(c, 7);
  prepared(*w, Products::fast);
  const Tensor audio = random_rows(5, c.hidden, 8);
  const auto prompt = prompt_of(40, 5, 1, c.vocab, 3);
  constexpr int32_t kSteps = 6;
  Outcome want;
  std::vector<Tensor> keys, values;
  int32_t offset = 0;
  Tensor x = spliced(*w, prompt, 1, audio);
  for (int32_t j = 0; j < kSteps; ++j) {
    const Tensor hidden = w->decode(x, keys, values, offset, false);
    const int64_t len = hidden.shape(1);
    const Tensor scores = tensor::reshape(w->logits(tensor::slice(hidden, 1, len - 1, len)), {-1});
    const auto token = static_cast<int32_t>(tensor::argmax(scores).item<uint32_t>());
    want.tokens.push_back(token);
    want.logprobs.push_back(scores.to_vector<float>()[static_cast<size_t>(token)] -
                            tensor::logsumexp(scores).item<float>());
    x = w->embed(tensor::array(std::vector<int32_t>{token}, {1, 1}));
  }
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    tensor::set_threads(threads);
    const Outcome got = generate(*w, audio, prompt, 1, false, kSteps);
    EXPECT_EQ(got.tokens, want.tokens);
    ASSERT_EQ(got.logprobs.size(), want.logprobs.size());
    for (size_t i = 0; i < want.logprobs.size(); ++i) EXPECT_NEAR(got.logprobs[i], want.logprobs[i], 1e-5f) << i;
  }
  tensor::set_threads(0);
}

// ---- hints ----

// Hinted generation gives what plain greedy decoding gives, bit for bit, however the hints
// stand to the output, on every kernel variant, in both products modes and with teams of one and
// two; hinted ids that do not follow are rejected, those that do are taken.
class HintTable : public quillfen::testing::VariantTest {};

TEST_P(HintTable, ChangeNothingTheGenerationGives) {
  // A vocabulary that holds the end tokens, so that hints can hold them, and a second writer
  // whose end token's row is that of the seventh token the first one generates, a little
  // larger: its generation is the first one's until that token would come, and then ends.
  // The other rows run on a writer of a small vocabulary, which costs a tenth of the time.
  Config c, small;
  c.vocab = kEndOfTurn + 3;
  const auto big = random_writer(c, 51);
  const auto ending = random_writer(c, 51);
  const auto w = random_writer(small, 51);
  const Tensor audio = random_rows(5, c.hidden, 52);
  const auto prompt = prompt_of(40, 5, 1, 200, 53);
  {
    const auto seventh = static_cast<int64_t>(generate(*big, audio, prompt, 1, false, 7).tokens.at(6));
    QWeight& e = ending->embed_tokens;
    const int64_t words = e.weight.shape(1), groups = e.scales.shape(1);
    std::memcpy(e.weight.data<uint32_t>() + kEndOfTurn * words, e.weight.data<uint32_t>() + seventh * words,
                static_cast<size_t>(words) * 4);
    auto* scales = static_cast<uint16_t*>(e.scales.raw());
    auto* biases = static_cast<uint16_t*>(e.biases.raw());
    for (int64_t g = 0; g < groups; ++g) {
      for (uint16_t* v : {scales, biases}) {
        const float x = __builtin_bit_cast(float, uint32_t{v[seventh * groups + g]} << 16);
        v[kEndOfTurn * groups + g] = quant::to_bf16(1.05f * x);
      }
    }
  }
  constexpr int32_t kLimit = 14;
  using Hints = std::function<std::vector<int32_t>(const std::vector<int32_t>& out, const std::vector<int32_t>& longer)>;
  auto other = [](int32_t id) { return id == 7 ? 8 : 7; };
  auto changed = [&](std::vector<int32_t> out, size_t at) {
    out[at] = other(out[at]);
    return out;
  };
  struct Case {
    std::string what;
    Hints hints;
    int stop_at = 0;              // the stop test answers true on this call (1-based); 0: never
    bool ends = false;            // the writer whose generation ends by itself
    bool accepts = true;          // some hinted ids must be taken
    bool large = false;           // on the writer whose vocabulary holds the end tokens
    int rejects = 0;              // at least this many hinted ids are rejected; 0: none is; -1: any number
  };
  std::vector<Case> cases = {
      {"the output itself", [](auto& out, auto&) { return out; }},
      {"a prefix of it", [](auto& out, auto&) { return std::vector<int32_t>(out.begin(), out.begin() + 6); }},
      // Neither is ever proposed: the first has nothing before it that the generation made, the
      // last no row after it within the limit.
      {"wrong at the first id", [&](auto& out, auto&) { return changed(out, 0); }},
      {"wrong at the last id", [&](auto& out, auto&) { return changed(out, out.size() - 1); }},
      {"an id left out", [](auto out, auto&) {
         out.erase(out.begin() + 6);
         return out;
       }, 0, false, true, false, 1},
      {"three ids left out", [](auto out, auto&) {
         out.erase(out.begin() + 5, out.begin() + 8);
         return out;
       }, 0, false, true, false, 1},
      {"an id inserted", [&](auto out, auto&) {
         out.insert(out.begin() + 6, other(out[6]));
         return out;
       }, 0, false, true, false, 1},
      {"a miss after a long right run, then right again", [&](auto& out, auto&) { return changed(out, 10); },
       0, false, true, false, 1},
      // The wrong id is the last of the hints, so the last of the run that checks it.
      {"a wrong id at the end of a long run", [&](auto& out, auto&) {
         std::vector<int32_t> h(out.begin(), out.begin() + 10);
         h.back() = other(h.back());
         return h;
       }, 0, false, true, false, 1},
      {"every id wrong from the seventh on", [&](auto out, auto&) {
         for (size_t i = 6; i < out.size(); ++i) out[i] = other(out[i]);
         return out;
       }, 0, false, true, false, 1},
      {"longer than the limit", [](auto&, auto& longer) { return longer; }},
      {"from the fourth id on, after another text",
       [](auto& out, auto&) {
         std::vector<int32_t> h{9, 9, 9, -1, 151936};
         h.insert(h.end(), out.begin() + 3, out.end());
         return h;
       }},
      {"holding an end token",
       [](auto& out, auto&) {
         std::vector<int32_t> h(out.begin(), out.begin() + 5);
         h.push_back(kEndOfTurn);
         h.insert(h.end(), out.begin() + 5, out.end());
         return h;
       },
       0, false, true, true},
      {"empty", [](auto&, auto&) { return std::vector<int32_t>{}; }, 0, false, false},
      {"with a stop test that fires inside a hinted run", [](auto&, auto& longer) { return longer; }, 7},
      // Whether a run is given the ids past the end depends on where the runs fall.
      {"past the end the generation reaches", nullptr, 0, true, true, true, -1},
  };
  // One id changed anywhere but the last two, which the limit may leave no run to check.
  for (size_t at = 1; at + 2 < static_cast<size_t>(kLimit); ++at)
    cases.push_back({"id " + std::to_string(at) + " changed", [&, at](auto& out, auto&) { return changed(out, at); }, 0,
                     false, true, false, 1});
  for (auto* writer : {&*w, &*big, &*ending}) prepared(*writer, GetParam().products);
  for (const int team : {1, 2}) {
    tensor::set_threads(team);
    const Outcome longer = generate(*w, audio, prompt, 1, false, kLimit + 6);
    const Outcome plain = generate(*w, audio, prompt, 1, false, kLimit);
    const Outcome plain_big = generate(*big, audio, prompt, 1, false, kLimit);
    ASSERT_EQ(plain.tokens.size(), static_cast<size_t>(kLimit));
    ASSERT_EQ(plain_big.tokens.size(), static_cast<size_t>(kLimit));
    // The ending writer's text, and more after its end.
    std::vector<int32_t> ended = generate(*ending, audio, prompt, 1, false, kLimit).tokens;
    ASSERT_GE(ended.size(), 3u);
    ASSERT_LT(ended.size(), static_cast<size_t>(kLimit));
    ended.insert(ended.end(), {11, 12, 13, 14});
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what + ", team of " + std::to_string(team));
      const qf::Writer& writer = k.ends ? *ending : k.large ? *big : *w;
      const std::vector<int32_t> hints =
          k.ends ? ended : k.hints(k.large ? plain_big.tokens : plain.tokens, longer.tokens);
      int asked = 0;
      const qf::StopTest stop = [&] { return ++asked == k.stop_at; };
      const Outcome want = generate(writer, audio, prompt, 1, false, kLimit, k.stop_at ? stop : qf::StopTest{});
      const int asked_plain = asked;
      asked = 0;
      const Outcome got =
          generate(writer, audio, prompt, 1, false, kLimit, k.stop_at ? stop : qf::StopTest{}, hints);
      expect_same(got, want);
      EXPECT_EQ(asked, asked_plain);
      if (k.stop_at) {
        EXPECT_FALSE(want.finished);
      } else {
        EXPECT_EQ(got.split.generated_tokens, want.split.generated_tokens);
        if (k.accepts) {
          EXPECT_GT(got.split.accepted_tokens, 0);
        } else {
          EXPECT_EQ(got.split.accepted_tokens, 0);
        }
        if (k.rejects) {
          EXPECT_GE(got.split.rejected_tokens, std::max(k.rejects, 0));
        } else {
          EXPECT_EQ(got.split.rejected_tokens, 0);
        }
      }
      EXPECT_EQ(want.split.accepted_tokens + want.split.rejected_tokens, 0);
    }
    // Switched off, the hints are not even looked at.
    ::setenv("QF_HINTS", "0", 1);
    const Outcome off = generate(*w, audio, prompt, 1, false, kLimit, {}, plain.tokens);
    ::unsetenv("QF_HINTS");
    expect_same(off, plain);
    EXPECT_EQ(off.split.accepted_tokens, 0);
    EXPECT_EQ(off.split.rejected_tokens, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, HintTable, ::testing::ValuesIn(quillfen::testing::variants()),
                         quillfen::testing::variant_name);

// A clip transcribed through the whole writer (log-mel, encoder, decoder) with the ids of its
// own first 70 % as hints gives the transcript it gives without.
TEST(Hints, AClipWithItsOwnBeginningAsHints) {
  const quillfen::testing::TempDir dir;
  const quillfen::testing::WriterShape shape;
  const std::string path = (dir / "writer.safetensors").string();
  quillfen::testing::write_writer(path, shape);
  const qf::Writer w(path, tensor::default_context());
  std::mt19937 rng(61);
  const std::vector<float> clip = noise(rng, 24'000, 0.1f);
  const int32_t rows = qf::feat_out_len(static_cast<int32_t>(clip.size() / 160));
  const auto prompt = prompt_of(20 + rows, rows, 1, shape.vocab, 62);
  Outcome plain, hinted;
  plain.finished = w.generate(clip.data(), clip.size(), prompt, 1, false, 20, {}, plain.tokens, plain.logprobs,
                              plain.split);
  ASSERT_EQ(plain.tokens.size(), 20u);
  const std::vector<int32_t> hints(plain.tokens.begin(), plain.tokens.begin() + 14);
  hinted.finished = w.generate(clip.data(), clip.size(), prompt, 1, false, 20, {}, hinted.tokens, hinted.logprobs,
                               hinted.split, hints);
  expect_same(hinted, plain);
  EXPECT_GT(hinted.split.accepted_tokens, 0);
}

// A generation given the stem memo, on a buffer that grows as a narration's does, gives what a
// fresh one gives, bit for bit, on every kernel variant with teams of 2 and 8; QF_MEMOS=0 turns
// the memos off: then the memo is left alone.
class StemMemoRuns : public quillfen::testing::VariantTest {};

TEST_P(StemMemoRuns, GiveWhatFreshRunsGiveUnlessSwitchedOff) {
  const quillfen::testing::TempDir dir;
  const quillfen::testing::WriterShape shape;
  const std::string path = (dir / "writer.safetensors").string();
  quillfen::testing::write_writer(path, shape);
  const qf::Writer w(path, tensor::default_context());
  std::mt19937 rng(63);
  const std::vector<float> clip = noise(rng, 56'000, 0.1f);
  for (const auto& [on, team] : {std::pair{true, 2}, {true, 8}, {false, 8}}) {
    SCOPED_TRACE(std::string(on ? "memos on" : "QF_MEMOS=0") + ", team of " + std::to_string(team));
    tensor::set_threads(team);
    quillfen::testing::Env env;
    env.set("QF_MEMOS", on ? std::nullopt : std::optional<std::string>("0"));
    qf::StemMemo memo;
    size_t reused = 0;
    for (const size_t samples : {16'000, 24'000, 40'000, 40'000, 56'000}) {
      SCOPED_TRACE(std::to_string(samples) + " samples");
      const int32_t rows = qf::feat_out_len(static_cast<int32_t>(samples / 160));
      const auto prompt = prompt_of(10 + 2 * rows, rows, 1, shape.vocab, 64);
      Outcome fresh, got;
      fresh.finished = w.generate(clip.data(), samples, prompt, 1, false, 6, {}, fresh.tokens, fresh.logprobs,
                                  fresh.split);
      got.finished =
          w.generate(clip.data(), samples, prompt, 1, false, 6, {}, got.tokens, got.logprobs, got.split, {}, &memo);
      expect_same(got, fresh);
      reused += memo.reused;
    }
    // The whole chunks each buffer (99, 149, 249, 249 and 349 frames) shares with the one
    // before: 0, 0, 1, 2 and 2; none when switched off.
    EXPECT_EQ(reused, on ? 5u : 0u);
    EXPECT_EQ(memo.frames.empty(), !on);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, StemMemoRuns, ::testing::ValuesIn(quillfen::testing::variants()),
                         quillfen::testing::variant_name);

// ---- the members on their own ----

TEST(DecoderMembers, EmbedAndProjections) {
  const Config c;
  const auto w = random_writer(c, 41);
  const Tensor e = w->embed(tensor::array(std::vector<int32_t>{3, 0, 199}, {1, 3}));
  ASSERT_EQ(e.shape(), (tensor::Shape{1, 3, c.hidden}));
  std::vector<float> table(static_cast<size_t>(c.vocab * c.hidden));
  const quant::QMatrix m{w->embed_tokens.weight.data<uint32_t>(), w->embed_tokens.scales.raw(),
                         w->embed_tokens.biases.raw(), quant::FloatType::bf16, static_cast<size_t>(c.vocab),
                         static_cast<size_t>(c.hidden), 8};
  ASSERT_TRUE(quant::dequantize(m, table.data()));
  const auto got = e.to_vector<float>();
  for (size_t i = 0; i < static_cast<size_t>(c.hidden); ++i) {
    EXPECT_EQ(got[i], table[3 * static_cast<size_t>(c.hidden) + i]);
    EXPECT_EQ(got[2 * static_cast<size_t>(c.hidden) + i], table[199 * static_cast<size_t>(c.hidden) + i]);
  }
  EXPECT_THROW(w->embed(tensor::array(std::vector<int32_t>{200}, {1, 1})), std::runtime_error);

  // A share taken off: y − (x·aᵀ)·bᵀ; without bare the share is ignored.
  std::mt19937 rng(42);
  const QWeight& q = w->decoder_layers[0].proj[qf::q_proj];
  const qf::LoraShare share{bf16(noise(rng, 2 * 64, 0.5f), {2, 64}), bf16(noise(rng, 64 * 2, 0.5f), {64, 2})};
  const Tensor x = tensor::array(noise(rng, 3 * 64, 1.0f), {1, 3, 64});
  const Tensor plain = w->proj(x, q, std::nullopt, true);
  EXPECT_EQ(w->proj(x, q, share, false).to_vector<float>(), plain.to_vector<float>());
  const Tensor bare = w->proj(x, q, share, true);
  const Tensor delta = tensor::matmul(tensor::matmul(x, tensor::transpose(share.a)), tensor::transpose(share.b));
  const auto b = bare.to_vector<float>(), p = plain.to_vector<float>(), d = delta.to_vector<float>();
  ASSERT_EQ(bare.shape(), (tensor::Shape{1, 3, 64}));
  for (size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(b[i], p[i] - d[i], 1e-5f);
}

}  // namespace
