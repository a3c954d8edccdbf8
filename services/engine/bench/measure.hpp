// Timing, random fill and streaming bandwidth shared by the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tensor/parallel.hpp"

namespace qf::bench {

// Best-of time in seconds of `run` after one warm-up run, repeated at least three times and
// until `min_s` seconds have passed (at most `max_runs` times).
template <class F>
double best_time(F&& run, double min_s, int max_runs = 200) {
  using Clock = std::chrono::steady_clock;
  run();
  double best = 1e30, total = 0;
  for (int i = 0; i < 3 || (total < min_s && i < max_runs); ++i) {
    const auto t0 = Clock::now();
    run();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, s);
    total += s;
  }
  return best;
}

inline uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Fills words with random bits, in parallel (first touch also spreads the pages).
inline void fill_random(uint64_t* p, size_t n, uint64_t seed) {
  tensor::parallel_for(n, 1 << 16, [&](size_t b, size_t e) {
    uint64_t s = seed ^ (b * 0x2545f4914f6cdd1dull);
    for (size_t i = b; i < e; ++i) p[i] = splitmix(s);
  });
}

// Streaming read: every pool thread XORs its share of a 1 GiB buffer (far beyond the caches,
// made on the first call). Returns the seconds of one pass and sets `bytes` to its size.
inline double stream_read(size_t& bytes) {
  const size_t n = (size_t{1} << 30) / sizeof(uint64_t);
  static std::unique_ptr<uint64_t[]> buffer;
  if (!buffer) {
    buffer.reset(new uint64_t[n]);
    fill_random(buffer.get(), n, 77);
  }
  const size_t chunks = 256;
  std::vector<uint64_t> sums(chunks);
  const auto t0 = std::chrono::steady_clock::now();
  tensor::parallel_for(chunks, 1, [&](size_t b, size_t e) {
    for (size_t c = b; c < e; ++c) {
      const uint64_t* p = buffer.get() + c * (n / chunks);
      uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      for (size_t i = 0; i < n / chunks; i += 4) {
        a0 ^= p[i];
        a1 ^= p[i + 1];
        a2 ^= p[i + 2];
        a3 ^= p[i + 3];
      }
      sums[c] = a0 ^ a1 ^ a2 ^ a3;
    }
  });
  benchmark::DoNotOptimize(sums.data());
  benchmark::ClobberMemory();
  bytes = n * sizeof(uint64_t);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qf::bench
