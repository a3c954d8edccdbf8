// A FIFO where a file should be, for tests of readers that must not wait on one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quillfen::testing {

// Makes a FIFO at the path. A reader that opens it and waits for a writer is let go after
// `release` by a writer that opens it and closes it at once, so a faulty reader fails its test
// instead of hanging it.
class Fifo {
 public:
  explicit Fifo(std::filesystem::path path, std::chrono::milliseconds release = std::chrono::seconds(3));
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  // Whether a reader had to be let go.
  bool released() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool ending_ = false;
  bool released_ = false;
  std::thread writer_;
};

}  // namespace quillfen::testing
