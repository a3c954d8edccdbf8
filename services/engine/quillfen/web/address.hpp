// Numeric socket addresses: what the server listens on and what a client reached.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillfen/base/error.hpp"

namespace quillfen::http {

// A numeric socket address: IPv4, or IPv6 in brackets, with a port.
struct Address {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // network order; the first 4 for IPv4
  std::uint16_t port = 0;

  std::string host_text() const;  // "127.0.0.1", "[::1]"
  std::string text() const;       // "127.0.0.1:8787", "[::1]:8787"
  bool loopback() const;
  bool operator==(const Address&) const = default;
};
// host ":" port parsed as a numeric socket address; no name is looked up. Fails with
// "invalid socket address syntax".
Result<Address> parse_address(std::string_view host, std::uint16_t port);

}  // namespace quillfen::http
