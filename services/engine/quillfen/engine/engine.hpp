// The interface every engine offers. Its value types, which the stores and the spotter share,
// are in base/values.hpp.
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
#include <utility>
#include <vector>

#include "quillfen/base/error.hpp"
#include "quillfen/base/values.hpp"
#include "quillfen/names/text.hpp"

namespace quillfen::engine {

// The longest sample enroll takes, in samples at 16 kHz: the speech encoders that learn it
// run over at most 30 seconds at a time.
inline constexpr std::size_t longest_sample = 30 * 16000;

// Asked while a background transcription runs: true means stop and give way.
using GiveWay = std::function<bool()>;

// What every engine offers. The first three operations only read; the others run on the one
// thread that owns the engine.
class Engine {
 public:
  virtual ~Engine() = default;

  virtual std::string model() const = 0;
  virtual std::string adapter() const = 0;
  virtual std::string device() const = 0;
  virtual Status load(Progress progress) = 0;
  // Learns a sample's features and answers what the plain model heard on it.
  virtual Result<std::string> enroll(const std::string& key, Audio audio) = 0;
  virtual void forget(const std::string& key) = 0;
  virtual Result<std::vector<Hit>> shortlist(const std::vector<Term>& terms, Audio audio,
                                             std::string_view text, size_t k) = 0;
  virtual Result<text::Transcript> transcribe(Audio audio, const std::vector<Term>& terms) = 0;
  virtual Result<std::optional<Located>> locate(Audio audio, const std::vector<TermSample>& samples,
                                                double from_s, double to_s) = 0;
  // The plain model's text, or none when it gave way.
  virtual Result<std::optional<std::string>> bare(Audio audio, const GiveWay& give_way) = 0;
  // A text the next transcriptions will probably read again (a stored passage's): an engine
  // may take it to get there sooner. It never changes an answer.
  virtual void expect(std::string_view /*text*/) {}
  // Returns cached buffers.
  virtual void rest() {}
  // Lets the models go after a long idle.
  virtual void sleep() {}
  // Loads released models again.
  virtual Status wake() { return {}; }
};

}  // namespace quillfen::engine
