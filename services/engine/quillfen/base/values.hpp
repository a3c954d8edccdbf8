// The engine's value types, shared from the lexicon store up: the names offered to an engine,
// the spotter's hits, load progress and located spans.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace quillfen::engine
