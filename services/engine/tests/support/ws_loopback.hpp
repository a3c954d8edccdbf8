// A real websocket over loopback for narration tests and benchmarks: the program's own server
// and narration endpoint handing each connection to a narration of the test's choosing, and
// a blocking Beast client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillfen/narration/session.hpp"

namespace quillfen::testing {

struct SocketLimits {
  // No frame at all from the client for this long ends the connection; a ping goes out
  // at half of it.
  std::chrono::milliseconds idle{30000};
};

// Listens on 127.0.0.1 (a port the system picks) on threads of its own. Every connection is
// upgraded and handed to `narrate` with the value of the query key "page".
class LoopbackServer {
 public:
  using Narrate = std::function<boost::asio::awaitable<void>(std::shared_ptr<session::Transport>, std::string page)>;
  LoopbackServer(Narrate narrate, unsigned threads = 2, SocketLimits limits = {});
  ~LoopbackServer();
  uint16_t port() const;
  // Connections whose narration has returned.
  size_t finished() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A blocking websocket client.
class LoopbackClient {
 public:
  LoopbackClient(uint16_t port, const std::string& target);
  ~LoopbackClient();
  void send_binary(const std::string& bytes);
  void send_text(const std::string& text);
  // The next text message, or none when the server closed the connection or the wait ran out.
  std::optional<std::string> read(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // True when the server sent a close frame (seen by read).
  bool closed_by_server() const;
  void close();
  // Drops the TCP connection without a close frame.
  void drop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen::testing
