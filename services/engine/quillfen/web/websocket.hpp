// The server's side of a websocket upgrade: what refuses one, and the connection from the
// upgrade on. Beast's websocket stays in websocket.cpp; the connection loop hands over its
// stream and the request head here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "quillfen/web/http.hpp"
#include "quillfen/web/router.hpp"

namespace quillfen::http {

using UpgradeHead = boost::beast::http::request<boost::beast::http::empty_body>;

// The frame's answer to a request for a websocket route that is no valid upgrade: not one (400),
// a version other than 13 (426), a missing or malformed key (400). None for a valid one.
std::optional<Response> upgrade_refusal(const UpgradeHead& head, const Request& req);

// What the connection loop learns of a websocket it handed over.
struct SocketWatch {
  // The socket, once the upgrade is answered; dropping it goes through WebSocket::abort.
  std::function<void(const std::shared_ptr<WebSocket::Impl>&)> opened;
  // The server begins its closing handshake (WebSocket::close); called once.
  std::function<void()> closing;
};

// Answers the upgrade and runs the route's handler on the socket. The client has `patience` to
// answer the upgrade's and the closing handshake; the route's idle time holds in between.
boost::asio::awaitable<void> serve_socket(boost::beast::tcp_stream stream, const Route& route, Request req,
                                          UpgradeHead head, std::chrono::milliseconds patience,
                                          SocketWatch watch);

}  // namespace quillfen::http
