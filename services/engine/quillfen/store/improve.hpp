// The improvement log: every correction a user makes to a passage, with the passage's audio,
// kept as material for measuring the writer afterwards.
//
// Under <data>/improve:
//   log.jsonl                     one Event per line, compact JSON, in recording order
//   clips/<page_id>_<seq>.wav     the audio of one passage, written once, by its first event
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quillfen/base/error.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/store/models.hpp"

namespace quillfen::improve {

namespace fs = std::filesystem;

// What kind of change an event records.
enum class Kind { right, wrong, corrected, taught, edit, undo };

// A character range (start, end) of a passage's text.
using CharSpan = std::pair<std::uint64_t, std::uint64_t>;

// What the log is told about one change to one passage.
struct Change {
  std::optional<CharSpan> span;  // given by name marks
  std::string_view page_id;
  const models::Record& before;  // the stored record before the change
  const models::Passage& after;  // the passage after it
  std::optional<std::string_view> entry_id;
  Kind kind;
};

// One line of log.jsonl.
struct Event {
  std::string at;
  Kind kind = Kind::edit;
  std::string page_id;
  std::uint32_t seq = 0;
  std::optional<std::string> clip;  // a file name inside clips/, none when no audio could be cut
  double audio_from_s = 0;
  double end_s = 0;
  std::optional<CharSpan> span;
  std::optional<std::string> entry_id;
  std::string before;
  std::vector<models::NameWrite> names_before;
  std::string after;
  std::vector<models::NameWrite> names_after;
  bool operator==(const Event&) const = default;
};

// The readable events of one log file in file order. Each line is decoded on its own: a missing
// file gives none, and a line that does not parse (torn, damaged, not UTF-8) is skipped.
std::vector<Event> read_events(const fs::path& path);

// The log over one folder. Making one touches nothing on disk; each operation holds the log's
// lock for its whole run.
class ImproveLog {
 public:
  explicit ImproveLog(fs::path folder) : folder_(std::move(folder)) {}

  const fs::path& folder() const { return folder_; }

  // Keeps the passage's clip (once) and appends one event. A failure is logged as a warning
  // ("a correction was not added to the improvement log") and never reaches the caller.
  void record(const Change& change, const audio::PageAudio& audio);

  // Drops the page's events from the log (lines that do not parse are kept as they are) and
  // removes its clips. A log that exists but cannot be read fails the call untouched.
  Status forget_page(std::string_view page_id);

  // Every readable event, in file order.
  std::vector<Event> events();

 private:
  Status record_or_fail(const Change& change, const audio::PageAudio& audio);

  fs::path folder_;
  std::mutex mutex_;
};

}  // namespace quillfen::improve

namespace quillfen::models {

template <>
struct EnumNames<improve::Kind> {
  static constexpr std::string_view type = "Kind";
  static constexpr std::array<std::string_view, 6> list{"right", "wrong", "corrected", "taught", "edit", "undo"};
};

// A character range is an array of exactly two unsigned integers.
template <>
struct Codec<improve::CharSpan> {
  static Result<improve::CharSpan> read(const json::Value& v) {
    if (!v.is(json::Value::Type::array)) return fail(mismatch(v, "a pair of offsets [start, end]"));
    if (v.items.size() != 2)
      return fail(json::error_at(v.pos, fmt::format("expected a pair of offsets [start, end], found {} items",
                                                    v.items.size())));
    std::uint64_t a = QF_TRY(Codec<std::uint64_t>::read(v.items[0]));
    std::uint64_t b = QF_TRY(Codec<std::uint64_t>::read(v.items[1]));
    return improve::CharSpan{a, b};
  }
  template <class J>
  static J write(const improve::CharSpan& span) {
    J out = J::array();
    out.push_back(J(span.first));
    out.push_back(J(span.second));
    return out;
  }
};

template <>
struct Schema<improve::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto fields = std::tuple{
      field::required("at", &improve::Event::at),
      field::required("kind", &improve::Event::kind),
      field::required("page_id", &improve::Event::page_id),
      field::required("seq", &improve::Event::seq),
      field::optional("clip", &improve::Event::clip),
      field::required("audio_from_s", &improve::Event::audio_from_s),
      field::required("end_s", &improve::Event::end_s),
      field::optional("span", &improve::Event::span),
      field::optional("entry_id", &improve::Event::entry_id),
      field::required("before", &improve::Event::before),
      field::required("names_before", &improve::Event::names_before),
      field::required("after", &improve::Event::after),
      field::required("names_after", &improve::Event::names_after),
  };
};

}  // namespace quillfen::models
