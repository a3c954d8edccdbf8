/*
 * Changes process-wide state for a scope and undoes it in the destructor: environment variables,
 * and the sinks of a logger.
 */
#include "scoped.hpp"

#include <algorithm>
#include <cstdlib>

#include "quillfen/base/log.hpp"

namespace quillfen::testing {

Env::~Env() {
  // Undone newest first: if a name was set twice, its oldest saved value must be written last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void Env::set(const char* name, std::optional<std::string> value) {
  const char* old = std::getenv(name);
  // The old value is copied before setenv can invalidate getenv's pointer.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

// The ring keeps the last 64 lines; older ones are dropped.
Captured::Captured(std::string_view target)
    : logger_(log::get(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
  logger_->sinks().push_back(sink_);
}

Captured::~Captured() { std::erase(logger_->sinks(), sink_); }

std::string Captured::text() const {
  std::string all;
  for (const std::string& line : sink_->last_formatted()) all += line;
  return all;
}

}  // namespace quillfen::testing
