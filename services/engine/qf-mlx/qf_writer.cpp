// The writer's entry points: load, free, audio tokens and generation.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "qf-mlx/native.hpp"
#include "qf-mlx/writer.hpp"

// The memo belongs to the handle and is passed by pointer to each generation, so what one call
// leaves in it is there for the next, until the handle is freed.
struct qf_writer {
  velmwork_mlx_stream stream;
  qf::Writer writer;
  // Narration transcribes a growing buffer: most of each call's encoder chunks were in the last.
  qf::StemMemo stem_memo;
};

namespace {

using qf::native::guarded;
using qf::native::set_error;

}  // namespace

extern "C" {

qf_writer* qf_writer_load(const char* path, const velmwork_mlx_stream* stream) {
  if (!path) {
    set_error("qf_writer_load: null path");
    return nullptr;
  }
  return guarded("qf_writer_load", static_cast<qf_writer*>(nullptr), [&] {
    const velmwork_mlx_stream s = qf::native::stream_or_new(stream);
    // Loading runs with the handle's stream as the thread's default, and qf_writer_generate_hinted
    // sets up the same stream again for each run.
    qf::native::ScopedStream scope(s);
    return new qf_writer{s, qf::Writer(path, qf::native::context_of(s)), {}};
  });
}

void qf_writer_free(qf_writer* writer) { delete writer; }

int qf_writer_audio_tokens(size_t samples) {
  // The floor of 8000 and the hop of 160 are the ones log_mel uses and must change together with
  // them, or the count would no longer match the frames. For example, 24000 samples give 150
  // frames and 13 + 7 = 20 tokens.
  const size_t frames = std::max<size_t>(samples, 8000) / 160;
  // Beyond what an int counts the encoder's rows cannot be counted either.
  if (frames > static_cast<size_t>(INT32_MAX)) return -1;
  return qf::feat_out_len(static_cast<int32_t>(frames));
}

int qf_writer_generate_hinted(qf_writer* writer, const float* audio, size_t samples, const int32_t* prompt,
                              size_t prompt_len, const int32_t* hints, size_t hints_len, int32_t placeholder,
                              bool bare, int token_limit, qf_stop_fn stop, void* context, int32_t* tokens,
                              float* logprobs, size_t capacity, qf_split* split, int32_t* accepted) {
  // Hints may be null when their length is 0, but a null prompt is refused even with length 0.
  // Token and log-probability buffers are needed only when capacity is above 0.
  if (!writer || !audio || samples == 0 || !prompt || (hints_len > 0 && !hints) ||
      (capacity > 0 && (!tokens || !logprobs))) {
    set_error("qf_writer_generate: bad arguments");
    return -1;
  }
  return guarded("qf_writer_generate", -1, [&] {
    qf::native::ScopedStream scope(writer->stream);
    const std::vector<int32_t> ids(prompt, prompt + prompt_len);
    qf::StopTest test;
    // Without a callback the test stays an empty function. The context pointer is captured as it
    // is, so what it points to must outlive the run.
    if (stop) test = [stop, context] { return stop(context) != 0; };
    std::vector<int32_t> out_tokens;
    std::vector<float> out_logprobs;
    qf::Split timing;
    // Tokens and timing go into local variables first. A stop, a short buffer or an exception
    // therefore leaves the caller's buffers and split as they were.
    if (!writer->writer.generate(audio, samples, ids, placeholder, bare, token_limit, test, out_tokens,
                                 out_logprobs, timing, std::span<const int32_t>(hints, hints_len), &writer->stem_memo))
      return -2;
    if (capacity < out_tokens.size()) {
      set_error("qf_writer_generate: output buffer too small");
      return -1;
    }
    // With capacity 0 the buffers may be null, so an empty result skips the copies.
    if (!out_tokens.empty()) {
      std::copy(out_tokens.begin(), out_tokens.end(), tokens);
      std::copy(out_logprobs.begin(), out_logprobs.end(), logprobs);
    }
    // Field by field: a whole-record copy may write the record's padding, which a caller
    // laying the six fields out itself need not have.
    if (split) {
      split->encode_s = timing.encode_s;
      split->prefill_s = timing.prefill_s;
      split->decode_s = timing.decode_s;
      split->prompt_tokens = timing.prompt_tokens;
      split->audio_tokens = timing.audio_tokens;
      split->generated_tokens = timing.generated_tokens;
    }
    // This count has its own output pointer because qf_split has no field for it.
    if (accepted) *accepted = timing.accepted_tokens;
    return static_cast<int>(out_tokens.size());
  });
}

int qf_writer_generate(qf_writer* writer, const float* audio, size_t samples, const int32_t* prompt, size_t prompt_len,
                       int32_t placeholder, bool bare, int token_limit, qf_stop_fn stop, void* context,
                       int32_t* tokens, float* logprobs, size_t capacity, qf_split* split) {
  // Passing no hints and a null `accepted` makes this the same run, so both entry points share the
  // checks and the error prefix "qf_writer_generate".
  return qf_writer_generate_hinted(writer, audio, samples, prompt, prompt_len, nullptr, 0, placeholder, bare,
                                   token_limit, stop, context, tokens, logprobs, capacity, split, nullptr);
}

uint64_t qf_results_mode(void) { return qf::results_mode(); }

}  // extern "C"
