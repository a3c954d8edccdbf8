// The decoder's per-token weight pass: one quantized GEMV over every projection of the Qwen3
// 1.7B text decoder (28 layers of q/k/v/o/gate/up/down, hidden 2048, intermediate 6144, 16
// query and 8 key/value heads of 128) plus the 151936 × 2048 tied output projection, at 8, 6
// and 4 bits with bf16 scales and biases, at 8 and 2 threads. The same run measures streaming
// read bandwidth at each thread count, interleaved with the passes; "roofline" is
// (bytes read / that bandwidth) / time.
//   weight_pass    the exact products: f32 activations over the stored layout;
//   integer_pass   the fast products: 16-bit activation codes over tiles (quantized once per
//                  matrix); at the scalar level the fast mode runs weight_pass's products;
//   integer_170    the 196 layer matrices against 170 rows of activations (a prefill's
//                  products), with GOP/s counting each multiply-add twice;
//   integer_in_cache  the kernel alone on data in cache: a 64 × 2048 tiled matrix against 16
//                  (or 1) quantized rows on the calling thread, again and again; multiply-adds
//                  per ns of the thread's own CPU time, which other processes on the machine
//                  change far less than the wall time.
//   multiply_peak  the calling thread's ceiling for those products: independent 256-bit
//                  multiply steps back to back, multiply-adds per ns of CPU time. `pairs16`
//                  is the 16-bit codes' step (vpmaddwd, vpaddd: 16 products); `bytes8` what
//                  8-bit codes on both sides would take without VNNI (vpmaddubsw, vpmaddwd by
//                  ones, vpaddd: 32 products); `fma32` the f32 products (vfmadd231ps: 8).
//                  Only on a CPU with AVX2.
// `--benchmark_filter` picks some; the kernels in use are printed first.
//
// Weights are random: the speed does not depend on their values.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "measure.hpp"
#include "tensor/cpu.hpp"
#include "tensor/parallel.hpp"
#include "tensor/quant.hpp"

namespace {

using qf::bench::fill_random;
using qf::bench::splitmix;
using qf::bench::stream_read;

namespace quant = qf::tensor::quant;

constexpr size_t hidden = 2048, intermediate = 6144, head = 128, q_heads = 16, kv_heads = 8;
constexpr size_t layers = 28, vocabulary = 151936;

struct Shape {
  size_t rows, cols;
};

std::vector<Shape> decoder_shapes() {
  std::vector<Shape> shapes;
  for (size_t i = 0; i < layers; ++i) {
    shapes.push_back({q_heads * head, hidden});      // q_proj
    shapes.push_back({kv_heads * head, hidden});     // k_proj
    shapes.push_back({kv_heads * head, hidden});     // v_proj
    shapes.push_back({hidden, q_heads * head});      // o_proj
    shapes.push_back({intermediate, hidden});        // gate_proj
    shapes.push_back({intermediate, hidden});        // up_proj
    shapes.push_back({hidden, intermediate});        // down_proj
  }
  shapes.push_back({vocabulary, hidden});  // tied output projection
  return shapes;
}

struct Matrix {
  std::unique_ptr<uint64_t[]> words;  // 8-byte units, so any packed width fits
  std::vector<uint16_t> scales, biases;
  quant::QMatrix view;
};

struct Model {
  int bits = 0;
  bool tiled = false;
  std::vector<Matrix> matrices;
  std::vector<quant::Tiles> tiles;  // when tiled, instead of the matrices' words
  double bytes = 0;  // read per pass
  double weights = 0;
};

std::unique_ptr<Model> build_model(int bits, bool tiled) {
  auto model = std::make_unique<Model>();
  model->bits = bits;
  model->tiled = tiled;
  uint64_t seed = 1;
  for (const Shape& s : decoder_shapes()) {
    Matrix m;
    const size_t words = s.rows * quant::packed_width(s.cols, bits);
    const size_t longs = (words + 1) / 2;
    m.words.reset(new uint64_t[longs]);
    fill_random(m.words.get(), longs, seed++);
    const size_t groups = s.rows * s.cols / quant::group_size;
    m.scales.resize(groups);
    m.biases.resize(groups);
    uint64_t r = seed++;
    for (size_t g = 0; g < groups; ++g) {
      const double u = static_cast<double>(splitmix(r) >> 11) * 0x1p-53;
      m.scales[g] = quant::to_bf16(static_cast<float>(0.001 + 0.01 * u));
      m.biases[g] = quant::to_bf16(static_cast<float>(0.1 * (u - 0.5)));
    }
    m.view = quant::QMatrix{reinterpret_cast<const uint32_t*>(m.words.get()), m.scales.data(),
                            m.biases.data(), quant::FloatType::bf16, s.rows, s.cols, bits};
    model->bytes += static_cast<double>(words) * 4 + 2.0 * groups * 2;
    model->weights += static_cast<double>(s.rows) * s.cols;
    if (tiled) {
      auto t = quant::Tiles::make(m.view);
      if (!t) {
        std::fprintf(stderr, "%s\n", t.error().message().c_str());
        std::exit(1);
      }
      model->tiles.push_back(std::move(*t));
    } else {
      model->matrices.push_back(std::move(m));
    }
  }
  return model;
}

std::unique_ptr<Model> current;

Model& model_for(int bits, bool tiled) {
  if (!current || current->bits != bits || current->tiled != tiled) {
    current.reset();
    current = build_model(bits, tiled);
  }
  return *current;
}

void set_counters(benchmark::State& state, const Model& model, double seconds, double stream_seconds,
                  double stream_bytes) {
  const double per_pass = seconds / static_cast<double>(state.iterations());
  const double bandwidth = stream_bytes / stream_seconds;
  state.counters["weights"] = model.weights;
  state.counters["MB"] = model.bytes / 1e6;
  state.counters["GB/s"] = model.bytes / per_pass / 1e9;
  state.counters["stream_GB/s"] = bandwidth / 1e9;
  state.counters["roofline"] = (model.bytes / bandwidth) / per_pass;
}

// Each iteration times one weight pass and, right after it and untimed, one streaming read at
// the same thread count, so the bandwidth limit is measured under the same conditions. The
// pass goes over the stored matrices (the exact products) or over their tiles (the integer
// products).
void BM_Pass(benchmark::State& state, bool tiled) {
  const int bits = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Model& model = model_for(bits, tiled);
  qf::tensor::set_threads(threads);
  std::vector<float> x(intermediate), y(vocabulary);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i % 17) - 8) * 0.01f;
  double seconds = 0, stream_seconds = 0, stream_bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const Matrix& m : model.matrices) {
      if (!quant::matmul(x.data(), 1, m.view, y.data())) state.SkipWithError("matmul failed");
    }
    for (const quant::Tiles& t : model.tiles) {
      if (!quant::matmul(x.data(), 1, t, y.data())) state.SkipWithError("matmul failed");
    }
    benchmark::DoNotOptimize(y.data());
    const double pass = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(pass);
    seconds += pass;
    size_t bytes = 0;
    stream_seconds += stream_read(bytes);
    stream_bytes += static_cast<double>(bytes);
  }
  set_counters(state, model, seconds, stream_seconds, stream_bytes);
}

// The layer matrices against 170 rows, as a prefill runs them.
void BM_Integer170(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Model& model = model_for(8, true);
  qf::tensor::set_threads(threads);
  constexpr size_t rows = 170;
  std::vector<float> x(rows * intermediate), y(rows * intermediate);
  uint64_t seed = 3;
  for (float& v : x) v = static_cast<float>(static_cast<double>(splitmix(seed) >> 11) * 0x1p-53 - 0.5);
  double seconds = 0, macs = 0;
  for (const quant::Tiles& t : model.tiles)
    if (t.rows() != vocabulary) macs += static_cast<double>(rows) * t.rows() * t.cols();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const quant::Tiles& t : model.tiles) {
      if (t.rows() == vocabulary) continue;
      if (!quant::matmul(x.data(), rows, t, y.data())) state.SkipWithError("matmul failed");
    }
    benchmark::DoNotOptimize(y.data());
    const double pass = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(pass);
    seconds += pass;
  }
  const double per_pass = seconds / static_cast<double>(state.iterations());
  state.counters["GOP/s"] = 2 * macs / per_pass / 1e9;
  state.counters["tokens/s"] = static_cast<double>(rows) / per_pass;
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_IntegerInCache(benchmark::State& state) {
  const auto m = static_cast<size_t>(state.range(0));
  constexpr size_t rows = 64, cols = hidden;
  std::vector<uint16_t> w(rows * cols);
  uint64_t seed = 11;
  for (uint16_t& v : w) v = quant::to_bf16(static_cast<float>(static_cast<double>(splitmix(seed) >> 11) * 0x1p-53 - 0.5));
  std::vector<uint32_t> words(rows * quant::packed_width(cols, 8));
  std::vector<uint16_t> scales(rows * cols / 64), biases(rows * cols / 64);
  if (!quant::quantize(w.data(), quant::FloatType::bf16, rows, cols, 8, words.data(), scales.data(), biases.data()))
    return state.SkipWithError("quantize failed");
  const quant::QMatrix q{words.data(), scales.data(), biases.data(), quant::FloatType::bf16, rows, cols, 8};
  auto tiles = quant::Tiles::make(q);
  if (!tiles) return state.SkipWithError("tiles failed");
  std::vector<float> x(m * cols), y(m * rows);
  for (float& v : x) v = static_cast<float>(static_cast<double>(splitmix(seed) >> 11) * 0x1p-53 - 0.5);
  quant::Activations a;
  if (!a.quantize(x.data(), m, cols)) return state.SkipWithError("activations failed");
  constexpr int repeats = 200;
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = thread_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) (void)quant::product(*tiles, a, 0, m, 0, rows, y.data(), rows);
    benchmark::DoNotOptimize(y.data());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu += thread_seconds() - c0;
  }
  const double macs = static_cast<double>(repeats) * static_cast<double>(state.iterations()) * m * rows * cols;
  state.counters["MAC/ns_cpu"] = macs / cpu / 1e9;
}

// Runs `steps` rounds of independent multiply steps of one kind (see the list at the top), each
// summed into its own register; returns the CPU seconds taken.
double multiply_steps(int kind, long steps) {
#if defined(__x86_64__)
  const double c0 = thread_seconds();
#define QF_CLOBBERS "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
                    "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc"
  switch (kind) {
    case 0:
      __asm__ volatile("vpcmpeqd %%ymm15, %%ymm15, %%ymm15\n vpabsw %%ymm15, %%ymm14\n"
                       "1:\n"
                       "vpmaddwd %%ymm14, %%ymm15, %%ymm0\n vpaddd %%ymm0, %%ymm6, %%ymm6\n"
                       "vpmaddwd %%ymm14, %%ymm15, %%ymm1\n vpaddd %%ymm1, %%ymm7, %%ymm7\n"
                       "vpmaddwd %%ymm14, %%ymm15, %%ymm2\n vpaddd %%ymm2, %%ymm8, %%ymm8\n"
                       "vpmaddwd %%ymm14, %%ymm15, %%ymm3\n vpaddd %%ymm3, %%ymm9, %%ymm9\n"
                       "vpmaddwd %%ymm14, %%ymm15, %%ymm4\n vpaddd %%ymm4, %%ymm10, %%ymm10\n"
                       "vpmaddwd %%ymm14, %%ymm15, %%ymm5\n vpaddd %%ymm5, %%ymm11, %%ymm11\n"
                       "dec %0\n jnz 1b\n vzeroupper\n"
                       : "+r"(steps)::QF_CLOBBERS);
      break;
    case 1:
      __asm__ volatile("vpcmpeqd %%ymm15, %%ymm15, %%ymm15\n vpabsb %%ymm15, %%ymm14\n vpabsw %%ymm15, %%ymm13\n"
                       "1:\n"
                       "vpmaddubsw %%ymm14, %%ymm14, %%ymm0\n vpmaddwd %%ymm13, %%ymm0, %%ymm0\n vpaddd %%ymm0, %%ymm6, %%ymm6\n"
                       "vpmaddubsw %%ymm14, %%ymm14, %%ymm1\n vpmaddwd %%ymm13, %%ymm1, %%ymm1\n vpaddd %%ymm1, %%ymm7, %%ymm7\n"
                       "vpmaddubsw %%ymm14, %%ymm14, %%ymm2\n vpmaddwd %%ymm13, %%ymm2, %%ymm2\n vpaddd %%ymm2, %%ymm8, %%ymm8\n"
                       "vpmaddubsw %%ymm14, %%ymm14, %%ymm3\n vpmaddwd %%ymm13, %%ymm3, %%ymm3\n vpaddd %%ymm3, %%ymm9, %%ymm9\n"
                       "vpmaddubsw %%ymm14, %%ymm14, %%ymm4\n vpmaddwd %%ymm13, %%ymm4, %%ymm4\n vpaddd %%ymm4, %%ymm10, %%ymm10\n"
                       "vpmaddubsw %%ymm14, %%ymm14, %%ymm5\n vpmaddwd %%ymm13, %%ymm5, %%ymm5\n vpaddd %%ymm5, %%ymm11, %%ymm11\n"
                       "dec %0\n jnz 1b\n vzeroupper\n"
                       : "+r"(steps)::QF_CLOBBERS);
      break;
    default:
      __asm__ volatile("vxorps %%ymm15, %%ymm15, %%ymm15\n vxorps %%ymm14, %%ymm14, %%ymm14\n"
                       "1:\n"
                       "vfmadd231ps %%ymm14, %%ymm15, %%ymm0\n vfmadd231ps %%ymm14, %%ymm15, %%ymm1\n"
                       "vfmadd231ps %%ymm14, %%ymm15, %%ymm2\n vfmadd231ps %%ymm14, %%ymm15, %%ymm3\n"
                       "vfmadd231ps %%ymm14, %%ymm15, %%ymm4\n vfmadd231ps %%ymm14, %%ymm15, %%ymm5\n"
                       "vfmadd231ps %%ymm14, %%ymm15, %%ymm6\n vfmadd231ps %%ymm14, %%ymm15, %%ymm7\n"
                       "vfmadd231ps %%ymm14, %%ymm15, %%ymm8\n vfmadd231ps %%ymm14, %%ymm15, %%ymm9\n"
                       "vfmadd231ps %%ymm14, %%ymm15, %%ymm10\n vfmadd231ps %%ymm14, %%ymm15, %%ymm11\n"
                       "dec %0\n jnz 1b\n vzeroupper\n"
                       : "+r"(steps)::QF_CLOBBERS);
      break;
  }
#undef QF_CLOBBERS
  return thread_seconds() - c0;
#else
  (void)kind;
  (void)steps;
  return 0;
#endif
}

void BM_MultiplyPeak(benchmark::State& state, int kind) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return state.SkipWithError("no AVX2");
  // Products per round: six steps of 16 (pairs16), six of 32 (bytes8), twelve of 8 (fma32).
  const double per_round = kind == 0 ? 6 * 16 : kind == 1 ? 6 * 32 : 12 * 8;
  constexpr long rounds = 20'000'000;
  double cpu = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    cpu += multiply_steps(kind, rounds);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["MAC/ns_cpu"] = per_round * rounds * static_cast<double>(state.iterations()) / cpu / 1e9;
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("cpu_model", cpu_model());
  benchmark::AddCustomContext("exact_kernels", std::string(qf::tensor::isa_name(qf::tensor::active_isa())));
  benchmark::AddCustomContext("integer_kernels", std::string(quant::integer_kernels()));
  for (int bits : {8, 6, 4}) {
    for (int threads : {8, 2}) {
      benchmark::RegisterBenchmark("weight_pass/bits/threads", BM_Pass, false)
          ->Args({bits, threads})
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    for (int threads : {8, 2}) {
      benchmark::RegisterBenchmark("integer_pass/bits/threads", BM_Pass, true)
          ->Args({bits, threads})
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int threads : {8, 2}) {
    benchmark::RegisterBenchmark("integer_170/threads", BM_Integer170)
        ->Arg(threads)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int m : {16, 1})
    benchmark::RegisterBenchmark("integer_in_cache/rows", BM_IntegerInCache)->Arg(m)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (const auto& [name, kind] : {std::pair{"multiply_peak/pairs16", 0}, {"multiply_peak/bytes8", 1}, {"multiply_peak/fma32", 2}})
    benchmark::RegisterBenchmark(name, BM_MultiplyPeak, kind)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
