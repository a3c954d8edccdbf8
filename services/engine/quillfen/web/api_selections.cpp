// Selections in passages: their time on the page recording, what the plain model heard on a
// passage, and the candidate names of a selection.
#include <algorithm>
#include <charconv>
#include <set>
#include <cmath>
#include <compare>

#include "quillfen/base/unicode.hpp"
#include "quillfen/names/spotter.hpp"
#include "quillfen/names/text.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/web/api.hpp"

namespace quillfen::api {

namespace {

// Answers a text selection with up to five candidate names and, where it differs, what the plain
// model heard there. options checks the query and the positions, then uses Span and spot to
// estimate when the words were spoken. Names with evidence come first, near ones ahead, and
// similar spellings fill the places left. plain_of then supplies the plain text, running the
// engine only for a record without one and storing the result for later requests. Positions count
// characters within a passage's text.
std::string trim_end(std::string_view text) {
  std::u32string c = unicode::decode(text);
  while (!c.empty() && unicode::is_white_space(c.back())) c.pop_back();
  return unicode::encode(c);
}

// Together with trim_end this clears both sides of the join between two passages, so that
// Span::text can put exactly one space there.
std::string trim_start(std::string_view text) {
  std::u32string c = unicode::decode(text);
  std::size_t i = 0;
  while (i < c.size() && unicode::is_white_space(c[i])) ++i;
  return unicode::encode(std::u32string_view(c).substr(i));
}

}  // namespace

// With a second passage, start counts in the first text and end in the second. "Hello there " from
// 6 and " my friend" up to 3 give "there my".
std::string Span::text() const {
  if (!next) {
    if (end < start) return {};
    return std::string(unicode::slice(first->passage.text, start, end));
  }
  const std::string& a = first->passage.text;
  return trim_end(unicode::slice(a, start, unicode::char_count(a))) + " " +
         trim_start(unicode::slice(next->passage.text, 0, end));
}

// A selection that runs on covers the first passage to its end, and its own end belongs to the
// other text. Code that works on the first passage alone needs this value instead of end.
std::size_t Span::first_end() const { return next ? unicode::char_count(first->passage.text) : end; }

// Across two passages, the start comes from the first estimate and the end from the second. The
// inner edges, at the join, are dropped.
std::pair<double, double> Span::estimate(const std::vector<std::optional<std::string>>& names) const {
  if (!next) return spot(*first, names, start, end);
  auto [from, ignored] = spot(*first, names, start, unicode::char_count(first->passage.text));
  auto [unused, to] = spot(*next, names, 0, end);
  return {from, to};
}

// Assumes the text is spread evenly over the audio. For audio from 10 to 20 s and 100 characters,
// the selection 20–30 gives 12 to 13 s, and with the margin at the end 11.65 to 13.35 s. A known
// time for one of the given names replaces this guess when it lies close enough.
std::pair<double, double> spot(const models::Record& record, const std::vector<std::optional<std::string>>& names,
                               std::size_t start, std::size_t end) {
  const double a = record.audio_from_s;
  const double e = record.passage.end_s;
  // Counting at least one character avoids dividing by zero on an empty text.
  const double n = static_cast<double>(std::max<std::size_t>(unicode::char_count(record.passage.text), 1));
  const double from = a + (e - a) * static_cast<double>(start) / n;
  const double to = a + (e - a) * static_cast<double>(end) / n;
  if (!record.spans.empty()) {
    const double mid = (from + to) / 2;
    for (const auto& name : names) {
      if (!name) continue;
      auto it = record.spans.find(*name);
      if (it == record.spans.end()) continue;
      auto [s0, s1] = it->second;
      // The middles are compared, not the edges. With a guess centred on 12.5 s, a name timed 13.0
      // to 13.6 is 0.8 s away and gives 12.9 to 13.7. The first name in the list that fits wins,
      // even if a later one is closer.
      if (std::fabs((s0 + s1) / 2 - mid) <= 1.5) return {std::max(a, s0 - 0.1), std::min(e, s1 + 0.1)};
    }
  }
  // The margin is wider than for a timed name, and the result is still kept within the passage's
  // audio.
  return {std::max(a, from - 0.35), std::min(e, to + 0.35)};
}

namespace {

// The passage's stretch of the page recording. A recording that holds none of it (missing, no
// header, cut short before it) and a passage without a stretch are refused with a sentence, one
// that cannot be read as the engine's failure: the plain model's answer on no audio would be
// stored as what it heard.
Answer<std::vector<float>> recorded(const std::filesystem::path& file, const models::Record& record) {
  auto samples = audio::PageAudio{file}.read_held(record.audio_from_s, record.passage.end_s);
  if (!samples) return refused(samples.error());
  if (!*samples || (*samples)->empty()) return refused(http::ApiError::not_found(std::string(no_recording)));
  return std::move(**samples);
}

}  // namespace

// The arguments are taken by value because the coroutine suspends while the engine works, and
// references to a caller's data might not last that long.
asio::awaitable<Answer<std::string>> plain_of(std::shared_ptr<State> state, std::string page_id,
                                              models::Record record) {
  if (record.plain) co_return *record.plain;
  core::Core& core = *state->core;
  auto dir = core.pages.dir(page_id);
  if (!dir) co_return refused(dir.error());
  auto samples = recorded(*dir / "audio.wav", record);
  if (!samples) co_return refused(samples.error());
  // The samples move into the job, so they live as long as it does. The callback always answers
  // false, so this run is not asked to give way.
  auto job = [samples = std::move(*samples)](engine::Engine& engine) -> Result<std::optional<std::string>> {
    const engine::GiveWay never = [] { return false; };
    return engine.bare(samples, never);
  };
  auto call = on_engine(core, std::move(job));
  Result<std::optional<std::string>> heard = co_await std::move(call);
  if (!heard) co_return refused(heard.error());
  // No text becomes an empty string and is stored, so the passage counts as done and the engine is
  // not run for it again. An engine error has already returned above and stores nothing.
  std::string text = heard->value_or("");
  const std::uint32_t seq = record.passage.seq;
  // Only a record still without a plain text takes this one: the first to store it wins.
  auto stored = core.pages.update(page_id, false, [&](std::vector<models::Record>& records) -> Status {
    // If the passage is gone by now, nothing matches and the update still succeeds.
    for (models::Record& r : records)
      if (r.passage.seq == seq && !r.plain) r.plain = text;
    return {};
  });
  if (!stored) co_return refused(stored.error());
  // The caller gets the text of this run, also when another run stored its own first.
  co_return text;
}

namespace {

using http::ApiError;
using http::Request;
using http::Response;
using nlohmann::json;

constexpr std::string_view not_following = "The selection runs on into words that do not follow these.";
constexpr std::string_view not_inside = "That selection is not inside the passage.";

struct OptionsQuery {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::uint32_t> through;
};

// One leading plus is removed by hand because from_chars does not accept it. "+5" gives 5, while
// "-5", "++5" and an empty string give none, as does 18446744073709551616, which is one too large
// for 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The query as the framework's extractor reads it: start and end required, through optional,
// other keys ignored, none of the three given twice.
std::optional<OptionsQuery> read_query(std::string_view query) {
  std::optional<std::uint64_t> start, end;
  std::optional<std::uint32_t> through;
  bool through_seen = false;
  for (const auto& [key, value] : http::query_pairs(query)) {
    if (key == "start" || key == "end") {
      // A filled slot doubles as the mark that the key was seen, since a value that does not parse
      // returns at once.
      auto& slot = key == "start" ? start : end;
      if (slot) return std::nullopt;
      slot = parse_u64(value);
      if (!slot) return std::nullopt;
    } else if (key == "through") {
      if (through_seen) return std::nullopt;
      through_seen = true;
      through = parse_u32(value);
      if (!through) return std::nullopt;
    }
  }
  if (!start || !end) return std::nullopt;
  return OptionsQuery{static_cast<std::size_t>(*start), static_cast<std::size_t>(*end), through};
}

// One entry gathered over both passages: score is its highest confidence, and near tells whether
// it was timed close to the selection in either of them.
struct Candidate {
  std::string id;
  double score = 0;
  bool near = false;
};

// shortlisted is true for names found through evidence and false for those added for their
// spelling.
json option(const models::Entry& entry, bool shortlisted) {
  json o = json::object();
  o["entry_id"] = entry.id;
  o["shortlisted"] = shortlisted;
  o["world"] = entry.world ? json(*entry.world) : json(nullptr);
  o["written"] = entry.written;
  return o;
}

asio::awaitable<Answer<Response>> options(std::shared_ptr<State> state, Request req) {
  auto query = read_query(req.query);
  if (!query) co_return http::text_response(400, "Failed to deserialize query string.");
  auto seq = parse_u32(req.param("seq"));
  if (!seq) co_return refused(ApiError::unprocessable());
  const std::string id(req.param("id"));
  core::Core& core = *state->core;
  auto found = core.pages.record(id, *seq);
  if (!found) co_return refused(found.error());
  // This is a copy held by the coroutine, as is next below. Span keeps pointers to both, so they
  // must stay in place while it is used.
  const models::Record first = found->records[found->index];
  std::optional<models::Record> next;
  // The second passage must directly follow the first in the list, whatever the numbers: if 7
  // comes right after 4, through=7 is accepted for 4.
  if (query->through) {
    const std::size_t at = found->index + 1;
    if (at >= found->records.size() || found->records[at].passage.seq != *query->through)
      co_return refused(ApiError::bad_request(std::string(not_following)));
    next = found->records[at];
  }
  const std::size_t first_count = unicode::char_count(first.passage.text);
  const std::size_t start = query->start, end = query->end;
  // Across two passages, start may be larger than end, since they count in different texts: 40 and
  // 5 can be valid. Within one passage an empty selection is refused.
  bool inside = next ? (start < first_count && end > 0 && end <= unicode::char_count(next->passage.text))
                     : (start < end && end <= first_count);
  if (!inside) co_return refused(ApiError::bad_request(std::string(not_inside)));
  // An engine run is needed only if a passage involved has no plain text yet. Asking here lets a
  // refusal come before any ranking is done.
  auto place = engine_place(core, !first.plain || (next && !next->plain));
  if (!place) co_return refused(place.error());

  Span span{&first, next ? &*next : nullptr, start, end};
  const std::string selected = span.text();
  const std::size_t first_end = span.first_end();
  // Entries already written in the selected part of the first passage are not offered again. One
  // whose mark was judged wrong stays available as a candidate.
  std::set<std::string> written;
  for (const models::NameWrite& n : first.passage.names)
    if (n.start < first_end && start < n.end && n.verdict != models::Verdict::wrong) written.insert(n.entry_id);
  // No names are passed, so this is the even-spread guess with its 0.35 s margins.
  auto [from_s, to_s] = span.estimate({});

  std::vector<Candidate> candidates;
  for (const models::Record* r : std::initializer_list<const models::Record*>{&first, next ? &*next : nullptr}) {
    if (!r) continue;
    for (const auto& [entry_id, confidence] : r->evidence) {
      bool near = false;
      // Half a second of slack is allowed on both sides: for a selection from 11.65 to 13.35 s, an
      // entry timed 13.8 to 14.2 still counts as near. An entry without a time does not.
      if (auto s = r->spans.find(entry_id); s != r->spans.end())
        near = s->second.first <= to_s + 0.5 && s->second.second >= from_s - 0.5;
      auto seen = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.id == entry_id; });
      if (seen != candidates.end()) {
        seen->score = std::max(seen->score, confidence);
        seen->near = seen->near || near;
      } else {
        candidates.push_back({entry_id, confidence, near});
      }
    }
  }
  // Nearness outranks confidence, so a near entry with 0.3 comes before a distant one with 0.9.
  // strong_order puts all doubles in a total order, NaN included, which the sort needs. Ties keep
  // the order in which they were found.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.near != b.near) return a.near;
    return std::strong_order(a.score, b.score) > 0;
  });

  // Copying the entries frees the lexicon before the ranking and the engine runs. The pointers
  // from entry_of and in alike lead into this vector, so it must not change after this block.
  std::vector<models::Entry> entries;
  {
    auto lock = core::lock(core.lexicon_mutex);
    for (const models::Entry& e : core.lexicon.entries()) entries.push_back(e);
  }
  auto entry_of = [&](const std::string& entry_id) -> const models::Entry* {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const models::Entry& e) { return e.id == entry_id; });
    return it == entries.end() ? nullptr : &*it;
  };
  constexpr std::size_t most = 5;
  json names = json::array();
  std::set<std::string> listed;
  for (const Candidate& c : candidates) {
    if (names.size() >= most) break;
    const models::Entry* e = entry_of(c.id);
    // Evidence can name an entry that the lexicon does not hold. Such an entry is skipped without
    // using up a place.
    if (!e || written.contains(c.id)) continue;
    names.push_back(option(*e, true));
    listed.insert(c.id);
  }
  // Spelling only fills the places left: after three names from evidence, at most two are added
  // here.
  if (names.size() < most) {
    const std::string letters = spotter::letters(selected);
    std::vector<std::pair<double, const models::Entry*>> alike;
    for (const models::Entry& e : entries) {
      if (listed.contains(e.id) || written.contains(e.id)) continue;
      double similarity = spotter::similarity(spotter::letters(e.written), letters);
      if (similarity >= 0.5) alike.emplace_back(similarity, &e);
    }
    std::stable_sort(alike.begin(), alike.end(),
                     [](const auto& a, const auto& b) { return std::strong_order(a.first, b.first) > 0; });
    for (const auto& [similarity, e] : alike) {
      if (names.size() >= most) break;
      names.push_back(option(*e, false));
    }
  }

  std::vector<std::string> pieces;
  {
    // The passages are handled one after the other. A refusal from either ends the whole request,
    // and the names already gathered are not sent.
    auto call = plain_of(state, id, first);
    Answer<std::string> plain = co_await std::move(call);
    if (!plain) co_return refused(plain.error());
    // This passage contributes its part up to first_end, and the following one from 0 to end. When
    // restore finds no matching piece, the passage adds nothing.
    if (auto piece = text::restore(first.passage.text, *plain, start, first_end)) pieces.push_back(std::move(*piece));
  }
  if (next) {
    auto call = plain_of(state, id, *next);
    Answer<std::string> plain = co_await std::move(call);
    if (!plain) co_return refused(plain.error());
    if (auto piece = text::restore(next->passage.text, *plain, 0, end)) pieces.push_back(std::move(*piece));
  }
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? " " : "") + pieces[i];
  json heard = nullptr;
  // heard stays null when the plain text is blank or has the same letters as the selection, so
  // differences that spotter::letters drops do not count. When it is set, it carries the joined
  // text itself, not the reduced form.
  if (!trimmed(joined).empty() && spotter::letters(joined) != spotter::letters(selected)) heard = joined;
  json out = json::object();
  out["heard"] = std::move(heard);
  out["names"] = std::move(names);
  co_return http::json_response(200, out);
}

}  // namespace

void mount_selections(http::Router& router, const std::shared_ptr<State>& state) {
  // It runs the engine, and may store what the plain model heard.
  router.get("/api/pages/{id}/passages/{seq}/options", async_route(state, options), http::Effect::writes);
}

}  // namespace quillfen::api
