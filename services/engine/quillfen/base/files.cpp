/*
 * Wraps POSIX file calls so that failures come back as errors naming the path and the system's
 * reason. Reads go through one descriptor that is opened, checked and then drained. Replacing a
 * file goes through a temporary sibling and a rename, so readers of the path see the old or the
 * new content, whereas appending changes the file in place and cuts it back when the write fails.
 * Since errno is overwritten by later calls, it is captured before any cleanup.
 */
#include "quillfen/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillfen::files {
namespace {

// One write call may take only part of the bytes, so the accepted prefix is dropped and the rest
// tried again. On false, errno still holds the error for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::close() {
  int rc = ::close(fd_);
  // Cleared whatever close answered, so that the destructor does not close a number the system may
  // have handed out again.
  fd_ = -1;
  return rc;
}

// The views point into the given text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    // Only a line ended by a line feed loses its carriage return: "a\r\nb\r" gives "a" and "b\r".
    if (cut != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

Error os_cause(int err) {
  const bool full = err == ENOSPC || err == EDQUOT;
  return Error(full ? ErrorKind::disk_full : ErrorKind::io, std::strerror(err));
}

Error os_error(std::string what, int err) { return os_cause(err).context(std::move(what)); }

Result<std::optional<std::string>> read_if_exists(const fs::path& path, Accept accept) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer; for a regular file it changes nothing.
  const int flags = O_RDONLY | O_CLOEXEC | (accept == Accept::regular ? O_NONBLOCK : 0);
  Fd fd(::open(path.c_str(), flags));
  if (!fd.ok()) {
    // ENOENT also covers a missing parent folder; other failures, such as denied access, stay
    // errors.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(os_error("reading " + path.string(), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error("reading " + path.string(), errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error("reading " + path.string(), EISDIR));
  if (accept == Accept::regular && !S_ISREG(st.st_mode))
    return fail(Error(ErrorKind::io, "not a regular file").context("reading " + path.string()));
  std::string out;
  // The size is only a hint for the reservation. The loop reads until end of file, so a file that
  // grows meanwhile or reports size 0 is still read whole.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("reading " + path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read(const fs::path& path, Accept accept) {
  auto r = QF_TRY(read_if_exists(path, accept));
  // A missing file came back as success without a value, so its error is made here.
  if (!r) return fail(os_error("reading " + path.string(), ENOENT));
  return std::move(*r);
}

Status write_atomic(const fs::path& path, std::string_view bytes, Sync sync) {
  fs::path tmp = path;
  tmp += ".tmp";
  std::string where = "writing " + tmp.string();
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.ok()) return fail(os_error(where, errno));
  // The order matters: the data is synced before the rename can expose it, and close is checked
  // because some file systems report write errors only there. Each step runs only if the one
  // before succeeded.
  if (!write_all(fd.get(), bytes) || (sync == Sync::yes && ::fsync(fd.get()) != 0) ||
      fd.close() != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(where, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error("renaming " + tmp.string(), err));
  }
  // The rename is an entry in the folder, so the folder is synced as well to make it last through
  // a crash. When this step fails, the path already holds the new content.
  if (sync == Sync::yes) {
    fs::path dir = path.parent_path();
    QF_CHECK(sync_dir(dir.empty() ? fs::path(".") : dir));
  }
  return {};
}

Status append_line(const fs::path& path, std::string_view line) {
  std::string where = "writing " + path.string();
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.ok()) return fail(os_error(where, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(where, errno));
  std::string bytes;
  bytes.reserve(line.size() + 2);
  if (st.st_size > 0) {
    char last = 0;
    if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return fail(os_error(where, errno));
    if (last != '\n') bytes.push_back('\n');
  }
  // The separator, the line and its line feed go out as one buffer: after a torn "ab", appending
  // "cd" writes "\ncd\n".
  bytes.append(line);
  bytes.push_back('\n');
  if (!write_all(fd.get(), bytes)) {
    int err = errno;
    if (::ftruncate(fd.get(), st.st_size) != 0) { /* the error below is what matters */ }
    return fail(os_error(where, err));
  }
  if (::fsync(fd.get()) != 0) return fail(os_error(where, errno));
  return {};
}

Status create_dir_new(const fs::path& path) {
  // mkdir fails with EEXIST when the path is taken, so checking and creating are one step.
  if (::mkdir(path.c_str(), 0777) != 0) return fail(os_error("creating " + path.string(), errno));
  return {};
}

Status create_dirs(const fs::path& path) {
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(path, ec);
  if (ec) return fail(os_error("creating " + path.string(), ec.value()));
  return {};
}

Status sync_dir(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return fail(os_error("syncing " + path.string(), errno));
  if (::fsync(fd.get()) != 0) return fail(os_error("syncing " + path.string(), errno));
  return {};
}

}  // namespace quillfen::files
