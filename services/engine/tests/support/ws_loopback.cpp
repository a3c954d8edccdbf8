/*
 * Runs both ends of a websocket in one process. The server half wraps each narration in a
 * coroutine that counts it once it returns, on the runtime's threads, while the test thread polls
 * the count. The client half has a private io_context and no thread, so its reads make progress
 * only inside the call that waits for them.
 */
#include "ws_loopback.hpp"

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "quillfen/web/http.hpp"
#include "quillfen/web/stream.hpp"

namespace quillfen::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct LoopbackServer::Impl {
  Narrate narrate;
  std::atomic<size_t> finished{0};
  std::unique_ptr<http::Runtime> runtime;
  std::unique_ptr<http::Server> server;

  // Holding `self` by value keeps Impl alive until the narration returns. A narration that throws
  // skips the increment and is not counted.
  static asio::awaitable<void> counted(std::shared_ptr<Impl> self, std::shared_ptr<session::Transport> transport,
                                       std::string page) {
    co_await self->narrate(std::move(transport), std::move(page));
    ++self->finished;
  }
};

LoopbackServer::LoopbackServer(Narrate narrate, unsigned threads, SocketLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->narrate = std::move(narrate);
  impl_->runtime = http::Runtime::start(threads).value();
  http::Router router;
  // The handler keeps a weak_ptr because Impl owns the server that receives this router; a
  // shared_ptr would make Impl own itself.
  stream::mount(
      router,
      [weak = std::weak_ptr<Impl>(impl_)](std::shared_ptr<session::Transport> t, std::string page) {
        return Impl::counted(weak.lock(), std::move(t), std::move(page));
      },
      limits.idle);
  impl_->server = http::Server::listen(*impl_->runtime, http::parse_address("127.0.0.1", 0).value(), std::move(router))
                      .value();
  impl_->server->start();
}

LoopbackServer::~LoopbackServer() {
  // Reset explicitly, since a running `counted` may still hold Impl. The server goes first because
  // it was built on the runtime.
  impl_->server.reset();
  impl_->runtime.reset();
}

uint16_t LoopbackServer::port() const { return impl_->server->local().port; }
size_t LoopbackServer::finished() const { return impl_->finished.load(); }

// ---- client ----

struct LoopbackClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  bool closed = false;
};

LoopbackClient::LoopbackClient(uint16_t port, const std::string& target) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  beast::get_lowest_layer(impl_->ws).connect(at);
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

LoopbackClient::~LoopbackClient() = default;

void LoopbackClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

void LoopbackClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

std::optional<std::string> LoopbackClient::read(std::chrono::milliseconds wait) {
  if (impl_->closed) return std::nullopt;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bool done = false;
  impl_->ws.async_read(buffer, [&](boost::system::error_code e, size_t) {
    ec = e;
    done = true;
  });
  // An io_context that ran out of work stays stopped, and without a restart the next run_for would
  // return at once.
  impl_->io.restart();
  impl_->io.run_for(wait);
  if (!done) {
    // The handler refers to this frame's locals, so the cancelled read must finish in run() before
    // returning.
    beast::get_lowest_layer(impl_->ws).cancel();
    impl_->io.restart();
    impl_->io.run();
    return std::nullopt;
  }
  if (ec) {
    // Only a close frame sets the flag; a broken connection also yields nullopt but leaves it
    // false.
    if (ec == websocket::error::closed) impl_->closed = true;
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer.data());
}

bool LoopbackClient::closed_by_server() const { return impl_->closed; }

void LoopbackClient::close() {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

void LoopbackClient::drop() {
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

}  // namespace quillfen::testing
