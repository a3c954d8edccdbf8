// The base checkpoint's config.json against the writer: the sizes its weights have, its layer
// counts and the numbers built into the encoder and the decoder.
#include <cmath>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qf-mlx/common.hpp"
#include "qf-mlx/writer.hpp"
#include "tensor/dtype.hpp"

namespace qf {
namespace {

using nlohmann::json;

// Size `axis` of a tensor that must have more axes than that.
int64_t size_at(const Tensor& t, const std::string& name, int axis) {
  if (t.ndim() <= axis)
    fail(fmt::format("{} has shape {}, expected {} axes or more", name, tensor::shape_text(t.shape()), axis + 1));
  return t.shape(axis);
}

// A config.json section and what the writer has for its numbers.
class Section {
 public:
  Section(const json& parent, std::string prefix, const char* key) : name_(prefix + key) {
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_object()) fail(fmt::format("The checkpoint's config.json has no {}.", name_));
    value_ = &*it;
  }

  // A number the writer has; a required one must be given.
  void expect(const char* key, double want, bool required) const {
    const json* got = find(key);
    if (!got) {
      if (required) fail(fmt::format("The checkpoint's config.json has no {}.{}, which must be {}.", name_, key, want));
      return;
    }
    if (!got->is_number() || got->get<double>() != want) mismatch(key, *got, fmt::format("{}", want));
  }
  // A single-precision number the writer has, compared as that.
  void expect_near(const char* key, float want) const {
    const json* got = find(key);
    if (got && (!got->is_number() || static_cast<float>(got->get<double>()) != want))
      mismatch(key, *got, fmt::format("{}", want));
  }

  const json* find(const char* key) const {
    auto it = value_->find(key);
    return it == value_->end() || it->is_null() ? nullptr : &*it;
  }
  [[noreturn]] void mismatch(const char* key, const json& got, std::string_view want) const {
    fail(fmt::format("The checkpoint's config.json says {}.{} is {}, but the writer has {}.", name_, key, got.dump(), want));
  }
  const std::string& name() const { return name_; }
  const json& value() const { return *value_; }

 private:
  std::string name_;
  const json* value_ = nullptr;
};

}  // namespace

Geometry measure(const std::function<const Tensor*(const std::string&)>& find, LayerCounts layers) {
  auto tensor_of = [&](const std::string& name) -> const Tensor& {
    const Tensor* t = find(name);
    if (!t) fail("missing weight " + name);
    return *t;
  };
  // The (out, in) sizes a matrix computes with, plain or quantized.
  auto rows = [&](const std::string& stem) { return size_at(tensor_of(stem + ".weight"), stem + ".weight", 0); };
  auto columns = [&](const std::string& stem) {
    const Tensor& w = tensor_of(stem + ".weight");
    if (w.dtype() != tensor::Dtype::u32) return size_at(w, stem + ".weight", 1);
    return size_at(tensor_of(stem + ".scales"), stem + ".scales", 1) * 64;
  };
  Geometry g;
  g.encoder_layers = layers.encoder;
  g.decoder_layers = layers.decoder;
  g.conv_channels = rows("audio_tower.conv2d1");
  g.encoder_width = rows("audio_tower.conv_out");
  g.encoder_ffn = rows("audio_tower.layers.0.fc1");
  g.output_width = rows("audio_tower.proj2");
  g.vocab = rows("model.embed_tokens");
  g.hidden = columns("model.embed_tokens");
  g.head_dim = size_at(tensor_of("model.layers.0.self_attn.q_norm.weight"), "model.layers.0.self_attn.q_norm.weight", 0);
  if (g.head_dim <= 0) fail("model.layers.0.self_attn.q_norm.weight is empty");
  g.heads = rows("model.layers.0.self_attn.q_proj") / g.head_dim;
  g.kv_heads = rows("model.layers.0.self_attn.k_proj") / g.head_dim;
  g.intermediate = rows("model.layers.0.mlp.gate_proj");
  return g;
}

void check_config(std::string_view config_json, const Geometry& g) {
  const json doc = json::parse(config_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) fail("The checkpoint's config.json is not a JSON object.");
  // The published model keeps its numbers under "thinker_config".
  const auto thinker = doc.find("thinker_config");
  const bool nested = thinker != doc.end() && thinker->is_object();
  const json& root = nested ? *thinker : doc;
  const std::string prefix = nested ? "thinker_config." : "";

  const Section text(root, prefix, "text_config");
  text.expect("num_hidden_layers", g.decoder_layers, true);
  text.expect("hidden_size", static_cast<double>(g.hidden), true);
  text.expect("num_attention_heads", static_cast<double>(g.heads), true);
  text.expect("num_key_value_heads", static_cast<double>(g.kv_heads), true);
  text.expect("intermediate_size", static_cast<double>(g.intermediate), true);
  text.expect("vocab_size", static_cast<double>(g.vocab), true);
  text.expect("head_dim", static_cast<double>(g.head_dim), false);
  text.expect_near("rms_norm_eps", model::decoder_norm_eps);
  // Rotary positions: the base and the sections, in the section itself or in its rope record.
  std::vector<std::pair<const json*, std::string>> rope_places{{&text.value(), text.name()}};
  for (const char* record : {"rope_scaling", "rope_parameters"})
    if (const json* r = text.find(record); r && r->is_object()) rope_places.emplace_back(r, text.name() + "." + record);
  auto rope_value = [&](const char* key) -> std::pair<const json*, std::string> {
    for (const auto& [place, name] : rope_places)
      if (auto it = place->find(key); it != place->end() && !it->is_null()) return {&*it, name + "." + key};
    return {nullptr, {}};
  };
  if (auto [theta, field] = rope_value("rope_theta");
      theta && (!theta->is_number() || theta->get<double>() != model::rope_base)) {
    fail(fmt::format("The checkpoint's config.json says {} is {}, but the writer has {}.", field, theta->dump(),
                     model::rope_base));
  }
  if (auto [sections, field] = rope_value("mrope_section"); sections) {
    // Every position is the same in each section, so they only have to cover the head: counts
    // of pairs, none negative, that add up to half its width. Each part is held to what is left
    // of the half, so no sum can overflow.
    const int64_t half = g.head_dim / 2;
    bool whole = sections->is_array() && g.head_dim % 2 == 0;
    int64_t left = half;
    if (whole) {
      for (const json& part : *sections) {
        whole = whole && part.is_number_integer() &&
                (part.is_number_unsigned() ? part.get<uint64_t>() <= static_cast<uint64_t>(left)
                                           : part.get<int64_t>() >= 0 && part.get<int64_t>() <= left);
        if (!whole) break;
        left -= part.get<int64_t>();
      }
    }
    if (!whole || left != 0)
      fail(fmt::format("The checkpoint's config.json says {} is {}, but the writer turns all {} dimensions of a "
                       "head ({} pairs).",
                       field, sections->dump(), g.head_dim, g.head_dim / 2));
  }
  // The output projection is the embedding; a checkpoint with an output matrix of its own
  // would lose it.
  if (const json* tied = text.find("tie_word_embeddings"); tied && *tied != true)
    text.mismatch("tie_word_embeddings", *tied, "the embedding as its output projection (true)");
  if (const json* ends = text.find("eos_token_id")) {
    const std::vector<json> ids = ends->is_array() ? ends->get<std::vector<json>>() : std::vector<json>{*ends};
    for (const json& id : ids)
      if (!id.is_number_integer() || (id.get<int64_t>() != model::end_of_text && id.get<int64_t>() != model::end_of_turn))
        text.mismatch("eos_token_id", *ends, fmt::format("{} and {}", model::end_of_text, model::end_of_turn));
  }

  // The audio tokens of the prompt, as the tokenizer the writer is paired with numbers them.
  for (const auto& [key, want] : {std::pair{"audio_token_id", model::audio_pad},
                                  std::pair{"audio_start_token_id", model::audio_start},
                                  std::pair{"audio_end_token_id", model::audio_end}}) {
    auto it = root.find(key);
    if (it != root.end() && !it->is_null() && !(it->is_number_integer() && it->get<int64_t>() == want))
      fail(fmt::format("The checkpoint's config.json says {}{} is {}, but the writer has {}.", prefix, key, it->dump(),
                       want));
  }

  const Section audio(root, prefix, "audio_config");
  audio.expect("encoder_layers", g.encoder_layers, true);
  audio.expect("d_model", static_cast<double>(g.encoder_width), true);
  audio.expect("encoder_attention_heads", static_cast<double>(g.encoder_width / model::encoder_head_width), true);
  audio.expect("encoder_ffn_dim", static_cast<double>(g.encoder_ffn), true);
  audio.expect("output_dim", static_cast<double>(g.output_width), false);
  audio.expect("downsample_hidden_size", static_cast<double>(g.conv_channels), false);
  audio.expect("num_mel_bins", model::mel_bins, false);
  audio.expect("max_source_positions", model::positions, false);
  // A chunk is twice n_window frames, an attention window n_window_infer frames.
  audio.expect("n_window", model::chunk_frames / 2, false);
  audio.expect("n_window_infer", model::chunk_frames * model::window_chunks, false);
}

}  // namespace qf
