// The web API's routes over the engine host: pages, notebook colours and status; the lexicon
// with its samples; passage edits, playback and suggestions; selections with their candidate
// names; name marks, their undo, and learning a corrected clip.
//
// Handlers hold a lock only for one store step at a time, never across an engine job, and
// never two at once. Every read-change-write of a page's passages goes through
// store::Pages::update, so a passage that a narration appends meanwhile is never lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillfen/base/error.hpp"
#include "quillfen/engine/compare.hpp"
#include "quillfen/engine/core.hpp"
#include "quillfen/names/typed.hpp"
#include "quillfen/store/models.hpp"
#include "quillfen/web/http.hpp"

namespace quillfen::api {

namespace asio = boost::asio;

// A value or the API error that answers the request.
template <class T>
using Answer = std::expected<T, http::ApiError>;

inline std::unexpected<http::ApiError> refused(http::ApiError error) {
  return std::unexpected<http::ApiError>(std::move(error));
}
// Classifies (and, for an internal failure, logs) a store or engine error.
inline std::unexpected<http::ApiError> refused(const Error& error) {
  return std::unexpected<http::ApiError>(http::ApiError::from(error));
}

// The answer for a passage whose stretch of the page recording is not there.
inline constexpr std::string_view no_recording = "There is no recording of that passage.";

// ---- the undo step of a page's last name mark ----

struct State;

namespace undo {

// The refusal of an undo: the page changed since the mark.
Error stale();

struct Bump {
  std::string entry_id;
  std::int64_t d_times_written = 0;
  std::int64_t d_confirmed = 0;
  std::int64_t d_rejected = 0;
};
struct Added {
  std::string entry_id;
  std::uint32_t n = 0;
};
struct Removed {
  models::Sample sample;
  std::string entry_id;
  std::vector<float> audio;
  std::string wav;  // the file as it was, put back byte for byte
};
struct Created {
  std::string entry_id;
};
using LexOp = std::variant<Bump, Added, Removed, Created>;

// The lexicon operations of one mark, in the order they were made.
struct Ledger {
  std::vector<LexOp> ops;

  // Adds the changes to the entry's counters (clamped to 0..2^32-1, an unknown entry left
  // alone), saves it, and records the change actually made when some counter moved. The
  // caller holds the lexicon mutex.
  Status bump(store::Lexicon& lexicon, std::string_view entry_id, std::int64_t d_times_written,
              std::int64_t d_confirmed, std::int64_t d_rejected);
};

// The bytes of an entry's recording n. The caller holds the lexicon mutex.
Result<std::string> sample_wav(const store::Lexicon& lexicon, std::string_view entry_id, std::uint32_t n);

// The page's rejected names (entry id -> score) and confirmed names, as a mark found them.
using Rejected = std::optional<std::map<std::string, double>>;
using Confirmed = std::optional<std::set<std::string>>;

struct Step {
  std::string token;
  std::vector<models::Record> before;
  std::vector<models::Passage> after;
  std::vector<LexOp> ops;
  Rejected rejected;
  Confirmed confirmed;
  bool taken = false;  // a stand-in for the step while an undo has it
};

// Takes lexicon operations back, the last first, with the engine jobs they need, dropping each
// from `ops` once it is reversed; stops at the first that fails, which stays in `ops` with the
// ones before it. `ops` must outlive the call.
asio::awaitable<Status> reverse(State& state, std::vector<LexOp>& ops);
// Puts a page's rejected and confirmed names back as they were (none: the page had none).
void restore_names(core::Core& core, const std::string& page, const Rejected& rejected, const Confirmed& confirmed);

enum class Skipped { short_, quiet, same, weaker };
std::string_view name(Skipped skipped);

// What a correction's clip came to.
struct Taught {
  std::string entry_id;
  std::optional<std::uint32_t> sample;
  std::optional<Skipped> skipped;
  std::optional<std::uint32_t> dropped;
};
nlohmann::ordered_json to_json(const Taught& taught);

}  // namespace undo

// ---- state shared by the handlers ----

// Sample numbers taken for additions still in progress, per entry. Guarded by the core's
// lexicon mutex.
class Reserved {
 public:
  // The next free number of the entry (its next_n, past every number still reserved), held
  // until release. The caller holds the lexicon mutex.
  Result<std::uint32_t> take(const store::Lexicon& lexicon, const std::string& entry_id);
  // The caller holds the lexicon mutex.
  void release(const std::string& entry_id, std::uint32_t n);
  // Whether an addition in progress holds that number. The caller holds the lexicon mutex.
  bool holds(const std::string& entry_id, std::uint32_t n) const;

 private:
  std::map<std::string, std::set<std::uint32_t>> held_;
};

struct State {
  std::shared_ptr<core::Core> core;
  std::shared_ptr<compare::Compare> compare;
  Reserved reserved;  // under core->lexicon_mutex
  std::mutex undo_mutex;
  std::map<std::string, undo::Step> undo_steps;  // page id -> the page's one step
};

// Registers every route of the API on the router.
void mount(http::Router& router, std::shared_ptr<core::Core> core, std::shared_ptr<compare::Compare> compare);

// ---- helpers shared by the routes (also used by tests) ----

// An unsigned 32-bit decimal: an optional leading "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text);
// Trimmed of Unicode white space; blank gives none.
std::optional<std::string> tidy(std::optional<std::string_view> text);
// The text without Unicode white space at either end.
std::string trimmed(std::string_view text);
// The engine's key for recording n of a lexicon entry.
std::string sample_key(std::string_view entry_id, std::uint32_t n);

// Positions (chars) of the non-overlapping, case-sensitive occurrences of the piece, earliest
// first.
std::vector<std::size_t> find_all(std::string_view text, std::string_view piece);
// The names of a passage whose text changes from old_text to new_text, each moved to the
// occurrence of its old characters nearest its old start, or dropped when none is left.
std::vector<models::NameWrite> replace_names(std::string_view old_text, std::string_view new_text,
                                             const std::vector<models::NameWrite>& names);

// What the suggestions need of the lexicon, copied under its lock.
struct Known {
  std::vector<typed::Name> typed;      // entries without samples
  std::vector<std::string> spellings;  // every entry's written form, in lexicon order
};
Known known(core::Core& core);
// The suggestions of a passage with that text and those names, carried from its old ones.
std::vector<models::MaybeName> suggestions(const Known& known, const models::Passage& passage,
                                           const std::vector<models::MaybeName>& old);

// A selection: characters of `first` from start, running on into `next` up to end when given.
struct Span {
  const models::Record* first = nullptr;
  const models::Record* next = nullptr;
  std::size_t start = 0;
  std::size_t end = 0;

  std::string text() const;
  std::size_t first_end() const;
  std::pair<double, double> estimate(const std::vector<std::optional<std::string>>& names) const;
};
// The stretch of page time a character range of one passage was said in.
std::pair<double, double> spot(const models::Record& record, const std::vector<std::optional<std::string>>& names,
                               std::size_t start, std::size_t end);

// What the plain model hears on a passage: the stored text, or a plain transcription that is
// then stored in the record.
asio::awaitable<Answer<std::string>> plain_of(std::shared_ptr<State> state, std::string page_id,
                                              models::Record record);

// Replaces chars start..end of the record's text and re-places its names; `name`, when given,
// is laid over the new text.
void splice(models::Record& record, std::size_t start, std::size_t end, std::string_view text,
            std::optional<models::NameWrite> name);
// splice within one passage, or across into the next one.
void write_over(models::Record& record, models::Record* next, std::size_t start, std::size_t end,
                std::string_view text, std::optional<models::NameWrite> name);

// How a new sample is recorded.
struct NewSample {
  models::Source source = models::Source::recorded;
  std::optional<double> quality;
  std::optional<models::Cut> cut;
  bool recheck_unclear = true;  // recompute the entry's unclear flags afterwards
};
// Stores an entry's new sample under a number reserved from its choice until it is stored:
// the engine's enroll job, then the WAV and entry.json. Answers the entry as saved and the
// sample's number.
asio::awaitable<Answer<std::pair<models::Entry, std::uint32_t>>> store_sample(std::shared_ptr<State> state,
                                                                             std::string entry_id,
                                                                             std::vector<float> audio,
                                                                             NewSample kind);
// Stores an entry's new sample: a reserved number, the engine's enroll job, then the WAV and
// entry.json. Answers the entry as saved.
asio::awaitable<Answer<models::Entry>> add_sample(std::shared_ptr<State> state, std::string entry_id,
                                                  std::vector<float> audio);

// ---- the routes, one file each ----

void mount_pages(http::Router& router, const std::shared_ptr<State>& state);
void mount_lexicon(http::Router& router, const std::shared_ptr<State>& state);
void mount_passages(http::Router& router, const std::shared_ptr<State>& state);
void mount_selections(http::Router& router, const std::shared_ptr<State>& state);
void mount_marks(http::Router& router, const std::shared_ptr<State>& state);

// ---- learning a corrected clip ----

struct Cut {
  double start = 0;
  double end = 0;
  bool located = false;
  double score = 0;
};
// Where in the page recording the target entry was said in the selection.
asio::awaitable<Answer<Cut>> cut_at(std::shared_ptr<State> state, std::string page_id, models::Record marked,
                                    std::optional<models::Record> next, std::size_t start, std::size_t end,
                                    std::string target_id, std::optional<std::string> marked_id);
// Judges the clip and learns it as a correction sample of the target, replacing the weakest
// replaceable one when the entry's corrections are full. Every lexicon change goes to the
// ledger.
asio::awaitable<Answer<undo::Taught>> learn(std::shared_ptr<State> state, undo::Ledger& ledger, std::string page_id,
                                            std::string target_id, Cut cut, double from_s, double to_s);
// The quality of a clip from its speech level and noise floor (dB), length and location; none
// when the clip is too short or too quiet to learn.
std::variant<double, undo::Skipped> judge(double seconds, double level_db, double floor_db, bool located,
                                          double score);
void mount_undo(http::Router& router, const std::shared_ptr<State>& state);

// A place among the calls that wait for the engine, taken when the call needs the engine at
// all; past the bound the call is refused as busy (503), before it has changed anything. A
// connection's handler waits on nothing but its client, the short lexicon and page locks and
// the disk unless it holds such a place; so the engine's queue can fill, but the connection
// slots cannot fill with calls waiting for it.
Answer<std::optional<core::Admission>> engine_place(core::Core& core, bool needed = true);

// Runs one operation on the inference thread (a plain function, so that the closure is never
// a temporary inside a co_await). Every handler that gets here holds a place from
// engine_place for the whole call: enrolling with a sample, adding or deleting a sample,
// deleting an entry with samples, candidate names that ask the plain model, a name mark that
// learns a clip or asks the plain model, and an undo that gives back or takes back a sample.
template <class F>
auto on_engine(core::Core& core, F op) {
  return core.run(std::move(op));
}

// The answer of a handler.
inline http::Response answered(Answer<http::Response> answer) {
  if (!answer) return answer.error().into_response();
  return std::move(*answer);
}
// A record answered on its own, in its field order.
template <class T>
Answer<http::Response> record_response(const T& record) {
  auto text = models::compact(record);
  if (!text) return refused(text.error());
  return http::json_response(200, std::move(*text));
}
http::Response empty_response(unsigned status);
// An answer already made, as a handler's awaitable.
asio::awaitable<http::Response> ready(http::Response response);
// The answer of a handler coroutine once it is done.
asio::awaitable<http::Response> finish(asio::awaitable<Answer<http::Response>> pending);

// Routes over the state: a coroutine f(state, request) -> awaitable<Answer<Response>>, or a
// plain f(state&, request) -> Answer<Response>. The handlers are plain functions that hand
// back the coroutine, which holds its own copies of the state and the request.
template <class F>
http::Handler async_route(const std::shared_ptr<State>& state, F f) {
  return [state, f](http::Request req) { return finish(f(state, std::move(req))); };
}
template <class F>
http::Handler sync_route(const std::shared_ptr<State>& state, F f) {
  return [state, f](http::Request req) { return ready(answered(f(*state, req))); };
}

}  // namespace quillfen::api
