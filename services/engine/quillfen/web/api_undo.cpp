// The undo step of a page's last name mark: the lexicon operations it recorded, and taking the
// whole mark back while the marked passages are still as it left them.
#include <algorithm>

#include "quillfen/base/files.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/web/api.hpp"

namespace quillfen::api {

namespace undo {

Error stale() { return Error(ErrorKind::stale, std::string(http::says::stale)); }

Status Ledger::bump(store::Lexicon& lexicon, std::string_view entry_id, std::int64_t d_times_written,
                    std::int64_t d_confirmed, std::int64_t d_rejected) {
  auto entry = lexicon.get(entry_id);
  if (!entry) return {};
  const std::int64_t t0 = (*entry)->times_written, c0 = (*entry)->confirmed, r0 = (*entry)->rejected;
  QF_CHECK(lexicon.bump(entry_id, d_times_written, d_confirmed, d_rejected));
  const models::Entry& now = **lexicon.get(entry_id);
  Bump made{std::string(entry_id), now.times_written - t0, now.confirmed - c0, now.rejected - r0};
  if (made.d_times_written || made.d_confirmed || made.d_rejected) ops.emplace_back(std::move(made));
  return {};
}

Result<std::string> sample_wav(const store::Lexicon& lexicon, std::string_view entry_id, std::uint32_t n) {
  const auto path = QF_TRY(lexicon.sample_path(entry_id, n));
  return files::read(path);
}

std::string_view name(Skipped skipped) {
  switch (skipped) {
    case Skipped::short_: return "short";
    case Skipped::quiet: return "quiet";
    case Skipped::same: return "same";
    case Skipped::weaker: return "weaker";
  }
  return "short";
}

nlohmann::ordered_json to_json(const Taught& taught) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["entry_id"] = taught.entry_id;
  out["sample"] = taught.sample ? nlohmann::ordered_json(*taught.sample) : nlohmann::ordered_json(nullptr);
  out["skipped"] = taught.skipped ? nlohmann::ordered_json(std::string(name(*taught.skipped)))
                                  : nlohmann::ordered_json(nullptr);
  out["dropped"] = taught.dropped ? nlohmann::ordered_json(*taught.dropped) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace undo

bool Reserved::holds(const std::string& entry_id, std::uint32_t n) const {
  auto it = held_.find(entry_id);
  return it != held_.end() && it->second.contains(n);
}

namespace {

using http::ApiError;
using http::Request;
using http::Response;

// (the record as stored just before the change, the record put in its place)
using Restored = std::vector<std::pair<models::Record, models::Record>>;

// Puts `put` in place of the stored records of the same passages, provided every passage of
// `expected` is stored as it is there; otherwise the page changed since, and nothing is put. A
// record put without a plain text takes the stored one's.
Result<Restored> swap_in(std::vector<models::Record>& records, const std::vector<models::Passage>& expected,
                         const std::vector<models::Record>& put) {
  auto stored = [&](std::uint32_t seq) {
    return std::find_if(records.begin(), records.end(), [&](const models::Record& r) { return r.passage.seq == seq; });
  };
  for (const models::Passage& p : expected) {
    auto it = stored(p.seq);
    if (it == records.end() || !(it->passage == p)) return fail(undo::stale());
  }
  Restored pairs;
  for (const models::Record& b : put) {
    auto it = stored(b.passage.seq);
    if (it == records.end()) continue;
    models::Record restored = b;
    if (!restored.plain) restored.plain = it->plain;
    pairs.emplace_back(*it, restored);
    *it = std::move(restored);
  }
  return pairs;
}

// The page's step while an undo has it: the map keeps a stand-in under the same token, so that
// no other undo takes the step and a mark or a deletion of the page replaces or drops it as it
// would the step. When the undo ends the stand-in goes, unless the step is given back.
class Taken {
 public:
  Taken(State& state, std::string page, std::string token)
      : state_(state), page_(std::move(page)), token_(std::move(token)) {}
  ~Taken() { settle(std::nullopt); }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;

  // The step goes back in its place, for the same undo to be tried again.
  void give_back(undo::Step step) { settle(std::move(step)); }

 private:
  void settle(std::optional<undo::Step> step) {
    if (settled_) return;
    settled_ = true;
    auto lock = core::lock(state_.undo_mutex);
    auto it = state_.undo_steps.find(page_);
    if (it == state_.undo_steps.end() || !it->second.taken || it->second.token != token_) return;
    if (step)
      it->second = std::move(*step);
    else
      state_.undo_steps.erase(it);
  }

  State& state_;
  std::string page_;
  std::string token_;
  bool settled_ = false;
};

// Reverses one lexicon operation; the engine job, when one is needed, runs after the lexicon
// is unlocked.
asio::awaitable<Status> reverse_one(State& state, const undo::LexOp& op) {
  core::Core& core = *state.core;
  if (const auto* bump = std::get_if<undo::Bump>(&op)) {
    auto lock = core::lock(core.lexicon_mutex);
    co_return core.lexicon.bump(bump->entry_id, -bump->d_times_written, -bump->d_confirmed, -bump->d_rejected);
  }
  if (const auto* added = std::get_if<undo::Added>(&op)) {
    {
      auto lock = core::lock(core.lexicon_mutex);
      auto entry = core.lexicon.get(added->entry_id);
      if (!entry) co_return Status{};
      const auto& samples = (*entry)->samples;
      if (std::none_of(samples.begin(), samples.end(), [&](const models::Sample& s) { return s.n == added->n; }))
        co_return Status{};
      if (auto gone = core.lexicon.delete_sample(added->entry_id, added->n); !gone) co_return fail(gone.error());
    }
    auto job = [key = sample_key(added->entry_id, added->n)](engine::Engine& engine) -> Status {
      engine.forget(key);
      return {};
    };
    auto call = on_engine(core, std::move(job));
    co_return co_await std::move(call);
  }
  if (const auto* removed = std::get_if<undo::Removed>(&op)) {
    const std::uint32_t n = removed->sample.n;
    {
      auto lock = core::lock(core.lexicon_mutex);
      auto entry = core.lexicon.get(removed->entry_id);
      if (!entry) co_return Status{};
      const auto& samples = (*entry)->samples;
      if (std::any_of(samples.begin(), samples.end(), [&](const models::Sample& s) { return s.n == n; }) ||
          state.reserved.holds(removed->entry_id, n))
        co_return Status{};
      // The recording comes back as the very file it was, not re-encoded, in the same step as its
      // record.
      if (auto back = core.lexicon.add_sample_file(removed->entry_id, removed->wav, removed->sample); !back)
        co_return fail(back.error());
    }
    auto job = [key = sample_key(removed->entry_id, n), audio = removed->audio](engine::Engine& engine) -> Status {
      auto heard = engine.enroll(key, audio);
      if (!heard) return fail(heard.error());
      return {};
    };
    auto call = on_engine(core, std::move(job));
    co_return co_await std::move(call);
  }
  const auto& created = std::get<undo::Created>(op);
  auto lock = core::lock(core.lexicon_mutex);
  auto entry = core.lexicon.get(created.entry_id);
  if (!entry || !(*entry)->samples.empty()) co_return Status{};
  co_return core.lexicon.delete_entry(created.entry_id);
}

asio::awaitable<Answer<Response>> undo_mark(std::shared_ptr<State> state, Request req) {
  core::Core& core = *state->core;
  const std::string id(req.param("id"));
  if (auto meta = core.pages.meta(id); !meta) co_return refused(meta.error());
  auto body = http::read_json(req.body);
  if (!body || !body->is_object()) co_return refused(ApiError::unprocessable());
  auto token = body->find("undo");
  if (token == body->end() || !token->is_string()) co_return refused(ApiError::unprocessable());
  std::optional<undo::Step> step;
  {
    auto lock = core::lock(state->undo_mutex);
    auto it = state->undo_steps.find(id);
    if (it != state->undo_steps.end() && !it->second.taken &&
        it->second.token == token->get_ref<const std::string&>()) {
      step = std::move(it->second);
      it->second = undo::Step{};
      it->second.token = step->token;
      it->second.taken = true;
    }
  }
  if (!step) co_return refused(undo::stale());
  Taken taken(*state, id, step->token);
  // Giving back or taking back a sample waits for the engine: past the bound of such calls the
  // undo is refused before anything changes, and the step stays for another try.
  const bool engine = std::any_of(step->ops.begin(), step->ops.end(), [](const undo::LexOp& op) {
    return std::holds_alternative<undo::Added>(op) || std::holds_alternative<undo::Removed>(op);
  });
  auto place = engine_place(core, engine);
  if (!place) {
    taken.give_back(std::move(*step));
    co_return refused(place.error());
  }
  // The page comes back first; a change since the mark refuses the undo and drops the step,
  // while a save that fails keeps it as it was.
  auto restored = core.pages.update(id, true, [&](std::vector<models::Record>& records) {
    return swap_in(records, step->after, step->before);
  });
  if (!restored) {
    if (!restored.error().is(ErrorKind::stale) && !store::is_missing(restored.error())) taken.give_back(std::move(*step));
    co_return refused(restored.error());
  }
  auto reversing = undo::reverse(*state, step->ops);
  Status reversed = co_await std::move(reversing);
  if (!reversed) {
    // The page goes back as the undo found it, and the step keeps what is still to be reversed.
    std::vector<models::Passage> now;
    std::vector<models::Record> was;
    for (const auto& [stored, back] : *restored) {
      now.push_back(back.passage);
      was.push_back(stored);
    }
    auto returned = core.pages.update(id, true, [&](std::vector<models::Record>& records) {
      return swap_in(records, now, was);
    });
    if (returned)
      taken.give_back(std::move(*step));
    else
      log::get("quillfen::app")->error("an undo that failed was left half done page={} error={}", id,
                                       strings::quote(returned.error().message()));
    co_return refused(reversed.error());
  }
  undo::restore_names(core, id, step->rejected, step->confirmed);
  auto dir = core.pages.dir(id);
  if (!dir) co_return refused(dir.error());
  const audio::PageAudio recording{*dir / "audio.wav"};
  nlohmann::json passages = nlohmann::json::array();
  for (const auto& [was, back] : *restored) {
    core.improve.record({std::nullopt, id, was, back.passage, std::nullopt, improve::Kind::undo}, recording);
    passages.push_back(models::value(back.passage));
  }
  nlohmann::json out = nlohmann::json::object();
  out["passages"] = std::move(passages);
  co_return http::json_response(200, out);
}

}  // namespace

namespace undo {

asio::awaitable<Status> reverse(State& state, std::vector<LexOp>& ops) {
  while (!ops.empty()) {
    auto call = reverse_one(state, ops.back());
    Status reversed = co_await std::move(call);
    if (!reversed) co_return reversed;
    ops.pop_back();
  }
  co_return Status{};
}

void restore_names(core::Core& core, const std::string& page, const Rejected& rejected, const Confirmed& confirmed) {
  {
    auto lock = core::lock(core.rejected_mutex);
    if (rejected)
      core.rejected_names[page] = *rejected;
    else
      core.rejected_names.erase(page);
  }
  {
    auto lock = core::lock(core.confirmed_mutex);
    if (confirmed)
      core.confirmed_names[page] = *confirmed;
    else
      core.confirmed_names.erase(page);
  }
}

}  // namespace undo

void mount_undo(http::Router& router, const std::shared_ptr<State>& state) {
  router.post("/api/pages/{id}/undo", async_route(state, undo_mark));
}

}  // namespace quillfen::api
