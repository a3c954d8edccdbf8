// Starting the built program (or another) as a child process with its standard streams on
// pipes, for tests that drive the real binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfen::testing {

struct Launch {
  std::vector<std::string> args;  // after the program's name
  // Set (a value) or removed (none) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  enum class Stdin { pipe, null } in = Stdin::null;
  std::string program = QF_BINARY;
  std::string cwd = {};  // the child's current folder; empty: this process's
};

class Process {
 public:
  explicit Process(const Launch& launch);
  ~Process();  // kills and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void write_stdin(std::string_view bytes);
  void close_stdin();
  void signal(int sig);

  // Waits until standard error has a whole line containing `text` and returns it; none when
  // the deadline passes or the child ends first.
  std::optional<std::string> wait_for_line(std::string_view text,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit code (128 + the signal when a signal ended it); none while still running at the
  // deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(int timeout_ms);
  bool reap(int flags);

  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> code_;
};

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};
// Runs to the end (killed at the deadline, which fails with code -1).
Outcome run(const Launch& launch, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The port of a "serving addr=HOST:PORT" log line.
std::uint16_t serving_port(std::string_view line);

}  // namespace quillfen::testing
