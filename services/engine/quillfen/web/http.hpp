// The HTTP service as the routes see it: requests and responses, a router with path parameters
// and per-method coroutine handlers, the API's own error answers, websocket routes, and the
// server on an Asio thread pool. Handlers only need boost::asio::awaitable. The frame's own
// sources: message.cpp (requests, responses, the error mapping, JSON bodies and queries),
// address.cpp, router.cpp (route choice) and connections.cpp (who makes room at the limit),
// none of them with sockets; websocket.cpp, the only one with Beast's websocket; and
// server.cpp, the runtime and the connection loop over Beast's HTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "quillfen/base/error.hpp"
#include "quillfen/web/address.hpp"

namespace quillfen::http {

// Request bodies above this many bytes are refused (413; 422 on multipart routes).
inline constexpr std::size_t body_limit = 2 * 1024 * 1024;
// Request header block limit (431 above it).
inline constexpr std::size_t header_limit = 16 * 1024;
// Deepest nesting of arrays and objects a JSON body may have.
inline constexpr std::size_t json_depth_limit = 128;
// Largest websocket message taken from a client; a bigger one ends the connection.
inline constexpr std::size_t socket_message_limit = 1024 * 1024;
// A websocket from which nothing at all arrives for this long (pings go out at half of it)
// is dropped.
inline constexpr std::chrono::milliseconds socket_idle{60000};
// Messages queued for a websocket client that does not read; beyond either the socket is
// given up.
inline constexpr std::size_t socket_outbox_messages = 4096;
inline constexpr std::size_t socket_outbox_bytes = 8 * 1024 * 1024;

// How long the server waits on a client, and how many it serves at once.
struct Limits {
  // From the moment the server waits for a request (a new connection, or a kept-alive one
  // after its last answer) until the request's whole head has arrived; then the connection is
  // closed without an answer.
  std::chrono::milliseconds head{10000};
  // For each read of a request's body: a client that sends none of it for this long is dropped
  // without an answer.
  std::chrono::milliseconds body{5000};
  // For each write of an answer (and the 100 Continue, and a websocket's opening and closing
  // handshakes): a client that takes in nothing for this long is dropped.
  std::chrono::milliseconds write{5000};
  // Connections open at once, narrations included. At the limit the connection that waits on
  // its client and has moved nothing for longest is closed to make room for a new one, whatever
  // it waits for: a request head, the rest of a body, its answer to be taken in, or the answer to
  // a websocket's close. Only when every connection has a handler at work or is a narration in
  // use is the new one answered 503 and closed.
  std::size_t connections = 256;
  // Websocket connections (narrations) in use at once, among the connections: one more upgrade
  // is answered 503. A websocket whose server side began to close no longer counts.
  std::size_t narrations = 32;
  // Bytes of request bodies held at once, from the first byte read until the handler is done:
  // a body beyond it is not read (nor its 100 Continue sent) until enough is given back, so its
  // client waits. Bodies up to `small_body` bytes are not counted and never wait.
  std::size_t bodies = 64 * 1024 * 1024;
  std::size_t small_body = 64 * 1024;
  // Requests served at once that arrived before their connection's previous answer went out
  // (pipelined); the others wait their turn, unread bodies aside. A request sent after its
  // connection's last answer never waits for one.
  std::size_t pipelined = 2;
};

// The sentences of the frame's own answers.
namespace says {
inline constexpr std::string_view not_found = "That does not exist.";
inline constexpr std::string_view wrong_method = "That cannot be done here.";
inline constexpr std::string_view unprocessable =
    "The request was missing something or had the wrong shape.";
inline constexpr std::string_view internal = "Something went wrong in the engine.";
inline constexpr std::string_view stale =
    "Something on this page changed since, so that can't be undone now.";
inline constexpr std::string_view disk_full = "The disk is full, so nothing more can be saved. Free some space and try again.";
inline constexpr std::string_view foreign_origin =
    "Requests from other sites may not change anything here.";
inline constexpr std::string_view foreign_host = "This engine does not answer to that address.";
inline constexpr std::string_view too_many_connections =
    "The engine has too many connections open; try again in a moment.";
inline constexpr std::string_view too_many_narrations =
    "The engine has too many narrations open; try again in a moment.";
inline constexpr std::string_view busy = "The engine is busy; try again in a moment.";
}  // namespace says

enum class Method { get, head, post, put, patch, delete_, options, other };
std::string_view method_name(Method method);

struct Field {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::get;
  std::string target;  // as sent: path and query, percent-encoded
  std::string path;    // the path part of the target, still percent-encoded
  std::string query;   // the text after '?', empty when there is none
  std::vector<Field> headers;
  std::string body;
  std::vector<std::pair<std::string, std::string>> params;  // the route's path parameters, decoded
  // The address and port the client reached: this server's side of the connection (on a
  // wildcard listener, the interface the client came in on).
  Address local;

  // The first header of that name (letter case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // A path parameter by name; empty when the route has none of that name.
  std::string_view param(std::string_view name) const;
};

// Part of an open file sent as a response body; the descriptor is closed with it.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

struct Response {
  unsigned status = 200;
  std::vector<Field> headers;
  std::string body;
  std::shared_ptr<const FileBody> file;  // when set, the body is this file range

  // Sets a header, replacing one of the same name.
  Response& set(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
  std::uint64_t length() const { return file ? file->length() : body.size(); }
};

// Compact JSON with the content type application/json.
Response json_response(unsigned status, std::string json_text);
Response json_response(unsigned status, const nlohmann::json& value);
Response json_response(unsigned status, const nlohmann::ordered_json& value);
// {"error": sentence}
Response error_response(unsigned status, std::string_view sentence);
// A plain-text answer of the frame itself (rejections before a handler runs).
Response text_response(unsigned status, std::string_view text);

// The error answer of every handler, and the one place where error kinds become statuses:
// not found 404 (the missing item's own message), bad WAV 400, stale 409, a full disk 507
// (logged as a warning), a damaged stored file 500 with its own message (the store logged the
// file), models that did not load 503 with the load's error and a Retry-After of the wait until
// the next try, anything else 500 (logged as "a call failed"). A busy engine is 503 with a
// Retry-After of one second.
class ApiError {
 public:
  enum class Case { not_found, bad_request, conflict, unprocessable, disk_full, damaged, internal, busy, not_loaded };

  static ApiError not_found(std::string text) { return {Case::not_found, std::move(text)}; }
  static ApiError bad_request(std::string text) { return {Case::bad_request, std::move(text)}; }
  static ApiError conflict(std::string text) { return {Case::conflict, std::move(text)}; }
  static ApiError unprocessable() { return {Case::unprocessable, std::string(says::unprocessable)}; }
  static ApiError internal() { return {Case::internal, std::string(says::internal)}; }
  static ApiError disk_full() { return {Case::disk_full, std::string(says::disk_full)}; }
  static ApiError busy() { return {Case::busy, std::string(says::busy), std::chrono::seconds(1)}; }
  static ApiError from(const Error& error);

  Case which() const { return case_; }
  const std::string& text() const { return text_; }
  unsigned status() const;
  Response into_response() const;

 private:
  ApiError(Case c, std::string text, std::optional<std::chrono::seconds> retry_after = std::nullopt)
      : case_(c), text_(std::move(text)), retry_after_(retry_after) {}
  Case case_;
  std::string text_;
  std::optional<std::chrono::seconds> retry_after_;  // the Retry-After of the answer
};

// What a request body makes of a key given twice in one object.
enum class Repeated { refused, last_counts };

// A request body read as JSON: valid UTF-8, no key repeated in an object (unless the last one
// is to count), arrays and objects nested at most json_depth_limit deep, nothing after the
// value. Any failure is a parse error, which a handler answers with ApiError::unprocessable().
Result<nlohmann::json> read_json(std::string_view body, Repeated repeated = Repeated::refused);

// The key/value pairs of a query string (form encoding: '+' is a blank, percent escapes
// decoded, invalid UTF-8 replaced), in order, repeats kept.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

class WebSocket;

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
// Runs before a websocket upgrade; an answer refuses the upgrade with it.
using Gate = std::function<std::optional<Response>(const Request&)>;
// Runs once the connection is a websocket; the connection ends when it returns and no copy
// of the socket handle is left.
using SocketHandler = std::function<boost::asio::awaitable<void>(WebSocket, Request)>;

// How a route takes its body: raw bytes (over body_limit: 413), or multipart/form-data
// (a boundary is required, 400 without; over body_limit: 422).
enum class Body { raw, multipart };

// Whether a GET route only reads, or changes stored data or starts engine work. Routes of
// every other method change; the write rule holds for all that change (403 {"error":
// "Requests from other sites may not change anything here."}).
enum class Effect { reads, writes };

// Routes in registration order. A pattern is a path of segments; "{name}" takes one
// non-empty segment as a parameter, "{*name}" as the last segment takes the rest. Static
// segments win over parameters, parameters over a rest. A matching path whose route lacks
// the method answers 405 {"error": "That cannot be done here."}; a GET route also answers
// HEAD. Paths under the API prefix that no route serves answer the API's own 404; other
// paths go to the fallback (404 JSON unless one is set).
class Router {
 public:
  explicit Router(std::string api_prefix = "/api/");
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  Router& route(Method method, std::string_view pattern, Handler handler, Body body = Body::raw);
  Router& get(std::string_view pattern, Handler handler, Effect effect = Effect::reads);
  Router& post(std::string_view pattern, Handler handler, Body body = Body::raw) {
    return route(Method::post, pattern, std::move(handler), body);
  }
  Router& put(std::string_view pattern, Handler handler) {
    return route(Method::put, pattern, std::move(handler));
  }
  Router& patch(std::string_view pattern, Handler handler) {
    return route(Method::patch, pattern, std::move(handler));
  }
  Router& del(std::string_view pattern, Handler handler) {
    return route(Method::delete_, pattern, std::move(handler));
  }
  // Every method.
  Router& any(std::string_view pattern, Handler handler);
  // A GET route that must be a websocket upgrade (anything else: 400 from the frame).
  Router& socket(std::string_view pattern, Gate gate, SocketHandler handler,
                 std::chrono::milliseconds idle = socket_idle);
  Router& fallback(Handler handler);

  // A registered route: its pattern and its methods in registration order. A websocket
  // route counts as GET; `every_method` marks one registered with any().
  struct Listed {
    std::string pattern;
    std::vector<Method> methods;
    bool socket = false;
    bool every_method = false;
  };
  // The routes in registration order.
  std::vector<Listed> listing() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class Server;
  friend const Impl& routes_of(const Router& router);
};

// A websocket connection: a shared handle, so a receiving task and a sending task can each
// hold one. Every call must run on executor() (the connection's strand): tasks that use the
// socket are spawned there (co_spawn(ws.executor(), ...)).
class WebSocket {
 public:
  struct Message {
    enum class Kind { text, binary, closed, failed };
    Kind kind;
    std::string data;  // the payload; for failed, what went wrong
  };

  // The next text or binary message; pings are answered by the socket itself. After
  // closed or failed the connection is over.
  boost::asio::awaitable<Message> receive();
  // Queues a text message and writes the queue unless another send is already writing it.
  // False once the connection is gone (a failed write, a closed peer, a client that stopped
  // reading); later sends are dropped.
  boost::asio::awaitable<bool> send_text(std::string text);
  // A normal close once the queued messages are written.
  boost::asio::awaitable<void> close();
  // Drops the connection at once: pending reads and writes fail.
  void abort();
  bool gone() const;
  boost::asio::any_io_executor executor() const;

  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The asynchronous runtime: one io_context run by a pool of threads.
class Runtime {
 public:
  // threads 0: one per hardware thread.
  static Result<std::unique_ptr<Runtime>> start(unsigned threads = 0);
  ~Runtime();  // stops and joins

  boost::asio::any_io_executor executor() const;
  // Runs a task detached; an exception escaping it is logged.
  void spawn(std::function<boost::asio::awaitable<void>()> task);
  // Blocks until the runtime is stopped.
  void wait();
  void stop();

  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Server;
};

// A bound listener serving a router.
class Server {
 public:
  // Binds; a failure reads "listening on <address>: <system message>".
  static Result<std::unique_ptr<Server>> listen(Runtime& runtime, const Address& address,
                                                Router router, Limits limits = {});
  ~Server();
  // The address actually bound (with port 0, the port the system chose).
  const Address& local() const;
  // Starts accepting connections on the runtime.
  void start();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillfen::http
