// The native side's shared parts: per-thread last errors, the exception guard, the stream
// scope and the stream shim, and the buffer-cache entry points.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "qf-mlx/native.hpp"
#include "tensor/memory.hpp"

namespace qf::native {
namespace {

// Runs `f` on a thread of its own and answers what it answered.
template <class F>
auto on_new_thread(F f) {
  decltype(f()) out{};
  std::thread([&] { out = f(); }).join();
  return out;
}

std::string text(const char* s) { return s ? s : "(null)"; }

TEST(Native, LastErrorsStartEmptyOnEveryThread) {
  EXPECT_EQ(on_new_thread([] { return text(qf_last_error()); }), "(null)");
  EXPECT_EQ(on_new_thread([] { return text(velmwork_mlx_last_error()); }), "");
}

TEST(Native, TheGuardTurnsExceptionsIntoThisThreadsLastError) {
  auto failed_then_succeeded = [] {
    int r = guarded("qf_writer_load", -1, []() -> int { throw std::runtime_error("missing weight model.norm.weight"); });
    int ok = guarded("qf_speech_run", -1, [] { return 3; });
    return std::to_string(r) + " " + std::to_string(ok) + " " + text(qf_last_error());
  };
  // A later success keeps the text.
  EXPECT_EQ(on_new_thread(failed_then_succeeded), "-1 3 qf_writer_load: missing weight model.norm.weight");
  // A failure on one thread is not seen on another.
  std::thread a([] {
    guarded("qf_writer_generate", -1, []() -> int { throw std::runtime_error("a"); });
    std::thread b([] { EXPECT_EQ(qf_last_error(), nullptr); });
    b.join();
    EXPECT_EQ(text(qf_last_error()), "qf_writer_generate: a");
  });
  a.join();
  // Anything else thrown is caught too.
  EXPECT_EQ(on_new_thread([] {
              std::string r = guarded("qf_x", std::string("failed"), []() -> std::string { throw 42; });
              return r + " " + text(qf_last_error());
            }),
            "failed qf_x: unknown error");
}

TEST(Native, TheStreamScopeRestoresTheDefaultOnEveryWayOut) {
  velmwork_mlx_stream* s = velmwork_mlx_stream_new_gpu();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->device_type, 1);
  EXPECT_EQ(s->device_index, 0);
  velmwork_mlx_stream* other = velmwork_mlx_stream_new_gpu();
  EXPECT_NE(other->index, s->index);

  const tensor::Context before = tensor::default_context();
  int seen = guarded("qf_speech_load", -1, [&]() -> int {
    ScopedStream scope(*s);
    EXPECT_EQ(tensor::default_context().index(), s->index);
    EXPECT_EQ(tensor::default_context().device(), tensor::Device::gpu);
    throw std::runtime_error("inside the model");
  });
  EXPECT_EQ(seen, -1);
  EXPECT_EQ(tensor::default_context(), before);
  {
    ScopedStream scope(*other);
    EXPECT_EQ(tensor::default_context().index(), other->index);
  }
  EXPECT_EQ(tensor::default_context(), before);
  velmwork_mlx_stream_free(s);
  velmwork_mlx_stream_free(other);
  velmwork_mlx_stream_free(nullptr);
}

TEST(Native, CacheLimitAnswersThePreviousOne) {
  const size_t original = qf_set_cache_limit(size_t{1} << 20);
  EXPECT_EQ(qf_set_cache_limit(2147483648u), size_t{1} << 20);
  EXPECT_EQ(tensor::cache_limit(), 2147483648u);
  qf_clear_cache();
  EXPECT_EQ(tensor::cache_memory(), 0u);
  qf_set_cache_limit(original);
}

}  // namespace
}  // namespace qf::native
