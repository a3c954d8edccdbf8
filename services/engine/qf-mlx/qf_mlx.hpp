// The safe layer over the native entry points: owned handles and streams, sized buffers,
// and every failure as an error value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "qf-mlx/qf.h"

namespace velmwork_mlx_sys {

struct MlxError {
  std::string text;
  // The shim's last error on this thread ("unknown MLX runtime error" when there is none).
  static MlxError last_error();
};

// One stream made on the calling thread; freed with its owner.
class MlxStream {
 public:
  static std::expected<MlxStream, MlxError> new_gpu();
  MlxStream(MlxStream&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
  MlxStream& operator=(MlxStream&& other) noexcept;
  ~MlxStream();
  const velmwork_mlx_stream* get() const { return stream_; }

 private:
  explicit MlxStream(velmwork_mlx_stream* s) : stream_(s) {}
  velmwork_mlx_stream* stream_;
};

// UTF-8 with every ill-formed byte replaced by U+FFFD.
std::string lossy_text(std::string_view text);

}  // namespace velmwork_mlx_sys

namespace qf_mlx {

struct Error {
  enum class Kind { native, argument };
  Kind kind = Kind::native;
  std::string text;

  // Native errors show their text alone; argument errors read "invalid argument: <text>".
  std::string message() const;
};

template <class T>
using Result = std::expected<T, Error>;

using Split = qf_split;

struct Generated {
  std::vector<int32_t> tokens;
  std::vector<float> logprobs;  // one per token
  Split split{};
  int32_t accepted_tokens = 0;  // of the tokens, those verified from the hints
};

// The native layer's last error on this thread ("unknown native error" when there is none).
Error last_error();
// A NUL-terminated copy of a path; refused when it is not UTF-8 or holds a NUL byte.
Result<std::string> c_path(const std::filesystem::path& path);
// How many audio placeholder tokens a clip of `samples` needs.
size_t audio_tokens(size_t samples);
// What decides a generation's result besides its arguments (qf_results_mode).
uint64_t results_mode();
// False when QF_MEMOS=0 switches the memos off (qf::memos_on).
bool memos_on();
Result<void> build_writer(const std::filesystem::path& base, const std::optional<std::filesystem::path>& adapter,
                          int32_t layers, int32_t embed, int32_t encoder, const std::filesystem::path& output,
                          float lora_scale);

// Asked before each token; true stops the generation.
using StopTest = std::function<bool()>;

class Writer {
 public:
  static Result<Writer> load(const std::filesystem::path& path);
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  ~Writer();

  // None when the stop test stopped the generation. Hints may continue it (qf_writer_generate):
  // they change its speed, never its result.
  Result<std::optional<Generated>> generate(std::span<const float> audio, std::span<const int32_t> prompt,
                                            int32_t placeholder, bool bare, size_t token_limit,
                                            const StopTest* stop = nullptr, std::span<const int32_t> hints = {});

 private:
  Writer(velmwork_mlx_sys::MlxStream stream, qf_writer* handle) : stream_(std::move(stream)), handle_(handle) {}
  velmwork_mlx_sys::MlxStream stream_;
  qf_writer* handle_;
};

class Speech {
 public:
  // kind 0: the wav2vec2 phoneme model; any other: WavLM.
  static Result<Speech> load(int32_t kind, const std::filesystem::path& folder, size_t layer);
  Speech(Speech&& other) noexcept;
  Speech& operator=(Speech&& other) noexcept;
  ~Speech();

  // The frames in row order and the width of a frame.
  Result<std::pair<std::vector<float>, size_t>> run(std::span<const float> audio);

 private:
  Speech(velmwork_mlx_sys::MlxStream stream, qf_speech* handle) : stream_(std::move(stream)), handle_(handle) {}
  velmwork_mlx_sys::MlxStream stream_;
  qf_speech* handle_;
};

namespace memory {
size_t set_cache_limit(size_t bytes);
void clear_cache();
}  // namespace memory

}  // namespace qf_mlx
