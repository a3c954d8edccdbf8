// Logging: spdlog loggers named after modules ("quillfen", "quillfen::app", ...), one line
// per event on standard error, filtered by target as SPDLOG_LEVEL says.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace quillfen::log {

inline constexpr std::string_view default_filter = "warn,quillfen=info";

// A parsed filter: comma-separated entries, each a level ("warn") that applies to every
// target, or "target=level". A target entry covers the target itself and everything
// below it ("quillfen" covers "quillfen::app"); the longest matching entry wins.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view spec);
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum global_ = spdlog::level::off;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

// Sets the process filter from SPDLOG_LEVEL (read once); a missing or bad value gives the
// default filter, a bad one with a warning. Later calls do nothing.
void init();

// The logger for a target, created on first use with the filter's level for it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace quillfen::log
