// What the routes share: number and text rules, the sample-number reservations, adding a
// sample, the suggestions, and the one entry that mounts every route.
#include <algorithm>
#include <charconv>
#include <limits>

#include "quillfen/base/unicode.hpp"
#include "quillfen/names/suggest.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/web/api.hpp"

namespace quillfen::api {

std::string sample_key(std::string_view entry_id, std::uint32_t n) { return fmt::format("{}_{}", entry_id, n); }

// Strips at most one plus sign, so "+7" gives 7 while "+" and "++7" give none. The digit check
// runs first, which leaves from_chars only overflow to refuse: 4294967295 passes, 4294967296 gives
// none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string trimmed(std::string_view text) {
  // Works on code points rather than bytes, so a white space character of several bytes is cut as
  // a whole.
  std::u32string chars = unicode::decode(text);
  std::size_t from = 0, to = chars.size();
  while (from < to && unicode::is_white_space(chars[from])) ++from;
  while (to > from && unicode::is_white_space(chars[to - 1])) --to;
  // Valid text with nothing to trim is answered byte for byte. Text that is not valid UTF-8 takes
  // the path through decode and encode even when nothing was trimmed.
  if (from == 0 && to == chars.size() && unicode::valid_utf8(text)) return std::string(text);
  return unicode::encode(std::u32string_view(chars).substr(from, to - from));
}

std::optional<std::string> tidy(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Three outcomes: an empty optional when no engine work is needed, a held Admission, or the busy
// refusal. The caller keeps the optional alive for as long as its engine work lasts, since the
// place belongs to the Admission in it.
Answer<std::optional<core::Admission>> engine_place(core::Core& core, bool needed) {
  if (!needed) return std::optional<core::Admission>();
  auto place = core.admit();
  if (!place) return refused(http::ApiError::busy());
  return place;
}

http::Response empty_response(unsigned status) {
  http::Response r;
  r.status = status;
  return r;
}

asio::awaitable<http::Response> ready(http::Response response) { co_return response; }

// Lets a handler coroutine co_return a refusal at any step: value and error both become a plain
// Response here.
asio::awaitable<http::Response> finish(asio::awaitable<Answer<http::Response>> pending) {
  co_return answered(co_await std::move(pending));
}

// ---- sample numbers ----

Result<std::uint32_t> Reserved::take(const store::Lexicon& lexicon, const std::string& entry_id) {
  // The larger of the lexicon's next number and one past the highest held number wins. With next_n
  // 5 and 5 and 6 held, the answer is 7; if 5 is then released, 7 and 6 still push the next answer
  // to 8. The sum is done in 64 bits so that one past 4294967295 is caught by the range check
  // instead of wrapping to 0.
  std::uint64_t n = QF_TRY(lexicon.next_n(entry_id));
  if (auto it = held_.find(entry_id); it != held_.end() && !it->second.empty())
    n = std::max<std::uint64_t>(n, std::uint64_t{*it->second.rbegin()} + 1);
  if (n > std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorKind::argument, "entry {} has no sample numbers left", entry_id);
  held_[entry_id].insert(static_cast<std::uint32_t>(n));
  return static_cast<std::uint32_t>(n);
}

// Releasing a number or entry that is not held does nothing. An entry's set is erased with its
// last number, so the map keeps only entries with additions in progress.
void Reserved::release(const std::string& entry_id, std::uint32_t n) {
  auto it = held_.find(entry_id);
  if (it == held_.end()) return;
  it->second.erase(n);
  if (it->second.empty()) held_.erase(it);
}

namespace {

// Gives a reserved number back unless the sample was stored (then it is released under the
// same hold of the lexicon lock that stored it).
class Hold {
 public:
  Hold(State& state, std::string entry_id, std::uint32_t n) : state_(state), entry_id_(std::move(entry_id)), n_(n) {}
  // Takes the lexicon mutex itself, so it must not run while its own coroutine still holds that
  // mutex, unless release_locked was called before.
  ~Hold() {
    if (done_) return;
    auto lock = core::lock(state_.core->lexicon_mutex);
    state_.reserved.release(entry_id_, n_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // The caller holds the lexicon mutex.
  void release_locked() {
    state_.reserved.release(entry_id_, n_);
    done_ = true;
  }

 private:
  // A reference is enough: store_sample's own shared_ptr parameter outlives the Hold among its
  // locals.
  State& state_;
  std::string entry_id_;
  std::uint32_t n_;
  bool done_ = false;
};

}  // namespace

// The lexicon lock is taken twice, once to reserve the number and once to store, and is free while
// the engine enrolls. The reservation covers that gap: another addition to the same entry gets a
// different number and so a different engine key. Enrolling comes first because the sample record
// needs the text the engine heard.
asio::awaitable<Answer<std::pair<models::Entry, std::uint32_t>>> store_sample(std::shared_ptr<State> state,
                                                                             std::string entry_id,
                                                                             std::vector<float> audio,
                                                                             NewSample kind) {
  core::Core& core = *state->core;
  std::uint32_t n = 0;
  {
    auto lock = core::lock(core.lexicon_mutex);
    auto taken = state->reserved.take(core.lexicon, entry_id);
    if (!taken) co_return refused(taken.error());
    n = *taken;
  }
  // The number stays reserved until the sample is stored or this addition has failed.
  Hold hold(*state, entry_id, n);
  // The job owns its key and a copy of the audio, because the original is still needed for the
  // lexicon after the job is done.
  auto job = [key = sample_key(entry_id, n), copy = audio](engine::Engine& engine) -> Result<std::string> {
    return engine.enroll(key, copy);
  };
  auto call = on_engine(core, std::move(job));
  Result<std::string> heard = co_await std::move(call);
  if (!heard) co_return refused(heard.error());
  // Declared after hold, so on an early return this lock is destroyed first and the destructor of
  // hold can then take the mutex.
  auto lock = core::lock(core.lexicon_mutex);
  models::Sample sample = store::Lexicon::sample(n, audio.size(), *heard, kind.source, kind.quality, std::move(kind.cut));
  auto added = core.lexicon.add_sample(entry_id, audio, std::move(sample));
  if (!added) co_return refused(added.error());
  hold.release_locked();
  // Without the recheck, the entry is answered as add_sample left it, and its unclear flags are
  // not recomputed here.
  if (!kind.recheck_unclear) co_return std::pair{std::move(*added), n};
  auto entry = core.lexicon.mark_unclear(entry_id);
  if (!entry) co_return refused(entry.error());
  co_return std::pair{std::move(*entry), n};
}

// The defaults of NewSample make this a plain recording: source recorded, no quality, no cut, and
// the unclear flags rechecked.
asio::awaitable<Answer<models::Entry>> add_sample(std::shared_ptr<State> state, std::string entry_id,
                                                  std::vector<float> audio) {
  auto call = store_sample(std::move(state), std::move(entry_id), std::move(audio), NewSample{});
  auto stored = co_await std::move(call);
  if (!stored) co_return refused(stored.error());
  co_return std::move(stored->first);
}

// ---- suggestions ----

Known known(core::Core& core) {
  Known out;
  {
    auto lock = core::lock(core.lexicon_mutex);
    for (const models::Entry& e : core.lexicon.entries())
      if (e.samples.empty()) out.typed.push_back({e.id, e.written});
  }
  {
    auto lock = core::lock(core.lexicon_mutex);
    for (const models::Entry& e : core.lexicon.entries()) out.spellings.push_back(e.written);
  }
  return out;
}

std::vector<models::MaybeName> suggestions(const Known& known, const models::Passage& passage,
                                           const std::vector<models::MaybeName>& old) {
  // The ranges already written as names go to both carry and typed, so each source of suggestions
  // knows which characters are taken. The old suggestions come in through carry, the entries
  // without samples through typed, and merge joins the two lists.
  std::vector<text::Span> written;
  written.reserve(passage.names.size());
  for (const models::NameWrite& n : passage.names)
    written.push_back({static_cast<std::size_t>(n.start), static_cast<std::size_t>(n.end)});
  auto carried = suggest::carry(old, passage.text, written, known.spellings);
  auto typed = typed::typed(passage.text, written, known.typed);
  return typed::merge(std::move(carried), std::move(typed));
}

// ---- the router ----

void mount(http::Router& router, std::shared_ptr<core::Core> core, std::shared_ptr<compare::Compare> compare) {
  // One State serves every route group, so the reservations and undo steps made by one are seen by
  // the others. The route closures hold the shared_ptr, which keeps it alive after this function
  // returns.
  auto state = std::make_shared<State>();
  state->core = std::move(core);
  state->compare = std::move(compare);
  mount_pages(router, state);
  mount_lexicon(router, state);
  mount_passages(router, state);
  mount_selections(router, state);
  mount_marks(router, state);
  mount_undo(router, state);
}

}  // namespace quillfen::api
