// The speech encoders at full size on random weights: wav2vec2-large with its CTC head
// (24 × 1024, FFN 4096) and WavLM base+ to layer 12 (12 × 768, FFN 3072). Times a run over 8 s
// of audio at 8 and 2 threads with its GFLOP/s, the load, and the longest run a call accepts
// (30 s) with the memory it adds. The model is loaded twice, with the fast products (the
// default; bf16 where the CPU has AVX-512 BF16) and with the exact ones: the exact run is timed
// at 8 threads beside the fast one, and the fast output's distance from the exact one printed.
//
// Usage: speech_bench [--quick | --threads N]   (--quick: 8 threads only, no 30 s run; --threads
// N: N threads only, no 30 s run)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qf-mlx/speech.hpp"
#include "tensor/context.hpp"
#include "tensor/cpu.hpp"
#include "tensor/gemm.hpp"
#include "tensor/memory.hpp"
#include "tensor/parallel.hpp"
// The random-weight folders of the tests, built into this program.
#include "tests/support/speech_fixture.cpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quillfen::testing::SpeechFixture;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The least CPU time (all threads) of the rounds: on a shared machine the work itself, where
// the wall time also holds what other processes took.
double least_cpu = 0;

// --threads N: the runs at N threads alone (fast and exact), without the 30 s run.
int only_threads = 0;

double best_time(const std::function<void()>& run, int rounds) {
  run();
  double best = 1e30;
  least_cpu = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    run();
    best = std::min(best, seconds_since(t0));
    least_cpu = std::min(least_cpu, cpu_seconds() - c0);
  }
  return best;
}

double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The most resident memory seen while `run` runs, above what was resident before it.
double added_memory_mib(const std::function<void()>& run) {
  const double before = rss_mib();
  std::atomic<bool> done{false};
  double peak = before;
  std::thread watch([&] {
    while (!done.load()) {
      peak = std::max(peak, rss_mib());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  run();
  done = true;
  watch.join();
  return std::max(peak, rss_mib()) - before;
}

// Multiply-adds counted twice, for one run over `samples` samples.
double flop(const SpeechFixture& f, const qf::Speech& s, size_t samples) {
  double total = 0;
  auto n = static_cast<double>(samples);
  double in = 1;
  for (size_t i = 0; i < f.conv_kernel.size(); ++i) {
    n = std::floor((n - f.conv_kernel[i]) / f.conv_stride[i]) + 1;
    total += 2 * n * f.conv_dim[i] * in * f.conv_kernel[i];
    in = f.conv_dim[i];
  }
  const double T = s.frames(samples), H = f.hidden, F = f.intermediate;
  total += 2 * T * in * H;                                   // feature projection
  total += 2 * T * H * (H / f.pos_groups) * f.pos_kernel;    // positional convolution
  const double layers = f.kind == 0 ? f.layers : s.layer;
  total += layers * (2 * T * (4 * H * H + 2 * H * F) + 4 * T * T * H);
  if (f.kind == 1) total += layers * 2 * T * H * 8;          // gates
  if (f.kind == 0) total += 2 * T * H * f.vocab;             // CTC head
  return total;
}

// How far the fast output lies from the exact one: the root mean square of the difference
// relative to the exact output's, the largest difference, and per frame the agreement of the
// best phoneme (CTC head) or the cosine of the two hidden states (WavLM).
void report_distance(const SpeechFixture& f, const qf::tensor::Tensor& fast, const qf::tensor::Tensor& exact) {
  const std::vector<float> a = fast.to_vector<float>(), b = exact.to_vector<float>();
  const auto width = static_cast<size_t>(f.kind == 0 ? f.vocab : f.hidden), frames = b.size() / width;
  double diff = 0, norm = 0, worst = 0, lowest = 1;
  size_t agree = 0;
  for (size_t t = 0; t < frames; ++t) {
    const float* x = a.data() + t * width;
    const float* y = b.data() + t * width;
    double dot = 0, xx = 0, yy = 0;
    for (size_t c = 0; c < width; ++c) {
      diff += (x[c] - y[c]) * double(x[c] - y[c]);
      norm += y[c] * double(y[c]);
      worst = std::max(worst, std::abs(double(x[c]) - y[c]));
      dot += x[c] * double(y[c]), xx += x[c] * double(x[c]), yy += y[c] * double(y[c]);
    }
    agree += std::max_element(x, x + width) - x == std::max_element(y, y + width) - y;
    lowest = std::min(lowest, dot / std::sqrt(xx * yy));
  }
  std::printf("  fast against exact: relative RMS difference %.5f, largest difference %.4f, ", std::sqrt(diff / norm),
              worst);
  if (f.kind == 0) std::printf("best phoneme agrees on %zu of %zu frames\n", agree, frames);
  else std::printf("lowest cosine of a frame %.6f\n", lowest);
}

void bench(const char* name, const SpeechFixture& f, int32_t layer, const fs::path& folder, bool quick) {
  std::printf("\n%s\n", name);
  auto t0 = Clock::now();
  quillfen::testing::write_speech_folder(folder, f);
  std::printf("  random weights written in %.1f s (%.0f MiB)\n", seconds_since(t0),
              static_cast<double>(fs::file_size(folder / "model.safetensors")) / (1 << 20));
  qf::tensor::set_threads(8);
  qf::tensor::clear_cache();
  const double unloaded = rss_mib();
  t0 = Clock::now();
  const qf::Speech s(f.kind, folder.string(), layer, qf::tensor::default_context());
  const double load_time = seconds_since(t0);
  qf::tensor::clear_cache();
  std::printf("  load: %.2f s (8 threads), products %s%s, the model holds %.0f MiB\n", load_time,
              std::string(qf::tensor::products_name(qf::tensor::active_products())).c_str(),
              qf::tensor::bf16_products() ? " (bf16)" : qf::tensor::int16_products() ? " (int16)" : "",
              rss_mib() - unloaded);
  const qf::Speech exact = [&] {
    qf::tensor::ProductsScope scope(qf::tensor::Products::exact);
    return qf::Speech(f.kind, folder.string(), layer, qf::tensor::default_context());
  }();
  fs::remove_all(folder);

  const std::vector<float> audio = quillfen::testing::speech_audio(3, 8 * 16000);
  const double work = flop(f, s, audio.size());
  std::printf("  8 s of audio: %d frames, %.1f GFLOP\n", s.frames(audio.size()), work / 1e9);
  for (int threads : only_threads ? std::vector<int>{only_threads} : quick ? std::vector<int>{8} : std::vector<int>{8, 2}) {
    qf::tensor::set_threads(threads);
    const double t = best_time([&] { (void)s.run(audio.data(), audio.size()); }, threads == 8 ? 5 : 3);
    std::printf("  %d threads: %.3f s, %.0f GFLOP/s, %.1fx real time; CPU time %.2f s\n", threads, t, work / t / 1e9,
                8.0 / t, least_cpu);
  }
  {
    qf::tensor::set_threads(only_threads ? only_threads : 8);
    qf::tensor::ProductsScope scope(qf::tensor::Products::exact);
    const double t = best_time([&] { (void)exact.run(audio.data(), audio.size()); }, 3);
    std::printf("  exact products, %d threads: %.3f s, %.0f GFLOP/s; CPU time %.2f s\n", only_threads ? only_threads : 8, t,
                work / t / 1e9, least_cpu);
    report_distance(f, s.run(audio.data(), audio.size()), exact.run(audio.data(), audio.size()));
  }
  if (!quick) {
    qf::tensor::set_threads(8);
    qf::tensor::clear_cache();
    const std::vector<float> longest = quillfen::testing::speech_audio(4, qf::Speech::kMaxSamples);
    t0 = Clock::now();
    (void)s.run(longest.data(), longest.size());
    const double t = seconds_since(t0);
    // With no buffer cache, resident memory is what the run really holds.
    const size_t limit = qf::tensor::set_cache_limit(0);
    qf::tensor::clear_cache();
    const double added = added_memory_mib([&] { (void)s.run(longest.data(), longest.size()); });
    qf::tensor::set_cache_limit(limit);
    std::printf("  30 s of audio (the longest call), 8 threads: %.2f s, %.0f GFLOP/s; its data at most %.0f MiB\n", t,
                flop(f, s, longest.size()) / t / 1e9, added);
  }
  qf::tensor::clear_cache();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string option = argc > 1 ? argv[1] : "";
  const bool quick = option == "--quick" || option == "--threads";
  if (option == "--threads" && argc > 2) only_threads = std::atoi(argv[2]);
  std::printf("kernel variant: %s\n", std::string(qf::tensor::isa_name(qf::tensor::active_isa())).c_str());
  const fs::path dir = fs::temp_directory_path() / fmt::format("quillfen-speech-bench-{}", ::getpid());
  bench("wav2vec2-large phoneme model (24 x 1024, FFN 4096, 392 classes)", quillfen::testing::phoneme_large_fixture(),
        0, dir / "phoneme", quick);
  bench("WavLM base+ to layer 12 (12 x 768, FFN 3072, 320 buckets)", quillfen::testing::wavlm_base_plus_fixture(), 12,
        dir / "wavlm", quick);
  fs::remove_all(dir);
  return 0;
}
