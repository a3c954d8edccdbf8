/*
 * Downloads single files of a hub repository over HTTP into a cache of blobs, snapshot links and
 * refs, resuming transfers that were cut short. A download first checks the names, then probes the
 * hub for the commit, the blob's name and its size, fills the blob under a file lock, and last
 * makes the link and, for a named revision, the ref. This order matters: each name is written only
 * once what it points at is in place. The requests share one curl handle, so a client must not run
 * two downloads at once.
 */
#include "quillfen/engine/hub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "quillfen/base/digest.hpp"
#include "quillfen/base/files.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"

namespace quillfen::hub {
namespace {

using strings::lower_ascii;

constexpr int max_redirects = 10;
constexpr size_t max_header_value = 512;

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!hex_digit(c)) return false;
  // An empty text holds no wrong digit, yet it is refused.
  return !s.empty();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // curl hands over a header line with its CR LF still on, so the end needs more trimming than the
  // front.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A decimal byte count: digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  // The largest 64-bit value has 20 digits, so a longer text is refused at once; a 20-digit number
  // that is still too large fails in from_chars.
  if (s.empty() || s.size() > 20) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes <first>-<last>/<total>"
struct ContentRange {
  std::uint64_t first = 0, total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view s) {
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  auto dash = s.find('-');
  auto slash = s.find('/');
  if (dash == s.npos || slash == s.npos || slash < dash) return std::nullopt;
  auto first = parse_count(s.substr(0, dash));
  auto last = parse_count(s.substr(dash + 1, slash - dash - 1));
  auto total = parse_count(s.substr(slash + 1));
  // Positions count from 0, so "bytes 100-199/200" is accepted and "bytes 100-200/200" is not. An
  // unknown total, sent as "*", fails as a count.
  if (!first || !last || !total || *last < *first || *last >= *total) return std::nullopt;
  return ContentRange{*first, *total};
}

// An etag as a blob name: "W/" and quotes stripped, then 40 or 64 hexadecimal digits.
std::optional<std::string> blob_name(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  // The tag comes from the network and becomes a file name; with hexadecimal digits alone it can
  // hold no slash or dot. Its length later decides whether the contents are hashed.
  if ((tag.size() != 40 && tag.size() != 64) || !all_hex(tag)) return std::nullopt;
  return lower_ascii(tag);
}

// curl's global setup has to come before the first handle; the flag makes it run once even when
// several threads make clients.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // curl allocates each part, so it is copied into a string and given back with curl_free.
  auto part = [&](CURLUPart what, unsigned flags) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(u.get(), what, &p, flags) != CURLUE_OK || !p) return std::nullopt;
    std::string s(p);
    curl_free(p);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // The scheme's default port is filled in when the address names none, so an https address with
  // and without ":443" compares as the same origin.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{lower_ascii(*scheme), lower_ascii(*host), *port};
}

bool web_scheme(const Origin& o) { return o.scheme == "http" || o.scheme == "https"; }

bool loopback(const std::string& host) {
  // curl keeps the brackets around an IPv6 host, hence "[::1]".
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The response headers the client reads; values past a sane length are cut so that they fail
// validation instead of being taken.
struct Reply {
  long status = 0;
  std::string redirect;
  std::optional<std::string> commit, linked_etag, etag, linked_size, content_range, content_length;

  void header(std::string_view name, std::string_view value) {
    // One character past the limit is kept, so a cut value has 513 and stays longer than anything
    // the parsers accept, such as 20 digits for a count or 64 for a tag.
    std::string v(value.substr(0, max_header_value + 1));
    if (name == "x-repo-commit") commit = v;
    else if (name == "x-linked-etag") linked_etag = v;
    else if (name == "etag") etag = v;
    else if (name == "x-linked-size") linked_size = v;
    else if (name == "content-range") content_range = v;
    else if (name == "content-length") content_length = v;
  }
  bool redirected() const { return status >= 300 && status < 400; }
};

// Receives each chunk of a response body with the response's status and headers; false stops
// the transfer.
using Body = std::function<bool(const Reply& reply, std::string_view chunk)>;


// The state the curl callbacks reach through their user pointer. It lives on the stack of `send`,
// for one request.
struct Transfer {
  CURL* curl = nullptr;
  Reply reply;
  Body* body = nullptr;
  bool stopped = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->reply = Reply{};  // a new response (after an interim one) starts afresh
    return size * count;
  }
  // The blank line that ends the headers has no colon and is skipped. The full length is returned
  // in any case, since curl takes a different count as an error and aborts.
  auto colon = line.find(':');
  if (colon != line.npos) t->reply.header(lower_ascii(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The status is asked for here because the body function must tell a file's bytes from those of
  // a redirect or an error page while they arrive.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->reply.status);
  if (!(*t->body)(t->reply, std::string_view(data, size * count))) {
    // This marks the stop as our own, so that `send` can tell it from a real write error; curl
    // reports both with the same code.
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

struct Sent {
  CURLcode code = CURLE_OK;
  std::string error;
  Reply reply;
  bool ok() const { return code == CURLE_OK; }
};

using files::Fd;

bool pwrite_all(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    // pwrite may take fewer bytes than given, so the rest goes again: of 100 bytes for position
    // 500 with 60 taken, 40 go to position 560.
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

Failure failure(std::string text, int status = 0) {
  // A status of 0 means no HTTP status is behind the failure, and it counts as an io error.
  return Failure{status, false, Error(status ? ErrorKind::other : ErrorKind::io, std::move(text))};
}
Failure failure(Error error) { return Failure{0, false, std::move(error)}; }

bool plain_repo(std::string_view repo) {
  return plain_path(repo) && std::count(repo.begin(), repo.end(), '/') == 1;
}

// A slash is encoded too, so "a/b" becomes "a%2Fb"; a caller that wants to keep slashes goes
// through encode_segments.
std::string percent_encode(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: 0xC3 then gives the digits 12 and 3, "%C3", while a negative char
  // would index before the table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace

// "owner/name" becomes the folder "models--owner--name", one level deep whatever the repository.
fs::path repo_folder(const fs::path& cache, std::string_view repo) {
  std::string name = "models--";
  for (char c : repo) {
    if (c == '/') name += "--";
    else name.push_back(c);
  }
  return cache / name;
}

bool is_hex40(std::string_view text) { return text.size() == 40 && all_hex(text); }

// Stricter than is_hex40, which also takes upper case: a commit from the hub is used as a folder
// name exactly as it came.
bool is_commit(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool plain_path(std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == path.npos ? path.npos : end - start);
    // An empty segment covers an empty path and a leading, trailing or doubled slash. A ".." would
    // let the joined path climb out of the cache folder.
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (unsigned char c : seg)
      if (c < 0x20 || c == 0x7f) return false;
    if (end == path.npos) return true;
    start = end + 1;
  }
}

std::string encode_segments(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    out += percent_encode(path.substr(start, end == path.npos ? path.npos : end - start));
    if (end == path.npos) return out;
    out.push_back('/');
    start = end + 1;
  }
}

// Holds what outlives a request: the options, the hub's origin, and the curl handle, which is
// reused so that open connections can be too.
struct Client::Impl {
  Options options;
  Origin hub;
  bool token_allowed = false;
  CURL* curl = nullptr;
  std::shared_ptr<spdlog::logger> log = log::get("quillfen::hub");

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  // The token goes to the hub's own origin only, and only while a redirect chain has not
  // left it.
  bool token_for(const std::string& url, bool on_hub) const {
    if (!options.token || !token_allowed || !on_hub) return false;
    auto o = origin_of(url);
    return o && *o == hub;
  }

  // One request, redirects not followed.
  Sent send(const std::string& url, const std::string& range, bool with_token, Body body) {
    // The reset drops the last request's options, among them pointers to objects on a stack that
    // is gone, but keeps the open connections.
    curl_easy_reset(curl);
    Transfer t;
    t.curl = curl;
    t.body = &body;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    std::string auth;
    // curl_slist_append copies the text, so passing a temporary is fine.
    if (!range.empty()) headers = curl_slist_append(headers, ("Range: " + range).c_str());
    if (with_token) {
      auth = "Authorization: Bearer " + *options.token;
      headers = curl_slist_append(headers, auth.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects come back to the callers, which check each address and decide anew whether the
    // token goes along.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this curl may use signals for timeouts, which does not suit a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quillfen/" QF_VERSION);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
    // A transfer is given up when it stays below 1 byte per second for the stall time. There is no
    // limit on the total time, so a large file may take as long as it needs.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    Sent sent;
    sent.code = curl_easy_perform(curl);
    if (sent.code == CURLE_WRITE_ERROR && t.stopped) sent.code = CURLE_OK;  // we stopped reading
    // curl does not fill the buffer for every error, so the code's general text stands in for an
    // empty one.
    if (!sent.ok()) sent.error = errbuf[0] ? errbuf : curl_easy_strerror(sent.code);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* redirect = nullptr;
    // curl gives the Location as an absolute address even when the server sent a relative one. The
    // string belongs to the handle and is copied before the next request.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
    t.reply.status = status;
    if (redirect) t.reply.redirect = redirect;
    sent.reply = std::move(t.reply);
    // The list is taken off the handle before it is freed, so the handle holds no pointer to freed
    // memory between requests.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    std::fill(auth.begin(), auth.end(), '\0');
    return sent;
  }

  // Where a redirect leads, refused unless it is an http or https address.
  Outcome<std::string> next_hop(const Sent& sent, std::string_view what, int hop, bool& on_hub) const {
    // Hops count from 0, so ten redirects are followed and the eleventh is refused.
    if (hop >= max_redirects) return std::unexpected(failure(fmt::format("{}: too many redirects", what)));
    auto o = sent.reply.redirect.empty() ? std::nullopt : origin_of(sent.reply.redirect);
    if (!o || !web_scheme(*o))
      return std::unexpected(failure(fmt::format("{}: a redirect to something other than an http or https address", what)));
    // This is only ever cleared, so a chain that leaves the hub and comes back still counts as
    // having left.
    if (!(*o == hub)) on_hub = false;
    return sent.reply.redirect;
  }

  static Failure refused(const Sent& sent, std::string_view what, bool on_hub) {
    return failure(fmt::format("{}: the {} answered HTTP status {}", what, on_hub ? "hub" : "download host",
                               sent.reply.status),
                   static_cast<int>(sent.reply.status));
  }

  // What the hub said about a file, and where its bytes are. The flag belongs to the address:
  // `transfer` needs both to decide about the token.
  struct Meta {
    std::string commit, blob, url;
    std::uint64_t size = 0;
    bool on_hub = true;
  };

  // Asks for byte 0 without following redirects: the commit, the blob's tag and the length
  // come from the hub's headers; a redirect carrying them points at the contents.
  Outcome<Meta> probe(std::string url, std::string_view repo, std::string_view revision, std::string_view what) {
    bool on_hub = true;
    for (int hop = 0;; ++hop) {
      // The body is refused at its first chunk, so even a server that ignores the range and sends
      // the whole file costs little.
      Sent sent = send(url, "bytes=0-0", token_for(url, on_hub), [](const Reply&, std::string_view) { return false; });
      if (!sent.ok()) return std::unexpected(failure(fmt::format("{}: {}", what, sent.error)));
      const Reply& r = sent.reply;
      // A redirect without a commit id only points elsewhere, so it is followed; one that carries
      // the id is already the answer and is read below.
      if (r.redirected() && !r.commit) {
        auto next = next_hop(sent, what, hop, on_hub);
        if (!next) return std::unexpected(std::move(next).error());
        url = std::move(*next);
        continue;
      }
      if (r.status < 200 || (r.status >= 300 && !r.redirected())) return std::unexpected(refused(sent, what, on_hub));
      Meta m;
      if (!r.commit || !is_commit(*r.commit))
        return std::unexpected(failure(fmt::format(
            "{}: the hub's commit id (x-repo-commit) is missing or not 40 lower-case hexadecimal digits", what)));
      m.commit = *r.commit;
      // When the caller named a commit, another one in the answer is an error, flagged so that
      // callers can tell it from other failures. A branch or tag name may resolve to whatever
      // commit the hub gives.
      if (is_hex40(revision) && m.commit != lower_ascii(revision)) {
        Failure f = failure(fmt::format("the hub answered commit {} for {}@{}", m.commit, repo, revision));
        f.other_commit = true;
        return std::unexpected(std::move(f));
      }
      // The linked tag describes the file behind a redirect, so it goes before the tag of the
      // response itself.
      const auto& tag = r.linked_etag ? r.linked_etag : r.etag;
      auto blob = tag ? blob_name(*tag) : std::nullopt;
      if (!blob)
        return std::unexpected(failure(
            fmt::format("{}: the hub's etag is missing or not 40 or 64 hexadecimal digits", what)));
      m.blob = *blob;
      std::optional<std::uint64_t> size;
      // The sources are tried in this order, and an invalid value does not fall through to the
      // next. Content-Length counts only with status 200: the answer to a one-byte range would
      // give 1, and a redirect the length of its own body.
      if (r.linked_size) {
        size = parse_count(*r.linked_size);
      } else if (r.content_range) {
        if (auto cr = parse_content_range(*r.content_range)) size = cr->total;
      } else if (r.status == 200 && r.content_length) {
        size = parse_count(*r.content_length);
      }
      if (!size) return std::unexpected(failure(fmt::format("{}: the hub gave no valid size", what)));
      if (*size > max_file_bytes)
        return std::unexpected(failure(fmt::format("{}: the hub announces {} bytes, more than a hub file can hold", what, *size)));
      m.size = *size;
      m.url = url;
      m.on_hub = on_hub;
      if (r.redirected()) {
        // The target is checked but not requested here. Passing the result's own flag clears it
        // when the target is on another origin.
        auto next = next_hop(sent, what, hop, m.on_hub);
        if (!next) return std::unexpected(std::move(next).error());
        m.url = std::move(*next);
      }
      return m;
    }
  }

  // Fills <blob>.sync.part, resuming what an earlier transfer left, and renames it to the blob.
  std::expected<void, Failure> transfer(const Meta& meta, const fs::path& blobs, std::string_view repo,
                                        std::string_view what, Progress& progress) {
    fs::path blob = blobs / meta.blob;
    fs::path part = blobs / (meta.blob + ".sync.part");
    // Opened without truncating, so the bytes of an earlier transfer stay and the file's length
    // tells where to resume.
    Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(failure(files::os_error("opening " + part.string(), errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(files::os_error("reading " + part.string(), errno)));
    const std::uint64_t length = meta.size;
    std::uint64_t at = static_cast<std::uint64_t>(st.st_size);
    auto restart = [&]() -> bool {
      at = 0;
      return ::ftruncate(fd.get(), 0) == 0;
    };
    // A part longer than the announced size cannot be a beginning of this blob, so it is emptied.
    if (at > length && !restart())
      return std::unexpected(failure(files::os_error("truncating " + part.string(), errno)));

    const bool check = meta.blob.size() == 64;  // the tag of a large file is its SHA-256
    digest::Sha256 hash;
    // The hash must cover the whole file, so bytes already on disk are read back in first. With a
    // 40-digit tag nothing is hashed and only the length is checked at the end.
    if (check && at > 0) {
      std::vector<char> block(digest::file_block);
      for (std::uint64_t off = 0; off < at;) {
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(block.size(), at - off));
        ssize_t n = ::pread(fd.get(), block.data(), want, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means the file ended before its measured length; errno is not set then, so
        // EIO is reported.
        if (n <= 0) return std::unexpected(failure(files::os_error("reading " + part.string(), n < 0 ? errno : EIO)));
        hash.update(block.data(), static_cast<size_t>(n));
        off += static_cast<std::uint64_t>(n);
      }
    }

    bool announced = false;
    // Reports the size and the resumed bytes once. It waits until the server's answer is known,
    // because a restart sets `at` to 0 and the old bytes must then not be counted.
    auto announce = [&] {
      if (announced) return;
      announced = true;
      progress.start(length);
      progress.wrote(at);
    };

    // A part that is already complete, or an empty file, needs no request and goes straight to the
    // checks below.
    if (at < length) {
      std::string url = meta.url;
      bool on_hub = meta.on_hub;
      log->info("downloading repo={} file={} bytes={} resume_from={}", repo, what, length, at);
      for (int hop = 0;; ++hop) {
        // With 400 bytes on disk this asks for "bytes=400-"; with none, the whole file is asked
        // for without a range.
        std::string range = at > 0 ? fmt::format("bytes={}-", at) : std::string();
        bool writing = false;
        std::optional<Error> body_error;
        // Runs before the first byte is written. A partial answer must start exactly at `at` and
        // name the expected total, otherwise its bytes would land in the wrong place.
        auto begin = [&](long status, const Reply& reply) -> bool {
          if (status == 206) {
            auto cr = reply.content_range ? parse_content_range(*reply.content_range) : std::nullopt;
            if (!cr || cr->first != at || cr->total != length) {
              body_error = Error(ErrorKind::io, fmt::format("{}: the server answered another byte range than asked for", what));
              return false;
            }
          } else if (at > 0) {  // the whole file, the range ignored: start over
            if (!restart()) {
              body_error = files::os_error("truncating " + part.string(), errno);
              return false;
            }
            // The hash had taken in the old bytes, which are now gone from the file.
            hash = digest::Sha256();
          }
          writing = true;
          announce();
          return true;
        };
        Body body = [&](const Reply& reply, std::string_view chunk) -> bool {
          if (reply.status != 200 && reply.status != 206) return false;  // a redirect's or an error's body
          if (!writing && !begin(reply.status, reply)) return false;
          // `at` never exceeds the length here, so the subtraction cannot wrap: at 900 of 1000
          // bytes, a chunk of 101 is refused before any of it is written.
          if (chunk.size() > length - at) {
            body_error = Error(ErrorKind::io, fmt::format("{}: the server sent more than the {} bytes announced", what, length));
            return false;
          }
          if (!pwrite_all(fd.get(), chunk, at)) {
            body_error = files::os_error("writing " + part.string(), errno);
            return false;
          }
          if (check) hash.update(chunk);
          // Advanced only after the write succeeded, so `at` stays the number of good bytes in the
          // file, which the final length check relies on.
          at += chunk.size();
          progress.wrote(chunk.size());
          return true;
        };
        Sent sent = send(url, range, token_for(url, on_hub), std::move(body));
        // This must be tested first: a stop by the body function comes back from `send` as a
        // success.
        if (body_error) return std::unexpected(failure(std::move(*body_error)));
        if (!sent.ok()) return std::unexpected(failure(fmt::format("{}: {}", what, sent.error)));
        if (sent.reply.redirected()) {
          auto next = next_hop(sent, what, hop, on_hub);
          if (!next) return std::unexpected(std::move(next).error());
          url = std::move(*next);
          continue;
        }
        if (sent.reply.status != 200 && sent.reply.status != 206) return std::unexpected(refused(sent, what, on_hub));
        // An answer without a body never calls the body function, so its range is checked here
        // instead.
        if (!writing && !begin(sent.reply.status, sent.reply))
          return std::unexpected(failure(std::move(*body_error)));
        break;
      }
    }
    announce();
    // The part file stays, so the next attempt can resume from it.
    if (at != length)
      return std::unexpected(failure(fmt::format("{}: the transfer ended after {} of {} bytes", what, at, length)));
    if (check) {
      std::string got = hash.hex();
      // The bad part has to go: at full length it would skip the request next time and fail this
      // same check again.
      if (got != meta.blob) {
        ::unlink(part.c_str());
        return std::unexpected(failure(fmt::format(
            "{}: the downloaded bytes do not match their SHA-256 (got {}); the partial download was removed", what, got)));
      }
    }
    // The bytes must reach the disk before the rename, or a crash could leave the blob's final
    // name on incomplete contents.
    if (::fsync(fd.get()) != 0 || fd.close() != 0)
      return std::unexpected(failure(files::os_error("writing " + part.string(), errno)));
    if (::rename(part.c_str(), blob.c_str()) != 0)
      return std::unexpected(failure(files::os_error("renaming " + part.string(), errno)));
    // Syncing the folder makes the rename itself last through a crash.
    if (auto s = files::sync_dir(blobs); !s) return std::unexpected(failure(std::move(s).error()));
    progress.end();
    return {};
  }

  Outcome<fs::path> download(std::string_view repo, std::string_view revision_in, std::string_view path,
                             std::uint64_t expected, Progress& progress) {
    if (!plain_repo(repo))
      return std::unexpected(failure(Error(ErrorKind::argument, fmt::format("repository {}: expected OWNER/NAME", repo))));
    // Commit ids are lower case on disk; file systems here are case-sensitive.
    std::string revision = is_hex40(revision_in) ? lower_ascii(revision_in) : std::string(revision_in);
    // The revision and the path become file paths under the cache as well as parts of the address,
    // so both are checked before any request.
    if (!plain_path(revision))
      return std::unexpected(failure(Error(ErrorKind::argument, fmt::format("{}: not a usable revision name", repo))));
    if (!plain_path(path))
      return std::unexpected(failure(Error(ErrorKind::argument, fmt::format("{}: not a usable file path", repo))));
    std::string what(path);
    // The revision is one segment of the address, so a slash in it is encoded: "refs/pr/1" becomes
    // "refs%2Fpr%2F1". The file path keeps its slashes.
    std::string url = options.endpoint + "/" + encode_segments(repo) + "/resolve/" + percent_encode(revision) + "/" +
                      encode_segments(path);

    auto meta = probe(url, repo, revision, what);
    if (!meta) return std::unexpected(std::move(meta).error());
    // An expected size of 0 means the caller does not know it.
    if (expected != 0 && meta->size != expected)
      return std::unexpected(failure(fmt::format("{}: the hub has {} bytes, {} were expected", what, meta->size, expected)));

    fs::path dir = repo_folder(options.cache, repo);
    fs::path blobs = dir / "blobs";
    fs::path blob = blobs / meta->blob;
    if (auto s = files::create_dirs(blobs); !s) return std::unexpected(failure(std::move(s).error()));
    std::error_code ec;
    // A blob already there is taken as complete, since it gets its name only after its checks; no
    // lock is taken and no progress is reported.
    if (!fs::exists(blob, ec)) {
      fs::path lock_path = blobs / (meta->blob + ".lock");
      Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (lock.get() < 0) return std::unexpected(failure(files::os_error("opening " + lock_path.string(), errno)));
      int rc;
      // Waits while another process fills the same blob; a signal that breaks off the wait only
      // starts it again.
      do rc = ::flock(lock.get(), LOCK_EX);
      while (rc != 0 && errno == EINTR);
      if (rc != 0) return std::unexpected(failure(files::os_error("locking " + lock_path.string(), errno)));
      if (!fs::exists(blob, ec)) {  // another process may have finished it meanwhile
        auto done = transfer(*meta, blobs, repo, what, progress);
        if (!done) {
          // A transfer refused before its first byte leaves no empty part file behind.
          fs::path part = blobs / (meta->blob + ".sync.part");
          if (std::error_code size_ec; fs::file_size(part, size_ec) == 0 && !size_ec) fs::remove(part, ec);
          return std::unexpected(std::move(done).error());
        }
      }
    }

    // snapshots/<commit>/<path> -> ../../blobs/<etag>, one more "../" per folder of the path
    fs::path link = dir / "snapshots" / meta->commit / std::string(path);
    if (auto s = files::create_dirs(link.parent_path()); !s) return std::unexpected(failure(std::move(s).error()));
    std::string target;
    // For "a/b.bin" there is one slash, so three "../" lead from snapshots/<commit>/a back to the
    // repository's folder.
    for (long i = 0, n = std::count(path.begin(), path.end(), '/') + 2; i < n; ++i) target += "../";
    target += "blobs/" + meta->blob;
    fs::path tmp = link;
    tmp += ".link.tmp";
    ::unlink(tmp.c_str());
    // symlink cannot replace an existing entry, so the link is made under a temporary name and
    // renamed over the old one in a single step.
    if (::symlink(target.c_str(), tmp.c_str()) != 0)
      return std::unexpected(failure(files::os_error("linking " + link.string(), errno)));
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
      // Kept because the unlink that follows may change errno.
      int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(failure(files::os_error("linking " + link.string(), err)));
    }

    // A commit needs no ref. For a branch or tag the ref records which commit it stood for, and it
    // is written after the link.
    if (revision != meta->commit) {
      fs::path ref = dir / "refs" / revision;
      if (auto s = files::create_dirs(ref.parent_path()); !s) return std::unexpected(failure(std::move(s).error()));
      if (auto s = files::write_atomic(ref, meta->commit); !s) return std::unexpected(failure(std::move(s).error()));
    }
    return link;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defined here because unique_ptr needs the complete Impl to delete it.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::make(Options options) {
  global_init();
  while (options.endpoint.ends_with('/')) options.endpoint.pop_back();
  // Trailing slashes were taken off first, because `download` puts its own slash after the
  // endpoint.
  auto hub = origin_of(options.endpoint);
  if (!hub || !web_scheme(*hub))
    return fail(ErrorKind::argument, "weights source {}: not an http or https address", options.endpoint);
  if (options.token) {
    // Spaces, control characters and bytes beyond ASCII are refused; a line break would end the
    // header and start another.
    for (unsigned char c : *options.token)
      if (c <= 0x20 || c >= 0x7f)
        return fail(ErrorKind::argument, "the Hugging Face token holds characters that cannot be sent in a header");
  }
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return fail(ErrorKind::other, "the HTTP client could not be set up");
  // Over plain http the token would travel readable, so that is allowed only to this machine
  // itself. Otherwise the client still works, but sends its requests without the token.
  impl->token_allowed = hub->scheme == "https" || loopback(hub->host);
  if (options.token && !impl->token_allowed)
    impl->log->warn("not sending the Hugging Face token over plain http host={}", hub->host);
  impl->hub = std::move(*hub);
  impl->options = std::move(options);
  return Client(std::move(impl));
}

bool Client::sends_token() const { return impl_->options.token && impl_->token_allowed; }

Outcome<fs::path> Client::download(std::string_view repo, std::string_view revision, std::string_view path,
                                   std::uint64_t expected_size, Progress& progress) {
  return impl_->download(repo, revision, path, expected_size, progress);
}

}  // namespace quillfen::hub
