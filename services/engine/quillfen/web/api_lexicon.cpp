// The lexicon: names with their notebooks, notes and spoken samples.
#include <algorithm>
#include <map>

#include "quillfen/base/files.hpp"
#include "quillfen/base/unicode.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/web/api.hpp"
#include "quillfen/web/multipart.hpp"

namespace quillfen::api {
namespace {

using http::ApiError;
using http::Request;
using http::Response;
using nlohmann::json;

// The limit counts characters after trimming, as patch_entry applies it. The refusal there spells
// out 200 in its text, so changing this number means changing that sentence too.
constexpr std::size_t note_limit = 200;
constexpr std::string_view needs_spelling = "A name needs a spelling.";

// A multipart body: its text fields (the last of each name) and its audio file part.
struct Form {
  std::map<std::string, std::string> fields;
  std::optional<std::string> audio;
  bool audio_not_a_file = false;  // the last part named "audio" carried no file name
};

// A missing content type, one without a boundary, or a body that does not parse is refused as
// unprocessable. A part named "audio" counts as the recording only when it has a file name;
// without one it is kept as an ordinary text field.
Answer<Form> form(const Request& req) {
  auto type = req.header("content-type");
  auto boundary = type ? multipart::boundary(*type) : std::nullopt;
  if (!boundary) return refused(ApiError::unprocessable());
  auto parts = multipart::parse(req.body, *boundary);
  if (!parts) return refused(ApiError::unprocessable());
  Form out;
  for (multipart::Part& part : *parts) {
    // Set again for each audio part, so the last one decides. A file followed by a plain "audio"
    // field leaves both the recording and this flag set, and enroll then refuses the form.
    if (part.name == "audio") out.audio_not_a_file = !part.filename;
    if (part.name == "audio" && part.filename) {
      out.audio = std::move(part.data);
      continue;
    }
    // The text goes through the decoder and is encoded afresh, so the part's raw bytes do not
    // reach the handlers. A repeated field overwrites its earlier value.
    out.fields.insert_or_assign(part.name, unicode::encode(unicode::decode(part.data)));
  }
  return out;
}

// An uploaded sample: a WAV the engine can learn in one go.
Answer<std::vector<float>> sample_audio(std::string_view wav) {
  auto decoded = audio::decode_wav(wav);
  if (!decoded) return refused(decoded.error());
  // Lengths here are counts of audio samples, so dividing by the sample rate gives the seconds for
  // the message. A recording of exactly the longest length passes.
  if (decoded->size() > engine::longest_sample)
    return refused(ApiError::bad_request(
        fmt::format("A name's recording can be at most {} seconds long.", engine::longest_sample / audio::sample_rate)));
  return std::move(*decoded);
}

// The lexicon lock and the colours lock are taken one after the other, never together, and the
// pages are asked between them. The answer is therefore not a single snapshot: a change made
// between the steps can show in one part and not in another.
Answer<Response> list(State& state) {
  core::Core& core = *state.core;
  json entries = json::array();
  std::vector<std::string> worlds;
  {
    auto lock = core::lock(core.lexicon_mutex);
    for (const models::Entry& e : core.lexicon.entries()) {
      entries.push_back(models::value(e));
      if (e.world && !e.world->empty()) worlds.push_back(*e.world);
    }
  }
  auto pages = core.pages.worlds();
  if (!pages) return refused(pages.error());
  worlds.insert(worlds.end(), pages->begin(), pages->end());
  // std::unique drops only equal neighbours, so the sort has to come first: "Oz", "Arda", "Oz"
  // becomes "Arda", "Oz", "Oz" and then "Arda", "Oz".
  std::sort(worlds.begin(), worlds.end());
  worlds.erase(std::unique(worlds.begin(), worlds.end()), worlds.end());
  json colours;
  {
    auto lock = core::lock(core.colours_mutex);
    colours = models::value(core.colours.map());
  }
  json out = json::object();
  out["colours"] = std::move(colours);
  out["entries"] = std::move(entries);
  out["worlds"] = worlds;
  return http::json_response(200, out);
}

// The form, the spelling and the recording are checked before the lexicon is touched. State and
// request are taken by value because the coroutine outlives the call that starts it.
asio::awaitable<Answer<Response>> enroll(std::shared_ptr<State> state, Request req) {
  auto read = form(req);
  if (!read) co_return refused(read.error());
  auto written = read->fields.find("written");
  if (written == read->fields.end()) co_return refused(ApiError::unprocessable());
  std::string name = trimmed(written->second);
  if (name.empty()) co_return refused(ApiError::bad_request(std::string(needs_spelling)));
  // A recording sent as a plain field would be dropped, and the name created without it.
  if (read->audio_not_a_file) co_return refused(ApiError::bad_request("A recording must be sent as a file."));
  std::optional<std::vector<float>> audio;
  if (read->audio) {
    auto decoded = sample_audio(*read->audio);
    if (!decoded) co_return refused(decoded.error());
    audio = std::move(*decoded);
  }
  std::optional<std::string> world;
  if (auto w = read->fields.find("world"); w != read->fields.end()) world = tidy(w->second);
  core::Core& core = *state->core;
  // Only a name with a recording needs the engine. The place is asked for before begin_entry, so a
  // refusal here leaves the lexicon as it was.
  auto place = engine_place(core, audio.has_value());
  if (!place) co_return refused(place.error());
  // The lock lives only inside the lambda and is gone before the wait on the engine below. Held
  // across that wait, it would keep every other user of the lexicon out meanwhile.
  Result<store::NewEntry> creation = [&] {
    auto lock = core::lock(core.lexicon_mutex);
    return core.lexicon.begin_entry();
  }();
  if (!creation) co_return refused(creation.error());
  // The entry is made with its first recording once the engine has learned it: until then it is
  // neither listed nor on disk as an entry.
  std::optional<store::Lexicon::FirstSample> first;
  if (audio) {
    // The sample's key is built from the entry's id, which is why begin_entry runs before the
    // engine learns anything. The job owns its copy of the audio, since the original is still
    // needed for the entry's first sample, number 0.
    auto job = [key = sample_key(creation->id(), 0), copy = *audio](engine::Engine& engine) -> Result<std::string> {
      return engine.enroll(key, copy);
    };
    auto call = on_engine(core, std::move(job));
    Result<std::string> heard = co_await std::move(call);
    if (!heard) co_return refused(heard.error());
    first = store::Lexicon::FirstSample{
        *audio, store::Lexicon::sample(0, audio->size(), *heard, models::Source::recorded, std::nullopt, std::nullopt)};
  }
  Result<models::Entry> created = [&] {
    auto lock = core::lock(core.lexicon_mutex);
    return core.lexicon.create(std::move(*creation), std::move(name), std::move(world), std::move(first));
  }();
  if (!created) co_return refused(created.error());
  co_return record_response(*created);
}

// A key left out of the body leaves its field alone, while null counts as present: it gives world
// and note no text, and it is refused for "written", where it becomes an empty spelling.
Answer<Response> patch_entry(State& state, const Request& req) {
  core::Core& core = *state.core;
  const std::string id(req.param("id"));
  {
    // Looking the entry up first means an unknown id is reported ahead of a bad body. The lock is
    // dropped afterwards, so the entry may still go before the update, whose own result is checked
    // for that reason.
    auto lock = core::lock(core.lexicon_mutex);
    if (auto entry = core.lexicon.get(id); !entry) return refused(entry.error());
  }
  auto body = http::read_json(req.body);
  if (!body || !body->is_object()) return refused(ApiError::unprocessable());
  struct Field {
    bool present = false;
    std::optional<std::string> text;
  };
  std::map<std::string_view, Field> fields;
  for (std::string_view key : {"written", "world", "note"}) {
    auto it = body->find(key);
    if (it == body->end()) continue;
    if (!it->is_null() && !it->is_string()) return refused(ApiError::unprocessable());
    fields[key] = {true, it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt};
  }
  // Indexing adds a default Field, with present false, for a key the body lacked. These references
  // stay valid because std::map does not move its elements when others are added.
  const Field& written = fields["written"];
  const Field& world = fields["world"];
  const Field& note = fields["note"];
  if (note.present && note.text && unicode::char_count(trimmed(*note.text)) > note_limit)
    return refused(ApiError::bad_request("A note can be at most 200 characters."));
  std::optional<std::string> spelling;
  if (written.present) {
    spelling = trimmed(written.text.value_or(""));
    if (spelling->empty()) return refused(ApiError::bad_request(std::string(needs_spelling)));
  }
  auto lock = core::lock(core.lexicon_mutex);
  // The entry changes only once the changed copy is saved.
  auto saved = core.lexicon.update(id, [&](models::Entry& entry) {
    if (spelling) entry.written = std::move(*spelling);
    if (world.present) entry.world = tidy(world.text);
    if (note.present) entry.note = tidy(note.text);
    // This has to follow the assignments above, so that it works on the new spelling.
    store::recheck_unclear(entry);
  });
  if (!saved) return refused(saved.error());
  return record_response(*saved);
}

// The work falls into three steps: collect the sample keys under the lock, wait for the engine
// without it, then lock again and delete. If the engine fails, the entry stays in the lexicon.
asio::awaitable<Answer<Response>> delete_entry(std::shared_ptr<State> state, Request req) {
  core::Core& core = *state->core;
  const std::string id(req.param("id"));
  std::vector<std::string> keys;
  {
    auto lock = core::lock(core.lexicon_mutex);
    auto entry = core.lexicon.get(id);
    if (!entry) co_return refused(entry.error());
    // The keys are copied out as strings because the entry may be read only while the lock is
    // held.
    for (const models::Sample& s : (*entry)->samples) keys.push_back(sample_key(id, s.n));
  }
  // The engine forgets the samples before the entry goes; past the bound of calls waiting for
  // it, nothing is deleted.
  auto place = engine_place(core, !keys.empty());
  if (!place) co_return refused(place.error());
  if (!keys.empty()) {
    auto job = [keys](engine::Engine& engine) -> Status {
      for (const std::string& key : keys) engine.forget(key);
      return {};
    };
    auto call = on_engine(core, std::move(job));
    Status forgot = co_await std::move(call);
    if (!forgot) co_return refused(forgot.error());
  }
  {
    auto lock = core::lock(core.lexicon_mutex);
    // Another request can delete the entry while the engine is working, so this call's failure is
    // answered like any other.
    if (auto gone = core.lexicon.delete_entry(id); !gone) co_return refused(gone.error());
  }
  co_return empty_response(204);
}

Answer<Response> mentions(State& state, const Request& req) {
  core::Core& core = *state.core;
  const std::string id(req.param("id"));
  {
    auto lock = core::lock(core.lexicon_mutex);
    if (auto entry = core.lexicon.get(id); !entry) return refused(entry.error());
  }
  // The lookup above serves only to refuse an unknown id; the pages are searched after the lexicon
  // lock is released.
  auto found = core.pages.mentions(id);
  if (!found) return refused(found.error());
  json out = json::object();
  out["mentions"] = models::value(*found);
  return http::json_response(200, out);
}

asio::awaitable<Answer<Response>> post_sample(std::shared_ptr<State> state, Request req) {
  core::Core& core = *state->core;
  const std::string id(req.param("id"));
  {
    auto lock = core::lock(core.lexicon_mutex);
    if (auto entry = core.lexicon.get(id); !entry) co_return refused(entry.error());
  }
  auto read = form(req);
  if (!read) co_return refused(read.error());
  // An "audio" part sent without a file name counts as no recording here, so it is refused as
  // well.
  if (!read->audio) co_return refused(ApiError::unprocessable());
  auto decoded = sample_audio(*read->audio);
  if (!decoded) co_return refused(decoded.error());
  // Asked for after decoding, so an unreadable or overlong recording is refused without a place
  // being taken.
  auto place = engine_place(core);
  if (!place) co_return refused(place.error());
  auto call = add_sample(state, id, std::move(*decoded));
  Answer<models::Entry> entry = co_await std::move(call);
  if (!entry) co_return refused(entry.error());
  co_return record_response(*entry);
}

Answer<Response> get_sample(State& state, const Request& req) {
  core::Core& core = *state.core;
  const std::string id(req.param("id"));
  // The file's name as the lexicon writes it: "00.wav" names no sample.
  auto n = store::sample_number(req.param("name"));
  if (!n) return refused(ApiError::not_found(std::string(store::Missing::sample)));
  Result<std::filesystem::path> path = [&] {
    auto lock = core::lock(core.lexicon_mutex);
    return core.lexicon.sample_path(id, *n);
  }();
  if (!path) return refused(path.error());
  // The file is read outside the lock and may be deleted after its path was looked up. A failed
  // read is therefore answered as a missing sample.
  auto bytes = files::read(*path);
  if (!bytes) return refused(ApiError::not_found(std::string(store::Missing::sample)));
  Response r;
  r.status = 200;
  r.set("Content-Type", "audio/wav");
  r.body = std::move(*bytes);
  return r;
}

asio::awaitable<Answer<Response>> delete_sample(std::shared_ptr<State> state, Request req) {
  core::Core& core = *state->core;
  const std::string id(req.param("id"));
  // The last part of the path is read as a bare number here, while get_sample expects the file's
  // name.
  auto n = parse_u32(req.param("name"));
  if (!n) co_return refused(ApiError::unprocessable());
  {
    // A sample that is not there is not found, however busy the engine.
    auto lock = core::lock(core.lexicon_mutex);
    if (auto found = core.lexicon.sample_path(id, *n); !found) co_return refused(found.error());
  }
  auto place = engine_place(core);
  if (!place) co_return refused(place.error());
  // The result holds the entry by value as it stands after the removal, so it can be answered
  // after the wait without taking the lock again.
  Result<models::Entry> entry = [&] {
    auto lock = core::lock(core.lexicon_mutex);
    return core.lexicon.delete_sample(id, *n);
  }();
  if (!entry) co_return refused(entry.error());
  auto job = [key = sample_key(id, *n)](engine::Engine& engine) -> Status {
    engine.forget(key);
    return {};
  };
  auto call = on_engine(core, std::move(job));
  Status forgot = co_await std::move(call);
  if (!forgot) co_return refused(forgot.error());
  co_return record_response(*entry);
}

}  // namespace

// Handlers that wait on the engine are coroutines and go through async_route, the others through
// sync_route. The list takes no request, so it is wrapped by hand. The two routes that receive
// recordings declare a multipart body.
void mount_lexicon(http::Router& router, const std::shared_ptr<State>& state) {
  router.get("/api/lexicon", [state](Request) { return ready(answered(list(*state))); });
  router.post("/api/lexicon", async_route(state, enroll), http::Body::multipart);
  router.patch("/api/lexicon/{id}", sync_route(state, patch_entry));
  router.del("/api/lexicon/{id}", async_route(state, delete_entry));
  router.get("/api/lexicon/{id}/mentions", sync_route(state, mentions));
  router.post("/api/lexicon/{id}/samples", async_route(state, post_sample), http::Body::multipart);
  router.get("/api/lexicon/{id}/samples/{name}", sync_route(state, get_sample));
  router.del("/api/lexicon/{id}/samples/{name}", async_route(state, delete_sample));
}

}  // namespace quillfen::api
