// Writing one stretch of narrated audio: the shortlist, the page's name rules, the
// transcription with names and its fall-backs.
// g++ 12 follows Asio's recycled coroutine frames through inlining and mistakes their own
// matching allocation and release for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>

#include "quillfen/base/strings.hpp"
#include "quillfen/engine/guard.hpp"
#include "quillfen/narration/session.hpp"
#include "quillfen/store/store.hpp"

namespace quillfen::session {
namespace {

double elapsed_s(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

std::vector<engine::Term> terms_of(const std::vector<engine::Hit>& hits) {
  std::vector<engine::Term> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(h.term);
  return out;
}

std::vector<std::string> names_of(const std::vector<engine::Hit>& hits) {
  std::vector<std::string> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(h.term.written);
  return out;
}

std::map<std::string, double> scores_of(const std::vector<engine::Hit>& hits) {
  std::map<std::string, double> out;
  for (const auto& h : hits) out[h.term.id] = round_to(h.confidence, 4);
  return out;
}

// Thin forwarding, a plain function: the closure is not a temporary of a co_await.
template <class F>
auto on_inference(core::Core& core, F op) {
  return core.run(std::move(op));
}

}  // namespace

// Halves are rounded away from zero; with three decimals, 1.2346 becomes 1.235.
double round_to(double x, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

// Puts a space between the texts only when both have something in them. A blank side is dropped,
// so no stray space appears, and a kept side is not trimmed.
std::string join(std::string_view a, std::string_view b) {
  bool has_a = !strings::trim(a).empty(), has_b = !strings::trim(b).empty();
  if (has_a && has_b) return std::string(a) + " " + std::string(b);
  if (has_a) return std::string(a);
  return std::string(b);
}

// Sorts the shortlist by the page's rules. A name rejected on this page counts as heard again only
// when it is at least 0.15 surer than at its rejection: rejected at 0.60, it stays out at 0.74 and
// returns at 0.76. The heard names that also pass the pruner are offered to the transcription.
Choice choose(std::vector<engine::Term> terms, const std::vector<engine::Hit>& hits, const PageNames& page,
              const prune::Pruner* pruner) {
  Choice out;
  // The pruner sees all the hits, rejected ones included; those are filtered out below. Without a
  // pruner every hit passes.
  std::vector<engine::Hit> pruned = pruner ? pruner->keep(hits, page.confirmed) : hits;
  std::set<std::string> heard_ids;
  for (const auto& h : hits) {
    auto rejected = page.rejected.find(h.term.id);
    if (rejected == page.rejected.end() || h.confidence >= rejected->second + 0.15) {
      out.heard.push_back(h);
      heard_ids.insert(h.term.id);
    }
  }
  for (auto& h : pruned)
    if (heard_ids.contains(h.term.id)) out.used.push_back(std::move(h));
  // A rejected name that was not heard again also leaves the terms, so emit() can't mark it in the
  // text.
  std::erase_if(terms, [&](const engine::Term& t) {
    return page.rejected.contains(t.id) && !heard_ids.contains(t.id);
  });
  out.terms = std::move(terms);
  return out;
}

// Decides whether a transcription made with names can stand. One that merely recites the offered
// names, or is empty, is replaced by one without names. If a name was written on less than 1.2 s
// of speech, the plain version is only made for comparison.
After after_names(const text::Transcript& named, const std::vector<engine::Hit>& used, engine::Audio audio) {
  if (used.empty()) return {};
  auto names = names_of(used);
  if (text::recited(named.text, names)) return {Then::replace, Retry::recited};
  if (text::trim(named.text).empty()) return {Then::replace, Retry::empty};
  bool written = std::any_of(names.begin(), names.end(),
                             [&](const std::string& n) { return !text::whole_word(named.text, n, 0).empty(); });
  if (written && guard::speech_s(audio) < 1.2) return {Then::check, std::nullopt};
  return {};
}

bool unverified(const text::Transcript& named, const text::Transcript& plain, const std::vector<engine::Hit>& used,
                engine::Audio audio) {
  return static_cast<bool>(guard::unverified(named.text, plain.text, used, audio));
}

// The same steps as Session::write(), run directly on an engine with the page's names, pruner and
// clock handed in. A change to the order or the fall-backs in one belongs in the other as well.
Result<Written> write_direct(engine::Engine& engine, std::vector<engine::Term> terms, engine::Audio audio,
                             std::string_view prior, const PageNames& page, const prune::Pruner* pruner,
                             const Clock& clock) {
  Written w;
  Instant t0 = clock();
  std::vector<engine::Hit> hits;
  if (!terms.empty()) hits = QF_TRY(engine.shortlist(terms, audio, prior, 10));
  // Taken before the page's rules apply, so names that are then rejected or pruned keep their
  // scores.
  w.scores = scores_of(hits);
  w.spotted = hits.size();
  Choice choice = choose(std::move(terms), hits, page, pruner);
  w.terms = std::move(choice.terms);
  w.heard = std::move(choice.heard);
  w.used = std::move(choice.used);
  Instant t1 = clock();
  w.transcript = QF_TRY(engine.transcribe(audio, terms_of(w.used)));
  Instant t2 = clock();
  After after = after_names(w.transcript, w.used, audio);
  if (after.then == Then::replace) {
    w.transcript = QF_TRY(engine.transcribe(audio, {}));
    // The used names stay listed although the text no longer comes from them. The retry mark is
    // what tells emit() so.
    w.retry = after.retry;
  } else if (after.then == Then::check) {
    auto plain = QF_TRY(engine.transcribe(audio, {}));
    if (unverified(w.transcript, plain, w.used, audio)) {
      w.transcript = std::move(plain);
      w.retry = Retry::unverified;
    }
  }
  Instant t3 = clock();
  w.spot_s = elapsed_s(t0, t1);
  w.write_s = elapsed_s(t1, t2);
  w.plain_s = elapsed_s(t2, t3);
  return w;
}

// Empties samples, so a caller that needs the audio afterwards must pass a copy. Each lock is held
// only to copy something out, and none across a wait for the engine.
asio::awaitable<Result<Written>> Session::write(std::vector<float>& samples, const std::string& prior) {
  std::optional<std::string> world = this->world();
  std::vector<engine::Term> terms;
  {
    auto lock = core::lock(core->lexicon_mutex);
    terms = core->lexicon.terms_for(world);
  }
  // Shared by the closures, so the audio lives as long as any of them may still read it.
  auto audio = std::make_shared<const std::vector<float>>(std::move(samples));
  Written w;
  Instant t0 = now();
  std::vector<engine::Hit> hits;
  if (!terms.empty()) {
    // Captures copies, because terms is still needed here and is moved on only after the shortlist
    // is back.
    auto op = [audio, terms, prior](engine::Engine& e) { return e.shortlist(terms, *audio, prior, 10); };
    auto got = co_await on_inference(*core, std::move(op));
    if (!got) co_return std::unexpected(got.error());
    hits = std::move(*got);
  }
  w.scores = scores_of(hits);
  w.spotted = hits.size();
  PageNames names;
  {
    auto lock = core::lock(core->rejected_mutex);
    if (auto it = core->rejected_names.find(page); it != core->rejected_names.end()) names.rejected = it->second;
  }
  {
    auto lock = core::lock(core->confirmed_mutex);
    if (auto it = core->confirmed_names.find(page); it != core->confirmed_names.end()) names.confirmed = it->second;
  }
  const prune::Pruner* pruner = core->pruner() ? &*core->pruner() : nullptr;
  Choice choice = choose(std::move(terms), hits, names, pruner);
  w.terms = std::move(choice.terms);
  w.heard = std::move(choice.heard);
  w.used = std::move(choice.used);

  // Built once, outside the wait, and run only if the named version doesn't stand.
  auto plain_op = [audio](engine::Engine& e) { return e.transcribe(*audio, {}); };
  Instant t1 = now();
  {
    auto op = [audio, used = terms_of(w.used)](engine::Engine& e) { return e.transcribe(*audio, used); };
    auto got = co_await on_inference(*core, std::move(op));
    if (!got) co_return std::unexpected(got.error());
    w.transcript = std::move(*got);
  }
  Instant t2 = now();
  After after = after_names(w.transcript, w.used, *audio);
  if (after.then != Then::stands) {
    // If this second pass fails, the whole writing fails, even though a transcription with names
    // exists.
    auto plain = co_await on_inference(*core, plain_op);
    if (!plain) co_return std::unexpected(plain.error());
    if (after.then == Then::replace) {
      w.transcript = std::move(*plain);
      w.retry = after.retry;
    } else if (unverified(w.transcript, *plain, w.used, *audio)) {
      w.transcript = std::move(*plain);
      w.retry = Retry::unverified;
    }
  }
  Instant t3 = now();
  // The shortlist's time includes applying the page's rules. plain_s stays close to zero when no
  // second pass was needed.
  w.spot_s = elapsed_s(t0, t1);
  w.write_s = elapsed_s(t1, t2);
  w.plain_s = elapsed_s(t2, t3);
  co_return w;
}

}  // namespace quillfen::session
