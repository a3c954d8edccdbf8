// Execution contexts, the buffer cache and the thread pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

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

TEST(TensorPool, ParallelForCoversTheRangeOnce) {
  for (int threads : {1, 4}) {
    set_threads(threads);
    EXPECT_EQ(qf::tensor::threads(), threads);
    std::vector<int> hits(10007);
    parallel_for(hits.size(), 13, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) ++hits[i];
    });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(hits.size()));
  }
  set_threads(0);
}

// Each stage sees everything the stage before it wrote, every piece runs once, and stages with
// fewer pieces than threads, one piece or none work as well, at any number of threads.
TEST(TensorPool, StagesRunInOrderAndEachPieceOnce) {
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
  set_threads(0);
}

// A piece that throws ends the run with its exception: no thread is left waiting, and the
// pieces after it are not run.
TEST(TensorPool, AThrowingPieceEndsTheRun) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    set_threads(threads);
    std::atomic<int> later{0};
    const auto first = [](size_t i) {
      if (i == 3) throw std::runtime_error("piece 3 failed");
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
  set_threads(0);
}

// Threads that wait for a slow piece are counted while counting is on, and not after.
TEST(TensorPool, StageWaitsAreCountedOnRequest) {
  set_threads(4);
  const auto slow = [](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  const auto quick = [](size_t) {};
  const Stage stages[] = {stage(1, slow), stage(4, quick)};
  count_stage_waits(true);
  run_stages(stages);
  const double waited = stage_wait_seconds();
  EXPECT_GT(waited, 0.0);
  EXPECT_LT(waited, 3 * 0.5);
  count_stage_waits(false);
  run_stages(stages);
  EXPECT_EQ(stage_wait_seconds(), 0.0);
  set_threads(0);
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
