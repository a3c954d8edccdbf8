// The one process-wide thread pool (oneTBB) behind every data-parallel loop.
#pragma once

#include <cstddef>
#include <functional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace qf::tensor {

// The pool's arena; every parallel loop of the program runs inside it.
tbb::task_arena& arena();

// Sets the number of worker threads (0: one per core). Meant for start-up and benchmarks,
// not while loops run.
void set_threads(int threads);
int threads();

// Runs body(begin, end) over [0, n) in chunks of at least `grain`, on the pool.
template <class Body>
void parallel_for(size_t n, size_t grain, Body&& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  if (n <= grain) {
    body(size_t{0}, n);
    return;
  }
  arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  });
}

}  // namespace qf::tensor
