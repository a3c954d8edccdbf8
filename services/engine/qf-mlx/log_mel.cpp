// The writer's front end: 128-bin log-mel features of 16 kHz audio, in the Whisper recipe.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "qf-mlx/writer.hpp"
#include "tensor/fft.hpp"
#include "tensor/gemm.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"

namespace qf {
namespace {

using tensor::Dtype;

constexpr size_t kMinSamples = 8000;
constexpr int64_t kWindow = 400;  // also the FFT length
constexpr int64_t kHop = 160;
constexpr int64_t kPad = 200;
constexpr int64_t kBins = kWindow / 2 + 1;
constexpr int64_t kMels = model::mel_bins;
constexpr int64_t kBlock = 1024;  // frames transformed at a time

// The periodic Hann window, computed in double.
std::vector<float> hann() {
  std::vector<float> w(kWindow);
  for (int64_t j = 0; j < kWindow; ++j)
    w[static_cast<size_t>(j)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / kWindow));
  return w;
}

// Slaney-style mel filters (128, 201) for 16 kHz, FFT length 400, 0 to 8000 Hz, with Slaney
// area normalisation; computed in double and stored as float.
std::vector<float> filter_bank() {
  constexpr double top_mel = 45.245640471924965;  // 8000 Hz on the Slaney scale
  constexpr double log_step = 0.06875177742094912;  // ln(6.4) / 27
  double hz[kMels + 2];
  for (int j = 0; j < kMels + 2; ++j) {
    const double m = j * top_mel / (kMels + 1);
    hz[j] = m < 15.0 ? m * 200.0 / 3.0 : 1000.0 * std::exp((m - 15.0) * log_step);
  }
  std::vector<float> fb(static_cast<size_t>(kMels * kBins));
  for (int b = 0; b < kMels; ++b) {
    const double lo = hz[b], mid = hz[b + 1], hi = hz[b + 2];
    const double norm = 2.0 / (hi - lo);
    for (int64_t k = 0; k < kBins; ++k) {
      const double f = 40.0 * static_cast<double>(k);
      const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      fb[static_cast<size_t>(b * kBins + k)] = static_cast<float>(norm * w);
    }
  }
  return fb;
}

}  // namespace

Tensor log_mel(const float* samples, size_t n, Context) {
  const size_t t = std::max(n, kMinSamples);
  if (t > static_cast<size_t>(std::numeric_limits<int32_t>::max()) * kHop)
    throw std::runtime_error("audio too long for the log-mel front end");
  const auto frames = static_cast<int64_t>(t / kHop);

  // The signal at [200, t + 200), zeros after the samples, both edges reflected.
  Tensor padded = tensor::zeros({static_cast<int64_t>(t) + 2 * kPad}, Dtype::f32);
  float* buf = padded.data<float>();
  if (n) std::memcpy(buf + kPad, samples, n * sizeof(float));
  const auto last = static_cast<int64_t>(t) + kPad - 1;
  for (int64_t k = 1; k <= kPad; ++k) {
    buf[kPad - k] = buf[kPad + k];
    buf[last + k] = buf[last - k];
  }

  const std::vector<float> fb = filter_bank();
  const Tensor window = tensor::array(hann(), {1, kWindow});
  Tensor mel = tensor::empty({kMels, frames}, Dtype::f32);
  float* out = mel.data<float>();
  // Frame i covers buffer indices 160·i to 160·i + 399: a strided view, windowed and transformed
  // a block of frames at a time, each block's power spectrum going through the filters into its
  // columns of the output.
  for (int64_t f0 = 0; f0 < frames; f0 += kBlock) {
    const int64_t count = std::min(kBlock, frames - f0);
    const Tensor view = tensor::as_strided(padded, {count, kWindow}, {kHop, 1}, f0 * kHop);
    const tensor::fft::Complex z = tensor::fft::rfft(tensor::multiply(view, window), kWindow, 1);
    Tensor power = tensor::add(tensor::square(z.real), tensor::square(z.imag));
    tensor::sgemm(false, true, kMels, static_cast<size_t>(count), kBins, 1.0f, fb.data(), kBins,
                  power.data<float>(), kBins, 0.0f, out + f0, static_cast<size_t>(frames));
  }

  // log10 with a floor, 8 decades below the loudest value, then the fixed scaling.
  const auto total = static_cast<size_t>(mel.size());
  tensor::parallel_for(total, 1 << 14, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = std::log10(std::max(out[i], 1e-10f));
  });
  float top = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < total; ++i) top = std::max(top, out[i]);
  const float floor = top - 8.0f;
  tensor::parallel_for(total, 1 << 14, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = (std::max(out[i], floor) + 4.0f) / 4.0f;
  });
  return mel;
}

int32_t feat_out_len(int32_t frames) {
  if (frames <= 0) return 0;
  const int32_t rest = frames % 100;
  return 13 * (frames / 100) + (rest ? (rest + 7) / 8 : 0);
}

}  // namespace qf
