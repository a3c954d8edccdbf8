/*
 * Runs one background thread that polls two loopback listeners and answers each accepted
 * connection in full before taking the next. A request passes from serve to handle, which reads
 * and logs the head, then to answer, which turns the target into a status, headers and body for
 * handle to frame and send. The test's thread and the server thread share the repositories, fault
 * switches and request log under mu_. A file marked lfs takes two requests: the hub answers 302,
 * and the download host then finds the bytes by their SHA-256.
 */
#include "support/fake_hub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "quillfen/base/digest.hpp"

namespace quillfen::testing {
namespace {

int listen_on(const char* address, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so sin_port stays 0 and the kernel picks a free port; getsockname below reads back
  // which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error(std::string("cannot listen on ") + address);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that hung
    // up into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign with fewer than two characters after it is copied as it stands: "a%2" stays
    // "a%2", while "a%20" becomes "a" and a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Expects `name` in lower case, since only the header's own name is lowered. The search starts at
// the first line break, which skips the request line. The first match wins, and an absent header
// reads the same as an empty one.
std::string header_of(const std::string& head, std::string_view name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
    }
  }
  return {};
}

}  // namespace

struct FakeHub::Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool full_length_header = true;  // Content-Length describes `body`
};

FakeHub::FakeHub() {
  // Loopback requests must never go through a proxy set in the environment.
  ::setenv("no_proxy", "127.0.0.1,127.0.0.2,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,127.0.0.2,localhost", 1);
  hub_fd_ = listen_on("127.0.0.1", hub_port_);
  cdn_fd_ = listen_on("127.0.0.2", cdn_port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last: serve reads the descriptors without the lock, so they must be set by now. Both
  // sockets already listen, so a client may connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

FakeHub::~FakeHub() {
  // Any byte in the pipe wakes the poll in serve. The join comes before the closes so that the
  // thread never polls a closed descriptor; it also waits for a request still being handled.
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  for (int fd : {hub_fd_, cdn_fd_, wake_[0], wake_[1]}) ::close(fd);
}

std::string FakeHub::endpoint() const { return fmt::format("http://127.0.0.1:{}", hub_port_); }
std::string FakeHub::cdn() const { return fmt::format("http://127.0.0.2:{}", cdn_port_); }

void FakeHub::add(const std::string& repo, const std::string& commit, std::map<std::string, File> files,
                  std::vector<std::string> branches) {
  std::lock_guard lock(mu_);
  // Replaces the whole entry, so files and branches from an earlier add under this name are gone.
  repos_[repo] = Repo{commit, std::move(branches), std::move(files)};
}

void FakeHub::set(Faults faults) {
  std::lock_guard lock(mu_);
  // Replaces every switch at once: those left at their defaults are turned off, and a cut_after
  // that was used up is armed again.
  faults_ = std::move(faults);
}

std::vector<FakeHub::Request> FakeHub::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHub::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::string FakeHub::sha256(const std::string& bytes) { return digest::sha256(bytes); }
// Keeps the first 40 digits of the hash. The prefix makes it differ from the start of the file's
// plain SHA-256.
std::string FakeHub::small_etag(const std::string& bytes) { return digest::sha256("blob " + bytes).substr(0, 40); }

void FakeHub::serve() {
  while (true) {
    pollfd fds[3] = {{hub_fd_, POLLIN, 0}, {cdn_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    // Checked before the listeners, so shutdown wins over connections still waiting.
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd, i == 1);
      ::close(fd);
    }
  }
}

void FakeHub::handle(int fd, bool cdn) {
  std::string head;
  char buf[4096];
  // Stops at the blank line, or at 64 KiB without one. A client that leaves before then gets no
  // reply and no entry in the log.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  Request req{cdn, target, header_of(head, "authorization"), header_of(head, "range")};
  Faults faults;
  {
    // Logged before any reply byte goes out, so a test that holds its reply also finds the request
    // in requests(). The block ends before the call to answer, which locks mu_ itself; the mutex
    // is not recursive.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    faults = faults_;
  }
  Reply reply = answer(target, req.range, cdn);

  std::string body = reply.body;
  std::optional<size_t> cut;
  // Only a longer body uses up the switch: with cut_after 1000, a body of 1000 bytes goes out
  // whole and leaves it armed, as does a redirect's empty body. Once used it is cleared, so a
  // retry gets everything.
  if (faults.cut_after && body.size() > *faults.cut_after) {
    cut = faults.cut_after;
    std::lock_guard lock(mu_);
    faults_.cut_after.reset();
  }
  std::string out = fmt::format("HTTP/1.1 {} Fake\r\nConnection: close\r\n", reply.status);
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  // The length is that of the uncut body, so a client can tell that a cut one ended early.
  if (faults.chunked) out += "Transfer-Encoding: chunked\r\n";
  else out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  if (!send_all(fd, out)) return;
  std::string_view rest = body;
  if (cut) rest = rest.substr(0, *cut);
  if (faults.chunked) {
    // A body of 2500 bytes goes out as chunks of 1000, 1000 and 500, with the sizes 3e8, 3e8 and
    // 1f4 in hexadecimal.
    for (size_t at = 0; at < rest.size(); at += 1000) {
      auto chunk = rest.substr(at, 1000);
      if (!send_all(fd, fmt::format("{:x}\r\n", chunk.size())) || !send_all(fd, chunk) || !send_all(fd, "\r\n")) return;
    }
    // The closing chunk is left out after a cut, which is how a chunked reply shows that it is
    // incomplete.
    if (!cut) send_all(fd, "0\r\n\r\n");
  } else {
    send_all(fd, rest);
  }
  ::shutdown(fd, SHUT_WR);
}

FakeHub::Reply FakeHub::answer(const std::string& target, const std::string& range, bool cdn) {
  // Held to the end, because `file` points into repos_ and a concurrent add could replace what it
  // points at.
  std::lock_guard lock(mu_);
  const Faults& f = faults_;
  Reply r;
  auto not_found = [&](std::string_view code) {
    Reply nf;
    nf.status = 404;
    nf.headers.push_back({"X-Error-Code", std::string(code)});
    nf.body = "{\"error\":\"not found\"}";
    return nf;
  };

  const File* file = nullptr;
  std::string commit, path;
  if (cdn) {
    if (f.cdn_status) {
      r.status = f.cdn_status;
      r.body = "denied";
      return r;
    }
    // /cdn/<sha256>?...
    std::string sha = target.substr(0, target.find('?'));
    if (!sha.starts_with("/cdn/")) return not_found("EntryNotFound");
    sha = sha.substr(5);
    // Searches every repository, but only files marked lfs. If several match, their bytes are the
    // same, so it does not matter which is kept.
    for (const auto& [name, repo] : repos_)
      for (const auto& [p, fl] : repo.files)
        if (fl.lfs && sha256(fl.bytes) == sha) file = &fl;
    if (!file) return not_found("EntryNotFound");
  } else {
    // /<owner>/<name>/resolve/<revision>/<path>
    std::vector<std::string> parts;
    size_t at = 1;
    std::string t = target.substr(0, target.find('?'));
    // Splits before decoding, so an escaped slash stays inside its part: "refs%2Fpr%2F1" is the
    // single revision "refs/pr/1". A trailing slash adds an empty last part.
    while (at <= t.size()) {
      size_t end = t.find('/', at);
      if (end == std::string::npos) end = t.size();
      parts.push_back(decode(t.substr(at, end - at)));
      at = end + 1;
    }
    if (parts.size() < 5 || parts[2] != "resolve") return not_found("EntryNotFound");
    auto it = repos_.find(parts[0] + "/" + parts[1]);
    // Comes before the repository check, so the forced status also covers unknown repositories,
    // but not targets of another shape.
    if (f.status) {
      r.status = f.status;
      r.headers.push_back({"X-Error-Code", "RepoNotFound"});
      r.body = "{\"error\":\"no\"}";
      return r;
    }
    if (it == repos_.end()) return not_found("RepoNotFound");
    const Repo& repo = it->second;
    const std::string& rev = parts[3];
    bool known = rev == repo.commit;
    for (const auto& b : repo.branches) known = known || b == rev;
    if (!known) return not_found("RevisionNotFound");
    // Puts the file path back together: "/o/n/resolve/main/a/b.bin" has "a" and "b.bin" from index
    // 4 on, giving "a/b.bin".
    for (size_t i = 4; i < parts.size(); ++i) path += (i > 4 ? "/" : "") + parts[i];
    auto fit = repo.files.find(path);
    if (fit == repo.files.end()) return not_found("EntryNotFound");
    file = &fit->second;
    commit = repo.commit;
    // The lookup is done, so these change only what is reported. The per-path commit beats the
    // general one, and commit_header beats both.
    if (!f.commit.empty()) commit = f.commit;
    if (auto c = f.commit_for.find(path); c != f.commit_for.end()) commit = c->second;
    r.headers.push_back({"X-Repo-Commit", f.commit_header.value_or(commit)});
    // Sent for small files too when forced. Otherwise only lfs files report a size, and the check
    // below keeps it from being sent twice.
    if (f.size_header) r.headers.push_back({"X-Linked-Size", *f.size_header});
    if (file->lfs) {
      r.status = 302;
      std::string sha = sha256(file->bytes);
      r.headers.push_back({"X-Linked-Etag", f.etag_header.value_or("\"" + sha + "\"")});
      if (!f.size_header) r.headers.push_back({"X-Linked-Size", std::to_string(file->bytes.size())});
      r.headers.push_back({"ETag", "\"" + small_etag(file->bytes) + "\""});
      // The download host drops everything from the question mark on, so the query appears in the
      // request log but has no effect on which file is found.
      r.headers.push_back({"Location", f.location_header.value_or(fmt::format("{}/cdn/{}?Signature=s3cr3t", this->cdn(), sha))});
      return r;
    }
    r.headers.push_back({"ETag", f.etag_header.value_or("\"" + small_etag(file->bytes) + "\"")});
  }

  std::string bytes = file->bytes;
  // Changes one byte in the middle of a copy. The stored file, its length and the tags computed
  // from it stay as they were, so only a check of the content can notice.
  if (f.wrong_bytes && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x5a;
  // Both bounds are inclusive. An empty file needs its own case, as size() - 1 would wrap around.
  size_t first = 0, last = bytes.empty() ? 0 : bytes.size() - 1;
  bool ranged = false;
  if (!range.empty() && !f.ignore_range && range.starts_with("bytes=")) {
    std::string bounds = range.substr(6);
    size_t dash = bounds.find('-');
    first = std::stoull(bounds.substr(0, dash));
    // For a file of 150 bytes, "bytes=100-199" is clamped to 100-149 and yields 50 bytes;
    // "bytes=100-" keeps the last byte as its end.
    if (dash + 1 < bounds.size()) last = std::min<size_t>(std::stoull(bounds.substr(dash + 1)), last);
    // A start equal to the size is already out of range, so resuming a complete file gets 416, as
    // does any start in an empty one.
    if (first >= bytes.size()) {
      r.status = 416;
      r.headers.push_back({"Content-Range", fmt::format("bytes */{}", bytes.size())});
      return r;
    }
    ranged = true;
  }
  if (ranged) {
    r.status = 206;
    r.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", first, last, bytes.size())});
    r.body = bytes.substr(first, last - first + 1);
  } else {
    r.status = 200;
    r.body = bytes;
  }
  return r;
}

}  // namespace quillfen::testing
