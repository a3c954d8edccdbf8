/*
 * A thread waits for the destructor's signal or the release time, and if the time runs out first,
 * it opens the write end and closes it at once, so that a blocked reader sees end of file.
 */
#include "support/fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace quillfen::testing {

Fifo::Fifo(std::filesystem::path path, std::chrono::milliseconds release) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path_.string());
  writer_ = std::thread([this, release] {
    std::unique_lock lock(mutex_);
    if (done_.wait_for(lock, release, [this] { return ending_; })) return;
    // Opening without blocking succeeds only when a reader waits on the FIFO.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      released_ = true;
      ::close(fd);
    }
  });
}

Fifo::~Fifo() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the thread cannot miss the notification between checking the flag
    // and going to sleep.
    ending_ = true;
  }
  done_.notify_all();
  writer_.join();
}

bool Fifo::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

}  // namespace quillfen::testing
