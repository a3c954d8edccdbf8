/*
 * Serves HTTP/1.1 and websockets on a pool of threads over one io_context. An accept loop gives
 * each connection its own strand and asks the connection table for a slot; a coroutine then reads
 * a request head, runs the host check, the routing and the write rule, reads the body, calls the
 * handler and writes the answer, round after round while the client keeps the connection alive. A
 * websocket route leaves that loop for good and hands the stream to its handler, whose sends go
 * through a bounded outbox. Routes are added before the server listens, because listening takes
 * the router over and shares it between the threads as const, without a lock. Errors become
 * responses through one mapping that logs the unexpected ones and tells the client a general
 * sentence.
 */
#include "quillfen/web/http.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "quillfen/base/json.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/base/unicode.hpp"
#include "quillfen/web/access.hpp"

namespace quillfen::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using strings::lower_ascii;
using strings::iequals;
using strings::hex_value;

// Makes an awaited operation return its error code in a tuple instead of throwing, so that a
// client hanging up is an ordinary branch in the coroutines below and not an exception.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Percent-decoding that keeps a '%' not followed by two hex digits as it is.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must be present: in "%2Fa%4" the first escape becomes "/", while the last "%"
    // has one character after it and is copied as it stands, giving "/a%4".
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // The blank is made from a literal '+' only. An escaped "%2B" was handled above and stays a
    // plus sign.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Valid text comes back unchanged; anything else goes through a decode and a fresh encode, so that
// what clients send or errors carry can be put into JSON.
std::string lossy_utf8(std::string s) {
  if (unicode::valid_utf8(s)) return s;
  return unicode::encode(unicode::decode(s));
}

std::shared_ptr<spdlog::logger> http_log() {
  static auto logger = log::get("quillfen::http");
  return logger;
}

// The detail goes to the log alone; the client gets the general sentence of the internal error.
Response internal_failure(std::string_view what) {
  log::get("quillfen::app")->error("a call failed error={}", what);
  return ApiError::internal().into_response();
}

}  // namespace

// ---- requests and responses ------------------------------------------------------------

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
    case Method::options: return "OPTIONS";
    case Method::other: break;
  }
  return "OTHER";
}

// Names compare without regard to case, and the first match counts when a header is repeated. The
// view points into this request's headers, so it must not be used after the request is moved or
// changed.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& f : headers)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

// An unknown name gives an empty view. A matched parameter is not empty, since the router refuses
// empty segments for parameters, so empty here means that the route has no such name.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

// The body owns its descriptor, which therefore stays open while a response is still being written
// from it. A negative value means there is nothing to close.
FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

// Replaces the value of a header that is already there, whatever the case of its name, and appends
// otherwise. Setting "content-type" after "Content-Type" thus leaves one header, spelled as it was
// first.
Response& Response::set(std::string_view name, std::string value) {
  for (auto& f : headers)
    if (iequals(f.name, name)) {
      f.value = std::move(value);
      return *this;
    }
  headers.push_back({std::string(name), std::move(value)});
  return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& f : headers)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

Response json_response(unsigned status, std::string json_text) {
  Response r;
  r.status = status;
  r.set("Content-Type", "application/json");
  r.body = std::move(json_text);
  return r;
}

namespace {

// A value that cannot be written (a float that is not finite, text that is not UTF-8) is a
// fault of the handler that built it.
template <class J>
Response written(unsigned status, const J& value) {
  // A value that cannot be written turns the answer into a 500, whatever status the handler asked
  // for.
  auto text = json::compact(value);
  if (!text) return internal_failure(text.error().chain().front());
  return json_response(status, std::move(*text));
}

}  // namespace

Response json_response(unsigned status, const nlohmann::json& value) { return written(status, value); }

Response json_response(unsigned status, const nlohmann::ordered_json& value) {
  return written(status, value);
}

Response error_response(unsigned status, std::string_view sentence) {
  nlohmann::json body = nlohmann::json::object();
  // The cleaning matters beyond looks: a failed write in json_response answers through
  // internal_failure, which comes back here. As the sentence is made valid first, that path ends
  // instead of calling itself again.
  body["error"] = lossy_utf8(std::string(sentence));
  return json_response(status, body);
}

Response text_response(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

// ---- the error mapping -----------------------------------------------------------------

ApiError ApiError::from(const Error& error) {
  if (error.is(ErrorKind::not_found)) return not_found(error.cause());
  if (error.is(ErrorKind::bad_wav)) return bad_request(error.cause());
  if (error.is(ErrorKind::stale)) return conflict(std::string(says::stale));
  if (error.is(ErrorKind::disk_full)) {
    log::get("quillfen::app")->warn("the disk is full error={}", error.message());
    return disk_full();
  }
  if (error.is(ErrorKind::damaged)) return ApiError(Case::damaged, error.cause());
  if (error.is(ErrorKind::not_loaded)) {
    // The load's failure was logged when it happened.
    std::string text = "The models did not load: " + error.cause();
    // The cause is free text, so the full stop is added only where it is missing: "no weights"
    // ends up as "The models did not load: no weights."
    if (!text.ends_with('.')) text += '.';
    return ApiError(Case::not_loaded, std::move(text), error.retry_after());
  }
  log::get("quillfen::app")->error("a call failed error={}", error.message());
  return internal();
}

unsigned ApiError::status() const {
  switch (case_) {
    case Case::not_found: return 404;
    case Case::bad_request: return 400;
    case Case::conflict: return 409;
    case Case::unprocessable: return 422;
    case Case::disk_full: return 507;
    case Case::damaged: return 500;
    case Case::internal: return 500;
    case Case::busy: return 503;
    case Case::not_loaded: return 503;
  }
  // Reached only by a value outside the enumeration; the switch has no default, so that a compiler
  // can warn when a new case lacks its status.
  return 500;
}

// Retry-After is sent only when the error carries a delay.
Response ApiError::into_response() const {
  Response r = error_response(status(), text_);
  if (retry_after_) r.set("Retry-After", std::to_string(retry_after_->count()));
  return r;
}

// ---- JSON bodies -----------------------------------------------------------------------

Result<nlohmann::json> read_json(std::string_view body, Repeated repeated) {
  // The depth limit bounds how far a small body of nested brackets can drive the parser. A
  // repeated key is an error unless the caller chose that the last one counts.
  json::Limits limits;
  limits.max_depth = json_depth_limit;
  return json::parse_nlohmann(
      body, repeated == Repeated::last_counts ? json::Duplicates::last_wins : json::Duplicates::reject, limits);
}

// Splits before decoding, so an escaped "&" or "=" stays part of its key or value. "a=1&&b&c=%2B+"
// gives a="1", b="" and c="+ ": the empty piece is dropped, and a key without "=" has an empty
// value. Order and repeated keys are kept, which lets callers notice duplicates.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The query shrinks by one piece a round, before the piece is looked at, so that the skip of
    // an empty piece still moves on.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(lossy_utf8(percent_decode(key, true)), lossy_utf8(percent_decode(value, true)));
  }
  return out;
}

// ---- addresses -------------------------------------------------------------------------

std::string Address::host_text() const {
  // Sized for the longest IPv6 text, which leaves room for IPv4 as well.
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    // The brackets keep the colons of an IPv6 address apart from the one before the port, as in
    // "[::1]:8080", and they are the form parse_address takes back.
    std::string out = "[";
    out += buf;
    out += ']';
    return out;
  }
  ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string Address::text() const { return host_text() + ":" + std::to_string(port); }

bool Address::loopback() const {
  if (!v6) return bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  if (bytes == one) return true;
  // IPv4-mapped loopback, ::ffff:127.x.y.z
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff && bytes[12] == 127;
}

// Takes numeric addresses only; a name such as "localhost" is refused, not looked up. IPv6 must
// come in brackets: "[::1]" is accepted, while a bare "::1" falls through to the IPv4 parser and
// fails.
Result<Address> parse_address(std::string_view host, std::uint16_t port) {
  std::string text = std::string(host) + ":" + std::to_string(port);
  auto bad = [] { return fail(ErrorKind::argument, "invalid socket address syntax"); };
  size_t colon = text.rfind(':');
  std::string head = text.substr(0, colon);
  std::string_view digits = std::string_view(text).substr(colon + 1);
  Address a;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), a.port);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return bad();
  if (head.size() >= 2 && head.front() == '[' && head.back() == ']') {
    std::string inner = head.substr(1, head.size() - 2);
    if (::inet_pton(AF_INET6, inner.c_str(), a.bytes.data()) != 1) return bad();
    a.v6 = true;
    return a;
  }
  if (::inet_pton(AF_INET, head.c_str(), a.bytes.data()) != 1) return bad();
  return a;
}

// ---- the router ------------------------------------------------------------------------

namespace {

// One piece of a pattern between slashes: a literal matches itself, a param one non-empty piece,
// and a rest everything that is left.
struct Segment {
  enum class Kind { literal, param, rest };
  Kind kind;
  std::string text;  // the literal, or the parameter's name
};

// Empty pieces are kept: "/a/b/" gives "a", "b" and "", so a trailing slash makes a different
// path, and "/" gives one empty piece. The views point into the given path, and the rest match in
// find depends on their lying side by side in it.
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

// One method of a route. `writes` decides whether the origin rule for writes is applied before the
// handler may run.
struct Entry {
  Method method;
  Handler handler;
  Body body;
  bool writes;
};

// Everything registered under one pattern. Method entries, a catch-all and a socket may live side
// by side; dispatch looks at the socket first, then the entries, then the catch-all.
struct Route {
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<Entry> entries;
  Handler any;
  Gate gate;
  SocketHandler socket;
  std::chrono::milliseconds idle = socket_idle;
};

}  // namespace

struct Router::Impl {
  std::string api_prefix;
  std::vector<Route> routes;
  Handler fallback;

  // Finds the route with exactly this pattern text or makes it, so that several calls can add
  // methods to one route. The reference points into the vector and holds only until the next route
  // is added. Two patterns that differ just in a parameter's name are separate routes.
  Route& route_for(std::string_view pattern) {
    for (auto& r : routes)
      if (r.pattern == pattern) return r;
    Route r;
    r.pattern = std::string(pattern);
    auto parts = split_path(pattern);
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string_view p = parts[i];
      if (p.starts_with("{*") && p.ends_with('}')) {
        // Matching swallows the whole remaining path at a rest segment, so a segment after it
        // could never be reached; the mistake shows at registration rather than as a route that
        // does not answer.
        if (i + 1 != parts.size()) throw std::invalid_argument("a rest segment must come last");
        // Three characters are not part of the name, the "{*" and the "}": "{*path}" has seven,
        // and the four from index 2 on are "path".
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

  // The best route for a path, with its raw parameters.
  const Route* find(std::string_view path,
                    std::vector<std::pair<std::string, std::string_view>>& params) const {
    auto parts = split_path(path);
    const Route* best = nullptr;
    // One number per matched segment, compared from the left: 3 for a literal, 2 for a param, 1
    // for a rest. For "/a/7", the pattern "/a/{id}" scores (3,2) and beats "/{*path}" with (1).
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
          // The pieces are views into one string, so the span from this piece's start to the last
          // one's end brings back the slashes between them without a copy.
          const char* to = parts.back().data() + parts.back().size();
          std::string_view rest(from, static_cast<size_t>(to - from));
          // A rest needs at least one character: "/files/{*name}" does not match "/files/".
          if (rest.empty()) ok = false;
          got.emplace_back(seg.text, rest);
          rank.push_back(1);
          // Marks the whole path as used, which the check after the loop asks for.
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
      // A path longer than the pattern fails here, a shorter one already failed inside the loop.
      if (!ok || i != parts.size()) continue;
      // A strict comparison, so between equal ranks the route registered first stays.
      if (!best || rank > best_rank) {
        best = &r;
        best_rank = std::move(rank);
        best_params = std::move(got);
      }
    }
    params = std::move(best_params);
    return best;
  }
};

Router::Router(std::string api_prefix) : impl_(std::make_unique<Impl>()) {
  impl_->api_prefix = std::move(api_prefix);
}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(Method method, std::string_view pattern, Handler handler, Body body) {
  auto& r = impl_->route_for(pattern);
  // Methods other than GET and HEAD count as writes; a GET that changes something has to be
  // registered through get() with its effect.
  r.entries.push_back({method, std::move(handler), body, method != Method::get && method != Method::head});
  return *this;
}

Router& Router::get(std::string_view pattern, Handler handler, Effect effect) {
  auto& r = impl_->route_for(pattern);
  r.entries.push_back({Method::get, std::move(handler), Body::raw, effect == Effect::writes});
  return *this;
}

Router& Router::any(std::string_view pattern, Handler handler) {
  // Setting the catch-all again replaces the earlier one, whereas method entries add up and the
  // first entry of a method is the one dispatch finds.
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

std::vector<Router::Listed> Router::listing() const {
  std::vector<Listed> out;
  for (const Route& r : impl_->routes) {
    Listed item{r.pattern, {}, static_cast<bool>(r.socket), static_cast<bool>(r.any)};
    for (const Entry& e : r.entries) item.methods.push_back(e.method);
    // A websocket handshake is a GET request, so the listing shows the method a client would use.
    if (r.socket) item.methods.push_back(Method::get);
    out.push_back(std::move(item));
  }
  return out;
}

// ---- websockets ------------------------------------------------------------------------

struct WebSocket::Impl {
  explicit Impl(beast::tcp_stream&& stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> outbox;
  // Bytes waiting in the queue; the message being written has already been taken off.
  size_t outbox_bytes = 0;
  // True while a drain runs. It ensures that one write is in flight at a time, as the stream
  // requires.
  bool writing = false;
  // The connection is of no more use: the peer closed it, an operation failed, or this side gave
  // it up.
  bool gone = false;
  // No more messages are taken, but those queued before still go out.
  bool close_wanted = false;
  bool closed = false;
};

namespace {

// Writes the queue until it is empty, then closes if that was asked for. The shared pointer taken
// by value keeps the state alive across the waits, even if the handle goes away meanwhile.
asio::awaitable<void> drain(std::shared_ptr<WebSocket::Impl> s) {
  s->writing = true;
  while (!s->outbox.empty() && !s->gone) {
    // Moved out of the queue first, since the write needs the bytes to stay put while it is
    // suspended, and send_text may clear the queue in that time.
    std::string message = std::move(s->outbox.front());
    s->outbox.pop_front();
    s->outbox_bytes -= message.size();
    s->ws.text(true);
    auto [ec, n] = co_await s->ws.async_write(asio::buffer(message), tuple_awaitable);
    if (ec) s->gone = true;
  }
  // Leftovers exist only after a failure, and they can no longer be sent.
  s->outbox.clear();
  s->outbox_bytes = 0;
  if (s->close_wanted && !s->closed && !s->gone) {
    // Set before the wait, so that a second close() during the closing handshake returns at once
    // instead of starting another.
    s->closed = true;
    co_await s->ws.async_close(websocket::close_code::normal, tuple_awaitable);
    s->gone = true;
  }
  s->writing = false;
}

}  // namespace

// Waits for one whole message. An orderly close and a failure are told apart in the result, yet
// both mark the socket as gone, so later sends answer false.
asio::awaitable<WebSocket::Message> WebSocket::receive() {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await impl_->ws.async_read(buffer, tuple_awaitable);
  if (ec == websocket::error::closed) {
    impl_->gone = true;
    co_return Message{Message::Kind::closed, {}};
  }
  if (ec) {
    impl_->gone = true;
    co_return Message{Message::Kind::failed, ec.message()};
  }
  co_return Message{impl_->ws.got_text() ? Message::Kind::text : Message::Kind::binary,
                    beast::buffers_to_string(buffer.data())};
}

// Queues a message, and becomes the writer if there is none. With a writer already running, true
// means no more than that the message was queued; otherwise the call returns once the queue has
// been written, including what others added meanwhile.
asio::awaitable<bool> WebSocket::send_text(std::string text) {
  auto& s = *impl_;
  if (s.gone || s.close_wanted) co_return false;
  if (s.outbox.size() >= socket_outbox_messages ||
      s.outbox_bytes + text.size() > socket_outbox_bytes) {
    // The client stopped reading: give the connection up.
    s.gone = true;
    s.outbox.clear();
    s.outbox_bytes = 0;
    // Closing the stream underneath makes a write or read that is still waiting fail, so the
    // writer and the receiver end too instead of hanging on a client that does not read.
    beast::get_lowest_layer(s.ws).close();
    co_return false;
  }
  s.outbox_bytes += text.size();
  s.outbox.push_back(std::move(text));
  if (s.writing) co_return true;
  co_await drain(impl_);
  co_return !s.gone;
}

asio::awaitable<void> WebSocket::close() {
  auto& s = *impl_;
  if (s.gone || s.closed) co_return;
  s.close_wanted = true;
  if (s.writing) co_return;  // the running writer closes after the queue
  co_await drain(impl_);
}

// Ends the connection without a closing handshake and without sending the queue. It does not wait,
// so it can be called outside a coroutine, but on the strand like the rest; pending reads and
// writes end with an error.
void WebSocket::abort() {
  impl_->gone = true;
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

bool WebSocket::gone() const { return impl_->gone; }

asio::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

// Registers the narration socket. The gate runs before the upgrade, while a refusal can still be a
// plain HTTP answer; the handler runs after it and may count on there being at most one page.
void mount_stream(Router& router, Narration narration, std::chrono::milliseconds idle) {
  router.socket(
      "/api/stream",
      [](const Request& req) -> std::optional<Response> {
        int pages = 0;
        for (const auto& [k, v] : query_pairs(req.query))
          if (k == "page") ++pages;
        if (pages > 1) return text_response(400, "The query names page more than once.");
        if (!request_origin_allowed(req)) return error_response(403, says::stream_refused);
        return std::nullopt;
      },
      [narration = std::move(narration)](WebSocket ws, Request req) -> asio::awaitable<void> {
        // Stays empty when the query names no page; what that means is left to the narration.
        std::string page;
        for (auto& [k, v] : query_pairs(req.query))
          if (k == "page") page = std::move(v);
        co_await narration(std::move(ws), std::move(page));
      },
      idle);
}

// ---- the runtime -----------------------------------------------------------------------

struct Runtime::Impl {
  asio::io_context io;
  // Keeps run() from returning while there is nothing to do, so that the threads outlast quiet
  // moments until stop().
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  // Lets several callers wait at once: joining one thread from two places is not allowed.
  std::mutex join_mutex;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Runtime>> Runtime::start(unsigned threads) {
  // The system may report zero processors when it does not know, hence the floor of one thread.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<Impl>();
  try {
    for (unsigned i = 0; i < threads; ++i)
      impl->threads.emplace_back([io = &impl->io] { io->run(); });
  } catch (const std::system_error& e) {
    // The threads started so far are inside run() and must be let out and joined, because
    // destroying a std::thread that can still be joined ends the program.
    impl->io.stop();
    for (auto& t : impl->threads) t.join();
    return fail(ErrorKind::io, "{}", e.code().message());
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::~Runtime() {
  // The order matters: joining first would wait for threads that the work guard still holds.
  stop();
  wait();
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

void Runtime::spawn(std::function<asio::awaitable<void>()> task) {
  // Starts the task on the pool and returns at once. An exception that leaves the task is logged
  // by the completion handler; let out of there, it would escape through run() and end the
  // program.
  asio::co_spawn(impl_->io, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      http_log()->error("a task failed error={}", ex.what());
    } catch (...) {
      http_log()->error("a task failed");
    }
  });
}

// Blocks until the threads have finished, which takes a stop() from somewhere else. It must not be
// called on one of the runtime's own threads, since a thread cannot join itself.
void Runtime::wait() {
  std::lock_guard lock(impl_->join_mutex);
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

// Makes run() return soon without finishing what is queued: suspended coroutines are not resumed.
// Calling it twice does no harm, so the destructor may follow an earlier stop.
void Runtime::stop() {
  impl_->work.reset();
  impl_->io.stop();
}

// ---- the server ------------------------------------------------------------------------

namespace {

// The connections being served and what each is doing. At the limit, the one that has waited
// longest for a request head makes room for a new one; one reading or answering a request, or
// carrying a narration, is never closed for another.
class Connections {
 public:
  enum class Doing { waiting, request, narration };
  // One connection's entry. The fields up to `evicted` are read and changed under the table's
  // lock; the stream pointer belongs to the strand instead, which is why closing is posted there.
  struct Slot {
    // A fresh slot counts as waiting, so a connection can lose its place even before its coroutine
    // has run; the first call to waiting() then reports it.
    Doing doing = Doing::waiting;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool evicted = false;
    asio::any_io_executor executor;       // the connection's strand
    beast::tcp_stream* stream = nullptr;  // while the connection serves HTTP; used on its strand only
    // The slot's own place in the list, so that leave() can remove it without a search.
    std::list<std::shared_ptr<Slot>>::iterator at;
  };
  using Handle = std::shared_ptr<Slot>;

  explicit Connections(Limits limits) : limits_(limits) {}

  // A slot for a new connection on `executor`, or none when every connection is busy. To make
  // room, the connection that has waited longest for a request is closed.
  std::optional<Handle> admit(asio::any_io_executor executor) {
    Handle evicted;
    Handle slot;
    {
      std::lock_guard lock(mutex_);
      // Evicted slots stay in the list until their coroutines end, but no longer count as live.
      // With a limit of 2 and two idle connections, a third evicts one: live goes 2, 1, 2, while
      // the list holds three slots for a moment.
      if (live_ >= limits_.connections) {
        // Slots already evicted are passed over; otherwise two quick newcomers could both claim
        // the room of the same idle connection.
        for (const Handle& s : slots_)
          if (s->doing == Doing::waiting && !s->evicted && (!evicted || s->since < evicted->since)) evicted = s;
        // One warning for a whole spell at the limit; leave() rearms it once the live count drops
        // below.
        if (!warned_) {
          warned_ = true;
          http_log()->warn("the connection limit is reached limit={} (idle connections make room; new ones are "
                           "refused while every connection is busy)",
                           limits_.connections);
        }
        if (!evicted) return std::nullopt;
        evicted->evicted = true;
        --live_;
      }
      slot = std::make_shared<Slot>();
      slot->executor = std::move(executor);
      slots_.push_front(slot);
      slot->at = slots_.begin();
      ++live_;
    }
    if (evicted) {
      asio::post(evicted->executor, [evicted] {
        boost::system::error_code ignored;
        // The pointer is null if the connection ended before this ran. The captured handle keeps
        // the slot itself alive until then.
        if (evicted->stream) evicted->stream->socket().close(ignored);
      });
    }
    return slot;
  }

  // The connection waits for a request head from now on; false when it was closed to make room
  // before it began.
  bool waiting(const Handle& slot) {
    std::lock_guard lock(mutex_);
    slot->doing = Doing::waiting;
    slot->since = std::chrono::steady_clock::now();
    return !slot->evicted;
  }
  // The connection has a request head; false when it was closed to make room meanwhile.
  bool request(const Handle& slot) {
    std::lock_guard lock(mutex_);
    // An eviction that raced with the arriving head wins: its place has been given away, so the
    // request is not answered.
    if (slot->evicted) return false;
    slot->doing = Doing::request;
    return true;
  }
  // The connection becomes a narration; false while the narrations are at their limit.
  bool narration(const Handle& slot) {
    // Checks and takes a place in one step under the lock, so two handshakes cannot both get the
    // last one. The place is given back by leave(), not when the handler says it is done.
    std::lock_guard lock(mutex_);
    if (narrations_ >= limits_.narrations) return false;
    slot->doing = Doing::narration;
    ++narrations_;
    return true;
  }
  // Must be called once for each admitted slot. The live count is not lowered for an evicted slot,
  // since admit() did that when it gave the room away; doing it twice would let in more
  // connections than the limit.
  void leave(const Handle& slot) {
    std::lock_guard lock(mutex_);
    if (slot->doing == Doing::narration) --narrations_;
    if (!slot->evicted) --live_;
    slots_.erase(slot->at);
    if (live_ < limits_.connections) warned_ = false;
  }

 private:
  Limits limits_;
  std::mutex mutex_;
  std::list<Handle> slots_;
  std::size_t live_ = 0;  // slots not closed to make room
  std::size_t narrations_ = 0;
  bool warned_ = false;  // this spell at the limit was logged
};

}  // namespace

struct Server::Impl {
  Impl(asio::io_context& io, Limits limits) : io(io), acceptor(io), limits(limits), connections(limits) {}
  // A reference into the runtime, which therefore has to outlive the server.
  asio::io_context& io;
  tcp::acceptor acceptor;
  // Fixed before accepting starts and read by all connections at once, hence const.
  std::shared_ptr<const Router::Impl> router;
  Address local;
  Limits limits;
  Connections connections;
};

namespace {

Method method_of(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get: return Method::get;
    case bhttp::verb::head: return Method::head;
    case bhttp::verb::post: return Method::post;
    case bhttp::verb::put: return Method::put;
    case bhttp::verb::patch: return Method::patch;
    case bhttp::verb::delete_: return Method::delete_;
    case bhttp::verb::options: return Method::options;
    default: return Method::other;
  }
}

tcp::endpoint endpoint_of(const Address& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
    return {asio::ip::address_v6(b), a.port};
  }
  asio::ip::address_v4::bytes_type b;
  // An IPv4 address sits in the first four of the sixteen bytes.
  std::copy(a.bytes.begin(), a.bytes.begin() + 4, b.begin());
  return {asio::ip::address_v4(b), a.port};
}

Address address_of(const tcp::endpoint& e) {
  Address a;
  a.port = e.port();
  if (e.address().is_v6()) {
    a.v6 = true;
    auto b = e.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), a.bytes.begin());
  } else {
    auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.bytes.begin());
  }
  return a;
}

// The address and port a client reached, an IPv4 client of an IPv6 listener as IPv4; the
// listener's own should the system not say.
Address reached_address(const tcp::socket& socket, const Address& bound) {
  boost::system::error_code ec;
  tcp::endpoint e = socket.local_endpoint(ec);
  if (ec) return bound;
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
    e = tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port());
  return address_of(e);
}

// These statuses end with the header by the HTTP standard, so write_response sends neither a body
// nor a length for them.
bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Writes a response, each piece within `patience`; false when the connection failed or the
// client did not take it in time.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response r, unsigned version,
                                     bool keep_alive, bool head_only, std::chrono::milliseconds patience) {
  bool no_body = head_only || bodiless_status(r.status);
  // HEAD and bodiless answers come this way even when they have a file, so the file is not read
  // for them.
  if (!r.file || no_body) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
    for (auto& f : r.headers) res.insert(f.name, f.value);
    res.keep_alive(keep_alive);
    // The length is set for HEAD too, so the client learns what a GET would bring.
    if (!bodiless_status(r.status)) res.content_length(r.length());
    if (!no_body) res.body() = std::move(r.body);
    stream.expires_after(patience);
    auto [ec, n] = co_await bhttp::async_write(stream, res, tuple_awaitable);
    co_return !ec;
  }
  bhttp::response<bhttp::buffer_body> res{static_cast<bhttp::status>(r.status), version};
  for (auto& f : r.headers) res.insert(f.name, f.value);
  res.keep_alive(keep_alive);
  res.content_length(r.file->length());
  // No data yet but more to come: this state lets the header go out alone, before the first piece
  // is read from the file.
  res.body().data = nullptr;
  res.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  {
    stream.expires_after(patience);
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, tuple_awaitable);
    if (ec) co_return false;
  }
  std::vector<char> chunk(64 * 1024);
  std::uint64_t offset = r.file->offset(), remaining = r.file->length();
  // Sends the file in pieces of at most 64 KiB, with a new deadline for each. A file of 1 MiB
  // makes 16 pieces; a slow client may take long over the whole, but must take each piece within
  // the patience.
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
    // Reads at an explicit offset, so the descriptor's own position plays no part and a range can
    // start anywhere in the file.
    ssize_t got = ::pread(r.file->fd(), chunk.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) co_return false;  // the file shrank: the promised length cannot be kept
    offset += static_cast<std::uint64_t>(got);
    remaining -= static_cast<std::uint64_t>(got);
    res.body().data = chunk.data();
    res.body().size = static_cast<size_t>(got);
    res.body().more = remaining > 0;
    stream.expires_after(patience);
    auto [ec, n] = co_await bhttp::async_write(stream, sr, tuple_awaitable);
    // The serializer reports need_buffer when it has used up a piece and expects another, which is
    // the normal end of a round and not a failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  // A file part of length zero skips the loop, so the serializer still has to be told that nothing
  // follows.
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    stream.expires_after(patience);
    auto [ec, n] = co_await bhttp::async_write(stream, sr, tuple_awaitable);
    if (ec) co_return false;
  }
  co_return true;
}

Response wrong_method(const Route& route) {
  Response r = error_response(405, says::wrong_method);
  std::string allow;
  auto add = [&](std::string_view m) {
    // A substring test suffices here because no method name contains another.
    if (allow.find(m) != std::string::npos) return;
    if (!allow.empty()) allow += ", ";
    allow += m;
  };
  for (const auto& e : route.entries) {
    add(method_name(e.method));
    // HEAD is answered by the GET entry, so it is allowed along with it: GET and POST entries give
    // "GET, HEAD, POST".
    if (e.method == Method::get) add("HEAD");
  }
  if (route.socket) add("GET");
  r.set("Allow", allow);
  return r;
}

// What a request leads to once its route is known.
struct Dispatch {
  // Exactly one of handler, socket and answer is set when dispatch returns; serve_connection
  // relies on this when it calls the handler without a check.
  const Handler* handler = nullptr;   // a handler to call
  const Route* socket = nullptr;      // a websocket route
  std::optional<Response> answer;     // an answer of the frame itself
  Body body = Body::raw;
  bool writes = false;                // the write rule holds
};

Dispatch dispatch(const Router::Impl& router, Request& req) {
  Dispatch d;
  // The default for whatever has no entry of its own: the fallback, a catch-all and the frame's
  // own refusals. A POST from a foreign origin to an unknown path is therefore refused as foreign
  // and not as missing.
  d.writes = req.method != Method::get && req.method != Method::head;
  std::vector<std::pair<std::string, std::string_view>> raw;
  const Route* route = router.find(req.path, raw);
  if (!route) {
    if (req.path.starts_with(router.api_prefix) ||
        req.path + "/" == router.api_prefix) {
      d.answer = error_response(404, says::not_found);
    } else if (router.fallback) {
      d.handler = &router.fallback;
    } else {
      d.answer = error_response(404, says::not_found);
    }
    return d;
  }
  for (auto& [name, value] : raw) {
    // Decoded after the match, so an escaped slash, "%2F", does not split a segment but reaches
    // the handler as "/" inside the parameter. Handlers that build paths from it have to expect
    // that.
    std::string decoded = percent_decode(value, false);
    if (!unicode::valid_utf8(decoded)) {
      d.answer = text_response(400, "A path parameter is not valid UTF-8 text.");
      return d;
    }
    req.params.emplace_back(name, std::move(decoded));
  }
  if (route->socket && req.method == Method::get) {
    d.socket = route;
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
  if (req.method == Method::head && get) {
    // HEAD borrows the GET handler and its write rule; the body is left off later, when the
    // response is written.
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

Response limit_answer(Body body) {
  if (body == Body::multipart) return ApiError::unprocessable().into_response();
  return text_response(413, "The request body is larger than 2 MiB.");
}

bool valid_socket_key(std::string_view key) {
  // The key is 16 bytes in base64: 128 bits at 6 per character need 22 characters, and two "="
  // fill up to 24. Only the form is checked.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (char c : key.substr(0, 22))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  return true;
}

asio::awaitable<void> serve_socket(beast::tcp_stream stream, const Route& route, Request req,
                                   bhttp::request<bhttp::empty_body> head) {
  // From here on the websocket's own time limits hold, not those of HTTP requests.
  stream.expires_never();
  // The state is shared with the handler's WebSocket, and the connection lives until the last
  // holder lets go.
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream));
  impl->ws.read_message_max(socket_message_limit);
  // A client that never answers the closing handshake does not hold the connection forever,
  // and one that vanished without a word (no answer to pings) is dropped.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(30);
  limits.idle_timeout = route.idle;
  limits.keep_alive_pings = true;
  impl->ws.set_option(limits);
  // The request was already read by the HTTP loop, so its head is passed in rather than read from
  // the stream again.
  auto [ec] = co_await impl->ws.async_accept(head, tuple_awaitable);
  if (ec) co_return;
  try {
    // The route is a reference into the router, which the calling coroutine holds for as long as
    // this one runs.
    co_await route.socket(WebSocket(impl), std::move(req));
  } catch (const std::exception& e) {
    http_log()->error("a websocket handler failed error={}", e.what());
  }
}

// Ends a connection whose request was answered before its body was read: the sending side
// is shut, then what the client still sends is read and dropped for a while, so that closing
// with unread data does not reset the connection before the answer reaches the client.
asio::awaitable<void> linger(beast::tcp_stream& stream,
                             std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once before the loop, so the time covers all the reads together and a client that trickles
  // bytes cannot stretch it.
  stream.expires_after(patience);
  std::vector<char> scrap(64 * 1024);
  size_t total = 0;
  // Bounds the reading by amount too, for a client that sends fast.
  while (total < 4 * body_limit) {
    auto [e, n] = co_await stream.async_read_some(asio::buffer(scrap), tuple_awaitable);
    if (e) break;
    total += n;
  }
  stream.socket().close(ec);
}

// A request the parser refused, as opposed to a connection that ended or ran out of time.
bool unreadable(const boost::system::error_code& ec) {
  // Parser errors are recognised by their category; timeouts and resets belong to others. The two
  // excluded codes are in the same category but mean that the client went away, so nobody is left
  // to answer.
  return ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

Response unreadable_answer(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return text_response(431, "The request headers are too large.");
  return text_response(400, "The request could not be read.");
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Server::Impl> server,
                                       Connections::Handle slot) {
  // An own share of the router: routes and handlers stay alive while this connection runs, even if
  // the server object is gone.
  const std::shared_ptr<const Router::Impl> router = server->router;
  const Address& local = server->local;
  const Limits& limits = server->limits;
  const Address reached = reached_address(socket, local);
  beast::tcp_stream stream(std::move(socket));
  // Declared after the stream, so that the slot lets go of it before it goes.
  struct Leave {
    Server::Impl& server;
    const Connections::Handle& slot;
    ~Leave() {
      // Runs on the connection's strand like the posted close, so that one finds either a living
      // stream or null.
      slot->stream = nullptr;
      server.connections.leave(slot);
    }
  } leave{*server, slot};
  slot->stream = &stream;
  // Outlives the single request on purpose: a read may take in more than the head, and those bytes
  // are the start of the body or of the next request.
  beast::flat_buffer buffer;
  while (true) {
    bhttp::request_parser<bhttp::empty_body> head;
    head.header_limit(header_limit);
    head.body_limit(boost::none);  // the body's limit depends on the route; checked below
    {
      // Idle kept-alive connections and slow heads alike end when this runs out, or earlier when
      // a new connection needs the room.
      if (!server->connections.waiting(slot)) co_return;
      stream.expires_after(limits.head);
      // The wait for the next request and the reading of its head are one operation, so both share
      // the deadline set above.
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, head, tuple_awaitable);
      // Asked before the error is looked at, because an eviction shows up as a failed read and
      // needs no answer.
      if (!server->connections.request(slot)) co_return;
      if (ec) {
        // The parser gave up, so the request's own version is not known and the answer goes out as
        // HTTP/1.1. The connection ends afterwards, as the start of the next request can no longer
        // be found.
        if (unreadable(ec) &&
            co_await write_response(stream, unreadable_answer(ec), 11, false, false, limits.write))
          co_await linger(stream);
        co_return;
      }
    }
    const auto& h = head.get();
    const unsigned version = h.version();
    Request req;
    req.method = method_of(h.method());
    req.target = std::string(h.target());
    req.local = reached;
    for (const auto& f : h) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    const bool keep = h.keep_alive();
    const bool has_body = head.chunked() || (head.content_length() && *head.content_length() > 0);

    // Answers given before the body is read close the connection when a body is pending.
    auto answer_early = [&](Response r) -> asio::awaitable<bool> {
      // With a body unread, its bytes would be taken for the next request's head, so the
      // connection cannot go on. A refused POST with a body gets its answer and then linger; a
      // refused GET leaves a kept-alive connection open.
      bool go_on = keep && !has_body;
      bool ok = co_await write_response(stream, std::move(r), version, go_on,
                                        req.method == Method::head, limits.write);
      if (ok && !go_on && has_body) co_await linger(stream);
      co_return ok && go_on;
    };

    if (req.target.empty() || req.target.front() != '/') {
      co_await answer_early(text_response(400, "The request target must be a path."));
      co_return;
    }
    size_t qmark = req.target.find('?');
    req.path = req.target.substr(0, qmark);
    if (qmark != std::string::npos) req.query = req.target.substr(qmark + 1);

    // Comes before routing, so that a request under a wrong host learns nothing about which paths
    // exist.
    if (auto refusal = host_refusal(req)) {
      if (!co_await answer_early(std::move(*refusal))) co_return;
      continue;
    }
    Dispatch d = dispatch(*router, req);
    // Checked before the body is read, so a refused upload costs no more than its head.
    if (d.writes && !write_allowed(req)) {
      if (!co_await answer_early(error_response(403, says::foreign_origin))) co_return;
      continue;
    }

    if (d.socket) {
      if (!websocket::is_upgrade(h)) {
        if (!co_await answer_early(text_response(400, "This address takes a websocket upgrade.")))
          co_return;
        continue;
      }
      auto version_field = req.header("sec-websocket-version");
      if (!version_field || *version_field != "13") {
        Response r = text_response(426, "This address takes websocket version 13.");
        r.set("Sec-WebSocket-Version", "13");
        if (!co_await answer_early(std::move(r))) co_return;
        continue;
      }
      auto key = req.header("sec-websocket-key");
      if (!key || !valid_socket_key(*key)) {
        if (!co_await answer_early(text_response(400, "The websocket key is missing or malformed.")))
          co_return;
        continue;
      }
      if (d.socket->gate) {
        if (auto refusal = d.socket->gate(req)) {
          if (!co_await answer_early(std::move(*refusal))) co_return;
          continue;
        }
      }
      // The last check before the upgrade, so that a refused handshake does not use up a narration
      // place. From here the slot gives the place back when the connection ends.
      if (!server->connections.narration(slot)) {
        Response r = error_response(503, says::too_many_narrations);
        r.set("Retry-After", "1");
        if (!co_await answer_early(std::move(r))) co_return;
        continue;
      }
      // The stream is about to be moved into the websocket, so the slot must not point at it any
      // longer.
      slot->stream = nullptr;
      co_await serve_socket(std::move(stream), *d.socket, std::move(req), head.release());
      co_return;
    }

    if (d.handler && d.body == Body::multipart) {
      auto type = req.header("content-type");
      // A lowered copy serves the test alone; the handler still sees the header as sent, which
      // matters because a multipart boundary is case-sensitive.
      std::string t = type ? lower_ascii(*type) : std::string();
      if (!t.starts_with("multipart/form-data") || t.find("boundary=") == std::string::npos) {
        if (!co_await answer_early(text_response(400, "Expected a multipart/form-data body with a boundary.")))
          co_return;
        continue;
      }
    }

    if (has_body) {
      // A declared length over the limit is refused before the client is told to continue. A
      // chunked body declares none and is caught by the parser's limit below.
      if (head.content_length() && *head.content_length() > body_limit) {
        co_await answer_early(limit_answer(d.body));
        co_return;
      }
      if (auto expect = req.header("expect")) {
        if (!iequals(*expect, "100-continue")) {
          co_await answer_early(text_response(417, "Only 100-continue is expected here."));
          co_return;
        }
        if (version >= 11) {
          static constexpr std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
          stream.expires_after(limits.write);
          // A client that sent this expectation may hold its body back until it sees the line, so
          // it has to go out before the read. HTTP/1.0 does not know it and gets none.
          auto [ec, n] = co_await asio::async_write(stream, asio::buffer(go), tuple_awaitable);
          if (ec) co_return;
        }
      }
    }
    // Takes over the head already parsed, which leaves the earlier parser and `h` unusable;
    // version and keep-alive were copied for that reason.
    bhttp::request_parser<bhttp::string_body> full(std::move(head));
    full.body_limit(body_limit);
    // A request without a body is complete after its head, and reading on would wait for bytes
    // that do not come.
    if (!full.is_done()) {
      stream.expires_after(limits.body);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, full, tuple_awaitable);
      if (unreadable(ec)) {
        Response refusal = ec == bhttp::error::body_limit ? limit_answer(d.body) : unreadable_answer(ec);
        if (co_await write_response(stream, std::move(refusal), version, false, false, limits.write))
          co_await linger(stream);
        co_return;
      }
      if (ec) co_return;
    }
    req.body = std::move(full.get().body());
    // A handler may take its time (the engine); the client is not timed meanwhile.
    stream.expires_never();

    Response res;
    // The frame's own 404, 405 and 400 answers are given here, after the body, so they can keep
    // the connection open.
    if (d.answer) {
      res = std::move(*d.answer);
    } else {
      try {
        // Exceptions end here as a 500 and the connection goes on. The request is moved away,
        // which is why the method for the HEAD test below is taken from the parser.
        res = co_await (*d.handler)(std::move(req));
      } catch (const std::exception& e) {
        res = internal_failure(e.what());
      } catch (...) {
        res = internal_failure("unknown exception");
      }
    }
    bool ok = co_await write_response(stream, std::move(res), version, keep,
                                      full.get().method() == bhttp::verb::head, limits.write);
    if (!ok || !keep) co_return;
  }
}

// The answer to a connection beyond the limit, given without reading its request.
asio::awaitable<void> refuse(tcp::socket socket, Limits limits) {
  beast::tcp_stream stream(std::move(socket));
  Response r = error_response(503, says::too_many_connections);
  r.set("Retry-After", "1");
  if (co_await write_response(stream, std::move(r), 11, false, false, limits.write))
    co_await linger(stream, std::chrono::seconds(1));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self) {
  while (true) {
    // Each connection gets a strand of its own: its steps do not overlap although several threads
    // run the io_context, while different connections proceed in parallel.
    auto [ec, socket] =
        co_await self->acceptor.async_accept(asio::make_strand(self->io), tuple_awaitable);
    if (ec) {
      // The acceptor was closed, which is how the server's destructor ends this loop.
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
      // Out of descriptors and the like: let the situation ease before trying again.
      asio::steady_timer pause(self->io, std::chrono::milliseconds(50));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    // Taken before the socket is moved into a coroutine. It is the strand made above, and the slot
    // needs the same one so that an eviction runs in turn with the connection.
    auto executor = socket.get_executor();
    auto slot = self->connections.admit(executor);
    if (!slot) {
      asio::co_spawn(executor, refuse(tcp::socket(std::move(socket)), self->limits), asio::detached);
      continue;
    }
    asio::co_spawn(executor, serve_connection(tcp::socket(std::move(socket)), self, std::move(*slot)),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       http_log()->warn("a connection failed error={}", ex.what());
                     } catch (...) {
                     }
                   });
  }
}

}  // namespace

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the accepting but not the connections already open, which share the state and run on. The
// runtime must still exist here, since the closing is posted to it.
Server::~Server() {
  // The acceptor belongs to the runtime's threads; it is closed there.
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

// Binds at once, so an occupied port is reported to the caller. Clients can connect from then on,
// but wait in the system's queue until start() is called.
Result<std::unique_ptr<Server>> Server::listen(Runtime& runtime, const Address& address,
                                               Router router, Limits limits) {
  auto impl = std::make_shared<Impl>(runtime.impl_->io, limits);
  auto failed = [&](const boost::system::error_code& ec) {
    return fail(Error(ErrorKind::io, ec.message()).context(fmt::format("listening on {}", address.text())));
  };
  boost::system::error_code ec;
  tcp::endpoint endpoint = endpoint_of(address);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed(ec);
  // Has to come before the bind to have an effect; it lets a restarted server take its port again
  // while old connections are still fading out.
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed(ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return failed(ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec);
  // Asked back from the system because port 0 lets it choose one; local() then gives the real
  // number.
  impl->local = address_of(impl->acceptor.local_endpoint(ec));
  if (ec) return failed(ec);
  // The router gives up its routes here, so nothing can be added to it afterwards.
  impl->router = std::shared_ptr<const Router::Impl>(std::move(router.impl_));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const Address& Server::local() const { return impl_->local; }

void Server::start() {
  // The loop holds its own share of the state. It is to be started once; a second call would run
  // two loops on one acceptor.
  asio::co_spawn(impl_->io, accept_loop(impl_), asio::detached);
}

}  // namespace quillfen::http
