// The speech encoders' entry points: load, free, frames, width and run.
#include <algorithm>
#include <climits>
#include <cstring>

#include "qf-mlx/native.hpp"
#include "qf-mlx/speech.hpp"
#include "tensor/ops.hpp"

// The stream is kept by value beside the model, so each run can make it the thread's default
// again, whichever thread calls.
struct qf_speech {
  velmwork_mlx_stream stream;
  qf::Speech speech;
};

namespace {

using qf::native::guarded;
using qf::native::set_error;

}  // namespace

extern "C" {

qf_speech* qf_speech_load(int kind, const char* folder, size_t layer, const velmwork_mlx_stream* stream) {
  if (!folder) {
    set_error("qf_speech_load: null path");
    return nullptr;
  }
  // The layer is handed on as an int: a larger value must not wrap into a valid one.
  if (layer > static_cast<size_t>(INT_MAX)) {
    set_error("qf_speech_load: bad arguments");
    return nullptr;
  }
  return guarded("qf_speech_load", static_cast<qf_speech*>(nullptr), [&] {
    const velmwork_mlx_stream s = qf::native::stream_or_new(stream);
    // The scope opens before the model is constructed, so loading already has this stream as the
    // thread's default.
    qf::native::ScopedStream scope(s);
    return new qf_speech{s, qf::Speech(kind, folder, static_cast<int32_t>(layer), qf::native::context_of(s))};
  });
}

void qf_speech_free(qf_speech* speech) { delete speech; }

int qf_speech_frames(const qf_speech* speech, size_t samples) { return speech ? speech->speech.frames(samples) : -1; }

int qf_speech_width(const qf_speech* speech) { return speech ? speech->speech.width() : -1; }

int qf_speech_run(qf_speech* speech, const float* audio, size_t samples, float* out, size_t capacity) {
  // A null output is accepted with capacity 0; the size test below then still refuses any result
  // that is not empty.
  if (!speech || !audio || samples == 0 || (capacity > 0 && !out)) {
    set_error("qf_speech_run: bad arguments");
    return -1;
  }
  return guarded("qf_speech_run", -1, [&] {
    qf::native::ScopedStream scope(speech->stream);
    // The copy below reads one dense run of floats, so the result is first converted to f32 and
    // laid out contiguously.
    const qf::Tensor frames = qf::tensor::contiguous(qf::tensor::astype(speech->speech.run(audio, samples), qf::tensor::Dtype::f32));
    const size_t n = static_cast<size_t>(frames.size());
    // Tested before copying, so a buffer that is too small is left untouched.
    if (capacity < n) {
      set_error("qf_speech_run: output buffer too small");
      return -1;
    }
    if (n > 0) std::memcpy(out, frames.data<float>(), n * sizeof(float));
    // The answer is the number of rows; the caller multiplies it by qf_speech_width to get the
    // number of floats.
    return static_cast<int>(frames.shape(0));
  });
}

}  // extern "C"
