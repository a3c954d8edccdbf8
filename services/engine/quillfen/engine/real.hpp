// The engine that runs the real models: it makes sure the model files are in the hub cache,
// builds the writer file once, loads the name spotter and the writer, warms every model path
// up, answers the engine operations, and lets the models go after a long idle and loads them
// again on the next operation that needs them.
//
// The models are reached through the small interfaces below (`Spotter`, `Writer`, `Native`).
// `front_ends` puts them over the spotter and writer front ends with given native parts;
// `native()` (in real_native.cpp) is that over the native speech model itself, kept in its own
// file so that code using the engine with other parts links without the native model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/base/error.hpp"
#include "quillfen/engine/engine.hpp"
#include "quillfen/engine/fetch.hpp"
#include "quillfen/engine/weights.hpp"
#include "quillfen/engine/writer.hpp"
#include "quillfen/names/spotter.hpp"
#include "quillfen/names/text.hpp"

namespace quillfen::real {

namespace fs = std::filesystem;

// ---- the models as the engine uses them ----

// A loaded name spotter.
class Spotter {
 public:
  virtual ~Spotter() = default;
  // Learns and caches a recording's features (kept as the key's feature file).
  virtual Status learn(const std::string& key, engine::Audio audio) = 0;
  virtual Result<std::vector<engine::Hit>> rank(const std::vector<engine::Term>& terms, engine::Audio audio,
                                                std::string_view text, size_t k) = 0;
  // Phoneme log-probabilities and WavLM frames; only their cost matters to the engine.
  virtual Result<std::vector<float>> logp(engine::Audio audio) = 0;
  virtual Result<std::vector<float>> wavlm_frames(engine::Audio audio) = 0;
  virtual Result<std::optional<engine::Located>> locate(engine::Audio audio,
                                                        const std::vector<engine::TermSample>& samples,
                                                        double from_s, double to_s) = 0;
  // Drops the key's cached features and its feature file.
  virtual void forget(const std::string& key) = 0;
  // Drops the bank of the names last ranked.
  virtual void reset() = 0;
};

// A loaded writer.
class Writer {
 public:
  virtual ~Writer() = default;
  // No context, the adapter kept; a stopped run is the empty transcript.
  virtual Result<text::Transcript> plain(engine::Audio audio) = 0;
  // With the shortlist as context, in the writer's format.
  virtual Result<text::Transcript> write(engine::Audio audio, std::span<const writer::Entry> entries) = 0;
  // The base model's text over the whole audio without context; none when the stop test
  // ended the run (an empty stop test never does).
  virtual Result<std::optional<std::string>> bare(engine::Audio audio, const writer::StopTest& stop) = 0;
  // A text the next runs will probably write again (writer::Writer::expect).
  virtual void expect(std::string_view /*text*/) {}
};

// Everything of the native side the engine reaches.
class Native {
 public:
  virtual ~Native() = default;
  // The spotter over the phoneme and WavLM model folders, its feature files under `cache`.
  virtual Result<std::unique_ptr<Spotter>> spotter(const fs::path& phonemes, const fs::path& wavlm,
                                                   const fs::path& cache) const = 0;
  // The writer of a built writer file with its tokenizer; `heard` picks the shortlist format.
  virtual Result<std::unique_ptr<Writer>> writer(const fs::path& file, const fs::path& tokenizer, bool heard,
                                                 bool adapter) const = 0;
  // Builds writer files that are missing.
  virtual const writer::Builder& builder() const = 0;
  // The model framework's buffer cache: its byte limit (answering the previous one) and
  // emptying it.
  virtual size_t set_cache_limit(size_t bytes) const = 0;
  virtual void clear_cache() const = 0;
};

// The native parts below the front ends.
struct Parts {
  const writer::Native* writer = nullptr;    // loads native writers
  const writer::Builder* builder = nullptr;  // builds writer files
  spotter::EncoderLoader encoders;           // loads speech encoders
  std::function<size_t(size_t)> set_cache_limit;
  std::function<void()> clear_cache;
};

// `spotter::Spotter` and `writer::Writer` over the given parts, which must outlive the result.
std::unique_ptr<Native> front_ends(Parts parts);

// The front ends over the native speech model (process-wide, never destroyed before exit).
const Native& native();

// ---- the engine ----

struct Settings {
  std::string adapter = "base";  // "base", a folder or an hf:// reference
  std::string weights_source;    // the hub endpoint of downloads
  bool heard = true;             // format "heard" (true) or "audio_heard"
  weights::Quant quant;
};

// The buffer-cache limit while the models are loaded: 2 GiB.
inline constexpr size_t cache_limit = 2'147'483'648;

// The second of noise every model path runs on while the models warm up: xorshift64 from a
// fixed state, samples in [-0.01, 0.01).
std::vector<float> warm_noise();

// The engine's adapter name for an adapter setting.
std::string adapter_name(std::string_view setting);

class RealEngine final : public engine::Engine {
 public:
  // Nothing loaded, nothing touched on disk. `cache` is <data>/cache (feature files and the
  // warm-up file), `built` the folder of built writers; `native` must outlive the engine.
  RealEngine(Settings settings, fs::path cache, fs::path built, const Native& native);
  // A download of the first load shows its progress on `out` as `fetch` does (by default it is
  // only reported to the load's progress callback); `out` must outlive the engine.
  void show_downloads(std::ostream& out, fetch::Display display) { downloads_ = {&out, display}; }

  std::string model() const override { return "Qwen/Qwen3-ASR-1.7B-hf"; }
  std::string adapter() const override { return adapter_name(settings_.adapter); }
  std::string device() const override { return device_; }
  Status load(engine::Progress progress) override;
  Result<std::string> enroll(const std::string& key, engine::Audio audio) override;
  void forget(const std::string& key) override;
  Result<std::vector<engine::Hit>> shortlist(const std::vector<engine::Term>& terms, engine::Audio audio,
                                             std::string_view text, size_t k) override;
  Result<text::Transcript> transcribe(engine::Audio audio, const std::vector<engine::Term>& terms) override;
  Result<std::optional<engine::Located>> locate(engine::Audio audio, const std::vector<engine::TermSample>& samples,
                                                double from_s, double to_s) override;
  Result<std::optional<std::string>> bare(engine::Audio audio, const engine::GiveWay& give_way) override;
  void expect(std::string_view text) override;
  void rest() override;
  void sleep() override;
  Status wake() override;

  // Loads the spotter, then the writer, each replacing the one held; a spotter that loaded
  // stays when the writer fails.
  Status load_models(const weights::Resolved& resolved, const fs::path& writer_file);

  // The loaded models for use, loaded again first when they were let go.
  Result<Writer*> writer();
  Result<Spotter*> spotter();

  bool loaded() const { return writer_ && spotter_; }
  // The first recordings kept for transcriptions, by sample key.
  const std::map<std::string, std::vector<float>, std::less<>>& clips() const { return clips_; }

 private:
  Status warm_up();

  Settings settings_;
  fs::path cache_;
  fs::path built_;
  const Native* native_;
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<Spotter> spotter_;
  std::string device_ = "loading";
  std::optional<weights::Resolved> resolved_;
  std::optional<fs::path> writer_file_;
  std::map<std::string, std::vector<float>, std::less<>> clips_;
  struct Shown {
    std::ostream* out = nullptr;
    fetch::Display display = fetch::Display::lines;
  } downloads_;
};

}  // namespace quillfen::real
