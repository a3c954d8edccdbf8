#include "quillfen/web/access.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "quillfen/base/strings.hpp"

namespace quillfen::http {

namespace {

using strings::iequals;

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

// A host as a Host header or an origin writes it: "name", "name:port", "[v6]" or "[v6]:port",
// in visible ASCII. None for any other text: a port that is no number up to 65535, userinfo
// ("127.0.0.1:80@evil.example"), or anything but a port after a closing bracket.
struct HostPort {
  std::string_view name;  // "[v6]" keeps its brackets
  std::optional<std::uint16_t> port;
};
std::optional<HostPort> read_host(std::string_view text) {
  // The address parser reads C strings: a NUL would end the text it judges early.
  if (!visible_ascii(text)) return std::nullopt;
  HostPort out;
  std::string_view port_text;
  bool has_port = false;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = text.substr(0, close + 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    size_t colon = text.find(':');
    out.name = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      has_port = true;
    }
  }
  if (has_port) {
    unsigned port = 0;
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

size_t headers_named(const Request& request, std::string_view name) {
  size_t n = 0;
  for (const auto& f : request.headers) n += iequals(f.name, name);
  return n;
}

// 127.0.0.1 or ::1, the loopback addresses a browser on this machine names.
bool local_one(const Address& a) {
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a.v6) return a.bytes == one;
  return a.bytes[0] == 127 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 1;
}

// Whether `name` at `port` is the numeric address the client reached, port included.
bool names_own(std::string_view name, std::uint16_t port, const Address& own) {
  auto address = parse_address(name, port);
  return address && *address == own;
}

}  // namespace

bool host_allowed(std::optional<std::string_view> host, const Address& own) {
  if (!host) return false;
  auto hp = read_host(*host);
  if (!hp) return false;
  // A loopback name or address is this machine whatever the port, as through a tunnel
  // (ssh -L 9000:127.0.0.1:8787); any other name, the rebinding of a foreign one included, is not.
  if (iequals(hp->name, "localhost")) return true;
  auto address = parse_address(hp->name, hp->port.value_or(80));
  if (!address) return false;
  return local_one(*address) || *address == own;
}

std::optional<Response> host_refusal(const Request& request) {
  // Judged by the first, a second Host or Origin could carry a request past the rules; the
  // request is refused whatever the two say.
  if (headers_named(request, "host") > 1) return error_response(400, says::two_hosts);
  if (headers_named(request, "origin") > 1) return error_response(400, says::two_origins);
  if (!host_allowed(request.header("host"), request.local)) return error_response(403, says::foreign_host);
  return std::nullopt;
}

bool origin_allowed(std::optional<std::string_view> origin, const Address& own) {
  if (!origin) return true;
  std::string_view o = *origin;
  if (o == "app://quillfen") return true;
  std::string_view rest;
  std::uint16_t default_port = 80;
  if (o.starts_with("http://")) {
    rest = o.substr(7);
  } else if (o.starts_with("https://")) {
    rest = o.substr(8);
    default_port = 443;
  } else {
    return false;
  }
  auto hp = read_host(rest);
  if (!hp) return false;
  // The loopback names as a browser writes them in an origin: in lower case, ::1 in short.
  if (hp->name == "localhost" || hp->name == "127.0.0.1" || hp->name == "[::1]") return true;
  // The engine's own page, served at the address the client reached.
  return names_own(hp->name, hp->port.value_or(default_port), own);
}

bool request_origin_allowed(const Request& request) {
  if (headers_named(request, "origin") > 1) return false;
  return origin_allowed(request.header("origin"), request.local);
}

bool write_allowed(const Request& request) {
  if (request.header("origin")) return request_origin_allowed(request);
  auto site = request.header("sec-fetch-site");
  return !site || !(iequals(*site, "cross-site") || iequals(*site, "same-site"));
}

}  // namespace quillfen::http
