/*
 * Runs the server's side of a websocket on Beast: it checks the upgrade headers, accepts, runs the
 * route's handler and queues outgoing text. Only one coroutine writes at a time: the send or close
 * that finds no writer drains the outbox, and sends arriving while it is suspended just append.
 * The state they share is plain fields without a lock, so calls on one socket must not run in
 * parallel.
 */
#include "quillfen/web/websocket.hpp"

#include <cctype>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "quillfen/web/frame.hpp"

namespace quillfen::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// `gone` means no more traffic is possible, `close_wanted` refuses new sends while the queue still
// goes out, and `closed` marks that the closing handshake was started.
struct WebSocket::Impl {
  explicit Impl(beast::tcp_stream&& stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> outbox;
  size_t outbox_bytes = 0;
  bool writing = false;
  bool gone = false;
  bool close_wanted = false;
  bool closed = false;
  std::function<void()> closing;  // told once, when the close is wanted
};

namespace {

constexpr auto socket_tuple = asio::as_tuple(asio::use_awaitable);

// Holds its own shared_ptr, so the state outlives the pending write even when the WebSocket that
// started it is dropped.
asio::awaitable<void> drain(std::shared_ptr<WebSocket::Impl> s) {
  s->writing = true;
  while (!s->outbox.empty() && !s->gone) {
    // Moved out of the queue first: the buffer must stay valid through the await, while other
    // sends change the deque. The limits in send_text therefore count waiting messages, not the
    // one being written.
    std::string message = std::move(s->outbox.front());
    s->outbox.pop_front();
    s->outbox_bytes -= message.size();
    s->ws.text(true);
    auto [ec, n] = co_await s->ws.async_write(asio::buffer(message), socket_tuple);
    if (ec) s->gone = true;
  }
  s->outbox.clear();
  s->outbox_bytes = 0;
  if (s->close_wanted && !s->closed && !s->gone) {
    // Set before the await, so a second close() during the handshake returns at once.
    s->closed = true;
    co_await s->ws.async_close(websocket::close_code::normal, socket_tuple);
    s->gone = true;
  }
  s->writing = false;
}

// A key is 16 bytes in base64: 128 bits need 22 characters of 6 bits, and "==" pads them to 24.
bool valid_socket_key(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (char c : key.substr(0, 22))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  return true;
}

}  // namespace

asio::awaitable<WebSocket::Message> WebSocket::receive() {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await impl_->ws.async_read(buffer, socket_tuple);
  // Only a finished closing handshake counts as closed; other errors become failed, with the
  // error's text as the data.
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

asio::awaitable<bool> WebSocket::send_text(std::string text) {
  auto& s = *impl_;
  if (s.gone || s.close_wanted) co_return false;
  // The byte limit includes the new text, so one message above it ends the connection even when
  // the outbox is empty.
  if (s.outbox.size() >= socket_outbox_messages ||
      s.outbox_bytes + text.size() > socket_outbox_bytes) {
    // The client stopped reading: give the connection up.
    s.gone = true;
    s.outbox.clear();
    s.outbox_bytes = 0;
    beast::get_lowest_layer(s.ws).close();
    co_return false;
  }
  s.outbox_bytes += text.size();
  s.outbox.push_back(std::move(text));
  // True here means queued, not sent; the running writer picks the message up.
  if (s.writing) co_return true;
  co_await drain(impl_);
  co_return !s.gone;
}

asio::awaitable<void> WebSocket::close() {
  auto& s = *impl_;
  if (s.gone || s.closed) co_return;
  // The exchange empties the callback as it is called, so the watcher hears of the close once.
  if (!s.close_wanted && s.closing) std::exchange(s.closing, nullptr)();
  s.close_wanted = true;
  if (s.writing) co_return;  // the running writer closes after the queue
  co_await drain(impl_);
}

// Closes the TCP socket without a closing handshake and drops what is queued; operations still
// pending end with an error.
void WebSocket::abort() {
  impl_->gone = true;
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

bool WebSocket::gone() const { return impl_->gone; }

asio::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

std::optional<Response> upgrade_refusal(const UpgradeHead& head, const Request& req) {
  if (!websocket::is_upgrade(head)) return text_response(400, "This address takes a websocket upgrade.");
  auto version = req.header("sec-websocket-version");
  if (!version || *version != "13") {
    Response r = text_response(426, "This address takes websocket version 13.");
    r.set("Sec-WebSocket-Version", "13");
    return r;
  }
  auto key = req.header("sec-websocket-key");
  if (!key || !valid_socket_key(*key)) return text_response(400, "The websocket key is missing or malformed.");
  return std::nullopt;
}

asio::awaitable<void> serve_socket(beast::tcp_stream stream, const Route& route, Request req, UpgradeHead head,
                                   std::chrono::milliseconds patience, SocketWatch watch) {
  // From here on the websocket's own time limits hold, not those of HTTP requests.
  stream.expires_never();
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream));
  impl->ws.read_message_max(socket_message_limit);
  impl->closing = std::move(watch.closing);
  // A client that never answers the closing handshake does not hold the connection long, and
  // one that vanished without a word (no answer to pings) is dropped.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = patience;
  limits.idle_timeout = route.idle;
  limits.keep_alive_pings = true;
  impl->ws.set_option(limits);
  // Called before the accept, so the watcher holds the socket while the handshake is still running
  // and can abort it.
  if (watch.opened) watch.opened(impl);
  auto [ec] = co_await impl->ws.async_accept(head, socket_tuple);
  if (ec) co_return;
  try {
    co_await route.socket(WebSocket(impl), std::move(req));
  } catch (const std::exception& e) {
    frame_log()->error("a websocket handler failed error={}", e.what());
  }
}

}  // namespace quillfen::http
