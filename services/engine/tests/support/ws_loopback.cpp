#include "ws_loopback.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

namespace quillfen::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The server side of one upgraded connection.
class BeastTransport final : public session::Transport {
 public:
  explicit BeastTransport(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<session::Message> receive() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) co_return session::Message{session::Message::Kind::closed, {}};
    if (ec) co_return session::Message{session::Message::Kind::failed, ec.message()};
    co_return session::Message{ws_.got_text() ? session::Message::Kind::text : session::Message::Kind::binary,
                               beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<bool> send(const std::string& text) override {
    if (broken_) co_return false;
    ws_.text(true);
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) broken_ = true;
    co_return !ec;
  }

  asio::awaitable<void> close() override {
    if (broken_) co_return;
    boost::system::error_code ec;
    co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }

  void abort() override {
    broken_ = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  bool broken_ = false;
};

std::string page_of(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return {};
  for (auto param : parsed->params())
    if (param.key == "page") return std::string(param.value);
  return {};
}

}  // namespace

struct LoopbackServer::Impl : std::enable_shared_from_this<LoopbackServer::Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Narrate narrate;
  SocketLimits limits;
  std::vector<std::thread> threads;
  std::atomic<size_t> finished{0};

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    boost::system::error_code ec;
    co_await beast::http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !websocket::is_upgrade(req)) co_return;
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.read_message_max(session::message_limit);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = limits.idle;
    t.keep_alive_pings = true;
    ws.set_option(t);
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto transport = std::make_shared<BeastTransport>(std::move(ws));
    co_await narrate(transport, page_of(req.target()));
    ++finished;
  }

  asio::awaitable<void> accept() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket(asio::make_strand(io));
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
    }
  }
};

LoopbackServer::LoopbackServer(Narrate narrate, unsigned threads, SocketLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->narrate = std::move(narrate);
  impl_->limits = limits;
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([impl = impl_] { impl->io.run(); });
}

LoopbackServer::~LoopbackServer() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

uint16_t LoopbackServer::port() const { return impl_->acceptor.local_endpoint().port(); }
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
  impl_->io.restart();
  impl_->io.run_for(wait);
  if (!done) {
    beast::get_lowest_layer(impl_->ws).cancel();
    impl_->io.restart();
    impl_->io.run();
    return std::nullopt;
  }
  if (ec) {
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
