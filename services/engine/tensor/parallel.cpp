#include "tensor/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tensor/cpu.hpp"

namespace qf::tensor {
namespace {

std::mutex arena_mutex;
std::unique_ptr<tbb::task_arena> the_arena;

std::atomic<bool> counting_waits{false};
std::atomic<int64_t> waited_ns{0};

// One counter to a cache line: the threads hammer them. A stage's done counter also counts the
// members asleep on it, so that the member that completes the stage wakes them only if there are
// any. 32 bits, as the futex word must be.
struct alignas(64) Counter {
  std::atomic<uint32_t> n{0};
  std::atomic<uint32_t> sleepers{0};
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

// How long a member waiting at a stage's end spins, then yields, before it sleeps. The spin
// covers the short waits of a quiet machine; the sleep gives the core to whoever holds the
// piece waited for when it was preempted.
constexpr auto spin_time = std::chrono::microseconds(10);
constexpr auto yield_time = std::chrono::microseconds(20);

void sleep_on(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Waits until `done` counts `items` pieces.
void wait_done(Counter& done, uint32_t items) {
  const auto reached = [&] { return done.n.load(std::memory_order_acquire) >= items; };
  const auto t0 = std::chrono::steady_clock::now();
  for (auto t = t0; t - t0 < spin_time; t = std::chrono::steady_clock::now()) {
    for (int i = 0; i < 16; ++i) {
      if (reached()) return;
      _mm_pause();
    }
  }
  for (auto t = t0; t - t0 < spin_time + yield_time; t = std::chrono::steady_clock::now()) {
    if (reached()) return;
    sched_yield();
  }
  // Counted before the last look at the counter, which the completing member changes before it
  // looks at the sleepers (both in the one total order): it sees this sleeper, or the sleeper
  // sees the stage done.
  done.sleepers.fetch_add(1, std::memory_order_seq_cst);
  for (uint32_t seen; (seen = done.n.load(std::memory_order_seq_cst)) < items;) sleep_on(done.n, seen);
  done.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Runs every stage as member `self` of `members`; claims[s · (members + 1) + k] counts what has
// been taken of share k of stage s, and entry `members` of that row what has been done.
void run_member(std::span<const Stage> stages, size_t self, size_t members, Counter* claims, Failure& failure) {
  const bool counting = counting_waits.load(std::memory_order_relaxed);
  int64_t waited = 0;
  for (size_t s = 0; s < stages.size(); ++s) {
    const Stage& st = stages[s];
    const auto items = static_cast<uint32_t>(st.items);
    Counter* row = claims + s * (members + 1);
    Counter& done = row[members];
    uint32_t finished = 0;
    for (size_t k = 0; k < members; ++k) {
      const size_t share = (self + k) % members;
      const size_t begin = st.items * share / members, end = st.items * (share + 1) / members;
      for (size_t i; (i = begin + row[share].n.fetch_add(1, std::memory_order_relaxed)) < end; ++finished)
        failure.run(st, i);
    }
    if (finished > 0) {
      if (done.n.fetch_add(finished, std::memory_order_seq_cst) + finished == items) {
        if (done.sleepers.load(std::memory_order_seq_cst) > 0) wake_all(done.n);
        continue;
      }
    }
    if (done.n.load(std::memory_order_acquire) == items) continue;
    const auto t0 = counting ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    wait_done(done, items);
    if (counting) waited += (std::chrono::steady_clock::now() - t0).count();
  }
  if (counting) waited_ns.fetch_add(waited, std::memory_order_relaxed);
}

std::atomic<bool> fitting{true};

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
  for (const Stage& st : stages)
    if (st.items > UINT32_MAX / 2) throw std::length_error("a stage of more than 2³¹ pieces");
  const auto threads = static_cast<size_t>(tensor::threads());
  const size_t members = fitting.load(std::memory_order_relaxed) ? team_size(threads, free_cores()) : threads;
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

size_t team_size(size_t threads, std::optional<double> free) {
  const size_t most = std::max<size_t>(threads, 1);
  if (!free || std::isnan(*free)) return most;
  return static_cast<size_t>(std::lround(std::clamp(*free, 1.0, static_cast<double>(most))));
}

void fit_stages_to_free_cores(bool on) { fitting.store(on, std::memory_order_relaxed); }

void count_stage_waits(bool on) {
  waited_ns.store(0, std::memory_order_relaxed);
  counting_waits.store(on, std::memory_order_relaxed);
}

double stage_wait_seconds() { return static_cast<double>(waited_ns.load(std::memory_order_relaxed)) / 1e9; }

}  // namespace qf::tensor
