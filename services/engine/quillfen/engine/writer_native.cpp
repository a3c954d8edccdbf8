// The production native layer of the writer front end: each call forwards to qf_mlx. Kept in
// its own file so that code using the front end with other implementations links without
// the native model.
#include "quillfen/engine/writer.hpp"

namespace quillfen::writer {

namespace {

// Callers can tell only a refused argument from other failures; each remaining qf_mlx kind becomes
// native, with the message kept.
Error native_error(const qf_mlx::Error& e) {
  return Error(e.kind == qf_mlx::Error::Kind::argument ? ErrorKind::argument : ErrorKind::native, e.message());
}

// Owns the loaded qf_mlx writer, which lives as long as the Model pointer held by the front end.
class QfModel final : public Model {
 public:
  explicit QfModel(qf_mlx::Writer writer) : writer_(std::move(writer)) {}
  Result<std::optional<qf_mlx::Generated>> generate(std::span<const float> audio, std::span<const int32_t> prompt,
                                                    int32_t placeholder, bool bare, size_t token_limit,
                                                    const StopTest* stop, std::span<const int32_t> hints) override {
    auto run = writer_.generate(audio, prompt, placeholder, bare, token_limit, stop, hints);
    if (!run) return fail(native_error(run.error()));
    // Passes the inner optional on as it is: a stopped run is an empty value, not an error, and
    // Writer::generate tells the two apart.
    return std::move(*run);
  }
  // Replaces the base class's constant 0, so a change of mode makes Writer run the model again
  // instead of repeating its last result.
  std::uint64_t mode() const override { return qf_mlx::results_mode(); }

 private:
  qf_mlx::Writer writer_;
};

class QfNative final : public Native {
 public:
  Result<std::unique_ptr<Model>> load(const fs::path& path) const override {
    auto w = qf_mlx::Writer::load(path);
    if (!w) return fail(native_error(w.error()));
    return std::unique_ptr<Model>(std::make_unique<QfModel>(std::move(*w)));
  }
  // The count must come from the library that encodes the audio, as Prompts::ids writes exactly
  // this many placeholders.
  size_t audio_tokens(size_t samples) const override { return qf_mlx::audio_tokens(samples); }
};

class QfBuilder final : public Builder {
 public:
  Status build(const fs::path& base, const std::optional<fs::path>& adapter, int32_t layers, int32_t embed,
               int32_t encoder, const fs::path& output, float lora_scale) const override {
    auto made = qf_mlx::build_writer(base, adapter, layers, embed, encoder, output, lora_scale);
    if (!made) return fail(native_error(made.error()));
    return {};
  }
};

}  // namespace

const Native& native() {
  // Built on the first call and kept in static storage, because each Prompts stores a pointer to
  // the Native it was given and reads it whenever it builds a prompt.
  static const QfNative instance;
  return instance;
}

const Builder& builder() {
  static const QfBuilder instance;
  return instance;
}

Result<Prompts> Prompts::load(const fs::path& tokenizer) { return load(tokenizer, native()); }

Result<Writer> Writer::load(const fs::path& writer, const fs::path& tokenizer, bool heard, bool adapter) {
  return load(writer, tokenizer, heard, adapter, native());
}

Result<fs::path> prepared(const fs::path& built, const weights::Writer& plan) {
  return prepared(built, plan, builder());
}

}  // namespace quillfen::writer
