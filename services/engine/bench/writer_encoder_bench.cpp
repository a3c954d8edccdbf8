// The writer's front end and audio encoder on one 8 s window, with a full-size random-weight
// encoder (24 layers, width 1024, FFN 4096, stem channels 480, output 2048): time and GFLOP/s
// at 8 and at 2 threads, against the same run's peak GEMM (4096³), in the default (fast)
// products and beside it in the exact ones. The encoder runs once with bf16 matrices as a built
// file holds them (encoder bits 16) and once quantized to 8 bits; and the 8 s again after the
// first 7 s went through with a stem memo, as a narration's write after 1 s more of audio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "measure.hpp"
#include "qf-mlx/writer.hpp"
#include "tensor/array.hpp"
#include "tensor/quant.hpp"

namespace {

using namespace qf::tensor;
using Clock = std::chrono::steady_clock;

// kOutput is also the hidden width of the stub decoder, so the two halves change together. Widths
// that reach quantized() must stay multiples of 64, its group size.
constexpr int64_t kChannels = 480, kWidth = 1024, kFfn = 4096, kLayers = 24, kOutput = 2048;

// Keeps no state between calls: a value follows from its argument alone, so any element can be
// computed on any thread, in any order.
uint64_t splitmix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Uniform values in [-scale, scale), as bf16 (speed does not depend on them).
Tensor random_bf16(const Shape& shape, double scale, uint64_t seed) {
  const auto n = static_cast<size_t>(shape_size(shape));
  std::vector<float> v(n);
  // Element i depends only on seed and i, so the split among threads does not change the tensor.
  // The shift by 11 keeps 53 bits, which a double holds exactly; scaling by 2^-53 gives [0, 1),
  // then times 2 minus 1 gives [-1, 1). The large seed multiplier keeps the index ranges of
  // different seeds apart.
  parallel_for(n, 1 << 16, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      v[i] = static_cast<float>((static_cast<double>(splitmix(seed * 0x1000000007ull + i) >> 11) * 0x1p-53 * 2 - 1) * scale);
  });
  return array(v, shape, Dtype::bf16);
}

// Fills a weight map under the names the writer loads. One object serves one make(), which moves
// the map out.
class Weights {
 public:
  explicit Weights(int encoder_bits) : bits_(encoder_bits) {}

  qf::WeightMap make() {
    const std::string at = "audio_tower.";
    conv(at + "conv2d1", kChannels, 1);
    conv(at + "conv2d2", kChannels, kChannels);
    conv(at + "conv2d3", kChannels, kChannels);
    // The 16 is what three stride-2 convolutions leave of 128 mel bins: 128, 64, 32, 16. Each row
    // of conv_out therefore takes 480 * 16 = 7680 inputs.
    dense(at + "conv_out.weight", {kWidth, kChannels * 16});
    for (int64_t i = 0; i < kLayers; ++i) {
      const std::string p = at + "layers." + std::to_string(i) + ".";
      for (const char* proj : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.out_proj"})
        matrix(p + proj, kWidth, kWidth);
      norm(p + "self_attn_layer_norm", kWidth);
      matrix(p + "fc1", kFfn, kWidth);
      matrix(p + "fc2", kWidth, kFfn);
      norm(p + "final_layer_norm", kWidth);
    }
    norm(at + "ln_post", kWidth);
    dense(at + "proj1.weight", {kWidth, kWidth});
    bias(at + "proj1.bias", kWidth);
    dense(at + "proj2.weight", {kOutput, kWidth});
    bias(at + "proj2.bias", kOutput);
    // The smallest decoder that loads: one layer, one head of 128, a vocabulary of 64.
    quantized("model.embed_tokens", random_bf16({64, kOutput}, 0.5, next()), 8);
    const std::string p = "model.layers.0.";
    for (const char* proj : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "mlp.gate_proj", "mlp.up_proj"})
      quantized(p + proj, random_bf16({128, kOutput}, 0.02, next()), 4);
    quantized(p + "self_attn.o_proj", random_bf16({kOutput, 128}, 0.02, next()), 4);
    quantized(p + "mlp.down_proj", random_bf16({kOutput, 128}, 0.02, next()), 4);
    for (const char* n : {"self_attn.q_norm.weight", "self_attn.k_norm.weight"}) map_[p + n] = ones({128}, Dtype::bf16);
    for (const char* n : {"input_layernorm.weight", "post_attention_layernorm.weight"})
      map_[p + n] = ones({kOutput}, Dtype::bf16);
    map_["model.norm.weight"] = ones({kOutput}, Dtype::bf16);
    return std::move(map_);
  }

 private:
  // A fresh seed per tensor, starting at 1. The order of calls in make() fixes the values, and
  // since matrix() draws before it looks at the bits, the 16-bit and 8-bit encoders start from the
  // same numbers.
  uint64_t next() { return ++seed_; }
  void dense(const std::string& name, const Shape& shape) {
    // Scaling by one over the root of the input count keeps outputs from growing with width: 1024
    // inputs give a scale of 1/32.
    map_[name] = random_bf16(shape, 1.0 / std::sqrt(double(shape.back())), next());
  }
  void bias(const std::string& name, int64_t n) { map_[name] = random_bf16({n}, 0.02, next()); }
  void norm(const std::string& stem, int64_t n) {
    map_[stem + ".weight"] = ones({n}, Dtype::bf16);
    bias(stem + ".bias", n);
  }
  void conv(const std::string& stem, int64_t out, int64_t in) {
    map_[stem + ".weight"] = random_bf16({out, 3, 3, in}, 1.0 / std::sqrt(9.0 * double(in)), next());
    bias(stem + ".bias", out);
  }
  void matrix(const std::string& stem, int64_t out, int64_t in) {
    const Tensor w = random_bf16({out, in}, 1.0 / std::sqrt(double(in)), next());
    // Only 15 bits or fewer are quantized; 16 keeps the bf16 matrix as it is. The bias stays bf16
    // either way.
    if (bits_ <= 15) quantized(stem, w, bits_);
    else map_[stem + ".weight"] = w;
    bias(stem + ".bias", out);
  }
  // Each row is cut into groups of 64 columns with one scale and one offset per group, so 1024
  // columns give 16 of each. The ".biases" stored here are those group offsets, separate from the
  // layer's ".bias" that matrix() adds.
  void quantized(const std::string& stem, const Tensor& w, int bits) {
    const auto rows = static_cast<size_t>(w.shape(0)), cols = static_cast<size_t>(w.shape(1));
    Tensor words = empty({w.shape(0), static_cast<int64_t>(quant::packed_width(cols, bits))}, Dtype::u32);
    Tensor scales = empty({w.shape(0), w.shape(1) / 64}, Dtype::bf16), biases = empty(scales.shape(), Dtype::bf16);
    if (!quant::quantize(w.raw(), quant::FloatType::bf16, rows, cols, bits, words.data<uint32_t>(), scales.raw(),
                         biases.raw()))
      std::abort();
    map_[stem + ".weight"] = words;
    map_[stem + ".scales"] = scales;
    map_[stem + ".biases"] = biases;
  }

  int bits_;
  uint64_t seed_ = 0;
  qf::WeightMap map_;
};

// Best-of time in seconds of `run`, at least min_s seconds of runs.
double best_time(const std::function<void()>& run, double min_s = 1.0) {
  return qf::bench::best_time(run, min_s);
}

// Multiply-adds of the encoder on T mel frames, counted as 2 flop each.
double encoder_flop(int64_t frames) {
  // Frames go through the stem in chunks of up to 100, and a short last chunk is counted as a full
  // one: 800 frames make 8 chunks, 750 also 8.
  const int64_t chunks = (frames + 99) / 100, longest = std::min<int64_t>(frames, 100);
  double flop = 0;
  int64_t h = 128, w = longest, cin = 1;
  for (int i = 0; i < 3; ++i) {
    // Output size of a kernel of 3 with stride 2 and padding 1. A chunk's 100 frames shrink to 50,
    // 25 and 13, so 8 chunks give 104 positions.
    h = (h - 1) / 2 + 1;
    w = (w - 1) / 2 + 1;
    flop += 2.0 * double(chunks * h * w) * double(kChannels) * double(9 * cin);
    cin = kChannels;
  }
  flop += 2.0 * double(chunks * w) * double(kChannels * h) * double(kWidth);  // conv_out
  const auto n = static_cast<double>(qf::feat_out_len(static_cast<int32_t>(frames)));
  const double window = std::min(n, 104.0);
  // The first term is the four projections plus fc1 and fc2; the second is attention, once for the
  // scores and once for the weighted sum, with each row seeing at most 104 others. With n = 104
  // that is about 2.62 + 0.04 = 2.66 GFLOP a layer.
  const double per_layer = 2.0 * n * (4.0 * kWidth * kWidth + 2.0 * kWidth * kFfn) + 2.0 * 2.0 * n * window * kWidth;
  flop += double(kLayers) * per_layer;
  flop += 2.0 * n * (double(kWidth) * kWidth + double(kWidth) * kOutput);
  return flop;
}

// Runs at the thread count in force, so it has to be called after set_threads for the ratios to
// compare like with like.
double peak_gflops() {
  const Tensor a = ones({4096, 4096}), b = ones({4096, 4096});
  Tensor c = empty({4096, 4096});
  const double s = best_time([&] { sgemm(false, true, 4096, 4096, 4096, 1.0f, a.data<float>(), 4096, b.data<float>(), 4096, 0.0f, c.data<float>(), 4096); }, 0.5);
  return 2.0 * 4096.0 * 4096.0 * 4096.0 / s / 1e9;
}

}  // namespace

int main() {
  std::printf("kernel variant: %s, products %s%s\n", std::string(isa_name(active_isa())).c_str(),
              std::string(products_name(active_products())).c_str(), bf16_products() ? " (bf16)" : "");
  const size_t samples = 8 * 16000;
  std::vector<float> audio(samples);
  for (size_t i = 0; i < samples; ++i)
    audio[i] = static_cast<float>(0.3 * std::sin(0.05 * double(i)) + 0.01 * (double(splitmix(i) >> 11) * 0x1p-53 - 0.5));
  const qf::Context ctx = qf::tensor::default_context();
  // Must agree with the layers Weights::make() writes: kLayers for the encoder and one for the
  // decoder.
  const qf::LayerCounts counts{static_cast<int32_t>(kLayers), 1};

  for (int bits : {16, 8}) {
    auto t0 = Clock::now();
    // Built once per bit width and shared by both thread counts; the printed time covers the
    // writer's construction as well as the weights.
    const qf::Writer writer(Weights(bits).make(), ctx, counts);
    std::printf("\nencoder bits %d (weights made in %.1f s)\n", bits,
                std::chrono::duration<double>(Clock::now() - t0).count());
    for (int threads : {8, 2}) {
      set_threads(threads);
      const double peak = peak_gflops();
      Tensor mel;
      // The timed runs also leave their result in mel, which the encoder timings below need, so
      // this step comes first.
      const double mel_s = best_time([&] { mel = qf::log_mel(audio.data(), samples, ctx); }, 0.3);
      const double enc_s = best_time([&] { (void)writer.encode(mel); });
      // The lambda bounds the scope's lifetime: exact products end with it, and the memo rounds
      // below run in the default products again, comparable with enc_s.
      const double exact_s = [&] {
        ProductsScope scope(Products::exact);
        return best_time([&] { (void)writer.encode(mel); });
      }();
      const double flop = encoder_flop(mel.shape(1));
      std::printf("threads %d, peak GEMM %.0f GFLOP/s\n", threads, peak);
      std::printf("  log-mel   8 s: %8.2f ms\n", mel_s * 1e3);
      std::printf("  encoder   8 s: %8.2f ms  %6.1f GFLOP  %6.0f GFLOP/s (%.2f of peak)\n", enc_s * 1e3, flop / 1e9,
                  flop / enc_s / 1e9, flop / enc_s / 1e9 / peak);
      std::printf("  exact     8 s: %8.2f ms  (the fast products %.2fx as fast)\n", exact_s * 1e3, exact_s / enc_s);
      std::printf("  together  8 s: %8.2f ms  (%.1fx real time)\n", (mel_s + enc_s) * 1e3, 8.0 / (mel_s + enc_s));
      // A narration's write: the buffer grew from 7 to 8 s, the stem memo holds the 7 s.
      const Tensor mel7 = contiguous(slice(mel, 1, 0, 700));
      double memo_s = 1e9;
      // Timed by hand because each round needs a new memo and an untimed 7 s encoding to fill it.
      // Repeating the 8 s call on one memo, as best_time would, would no longer start from 7 s.
      for (int round = 0; round < 3; ++round) {
        qf::StemMemo memo;
        (void)writer.encode(mel7, memo);
        const auto m0 = Clock::now();
        (void)writer.encode(mel, memo);
        memo_s = std::min(memo_s, std::chrono::duration<double>(Clock::now() - m0).count());
      }
      std::printf("  memo      8 s: %8.2f ms  (7 s in the stem memo: %.2f of a fresh encoding)\n", memo_s * 1e3,
                  memo_s / enc_s);
    }
  }
  return 0;
}
