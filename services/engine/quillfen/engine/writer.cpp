/*
 * Turns audio, optionally with a shortlist of names, into a transcript. The three transcribing
 * calls of Writer all end in generate, which gets prompt ids from Prompts, runs the model, and has
 * Prompts decode the generated ids and cut them down to the answer. Two things carry over between
 * runs: last_, which answers an identical request without the model, and said_, whose texts go to
 * the model as hints. The loudness functions at the end let write bring name recordings to the
 * level of the audio they precede.
 */
#include "quillfen/engine/writer.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>

#include "quillfen/base/unicode.hpp"

namespace quillfen::writer {

namespace {

constexpr std::string_view out_of_range = "out of range integral type conversion attempted";
constexpr std::string_view pad_token = "<|audio_pad|>";
constexpr std::string_view answer_marker = "<asr_text>";

Result<int32_t> to_i32(tokenizer::Id id) {
  if (id > static_cast<tokenizer::Id>(std::numeric_limits<int32_t>::max()))
    return fail(ErrorKind::argument, "{}", out_of_range);
  return static_cast<int32_t>(id);
}

}  // namespace

// ---- prompts ----

Result<Prompts> Prompts::load(const fs::path& path, const Native& native) {
  auto t = tokenizer::Tokenizer::load(path);
  if (!t) return fail(std::move(t).error().context("tokenizer"));
  const tokenizer::AddedToken* pad = t->added_token(pad_token);
  if (!pad) return fail(ErrorKind::parse, "no <|audio_pad|> token");
  // The id is copied out here because pad points into t, which the next line moves from.
  int32_t id = QF_TRY(to_i32(pad->id));
  return Prompts(std::move(*t), id, native);
}

Result<std::vector<int32_t>> Prompts::ids(size_t samples, std::optional<std::string_view> context) const {
  size_t k = native_->audio_tokens(samples);
  std::string tail = "<|im_end|>\n<|im_start|>user\n<|audio_start|>";
  tail.reserve(tail.size() + k * pad_token.size() + 64);
  for (size_t i = 0; i < k; ++i) tail += pad_token;
  // The prompt stops right after the answer marker inside the assistant's turn, so generated ids
  // continue with the answer itself.
  tail += "<|audio_end|><|im_end|>\n<|im_start|>assistant\nlanguage English";
  tail += answer_marker;
  // The context gets a piece of its own with the flag off, so a name containing <|im_end|> cannot
  // close the system turn.
  const tokenizer::Piece pieces[] = {
      {"<|im_start|>system\n", true},
      {context.value_or(std::string_view{}), false},
      {tail, true},
  };
  auto encoded = tokenizer_.encode(pieces);
  if (!encoded) return fail(std::move(encoded).error().context("tokenize"));
  std::vector<int32_t> out;
  out.reserve(encoded->size());
  for (tokenizer::Id id : *encoded) out.push_back(QF_TRY(to_i32(id)));
  return out;
}

Result<text::Transcript> Prompts::text(std::span<const int32_t> ids, std::span<const float> logprobs) const {
  const size_t n = std::min(ids.size(), logprobs.size());
  std::vector<tokenizer::Id> kept;
  std::vector<text::Token> records;
  std::string decoded;
  size_t p = 0;
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] < 0) return fail(ErrorKind::argument, "{}", out_of_range);
    const auto id = static_cast<tokenizer::Id>(ids[i]);
    if (tokenizer_.is_special(id)) continue;
    kept.push_back(id);
    // The whole kept prefix is decoded again for each token, since one token may hold only part of
    // a character. The growth in character count gives the span: counts of 3 and then 8 make the
    // record {3, 8}.
    decoded = tokenizer_.decode(kept, tokenizer::Special::skip);
    const size_t c = unicode::char_count(decoded);
    records.push_back({p, c, logprobs[i]});
    p = c;
  }
  return body(decoded, records);
}

// Works in code points, the unit of the token spans. For "<asr_text> hi " start moves from 10 to
// 11 past the space and end from 14 to 13, leaving "hi"; a token spanning 10 to 13 becomes 0 to 2.
text::Transcript body(std::string_view decoded, std::span<const text::Token> tokens) {
  const std::u32string chars = unicode::decode(decoded);
  const std::u32string marker = unicode::decode(answer_marker);
  size_t start = 0;
  if (size_t at = chars.rfind(marker); at != std::u32string::npos) start = at + marker.size();
  size_t end = chars.size();
  while (start < end && unicode::is_white_space(chars[start])) ++start;
  while (end > start && unicode::is_white_space(chars[end - 1])) --end;

  text::Transcript out;
  out.text = unicode::encode(std::u32string_view(chars).substr(start, end - start));
  for (const text::Token& t : tokens) {
    if (t.end <= start || t.start >= end) continue;
    // The start is compared before subtracting because these are unsigned: a token beginning ahead
    // of the answer would otherwise wrap to a huge offset.
    out.tokens.push_back({t.start > start ? t.start - start : 0, std::min(t.end, end) - start, t.logprob});
  }
  return out;
}

size_t token_cap(size_t budget) {
  const double per_second = std::ceil(static_cast<double>(budget) / 16000.0 * 12.0);
  // Ten seconds (160000 samples) give 120 + 12 = 132; sixteen give 204, cut to 200. The minimum is
  // taken as a double, so a huge budget never reaches the integer cast.
  return static_cast<size_t>(std::min(per_second + 12.0, 200.0));
}

// ---- the writer ----

Result<Writer> Writer::load(const fs::path& writer, const fs::path& tokenizer, bool heard, bool adapter,
                            const Native& native) {
  Prompts prompts = QF_TRY(Prompts::load(tokenizer, native));
  std::unique_ptr<Model> model = QF_TRY(native.load(writer));
  return Writer(std::move(prompts), std::move(model), heard, adapter);
}

Result<std::optional<text::Transcript>> Writer::generate(std::span<const float> audio, size_t budget,
                                                         std::optional<std::string_view> context, bool bare,
                                                         const StopTest& stop) {
  std::vector<int32_t> ids = QF_TRY(prompts_.ids(audio.size(), context));
  const size_t cap = token_cap(budget);
  const std::uint64_t mode = model_->mode();
  // Everything that can change the result must match, including the mode. Hints are left out
  // because they affect only speed. The sizes are compared before memcmp, which reads audio.size()
  // floats from both buffers.
  const bool again = qf_mlx::memos_on() && last_ && last_->bare == bare && last_->cap == cap && last_->mode == mode &&
                     last_->prompt == ids && last_->audio.size() == audio.size() &&
                     std::memcmp(last_->audio.data(), audio.data(), audio.size() * sizeof(float)) == 0;
  if (again) {
    // A run asks the stop test before its first token.
    if (stop && stop()) return std::optional<text::Transcript>{};
  } else {
    std::vector<int32_t> hints;
    for (const auto& said : said_) {
      hints.insert(hints.end(), said.begin(), said.end());
      // The -1 keeps the end of one text from running into the start of the next: {5, 6} and {7}
      // become 5, 6, -1, 7, -1.
      hints.push_back(-1);
    }
    std::optional<qf_mlx::Generated> run =
        QF_TRY(model_->generate(audio, ids, prompts_.audio_pad(), bare, cap, stop ? &stop : nullptr, hints));
    // A stopped run leaves before last_ and said_ change, so its partial output is neither
    // replayed nor used as a hint.
    if (!run) return std::optional<text::Transcript>{};
    last_ = Last{{audio.begin(), audio.end()}, std::move(ids), bare, cap, mode, std::move(*run)};
    remember(last_->out.tokens);
  }
  const qf_mlx::Generated& g = last_->out;
  text::Transcript transcript = QF_TRY(prompts_.text(g.tokens, g.logprobs));
  // Reaching the cap means the length limit may have ended the run, as happens when output loops;
  // shorter runs are not cut.
  if (g.tokens.size() == cap) transcript = text::unloop(std::move(transcript));
  return std::optional<text::Transcript>(std::move(transcript));
}

Result<text::Transcript> Writer::plain(std::span<const float> audio) {
  auto t = QF_TRY(generate(audio, audio.size(), std::nullopt, false));
  return t ? std::move(*t) : text::Transcript{};
}

Result<std::string> Writer::bare(std::span<const float> audio) {
  const StopTest never = [] { return false; };
  auto t = QF_TRY(generate(audio, audio.size(), std::nullopt, true, never));
  return t ? std::move(t->text) : std::string{};
}

Result<text::Transcript> Writer::write(std::span<const float> audio, std::span<const Entry> entries) {
  std::vector<const Entry*> used;
  // The clip format can only use names that have a recording; the heard format takes them all.
  for (const Entry& e : entries)
    if (heard_ || e.clip) used.push_back(&e);
  if (used.empty() || !adapter_) return plain(audio);

  std::vector<std::string> items;
  items.reserve(used.size());
  for (const Entry* e : used) items.push_back(fmt::format("{} (heard as {})", e->name, text::clean(e->heard)));
  const std::string context = text::fmt_list(items, heard_);

  std::optional<text::Transcript> t;
  if (heard_) {
    t = QF_TRY(generate(audio, audio.size(), context, false));
  } else {
    // Clips go first, in the order of the listed names, each scaled to the speech level of the
    // audio. Two clips of 8000 samples before 32000 of audio make 8000 + 4800 + 8000 + 9600 +
    // 32000 = 62400.
    const float target = speech_rms(audio);
    std::vector<float> input;
    for (size_t i = 0; i < used.size(); ++i) {
      if (i > 0) input.insert(input.end(), clip_gap, 0.0f);
      const std::vector<float> clip = level_matched(*used[i]->clip, target);
      input.insert(input.end(), clip.begin(), clip.end());
    }
    input.insert(input.end(), audio_gap, 0.0f);
    input.insert(input.end(), audio.begin(), audio.end());
    // The budget is the audio alone, so the clips add placeholders to the prompt but do not raise
    // the token cap.
    t = QF_TRY(generate(input, audio.size(), context, false));
  }
  return t ? std::move(*t) : text::Transcript{};
}

void Writer::expect(std::string_view text) {
  auto ids = prompts_.tokenizer().encode_plain(text);
  if (!ids) return;
  std::vector<int32_t> out;
  for (tokenizer::Id id : *ids) {
    auto small = to_i32(id);
    // One id out of range drops the whole text, without an error, since a missing hint costs only
    // speed.
    if (!small) return;
    out.push_back(*small);
  }
  remember(std::move(out));
}

void Writer::remember(std::vector<int32_t> ids) {
  // Only the newest entry is checked for a repeat, so an older text said again takes a second
  // slot.
  if (ids.empty() || (!said_.empty() && said_.front() == ids)) return;
  said_.insert(said_.begin(), std::move(ids));
  if (said_.size() > hint_texts) said_.pop_back();
}

// ---- loudness ----

float speech_rms(std::span<const float> samples) {
  constexpr size_t frame = 320;
  if (samples.empty()) return 1e-6f;
  if (samples.size() < frame) {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size()) + 1e-12));
  }
  std::vector<double> levels;
  levels.reserve(samples.size() / frame);
  // A trailing partial frame is ignored: 700 samples give two frames and leave 60 out.
  for (size_t at = 0; at + frame <= samples.size(); at += frame) {
    double sum = 0;
    for (size_t i = at; i < at + frame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    levels.push_back(std::sqrt(sum / frame));
  }
  std::vector<double> sorted = levels;
  // A total order is needed because plain < breaks the ordering rules of std::sort when a level is
  // NaN.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  size_t n = sorted.size();
  double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  double sum = 0;
  size_t count = 0;
  for (double l : levels) {
    // Levels 0, 0.1, 0.3 and 0.5 have median 0.2, so 0.3 and 0.5 count and give about 0.41. For
    // finite levels the largest is never below the median, so count is at least 1.
    if (l >= median) {
      sum += l * l;
      ++count;
    }
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(count)) + 1e-9);
}

std::vector<float> level_matched(std::span<const float> samples, float target) {
  std::vector<float> out(samples.begin(), samples.end());
  float r = speech_rms(samples);
  // A silent clip of a full frame or more measures 1e-9; without this return, a target of 0.1
  // would give a gain of 100 million.
  if (r < 1e-6f) return out;
  float gain = target / r;
  for (float& s : out) s *= gain;
  return out;
}

}  // namespace quillfen::writer
