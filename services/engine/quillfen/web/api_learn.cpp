// Learning the clip of a corrected selection as a sample of the name it should have been.
#include <algorithm>
#include <cmath>
#include <compare>

#include "quillfen/engine/voice.hpp"
#include "quillfen/engine/writer.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/store/store.hpp"
#include "quillfen/web/api.hpp"

namespace quillfen::api {

namespace {

// The lower bound turns digital silence into -180 dB instead of minus infinity, so differences of
// levels stay finite.
double db(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-9)); }

// A correction sample that may be replaced holds at most 4; the entry's first recording never
// is one.
constexpr std::size_t full = 4;
// Stands in for the quality of a sample that has none when the weakest is sought.
constexpr double missing_quality = 0.5;

}  // namespace

// Reads the audio from the start of the marked passage to the end of the last one selected, and
// asks the engine to find the target's recordings in it near an estimate made from the text. The
// estimate itself is the answer when the engine finds nothing good enough.
asio::awaitable<Answer<Cut>> cut_at(std::shared_ptr<State> state, std::string page_id, models::Record marked,
                                    std::optional<models::Record> next, std::size_t start, std::size_t end,
                                    std::string target_id, std::optional<std::string> marked_id) {
  core::Core& core = *state->core;
  const double from = marked.audio_from_s;
  const double to = next ? next->passage.end_s : marked.passage.end_s;
  Span span{&marked, next ? &*next : nullptr, start, end};
  auto [est_start, est_end] = span.estimate({target_id, marked_id});
  auto dir = core.pages.dir(page_id);
  if (!dir) co_return refused(dir.error());
  std::vector<float> audio = audio::pcm_to_float(audio::PageAudio{*dir / "audio.wav"}.read_pcm(from, to));
  // Stays empty when terms_for gives no such term; the locate job is run all the same.
  std::vector<engine::TermSample> recordings;
  {
    auto lock = core::lock(core.lexicon_mutex);
    for (engine::Term& term : core.lexicon.terms_for(std::nullopt))
      if (term.id == target_id) recordings = std::move(term.samples);
  }
  // The engine sees only the audio that was read, so the estimate is shifted to count from its
  // start: with from at 12.0, an estimate of 13.5 to 14.1 becomes 1.5 to 2.1.
  auto job = [audio = std::move(audio), recordings = std::move(recordings), a = est_start - from,
              b = est_end - from](engine::Engine& engine) { return engine.locate(audio, recordings, a, b); };
  auto call = on_engine(core, std::move(job));
  Result<std::optional<engine::Located>> found = co_await std::move(call);
  if (!found) co_return refused(found.error());
  // A match scoring below 0.5 is treated like no match. An accepted one is shifted back to page
  // time and widened by 0.08 s on each side, but not past the audio read: with from at 12.0, a
  // start of 0.05 gives 12.0, not 11.97.
  if (*found && (*found)->score >= 0.5) {
    const engine::Located& l = **found;
    co_return Cut{std::max(from, from + l.start - 0.08), std::min(to, from + l.end + 0.08), true, l.score};
  }
  co_return Cut{est_start, est_end, false, 0};
}

// Multiplies four factors, for signal-to-noise, level, length and location. A located clip of 1 s
// at -35 dB over a floor of -53 dB with score 0.8 gives 0.5 * 1 * 1 * 0.9 = 0.45.
std::variant<double, undo::Skipped> judge(double seconds, double level_db, double floor_db, bool located,
                                          double score) {
  if (seconds < 0.3) return undo::Skipped::short_;
  const double snr = level_db - floor_db;
  if (level_db < -55 || snr < 6) return undo::Skipped::quiet;
  const double a = std::clamp((snr - 6) / 24, 0.05, 1.0);
  const double b = std::clamp((level_db + 55) / 20, 0.05, 1.0);
  // Full marks from 0.4 s to 2.5 s, then a slow fall: 4 s gives 0.5, and from 4.6 s on it stays at
  // 0.3.
  const double d = seconds < 0.4 ? 0.6 : seconds <= 2.5 ? 1.0 : std::max(1 - (seconds - 2.5) / 3, 0.3);
  // A cut located by cut_at scores at least 0.5 and so gets 0.75 or more, above the 0.6 of an
  // estimated one.
  const double f = located ? 0.5 + 0.5 * score : 0.6;
  return a * b * d * f;
}

// Checks run from cheap to costly before anything changes: a repeated clip, then its quality, then
// room among the corrections. A clip turned down there is a normal answer with skipped set, not an
// error.
asio::awaitable<Answer<undo::Taught>> learn(std::shared_ptr<State> state, undo::Ledger& ledger, std::string page_id,
                                            std::string target_id, Cut cut, double from_s, double to_s) {
  core::Core& core = *state->core;
  models::Cut where{page_id, store::round3(cut.start), store::round3(cut.end)};
  auto dir = core.pages.dir(page_id);
  if (!dir) co_return refused(dir.error());
  const audio::PageAudio recording{*dir / "audio.wav"};
  std::vector<float> clip = audio::pcm_to_float(recording.read_pcm(cut.start, cut.end));
  models::Entry entry;
  {
    auto lock = core::lock(core.lexicon_mutex);
    auto found = core.lexicon.get(target_id);
    if (!found) co_return refused(found.error());
    // A copy, so the samples can be examined after the lock is gone; the pointers in replaceable
    // point into it.
    entry = **found;
  }
  undo::Taught taught{target_id, std::nullopt, std::nullopt, std::nullopt};
  for (const models::Sample& s : entry.samples) {
    if (!s.cut || s.cut->page_id != page_id) continue;
    const double shorter = std::min(s.cut->end_s - s.cut->start_s, where.end_s - where.start_s);
    const double overlap = std::min(s.cut->end_s, where.end_s) - std::max(s.cut->start_s, where.start_s);
    // Counts as the same clip when half of the shorter cut is shared: a stored 10.0 to 11.0 and a
    // new 10.4 to 10.9 overlap by 0.5, over the 0.25 needed. An empty cut matches nothing.
    if (shorter > 0 && overlap >= 0.5 * shorter) {
      taught.skipped = undo::Skipped::same;
      co_return taught;
    }
  }
  std::vector<float> context = audio::pcm_to_float(recording.read_pcm(from_s, to_s));
  const double seconds = static_cast<double>(clip.size()) / 16000.0;
  auto judged = judge(seconds, db(writer::speech_rms(clip)), db(voice::floor(context)), cut.located, cut.score);
  if (auto* skipped = std::get_if<undo::Skipped>(&judged)) {
    taught.skipped = *skipped;
    co_return taught;
  }
  const double quality = std::get<double>(judged);

  std::vector<const models::Sample*> replaceable;
  if (!entry.samples.empty()) {
    // The lowest number still present is protected, whatever its source, so an entry never loses
    // its last sample to a replacement.
    const std::uint32_t lowest =
        std::min_element(entry.samples.begin(), entry.samples.end(),
                         [](const models::Sample& a, const models::Sample& b) { return a.n < b.n; })->n;
    for (const models::Sample& s : entry.samples)
      if (s.source == models::Source::correction && s.n != lowest) replaceable.push_back(&s);
  }
  std::optional<models::Sample> weakest;
  if (replaceable.size() >= full) {
    const models::Sample* w = replaceable.front();
    for (const models::Sample* s : replaceable)
      if (std::strong_order(s->quality.value_or(missing_quality), w->quality.value_or(missing_quality)) < 0) w = s;
    // Equal quality is not enough to replace. With 0.6, 0.4, none and 0.7 the weakest is 0.4: a
    // new 0.4 is skipped, a new 0.45 takes its place.
    if (std::strong_order(w->quality.value_or(missing_quality), quality) >= 0) {
      taught.skipped = undo::Skipped::weaker;
      co_return taught;
    }
    weakest = *w;
  }

  // The new sample is stored and learned first; only then is the weakest one let go, so a
  // failure on the way never costs a recording.
  auto call = store_sample(state, target_id, clip, NewSample{models::Source::correction, quality, where, false});
  auto stored = co_await std::move(call);
  if (!stored) co_return refused(stored.error());
  // Entered as soon as the sample is stored, so that if a later step fails the caller's ledger
  // already holds what has to be taken back.
  ledger.ops.emplace_back(undo::Added{target_id, stored->second});
  taught.sample = stored->second;
  if (!weakest) co_return taught;

  undo::Removed removed{*weakest, target_id, {}, {}};
  {
    auto lock = core::lock(core.lexicon_mutex);
    // The file is read and decoded before the deletion, under one hold of the lock; if either
    // fails, the old recording stays.
    auto wav = undo::sample_wav(core.lexicon, target_id, weakest->n);
    if (!wav) co_return refused(wav.error());
    auto audio = audio::decode_wav(*wav);
    if (!audio) co_return refused(audio.error());
    removed.wav = std::move(*wav);
    removed.audio = std::move(*audio);
    if (auto gone = core.lexicon.delete_sample(target_id, weakest->n); !gone) co_return refused(gone.error());
  }
  // Recorded before the engine is asked to forget the key, so a failure there still leaves the
  // deletion in the ledger.
  ledger.ops.emplace_back(std::move(removed));
  auto forget = [key = sample_key(target_id, weakest->n)](engine::Engine& engine) -> Status {
    engine.forget(key);
    return {};
  };
  auto forgetting = on_engine(core, std::move(forget));
  Status forgot = co_await std::move(forgetting);
  if (!forgot) co_return refused(forgot.error());
  taught.dropped = weakest->n;
  co_return taught;
}

}  // namespace quillfen::api
