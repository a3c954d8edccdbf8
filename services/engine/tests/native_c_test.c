/* A caller of the native writer written in C against qf.h alone: the generation's arguments
 * and timing record as a plain C program lays them out, with a canary right after the record's
 * six fields that no call may touch. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stdalign.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qf-mlx/qf.h"

/* The tiny writer of the C++ test fixture, written to a path (0 when written). */
int qf_test_write_writer(const char* path);

/* Three 64-bit floats, then three 32-bit signed integers, with natural alignment. */
_Static_assert(offsetof(qf_split, encode_s) == 0, "encode_s");
_Static_assert(offsetof(qf_split, prefill_s) == 8, "prefill_s");
_Static_assert(offsetof(qf_split, decode_s) == 16, "decode_s");
_Static_assert(offsetof(qf_split, prompt_tokens) == 24, "prompt_tokens");
_Static_assert(offsetof(qf_split, audio_tokens) == 28, "audio_tokens");
_Static_assert(offsetof(qf_split, generated_tokens) == 32, "generated_tokens");
_Static_assert(sizeof(qf_split) == 40, "six fields and the padding to their alignment");

enum { fields_end = 36, canary_bytes = 28, placeholder = 1000, samples = 16000, limit = 5 };

static int failures = 0;
#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                         \
    }                                                                     \
  } while (0)

/* The record and the bytes after its six fields, filled with a canary. */
struct placed {
  alignas(8) unsigned char bytes[fields_end + canary_bytes];
};

static void fill(struct placed* p) {
  memset(p->bytes, 0xA5, sizeof p->bytes);
}
static qf_split* record(struct placed* p) { return (qf_split*)(void*)p->bytes; }
static int canary_whole(const struct placed* p) {
  for (size_t i = fields_end; i < sizeof p->bytes; ++i)
    if (p->bytes[i] != 0xA5) return 0;
  return 1;
}

static int stop_at_once(void* context) {
  ++*(int*)context;
  return 1;
}

int main(void) {
  char dir[] = "/tmp/qf-native-c-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  char path[64];
  snprintf(path, sizeof path, "%s/writer.safetensors", dir);
  if (qf_test_write_writer(path) != 0) return 2;

  qf_writer* writer = qf_writer_load(path, NULL);
  CHECK(writer != NULL);
  if (!writer) return 1;

  static float audio[samples];
  for (size_t i = 0; i < samples; ++i) audio[i] = 0.3f * (float)sin(0.05 * (double)i);
  const int audio_tokens = qf_writer_audio_tokens(samples);
  CHECK(audio_tokens == 13);
  int32_t prompt[3 + 13 + 2];
  const size_t prompt_len = sizeof prompt / sizeof prompt[0];
  prompt[0] = 1, prompt[1] = 2, prompt[2] = 3;
  for (int i = 0; i < audio_tokens; ++i) prompt[3 + i] = placeholder;
  prompt[prompt_len - 2] = 4, prompt[prompt_len - 1] = 5;

  int32_t tokens[limit + 1];
  float logprobs[limit + 1];
  struct placed split;

  /* A run to its end: the six fields are written, nothing after them. */
  fill(&split);
  tokens[limit] = -7;
  int k = qf_writer_generate(writer, audio, samples, prompt, prompt_len, placeholder, false, limit, NULL, NULL, tokens,
                             logprobs, limit, record(&split));
  CHECK(k >= 0 && k <= limit);
  CHECK(record(&split)->prompt_tokens == (int32_t)prompt_len);
  CHECK(record(&split)->audio_tokens == audio_tokens);
  CHECK(record(&split)->generated_tokens == k);
  CHECK(record(&split)->encode_s >= 0 && record(&split)->prefill_s >= 0 && record(&split)->decode_s >= 0);
  CHECK(canary_whole(&split));
  CHECK(tokens[limit] == -7);
  for (int i = 0; i < k; ++i) CHECK(logprobs[i] <= 0.0f);

  /* A stop: -2, and the record as it was. */
  fill(&split);
  int asked = 0;
  CHECK(qf_writer_generate(writer, audio, samples, prompt, prompt_len, placeholder, false, limit, stop_at_once, &asked,
                           tokens, logprobs, limit, record(&split)) == -2);
  CHECK(asked == 1);
  CHECK(split.bytes[0] == 0xA5 && canary_whole(&split));

  /* Bad arguments and a buffer too small: -1 with the fixed texts, the record as it was. */
  fill(&split);
  CHECK(qf_writer_generate(writer, audio, 0, prompt, prompt_len, placeholder, false, limit, NULL, NULL, tokens,
                           logprobs, limit, record(&split)) == -1);
  CHECK(qf_last_error() && strcmp(qf_last_error(), "qf_writer_generate: bad arguments") == 0);
  if (k > 0) {
    CHECK(qf_writer_generate(writer, audio, samples, prompt, prompt_len, placeholder, false, limit, NULL, NULL,
                             tokens, logprobs, (size_t)k - 1, record(&split)) == -1);
    CHECK(qf_last_error() && strcmp(qf_last_error(), "qf_writer_generate: output buffer too small") == 0);
  }
  CHECK(split.bytes[0] == 0xA5 && canary_whole(&split));

  /* No record: the tokens all the same. */
  CHECK(qf_writer_generate(writer, audio, samples, prompt, prompt_len, placeholder, false, limit, NULL, NULL, tokens,
                           logprobs, limit, NULL) == k);

  qf_writer_free(writer);
  unlink(path);
  rmdir(dir);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
