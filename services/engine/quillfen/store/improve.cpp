/*
 * Keeps corrections as JSON lines beside WAV clips of their passages, and erases both for a page
 * on request. Recording stores the clip unless its file already exists, then appends the event;
 * forgetting rewrites the log first and deletes clips after. One mutex covers log and clips in
 * each public method of the log, while the free function read_events takes no lock itself.
 */
#include "quillfen/store/improve.hpp"

#include <sys/stat.h>

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "quillfen/base/files.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/store/store.hpp"

namespace quillfen::improve {
namespace {

constexpr std::string_view log_file = "log.jsonl";
constexpr std::string_view clips_folder = "clips";


Status check_page_id(std::string_view page_id) {
  if (!store::valid_id(page_id)) return fail(ErrorKind::argument, "not a page id: {}", strings::quote(page_id));
  return {};
}

}  // namespace

std::vector<Event> read_events(const fs::path& path) {
  auto text = files::read_if_exists(path, files::Accept::regular);
  // A failed read gives the same empty list as a missing file, whereas forget_page returns the
  // read error.
  if (!text || !*text) return {};
  std::vector<Event> events;
  for (std::string_view line : files::lines(**text)) {
    if (auto event = models::read<Event>(line)) events.push_back(std::move(*event));
  }
  return events;
}

// Expects mutex_ to be held by record. The clip is written before the event, so a failed clip
// write leaves no event naming it.
Status ImproveLog::record_or_fail(const Change& change, const audio::PageAudio& audio) {
  // The page id names the clip file.
  QF_CHECK(check_page_id(change.page_id));
  const fs::path clips = folder_ / clips_folder;
  QF_CHECK(files::create_dirs(clips));

  const models::Passage& before = change.before.passage;
  const std::string name = fmt::format("{}_{}.wav", change.page_id, before.seq);
  const fs::path clip_path = clips / name;
  // The later time wins: audio_from_s 12.5 and start_s 12.0 give 12.5.
  const double from = std::fmax(change.before.audio_from_s, before.start_s);  // a NaN side is ignored
  const double to = before.end_s;

  std::optional<std::string> clip;
  struct stat st {};
  // An existing clip is reused, so a second correction of the same page and seq names the same
  // audio.
  if (::stat(clip_path.c_str(), &st) == 0) {
    clip = name;
  } else {
    const std::string pcm = audio.read_pcm(from, to);
    // Without audio the event is still logged, with no clip name.
    if (!pcm.empty()) {
      QF_CHECK(files::write_atomic(clip_path, audio::wav_of_pcm(pcm), files::Sync::yes));
      clip = name;
    }
  }

  Event event;
  event.at = store::now();
  event.kind = change.kind;
  event.page_id = std::string(change.page_id);
  event.seq = before.seq;
  event.clip = std::move(clip);
  event.audio_from_s = store::round3(from);
  event.end_s = store::round3(to);
  event.span = change.span;
  if (change.entry_id) event.entry_id = std::string(*change.entry_id);
  event.before = before.text;
  event.names_before = before.names;
  event.after = change.after.text;
  event.names_after = change.after.names;

  const std::string line = QF_TRY(models::compact(event));
  return files::append_line(folder_ / log_file, line);
}

void ImproveLog::record(const Change& change, const audio::PageAudio& audio) {
  Status status;
  {
    // The lock ends with this block, before the warning is logged.
    auto held = std::lock_guard(mutex_);
    status = record_or_fail(change, audio);
  }
  if (!status)
    log::get("quillfen::improve")->warn("a correction was not added to the improvement log error={}",
                                        strings::quote(status.error().message()));
}

Status ImproveLog::forget_page(std::string_view page_id) {
  QF_CHECK(check_page_id(page_id));
  auto held = std::lock_guard(mutex_);

  const fs::path path = folder_ / log_file;
  // A log that cannot be read is left alone: its events cannot be sorted out, and replacing it
  // would lose them all.
  std::optional<std::string> text = QF_TRY(files::read_if_exists(path, files::Accept::regular));
  if (text) {
    // Every line that stays is carried over as it was, one that this build cannot read too.
    std::string kept;
    for (std::string_view line : files::lines(*text)) {
      if (files::blank(line)) continue;
      if (auto event = models::read<Event>(line); event && event->page_id == page_id) continue;
      kept.append(line);
      kept.push_back('\n');
    }
    // A failure here returns before any clip is removed, so the events still in the log keep their
    // audio.
    QF_CHECK(store::write_text(path, kept));
  }

  const fs::path clips = folder_ / clips_folder;
  std::error_code ec;
  fs::directory_iterator it(clips, ec);
  if (ec) return {};  // no clips folder
  // The underscore closes the id: page "ab" matches "ab_3.wav" but not "abc_3.wav".
  const std::string prefix = std::string(page_id) + "_";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code removed;
    fs::remove(it->path(), removed);
    // The log has already lost the page's events at this point; a repeated call goes on with the
    // clips that remain.
    if (removed) return fail(files::os_error("removing " + it->path().string(), removed.value()));
  }
  return {};
}

std::vector<Event> ImproveLog::events() {
  auto held = std::lock_guard(mutex_);
  return read_events(folder_ / log_file);
}

}  // namespace quillfen::improve
