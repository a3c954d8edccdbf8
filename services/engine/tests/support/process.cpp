/*
 * Spawns a child with its output on pipes and collects that output in memory. The constructor does
 * all the set-up; afterwards pump() is the one place that reads the pipes, and reap() the one
 * place that collects the exit status. The waiting methods alternate between the two against a
 * deadline, so output arrives only while a caller waits. Nothing here uses threads.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace quillfen::testing {

namespace {

// Close-on-exec keeps these descriptors out of the child, which gets just the copies that dup2
// makes on 0, 1 and 2.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

Process::Process(const Launch& launch) {
  // `in` stays at -1 without a stdin pipe, so in_ ends up -1 and write_stdin() and close_stdin()
  // do nothing.
  int in[2] = {-1, -1}, out[2], err[2];
  if (launch.in == Launch::Stdin::pipe) make_pipe(in);
  make_pipe(out);
  make_pipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.in == Launch::Stdin::pipe)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Signal masks and ignored signals survive exec, so the child is given an empty mask and default
  // handling of these three, whatever the test process has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // A map keeps one entry per name, so launch.env replaces or erases inherited variables instead
  // of adding duplicates.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : launch.env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  // Pointers are taken once env_text is full, since its growth would move the strings; argv below
  // follows the same order.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {launch.program};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // posix_spawn returns the error number itself, and takes the program as a path without searching
  // PATH.
  int rc = posix_spawn(&pid_, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends: while it held out[1] or err[1], read()
  // would never report end of file.
  if (launch.in == Launch::Stdin::pipe) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  // A set code_ means the child was already reaped and its pid may belong to another process, so
  // no signal is sent then. The blocking reap leaves no zombie.
  if (!code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  for (int fd : {in_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
}

void Process::write_stdin(std::string_view bytes) {
  if (in_ < 0) return;
  // write() may take just part of the bytes, so the rest is offered again; an error ends the loop
  // silently.
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Process::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Process::signal(int sig) { ::kill(pid_, sig); }

// Does one round of reading, at most 4096 bytes from each stream. poll() ignores negative
// descriptors, so with both streams closed this simply sleeps for the timeout, which keeps the
// callers' loops from spinning.
void Process::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    // Zero bytes means every write end is closed; -1 then marks the stream as finished.
    if (n == 0) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

// With WNOHANG waitpid returns 0 for a running child, which gives false. The status can be
// collected just once, so it is kept in code_; a child ended by SIGKILL (9) gives 137.
bool Process::reap(int flags) {
  if (code_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, flags);
  if (r != pid_) return false;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool Process::running() { return !reap(WNOHANG); }

std::optional<std::string> Process::wait_for_line(std::string_view text,
                                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Starts at zero on each call, so a line that arrived before the call, or matched an earlier
  // one, is found again.
  size_t scanned = 0;
  while (true) {
    size_t eol;
    while ((eol = err_.find('\n', scanned)) != std::string::npos) {
      // Finds the line's start by looking back for the previous newline; the fallback to 0 covers
      // the first line, including an empty one.
      size_t start = err_.rfind('\n', eol == 0 ? 0 : eol - 1);
      start = (start == std::string::npos || start >= eol) ? 0 : start + 1;
      std::string line = err_.substr(start, eol - start);
      scanned = eol + 1;
      if (line.find(text) != std::string::npos) return line;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Both conditions are needed: a child can close standard error and run on, or exit with lines
    // still unread in the pipe.
    if (err_fd_ < 0 && !running()) return std::nullopt;
    pump(20);
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reading while waiting matters: a child blocked on a full pipe would never exit.
  while (!reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(10);
  }
  // Take what is left in the pipes.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    // A grandchild may have inherited the pipes and hold them open, so draining stops two seconds
    // after the deadline.
    if (std::chrono::steady_clock::now() >= deadline + std::chrono::seconds(2)) break;
    pump(50);
  }
  return code_;
}

Outcome run(const Launch& launch, std::chrono::milliseconds timeout) {
  Process p(launch);
  auto code = p.wait(timeout);
  return {code.value_or(-1), p.out(), p.err()};
}

std::uint16_t serving_port(std::string_view line) {
  size_t at = line.find("addr=");
  if (at == std::string_view::npos) return 0;
  std::string_view addr = line.substr(at + 5);
  addr = addr.substr(0, addr.find(' '));
  // The last colon separates the port, so "addr=[::1]:8080 x" gives 8080; without an address or
  // colon the result is 0.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(std::string(addr.substr(colon + 1))));
}

}  // namespace quillfen::testing
