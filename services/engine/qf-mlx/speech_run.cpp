// Running a speech encoder: the convolutional feature extractor, the positional convolution,
// pre-LN (wav2vec2) or post-LN (WavLM) transformer layers, WavLM's gated relative-position
// bias and the CTC head. Arithmetic is f32 apart from the products, which follow tensor::linear
// and the convolutions (bf16 in the fast products mode where the model holds bf16 weights, 16-bit
// integer codes where it holds coded ones).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "qf-mlx/speech.hpp"
#include "tensor/gemm.hpp"
#include "tensor/memory.hpp"
#include "tensor/nn.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"

namespace qf {

namespace {

using tensor::Dtype;
using tensor::Shape;
using tensor::TensorError;

// Shared by layer_norm and channel_norm, so both kinds of normalisation use the same epsilon.
constexpr float kEps = 1e-5f;

// Picks the product by the form the weight was given at load time, not by the mode in force now.
Tensor dense(const Tensor& x, const Speech::Weight& w, const Tensor& bias) {
  return w.codes ? tensor::linear(x, *w.codes, bias) : tensor::linear(x, w.tensor, bias);
}

Tensor convolution(const Tensor& x, const Speech::Weight& w, int64_t kernel, int stride, int padding, int groups,
                   const std::optional<Tensor>& bias) {
  // The coded form needs the kernel length, since its rows are flat runs of kernel · in values. It
  // takes no group count, because the groups were fixed when the codes were made.
  if (w.codes) return tensor::conv1d(x, *w.codes, kernel, stride, padding, bias);
  return tensor::conv1d(x, w.tensor, stride, padding, 1, groups, bias);
}

// Scratch floats from the buffer cache.
struct Floats {
  // At least one float is requested, so an empty size still yields a real allocation.
  explicit Floats(size_t n) : storage(tensor::allocate(std::max<size_t>(n, 1) * sizeof(float))) {}
  float* data() const { return reinterpret_cast<float*>(storage->data()); }
  // Shared ownership lets a Tensor wrap this storage without copying it, as attend does with its
  // scores.
  std::shared_ptr<tensor::Storage> storage;
};

// Normalises every channel over time (WavLM's first convolution), x (1, L, C): the mean and
// the variance of each channel (without correction, accumulated in double), then
// (x - mean) / sqrt(var + 1e-5) · weight + bias.
Tensor channel_norm(const Tensor& x_in, const Tensor& weight, const Tensor& bias) {
  // The loops below index raw memory as t * C + k, which holds only for contiguous f32 data.
  const Tensor x = tensor::contiguous(tensor::astype(x_in, Dtype::f32));
  const Tensor w = tensor::contiguous(tensor::astype(weight, Dtype::f32));
  const Tensor b = tensor::contiguous(tensor::astype(bias, Dtype::f32));
  const int64_t L = x.shape(1), C = x.shape(2);
  if (x.shape(0) != 1 || w.size() != C || b.size() != C)
    throw TensorError(fmt::format("channel_norm: input {} with weight {} and bias {}", x_in.describe(),
                                  weight.describe(), bias.describe()));
  Tensor out = tensor::empty(x.shape(), Dtype::f32);
  // An empty input leaves before the division by L.
  if (L == 0 || C == 0) return out;
  constexpr int64_t kChunk = 512;
  // Rounds up, so 1300 frames make three chunks of 512, 512 and 276.
  const int64_t chunks = (L + kChunk - 1) / kChunk;
  const float* px = x.data<float>();
  // One row of C sums per chunk. Threads work on different chunks and so never write to the same
  // row.
  std::vector<double> part(static_cast<size_t>(chunks * C));
  // Sums over chunks of time, then over the chunks in order.
  auto channel_sums = [&](const std::vector<double>* mean, std::vector<double>& total) {
    tensor::parallel_for(static_cast<size_t>(chunks), 1, [&](size_t cb, size_t ce) {
      for (size_t c = cb; c < ce; ++c) {
        double* acc = part.data() + static_cast<int64_t>(c) * C;
        // The buffer serves both passes, so the sums left by the first must be cleared.
        std::fill(acc, acc + C, 0.0);
        const int64_t t0 = static_cast<int64_t>(c) * kChunk, t1 = std::min(L, t0 + kChunk);
        for (int64_t t = t0; t < t1; ++t) {
          const float* row = px + t * C;
          // Given a mean, the pass adds up squared deviations from it; without one it adds up the
          // values themselves.
          if (mean) {
            for (int64_t k = 0; k < C; ++k) {
              const double d = row[k] - (*mean)[static_cast<size_t>(k)];
              acc[k] += d * d;
            }
          } else {
            for (int64_t k = 0; k < C; ++k) acc[k] += row[k];
          }
        }
      }
    });
    // The chunk size is fixed and the chunks are added serially in order, so the rounding does not
    // depend on how many threads ran.
    total.assign(static_cast<size_t>(C), 0.0);
    for (int64_t c = 0; c < chunks; ++c)
      for (int64_t k = 0; k < C; ++k) total[static_cast<size_t>(k)] += part[static_cast<size_t>(c * C + k)];
    for (double& v : total) v /= static_cast<double>(L);
  };
  std::vector<double> mean, var;
  channel_sums(nullptr, mean);
  // The second pass reads the mean, so the first must have finished.
  channel_sums(&mean, var);
  std::vector<float> centre(static_cast<size_t>(C)), scale(static_cast<size_t>(C));
  const float* pw = w.data<float>();
  const float* pb = b.data<float>();
  for (int64_t k = 0; k < C; ++k) {
    const auto i = static_cast<size_t>(k);
    centre[i] = static_cast<float>(mean[i]);
    // The learned weight is folded into the scale, leaving one multiplication per value in the
    // final loop. A constant channel has variance 0 and is divided by sqrt(1e-5), about 0.0032,
    // rather than by zero.
    scale[i] = static_cast<float>(pw[k] / std::sqrt(var[i] + static_cast<double>(kEps)));
  }
  float* po = out.data<float>();
  const float* pm = centre.data();
  const float* ps = scale.data();
  tensor::parallel_for(static_cast<size_t>(chunks), 1, [&](size_t cb, size_t ce) {
    // A range of chunks is one unbroken stretch of time. Only the end of the last chunk can pass
    // L, hence the min.
    const int64_t t1 = std::min(L, static_cast<int64_t>(ce) * kChunk);
    for (int64_t t = static_cast<int64_t>(cb) * kChunk; t < t1; ++t)
      for (int64_t k = 0; k < C; ++k) po[t * C + k] = (px[t * C + k] - pm[k]) * ps[k] + pb[k];
  });
  return out;
}

Tensor layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias) {
  return tensor::layer_norm(x, weight, bias, kEps);
}

// softmax(scale · q kᵀ + bias) v for every head, in blocks of query rows. q, k and v are
// (T, hidden) row blocks of heads × width; with `gate` (heads, T) and `offsets`
// (heads, 2T - 1) the bias of query i and key j is gate[h][i] · offsets[h][j - i + T - 1].
Tensor attend(const Tensor& q, const Tensor& k, const Tensor& v, int64_t heads, float scale, const float* gate,
              const float* offsets) {
  const int64_t T = q.shape(0), hidden = q.shape(1), D = hidden / heads;
  Tensor out = tensor::empty({T, hidden}, Dtype::f32);
  // Scores are held for 64 query rows at a time, not for all T. At T = 1499 that is 95,936 floats
  // per scratch buffer, against about 2.2 million for one head's full score matrix.
  constexpr int64_t kBlock = 64;
  const int64_t blocks = (T + kBlock - 1) / kBlock;
  const float* pq = q.data<float>();
  const float* pk = k.data<float>();
  const float* pv = v.data<float>();
  float* po = out.data<float>();
  const auto ld = static_cast<size_t>(hidden);
  tensor::parallel_for(static_cast<size_t>(heads * blocks), 1, [&](size_t ub, size_t ue) {
    // Allocated once per range of work and overwritten by each unit in it, so ranges running in
    // parallel do not share scores.
    const Floats scores(static_cast<size_t>(kBlock * T));
    float* s = scores.data();
    for (size_t u = ub; u < ue; ++u) {
      // Units are numbered head by head. With T = 100 there are two blocks per head, so unit 3 is
      // head 1 starting at query 64, with 36 rows.
      const int64_t h = static_cast<int64_t>(u) / blocks, i0 = (static_cast<int64_t>(u) % blocks) * kBlock;
      const int64_t rows = std::min(kBlock, T - i0);
      // A head is a band of D columns inside rows of hidden values. Starting at h * D and stepping
      // by hidden reads it in place, without splitting q and k into separate tensors.
      tensor::sgemm_serial(false, true, static_cast<size_t>(rows), static_cast<size_t>(T), static_cast<size_t>(D), scale,
                           pq + i0 * hidden + h * D, ld, pk + h * D, ld, 0.0f, s, static_cast<size_t>(T));
      // A null gate skips the loop altogether and leaves plain scaled dot-product scores. The bias
      // has to be added before the softmax.
      for (int64_t r = 0; gate && r < rows; ++r) {
        float* row = s + r * T;
        const int64_t i = i0 + r;
        const float g = gate[h * T + i];
        // Moving the start of the row lines the offsets up with the keys. With T = 4 and i = 1 it
        // begins at column 2, which holds offset -1, the right one for key 0.
        const float* b = offsets + h * (2 * T - 1) + (T - 1 - i);  // b[j] is the bias of key j
        for (int64_t j = 0; j < T; ++j) row[j] += g * b[j];
      }
      const Tensor weights = tensor::softmax(Tensor(scores.storage, 0, Dtype::f32, {rows, T}), -1);
      // Writes this head's columns of this block's rows. No other unit touches them, so the output
      // needs no locking, and the heads end up side by side as the output projection expects.
      tensor::sgemm_serial(false, false, static_cast<size_t>(rows), static_cast<size_t>(D), static_cast<size_t>(T), 1.0f,
                           weights.data<float>(), static_cast<size_t>(T), pv + h * D, ld, 0.0f,
                           po + i0 * hidden + h * D, ld);
    }
  });
  return out;
}

}  // namespace

// Splits the buckets by direction, then gives near distances one bucket each and spaces far ones
// logarithmically. With 320 buckets and a maximum distance of 800, offsets -5 and 5 give 5 and
// 165. A distance of 200 gives 80 + 80 · ln(2.5) / ln(10), about 111.8, so bucket 111 for -200 and
// 271 for 200.
int32_t Speech::bucket(int64_t d, int32_t buckets, int32_t max_distance) {
  const int32_t exact = buckets / 4, half = buckets / 2;
  // Fewer than 4 buckets would make exact zero and a divisor below, and a distance no larger than
  // exact would make the logarithm zero or negative.
  if (exact < 1 || max_distance <= exact)
    throw std::invalid_argument("bucket: needs 4 buckets or more and a distance above a quarter of them");
  const int64_t a = d < 0 ? -d : d;
  int32_t b;
  if (a < exact) {
    b = static_cast<int32_t>(a);
  } else {
    const auto c = static_cast<float>(std::log(static_cast<double>(max_distance) / exact));
    const float large =
        std::log(static_cast<float>(a) / static_cast<float>(exact)) / c * static_cast<float>(half - exact) +
        static_cast<float>(exact);
    // Distances at or beyond the maximum share the last bucket of their half. In the example
    // above, 800 comes to 160 and is held at 159, which keeps it out of the other direction's
    // half.
    b = large >= static_cast<float>(half - 1) ? half - 1 : static_cast<int32_t>(large);
  }
  // Offset 0 falls in the lower half with the negative ones. A positive offset has b of at least
  // 1, so the bucket numbered half itself is never returned.
  return d > 0 ? b + half : b;
}

// The bias depends only on the key index minus the query index, so 2T - 1 values per head describe
// the whole T by T matrix.
Tensor Speech::relative_offsets(int64_t T) const {
  if (!rel_table) throw std::runtime_error("relative_offsets: no relative-position table");
  const Tensor table = tensor::astype(*rel_table, Dtype::f32);  // (buckets, heads)
  const float* pt = table.data<float>();
  const int64_t width = 2 * T - 1;
  // With T = 0 the width is -1, so it is raised to 0 for the allocation, and the loop below does
  // not run.
  Tensor out = tensor::empty({heads, std::max<int64_t>(width, 0)}, Dtype::f32);
  float* po = out.data<float>();
  for (int64_t c = 0; c < width; ++c) {
    // Column 0 is offset -(T - 1), the last query looking at the first key, and column T - 1 is
    // offset 0.
    const int32_t b = bucket(c - (T - 1), buckets, max_distance);
    for (int64_t h = 0; h < heads; ++h) po[h * width + c] = pt[b * heads + h];
  }
  return out;
}

Tensor Speech::relative_bias(int64_t T) const {
  const Tensor offsets = relative_offsets(T);
  const float* pf = offsets.data<float>();
  Tensor out = tensor::empty({heads, T, T}, Dtype::f32);
  float* po = out.data<float>();
  const int64_t width = 2 * T - 1;
  // Spreads the per-offset values over all query and key pairs. With T = 3, query 2 and key 0 read
  // column 0, and query 0 and key 2 read column 4.
  for (int64_t h = 0; h < heads; ++h)
    for (int64_t i = 0; i < T; ++i)
      for (int64_t j = 0; j < T; ++j) po[(h * T + i) * T + j] = pf[h * width + j - i + T - 1];
  return out;
}

Tensor Speech::attention(const Layer& l, const Tensor& x, const std::optional<Tensor>& offsets) const {
  const int64_t T = x.shape(1), H = heads, D = hidden / heads;
  // One over the square root of the head width, so 0.125 for a width of 64.
  const auto scale = static_cast<float>(std::pow(static_cast<double>(D), -0.5));
  // The batch axis is dropped here, which works only for a batch of one.
  const Tensor q = tensor::reshape(dense(x, l.q_weight, l.q_bias), {T, hidden});
  const Tensor k = tensor::reshape(dense(x, l.k_weight, l.k_bias), {T, hidden});
  const Tensor v = tensor::reshape(dense(x, l.v_weight, l.v_bias), {T, hidden});
  std::optional<Tensor> gate;
  if (offsets) {
    if (!l.gate_weight || !l.gate_bias || !l.gate_const)
      throw std::runtime_error("attention: a relative bias needs the layer's gate");
    // The gate reads the layer's input split into heads: (1, H, T, D) -> (1, H, T, 8).
    const Tensor r = tensor::transpose(tensor::reshape(x, {1, T, H, D}), {0, 2, 1, 3});
    const Tensor g = dense(r, *l.gate_weight, *l.gate_bias);
    // The eight outputs become two sets of four, and each set is summed and squashed to one value
    // between 0 and 1, giving (1, H, T, 2).
    const Tensor s = tensor::sigmoid(tensor::sum(tensor::reshape(g, {1, H, T, 2, 4}), {-1}));
    // Slicing keeps the last axis at size 1, so both halves broadcast against the (1, heads, 1, 1)
    // constant.
    const Tensor ga = tensor::slice(s, 3, 0, 1), gb = tensor::slice(s, 3, 1, 2);
    const Tensor gc = tensor::astype(*l.gate_const, Dtype::f32);
    // Computes ga · (gb · gc - 1) + 2; with ga and gb at 0.5 and gc at 1 that is 1.75. The
    // contiguous (1, H, T, 1) result has the same memory order as the (heads, T) array attend
    // indexes.
    gate = tensor::contiguous(tensor::add(tensor::multiply(ga, tensor::subtract(tensor::multiply(gb, gc), 1.0f)), 2.0f));
    // attend reads the offsets through a raw pointer with a row length of 2T - 1, so a different
    // shape would make it read the wrong values or run past the end.
    if (offsets->shape() != Shape{H, 2 * T - 1})
      throw TensorError(fmt::format("attention: offsets {} do not fit {} frames", offsets->describe(), T));
  }
  // Held in a local so that the memory outlives the raw pointer passed to attend.
  const Tensor off = offsets ? tensor::contiguous(tensor::astype(*offsets, Dtype::f32)) : Tensor();
  const Tensor o = attend(q, k, v, H, scale, gate ? gate->data<float>() : nullptr,
                          offsets ? off.data<float>() : nullptr);
  return dense(tensor::reshape(o, {1, T, hidden}), l.out_weight, l.out_bias);
}

// Every activation here and in run is the exact GELU, 0.5 · x · (1 + erf(x · 0.70710677)): the
// array library's gelu.
Tensor Speech::extract(const float* samples, size_t count) const {
  Tensor x = tensor::array(std::span<const float>(samples, count), {1, static_cast<int64_t>(count), 1});
  for (size_t i = 0; i < convs.size(); ++i) {
    const Conv& c = convs[i];
    // No padding is used, which keeps the lengths equal to what frames predicts.
    x = convolution(x, c.weight, kernels[i], c.stride, 0, 1, c.bias);
    // The kinds normalise along different axes: kind 1 each channel over time, kind 0 each frame
    // over its channels.
    if (c.norm_weight) x = kind == 1 ? channel_norm(x, *c.norm_weight, *c.norm_bias) : layer_norm(x, *c.norm_weight, *c.norm_bias);
    x = tensor::gelu(x);
  }
  x = layer_norm(x, projection_norm_weight, projection_norm_bias);
  x = dense(x, projection_weight, projection_bias);
  const int64_t T = x.shape(1);
  // Padding by half the kernel keeps the length for odd kernels. An even one yields an extra
  // frame: a kernel of 128 gives T + 128 - 128 + 1 = T + 1. The slice below drops the last frame
  // so the sum with x fits.
  Tensor c = convolution(x, pos_weight, pos_kernel, 1, pos_kernel / 2, pos_groups, pos_bias);
  if (pos_kernel % 2 == 0) c = tensor::slice(c, 1, 0, T);
  return tensor::add(x, tensor::gelu(c));
}

Tensor Speech::run(const float* samples, size_t count) const {
  // Tested before frames, which also returns 0 for audio that is too long and would lead to the
  // wrong message.
  if (count > kMaxSamples)
    throw std::runtime_error(
        fmt::format("audio too long: {} samples, at most {} (30 s) per call", count, kMaxSamples));
  if (frames(count) < 1) throw std::runtime_error("audio too short");
  Tensor x = extract(samples, count);
  const int64_t T = x.shape(1);
  if (kind == 1) {
    // Kind 1 applies the encoder norm before its layers, whereas kind 0 applies it after them.
    x = layer_norm(x, encoder_norm_weight, encoder_norm_bias);
    // The frame count does not change from layer to layer, so one set of offsets serves the whole
    // run. Each layer scales it with its own gate.
    const std::optional<Tensor> offsets = relative_offsets(T);
    for (const Layer& l : layers) {
      const Tensor a = attention(l, x, offsets);
      // Here the norm follows the residual sum, so the next step sees normalised values. The loop
      // for kind 0 instead normalises only the input of each branch and adds the result to the
      // unnormalised x; swapping the two orders would not suit the trained weights.
      x = layer_norm(tensor::add(x, a), l.attention_norm_weight, l.attention_norm_bias);
      const Tensor h = dense(tensor::gelu(dense(x, l.intermediate_weight, l.intermediate_bias)), l.output_weight, l.output_bias);
      x = layer_norm(tensor::add(x, h), l.final_norm_weight, l.final_norm_bias);
    }
    return tensor::contiguous(tensor::reshape(x, {T, hidden}));
  }
  for (const Layer& l : layers) {
    const Tensor a = attention(l, layer_norm(x, l.attention_norm_weight, l.attention_norm_bias), std::nullopt);
    x = tensor::add(x, a);
    const Tensor h = dense(tensor::gelu(dense(layer_norm(x, l.final_norm_weight, l.final_norm_bias), l.intermediate_weight,
                                              l.intermediate_bias)),
                           l.output_weight, l.output_bias);
    x = tensor::add(x, h);
  }
  x = layer_norm(x, encoder_norm_weight, encoder_norm_bias);
  // Dereferencing the head needs no test, since the constructor either fills both parts for kind 0
  // or throws.
  const Tensor logits = dense(x, *head_weight, *head_bias);
  // Subtracting the log of the summed exponentials gives log-probabilities without forming the
  // exponentials separately, which could overflow. Two equal logits of 0 both become about -0.693.
  // The reduced axis is kept so that the subtraction broadcasts per frame.
  const Tensor out = tensor::subtract(logits, tensor::logsumexp(logits, {-1}, true));
  return tensor::contiguous(tensor::reshape(out, {T, vocab}));
}

}  // namespace qf
