// Tiny built-writer files with deterministic random weights, in the tensor layout the builder
// writes (bf16 weights, convolutions as (out, height, width, in), decoder projections and the
// embedding affine-quantized, LoRA shares "lora.<name>.weight.a/.b" when asked).
//
// Every value comes from fixture_values(name, ...): a hash of the tensor's name, the seed and the
// element index, so a reference script can make the same weights without reading the file
// (tools/writer_goldens.py does, for the audio encoder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "qf-mlx/writer.hpp"
#include "tensor/tensor.hpp"

namespace quillfen::testing {

using Tensors = std::map<std::string, qf::tensor::Tensor>;

struct WriterShape {
  // Audio encoder: heads of 64, so the width is a multiple of 64.
  int64_t conv_channels = 8;
  int64_t encoder_width = 128;
  int64_t encoder_ffn = 256;
  int32_t encoder_layers = 2;
  int64_t output_width = 256;  // proj2's outputs; must equal `hidden` for a file that loads
  // Decoder.
  int64_t hidden = 256;
  int64_t heads = 2;
  int64_t kv_heads = 1;
  int64_t head_dim = 128;
  int64_t intermediate = 512;
  int32_t decoder_layers = 2;
  int64_t vocab = 1024;
  // Bits as the builder takes them: 16 or more leaves those matrices plain bf16.
  int layer_bits = 4;
  int embed_bits = 8;
  int encoder_bits = 16;
  // LoRA shares beside every decoder projection.
  bool lora = false;
  int64_t lora_rank = 4;
  // The metadata key that lets a file hold fewer layers than the model.
  bool layer_key = true;
  // The base's config.json kept in a built file (writer_config), which a load checks.
  bool config = true;
  uint64_t seed = 1;
};

// n values offset + scale·(2u - 1), u uniform in [0, 1) with 24 bits, rounded to float once.
std::vector<float> fixture_values(std::string_view name, size_t n, double scale, double offset, uint64_t seed);

// All tensors of the file.
Tensors writer_tensors(const WriterShape& shape);
// The config.json of a base checkpoint of that shape, laid out as the published model's (its
// numbers under "thinker_config"), with the writer's built-in numbers where it gives them.
nlohmann::json writer_config(const WriterShape& shape);
// {"quant": "affine layers L embed E encoder C"}, with layer_key the layer counts, and with config
// the config.json.
std::map<std::string, std::string> writer_metadata(const WriterShape& shape);
// Writes the tensors (writer_tensors(shape) when none are given) and the metadata to `path`
// (which should end in ".safetensors": the writer appends it otherwise).
// Throws std::runtime_error on failure.
void write_writer(const std::filesystem::path& path, const WriterShape& shape);
void write_writer(const std::filesystem::path& path, const WriterShape& shape, const Tensors& tensors);

// Replaces `stem`.weight by the affine quantization of `dense` (rows, cols) with `bits`:
// packed words, bf16 scales and biases.
void put_quantized(Tensors& tensors, const std::string& stem, const qf::tensor::Tensor& dense, int bits);

// A tiny base checkpoint in the layout the builder reads (the writer's names, bf16, nothing
// quantized, no separate output matrix), made to say something: its final norm keeps one
// hidden dimension alone, where the embedding (also the output projection) gives the letters a
// and b weights of opposite signs (±`weight`) and every other token none, so each generated
// token is one of the two: the one that follows the sign of that dimension, which the tokens
// read decide more the larger `weight` is (at 4, the first token decides every one after it).
// Its shape, whose config.json (writer_config) the checkpoint goes with, and its tensors, to be
// saved with talking_metadata().
WriterShape talking_shape();
Tensors talking_base(float weight = 4.0f);
std::map<std::string, std::string> talking_metadata();

// The name map and the layer counts a Writer is built from in memory.
qf::WeightMap weight_map(const Tensors& tensors);
qf::LayerCounts layer_counts(const WriterShape& shape);

// A tokenizer.json of byte symbols only (id = byte value, 0 to 255) and the chat and speech
// tokens from id 300 on: <|endoftext|>, <|im_start|>, <|im_end|>, <|audio_start|>,
// <|audio_end|>, <|audio_pad|> (305) and <asr_text> (306).
std::string byte_tokenizer();

// n samples of 16 kHz test audio: two tones under a slow swell, with a little noise.
std::vector<float> fixture_audio(size_t n, uint64_t seed);

// A (128, frames) float32 log-mel-like array of fixture values in [-1.5, 1.5).
qf::tensor::Tensor fixture_mel(int64_t frames, uint64_t seed);

}  // namespace quillfen::testing

// The tiny writer of the default shape written to `path`, for a test written in C: 0 when written.
extern "C" int qf_test_write_writer(const char* path);
