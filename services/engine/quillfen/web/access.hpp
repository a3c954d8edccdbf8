// Who may do what: the Host check every request passes, the origin rule of the narration
// stream, and the write rule of every request that changes stored data or starts engine work.
// The server (server.cpp) applies them; their refusals are the frame's 400 and 403 answers.
//
// This server's own addresses are the name localhost and the loopback addresses 127.0.0.1 and
// ::1 (not the rest of 127.0.0.0/8), with any port (a tunnel may forward another), and the
// address and port the client reached (Request::local): the address given to --host, or on a
// wildcard listener the interface the client came in on. Host and Origin read a host alike:
// a name or bracketed IPv6 address and an optional port, a number up to 65535; anything else
// in the text (userinfo, more after the name) refuses it.
#pragma once

#include <optional>
#include <string_view>

#include "quillfen/web/http.hpp"

namespace quillfen::http {

namespace says {
inline constexpr std::string_view two_hosts = "A request names its host once.";
inline constexpr std::string_view two_origins = "A request names its origin once.";
}  // namespace says

// Whether a Host header names this server: localhost in any case, 127.0.0.1 or ::1 in any
// notation ([0:0:0:0:0:0:0:1]), with any port, or `own` with its port (no port: 80). A byte
// outside visible ASCII refuses it.
bool host_allowed(std::optional<std::string_view> host, const Address& own);
// The check of every request's Host and Origin headers, against the address it reached: none
// when it passes; else 400 {"error": "A request names its host once."} for more than one Host
// header, 400 {"error": "A request names its origin once."} for more than one Origin header, or
// 403 {"error": "This engine does not answer to that address."} when the Host is missing or
// names another server.
std::optional<Response> host_refusal(const Request& request);

// The origin rule of the narration stream: no origin, "app://quillfen", an http/https origin
// whose host is localhost, 127.0.0.1 or [::1] as written (any port), or one that names `own`
// with its port (no port: 80 for http, 443 for https), as the engine's own page served there
// does. A value with a byte outside visible ASCII is refused.
bool origin_allowed(std::optional<std::string_view> origin, const Address& own);
// The rule applied to a request's Origin header, with the address the request reached; more
// than one Origin header is refused.
bool request_origin_allowed(const Request& request);
// The write rule, for every request that changes stored data or starts engine work: an Origin
// header, when sent, passes request_origin_allowed; without one, the browser's Sec-Fetch-Site
// must not be "cross-site" or "same-site" (a page elsewhere that links to or embeds the
// address sends no Origin with a GET). Other clients send neither header.
bool write_allowed(const Request& request);

}  // namespace quillfen::http
