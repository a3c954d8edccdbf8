/*
 * Two blocking clients. Connection gathers incoming bytes in buffered_ through fill, and its
 * readers take from the front, so whatever follows one reply is kept for the next call. Each
 * waiting call turns its timeout into a single deadline for all its reads, and eof_ stays set once
 * the stream ends or fails. WsClient does its handshake in the constructor and writes
 * synchronously, but reads asynchronously on its own io_context so that a read can time out.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace quillfen::testing {

namespace {

// Compares header names, which ignore case. The casts matter because tolower is undefined for
// negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
  // The first of several equal names wins. A header with an empty value gives an empty string, not
  // nullopt.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string request_text(std::string_view method, std::string_view target, std::string_view host,
                         const Headers& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false, has_length = false;
  // A header the caller gives suppresses the automatic one, so a test can send a wrong Host or
  // length. Transfer-Encoding counts as a length too; the body is then sent as given, so the
  // caller must supply the chunk framing.
  for (const auto& [k, v] : headers) {
    if (iequals(k, "host")) has_host = true;
    if (iequals(k, "content-length") || iequals(k, "transfer-encoding")) has_length = true;
  }
  if (!has_host && !host.empty()) out += "Host: " + std::string(host) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() && !has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

Connection::Connection(std::uint16_t port, const std::string& address) {
  // Large enough for either address family, and zeroed so that the fields not set below are 0. A
  // colon in the address selects IPv6.
  sockaddr_storage ss{};
  socklen_t len;
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " +
                             std::strerror(errno));
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may have closed early; the reply tells
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits for one batch of bytes and appends it; callers loop until they have enough. False means
// either the end of the stream or the deadline, and eof_ tells which.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast rounds down, so less than a millisecond left counts as passed.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // A receive error is treated like an orderly close.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffered_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<Reply> Connection::read_reply(bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  // Looks at the buffered bytes first, so a reply that arrived along with the previous one needs
  // no read.
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  // A view into buffered_, so the status and headers must be copied out before the erase below.
  std::string_view block(buffered_.data(), end);
  Reply reply;
  size_t eol = block.find("\r\n");
  std::string_view status_line = block.substr(0, eol);
  if (!status_line.starts_with("HTTP/1.")) return std::nullopt;
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9.
  reply.status = std::stoi(std::string(status_line.substr(9, 3)));
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  buffered_.erase(0, end + 4);
  // These replies may carry a Content-Length with no body behind it, so waiting for one would run
  // into the deadline. A 1xx reply is returned by itself, and the next call reads the final one.
  bool bodiless = head || reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (bodiless) return reply;
  if (auto length = reply.header("content-length")) {
    size_t want = std::stoul(*length);
    while (buffered_.size() < want)
      if (!fill(deadline)) return std::nullopt;
    reply.body = buffered_.substr(0, want);
    buffered_.erase(0, want);
  } else {
    // Without a length the body is whatever arrives until the connection ends or the deadline
    // passes, so a connection kept open costs the full timeout. A chunked body comes this way too,
    // with its chunk framing still in it.
    while (fill(deadline)) {
    }
    reply.body = std::move(buffered_);
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    buffered_.clear();
  }
  return reply;
}

bool Connection::closed_by_peer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads on until the stream ends; when fill fails with eof_ still unset, the deadline has
  // passed.
  while (!eof_)
    if (!fill(deadline) && !eof_) return false;
  return true;
}

std::string Connection::read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffered_.size() < n)
    if (!fill(deadline)) break;
  std::string out = buffered_.substr(0, n);
  // Erases what was taken rather than n, which may be more than arrived.
  buffered_.erase(0, out.size());
  return out;
}

// Closes only the write half, so the reply can still be read.
void Connection::finish_sending() { ::shutdown(fd_, SHUT_WR); }

Reply request(std::uint16_t port, std::string_view method, std::string_view target,
              const Headers& headers, std::string_view body) {
  Connection c(port);
  c.send(request_text(method, target, "127.0.0.1:" + std::to_string(port), headers, body));
  auto reply = c.read_reply(method == "HEAD");
  if (!reply) throw std::runtime_error("no reply to " + std::string(method) + " " + std::string(target));
  return *reply;
}

// ---- websocket client ------------------------------------------------------------------

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

struct WsClient::Impl {
  // Declared before the stream, which is built on it and must be destroyed first.
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
};

WsClient::WsClient(std::uint16_t port, std::string_view target, std::optional<std::string> origin,
                   const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
  impl_->ws.next_layer().connect(ep);
  // Must be set before the handshake, as it edits the upgrade request. Without an origin the
  // header is left out altogether.
  impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (origin) req.set(beast::http::field::origin, *origin);
  }));
  websocket::response_type res;
  beast::error_code ec;
  // The error code form keeps a refusal from throwing, so a test can examine the status and body
  // of the response.
  impl_->ws.handshake(res, address + ":" + std::to_string(port), target, ec);
  handshake_.status = static_cast<int>(res.result_int());
  handshake_.body = res.body();
  handshake_.upgraded = !ec;
}

WsClient::~WsClient() {
  beast::error_code ec;
  // Drops the TCP connection without a websocket close frame; call close() first for an orderly
  // end.
  impl_->ws.next_layer().close(ec);
}

void WsClient::send_text(std::string_view text) {
  impl_->ws.text(true);
  // Throws if the write fails, unlike send_binary.
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(std::string_view bytes) {
  impl_->ws.binary(true);
  beast::error_code ec;
  impl_->ws.write(asio::buffer(bytes), ec);  // the server may close while a big frame goes out
}

WsClient::Message WsClient::read(std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  std::optional<beast::error_code> result;
  impl_->ws.async_read(buffer, [&](beast::error_code ec, size_t) { result = ec; });
  // An io_context that ran out of work stays stopped, and without the restart run_for would return
  // at once on the next read.
  impl_->io.restart();
  impl_->io.run_for(timeout);
  if (!result) {
    // Give up on the connection: a read cannot be taken back.
    beast::error_code ignored;
    impl_->ws.next_layer().close(ignored);
    // The pending handler refers to `buffer` and `result`, which are locals. Closing the socket
    // makes it complete, and running it here finishes it before they go out of scope.
    impl_->io.restart();
    impl_->io.run();
    return {Message::Kind::timeout, {}, 0};
  }
  // The peer sent a close frame, whose code is passed on; other errors are reported as failed with
  // their message.
  if (*result == websocket::error::closed)
    return {Message::Kind::closed, {}, impl_->ws.reason().code};
  if (*result) return {Message::Kind::failed, result->message(), impl_->ws.reason().code};
  return {impl_->ws.got_text() ? Message::Kind::text : Message::Kind::binary,
          beast::buffers_to_string(buffer.data()), 0};
}

void WsClient::close() {
  beast::error_code ec;
  // Sends the close frame and waits for the peer's, ignoring an error if the connection is already
  // gone.
  impl_->ws.close(websocket::close_code::normal, ec);
}

}  // namespace quillfen::testing
