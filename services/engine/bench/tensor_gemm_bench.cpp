// GEMM throughput on the model's shapes at 8 and 2 threads, against the same run's peak on a
// large square product. `--openblas` also times OpenBLAS (loaded at run time) on each shape,
// one-threaded per tile on the shared pool and with its own threads. `--threads N` runs at N
// threads alone.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "measure.hpp"
#include "tensor/cpu.hpp"
#include "tensor/gemm.hpp"
#include "tensor/parallel.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qf::tensor::sgemm;

struct OpenBlas {
  using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int,
                         float, float*, int);
  using SetThreads = void (*)(int);
  Sgemm sgemm = nullptr;
  SetThreads set_threads = nullptr;
  bool load() {
    void* h = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) return false;
    sgemm = reinterpret_cast<Sgemm>(dlsym(h, "cblas_sgemm"));
    set_threads = reinterpret_cast<SetThreads>(dlsym(h, "openblas_set_num_threads"));
    return sgemm && set_threads;
  }
};

std::vector<float> random_matrix(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Best-of time in seconds of `run`, at least min_s seconds of runs.
double best_time(const std::function<void()>& run, double min_s = 0.3) {
  return qf::bench::best_time(run, min_s);
}

}  // namespace

int main(int argc, char** argv) {
  bool with_openblas = false, quick = false;
  std::vector<int> thread_counts{8, 2};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--openblas") == 0) with_openblas = true;
    else if (std::strcmp(argv[i], "--quick") == 0) quick = true;  // fewer shapes
    else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
      thread_counts = {std::atoi(argv[++i])};
    else {
      std::printf("usage: tensor_gemm_bench [--openblas] [--quick] [--threads N]\n");
      return 2;
    }
  }
  OpenBlas ob;
  if (with_openblas && !ob.load()) {
    std::printf("OpenBLAS could not be loaded\n");
    return 1;
  }
  std::printf("kernel variant: %s\n", std::string(qf::tensor::isa_name(qf::tensor::active_isa())).c_str());
  const std::vector<size_t> Ms = quick ? std::vector<size_t>{1, 64, 300} : std::vector<size_t>{1, 64, 104, 170, 300};
  const std::vector<size_t> NKs = quick ? std::vector<size_t>{2048, 6144} : std::vector<size_t>{1024, 2048, 4096, 6144};
  const size_t P = 4096;
  const auto A = random_matrix(300 * 6144, 1), B = random_matrix(6144 * 6144, 2);
  const auto PA = random_matrix(P * P, 3), PB = random_matrix(P * P, 4);
  std::vector<float> C(std::max<size_t>(P * P, 300 * 6144));

  for (int threads : thread_counts) {
    qf::tensor::set_threads(threads);
    // The peak is taken before and after the sweep and the better one kept, so that a burst of
    // other load on the machine does not lower it.
    auto measure_peak = [&] {
      const double s = best_time([&] {
        sgemm(false, false, P, P, P, 1.0f, PA.data(), P, PB.data(), P, 0.0f, C.data(), P);
      }, 1.0);
      return 2.0 * P * P * P / s / 1e9;
    };
    double peak = measure_peak();
    struct Row {
      size_t M, N, K;
      double gflops, tiles, own;
    };
    std::vector<Row> rows;
    double ob_square = 0;
    if (with_openblas) {
      ob.set_threads(threads);
      const double s = best_time([&] {
        ob.sgemm(101, 111, 111, int(P), int(P), int(P), 1.0f, PA.data(), int(P), PB.data(), int(P), 0.0f, C.data(), int(P));
      }, 1.0);
      ob_square = 2.0 * P * P * P / s / 1e9;
    }
    for (size_t M : Ms)
      for (size_t N : NKs)
        for (size_t K : NKs) {
          // y = x · Wᵀ with W stored (N, K), as the model's projections are.
          const double flop = 2.0 * M * N * K;
          const double s = best_time([&] {
            sgemm(false, true, M, N, K, 1.0f, A.data(), K, B.data(), K, 0.0f, C.data(), N);
          });
          Row row{M, N, K, flop / s / 1e9, 0, 0};
          if (with_openblas) {
            ob.set_threads(1);
            const double st = best_time([&] {
              qf::tensor::parallel_for((N + 255) / 256, 1, [&](size_t b, size_t e) {
                for (size_t t = b; t < e; ++t) {
                  const size_t j0 = t * 256, n = std::min<size_t>(256, N - j0);
                  ob.sgemm(101, 111, 112, int(M), int(n), int(K), 1.0f, A.data(), int(K),
                           B.data() + j0 * K, int(K), 0.0f, C.data() + j0, int(N));
                }
              });
            });
            ob.set_threads(threads);
            const double so = best_time([&] {
              ob.sgemm(101, 111, 112, int(M), int(N), int(K), 1.0f, A.data(), int(K), B.data(),
                       int(K), 0.0f, C.data(), int(N));
            });
            row.tiles = flop / st / 1e9;
            row.own = flop / so / 1e9;
          }
          rows.push_back(row);
        }
    peak = std::max(peak, measure_peak());
    std::printf("\nthreads %d: peak %zux%zux%zu %.1f GFLOP/s\n", threads, P, P, P, peak);
    if (with_openblas) std::printf("  openblas (own threads) on the same square: %.1f GFLOP/s\n", ob_square);
    std::printf("  %5s %5s %5s  %9s %6s", "M", "N", "K", "GFLOP/s", "ratio");
    if (with_openblas) std::printf("  %14s %14s", "openblas tiles", "openblas own");
    std::printf("\n");
    for (const auto& r : rows) {
      std::printf("  %5zu %5zu %5zu  %9.1f %6.2f", r.M, r.N, r.K, r.gflops, r.gflops / peak);
      if (with_openblas) std::printf("  %14.1f %14.1f", r.tiles, r.own);
      std::printf("\n");
    }
  }
  return 0;
}
