// The writer: the audio encoder and the affine-quantized decoder of the transcription model,
// with the LoRA adapter (if any) merged in and its factors kept beside each merged projection.
//
// Loading, the log-mel front end and the encoder live in writer_load.cpp, log_mel.cpp and
// audio_encoder.cpp; the decoder and greedy generation in decoder.cpp, and generate, which
// puts the audio front end before it, in generate.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tensor/context.hpp"
#include "tensor/quant.hpp"
#include "tensor/tensor.hpp"

namespace qf {

using tensor::Context;
using tensor::Tensor;

// Name to tensor, as read from one safetensors file.
using WeightMap = std::map<std::string, Tensor, std::less<>>;

// One affine-quantized matrix of shape (out, in).
struct QWeight {
  Tensor weight;  // u32, (out, in · bits / 32)
  Tensor scales;  // (out, in / 64), in the file's type
  Tensor biases;  // (out, in / 64), in the file's type
  int32_t bits = 0;
  int32_t group_size = 64;
  // The same matrix in tiles for the fast products (Writer::prepare_products), or none. The
  // arrays above then hold no memory of their own when they view a mapped file.
  std::shared_ptr<const tensor::quant::Tiles> tiles = nullptr;
};

// An encoder matrix, plain or quantized: exactly one of the two is present. Quantized encoder
// matrices hold f32 scales and biases.
struct EncoderWeight {
  std::optional<Tensor> plain;
  std::optional<QWeight> quantized;
};

// The two LoRA factors beside a merged decoder projection: a (rank, in) and b (out, rank),
// b already multiplied by the adapter's scale.
struct LoraShare {
  Tensor a;
  Tensor b;
};

struct EncoderLayer {
  EncoderWeight q_proj;
  Tensor q_proj_bias;
  EncoderWeight k_proj;
  Tensor k_proj_bias;
  EncoderWeight v_proj;
  Tensor v_proj_bias;
  EncoderWeight out_proj;
  Tensor out_proj_bias;
  Tensor self_attn_layer_norm_weight;
  Tensor self_attn_layer_norm_bias;
  EncoderWeight fc1;
  Tensor fc1_bias;
  EncoderWeight fc2;
  Tensor fc2_bias;
  Tensor final_layer_norm_weight;
  Tensor final_layer_norm_bias;
};

// The seven projections of a decoder layer, in the order of their shares.
enum Projection : size_t { q_proj, k_proj, v_proj, o_proj, gate_proj, up_proj, down_proj, projections };

struct DecoderLayer {
  QWeight proj[projections];
  Tensor q_norm_weight;
  Tensor k_norm_weight;
  Tensor input_layernorm_weight;
  Tensor post_attention_layernorm_weight;
  std::optional<LoraShare> share[projections];
};

// The timing record of one generation.
struct Split {
  double encode_s = 0;
  double prefill_s = 0;
  double decode_s = 0;
  int32_t prompt_tokens = 0;
  int32_t audio_tokens = 0;
  int32_t generated_tokens = 0;
};

// Asked before each generated token; true stops the generation. May be empty.
using StopTest = std::function<bool()>;

// The layer counts a writer loads. A built writer file always has the model's; small test files
// name theirs in the metadata key below, which no built file carries.
struct LayerCounts {
  int32_t encoder = 24;
  int32_t decoder = 28;
};
inline constexpr const char* kFixtureLayersKey = "qf.fixture.layers";  // "<encoder> <decoder>"

class Writer {
 public:
  // Loads a built writer file on `stream`; throws std::runtime_error on any failure.
  Writer(const std::string& path, Context stream);
  // The same over an already read name map (the map is consumed).
  Writer(WeightMap weights, Context stream);
  Writer(WeightMap weights, Context stream, LayerCounts layers);

  // Audio embeddings (N, D) of a (128, T) log-mel array, N = feat_out_len(T).
  Tensor encode(const Tensor& mel) const;

  // Embeddings (1, L, hidden) of token ids (1, L).
  Tensor embed(const Tensor& ids) const;
  // The tied output projection: one score per vocabulary entry.
  Tensor logits(const Tensor& hidden) const;
  // A decoder projection, with the share taken off again when `bare`.
  Tensor proj(const Tensor& input, const QWeight& w, const std::optional<LoraShare>& share, bool bare) const;
  // Runs the decoder layers over x (1, L, hidden) whose first position is `offset`, appending to
  // the cache; returns the final-normed hidden states.
  Tensor decode(const Tensor& x, std::vector<Tensor>& keys, std::vector<Tensor>& values, int32_t& offset,
                bool bare) const;
  // Greedy transcription of `samples` 16 kHz samples. Clears and fills `tokens` and
  // `logprobs`; true when generation ended by itself, false when `stop` stopped it.
  bool generate(const float* audio, size_t samples, const std::vector<int32_t>& prompt, int32_t placeholder,
                bool bare, int32_t token_limit, const StopTest& stop, std::vector<int32_t>& tokens,
                std::vector<float>& logprobs, Split& split) const;
  // The same over audio rows (N, hidden) that are already encoded: `generate` is log_mel,
  // encode and this (encode_s is then 0). Defined with the decoder, in decoder.cpp; `generate`
  // in generate.cpp.
  bool generate_encoded(const Tensor& audio_rows, const std::vector<int32_t>& prompt, int32_t placeholder,
                        bool bare, int32_t token_limit, const StopTest& stop, std::vector<int32_t>& tokens,
                        std::vector<float>& logprobs, Split& split) const;
  // Throws when a prompt id lies outside the vocabulary.
  void check_prompt(const std::vector<int32_t>& prompt) const;
  // With the fast products (tensor/cpu.hpp) in force: repacks the decoder's projections and the
  // embedding into tiles, and gives the pages of their stored arrays in a mapped file back, so
  // memory holds one copy of the weights. With exact products it does nothing: the stored
  // arrays and the f32-activation kernels serve. The loading constructors call it; a writer
  // filled in memory calls it once its weights are in place. Calling it again repacks nothing.
  void prepare_products();

  Context stream;

  // Under "audio_tower.".
  Tensor conv2d1_weight, conv2d1_bias, conv2d2_weight, conv2d2_bias, conv2d3_weight, conv2d3_bias;
  Tensor conv_out_weight;
  std::vector<EncoderLayer> encoder_layers;
  Tensor ln_post_weight, ln_post_bias, proj1_weight, proj1_bias, proj2_weight, proj2_bias;
  Tensor positions;  // (1500, encoder width), f32

  QWeight embed_tokens;  // also the output projection
  std::vector<DecoderLayer> decoder_layers;
  Tensor norm_weight;

 protected:
  // An empty writer whose fields a caller fills (tests build weights in memory this way).
  explicit Writer(Context stream) : stream(stream) {}
};

// The readers of a name map.
const Tensor& get(const WeightMap& map, const std::string& name);  // "missing weight <name>"
QWeight qweight(const WeightMap& map, const std::string& name);
EncoderWeight encoder_weight(const WeightMap& map, const std::string& name, Context stream);
std::optional<LoraShare> share(const WeightMap& map, const std::string& name);

// The fixed sinusoids of the audio encoder: (rows, width) f32, row p holding sin(p·inv_c) for
// c < width / 2 and cos(p·inv_(c - width/2)) after, inv_c = exp(c · f), f the f32 nearest
// -ln(10000) / (width/2 - 1).
Tensor sinusoids(int64_t rows, int64_t width);

// x · wᵀ + bias for an encoder matrix (out, in), plain (tensor::linear) or quantized.
Tensor linear(const Tensor& x, const EncoderWeight& w, const Tensor& bias);
// The exact GELU, x · (1 + erf(x / √2)) / 2.
Tensor gelu(const Tensor& x);

// The 128-bin log-mel features (128, T) of n samples at 16 kHz, T = max(n, 8000) / 160.
Tensor log_mel(const float* samples, size_t n, Context stream);
// The audio encoder's row count for `frames` mel frames.
int32_t feat_out_len(int32_t frames);

}  // namespace qf
