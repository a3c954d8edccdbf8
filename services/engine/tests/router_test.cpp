// How a request's route is chosen: path patterns and their ranking, methods, HEAD, the API's
// own 404 and the fallback, path parameters, and what the choice says of the body and the
// write rule. No sockets: the router's table is asked directly.
#include "quillfen/web/router.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillfen::http {
namespace {

using boost::asio::awaitable;

awaitable<Response> nothing(Request) { co_return Response{}; }

Router routes() {
  Router r;
  r.get("/api/status", nothing);
  r.get("/api/work", nothing, Effect::writes);
  r.get("/api/pages/{id}", nothing);
  r.del("/api/pages/{id}", nothing);
  r.get("/api/pages/new", nothing);
  r.get("/api/pages/{id}/passages/{seq}", nothing);
  r.get("/api/files/{*rest}", nothing);
  r.post("/api/form", nothing, Body::multipart);
  r.any("/api/any", nothing);
  r.get("/api/x/{a}/c", nothing);
  r.get("/api/x/b/{c}", nothing);
  r.socket("/api/stream", nullptr, [](WebSocket, Request) -> awaitable<void> { co_return; });
  r.fallback(nothing);
  return r;
}

// What the choice is, in a few words: the handler's method and pattern, "socket PATTERN",
// "fallback", or the status of the frame's own answer.
std::string chosen(const Router::Impl& table, const Dispatch& d) {
  if (d.answer) {
    std::string out = std::to_string(d.answer->status);
    if (auto allow = d.answer->header("Allow")) out += " allow " + std::string(*allow);
    return out;
  }
  if (d.socket) return "socket " + d.route->pattern;
  if (d.handler == &table.fallback) return "fallback";
  if (!d.route) return "no route";
  if (d.handler == &d.route->any) return "any " + d.route->pattern;
  for (const Entry& e : d.route->entries)
    if (d.handler == &e.handler) return std::string(method_name(e.method)) + " " + d.route->pattern;
  return "an unknown handler";
}

TEST(Router, ChoosesARouteByPathThenMethod) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Method method;
    std::string path;
    std::string chosen;
    Params params = {};
    bool writes = false;
    Body body = Body::raw;
  };
  const Case cases[] = {
      {Method::get, "/api/status", "GET /api/status"},
      {Method::head, "/api/status", "GET /api/status"},
      {Method::get, "/api/pages/abc", "GET /api/pages/{id}", {{"id", "abc"}}},
      {Method::delete_, "/api/pages/abc", "DELETE /api/pages/{id}", {{"id", "abc"}}, true},
      {Method::put, "/api/pages/abc", "405 allow GET, HEAD, DELETE", {{"id", "abc"}}, true},
      // A static segment wins over a parameter, segment by segment from the left.
      {Method::get, "/api/pages/new", "GET /api/pages/new"},
      {Method::get, "/api/x/b/c", "GET /api/x/b/{c}", {{"c", "c"}}},
      {Method::get, "/api/x/a/c", "GET /api/x/{a}/c", {{"a", "a"}}},
      {Method::get, "/api/pages/p1/passages/7", "GET /api/pages/{id}/passages/{seq}", {{"id", "p1"}, {"seq", "7"}}},
      // Parameters are decoded; one that is not UTF-8 is the frame's 400.
      {Method::get, "/api/pages/a%20b%2Fc", "GET /api/pages/{id}", {{"id", "a b/c"}}},
      {Method::get, "/api/pages/%ff", "400"},
      // A rest takes the slashes with it, but never nothing.
      {Method::get, "/api/files/a/b/c", "GET /api/files/{*rest}", {{"rest", "a/b/c"}}},
      {Method::get, "/api/files/", "404"},
      {Method::get, "/api/pages/", "404"},
      {Method::get, "/api/pages/abc/", "404"},
      // Under the API prefix the API's own 404, elsewhere the fallback.
      {Method::get, "/api/nothing", "404"},
      {Method::get, "/api", "404"},
      {Method::post, "/api/pages/x/y/z", "404", {}, true},
      {Method::get, "/index.html", "fallback"},
      {Method::post, "/apinot", "fallback", {}, true},
      // What a route says of the write rule and the body.
      {Method::get, "/api/work", "GET /api/work", {}, true},
      {Method::head, "/api/work", "GET /api/work", {}, true},
      {Method::post, "/api/form", "POST /api/form", {}, true, Body::multipart},
      {Method::options, "/api/any", "any /api/any", {}, true},
      {Method::get, "/api/any", "any /api/any"},
      // The websocket route is GET only.
      {Method::get, "/api/stream", "socket /api/stream"},
      {Method::post, "/api/stream", "405 allow GET", {}, true},
  };
  const Router router = routes();
  const Router::Impl& table = routes_of(router);
  for (const Case& c : cases) {
    const std::string what = std::string(method_name(c.method)) + " " + c.path;
    Request req;
    req.method = c.method;
    req.path = c.path;
    Dispatch d = dispatch(table, req);
    EXPECT_EQ(chosen(table, d), c.chosen) << what;
    EXPECT_EQ(req.params, c.params) << what;
    EXPECT_EQ(d.writes, c.writes) << what;
    EXPECT_EQ(d.body, c.body) << what;
  }
}

TEST(Router, ListsItsRoutesInRegistrationOrder) {
  const auto listed = routes().listing();
  ASSERT_EQ(listed.size(), 11u);
  EXPECT_EQ(listed[2].pattern, "/api/pages/{id}");
  EXPECT_EQ(listed[2].methods, (std::vector<Method>{Method::get, Method::delete_}));
  EXPECT_TRUE(listed[7].every_method);
  EXPECT_TRUE(listed[10].socket);
  EXPECT_EQ(listed[10].methods, std::vector<Method>{Method::get});
}

TEST(Router, ARestSegmentMustComeLast) {
  Router r;
  EXPECT_THROW(r.get("/api/{*rest}/more", nothing), std::invalid_argument);
}

}  // namespace
}  // namespace quillfen::http
