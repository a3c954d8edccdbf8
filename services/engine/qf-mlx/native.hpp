// What the exported entry points share: the per-thread last errors, the guard that turns an
// exception into one, and the scope that makes a handle's stream the thread's default.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "qf-mlx/qf.h"
#include "tensor/context.hpp"

extern "C" {
// Internal to the native side: prepares the calling thread for work on a GPU stream. The CPU
// build keeps no per-thread state for a stream, so this has nothing to do.
void velmwork_mlx_register_gpu_stream(int32_t index);
}

namespace qf::native {

// The calling thread's model error (qf_last_error); only failures write it.
void set_error(std::string text);

tensor::Context context_of(const velmwork_mlx_stream& stream);
velmwork_mlx_stream stream_of(tensor::Context context);
// The given stream, or a new GPU stream when none is given.
velmwork_mlx_stream stream_or_new(const velmwork_mlx_stream* given);

// Runs `body`; an exception becomes the last error "<entry>: <message>" and the call answers
// `failure`.
template <class T, class Body>
T guarded(const char* entry, T failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    set_error(std::string(entry) + ": " + e.what());
  } catch (...) {
    set_error(std::string(entry) + ": unknown error");
  }
  return failure;
}

// The handle's stream is the calling thread's default for the scope's life; the previous
// default comes back on every way out.
class ScopedStream {
 public:
  explicit ScopedStream(const velmwork_mlx_stream& stream);

 private:
  tensor::ContextScope scope_;
};

}  // namespace qf::native
