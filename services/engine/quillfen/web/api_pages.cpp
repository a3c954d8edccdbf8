// Pages, notebook colours and the engine's status.
#include <algorithm>
#include <cmath>

#include "quillfen/base/log.hpp"
#include "quillfen/base/unicode.hpp"
#include "quillfen/web/api.hpp"

namespace quillfen::api {
namespace {

using http::ApiError;
using http::Request;
using http::Response;
using nlohmann::json;

// Turns requests about pages, notebook colours and engine state into calls on the shared core and
// answers in JSON. A handler checks its input first and changes the store afterwards, so a refused
// body leaves nothing half done. Bodies go through read_body, member and text_field, which keep an
// absent key apart from an explicit null. Deleting a page also clears what other parts of the
// state hold under its id, each part under its own mutex. mount_pages binds the handlers to their
// routes.
constexpr std::string_view untitled = "Untitled";
constexpr std::string_view plain_failed = "Could not work out what plain Qwen hears on this page.";
constexpr std::size_t notebook_limit = 40;

// An empty body counts as blank too, because all_of holds on an empty range. That lets create_page
// accept a POST that carries no body at all.
bool ascii_blank(std::string_view body) {
  return std::all_of(body.begin(), body.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

// The page and colour bodies are read as plain objects: a key given twice counts with its last
// value.
Result<json> read_body(const Request& req) { return http::read_json(req.body, http::Repeated::last_counts); }

// A null pointer means the key is absent, while a key holding JSON null gives a valid pointer to
// that null. The pointer leads into the given object, so that object must outlive it and stay
// unchanged while it is used.
const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Response status(State& state) {
  core::Core& core = *state.core;
  core::Info info = core.info();
  bool ready = core.is_ready();
  bool mock = core.mock();
  std::size_t size = 0;
  {
    // The lock covers only the count, which is copied out, so the mutex is free again before the
    // rest of the status is gathered.
    auto lock = core::lock(core.lexicon_mutex);
    size = core.lexicon.entries().size();
  }
  std::optional<engine::Setup> setup = core.setup();
  json out = json::object();
  out["adapter"] = info.adapter;
  out["device"] = info.device;
  out["lexicon_size"] = size;
  // After a failed load: its error, and the seconds (rounded up) until a call tries again.
  auto failure = core.load_error();
  out["load_error"] = failure ? json(*failure) : json(nullptr);
  auto retry = core.retry_in();
  // Rounding goes up to the next tenth of a second: 2.31 becomes 23.1, then 24, then 2.4. A client
  // that waits this long therefore does not call again too early.
  out["retry_in_s"] = retry ? json(std::ceil(*retry * 10.0) / 10.0) : json(nullptr);
  out["mock"] = mock;
  out["model"] = info.model;
  out["ready"] = ready;
  if (setup) {
    json s = json::object();
    s["done"] = setup->done;
    s["error"] = setup->error ? json(*setup->error) : json(nullptr);
    s["step"] = setup->step;
    s["total"] = setup->total;
    out["setup"] = std::move(s);
  } else {
    out["setup"] = nullptr;
  }
  return http::json_response(200, out);
}

Answer<Response> list_pages(State& state) {
  auto all = state.core->pages.all();
  if (!all) return refused(all.error());
  // Starting from an array rather than a default value makes an empty store answer with [] instead
  // of null.
  json list = json::array();
  for (const models::PageMeta& meta : *all) list.push_back(models::value(meta));
  json out = json::object();
  out["pages"] = std::move(list);
  return http::json_response(200, out);
}

// A title or notebook field of a page body: absent, null, or a string; another type is a
// shape error.
struct TextField {
  // True when the key was in the body, even with null. patch_page depends on this: {"title": null}
  // resets the title, while {} leaves it alone.
  bool present = false;
  std::optional<std::string> text;  // none for null
};
Answer<TextField> text_field(const json& body, std::string_view key) {
  TextField out;
  const json* v = member(body, key);
  if (!v) return out;
  out.present = true;
  if (v->is_null()) return out;
  if (!v->is_string()) return refused(ApiError::unprocessable());
  out.text = v->get<std::string>();
  return out;
}

// A blank body and a JSON null both leave the empty object in place, so the page gets its default
// title and no notebook. Both fields are checked before anything is created, so a wrong type in
// the second one leaves no page behind.
Answer<Response> create_page(State& state, const Request& req) {
  json body = json::object();
  if (!ascii_blank(req.body)) {
    auto parsed = read_body(req);
    if (!parsed) return refused(ApiError::unprocessable());
    if (parsed->is_null()) {
      // no fields
    } else if (!parsed->is_object()) {
      return refused(ApiError::unprocessable());
    } else {
      body = std::move(*parsed);
    }
  }
  auto title = text_field(body, "title");
  if (!title) return refused(title.error());
  auto world = text_field(body, "world");
  if (!world) return refused(world.error());
  // Null, absent and all-blank titles meet here as an empty string, which the next line turns into
  // the default title.
  std::string t = title->text ? trimmed(*title->text) : std::string();
  if (t.empty()) t = untitled;
  // There are two ways to end up without a notebook: the field has no text, or tidy itself gives
  // none for the text.
  std::optional<std::string> w = world->text ? tidy(*world->text) : std::nullopt;
  auto meta = state.core->pages.create(t, std::move(w));
  if (!meta) return refused(meta.error());
  // The reply has the shape of a whole page, as get_page gives it, with nothing in its second part
  // yet.
  return record_response(models::Page{std::move(*meta), {}});
}

// The page is looked up before the wake call, so a request for an unknown id does not bring the
// models back.
Answer<Response> get_page(State& state, const Request& req) {
  auto page = state.core->pages.page(req.param("id"));
  if (!page) return refused(page.error());
  // Opening a page brings back models let go after a long idle, before the user speaks.
  state.core->wake();
  return record_response(*page);
}

Answer<Response> patch_page(State& state, const Request& req) {
  const std::string id(req.param("id"));
  // Looking the page up first means an unknown id gets the store's error even when the body is
  // malformed as well.
  auto meta = state.core->pages.meta(id);
  if (!meta) return refused(meta.error());
  auto body = read_body(req);
  if (!body || !body->is_object()) return refused(ApiError::unprocessable());
  auto title = text_field(*body, "title");
  if (!title) return refused(title.error());
  auto world = text_field(*body, "world");
  if (!world) return refused(world.error());
  // Read, change and write under the pages lock: a narration saving the page's length
  // meanwhile keeps its write, and so does this one.
  auto saved = state.core->pages.update_meta(id, [&](models::PageMeta& m) {
    // An absent title keeps the old one. A null or a title of blanks, such as "  ", becomes the
    // default, so a patch cannot leave the title empty.
    if (title->present) {
      std::string t = title->text ? trimmed(*title->text) : std::string();
      m.title = t.empty() ? std::string(untitled) : std::move(t);
    }
    // Here null clears the notebook, and an absent key leaves it as it was.
    if (world->present) m.world = world->text ? tidy(*world->text) : std::nullopt;
  });
  if (!saved) return refused(saved.error());
  // The whole page is read again after the write, so the reply shows what the store now holds. If
  // the page was deleted in between, the request is refused here.
  auto page = state.core->pages.page(id);
  if (!page) return refused(page.error());
  return record_response(*page);
}

Answer<Response> delete_page(State& state, const Request& req) {
  const std::string id(req.param("id"));
  core::Core& core = *state.core;
  // The page goes first: if that fails, the request stops and the other records for this id stay
  // intact. Once it is gone, trouble with the improvement log is only logged, and the remaining
  // cleanup still runs.
  if (auto gone = core.pages.delete_page(id); !gone) return refused(gone.error());
  if (auto forgot = core.improve.forget_page(id); !forgot)
    log::get("quillfen::app")
        ->warn("a deleted page's corrections were not all removed from the improvement log error={:?}",
               forgot.error().message());
  {
    // Each of the three mutexes is released at the end of its block before the next is taken. As
    // no two are held together, these steps set no locking order.
    auto lock = core::lock(core.rejected_mutex);
    core.rejected_names.erase(id);
  }
  {
    auto lock = core::lock(core.confirmed_mutex);
    core.confirmed_names.erase(id);
  }
  {
    auto lock = core::lock(state.undo_mutex);
    state.undo_steps.erase(id);
  }
  return empty_response(204);
}

// Answers at once with what is stored and leaves the missing texts to the background pass. A
// client sees null for those passages and has to ask again later to get them.
Answer<Response> compare_page(State& state, const Request& req) {
  const std::string id(req.param("id"));
  auto records = state.core->pages.records(id);
  if (!records) return refused(records.error());
  // A failed background pass is told to one request; the next one starts afresh.
  if (state.compare->take_error(id)) return http::error_response(500, plain_failed);
  // False for a page without passages, so an empty page starts no background work.
  bool missing = std::any_of(records->begin(), records->end(), [](const models::Record& r) { return !r.plain; });
  if (missing) state.compare->ask(id);
  json list = json::array();
  for (const models::Record& r : *records) {
    json item = json::object();
    // Null means not worked out yet. An empty string is a finished result in which nothing was
    // heard, and plain_of stores exactly that.
    item["plain"] = r.plain ? json(*r.plain) : json(nullptr);
    item["seq"] = r.passage.seq;
    list.push_back(std::move(item));
  }
  json out = json::object();
  out["passages"] = std::move(list);
  return http::json_response(200, out);
}

Answer<Response> world_colours(State& state, const Request& req) {
  auto body = read_body(req);
  if (!body || !body->is_object()) return refused(ApiError::unprocessable());
  const json* world = member(*body, "world");
  if (!world || !world->is_string()) return refused(ApiError::unprocessable());
  std::string name = trimmed(world->get<std::string>());
  if (name.empty()) return refused(ApiError::bad_request("A notebook needs a name."));
  // The limit counts characters, not bytes: 40 times "é" is 80 bytes in UTF-8 and still fits.
  // Blanks at the ends were trimmed before and do not count.
  if (unicode::char_count(name) > notebook_limit)
    return refused(ApiError::bad_request("A notebook's name can be at most 40 characters."));
  // Stays empty when the colour is absent or null, and is handed to the store that way.
  std::optional<models::Colour> colour;
  if (const json* c = member(*body, "colour"); c && !c->is_null()) {
    if (!c->is_string()) return refused(ApiError::unprocessable());
    auto named = models::colour_from_name(c->get<std::string>());
    if (!named) return refused(ApiError::bad_request("That is not one of the colours."));
    colour = *named;
  }
  // Held until the reply is built, so no other holder of this mutex can change the colours between
  // the write and the map that is sent back.
  auto lock = core::lock(state.core->colours_mutex);
  if (auto set = state.core->colours.set(name, colour); !set) return refused(set.error());
  json out = json::object();
  out["colours"] = models::value(state.core->colours.map());
  return http::json_response(200, out);
}

}  // namespace

// Each route keeps its own copy of the shared pointer, directly or through sync_route, so the
// state is still there when a request arrives.
void mount_pages(http::Router& router, const std::shared_ptr<State>& state) {
  router.get("/api/status", [state](Request) { return ready(status(*state)); });
  router.put("/api/world-colours", sync_route(state, world_colours));
  router.get("/api/pages", [state](Request) { return ready(answered(list_pages(*state))); });
  router.post("/api/pages", sync_route(state, create_page));
  router.get("/api/pages/{id}", sync_route(state, get_page));
  router.patch("/api/pages/{id}", sync_route(state, patch_page));
  router.del("/api/pages/{id}", sync_route(state, delete_page));
  // It starts comparisons that rewrite the page's passages.
  router.get("/api/pages/{id}/compare", sync_route(state, compare_page), http::Effect::writes);
}

}  // namespace quillfen::api
