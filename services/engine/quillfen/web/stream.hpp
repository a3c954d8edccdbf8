// The narration endpoint: GET /api/stream?page=ID upgraded to a websocket and run as a
// narration of that page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillfen/engine/core.hpp"
#include "quillfen/narration/session.hpp"
#include "quillfen/web/http.hpp"

namespace quillfen::stream {

namespace says {
inline constexpr std::string_view stream_refused = "That page may not open the narration stream.";
inline constexpr std::string_view page_twice = "The query names page more than once.";
}  // namespace says

// The narration stream route: GET /api/stream?page=ID as a websocket. A query naming page
// twice is refused (400), an origin the rule does not allow gets 403 {"error": "That page may
// not open the narration stream."}; otherwise the connection is upgraded and handed to
// `narration` with the page id (empty when the query has none).
using Narration = std::function<boost::asio::awaitable<void>(http::WebSocket, std::string page)>;
void mount_stream(http::Router& router, Narration narration, std::chrono::milliseconds idle = http::socket_idle);

// A narration's connection over a server websocket.
class SocketTransport final : public session::Transport {
 public:
  explicit SocketTransport(http::WebSocket socket) : socket_(std::move(socket)) {}

  boost::asio::any_io_executor executor() override { return socket_.executor(); }
  boost::asio::awaitable<session::Message> receive() override;
  boost::asio::awaitable<bool> send(const std::string& text) override { return socket_.send_text(text); }
  boost::asio::awaitable<void> close() override { return socket_.close(); }
  void abort() override { socket_.abort(); }

 private:
  http::WebSocket socket_;
};

// Registers /api/stream on `router`; every accepted connection runs `session::run`.
void mount(http::Router& router, std::shared_ptr<core::Core> core, session::Options options = {});

// The same for any narration of a transport and a page id.
using Narrate = std::function<boost::asio::awaitable<void>(std::shared_ptr<session::Transport>, std::string page)>;
void mount(http::Router& router, Narrate narrate, std::chrono::milliseconds idle = http::socket_idle);

}  // namespace quillfen::stream
