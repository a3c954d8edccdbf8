// The spotter's encoders on the native speech models.
#include <memory>
#include <utility>

#include "qf-mlx/qf_mlx.hpp"
#include "quillfen/names/spotter.hpp"

namespace quillfen::spotter {

namespace {

// One loaded native speech model behind the spotter's encoder interface.
class SpeechEncoder final : public Encoder {
 public:
  explicit SpeechEncoder(qf_mlx::Speech speech) : speech_(std::move(speech)) {}

  Result<Encoded> run(std::span<const float> audio) override {
    auto out = speech_.run(audio);
    if (!out) return fail(ErrorKind::native, "{}", out.error().message());
    return Encoded{std::move(out->first), out->second};
  }

 private:
  qf_mlx::Speech speech_;
};

}  // namespace

EncoderLoader speech_encoders() {
  return [](int32_t kind, const std::filesystem::path& folder,
            size_t layer) -> Result<std::unique_ptr<Encoder>> {
    auto speech = qf_mlx::Speech::load(kind, folder, layer);
    if (!speech) return fail(ErrorKind::native, "{}", speech.error().message());
    return std::unique_ptr<Encoder>(std::make_unique<SpeechEncoder>(std::move(*speech)));
  };
}

}  // namespace quillfen::spotter
