/*
 * Keeps the route table and decides what a request leads to. The registering methods find or make
 * the route of a pattern and attach handlers to it; later dispatch picks the best route for the
 * path, decodes its parameters, then chooses by method between websocket, handler and a ready
 * answer. The result points into the table, so the table must stay alive and unchanged while a
 * Dispatch is in use.
 */
#include "quillfen/web/router.hpp"

#include <stdexcept>

#include "quillfen/base/unicode.hpp"
#include "quillfen/web/frame.hpp"

namespace quillfen::http {

namespace {

// Gives at least one piece, and empty pieces count: "/a/b" gives a and b, "/a/" gives a and an
// empty piece, "/" gives one empty piece. A trailing slash thus makes a different path. The pieces
// are views into path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Response wrong_method(const Route& route) {
  Response r = error_response(405, says::wrong_method);
  std::string allow;
  auto add = [&](std::string_view m) {
    // A plain text search is enough to avoid repeats, as no method name is contained in another.
    if (allow.find(m) != std::string::npos) return;
    if (!allow.empty()) allow += ", ";
    allow += m;
  };
  for (const auto& e : route.entries) {
    add(method_name(e.method));
    // dispatch answers HEAD through the GET handler, so a route with GET and POST lists "GET,
    // HEAD, POST".
    if (e.method == Method::get) add("HEAD");
  }
  if (route.socket) add("GET");
  r.set("Allow", allow);
  return r;
}

}  // namespace

// Patterns are compared as text, so "/a/{x}" and "/a/{y}" are two routes. The reference points
// into a vector and is good only until the next route is added; callers use it at once.
Route& Router::Impl::route_for(std::string_view pattern) {
  for (auto& r : routes)
    if (r.pattern == pattern) return r;
  Route r;
  r.pattern = std::string(pattern);
  auto parts = split_path(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    // Tested before the plain parameter, whose braces it also has. For "{*path}", 7 characters,
    // substr(2, 4) leaves "path".
    if (p.starts_with("{*") && p.ends_with('}')) {
      if (i + 1 != parts.size()) throw std::invalid_argument("a rest segment must come last");
      r.segments.push_back({Segment::Kind::rest, std::string(p.substr(2, p.size() - 3))});
    } else if (p.starts_with('{') && p.ends_with('}')) {
      r.segments.push_back({Segment::Kind::param, std::string(p.substr(1, p.size() - 2))});
    } else {
      r.segments.push_back({Segment::Kind::literal, std::string(p)});
    }
  }
  routes.push_back(std::move(r));
  return routes.back();
}

const Route* Router::Impl::find(std::string_view path,
                                std::vector<std::pair<std::string, std::string_view>>& params) const {
  auto parts = split_path(path);
  const Route* best = nullptr;
  std::vector<int> best_rank;
  std::vector<std::pair<std::string, std::string_view>> best_params;
  for (const auto& r : routes) {
    std::vector<int> rank;
    std::vector<std::pair<std::string, std::string_view>> got;
    bool ok = true;
    size_t i = 0;
    for (; i < r.segments.size() && ok; ++i) {
      const auto& seg = r.segments[i];
      if (seg.kind == Segment::Kind::rest) {
        if (i >= parts.size()) {
          ok = false;
          break;
        }
        // The rest of the path from this segment on, slashes included.
        const char* from = parts[i].data();
        // The pieces are views into one path, so the span between these two pointers is the
        // original text with its slashes.
        const char* to = parts.back().data() + parts.back().size();
        std::string_view rest(from, static_cast<size_t>(to - from));
        if (rest.empty()) ok = false;
        got.emplace_back(seg.text, rest);
        rank.push_back(1);
        // Marks the whole path as used, so that the length check after the loop passes.
        i = parts.size();
        break;
      }
      if (i >= parts.size()) {
        ok = false;
        break;
      }
      if (seg.kind == Segment::Kind::literal) {
        if (parts[i] != seg.text) ok = false;
        rank.push_back(3);
      } else {
        if (parts[i].empty()) ok = false;
        got.emplace_back(seg.text, parts[i]);
        rank.push_back(2);
      }
    }
    // Also drops a route that matched but is shorter than the path.
    if (!ok || i != parts.size()) continue;
    // Ranks compare from the left: for "/a/b", the pattern "/a/{x}" ranks (3, 2) and beats
    // "/{x}/b" with (2, 3). On a tie the route added first stays.
    if (!best || rank > best_rank) {
      best = &r;
      best_rank = std::move(rank);
      best_params = std::move(got);
    }
  }
  params = std::move(best_params);
  return best;
}

const Router::Impl& routes_of(const Router& router) { return *router.impl_; }

Dispatch dispatch(const Router::Impl& router, Request& req) {
  Dispatch d;
  // A first answer by method, which holds for fallback, any and the ready answers; an entry's own
  // setting replaces it below.
  d.writes = req.method != Method::get && req.method != Method::head;
  std::vector<std::pair<std::string, std::string_view>> raw;
  const Route* route = router.find(req.path, raw);
  if (!route) {
    // The prefix without its last slash counts as inside: with "/api/", a request for "/api" gets
    // the JSON 404 too, not the fallback.
    if (req.path.starts_with(router.api_prefix) || req.path + "/" == router.api_prefix) {
      d.answer = error_response(404, says::not_found);
    } else if (router.fallback) {
      d.handler = &router.fallback;
    } else {
      d.answer = error_response(404, says::not_found);
    }
    return d;
  }
  d.route = route;
  for (auto& [name, value] : raw) {
    // Decoded only after the path was split, so an encoded slash stays within its parameter. A
    // plus is left alone, as it means a space only in queries.
    std::string decoded = percent_decode(value, false);
    if (!unicode::valid_utf8(decoded)) {
      d.answer = text_response(400, "A path parameter is not valid UTF-8 text.");
      return d;
    }
    req.params.emplace_back(name, std::move(decoded));
  }
  // Comes before the entries, so on a route with both a websocket and a GET handler, GET leads to
  // the websocket.
  if (route->socket && req.method == Method::get) {
    d.socket = true;
    return d;
  }
  const Entry* get = nullptr;
  for (const auto& e : route->entries) {
    if (e.method == req.method) {
      d.handler = &e.handler;
      d.body = e.body;
      d.writes = e.writes;
      return d;
    }
    if (e.method == Method::get) get = &e;
  }
  // Reached only without a HEAD entry. It takes over the GET entry's write setting, so a GET
  // marked as writing keeps its protection under HEAD.
  if (req.method == Method::head && get) {
    d.handler = &get->handler;
    d.writes = get->writes;
    return d;
  }
  if (route->any) {
    d.handler = &route->any;
    return d;
  }
  d.answer = wrong_method(*route);
  return d;
}

Router::Router(std::string api_prefix) : impl_(std::make_unique<Impl>()) {
  impl_->api_prefix = std::move(api_prefix);
}
// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from Router has
// no table and cannot take routes.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Entries are tried in the order added, so a second handler for the same method and pattern is not
// reached.
Router& Router::route(Method method, std::string_view pattern, Handler handler, Body body) {
  auto& r = impl_->route_for(pattern);
  r.entries.push_back({method, std::move(handler), body, method != Method::get && method != Method::head});
  return *this;
}

Router& Router::get(std::string_view pattern, Handler handler, Effect effect) {
  auto& r = impl_->route_for(pattern);
  r.entries.push_back({Method::get, std::move(handler), Body::raw, effect == Effect::writes});
  return *this;
}

// Serves the methods that no entry, websocket or HEAD-by-GET rule takes; a second call replaces
// the first handler.
Router& Router::any(std::string_view pattern, Handler handler) {
  impl_->route_for(pattern).any = std::move(handler);
  return *this;
}

Router& Router::socket(std::string_view pattern, Gate gate, SocketHandler handler,
                       std::chrono::milliseconds idle) {
  auto& r = impl_->route_for(pattern);
  r.gate = std::move(gate);
  r.socket = std::move(handler);
  r.idle = idle;
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  return *this;
}

// A websocket is listed as GET, the method that opens it. HEAD appears only where it was
// registered itself, and any is a flag rather than a list of methods.
std::vector<Router::Listed> Router::listing() const {
  std::vector<Listed> out;
  for (const Route& r : impl_->routes) {
    Listed item{r.pattern, {}, static_cast<bool>(r.socket), static_cast<bool>(r.any)};
    for (const Entry& e : r.entries) item.methods.push_back(e.method);
    if (r.socket) item.methods.push_back(Method::get);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quillfen::http
