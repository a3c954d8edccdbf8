// Time and GFLOP/s of the model's convolutions and attention at 8 and 2 threads: the writer's
// convolution stem and its windowed attention on 8 s of audio, the speech encoders' first
// convolutions and positional convolution, and the decoder's attention in prefill and decode.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "measure.hpp"
#include "tensor/array.hpp"

namespace {

using namespace qf::tensor;
using Clock = std::chrono::steady_clock;

Tensor random(const Shape& shape, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(static_cast<size_t>(shape_size(shape)));
  for (auto& x : v) x = d(rng);
  return array(v, shape);
}

// Best-of time in seconds of `run`, at least min_s seconds of runs.
double best_time(const std::function<void()>& run, double min_s = 0.5) {
  return qf::bench::best_time(run, min_s);
}

struct Item {
  std::string name;
  double flop;
  std::function<void()> run;
};

}  // namespace

int main() {
  std::printf("kernel variant: %s\n", std::string(isa_name(active_isa())).c_str());
  // Writer stem on 8 s: 800 mel frames in 8 chunks of 100, three 3x3 stride-2 blocks of 480.
  const Tensor mel = random({8, 128, 100, 1}, 1);
  const Tensor w1 = random({480, 3, 3, 1}, 2), w2 = random({480, 3, 3, 480}, 3), w3 = random({480, 3, 3, 480}, 4);
  const Tensor s1 = conv2d(mel, w1, {2, 2}, {1, 1}), s2 = conv2d(s1, w2, {2, 2}, {1, 1});
  auto conv_flop = [](const Tensor& out, int64_t k) { return 2.0 * double(out.size()) * double(k); };
  // Speech encoders on 8 s: 128000 samples; first layer (512, kernel 10, stride 5), second
  // (512, kernel 3, stride 2); positional convolution of kernel 128 in 16 groups over 399 frames.
  const Tensor audio = random({1, 128000, 1}, 5);
  const Tensor c1 = random({512, 10, 1}, 6), c2 = random({512, 3, 512}, 7);
  const Tensor f1 = conv1d(audio, c1, 5);
  const Tensor hidden = random({1, 399, 768}, 8), pos = random({768, 128, 48}, 9);
  // Attention: the writer encoder's window (104 rows, 16 heads of 64) on 8 s and on 30 s
  // (390 rows in windows of 104); the decoder's prefill of 300 positions and one decode step
  // over a cache of 512 (16 query heads, 8 key/value heads of 128).
  const Tensor q8 = random({1, 16, 104, 64}, 10), q30 = random({1, 16, 390, 64}, 11);
  const Tensor qp = random({1, 16, 300, 128}, 12), kp = random({1, 8, 300, 128}, 13);
  const Tensor qd = random({1, 16, 1, 128}, 14), kd = random({1, 8, 512, 128}, 15);
  const Tensor wq = random({1, 12, 399, 64}, 16);
  auto attn_flop = [](double heads, double pairs, double d) { return 4.0 * heads * pairs * d; };

  const std::vector<Item> items = {
      {"writer stem conv2d 1 (8 s)", conv_flop(s1, 9), [&] { (void)conv2d(mel, w1, {2, 2}, {1, 1}); }},
      {"writer stem conv2d 2 (8 s)", conv_flop(s2, 9 * 480), [&] { (void)conv2d(s1, w2, {2, 2}, {1, 1}); }},
      {"writer stem conv2d 3 (8 s)", conv_flop(conv2d(s2, w3, {2, 2}, {1, 1}), 9 * 480),
       [&] { (void)conv2d(s2, w3, {2, 2}, {1, 1}); }},
      {"speech conv1d layer 1 (8 s)", conv_flop(f1, 10), [&] { (void)conv1d(audio, c1, 5); }},
      {"speech conv1d layer 2 (8 s)", conv_flop(conv1d(f1, c2, 2), 3 * 512), [&] { (void)conv1d(f1, c2, 2); }},
      {"speech positional conv1d (8 s)", conv_flop(hidden, 128 * 48),
       [&] { (void)conv1d(hidden, pos, 1, 64, 1, 16); }},
      {"writer encoder attention (8 s)", attn_flop(16, 104.0 * 104, 64),
       [&] { (void)sdpa(q8, q8, q8, 1.0f, AttentionMask::windows({0, 104})); }},
      {"writer encoder attention (30 s)", attn_flop(16, 3 * 104.0 * 104 + 78.0 * 78, 64),
       [&] { (void)sdpa(q30, q30, q30, 1.0f, AttentionMask::windows({0, 104, 208, 312, 390})); }},
      {"speech encoder attention (8 s)", attn_flop(12, 399.0 * 399, 64),
       [&] { (void)sdpa(wq, wq, wq, 0.125f); }},
      {"decoder prefill attention (300)", attn_flop(16, 300.0 * 301 / 2, 128),
       [&] { (void)sdpa(qp, kp, kp, 0.088388346f, AttentionMask::causal(0)); }},
      {"decoder step attention (cache 512)", attn_flop(16, 512, 128),
       [&] { (void)sdpa(qd, kd, kd, 0.088388346f, AttentionMask::causal(511)); }},
  };
  for (int threads : {8, 2}) {
    set_threads(threads);
    std::printf("\nthreads %d\n  %-36s %10s %9s\n", threads, "kernel", "ms", "GFLOP/s");
    for (const auto& item : items) {
      const double s = best_time(item.run);
      std::printf("  %-36s %10.3f %9.1f\n", item.name.c_str(), s * 1e3, item.flop / s / 1e9);
    }
  }
  return 0;
}
