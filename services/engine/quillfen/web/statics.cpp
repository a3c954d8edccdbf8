/*
 * Serves static files from one directory over HTTP. The handler built by fallback passes each
 * request to serve, which maps the URL path to a real file with resolve, opens it, and then
 * answers conditional and range headers from the opened file's own metadata. Helpers report bad
 * input as an empty optional: an unresolvable path becomes a 404, while an unreadable date or
 * range is ignored and the whole file is sent. The root must already be canonical, because resolve
 * compares it with canonical paths.
 */
#include "quillfen/web/statics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "quillfen/base/strings.hpp"
#include "quillfen/base/unicode.hpp"

namespace quillfen::statics {

namespace fs = std::filesystem;

namespace {

using strings::lower_ascii;
using strings::hex_value;

// Strict percent-decoding: a '%' without two hex digits fails.
std::optional<std::string> decode_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" at the end fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Compares whole path components, not characters, so /srv/web2 is not inside /srv/web. Both paths
// must be canonical, since links and dots are not resolved here.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return false;
  return true;
}

constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr",
                                                          "May", "Jun", "Jul", "Aug",
                                                          "Sep", "Oct", "Nov", "Dec"};

// The whole string must be decimal digits. Signs, spaces, trailing text, empty input and values
// too large for the type all give nullopt.
std::optional<unsigned> digits(std::string_view s) {
  unsigned v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> digits64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

http::Response not_found() { return http::error_response(404, http::says::not_found); }

}  // namespace

// Turns a raw request path into a canonical regular file under root, or nullopt. Percent-decoding
// happens exactly once, so "%252f" becomes the literal name "%2f" and not a separator.
std::optional<fs::path> resolve(const fs::path& root, std::string_view raw_path) {
  if (!raw_path.starts_with('/')) return std::nullopt;
  // Encoded separators and NUL never name a file here.
  for (size_t i = 0; i + 2 < raw_path.size(); ++i) {
    if (raw_path[i] != '%') continue;
    std::string code = {lower_ascii(raw_path[i + 1]), lower_ascii(raw_path[i + 2])};
    if (code == "2f" || code == "5c" || code == "00") return std::nullopt;
  }
  auto decoded = decode_path(raw_path);
  if (!decoded || !unicode::valid_utf8(*decoded)) return std::nullopt;
  // The scan above sees only encoded forms; this catches a backslash or NUL sent as a plain byte.
  if (decoded->find('\\') != std::string::npos || decoded->find('\0') != std::string::npos)
    return std::nullopt;
  fs::path candidate = root;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Empty and "." segments are dropped, so "/a//b/./c" gives a/b/c. A ".." segment rejects the
    // path even if it would stay under root.
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    candidate /= std::string(segment);
  }
  std::error_code ec;
  // "/docs" and "/docs/" both lead to docs/index.html. A trailing slash after a file name also
  // gets index.html appended, so that lookup fails in canonical.
  if (decoded->ends_with('/') || fs::is_directory(candidate, ec)) candidate /= "index.html";
  // canonical follows symbolic links and fails if the target is missing. The containment check has
  // to come after it, so that a link under root pointing elsewhere is refused.
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !inside(root, real)) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::string_view content_type(std::string_view filename) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"webm", "video/webm"},
      {"mp4", "video/mp4"},
      {"pdf", "application/pdf"},
  };
  size_t dot = filename.rfind('.');
  size_t slash = filename.rfind('/');
  // The dot must come after the last slash, so "v1.2/readme" has no extension and gets the generic
  // type. Matching ignores case: "photo.JPG" is image/jpeg.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext;
    for (char c : filename.substr(dot + 1)) ext.push_back(lower_ascii(c));
    for (auto [e, type] : types)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

// Formats a time in UTC with the fixed English names above, so the locale has no effect. 784111777
// gives "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                day_names[static_cast<size_t>(tm.tm_wday)].data(), tm.tm_mday,
                month_names[static_cast<size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  if (std::find(day_names.begin(), day_names.end(), s.substr(0, 3)) == day_names.end())
    return std::nullopt;
  auto month = std::find(month_names.begin(), month_names.end(), s.substr(8, 3));
  auto day = digits(s.substr(5, 2)), year = digits(s.substr(12, 4)), hour = digits(s.substr(17, 2)),
       minute = digits(s.substr(20, 2)), second = digits(s.substr(23, 2));
  if (month == month_names.end() || !day || !year || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through for leap seconds.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_mon = static_cast<int>(month - month_names.begin());
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return ::timegm(&tm);
}

// Has three outcomes: nullopt means ignore the header, a zero length means the range cannot be
// satisfied, and anything else lies fully within size.
std::optional<Range> parse_range(std::string_view header, std::uint64_t size) {
  if (header.size() < 6) return std::nullopt;
  std::string unit;
  for (char c : header.substr(0, 6)) unit.push_back(lower_ascii(c));
  if (unit != "bytes=") return std::nullopt;
  std::string_view spec = header.substr(6);
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // one range only
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    auto n = digits64(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return Range{0, 0};
    // A suffix range counts from the end. With size 1000, "bytes=-200" gives first 800 and length
    // 200, and "bytes=-5000" is cut to the whole file.
    std::uint64_t len = std::min(*n, size);
    return Range{size - len, len};
  }
  auto first = digits64(a);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = digits64(b);
    // Order is checked before clamping, so "bytes=2000-3000" on 1000 bytes counts as
    // unsatisfiable, while "bytes=5-2" is ignored.
    if (!l || *l < *first) return std::nullopt;
    last = std::min(last, *l);
  }
  // Must precede the subtraction, which would wrap when first is past last. It also covers an
  // empty file. With size 1000, "bytes=900-5000" has last 999 and length 100.
  if (*first >= size) return Range{0, 0};
  return Range{*first, last - *first + 1};
}

http::Response serve(const fs::path& root, const http::Request& request) {
  if (request.method != http::Method::get && request.method != http::Method::head) {
    http::Response r;
    r.status = 405;
    r.set("Allow", "GET, HEAD");
    return r;
  }
  auto path = resolve(root, request.path);
  if (!path) return not_found();
  // The resolved path has no links, so O_NOFOLLOW makes the open fail if its last component has
  // since become one.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return not_found();
  struct stat st {};
  // Checks the open descriptor, not the path, so type, size and time describe the file that will
  // be sent. Every early return from here on must close fd.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_found();
  }
  auto file_size = static_cast<std::uint64_t>(st.st_size);
  http::Response r;
  r.set("Last-Modified", http_date(st.st_mtime));
  r.set("Accept-Ranges", "bytes");
  if (auto since = request.header("if-modified-since")) {
    // Tested before the range, so an unchanged file gives 304 even when a range was requested.
    if (auto t = parse_http_date(*since); t && st.st_mtime <= *t) {
      ::close(fd);
      r.status = 304;
      return r;
    }
  }
  r.set("Content-Type", std::string(content_type(path->filename().string())));
  std::uint64_t first = 0, length = file_size;
  if (auto header = request.header("range")) {
    if (auto range = parse_range(*header, file_size)) {
      if (range->length == 0) {
        ::close(fd);
        // Starts from a fresh response so that the file headers already set on r are not sent with
        // the 416.
        http::Response refused;
        refused.status = 416;
        refused.set("Content-Range", "bytes */" + std::to_string(file_size));
        return refused;
      }
      first = range->first;
      length = range->length;
      r.status = 206;
      // The end position is inclusive: first 900 and length 100 of 1000 bytes give "bytes
      // 900-999/1000". The length is nonzero here, so the subtraction cannot wrap.
      r.set("Content-Range", "bytes " + std::to_string(first) + "-" +
                                 std::to_string(first + length - 1) + "/" +
                                 std::to_string(file_size));
    }
  }
  // The descriptor stays open on this path and is handed to the body along with the span to send.
  r.file = std::make_shared<http::FileBody>(fd, first, length);
  return r;
}

// The directory is checked and made canonical once, when the handler is built. If it is absent or
// unusable, the handler answers 404 to everything. The captured root lives in the lambda object,
// not the coroutine frame, so the handler must outlive the awaitables it returns.
http::Handler fallback(const std::optional<fs::path>& web) {
  std::error_code ec;
  if (web && fs::is_directory(*web, ec)) {
    fs::path root = fs::canonical(*web, ec);
    if (!ec)
      return [root](http::Request request) -> boost::asio::awaitable<http::Response> {
        co_return serve(root, request);
      };
  }
  return [](http::Request) -> boost::asio::awaitable<http::Response> { co_return not_found(); };
}

}  // namespace quillfen::statics
