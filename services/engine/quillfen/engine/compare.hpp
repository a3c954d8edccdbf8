// The background comparison: while a page is open in the client, the plain model's text of
// each of its passages is worked out one at a time, only while the engine is otherwise quiet.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillfen/engine/core.hpp"

namespace quillfen::compare {

class Compare {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` is injectable for tests.
  static std::shared_ptr<Compare> create(std::shared_ptr<core::Core> core, Clock clock = {});

  // The page is wanted for the next 5 seconds.
  void ask(const std::string& page_id);
  // The page to compare next: the most recently asked one still wanted.
  std::optional<std::string> wanted();
  // Takes the message of the page's last failed comparison, if any.
  std::optional<std::string> take_error(const std::string& page_id);

  // The loop; never ends.
  core::asio::awaitable<void> run();
  // One comparison step for a page (one passage at the most).
  core::asio::awaitable<void> one(std::string page_id);

  explicit Compare(std::shared_ptr<core::Core> core, Clock clock);

 private:
  void forget(const std::string& page_id);
  void failed(const std::string& page_id, const Error& error);

  std::shared_ptr<core::Core> core_;
  Clock clock_;
  std::mutex asks_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> asks_;
  std::mutex errors_mutex_;
  std::map<std::string, std::string> errors_;
  core::Notice notice_;
  std::atomic<bool> asked_{false};
};

}  // namespace quillfen::compare
