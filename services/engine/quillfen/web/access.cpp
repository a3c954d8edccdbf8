#include "quillfen/web/access.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "quillfen/base/strings.hpp"

namespace quillfen::http {

using strings::iequals;

bool host_allowed(std::optional<std::string_view> host, const Address& serving) {
  if (!host) return false;
  std::string_view h = *host;
  // The address parsers below read C strings: a NUL would end the text they judge early.
  for (unsigned char c : h)
    if (c < 0x21 || c > 0x7E) return false;
  std::string_view name, port_text;
  bool has_port = false;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    name = h.substr(0, close + 1);
    std::string_view after = h.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    size_t colon = h.find(':');
    name = h.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = h.substr(colon + 1);
      has_port = true;
    }
  }
  unsigned port = 80;
  if (has_port) {
    if (port_text.empty() || port_text.size() > 5) return false;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) return false;
  }
  // A loopback name or address is this machine whatever the port, as through a tunnel
  // (ssh -L 9000:127.0.0.1:8787); any other name, the rebinding of a foreign one included, is not.
  if (iequals(name, "localhost")) return true;
  std::array<unsigned char, 16> bytes{};
  if (name.starts_with('[')) {
    std::string inner(name.substr(1, name.size() - 2));
    if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return false;
    static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == one || (serving.v6 && bytes == serving.bytes && port == serving.port);
  }
  std::string text(name);
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return false;
  if (bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1) return true;
  // The address served on, by the port served on.
  return !serving.v6 && std::equal(bytes.begin(), bytes.begin() + 4, serving.bytes.begin()) && port == serving.port;
}

std::optional<Response> host_refusal(const Request& request, const Address& serving) {
  size_t hosts = 0;
  for (const auto& f : request.headers) hosts += iequals(f.name, "host");
  if (hosts > 1) return error_response(400, says::two_hosts);
  if (!host_allowed(request.header("host"), serving)) return error_response(403, says::foreign_host);
  return std::nullopt;
}

bool origin_allowed(std::optional<std::string_view> origin) {
  if (!origin) return true;
  std::string_view o = *origin;
  if (o == "app://quillfen") return true;
  std::string_view rest;
  if (o.starts_with("http://"))
    rest = o.substr(7);
  else if (o.starts_with("https://"))
    rest = o.substr(8);
  else
    return false;
  std::string_view host;
  size_t close = rest.find(']');
  if (rest.starts_with('[') && close != std::string_view::npos)
    host = rest.substr(0, close + 1);
  else
    host = rest.substr(0, rest.find(':'));
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool request_origin_allowed(const Request& request) {
  auto origin = request.header("origin");
  if (!origin) return true;
  for (unsigned char c : *origin)
    if (c < 0x21 || c > 0x7E) return false;
  return origin_allowed(origin);
}

bool write_allowed(const Request& request) {
  if (request.header("origin")) return request_origin_allowed(request);
  auto site = request.header("sec-fetch-site");
  return !site || !(iequals(*site, "cross-site") || iequals(*site, "same-site"));
}

}  // namespace quillfen::http
