/*
 * Hands out context identities and keeps each thread's default, which ContextScope swaps and puts
 * back.
 */
#include "tensor/context.hpp"

#include <atomic>
#include <optional>

namespace qf::tensor {
namespace {

// Starts at 1 because 0 is the index of the unset default. Relaxed order is enough: only the
// uniqueness of the number matters.
std::atomic<int32_t> next_index{1};
thread_local std::optional<Context> thread_default;

}  // namespace

Context new_context(Device device) {
  return Context(next_index.fetch_add(1, std::memory_order_relaxed), device);
}

Context context_of(int32_t index, Device device) { return Context(index, device); }

Context default_context() { return thread_default ? *thread_default : Context(0, Device::cpu); }

void set_default_context(Context context) { thread_default = context; }

ContextScope::ContextScope(Context context) : previous_(default_context()) {
  set_default_context(context);
}

ContextScope::~ContextScope() { set_default_context(previous_); }

}  // namespace qf::tensor
