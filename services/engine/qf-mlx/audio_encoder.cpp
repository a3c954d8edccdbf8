// The writer's audio encoder: chunks of 100 mel frames through a convolutional stem, per-chunk
// positions, a transformer whose attention stays inside windows of 8 chunks, and a head that
// brings the rows to the decoder's width.
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "qf-mlx/common.hpp"
#include "qf-mlx/writer.hpp"
#include "tensor/cpu.hpp"
#include "tensor/gemm.hpp"
#include "tensor/nn.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"
#include "tensor/quant.hpp"

namespace qf {
namespace {

using tensor::Dtype;

constexpr int64_t kChunk = model::chunk_frames;
constexpr int64_t kWindowChunks = model::window_chunks;
constexpr int64_t kStemBatch = 16;    // chunks through the stem at a time
constexpr int64_t kHeadWidth = model::encoder_head_width;
constexpr float kEps = 1e-5f;

// x · wᵀ over the packed matrix: x (..., in) gives (..., out) in float32.
Tensor quantized_matmul(const Tensor& x_in, const QWeight& w) {
  const Tensor scales = tensor::contiguous(w.scales), biases = tensor::contiguous(w.biases);
  const Tensor words = tensor::contiguous(w.weight);
  tensor::quant::QMatrix m;
  m.words = words.data<uint32_t>();
  m.scales = scales.raw();
  m.biases = biases.raw();
  m.type = float_type(scales.dtype());
  m.rows = static_cast<size_t>(words.shape(0));
  m.cols = static_cast<size_t>(scales.shape(1) * w.group_size);
  m.bits = w.bits;
  if (x_in.ndim() < 1 || x_in.shape(-1) != static_cast<int64_t>(m.cols))
    throw tensor::TensorError(fmt::format("quantized matmul: input {} does not fit {} inputs", x_in.describe(), m.cols));
  const Tensor x = tensor::contiguous(tensor::astype(x_in, Dtype::f32));
  tensor::Shape shape = x.shape();
  shape.back() = static_cast<int64_t>(m.rows);
  Tensor y = tensor::empty(shape, Dtype::f32);
  const auto rows = static_cast<size_t>(x.size() / x.shape(-1));
  if (auto s = tensor::quant::matmul(x.data<float>(), rows, m, y.data<float>()); !s)
    throw tensor::TensorError(s.error().message());
  return y;
}

// One block of the stem: a 3×3 convolution of stride 2 and padding 1, its bias, GELU; over the
// weight's codes where the fast products take them.
Tensor conv_block(const Tensor& x, const Tensor& w, const std::optional<tensor::Int16Weights>& codes, const Tensor& b) {
  if (codes && tensor::int16_products()) {
    const std::pair<int, int> taps{static_cast<int>(w.shape(1)), static_cast<int>(w.shape(2))};
    return qf::gelu(tensor::conv2d(x, *codes, taps, {2, 2}, {1, 1}, b));
  }
  return qf::gelu(tensor::conv2d(x, w, {2, 2}, {1, 1}, {1, 1}, 1, b));
}

// conv_out over (chunks, rows, features). The bf16 and integer kernels give a row the same bits
// whatever rows it goes with; the f32 product's rounding follows the rows multiplied together, so
// there each chunk's rows go alone, and a chunk's rows never depend on the other chunks of its
// batch.
Tensor stem_out(const Tensor& x, const Tensor& weight, const std::optional<tensor::Int16Weights>& codes) {
  if (codes && tensor::int16_products()) return tensor::linear(x, *codes);
  const Dtype w = weight.dtype();
  if (tensor::bf16_products() && (w == Dtype::bf16 || w == Dtype::f16)) return tensor::linear(x, weight);
  // 16-bit weights widened once for all the chunks.
  const Tensor w32 = w == Dtype::f32 ? weight : tensor::contiguous(tensor::astype(weight, Dtype::f32));
  std::vector<Tensor> chunks;
  for (int64_t c = 0; c < x.shape(0); ++c) chunks.push_back(tensor::linear(tensor::slice(x, 0, c, c + 1), w32));
  return tensor::concatenate(chunks, 0);
}

}  // namespace

Tensor linear(const Tensor& x, const EncoderWeight& w, const Tensor& bias) {
  if (w.quantized) return tensor::add(quantized_matmul(x, *w.quantized), bias);
  if (w.codes && tensor::int16_products()) return tensor::linear(x, *w.codes, bias);
  return tensor::linear(x, *w.plain, bias);
}

Tensor gelu(const Tensor& x) { return tensor::gelu(x); }

uint64_t results_mode() {
  const tensor::Extensions e = tensor::active_extensions();
  return static_cast<uint64_t>(tensor::active_products()) | static_cast<uint64_t>(tensor::active_isa()) << 1 |
         uint64_t{e.vnni} << 3 | uint64_t{e.bf16} << 4 | static_cast<uint64_t>(tensor::threads()) << 8;
}

Tensor Writer::encode(const Tensor& mel) const { return encode(mel, nullptr); }

Tensor Writer::encode(const Tensor& mel, StemMemo& memo) const { return encode(mel, &memo); }

Tensor Writer::encode(const Tensor& mel_in, StemMemo* memo) const {
  if (mel_in.ndim() != 2 || mel_in.shape(0) != 128 || mel_in.shape(1) < 1)
    throw tensor::TensorError(fmt::format("encode: expected a (128, frames) log-mel array, got {}", mel_in.describe()));
  const Tensor mel = tensor::contiguous(tensor::astype(mel_in, Dtype::f32));
  const int64_t bins = mel.shape(0), frames = mel.shape(1);
  if (frames > std::numeric_limits<int32_t>::max()) throw tensor::TensorError("encode: too many frames");

  // Chunks of 100 frames (the last may be shorter), padded with zeros to the longest. They pass
  // the stem in batches (C, bins, Lmax, 1) of a bounded number of chunks, so that long audio
  // never holds the stem's widest activations for all chunks at once. Each chunk's rows depend
  // on its own frames alone, so a whole chunk seen in the last encoding takes its rows again.
  const int64_t chunks = (frames + kChunk - 1) / kChunk;
  const int64_t longest = std::min(frames, kChunk);
  const float* src = mel.data<float>();
  auto chunk_len = [&](int64_t c) { return std::min(kChunk, frames - c * kChunk); };
  std::vector<std::vector<float>> seen(static_cast<size_t>(chunks));  // the whole chunks' frames
  std::vector<Tensor> parts(static_cast<size_t>(chunks));
  std::vector<int64_t> todo;
  {
    std::unique_lock<std::mutex> lock;
    if (memo) {
      lock = std::unique_lock(memo->mutex);
      if (memo->mode != results_mode()) memo->frames.clear(), memo->rows.clear();
    }
    for (int64_t c = 0; c < chunks; ++c) {
      if (chunk_len(c) == kChunk && memo) {
        std::vector<float>& f = seen[static_cast<size_t>(c)];
        f.resize(static_cast<size_t>(bins * kChunk));
        for (int64_t b = 0; b < bins; ++b)
          std::memcpy(f.data() + b * kChunk, src + b * frames + c * kChunk, kChunk * sizeof(float));
        const auto i = static_cast<size_t>(c);
        if (i < memo->frames.size() && memo->frames[i].size() == f.size() &&
            std::memcmp(memo->frames[i].data(), f.data(), f.size() * sizeof(float)) == 0) {
          parts[i] = memo->rows[i];
          continue;
        }
      }
      todo.push_back(c);
    }
  }
  for (size_t t0 = 0; t0 < todo.size(); t0 += kStemBatch) {
    const auto count = static_cast<int64_t>(std::min<size_t>(kStemBatch, todo.size() - t0));
    Tensor batch = tensor::zeros({count, bins, longest, 1}, Dtype::f32);
    float* dst = batch.data<float>();
    for (int64_t c = 0; c < count; ++c) {
      const int64_t start = todo[t0 + static_cast<size_t>(c)] * kChunk, len = chunk_len(start / kChunk);
      for (int64_t b = 0; b < bins; ++b)
        std::memcpy(dst + (c * bins + b) * longest, src + b * frames + start, static_cast<size_t>(len) * sizeof(float));
    }
    Tensor x = conv_block(batch, conv2d1_weight, std::nullopt, conv2d1_bias);
    x = conv_block(x, conv2d2_weight, conv2d2_codes, conv2d2_bias);
    x = conv_block(x, conv2d3_weight, conv2d3_codes, conv2d3_bias);
    // (C, H, W, K) to (C, W, K·H): each row's features channel-major with the mel bin fastest,
    // the order conv_out was trained on.
    const int64_t height = x.shape(1), rows = x.shape(2), channels = x.shape(3);
    x = tensor::reshape(tensor::transpose(x, {0, 2, 3, 1}), {count, rows, channels * height});
    x = stem_out(x, conv_out_weight, conv_out_codes);
    const int64_t width = x.shape(2);
    if (rows > positions.shape(0) || width != positions.shape(1))
      throw tensor::TensorError("encode: the position table does not fit the stem's output");
    // Positions restart in every chunk.
    x = tensor::add(x, tensor::slice(positions, {0, 0}, {rows, width}));
    // The rows the chunk's real frames produce; the rest come from the padding.
    for (int64_t c = 0; c < count; ++c) {
      const int64_t chunk = todo[t0 + static_cast<size_t>(c)], v = (chunk_len(chunk) + 7) / 8;
      parts[static_cast<size_t>(chunk)] =
          tensor::contiguous(tensor::reshape(tensor::slice(x, {c, 0, 0}, {c + 1, v, width}), {v, width}));
    }
  }
  if (memo) {
    const std::lock_guard lock(memo->mutex);
    memo->mode = results_mode();
    memo->reused = static_cast<size_t>(chunks) - todo.size();
    memo->frames = std::move(seen);
    memo->rows = parts;
    for (size_t i = 0; i < parts.size(); ++i)
      if (memo->frames[i].empty()) memo->rows[i] = Tensor();
  }
  int64_t total = 0, widest = 0;
  for (const Tensor& p : parts) {
    total += p.shape(0);
    widest = std::max(widest, p.shape(0));
  }
  const int64_t width = parts.front().shape(1);
  Tensor x = tensor::reshape(tensor::concatenate(parts, 0), {1, total, width});
  parts.clear();

  // Windows of 8 chunks' rows counted from the start, the last one possibly shorter.
  const int64_t span = kWindowChunks * widest;
  std::vector<int64_t> bounds;
  for (int64_t b = 0; b < total; b += span) bounds.push_back(b);
  bounds.push_back(total);
  const tensor::AttentionMask mask = tensor::AttentionMask::windows(std::move(bounds));

  const int64_t heads = width / kHeadWidth;
  auto split_heads = [&](const Tensor& t) {
    return tensor::transpose(tensor::reshape(t, {1, total, heads, kHeadWidth}), {0, 2, 1, 3});
  };
  for (const EncoderLayer& l : encoder_layers) {
    Tensor h = tensor::layer_norm(x, l.self_attn_layer_norm_weight, l.self_attn_layer_norm_bias, kEps);
    const Tensor q = split_heads(linear(h, l.q_proj, l.q_proj_bias));
    const Tensor k = split_heads(linear(h, l.k_proj, l.k_proj_bias));
    const Tensor v = split_heads(linear(h, l.v_proj, l.v_proj_bias));
    // 64^-0.5 = 0.125 scales the queries exactly, inside the score product.
    Tensor o = tensor::sdpa(q, k, v, 0.125f, mask);
    o = tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {1, total, width});
    x = tensor::add(x, linear(o, l.out_proj, l.out_proj_bias));
    h = tensor::layer_norm(x, l.final_layer_norm_weight, l.final_layer_norm_bias, kEps);
    h = qf::gelu(linear(h, l.fc1, l.fc1_bias));
    x = tensor::add(x, linear(h, l.fc2, l.fc2_bias));
  }

  x = tensor::reshape(x, {total, width});
  x = tensor::layer_norm(x, ln_post_weight, ln_post_bias, kEps);
  x = qf::gelu(tensor::linear(x, proj1_weight, proj1_bias));
  return tensor::linear(x, proj2_weight, proj2_bias);
}

}  // namespace qf
