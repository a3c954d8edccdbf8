/*
 * Turns a textual filter into a severity level for each named logger and builds those loggers on a
 * shared standard error sink. One process-wide state, guarded by a mutex that both init and get
 * take, holds the filter and the sink. The two may be called in either order: get gives a new
 * logger the level of the current filter, and init resets the level of loggers that are already
 * registered.
 */
#include "quillfen/base/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

namespace quillfen::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only the input is lowered before comparing, so the names in the table must stay in lower case.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (auto [name, level] : names) {
    if (s.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != name[i]) same = false;
    if (same) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-'))
      return false;
  return true;
}

// What follows the entry must be empty or begin with "::", so "quillfen" covers "quillfen::app"
// but not "quillfenx".
bool covers(std::string_view entry, std::string_view target) {
  if (!target.starts_with(entry)) return false;
  return target.size() == entry.size() || target.substr(entry.size()).starts_with("::");
}

struct State {
  std::mutex mutex;
  bool initialised = false;
  // Dereferenced unchecked, so default_filter must stay a text that Filter::parse accepts.
  Filter filter = *Filter::parse(default_filter);
  spdlog::sink_ptr sink;
};

State& state() {
  static State s;
  return s;
}

// The caller must hold s.mutex and have checked that the name is free: the sink is created here on
// first use, and register_logger throws on a duplicate name.
std::shared_ptr<spdlog::logger> make_logger(State& s, std::string_view target) {
  if (!s.sink) s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  // The Z is literal text, which is right only while the time type is utc.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v", spdlog::pattern_time_type::utc);
  logger->set_level(s.filter.level_for(target));
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  // Without a bare level global_ stays off, so "quillfen=debug" alone silences targets outside
  // quillfen.
  Filter f;
  bool any = false;
  while (true) {
    size_t comma = spec.find(',');
    std::string_view entry = trim(spec.substr(0, comma));
    if (!entry.empty()) {
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(entry);
        if (!level) return std::nullopt;
        f.global_ = *level;
      } else {
        std::string_view target = trim(entry.substr(0, eq));
        auto level = parse_level(trim(entry.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        f.targets_.emplace_back(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  // Blank entries are skipped, but a spec made only of them, such as " , ", is rejected.
  if (!any) return std::nullopt;
  return f;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  // On equal lengths >= lets the later entry win: "a=info,a=debug" gives debug for "a".
  const std::pair<std::string, spdlog::level::level_enum>* best = nullptr;
  for (const auto& entry : targets_)
    if (covers(entry.first, target) && (!best || entry.first.size() >= best->first.size()))
      best = &entry;
  return best ? best->second : global_;
}

void init() {
  auto& s = state();
  // Filled under the lock but logged after its release, because get locks the same non-recursive
  // mutex and would deadlock.
  std::string warning;
  {
    std::lock_guard lock(s.mutex);
    if (s.initialised) return;
    s.initialised = true;
    if (const char* env = std::getenv("SPDLOG_LEVEL")) {
      if (auto f = Filter::parse(env))
        s.filter = std::move(*f);
      else
        warning = env;
    }
    // Loggers made before init take the filter now.
    spdlog::apply_all([&](std::shared_ptr<spdlog::logger> l) {
      l->set_level(s.filter.level_for(l->name()));
    });
  }
  if (!warning.empty())
    get("quillfen")->warn("bad log filter, using the default value={:?} default={:?}", warning,
                          default_filter);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(std::string(target))) return existing;
  return make_logger(s, target);
}

}  // namespace quillfen::log
