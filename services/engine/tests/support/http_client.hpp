// Test clients over loopback: raw HTTP/1.1 exchanges (so malformed and unusual requests can
// be sent byte for byte) and a websocket client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfen::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// A request's bytes: the request line, Host (unless the headers give one, or `host` is
// empty), the headers, Content-Length when there is a body, then the body.
std::string request_text(std::string_view method, std::string_view target, std::string_view host,
                         const Headers& headers = {}, std::string_view body = {});

class Connection {
 public:
  // Connects to a numeric address ("127.0.0.1", "::1").
  explicit Connection(std::uint16_t port, const std::string& address = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes);
  // One response; its body by Content-Length (none for HEAD, 1xx, 204 and 304) or up to the
  // end of the connection. None when nothing whole arrives before the deadline.
  std::optional<Reply> read_reply(bool head = false,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server ends the connection before the deadline (anything it still sends is
  // dropped).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next n bytes as they arrive; fewer when the connection ends or the deadline passes.
  std::string read_bytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the sending side: the server reads the end of the stream.
  void finish_sending();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool eof_ = false;
  std::string buffered_;
};

// One request on a fresh connection to 127.0.0.1.
Reply request(std::uint16_t port, std::string_view method, std::string_view target,
              const Headers& headers = {}, std::string_view body = {});

// A websocket client (Beast) to 127.0.0.1.
class WsClient {
 public:
  struct Handshake {
    bool upgraded = false;
    int status = 0;  // 101, or the refusal's status
    std::string body;
  };
  struct Message {
    enum class Kind { text, binary, closed, failed, timeout } kind;
    std::string data;
    int close_code = 0;
  };

  // Connects to a numeric address, which the handshake's Host names with the port.
  WsClient(std::uint16_t port, std::string_view target, std::optional<std::string> origin,
           const std::string& address = "127.0.0.1");
  ~WsClient();
  const Handshake& handshake() const { return handshake_; }

  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  Message read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  Handshake handshake_;
};

}  // namespace quillfen::testing
