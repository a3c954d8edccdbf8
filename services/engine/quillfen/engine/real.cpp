/*
 * Runs the speech models behind the engine operations and manages how long they stay in memory.
 * `load` fetches missing weights, prepares the writer file, loads both models and warms them up,
 * keeping the resolved paths and the writer file's path. Operations that need a model get it
 * through `writer()` or `spotter()`, which call `wake()` to load the pair again from those paths
 * after `sleep()`. Trimmed name recordings are held in `clips_` across transcriptions and outlast
 * a sleep. The classes at the top adapt the concrete spotter and writer to the engine's
 * interfaces.
 */
#include "quillfen/engine/real.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "quillfen/base/log.hpp"
#include "quillfen/store/audio.hpp"

namespace quillfen::real {
namespace {

// The warm-up learns and then deletes features under this key in the same cache as real
// recordings, so no recording may use it.
constexpr std::string_view warm_key = "warm";
constexpr std::string_view warm_file = "warm.wav";
// The clip length the encoders warm up on: 8 seconds, the longest window a narration cuts.
constexpr size_t warm_clip = 128'000;

std::shared_ptr<spdlog::logger> logger() { return log::get("quillfen::real"); }

// ---- the front ends over given native parts ----

class SpotterFront final : public Spotter {
 public:
  explicit SpotterFront(spotter::Spotter s) : s_(std::move(s)) {}
  Status learn(const std::string& key, engine::Audio audio) override {
    QF_CHECK(s_.learn(key, audio));
    return {};
  }
  Result<std::vector<engine::Hit>> rank(const std::vector<engine::Term>& terms, engine::Audio audio,
                                        std::string_view text, size_t k) override {
    return s_.rank(terms, audio, text, k);
  }
  Result<std::vector<float>> logp(engine::Audio audio) override { return s_.logp(audio); }
  Result<std::vector<float>> wavlm_frames(engine::Audio audio) override { return s_.wavlm_frames(audio); }
  Result<std::optional<engine::Located>> locate(engine::Audio audio, const std::vector<engine::TermSample>& samples,
                                                double from_s, double to_s) override {
    auto found = QF_TRY(s_.locate(audio, samples, from_s, to_s));
    // Finding nothing is a successful answer without a value, distinct from an error.
    if (!found) return std::optional<engine::Located>{};
    return engine::Located{found->start, found->end, found->confidence};
  }
  void forget(const std::string& key) override { s_.forget(key); }
  void reset() override { s_.reset(); }

 private:
  spotter::Spotter s_;
};

class WriterFront final : public Writer {
 public:
  explicit WriterFront(writer::Writer w) : w_(std::move(w)) {}
  Result<text::Transcript> plain(engine::Audio audio) override { return w_.plain(audio); }
  Result<text::Transcript> write(engine::Audio audio, std::span<const writer::Entry> entries) override {
    return w_.write(audio, entries);
  }
  Result<std::optional<std::string>> bare(engine::Audio audio, const writer::StopTest& stop) override {
    auto t = QF_TRY(w_.generate(audio, audio.size(), std::nullopt, true, stop));
    // A stopped run has no transcript; it is passed on as success without text so that callers can
    // tell it from a failure.
    if (!t) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(t->text));
  }
  void expect(std::string_view text) override { w_.expect(text); }

 private:
  writer::Writer w_;
};

// The pointers and functions in `parts_` are used without a check, so all of them must be set,
// although `Parts` defaults them to empty.
class FrontEnds final : public Native {
 public:
  explicit FrontEnds(Parts parts) : parts_(std::move(parts)) {}
  Result<std::unique_ptr<Spotter>> spotter(const fs::path& phonemes, const fs::path& wavlm,
                                           const fs::path& cache) const override {
    auto s = QF_TRY(spotter::Spotter::load(phonemes, wavlm, cache, parts_.encoders));
    return std::unique_ptr<Spotter>(std::make_unique<SpotterFront>(std::move(s)));
  }
  Result<std::unique_ptr<Writer>> writer(const fs::path& file, const fs::path& tokenizer, bool heard,
                                         bool adapter) const override {
    auto w = QF_TRY(writer::Writer::load(file, tokenizer, heard, adapter, *parts_.writer));
    return std::unique_ptr<Writer>(std::make_unique<WriterFront>(std::move(w)));
  }
  const writer::Builder& builder() const override { return *parts_.builder; }
  size_t set_cache_limit(size_t bytes) const override { return parts_.set_cache_limit(bytes); }
  void clear_cache() const override { parts_.clear_cache(); }

 private:
  Parts parts_;
};

// Removes the warm-up file and its features however the warm-up ends.
struct WarmLeftovers {
  fs::path cache;
  ~WarmLeftovers() {
    // The overload with an error code does not throw, which matters in a destructor. The outcome
    // is ignored because a completed warm-up has already removed the file.
    std::error_code ec;
    fs::remove(cache / warm_file, ec);
    spotter::forget_cached(cache, warm_key);
  }
};

}  // namespace

std::unique_ptr<Native> front_ends(Parts parts) { return std::make_unique<FrontEnds>(std::move(parts)); }

std::vector<float> warm_noise() {
  std::vector<float> out(16'000);
  // Must not be zero: xorshift would then yield zeros forever.
  uint64_t state = 0x2545F4914F6CDD1Dull;
  for (float& s : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 gives [0, 1), so 0
    // becomes -0.01, 8,388,608 becomes 0 and the largest value lands just under 0.01.
    s = (static_cast<float>(state >> 40) / 16'777'216.0f - 0.5f) * 0.02f;
  }
  return out;
}

std::string adapter_name(std::string_view setting) {
  // A hub reference is named after its folder, or after its repository when it has none. Text that
  // fails to parse as a reference falls through to the checks below.
  if (auto ref = weights::parse(setting); ref && *ref) return (*ref)->folder.empty() ? (*ref)->repo : (*ref)->folder;
  if (setting == "base") return "base";
  // The last normal component, as a path reads: "." steps are skipped, ".." or none gives no name.
  std::string_view last;
  std::string_view rest = setting;
  // For example "models/voice/./" gives "voice", while "models/.." and "/" give "adapter".
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == rest.npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") return "adapter";
  return std::string(last);
}

RealEngine::RealEngine(Settings settings, fs::path cache, fs::path built, const Native& native)
    : settings_(std::move(settings)), cache_(std::move(cache)), built_(std::move(built)), native_(&native) {}

Status RealEngine::load(engine::Progress progress) {
  auto report = [&](const char* step, uint64_t done, uint64_t total) {
    // Both an absent callback and an empty one are skipped.
    if (progress && *progress) (*progress)(engine::Setup{step, done, total, std::nullopt});
  };
  const auto needed = QF_TRY(weights::models(settings_.adapter, settings_.quant));
  if (!weights::missing(needed).empty()) {
    report("download", 0, 0);
    std::optional<fetch::Printer> printer;
    if (downloads_.out) printer.emplace(*downloads_.out, downloads_.display);
    QF_CHECK(weights::fetch(
        settings_.weights_source, settings_.adapter, settings_.quant,
        [&](uint64_t done, uint64_t total) {
          report("download", done, total);
          if (printer) (*printer)(done, total);
        },
        printer ? &*printer : nullptr));
    if (printer) printer->finish();
  }
  const weights::Resolved resolved = QF_TRY(weights::resolve(settings_.adapter, settings_.quant));
  resolved_ = resolved;
  // Asked only to report the build step; `prepared` is called either way and answers the path of
  // the file.
  if (!QF_TRY(writer::is_prepared(built_, resolved.writer))) report("build", 0, 1);
  const fs::path file = QF_TRY(writer::prepared(built_, resolved.writer, native_->builder()));
  report("load", 0, 2);
  native_->set_cache_limit(cache_limit);
  QF_CHECK(load_models(resolved, file));
  // Stored only after both models have loaded. `wake()` does nothing without it, so a first load
  // that fails earlier is not retried by later operations.
  writer_file_ = file;
  report("load", 1, 2);
  if (auto warmed = warm_up(); !warmed) {
    // Nothing would ever use models whose load failed: hand their memory back, and keep a
    // later wake from loading them again.
    writer_.reset();
    spotter_.reset();
    writer_file_.reset();
    native_->clear_cache();
    return warmed;
  }
  // After a first load that fails, `device()` goes on answering "loading".
  device_ = "cpu";
  return {};
}

Status RealEngine::warm_up() {
  const std::vector<float> noise = warm_noise();
  // Declared before anything is written, so the early returns of the checks below clean up as
  // well.
  WarmLeftovers leftovers{cache_};
  const fs::path wav = cache_ / warm_file;
  // The term below names this path as its recording, so the file is written before `rank` is given
  // the term.
  QF_CHECK(audio::write_wav(wav, noise));
  QF_CHECK(spotter_->learn(std::string(warm_key), noise));
  const engine::Term term{std::string(warm_key), "Warm", {{std::string(warm_key), wav, "Warm"}}};
  QF_CHECK(spotter_->rank({term}, noise, "warm", 1));
  // One round at the longest clip: the CPU kernels need no per-length preparation.
  std::vector<float> clip(warm_clip);
  // Repeats the 16,000 noise samples eight times to fill the 128,000 of the clip.
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = noise[i % noise.size()];
  QF_CHECK(spotter_->logp(clip));
  QF_CHECK(spotter_->wavlm_frames(clip));
  // Drops the made-up name's features and the bank ranked with it, so neither lingers into real
  // use.
  spotter_->forget(std::string(warm_key));
  spotter_->reset();
  std::error_code ec;
  fs::remove(wav, ec);
  // Both ways of writing are run, without context and with one entry that carries a clip.
  QF_CHECK(writer_->plain(noise));
  const writer::Entry entry{"Warm", "Warm", std::span<const float>(noise)};
  QF_CHECK(writer_->write(noise, std::span(&entry, 1)));
  return {};
}

Status RealEngine::load_models(const weights::Resolved& resolved, const fs::path& writer_file) {
  // A failure returns before the assignment, so the model held until then stays. On success the
  // new one is loaded before the old one is released, and both take up memory for a moment.
  spotter_ = QF_TRY(with_context(native_->spotter(resolved.phonemes, resolved.wavlm, cache_),
                                 fmt::format("loading the name spotter from {} and {}", resolved.phonemes.string(),
                                             resolved.wavlm.string())));
  writer_ = QF_TRY(with_context(native_->writer(writer_file, resolved.tokenizer, settings_.heard, resolved.adapter),
                                fmt::format("loading the writer {} (tokenizer {})", writer_file.string(),
                                            resolved.tokenizer.string())));
  return {};
}

Result<Writer*> RealEngine::writer() {
  QF_CHECK(wake());
  // Reached when no load has succeeded, since `wake()` reports success when it has nothing to load
  // from.
  if (!writer_) return fail(ErrorKind::other, "the writer is not loaded");
  // The engine keeps ownership. The pointer is good until the model is replaced or let go, so
  // fetch it anew for each operation.
  return writer_.get();
}

Result<Spotter*> RealEngine::spotter() {
  QF_CHECK(wake());
  if (!spotter_) return fail(ErrorKind::other, "the spotter is not loaded");
  return spotter_.get();
}

Result<std::string> RealEngine::enroll(const std::string& key, engine::Audio audio) {
  Spotter* s = QF_TRY(spotter());
  QF_CHECK(s->learn(key, audio));
  // The key may now stand for a new recording, so the next transcription that needs the clip reads
  // it from disk again. If learning failed, the old clip stays.
  clips_.erase(key);
  Writer* w = QF_TRY(writer());
  auto heard = QF_TRY(w->bare(audio, {}));
  return heard.value_or("");
}

void RealEngine::forget(const std::string& key) {
  // Does not wake the models: with no spotter in memory, deleting the cached features on disk is
  // enough.
  if (spotter_) spotter_->forget(key);
  else spotter::forget_cached(cache_, key);
  clips_.erase(key);
}

Result<std::vector<engine::Hit>> RealEngine::shortlist(const std::vector<engine::Term>& terms, engine::Audio audio,
                                                       std::string_view text, size_t k) {
  std::vector<engine::Term> candidates;
  // In the "audio_heard" format a name without a recording is left out; in the "heard" format all
  // names are ranked.
  for (const auto& t : terms)
    if (settings_.heard || !t.samples.empty()) candidates.push_back(t);
  Spotter* s = QF_TRY(spotter());
  return s->rank(candidates, audio, text, k);
}

Result<text::Transcript> RealEngine::transcribe(engine::Audio audio, const std::vector<engine::Term>& terms) {
  const std::vector<float> input = audio::audible(std::vector<float>(audio.begin(), audio.end()));
  if (terms.empty()) {
    Writer* w = QF_TRY(writer());
    return w->plain(input);
  }
  for (const auto& t : terms) {
    // A term's first sample alone supplies its clip, and a clip already held is not read again.
    if (t.samples.empty() || clips_.contains(t.samples.front().key)) continue;
    const engine::TermSample& first = t.samples.front();
    auto wav = audio::read_wav(first.path);
    if (!wav) {
      // Offered without its clip; the read is tried again next time.
      logger()->warn("a name is offered without its recording entry_id={} key={} error={}", t.id, first.key,
                     wav.error().message());
      continue;
    }
    // Stays in memory until the key is enrolled again or forgotten.
    clips_.emplace(first.key, audio::trim(*wav));
  }
  std::vector<writer::Entry> entries;
  entries.reserve(terms.size());
  for (const auto& t : terms) {
    // Without a sample, the written form also stands in as the heard form.
    writer::Entry e{t.written, t.written, std::nullopt};
    if (!t.samples.empty()) {
      e.heard = t.samples.front().heard_as;
      // The entry views the samples inside `clips_` without copying them, so that clip must not be
      // erased before `write` returns. A clip that could not be read leaves the field empty.
      if (auto it = clips_.find(t.samples.front().key); it != clips_.end()) e.clip = std::span<const float>(it->second);
    }
    entries.push_back(e);
  }
  Writer* w = QF_TRY(writer());
  return w->write(input, entries);
}

Result<std::optional<engine::Located>> RealEngine::locate(engine::Audio audio,
                                                          const std::vector<engine::TermSample>& samples,
                                                          double from_s, double to_s) {
  Spotter* s = QF_TRY(spotter());
  return s->locate(audio, samples, from_s, to_s);
}

Result<std::optional<std::string>> RealEngine::bare(engine::Audio audio, const engine::GiveWay& give_way) {
  Writer* w = QF_TRY(writer());
  // Asked after `writer()`, which may have spent time loading models again, so that a run nobody
  // waits for is not started. The run then gets the same test.
  if (give_way && give_way()) return std::optional<std::string>{};
  return w->bare(audio, give_way);
}

void RealEngine::expect(std::string_view text) {
  // Only a hint, so it does not wake a sleeping writer; with none loaded the text is dropped.
  if (writer_) writer_->expect(text);
}

// Empties the buffer cache but keeps the models, unlike `sleep()`.
void RealEngine::rest() { native_->clear_cache(); }

void RealEngine::sleep() {
  // Returns early when nothing is held, so repeated calls neither clear the cache nor log again.
  if (!writer_ && !spotter_) return;
  writer_.reset();
  spotter_.reset();
  // Comes after the resets so that buffers the models release into the cache are freed too. The
  // paths needed by `wake()` are kept.
  native_->clear_cache();
  logger()->info("models let go after a long idle");
}

Status RealEngine::wake() {
  // Success here does not mean the models are there: before a completed load there is nothing to
  // load from, so callers check the pointer themselves.
  if (loaded() || !resolved_ || !writer_file_) return {};
  const auto start = std::chrono::steady_clock::now();
  // Loads both models even if one is still held. The warm-up is not repeated.
  QF_CHECK(load_models(*resolved_, *writer_file_));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger()->info("models loaded again seconds={:.3f}", seconds);
  return {};
}

}  // namespace quillfen::real
