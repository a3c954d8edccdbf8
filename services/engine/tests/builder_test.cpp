// The writer builder, checked on the files it writes: name conversion, the LoRA merge against a
// numpy reference, the choice of what is quantized, the metadata, the errors and the save.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "qf-mlx/builder.hpp"
#include "qf-mlx/writer.hpp"
#include "support/temp_dir.hpp"
#include "support/writer_fixture.hpp"
#include "tensor/ops.hpp"
#include "tensor/quant.hpp"
#include "tensor/safetensors.hpp"

namespace {

namespace fs = std::filesystem;
namespace tensor = qf::tensor;
namespace quant = qf::tensor::quant;
using quillfen::testing::TempDir;
using tensor::Dtype;
using tensor::Tensor;
using Map = std::map<std::string, Tensor>;

// The seed fixes the values: two calls with one shape and seed give identical tensors, which is
// what lets a test save a checkpoint and later compare with a freshly made copy. Different seeds
// keep tensors of one shape distinguishable. The values are drawn as float and converted to bf16
// when the tensor is made.
Tensor random_bf16(const tensor::Shape& shape, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  std::vector<float> v(static_cast<size_t>(tensor::shape_size(shape)));
  for (float& x : v) x = dist(rng);
  return tensor::array(v, shape, Dtype::bf16);
}

// Gives the elements' raw bytes for bit-for-bit comparison, so there is no float tolerance and -0
// differs from 0. The elements are first laid out contiguously, because raw() with nbytes() reads
// one unbroken block. The result carries neither dtype nor shape: {2, 8} and {8, 2} can compare
// equal, so tests that care about those check them separately.
std::vector<uint8_t> bytes(const Tensor& t) {
  const Tensor c = tensor::contiguous(t);
  const auto* p = static_cast<const uint8_t*>(c.raw());
  return {p, p + c.nbytes()};
}

// ASSERT_TRUE needs a function returning void. It leaves save() alone, not the calling test, so
// after a failed save the test is marked failed but runs on.
void save(const fs::path& path, const Map& tensors) {
  const auto status = tensor::save_safetensors(path.string(), tensors);
  ASSERT_TRUE(status) << status.error().message();
}

// Returns a value, so it cannot use ASSERT; it throws instead, and an exception that leaves a test
// body is reported by GoogleTest as a failure of that test.
tensor::Safetensors load(const fs::path& path) {
  auto file = tensor::load_safetensors(path.string());
  if (!file) throw std::runtime_error(file.error().message());
  return std::move(*file);
}

// A tiny base checkpoint in the writer's names; convolution kernels (out, h, w, in).
Map writer_base() {
  // The map is rebuilt from seed 1 on each call, so separate calls return equal bytes. Tests use
  // that to keep the expected values apart from what they saved.
  Map m;
  uint32_t seed = 1;
  // Takes the next seed for each tensor, so two weights of one shape, such as gate_proj and
  // up_proj, hold different values and a mix-up of names shows in the bytes. Inserting a put() in
  // the middle shifts the values of the tensors after it.
  auto put = [&](const std::string& name, const tensor::Shape& shape) { m[name] = random_bf16(shape, seed++); };
  put("audio_tower.conv2d1.weight", {8, 3, 3, 1});
  put("audio_tower.conv2d1.bias", {8});
  put("audio_tower.conv2d2.weight", {8, 3, 3, 8});
  put("audio_tower.conv_out.weight", {64, 128});
  for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
    put(std::string("audio_tower.layers.0.self_attn.") + p + ".weight", {64, 64});
    put(std::string("audio_tower.layers.0.self_attn.") + p + ".bias", {64});
  }
  put("audio_tower.layers.0.fc1.weight", {128, 64});
  put("audio_tower.layers.0.fc2.weight", {64, 128});
  put("audio_tower.layers.0.final_layer_norm.weight", {64});
  put("audio_tower.ln_post.weight", {64});
  put("audio_tower.proj1.weight", {64, 64});
  put("audio_tower.proj2.weight", {128, 64});
  put("model.embed_tokens.weight", {100, 64});
  put("model.layers.0.self_attn.q_proj.weight", {64, 64});
  // Weights are (out, in). The 32 rows against 64 columns make k_proj and v_proj non-square, so
  // swapped axes would show in the shape.
  put("model.layers.0.self_attn.k_proj.weight", {32, 64});
  put("model.layers.0.self_attn.v_proj.weight", {32, 64});
  put("model.layers.0.self_attn.o_proj.weight", {64, 64});
  put("model.layers.0.mlp.gate_proj.weight", {128, 64});
  put("model.layers.0.mlp.up_proj.weight", {128, 64});
  put("model.layers.0.mlp.down_proj.weight", {64, 128});
  put("model.layers.0.self_attn.q_norm.weight", {16});
  put("model.layers.0.input_layernorm.weight", {64});
  // Quantization works on groups of 64 columns, and 96 would make one and a half, so the
  // quantization cases expect this weight to stay bf16 even when the decoder layers get 4 or 8
  // bits.
  put("model.layers.1.self_attn.q_proj.weight", {64, 96});  // not a multiple of 64 wide
  put("model.norm.weight", {64});
  // Same shape as the embedding but its own values. The builder drops it, so the expected names of
  // a built file leave it out.
  put("lm_head.weight", {100, 64});
  return m;
}

// The same tensors in the published layout: "thinker." names, kernels (out, in, h, w).
template <class Tensors>
Map published_of(const Tensors& writer_layout) {
  // A template because it is called both with this file's Map and with the Tensors of the writer
  // fixture.
  Map m;
  for (const auto& [name, t] : writer_layout) {
    // Both tests are needed: conv2d1.bias has "conv2d" in its name but one dimension, and
    // conv_out.weight is a plain matrix whose name lacks "conv2d". Neither may be transposed.
    const bool kernel = name.find("conv2d") != std::string::npos && t.ndim() == 4;
    // Moves the last axis to second place: conv2d1 goes from {8, 3, 3, 1} to {8, 1, 3, 3}, conv2d2
    // from {8, 3, 3, 8} to {8, 8, 3, 3}. The elements are then laid out in the new order. The
    // builder has to undo exactly this permutation.
    m["thinker." + name] = kernel ? tensor::contiguous(tensor::transpose(t, {0, 3, 1, 2})) : t;
  }
  return m;
}

Map published_base() { return published_of(writer_base()); }

// Turns a throw into text so that a test can compare the message. Other exception types pass
// through and fail the test; "(no error)" makes a build that wrongly succeeds readable in the
// failure output.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Lists directory entries by bare name without descending. Folders and temporary files count too,
// so comparing with an exact set also proves that a build left no partial file beside its output.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The three numbers are the bits for decoder layers, embedding and encoder, in that order. 16
// means the weight stays as it is in bf16, which lets the tests that use this compare output bytes
// with the input.
constexpr qf::Quant kKeepAll{16, 16, 16};

// ---- name conversion ----

TEST(BuilderNames, PublishedAndWriterLayouts) {
  TempDir dir;
  save(dir / "published.safetensors", published_base());
  save(dir / "writer.safetensors", writer_base());
  // The output paths are given without an extension here and read back below as a.safetensors and
  // b.safetensors.
  qf::build_writer((dir / "published.safetensors").string(), std::nullopt, 1.0f, kKeepAll, (dir / "a").string());
  qf::build_writer((dir / "writer.safetensors").string(), std::nullopt, 1.0f, kKeepAll, (dir / "b").string());
  const auto a = load(dir / "a.safetensors"), b = load(dir / "b.safetensors");
  const Map want = writer_base();
  for (const auto* out : {&a, &b}) {
    // Names are compared as whole sets, so a tensor too many fails as surely as one too few.
    std::set<std::string> names, expected;
    for (const auto& [n, t] : out->tensors) names.insert(n);
    for (const auto& [n, t] : want)
      if (n != "lm_head.weight") expected.insert(n);
    EXPECT_EQ(names, expected);  // "thinker." gone, lm_head dropped, nothing else added
    for (const auto& [n, t] : out->tensors) {
      SCOPED_TRACE(n);
      // EXPECT_EQ on the names does not stop the test, so a name that is not in the base reaches
      // want.at(), which throws and ends the test as failed.
      EXPECT_EQ(t.shape(), want.at(n).shape());
      EXPECT_EQ(bytes(t), bytes(want.at(n)));  // kernels transposed back to (out, h, w, in)
    }
  }
}

// Repeats the layout comparison with quantization on. Packed words, scales and biases depend on
// the order of the values, so equal bytes show that names and axes are settled before the weights
// are quantized.
TEST(BuilderNames, BothLayoutsBuildTheSameFile) {
  TempDir dir;
  save(dir / "published.safetensors", published_base());
  save(dir / "writer.safetensors", writer_base());
  const qf::Quant q{8, 8, 16};
  qf::build_writer((dir / "published.safetensors").string(), std::nullopt, 1.0f, q, (dir / "a.safetensors").string());
  qf::build_writer((dir / "writer.safetensors").string(), std::nullopt, 1.0f, q, (dir / "b.safetensors").string());
  const auto a = load(dir / "a.safetensors"), b = load(dir / "b.safetensors");
  // Equal counts together with the contains() check in the loop prove that both files have the
  // same names; neither check would do so alone.
  ASSERT_EQ(a.tensors.size(), b.tensors.size());
  for (const auto& [n, t] : a.tensors) {
    SCOPED_TRACE(n);
    // Asserted, not expected, because the at() calls that follow would throw for an absent name.
    ASSERT_TRUE(b.tensors.contains(n));
    EXPECT_EQ(t.dtype(), b.tensors.at(n).dtype());
    EXPECT_EQ(t.shape(), b.tensors.at(n).shape());
    EXPECT_EQ(bytes(t), bytes(b.tensors.at(n)));
  }
}

// ---- quantization ----

TEST(BuilderQuant, WhatIsQuantizedAndAtWhichBits) {
  const Map base = writer_base();
  // The keys of bits are names without ".weight", since a quantized weight also has ".scales" and
  // ".biases" under the same stem. A case lists the stems it wants checked, not the whole model.
  struct Case {
    qf::Quant quant;
    std::string metadata;
    std::map<std::string, int> bits;  // 0: kept unchanged
  };
  // The first case keeps the encoder at 16 bits. The second gives the three settings two values
  // and turns the encoder on: its attention and fc weights are quantized, while proj1, proj2 and
  // the convolutions stay. The third checks 6 bits, whose codes do not fit evenly into 32-bit
  // words, and an embedding with fewer bits than the layers.
  const Case cases[] = {
      {{8, 8, 16},
       "affine layers 8 embed 8 encoder 16",
       {{"model.embed_tokens", 8},
        {"model.layers.0.self_attn.q_proj", 8},
        {"model.layers.0.self_attn.k_proj", 8},
        {"model.layers.0.self_attn.v_proj", 8},
        {"model.layers.0.self_attn.o_proj", 8},
        {"model.layers.0.mlp.gate_proj", 8},
        {"model.layers.0.mlp.up_proj", 8},
        {"model.layers.0.mlp.down_proj", 8},
        {"model.layers.1.self_attn.q_proj", 0},
        {"audio_tower.layers.0.self_attn.q_proj", 0},
        {"audio_tower.layers.0.fc1", 0},
        {"audio_tower.proj1", 0},
        {"audio_tower.conv_out", 0}}},
      {{4, 8, 8},
       "affine layers 4 embed 8 encoder 8",
       {{"model.embed_tokens", 8},
        {"model.layers.0.self_attn.q_proj", 4},
        {"model.layers.0.mlp.down_proj", 4},
        {"model.layers.1.self_attn.q_proj", 0},
        {"audio_tower.layers.0.self_attn.q_proj", 8},
        {"audio_tower.layers.0.self_attn.k_proj", 8},
        {"audio_tower.layers.0.self_attn.v_proj", 8},
        {"audio_tower.layers.0.self_attn.out_proj", 8},
        {"audio_tower.layers.0.fc1", 8},
        {"audio_tower.layers.0.fc2", 8},
        {"audio_tower.proj1", 0},
        {"audio_tower.proj2", 0},
        {"audio_tower.conv2d1", 0}}},
      {{6, 4, 16}, "affine layers 6 embed 4 encoder 16", {{"model.embed_tokens", 4}, {"model.layers.0.mlp.up_proj", 6}}},
  };
  TempDir dir;
  save(dir / "base.safetensors", base);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.metadata);
    EXPECT_EQ(qf::quant_text(k.quant), k.metadata);
    qf::build_writer((dir / "base.safetensors").string(), std::nullopt, 1.0f, k.quant, (dir / "out.safetensors").string());
    const auto out = load(dir / "out.safetensors");
    // The whole metadata map is compared, so a build from a base without metadata may write the
    // "quant" entry and nothing else.
    EXPECT_EQ(out.metadata, (std::map<std::string, std::string>{{"quant", k.metadata}}));
    for (const auto& [stem, bits] : k.bits) {
      SCOPED_TRACE(stem);
      const Tensor& in = base.at(stem + ".weight");
      const Tensor& w = out.tensors.at(stem + ".weight");
      if (bits == 0) {
        // A kept weight has no scales beside it, still has dtype bf16 and is byte for byte the
        // base's weight.
        EXPECT_FALSE(out.tensors.contains(stem + ".scales"));
        EXPECT_EQ(w.dtype(), Dtype::bf16);
        EXPECT_EQ(bytes(w), bytes(in));
        continue;
      }
      // The library's affine quantization of the same values, bit for bit.
      const auto rows = static_cast<size_t>(in.shape(0)), cols = static_cast<size_t>(in.shape(1));
      // Sizes the packed codes in 32-bit words per row: 64 columns take 8 words at 4 bits, 12 at 6
      // bits and 16 at 8 bits.
      std::vector<uint32_t> words(rows * quant::packed_width(cols, bits));
      // One scale and one bias for each 64 columns of a row. down_proj, {64, 128}, gets two per
      // row and 128 in total. The uint16_t elements hold bf16 bit patterns, not integers.
      std::vector<uint16_t> scales(rows * cols / 64), biases(rows * cols / 64);
      // The three output buffers must already have the sizes computed above, as quantize() gets
      // bare pointers to them.
      ASSERT_TRUE(quant::quantize(in.raw(), quant::FloatType::bf16, rows, cols, bits, words.data(), scales.data(),
                                  biases.data()));
      // Checked with ASSERT before the words are read, since to_vector<uint32_t>() below presumes
      // this dtype.
      ASSERT_EQ(w.dtype(), Dtype::u32);
      // The row count stays and the width becomes cols * bits / 32: up_proj {128, 64} at 6 bits is
      // stored as {128, 12}, the embedding {100, 64} at 4 bits as {100, 8}.
      EXPECT_EQ(w.shape(), (tensor::Shape{in.shape(0), static_cast<int64_t>(cols) * bits / 32}));
      EXPECT_EQ(w.to_vector<uint32_t>(), words);
      const Tensor& s = out.tensors.at(stem + ".scales");
      const Tensor& b = out.tensors.at(stem + ".biases");
      ASSERT_EQ(s.dtype(), Dtype::bf16);
      EXPECT_EQ(s.shape(), (tensor::Shape{in.shape(0), in.shape(1) / 64}));
      // Views the 16-bit reference values as bytes, because bytes() returns the stored tensor that
      // way; the comparison is thus on bit patterns.
      EXPECT_EQ(bytes(s), std::vector<uint8_t>(reinterpret_cast<uint8_t*>(scales.data()),
                                               reinterpret_cast<uint8_t*>(scales.data() + scales.size())));
      EXPECT_EQ(bytes(b), std::vector<uint8_t>(reinterpret_cast<uint8_t*>(biases.data()),
                                               reinterpret_cast<uint8_t*>(biases.data() + biases.size())));
    }
    // Norms, biases and convolutions are never quantized.
    for (const char* kept : {"model.norm.weight", "model.layers.0.input_layernorm.weight", "audio_tower.conv2d2.weight",
                             "audio_tower.layers.0.self_attn.q_proj.bias", "audio_tower.ln_post.weight"})
      EXPECT_EQ(bytes(out.tensors.at(kept)), bytes(base.at(kept))) << kept;
  }
}

// Checks the rule on names alone, with no file or shape involved. Width is a separate condition: a
// q_proj weight gets the layer bits by name but is still kept if it is 96 wide.
TEST(BuilderQuant, BitsByName) {
  // Three different numbers, none of them 16, so each answer shows which setting it came from or
  // that the weight is kept.
  const qf::Quant q{4, 6, 8};
  // The near misses matter most: "o_proj" belongs to the decoder and "out_proj" to the encoder, an
  // encoder name merely ending in "_proj" is kept, and so is the bias of a projection whose weight
  // is quantized.
  const std::pair<const char*, int> cases[] = {
      {"model.embed_tokens.weight", 6},
      {"model.layers.3.self_attn.o_proj.weight", 4},
      {"model.layers.3.mlp.gate_proj.weight", 4},
      {"audio_tower.layers.0.fc2.weight", 8},
      {"audio_tower.layers.7.self_attn.out_proj.weight", 8},
      {"audio_tower.proj1.weight", 16},
      {"audio_tower.some_proj.weight", 16},
      {"model.layers.3.self_attn.q_norm.weight", 16},
      {"model.layers.3.self_attn.q_proj.bias", 16},
      {"audio_tower.conv2d1.weight", 16},
      {"model.norm.weight", 16},
  };
  for (const auto& [name, bits] : cases) EXPECT_EQ(qf::quant_bits(name, q), bits) << name;
}

// ---- the LoRA merge ----

TEST(BuilderMerge, EqualsTheNumpyReference) {
  // Each of the cases c0 to c2 holds the base weight, both factors, the scale, the merged weight
  // and the two shares as the builder should store them. Everything is compared by bytes, so a
  // change in rounding or in the order of the arithmetic shows here.
  const auto golden = load(fs::path(QF_TEST_FIXTURES) / "decoder" / "lora_merge.safetensors");
  const auto& g = golden.tensors;
  const std::string target = "model.layers.0.self_attn.q_proj.weight";
  TempDir dir;
  for (const char* c : {"c0", "c1", "c2"}) {
    SCOPED_TRACE(c);
    const std::string p = c;
    // The norm is not a target of the adapter; it is there as a second tensor that has to pass
    // through the merge.
    save(dir / "base.safetensors", {{target, g.at(p + ".w")}, {"model.norm.weight", random_bf16({64}, 5)}});
    // The adapter's name has a "base_model.model." prefix and a "language_model." part that the
    // base's name lacks. The builder has to map one to the other before it can find the target.
    const std::string a = "base_model.model.model.language_model.layers.0.self_attn.q_proj.lora_A.weight";
    const std::string b = "base_model.model.model.language_model.layers.0.self_attn.q_proj.lora_B.weight";
    save(dir / "adapter.safetensors", {{a, g.at(p + ".a")}, {b, g.at(p + ".b")}});
    qf::build_writer((dir / "base.safetensors").string(), (dir / "adapter.safetensors").string(),
                     g.at(p + ".scale").item<float>(), kKeepAll, (dir / "out.safetensors").string());
    const auto out = load(dir / "out.safetensors");
    const Tensor& w = out.tensors.at(target);
    EXPECT_EQ(w.dtype(), Dtype::bf16);
    EXPECT_EQ(bytes(w), bytes(g.at(p + ".merged")));
    // A share is stored under "lora." plus the full name of the weight, ".weight" included, plus
    // ".a" or ".b".
    EXPECT_EQ(bytes(out.tensors.at("lora." + target + ".a")), bytes(g.at(p + ".share_a")));
    EXPECT_EQ(bytes(out.tensors.at("lora." + target + ".b")), bytes(g.at(p + ".share_b")));
    EXPECT_EQ(out.tensors.at("lora." + target + ".a").dtype(), Dtype::bf16);
    // Target, norm and two shares make four: the adapter's tensors do not also appear under their
    // own names.
    EXPECT_EQ(out.tensors.size(), 4u);
  }
}

// Adapter names in the forms adapters come in, and the weights they merge into.
TEST(BuilderMerge, AdapterNames) {
  const Map base = writer_base();
  TempDir dir;
  save(dir / "base.safetensors", base);
  // The stem is the same weight after the optional prefixes are removed; the last case has none to
  // remove. Between them the targets cover attention and mlp projections and three different
  // shapes.
  const std::pair<std::string, std::string> cases[] = {
      {"base_model.model.model.language_model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.q_proj"},
      {"base_model.model.model.layers.0.mlp.down_proj", "model.layers.0.mlp.down_proj"},
      {"model.language_model.layers.0.self_attn.v_proj", "model.layers.0.self_attn.v_proj"},
      {"model.layers.0.mlp.up_proj", "model.layers.0.mlp.up_proj"},
  };
  for (const auto& [prefix, stem] : cases) {
    SCOPED_TRACE(prefix);
    const Tensor& w = base.at(stem + ".weight");
    // Rank 4 factors cut to fit the target, A as (rank, in) and B as (out, rank). For down_proj,
    // {64, 128}, they are {4, 128} and {64, 4}; for v_proj, {32, 64}, {4, 64} and {32, 4}. The
    // lm_head.bias is not a LoRA factor and must be passed over without an error.
    save(dir / "adapter.safetensors", {{prefix + ".lora_A.weight", random_bf16({4, w.shape(1)}, 7)},
                                       {prefix + ".lora_B.weight", random_bf16({w.shape(0), 4}, 8)},
                                       {"base_model.model.lm_head.bias", random_bf16({4}, 9)}});
    qf::build_writer((dir / "base.safetensors").string(), (dir / "adapter.safetensors").string(), 2.0f, kKeepAll,
                     (dir / "out.safetensors").string());
    const auto out = load(dir / "out.safetensors");
    std::set<std::string> shares;
    for (const auto& [n, t] : out.tensors)
      if (n.starts_with("lora.")) shares.insert(n);
    // The exact set shows that the pair was resolved to one weight and that its shares carry the
    // base's name, whatever form the adapter used.
    EXPECT_EQ(shares, (std::set<std::string>{"lora." + stem + ".weight.a", "lora." + stem + ".weight.b"}));
    // Here it is enough that the target changed; the merged values themselves are checked against
    // the numpy reference.
    EXPECT_NE(bytes(out.tensors.at(stem + ".weight")), bytes(w));
    // k_proj is not a target in any of the cases, so a change in it would mean that the merge
    // reached the wrong weight.
    EXPECT_EQ(bytes(out.tensors.at("model.layers.0.self_attn.k_proj.weight")),
              bytes(base.at("model.layers.0.self_attn.k_proj.weight")));
    EXPECT_FALSE(out.tensors.contains("base_model.model.lm_head.bias"));
  }
}

TEST(BuilderMerge, NoAdapterNoShares) {
  TempDir dir;
  save(dir / "base.safetensors", writer_base());
  qf::build_writer((dir / "base.safetensors").string(), std::nullopt, 1.0f, {8, 8, 16}, (dir / "out.safetensors").string());
  // The loop runs over a member of the temporary that load() returns, and binding to that member
  // keeps the whole object alive until the loop ends.
  for (const auto& [n, t] : load(dir / "out.safetensors").tensors) EXPECT_FALSE(n.starts_with("lora.")) << n;
}

TEST(BuilderMerge, Errors) {
  const std::string q = "base_model.model.model.language_model.layers.0.self_attn.q_proj";
  const std::string w = "model.layers.0.self_attn.q_proj.weight";
  // The error is the whole expected message, since the text is what tells a user which tensor of
  // which file is at fault.
  struct Case {
    const char* what;
    Map adapter;
    std::string error;  // "<adapter>" stands for the adapter's path
  };
  // The shape cases start from a fitting pair, A {4, 64} and B {64, 4} for a {64, 64} weight, and
  // spoil it in one way: 65 inputs, 128 outputs, ranks 4 and 1, or the two exchanged. An absent B
  // is reported under the adapter's own name, while shape, target and duplicate errors use the
  // converted name. The duplicate case needs two spellings of one target, as a file cannot hold
  // one name twice.
  const Case cases[] = {
      {"no pairs, only an embedding", {{"base_model.model.model.embed_tokens.weight", random_bf16({100, 64}, 1)}},
       "no LoRA weights in <adapter>"},
      {"an empty adapter", {}, "no LoRA weights in <adapter>"},
      {"B missing", {{q + ".lora_A.weight", random_bf16({4, 64}, 1)}}, "missing weight " + q + ".lora_B.weight"},
      {"no such base weight",
       {{"model.layers.5.self_attn.q_proj.lora_A.weight", random_bf16({4, 64}, 1)},
        {"model.layers.5.self_attn.q_proj.lora_B.weight", random_bf16({64, 4}, 2)}},
       "missing weight model.layers.5.self_attn.q_proj.weight"},
      {"A not of a weight",
       {{q + ".lora_A.default", random_bf16({4, 64}, 1)}, {q + ".lora_B.default", random_bf16({64, 4}, 2)}},
       "LoRA tensor " + q + ".lora_A.default does not name a weight (.lora_A.weight)"},
      {"A too wide",
       {{q + ".lora_A.weight", random_bf16({4, 65}, 1)}, {q + ".lora_B.weight", random_bf16({64, 4}, 2)}},
       "LoRA factors of " + w + " do not fit it: A (4, 65) and B (64, 4) for a weight (64, 64) (A must be (rank, in), B (out, rank))"},
      {"B too tall",
       {{q + ".lora_A.weight", random_bf16({4, 64}, 1)}, {q + ".lora_B.weight", random_bf16({128, 4}, 2)}},
       "LoRA factors of " + w + " do not fit it: A (4, 64) and B (128, 4) for a weight (64, 64) (A must be (rank, in), B (out, rank))"},
      {"ranks differ",
       {{q + ".lora_A.weight", random_bf16({4, 64}, 1)}, {q + ".lora_B.weight", random_bf16({64, 1}, 2)}},
       "LoRA factors of " + w + " do not fit it: A (4, 64) and B (64, 1) for a weight (64, 64) (A must be (rank, in), B (out, rank))"},
      {"factors swapped",
       {{q + ".lora_A.weight", random_bf16({64, 4}, 1)}, {q + ".lora_B.weight", random_bf16({4, 64}, 2)}},
       "LoRA factors of " + w + " do not fit it: A (64, 4) and B (4, 64) for a weight (64, 64) (A must be (rank, in), B (out, rank))"},
      {"the embedding as target",
       {{"base_model.model.model.embed_tokens.lora_A.weight", random_bf16({4, 64}, 1)},
        {"base_model.model.model.embed_tokens.lora_B.weight", random_bf16({100, 4}, 2)}},
       "LoRA target model.embed_tokens.weight is not one of the decoder's projections: a bare run could not take it off"},
      {"an encoder projection as target",
       {{"audio_tower.layers.0.self_attn.q_proj.lora_A.weight", random_bf16({4, 64}, 1)},
        {"audio_tower.layers.0.self_attn.q_proj.lora_B.weight", random_bf16({64, 4}, 2)}},
       "LoRA target audio_tower.layers.0.self_attn.q_proj.weight is not one of the decoder's projections: a bare run "
       "could not take it off"},
      {"lm_head as target",
       {{"base_model.model.lm_head.lora_A.weight", random_bf16({4, 64}, 1)},
        {"base_model.model.lm_head.lora_B.weight", random_bf16({100, 4}, 2)}},
       "LoRA target lm_head.weight is not one of the decoder's projections: a bare run could not take it off"},
      {"two pairs for one weight",
       {{q + ".lora_A.weight", random_bf16({4, 64}, 1)},
        {q + ".lora_B.weight", random_bf16({64, 4}, 2)},
        {"model.layers.0.self_attn.q_proj.lora_A.weight", random_bf16({4, 64}, 3)},
        {"model.layers.0.self_attn.q_proj.lora_B.weight", random_bf16({64, 4}, 4)}},
       "two LoRA pairs target " + w},
  };
  TempDir dir;
  // Saved once, outside the loop: no case changes the base, and just the adapter is written anew.
  save(dir / "base.safetensors", writer_base());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path adapter = dir / "adapter.safetensors";
    save(adapter, k.adapter);
    std::string want = k.error;
    // The adapter's path is known only once the temporary folder exists, so it is filled in here.
    // 9 is the length of "<adapter>"; messages without it stay as they are.
    if (const size_t at = want.find("<adapter>"); at != std::string::npos) want.replace(at, 9, adapter.string());
    EXPECT_EQ(error_of([&] {
                qf::build_writer((dir / "base.safetensors").string(), adapter.string(), 1.0f, {8, 8, 16},
                                 (dir / "out.safetensors").string());
              }),
              want);
    // Checked after each case, so a rejected adapter leaves neither an output nor a temporary
    // file, and a leftover is blamed on the case that made it.
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"base.safetensors", "adapter.safetensors"}));
  }
}

// ---- reading and saving ----

TEST(BuilderSave, FailuresLeaveNothingBehind) {
  TempDir dir;
  save(dir / "base.safetensors", writer_base());
  const std::string base = (dir / "base.safetensors").string();
  const std::string missing = (dir / "none.safetensors").string();
  // The two reading errors are searched for "reading " and the path, leaving the reason that
  // follows open. The first has no base to read, the second a good base but no adapter at the
  // given path.
  EXPECT_NE(error_of([&] { qf::build_writer(missing, std::nullopt, 1.0f, {8, 8, 16}, (dir / "out").string()); })
                .find("reading " + missing),
            std::string::npos);
  EXPECT_NE(error_of([&] { qf::build_writer(base, missing, 1.0f, {8, 8, 16}, (dir / "out").string()); })
                .find("reading " + missing),
            std::string::npos);
  // 7 bits for the layers passes as a setting and fails at the first weight it applies to. In name
  // order that is mlp.down_proj: the encoder is kept at 16 bits and the embedding, which sorts
  // earlier, is quantized at 8. The exact message depends on that order.
  EXPECT_EQ(error_of([&] { qf::build_writer(base, std::nullopt, 1.0f, {7, 8, 16}, (dir / "out").string()); }),
            "quantizing model.layers.0.mlp.down_proj.weight: unsupported quantization bits 7");
  // The folders do not exist and the builder is expected to report that, not to create them.
  const std::string nowhere = (dir / "no" / "such" / "out.safetensors").string();
  EXPECT_NE(error_of([&] { qf::build_writer(base, std::nullopt, 1.0f, {8, 8, 16}, nowhere); }).find("writing "),
            std::string::npos);
  // One check after all four failures: the base is still the sole entry in the folder, with no
  // "no" folder and no partial output.
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"base.safetensors"});
}

TEST(BuilderSave, ExtensionAndReplacement) {
  TempDir dir;
  save(dir / "base.safetensors", writer_base());
  const std::string base = (dir / "base.safetensors").string();
  // The existing output is not a valid safetensors file, so the build must replace it without
  // needing to parse it. The load at the end proves that none of the old content is left.
  quillfen::testing::spit(dir / "out.safetensors", "an old, broken file");
  qf::build_writer(base, std::nullopt, 1.0f, {8, 8, 16}, (dir / "out").string());  // extension appended
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"base.safetensors", "out.safetensors"}));
  EXPECT_EQ(load(dir / "out.safetensors").metadata.at("quant"), "affine layers 8 embed 8 encoder 16");
}

// A small model's layer counts (the metadata the writer reads them from) carry over into the
// writer built from it; no other metadata of the base does.
TEST(BuilderSave, LayerCountsCarryOver) {
  TempDir dir;
  // "format" is an ordinary entry that the built file must not inherit; it is there so that
  // copying the base's metadata wholesale would fail the exact comparison below.
  const auto saved = tensor::save_safetensors((dir / "base.safetensors").string(), writer_base(),
                                              {{qf::kFixtureLayersKey, "1 2"}, {"format", "pt"}});
  ASSERT_TRUE(saved) << saved.error().message();
  qf::build_writer((dir / "base.safetensors").string(), std::nullopt, 1.0f, {8, 8, 16}, (dir / "out").string());
  EXPECT_EQ(load(dir / "out.safetensors").metadata,
            (std::map<std::string, std::string>{{"quant", "affine layers 8 embed 8 encoder 16"},
                                                {qf::kFixtureLayersKey, "1 2"}}));
}

// A checkpoint with a config.json beside it (as the published one has) is built only when the
// config describes the writer it makes, in either layout; the built file keeps the config for
// its loads.
TEST(BuilderSave, TheCheckpointsConfigIsCheckedAndKept) {
  using namespace quillfen::testing;
  WriterShape shape;
  // At 16 bits throughout the fixture makes plain bf16 weights, which is what the builder takes as
  // its input.
  shape.layer_bits = shape.embed_bits = shape.encoder_bits = 16;
  const Tensors dense = writer_tensors(shape);
  const std::map<std::string, std::string> layers{{qf::kFixtureLayersKey, "2 2"}};
  // Both elements of the list must have one type, so the fixture's tensors are copied into a Map,
  // the type published_of() returns.
  for (const auto& [layout, tensors] :
       {std::pair{"writer layout", Map(dense.begin(), dense.end())}, std::pair{"published", published_of(dense)}}) {
    SCOPED_TRACE(layout);
    TempDir dir;
    // The checkpoint gets a folder of its own because its config.json is looked for beside it. The
    // outputs go one level up, where there is no config.
    fs::create_directories(dir / "base");
    ASSERT_TRUE(tensor::save_safetensors((dir / "base" / "model.safetensors").string(), tensors, layers));
    const std::string base = (dir / "base" / "model.safetensors").string();
    nlohmann::json config = writer_config(shape);
    // Written with an indent of 1. The check on the built file compares with the same dump(1), so
    // the builder has to keep the text as it stands; parsing and writing it out compactly would
    // fail.
    spit(dir / "base" / "config.json", config.dump(1));
    qf::build_writer(base, std::nullopt, 1.0f, {8, 8, 16}, (dir / "good.safetensors").string());
    EXPECT_EQ(load(dir / "good.safetensors").metadata.at(qf::kConfigKey), config.dump(1));
    // Loading must accept the stored config as well, although the weights are now quantized to 8
    // bits and the config was made for the 16-bit shape.
    EXPECT_NO_THROW(qf::Writer((dir / "good.safetensors").string(), tensor::new_context()));

    // One field is changed and the rest still agrees, so the error has to name this field. The 2
    // in the message matches the layer counts "2 2" saved with the checkpoint.
    config["thinker_config"]["audio_config"]["encoder_layers"] = 24;
    spit(dir / "base" / "config.json", config.dump());
    EXPECT_EQ(error_of([&] { qf::build_writer(base, std::nullopt, 1.0f, {8, 8, 16}, (dir / "bad.safetensors").string()); }),
              "The checkpoint's config.json says thinker_config.audio_config.encoder_layers is 24, but the writer has 2.");
    // The output has a name of its own, so the file from the successful build above cannot hide a
    // file written here.
    EXPECT_FALSE(fs::exists(dir / "bad.safetensors"));
  }
}

// A config.json that is there but cannot be read stops the build: only a checkpoint without
// one is built unchecked. In the hub cache the name is a link to a blob, which may be gone.
TEST(BuilderSave, AConfigThatCannotBeReadIsAnError) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& config)> make;
    std::string says;  // after "reading <config>: "
  };
  // A link whose target is gone looks absent to a test that follows links, such as fs::exists, so
  // a plain existence check would build unchecked. The relative target resolves to "blobs" beside
  // the snapshot folder, which is not created. The link to itself cannot be resolved at all, and a
  // folder exists but cannot be read as a file.
  const Case cases[] = {
      {"a link to a blob that is gone", [](const fs::path& c) { fs::create_symlink("../blobs/0123abcd", c); },
       "No such file or directory"},
      {"a link to itself", [](const fs::path& c) { fs::create_symlink("config.json", c); },
       "Too many levels of symbolic links"},
      {"a folder", [](const fs::path& c) { fs::create_directory(c); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir / "snapshot");
    save(dir / "snapshot" / "model.safetensors", writer_base());
    const fs::path config = dir / "snapshot" / "config.json";
    c.make(config);
    // The message names config.json and not the checkpoint, followed by the system's own reason.
    EXPECT_EQ(error_of([&] {
                qf::build_writer((dir / "snapshot" / "model.safetensors").string(), std::nullopt, 1.0f, {8, 8, 16},
                                 (dir / "out.safetensors").string());
              }),
              "reading " + config.string() + ": " + c.says);
    EXPECT_FALSE(fs::exists(dir / "out.safetensors"));
  }
}

// Builds racing for one output each write a file of their own; the one renamed last wins whole.
TEST(BuilderSave, ConcurrentBuildsOfOneFile) {
  TempDir dir;
  save(dir / "base.safetensors", writer_base());
  const std::string base = (dir / "base.safetensors").string(), out = (dir / "out.safetensors").string();
  std::vector<std::thread> builds;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    // Threads 0 and 2 build with 8 bits for the layers, 1 and 3 with 4. The index is captured by
    // value because the loop goes on changing it; the paths are captured by reference and outlive
    // the threads, which are joined below.
    builds.emplace_back([&, i] {
      try {
        qf::build_writer(base, std::nullopt, 1.0f, {i % 2 ? 4 : 8, 8, 16}, out);
      } catch (const std::exception&) {
        // An exception leaving a thread's function would terminate the whole test program, so
        // failures are counted in an atomic and checked after the join.
        ++failures;
      }
    });
  }
  for (auto& t : builds) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"base.safetensors", "out.safetensors"}));
  const auto file = load(out);
  const std::string text = file.metadata.at("quant");
  // Any of the four may win, so the file says for itself which setting it was built with. Its
  // weights must agree: up_proj is 64 wide and takes 64 * 4 / 32 = 8 words per row or 64 * 8 / 32
  // = 16. A file mixed from two builds could have one setting's metadata and the other's width.
  const int bits = text == "affine layers 4 embed 8 encoder 16" ? 4 : 8;
  EXPECT_EQ(file.tensors.at("model.layers.0.mlp.up_proj.weight").shape(1), 64 * bits / 32) << text;
}

// ---- build, load, generate ----

// A writer of the model's layer counts at tiny widths, as a plain bf16 base.
quillfen::testing::WriterShape round_trip_shape() {
  quillfen::testing::WriterShape s;
  s.encoder_layers = 24;
  s.decoder_layers = 28;
  s.layer_key = false;
  s.conv_channels = 4;
  s.encoder_width = 64;
  s.encoder_ffn = 128;
  s.hidden = 128;
  s.output_width = 128;
  // The sizes depend on one another: 2 heads of 64 make the hidden width of 128. The widths are
  // multiples of 64, so no projection drops out of quantization for its shape. The token ids used
  // in the prompt lie below the vocabulary of 256.
  s.heads = 2;
  s.kv_heads = 1;
  s.head_dim = 64;
  s.intermediate = 128;
  s.vocab = 256;
  s.layer_bits = 8;
  s.embed_bits = 8;
  s.encoder_bits = 16;
  return s;
}

TEST(BuilderRoundTrip, BuildLoadGenerate) {
  using namespace quillfen::testing;
  const WriterShape shape = round_trip_shape();
  // Same shape with the bits raised to 16, so dense holds the weights that writer_tensors(shape)
  // quantizes later. The comparison below relies on the fixture giving the same values for both.
  WriterShape plain = shape;
  plain.layer_bits = plain.embed_bits = plain.encoder_bits = 16;
  const Tensors dense = writer_tensors(plain);
  Map published = published_of(dense);
  // The published layout gets an lm_head holding the embedding's values. The builder has to drop
  // it, or the file would have a tensor more than the one built from the writer layout.
  published["thinker.lm_head.weight"] = dense.at("model.embed_tokens.weight");
  TempDir dir;
  save(dir / "writer-layout.safetensors", Map(dense.begin(), dense.end()));
  save(dir / "published.safetensors", published);
  // Must equal the bits set in round_trip_shape(), because the fixture's own quantized tensors are
  // the expected result.
  const qf::Quant q{8, 8, 16};
  qf::build_writer((dir / "writer-layout.safetensors").string(), std::nullopt, 1.0f, q, (dir / "a.safetensors").string());
  qf::build_writer((dir / "published.safetensors").string(), std::nullopt, 1.0f, q, (dir / "b.safetensors").string());

  // What the builder wrote is what the fixture maker quantizes for the same weights.
  const Tensors expected = writer_tensors(shape);
  const auto built = load(dir / "a.safetensors");
  // With equal counts, finding each expected name below also rules out extra tensors.
  ASSERT_EQ(built.tensors.size(), expected.size());
  for (const auto& [name, t] : expected) EXPECT_EQ(bytes(built.tensors.at(name)), bytes(t)) << name;

  const qf::Writer a((dir / "a.safetensors").string(), tensor::new_context());
  const qf::Writer b((dir / "b.safetensors").string(), tensor::new_context());
  // Both layouts load the same tensors.
  EXPECT_EQ(bytes(a.conv2d2_weight), bytes(b.conv2d2_weight));
  EXPECT_EQ(bytes(a.embed_tokens.weight), bytes(b.embed_tokens.weight));
  ASSERT_EQ(a.decoder_layers.size(), 28u);
  for (size_t i = 0; i < a.decoder_layers.size(); ++i)
    for (size_t p = 0; p < qf::projections; ++p) {
      EXPECT_EQ(bytes(a.decoder_layers[i].proj[p].weight), bytes(b.decoder_layers[i].proj[p].weight));
      EXPECT_EQ(bytes(a.decoder_layers[i].proj[p].scales), bytes(b.decoder_layers[i].proj[p].scales));
      // Built without an adapter, so no projection has a share; the bare run further down depends
      // on this.
      EXPECT_FALSE(a.decoder_layers[i].share[p].has_value());
    }

  const std::vector<float> audio = fixture_audio(16000, 3);
  // The 16000 samples give 100 mel frames, one per 160 samples, and feat_out_len() turns frames
  // into encoder rows. The prompt needs exactly one placeholder per row.
  const int32_t rows = qf::feat_out_len(100);
  std::vector<int32_t> prompt{7, 8, 9};
  // Token 5 is the placeholder, the same id that is passed to generate(). The prompt is 7, 8, 9,
  // then the placeholders from index 3 on, then 10, 11: rows + 5 tokens in all.
  prompt.insert(prompt.end(), static_cast<size_t>(rows), 5);
  prompt.insert(prompt.end(), {10, 11});
  std::vector<int32_t> tokens, bare_tokens;
  std::vector<float> lps, bare_lps;
  qf::Split split, bare_split;
  ASSERT_TRUE(a.generate(audio.data(), audio.size(), prompt, 5, false, 6, {}, tokens, lps, split));
  // The bare run leaves the LoRA shares out. This writer has none, so tokens and log probabilities
  // must equal those of the first run exactly.
  ASSERT_TRUE(a.generate(audio.data(), audio.size(), prompt, 5, true, 6, {}, bare_tokens, bare_lps, bare_split));
  EXPECT_EQ(tokens.size(), 6u);
  EXPECT_EQ(bare_tokens, tokens);
  EXPECT_EQ(bare_lps, lps);
  EXPECT_EQ(split.audio_tokens, rows);
  EXPECT_GT(split.encode_s, 0.0);
  // The same as generating over the encoder's rows directly.
  std::vector<int32_t> direct;
  std::vector<float> direct_lps;
  qf::Split direct_split;
  // Walks the steps by hand: log_mel() on the writer's stream, encode(), then generate_encoded()
  // with the same prompt and limits. Equal tokens tie generate() to these public steps.
  a.generate_encoded(a.encode(qf::log_mel(audio.data(), audio.size(), a.stream)), prompt, 5, false, 6, {}, direct,
                     direct_lps, direct_split);
  EXPECT_EQ(direct, tokens);
  // One placeholder short of the encoder's rows.
  prompt.erase(prompt.begin() + 3);
  EXPECT_EQ(error_of([&] { a.generate(audio.data(), audio.size(), prompt, 5, false, 6, {}, tokens, lps, split); }),
            "audio placeholders do not match the encoder's output");
}

// An adapter's factors come back as the loaded writer's shares.
TEST(BuilderRoundTrip, SharesLoad) {
  using namespace quillfen::testing;
  WriterShape plain = round_trip_shape();
  plain.layer_bits = plain.embed_bits = plain.encoder_bits = 16;
  const Tensors dense = writer_tensors(plain);
  TempDir dir;
  save(dir / "base.safetensors", Map(dense.begin(), dense.end()));
  // Layer 27 is the last of the 28, counted from 0, so an off-by-one in how shares are assigned to
  // layers would show.
  const std::string stem = "base_model.model.model.language_model.layers.27.mlp.up_proj";
  // up_proj is {128, 128} in this shape, so rank 4 gives A {4, 128} and B {128, 4}.
  save(dir / "adapter.safetensors", {{stem + ".lora_A.weight", random_bf16({4, 128}, 1)},
                                     {stem + ".lora_B.weight", random_bf16({128, 4}, 2)}});
  qf::build_writer((dir / "base.safetensors").string(), (dir / "adapter.safetensors").string(), 0.5f, {8, 8, 16},
                   (dir / "out.safetensors").string());
  const qf::Writer w((dir / "out.safetensors").string(), tensor::new_context());
  // Goes through each projection of the 28 layers and expects a share at the single place the
  // adapter targeted, so a share loaded into a wrong slot fails as well as one not loaded.
  for (size_t i = 0; i < 28; ++i)
    for (size_t p = 0; p < qf::projections; ++p)
      EXPECT_EQ(w.decoder_layers[i].share[p].has_value(), i == 27 && p == qf::up_proj) << i << " " << p;
  const qf::LoraShare& s = *w.decoder_layers[27].share[qf::up_proj];
  EXPECT_EQ(s.a.shape(), (tensor::Shape{4, 128}));
  EXPECT_EQ(s.b.shape(), (tensor::Shape{128, 4}));
  // The shares stay in bf16 although the weight they belong to is quantized to 8 bits.
  EXPECT_EQ(s.b.dtype(), Dtype::bf16);
}

}  // namespace
