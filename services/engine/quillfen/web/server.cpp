#include "quillfen/web/http.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "quillfen/base/strings.hpp"
#include "quillfen/web/access.hpp"
#include "quillfen/web/connections.hpp"
#include "quillfen/web/frame.hpp"
#include "quillfen/web/router.hpp"
#include "quillfen/web/websocket.hpp"

namespace quillfen::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

// ---- the runtime -----------------------------------------------------------------------

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::mutex join_mutex;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Runtime>> Runtime::start(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<Impl>();
  try {
    for (unsigned i = 0; i < threads; ++i)
      impl->threads.emplace_back([io = &impl->io] { io->run(); });
  } catch (const std::system_error& e) {
    impl->io.stop();
    for (auto& t : impl->threads) t.join();
    return fail(ErrorKind::io, "{}", e.code().message());
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::~Runtime() {
  stop();
  wait();
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

void Runtime::spawn(std::function<asio::awaitable<void>()> task) {
  asio::co_spawn(impl_->io, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      frame_log()->error("a task failed error={}", ex.what());
    } catch (...) {
      frame_log()->error("a task failed");
    }
  });
}

void Runtime::wait() {
  std::lock_guard lock(impl_->join_mutex);
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

void Runtime::stop() {
  impl_->work.reset();
  impl_->io.stop();
}

// ---- the server ------------------------------------------------------------------------

namespace {

// Something of which connections hold at most `limit` at once: the bytes of request bodies, or
// turns at serving pipelined requests. A connection takes its share and waits, first come first
// served, while the rest is taken; the share is given back once its handler is done. With `trim`,
// once nothing is held any more after a large burst, the allocator's free memory goes back to the
// system.
class Budget {
 public:
  Budget(std::size_t limit, bool trim) : limit_(limit), trim_(trim) {}

  // A share given back when dropped.
  class Share {
   public:
    Share() = default;
    Share(Budget* owner, std::size_t n) : owner_(owner), n_(n) {}
    Share(Share&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), n_(o.n_) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::exchange(o.owner_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    ~Share() { reset(); }
    void reset() {
      if (owner_) std::exchange(owner_, nullptr)->give(n_);
    }

   private:
    Budget* owner_ = nullptr;
    std::size_t n_ = 0;
  };

  // Waits until n are free and takes them; none when `dropped` turns true meanwhile (the
  // connection was closed).
  asio::awaitable<std::optional<Share>> take(std::size_t n, std::function<bool()> dropped) {
    n = std::min(n, limit_);
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor, n);
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() && held_ + n <= limit_) {
        hold(n);
        co_return Share(this, n);
      }
      queue_.push_back(waiter);
    }
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (waiter->granted) co_return Share(this, n);
        if (dropped()) {
          std::erase(queue_, waiter);
          grant_locked();  // the next in line may fit now
          co_return std::nullopt;
        }
      }
      // Woken early when granted; the time-out only looks again for a closed connection.
      waiter->timer.expires_after(std::chrono::milliseconds(50));
      co_await waiter->timer.async_wait(tuple_awaitable);
    }
  }

 private:
  struct Waiter {
    Waiter(asio::any_io_executor ex, std::size_t n) : executor(ex), timer(ex), n(n) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
    std::size_t n;
    bool granted = false;
  };

  void hold(std::size_t n) {
    held_ += n;
    peak_ = std::max(peak_, held_);
  }

  void give(std::size_t n) {
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      held_ -= n;
      grant_locked();
      if (trim_ && held_ == 0 && peak_ >= trim_after) {
        peak_ = 0;
        trim = true;
      }
    }
    // The bodies' memory is free in the allocator but kept by it; it goes back to the system.
    if (trim) ::malloc_trim(0);
  }

  void grant_locked() {
    while (!queue_.empty() && held_ + queue_.front()->n <= limit_) {
      std::shared_ptr<Waiter> w = queue_.front();
      queue_.pop_front();
      hold(w->n);
      w->granted = true;
      asio::post(w->executor, [w] { w->timer.cancel(); });
    }
  }

  static constexpr std::size_t trim_after = 16 * 1024 * 1024;
  const std::size_t limit_;
  const bool trim_;
  std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;  // the most held since the last trim
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace

struct Server::Impl {
  Impl(asio::io_context& io, Limits limits)
      : io(io), strand(asio::make_strand(io)), acceptor(strand), limits(limits),
        connections(limits.connections, limits.narrations), bodies(limits.bodies, true),
        pipelined(limits.pipelined, false) {}
  asio::io_context& io;
  // The acceptor's: the accept loop and the close at the end never run at once.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<const Router::Impl> router;
  Address local;
  Limits limits;
  Connections connections;
  Budget bodies;
  // Requests that a connection sent before its last answer, served a few at a time, so that
  // connections pipelining requests take no more than a share of the threads from the others.
  Budget pipelined;
};

namespace {

using State = Connections::State;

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

// With `on`, closing the socket resets the connection (SO_LINGER 0): what is still queued for a
// client that stopped reading is dropped at once rather than left going out.
void reset_on_close(tcp::socket& socket, bool on) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(on, 0), ignored);
}

// What closes a connection evicted to make room: its HTTP stream, or once upgraded its websocket.
// Used on the connection's strand only.
struct Link {
  explicit Link(asio::any_io_executor strand) : strand(std::move(strand)) {}
  asio::any_io_executor strand;
  beast::tcp_stream* stream = nullptr;
  std::weak_ptr<WebSocket::Impl> socket;

  void drop() {
    boost::system::error_code ignored;
    if (stream) {
      reset_on_close(stream->socket(), true);
      stream->socket().close(ignored);
    }
    if (auto s = socket.lock()) WebSocket(std::move(s)).abort();
  }
};

// A connection's stream with its slot: each read and write is timed on its own and, when it
// moves bytes, counts as the connection's progress.
struct Wire {
  beast::tcp_stream& stream;
  const Limits& limits;
  Connections* connections = nullptr;  // none for a connection refused at the limit
  Connections::Handle slot = nullptr;

  // False when the connection was evicted.
  bool enter(State state) { return !connections || connections->enter(slot, state); }
  void moved(std::size_t n) {
    if (connections && n > 0) connections->moved(slot);
  }
};

bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Writes what the serializer holds, one write at a time, each within `patience`. A body
// buffer the serializer used up (need_buffer) ends it without an error.
template <class Serializer>
asio::awaitable<boost::system::error_code> write_pieces(Wire& wire, Serializer& sr) {
  while (!sr.is_done()) {
    wire.stream.expires_after(wire.limits.write);
    auto [ec, n] = co_await bhttp::async_write_some(wire.stream, sr, tuple_awaitable);
    wire.moved(n);
    if (ec == bhttp::error::need_buffer) co_return boost::system::error_code{};
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<bool> write_answer(Wire& wire, Response r, unsigned version, bool keep_alive, bool head_only);

// Writes a response; false when the connection failed, the client took in nothing for the
// write limit (the stream then closes it, resetting it), or the connection was evicted first.
asio::awaitable<bool> write_response(Wire& wire, Response r, unsigned version, bool keep_alive, bool head_only) {
  if (!wire.enter(State::answer)) co_return false;
  reset_on_close(wire.stream.socket(), true);
  bool ok = co_await write_answer(wire, std::move(r), version, keep_alive, head_only);
  if (ok) reset_on_close(wire.stream.socket(), false);
  co_return ok;
}

asio::awaitable<bool> write_answer(Wire& wire, Response r, unsigned version, bool keep_alive, bool head_only) {
  bool no_body = head_only || bodiless_status(r.status);
  if (!r.file || no_body) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
    for (auto& f : r.headers) res.insert(f.name, f.value);
    res.keep_alive(keep_alive);
    if (!bodiless_status(r.status)) res.content_length(r.length());
    if (!no_body) res.body() = std::move(r.body);
    bhttp::response_serializer<bhttp::string_body> sr{res};
    co_return !co_await write_pieces(wire, sr);
  }
  bhttp::response<bhttp::buffer_body> res{static_cast<bhttp::status>(r.status), version};
  for (auto& f : r.headers) res.insert(f.name, f.value);
  res.keep_alive(keep_alive);
  res.content_length(r.file->length());
  res.body().data = nullptr;
  res.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  std::vector<char> chunk(64 * 1024);
  std::uint64_t offset = r.file->offset(), remaining = r.file->length();
  // The head goes out with the first piece of the file.
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
    ssize_t got = ::pread(r.file->fd(), chunk.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) co_return false;  // the file shrank: the promised length cannot be kept
    offset += static_cast<std::uint64_t>(got);
    remaining -= static_cast<std::uint64_t>(got);
    res.body().data = chunk.data();
    res.body().size = static_cast<size_t>(got);
    res.body().more = remaining > 0;
    if (co_await write_pieces(wire, sr)) co_return false;
  }
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  co_return !co_await write_pieces(wire, sr);
}

Response limit_answer(Body body) {
  if (body == Body::multipart) return ApiError::unprocessable().into_response();
  return text_response(413, "The request body is larger than 2 MiB.");
}

// Ends a connection whose request was answered before its body was read: the sending side
// is shut, then what the client still sends is read and dropped for a while, so that closing
// with unread data does not reset the connection before the answer reaches the client.
asio::awaitable<void> linger(beast::tcp_stream& stream,
                             std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(patience);
  std::vector<char> scrap(64 * 1024);
  size_t total = 0;
  while (total < 4 * body_limit) {
    auto [e, n] = co_await stream.async_read_some(asio::buffer(scrap), tuple_awaitable);
    if (e) break;
    total += n;
  }
  stream.socket().close(ec);
}

// A request the parser refused, as opposed to a connection that ended or ran out of time.
bool unreadable(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

Response unreadable_answer(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return text_response(431, "The request headers are too large.");
  return text_response(400, "The request could not be read.");
}

enum class Framing {
  known,        // no transfer coding, or chunked alone
  unsupported,  // chunked once and last after codings the server does not apply (gzip, identity)
  unknown,      // any other list: the body's end is unknown
};

// How a request's transfer codings, all its Transfer-Encoding fields read as one list, frame its
// body. Without chunked once and last the body's end is unknown (the parser would read none, and
// take the body as the next request); codings before it would have to be undone to read the body.
Framing framing_of(const Request& req) {
  std::vector<std::string_view> codings;
  for (const auto& f : req.headers) {
    if (!strings::iequals(f.name, "transfer-encoding")) continue;
    std::string_view list = f.value;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = strings::trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (!item.empty()) codings.push_back(item);
    }
    if (codings.empty()) return Framing::unknown;  // a field naming no coding
  }
  if (codings.empty()) return Framing::known;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (strings::iequals(codings[i], "chunked")) return Framing::unknown;
  if (!strings::iequals(codings.back(), "chunked")) return Framing::unknown;
  return codings.size() == 1 ? Framing::known : Framing::unsupported;
}

// Reads the rest of a request's body, each read within the body limit; false when the
// connection ended, stalled or was evicted, or the body was refused (then answered).
asio::awaitable<bool> read_body(Wire& wire, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>& full,
                                Body body, unsigned version) {
  while (!full.is_done()) {
    wire.stream.expires_after(wire.limits.body);
    auto [ec, n] = co_await bhttp::async_read_some(wire.stream, buffer, full, tuple_awaitable);
    wire.moved(n);
    if (unreadable(ec)) {
      Response refusal = ec == bhttp::error::body_limit ? limit_answer(body) : unreadable_answer(ec);
      if (co_await write_response(wire, std::move(refusal), version, false, false)) co_await linger(wire.stream);
      co_return false;
    }
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Server::Impl> server,
                                       Connections::Handle slot, std::shared_ptr<Link> link) {
  const std::shared_ptr<const Router::Impl> router = server->router;
  const Address& local = server->local;
  const Limits& limits = server->limits;
  const Address reached = reached_address(socket, local);
  beast::tcp_stream stream(std::move(socket));
  // Declared after the stream, so that the link lets go of it before it goes.
  struct Leave {
    Server::Impl& server;
    const Connections::Handle& slot;
    Link& link;
    ~Leave() {
      link.stream = nullptr;
      server.connections.leave(slot);
    }
  } leave{*server, slot, *link};
  link->stream = &stream;
  Wire wire{stream, limits, &server->connections, slot};
  beast::flat_buffer buffer;
  bool pipelined = false;  // the request's head was there before the last answer went out
  while (true) {
    bhttp::request_parser<bhttp::empty_body> head;
    head.header_limit(header_limit);
    head.body_limit(boost::none);  // the body's limit depends on the route; checked below
    {
      // Idle kept-alive connections and slow heads alike end when this runs out, or earlier when
      // a new connection needs the room.
      if (!wire.enter(State::head)) co_return;
      pipelined = buffer.size() > 0;
      stream.expires_after(limits.head);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, head, tuple_awaitable);
      if (!wire.enter(State::handling)) co_return;
      if (ec) {
        if (unreadable(ec) && co_await write_response(wire, unreadable_answer(ec), 11, false, false))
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
      bool go_on = keep && !has_body;
      bool ok = co_await write_response(wire, std::move(r), version, go_on, req.method == Method::head);
      if (ok && !go_on && has_body && wire.enter(State::body)) co_await linger(stream);
      co_return ok && go_on;
    };

    if (Framing framing = framing_of(req); framing != Framing::known) {
      // The body is not read: the connection ends after the answer.
      Response r = framing == Framing::unsupported ? text_response(501, "That transfer coding is not supported.")
                                                   : text_response(400, "The request could not be read.");
      if (co_await write_response(wire, std::move(r), version, false, false) && wire.enter(State::body))
        co_await linger(stream);
      co_return;
    }
    if (req.target.empty() || req.target.front() != '/') {
      co_await answer_early(text_response(400, "The request target must be a path."));
      co_return;
    }
    size_t qmark = req.target.find('?');
    req.path = req.target.substr(0, qmark);
    if (qmark != std::string::npos) req.query = req.target.substr(qmark + 1);

    if (auto refusal = host_refusal(req)) {
      if (!co_await answer_early(std::move(*refusal))) co_return;
      continue;
    }
    Dispatch d = dispatch(*router, req);
    if (d.writes && !write_allowed(req)) {
      if (!co_await answer_early(error_response(403, says::foreign_origin))) co_return;
      continue;
    }

    if (d.socket) {
      std::optional<Response> refusal = upgrade_refusal(h, req);
      if (!refusal && d.route->gate) refusal = d.route->gate(req);
      if (refusal) {
        if (!co_await answer_early(std::move(*refusal))) co_return;
        continue;
      }
      if (!server->connections.narration(slot)) {
        Response r = error_response(503, says::too_many_narrations);
        r.set("Retry-After", "1");
        if (!co_await answer_early(std::move(r))) co_return;
        continue;
      }
      link->stream = nullptr;
      SocketWatch watch{
          [link](const std::shared_ptr<WebSocket::Impl>& s) { link->socket = s; },
          [server, slot] { server->connections.closing(slot); },
      };
      co_await serve_socket(std::move(stream), *d.route, std::move(req), head.release(), limits.write,
                            std::move(watch));
      co_return;
    }

    if (d.handler && d.body == Body::multipart) {
      auto type = req.header("content-type");
      std::string t = type ? strings::lower_ascii(*type) : std::string();
      if (!t.starts_with("multipart/form-data") || t.find("boundary=") == std::string::npos) {
        if (!co_await answer_early(text_response(400, "Expected a multipart/form-data body with a boundary.")))
          co_return;
        continue;
      }
    }

    const auto expect = req.header("expect");
    if (expect && !strings::iequals(*expect, "100-continue")) {
      if (!co_await answer_early(text_response(417, "Only 100-continue is expected here."))) co_return;
      continue;
    }
    std::optional<Budget::Share> share;
    if (has_body) {
      if (head.content_length() && *head.content_length() > body_limit) {
        co_await answer_early(limit_answer(d.body));
        co_return;
      }
      if (!wire.enter(State::body)) co_return;
      // A chunked body may grow to the limit.
      const std::size_t announced = head.content_length() ? static_cast<std::size_t>(*head.content_length()) : body_limit;
      if (announced > limits.small_body) {
        stream.expires_never();
        auto taking = server->bodies.take(announced, [&] { return server->connections.evicted(slot); });
        share = co_await std::move(taking);
        if (!share) co_return;
      }
      if (expect) {
        if (version >= 11) {
          static constexpr std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
          stream.expires_after(limits.write);
          auto [ec, n] = co_await asio::async_write(stream, asio::buffer(go), tuple_awaitable);
          if (ec) co_return;
        }
      }
    }
    bhttp::request_parser<bhttp::string_body> full(std::move(head));
    full.body_limit(body_limit);
    if (!co_await read_body(wire, buffer, full, d.body, version)) co_return;
    req.body = std::move(full.get().body());
    // A handler may take its time (the engine); the client is not timed meanwhile.
    stream.expires_never();
    std::optional<Budget::Share> turn;
    if (pipelined) {
      // Waiting for its turn it may make room for another connection, as one waiting for its
      // next head would.
      if (!wire.enter(State::head)) co_return;
      auto taking = server->pipelined.take(1, [&] { return server->connections.evicted(slot); });
      turn = co_await std::move(taking);
      if (!turn) co_return;
    }
    if (!wire.enter(State::handling)) co_return;

    Response res;
    if (d.answer) {
      res = std::move(*d.answer);
    } else {
      try {
        res = co_await (*d.handler)(std::move(req));
      } catch (const std::exception& e) {
        res = internal_failure(e.what());
      } catch (...) {
        res = internal_failure("unknown exception");
      }
    }
    // The body is gone with the handler's request; the answer is written in turn with the others.
    share.reset();
    turn.reset();
    if (buffer.capacity() > 2 * limits.small_body) buffer.shrink_to_fit();
    bool ok = co_await write_response(wire, std::move(res), version, keep, full.get().method() == bhttp::verb::head);
    if (!ok || !keep) co_return;
  }
}

// The answer to a connection beyond the limit, given without reading its request.
asio::awaitable<void> refuse(tcp::socket socket, Limits limits) {
  beast::tcp_stream stream(std::move(socket));
  Wire wire{stream, limits};
  Response r = error_response(503, says::too_many_connections);
  r.set("Retry-After", "1");
  if (co_await write_response(wire, std::move(r), 11, false, false)) co_await linger(stream, std::chrono::seconds(1));
}

void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    frame_log()->warn("a connection failed error={}", ex.what());
  } catch (...) {
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self) {
  while (true) {
    auto [ec, socket] = co_await self->acceptor.async_accept(asio::make_strand(self->io), tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
      // Out of descriptors and the like: let the situation ease before trying again.
      asio::steady_timer pause(self->strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    auto executor = socket.get_executor();
    auto link = std::make_shared<Link>(executor);
    auto admitted = self->connections.admit([link] { asio::post(link->strand, [link] { link->drop(); }); });
    if (!admitted.slot) {
      asio::co_spawn(executor, refuse(tcp::socket(std::move(socket)), self->limits), log_failure);
      continue;
    }
    asio::co_spawn(executor,
                   serve_connection(tcp::socket(std::move(socket)), self, std::move(admitted.slot), std::move(link)),
                   log_failure);
  }
}

}  // namespace

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // The acceptor belongs to the accept loop's strand; it is closed there.
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

Result<std::unique_ptr<Server>> Server::listen(Runtime& runtime, const Address& address, Router router,
                                               Limits limits) {
  auto impl = std::make_shared<Impl>(runtime.impl_->io, limits);
  auto failed = [&](const boost::system::error_code& ec) {
    return fail(Error(ErrorKind::io, ec.message()).context(fmt::format("listening on {}", address.text())));
  };
  boost::system::error_code ec;
  tcp::endpoint endpoint = endpoint_of(address);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed(ec);
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed(ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return failed(ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec);
  impl->local = address_of(impl->acceptor.local_endpoint(ec));
  if (ec) return failed(ec);
  impl->router = std::shared_ptr<const Router::Impl>(std::move(router.impl_));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const Address& Server::local() const { return impl_->local; }

void Server::start() { asio::co_spawn(impl_->strand, accept_loop(impl_), asio::detached); }

}  // namespace quillfen::http
