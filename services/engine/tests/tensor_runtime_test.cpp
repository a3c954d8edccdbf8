// Execution contexts, the buffer cache and the thread pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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
