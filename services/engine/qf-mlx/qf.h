/* The native speech model's exported entry points. Plain C types only; no exception crosses
 * them. A failure returns null or -1 and leaves a per-thread last-error text. */
#ifndef QF_H
#define QF_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qf_writer qf_writer;
typedef struct qf_speech qf_speech;

/* An execution stream: an index and a device (type 1 is the accelerator, here the CPU
 * stands in for it). Held and passed by value. */
typedef struct velmwork_mlx_stream {
  int32_t index;
  int32_t device_type;
  int32_t device_index;
} velmwork_mlx_stream;

/* The timing record of one generation. A generation writes these six fields and nothing
 * else of the record (not its padding either). */
typedef struct qf_split {
  double encode_s;
  double prefill_s;
  double decode_s;
  int32_t prompt_tokens;
  int32_t audio_tokens;
  int32_t generated_tokens;
} qf_split;

/* Asked before each generated token; non-zero stops the generation. */
typedef int (*qf_stop_fn)(void* context);

const char* qf_last_error(void);
size_t qf_set_cache_limit(size_t limit);
void qf_clear_cache(void);

int qf_writer_build(const char* base, const char* adapter, int layers_bits, int embed_bits, int encoder_bits,
                    const char* output, float lora_scale);
qf_writer* qf_writer_load(const char* path, const velmwork_mlx_stream* stream);
void qf_writer_free(qf_writer* writer);
int qf_writer_audio_tokens(size_t samples);
/* Up to token_limit tokens and their log-probabilities into the buffers (capacity entries
 * each); the split, when given, receives the run's timing. Answers the number of tokens, -2
 * when `stop` stopped the run (nothing is written then), -1 on failure. */
int qf_writer_generate(qf_writer* writer, const float* audio, size_t samples, const int32_t* prompt,
                       size_t prompt_len, int32_t placeholder, bool bare, int token_limit, qf_stop_fn stop,
                       void* context, int32_t* tokens, float* logprobs, size_t capacity, qf_split* split);
/* The same with hints: `hints` (hints_len ids; null when there are none) may continue the
 * generation, as an earlier transcription of the same speech does: they change how fast it
 * runs, never what it gives. `accepted`, when given, receives how many of the generated tokens
 * were verified from the hints, written when the split is. */
int qf_writer_generate_hinted(qf_writer* writer, const float* audio, size_t samples, const int32_t* prompt,
                              size_t prompt_len, const int32_t* hints, size_t hints_len, int32_t placeholder,
                              bool bare, int token_limit, qf_stop_fn stop, void* context, int32_t* tokens,
                              float* logprobs, size_t capacity, qf_split* split, int32_t* accepted);
/* What decides a generation's result besides its arguments, as one number that changes with
 * any of them: the products mode, the kernels' instruction set and extensions, the pool's
 * threads. */
uint64_t qf_results_mode(void);

qf_speech* qf_speech_load(int kind, const char* folder, size_t layer, const velmwork_mlx_stream* stream);
void qf_speech_free(qf_speech* speech);
int qf_speech_frames(const qf_speech* speech, size_t samples);
int qf_speech_width(const qf_speech* speech);
int qf_speech_run(qf_speech* speech, const float* audio, size_t samples, float* out, size_t capacity);

velmwork_mlx_stream* velmwork_mlx_stream_new_gpu(void);
void velmwork_mlx_stream_free(velmwork_mlx_stream* stream);
const char* velmwork_mlx_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
