// The name spotter. Its letter helpers (letters, similarity) live with the store, which uses them
// already; they are part of this namespace.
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
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillfen/base/error.hpp"
#include "quillfen/base/values.hpp"
#include "quillfen/store/letters.hpp"

namespace quillfen::spotter {

// ---- Scoring core: stateless numerics over frames ----
//
// Both encoders give 50 frames a second (frame t starts at t * 0.02 s). A matrix of frames is one
// flat row-major list of floats: phoneme rows hold 392 natural-log posteriors (class 0 is the CTC
// blank), WavLM rows 768 values.

inline constexpr size_t phone_width = 392;
inline constexpr size_t wavlm_width = 768;
inline constexpr double frame_s = 0.02;
// The score of something that has no score, and the line below which a score counts as missing.
inline constexpr double no_score = -1e9;
inline constexpr double missing_below = -1e8;

// One recording aligned in an utterance: its score and first and last frame (both inclusive).
struct Alignment {
  double score = no_score;
  size_t start = 0;
  size_t end = 0;

  bool operator==(const Alignment&) const = default;
};

// The soft templates of a recording's log-probabilities (T rows of 392): one template per run of
// frames of one non-blank class, the run's mean posterior with the blank weight removed and the
// rest scaled to sum 1. K rows of 392 in time order; empty when no frame is non-blank.
std::vector<float> soft(std::span<const float> logp);

// Local alignment of K templates, in order, against T frames. scores holds K rows of T values
// (row j: template j at every frame), blank at least T blank scores; skip is the penalty for
// passing a template within one frame. (no_score, 0, 0) when T is 0.
Alignment spot(std::span<const float> scores, size_t K, size_t T, std::span<const double> blank,
               double skip);

// spot for every recording (rows start .. start + len - 1 of scores), with a skip penalty of -6
// and a bonus of 3 per template; (no_score, 0, 0) for a recording of no templates. Results in
// input order.
std::vector<Alignment> spot_all(std::span<const float> scores, size_t T,
                                std::span<const double> blank, std::span<const size_t> starts,
                                std::span<const size_t> lens);

// Finds each recording (bank rows start .. start + len - 1, unit length) as a subsequence of the
// query frames (unit length) by dynamic time warping on cosine distance; the cost is the best
// mean distance along a path. +inf for an empty query or a recording of no rows.
std::vector<float> subseq_dtw(std::span<const float> bank, std::span<const float> query,
                              std::span<const size_t> starts, std::span<const size_t> lens);

// Scales every 768-value row (a shorter last row by itself) to unit length; a row shorter than
// 1e-8 is divided by 1e-8.
void normalize_rows(std::span<float> rows);

// Puts scores on a robust common scale: (x - p50) / (p90 - p50 + 1e-6). Missing values (below
// -1e8, or NaN) first become the 1st percentile of the valid ones; all zeros when none is valid.
std::vector<double> standardize(std::span<const double> values);

// Every run of one to four consecutive words (maximal runs of ASCII letters and apostrophes),
// joined by one space: all single words first, then pairs, then threes, then fours.
std::vector<std::string> text_windows(std::string_view text);

// Start offsets of consecutive runs of the given lengths: [0, l0, l0 + l1, ...].
std::vector<size_t> offsets(std::span<const size_t> lengths);

// The frames [lo, hi) that locate searches for a hint from_s .. to_s in seconds, over audio of
// T frames: two seconds either side, cut to the audio. Conversions saturate: NaN and negative
// times give frame 0, huge ones the largest index.
std::pair<size_t, size_t> search_window(double from_s, double to_s, size_t T);

// ---- Speech encoders, as the spotter reaches them ----

// What an encoder answers for a piece of audio: frames row after row, `width` floats a frame.
struct Encoded {
  std::vector<float> values;
  size_t width = 0;

  size_t frames() const { return width == 0 ? 0 : values.size() / width; }
};

// A loaded speech encoder. The native wrapper's encoder implements it one to one; letting go of
// the object releases the model. Used by one thread at a time.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Runs the model over 16 kHz mono samples.
  virtual Result<Encoded> run(std::span<const float> audio) = 0;
};

// Encoder kinds as the native layer numbers them, with the layer the spotter asks for.
inline constexpr int32_t phone_kind = 0;  // wav2vec2 phoneme CTC: 392 log-probabilities a frame
inline constexpr int32_t wavlm_kind = 1;  // WavLM: 768 hidden values a frame
inline constexpr size_t phone_layer = 0;
inline constexpr size_t wavlm_layer = 12;

// Loads one encoder: kind, model folder, requested layer.
using EncoderLoader = std::function<Result<std::unique_ptr<Encoder>>(
    int32_t kind, const std::filesystem::path& folder, size_t layer)>;

// The loader of the native speech models (qf_mlx::Speech); their failures become native errors
// with the wrapper's text.
EncoderLoader speech_encoders();

// ---- The spotter ----

// Immutable floats whose copies share one buffer, so that the feature cache and the bank hold a
// single copy of every recording's features.
class Floats {
 public:
  Floats() = default;
  explicit Floats(std::vector<float> values);

  std::span<const float> span() const;
  const float* data() const { return span().data(); }
  size_t size() const { return span().size(); }
  bool empty() const { return size() == 0; }
  std::vector<float> to_vector() const;

  friend bool operator==(const Floats& a, const Floats& b);

 private:
  std::shared_ptr<const std::vector<float>> values_;
};

// The features of one recording.
struct Features {
  Floats soft;   // soft templates, K rows of 392 (K may be 0)
  Floats wavlm;  // WavLM frames of the trimmed recording, F rows of 768

  bool operator==(const Features&) const = default;
};

// The evidence of every offered name, in bank order: names in list order; per name its written
// letter form, then per sample its templates, its WavLM frames and its heard letter form. The
// recordings' values are the feature cache's own buffers.
struct Bank {
  std::vector<Floats> soft;        // templates of each recording that has any
  std::vector<size_t> soft_lens;   // their template counts
  std::vector<size_t> soft_owner;  // index of the name in the list
  std::vector<Floats> wavlm;       // WavLM frames of each recording that has any, as learned
  std::vector<size_t> wavlm_lens;  // their frame counts
  std::vector<size_t> wavlm_owner;
  // The length of each of their frames: scoring divides by it to make the frames unit length.
  std::vector<std::vector<float>> wavlm_lengths;
  std::vector<std::string> texts;  // non-empty letter forms of names and of what was heard
  std::vector<size_t> text_owner;
};

// Where one name was found by locate: seconds in the audio and a confidence in [0, 1].
struct Location {
  double start = 0;
  double end = 0;
  double confidence = 0;

  bool operator==(const Location&) const = default;
};

// The name spotter: two encoders, a folder of feature files, the in-memory feature cache and the
// bank of the names last ranked. Used by one thread at a time; takes no lock.
class Spotter {
 public:
  // Removes the folder <dir>/features of the old format, creates <dir>/features-f16, then loads
  // the phoneme encoder and the WavLM encoder.
  static Result<Spotter> load(const std::filesystem::path& phone,
                              const std::filesystem::path& wavlm, const std::filesystem::path& dir,
                              const EncoderLoader& load_encoder);

  // Phoneme log-probabilities (rows of 392) of the audio, which is padded with zeros to 0.1 s and
  // normalised to zero mean and unit deviation first.
  Result<std::vector<float>> logp(std::span<const float> audio);
  // WavLM frames (rows of 768) of the audio, padded with zeros to 0.05 s.
  Result<std::vector<float>> wavlm_frames(std::span<const float> audio);

  // Computes a recording's features, stores them as the key's feature file and caches them.
  // A file that cannot be written is only warned about. Drops the bank when it uses the key.
  Result<Features> learn(const std::string& key, std::span<const float> audio);
  // A sample's features: from the cache, else from its valid feature file, else learned from its
  // WAV file (whose read failure is the error).
  Result<Features> features(const engine::TermSample& sample);
  static std::filesystem::path feature_path(const std::filesystem::path& dir,
                                            std::string_view key);
  // Drops the key's cached features and its file, and the bank when it uses the key.
  void forget(const std::string& key);
  // Drops the bank and the names it was built for.
  void reset();

  // The best k of the offered names for the audio and its transcript, best first.
  Result<std::vector<engine::Hit>> rank(const std::vector<engine::Term>& terms,
                                        std::span<const float> audio, std::string_view text,
                                        size_t k);
  // Where in the audio one name (its recordings) was said, searching two seconds around the
  // hint; none without recordings of at least two templates or for a window under 0.1 s.
  Result<std::optional<Location>> locate(std::span<const float> audio,
                                         const std::vector<engine::TermSample>& samples,
                                         double from_s, double to_s);

  // Aligns recordings' templates (runs start/len of rows of 392) against log-probabilities
  // (rows of 392): template-frame log ratios from one posterior product, then spot_all.
  static std::vector<Alignment> align(std::span<const float> logp, std::span<const float> templates,
                                      std::span<const size_t> starts,
                                      std::span<const size_t> lens);

  const std::filesystem::path& dir() const { return dir_; }
  // The names the bank was built for (empty without a bank) and the bank itself.
  const std::vector<engine::Term>& terms() const { return terms_; }
  std::shared_ptr<const Bank> bank() const { return bank_; }

 private:
  Spotter(std::filesystem::path dir, std::unique_ptr<Encoder> phone,
          std::unique_ptr<Encoder> wavlm);

  // features, telling a WAV that could not be read apart from other failures.
  struct Fetched {
    Result<Features> result;
    bool unreadable_wav = false;
  };
  Fetched fetch(const engine::TermSample& sample);
  Result<std::shared_ptr<const Bank>> build_bank(const std::vector<engine::Term>& terms);
  bool bank_uses(std::string_view key) const;

  std::filesystem::path dir_;
  std::vector<engine::Term> terms_;
  std::shared_ptr<const Bank> bank_;
  std::unique_ptr<Encoder> phone_;
  std::unique_ptr<Encoder> wavlm_;
  std::unordered_map<std::string, Features> cache_;
};

// Deletes <dir>/features-f16/<key>.feat; every failure is ignored.
void forget_cached(const std::filesystem::path& dir, std::string_view key);

}  // namespace quillfen::spotter
