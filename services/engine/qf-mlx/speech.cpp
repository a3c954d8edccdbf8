// Loading a speech encoder: the config scanner, the weights by exact name, their checks and
// their conversion (matrices to f16, everything else to f32; the products' weights to bf16 when
// the fast bf16 products are in use, to 16-bit integer codes when the integer ones are).
#include "qf-mlx/speech.hpp"

#include <charconv>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "qf-mlx/common.hpp"
#include "tensor/gemm.hpp"
#include "tensor/nn.hpp"
#include "tensor/ops.hpp"
#include "tensor/safetensors.hpp"

namespace qf {

namespace {

using tensor::Dtype;
using tensor::Shape;

// A config.json is a few kilobytes; anything far larger is not one.
constexpr std::streamoff kMaxConfigBytes = std::streamoff{1} << 20;

// Returns the offset just past the closing quote, so callers can search onward from there for the
// colon or the bracket. The quotes are part of the search text, which keeps a key from matching
// inside a longer one that merely ends with it.
size_t find_key(std::string_view config, std::string_view key) {
  const std::string quoted = fmt::format("\"{}\"", key);
  const size_t at = config.find(quoted);
  if (at == std::string_view::npos) fail(fmt::format("config has no {}", key));
  return at + quoted.size();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal integer after optional white space and sign; parsing stops at the first
// character that is not a digit.
int32_t parse_integer(std::string_view text, std::string_view key) {
  // std::from_chars accepts neither leading white space nor a plus sign, so both are stepped over
  // here. A minus sign is left for it to read.
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  int32_t value = 0;
  const char* begin = text.data() + i;
  // Whatever follows the digits is ignored, so " 512,\n" gives 512. Text with no digits at all
  // leaves end at begin and is refused below.
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) fail(fmt::format("config value of {} is out of range", key));
  if (ec != std::errc() || end == begin) fail(fmt::format("config value of {} is not an integer", key));
  return value;
}

std::string read_config(const std::string& folder) {
  std::ifstream in(folder + "/config.json", std::ios::binary);
  if (!in) fail(fmt::format("no config.json in {}", folder));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 on failure, which must be caught before the size is turned into an unsigned
  // length.
  if (size < 0) fail(fmt::format("no config.json in {}", folder));
  if (size > kMaxConfigBytes) fail(fmt::format("config.json in {} is larger than 1 MiB", folder));
  std::string text(static_cast<size_t>(size), '\0');
  in.seekg(0);
  in.read(text.data(), size);
  // A read that comes up short sets the stream's fail bit, so a partly filled text is never
  // scanned.
  if (!in) fail(fmt::format("no config.json in {}", folder));
  return text;
}

std::string shape_of(const Tensor& t) { return tensor::shape_text(t.shape()); }

// The tensor of `name` with exactly `shape`.
const Tensor& shaped(const SpeechTensors& tensors, const std::string& name, const Shape& shape) {
  const Tensor& t = get(tensors, name);
  // The comparison covers the rank as well as the extents, so code further on can index the axes
  // without checking again.
  if (t.shape() != shape)
    fail(fmt::format("weight {} has shape {}, expected {}", name, shape_of(t), tensor::shape_text(shape)));
  return t;
}

std::optional<Tensor> optional(const SpeechTensors& tensors, const std::string& name) {
  const auto it = tensors.find(name);
  if (it == tensors.end()) return std::nullopt;
  return it->second;
}

// Held weights own their memory (the file's mapping goes when loading ends): matrices as f16,
// everything else as f32.
Tensor held(const Tensor& t) {
  // The rank alone decides the type: vectors, 3-D kernels and the 4-D gate constant all become
  // f32, and only 2-D tensors become f16.
  const Dtype target = t.ndim() == 2 ? Dtype::f16 : Dtype::f32;
  if (t.dtype() != target) return tensor::astype(t, target);
  // The copy is needed even when the type already matches, since the result would otherwise still
  // point into the mapped file.
  return tensor::copy(t);
}

// The weights of the products (matrices, and convolution kernels as (out, kernel, in)): rounded
// once to bf16 when the bf16 products are in use as the model loads, or coded to 16-bit integers
// (row by row, `groups` groups of rows) when the integer ones are, so that the runs read them as
// they are; otherwise held as usual.
Speech::Weight product_weight(const Tensor& t, int64_t groups = 1) {
  // The tensor stays empty on this path. The run tells the two forms apart by whether codes holds
  // a value, so the form chosen at load time stays with the weight.
  if (tensor::int16_products()) return {Tensor(), tensor::code_weights(t, groups)};
  return {tensor::bf16_products() ? tensor::astype(t, Dtype::bf16) : held(t), std::nullopt};
}

Tensor matrix(const SpeechTensors& tensors, const std::string& name, int64_t rows, int64_t cols) {
  return held(shaped(tensors, name, {rows, cols}));
}

Speech::Weight product_matrix(const SpeechTensors& tensors, const std::string& name, int64_t rows, int64_t cols) {
  return product_weight(shaped(tensors, name, {rows, cols}));
}

Tensor vector(const SpeechTensors& tensors, const std::string& name, int64_t n) {
  return held(shaped(tensors, name, {n}));
}

// A norm's weight and bias of n channels: both or neither.
std::pair<std::optional<Tensor>, std::optional<Tensor>> norm_pair(const SpeechTensors& tensors, const std::string& prefix,
                                                                  int64_t n) {
  // One name present without the other is an error: the vector call for the absent one throws
  // "missing weight". A stored norm weight therefore guarantees a stored bias, which the feature
  // extractor relies on when it dereferences both.
  const bool weight = tensors.contains(prefix + "weight"), bias = tensors.contains(prefix + "bias");
  if (!weight && !bias) return {};
  return {vector(tensors, prefix + "weight", n), vector(tensors, prefix + "bias", n)};
}

// Must run before the weights are loaded, because the expected shapes divide by heads and
// pos_groups, and frames later divides by the strides.
void check_config(const Speech& s) {
  auto bad = [](std::string_view what) { fail(fmt::format("bad config: {}", what)); };
  // Extra strides are accepted. The loops over the convolutions go by the number of kernels and
  // never reach them.
  if (s.strides.size() < s.kernels.size()) bad("conv_stride has fewer entries than conv_kernel");
  for (size_t i = 0; i < s.kernels.size(); ++i)
    if (s.kernels[i] < 1 || s.strides[i] < 1) bad("conv_kernel and conv_stride must be positive");
  if (s.hidden < 1) bad("hidden_size must be positive");
  if (s.heads < 1 || s.hidden % s.heads != 0) bad("num_attention_heads must be positive and divide hidden_size");
  if (s.pos_kernel < 1) bad("num_conv_pos_embeddings must be positive");
  if (s.pos_groups < 1 || s.hidden % s.pos_groups != 0)
    bad("num_conv_pos_embedding_groups must be positive and divide hidden_size");
  if (s.kind == 0 && s.vocab < 1) bad("vocab_size must be positive");
  if (s.kind == 1) {
    // These two limits match the ones Speech::bucket enforces. With 320 buckets the distance must
    // be above 80; at 80 the logarithm it divides by would be zero.
    if (s.buckets < 4) bad("num_buckets must be at least 4");
    if (s.max_distance <= s.buckets / 4) bad("max_bucket_distance must be above num_buckets / 4");
  }
}

}  // namespace

bool has_key(std::string_view config, std::string_view key) {
  return config.find(fmt::format("\"{}\"", key)) != std::string_view::npos;
}

int32_t integer(std::string_view config, std::string_view key) {
  const size_t from = find_key(config, key);
  // The search starts after the key, so in "hidden_size": 1024, the text passed on is " 1024," and
  // the result is 1024.
  const size_t colon = config.find(':', from);
  if (colon == std::string_view::npos) fail(fmt::format("config value of {} is not an integer", key));
  return parse_integer(config.substr(colon + 1), key);
}

std::vector<int32_t> ints(std::string_view config, std::string_view key) {
  const size_t from = find_key(config, key);
  const size_t open = config.find('[', from);
  // A missing "[" is carried over as npos, so the single test below covers both brackets.
  const size_t close = open == std::string_view::npos ? open : config.find(']', open);
  if (close == std::string_view::npos) fail(fmt::format("config value of {} is not a list of integers", key));
  const std::string_view inner = config.substr(open + 1, close - open - 1);
  std::vector<int32_t> out;
  // Without this an empty list would reach parse_integer as one empty piece and fail.
  if (inner.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t comma = inner.find(',', start);
    // For "10, 3, 3" the pieces are "10", " 3" and " 3"; the last one has no comma and takes the
    // rest of the text. An empty piece, such as the one after a trailing comma, is refused as not
    // an integer.
    out.push_back(parse_integer(inner.substr(start, comma == std::string_view::npos ? comma : comma - start), key));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

const Tensor& get(const SpeechTensors& tensors, const std::string& name) {
  const auto it = tensors.find(name);
  if (it == tensors.end()) fail("missing weight " + name);
  return it->second;
}

// Works in a fixed order: read the config, check it, then load and convert the weights from input
// to output, each stage giving the next its expected width. Any kind other than 0 is stored as 1.
// A failure at any step throws out of the constructor, and the members built so far are released.
Speech::Speech(int32_t kind_, const std::string& folder, int32_t layer_, Context stream_)
    : stream(stream_), kind(kind_ == 0 ? 0 : 1), layer(layer_) {
  const std::string config = read_config(folder);
  kernels = ints(config, "conv_kernel");
  strides = ints(config, "conv_stride");
  hidden = integer(config, "hidden_size");
  heads = integer(config, "num_attention_heads");
  const int32_t layer_count = integer(config, "num_hidden_layers");
  pos_kernel = integer(config, "num_conv_pos_embeddings");
  pos_groups = integer(config, "num_conv_pos_embedding_groups");
  if (kind == 1) {
    buckets = integer(config, "num_buckets");
    // An absent key keeps the member's default of 800.
    if (has_key(config, "max_bucket_distance")) max_distance = integer(config, "max_bucket_distance");
  } else {
    vocab = integer(config, "vocab_size");
  }
  if (layer_count < 0) fail("bad config: num_hidden_layers must not be negative");
  if (kind == 1) {
    if (layer < 0 || layer > layer_count) fail("no such layer");
    // The first layer holds the relative-position table every later layer reads.
    if (layer == 0) fail("layer 0 is not supported: the states before the first layer have no position bias");
  }
  check_config(*this);

  // The loader reports failure through its return value, which is turned into an exception here.
  // The tensors in w are used only while file is in scope; what the model keeps is converted or
  // copied out of them.
  auto file = tensor::load_safetensors(folder + "/model.safetensors");
  if (!file) fail(file.error().message());
  const SpeechTensors& w = file->tensors;
  // Kind 0 stores its encoder under a prefix, but its lm_head weights are named without it.
  const std::string P = kind == 0 ? "wav2vec2." : "";

  // The waveform enters as one channel. After that, each convolution's output count becomes the
  // input count demanded of the next.
  int64_t channels = 1;
  for (size_t i = 0; i < kernels.size(); ++i) {
    const std::string C = fmt::format("{}feature_extractor.conv_layers.{}.", P, i);
    // The number of output channels is not read from the config. It comes from the weight itself,
    // so only the other two axes can be compared with known values.
    const Tensor& cw = get(w, C + "conv.weight");
    if (cw.ndim() != 3 || cw.shape(0) < 1 || cw.shape(1) != channels || cw.shape(2) != kernels[i])
      fail(fmt::format("weight {}conv.weight has shape {}, expected (channels, {}, {})", C, shape_of(cw), channels,
                       kernels[i]));
    const int64_t out = cw.shape(0);
    Conv conv;
    // The bf16 and held kernels transposed as they are; the codes made from the transposed kernel.
    if (tensor::int16_products()) {
      // Coding works row by row, so the kernel must be in (out, kernel, in) order before it is
      // coded; codes cannot be transposed afterwards as a tensor can.
      conv.weight = product_weight(tensor::transpose(cw, {0, 2, 1}));
    } else {
      conv.weight = product_weight(cw);
      // Makes the transposed order the actual memory layout, so that the run does not have to
      // rearrange the kernel on each call.
      conv.weight.tensor = tensor::contiguous(tensor::transpose(conv.weight.tensor, {0, 2, 1}));
    }
    if (w.contains(C + "conv.bias")) conv.bias = vector(w, C + "conv.bias", out);
    std::tie(conv.norm_weight, conv.norm_bias) = norm_pair(w, C + "layer_norm.", out);
    conv.stride = strides[i];
    convs.push_back(std::move(conv));
    channels = out;
  }

  // channels now holds the last convolution's output count, or 1 if the config lists no
  // convolutions.
  projection_norm_weight = vector(w, P + "feature_projection.layer_norm.weight", channels);
  projection_norm_bias = vector(w, P + "feature_projection.layer_norm.bias", channels);
  projection_weight = product_matrix(w, P + "feature_projection.projection.weight", hidden, channels);
  projection_bias = vector(w, P + "feature_projection.projection.bias", hidden);

  const std::string Q = P + "encoder.pos_conv_embed.conv.";
  std::optional<Tensor> g = optional(w, Q + "weight_g"), v = optional(w, Q + "weight_v");
  // The same pair can be stored under either of two naming schemes. Both names are looked up again
  // together, so a magnitude from one scheme is never combined with a direction from the other.
  if (!g) {
    g = optional(w, Q + "parametrizations.weight.original0");
    v = optional(w, Q + "parametrizations.weight.original1");
  }
  if (!g || !v) fail("no positional conv weights");
  // With hidden 1024, 16 groups and a kernel of 128, the direction is (1024, 64, 128) and the
  // magnitude (1, 1, 128): one magnitude per kernel position, not per output channel.
  const Shape v_shape{hidden, hidden / pos_groups, pos_kernel}, g_shape{1, 1, pos_kernel};
  if (v->shape() != v_shape)
    fail(fmt::format("positional conv direction has shape {}, expected {}", shape_of(*v), tensor::shape_text(v_shape)));
  if (g->shape() != g_shape)
    fail(fmt::format("positional conv magnitude has shape {}, expected {}", shape_of(*g), tensor::shape_text(g_shape)));
  {
    const Tensor vf = tensor::astype(*v, Dtype::f32), gf = tensor::astype(*g, Dtype::f32);
    // Sums over the output and input axes and keeps them as size 1, giving (1, 1, kernel), which
    // broadcasts against the direction. The kernel is then g · v / |v|, worked out once here so
    // the run can treat it as an ordinary convolution weight.
    const Tensor norm = tensor::sqrt(tensor::sum(tensor::square(vf), {0, 1}, true));
    const Tensor normalised =
        tensor::contiguous(tensor::transpose(tensor::divide(tensor::multiply(gf, vf), norm), {0, 2, 1}));
    // The group count goes into the codes at this point, because the coded convolution is not told
    // it at run time. On the other path, normalised is already a newly computed f32 tensor and
    // needs no further copy.
    if (tensor::int16_products()) pos_weight = product_weight(normalised, pos_groups);
    else pos_weight.tensor = tensor::bf16_products() ? tensor::astype(normalised, Dtype::bf16) : normalised;
  }
  pos_bias = vector(w, Q + "bias", hidden);

  encoder_norm_weight = vector(w, P + "encoder.layer_norm.weight", hidden);
  encoder_norm_bias = vector(w, P + "encoder.layer_norm.bias", hidden);

  // Kind 1 loads just the layers it will run. Asking for layer 6 of 24 reads layers 0 to 5, and
  // the weights of the later ones are neither looked up nor checked.
  const int32_t count = kind == 0 ? layer_count : layer;
  const int64_t head_width = hidden / heads;
  for (int32_t i = 0; i < count; ++i) {
    const std::string L = fmt::format("{}encoder.layers.{}.", P, i), A = L + "attention.";
    Layer l;
    l.q_weight = product_matrix(w, A + "q_proj.weight", hidden, hidden);
    l.q_bias = vector(w, A + "q_proj.bias", hidden);
    l.k_weight = product_matrix(w, A + "k_proj.weight", hidden, hidden);
    l.k_bias = vector(w, A + "k_proj.bias", hidden);
    l.v_weight = product_matrix(w, A + "v_proj.weight", hidden, hidden);
    l.v_bias = vector(w, A + "v_proj.bias", hidden);
    l.out_weight = product_matrix(w, A + "out_proj.weight", hidden, hidden);
    l.out_bias = vector(w, A + "out_proj.bias", hidden);
    l.attention_norm_weight = vector(w, L + "layer_norm.weight", hidden);
    l.attention_norm_bias = vector(w, L + "layer_norm.bias", hidden);
    const std::string F = L + "feed_forward.";
    // The feed-forward width is likewise taken from the weight, then required of its bias and of
    // the output matrix.
    const Tensor& inter = get(w, F + "intermediate_dense.weight");
    if (inter.ndim() != 2 || inter.shape(0) < 1 || inter.shape(1) != hidden)
      fail(fmt::format("weight {}intermediate_dense.weight has shape {}, expected (features, {})", F, shape_of(inter),
                       hidden));
    const int64_t features = inter.shape(0);
    l.intermediate_weight = product_weight(inter);
    l.intermediate_bias = vector(w, F + "intermediate_dense.bias", features);
    l.output_weight = product_matrix(w, F + "output_dense.weight", hidden, features);
    l.output_bias = vector(w, F + "output_dense.bias", hidden);
    l.final_norm_weight = vector(w, L + "final_layer_norm.weight", hidden);
    l.final_norm_bias = vector(w, L + "final_layer_norm.bias", hidden);
    if (kind == 1) {
      // Eight outputs per head and frame, which attention splits into two sets of four. The
      // projection's input is one head's width, so all heads share it.
      l.gate_weight = product_matrix(w, A + "gru_rel_pos_linear.weight", 8, head_width);
      l.gate_bias = vector(w, A + "gru_rel_pos_linear.bias", 8);
      l.gate_const = held(shaped(w, A + "gru_rel_pos_const", {1, heads, 1, 1}));
      // Only the first layer's table is read. It is kept on the model, and relative_offsets turns
      // it into the bias that all the layers share.
      if (i == 0) rel_table = matrix(w, A + "rel_attn_embed.weight", buckets, heads);
    }
    layers.push_back(std::move(l));
  }

  if (kind == 0) {
    head_weight = product_matrix(w, "lm_head.weight", vocab, hidden);
    head_bias = vector(w, "lm_head.bias", vocab);
  }
}

int32_t Speech::width() const { return kind == 0 ? vocab : hidden; }

// Follows the length through the unpadded convolutions. For 16000 samples, a kernel of 10 with
// stride 5 gives (16000 - 10) / 5 + 1 = 3199, and a kernel of 3 with stride 2 then gives 1599. The
// length never grows, so the result fits in 32 bits.
int32_t Speech::frames(size_t samples) const {
  if (samples > kMaxSamples) return 0;
  auto n = static_cast<int64_t>(samples);
  for (size_t i = 0; i < kernels.size(); ++i) {
    // Needed because integer division rounds towards zero: one sample short of a kernel with
    // stride 5 would give -1 / 5 + 1 = 1 frame instead of none.
    if (n < kernels[i]) return 0;
    n = (n - kernels[i]) / strides[i] + 1;
  }
  return static_cast<int32_t>(n);
}

}  // namespace qf
