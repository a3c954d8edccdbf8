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
// The value of --port: decimal digits from 0 to 65535, else a sentence that says what is wrong.
Result<std::uint16_t> port_number(std::string_view text);

// Where each setting's value was set, for the message that refuses it: "<file>, line N", or
// "QUILLFEN_<KEY> in the environment"; empty for a built-in default or an option.
struct Sources {
  std::string adapter, format, prune, weights_source, quant;
};

// The settings record; the field names are the keys of config.toml.
struct Settings {
  std::string adapter = "base";
  std::string format = "heard";
  std::string prune = "99";
  std::string weights_source = "https://huggingface.co";
  std::string quant = "8/8/16";
  Sources from;
  // The same values, wherever they were set.
  bool operator==(const Settings& o) const {
    return adapter == o.adapter && format == o.format && prune == o.prune && weights_source == o.weights_source &&
           quant == o.quant;
  }
};

// The settings file: the one QUILLFEN_CONFIG names, which must then be there, or the engine
// folder's config.toml, whose absence gives the built-in defaults.
struct SettingsFile {
  fs::path path;
  bool named = false;  // by QUILLFEN_CONFIG
  bool operator==(const SettingsFile&) const = default;
};

// An environment variable's raw bytes, or none when it is not set.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
Env process_env();

// The engine folder: three levels above the running executable's canonical path, counted
// only when it holds a regular file config.toml; else the engine folder the program was built
// from, when it still holds one.
std::optional<fs::path> engine_dir();
std::optional<fs::path> engine_dir_of(const fs::path& executable);
// engine/../.. (not normalised), or "." without an engine folder.
fs::path repo_dir(const std::optional<fs::path>& engine);

// QUILLFEN_CONFIG when it is set and not empty (verbatim), else <engine>/config.toml, else none
// (an empty QUILLFEN_CONFIG too: no file is read).
std::optional<SettingsFile> settings_path(const Env& env, const std::optional<fs::path>& engine);
// No file, or an engine folder's file that is not there: the defaults. Anything else that
// keeps the file from being taken whole fails with "reading <path>" ahead of what is wrong:
// the system's reason it cannot be read (a file QUILLFEN_CONFIG names that does not exist
// among them), or the line and column, the message and an excerpt of the file for a byte
// that is not UTF-8, TOML that does not parse, a key that is not a setting (the message names
// the keys there are) and a setting that is not a string.
Result<Settings> read_settings(const std::optional<SettingsFile>& file);
// QUILLFEN_<KEY> replaces a field when it is set and not empty. A value that is not UTF-8
// fails with "QUILLFEN_<KEY> in the environment: byte 0x.. is not UTF-8 text".
Status apply_env(Settings& settings, const Env& env);
// Options replace their field whenever given, the empty text included.
void apply_opts(Settings& settings, const Opts& opts);
// A refused setting's error, with where its value was set ahead of it (unless an option or the
// default gave it).
Error set_at(Error error, const std::string& source);

// The resolved values the commands use.
struct Resolved {
  std::string adapter;
  bool heard = true;
  weights::Quant quant;
  std::string prune;
  std::string weights_source;
};
// Validates format ("audio_heard" or "heard", exactly) and quant; a refusal names where the
// value was set.
Result<Resolved> check(const Settings& settings);

// What the server needs.
struct ServeConfig {
  fs::path data;  // absolute
  std::unique_ptr<engine::Engine> engine;
  std::string about;  // the engine as the start line tells it
  bool mock = false;
  std::optional<prune::Pruner> pruner;
  http::Address address;
  fs::path web;
  fs::path api_reference;  // docs/api.md, named on the start line when there is no web client
};

// Every route the server answers: the API, the narration endpoint, and the files of `web`
// for paths outside them.
http::Router router(const fs::path& web, std::shared_ptr<core::Core> core, std::shared_ptr<compare::Compare> compare);
// --host and --port as the address to listen on: a numeric address, or localhost for
// 127.0.0.1 (no name is looked up); anything else fails with a sentence that says what to give.
Result<http::Address> listen_address(std::string_view host, std::uint16_t port);
// The address to open in a browser on this machine: a wildcard address becomes the loopback one.
std::string url_of(const http::Address& address);
// What the start line says of the engine: the mock and why, or the real engine's model and
// adapter, and what its first load downloads or builds.
std::string about(const engine::Engine& engine, bool mock, const Resolved& resolved);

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
