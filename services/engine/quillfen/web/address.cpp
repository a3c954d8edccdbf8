/*
 * Converts numeric socket addresses between text and bytes, and tells whether one is loopback.
 * parse_address reads the form that host_text writes, with an IPv6 host in brackets, so a host and
 * port taken from one can go back through the other. The conversions rest on inet_pton and
 * inet_ntop, and no state is kept between calls.
 */
#include "quillfen/web/address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace quillfen::http {

std::string Address::host_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    std::string out = "[";
    out += buf;
    out += ']';
    return out;
  }
  ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string Address::text() const { return host_text() + ":" + std::to_string(port); }

bool Address::loopback() const {
  if (!v6) return bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  if (bytes == one) return true;
  // IPv4-mapped loopback, ::ffff:127.x.y.z
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff && bytes[12] == 127;
}

Result<Address> parse_address(std::string_view host, std::uint16_t port) {
  std::string text = std::string(host) + ":" + std::to_string(port);
  auto bad = [] { return fail(ErrorKind::argument, "invalid socket address syntax"); };
  // The last colon is the one before the port, whatever the host holds: [::1] with 8787 splits
  // into [::1] and 8787. An unbracketed ::1 falls through to the IPv4 parser and fails.
  size_t colon = text.rfind(':');
  std::string head = text.substr(0, colon);
  std::string_view digits = std::string_view(text).substr(colon + 1);
  Address a;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), a.port);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return bad();
  if (head.size() >= 2 && head.front() == '[' && head.back() == ']') {
    std::string inner = head.substr(1, head.size() - 2);
    if (::inet_pton(AF_INET6, inner.c_str(), a.bytes.data()) != 1) return bad();
    a.v6 = true;
    return a;
  }
  // Writes four bytes; the other twelve stay zero, which matters because the defaulted == compares
  // all sixteen.
  if (::inet_pton(AF_INET, head.c_str(), a.bytes.data()) != 1) return bad();
  return a;
}

}  // namespace quillfen::http
