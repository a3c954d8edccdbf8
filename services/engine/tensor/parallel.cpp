#include "tensor/parallel.hpp"

#include <memory>
#include <mutex>

namespace qf::tensor {
namespace {

std::mutex arena_mutex;
std::unique_ptr<tbb::task_arena> the_arena;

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

}  // namespace qf::tensor
