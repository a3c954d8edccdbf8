// The program's entry: the command line, the settings (built-in defaults < config.toml <
// environment < options), the dispatch to serve / fetch / doctor / score, server start and
// the stop task, and how failures reach the user (one line on standard error, exit 1).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quillfen/base/error.hpp"
#include "quillfen/engine/compare.hpp"
#include "quillfen/engine/core.hpp"
#include "quillfen/engine/engine.hpp"
#include "quillfen/engine/prune.hpp"
#include "quillfen/engine/weights.hpp"
#include "quillfen/web/http.hpp"

namespace quillfen::cli {

namespace fs = std::filesystem;

// The global options; every one long-only and accepted before or after the subcommand.
struct Opts {
  bool mock = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::optional<fs::path> data;
  std::optional<fs::path> web;
  std::optional<std::string> adapter;
  std::optional<std::string> format;
  std::optional<std::string> prune;
  std::optional<std::string> quant;
};

enum class Cmd { serve, fetch, doctor, score };

struct Cli {
  Opts opts;
  Cmd cmd = Cmd::serve;
  bool json = false;  // score --json
};

// The parser ending the process itself: help (code 0, text for standard output) or a usage
// error (code 2, text for standard error).
struct Exit {
  int code = 0;
  std::string out;
  std::string err;
};

// args[0] is the program's name.
std::variant<Cli, Exit> parse(std::span<const std::string> args);

// The settings record; the field names are the keys of config.toml.
struct Settings {
  std::string adapter = "base";
  std::string format = "heard";
  std::string prune = "99";
  std::string weights_source = "https://huggingface.co";
  std::string quant = "8/8/16";
  bool operator==(const Settings&) const = default;
};

// An environment variable's raw bytes, or none when it is not set.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
Env process_env();

// The engine folder: three levels above the running executable's canonical path, counted
// only when it holds a regular file config.toml.
std::optional<fs::path> engine_dir();
std::optional<fs::path> engine_dir_of(const fs::path& executable);
// engine/../.. (not normalised), or "." without an engine folder.
fs::path repo_dir(const std::optional<fs::path>& engine);

// QUILLFEN_CONFIG whenever it is set (verbatim, even empty), else <engine>/config.toml,
// else none.
std::optional<fs::path> settings_path(const Env& env, const std::optional<fs::path>& engine);
// A file that is missing, unreadable or not UTF-8 gives the defaults; TOML that does not
// parse, or a known key that is not a string, fails with "reading <path>" ahead of the
// reader's message (position and excerpt).
Result<Settings> read_settings(const std::optional<fs::path>& file);
// QUILLFEN_<KEY> replaces a field when it is set, not empty and valid UTF-8.
void apply_env(Settings& settings, const Env& env);
// Options replace their field whenever given, the empty text included.
void apply_opts(Settings& settings, const Opts& opts);

// The resolved values the commands use.
struct Resolved {
  std::string adapter;
  bool heard = true;
  weights::Quant quant;
  std::string prune;
  std::string weights_source;
};
// Validates format ("audio_heard" or "heard", exactly) and quant.
Result<Resolved> check(const Settings& settings);

// What the server needs.
struct ServeConfig {
  fs::path data;  // absolute
  std::unique_ptr<engine::Engine> engine;
  bool mock = false;
  std::optional<prune::Pruner> pruner;
  std::string host;
  std::uint16_t port = 0;
  fs::path web;
};

// Every route the server answers: the API, the narration endpoint, and the files of `web`
// for paths outside them.
http::Router router(const fs::path& web, std::shared_ptr<core::Core> core, std::shared_ptr<compare::Compare> compare);

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread started after);
// the stop task takes them. Called before any thread of the server starts.
void block_stop_signals();

// Starts the server and blocks while it runs; returns only when starting fails or the
// server loop ends.
Status serve(ServeConfig config);

// The stop task: one thread that ends the process with code 0 on SIGTERM ("stopping
// (SIGTERM)"), SIGINT ("stopping (interrupt)") or the end of a piped standard input
// ("stopping (stdin closed)"). Does nothing when the signal listener cannot be made.
void stop_when_told();

// Parses, resolves the settings and dispatches; the exit code, or the error that main prints.
Result<int> run(std::span<const std::string> args, const Env& env);

// The process entry: logging, run, the error line, the exit.
[[noreturn]] void main(int argc, char** argv);

}  // namespace quillfen::cli
