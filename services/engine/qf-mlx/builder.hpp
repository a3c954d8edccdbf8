// The writer builder: makes the one file the writer loads out of a base checkpoint, with a LoRA
// adapter merged into the decoder (its factors kept beside each merged weight) and the decoder
// projections, the embedding and optionally the audio encoder's projections quantized.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qf {

// Bits of the built writer; 16 or more leaves those tensors unquantized.
struct Quant {
  int32_t layers = 8;   // decoder projections
  int32_t embed = 8;    // token embedding
  int32_t encoder = 16; // audio-encoder projections
};

// The metadata text of a built file: "affine layers 8 embed 8 encoder 16".
std::string quant_text(const Quant& quant);

// Bits for the tensor of that (converted) name, or 16 when it is kept as it is.
int32_t quant_bits(const std::string& name, const Quant& quant);

// Builds the writer file from `base` (published "thinker." layout or already the writer's) and
// the adapter, if any, merged with `lora_scale`. The file is written to a unique temporary name
// beside the output, synced and renamed over it (".safetensors" is appended to an output path
// that does not end with it). Throws std::runtime_error on any failure; nothing is left behind
// then.
void build_writer(const std::string& base, const std::optional<std::string>& adapter, float lora_scale,
                  const Quant& quant, const std::string& output);

}  // namespace qf
