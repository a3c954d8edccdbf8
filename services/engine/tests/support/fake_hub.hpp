// An in-process stand-in for the model hub: an HTTP/1.1 server on 127.0.0.1 (the hub) and
// 127.0.0.2 (a download host that the hub's redirects for large files land on), serving
// /<owner>/<name>/resolve/<revision>/<path> with the hub's headers, with switches for faults.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillfen::testing {

class FakeHub {
 public:
  struct File {
    std::string bytes;
    bool lfs = false;  // served through a redirect to the download host, tagged with its SHA-256
  };

  // What a request asked for, as the server saw it.
  struct Request {
    bool cdn = false;  // arrived at the download host
    std::string target, authorization, range;
  };

  struct Faults {
    int status = 0;        // the hub answers every resolve request with this status
    int cdn_status = 0;    // the download host answers with this status
    bool chunked = false;  // bodies in chunked transfer coding
    std::optional<std::size_t> cut_after;  // the next body longer than this stops after this
                                           // many bytes and the connection closes
    bool wrong_bytes = false;              // bodies differ from the file the headers describe
    bool ignore_range = false;             // answer a Range request with the whole file
    std::string commit;                    // answer this commit instead of the repository's
    std::map<std::string, std::string> commit_for;  // the same, per file path
    // Exact header values in place of the real ones.
    std::optional<std::string> commit_header, etag_header, size_header, location_header;
  };

  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string endpoint() const;  // http://127.0.0.1:<port>
  std::string cdn() const;       // http://127.0.0.2:<port>

  // A repository at a commit; `branches` resolve to that commit. Adding it again moves them.
  void add(const std::string& repo, const std::string& commit, std::map<std::string, File> files,
           std::vector<std::string> branches = {"main"});
  void set(Faults faults);
  std::vector<Request> requests() const;
  void clear_requests();

  // The tag the hub gives a small file (40 hexadecimal digits) and a large one (its SHA-256).
  static std::string small_etag(const std::string& bytes);
  static std::string sha256(const std::string& bytes);

 private:
  struct Repo {
    std::string commit;
    std::vector<std::string> branches;
    std::map<std::string, File> files;
  };
  struct Reply;

  void serve();
  void handle(int fd, bool cdn);
  Reply answer(const std::string& target, const std::string& range, bool cdn);

  int hub_fd_ = -1, cdn_fd_ = -1, wake_[2] = {-1, -1};
  int hub_port_ = 0, cdn_port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Repo> repos_;
  Faults faults_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace quillfen::testing
