// Products with 16-bit weights (gemm16) on the encoders' shapes, at 8 and 2 threads: the fast
// products (bf16 on vdpbf16ps, where the CPU has AVX-512 BF16) against the exact ones (the
// weights widened to float32 in panels, sgemm), each with its ratio to the same run's peak on a
// 4096³ product of the same kind; and for the speech encoders' f16 shapes the 16-bit integer
// products (gemm_int16 over the weights coded) beside the exact ones.
//
// Usage: tensor_gemm16_bench [--quick]   (--quick: the writer encoder's shapes only)
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "measure.hpp"
#include "tensor/cpu.hpp"
#include "tensor/dtype.hpp"
#include "tensor/gemm.hpp"
#include "tensor/parallel.hpp"

namespace {

using namespace qf::tensor;

struct Shape {
  const char* what;
  size_t M, N, K;
  Dtype wtype;
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::printf("kernel variant: %s, bf16 extension: %s\n", std::string(isa_name(active_isa())).c_str(),
              active_extensions().bf16 ? "yes" : "no");
  std::vector<Shape> shapes = {
      {"writer q/k/v/out", 104, 1024, 1024, Dtype::bf16}, {"writer fc1", 104, 4096, 1024, Dtype::bf16},
      {"writer fc2", 104, 1024, 4096, Dtype::bf16},       {"writer proj2", 104, 2048, 1024, Dtype::bf16},
      {"writer stem conv 2 (one block)", 512, 480, 4320, Dtype::bf16},
  };
  if (!quick) {
    const std::vector<Shape> speech = {
        {"wav2vec2 q/k/v/out", 399, 1024, 1024, Dtype::f16}, {"wav2vec2 intermediate", 399, 4096, 1024, Dtype::f16},
        {"wav2vec2 output", 399, 1024, 4096, Dtype::f16},    {"WavLM q/k/v/out", 399, 768, 768, Dtype::f16},
        {"WavLM intermediate", 399, 3072, 768, Dtype::f16},  {"WavLM output", 399, 768, 3072, Dtype::f16},
    };
    shapes.insert(shapes.end(), speech.begin(), speech.end());
  }
  const size_t P = 4096, most = P * P;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> A(most), C(most);
  std::vector<uint16_t> Wb(most), Wh(most);
  for (size_t i = 0; i < most; ++i) {
    A[i] = d(rng);
    const float w = d(rng) * 0.05f;
    Wb[i] = f32_to_bf16(w);
    Wh[i] = f32_to_f16(w);
  }
  auto time_of = [&](const Shape& s, double min_s) {
    const uint16_t* w = s.wtype == Dtype::bf16 ? Wb.data() : Wh.data();
    return qf::bench::best_time([&] { gemm16(s.wtype, s.M, s.N, s.K, A.data(), s.K, w, s.K, nullptr, C.data(), s.N); },
                                min_s);
  };
  const Shape square{"square", P, P, P, Dtype::bf16};
  const double square_flop = 2.0 * P * P * P;
  for (int threads : {8, 2}) {
    set_threads(threads);
    double peak[2];
    for (Products p : {Products::fast, Products::exact}) {
      ProductsScope scope(p);
      peak[static_cast<int>(p)] = square_flop / time_of(square, 1.0) / 1e9;
    }
    std::printf("\nthreads %d: %zu^3 with bf16 weights: fast %.0f GFLOP/s, exact %.0f GFLOP/s\n", threads, P,
                peak[0], peak[1]);
    std::printf("  %-32s %5s %5s %5s  %8s %6s  %8s %6s  %7s  %8s %7s\n", "shape", "M", "N", "K", "fast", "ratio",
                "exact", "ratio", "speedup", "int16", "speedup");
    for (const Shape& s : shapes) {
      double g[2];
      for (Products p : {Products::fast, Products::exact}) {
        ProductsScope scope(p);
        g[static_cast<int>(p)] = 2.0 * s.M * s.N * s.K / time_of(s, 0.3) / 1e9;
      }
      // The 16-bit integer products over the f16 weights coded as speech models hold them.
      double coded = 0;
      if (s.wtype == Dtype::f16 && active_isa() != Isa::scalar) {
        std::vector<float> w(s.N * s.K);
        convert_f16_to_f32(Wh.data(), w.data(), w.size());
        const Int16Weights codes = code_weights(w.data(), s.K, s.N, s.K);
        coded = 2.0 * s.M * s.N * s.K /
                qf::bench::best_time(
                    [&] { gemm_int16(s.M, A.data(), s.K, codes, 0, nullptr, C.data(), s.N); }, 0.3) /
                1e9;
      }
      std::printf("  %-32s %5zu %5zu %5zu  %8.0f %6.2f  %8.0f %6.2f  %7.2f  %8.0f %7.2f\n", s.what, s.M, s.N, s.K,
                  g[0], g[0] / peak[0], g[1], g[1] / peak[1], g[0] / g[1], coded, coded / g[1]);
    }
  }
  return 0;
}
