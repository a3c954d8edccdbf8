// The writer front end: audio and a shortlist of names become a transcript.
//
// Around the one native call that turns audio and prompt ids into generated ids: the chat
// prompt, the token cap and loop cutting, the two shortlist formats, reading generated ids
// back into text with per-token character spans, and the built writer file (named after the
// base revision, quantization and adapter, built once and found again).
//
// The native layer is reached only through the `Native` and `Builder` interfaces; their
// production implementations (`native()`, `builder()`) forward one to one to `qf_mlx`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qf-mlx/qf_mlx.hpp"
#include "quillfen/base/error.hpp"
#include "quillfen/engine/tokenizer.hpp"
#include "quillfen/engine/weights.hpp"
#include "quillfen/names/text.hpp"

namespace quillfen::writer {

namespace fs = std::filesystem;

// Asked before each generated token; true stops the run. An empty function means no test.
using StopTest = qf_mlx::StopTest;

// ---- the native layer as the front end sees it ----

// One loaded native writer.
class Model {
 public:
  virtual ~Model() = default;
  // None when the stop test ended the run. `hints` are ids that may continue the run (earlier
  // outputs): they change how fast it runs, never what it gives.
  virtual Result<std::optional<qf_mlx::Generated>> generate(std::span<const float> audio,
                                                            std::span<const int32_t> prompt, int32_t placeholder,
                                                            bool bare, size_t token_limit, const StopTest* stop,
                                                            std::span<const int32_t> hints) = 0;
  // What decides a run's result besides its arguments (qf_mlx::results_mode); runs under
  // different modes may differ.
  virtual std::uint64_t mode() const { return 0; }
};

// Loading native writers, and the audio placeholder count of their encoder.
class Native {
 public:
  virtual ~Native() = default;
  virtual Result<std::unique_ptr<Model>> load(const fs::path& path) const = 0;
  virtual size_t audio_tokens(size_t samples) const = 0;
};

// Merging an adapter into a base checkpoint and quantizing it into a writer file.
class Builder {
 public:
  virtual ~Builder() = default;
  virtual Status build(const fs::path& base, const std::optional<fs::path>& adapter, int32_t layers, int32_t embed,
                       int32_t encoder, const fs::path& output, float lora_scale) const = 0;
};

// The production implementations over qf_mlx (process-wide, never destroyed before exit). A
// qf_mlx error becomes an error of kind native (argument for a refused argument) whose
// message is the native text.
const Native& native();
const Builder& builder();

// ---- prompts ----

// The tokenizer, the special ids and the audio placeholder id.
class Prompts {
 public:
  // Errors: "tokenizer: <cause>", "no <|audio_pad|> token", and an id beyond the signed
  // 32-bit range. The placeholder count comes from `native`, which must outlive the result.
  static Result<Prompts> load(const fs::path& tokenizer, const Native& native);
  static Result<Prompts> load(const fs::path& tokenizer);  // over native()

  // The chat prompt for `samples` of audio with an optional system context. The context is
  // encoded as plain text: added-token text inside it (names, heard texts) stays ordinary text.
  Result<std::vector<int32_t>> ids(size_t samples, std::optional<std::string_view> context) const;

  // Generated ids and their log-probabilities back to the answer text with one record per
  // kept token; special ids are dropped, and lists are read up to the shorter one's length.
  Result<text::Transcript> text(std::span<const int32_t> ids, std::span<const float> logprobs) const;

  const tokenizer::Tokenizer& tokenizer() const { return tokenizer_; }
  int32_t audio_pad() const { return audio_pad_; }

 private:
  Prompts(tokenizer::Tokenizer t, int32_t pad, const Native& native)
      : tokenizer_(std::move(t)), audio_pad_(pad), native_(&native) {}
  tokenizer::Tokenizer tokenizer_;
  int32_t audio_pad_;
  const Native* native_;
};

// The answer part of a decoded output: the text after the last "<asr_text>" (or all of it),
// trimmed of White_Space, with the token records cut to it and shifted to its start.
text::Transcript body(std::string_view decoded, std::span<const text::Token> tokens);

// The most new tokens a run may produce for a budget of `budget` samples:
// min(ceil(budget / 16000 * 12) + 12, 200).
size_t token_cap(size_t budget);

// ---- the writer ----

// One shortlisted name as the writer receives it; borrowed for one `write`.
struct Entry {
  std::string_view name;
  std::string_view heard;  // what the plain model heard for it (the name itself without a sample)
  std::optional<std::span<const float>> clip;  // its first recording, trimmed, 16 kHz
};

// Zero samples between two name clips, and between the last clip and the audio.
inline constexpr size_t clip_gap = 4'800;
inline constexpr size_t audio_gap = 9'600;

class Writer {
 public:
  // Loads the prompts, then the native writer. `heard` picks the shortlist format ("heard"
  // when true, "audio_heard" when false); `adapter` says an adapter was merged into the file.
  static Result<Writer> load(const fs::path& writer, const fs::path& tokenizer, bool heard, bool adapter,
                             const Native& native);
  static Result<Writer> load(const fs::path& writer, const fs::path& tokenizer, bool heard, bool adapter);

  // None when the stop test ended the run. The placeholder count follows the audio, the
  // token cap the budget (a sample count).
  Result<std::optional<text::Transcript>> generate(std::span<const float> audio, size_t budget,
                                                   std::optional<std::string_view> context, bool bare,
                                                   const StopTest& stop = {});
  // No context; a stopped run gives the empty transcript.
  Result<text::Transcript> plain(std::span<const float> audio);
  // The base model alone (no adapter contribution), never stopped; the text only.
  Result<std::string> bare(std::span<const float> audio);
  // With the shortlist as context, in this writer's format.
  Result<text::Transcript> write(std::span<const float> audio, std::span<const Entry> entries);
  // A text the next runs will probably write again (a stored passage's): their hints, as the
  // outputs of the last runs are. Text that does not tokenize is left out.
  void expect(std::string_view text);

  const Prompts& prompts() const { return prompts_; }
  bool heard() const { return heard_; }
  bool adapter() const { return adapter_; }

  // How many of the latest outputs and expected texts the runs take as hints.
  static constexpr size_t hint_texts = 8;

 private:
  Writer(Prompts prompts, std::unique_ptr<Model> model, bool heard, bool adapter)
      : prompts_(std::move(prompts)), model_(std::move(model)), heard_(heard), adapter_(adapter) {}
  // Newest first; at most hint_texts.
  void remember(std::vector<int32_t> ids);

  // The last run that ended by itself, and what it was asked: the same call is answered from it.
  struct Last {
    std::vector<float> audio;
    std::vector<int32_t> prompt;
    bool bare = false;
    size_t cap = 0;
    std::uint64_t mode = 0;
    qf_mlx::Generated out;
  };

  Prompts prompts_;
  std::unique_ptr<Model> model_;
  bool heard_;
  bool adapter_;
  std::optional<Last> last_;
  std::vector<std::vector<int32_t>> said_;
};

// ---- loudness ----

// The loudness of the speech in a clip: the RMS of its louder half of 20 ms frames.
// Never 0.
float speech_rms(std::span<const float> samples);

// The clip scaled so its speech is as loud as `target` (unchanged when it is silent).
std::vector<float> level_matched(std::span<const float> samples, float target);

// ---- the built writer file ----

// The fixed sub-folder of the built-writer folder that holds every built writer.
inline constexpr std::string_view built_sub = "qf-mlx";

// `<built>/qf-mlx/qwen3-asr-affine<L>-<E>-<C>-<hex>.safetensors`, hex being the first 8 bytes
// of the SHA-256 of "1 <revision> <label>" followed by the adapter's adapter_config.json and
// adapter_model.safetensors (read as streams). An unreadable adapter file fails with
// "reading <file name>" over the I/O error.
Result<fs::path> built_path(const fs::path& built, const std::optional<fs::path>& adapter,
                            std::string_view revision, const weights::Quant& quant);

// The bytes of the writer built at `quant`, about (2.46 GB at 8/8/16): the model's matrices at
// their bits with a 16-bit scale and bias per 64 weights, the rest in 16 bits. An adapter adds
// its few megabytes.
std::uint64_t built_size(const weights::Quant& quant);

// Whether the plan's writer file is there: whether anything exists at its built path.
Result<bool> is_prepared(const fs::path& built, const weights::Writer& plan);

// The writer file to load, built first when missing. A build happens once: under a lock file
// beside the output, after a second look for the output, into a unique temporary name that is
// synced and renamed into place (and removed when the build fails).
Result<fs::path> prepared(const fs::path& built, const weights::Writer& plan, const Builder& builder);
Result<fs::path> prepared(const fs::path& built, const weights::Writer& plan);  // over builder()

// The keys read from an adapter's adapter_config.json; every other key is ignored.
struct LoraConf {
  double lora_alpha = 0;
  double r = 0;
};

// lora_alpha / r of the adapter (0 without one). Refused, naming the key: r not above 0, a
// lora_alpha that is not finite, or a ratio too large for a 32-bit float.
Result<float> lora_scale(const std::optional<fs::path>& adapter);

}  // namespace quillfen::writer
