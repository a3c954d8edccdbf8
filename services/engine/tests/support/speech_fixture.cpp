/*
 * Turns a SpeechFixture into a model folder: speech_config() renders the sizes as JSON,
 * speech_tensors() builds tensors of matching names and shapes, and write_speech_folder() saves
 * both. The two must agree on every size and on which parts each kind has. Values come from
 * hashing the tensor's name, the seed and the element index, with no generator state, so they
 * don't depend on the order in which tensors are built.
 */
#include "speech_fixture.hpp"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tensor/safetensors.hpp"

namespace quillfen::testing {

namespace {

using qf::tensor::Dtype;
using qf::tensor::Shape;
using qf::tensor::Tensor;

// FNV-1a over the bytes of the name. The cast to unsigned char matters: a negative char would
// sign-extend and flip the upper bits of the hash.
uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// The SplitMix64 finaliser, which spreads nearby inputs over all 64 bits. The multiplications rely
// on unsigned wrap-around.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// base + scale · k / 1024 by the name's role; weights scaled by 2^-floor(log2(fan in) / 2).
struct Role {
  float base;
  float scale;
};

// The suffix decides, and the first match wins, so the special weights must be tested before the
// general rule at the end. Norm weights and gains centre on 1, biases and the other tensors on 0.
Role role(std::string_view name, const Shape& shape) {
  if (ends_with(name, "layer_norm.weight")) return {1.0f, 0.125f};
  if (ends_with(name, "gru_rel_pos_const")) return {1.0f, 0.25f};
  if (ends_with(name, "weight_g") || ends_with(name, "original0")) return {1.0f, 0.5f};
  if (ends_with(name, "rel_attn_embed.weight")) return {0.0f, 0.5f};
  if (ends_with(name, "bias") || ends_with(name, "masked_spec_embed")) return {0.0f, 0.0625f};
  // Fan in is the product of all dimensions but the first. A {64, 32} matrix has fan in 32, so
  // bits = 5, 5 / 2 = 2 and the scale is 1/4; a {16, 1, 10} convolution has 10, bits = 3 and scale
  // 1/2. Powers of two keep the products exact.
  int64_t fan_in = 1;
  for (size_t i = 1; i < shape.size(); ++i) fan_in *= shape[i];
  int bits = 0;
  while ((int64_t{1} << (bits + 1)) <= fan_in) ++bits;  // floor(log2(fan in))
  return {0.0f, 1.0f / static_cast<float>(int64_t{1} << (bits / 2))};
}

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// Gives each tensor its own stream: the name picks it and the seed shifts it. Renaming a tensor
// therefore changes its values.
uint64_t key_of(uint64_t seed, std::string_view name) { return fnv1a(name) ^ (seed * kGolden); }

// Computes any element directly from its index. The shift leaves 53 bits, the remainder is 0 to
// 2048, and subtracting 1024 centres it on zero.
int32_t step(uint64_t key, uint64_t index) {
  return static_cast<int32_t>((mix(key + (index + 1) * kGolden) >> 11) % 2049) - 1024;
}

// With base 1 and scale 0.5, a step of -512 gives 1 - 0.25 = 0.75. `half` affects just rank-2
// tensors; convolution kernels, norms and biases stay f32.
Tensor make(const std::string& name, const Shape& shape, uint64_t seed, bool half) {
  const Role r = role(name, shape);
  const uint64_t key = key_of(seed, name);
  std::vector<float> values(static_cast<size_t>(qf::tensor::shape_size(shape)));
  for (size_t i = 0; i < values.size(); ++i) values[i] = r.base + r.scale * static_cast<float>(step(key, i)) / 1024.0f;
  return qf::tensor::array(values, shape, half && shape.size() == 2 ? Dtype::f16 : Dtype::f32);
}

std::string list(const std::vector<int32_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

}  // namespace

SpeechFixture phoneme_fixture() { return SpeechFixture{}; }

// Overrides what differs from the defaults; width 32, 4 heads and the convolution stack are kept.
// Two groups make the positional kernel {32, 16, 15}.
SpeechFixture wavlm_fixture() {
  SpeechFixture f;
  f.kind = 1;
  f.layers = 3;
  f.pos_kernel = 15;
  f.pos_groups = 2;
  f.seed = 2;
  return f;
}

// The kernels and strides keep their defaults, so conv_dim must stay at seven entries to match
// them.
SpeechFixture phoneme_large_fixture() {
  SpeechFixture f;
  f.conv_dim.assign(7, 512);
  f.hidden = 1024;
  f.heads = 16;
  f.layers = 24;
  f.intermediate = 4096;
  f.pos_kernel = 128;
  f.pos_groups = 16;
  f.half = true;
  return f;
}

SpeechFixture wavlm_base_plus_fixture() {
  // Starting from the large model brings along the 512-wide convolutions, the positional kernel of
  // 128 in 16 groups, and the f16 matrices.
  SpeechFixture f = phoneme_large_fixture();
  f.kind = 1;
  f.hidden = 768;
  f.heads = 12;
  f.layers = 12;
  f.intermediate = 3072;
  f.buckets = 320;
  f.max_distance = 800;
  f.seed = 2;
  return f;
}

SpeechFixture wavlm_spotter_fixture() {
  SpeechFixture f = wavlm_fixture();
  f.hidden = 768;
  f.heads = 12;
  f.layers = 12;
  f.intermediate = 64;
  // One group per channel shrinks the positional weight to {768, 1, 15}.
  f.pos_groups = 768;
  f.buckets = 320;
  // Leaves max_bucket_distance out of the config, so a loader has to cope without it.
  f.max_distance.reset();
  return f;
}

// Returns the bare step k, before the base and scale that the tensor's name selects.
int32_t fixture_step(uint64_t seed, std::string_view name, uint64_t index) { return step(key_of(seed, name), index); }

// Uses the same generator under the name "audio". Samples depend just on seed and index, so a
// longer clip begins with the shorter one.
std::vector<float> speech_audio(uint64_t seed, size_t samples) {
  const uint64_t key = key_of(seed, "audio");
  std::vector<float> out(samples);
  for (size_t i = 0; i < samples; ++i) out[i] = 0.5f * static_cast<float>(step(key, i)) / 1024.0f;
  return out;
}

// The kind selects the architecture names, the norm placement and the WavLM-only keys; the sizes
// come from the same fields that shape the tensors.
std::string speech_config(const SpeechFixture& f) {
  const bool wavlm = f.kind == 1;
  std::string text = "{\n";
  text += fmt::format("  \"architectures\": [\"{}\"],\n", wavlm ? "WavLMModel" : "Wav2Vec2ForCTC");
  text += "  \"attention_dropout\": 0.1,\n";
  // Keys the public configs carry that the loader must not mistake for the ones it reads.
  text += "  \"classifier_proj_size\": 256,\n";
  text += "  \"codevector_dim\": 256,\n";
  text += fmt::format("  \"conv_bias\": {},\n", wavlm ? "false" : "true");
  text += fmt::format("  \"conv_dim\": {},\n", list(f.conv_dim));
  text += fmt::format("  \"conv_kernel\": {},\n", list(f.conv_kernel));
  text += fmt::format("  \"conv_stride\": {},\n", list(f.conv_stride));
  text += fmt::format("  \"do_stable_layer_norm\": {},\n", wavlm ? "false" : "true");
  text += fmt::format("  \"feat_extract_norm\": \"{}\",\n", wavlm ? "group" : "layer");
  text += "  \"hidden_act\": \"gelu\",\n";
  text += fmt::format("  \"hidden_size\": {},\n", f.hidden);
  text += fmt::format("  \"intermediate_size\": {},\n", f.intermediate);
  text += "  \"layer_norm_eps\": 1e-05,\n";
  if (wavlm && f.max_distance) text += fmt::format("  \"max_bucket_distance\": {},\n", *f.max_distance);
  text += fmt::format("  \"model_type\": \"{}\",\n", wavlm ? "wavlm" : "wav2vec2");
  text += fmt::format("  \"num_attention_heads\": {},\n", f.heads);
  if (wavlm) text += fmt::format("  \"num_buckets\": {},\n", f.buckets);
  text += fmt::format("  \"num_conv_pos_embedding_groups\": {},\n", f.pos_groups);
  text += fmt::format("  \"num_conv_pos_embeddings\": {},\n", f.pos_kernel);
  text += fmt::format("  \"num_feat_extract_layers\": {},\n", f.conv_kernel.size());
  text += fmt::format("  \"num_hidden_layers\": {},\n", f.layers);
  text += "  \"num_codevectors_per_group\": 320,\n";
  // Deliberately one more than hidden_size (33 for 32), so a loader that reads this key by mistake
  // gets a width that fits no tensor.
  if (wavlm) text += fmt::format("  \"output_hidden_size\": {},\n", f.hidden + 1);
  text += "  \"pad_token_id\": 0,\n";
  // Has no comma of its own; the vocab_size text begins with it.
  text += "  \"torch_dtype\": \"float32\"";
  // WavLM's config names a vocabulary too, which it has no head for.
  text += fmt::format(",\n  \"vocab_size\": {}", wavlm ? 32 : f.vocab);
  text += "\n}\n";
  return text;
}

// Names follow the Hugging Face checkpoints: the phoneme model nests its encoder under
// "wav2vec2.", WavLM has no prefix.
std::map<std::string, Tensor> speech_tensors(const SpeechFixture& f) {
  std::map<std::string, Tensor> out;
  const bool wavlm = f.kind == 1;
  const std::string P = wavlm ? "" : "wav2vec2.";
  auto add = [&](const std::string& name, const Shape& shape) { out.emplace(name, make(name, shape, f.seed, f.half)); };
  // Carries the channel count from one convolution to the next: the default fixture's first kernel
  // is {16, 1, 10}, its second {16, 16, 3}. After the loop it is the width that the feature
  // projection takes in.
  int64_t in = 1;
  for (size_t i = 0; i < f.conv_dim.size() && i < f.conv_kernel.size(); ++i) {
    const std::string C = fmt::format("{}feature_extractor.conv_layers.{}.", P, i);
    const int64_t dim = f.conv_dim[i];
    add(C + "conv.weight", {dim, in, f.conv_kernel[i]});
    if (!wavlm) add(C + "conv.bias", {dim});
    // This matches feat_extract_norm in the config: "layer" puts a norm after each convolution,
    // "group" after the first one alone.
    if (!wavlm || i == 0) {
      add(C + "layer_norm.weight", {dim});
      add(C + "layer_norm.bias", {dim});
    }
    in = dim;
  }
  add(P + "feature_projection.layer_norm.weight", {in});
  add(P + "feature_projection.layer_norm.bias", {in});
  add(P + "feature_projection.projection.weight", {f.hidden, in});
  add(P + "feature_projection.projection.bias", {f.hidden});
  add(P + "masked_spec_embed", {f.hidden});
  const std::string Q = P + "encoder.pos_conv_embed.conv.";
  // The same numbers under either naming of the weight norm.
  const Shape g_shape{1, 1, f.pos_kernel}, v_shape{f.hidden, f.hidden / f.pos_groups, f.pos_kernel};
  // make() gets the short name in both cases because the name feeds the hash. The direction's
  // middle size is hidden / pos_groups, 32 / 4 = 8 by default, so the groups must divide the
  // width.
  out.emplace(Q + (f.parametrized ? "parametrizations.weight.original0" : "weight_g"),
              make(Q + "weight_g", g_shape, f.seed, f.half));
  out.emplace(Q + (f.parametrized ? "parametrizations.weight.original1" : "weight_v"),
              make(Q + "weight_v", v_shape, f.seed, f.half));
  add(Q + "bias", {f.hidden});
  add(P + "encoder.layer_norm.weight", {f.hidden});
  add(P + "encoder.layer_norm.bias", {f.hidden});
  for (int32_t i = 0; i < f.layers; ++i) {
    const std::string L = fmt::format("{}encoder.layers.{}.", P, i), A = L + "attention.";
    for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      add(A + p + ".weight", {f.hidden, f.hidden});
      add(A + p + ".bias", {f.hidden});
    }
    add(L + "layer_norm.weight", {f.hidden});
    add(L + "layer_norm.bias", {f.hidden});
    add(L + "feed_forward.intermediate_dense.weight", {f.intermediate, f.hidden});
    add(L + "feed_forward.intermediate_dense.bias", {f.intermediate});
    add(L + "feed_forward.output_dense.weight", {f.hidden, f.intermediate});
    add(L + "feed_forward.output_dense.bias", {f.hidden});
    add(L + "final_layer_norm.weight", {f.hidden});
    add(L + "final_layer_norm.bias", {f.hidden});
    if (wavlm) {
      add(A + "gru_rel_pos_linear.weight", {8, f.hidden / f.heads});
      add(A + "gru_rel_pos_linear.bias", {8});
      add(A + "gru_rel_pos_const", {1, f.heads, 1, 1});
      // WavLM stores its relative position table in the first layer, and the later layers reuse
      // that layer's position bias.
      if (i == 0) add(A + "rel_attn_embed.weight", {f.buckets, f.heads});
    }
  }
  // The CTC head sits outside the encoder, so its names carry no prefix.
  if (!wavlm) {
    add("lm_head.weight", {f.vocab, f.hidden});
    add("lm_head.bias", {f.vocab});
  }
  return out;
}

// Takes text and tensors separately, so a test can alter either before saving. Existing files are
// overwritten, and a failed write throws.
void write_speech_folder(const std::filesystem::path& folder, const std::string& config,
                         const std::map<std::string, Tensor>& tensors) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / "config.json", std::ios::binary | std::ios::trunc);
  out << config;
  // The flush pushes buffered bytes out now, so a write error shows here and not silently in the
  // destructor.
  if (!out.flush()) throw std::runtime_error("writing " + (folder / "config.json").string());
  const auto saved = qf::tensor::save_safetensors((folder / "model.safetensors").string(), tensors);
  if (!saved) throw std::runtime_error(saved.error().message());
}

void write_speech_folder(const std::filesystem::path& folder, const SpeechFixture& f) {
  write_speech_folder(folder, speech_config(f), speech_tensors(f));
}

}  // namespace quillfen::testing
