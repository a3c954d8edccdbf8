/*
 * Checks how the program's arguments, settings and surroundings become either a command to run or
 * a message to stop with. Parsing yields a variant of Cli or Exit and leaves the values themselves
 * to later steps: listen_address judges the host, and check judges the settings. Settings pass
 * through read_settings, apply_env, apply_opts and check in that order, and resolve runs that
 * chain on a small file, a map and an Opts. The tables of expected messages pin wording, output
 * stream and place of error, so a changed sentence has to be changed here too.
 */
#include "quillfen/web/cli.hpp"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillfen/base/strings.hpp"
#include "quillfen/engine/fetch.hpp"
#include "quillfen/engine/mock.hpp"
#include "quillfen/engine/real.hpp"
#include "quillfen/engine/writer.hpp"
#include "support/hub_cache.hpp"
#include "support/scoped.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using quillfen::testing::spit;
using quillfen::testing::TempDir;

// Puts a program name in front, because parse takes a whole argument list as main receives it. The
// vector is taken by value, so the insertion changes a copy. The result holds a Cli to run or an
// Exit with a code and text for the two output streams, and callers must test which before reading
// it.
std::variant<Cli, Exit> parse_args(std::vector<std::string> args) {
  args.insert(args.begin(), "quillfen");
  return parse(args);
}

TEST(CommandLine, OptionsAreGlobalAndSubcommandsDispatch) {
  struct Case {
    std::vector<std::string> args;
    Cmd cmd;
    std::uint16_t port;
    bool json;
  };
  // No arguments at all mean serve on port 8787. The rows put --port both before and after the
  // subcommand, and 0 and 65535 are the two ends of the accepted range.
  const Case cases[] = {
      {{}, Cmd::serve, 8787, false},
      {{"--port", "0", "doctor"}, Cmd::doctor, 0, false},
      {{"doctor", "--port", "0"}, Cmd::doctor, 0, false},
      {{"--port=65535", "fetch"}, Cmd::fetch, 65535, false},
      {{"score", "--json"}, Cmd::score, 8787, true},
      {{"score", "--json", "--port", "9"}, Cmd::score, 9, true},
      {{"score"}, Cmd::score, 8787, false},
  };
  for (const auto& c : cases) {
    auto got = parse_args(c.args);
    // The streamed std::get<Exit> runs when the assertion fails, which is exactly when the variant
    // holds an Exit; on a success it would throw. The assertion also has to come before
    // std::get<Cli> below, which would throw on an Exit.
    ASSERT_TRUE(std::holds_alternative<Cli>(got)) << ::testing::PrintToString(c.args)
                                                  << std::get<Exit>(got).err;
    const Cli& cli = std::get<Cli>(got);
    EXPECT_EQ(cli.cmd, c.cmd);
    EXPECT_EQ(cli.opts.port, c.port);
    EXPECT_EQ(cli.json, c.json);
  }
}

TEST(CommandLine, ValuesAreTakenAsGivenAndAbsentOnesStayAbsent) {
  // Some of these values would be refused further on: listen_address wants brackets around ::1,
  // and check accepts heard but not Heard. Parsing must still pass them through untouched, so that
  // the later steps can report them with their own sentences.
  auto got = parse_args({"--mock", "--host", "::1", "--data", "d", "--web", "w", "--adapter", "",
                         "--format", "Heard", "--prune", "off", "--quant", "4/8/16"});
  ASSERT_TRUE(std::holds_alternative<Cli>(got)) << std::get<Exit>(got).err;
  const Opts& o = std::get<Cli>(got).opts;
  EXPECT_TRUE(o.mock);
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.data, fs::path("d"));
  EXPECT_EQ(o.web, fs::path("w"));
  // An option given as empty must stay distinct from one left out, because apply_opts lets the
  // former replace a value from the environment or the file.
  EXPECT_EQ(o.adapter, std::optional<std::string>(""));  // empty, but given
  EXPECT_EQ(o.format, std::optional<std::string>("Heard"));
  EXPECT_EQ(o.prune, std::optional<std::string>("off"));
  EXPECT_EQ(o.quant, std::optional<std::string>("4/8/16"));

  // Opts is taken by value here, since a reference into the temporary variant would dangle after
  // this statement.
  const Opts plain = std::get<Cli>(parse_args({})).opts;
  EXPECT_FALSE(plain.mock);
  EXPECT_EQ(plain.host, "127.0.0.1");
  // The optionals are tested for presence, not content, so a single one filled in with a default
  // by the parser would fail this line. Defaults for these settings belong to the later
  // resolution.
  EXPECT_FALSE(plain.data || plain.web || plain.adapter || plain.format || plain.prune || plain.quant);
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithCodeZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
    // The default lets rows without forbidden text leave this member out.
    std::vector<std::string> not_mentioned = {};
  };
  // A subcommand's help lists the global options that matter to it, although parsing accepts the
  // others too: score's help must not mention --port, yet "score --json --port 9" parses in the
  // first test. Both spellings, "score --help" and "help score", must lead to the same kind of
  // text.
  const Case cases[] = {
      {{"--help"},
       {"Quill Fen local engine", "(default: 127.0.0.1)", "(default: 8787)", "downloaded by its first load",
        "until its standard input closes when that is a pipe or a socket", "</dev/null",
        "To serve a phone or another computer on the network, pass --host with this machine's address",
        "Nothing but the origin rule guards the API there"}},
      {{"-h"}, {"Canned behaviour, no models", "--version"}},
      {{"help"}, {"The built web client to serve at / (default: apps/web/dist in the repo)"}},
      {{"--version"}, {"quillfen " QF_VERSION "\n"}},
      {{"score", "--help"},
       {"Print the numbers as JSON", "downloading missing ones first unless --mock, when there is anything to score",
        "Global options that apply:",
        "--mock", "--data DATA", "--prune PRUNE", "--quant QUANT"},
       {"--port", "--host", "--web"}},
      {{"help", "score"}, {"Print the numbers as JSON"}},
      {{"doctor", "-h"},
       {"Check this machine is ready to run the engine (quick; loads no models)", "--port PORT", "--adapter ADAPTER",
        "--format FORMAT"},
       {"--data", "--mock", "--host"}},
      {{"help", "fetch"}, {"so that serving and score start offline", "--adapter ADAPTER", "--quant QUANT"},
       {"--port", "--data", "the only command that goes online"}},
  };
  for (const auto& c : cases) {
    auto got = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(got)) << ::testing::PrintToString(c.args);
    const Exit& e = std::get<Exit>(got);
    EXPECT_EQ(e.code, 0);
    for (const auto& m : c.mentions) EXPECT_THAT(e.out, HasSubstr(m)) << ::testing::PrintToString(c.args);
    for (const auto& m : c.not_mentioned)
      EXPECT_THAT(e.out, Not(HasSubstr(m))) << ::testing::PrintToString(c.args);
    EXPECT_EQ(e.err, "");
  }
}

TEST(CommandLine, UsageErrorsGoToStandardErrorWithCodeTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string says = "";  // a sentence of our own, where the parser's message would not help
  };
  // The number rows separate two complaints. Digits that do not fit are out of range, whether by
  // one (65536) or by more than 64 bits can hold (the row of twenty nines). Anything else is not a
  // number, including a sign, a leading space and a trailing letter, so the whole text must be
  // digits. The UTF-8 rows cover a byte that can never occur and a two-byte sequence cut off after
  // its first byte.
  const Case cases[] = {
      {{"--json", "score"}},  // --json belongs to score alone
      {{"--port", "65536"}, "--port 65536 is out of range; give a port from 0 to 65535"},
      {{"--port", "99999999999999999999"}, "is out of range"},
      {{"--port", "-1"}, "--port \"-1\" is not a number; give a port from 0 to 65535"},
      {{"--port", "abc"}, "--port \"abc\" is not a number"},
      {{"--port=8o"}, "--port \"8o\" is not a number"},
      {{"--port", " 80"}, "is not a number"},
      {{"--port"}},
      {{"--nope"}},
      {{"-m"}},  // no short forms
      {{"bogus"}},
      {{"fetch", "doctor"}},
      {{"help", "bogus"}},
      {{"--adapter", "\xff"}},  // text options must be UTF-8
      {{"--quant", "8/8/\xc3"}},
      {{"doctor", "--json"}},
  };
  for (const auto& c : cases) {
    auto got = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(got)) << ::testing::PrintToString(c.args);
    const Exit& e = std::get<Exit>(got);
    EXPECT_EQ(e.code, 2) << ::testing::PrintToString(c.args);
    // Nothing may reach standard output on a usage error, so a script that captures it does not
    // mistake the message for a result.
    EXPECT_EQ(e.out, "");
    EXPECT_THAT(e.err, HasSubstr("Usage: quillfen")) << ::testing::PrintToString(c.args);
    EXPECT_THAT(e.err, HasSubstr(c.says)) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, TheListeningAddress) {
  struct Case {
    std::string host;
    std::string address;  // empty: refused with the sentence
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8787"}, {"localhost", "127.0.0.1:8787"}, {"[::1]", "[::1]:8787"},
      {"0.0.0.0", "0.0.0.0:8787"},     {"::1", ""},                     {"LOCALHOST", ""},
      {"example.com", ""},             {"", ""},                        {"127.0.0.1:80", ""},
  };
  for (const auto& c : cases) {
    auto got = listen_address(c.host, 8787);
    if (c.address.empty()) {
      // Stops here on an unexpected success, before error() is asked of a result that has none.
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().message(), "--host " + strings::quote(c.host) +
                                           " is not an address to listen on; give a numeric IPv4 address "
                                           "(127.0.0.1), an IPv6 address in brackets ([::1]), or localhost");
    } else {
      ASSERT_TRUE(got) << c.host << ": " << got.error().message();
      EXPECT_EQ(got->text(), c.address);
    }
  }
}

TEST(StartLine, TheAddressToOpen) {
  struct Case {
    std::string host, url;
  };
  const Case cases[] = {
      {"127.0.0.1", "http://127.0.0.1:9000/"},
      {"[::1]", "http://[::1]:9000/"},
      {"0.0.0.0", "http://127.0.0.1:9000/"},
      {"[::]", "http://[::1]:9000/"},
      {"192.0.2.7", "http://192.0.2.7:9000/"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_of(*http::parse_address(c.host, 9000)), c.url) << c.host;
}

TEST(StartLine, TheEngineAndWhatItsFirstLoadDoes) {
  TempDir tmp;
  quillfen::testing::Env env;
  // Both folders lie inside the temporary one, so the test starts with nothing in place and its
  // result does not depend on models already downloaded to this machine.
  env.set("HF_HUB_CACHE", (tmp / "hub").string());
  env.set("QUILLFEN_BUILT", (tmp / "built").string());
  const Resolved base = *check(Settings{});
  // Declared before the engines that are built from it, so it is destroyed after them.
  const auto parts = real::front_ends(real::Parts{});
  const real::RealEngine real(real::Settings{}, tmp / "cache", weights::built(), *parts);
  const mock::MockEngine mock(0);
  const std::vector<weights::Model> models = *weights::models("base", weights::Quant{});
  const std::string engine = "real: Qwen/Qwen3-ASR-1.7B-hf with adapter base, on the CPU";
  struct Case {
    const char* cache;  // what is in place by now
    // A reference to one of the local engines above. The three real rows share one object, so
    // about has to look at the disk again on each call instead of remembering what was missing at
    // construction.
    const engine::Engine& engine;
    bool mock;
    std::function<void()> arrange;
    std::string says;
  };
  // The rows build on one another and must keep this order: the files planted by one arrange are
  // still there for the next. The sizes add up, 5.73 GB to download and 2.46 GB to build giving
  // 8.19 GB; once the models are there the building remains, and once both are there the sentence
  // ends after the device.
  const Case cases[] = {
      {"nothing (mock)", mock, true, [] {}, "mock (--mock): made-up answers, no models"},
      {"nothing", real, false, [] {},
       engine + "; its first load downloads the missing model files (about 5.73 GB) and builds the writer (about "
                "2.46 GB more): about 8.19 GB of disk"},
      {"the model files", real, false,
       [&] {
         for (const auto& m : models) quillfen::testing::plant_model(m);
       },
       engine + "; its first load builds the writer (about 2.46 GB of disk)"},
      {"the model files and the writer", real, false,
       [&] {
         // The path has to be worked out from the same adapter, revision and bit widths that the
         // engine uses, or the planted file would go unnoticed. A few bytes are enough, because
         // about goes by the file being there and not by its contents.
         auto file = writer::built_path(weights::built(), std::nullopt, weights::base().revision, weights::Quant{});
         fs::create_directories(file->parent_path());
         spit(*file, "built");
       },
       engine},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(about(c.engine, c.mock, base), c.says) << c.cache;
  }
  // An adapter on the hub, whose size no table knows.
  Settings from_hub;
  // The sentence shows just the last part of this address, names, as the adapter.
  from_hub.adapter = "hf://acme/lora@main/names";
  real::Settings named_settings;
  named_settings.adapter = from_hub.adapter;
  const real::RealEngine named(named_settings, tmp / "cache", weights::built(), *parts);
  // This must run while the base files are still planted. What is missing is then the adapter,
  // whose size is unknown, and a writer built for it, since the one planted above belongs to the
  // plain base. The known 2.46 GB is therefore a lower bound, hence "at least" and no figure for
  // the download.
  EXPECT_EQ(about(named, false, *check(from_hub)),
            "real: Qwen/Qwen3-ASR-1.7B-hf with adapter names, on the CPU; its first load downloads the missing "
            "model files and builds the writer (about 2.46 GB more): at least 2.46 GB of disk");
  // Files of the table only: their sizes are known exactly.
  for (const auto& m : models) fs::remove(*weights::snapshot(m) / m.files.front());
  // A second file goes from this model, which is why the sum below counts two sizes for it and one
  // for the others.
  fs::remove(*weights::snapshot(weights::phonemes()) / "vocab.json");
  fs::remove(*writer::built_path(weights::built(), std::nullopt, weights::base().revision, weights::Quant{}));
  // The indexes must match the files removed above: 0 for the first file of a model and 1 for
  // vocab.json.
  const std::uint64_t configs = weights::tokenizer().sizes[0] + weights::phonemes().sizes[0] +
                                weights::phonemes().sizes[1] + weights::wavlm().sizes[0] + weights::base().sizes[0];
  EXPECT_EQ(about(real, false, base),
            engine + "; its first load downloads the missing model files (" + fetch::size_text(configs) +
                ") and builds the writer (about 2.46 GB more): about " +
                fetch::size_text(configs + writer::built_size(weights::Quant{})) + " of disk");
}

TEST(Folders, EngineFolderIsThreeLevelsAboveTheRealExecutable) {
  TempDir tmp;
  fs::path engine = tmp / "engine";
  fs::create_directories(engine / "build" / "release");
  fs::path exe = engine / "build" / "release" / "quillfen";
  spit(exe, "");
  // Going up from build/release/quillfen passes release and build and ends at engine. That folder
  // counts as the engine's when it holds a regular file config.toml, so the right depth alone is
  // not enough.
  EXPECT_EQ(engine_dir_of(exe), std::nullopt) << "no config.toml yet";

  spit(engine / "config.toml", "");
  // The result is a canonical path, so the expected one must be too: the system's temporary folder
  // may itself be reached through a link.
  EXPECT_EQ(engine_dir_of(exe), fs::canonical(engine));

  // A link elsewhere finds the folder of the file it leads to.
  fs::create_directories(tmp / "bin" / "x");
  // The link sits at the same depth as the real file on purpose. Three levels above the link is
  // the temporary folder, which has no config.toml, so this passes only if the link is followed
  // before going up.
  fs::create_symlink(exe, tmp / "bin" / "x" / "quillfen");
  EXPECT_EQ(engine_dir_of(tmp / "bin" / "x" / "quillfen"), fs::canonical(engine));

  // A path that does not exist gives no folder instead of an exception.
  EXPECT_EQ(engine_dir_of(tmp / "missing" / "a" / "b"), std::nullopt);
  fs::remove(engine / "config.toml");
  fs::create_directory(engine / "config.toml");  // not a regular file
  EXPECT_EQ(engine_dir_of(exe), std::nullopt);

  // Paths are compared by their text, so this pins that the two steps up are appended and not
  // worked out to "/". Without an engine folder the current directory stands in.
  EXPECT_EQ(repo_dir(fs::path("/e")), fs::path("/e/../.."));
  EXPECT_EQ(repo_dir(std::nullopt), fs::path("."));
}

// Makes an environment lookup from a map, so tests need not change the process's own variables.
// The lambda keeps its own copy of the map and stays valid after the argument is gone. A variable
// set to an empty string is returned as such and not as nullopt, a difference the settings rules
// depend on.
Env env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, FileChoice) {
  const fs::path engine = "/srv/engine";
  // The flag tells whether QUILLFEN_CONFIG named the file. It is false for the engine folder's own
  // file, which may be missing, and true for a named one, which may not.
  EXPECT_EQ(settings_path(env_of({}), engine), (SettingsFile{engine / "config.toml", false}));
  EXPECT_EQ(settings_path(env_of({}), std::nullopt), std::nullopt);
  EXPECT_EQ(settings_path(env_of({{"QUILLFEN_CONFIG", "/x.toml"}}), engine), (SettingsFile{"/x.toml", true}));
  // An empty variable means no file at all, even when there is an engine folder to fall back on.
  EXPECT_EQ(settings_path(env_of({{"QUILLFEN_CONFIG", ""}}), engine), std::nullopt);
}

TEST(Settings, EmptyConfigVariableSkipsTheEngineFoldersFile) {
  TempDir tmp;
  spit(tmp / "config.toml", "adapter = \"from-engine\"\n");
  // Read first without the variable, to prove that the file would be found and taken; otherwise
  // the defaults below could come from a wrong path.
  auto with_engine = read_settings(settings_path(env_of({}), tmp.path()));
  ASSERT_TRUE(with_engine);
  EXPECT_EQ(with_engine->adapter, "from-engine");
  auto emptied = read_settings(settings_path(env_of({{"QUILLFEN_CONFIG", ""}}), tmp.path()));
  ASSERT_TRUE(emptied);
  EXPECT_EQ(*emptied, Settings{});
}

TEST(Settings, AFileThatCannotBeReadStopsTheStartUnlessTheDefaultOneIsMissing) {
  TempDir tmp;
  fs::create_directory(tmp / "folder.toml");
  const std::string missing = (tmp / "missing.toml").string(), folder = (tmp / "folder.toml").string();
  EXPECT_EQ(*read_settings(SettingsFile{missing, false}), Settings{}) << "the engine folder's file is optional";
  EXPECT_EQ(*read_settings(std::nullopt), Settings{});
  struct Case {
    SettingsFile file;
    std::string says;
  };
  // The flag makes a difference for a missing file alone. A folder in the file's place stops the
  // start either way, and its message does not mention the variable.
  const Case cases[] = {
      {{missing, true}, "reading " + missing + " (named by QUILLFEN_CONFIG): No such file or directory"},
      {{folder, true}, "reading " + folder + ": Is a directory"},
      {{folder, false}, "reading " + folder + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto got = read_settings(c.file);
    ASSERT_FALSE(got) << c.file.path;
    EXPECT_EQ(got.error().message(), c.says);
  }
}

TEST(Settings, FileKeysAreTakenWithTheLineTheyWereSetOn) {
  TempDir tmp;
  const fs::path file = tmp / "config.toml";
  spit(file,
       "# settings\nadapter = \"base\"\nformat = \"audio_heard\"\nprune = \"off\"\n"
       "weights_source = \"http://127.0.0.1:1\"\nquant = \"4/8/16\"\n");
  auto got = read_settings(SettingsFile{file, true});
  ASSERT_TRUE(got) << got.error().message();
  // The last member, the record of where values came from, is empty here although it is filled in
  // *got, so equality of Settings compares the values and ignores their origin. The two checks
  // below therefore look at the origin separately.
  EXPECT_EQ(*got, (Settings{"base", "audio_heard", "off", "http://127.0.0.1:1", "4/8/16", {}}));
  EXPECT_EQ(got->from.adapter, file.string() + ", line 2");
  EXPECT_EQ(got->from.quant, file.string() + ", line 6");
}

TEST(Settings, BadFilesFailWithThePathAndAnExcerpt) {
  TempDir tmp;
  const fs::path file = tmp / "config.toml";
  const std::string reading = "reading " + file.string() + ": ";
  struct Case {
    std::string text;
    std::string starts;   // after "reading <path>: "
    std::string excerpt;  // the quoted line
  };
  // Columns count characters and not bytes: in the row with two accented letters the first takes
  // two bytes but one column, so the bad byte is at column 22 where a byte count would give 23. A
  // wrong type points at the value, as in "quant = 8" with the 8 at column 9, while an unknown key
  // points at its name. A bad byte is shown in the excerpt as the replacement character, which
  // keeps the message itself valid UTF-8. Rows that stop after "column " leave the rest of the
  // message open.
  const Case cases[] = {
      {"quant = 8\n", "line 1, column 9: quant must be a string, not an integer", "1 | quant = 8"},
      {"adapter = \"a\"\nformat = true\n", "line 2, column 10: format must be a string, not a boolean",
       "2 | format = true"},
      {"[prune]\nbar = \"99\"\n", "line 1, column 1: prune must be a string, not a table", "1 | [prune]"},
      {"adapter = \"a\"\nadapter = \"b\"\n", "line 2, column ", "2 | adapter = \"b\""},
      {"adapter = \n", "line 1, column ", "1 | adapter = "},
      {"adapter = \"unterminated\n", "line 1, column ", "1 | adapter = \"unterminated"},
      // One byte that is not UTF-8, even in a comment, keeps the whole file from being taken.
      {"adapter = \"base\"\n# caf\xe9 au lait\n",
       "line 2, column 6: byte 0xE9 is not UTF-8 text; save the file as UTF-8", "2 | # caf\xef\xbf\xbd au lait"},
      {"quant = \"8/8/16\" # \xc3\xa9t\xe9\n", "line 1, column 22: byte 0xE9 is not UTF-8", "1 | quant"},
      // A key that is no setting, a misspelt one say, is named with the keys there are.
      {"adapter = \"base\"\nqant = \"4/4/4\"\n",
       "line 2, column 1: unknown key \"qant\"; the keys are adapter, format, prune, weights_source and quant",
       "2 | qant = \"4/4/4\""},
      {"port = 9000\nadapter = \"base\"\n", "line 1, column 1: unknown key \"port\"", "1 | port = 9000"},
      {"quant = \"8/8/16\"\n[other]\nx = [1, 2]\n", "line 2, column 2: unknown key \"other\"", "2 | [other]"},
      {"zeta = 1\nalpha = 2\n", "line 1, column 1: unknown key \"zeta\"", "1 | zeta = 1"},  // the first in the file
  };
  for (const auto& c : cases) {
    spit(file, c.text);
    auto got = read_settings(SettingsFile{file, true});
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind(), ErrorKind::parse);
    const std::string message = got.error().message();
    EXPECT_THAT(message, StartsWith(reading + c.starts)) << message;
    EXPECT_THAT(message, HasSubstr(c.excerpt)) << message;
    EXPECT_THAT(message, HasSubstr("^")) << message;
  }
}

// The whole resolution: an optional file, the environment, the options; then the checks.
const fs::path& settings_file() {
  // Static, so the folder lasts until the program ends and the path is the same on each call.
  // Tests build their expected messages from it before resolve has written anything there.
  static const TempDir tmp;
  static const fs::path file = tmp / "config.toml";
  return file;
}

// Runs the settings chain as one call, with each part optional. An error in the file or the
// environment ends it early, so check sees settings only when both could be taken.
Result<Resolved> resolve(const std::optional<std::string>& file, std::map<std::string, std::string> env,
                         const Opts& opts) {
  // Stays empty when no text is given, so a file left on disk by an earlier call is not read.
  std::optional<SettingsFile> path;
  if (file) {
    path = SettingsFile{settings_file(), true};
    spit(path->path, *file);
  }
  Settings s = QF_TRY(read_settings(path));
  // Must come before the options, as the later layer overwrites the earlier one. Because it fails
  // on its own, a variable that is not UTF-8 is refused even if an option would have replaced it.
  QF_CHECK(apply_env(s, env_of(std::move(env))));
  apply_opts(s, opts);
  // Values are judged after all the layers are merged, which lets a valid variable or option mend
  // an invalid value beneath it.
  return check(s);
}

TEST(Settings, PrecedenceOfFileEnvironmentAndOptions) {
  struct Case {
    std::string what;
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    std::optional<std::string> option;  // --format
    std::string format;                  // the resolved value, or
    std::string error;                   // the error
  };
  const std::string fmt_err = ": use audio_heard or heard";
  // A refused value says where it was set, unless an option gave it.
  const std::string in_file = settings_file().string() + ", line 1: ";
  const std::string in_env = "QUILLFEN_FORMAT in the environment: ";
  // Two kinds of failure behave differently. Text that cannot be taken at all, such as a wrong
  // type or bad UTF-8, fails as its layer is read, whatever the later layers say. A readable but
  // invalid value fails only if it survives: Heard in the file with heard in the environment gives
  // heard, and on its own it is refused with the file and line.
  const Case cases[] = {
      {"nothing", std::nullopt, {}, std::nullopt, "heard", ""},
      {"file", "format = \"audio_heard\"", {}, std::nullopt, "audio_heard", ""},
      {"env over file", "format = \"audio_heard\"", {{"QUILLFEN_FORMAT", "heard"}}, std::nullopt, "heard", ""},
      {"empty env keeps file", "format = \"audio_heard\"", {{"QUILLFEN_FORMAT", ""}}, std::nullopt,
       "audio_heard", ""},
      // A value that is not UTF-8 is refused as a file's is, even where an option would replace it.
      {"non-UTF-8 env", "format = \"audio_heard\"", {{"QUILLFEN_FORMAT", "he\xff"}}, std::nullopt, "",
       in_env + "byte 0xFF is not UTF-8 text"},
      {"non-UTF-8 env under an option", std::nullopt, {{"QUILLFEN_FORMAT", "\xc3("}}, "heard", "",
       in_env + "byte 0xC3 is not UTF-8 text"},
      {"non-UTF-8 env of another setting", std::nullopt, {{"QUILLFEN_ADAPTER", "/caf\xe9"}}, std::nullopt, "",
       "QUILLFEN_ADAPTER in the environment: byte 0xE9 is not UTF-8 text"},
      {"option over env", std::nullopt, {{"QUILLFEN_FORMAT", "audio_heard"}}, "heard", "heard", ""},
      {"option over file and env", "format = \"heard\"", {{"QUILLFEN_FORMAT", "heard"}}, "audio_heard",
       "audio_heard", ""},
      {"empty option replaces", std::nullopt, {{"QUILLFEN_FORMAT", "audio_heard"}}, "", "",
       "format \"\"" + fmt_err},
      {"empty file value is taken", "format = \"\"", {}, std::nullopt, "", in_file + "format \"\"" + fmt_err},
      {"invalid file value", "format = \"Heard\"", {}, std::nullopt, "", in_file + "format \"Heard\"" + fmt_err},
      {"invalid file value mended by env", "format = \"Heard\"", {{"QUILLFEN_FORMAT", "heard"}}, std::nullopt,
       "heard", ""},
      {"invalid env", std::nullopt, {{"QUILLFEN_FORMAT", "HEARD"}}, std::nullopt, "",
       in_env + "format \"HEARD\"" + fmt_err},
      {"invalid env over a file", "format = \"heard\"", {{"QUILLFEN_FORMAT", "HEARD"}}, std::nullopt, "",
       in_env + "format \"HEARD\"" + fmt_err},
      {"invalid env mended by option", std::nullopt, {{"QUILLFEN_FORMAT", "HEARD"}}, "heard", "heard", ""},
      {"invalid option", "format = \"heard\"", {{"QUILLFEN_FORMAT", "heard"}}, "audio", "",
       "format \"audio\"" + fmt_err},
      {"file of the wrong type", "format = 1", {{"QUILLFEN_FORMAT", "heard"}}, "heard", "", "reading "},
  };
  for (const auto& c : cases) {
    Opts opts;
    opts.format = c.option;
    auto got = resolve(c.file, c.env, opts);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      // The resolved settings hold a flag instead of the text, so audio_heard shows up as false.
      EXPECT_EQ(got->heard, c.format == "heard") << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      // Matching from the start pins the origin as well: a value given by an option must begin
      // with "format" and have no file or variable in front.
      EXPECT_THAT(got.error().message(), StartsWith(c.error)) << c.what;
    }
  }
}

TEST(Settings, EveryFieldFollowsTheSameOrder) {
  Opts opts;
  opts.adapter = "";
  opts.quant = "6/6/8";
  // Each setting shows a different winner. The quant option 6/6/8 beats 8/8/8 from the environment
  // and 4/4/4 from the file, while weights_source comes from the environment over the file.
  auto got = resolve("adapter = \"/a\"\nprune = \"50\"\nquant = \"4/4/4\"\nweights_source = \"http://f\"\n",
                     {{"QUILLFEN_ADAPTER", "/b"}, {"QUILLFEN_PRUNE", ""}, {"QUILLFEN_QUANT", "8/8/8"},
                      {"QUILLFEN_WEIGHTS_SOURCE", "http://e"}},
                     opts);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->adapter, "");  // the empty option wins
  EXPECT_EQ(got->prune, "50");  // the empty variable is ignored
  EXPECT_EQ(got->quant, (weights::Quant{6, 6, 8}));
  EXPECT_EQ(got->weights_source, "http://e");  // no option for this one

  auto defaults = resolve(std::nullopt, {}, Opts{});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->adapter, "base");
  EXPECT_EQ(defaults->prune, "99");
  EXPECT_EQ(defaults->quant, (weights::Quant{8, 8, 16}));
  EXPECT_TRUE(defaults->heard);

  auto bad_quant = resolve(std::nullopt, {{"QUILLFEN_QUANT", "8/8"}}, Opts{});
  ASSERT_FALSE(bad_quant);
  EXPECT_EQ(bad_quant.error().message(),
            "QUILLFEN_QUANT in the environment: quant \"8/8\": expected LAYERS/EMBED/ENCODER bits, e.g. 8/8/16");
  auto bad_file_quant = resolve("adapter = \"base\"\n\nquant = \"8/8/12\"\n", {}, Opts{});
  ASSERT_FALSE(bad_file_quant);
  EXPECT_EQ(bad_file_quant.error().message(),
            settings_file().string() + ", line 3: quant \"8/8/12\": each part is 4, 6, 8 or 16 bits");
  // The file and the environment both set quant too, and their origins must not stick: once the
  // option replaces the value, the message may not blame QUILLFEN_QUANT for it.
  Opts given;
  given.quant = "8/8/12";
  auto bad_option = resolve("quant = \"8/8/16\"\n", {{"QUILLFEN_QUANT", "8/8/8"}}, given);
  ASSERT_FALSE(bad_option);
  EXPECT_EQ(bad_option.error().message(), "quant \"8/8/12\": each part is 4, 6, 8 or 16 bits");
}

}  // namespace
}  // namespace quillfen::cli
