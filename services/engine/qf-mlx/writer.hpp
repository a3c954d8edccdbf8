// The writer: the audio encoder and the affine-quantized decoder of the transcription model,
// with the LoRA adapter (if any) merged in and its factors kept beside each merged projection.
//
// Loading, the log-mel front end and the encoder live in writer_load.cpp, log_mel.cpp and
// audio_encoder.cpp; the decoder in decoder.cpp and decoder_step.cpp, greedy generation in
// generate.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/context.hpp"
#include "tensor/gemm.hpp"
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
// matrices hold f32 scales and biases. A plain one gets its 16-bit integer codes beside it for
// the fast products at the avx2 level (Writer::prepare_products).
struct EncoderWeight {
  std::optional<Tensor> plain;
  std::optional<QWeight> quantized;
  std::optional<tensor::Int16Weights> codes;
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
  int32_t accepted_tokens = 0;  // of those, the ones verified from hints
  int32_t rejected_tokens = 0;  // hinted ids that went through the decoder and were not taken
};

// Asked before each generated token; true stops the generation. May be empty.
using StopTest = std::function<bool()>;

// The numbers of the model that the writer computes with and its weights do not carry.
namespace model {
inline constexpr int32_t encoder_layers = 24;
inline constexpr int32_t decoder_layers = 28;
inline constexpr int64_t mel_bins = 128;
inline constexpr int64_t positions = 1500;        // rows of the encoder's position table
inline constexpr int64_t chunk_frames = 100;      // mel frames per encoder chunk
inline constexpr int64_t window_chunks = 8;       // chunks per encoder attention window
inline constexpr int64_t encoder_head_width = 64;
inline constexpr float rope_base = 1000000.0f;    // rotary positions over every dimension of a head
inline constexpr float decoder_norm_eps = 1e-6f;
inline constexpr int32_t end_of_text = 151643;    // either ends a generation
inline constexpr int32_t end_of_turn = 151645;
inline constexpr int32_t audio_start = 151669;    // the audio tokens of the prompt
inline constexpr int32_t audio_end = 151670;
inline constexpr int32_t audio_pad = 151676;
}  // namespace model

// The layer counts a writer loads. A built writer file always has the model's; small test files
// name theirs in the metadata key below, which no built file carries.
struct LayerCounts {
  int32_t encoder = model::encoder_layers;
  int32_t decoder = model::decoder_layers;
};
inline constexpr const char* kFixtureLayersKey = "qf.fixture.layers";  // "<encoder> <decoder>"
// The layer counts of a file's metadata: the model's, or those of the key above.
LayerCounts layer_counts(const std::map<std::string, std::string>& metadata);

// A writer's sizes: its layer counts and what its weights' shapes make.
struct Geometry {
  int32_t encoder_layers = 0, decoder_layers = 0;
  int64_t hidden = 0, heads = 0, kv_heads = 0, head_dim = 0, intermediate = 0, vocab = 0;  // decoder
  int64_t encoder_width = 0, encoder_ffn = 0, output_width = 0, conv_channels = 0;       // audio encoder
};
// Measured from tensors under the writer's names, matrices plain or quantized; throws on a
// missing tensor or one of too few dimensions.
Geometry measure(const std::function<const Tensor*(const std::string&)>& find, LayerCounts layers);
template <class Map>
  requires requires(const Map& m) { m.find(std::string()); }
Geometry measure(const Map& weights, LayerCounts layers) {
  return measure(
      [&](const std::string& name) -> const Tensor* {
        auto it = weights.find(name);
        return it == weights.end() ? nullptr : &it->second;
      },
      layers);
}

// The base checkpoint's config.json (the published model's, under "thinker_config" or at the
// top level) against the writer it makes: every number it gives for the writer's sizes and
// built-in numbers must be the writer's, and the sizes every such config names must be there.
// Throws std::runtime_error with a sentence naming the field and both values.
void check_config(std::string_view config_json, const Geometry& geometry);
// The metadata key of a built writer file that holds the config.json it was built with.
inline constexpr const char* kConfigKey = "qf.config";

// The stem's rows of the whole chunks of the last mel the writer encoded, each with its frames:
// a chunk whose 100 frames come again exactly takes its rows from here. Narration transcribes a
// buffer that grows, so most of each encoding's chunks were in the one before.
struct StemMemo {
  std::mutex mutex;
  uint64_t mode = 0;                       // results_mode() when the rows were made
  std::vector<std::vector<float>> frames;  // chunk by chunk, bins × 100 (empty: not whole)
  std::vector<Tensor> rows;                // the stem's rows of those chunks, positions added
  size_t reused = 0;                       // chunks the last encoding took from here
};

// What decides a result besides the arguments, as one number that changes with any of them:
// the products mode, the kernels' instruction set and extensions, the pool's threads.
uint64_t results_mode();

// False when the environment variable QF_MEMOS is "0": generate then encodes afresh without
// its stem memo, and the engine's writer transcribes again a call it just answered.
bool memos_on();

class Writer {
 public:
  // Loads a built writer file on `stream`; throws std::runtime_error on any failure.
  Writer(const std::string& path, Context stream);
  // The same over an already read name map (the map is consumed).
  Writer(WeightMap weights, Context stream);
  // With a config.json, the weights must agree with it (check_config), or the load fails.
  Writer(WeightMap weights, Context stream, LayerCounts layers, const std::optional<std::string>& config = std::nullopt);

  // Audio embeddings (N, D) of a (128, T) log-mel array, N = feat_out_len(T).
  Tensor encode(const Tensor& mel) const;
  // The same, taking the stem's rows of a whole chunk from `memo` where its frames are there
  // and leaving this encoding's there: bit for bit what encode(mel) gives.
  Tensor encode(const Tensor& mel, StemMemo& memo) const;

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
  // `logprobs`; true when generation ended by itself, false when `stop` stopped it. `hints` are
  // ids that may continue the generation (an earlier transcription of the same speech, several
  // one after another): they make it faster where they hold and never change what it gives
  // (generate.cpp). With a `memo` the encoder takes the stem's rows from it where it can
  // (encode(mel, memo)) unless memos are off (memos_on); without, every transcription is
  // encoded afresh.
  bool generate(const float* audio, size_t samples, const std::vector<int32_t>& prompt, int32_t placeholder,
                bool bare, int32_t token_limit, const StopTest& stop, std::vector<int32_t>& tokens,
                std::vector<float>& logprobs, Split& split, std::span<const int32_t> hints = {},
                StemMemo* memo = nullptr) const;
  // The same over audio rows (N, hidden) that are already encoded: `generate` is log_mel,
  // encode and this (encode_s is then 0).
  bool generate_encoded(const Tensor& audio_rows, const std::vector<int32_t>& prompt, int32_t placeholder,
                        bool bare, int32_t token_limit, const StopTest& stop, std::vector<int32_t>& tokens,
                        std::vector<float>& logprobs, Split& split, std::span<const int32_t> hints = {}) const;
  // Throws when a prompt id lies outside the vocabulary.
  void check_prompt(const std::vector<int32_t>& prompt) const;
  // When the fast products run over tiles (tensor::quant::tiled_products: the fast mode at the avx2
  // or avx512 level): repacks the decoder's projections and the embedding into tiles; at the avx2
  // level (tensor::int16_products) it also codes the encoder's plain matrices to 16-bit integers
  // (coded_matrices). It gives the pages of the stored arrays it replaced in a mapped file back, so
  // memory holds one copy of the weights. Otherwise (exact products, or any mode at the scalar
  // level) it does nothing: the stored arrays and the f32-activation kernels serve. The loading
  // constructors call it; a writer filled in memory calls it once its weights are in place. Calling
  // it again repacks nothing.
  void prepare_products();
  // The encoder's plain matrices that the fast products at the avx2 level take as 16-bit integer
  // codes, each with where its codes go.
  std::vector<std::pair<const Tensor*, std::optional<tensor::Int16Weights>*>> coded_matrices();

  Context stream;

  // Under "audio_tower.".
  Tensor conv2d1_weight, conv2d1_bias, conv2d2_weight, conv2d2_bias, conv2d3_weight, conv2d3_bias;
  Tensor conv_out_weight;
  // The last two convolutions and conv_out as 16-bit integer codes (prepare_products), or none.
  std::optional<tensor::Int16Weights> conv2d2_codes, conv2d3_codes, conv_out_codes;
  std::vector<EncoderLayer> encoder_layers;
  Tensor ln_post_weight, ln_post_bias, proj1_weight, proj1_bias, proj2_weight, proj2_bias;
  Tensor positions;  // (1500, encoder width), f32

  QWeight embed_tokens;  // also the output projection
  std::vector<DecoderLayer> decoder_layers;
  Tensor norm_weight;

 protected:
  // An empty writer whose fields a caller fills (tests build weights in memory this way).
  explicit Writer(Context stream) : stream(stream) {}

 private:
  Tensor encode(const Tensor& mel, StemMemo* memo) const;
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
