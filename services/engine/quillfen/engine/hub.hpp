// The hub client: downloads files of model repositories into the local hub cache, in the
// layout the hub's own tools use, so that their downloads and ours are shared.
//
// Layout under the cache folder, for a repository owner/name:
//   models--owner--name/blobs/<etag>                 file contents
//   models--owner--name/blobs/<etag>.sync.part       a transfer in progress (resumable)
//   models--owner--name/blobs/<etag>.lock            held while the blob is written
//   models--owner--name/snapshots/<commit>/<path>    relative symbolic link to the blob
//   models--owner--name/refs/<revision>              the commit a branch or tag named
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillfen/base/error.hpp"

namespace quillfen::hub {

namespace fs = std::filesystem;

// The largest file taken from the hub (its own limit per file is 50 GB).
inline constexpr std::uint64_t max_file_bytes = 64ull << 30;

// The repository's folder in the cache: "models--" + the repository with "/" as "--".
fs::path repo_folder(const fs::path& cache, std::string_view repo);
// A commit id as the cache names it: exactly 40 lower-case hexadecimal digits.
bool is_commit(std::string_view text);
// Exactly 40 hexadecimal digits of either case.
bool is_hex40(std::string_view text);
// A relative "/"-separated path whose every segment is a plain name: not empty, not "." or
// "..", no control characters.
bool plain_path(std::string_view path);
// Each "/"-separated segment percent-encoded (only unreserved characters stay as they are).
std::string encode_segments(std::string_view path);

// Receives the byte progress of one file's transfer.
class Progress {
 public:
  virtual ~Progress() = default;
  // A transfer starts; `length` is the file's full length.
  virtual void start(std::uint64_t length) = 0;
  // Bytes reached the temporary file. Called once right after `start` with the bytes an
  // earlier, interrupted transfer left there (0 when none).
  virtual void wrote(std::uint64_t bytes) = 0;
  virtual void end() = 0;
};

// A failed download.
struct Failure {
  int status = 0;             // the HTTP status of a refused request; 0 for anything else
  bool other_commit = false;  // the hub answered another commit than the pinned one
  Error error;
};

template <class T>
using Outcome = std::expected<T, Failure>;

struct Options {
  fs::path cache;
  std::string endpoint;               // e.g. "https://huggingface.co"
  std::optional<std::string> token;   // sent as a bearer token to the endpoint's host only
  long connect_timeout_s = 30;
  long stall_timeout_s = 60;          // a transfer without a byte for this long fails
};

// Blocking; all work happens on the calling thread. Proxies come from the environment
// (http_proxy, https_proxy, no_proxy); TLS checks against the system's roots; only http and
// https are spoken, redirects included.
class Client {
 public:
  // Fails for an endpoint that is not an http or https address, and for a token with
  // characters that cannot go into a header.
  static Result<Client> make(Options options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Whether requests to the endpoint carry the token: only over https, or to a loopback host.
  bool sends_token() const;

  // Brings the file `path` of model repository `repo` ("owner/name") at `revision` (a commit
  // id or a branch or tag name) into the cache unless its blob is there already, links it
  // into the snapshot of the commit the hub answered, records a branch or tag in refs/, and
  // answers the snapshot path. `expected_size` (0: none) must equal the hub's size. The
  // contents of a file whose tag is a SHA-256 are checked against it as they are written.
  Outcome<fs::path> download(std::string_view repo, std::string_view revision, std::string_view path,
                             std::uint64_t expected_size, Progress& progress);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen::hub
