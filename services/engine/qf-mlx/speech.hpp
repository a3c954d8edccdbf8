// The speech encoders the name spotter runs over audio: a wav2vec2 phoneme recogniser with
// its CTC head (kind 0) and a WavLM encoder cut after a chosen layer (kind 1), both loaded
// from a Hugging Face folder (config.json + model.safetensors).
//
// Loading lives in speech.cpp, the run in speech_run.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/context.hpp"
#include "tensor/gemm.hpp"
#include "tensor/tensor.hpp"

namespace qf {

using tensor::Context;
using tensor::Tensor;

// The tensors of one model.safetensors, by name.
using SpeechTensors = std::map<std::string, Tensor>;

// The config scanner: the value after the first quoted occurrence of `key` anywhere in the
// text (not a JSON reader). Throws std::runtime_error "config has no <key>" when the quoted key
// does not occur, and a text naming the key when its value is not a 32-bit integer.
int32_t integer(std::string_view config, std::string_view key);
// The comma-separated integers between the first "[" after the quoted key and the next "]".
std::vector<int32_t> ints(std::string_view config, std::string_view key);
// True when the quoted key occurs anywhere in the text.
bool has_key(std::string_view config, std::string_view key);

// The tensor of that exact name, else std::runtime_error "missing weight <name>".
const Tensor& get(const SpeechTensors& tensors, const std::string& name);

class Speech {
 public:
  // The longest audio one run accepts: 30 s at 16 kHz, three times the longest window the
  // engine hands over. Everything a run holds grows linearly with the audio (attention works in
  // blocks of query rows and the relative-position bias is kept per offset); at this length a
  // run of the full-size models adds well under a gigabyte.
  static constexpr size_t kMaxSamples = 30 * 16000;

  // A product's weight as the products in use take it: a tensor (f16 matrices and f32
  // convolutions; bf16 with the bf16 products), or 16-bit integer codes with the integer
  // products (tensor::int16_products), a convolution's rows holding kernel · in channels.
  struct Weight {
    Tensor tensor;
    std::optional<tensor::Int16Weights> codes;
  };

  struct Conv {
    Weight weight;  // (out channels, kernel, in channels)
    std::optional<Tensor> bias;
    std::optional<Tensor> norm_weight;
    std::optional<Tensor> norm_bias;
    int32_t stride = 1;
  };

  struct Layer {
    Weight q_weight, k_weight, v_weight, out_weight;
    Tensor q_bias, k_bias, v_bias, out_bias;
    Tensor attention_norm_weight, attention_norm_bias;
    Weight intermediate_weight, output_weight;
    Tensor intermediate_bias, output_bias;
    Tensor final_norm_weight, final_norm_bias;
    // WavLM's gated relative-position bias: the gate projection (8, head width) and the gate
    // constant (1, heads, 1, 1).
    std::optional<Weight> gate_weight;
    std::optional<Tensor> gate_bias, gate_const;
  };

  // kind 0: the wav2vec2 phoneme model (the layer is ignored); kind 1: WavLM, run up to and
  // including `layer` (1 to num_hidden_layers). Reads "<folder>/config.json" and
  // "<folder>/model.safetensors"; every failure is a std::runtime_error and leaves nothing
  // behind.
  Speech(int32_t kind, const std::string& folder, int32_t layer, Context stream);

  // Output frames for `samples` samples: 0 when a run refuses them (too short for the
  // convolution stack, or more than kMaxSamples).
  int32_t frames(size_t samples) const;
  // Floats per output frame: the vocabulary size (kind 0) or the hidden size (kind 1).
  int32_t width() const;
  // (frames, width) f32 rows, contiguous: CTC log-probabilities (kind 0) or the hidden states
  // after the requested layer (kind 1). Throws "audio too short", "audio too long: ..." or
  // the array library's error.
  Tensor run(const float* samples, size_t count) const;

  // WavLM's relative-position bias, (heads, T, T) f32.
  Tensor relative_bias(int64_t T) const;
  // The same bias kept per offset: (heads, 2T - 1), column d + T - 1 holding key j = i + d.
  Tensor relative_offsets(int64_t T) const;
  // One layer's self-attention over x (1, T, hidden); with `offsets` (relative_offsets(T)),
  // WavLM's gated relative bias is added to the scores.
  Tensor attention(const Layer& layer, const Tensor& x, const std::optional<Tensor>& offsets) const;

  // The relative-position bucket of key offset d (key index minus query index), for
  // `buckets` buckets (4 or more) and a maximum distance (above buckets / 4); always in
  // [0, buckets).
  static int32_t bucket(int64_t d, int32_t buckets, int32_t max_distance);

  Context stream;
  int32_t kind = 0;
  int32_t layer = 0;
  int32_t hidden = 0;
  int32_t heads = 0;
  int32_t vocab = 0;
  std::vector<int32_t> kernels;
  std::vector<int32_t> strides;
  std::vector<Conv> convs;
  Tensor projection_norm_weight, projection_norm_bias, projection_bias;
  Weight projection_weight;
  Weight pos_weight;  // weight-normalised, (hidden, kernel, hidden / groups)
  Tensor pos_bias;
  int32_t pos_kernel = 0;
  int32_t pos_groups = 0;
  Tensor encoder_norm_weight, encoder_norm_bias;
  std::vector<Layer> layers;
  std::optional<Weight> head_weight;  // kind 0: the CTC head (vocab, hidden)
  std::optional<Tensor> head_bias;
  std::optional<Tensor> rel_table;               // kind 1: (buckets, heads)
  int32_t buckets = 0;
  int32_t max_distance = 800;

 private:
  Tensor extract(const float* samples, size_t count) const;
};

}  // namespace qf
