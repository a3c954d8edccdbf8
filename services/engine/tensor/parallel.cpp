#include "tensor/parallel.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <immintrin.h>

namespace qf::tensor {
namespace {

std::mutex arena_mutex;
std::unique_ptr<tbb::task_arena> the_arena;

std::atomic<bool> counting_waits{false};
std::atomic<int64_t> waited_ns{0};

// One counter to a cache line: the threads hammer them.
struct alignas(64) Counter {
  std::atomic<size_t> n{0};
};

// The first failure of a run; the pieces after it are counted as done without running.
struct Failure {
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::exception_ptr error;

  void run(const Stage& st, size_t item) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      st.run(st.context, item);
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!error) error = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  }
};

// Runs every stage as member `self` of `members`; claims[s · (members + 1) + k] counts what has
// been taken of share k of stage s, and entry `members` of that row what has been done.
void run_member(std::span<const Stage> stages, size_t self, size_t members, Counter* claims, Failure& failure) {
  const bool counting = counting_waits.load(std::memory_order_relaxed);
  int64_t waited = 0;
  for (size_t s = 0; s < stages.size(); ++s) {
    const Stage& st = stages[s];
    Counter* row = claims + s * (members + 1);
    size_t finished = 0;
    for (size_t k = 0; k < members; ++k) {
      const size_t share = (self + k) % members;
      const size_t begin = st.items * share / members, end = st.items * (share + 1) / members;
      for (size_t i; (i = begin + row[share].n.fetch_add(1, std::memory_order_relaxed)) < end; ++finished)
        failure.run(st, i);
    }
    if (finished > 0) row[members].n.fetch_add(finished, std::memory_order_acq_rel);
    if (row[members].n.load(std::memory_order_acquire) == st.items) continue;
    const auto t0 = counting ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    while (row[members].n.load(std::memory_order_acquire) < st.items) _mm_pause();
    if (counting) waited += (std::chrono::steady_clock::now() - t0).count();
  }
  if (counting) waited_ns.fetch_add(waited, std::memory_order_relaxed);
}

}  // namespace

tbb::task_arena& arena() {
  std::lock_guard lock(arena_mutex);
  if (!the_arena) the_arena = std::make_unique<tbb::task_arena>();
  return *the_arena;
}

void set_threads(int threads) {
  std::lock_guard lock(arena_mutex);
  const int automatic = tbb::task_arena::automatic;  // a copy: the member has no definition
  the_arena = std::make_unique<tbb::task_arena>(threads > 0 ? threads : automatic);
}

int threads() { return arena().max_concurrency(); }

void run_stages(std::span<const Stage> stages) {
  const auto members = static_cast<size_t>(threads());
  if (members <= 1) {
    for (const Stage& st : stages)
      for (size_t i = 0; i < st.items; ++i) st.run(st.context, i);
    return;
  }
  std::vector<Counter> claims(stages.size() * (members + 1));
  Failure failure;
  arena().execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, members, 1),
        [&](const tbb::blocked_range<size_t>& r) {
          // Isolated, so that no thread starts another member while one of its own is unfinished.
          for (size_t m = r.begin(); m < r.end(); ++m)
            tbb::this_task_arena::isolate([&] { run_member(stages, m, members, claims.data(), failure); });
        },
        tbb::static_partitioner());
  });
  if (failure.error) std::rethrow_exception(failure.error);
}

void count_stage_waits(bool on) {
  waited_ns.store(0, std::memory_order_relaxed);
  counting_waits.store(on, std::memory_order_relaxed);
}

double stage_wait_seconds() { return static_cast<double>(waited_ns.load(std::memory_order_relaxed)) / 1e9; }

}  // namespace qf::tensor
