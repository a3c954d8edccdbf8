// The one process-wide thread pool (oneTBB) and the two ways work runs on it: data-parallel
// loops, and runs of short stages by a team fitted to the cores other processes leave free.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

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

// ---- stages ----
//
// A sequence of stages run by the pool's threads together in one parallel region, for work of
// many short steps (a decoding step) where a parallel loop per step would spend more time
// starting and ending than working. Stage s is `items` pieces of work; every thread takes
// pieces of it (first from its own share, so that a thread's pieces lie together, then what is
// left of the others') and goes on to stage s + 1 once every piece of stage s is done, its
// results then visible to all. A thread that finds nothing left to take waits: it spins a few
// microseconds, yields for a few more, then sleeps until the member that completes the stage
// wakes it, so that a thread preempted while it holds a piece gets a core back at once.
// Waiting only ever depends on pieces already taken, so any number of threads finishes the
// run, one included. A piece must not use the pool itself. When a piece throws, the pieces not
// yet begun are skipped and run_stages rethrows the first exception once every thread is out.
// The team is the pool's threads, or fewer when other processes keep cores busy (see
// team_size).
struct Stage {
  size_t items = 0;
  void (*run)(const void* context, size_t item) = nullptr;
  const void* context = nullptr;
};

// A stage of `items` calls f(item); f must outlive the run (so no temporary will do).
template <class F>
Stage stage(size_t items, const F& f) {
  return {items, [](const void* c, size_t i) { (*static_cast<const F*>(c))(i); }, &f};
}
template <class F>
Stage stage(size_t items, const F&& f) = delete;

void run_stages(std::span<const Stage> stages);

// The members of a run of stages at `threads` threads with `free` cores left idle by other
// processes (free_cores in cpu.hpp: measured about every 100 ms, none until known): one to a
// free core, rounded, at least one and at most `threads`; every thread while nothing is known.
// A member beyond the free cores shares a core with another process: preempted while it holds
// a piece, it holds up every stage end. So a machine that others fill gets one member, which
// never waits, and the team follows the estimate without a step: an estimate that swings by a
// fraction of a core from one interval to the next moves it by one at most.
size_t team_size(size_t threads, std::optional<double> free);

// Whether run_stages fits its team to the free cores (on) or always runs every pool thread.
void fit_stages_to_free_cores(bool on);

// The seconds the pool's threads spent waiting at the ends of stages, summed over threads, since
// counting was last turned on. Off by default: counting reads the clock at every wait.
void count_stage_waits(bool on);
double stage_wait_seconds();

}  // namespace qf::tensor
