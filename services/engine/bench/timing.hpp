// Timing shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <chrono>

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

}  // namespace qf::bench
