// The last errors, the stream shim and the buffer cache entry points.
#include "qf-mlx/native.hpp"

#include <new>

#include "tensor/memory.hpp"

namespace qf::native {
namespace {

// Each thread writes and reads its own copy. The pointer that qf_last_error hands out refers to
// this string, so it holds only until the same thread's next failure replaces the text or the
// thread ends.
thread_local std::string model_error;  // qf_last_error
thread_local std::string shim_error;   // velmwork_mlx_last_error

}  // namespace

void set_error(std::string text) { model_error = std::move(text); }

tensor::Context context_of(const velmwork_mlx_stream& stream) {
  return tensor::context_of(stream.index, static_cast<tensor::Device>(stream.device_type));
}

// The device index is written as 0 and context_of does not read it, so only the index and the
// device type survive a round trip.
velmwork_mlx_stream stream_of(tensor::Context context) {
  return {context.index(), static_cast<int32_t>(context.device()), 0};
}

velmwork_mlx_stream stream_or_new(const velmwork_mlx_stream* given) {
  return given ? *given : stream_of(tensor::new_context(tensor::Device::gpu));
}

ScopedStream::ScopedStream(const velmwork_mlx_stream& stream) : scope_(context_of(stream)) {
  if (stream.device_type == static_cast<int32_t>(tensor::Device::gpu)) velmwork_mlx_register_gpu_stream(stream.index);
}

}  // namespace qf::native

extern "C" {

// An empty text is answered as null, while velmwork_mlx_last_error answers an empty string in the
// same case.
const char* qf_last_error(void) { return qf::native::model_error.empty() ? nullptr : qf::native::model_error.c_str(); }

size_t qf_set_cache_limit(size_t limit) { return qf::tensor::set_cache_limit(limit); }

void qf_clear_cache(void) { qf::tensor::clear_cache(); }

velmwork_mlx_stream* velmwork_mlx_stream_new_gpu(void) {
  try {
    // The caller owns this heap copy and gives it back through velmwork_mlx_stream_free, where
    // null is harmless.
    return new velmwork_mlx_stream(qf::native::stream_of(qf::tensor::new_context(qf::tensor::Device::gpu)));
  } catch (const std::exception& e) {
    qf::native::shim_error = std::string("failed to create MLX GPU stream: ") + e.what();
    return nullptr;
  }
}

void velmwork_mlx_stream_free(velmwork_mlx_stream* stream) { delete stream; }

const char* velmwork_mlx_last_error(void) { return qf::native::shim_error.c_str(); }

void velmwork_mlx_register_gpu_stream(int32_t) {}

}  // extern "C"
