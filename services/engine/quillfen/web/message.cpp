/*
 * Builds and reads the plain pieces of HTTP messages: header lookup, percent-decoding, query
 * strings, JSON bodies and ready-made responses. An Error reaches the client by way of ApiError:
 * from picks a case, the case sets the status, and into_response wraps the sentence as a JSON
 * object under the key "error". A JSON value that cannot be written is answered along the same
 * path, as an internal error.
 */
#include "quillfen/web/http.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "quillfen/base/json.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/base/unicode.hpp"
#include "quillfen/web/frame.hpp"

namespace quillfen::http {

namespace {

using strings::iequals;

// Valid UTF-8 is returned untouched; other text takes a round trip through decode and encode,
// because the JSON writer fails on text that is not UTF-8.
std::string lossy_utf8(std::string s) {
  if (unicode::valid_utf8(s)) return s;
  return unicode::encode(unicode::decode(s));
}

}  // namespace

std::shared_ptr<spdlog::logger> frame_log() {
  static auto logger = log::get("quillfen::http");
  return logger;
}

// A '%' without two hex digits after it stays as it is, so decoding cannot fail: "%41%4" gives
// "A%4". The result is raw bytes, not necessarily UTF-8: query_pairs repairs them, while dispatch
// refuses them.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = strings::hex_value(s[i + 1]);
      int lo = strings::hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The decoded byte is not looked at again, so "%2541" gives "%41", and "%2B" stays a plus
        // even with plus_is_space.
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// The detail goes to the log only; the client gets the general internal error.
Response internal_failure(std::string_view what) {
  log::get("quillfen::app")->error("a call failed error={}", what);
  return ApiError::internal().into_response();
}

// ---- requests and responses ------------------------------------------------------------

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
    case Method::options: return "OPTIONS";
    case Method::other: break;
  }
  return "OTHER";
}

// The first field of that name counts, ignoring case. The view points into this request's headers
// and is valid only while they are unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& f : headers)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

// Names are matched exactly, case included. A missing parameter and an empty one look the same to
// the caller.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

// The body owns its descriptor, so it must outlive the reads made through it; a negative fd_ means
// there is nothing to close.
FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

// Replaces the value of the first field of that name, keeping its place and spelling, or appends a
// new field. A header that must appear twice therefore cannot be built through set.
Response& Response::set(std::string_view name, std::string value) {
  for (auto& f : headers)
    if (iequals(f.name, name)) {
      f.value = std::move(value);
      return *this;
    }
  headers.push_back({std::string(name), std::move(value)});
  return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& f : headers)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

namespace {

Response with_body(unsigned status, std::string type, std::string body) {
  Response r;
  r.status = status;
  r.set("Content-Type", std::move(type));
  r.body = std::move(body);
  return r;
}

}  // namespace

Response json_response(unsigned status, std::string json_text) {
  return with_body(status, "application/json", std::move(json_text));
}

namespace {

// A value that cannot be written (a float that is not finite, text that is not UTF-8) is a
// fault of the handler that built it.
template <class J>
Response written(unsigned status, const J& value) {
  auto text = json::compact(value);
  if (!text) return internal_failure(text.error().chain().front());
  return json_response(status, std::move(*text));
}

}  // namespace

Response json_response(unsigned status, const nlohmann::json& value) { return written(status, value); }

Response json_response(unsigned status, const nlohmann::ordered_json& value) {
  return written(status, value);
}

Response error_response(unsigned status, std::string_view sentence) {
  nlohmann::json body = nlohmann::json::object();
  // Repaired before writing because internal_failure also answers through here: a sentence the
  // writer refused would lead back to internal_failure.
  body["error"] = lossy_utf8(std::string(sentence));
  return json_response(status, body);
}

Response text_response(unsigned status, std::string_view text) {
  return with_body(status, "text/plain; charset=utf-8", std::string(text));
}

// ---- the error mapping -----------------------------------------------------------------

ApiError ApiError::from(const Error& error) {
  if (error.is(ErrorKind::not_found)) return not_found(error.cause());
  if (error.is(ErrorKind::bad_wav)) return bad_request(error.cause());
  if (error.is(ErrorKind::stale)) return conflict(std::string(says::stale));
  if (error.is(ErrorKind::disk_full)) {
    log::get("quillfen::app")->warn("the disk is full error={}", error.message());
    return disk_full();
  }
  if (error.is(ErrorKind::damaged)) return ApiError(Case::damaged, error.cause());
  if (error.is(ErrorKind::not_loaded)) {
    // The load's failure was logged when it happened.
    std::string text = "The models did not load: " + error.cause();
    // A cause such as "file missing" gets its full stop here; one that already ends with a stop is
    // not given a second.
    if (!text.ends_with('.')) text += '.';
    return ApiError(Case::not_loaded, std::move(text), error.retry_after());
  }
  log::get("quillfen::app")->error("a call failed error={}", error.message());
  return internal();
}

unsigned ApiError::status() const {
  switch (case_) {
    case Case::not_found: return 404;
    case Case::bad_request: return 400;
    case Case::conflict: return 409;
    case Case::unprocessable: return 422;
    case Case::disk_full: return 507;
    case Case::damaged: return 500;
    case Case::internal: return 500;
    case Case::busy: return 503;
    case Case::not_loaded: return 503;
  }
  // Reached only by a value outside the enum. With no default above, a compiler that checks
  // switches can point out a new case left without a status.
  return 500;
}

Response ApiError::into_response() const {
  Response r = error_response(status(), text_);
  // The count goes out as a bare number, which HTTP reads as seconds.
  if (retry_after_) r.set("Retry-After", std::to_string(retry_after_->count()));
  return r;
}

// ---- JSON bodies -----------------------------------------------------------------------

Result<nlohmann::json> read_json(std::string_view body, Repeated repeated) {
  json::Limits limits;
  limits.max_depth = json_depth_limit;
  return json::parse_nlohmann(
      body, repeated == Repeated::last_counts ? json::Duplicates::last_wins : json::Duplicates::reject, limits);
}

// Splits first and decodes afterwards, so an encoded "%26" or "%3D" stays inside its key or value.
// "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y): empty pieces are dropped, and only the
// first '=' separates. Order and repeated keys are kept.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(lossy_utf8(percent_decode(key, true)), lossy_utf8(percent_decode(value, true)));
  }
  return out;
}

}  // namespace quillfen::http
