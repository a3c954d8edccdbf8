// The built program as a user runs it: exit codes, the stop rules, start-up failures and a
// few answers of the running server.
#include <csignal>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillfen/store/audio.hpp"
#include "quillfen/store/store.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string not_found_body = R"({"error":"That does not exist."})";

class ProcessTest : public ::testing::Test {
 protected:
  // QUILLFEN_CONFIG names a file that must exist: an empty one gives the defaults.
  ProcessTest() { spit(tmp / "config.toml", ""); }
  // A served engine: the mock flag, a port the system picks, a data and a web folder in the
  // temporary folder, and a settings file of our own.
  Launch serving(std::vector<std::string> extra = {}) {
    Launch l;
    l.args = {"--mock", "--port", "0", "--data", (tmp / "data").string(), "--web", (tmp / "web").string()};
    l.args.insert(l.args.end(), extra.begin(), extra.end());
    l.env = {{"QUILLFEN_CONFIG", (tmp / "config.toml").string()}, {"SPDLOG_LEVEL", std::nullopt}};
    return l;
  }
  // Waits for "serving" and answers the port.
  static std::uint16_t port_of(Process& p) {
    auto line = p.wait_for_line("serving addr=");
    EXPECT_TRUE(line) << p.err();
    return line ? serving_port(*line) : 0;
  }

  TempDir tmp;
};

TEST_F(ProcessTest, SignalsStopTheServerWithCodeZero) {
  struct Case {
    int sig;
    std::string line;
  };
  for (const auto& c : {Case{SIGTERM, "stopping (SIGTERM)"}, Case{SIGINT, "stopping (interrupt)"}}) {
    Process p(serving());
    std::uint16_t port = port_of(p);
    ASSERT_NE(port, 0);
    EXPECT_EQ(request(port, "GET", "/api/anything").body, not_found_body);
    p.signal(c.sig);
    EXPECT_EQ(p.wait(), std::optional<int>(0)) << p.err();
    EXPECT_THAT(p.err(), HasSubstr("info quillfen: " + c.line + "\n"));
  }
}

TEST_F(ProcessTest, ThePipedStandardInputClosingStopsIt) {
  Launch l = serving();
  l.in = Launch::Stdin::pipe;
  Process p(l);
  std::uint16_t port = port_of(p);
  ASSERT_NE(port, 0);
  p.write_stdin(std::string(1000, 'x') + "\nbytes before the end are read and ignored\n");
  EXPECT_EQ(request(port, "GET", "/api/x").status, 404);
  EXPECT_TRUE(p.running());
  p.close_stdin();
  EXPECT_EQ(p.wait(), std::optional<int>(0)) << p.err();
  EXPECT_THAT(p.err(), HasSubstr("info quillfen: stopping (stdin closed)\n"));
}

TEST_F(ProcessTest, StandardInputFromDevNullDoesNotStopIt) {
  Process p(serving());  // standard input is /dev/null
  std::uint16_t port = port_of(p);
  ASSERT_NE(port, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p.running());
  EXPECT_EQ(request(port, "GET", "/api/x").status, 404);
  EXPECT_THAT(p.err(), ::testing::Not(HasSubstr("stopping")));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), std::optional<int>(0));
}

TEST_F(ProcessTest, ASecondInstanceOnTheSamePortFails) {
  Process first(serving());
  std::uint16_t port = port_of(first);
  ASSERT_NE(port, 0);
  Launch second = serving();
  second.args[2] = std::to_string(port);
  second.args[4] = (tmp / "other-data").string();  // a data folder of its own, so only the port clashes
  Outcome o = run(second);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, EndsWith("listening on 127.0.0.1:" + std::to_string(port) +
                              ": Address already in use; something else listens on port " + std::to_string(port) +
                              " (an engine already running?): stop it or pass --port with another port\n"));
  EXPECT_TRUE(first.running());
}

TEST_F(ProcessTest, TheAddressIsNumericOrLocalhost) {
  // (The whole syntax table is in the HTTP and command-line tests; these check the exit and
  // the printed line.)
  for (std::string host : {"::1", "example.com"}) {
    Outcome o = run(serving({"--host", host}));
    EXPECT_EQ(o.code, 1) << host;
    EXPECT_EQ(o.err, "--host \"" + host +
                         "\" is not an address to listen on; give a numeric IPv4 address (127.0.0.1), an IPv6 "
                         "address in brackets ([::1]), or localhost\n")
        << host;
  }
  struct Served {
    std::string host, logged;
    bool warned;
  };
  for (const auto& s : {Served{"[::1]", "serving addr=[::1]:", false},
                        Served{"localhost", "serving addr=127.0.0.1:", false},
                        Served{"0.0.0.0", "serving addr=0.0.0.0:", true}}) {
    Process p(serving({"--host", s.host}));
    auto line = p.wait_for_line("serving addr=");
    ASSERT_TRUE(line) << s.host << ": " << p.err();
    EXPECT_THAT(*line, HasSubstr(s.logged));
    EXPECT_NE(serving_port(*line), 0) << "the port the system chose is shown";
    EXPECT_EQ(p.err().find("the API has no authentication") != std::string::npos, s.warned) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), std::optional<int>(0));
  }
}

TEST_F(ProcessTest, UsageErrorsAndHelp) {
  // (The parser's whole table is in the command-line tests.)
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--port", "70000"}, {"--json", "score"}}) {
    Launch l;
    l.args = args;
    Outcome o = run(l);
    EXPECT_EQ(o.code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("Usage: quillfen"));
  }
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--help"}, {"score", "--help"}}) {
    Launch l;
    l.args = args;
    Outcome o = run(l);
    EXPECT_EQ(o.code, 0) << ::testing::PrintToString(args);
    EXPECT_THAT(o.out, HasSubstr("Usage: quillfen"));
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(ProcessTest, BadSettingsStopEveryCommand) {
  const fs::path config = tmp / "config.toml";
  struct Case {
    std::string file;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::vector<std::string> args;
    std::string starts;  // of standard error
  };
  const std::string reading = "reading " + config.string() + ": ";
  const Case cases[] = {
      {"quant = 8\n", {}, {"doctor"}, reading + "line 1, column 9: quant must be a string, not an integer\n"},
      {"", {{"QUILLFEN_FORMAT", "Heard"}}, {"fetch"},
       "QUILLFEN_FORMAT in the environment: format \"Heard\": use audio_heard or heard\n"},
      {"", {}, {"--quant", "8/8/9", "score"}, "quant \"8/8/9\": each part is 4, 6, 8 or 16 bits\n"},
      {"qant = \"4/4/4\"\n", {}, {},
       reading + "line 1, column 1: unknown key \"qant\"; the keys are adapter, format, prune, weights_source and "
                 "quant\n"},
      // A value the file sets, refused only where it is used.
      {"\nprune = \"42\"\n", {}, {"score"}, config.string() + ", line 2: prune = \"42\": use one of "},
      {"\nprune = \"42\"\n", {}, {}, config.string() + ", line 2: prune = \"42\": use one of "},
  };
  for (const auto& c : cases) {
    spit(config, c.file);
    Launch l = serving(c.args);
    l.env.insert(l.env.end(), c.env.begin(), c.env.end());
    Outcome o = run(l);
    EXPECT_EQ(o.code, 1) << c.file;
    EXPECT_THAT(o.err, StartsWith(c.starts)) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // QUILLFEN_CONFIG names a file that is not there.
  Launch l = serving();
  l.env = {{"QUILLFEN_CONFIG", (tmp / "missing.toml").string()}};
  Outcome o = run(l);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "reading " + (tmp / "missing.toml").string() + " (named by QUILLFEN_CONFIG): No such file or directory\n");
}

TEST_F(ProcessTest, DoctorReportsOnStandardOutputWithTheGlobalPort) {
  std::vector<Outcome> runs;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--port", "1", "doctor"}, {"doctor", "--port", "1"}}) {
    Launch l;
    l.args = args;
    l.env = {{"QUILLFEN_CONFIG", ""},
             {"HF_HUB_CACHE", (tmp / "hub").string()},
             {"QUILLFEN_BUILT", (tmp / "built").string()}};
    runs.push_back(run(l));
  }
  for (const auto& o : runs) {
    EXPECT_EQ(o.code, 1) << "no model files in an empty cache";
    EXPECT_THAT(o.out, HasSubstr("port 1 "));
    EXPECT_THAT(o.out, HasSubstr("not downloaded"));
  }
  EXPECT_EQ(runs[0].out, runs[1].out);
}

TEST_F(ProcessTest, TheStartLineAndTheDataFolder) {
  // Without a web client the line gives the API's address and its reference instead.
  Launch l = serving();
  l.args[4] = (tmp / "a" / "b" / "data").string();
  {
    Process p(l);
    auto line = p.wait_for_line("serving addr=");
    ASSERT_TRUE(line) << p.err();
    EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "data"));
    const std::string port = std::to_string(serving_port(*line));
    const fs::path reference =
        (fs::path(QF_TEST_FIXTURES) / ".." / ".." / ".." / ".." / "docs" / "api.md").lexically_normal();
    EXPECT_THAT(*line, EndsWith("info quillfen: serving addr=127.0.0.1:" + port + " api=http://127.0.0.1:" + port +
                                "/api/ web=\"no web client is installed in " + (tmp / "web").string() + "; " +
                                reference.string() + " describes the API\" engine=\"mock (--mock): made-up answers, "
                                "no models\" data=" + fs::canonical(tmp / "a" / "b" / "data").string()));
    EXPECT_TRUE(fs::is_regular_file(reference));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), std::optional<int>(0));
  }
  // With one, the address to open.
  fs::create_directories(tmp / "web");
  Process p(l);
  auto line = p.wait_for_line("serving addr=");
  ASSERT_TRUE(line) << p.err();
  const std::string port = std::to_string(serving_port(*line));
  EXPECT_THAT(*line, EndsWith("info quillfen: serving addr=127.0.0.1:" + port + " url=http://127.0.0.1:" + port +
                              "/ engine=\"mock (--mock): made-up answers, no models\" data=" +
                              fs::canonical(tmp / "a" / "b" / "data").string()));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), std::optional<int>(0));

  // A data folder that cannot be made is named with the system's reason.
  spit(tmp / "file", "");
  Launch blocked = serving();
  blocked.args[4] = (tmp / "file" / "data").string();
  Outcome o = run(blocked);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "creating " + (tmp / "file" / "data").string() + ": Not a directory\n");
}

TEST_F(ProcessTest, ServesTheWebClientAndTheApisOwnAnswers) {
  {
    // No web folder yet.
    Process p(serving());
    std::uint16_t port = port_of(p);
    for (std::string target : {"/", "/index.html", "/api/status/x"}) {
      Reply r = request(port, "GET", target);
      EXPECT_EQ(r.status, 404) << target;
      EXPECT_EQ(r.body, not_found_body) << target;
    }
  }
  fs::create_directories(tmp / "web");
  spit(tmp / "web" / "index.html", "<p>client</p>");
  spit(tmp / "secret", "s");
  Process p(serving());
  std::uint16_t port = port_of(p);
  Reply home = request(port, "GET", "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<p>client</p>");
  EXPECT_EQ(request(port, "GET", "/%2e%2e/secret").body, not_found_body);
  EXPECT_EQ(request(port, "POST", "/api/pages", {{"Origin", "http://evil.example"}}, "{}").status, 403);

  // The narration endpoint's origin rule is in force.
  WsClient refused(port, "/api/stream?page=abc", std::string("http://127.0.0.2:8000"));
  EXPECT_EQ(refused.handshake().status, 403);
  EXPECT_EQ(refused.handshake().body, R"({"error":"That page may not open the narration stream."})");
  WsClient local(port, "/api/stream?page=abc", std::string("http://localhost:5173"));
  EXPECT_TRUE(local.handshake().upgraded);
}

// A spoken recording narrated through the real endpoint to the mock engine, ending in
// "closed", with the passages stored in the page.
TEST_F(ProcessTest, AMockNarrationThroughTheEndpoint) {
  auto pages = store::Pages::open(tmp / "data" / "pages");
  ASSERT_TRUE(pages) << pages.error().message();
  auto page = pages->create("Narrated", std::nullopt);
  ASSERT_TRUE(page) << page.error().message();
  auto samples = audio::read_wav(fs::path(QF_TEST_FIXTURES) / "session" / "normal.wav");
  ASSERT_TRUE(samples);
  const std::string pcm = audio::float_to_pcm(*samples);

  Process p(serving());
  std::uint16_t port = port_of(p);
  ASSERT_NE(port, 0);
  WsClient ws(port, "/api/stream?page=" + page->id, std::string("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(ws.handshake().upgraded) << ws.handshake().body;
  auto ready = ws.read();
  ASSERT_EQ(ready.kind, WsClient::Message::Kind::text) << ready.data;
  EXPECT_EQ(nlohmann::json::parse(ready.data)["type"], "ready");
  for (size_t at = 0; at < pcm.size(); at += 2048) ws.send_binary(std::string_view(pcm).substr(at, 2048));
  ws.send_text(R"({"type":"stop"})");
  std::vector<std::string> types;
  for (auto m = ws.read(std::chrono::seconds(20)); m.kind == WsClient::Message::Kind::text;
       m = ws.read(std::chrono::seconds(20)))
    types.push_back(nlohmann::json::parse(m.data)["type"]);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "closed");
  const auto passages = std::count(types.begin(), types.end(), "passage");
  EXPECT_GE(passages, 1);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), std::optional<int>(0)) << p.err();
  auto stored = pages->records(page->id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(static_cast<long>(stored->size()), passages);
  // The log tells the narration's opening and its close with what it took in.
  EXPECT_THAT(p.err(), HasSubstr("info quillfen::session: narration opened page=" + page->id + " at_s=0.0\n"));
  EXPECT_THAT(p.err(), HasSubstr(fmt::format("info quillfen::session: narration closed page={} audio_s={:.1f} passages={}\n",
                                             page->id, static_cast<double>(pcm.size()) / 32000.0, passages)));
}

// scripts/serve in a checkout of its own: stand-ins for the setup and the build (which notes
// what it was asked to build), and the built program linked where the build puts it.
class ServeScriptTest : public ProcessTest {
 protected:
  void SetUp() override {
    const fs::path scripts = repo / "scripts";
    fs::create_directories(scripts);
    fs::copy_file(fs::path(QF_TEST_FIXTURES) / ".." / ".." / ".." / ".." / "scripts" / "serve", scripts / "serve");
    spit(scripts / "setup", "#!/bin/sh\n");
    spit(scripts / "build", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../built\"\n");
    for (const char* name : {"serve", "setup", "build"})
      fs::permissions(scripts / name, fs::perms::owner_all, fs::perm_options::add);
    const fs::path bin = repo / "services" / "engine" / "build" / "release";
    fs::create_directories(bin);
    fs::create_symlink(QF_BINARY, bin / "quillfen");
  }
  Launch script(std::vector<std::string> args) {
    Launch l;
    l.program = (repo / "scripts" / "serve").string();
    l.args = std::move(args);
    l.env = {{"QUILLFEN_CONFIG", (tmp / "config.toml").string()}, {"HF_HUB_CACHE", (tmp / "hub").string()},
             {"QUILLFEN_BUILT", (tmp / "built").string()},   {"SPDLOG_LEVEL", std::nullopt}};
    return l;
  }
  const fs::path repo = tmp / "repo";
};

TEST_F(ServeScriptTest, ItBuildsTheProgramAndServesTheEngineTheChecksAllow) {
  // Another engine holds a port.
  Launch other = serving();
  other.args[4] = (tmp / "other-data").string();
  Process holder(other);
  const std::string held = std::to_string(port_of(holder));
  const std::string data = (tmp / "data").string(), no_adapter = (tmp / "no-adapter").string();
  fs::create_directories(no_adapter);
  const std::string serve = (repo / "scripts" / "serve").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<int> code;  // none: it serves
    std::vector<std::string> says;
    std::vector<std::string> never = {};
  };
  const Case cases[] = {
      {"no model files: the mock, with what is missing and how to fetch it",
       {"--port", "0", "--data", data, "--adapter", no_adapter},
       {},
       std::nullopt,
       {"serve: the real engine lacks its model files, so this serves the mock engine (made-up answers) meanwhile:\n"
        "FAIL  model Qwen/Qwen3-ASR-1.7B-hf\nFAIL  model facebook/wav2vec2-lv-60-espeak-cv-ft\n",
        "\nFAIL  model mlx-community/Qwen3-ASR-1.7B-bf16\nFAIL  adapter " + no_adapter +
            "\n      -> no adapter in that folder; see services/engine/config.toml\n",
        "serve: to fetch them, run: " + serve + " --port 0 --data " + data + " --adapter " + no_adapter +
            " fetch; it downloads the missing model files (about 5.73 GB) and builds the writer (about 2.46 GB "
            "more): about 8.19 GB of disk.\n",
        "engine=\"mock (--mock): made-up answers, no models\""},
       // One command to fetch: the program's own is not named beside it.
       {"ok  ", "is not downloaded", "build/release/quillfen fetch", "serve: port"}},
      {"a busy port: a line of its own, and the program's error names it",
       {"--port", held, "--data", data},
       {},
       1,
       {"serve: port " + held + " is in use: something listens on " + held + " (an engine already running? `lsof -i :" +
            held + "`); stop it or pass --port\nserve: the real engine lacks",
        "listening on 127.0.0.1:" + held + ": Address already in use; something else listens on port " + held +
            " (an engine already running?): stop it or pass --port with another port\n"},
       {"FAIL  port"}},
      {"--mock asked for: no checks", {"--mock", "--port", "0", "--data", data}, {}, std::nullopt,
       {"engine=\"mock (--mock)"}, {"serve:"}},
      {"a subcommand runs as it is", {"--version"}, {}, 0, {"quillfen " QF_VERSION "\n"}, {"serve:"}},
      {"a usage error stops it", {"--port", "abc"}, {}, 2, {"--port \"abc\" is not a number"}, {"serve:"}},
      {"the environment reaches the checks", {"--port", "0"}, {{"QUILLFEN_FORMAT", "Heard"}}, 1,
       {"QUILLFEN_FORMAT in the environment: format \"Heard\": use audio_heard or heard\n"}, {"serve:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(repo / "built");
    Launch l = script(c.args);
    l.env.insert(l.env.end(), c.env.begin(), c.env.end());
    std::string err;
    if (c.code) {
      Outcome o = run(l, std::chrono::seconds(30));
      EXPECT_EQ(o.code, *c.code) << o.err;
      for (const auto& text : c.says) EXPECT_THAT(o.out + o.err, HasSubstr(text));
      err = o.err;
      EXPECT_THAT(o.err, ::testing::Not(HasSubstr("serving")));
    } else {
      Process p(l);
      ASSERT_TRUE(p.wait_for_line("serving addr=", std::chrono::seconds(30))) << p.err();
      p.signal(SIGTERM);
      EXPECT_EQ(p.wait(), std::optional<int>(0));
      err = p.err();
      for (const auto& text : c.says) EXPECT_THAT(err, HasSubstr(text));
    }
    for (const auto& text : c.never) EXPECT_THAT(err, ::testing::Not(HasSubstr(text)));
    EXPECT_EQ(slurp(repo / "built"), "release quillfen\n") << "the program alone is built";
  }
}

// A narration of a page that does not exist is refused by the narration itself.
TEST_F(ProcessTest, TheEndpointWithoutAPageAnswersNoSuchPage) {
  Process p(serving());
  std::uint16_t port = port_of(p);
  ASSERT_NE(port, 0);
  WsClient ws(port, "/api/stream", std::nullopt);
  ASSERT_TRUE(ws.handshake().upgraded);
  std::vector<std::string> got;
  for (auto m = ws.read(); m.kind == WsClient::Message::Kind::text; m = ws.read()) got.push_back(m.data);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0], HasSubstr("no such page"));
  EXPECT_EQ(nlohmann::json::parse(got[1])["type"], "closed");
}

}  // namespace
}  // namespace quillfen::testing
