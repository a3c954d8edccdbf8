#include "quillfen/engine/compare.hpp"

#include <algorithm>
#include <cmath>

#include "quillfen/base/log.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/store/store.hpp"

namespace quillfen::compare {
namespace {

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// Passages shorter than this many samples (a tenth of a second) are heard as "" without a model
// call.
constexpr std::uint64_t floor = 1600;

}  // namespace

std::shared_ptr<Compare> Compare::create(std::shared_ptr<core::Core> core, Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::make_shared<Compare>(std::move(core), std::move(clock));
}

Compare::Compare(std::shared_ptr<core::Core> core, Clock clock) : core_(std::move(core)), clock_(std::move(clock)) {}

void Compare::ask(const std::string& page_id) {
  {
    std::lock_guard lock(asks_mutex_);
    asks_[page_id] = clock_();
  }
  // Kept for the loop's next wait when it is not waiting now.
  asked_.store(true);
  notice_.notify_all();
}

std::optional<std::string> Compare::wanted() {
  std::lock_guard lock(asks_mutex_);
  auto now = clock_();
  std::optional<std::string> latest;
  std::chrono::steady_clock::time_point latest_at{};
  for (auto it = asks_.begin(); it != asks_.end();) {
    if (now - it->second > std::chrono::seconds(5)) {
      it = asks_.erase(it);
      continue;
    }
    if (!latest || it->second > latest_at) {
      latest = it->first;
      latest_at = it->second;
    }
    ++it;
  }
  return latest;
}

std::optional<std::string> Compare::take_error(const std::string& page_id) {
  std::lock_guard lock(errors_mutex_);
  auto it = errors_.find(page_id);
  if (it == errors_.end()) return std::nullopt;
  std::string message = std::move(it->second);
  errors_.erase(it);
  return message;
}

void Compare::forget(const std::string& page_id) {
  std::lock_guard lock(asks_mutex_);
  asks_.erase(page_id);
}

void Compare::failed(const std::string& page_id, const Error& error) {
  forget(page_id);
  if (store::is_missing(error)) return;  // the page is gone
  log::get("quillfen::compare")->error("the comparison failed page={} error={:?}", page_id, error.message());
  std::lock_guard lock(errors_mutex_);
  errors_[page_id] = error.chain().front();
}

core::asio::awaitable<void> Compare::run() {
  for (;;) {
    co_await notice_.wait([this] { return asked_.exchange(false); });
    while (auto page = wanted()) co_await one(std::move(*page));
  }
}

core::asio::awaitable<void> Compare::one(std::string page_id) {
  auto& pages = core_->pages;
  auto records = pages.records(page_id);
  if (!records) co_return failed(page_id, records.error());
  if (std::all_of(records->begin(), records->end(), [](const models::Record& r) { return r.plain.has_value(); }))
    co_return forget(page_id);
  auto path = pages.audio(page_id);
  if (!path) co_return failed(page_id, path.error());
  const audio::PageAudio recording{*path};

  // The first passage without a plain text that has audio to compare. One the recording holds
  // none of (missing, no header, cut short before it), or less than a tenth of a second of when
  // the passage itself is longer, has nothing the plain model could hear: it is passed over and
  // keeps no plain text.
  const models::Record* chosen = nullptr;
  std::vector<float> audio;
  for (const auto& r : *records) {
    if (r.plain) continue;
    auto held = recording.read_held(r.audio_from_s, r.passage.end_s);
    if (!held) co_return failed(page_id, held.error());
    if (!*held) continue;
    const std::uint64_t from = audio::sample_index(r.audio_from_s), to = audio::sample_index(r.passage.end_s);
    const bool short_passage = to <= from || to - from < floor;
    if (!short_passage && (*held)->size() < floor) continue;
    chosen = &r;
    audio = std::move(**held);
    break;
  }
  if (!chosen) co_return forget(page_id);
  const uint32_t seq = chosen->passage.seq;
  const double audio_s = round3(static_cast<double>(audio.size()) / 16000.0);

  std::string text;
  double took_s = 0;
  if (audio.size() >= floor) {
    auto answer = co_await core_->run_aside(std::move(audio), chosen->passage.text);
    if (!answer) co_return failed(page_id, answer.error());
    took_s = round3(answer->second);
    if (!answer->first) {
      core_->trace().line("compare", {{"audio_s", audio_s}, {"took_s", took_s}, {"gave_way", true}});
      co_return;
    }
    text = std::move(*answer->first);
  }

  // Read, change and write under the pages lock, so nothing written meanwhile is lost.
  auto stored = pages.update(page_id, false, [&](std::vector<models::Record>& now) -> Status {
    for (auto& r : now)
      if (r.passage.seq == seq && !r.plain) r.plain = text;
    return {};
  });
  if (!stored) co_return failed(page_id, stored.error());
  core_->trace().line("compare", {{"audio_s", audio_s}, {"took_s", took_s}, {"gave_way", false}});
}

}  // namespace quillfen::compare
