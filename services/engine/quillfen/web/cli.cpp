/*
 * Turns a command line into one run of the program and ends the process with its exit code.
 * Settings are built in layers, from defaults through config.toml and the environment to the
 * options, and each layer also notes where a value came from, so that the check after the last
 * layer can name the source of a bad one. Serving blocks the stop signals before its runtime
 * starts, because a separate watcher thread takes them from a descriptor and ends the process
 * directly. Failures found on the way travel up as results, and main prints them.
 */
#include "quillfen/web/cli.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <toml++/toml.h>

#include "quillfen/base/files.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/base/unicode.hpp"
#include "quillfen/engine/compare.hpp"
#include "quillfen/engine/core.hpp"
#include "quillfen/engine/fetch.hpp"
#include "quillfen/engine/mock.hpp"
#include "quillfen/engine/real.hpp"
#include "quillfen/engine/writer.hpp"
#include "quillfen/narration/score.hpp"
#include "quillfen/narration/session.hpp"
#include "quillfen/web/api.hpp"
#include "quillfen/web/doctor.hpp"
#include "quillfen/web/http.hpp"
#include "quillfen/web/statics.hpp"
#include "quillfen/web/stream.hpp"

namespace quillfen::cli {

// ---- the command line ------------------------------------------------------------------

namespace {

constexpr std::string_view usage_line = "Usage: quillfen [OPTIONS] [SUBCOMMAND]";

// Serves as CLI11's failure hook and is also called directly by parse for errors it finds itself,
// so both kinds read alike. The app pointer is there only because the hook's signature has one.
std::string usage_failure(const CLI::App*, const CLI::Error& e) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", e.what(),
                     usage_line);
}

}  // namespace

// Splits bad input into two messages: an empty text, "-1" or "80a" is not a number, while "70000"
// is out of range. Port 0 is accepted, and leading zeros do no harm: "0080" gives 80.
Result<std::uint16_t> port_number(std::string_view text) {
  const bool digits =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits)
    return fail(ErrorKind::argument, "--port {} is not a number; give a port from 0 to 65535", strings::quote(text));
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits too many for an unsigned long make from_chars report an error and leave value at 0, so
  // the error code has to be tested as well as the limit; otherwise such a text would pass as port
  // 0.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return fail(ErrorKind::argument, "--port {} is out of range; give a port from 0 to 65535", text);
  return static_cast<std::uint16_t>(value);
}

// Gives either the choices to run with or an Exit holding the finished text and code. It prints
// nothing itself; run writes the two texts out.
std::variant<Cli, Exit> parse(std::span<const std::string> args) {
  Cli cli;
  CLI::App app("Quill Fen local engine", "quillfen");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("--version", "quillfen " QF_VERSION, "Print the version");
  app.require_subcommand(0, 1);
  // Lets a global option stand after the subcommand too, so `quillfen score --mock` means the same
  // as `quillfen --mock score`.
  app.fallthrough();
  app.failure_message(usage_failure);
  app.footer(
      "Without a subcommand the engine serves the API and the web client at http://HOST:PORT/ until "
      "Ctrl-C or SIGTERM, or until its standard input closes when that is a pipe or a socket (from a "
      "script, start it with </dev/null to keep it serving). Model files missing from the Hugging Face "
      "cache are downloaded by its first load (and by score), unless --mock; `quillfen fetch` downloads "
      "them ahead.\n\n"
      "To serve a phone or another computer on the network, pass --host with this machine's address on "
      "that network (or 0.0.0.0 for all of its addresses) and open http://ADDRESS:PORT/ on the other "
      "device. Nothing but the origin rule guards the API there: it keeps pages of other sites from "
      "changing anything through a browser, but anyone on the network can read and change everything.");

  // Raw texts of the options. Whether one was given is asked of the option's count() further down,
  // since an empty string here could mean either case.
  std::string port, data, web, adapter, format, prune, quant;
  auto* mock_opt = app.add_flag("--mock", cli.opts.mock, "Canned behaviour, no models");
  auto* host_opt = app.add_option("--host", cli.opts.host,
                                  "The address to listen on: a numeric IPv4 address, an IPv6 address in "
                                  "brackets, or localhost (default: 127.0.0.1)")
                       ->type_name("HOST");
  auto* port_opt = app.add_option("--port", port, "The port to listen on, 0 to 65535 (default: 8787)")
                       ->type_name("PORT");
  auto* data_opt = app.add_option("--data", data, "Where the lexicon, pages and audio are kept")
                       ->type_name("DATA");
  auto* web_opt =
      app.add_option("--web", web,
                     "The built web client to serve at / (default: apps/web/dist in the repo)")
          ->type_name("WEB");
  auto* adapter_opt =
      app.add_option("--adapter", adapter,
                     "LoRA adapter for the writer: a folder, hf://OWNER/REPO@REVISION/FOLDER, or "
                     "'base'")
          ->type_name("ADAPTER");
  auto* format_opt =
      app.add_option("--format", format, "How the adapter takes the shortlist: audio_heard or heard")
          ->type_name("FORMAT");
  auto* prune_opt =
      app.add_option("--prune", prune,
                     "Drop shortlist entries below this bar (share of said names kept), or 'off'")
          ->type_name("PRUNE");
  auto* quant_opt =
      app.add_option("--quant", quant,
                     "Bits per weight of the writer's decoder layers/embedding/audio encoder, e.g. "
                     "8/8/16 (16: bf16)")
          ->type_name("QUANT");

  auto* fetch = app.add_subcommand(
      "fetch",
      "Download the model files into the Hugging Face cache and build the writer once, so that "
      "serving and score start offline");
  auto* doctor = app.add_subcommand(
      "doctor", "Check this machine is ready to run the engine (quick; loads no models)");
  auto* score = app.add_subcommand(
      "score",
      "Measure the writer on the corrections kept in <data>/improve (loads the models, downloading "
      "missing ones first unless --mock, when there is anything to score; prints numbers only). Close "
      "the app first: one model process at a time");
  score->add_flag("--json", cli.json, "Print the numbers as JSON");
  auto* help = app.add_subcommand("help", "Print this message or the help of the given command");
  std::vector<std::string> topic;
  help->add_option("command", topic)->type_name("COMMAND");

  // Each subcommand's help lists the global options it reads.
  struct Applies {
    CLI::App* sub;
    std::vector<const CLI::Option*> options;
  };
  // The global options belong to the app, so a subcommand's own help would not show them; each
  // footer repeats those that matter. When a command starts or stops reading an option, its list
  // here has to follow.
  for (const auto& [sub, options] :
       {Applies{fetch, {adapter_opt, format_opt, quant_opt}},
        Applies{doctor, {port_opt, adapter_opt, format_opt, quant_opt}},
        Applies{score, {mock_opt, data_opt, adapter_opt, format_opt, prune_opt, quant_opt}}}) {
    std::string group = CLI::Formatter().make_group("Global options that apply", false, options);
    // Drops the line breaks the formatter puts before a group, so the footer starts with its
    // heading.
    sub->footer(group.substr(group.find_first_not_of('\n')));
  }

  // These pointers lead into the strings of args, which outlive the parse call. The first one is
  // the program's name, as in main.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // Help and version requests arrive here as exceptions too, with code 0 and their text in out.
    // The library's various error codes are all folded into 2, the code for wrong usage.
    int code = app.exit(e, out, err);
    return Exit{code == 0 ? 0 : 2, out.str(), err.str()};
  }

  // For mistakes found after CLI11 has accepted the line: the same layout on stderr and the same
  // code 2.
  auto usage_error = [&](std::string message) {
    return Exit{2, "", usage_failure(&app, CLI::ValidationError(std::move(message)))};
  };

  // Help is answered before the option values are looked at, so `quillfen --port x help` still
  // prints the help rather than complaining about the port.
  if (help->parsed()) {
    // (App::help would describe the selected subcommand, "help" itself.)
    if (topic.empty())
      return Exit{0, app.get_formatter()->make_help(&app, "quillfen", CLI::AppFormatMode::Normal), ""};
    if (topic.size() == 1) {
      for (auto* sub : {fetch, doctor, score, help})
        if (sub->get_name() == topic.front()) return Exit{0, sub->help("quillfen"), ""};
    }
    return usage_error("unrecognized command '" + topic.front() + "'");
  }

  // Text values must be UTF-8; folders may be any bytes.
  struct Text {
    CLI::Option* option;
    std::string* value;
    std::optional<std::string>* target;
  };
  for (auto [option, value, target] : {Text{adapter_opt, &adapter, &cli.opts.adapter},
                                       Text{format_opt, &format, &cli.opts.format},
                                       Text{prune_opt, &prune, &cli.opts.prune},
                                       Text{quant_opt, &quant, &cli.opts.quant}}) {
    // An option left out keeps its target without a value, which is how apply_opts knows to leave
    // the setting from the file or the environment standing.
    if (option->count() == 0) continue;
    if (!unicode::valid_utf8(*value))
      return usage_error("invalid UTF-8 in the value of " + option->get_name());
    *target = std::move(*value);
  }
  // Only the encoding is checked here. Whether the host is an address to listen on is decided by
  // listen_address, when serving.
  if (host_opt->count() && !unicode::valid_utf8(cli.opts.host))
    return usage_error("invalid UTF-8 in the value of --host");
  if (port_opt->count()) {
    auto number = port_number(port);
    if (!number) return usage_error(number.error().message());
    cli.opts.port = *number;
  }
  if (data_opt->count()) cli.opts.data = fs::path(data);
  if (web_opt->count()) cli.opts.web = fs::path(web);

  // Without a subcommand none of these applies and cmd keeps its initial value.
  if (fetch->parsed()) cli.cmd = Cmd::fetch;
  if (doctor->parsed()) cli.cmd = Cmd::doctor;
  if (score->parsed()) cli.cmd = Cmd::score;
  return cli;
}

// ---- settings --------------------------------------------------------------------------

Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, hence the copy of the view. An unset variable gives no
    // value and a set but empty one gives an empty string; settings_path treats the two
    // differently.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Looks for the engine folder three levels above the program, with symbolic links resolved first:
// /r/engine/build/bin/quillfen leads to /r/engine. The folder counts only if it holds a regular
// config.toml.
std::optional<fs::path> engine_dir_of(const fs::path& executable) {
  std::error_code ec;
  fs::path p = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    // The root has no parent to climb to. For /bin/quillfen the first two steps reach /bin and
    // then /, and the third gives up here.
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
  if (!fs::is_regular_file(p / "config.toml", ec)) return std::nullopt;
  return p;
}

std::optional<fs::path> engine_dir() {
  if (auto here = engine_dir_of("/proc/self/exe")) return here;
  // A program copied elsewhere still finds the engine folder it was built from.
  std::error_code ec;
  if (fs::is_regular_file(fs::path(QF_ENGINE_DIR) / "config.toml", ec)) return fs::path(QF_ENGINE_DIR);
  return std::nullopt;
}

// The repo is two levels above the engine folder; without an engine folder the current directory
// takes its place. The result may contain "..", so callers normalise it where they show it.
fs::path repo_dir(const std::optional<fs::path>& engine) {
  if (!engine) return ".";
  return *engine / ".." / "..";
}

std::optional<SettingsFile> settings_path(const Env& env, const std::optional<fs::path>& engine) {
  // A variable that is set but empty means no settings file at all, even when the engine folder
  // has one. A file named this way is marked as named, which makes its absence an error in
  // read_settings; the engine folder's own file may be missing.
  if (auto config = env("QUILLFEN_CONFIG")) {
    if (config->empty()) return std::nullopt;
    return SettingsFile{fs::path(*config), true};
  }
  if (engine) return SettingsFile{*engine / "config.toml", false};
  return std::nullopt;
}

namespace {

// Every setting: its key in config.toml, its field, its environment variable and its option.
struct Setting {
  std::string_view key;
  // Pointers to members let the loops of read_settings, apply_env and apply_opts fill the right
  // field from a table row without naming it.
  std::string Settings::*value;
  std::string Sources::*source;
  std::string_view variable;
  std::optional<std::string> Opts::*option;  // none for weights_source
};
// A new setting needs a row here, and its name in the list of keys that read_settings writes out
// by hand in its message about an unknown key.
constexpr Setting every_setting[] = {
    {"adapter", &Settings::adapter, &Sources::adapter, "QUILLFEN_ADAPTER", &Opts::adapter},
    {"format", &Settings::format, &Sources::format, "QUILLFEN_FORMAT", &Opts::format},
    {"prune", &Settings::prune, &Sources::prune, "QUILLFEN_PRUNE", &Opts::prune},
    {"weights_source", &Settings::weights_source, &Sources::weights_source, "QUILLFEN_WEIGHTS_SOURCE", nullptr},
    {"quant", &Settings::quant, &Sources::quant, "QUILLFEN_QUANT", &Opts::quant},
};

std::string_view type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "something else";
  }
}

// "line L, column C: what\n L | text\n   |   ^"; bytes of the line that are not UTF-8 are
// shown as U+FFFD.
std::string toml_message(std::string_view text, toml::source_position at, std::string_view what) {
  std::string_view rest = text;
  for (std::uint32_t n = 1; n < at.line && !rest.empty(); ++n) {
    size_t eol = rest.find('\n');
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
  }
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string number = std::to_string(at.line);
  std::string pad;
  std::u32string chars = unicode::decode(line);
  // The caret is pushed right by one character for each one before it, and a tab stays a tab so
  // that both lines widen alike. For a tab followed by "ab" and column 3, pad is a tab and a
  // space, which puts the caret under the b.
  for (std::uint32_t i = 1; i < at.column && i - 1 < chars.size(); ++i)
    pad += chars[i - 1] == U'\t' ? '\t' : ' ';
  std::string gutter(number.size(), ' ');
  return fmt::format("line {}, column {}: {}\n {} | {}\n {} | {}^", at.line, at.column, what, number,
                     unicode::encode(chars), gutter, pad);
}

// The line and column (in characters) of a byte offset whose text before it is UTF-8.
toml::source_position position_of(std::string_view text, size_t offset) {
  std::string_view before = text.substr(0, offset);
  size_t start = before.rfind('\n');
  start = start == std::string_view::npos ? 0 : start + 1;
  return {static_cast<toml::source_index>(std::count(before.begin(), before.end(), '\n') + 1),
          static_cast<toml::source_index>(unicode::char_count(before.substr(start)) + 1)};
}

bool earlier(const toml::source_position& a, const toml::source_position& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

}  // namespace

// Starts from the defaults and overwrites what the file sets. The first problem found ends the
// reading, with the file's name as context and, for bad content, the line itself quoted.
Result<Settings> read_settings(const std::optional<SettingsFile>& file) {
  Settings settings;
  if (!file) return settings;
  const std::string name = file->path.string();
  const std::string context = "reading " + name;
  auto bytes = QF_TRY(files::read_if_exists(file->path, files::Accept::regular));
  if (!bytes) {
    if (!file->named) return settings;
    return fail(files::os_error(context + " (named by QUILLFEN_CONFIG)", ENOENT));
  }
  const std::string& text = *bytes;
  auto refused = [&](toml::source_position at, std::string_view what) {
    return fail(Error(ErrorKind::parse, toml_message(text, at, what)).context(context));
  };
  // Checked ahead of the TOML parser so that the message can show the offending byte. position_of
  // counts characters, which works because everything before this offset is valid.
  if (const size_t valid = unicode::valid_prefix(text); valid < text.size())
    return refused(position_of(text, valid),
                   fmt::format("byte 0x{:02X} is not UTF-8 text; save the file as UTF-8",
                               static_cast<unsigned char>(text[valid])));
  toml::table table;
  try {
    table = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    return refused(e.source().begin, e.description());
  }
  // A key that is no setting, misspelt perhaps: the first in the file.
  const toml::key* unknown = nullptr;
  for (auto&& [key, node] : table) {
    const bool known = std::any_of(std::begin(every_setting), std::end(every_setting),
                                   [&](const Setting& s) { return s.key == key.str(); });
    if (!known && (!unknown || earlier(key.source().begin, unknown->source().begin))) unknown = &key;
  }
  if (unknown)
    return refused(unknown->source().begin,
                   fmt::format("unknown key {}; the keys are adapter, format, prune, weights_source and quant",
                               strings::quote(unknown->str())));
  for (const Setting& s : every_setting) {
    const toml::node* node = table.get(s.key);
    if (!node) continue;
    // Every setting is kept as text until check or the pruner reads it, so prune = 0.5 without
    // quotes is refused as a floating-point number.
    if (!node->is_string())
      return refused(node->source().begin, fmt::format("{} must be a string, not {}", s.key, type_name(node->type())));
    settings.*s.value = **node->as_string();
    settings.from.*s.source = fmt::format("{}, line {}", name, node->source().begin.line);
  }
  return settings;
}

Status apply_env(Settings& settings, const Env& env) {
  for (const Setting& s : every_setting) {
    auto value = env(s.variable);
    // An empty variable counts as unset and leaves the file's value in place, unlike
    // QUILLFEN_CONFIG, where empty has a meaning of its own.
    if (!value || value->empty()) continue;
    const std::string source = fmt::format("{} in the environment", s.variable);
    if (const size_t valid = unicode::valid_prefix(*value); valid < value->size())
      return fail(Error::make(ErrorKind::argument, "byte 0x{:02X} is not UTF-8 text",
                              static_cast<unsigned char>((*value)[valid]))
                      .context(source));
    settings.*s.value = std::move(*value);
    settings.from.*s.source = source;
  }
  return {};
}

void apply_opts(Settings& settings, const Opts& opts) {
  for (const Setting& s : every_setting) {
    // weights_source has no option, so its member pointer is null and must be tested before it is
    // followed.
    if (!s.option || !(opts.*s.option)) continue;
    // The source noted by a lower layer is cleared along with its value being replaced; otherwise
    // an error about an option would blame a line of config.toml. set_at adds nothing for an empty
    // source.
    settings.*s.value = *(opts.*s.option);
    (settings.from.*s.source).clear();
  }
}

Error set_at(Error error, const std::string& source) {
  if (!source.empty()) error.context(source);
  return error;
}

// Runs once the layers are merged. Only format and quant are interpreted here; prune is passed on
// as text and parsed by run's load_pruner, so a bad one does not stop fetch or doctor.
Result<Resolved> check(const Settings& settings) {
  Resolved r;
  if (settings.format == "heard")
    r.heard = true;
  else if (settings.format == "audio_heard")
    r.heard = false;
  else
    return fail(set_at(Error::make(ErrorKind::argument, "format {}: use audio_heard or heard",
                                   strings::quote(settings.format)),
                       settings.from.format));
  auto quant = weights::Quant::parse(settings.quant);
  if (!quant) return fail(set_at(std::move(quant).error(), settings.from.quant));
  r.quant = *quant;
  r.adapter = settings.adapter;
  r.prune = settings.prune;
  r.weights_source = settings.weights_source;
  return r;
}

// ---- serving ---------------------------------------------------------------------------

namespace {

// One set for both the mask and the descriptor. They have to agree: a signal that is not blocked
// would take its default action instead of reaching signalfd.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Called from the watcher thread while others still run. _exit skips destructors and exit
// handlers, so the logs and the C streams are flushed by hand first. stop_when_told relies on this
// never returning.
[[noreturn]] void stop(std::string_view why) {
  log::get("quillfen")->info("{}", why);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace

namespace {

// A port another program holds: the error says so, and how to choose another.
Error listen_error(Error error, const http::Address& address) {
  // The cause is available as text, so it is compared with the system's own wording for an address
  // in use. Any other failure passes through unchanged.
  if (error.cause() != std::generic_category().message(EADDRINUSE)) return error;
  return Error(ErrorKind::io,
               fmt::format("{}; something else listens on port {} (an engine already running?): stop it or pass "
                           "--port with another port",
                           error.cause(), address.port))
      .context(error.chain().front());
}

}  // namespace

// The core is shared by both sets of routes, so stream gets a copy of the pointer and api, coming
// last, takes it over. The web client is the fallback, for requests no route matches.
http::Router router(const fs::path& web, std::shared_ptr<core::Core> core, std::shared_ptr<compare::Compare> compare) {
  http::Router service;
  stream::mount(service, core);
  api::mount(service, std::move(core), std::move(compare));
  service.fallback(statics::fallback(web));
  return service;
}

// Threads inherit the mask of the one that starts them, so this must run before any thread that
// could otherwise receive the signals. A second call changes nothing, which lets both run and
// serve make it.
void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void stop_when_told() {
  sigset_t set = stop_signals();
  int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) return;
  struct stat st {};
  // A closed pipe or socket means the parent program has gone. A terminal or /dev/null is not
  // watched; /dev/null reads as ended at once and would stop the engine immediately.
  bool watch_stdin = ::fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  std::thread([signals, watch_stdin] {
    pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t count = watch_stdin ? 2 : 1;
    std::minstd_rand pick(std::random_device{}());
    char scrap[256];
    while (true) {
      int n = ::poll(fds, count, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        stop("stopping (interrupt)");
      }
      // When both are ready either may win.
      size_t first = count == 2 ? pick() % 2 : 0;
      // Goes round from the chosen start: with two descriptors and first at 1, standard input is
      // looked at before the signals.
      for (size_t k = 0; k < count; ++k) {
        size_t i = (first + k) % count;
        // Any event counts, not just readable data: a pipe whose writer has gone may report only a
        // hang-up, and the read below then returns 0.
        if (fds[i].revents == 0) continue;
        if (i == 0) {
          signalfd_siginfo info{};
          ssize_t got = ::read(signals, &info, sizeof info);
          if (got == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGTERM)
            stop("stopping (SIGTERM)");
          if (got < 0 && errno == EINTR) continue;
          // SIGINT ends here, and so does a read that failed or came back short.
          stop("stopping (interrupt)");
        }
        // Whatever arrives is thrown away. It still has to be read, or poll would return at once
        // for the same bytes and the end of the input would never be reached.
        ssize_t got = ::read(STDIN_FILENO, scrap, sizeof scrap);
        if (got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN))) continue;
        stop("stopping (stdin closed)");
      }
    }
  }).detach();
}

// Brings everything up in order and then blocks in wait. A port that cannot be had is reported
// before the watcher starts and before any request is accepted.
Status serve(ServeConfig config) {
  block_stop_signals();
  auto runtime = QF_TRY(http::Runtime::start());
  auto core = QF_TRY(core::Core::start(config.data, std::move(config.engine), config.mock,
                                       std::move(config.pruner)));
  auto comparison = compare::Compare::create(core);
  runtime->spawn([comparison]() { return comparison->run(); });
  // What a narration cut off by the process's end left unsettled becomes passages meanwhile.
  runtime->spawn([core]() { return session::recover_pages(core); });
  auto listening = http::Server::listen(*runtime, config.address, router(config.web, core, comparison));
  if (!listening) return fail(listen_error(std::move(listening).error(), config.address));
  auto server = std::move(*listening);
  auto logger = log::get("quillfen");
  // The address really bound, not the one asked for: with port 0 the system picks the port, and
  // the log must show that one.
  const http::Address& local = server->local();
  if (!local.loopback())
    logger->warn("listening beyond this machine; the API has no authentication addr={}", local.text());
  std::error_code ec;
  if (fs::is_directory(config.web, ec))
    logger->info("serving addr={} url={} engine={:?} data={}", local.text(), url_of(local), config.about,
                 config.data.string());
  else
    logger->info("serving addr={} api={}api/ web={:?} engine={:?} data={}", local.text(), url_of(local),
                 fmt::format("no web client is installed in {}; {} describes the API",
                             config.web.lexically_normal().string(), config.api_reference.string()),
                 config.about, config.data.string());
  // Signals that came during the start-up stayed pending because they were blocked, and the new
  // descriptor reports them at once, so an early Ctrl-C is not lost.
  stop_when_told();
  server->start();
  runtime->wait();
  return {};
}

Result<http::Address> listen_address(std::string_view host, std::uint16_t port) {
  // Replaced by the IPv4 loopback rather than looked up, so localhost here does not include the
  // IPv6 one.
  if (host == "localhost") host = "127.0.0.1";
  auto address = http::parse_address(host, port);
  if (!address)
    return fail(ErrorKind::argument,
                "--host {} is not an address to listen on; give a numeric IPv4 address (127.0.0.1), an IPv6 "
                "address in brackets ([::1]), or localhost",
                strings::quote(host));
  return address;
}

std::string url_of(const http::Address& address) {
  // A wildcard address is opened on this machine through the loopback one.
  static constexpr std::array<unsigned char, 16> zero{};
  std::string host = address.host_text();
  if (address.bytes == zero) host = address.v6 ? "[::1]" : "127.0.0.1";
  return fmt::format("http://{}:{}/", host, address.port);
}

std::string about(const engine::Engine& engine, bool mock, const Resolved& resolved) {
  if (mock) return "mock (--mock): made-up answers, no models";
  std::string out = fmt::format("real: {} with adapter {}, on the CPU", engine.model(), engine.adapter());
  if (auto needed = fetch::still_needed(resolved.adapter, resolved.quant, weights::built(), writer::is_prepared))
    out += "; its first load " + *needed;
  return out;
}

// ---- run and main ----------------------------------------------------------------------

namespace {

// Download progress in place on a terminal, a line now and then in a log or a pipe.
fetch::Display display_on_stderr() {
  return ::isatty(STDERR_FILENO) ? fetch::Display::terminal : fetch::Display::lines;
}

// The engine of serve and score: the mock (made-up answers, 0.6 s for a plain transcription)
// or the real one over the models. Making it loads nothing.
std::unique_ptr<engine::Engine> make_engine(bool mock, const Resolved& resolved, const fs::path& data) {
  if (mock) return std::make_unique<mock::MockEngine>(0.6);
  auto real = std::make_unique<real::RealEngine>(
      real::Settings{resolved.adapter, resolved.weights_source, resolved.heard, resolved.quant}, data / "cache",
      weights::built(), real::native());
  real->show_downloads(std::cerr, display_on_stderr());
  return real;
}

}  // namespace

// An Exit from parse is written out and its code returned before any settings are read, so help
// works even with a broken config.toml. An error returned from here becomes code 1 in main.
Result<int> run(std::span<const std::string> args, const Env& env) {
  auto parsed = parse(args);
  if (auto* exit = std::get_if<Exit>(&parsed)) {
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    return exit->code;
  }
  const Cli& cli = std::get<Cli>(parsed);
  auto engine = engine_dir();
  Settings settings = QF_TRY(read_settings(settings_path(env, engine)));
  QF_CHECK(apply_env(settings, env));
  apply_opts(settings, cli.opts);
  // Checked only after all layers are in, so a wrong format in the file does no harm when --format
  // replaces it. An unknown key or a value that is no string has already been refused by then.
  Resolved resolved = QF_TRY(check(settings));
  const fs::path repo = repo_dir(engine);
  // Loaded on request, as only serving and scoring use it. The error is tied to the source of the
  // prune setting.
  auto load_pruner = [&]() -> Result<std::optional<prune::Pruner>> {
    auto pruner = prune::Pruner::load(resolved.prune);
    if (!pruner) return fail(set_at(std::move(pruner).error(), settings.from.prune));
    return pruner;
  };

  switch (cli.cmd) {
    case Cmd::serve: {
      block_stop_signals();
      ServeConfig config;
      // The address and the pruner come before the data folder, so a mistyped --host fails without
      // leaving a new folder behind.
      config.address = QF_TRY(listen_address(cli.opts.host, cli.opts.port));
      config.pruner = QF_TRY(load_pruner());
      const fs::path given = cli.opts.data.value_or(repo / ".data");
      QF_CHECK(files::create_dirs(given));
      std::error_code ec;
      // canonical needs an existing path, hence the creation first. The engine's cache folder is
      // derived from the result, so this must precede make_engine.
      config.data = fs::canonical(given, ec);
      if (ec) return fail(files::os_error("resolving " + given.string(), ec.value()));
      config.engine = make_engine(cli.opts.mock, resolved, config.data);
      // Has to be worked out now: serve moves the engine into the core before it logs this text.
      config.about = about(*config.engine, cli.opts.mock, resolved);
      config.mock = cli.opts.mock;
      config.web = cli.opts.web.value_or(repo / "apps" / "web" / "dist");
      config.api_reference = (repo / "docs" / "api.md").lexically_normal();
      QF_CHECK(serve(std::move(config)));
      return 0;
    }
    case Cmd::fetch:
      QF_CHECK(fetch::run(resolved.weights_source, resolved.adapter, resolved.quant, writer::builder(), std::cerr,
                          display_on_stderr()));
      return 0;
    case Cmd::doctor: {
      int code = doctor::run(resolved.adapter, resolved.quant, cli.opts.port, repo, std::cout,
                             doctor::Inputs::system(writer::is_prepared));
      std::cout.flush();
      return code;
    }
    case Cmd::score: {
      auto pruner = QF_TRY(load_pruner());
      const fs::path data = QF_TRY(improve::data_folder(cli.opts.data.value_or(repo / ".data")));
      // This engine is the model runner; it hides the outer variable of the same name, the engine
      // folder, from which repo has already been derived.
      auto engine = make_engine(cli.opts.mock, resolved, data);
      // A null pointer stands for no pruning. Otherwise it points into the local pruner, which
      // lives until the command returns.
      return improve::command(*engine, data, pruner ? &*pruner : nullptr, cli.json, std::cout);
    }
  }
  return 1;
}

void main(int argc, char** argv) {
  // Writing to a connection or pipe whose reader has gone then fails with an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  log::init();
  std::vector<std::string> args(argv, argv + argc);
  auto result = run(args, process_env());
  int code = 0;
  if (result) {
    code = *result;
  } else {
    std::string line = result.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    code = 1;
  }
  // _exit below flushes nothing, so the last log lines and the output of the command would be lost
  // without these calls.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the server or the engine may still run; nothing is torn down on the way out.
  ::_exit(code);
}

}  // namespace quillfen::cli
