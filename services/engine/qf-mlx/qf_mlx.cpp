/*
 * Carries calls from the C++ classes to the C entry points and turns their null and negative
 * answers into error values. Loading checks the path, makes a GPU stream, then asks for the native
 * handle, and the resulting object owns both. Running sizes the output buffers first, lets the
 * native side fill them, and trims them to the count it reports. Native error texts are kept per
 * thread, so they are fetched right after the failing call, on the same thread.
 */
#include "qf-mlx/qf_mlx.hpp"

#include "qf-mlx/writer.hpp"

#include <limits>

namespace velmwork_mlx_sys {
namespace {

// UTF-8 with every ill-formed byte replaced by U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    // The lead byte fixes the length. Continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and anything
    // above 0xF4 can start no valid sequence and get length 0, which fails the next test.
    size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (b(k) & 0xC0) == 0x80;
    // After E0 a second byte below A0 would be an overlong form, and after ED one from A0 up would
    // be a surrogate. Both pass the continuation test above, so they need their own check.
    if (ok && n == 3) ok = !(c == 0xE0 && b(1) < 0xA0) && !(c == 0xED && b(1) >= 0xA0);
    // After F0 a second byte below 90 is overlong; after F4 one from 90 up lies beyond U+10FFFF.
    if (ok && n == 4) ok = !(c == 0xF0 && b(1) < 0x90) && !(c == 0xF4 && b(1) >= 0x90);
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so decoding resumes at the very next one. A text ending in the
      // cut sequence E2 82 gives two replacement characters: E2 lacks its third byte, then 82
      // cannot lead.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

MlxError MlxError::last_error() {
  const char* text = velmwork_mlx_last_error();
  return {text ? lossy(text) : "unknown MLX runtime error"};
}

std::expected<MlxStream, MlxError> MlxStream::new_gpu() {
  velmwork_mlx_stream* s = velmwork_mlx_stream_new_gpu();
  if (!s) return std::unexpected(MlxError::last_error());
  return MlxStream(s);
}

MlxStream& MlxStream::operator=(MlxStream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is freed before the new one is taken; without the self-assignment
    // test, that would free the very stream being kept.
    velmwork_mlx_stream_free(stream_);
    stream_ = std::exchange(other.stream_, nullptr);
  }
  return *this;
}

MlxStream::~MlxStream() { velmwork_mlx_stream_free(stream_); }

std::string lossy_text(std::string_view text) { return lossy(text); }

}  // namespace velmwork_mlx_sys

namespace qf_mlx {
namespace {

Error native(std::string text) { return {Error::Kind::native, std::move(text)}; }
Error argument(std::string text) { return {Error::Kind::argument, std::move(text)}; }

// Well-formed text comes back unchanged, while each bad byte grows into three, so equality proves
// validity. A genuine U+FFFD in the input still passes.
bool valid_utf8(std::string_view s) { return velmwork_mlx_sys::lossy_text(s) == s; }

// The path for a message: quoted, with bytes that are not text written as \xNN.
std::string shown(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      // Quotes and backslashes are escaped too, so a literal backslash in the path cannot be
      // confused with the start of an \xNN escape. The byte 0xFF is written as \xff.
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The context is the StopTest pointer that Writer::generate passes along with this callback.
int call_stop(void* context) { return (*static_cast<const StopTest*>(context))() ? 1 : 0; }

// The stream is moved into `load`, which takes it by value. If loading the handle fails, the
// stream is freed with that parameter; otherwise it ends up in the returned object.
template <class T>
Result<T> with_stream(auto load) {
  auto stream = velmwork_mlx_sys::MlxStream::new_gpu();
  if (!stream) return std::unexpected(native(stream.error().text));
  return load(std::move(*stream));
}

}  // namespace

std::string Error::message() const { return kind == Kind::argument ? "invalid argument: " + text : text; }

Error last_error() {
  const char* text = qf_last_error();
  return native(text ? velmwork_mlx_sys::lossy_text(text) : "unknown native error");
}

Result<std::string> c_path(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!valid_utf8(s)) return std::unexpected(argument(shown(s) + " is not UTF-8"));
  // NUL is valid UTF-8, so the check above lets it through, yet a C string would end there and
  // name a different path.
  if (size_t at = s.find('\0'); at != std::string::npos)
    return std::unexpected(argument("nul byte found in provided data at position: " + std::to_string(at)));
  return s;
}

size_t audio_tokens(size_t samples) {
  // Even an empty clip counts as 8000 samples, which is 50 frames and 7 tokens. A result of 0
  // therefore arises only from the -1 given for a clip too long to count.
  int n = qf_writer_audio_tokens(samples);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

uint64_t results_mode() { return qf_results_mode(); }

bool memos_on() { return qf::memos_on(); }

Result<void> build_writer(const std::filesystem::path& base, const std::optional<std::filesystem::path>& adapter,
                          int32_t layers, int32_t embed, int32_t encoder, const std::filesystem::path& output,
                          float lora_scale) {
  auto b = c_path(base);
  if (!b) return std::unexpected(b.error());
  std::optional<std::string> a;
  if (adapter) {
    auto p = c_path(*adapter);
    if (!p) return std::unexpected(p.error());
    a = std::move(*p);
  }
  auto o = c_path(output);
  if (!o) return std::unexpected(o.error());
  if (qf_writer_build(b->c_str(), a ? a->c_str() : nullptr, layers, embed, encoder, o->c_str(), lora_scale) != 0)
    return std::unexpected(last_error());
  return {};
}

Result<Writer> Writer::load(const std::filesystem::path& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  return with_stream<Writer>([&](velmwork_mlx_sys::MlxStream stream) -> Result<Writer> {
    qf_writer* handle = qf_writer_load(p->c_str(), stream.get());
    if (!handle) return std::unexpected(last_error());
    return Writer(std::move(stream), handle);
  });
}

Writer::Writer(Writer&& other) noexcept
    : stream_(std::move(other.stream_)), handle_(std::exchange(other.handle_, nullptr)) {}

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    // The handle goes before its stream, the same order as in destruction, where the destructor
    // body runs before the members are destroyed. A moved-from writer holds null, which the free
    // function accepts.
    qf_writer_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

Writer::~Writer() { qf_writer_free(handle_); }

Result<std::optional<Generated>> Writer::generate(std::span<const float> audio, std::span<const int32_t> prompt,
                                                  int32_t placeholder, bool bare, size_t token_limit,
                                                  const StopTest* stop, std::span<const int32_t> hints) {
  // The limit is handed on as an int, so 2^31 and above are refused before the cast, and before
  // buffers of that size are allocated.
  if (token_limit >= (size_t{1} << 31))
    return std::unexpected(argument("out of range integral type conversion attempted"));
  Generated out;
  out.tokens.assign(token_limit, 0);
  out.logprobs.assign(token_limit, 0.0f);
  qf_stop_fn callback = stop ? &call_stop : nullptr;
  // The C callback takes a plain void pointer, hence the cast; call_stop turns it back into a
  // const StopTest and changes nothing in it.
  void* context = stop ? const_cast<StopTest*>(stop) : nullptr;
  const int limit = static_cast<int>(token_limit);
  // Without hints the plain entry point is used, and accepted_tokens keeps its initial 0.
  int k = hints.empty()
              ? qf_writer_generate(handle_, audio.data(), audio.size(), prompt.data(), prompt.size(), placeholder, bare,
                                   limit, callback, context, out.tokens.data(), out.logprobs.data(), token_limit,
                                   &out.split)
              : qf_writer_generate_hinted(handle_, audio.data(), audio.size(), prompt.data(), prompt.size(),
                                          hints.data(), hints.size(), placeholder, bare, limit, callback, context,
                                          out.tokens.data(), out.logprobs.data(), token_limit, &out.split,
                                          &out.accepted_tokens);
  // A stop must be told apart before the general test for negative values, or it would be reported
  // as a failure with an unrelated error text.
  if (k == -2) return std::optional<Generated>{};
  if (k < 0) return std::unexpected(last_error());
  // The vectors were made token_limit long, so they are cut to the tokens actually written: a
  // limit of 100 and an answer of 12 leave 12 entries in each.
  size_t n = std::min(static_cast<size_t>(k), token_limit);
  out.tokens.resize(n);
  out.logprobs.resize(n);
  return std::optional<Generated>(std::move(out));
}

Result<Speech> Speech::load(int32_t kind, const std::filesystem::path& folder, size_t layer) {
  auto p = c_path(folder);
  if (!p) return std::unexpected(p.error());
  return with_stream<Speech>([&](velmwork_mlx_sys::MlxStream stream) -> Result<Speech> {
    qf_speech* handle = qf_speech_load(kind, p->c_str(), layer, stream.get());
    if (!handle) return std::unexpected(last_error());
    return Speech(std::move(stream), handle);
  });
}

Speech::Speech(Speech&& other) noexcept
    : stream_(std::move(other.stream_)), handle_(std::exchange(other.handle_, nullptr)) {}

Speech& Speech::operator=(Speech&& other) noexcept {
  if (this != &other) {
    // Handle first, then stream, as in Writer.
    qf_speech_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

Speech::~Speech() { qf_speech_free(handle_); }

Result<std::pair<std::vector<float>, size_t>> Speech::run(std::span<const float> audio) {
  int frames = qf_speech_frames(handle_, audio.size());
  int width = qf_speech_width(handle_);
  if (frames < 0 || width < 0) return std::unexpected(last_error());
  // The frame count asked for beforehand sets the buffer size. The run fails if its result is
  // larger than this.
  size_t capacity = static_cast<size_t>(frames) * static_cast<size_t>(width);
  std::vector<float> out(capacity, 0.0f);
  int rows = qf_speech_run(handle_, audio.data(), audio.size(), out.data(), capacity);
  if (rows < 0) return std::unexpected(last_error());
  // The run answers rows, not floats, so the length is rows times width, capped at what was
  // allocated.
  out.resize(std::min(static_cast<size_t>(width) * static_cast<size_t>(rows), capacity));
  return std::pair{std::move(out), static_cast<size_t>(width)};
}

namespace memory {
size_t set_cache_limit(size_t bytes) { return qf_set_cache_limit(bytes); }
void clear_cache() { qf_clear_cache(); }
}  // namespace memory

}  // namespace qf_mlx
