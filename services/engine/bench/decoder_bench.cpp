// The writer's decoder, generation and builder on full-size random-weight files made by
// tools/writer_fullsize.py (never committed):
//   QF_WRITER_FILE  a built writer at 8/8/16 (28 layers at hidden 2048, the 24-layer encoder)
//   QF_BASE_FILE    a bf16 base checkpoint of the same model (about 4 GB), for the builder
// Figures, at 8 and at 2 threads:
//   decode    tokens/s of the decoding step (embedding, 28 layers over the cache, the output
//             projection with its argmax), and its ratio to the memory-bandwidth roofline: the
//             bytes one token reads (every quantized weight once) over the streaming read
//             bandwidth measured in the same run at the same thread count; wait_share is the
//             part of the steps' time a pool thread spends waiting for the others at the ends
//             of the step's stages;
//   prefill   tokens/s over 170 prompt ids (104 of them audio rows), and GFLOP/s of its matrix
//             products against the peak of a 2048³ f32 GEMM measured in the same run;
//   generate  end to end on 8 s of audio with 60 text ids and 30 generated tokens (log-mel,
//             encoder, prefill, decoding), with the real-time factor (seconds per audio second);
//   decode_hinted  a 33-token generation from the 170-id prompt with hints: none, ones that
//             hold for every token (100), for the first half (50), and ones that each run of
//             steps checks in full and finds wrong at once (0, the most wrong hints cost); ms
//             per generation (prefill included), decode tokens/s and the share of generated
//             tokens taken from hints;
//   decode_beside_busy  at 8 and 4 threads beside 3 busy processes, at 2 beside 1: decode
//             tokens/s without and with the processes (in turns), and the loaded figure over
//             the quiet one;
//   build     the builder on the bf16 base (8/8/16, no adapter), writing next to the base.
// Speed does not depend on the weights' values. A missing file skips its benchmarks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "measure.hpp"
#include "qf-mlx/builder.hpp"
#include "qf-mlx/writer.hpp"
#include "tensor/gemm.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"
#include "tensor/quant.hpp"

namespace {

namespace tensor = qf::tensor;
using tensor::Tensor;

constexpr int32_t kPlaceholder = 151676;
constexpr int64_t kAudioRows = 104;  // 8 s of audio
constexpr double kAudioSeconds = 8.0;

std::unique_ptr<qf::Writer> writer;
double token_bytes = 0;    // what one decoding step reads
double prefill_flops = 0;  // matrix products of the 170-id prefill

double bytes_of(const qf::QWeight& w) {
  return static_cast<double>(w.weight.nbytes() + w.scales.nbytes() + w.biases.nbytes());
}

void measure_model() {
  double params = 0;
  token_bytes = bytes_of(writer->embed_tokens) + static_cast<double>(writer->norm_weight.nbytes());
  for (const qf::DecoderLayer& l : writer->decoder_layers) {
    for (const qf::QWeight& w : l.proj) {
      token_bytes += bytes_of(w);
      params += static_cast<double>(w.scales.size()) * 64;
    }
  }
  const double vocab_params = static_cast<double>(writer->embed_tokens.scales.size()) * 64;
  prefill_flops = 2.0 * 170 * params + 2.0 * vocab_params;
}

// Streaming read bandwidth of every pool thread over a buffer far larger than the caches:
// bytes per second.
double stream_bandwidth() {
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    size_t bytes = 0;
    const double s = qf::bench::stream_read(bytes);
    best = std::max(best, static_cast<double>(bytes) / s);
  }
  return best;
}

// GFLOP/s of a 2048³ f32 product, the best of three.
double gemm_peak() {
  const size_t n = 2048;
  static std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    tensor::sgemm(false, true, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, 2.0 * n * n * n / s / 1e9);
  }
  benchmark::DoNotOptimize(c.data());
  return best;
}

Tensor audio_rows() {
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(kAudioRows * writer->norm_weight.size()));
  for (float& x : v) x = d(rng);
  return tensor::array(v, {kAudioRows, writer->norm_weight.size()});
}

// `before` text ids, the audio placeholders, `after` text ids.
std::vector<int32_t> prompt(size_t before, size_t after) {
  std::vector<int32_t> p;
  for (size_t i = 0; i < before; ++i) p.push_back(static_cast<int32_t>(1000 + i));
  p.insert(p.end(), static_cast<size_t>(kAudioRows), kPlaceholder);
  for (size_t i = 0; i < after; ++i) p.push_back(static_cast<int32_t>(3000 + i));
  return p;
}

// One generation of 33 tokens from the 170-id prompt: adds the decoding steps' seconds and count.
bool decode_once(const Tensor& audio, const std::vector<int32_t>& ids, double& seconds, double& steps) {
  std::vector<int32_t> tokens;
  std::vector<float> logprobs;
  qf::Split split;
  writer->generate_encoded(audio, ids, kPlaceholder, false, 33, {}, tokens, logprobs, split);
  if (split.generated_tokens < 2) return false;
  seconds += split.decode_s;
  steps += split.generated_tokens - 1;
  return true;
}

void BM_Decode(benchmark::State& state) {
  tensor::set_threads(static_cast<int>(state.range(0)));
  const Tensor audio = audio_rows();
  const auto ids = prompt(30, 36);
  double seconds = 0, steps = 0;
  tensor::count_stage_waits(true);
  for (auto _ : state) {
    const double before = seconds;
    if (!decode_once(audio, ids, seconds, steps)) {
      state.SkipWithError("an end token came too early");
      return;
    }
    state.SetIterationTime(seconds - before);
  }
  const double waited = tensor::stage_wait_seconds();
  tensor::count_stage_waits(false);
  const double bandwidth = stream_bandwidth();
  const double per_token = seconds / steps;
  state.counters["wait_share"] = waited / static_cast<double>(tensor::threads()) / seconds;
  state.counters["tokens/s"] = 1.0 / per_token;
  state.counters["MB/token"] = token_bytes / 1e6;
  state.counters["GB/s"] = token_bytes / per_token / 1e9;
  state.counters["stream_GB/s"] = bandwidth / 1e9;
  state.counters["roofline"] = (token_bytes / bandwidth) / per_token;
}

// Hints for a generation whose plain output is `out`, holding for `percent` of it; none for -1.
std::vector<int32_t> hints_for(const std::vector<int32_t>& out, int percent) {
  if (percent < 0) return {};
  if (percent > 0) return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() * percent / 100)};
  // After every pair of the output, ids it never takes: each run finds the last two ids
  // generated there and checks fifteen wrong ones.
  std::vector<int32_t> h;
  for (size_t i = 1; i < out.size(); ++i) {
    h.insert(h.end(), {out[i - 1], out[i]});
    for (int32_t k = 0; k < 15; ++k) h.push_back(static_cast<int32_t>(100 + (i * 15 + static_cast<size_t>(k)) % 900));
  }
  return h;
}

void BM_DecodeHinted(benchmark::State& state) {
  tensor::set_threads(static_cast<int>(state.range(0)));
  const Tensor audio = audio_rows();
  const auto ids = prompt(30, 36);
  std::vector<int32_t> tokens;
  std::vector<float> logprobs;
  qf::Split split;
  writer->generate_encoded(audio, ids, kPlaceholder, false, 33, {}, tokens, logprobs, split);
  const std::vector<int32_t> hints = hints_for(tokens, static_cast<int>(state.range(1)));
  double total = 0, decode = 0, steps = 0, generated = 0, accepted = 0;
  for (auto _ : state) {
    writer->generate_encoded(audio, ids, kPlaceholder, false, 33, {}, tokens, logprobs, split, hints);
    if (split.generated_tokens < 2) {
      state.SkipWithError("an end token came too early");
      return;
    }
    state.SetIterationTime(split.prefill_s + split.decode_s);
    total += split.prefill_s + split.decode_s;
    decode += split.decode_s;
    steps += split.generated_tokens - 1;
    generated += split.generated_tokens;
    accepted += split.accepted_tokens;
  }
  state.counters["ms/write"] = total / static_cast<double>(state.iterations()) * 1e3;
  state.counters["tokens/s"] = steps / decode;
  state.counters["accepted"] = accepted / generated;
}

// `n` processes that keep a core busy each until killed.
class Busy {
 public:
  explicit Busy(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) asm volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Busy() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Decoding on a quiet machine and beside `busy` busy processes, in turns (a quiet generation,
// then one with the processes running): tokens/s of each and their ratio. The pauses let the
// pool see the change in load before measuring.
void BM_DecodeBesideBusy(benchmark::State& state) {
  tensor::set_threads(static_cast<int>(state.range(0)));
  const auto busy = static_cast<int>(state.range(1));
  const Tensor audio = audio_rows();
  const auto ids = prompt(30, 36);
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  double quiet_s = 0, quiet_steps = 0, loaded_s = 0, loaded_steps = 0;
  for (auto _ : state) {
    settle();
    bool ok = decode_once(audio, ids, quiet_s, quiet_steps);
    const double before = loaded_s;
    {
      const Busy others(busy);
      settle();
      ok = ok && decode_once(audio, ids, loaded_s, loaded_steps);
    }
    if (!ok) {
      state.SkipWithError("an end token came too early");
      return;
    }
    state.SetIterationTime(loaded_s - before);
  }
  const double quiet = quiet_steps / quiet_s, loaded = loaded_steps / loaded_s;
  state.counters["quiet_tokens/s"] = quiet;
  state.counters["loaded_tokens/s"] = loaded;
  state.counters["loaded/quiet"] = loaded / quiet;
}

void BM_Prefill(benchmark::State& state) {
  tensor::set_threads(static_cast<int>(state.range(0)));
  const Tensor audio = audio_rows();
  const auto ids = prompt(30, 36);  // 170 ids
  double seconds = 0;
  for (auto _ : state) {
    std::vector<int32_t> tokens;
    std::vector<float> logprobs;
    qf::Split split;
    writer->generate_encoded(audio, ids, kPlaceholder, false, 1, {}, tokens, logprobs, split);
    state.SetIterationTime(split.prefill_s);
    seconds += split.prefill_s;
  }
  const double per = seconds / static_cast<double>(state.iterations());
  const double peak = gemm_peak();
  state.counters["tokens/s"] = static_cast<double>(ids.size()) / per;
  state.counters["GFLOP/s"] = prefill_flops / per / 1e9;
  state.counters["gemm_peak_GFLOP/s"] = peak;
  state.counters["of_peak"] = prefill_flops / per / 1e9 / peak;
}

void BM_Generate(benchmark::State& state) {
  tensor::set_threads(static_cast<int>(state.range(0)));
  const auto samples = static_cast<size_t>(kAudioSeconds * 16000);
  std::vector<float> audio(samples);
  std::mt19937 rng(9);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    audio[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t) * std::sin(M_PI * t / 2) +
                                  0.1 * std::sin(2 * M_PI * 1330 * t)) + noise(rng);
  }
  const auto ids = prompt(30, 30);  // 60 text ids
  qf::Split last;
  double wall = 0, produced = 0;
  for (auto _ : state) {
    std::vector<int32_t> tokens;
    std::vector<float> logprobs;
    const auto t0 = std::chrono::steady_clock::now();
    writer->generate(audio.data(), audio.size(), ids, kPlaceholder, false, 30, {}, tokens, logprobs, last);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    wall += s;
    produced += static_cast<double>(tokens.size());
  }
  const double per = wall / static_cast<double>(state.iterations());
  state.counters["rtf"] = per / kAudioSeconds;
  state.counters["encode_s"] = last.encode_s;
  state.counters["prefill_s"] = last.prefill_s;
  state.counters["decode_s"] = last.decode_s;
  state.counters["tokens"] = produced / static_cast<double>(state.iterations());
}

std::string base_file;

void BM_Build(benchmark::State& state) {
  tensor::set_threads(static_cast<int>(state.range(0)));
  const std::filesystem::path out = std::filesystem::path(base_file).parent_path() / "decoder_bench_built.safetensors";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    qf::build_writer(base_file, std::nullopt, 1.0f, {8, 8, 16}, out.string());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["base_GB"] = static_cast<double>(std::filesystem::file_size(base_file)) / 1e9;
  state.counters["out_GB"] = static_cast<double>(std::filesystem::file_size(out)) / 1e9;
  std::filesystem::remove(out);
  tensor::clear_cache();
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("cpu_model", cpu_model());
  benchmark::AddCustomContext("quant_kernel",
                              std::string(tensor::quant::integer_kernels()));
  const std::string writer_file = env("QF_WRITER_FILE");
  base_file = env("QF_BASE_FILE");
  if (writer_file.empty() && base_file.empty()) {
    std::fprintf(stderr,
                 "set QF_WRITER_FILE (and QF_BASE_FILE) to files made by tools/writer_fullsize.py:\n"
                 "  /usr/bin/python3 services/engine/tools/writer_fullsize.py --writer W --base B\n");
    return 0;
  }
  if (!writer_file.empty()) {
    const auto t0 = std::chrono::steady_clock::now();
    writer = std::make_unique<qf::Writer>(writer_file, tensor::new_context());
    const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::AddCustomContext("writer_load_s", std::to_string(load));
    measure_model();
    for (const int threads : {8, 2}) {
      benchmark::RegisterBenchmark("decode/threads", BM_Decode)->Arg(threads)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("prefill_170/threads", BM_Prefill)->Arg(threads)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("generate_8s/threads", BM_Generate)->Arg(threads)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
    }
    for (const int threads : {8, 2})
      for (const int percent : {-1, 0, 50, 100})
        benchmark::RegisterBenchmark("decode_hinted", BM_DecodeHinted)
            ->Args({threads, percent})
            ->ArgNames({"threads", "hints"})
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    for (const auto& [threads, busy] : {std::pair{8, 3}, {4, 3}, {2, 1}})
      benchmark::RegisterBenchmark("decode_beside_busy", BM_DecodeBesideBusy)
          ->Args({threads, busy})
          ->ArgNames({"threads", "busy"})
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
  }
  if (!base_file.empty()) {
    for (const int threads : {8, 2})
      benchmark::RegisterBenchmark("build_8_8_16/threads", BM_Build)->Arg(threads)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
