// The route table behind Router, and how a request's route is chosen: by its path, then its
// method. No sockets here, so route choice is testable on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillfen/web/http.hpp"

namespace quillfen::http {

struct Segment {
  enum class Kind { literal, param, rest };
  Kind kind;
  std::string text;  // the literal, or the parameter's name
};

struct Entry {
  Method method;
  Handler handler;
  Body body;
  bool writes;
};

struct Route {
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<Entry> entries;
  Handler any;
  Gate gate;
  SocketHandler socket;
  std::chrono::milliseconds idle = socket_idle;
};

struct Router::Impl {
  std::string api_prefix;
  std::vector<Route> routes;
  Handler fallback;

  // The route of that pattern, made when there is none yet.
  Route& route_for(std::string_view pattern);
  // The best route for a path, with its parameters still percent-encoded: static segments
  // rank above parameters, parameters above a rest, segment by segment from the left.
  const Route* find(std::string_view path, std::vector<std::pair<std::string, std::string_view>>& params) const;
};

// What a request leads to once its route is known.
struct Dispatch {
  const Route* route = nullptr;       // the route of the path, if any
  const Handler* handler = nullptr;   // a handler to call
  bool socket = false;                // the route's websocket
  std::optional<Response> answer;     // an answer of the frame itself
  Body body = Body::raw;
  bool writes = false;                // the write rule holds
};

// The table of a router.
const Router::Impl& routes_of(const Router& router);

// Chooses the route of `req` (its path and method) and fills in its path parameters, decoded.
Dispatch dispatch(const Router::Impl& router, Request& req);

}  // namespace quillfen::http
