// Tiny random-weight speech encoder folders in the Hugging Face layout (config.json +
// model.safetensors): the wav2vec2 phoneme CTC model and WavLM.
//
// Every value is a function of the tensor's name, the element index and a seed, and is a
// small dyadic fraction, exact in f16 and f32. tools/speech_goldens.py computes the same
// values, so the torch references there run on exactly these weights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor.hpp"

namespace quillfen::testing {

struct SpeechFixture {
  int32_t kind = 0;  // 0: wav2vec2 phoneme model, 1: WavLM
  std::vector<int32_t> conv_dim{16, 16, 16, 16, 16, 16, 16};
  std::vector<int32_t> conv_kernel{10, 3, 3, 3, 3, 2, 2};
  std::vector<int32_t> conv_stride{5, 2, 2, 2, 2, 2, 2};
  int32_t hidden = 32;
  int32_t heads = 4;
  int32_t layers = 2;
  int32_t intermediate = 64;
  int32_t pos_kernel = 16;
  int32_t pos_groups = 4;
  int32_t vocab = 392;                      // kind 0
  int32_t buckets = 16;                     // kind 1
  std::optional<int32_t> max_distance = 20; // kind 1; absent from the config when empty
  bool parametrized = false;  // positional conv weight norm named parametrizations.weight.original0/1
  bool half = false;          // matrices stored as f16 (as converted checkpoints hold them)
  uint64_t seed = 1;
};

// The fixtures the committed goldens were made from.
SpeechFixture phoneme_fixture();  // 2 pre-LN layers, even positional kernel
SpeechFixture wavlm_fixture();    // 3 post-LN layers, odd positional kernel, 16 buckets
// Full-size shapes with f16 matrices: wav2vec2-large (24 × 1024, FFN 4096, 392 phonemes) and
// WavLM base+ (12 × 768, FFN 3072, 320 buckets).
SpeechFixture phoneme_large_fixture();
SpeechFixture wavlm_base_plus_fixture();
// WavLM as the name spotter reads it (768 wide, its 12th layer), otherwise as small as it goes.
SpeechFixture wavlm_spotter_fixture();

// The generator: element `index` of tensor `name`, scale · k / 1024 with k in [-1024, 1024].
int32_t fixture_step(uint64_t seed, std::string_view name, uint64_t index);
// Test audio in [-0.5, 0.5].
std::vector<float> speech_audio(uint64_t seed, size_t samples);

std::string speech_config(const SpeechFixture& f);
std::map<std::string, qf::tensor::Tensor> speech_tensors(const SpeechFixture& f);
// Writes config.json and model.safetensors into `folder` (created when missing).
void write_speech_folder(const std::filesystem::path& folder, const SpeechFixture& f);
void write_speech_folder(const std::filesystem::path& folder, const std::string& config,
                         const std::map<std::string, qf::tensor::Tensor>& tensors);

}  // namespace quillfen::testing
