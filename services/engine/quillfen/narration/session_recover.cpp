// Settling what a page's recording holds past its last passage: the audio of a narration that
// the process's end cut off before its worker had settled it.
// g++ 12 follows Asio's recycled coroutine frames through inlining and mistakes their own
// matching allocation and release for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillfen/base/strings.hpp"
#include "quillfen/narration/session.hpp"
#include "quillfen/store/store.hpp"

namespace quillfen::session {
namespace {

// Audio is read from the recording this much at a time and handed to the segmenter in pieces
// as a client's frames would come.
constexpr int64_t read_block = 160000;  // 10 s
constexpr size_t piece_samples = 1600;  // 0.1 s

// The end of a recovery's narration: nobody listens, nothing is said.
class Unheard final : public Transport {
 public:
  explicit Unheard(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::any_io_executor executor() override { return executor_; }
  asio::awaitable<Message> receive() override { co_return Message{Message::Kind::closed, {}}; }
  asio::awaitable<bool> send(const std::string&) override { co_return false; }
  asio::awaitable<void> close() override { co_return; }
  void abort() override {}

 private:
  asio::any_io_executor executor_;
};

// Time of sample s, a little inside it, so that reading from it starts at s.
double sample_time(int64_t s) { return (static_cast<double>(s) + 0.5) / 16000.0; }

// Releases the held passage once the audio after it has gone its wait without speech, as the
// worker's draft step does while audio arrives.
bool release_due(Session& session) {
  auto lock = core::lock(session.mutex);
  const auto& p = session.state.pending;
  if (!p) return false;
  auto& seg = session.state.segmenter;
  const auto& flags = seg.speech();
  bool speech = static_cast<size_t>(std::count(flags.begin(), flags.end(), true)) >= least_speech_frames;
  return !speech && seg.until_s() >= p->window.end_s + p->wait_s;
}

// The stretch from sample `first` to `last` through the narration's own steps: segmented as it
// would have arrived, each window settled (held, re-read, emitted), flushed at the end.
asio::awaitable<Status> replay(Session& session, int64_t first, int64_t last) {
  for (int64_t at = first; at < last; at += read_block) {
    const int64_t end = std::min(at + read_block, last);
    auto read = session.audio.read_checked(sample_time(at), sample_time(end));
    if (!read) co_return fail(std::move(read).error());
    const std::vector<float>& block = *read;
    if (static_cast<int64_t>(block.size()) != end - at)
      co_return fail(ErrorKind::io, "the page's recording ended before {} samples", end);
    for (size_t from = 0; from < block.size(); from += piece_samples) {
      std::span<const float> piece(block.data() + from, std::min(piece_samples, block.size() - from));
      std::vector<Window> windows;
      {
        auto lock = core::lock(session.mutex);
        windows = session.state.segmenter.push(piece);
      }
      for (const auto& w : windows)
        if (auto settled = co_await session.settle(w); !settled) co_return settled;
      if (release_due(session))
        if (auto released = co_await session.reread(std::nullopt); !released) co_return released;
    }
  }
  std::optional<Window> rest;
  {
    auto lock = core::lock(session.mutex);
    rest = session.state.segmenter.flush();
  }
  if (rest)
    if (auto settled = co_await session.settle(*rest); !settled) co_return settled;
  co_return co_await session.reread(std::nullopt);
}

}  // namespace

asio::awaitable<Result<uint32_t>> recover(std::shared_ptr<core::Core> core, const std::string& page,
                                          asio::any_io_executor executor, Options options) {
  auto started = start(*core, page);
  if (!started) co_return fail(std::move(started).error());
  const double recorded = recorded_s(started->audio);
  const double seconds = round_to(recorded, 3);
  // Passage ends are kept to 3 decimals: the settled audio ends at the nearest sample.
  const auto first = static_cast<int64_t>(std::llround(started->settled_s * 16000.0));
  const auto last = static_cast<int64_t>(std::llround(recorded * 16000.0));
  if (last - first < static_cast<int64_t>(least_speech_frames * frame_samples)) {
    // Too little for a window: only the length may be behind (cut off after a passage).
    auto meta = core->pages.meta(page);
    if (!meta) co_return fail(std::move(meta).error());
    if (meta->seconds != seconds) {
      auto saved = core->pages.update_meta(page, [seconds](models::PageMeta& m) { m.seconds = seconds; });
      if (!saved) co_return fail(std::move(saved).error());
    }
    co_return 0u;
  }
  started->segmenter = Segmenter(static_cast<double>(first) / 16000.0);
  auto strand = asio::make_strand(executor);
  auto sink = std::make_shared<Unheard>(strand);
  auto session = std::make_shared<Session>(page, std::move(*started), core, sink, std::move(options));
  session->set_gone();
  const uint32_t seq = session->state.next_seq;
  auto body = [session, first, last]() -> asio::awaitable<Status> { co_return co_await replay(*session, first, last); };
  Status replayed = co_await asio::co_spawn(strand, body, asio::use_awaitable);
  uint32_t stored;
  {
    auto lock = core::lock(session->mutex);
    stored = session->state.next_seq - seq;
  }
  if (!replayed) co_return fail(std::move(replayed).error());
  // Every passage stored set the length; silence alone stores none.
  auto meta = core->pages.meta(page);
  if (!meta) co_return fail(std::move(meta).error());
  if (meta->seconds != seconds)
    if (auto saved = session->save_length(); !saved) co_return fail(std::move(saved).error());
  if (stored > 0 || meta->seconds != seconds)
    logger()->info("recovered the audio after the last passage page={} from_s={:.1f} to_s={:.1f} passages={}", page,
                   static_cast<double>(first) / 16000.0, recorded, stored);
  co_return stored;
}

asio::awaitable<void> recover_pages(std::shared_ptr<core::Core> core) {
  auto executor = co_await asio::this_coro::executor;
  auto pages = core->pages.all();
  if (!pages) {
    logger()->error("the pages could not be listed for recovery error={}", strings::quote(pages.error().message()));
    co_return;
  }
  for (const auto& meta : *pages) {
    auto claim = PageClaim::take(*core, meta.id, PageClaim::By::recovery);
    if (!claim) continue;
    auto recovered = co_await recover(core, meta.id, executor);
    if (!recovered && !recovered.error().is(ErrorKind::not_found))
      logger()->error("the audio after the last passage could not be settled page={} error={}", meta.id,
                      strings::quote(recovered.error().message()));
  }
}

}  // namespace quillfen::session
