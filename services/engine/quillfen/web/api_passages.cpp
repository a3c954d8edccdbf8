// Editing a passage's text and playing a passage back.
#include <algorithm>
#include <cstdlib>

#include "quillfen/base/unicode.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/web/api.hpp"

namespace quillfen::api {

// Changes a passage's text while carrying its name marks over, and plays a passage back as WAV. An
// edit runs inside one update of the page's records: replace_names uses find_all to locate each
// marked name in the new text, and the suggestions are then worked out from the result. The old
// and new versions leave the update together, and the improvement log hears of them only if the
// text differs. Positions count decoded characters, not bytes.
std::vector<std::size_t> find_all(std::string_view text, std::string_view piece) {
  const std::u32string t = unicode::decode(text);
  const std::u32string p = unicode::decode(piece);
  std::vector<std::size_t> out;
  // An empty piece must stop here: it would match at every position and advance by zero, so the
  // loop below would not end.
  if (p.empty() || p.size() > t.size()) return out;
  std::size_t i = 0;
  while (i + p.size() <= t.size()) {
    if (std::u32string_view(t).substr(i, p.size()) == p) {
      out.push_back(i);
      // Skipping the whole match keeps results from overlapping: "aa" in "aaaa" is found at 0 and
      // 2, not at 1.
      i += p.size();
    } else {
      ++i;
    }
  }
  return out;
}

// Each name moves to the free occurrence of its old wording nearest to its old start. With "Ann
// met Bo" changed to "Then Ann met Bo", the mark on "Bo" goes from 8–10 to 13–15. Names earlier in
// the list choose first.
std::vector<models::NameWrite> replace_names(std::string_view old_text, std::string_view new_text,
                                             const std::vector<models::NameWrite>& names) {
  const std::u32string old_chars = unicode::decode(old_text);
  std::vector<std::pair<std::size_t, std::size_t>> taken;
  std::vector<models::NameWrite> out;
  for (const models::NameWrite& name : names) {
    std::u32string piece;
    // A reversed, empty or out-of-range mark leaves the piece empty, finds no match and is
    // dropped. An end past the text is cut to the text's length.
    if (name.end > name.start && name.start < old_chars.size())
      piece = old_chars.substr(name.start, std::min<std::uint64_t>(name.end - name.start, old_chars.size() - name.start));
    const std::size_t length = piece.size();
    std::optional<std::size_t> best;
    for (std::size_t p : find_all(new_text, unicode::encode(piece))) {
      // Ranges are half-open, so a name may begin exactly where a taken one ends.
      bool overlaps = std::any_of(taken.begin(), taken.end(),
                                  [&](const auto& t) { return p < t.second && t.first < p + length; });
      if (overlaps) continue;
      // The smaller position is taken from the larger because these are unsigned and would wrap
      // below zero.
      auto distance = [&](std::size_t at) {
        return at > name.start ? at - name.start : static_cast<std::size_t>(name.start) - at;
      };
      // The strict comparison lets the earlier place win a tie: with an old start of 5 and matches
      // at 2 and 8, it stays at 2.
      if (!best || distance(p) < distance(*best)) best = p;
    }
    if (!best) continue;
    taken.emplace_back(*best, *best + length);
    models::NameWrite moved = name;
    moved.start = *best;
    moved.end = *best + length;
    out.push_back(std::move(moved));
  }
  // Marks were collected in the order of the old list, and moving them can change which comes
  // first in the text.
  std::stable_sort(out.begin(), out.end(),
                   [](const models::NameWrite& a, const models::NameWrite& b) { return a.start < b.start; });
  return out;
}

namespace {

using http::ApiError;
using http::Request;
using http::Response;

struct Edited {
  models::Record before;
  models::Passage after;
};

Answer<Response> edit_passage(State& state, const Request& req) {
  core::Core& core = *state.core;
  auto seq = parse_u32(req.param("seq"));
  if (!seq) return refused(ApiError::unprocessable());
  const std::string id(req.param("id"));
  if (auto found = core.pages.record(id, *seq); !found) return refused(found.error());
  auto body = http::read_json(req.body);
  if (!body || !body->is_object()) return refused(ApiError::unprocessable());
  auto text_it = body->find("text");
  if (text_it == body->end() || !text_it->is_string()) return refused(ApiError::unprocessable());
  const std::string text = text_it->get<std::string>();
  // The lexicon is copied first: it is never locked inside the pages lock.
  const Known names = known(core);
  auto edited = core.pages.update(id, true, [&](std::vector<models::Record>& records) -> Result<Edited> {
    // The passage is looked up again because the earlier check ran outside this update, and the
    // records may have changed since.
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const models::Record& r) { return r.passage.seq == *seq; });
    if (it == records.end()) return fail(store::missing(store::Missing::passage));
    // The record is copied before the lines below change it in place, so this keeps the old text
    // and marks.
    Edited out{*it, {}};
    models::Passage& p = it->passage;
    // The order matters: names are moved while p.text still holds the old text, and suggestions
    // then needs the new text and the moved names.
    p.names = replace_names(p.text, text, p.names);
    p.text = text;
    p.maybe = suggestions(names, p, out.before.passage.maybe);
    out.after = p;
    return out;
  });
  if (!edited) return refused(edited.error());
  if (edited->before.passage.text != edited->after.text) {
    auto path = core.pages.audio(id);
    if (!path) return refused(path.error());
    core.improve.record({std::nullopt, id, edited->before, edited->after, std::nullopt, improve::Kind::edit},
                        audio::PageAudio{*path});
  }
  return record_response(edited->after);
}

Answer<Response> passage_audio(State& state, const Request& req) {
  core::Core& core = *state.core;
  auto seq = parse_u32(req.param("seq"));
  if (!seq) return refused(ApiError::unprocessable());
  const std::string id(req.param("id"));
  auto found = core.pages.record(id, *seq);
  if (!found) return refused(found.error());
  if (core.sessions() > 0) return http::error_response(409, "Stop talking to play this back.");
  auto path = core.pages.audio(id);
  if (!path) return refused(path.error());
  const models::Record& r = found->records[found->index];
  // Playback starts 0.15 s early, but not before the passage itself. With audio from 4.0 s, a
  // passage starting at 3.0 plays from 3.85, and one starting at 3.9 plays from 3.9.
  const double from = std::max(r.audio_from_s - 0.15, r.passage.start_s);
  std::string pcm = audio::PageAudio{*path}.read_pcm(from, r.passage.end_s);
  if (pcm.empty()) return refused(ApiError::not_found(std::string(no_recording)));
  Response out;
  out.status = 200;
  out.set("Content-Type", "audio/wav");
  out.set("Cache-Control", "no-store");
  out.body = audio::wav_of_pcm(pcm);
  return out;
}

}  // namespace

void mount_passages(http::Router& router, const std::shared_ptr<State>& state) {
  router.patch("/api/pages/{id}/passages/{seq}", sync_route(state, edit_passage));
  router.get("/api/pages/{id}/passages/{seq}/audio.wav", sync_route(state, passage_audio));
}

}  // namespace quillfen::api
