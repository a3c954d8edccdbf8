// Greedy transcription: the log-mel features and the audio encoder, the prompt's prefill, then
// one token after another through the decoding steps (decoder.cpp, decoder_step.cpp).
//
// Hints, ids that may continue what has been generated (an earlier transcription of the same
// speech), let one run of steps take several tokens: the current token and the hinted ids that
// may follow it go through the decoder together, each row as a step over it alone would compute
// it, and the choices are kept for as long as each one is the hinted id the next row was given.
// The tokens and log-probabilities are so those of plain greedy decoding, bit for bit; a hint
// that is wrong at once costs one run. Every token still passes the same tests one at a time:
// the stop test, the end tokens and the token limit.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qf-mlx/decoder_parts.hpp"
#include "qf-mlx/writer.hpp"
#include "tensor/ops.hpp"

namespace qf {

namespace {

using decoding::Choice;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

bool is_end(int32_t token) { return token == model::end_of_text || token == model::end_of_turn; }

bool switched_on(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr || std::string_view(v) != "0";
}

// QF_HINTS=0 turns hints off (to compare with and without them).
bool hints_on() { return switched_on("QF_HINTS"); }

// Where the hints go on from the ids generated so far, read as a text the generation may be
// writing again: hinted ids for the next run of steps.
class Lookup {
 public:
  // Ids outside the vocabulary and end tokens only separate the hints: none is ever proposed.
  Lookup(std::span<const int32_t> hints, int64_t vocab) {
    for (const int32_t id : hints) ids_.push_back(id >= 0 && id < vocab && !is_end(id) ? id : gap);
  }

  // Up to `room` ids that may follow `made`, the ids generated so far (the last one about to go
  // through the decoder). Called before every run of steps, so that what was generated since
  // the last call is that run's.
  std::span<const int32_t> propose(std::span<const int32_t> made, size_t room) {
    if (made.empty() || ids_.empty()) return {};
    const size_t since = made.size() - seen_;
    seen_ = made.size();
    // Every row a run checks costs a part of a step: after a run that took all it was given the
    // next may take twice as many, after one that did not, as many as it took; after one whose
    // first id was wrong the hints rest for 2 tokens, and for twice as many after each such run
    // in a row (up to 16), so that a text the hints seldom hold costs little.
    rest_ -= std::min(rest_, since);
    if (proposed_ > 0) {
      const size_t taken = since - 1;
      want_ = taken == proposed_ ? 2 * want_ : std::max<size_t>(taken, 1);
      misses_ = taken == 0 ? std::min<size_t>(misses_ + 1, 4) : 0;
      if (misses_ > 0) rest_ = size_t{1} << misses_;
    }
    proposed_ = 0;
    // Where the hints stood at the last call, moved on by what was generated since: the hints
    // go on while they hold the last id there.
    if (at_ != none) at_ += since;
    if (at_ >= ids_.size() || ids_[at_] != made.back()) at_ = find(made);
    if (rest_ > 0 || at_ == none) return {};
    const size_t n = std::min(room, want_);
    size_t end = at_ + 1;
    while (end < ids_.size() && end - at_ <= n && ids_[end] != gap) ++end;
    proposed_ = end - at_ - 1;
    return std::span<const int32_t>(ids_).subspan(at_ + 1, proposed_);
  }

 private:
  static constexpr int32_t gap = -1;
  static constexpr size_t none = static_cast<size_t>(-1);

  // The first place in the hints ending in the longest run of the last ids generated: three at
  // most, and two at least once there are two (a single id matches too much of a text).
  size_t find(std::span<const int32_t> made) const {
    const size_t least = std::min<size_t>(2, made.size());
    for (size_t len = std::min<size_t>(3, made.size()); len >= least; --len) {
      const std::span<const int32_t> tail = made.last(len);
      for (size_t end = len; end <= ids_.size(); ++end)
        if (std::equal(tail.begin(), tail.end(), ids_.begin() + static_cast<std::ptrdiff_t>(end - len))) return end - 1;
    }
    return none;
  }

  std::vector<int32_t> ids_;
  size_t at_ = none;     // where the last id generated stands in the hints
  size_t seen_ = 0;      // how many ids were generated at the last call
  size_t proposed_ = 0;  // how many hinted ids it gave
  size_t want_ = 4;      // how many the next run may take
  size_t misses_ = 0;    // runs in a row whose first hinted id was wrong
  size_t rest_ = 0;      // tokens to generate before the next hinted run
};

bool run(const Writer& w, const Tensor& audio, const std::vector<int32_t>& prompt, int32_t placeholder, bool bare,
         int32_t token_limit, const StopTest& stop, std::span<const int32_t> hints, std::vector<int32_t>& tokens,
         std::vector<float>& logprobs, Split& split, Clock::time_point start, Clock::time_point encoded) {
  const decoding::Dims d = decoding::dims_of(w);
  // The one unbroken run of placeholders, exactly as long as the audio.
  const int64_t rows = audio.ndim() == 2 ? audio.shape(0) : -1;
  size_t count = 0, first = prompt.size(), end = 0;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] != placeholder) continue;
    if (count == 0) first = i;
    end = i + 1;
    ++count;
  }
  if (count == 0 || count != end - first || static_cast<int64_t>(count) != rows)
    throw std::runtime_error("audio placeholders do not match the encoder's output");
  if (audio.shape(1) != d.hidden)
    throw std::runtime_error(fmt::format("audio rows {} do not fit the decoder's width {}", audio.describe(), d.hidden));

  // The prompt's embeddings with the audio rows in place of the placeholders.
  const auto plen = static_cast<int64_t>(prompt.size());
  const decoding::Matrix table = decoding::matrix(w.embed_tokens);
  Tensor input = tensor::empty({1, plen, d.hidden});
  float* pin = input.data<float>();
  const auto width = static_cast<size_t>(d.hidden);
  decoding::embed_rows(table, prompt.data(), first, pin);
  decoding::embed_rows(table, prompt.data() + end, prompt.size() - end, pin + end * width);
  const Tensor rows_f32 = tensor::contiguous(tensor::astype(audio, tensor::Dtype::f32));
  std::memcpy(pin + first * width, rows_f32.data<float>(), count * width * sizeof(float));

  std::vector<Tensor> keys, values;
  int32_t offset = 0;
  Choice current = decoding::prefill(w, input, keys, values, offset, bare);
  std::unique_ptr<decoding::Steps> steps;
  if (token_limit > 1) {
    steps = decoding::tiled_steps(w, d, bare);
    if (!steps) steps = decoding::layer_steps(w, bare);
  }
  Lookup lookup(hints_on() ? hints : std::span<const int32_t>(), d.vocab);
  std::vector<int32_t> fed;
  std::vector<Choice> ahead;  // the last run's choices after the first, still to be taken
  size_t next = 0;
  int32_t accepted = 0, rejected = 0;
  const int32_t limit = std::max(token_limit, 0);
  Clock::time_point first_token{};
  bool read = false;
  for (int32_t j = 1; j <= limit; ++j) {
    if (!read) first_token = Clock::now(), read = true;
    if (stop && stop()) return false;
    if (is_end(current.token)) break;
    tokens.push_back(current.token);
    logprobs.push_back(current.logprob);
    if (j == limit) break;
    if (next < ahead.size()) {
      // The token just taken was the hinted id this choice followed.
      current = ahead[next++];
      ++accepted;
      continue;
    }
    // A new run from the current token, with the hinted ids that may follow it: no more than
    // the limit leaves room for.
    const size_t room = std::min(steps->rows() - 1, static_cast<size_t>(limit - j - 1));
    const std::span<const int32_t> hinted = lookup.propose(tokens, room);
    fed.assign(1, current.token);
    fed.insert(fed.end(), hinted.begin(), hinted.end());
    const int32_t at = offset;
    steps->run(fed, keys, values, offset, ahead);
    // The cache past the choices taken holds positions of hinted ids that did not follow.
    offset = at + static_cast<int32_t>(ahead.size());
    rejected += static_cast<int32_t>(hinted.size() + 1 - ahead.size());
    current = ahead[0];
    next = 1;
  }
  const Clock::time_point done = Clock::now();
  split.encode_s = seconds(start, encoded);
  split.prefill_s = read ? seconds(encoded, first_token) : 0.0;
  split.decode_s = read ? seconds(first_token, done) : 0.0;
  split.prompt_tokens = static_cast<int32_t>(prompt.size());
  split.audio_tokens = static_cast<int32_t>(count);
  split.generated_tokens = static_cast<int32_t>(tokens.size());
  split.accepted_tokens = accepted;
  split.rejected_tokens = rejected;
  return true;
}

}  // namespace

// QF_MEMOS=0 turns the memos off: the stem's rows and the last transcription are made afresh
// every time (to compare with and without them).
bool memos_on() { return switched_on("QF_MEMOS"); }

bool Writer::generate_encoded(const Tensor& audio_rows, const std::vector<int32_t>& prompt, int32_t placeholder,
                              bool bare, int32_t token_limit, const StopTest& stop, std::vector<int32_t>& tokens,
                              std::vector<float>& logprobs, Split& split, std::span<const int32_t> hints) const {
  tokens.clear();
  logprobs.clear();
  const Clock::time_point start = Clock::now();
  check_prompt(prompt);
  return run(*this, audio_rows, prompt, placeholder, bare, token_limit, stop, hints, tokens, logprobs, split, start,
             start);
}

bool Writer::generate(const float* audio, size_t samples, const std::vector<int32_t>& prompt, int32_t placeholder,
                      bool bare, int32_t token_limit, const StopTest& stop, std::vector<int32_t>& tokens,
                      std::vector<float>& logprobs, Split& split, std::span<const int32_t> hints,
                      StemMemo* memo) const {
  tokens.clear();
  logprobs.clear();
  const Clock::time_point start = Clock::now();
  check_prompt(prompt);  // before the encoder spends its time
  const Tensor rows = encode(log_mel(audio, samples, stream), memos_on() ? memo : nullptr);
  const Clock::time_point encoded = Clock::now();
  return run(*this, rows, prompt, placeholder, bare, token_limit, stop, hints, tokens, logprobs, split, start, encoded);
}

}  // namespace qf
