// Execution contexts, the buffer cache and the thread pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sched.h>
#include <time.h>

#include <tbb/global_control.h>

#include "tensor/array.hpp"

namespace qf::tensor {
namespace {

TEST(TensorContext, ScopeRestoresThePreviousDefaultOnEveryExit) {
  const Context base = default_context();
  const Context a = new_context(), b = new_context(Device::gpu);
  EXPECT_NE(a.index(), b.index());
  EXPECT_NE(a.index(), base.index());
  EXPECT_EQ(b.device(), Device::gpu);
  {
    ContextScope outer(a);
    EXPECT_EQ(default_context(), a);
    try {
      ContextScope inner(b);
      EXPECT_EQ(default_context(), b);
      throw std::runtime_error("model failure");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(default_context(), a);
    // Another thread has its own default, untouched by this one's scope.
    Context seen = a;
    std::thread([&] { seen = default_context(); }).join();
    EXPECT_EQ(seen.index(), 0);
  }
  EXPECT_EQ(default_context(), base);
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

TEST(TensorCache, LimitRoundTripsAndClearingReturnsMemory) {
  clear_cache();
  const size_t original = set_cache_limit(size_t{256} << 20);
  EXPECT_EQ(set_cache_limit(size_t{64} << 20), size_t{256} << 20);
  EXPECT_EQ(cache_limit(), size_t{64} << 20);

  // A released block is kept and handed out again.
  const void* first;
  {
    Tensor t = ones({1 << 20});  // 4 MiB
    first = t.raw();
    EXPECT_GE(active_memory(), size_t{4} << 20);
  }
  EXPECT_GE(cache_memory(), size_t{4} << 20);
  {
    Tensor t = zeros({1 << 20});
    EXPECT_EQ(t.raw(), first);
    EXPECT_EQ(cache_memory(), 0u);
  }

  // 48 MiB of touched blocks sit in the cache until cleared.
  {
    std::vector<Tensor> blocks;
    for (int i = 0; i < 12; ++i) blocks.push_back(ones({1 << 20}));
  }
  EXPECT_GE(cache_memory(), size_t{48} << 20);
  const size_t before = resident_bytes();
  clear_cache();
  EXPECT_EQ(cache_memory(), 0u);
  EXPECT_LT(resident_bytes() + (size_t{40} << 20), before);

  // Lowering the limit evicts at once; a zero limit keeps nothing.
  { Tensor t = ones({1 << 20}); }
  EXPECT_GT(cache_memory(), 0u);
  set_cache_limit(0);
  EXPECT_EQ(cache_memory(), 0u);
  { Tensor t = ones({1 << 20}); }
  EXPECT_EQ(cache_memory(), 0u);
  set_cache_limit(original);
}

// The stage runner's tests run exactly the set number of threads, whatever else the machine does.
class TensorPool : public ::testing::Test {
 protected:
  void SetUp() override { fit_stages_to_free_cores(false); }
  void TearDown() override {
    set_threads(0);
    fit_stages_to_free_cores(true);
  }
};

// More pool threads than this process may use CPUs.
int more_than_cpus() {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  return 2 * CPU_COUNT(&allowed) + 1;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(TensorPool, ParallelForCoversTheRangeOnce) {
  for (int threads : {1, 4}) {
    set_threads(threads);
    EXPECT_EQ(qf::tensor::threads(), threads);
    std::vector<int> hits(10007);
    parallel_for(hits.size(), 13, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) ++hits[i];
    });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(hits.size()));
  }
}

// Each stage sees everything the stage before it wrote, every piece runs once, and stages with
// fewer pieces than threads, one piece or none work as well, at any number of threads.
TEST_F(TensorPool, StagesRunInOrderAndEachPieceOnce) {
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    set_threads(threads);
    constexpr size_t n = 1000;
    std::vector<int64_t> a(n), seen(n);
    std::vector<std::atomic<int>> runs(n);
    std::atomic<int> singles{0}, pairs{0};
    int64_t total = 0;
    const auto fill = [&](size_t i) {
      a[i] = static_cast<int64_t>(i) + 1;
      runs[i].fetch_add(1);
    };
    const auto none = [&](size_t) { ADD_FAILURE() << "a piece of an empty stage ran"; };
    const auto sum = [&](size_t) {
      singles.fetch_add(1);
      total = std::accumulate(a.begin(), a.end(), int64_t{0});
    };
    const auto read = [&](size_t i) { seen[i] = total + a[n - 1 - i]; };
    const auto two = [&](size_t) { pairs.fetch_add(1); };
    const Stage stages[] = {stage(n, fill), stage(0, none), stage(1, sum), stage(n, read), stage(2, two)};
    run_stages(stages);
    EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r.load() == 1; }));
    EXPECT_EQ(singles.load(), 1);
    EXPECT_EQ(pairs.load(), 2);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(n * (n + 1) / 2 + n - i)) << i;
  }
}

// A piece that throws ends the run with its exception: no thread is left waiting (also when the
// others sleep at the stage's end while the piece runs), and the pieces after it are not run.
TEST_F(TensorPool, AThrowingPieceEndsTheRun) {
  const struct {
    int threads;
    int delay_ms;  // before the piece throws
  } cases[] = {{1, 0}, {4, 0}, {4, 100}, {more_than_cpus(), 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, throwing after " + std::to_string(c.delay_ms) + " ms");
    set_threads(c.threads);
    std::atomic<int> later{0};
    const auto first = [&](size_t i) {
      if (i != 3) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      throw std::runtime_error("piece 3 failed");
    };
    const auto second = [&](size_t) { later.fetch_add(1); };
    const Stage stages[] = {stage(8, first), stage(100, second)};
    try {
      run_stages(stages);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "piece 3 failed");
    }
    EXPECT_EQ(later.load(), 0);
  }
}

// Two pieces of one stage that run at once on two members: each waits, up to a deadline, for the
// other to begin, then piece 1 sleeps, so the member of piece 0 waits at the stage's end. False
// when no second member began in time.
bool run_together(std::span<const Stage> rest = {}) {
  std::atomic<int> begun{0};
  std::atomic<bool> together{true};
  const auto pair = [&](size_t i) {
    begun.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (begun.load() < 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        together = false;
        return;
      }
      std::this_thread::yield();
    }
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  std::vector<Stage> stages{stage(2, pair)};
  stages.insert(stages.end(), rest.begin(), rest.end());
  run_stages(stages);
  return together;
}

// Whether the pool can run two threads at once at all (one CPU gives it no workers).
bool pool_runs_two() {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) >= 2;
}

// A member that waits for a piece held by another is counted while counting is on, and not after.
TEST_F(TensorPool, StageWaitsAreCountedOnRequest) {
  if (!pool_runs_two()) GTEST_SKIP() << "one CPU: the pool has no second thread";
  set_threads(4);
  const auto quick = [](size_t) {};
  const Stage rest[] = {stage(4, quick)};
  count_stage_waits(true);
  const bool together = run_together(rest);
  const double waited = stage_wait_seconds();
  count_stage_waits(false);
  if (!together) GTEST_SKIP() << "no second pool thread began within the deadline";
  EXPECT_GT(waited, 0.0);
  EXPECT_LT(waited, 4 * 0.5);
  run_together(rest);
  EXPECT_EQ(stage_wait_seconds(), 0.0);
}

// Members that find a stage unfinished while the thread holding its last piece sleeps give their
// cores away rather than spin, and are all woken: one piece of every stage sleeps (200 ms in the
// first stage, past the spin in each of the others), every stage reads what the one before wrote,
// and the process spends far less CPU time than one spinning member would.
TEST_F(TensorPool, MembersSleepWhileAPieceIsHeld) {
  for (const int threads : {1, 2, 3, 8, more_than_cpus()}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    set_threads(threads);
    constexpr size_t n = 24, rounds = 100;
    std::vector<int64_t> v(n, 0);
    std::vector<std::atomic<int>> wrong(rounds);
    std::vector<std::vector<int64_t>> next(rounds, std::vector<int64_t>(n));
    // Stage r adds r + 1 to every value, after checking the values stage r - 1 left.
    std::vector<std::function<void(size_t)>> bodies;
    for (size_t r = 0; r < rounds; ++r) {
      bodies.emplace_back([&, r](size_t i) {
        const int64_t before = static_cast<int64_t>(r * (r + 1) / 2);
        for (size_t j = 0; j < n; ++j)
          if (v[j] != before) wrong[r].fetch_add(1);
        if (i == r % n) std::this_thread::sleep_for(r == 0 ? std::chrono::microseconds(200'000)
                                                            : std::chrono::microseconds(300));
        next[r][i] = before + static_cast<int64_t>(r) + 1;
      });
    }
    // Every round is two stages: the check-and-compute above, then the copy into v.
    std::vector<std::function<void(size_t)>> copies;
    for (size_t r = 0; r < rounds; ++r) copies.emplace_back([&, r](size_t i) { v[i] = next[r][i]; });
    std::vector<Stage> stages;
    for (size_t r = 0; r < rounds; ++r) {
      stages.push_back(stage(n, bodies[r]));
      stages.push_back(stage(n, copies[r]));
    }
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    run_stages(stages);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = process_cpu_seconds() - cpu0;
    for (size_t r = 0; r < rounds; ++r) EXPECT_EQ(wrong[r].load(), 0) << "stage " << 2 * r;
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](int64_t x) { return x == int64_t{rounds * (rounds + 1) / 2}; }));
    EXPECT_GE(wall, 0.2);
    EXPECT_LT(cpu, 0.25 * wall) << "wall " << wall << " s";
  }
}

// Two threads that run stages at once on the one pool each get their own stages' results.
TEST_F(TensorPool, TwoCallersAtOnce) {
  set_threads(4);
  const auto caller = [](int64_t seed, int& mismatches) {
    constexpr size_t n = 64;
    for (int run = 0; run < 30; ++run) {
      std::vector<int64_t> a(n), b(n);
      const auto fill = [&](size_t i) {
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        a[i] = seed * static_cast<int64_t>(i) + run;
      };
      const auto mirror = [&](size_t i) { b[i] = a[n - 1 - i]; };
      const Stage stages[] = {stage(n, fill), stage(n, mirror)};
      run_stages(stages);
      for (size_t i = 0; i < n; ++i) mismatches += b[i] != seed * static_cast<int64_t>(n - 1 - i) + run;
    }
  };
  int first = 0, second = 0;
  std::thread other(caller, 1000, std::ref(second));
  caller(7, first);
  other.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
}

// One member to a free core, rounded, between one and the set thread count; every thread while
// nothing is known.
TEST(TensorPoolTeam, OneMemberToAFreeCore) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    size_t threads;
    std::optional<double> free;
    size_t members;
  } cases[] = {{8, std::nullopt, 8}, {8, nan, 8}, {8, 0.0, 1}, {8, 0.6, 1}, {8, 0.74, 1}, {8, 1.0, 1},
               {8, 1.32, 1}, {8, 1.6, 2}, {8, 4.6, 5}, {8, 5.2, 5}, {8, 8.0, 8}, {8, 1e300, 8},
               {4, 7.9, 4}, {2, 1.3, 1}, {2, 1.6, 2}, {1, 6.0, 1}, {0, 3.0, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(team_size(c.threads, c.free), c.members)
        << c.threads << " threads, " << (c.free ? std::to_string(*c.free) : "unknown") << " free";
}

// However the estimate moves, the team moves with it by one at most, never against it.
TEST(TensorPoolTeam, TheTeamFollowsTheEstimateWithoutAStep) {
  for (size_t threads : {2, 8}) {
    size_t last = team_size(threads, 0.0);
    for (int hundredths = 1; hundredths <= 1000; ++hundredths) {
      const size_t team = team_size(threads, hundredths / 100.0);
      ASSERT_GE(team, last) << threads << " threads at " << hundredths / 100.0 << " free";
      ASSERT_LE(team, last + 1) << threads << " threads at " << hundredths / 100.0 << " free";
      last = team;
    }
  }
}

// /proc/stat text with one line per CPU (user nice system idle iowait irq softirq steal, in
// ticks), the machine's line before them and other counters after.
struct CpuTicks {
  int cpu;
  unsigned long long user, system, idle, irq, steal;
};
std::string stat_text(std::initializer_list<CpuTicks> cpus) {
  std::string out = "cpu  99999 0 99999 99999 0 0 0 0 0 0\n";
  for (const CpuTicks& c : cpus)
    out += "cpu" + std::to_string(c.cpu) + " " + std::to_string(c.user) + " 0 " + std::to_string(c.system) + " " +
           std::to_string(c.idle) + " 7 " + std::to_string(c.irq) + " 0 " + std::to_string(c.steal) + " 0 0\n";
  return out + "intr 12345 0 0\nctxt 67890\nbtime 1700000000\nprocesses 4242\n";
}

// Free cores over the intervals between readings, ticks of 10 ms.
TEST(TensorFreeCores, BusyTimeOfTheAllowedCpusLessOurOwnOverTheInterval) {
  struct Reading {
    std::string stat;
    std::vector<int> allowed;
    double own_s;
    double at_s;
    std::optional<double> free;
  };
  const std::vector<int> four{0, 1, 2, 3};
  const std::string start = stat_text({{0, 100, 100, 500, 0, 0}, {1, 100, 100, 500, 0, 0},
                                       {2, 100, 100, 500, 0, 0}, {3, 100, 100, 500, 0, 0}});
  // Over 0.1 s: CPU 0 busy all of it (user, system, irq and steal), CPU 1 half, 2 and 3 idle.
  const std::string busy_one_and_a_half = stat_text({{0, 104, 103, 500, 2, 1}, {1, 105, 100, 505, 0, 0},
                                                     {2, 100, 100, 510, 0, 0}, {3, 100, 100, 510, 0, 0}});
  // Over the next 0.1 s: every CPU busy.
  const std::string all_busy = stat_text({{0, 114, 103, 500, 2, 1}, {1, 115, 100, 505, 0, 0},
                                          {2, 110, 100, 510, 0, 0}, {3, 110, 100, 510, 0, 0}});
  const struct {
    const char* what;
    std::vector<Reading> readings;
  } cases[] = {
      {"the first reading knows nothing", {{start, four, 0, 0, std::nullopt}}},
      {"one and a half cores busy of four",
       {{start, four, 0, 0, std::nullopt}, {busy_one_and_a_half, four, 0, 0.1, 2.5}}},
      {"the busy CPUs outside the mask do not count",
       {{start, {1, 2, 3}, 0, 0, std::nullopt}, {busy_one_and_a_half, {1, 2, 3}, 0, 0.1, 2.5},
        {all_busy, {2, 3}, 0, 0.2, std::nullopt}}},
      {"our own time is not the others'",
       {{start, four, 1.0, 0, std::nullopt}, {busy_one_and_a_half, four, 1.1, 0.1, 3.5},
        {all_busy, four, 1.35, 0.2, 2.5}}},
      {"counters behind our own time give every CPU",
       {{start, four, 0, 0, std::nullopt}, {busy_one_and_a_half, four, 0.2, 0.1, 4.0}}},
      {"more busy time than the CPUs hold gives none",
       {{start, four, 0, 0, std::nullopt}, {all_busy, four, 0, 0.1, 0.0}}},
      {"an unreadable text knows nothing, and the next reading starts again",
       {{start, four, 0, 0, std::nullopt}, {"", four, 0, 0.1, std::nullopt},
        {busy_one_and_a_half, four, 0, 0.2, std::nullopt}, {all_busy, four, 0, 0.3, 0.0}}},
      {"a text with no line of an allowed CPU is unreadable",
       {{start, four, 0, 0, std::nullopt}, {"cpu  1 2 3 4 5 6 7 8\ncpu0 1 2 x\nintr 5\n", four, 0, 0.1,
                                            std::nullopt}}},
      {"a reading no later than the last knows nothing",
       {{start, four, 0, 0.1, std::nullopt}, {busy_one_and_a_half, four, 0, 0.1, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreeCores estimate(0.01);
    for (size_t i = 0; i < c.readings.size(); ++i) {
      const Reading& r = c.readings[i];
      CpuReading reading;
      reading.stat = r.stat;
      CPU_ZERO(&reading.allowed);
      for (int cpu : r.allowed) CPU_SET(cpu, &reading.allowed);
      reading.own_seconds = r.own_s;
      reading.at = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(1000 + std::lround(r.at_s * 1000));
      const std::optional<double> free = estimate.take(reading);
      EXPECT_EQ(free.has_value(), r.free.has_value()) << "reading " << i;
      if (free && r.free) {
        EXPECT_NEAR(*free, *r.free, 1e-9) << "reading " << i;
      }
    }
  }
}

// The process's own estimate comes once a tenth of a second has passed, within its CPUs.
TEST(TensorFreeCores, ThisProcessReadsItsMachine) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  free_cores();
  std::this_thread::sleep_for(std::chrono::milliseconds(110));
  const std::optional<double> free = free_cores();
  ASSERT_TRUE(free.has_value());
  EXPECT_GE(*free, 0.0);
  EXPECT_LE(*free, CPU_COUNT(&allowed));
}

TEST(TensorCpu, LevelsAreCappedAtTheDetectedOne) {
  const Isa detected = detected_isa();
  {
    IsaScope scope(Isa::avx512);
    EXPECT_LE(active_isa(), detected);
  }
  {
    IsaScope scope(Isa::scalar);
    EXPECT_EQ(active_isa(), Isa::scalar);
  }
  EXPECT_EQ(isa_name(Isa::avx2), "avx2");
  // Under an emulated CPU the expected level is given (an AVX2-only Haswell, say).
  if (const char* expect = std::getenv("QF_EXPECT_ISA")) {
    EXPECT_EQ(isa_name(detected), expect);
  }
}

TEST(TensorCpu, ExtensionsFollowTheLevelAndTheAllowance) {
  const DetectedExtensions found = detected_extensions();
  struct Case {
    Isa level;
    Extensions allowed;
    Extensions expected;
  };
  const Case cases[] = {
      {Isa::avx512, {true, true}, {found.avx512_vnni, found.avx512_bf16}},
      {Isa::avx512, {false, true}, {false, found.avx512_bf16}},
      {Isa::avx512, {true, false}, {found.avx512_vnni, false}},
      {Isa::avx2, {true, true}, {found.avx_vnni, false}},  // AVX-VNNI only; no bf16 below avx512
      {Isa::scalar, {true, true}, {false, false}},
  };
  for (const Case& c : cases) {
    if (c.level > detected_isa()) continue;
    IsaScope level(c.level);
    ExtensionsScope allowance(c.allowed);
    EXPECT_EQ(active_extensions(), c.expected) << isa_name(c.level);
  }
  // An emulated Haswell has neither extension.
  if (const char* expect = std::getenv("QF_EXPECT_ISA"); expect && std::string_view(expect) != "avx512") {
    EXPECT_FALSE(found.avx512_vnni || found.avx512_bf16 || found.avx_vnni);
  }
}

}  // namespace
}  // namespace qf::tensor
