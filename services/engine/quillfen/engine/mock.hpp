// The engine that loads no model: deterministic made-up answers, so the server, the narration
// protocol and the API run on any machine.
#pragma once

#include <cstdint>
#include <string>

#include "quillfen/engine/engine.hpp"

namespace quillfen::mock {

// CRC-32 of the bytes of the first 1600 samples (little-endian 32-bit floats).
uint32_t seed(engine::Audio audio);
// The name with its first lower-case vowel after the first character swapped.
std::string mishear(std::string_view name);

class MockEngine : public engine::Engine {
 public:
  // `latency`: the seconds a plain transcription takes.
  explicit MockEngine(double latency) : latency_(latency) {}

  std::string model() const override { return "mock"; }
  std::string adapter() const override { return "none"; }
  std::string device() const override { return "none"; }
  Status load(engine::Progress progress) override;
  Result<std::string> enroll(const std::string& key, engine::Audio audio) override;
  void forget(const std::string&) override {}
  Result<std::vector<engine::Hit>> shortlist(const std::vector<engine::Term>& terms, engine::Audio audio,
                                             std::string_view text, size_t k) override;
  Result<text::Transcript> transcribe(engine::Audio audio, const std::vector<engine::Term>& terms) override;
  Result<std::optional<engine::Located>> locate(engine::Audio audio,
                                                const std::vector<engine::TermSample>& samples,
                                                double from_s, double to_s) override;
  Result<std::optional<std::string>> bare(engine::Audio audio, const engine::GiveWay& give_way) override;

 private:
  double latency_;
};

}  // namespace quillfen::mock
