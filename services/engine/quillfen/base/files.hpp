// Whole-file reads, atomic whole-file writes and JSON-lines appends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/base/error.hpp"

namespace quillfen::files {

namespace fs = std::filesystem;

// A file descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and answers close's result.
  int close();

 private:
  int fd_;
};

// The lines of a JSON-lines text: split at "\n", a "\r" before it dropped, the end after a
// final "\n" being no line.
std::vector<std::string_view> lines(std::string_view text);
// Whether a line holds nothing but blanks (spaces, tabs, carriage returns): no record at all.
bool blank(std::string_view line);

// The system's error for an errno value, as its message: of kind disk_full when the disk or
// the user's quota is full (ENOSPC, EDQUOT), of kind io otherwise.
Error os_cause(int err);
// os_cause with a context, as "<what>: <system message>".
Error os_error(std::string what, int err);

// What a read takes: whatever opens, or only a regular file. Anything else (a FIFO, a device,
// a socket) is then refused without being opened for a blocking read.
enum class Accept { any, regular };

// Reads a whole file; errors read "reading <path>: ...".
Result<std::string> read(const fs::path& path, Accept accept = Accept::any);
// Like read, but a file that does not exist gives no value instead of an error.
Result<std::optional<std::string>> read_if_exists(const fs::path& path, Accept accept = Accept::any);

enum class Sync { yes, no };

// Writes `<path>.tmp`, syncs it (unless told not to), renames it over `path` and syncs the
// folder. A temporary file that cannot be opened fails with "writing <path>.tmp: ...".
Status write_atomic(const fs::path& path, std::string_view bytes, Sync sync = Sync::yes);

// Appends one line (a line feed is added) and syncs. When the file does not end in a line
// feed, one is written first so that a torn last line costs only itself. A short write is
// rolled back to the old length.
Status append_line(const fs::path& path, std::string_view line);

// Creates a folder that must not exist yet.
Status create_dir_new(const fs::path& path);
// Creates a folder and its parents when missing.
Status create_dirs(const fs::path& path);
// Flushes a folder's entries (after a rename in it).
Status sync_dir(const fs::path& path);

}  // namespace quillfen::files
