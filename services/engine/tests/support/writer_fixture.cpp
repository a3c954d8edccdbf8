/*
 * Builds small, reproducible model weights and inputs for tests. Maker walks a WriterShape, names
 * each tensor and fills it through bf16, which draws from fixture_values; matrices then pass
 * through put, which keeps them dense or hands them to put_quantized. writer_tensors returns that
 * map, writer_config and writer_metadata describe the same shape, and write_writer saves tensors
 * and metadata together. talking_base edits the generated weights to make decoding predictable,
 * and its tokens line up with the ids of byte_tokenizer. No value depends on the order in which
 * tensors are made.
 */
#include "support/writer_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillfen/base/unicode.hpp"

#include "tensor/dtype.hpp"
#include "tensor/ops.hpp"
#include "tensor/quant.hpp"
#include "tensor/safetensors.hpp"

namespace quillfen::testing {
namespace {

using qf::tensor::Dtype;
using qf::tensor::Shape;
using qf::tensor::Tensor;

// FNV-1a over the bytes of the name. The loop reads unsigned char so that a byte above 127 is not
// sign-extended into the upper bits of the hash.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The SplitMix64 step, whose unsigned arithmetic is meant to wrap modulo 2^64. It scatters
// consecutive inputs, so fixture_values can feed it base + j and needs no running state.
uint64_t splitmix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Rounds the values to bf16, so a stored tensor holds less precision than fixture_values returns,
// and a reference must round the same way to match it.
Tensor bf16(const std::string& name, const Shape& shape, double scale, double offset, uint64_t seed) {
  const auto n = static_cast<size_t>(qf::tensor::shape_size(shape));
  const std::vector<float> v = fixture_values(name, n, scale, offset, seed);
  std::vector<uint16_t> bits(n);
  qf::tensor::convert_f32_to_bf16(v.data(), bits.data(), n);
  return qf::tensor::from_bytes(bits.data(), shape, Dtype::bf16);
}

// The tensors of one builder-made file, and whether each matrix is to be quantized.
class Maker {
 public:
  // Keeps a reference, so the shape must outlive the Maker; writer_tensors uses both within one
  // expression.
  explicit Maker(const WriterShape& s) : s_(s) {}

  // Good for one call per Maker, because the map is moved out at the end.
  Tensors run() {
    const std::string at = "audio_tower.";
    const int64_t k = s_.conv_channels, e = s_.encoder_width;
    conv(at + "conv2d1", k, 1);
    conv(at + "conv2d2", k, k);
    conv(at + "conv2d3", k, k);
    // 128 mel bins leave 16 rows after three halvings.
    plain(at + "conv_out.weight", {e, k * 16});
    for (int32_t i = 0; i < s_.encoder_layers; ++i) {
      const std::string p = fmt::format("{}layers.{}.", at, i);
      for (const char* proj : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.out_proj"}) {
        matrix(p + proj, e, e, s_.encoder_bits);
        bias(p + proj + ".bias", e);
      }
      norm(p + "self_attn_layer_norm", e, true);
      matrix(p + "fc1", s_.encoder_ffn, e, s_.encoder_bits);
      bias(p + "fc1.bias", s_.encoder_ffn);
      matrix(p + "fc2", e, s_.encoder_ffn, s_.encoder_bits);
      bias(p + "fc2.bias", e);
      norm(p + "final_layer_norm", e, true);
    }
    norm(at + "ln_post", e, true);
    plain(at + "proj1.weight", {e, e});
    bias(at + "proj1.bias", e);
    plain(at + "proj2.weight", {s_.output_width, e});
    bias(at + "proj2.bias", s_.output_width);

    // With the defaults q is 2 * 128 = 256 and kv is 1 * 128 = 128, so the key and value
    // projections have half as many outputs as the query projection.
    const int64_t h = s_.hidden, q = s_.heads * s_.head_dim, kv = s_.kv_heads * s_.head_dim, f = s_.intermediate;
    const std::string emb = "model.embed_tokens";
    // The embedding goes to put directly, not through matrix, because its scale is a fixed 0.5 and
    // not one derived from the width.
    put(emb, bf16(emb + ".weight", {s_.vocab, h}, 0.5, 0.0, s_.seed), s_.embed_bits);
    for (int32_t i = 0; i < s_.decoder_layers; ++i) {
      const std::string p = fmt::format("model.layers.{}.", i);
      const struct {
        const char* name;
        int64_t out, in;
      } projs[] = {{"self_attn.q_proj", q, h}, {"self_attn.k_proj", kv, h}, {"self_attn.v_proj", kv, h},
                   {"self_attn.o_proj", h, q}, {"mlp.gate_proj", f, h},   {"mlp.up_proj", f, h},
                   {"mlp.down_proj", h, f}};
      for (const auto& pr : projs) {
        const std::string name = p + pr.name;
        matrix(name, pr.out, pr.in, s_.layer_bits);
        // The shapes (out, rank) and (rank, in) multiply to the shape of the projection. Both
        // shares bypass put, so they stay bf16 whatever layer_bits is.
        if (s_.lora) {
          out_["lora." + name + ".weight.a"] =
              bf16("lora." + name + ".weight.a", {s_.lora_rank, pr.in}, 1.0 / std::sqrt(double(pr.in)), 0.0, s_.seed);
          out_["lora." + name + ".weight.b"] = bf16("lora." + name + ".weight.b", {pr.out, s_.lora_rank}, 0.1, 0.0, s_.seed);
        }
      }
      norm(p + "self_attn.q_norm", s_.head_dim, false);
      norm(p + "self_attn.k_norm", s_.head_dim, false);
      norm(p + "input_layernorm", h, false);
      norm(p + "post_attention_layernorm", h, false);
    }
    norm("model.norm", h, false);
    return std::move(out_);
  }

 private:
  // The scale is one over the square root of the last dimension, the input count, so that a sum
  // over the inputs keeps a similar size at any width: 256 inputs give values within 1/16.
  void plain(const std::string& name, const Shape& shape) {
    out_[name] = bf16(name, shape, 1.0 / std::sqrt(double(shape.back())), 0.0, s_.seed);
  }
  void conv(const std::string& stem, int64_t out, int64_t in) {
    // A 3 by 3 kernel sums 9 * in products for one output, so that is the count under the root:
    // one input channel gives a scale of 1/3.
    out_[stem + ".weight"] = bf16(stem + ".weight", {out, 3, 3, in}, 1.0 / std::sqrt(9.0 * double(in)), 0.0, s_.seed);
    bias(stem + ".bias", out);
  }
  void bias(const std::string& name, int64_t n) { out_[name] = bf16(name, {n}, 0.05, 0.0, s_.seed); }
  void norm(const std::string& stem, int64_t n, bool with_bias) {
    // Centred on 1 with a spread of 0.1, so a norm's weights lie between about 0.9 and 1.1 and
    // don't drown its input.
    out_[stem + ".weight"] = bf16(stem + ".weight", {n}, 0.1, 1.0, s_.seed);
    if (with_bias) bias(stem + ".bias", n);
  }
  void matrix(const std::string& stem, int64_t out, int64_t in, int bits) {
    put(stem, bf16(stem + ".weight", {out, in}, 1.0 / std::sqrt(double(in)), 0.0, s_.seed), bits);
  }
  void put(const std::string& stem, const Tensor& dense, int bits) {
    // Scales and biases cover groups of 64 columns, so a matrix whose width is not a multiple of
    // 64 stays dense even at low bits. A stem therefore ends up with a dense weight alone, or with
    // packed weight, scales and biases.
    if (bits <= 15 && dense.shape(1) % 64 == 0) put_quantized(out_, stem, dense, bits);
    else out_[stem + ".weight"] = dense;
  }

  const WriterShape& s_;
  Tensors out_;
};

}  // namespace

// Element j depends on the name, the seed and j but not on n, so a longer request begins with the
// values of a shorter one.
std::vector<float> fixture_values(std::string_view name, size_t n, double scale, double offset, uint64_t seed) {
  // The seed is mixed before the XOR, so that neighbouring seeds change many bits of the base and
  // don't merely shift the sequence by a few elements.
  const uint64_t base = fnv1a(name) ^ splitmix(seed);
  std::vector<float> out(n);
  for (size_t j = 0; j < n; ++j) {
    // A float holds 24 bits without rounding, so keeping the top 24 makes u exact and below 1. The
    // integer 2^23 gives u = 0.5 and t = 0, and 0 gives t = -1.
    const auto u = static_cast<float>(splitmix(base + j) >> 40) * 0x1p-24f;
    const float t = 2.0f * u - 1.0f;  // exact
    out[j] = static_cast<float>(offset + static_cast<double>(t) * scale);
  }
  return out;
}

// `dense` may be the very entry that is replaced: it is last read by quantize, before the map is
// assigned to. A failure throws before that point too, so the map is then unchanged.
void put_quantized(Tensors& tensors, const std::string& stem, const Tensor& dense, int bits) {
  if (dense.ndim() != 2 || dense.dtype() != Dtype::bf16 || !dense.is_contiguous())
    throw std::runtime_error("put_quantized: a contiguous 2-D bf16 matrix is needed");
  const auto rows = static_cast<size_t>(dense.shape(0)), cols = static_cast<size_t>(dense.shape(1));
  // Sizes are per row: packed_width words, and one scale and one bias for every 64 columns, so 256
  // columns take 4 of each.
  std::vector<uint32_t> words(rows * qf::tensor::quant::packed_width(cols, bits));
  std::vector<uint16_t> scales(rows * cols / 64), biases(rows * cols / 64);
  if (auto st = qf::tensor::quant::quantize(dense.raw(), qf::tensor::quant::FloatType::bf16, rows, cols, bits,
                                            words.data(), scales.data(), biases.data());
      !st)
    throw std::runtime_error("put_quantized: " + st.error().message());
  const auto r = static_cast<int64_t>(rows);
  tensors[stem + ".weight"] = qf::tensor::array(words, {r, static_cast<int64_t>(words.size() / rows)});
  tensors[stem + ".scales"] = qf::tensor::from_bytes(scales.data(), {r, static_cast<int64_t>(cols / 64)}, Dtype::bf16);
  tensors[stem + ".biases"] = qf::tensor::from_bytes(biases.data(), {r, static_cast<int64_t>(cols / 64)}, Dtype::bf16);
}

Tensors writer_tensors(const WriterShape& shape) { return Maker(shape).run(); }

nlohmann::json writer_config(const WriterShape& shape) {
  // Multiplying first keeps the integer division exact for 128: 640 / 32 = 20. The first section
  // takes what the two equal ones leave, 64 - 40 = 24, so the three add up to `pairs`.
  const int64_t pairs = shape.head_dim / 2, side = shape.head_dim * 5 / 32;  // 24, 20, 20 for heads of 128
  const nlohmann::json audio = {
      {"encoder_layers", shape.encoder_layers},
      {"d_model", shape.encoder_width},
      {"encoder_attention_heads", shape.encoder_width / 64},
      {"encoder_ffn_dim", shape.encoder_ffn},
      {"output_dim", shape.output_width},
      {"downsample_hidden_size", shape.conv_channels},
      {"num_mel_bins", 128},
      {"max_source_positions", 1500},
      {"n_window", 50},
      {"n_window_infer", 800},
  };
  const nlohmann::json text = {
      {"num_hidden_layers", shape.decoder_layers},
      {"hidden_size", shape.hidden},
      {"num_attention_heads", shape.heads},
      {"num_key_value_heads", shape.kv_heads},
      {"head_dim", shape.head_dim},
      {"intermediate_size", shape.intermediate},
      {"vocab_size", shape.vocab},
      {"rms_norm_eps", 1e-6},
      {"rope_theta", 1000000.0},
      {"rope_scaling", {{"mrope_section", {pairs - 2 * side, side, side}}, {"interleaved", true}, {"rope_type", "default"}}},
      {"eos_token_id", 151645},
      {"tie_word_embeddings", true},
  };
  return {{"model_type", "qwen3_asr"},
          {"thinker_config",
           {{"audio_config", audio},
            {"text_config", text},
            {"audio_token_id", 151676},
            {"audio_start_token_id", 151669},
            {"audio_end_token_id", 151670}}}};
}

// The quant entry records the bits asked for, even where put left a matrix dense because of its
// width. The defaults give "affine layers 4 embed 8 encoder 16".
std::map<std::string, std::string> writer_metadata(const WriterShape& shape) {
  std::map<std::string, std::string> meta{
      {"quant", fmt::format("affine layers {} embed {} encoder {}", shape.layer_bits, shape.embed_bits, shape.encoder_bits)}};
  // Encoder count first, then decoder count: "2 2" for the default shape.
  if (shape.layer_key) meta[qf::kFixtureLayersKey] = fmt::format("{} {}", shape.encoder_layers, shape.decoder_layers);
  if (shape.config) meta[qf::kConfigKey] = writer_config(shape).dump();
  return meta;
}

void write_writer(const std::filesystem::path& path, const WriterShape& shape) {
  write_writer(path, shape, writer_tensors(shape));
}

// The metadata is derived from `shape` alone and is not compared with the tensors, so a caller
// with its own tensors chooses the shape that describes them.
void write_writer(const std::filesystem::path& path, const WriterShape& shape, const Tensors& tensors) {
  if (auto st = qf::tensor::save_safetensors(path.string(), tensors, writer_metadata(shape)); !st)
    throw std::runtime_error(st.error().message());
}

qf::WeightMap weight_map(const Tensors& tensors) { return qf::WeightMap(tensors.begin(), tensors.end()); }

qf::LayerCounts layer_counts(const WriterShape& shape) { return {shape.encoder_layers, shape.decoder_layers}; }

WriterShape talking_shape() {
  WriterShape shape;
  // 16 fails the bits <= 15 test in put, so every matrix comes out dense.
  shape.layer_bits = shape.embed_bits = shape.encoder_bits = 16;
  return shape;
}

Tensors talking_base(float weight) {
  Tensors t = writer_tensors(talking_shape());
  // Widens one tensor to f32, lets `change` edit the flat values, given the row width, and stores
  // the result as bf16 in the old shape. at() throws on an unknown name, so a misspelt edit can't
  // slip in a new tensor.
  auto edit = [&](const std::string& name, const std::function<void(std::vector<float>&, int64_t)>& change) {
    const qf::tensor::Tensor& old = t.at(name);
    std::vector<float> v = qf::tensor::astype(old, qf::tensor::Dtype::f32).to_vector<float>();
    change(v, old.shape(-1));
    t[name] = qf::tensor::array(v, old.shape(), qf::tensor::Dtype::bf16);
  };
  edit("model.norm.weight", [](std::vector<float>& v, int64_t) {
    std::fill(v.begin(), v.end(), 0.0f);
    v[0] = 1.0f;
  });
  edit("model.embed_tokens.weight", [weight](std::vector<float>& v, int64_t width) {
    // Column 0 is cleared in every row before two rows get their weight; the other order would
    // wipe them. At width 256 the row of 'a' (97) starts at index 24832. Rows are token ids, and
    // byte_tokenizer gives a letter its byte value as id.
    for (size_t row = 0; row * static_cast<size_t>(width) < v.size(); ++row) v[row * static_cast<size_t>(width)] = 0.0f;
    v['a' * width] = weight;
    v['b' * width] = -weight;
  });
  return t;
}

std::map<std::string, std::string> talking_metadata() {
  const WriterShape shape = talking_shape();
  // Holds the layer counts alone, without the quant and config entries that writer_metadata can
  // add.
  return {{qf::kFixtureLayersKey, fmt::format("{} {}", shape.encoder_layers, shape.decoder_layers)}};
}

std::string byte_tokenizer() {
  using json = nlohmann::json;
  json vocab = json::object();
  char32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    // The byte-level alphabet gives each byte a visible character: printable bytes stand for
    // themselves, the others take code points from 256 up in byte order. Space (32) is the 33rd of
    // those, so its symbol is U+0120 while its id stays 32.
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    vocab[quillfen::unicode::encode(printable ? static_cast<char32_t>(b) : next++)] = b;
  }
  json added = json::array();
  // Starts above the byte ids, so the two ranges can't collide. The order of the list below fixes
  // the ids, so a new token belongs at its end.
  int id = 300;
  // <asr_text> alone is marked as not special, so decoding that skips special tokens still keeps
  // it in the text.
  for (const char* t : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>",
                        "<|audio_pad|>", "<asr_text>"})
    added.push_back({{"id", id++}, {"content", t}, {"single_word", false}, {"lstrip", false}, {"rstrip", false},
                     {"normalized", false}, {"special", std::string_view(t) != "<asr_text>"}});
  json byte_level = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
  // With an empty merge list no symbols are joined, so ordinary text becomes one token per UTF-8
  // byte: "hi" gives 104 and 105.
  return json{{"version", "1.0"},
              {"added_tokens", added},
              {"normalizer", nullptr},
              {"pre_tokenizer", byte_level},
              {"decoder", byte_level},
              {"model",
               {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"continuing_subword_prefix", ""},
                {"end_of_word_suffix", ""}, {"fuse_unk", false}, {"byte_fallback", false}, {"ignore_merges", false},
                {"vocab", vocab}, {"merges", json::array()}}}}
      .dump();
}

std::vector<float> fixture_audio(size_t n, uint64_t seed) {
  constexpr double pi = 3.141592653589793;
  const std::vector<float> noise = fixture_values("audio", n, 1.0, 0.0, seed);
  std::vector<float> out(n);
  for (size_t j = 0; j < n; ++j) {
    const auto i = static_cast<double>(j);
    // The swell runs from 0.1 to 1.0 and the tones reach at most 0.45 together, so with 0.05 of
    // noise a sample stays within 0.5 and can't clip. The seed changes the noise only.
    const double env = 0.55 + 0.45 * std::sin(2.0 * pi * 0.37 * i / 16000.0);
    const double tone = 0.3 * std::sin(2.0 * pi * 440.0 * i / 16000.0) + 0.15 * std::sin(2.0 * pi * 1375.0 * i / 16000.0);
    out[j] = static_cast<float>(env * tone + 0.05 * static_cast<double>(noise[j]));
  }
  return out;
}

Tensor fixture_mel(int64_t frames, uint64_t seed) {
  const std::vector<float> v = fixture_values("mel", static_cast<size_t>(128 * frames), 1.5, 0.0, seed);
  return qf::tensor::array(v, {128, frames});
}

}  // namespace quillfen::testing

// For a test written in C.
extern "C" int qf_test_write_writer(const char* path) {
  // A C caller can't catch C++ exceptions, so those derived from std::exception end here as -1.
  try {
    quillfen::testing::write_writer(path, quillfen::testing::WriterShape{});
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}
