// Loading a built writer file: every tensor picked by exact name, every shape checked against
// what the encoder and the decoder compute with, and every weight made resident in one pass.
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "qf-mlx/common.hpp"
#include "qf-mlx/writer.hpp"
#include "tensor/memory.hpp"
#include "tensor/ops.hpp"
#include "tensor/quant.hpp"
#include "tensor/safetensors.hpp"

namespace qf {
namespace {

using tensor::Dtype;
using tensor::Shape;

constexpr int64_t kMelBins = model::mel_bins;
constexpr int64_t kPositions = model::positions;
constexpr int64_t kHeadWidth = model::encoder_head_width;

// One stride-2 convolution (kernel 3, padding 1): ceil(len / 2).
int64_t halved(int64_t len) { return (len - 1) / 2 + 1; }

// "(8, *, 3)" for an expected shape, -1 standing for any size.
std::string expected_text(const Shape& want) {
  std::string out = "(";
  for (size_t i = 0; i < want.size(); ++i) {
    if (i) out += ", ";
    out += want[i] < 0 ? std::string("*") : std::to_string(want[i]);
  }
  return out + ")";
}

// A wanted size of -1 takes any size from 1 up, so an empty axis is refused even where the size is
// free: (8, 0) does not fit (8, -1). The axis counts are compared first, which keeps the loop
// inside both shapes.
bool fits(const Shape& got, const Shape& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (want[i] >= 0 ? got[i] != want[i] : got[i] <= 0) return false;
  return true;
}

// The type is checked before the shape, and any float type passes. A packed u32 matrix stored
// under a name that must be plain, such as conv_out, is therefore refused here by its type.
void expect(const Tensor& t, const std::string& name, const Shape& want) {
  if (!tensor::is_float(t.dtype()))
    fail(fmt::format("{} has type {}, expected a float type", name, tensor::dtype_name(t.dtype())));
  if (!fits(t.shape(), want))
    fail(fmt::format("{} has shape {}, expected {}", name, tensor::shape_text(t.shape()), expected_text(want)));
}

// The (out, in) an encoder matrix computes with.
Shape logical_shape(const EncoderWeight& w) {
  if (w.plain) return w.plain->shape();
  // Scales have one column per group of inputs, so 16 columns at 64 inputs each mean 1024 inputs.
  // The packed weight's own column count cannot serve, because it changes with the bit width: the
  // same 1024 inputs take 128 words at 4 bits and 256 at 8.
  return {w.quantized->weight.shape(0), w.quantized->scales.shape(1) * w.quantized->group_size};
}

// A plain matrix gets the type check as well as the shape check. A quantized one had its types and
// packing checked by qweight when it was picked, so only its logical size is left to compare.
void expect(const EncoderWeight& w, const std::string& name, const Shape& want) {
  if (w.plain) return expect(*w.plain, name + ".weight", want);
  const Shape got = logical_shape(w);
  if (!fits(got, want))
    fail(fmt::format("{} is quantized as {}, expected {}", name, tensor::shape_text(got), expected_text(want)));
}

// Compares the logical size, not the packed one, so the same expected shape serves every supported
// bit width.
void expect(const QWeight& w, const std::string& name, const Shape& want) {
  const Shape got{w.weight.shape(0), w.scales.shape(1) * w.group_size};
  if (!fits(got, want))
    fail(fmt::format("{} is quantized as {}, expected {}", name, tensor::shape_text(got), expected_text(want)));
}

void expect_share(const std::optional<LoraShare>& s, const std::string& name, const Shape& out_in) {
  // The adapter is optional, so a projection without a share passes.
  if (!s) return;
  const std::string stem = "lora." + name + ".weight";
  // The rank is free, but both factors must have the same one. For a (1024, 2048) projection of
  // rank 16, a is (16, 2048) and b is (1024, 16). Checking a first makes sure it has two axes
  // before its row count becomes the expected column count of b.
  expect(s->a, stem + ".a", {-1, out_in[1]});
  expect(s->b, stem + ".b", {out_in[0], s->a.shape(0)});
}

std::string enc(int32_t i) { return fmt::format("audio_tower.layers.{}.", i); }
std::string dec(int32_t i) { return fmt::format("model.layers.{}.", i); }

// Indexed by Projection, so the order here must follow the enum. The names serve for the weights,
// for the LoRA factors and in the error messages.
constexpr const char* kProjectionNames[projections] = {
    "self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
    "mlp.gate_proj",    "mlp.up_proj",      "mlp.down_proj"};

// "<encoder> <decoder>", each a plain decimal number within the model's own count.
LayerCounts parse_layers(const std::string& text) {
  LayerCounts counts;
  const char* p = text.data();
  const char* end = p + text.size();
  // Reads one number at p and leaves p just past its digits. from_chars skips no spaces and takes
  // no plus sign, and a value too large for int32_t comes back as an error; zero and negative
  // values fail the range test.
  auto number = [&](int32_t& out, int32_t most) {
    auto [next, ec] = std::from_chars(p, end, out);
    if (ec != std::errc() || next == p || out < 1 || out > most)
      fail(fmt::format("bad metadata {}: \"{}\"", kFixtureLayersKey, text));
    p = next;
  };
  number(counts.encoder, model::encoder_layers);
  // The end is tested before the character is read, so "2" alone fails without reading past the
  // text. Exactly one space is stepped over: in "2  3" the second number would start at a space
  // and fail.
  if (p == end || *p != ' ') fail(fmt::format("bad metadata {}: \"{}\"", kFixtureLayersKey, text));
  ++p;
  number(counts.decoder, model::decoder_layers);
  // Nothing may follow the second number, not even a space.
  if (p != end) fail(fmt::format("bad metadata {}: \"{}\"", kFixtureLayersKey, text));
  return counts;
}

WeightMap read_file(const std::string& path, LayerCounts& counts, std::optional<std::string>& config) {
  auto file = tensor::load_safetensors(path);
  if (!file) fail(file.error().message());
  counts = layer_counts(file->metadata);
  // Without the key config stays empty, and the constructor then skips the comparison with
  // config.json.
  if (auto it = file->metadata.find(kConfigKey); it != file->metadata.end()) config = it->second;
  WeightMap map;
  for (auto& [name, t] : file->tensors) map.emplace(name, std::move(t));
  return map;
}

// Brings every page the tensors view into memory (but those of `skip`), so that the file is in
// memory when the load returns. Reading a page maps its neighbours too where the system has
// them, so the whole pages of `skip` are given back again after.
void make_resident(const WeightMap& map, const std::set<const void*>& skip) {
  // Tensors are matched by the address of their first byte, so skip has to be filled from arrays
  // that share memory with the map's entries. An array converted into new memory would not match,
  // and its entry in the map would be read in as usual.
  for (const auto& [name, t] : map)
    if (!skip.contains(t.raw())) tensor::populate(t.raw(), t.nbytes(), false);
  // This needs a second pass over the whole map: releasing inside the first loop would let a later
  // populate bring the released pages back in.
  for (const auto& [name, t] : map)
    if (skip.contains(t.raw()) && t.storage()) t.storage()->release_pages(t.offset(), t.nbytes());
}

}  // namespace

// A file without the key gets the defaults of LayerCounts, 24 encoder and 28 decoder layers.
LayerCounts layer_counts(const std::map<std::string, std::string>& metadata) {
  auto it = metadata.find(kFixtureLayersKey);
  return it == metadata.end() ? LayerCounts{} : parse_layers(it->second);
}

// The reference points into the map, so it holds only as long as the map keeps that entry.
const Tensor& get(const WeightMap& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) fail("missing weight " + name);
  return it->second;
}

// The file stores no bit width for a matrix; it is worked out below from the packed columns and
// the number of groups, and refused if the two do not agree.
QWeight qweight(const WeightMap& map, const std::string& name) {
  const Tensor& w = get(map, name + ".weight");
  if (w.dtype() != Dtype::u32) fail(name + " is not quantized");
  QWeight q;
  q.weight = w;
  q.scales = get(map, name + ".scales");
  q.biases = get(map, name + ".biases");
  q.group_size = 64;
  // This must come before the sizes are used below: it guarantees two axes and at least one row
  // and one packed column.
  if (w.ndim() != 2 || w.shape(0) < 1 || w.shape(1) < 1)
    fail(fmt::format("{}.weight has shape {}, expected (out, packed columns)", name, tensor::shape_text(w.shape())));
  // One row of scales per output row, with the number of groups left free but at least 1, so the
  // division below cannot be by zero. The biases must then have exactly the same shape.
  expect(q.scales, name + ".scales", {w.shape(0), -1});
  expect(q.biases, name + ".biases", q.scales.shape());
  if (q.biases.dtype() != q.scales.dtype())
    fail(fmt::format("{}.biases has type {}, expected {} like the scales", name,
                     tensor::dtype_name(q.biases.dtype()), tensor::dtype_name(q.scales.dtype())));
  const int64_t packed = w.shape(1), groups = q.scales.shape(1);
  // Stored bits divided by inputs. With 128 packed columns and 16 groups this is 4096 / 1024 = 4
  // bits. The division rounds down, so the product is compared again below: 130 columns also give
  // 4, but 4 · 1024 is not 130 · 32, and the matrix is refused.
  const int64_t bits = packed * 32 / (groups * 64);
  if (!tensor::quant::supported_bits(static_cast<int>(bits)) || bits * groups * 64 != packed * 32)
    fail(fmt::format("{}.weight: {} packed columns do not fit {} groups of 64 at a supported bit width", name,
                     packed, groups));
  q.bits = static_cast<int32_t>(bits);
  return q;
}

EncoderWeight encoder_weight(const WeightMap& map, const std::string& name, Context) {
  const Tensor& w = get(map, name + ".weight");
  EncoderWeight out;
  // The stored type alone decides the form, matrix by matrix, so one encoder may mix plain and
  // quantized matrices.
  if (w.dtype() == Dtype::u32) {
    QWeight q = qweight(map, name);
    // Only the encoder's scales and biases are converted; the decoder's projections and the
    // embedding come straight from qweight and keep the file's type.
    q.scales = tensor::astype(q.scales, Dtype::f32);
    q.biases = tensor::astype(q.biases, Dtype::f32);
    out.quantized = std::move(q);
  } else {
    out.plain = w;
  }
  return out;
}

std::optional<LoraShare> share(const WeightMap& map, const std::string& name) {
  auto a = map.find("lora." + name + ".weight.a");
  auto b = map.find("lora." + name + ".weight.b");
  // A share needs both factors. Their shapes are not looked at here; expect_share compares them
  // with the projection once its sizes are known.
  if (a == map.end() || b == map.end()) return std::nullopt;
  return LoraShare{a->second, b->second};
}

Tensor sinusoids(int64_t rows, int64_t width) {
  // An odd width cannot be split into a sine half and a cosine half, and a width of 2 would make
  // the divisor half - 1 zero. The smallest width, 4, gives a divisor of 1.
  if (rows < 0 || width < 4 || width % 2) throw tensor::TensorError(fmt::format("sinusoids: bad size {} x {}", rows, width));
  const int64_t half = width / 2;
  // Computed in double and rounded to f32 once; the steps after it run in f32. Moving the rounding
  // would change the low bits of the table, and with them the encoder's results.
  const auto factor = static_cast<float>(-std::log(10000.0) / static_cast<double>(half - 1));
  std::vector<float> inv(static_cast<size_t>(half));
  // The factors fall from exp(0) = 1 at c = 0 to about 1/10000 at c = half - 1.
  for (int64_t c = 0; c < half; ++c) inv[static_cast<size_t>(c)] = std::exp(factor * static_cast<float>(c));
  Tensor out = tensor::empty({rows, width}, Dtype::f32);
  float* p = out.data<float>();
  for (int64_t r = 0; r < rows; ++r) {
    float* row = p + r * width;
    for (int64_t c = 0; c < half; ++c) {
      const float t = static_cast<float>(r) * inv[static_cast<size_t>(c)];
      // Row 0 is therefore all zeros in its first half and all ones in its second.
      row[c] = std::sin(t);
      row[half + c] = std::cos(t);
    }
  }
  return out;
}

Writer::Writer(const std::string& path, Context stream) : stream(stream) {
  LayerCounts counts;
  std::optional<std::string> config;
  // The layer counts are known only once the file is read, so this constructor cannot delegate in
  // its initializer list. It builds a complete writer from the map and assigns it to itself.
  WeightMap map = read_file(path, counts, config);
  *this = Writer(std::move(map), stream, counts, config);
}

// Expects the model's full layer counts and compares no config.json; a map with fewer layers fails
// on the first missing name.
Writer::Writer(WeightMap weights, Context stream) : Writer(std::move(weights), stream, LayerCounts{}) {}

Writer::Writer(WeightMap weights, Context stream, LayerCounts layers, const std::optional<std::string>& config)
    : stream(stream) {
  // At least one layer of each kind is required because layer 0 of both stacks is read below to
  // fix the sizes that the other layers are held to.
  if (layers.encoder < 1 || layers.encoder > model::encoder_layers || layers.decoder < 1 ||
      layers.decoder > model::decoder_layers)
    fail(fmt::format("bad layer counts {} and {}", layers.encoder, layers.decoder));
  // Picking a tensor does not take it out of the map, which must stay complete to the end: measure
  // and make_resident still read it.
  const WeightMap& m = weights;
  const std::string at = "audio_tower.";

  // Lookups, in the order a missing name is reported.
  conv2d1_weight = get(m, at + "conv2d1.weight");
  conv2d1_bias = get(m, at + "conv2d1.bias");
  conv2d2_weight = get(m, at + "conv2d2.weight");
  conv2d2_bias = get(m, at + "conv2d2.bias");
  conv2d3_weight = get(m, at + "conv2d3.weight");
  conv2d3_bias = get(m, at + "conv2d3.bias");
  conv_out_weight = get(m, at + "conv_out.weight");
  encoder_layers.resize(static_cast<size_t>(layers.encoder));
  for (int32_t i = 0; i < layers.encoder; ++i) {
    EncoderLayer& l = encoder_layers[static_cast<size_t>(i)];
    const std::string p = enc(i);
    l.q_proj = encoder_weight(m, p + "self_attn.q_proj", stream);
    l.q_proj_bias = get(m, p + "self_attn.q_proj.bias");
    l.k_proj = encoder_weight(m, p + "self_attn.k_proj", stream);
    l.k_proj_bias = get(m, p + "self_attn.k_proj.bias");
    l.v_proj = encoder_weight(m, p + "self_attn.v_proj", stream);
    l.v_proj_bias = get(m, p + "self_attn.v_proj.bias");
    l.out_proj = encoder_weight(m, p + "self_attn.out_proj", stream);
    l.out_proj_bias = get(m, p + "self_attn.out_proj.bias");
    l.self_attn_layer_norm_weight = get(m, p + "self_attn_layer_norm.weight");
    l.self_attn_layer_norm_bias = get(m, p + "self_attn_layer_norm.bias");
    l.fc1 = encoder_weight(m, p + "fc1", stream);
    l.fc1_bias = get(m, p + "fc1.bias");
    l.fc2 = encoder_weight(m, p + "fc2", stream);
    l.fc2_bias = get(m, p + "fc2.bias");
    l.final_layer_norm_weight = get(m, p + "final_layer_norm.weight");
    l.final_layer_norm_bias = get(m, p + "final_layer_norm.bias");
  }
  ln_post_weight = get(m, at + "ln_post.weight");
  ln_post_bias = get(m, at + "ln_post.bias");
  proj1_weight = get(m, at + "proj1.weight");
  proj1_bias = get(m, at + "proj1.bias");
  proj2_weight = get(m, at + "proj2.weight");
  proj2_bias = get(m, at + "proj2.bias");
  // The embedding and the decoder's projections go through qweight, so a plain matrix under one of
  // these names fails the load, unlike in the encoder.
  embed_tokens = qweight(m, "model.embed_tokens");
  decoder_layers.resize(static_cast<size_t>(layers.decoder));
  for (int32_t i = 0; i < layers.decoder; ++i) {
    DecoderLayer& l = decoder_layers[static_cast<size_t>(i)];
    const std::string p = dec(i);
    for (size_t k = 0; k < projections; ++k) l.proj[k] = qweight(m, p + kProjectionNames[k]);
    l.q_norm_weight = get(m, p + "self_attn.q_norm.weight");
    l.k_norm_weight = get(m, p + "self_attn.k_norm.weight");
    l.input_layernorm_weight = get(m, p + "input_layernorm.weight");
    l.post_attention_layernorm_weight = get(m, p + "post_attention_layernorm.weight");
    for (size_t k = 0; k < projections; ++k) l.share[k] = share(m, p + kProjectionNames[k]);
  }
  norm_weight = get(m, "model.norm.weight");

  // Shapes, against what the computations use. The first convolution fixes the stem's
  // channels, conv_out the encoder width, fc1 the feed-forward width, the embedding the
  // decoder's hidden width and the first layer's norms its head width.
  expect(conv2d1_weight, at + "conv2d1.weight", {-1, 3, 3, 1});
  // Read only after the check above has shown that the weight has four axes.
  const int64_t channels = conv2d1_weight.shape(0);
  expect(conv2d1_bias, at + "conv2d1.bias", {channels});
  expect(conv2d2_weight, at + "conv2d2.weight", {channels, 3, 3, channels});
  expect(conv2d2_bias, at + "conv2d2.bias", {channels});
  expect(conv2d3_weight, at + "conv2d3.weight", {channels, 3, 3, channels});
  expect(conv2d3_bias, at + "conv2d3.bias", {channels});
  // The stem halves the mel axis three times, 128 to 64 to 32 to 16, and conv_out takes the
  // channels of all 16 remaining rows as one vector. With 480 channels that is 7680 inputs.
  const int64_t stem_in = channels * halved(halved(halved(kMelBins)));
  expect(conv_out_weight, at + "conv_out.weight", {-1, stem_in});
  const int64_t width = conv_out_weight.shape(0);
  // The attention splits the width into heads of 64, so a width of 1024 makes 16 heads and a
  // remainder would leave a partial one.
  if (width % kHeadWidth)
    fail(fmt::format("{}conv_out.weight has shape {}, expected a width that is a multiple of {}", at,
                     tensor::shape_text(conv_out_weight.shape()), kHeadWidth));
  const int64_t ffn = logical_shape(encoder_layers[0].fc1)[0];
  for (int32_t i = 0; i < layers.encoder; ++i) {
    const EncoderLayer& l = encoder_layers[static_cast<size_t>(i)];
    const std::string p = enc(i);
    expect(l.q_proj, p + "self_attn.q_proj", {width, width});
    expect(l.q_proj_bias, p + "self_attn.q_proj.bias", {width});
    expect(l.k_proj, p + "self_attn.k_proj", {width, width});
    expect(l.k_proj_bias, p + "self_attn.k_proj.bias", {width});
    expect(l.v_proj, p + "self_attn.v_proj", {width, width});
    expect(l.v_proj_bias, p + "self_attn.v_proj.bias", {width});
    expect(l.out_proj, p + "self_attn.out_proj", {width, width});
    expect(l.out_proj_bias, p + "self_attn.out_proj.bias", {width});
    expect(l.self_attn_layer_norm_weight, p + "self_attn_layer_norm.weight", {width});
    expect(l.self_attn_layer_norm_bias, p + "self_attn_layer_norm.bias", {width});
    // Layer 0 defines the feed-forward width, so its own row count only has to be positive; later
    // layers must repeat it. The bias and fc2 below tie the width down from the other side.
    expect(l.fc1, p + "fc1", {i == 0 ? -1 : ffn, width});
    expect(l.fc1_bias, p + "fc1.bias", {ffn});
    expect(l.fc2, p + "fc2", {width, ffn});
    expect(l.fc2_bias, p + "fc2.bias", {width});
    expect(l.final_layer_norm_weight, p + "final_layer_norm.weight", {width});
    expect(l.final_layer_norm_bias, p + "final_layer_norm.bias", {width});
  }
  const int64_t hidden = embed_tokens.scales.shape(1) * embed_tokens.group_size;
  expect(ln_post_weight, at + "ln_post.weight", {width});
  expect(ln_post_bias, at + "ln_post.bias", {width});
  expect(proj1_weight, at + "proj1.weight", {width, width});
  expect(proj1_bias, at + "proj1.bias", {width});
  // The last projection goes from the encoder's width to the decoder's hidden width, so that audio
  // rows have the width of token embeddings.
  expect(proj2_weight, at + "proj2.weight", {hidden, width});
  expect(proj2_bias, at + "proj2.bias", {hidden});

  const std::string first = dec(0);
  expect(decoder_layers[0].q_norm_weight, first + "self_attn.q_norm.weight", {-1});
  const int64_t head = decoder_layers[0].q_norm_weight.shape(0);
  // Rotary positions turn the dimensions of a head in pairs, so an odd width would leave one over.
  if (head % 2)
    fail(fmt::format("{}self_attn.q_norm.weight has shape {}, expected an even head width", first,
                     tensor::shape_text(decoder_layers[0].q_norm_weight.shape())));
  const Shape q0{decoder_layers[0].proj[q_proj].weight.shape(0), hidden};
  const Shape k0{decoder_layers[0].proj[k_proj].weight.shape(0), hidden};
  const int64_t inter = decoder_layers[0].proj[gate_proj].weight.shape(0);
  // With heads of 128, outputs of 2048 and 1024 make 16 query and 8 key heads, and 16 % 8 is 0.
  // The order of the tests matters: once k0[0] is known to be a whole multiple of the head width,
  // and at least 1 from qweight, the last remainder cannot divide by zero.
  if (q0[0] % head || k0[0] % head || (q0[0] / head) % (k0[0] / head))
    fail(fmt::format("{}self_attn.q_proj and k_proj give {} and {} outputs, expected whole heads of {} with the "
                     "query heads a multiple of the key heads",
                     first, q0[0], k0[0], head));
  for (int32_t i = 0; i < layers.decoder; ++i) {
    const DecoderLayer& l = decoder_layers[static_cast<size_t>(i)];
    const std::string p = dec(i);
    // In the order of Projection. Values have the size of keys, o_proj takes the joined query
    // heads back to the hidden width, and down_proj reverses the two projections before it. Layer
    // 0 supplied the sizes, so this holds all layers to one geometry, and measure can read them
    // from layer 0 alone.
    const Shape want[projections] = {q0, k0, k0, {hidden, q0[0]}, {inter, hidden}, {inter, hidden}, {hidden, inter}};
    for (size_t k = 0; k < projections; ++k) {
      expect(l.proj[k], p + kProjectionNames[k], want[k]);
      // The factors are held to the same (out, in) as the merged projection they belong to.
      expect_share(l.share[k], p + kProjectionNames[k], want[k]);
    }
    expect(l.q_norm_weight, p + "self_attn.q_norm.weight", {head});
    expect(l.k_norm_weight, p + "self_attn.k_norm.weight", {head});
    expect(l.input_layernorm_weight, p + "input_layernorm.weight", {hidden});
    expect(l.post_attention_layernorm_weight, p + "post_attention_layernorm.weight", {hidden});
  }
  expect(norm_weight, "model.norm.weight", {hidden});
  // Before the weights are read in, against the sizes just checked.
  if (config) check_config(*config, measure(weights, layers));

  // Computed, not read from the file. The width is a positive multiple of 64 by now, which meets
  // the size rules of sinusoids.
  positions = sinusoids(kPositions, width);
  // The tiles first: the arrays they replace are read once, by the repacking.
  prepare_products();
  // Collects the addresses of the stored arrays that tiles or integer codes have replaced. If
  // prepare_products made none, the set stays empty and make_resident reads in the whole map.
  std::set<const void*> tiled;
  for (const QWeight* w : {&embed_tokens}) if (w->tiles) tiled.insert({w->weight.raw(), w->scales.raw(), w->biases.raw()});
  for (const DecoderLayer& l : decoder_layers)
    for (const QWeight& w : l.proj)
      if (w.tiles) tiled.insert({w.weight.raw(), w.scales.raw(), w.biases.raw()});
  // Only the plain weight is listed, since the codes stand in for that array alone; entries whose
  // codes were not made stay out, so their weights are still read in.
  for (const auto& [plain, codes] : coded_matrices())
    if (*codes) tiled.insert(plain->raw());
  make_resident(weights, tiled);
}

}  // namespace qf
