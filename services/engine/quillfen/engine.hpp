// The engine's value types, shared by the stores, the spotter, the engines and the sessions.
#pragma once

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

#include "quillfen/error.hpp"
#include "quillfen/text.hpp"

namespace quillfen::engine {

// One recording of a lexicon name.
struct TermSample {
  std::string key;              // "<entry id>_<n>": the name of its cached features
  std::filesystem::path path;   // <lexicon>/<entry id>/<n>.wav, whether or not it exists
  std::string heard_as;         // what the plain model heard on it when it was enrolled

  bool operator==(const TermSample&) const = default;
};

// One lexicon name offered to the engine.
struct Term {
  std::string id;
  std::string written;
  std::vector<TermSample> samples;  // in the entry's sample order

  bool operator==(const Term&) const = default;
};

// One ranked name of a shortlist.
struct Hit {
  Term term;
  double score = 0;       // the combined score; orders the names of one ranking only
  double confidence = 0;  // 0 to 1, from the phoneme and WavLM evidence
  std::pair<double, double> span{0, 0};  // seconds in the ranked audio
  std::optional<double> soft;            // phone-template evidence
  std::optional<double> wavlm;           // WavLM evidence, -2 to 0
  double text = 0;                       // letter evidence, 0 to 1
};

// One load-progress report.
struct Setup {
  const char* step = "load";  // "download", "build" or "load"
  uint64_t done = 0;
  uint64_t total = 0;
  std::optional<std::string> error;  // only in the report a failed load leaves behind
};

// The progress callback handed to a load; thread-safe, called any number of times.
using Progress = std::shared_ptr<const std::function<void(const Setup&)>>;

// Where a name was found in a stretch of audio: seconds in the audio and a score.
struct Located {
  double start = 0;
  double end = 0;
  double score = 0;

  bool operator==(const Located&) const = default;
};

// Audio is always 32-bit float samples at 16 kHz, one channel, borrowed for the call.
using Audio = std::span<const float>;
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
  // Returns cached buffers.
  virtual void rest() {}
  // Lets the models go after a long idle.
  virtual void sleep() {}
  // Loads released models again.
  virtual Status wake() { return {}; }
};

}  // namespace quillfen::engine
