// Execution contexts: what a handle runs its work on (the stand-in for a device stream).
// Work is eager and runs on the calling thread with the shared pool, so a context carries its
// identity only; each thread has a default context, and ContextScope sets it for a while.
#pragma once

#include <cstdint>

namespace qf::tensor {

enum class Device : int32_t { cpu = 0, gpu = 1 };

class Context {
 public:
  int32_t index() const { return index_; }
  Device device() const { return device_; }
  friend bool operator==(const Context&, const Context&) = default;

 private:
  friend Context new_context(Device);
  friend Context context_of(int32_t, Device);
  friend Context default_context();
  Context(int32_t index, Device device) : index_(index), device_(device) {}
  int32_t index_;
  Device device_;
};

// A context with a new process-wide unique index (never reused).
Context new_context(Device device = Device::cpu);

// The context that an index and device name (as a stream value crossing the native boundary
// carries them).
Context context_of(int32_t index, Device device);

// The calling thread's default context; until set, index 0 on the CPU.
Context default_context();
void set_default_context(Context context);

// Makes `context` the thread's default and restores the previous default on every way out
// of the scope, exceptions included.
class ContextScope {
 public:
  explicit ContextScope(Context context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Context previous_;
};

}  // namespace qf::tensor
