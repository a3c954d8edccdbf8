/*
 * Exercises the doctor's check list and its printed report against a made-up machine: a temporary
 * checkout, tool folder, hub cache and home, with memory, packages and probes supplied through
 * Inputs. A typical case takes `inputs()`, changes a field or two, calls `checks` for the list or
 * `report` for the text and exit code, and looks lines up by label prefix. SetUp redirects the
 * environment before any model path is resolved, and planted files or `answer` decide what counts
 * as present. Two tests start the real program, and the last ones parse script and package text
 * directly and read the real machine.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillfen/base/strings.hpp"
#include "quillfen/engine/weights.hpp"
#include "quillfen/engine/writer.hpp"
#include "quillfen/web/doctor.hpp"
#include "support/process.hpp"
#include "support/scoped.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::doctor {

// Readable failures for check lists.
void PrintTo(const Check& c, std::ostream* os) {
  // Indexed by the numeric value of Status, so the words must follow the order of its enumerators.
  // GoogleTest finds this function through the namespace of Check, which is why it stands outside
  // the unnamed namespace below.
  static constexpr const char* words[] = {"ok", "fail", "warn"};
  *os << "{" << c.label << ", " << words[static_cast<int>(c.status)] << ", \"" << c.hint << "\"}";
}

namespace {

namespace fs = std::filesystem;
using quillfen::testing::spit;
using quillfen::testing::Env;
using quillfen::testing::TempDir;

// The memory line counts in this binary unit although it prints "GB": 24 * GiB is shown as 24 GB.
constexpr std::uint64_t GiB = 1ull << 30;
// Forty hex digits, the form of a full revision. `plant` uses it as the commit that a branch name
// points to.
const std::string commit = "0123456789abcdef0123456789abcdef01234567";

// Changes the current folder for a scope.
class Cwd {
 public:
  // The initializer reads the old folder before the body changes it, so the destructor has the
  // right place to return to.
  explicit Cwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  // Declare a Cwd after the TempDir it enters: it is then destroyed first, and the process has
  // left the folder when the TempDir goes.
  ~Cwd() { fs::current_path(old_); }
  Cwd(const Cwd&) = delete;
  Cwd& operator=(const Cwd&) = delete;

 private:
  fs::path old_;
};

// Creates missing parent folders, so a test can name a deep path in one call. The one-byte default
// is for files whose presence alone matters.
void write(const fs::path& path, std::string_view bytes = "x") {
  fs::create_directories(path.parent_path());
  spit(path, bytes);
}

// A loopback listener on a port chosen by the system, held for the test's scope.
class Occupied {
 public:
  Occupied() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0, which asks the system for a free one. After bind, getsockname
    // writes the chosen number back into this same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The order matters, as each call needs the one before it, and the chain stops at the first
    // failure. A test cannot go on without its port, so failure throws.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
  }
  // Ends the listening, so the same port number can be probed as free afterwards.
  ~Occupied() { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  Occupied(const Occupied&) = delete;
  Occupied& operator=(const Occupied&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A safetensors file without tensors: an 8-byte header length, then "{}".
const std::string empty_safetensors = std::string("\x02\0\0\0\0\0\0\0", 8) + "{}";

// Holds what the list parser has to cope with: two packages on one line, a trailing comment, a
// second list whose name also ends in "packages", and an append with `+=`. Only g++, cmake and
// ninja-build belong to the engine's list.
const char* setup_text = R"(#!/usr/bin/env bash
set -euo pipefail

packages=(
  g++ cmake   # the build
  ninja-build
)
test_packages=(
  chromium qemu-user libgtest-dev
)
command -v npm >/dev/null || test_packages+=(npm)
)";

// A checkout, a tool folder and a hub cache of their own; no outside influence.
class DoctorTest : public ::testing::Test {
 protected:
  TempDir root;
  Env env;
  fs::path repo, bin, built;
  std::vector<weights::Writer> asked;  // the plans the writer probe was asked about
  Result<bool> answer = false;        // what the writer probe answers

  // Points the hub cache and the home into `root` and clears the other variables, so settings from
  // the developer's shell cannot change a result. HOME matters for the `~/` adapters.
  void SetUp() override {
    env.set("HF_HUB_CACHE", (root / "hub").string());
    env.set("HF_HOME", std::nullopt);
    env.set("HOME", (root / "home").string());
    env.set("QUILLFEN_BUILT", std::nullopt);
    repo = root / "repo";
    bin = root / "bin";
    built = root / "built";
    write(repo / "scripts" / "setup", setup_text);
    // A plain file of the right name in a PATH folder is enough for the tool checks to pass.
    write(bin / "cmake");
    write(bin / "ninja");
  }

  // Describes a machine where platform, memory, tools and packages pass. Models and the built
  // writer are left to each test, through `plant` and `answer`. The returned probe refers to the
  // fixture, so it must not outlive the test.
  Inputs inputs() {
    Inputs in;
    in.os = "Linux";
    in.arch = "x86_64";
    // The first folder does not exist, so a search has to pass over it before it gets to `bin`.
    in.path = "/nonexistent-folder:" + bin.string();
    in.memory = 32 * GiB;
    in.packages = {"cmake", "g++", "ninja-build", "unrelated"};
    in.built = built;
    // The real probe. Tests that do not care about the port pass 0, which it reports as free.
    in.port_free = doctor::port_free;
    // Reads `answer` when it is called, not when `inputs()` runs, so a test may set it later. Each
    // call is recorded, which lets tests prove that the probe was asked once or not at all.
    in.prepared = [this](const fs::path& folder, const weights::Writer& plan) -> Result<bool> {
      EXPECT_EQ(folder, built);
      asked.push_back(plan);
      return answer;
    };
    return in;
  }

  // Puts a model's files into the cache the way the hub's tools lay them out: links into
  // blobs/, a safetensors file with a header that reads.
  void plant(const weights::Model& m) {
    fs::path dir = hub::repo_folder(weights::hub(), m.repo);
    // A branch name such as "main" needs a refs file that holds the commit, and the snapshot
    // folder is then named after that commit. A forty-digit revision names its snapshot folder
    // itself and needs no refs file.
    if (!hub::is_hex40(m.revision)) write(dir / "refs" / m.revision, commit);
    std::string snap = hub::is_hex40(m.revision) ? m.revision : commit;
    for (const auto& f : m.files) {
      // Named after the last path part alone: names/model.safetensors would become
      // blob-of-model.safetensors. Files of one model that share a name share a blob, which does
      // no harm because the content depends only on the ending.
      const fs::path blob = dir / "blobs" / ("blob-of-" + fs::path(f).filename().string());
      write(blob, f.ends_with(".safetensors") ? empty_safetensors : "{}");
      fs::create_directories((dir / "snapshots" / snap / f).parent_path());
      // Throws if the link is already there, so a model can be planted only once per test.
      fs::create_symlink(blob, dir / "snapshots" / snap / f);
    }
  }
  // The four models that a run with the "base" adapter lists. An adapter reference needs its own
  // `plant` call on top.
  void plant_all() {
    for (const auto& m : {weights::tokenizer(), weights::phonemes(), weights::wavlm(), weights::base()}) plant(m);
  }

  // Returns the exit code with the printed text. The code is 1 as soon as one check fails and 0
  // when there are only passes and warnings.
  std::pair<int, std::string> report(std::string_view adapter, const weights::Quant& quant, std::uint16_t port,
                                     const Inputs& in) {
    std::ostringstream out;
    int code = run(adapter, quant, port, repo, out, in);
    return {code, out.str()};
  }
};

// The expected hint when `Inputs::program` is not set and the command is therefore plain
// `quillfen`. The test that sets a program builds its own text.
std::string not_fetched(const weights::Model& m) {
  return fmt::format("{}@{} is not downloaded (run `quillfen fetch`)", m.repo, m.revision);
}

// Gives the first match in list order, or null. The pointer leads into the caller's list, so a
// temporary list may be searched only when the result is used within the same expression.
const Check* find(const std::vector<Check>& list, std::string_view prefix) {
  for (const auto& c : list)
    if (c.label.starts_with(prefix)) return &c;
  return nullptr;
}

// Tells one match from several, which `find` cannot do.
size_t count(const std::vector<Check>& list, std::string_view prefix) {
  size_t n = 0;
  for (const auto& c : list) n += c.label.starts_with(prefix);
  return n;
}

// The default choice of these tests. The expected build size depends on it: about 2.46 GB here,
// about 1.76 GB for {4, 8, 16}.
const weights::Quant q8816{8, 8, 16};

TEST_F(DoctorTest, OneFailReportForAnOccupiedPort) {
  plant_all();
  answer = true;
  // Stays in scope to the end of the test, so the port is really taken while the report is made.
  Occupied taken;
  const std::string p = std::to_string(taken.port());
  auto [code, text] = report("base", q8816, taken.port(), inputs());
  // Compared as a whole, which fixes the order, the column width and the closing count. Hints are
  // printed only under lines that fail or warn. The memory check carries its hint even when it
  // passes, yet no hint appears under it here.
  EXPECT_EQ(text, "ok    Linux on x86_64\n"
                  "ok    memory 32 GB\n"
                  "ok    cmake on PATH\n"
                  "ok    ninja on PATH\n"
                  "ok    Debian packages\n"
                  "ok    model Qwen/Qwen3-ASR-1.7B-hf\n"
                  "ok    model facebook/wav2vec2-lv-60-espeak-cv-ft\n"
                  "ok    model microsoft/wavlm-base-plus\n"
                  "ok    model mlx-community/Qwen3-ASR-1.7B-bf16\n"
                  "ok    writer built\n"
                  "FAIL  port " + p + " free\n"
                  "      -> something listens on " + p + " (an engine already running? `lsof -i :" + p +
                  "`); stop it or pass --port\n"
                  "\n"
                  "1 to fix before `scripts/serve`.\n");
  EXPECT_EQ(code, 1);

  // The probe was asked about the resolved plan: the base checkpoint, no adapter, this quant.
  ASSERT_EQ(asked.size(), 1u);
  // The plan must hold the local folder of the planted checkpoint, not its repository name.
  EXPECT_EQ(asked[0].base, *weights::local(weights::base()));
  EXPECT_FALSE(asked[0].adapter.has_value());
  EXPECT_EQ(asked[0].quant, q8816);
}

TEST_F(DoctorTest, WarnOnlyReportIsReady) {
  plant_all();
  Inputs in = inputs();
  // Memory is under the 24 GB limit and `answer` keeps its initial false, so two lines warn.
  // Neither counts as something to fix, hence the "Ready" line and exit code 0.
  in.memory = 16 * GiB;
  auto [code, text] = report("base", weights::Quant{4, 8, 16}, 0, in);
  EXPECT_EQ(text, "ok    Linux on x86_64\n"
                  "warn  memory 16 GB\n"
                  "      -> the engine uses about 5 GB; under 24 GB it will be slow\n"
                  "ok    cmake on PATH\n"
                  "ok    ninja on PATH\n"
                  "ok    Debian packages\n"
                  "ok    model Qwen/Qwen3-ASR-1.7B-hf\n"
                  "ok    model facebook/wav2vec2-lv-60-espeak-cv-ft\n"
                  "ok    model microsoft/wavlm-base-plus\n"
                  "ok    model mlx-community/Qwen3-ASR-1.7B-bf16\n"
                  "warn  writer built\n"
                  "      -> built at the first start (about 1.76 GB); `quillfen fetch` builds it ahead (in " + built.string() + ")\n"
                  "ok    port 0 free\n"
                  "\n"
                  "Ready: `scripts/serve`.\n");
  EXPECT_EQ(code, 0);
}

TEST_F(DoctorTest, NothingInPlaceFailsEveryCheckThatCan) {
  Inputs in = inputs();
  // An unset PATH, unknown memory and no packages, on top of a cache in which nothing was planted.
  in.path.reset();
  in.memory.reset();
  in.packages.clear();
  answer = true;  // never asked: nothing resolves
  const std::string adapter = (root / "no-adapter").string();
  // The folder exists but holds no adapter, so the failure is about its content.
  fs::create_directories(adapter);
  auto list = checks(adapter, q8816, 0, repo, in);
  // Eight entries fail: two tools, the package line, four models and the adapter. That is the 8 in
  // the summary below. The writer only warns, because the first start builds it, and unknown
  // memory has no entry. The passing port entry still has its hint, which the comparison includes.
  const std::vector<Check> want = {
      {"Linux on x86_64", Status::ok, ""},
      {"cmake on PATH", Status::fail, "apt-get install cmake"},
      {"ninja on PATH", Status::fail, "apt-get install ninja-build"},
      {"Debian packages", Status::fail,
       "missing g++, cmake, ninja-build; run " + (repo / "scripts" / "setup").string()},
      {"model Qwen/Qwen3-ASR-1.7B-hf", Status::fail, not_fetched(weights::tokenizer())},
      {"model facebook/wav2vec2-lv-60-espeak-cv-ft", Status::fail, not_fetched(weights::phonemes())},
      {"model microsoft/wavlm-base-plus", Status::fail, not_fetched(weights::wavlm())},
      {"model mlx-community/Qwen3-ASR-1.7B-bf16", Status::fail, not_fetched(weights::base())},
      {"adapter " + adapter, Status::fail, "no adapter in that folder; see services/engine/config.toml"},
      {"writer built", Status::warn,
       "built at the first start (about 2.46 GB); `quillfen fetch` builds it ahead (in " + built.string() + ")"},
      {"port 0 free", Status::ok,
       "something listens on 0 (an engine already running? `lsof -i :0`); stop it or pass --port"},
  };
  EXPECT_EQ(list, want);
  EXPECT_TRUE(asked.empty());

  // The disk figure is the sum of the other two: 5.73 GB of downloads and 2.46 GB for the writer
  // make 8.19 GB.
  auto [code, text] = report(adapter, q8816, 0, in);
  EXPECT_EQ(code, 1);
  // The download and the disk it takes, in the figures the README gives.
  EXPECT_TRUE(text.ends_with("\n\n8 to fix before `scripts/serve`.\n`quillfen fetch` downloads the missing model files "
                             "(about 5.73 GB) and builds the writer (about 2.46 GB more): about 8.19 GB of disk.\n"))
      << text;
}

TEST_F(DoctorTest, MemoryLabelRoundsHalfToEvenAndWarnsBelowTwentyFourAsShown) {
  struct Case {
    // No value means that the size is unknown. That differs from 0, a known size that gets a line
    // and a warning.
    std::optional<std::uint64_t> bytes;
    std::optional<std::string> label;
    Status status;
  } cases[] = {
      {24 * GiB, "memory 24 GB", Status::ok},
      // Judged in the unit it is shown in: a machine shown as 24 GB is not "under 24 GB".
      {24 * GiB - 1, "memory 24 GB", Status::ok},
      {23 * GiB + GiB / 2, "memory 24 GB", Status::ok},  // tie: up to the even 24
      {23 * GiB + GiB / 2 - 1, "memory 23 GB", Status::warn},
      {22 * GiB + GiB / 2, "memory 22 GB", Status::warn},  // tie: down to the even 22
      {22 * GiB + GiB / 2 + 1, "memory 23 GB", Status::warn},
      {25 * GiB + GiB / 2, "memory 26 GB", Status::ok},
      {0, "memory 0 GB", Status::warn},
      {std::nullopt, std::nullopt, Status::ok},
  };
  // The size is rounded first and judged afterwards: 23.5 GiB becomes 24 and passes, while one
  // byte less becomes 23 and warns.
  for (const auto& c : cases) {
    Inputs in = inputs();
    in.memory = c.bytes;
    auto list = checks("base", q8816, 0, repo, in);
    const Check* m = find(list, "memory");
    if (!c.label) {
      EXPECT_EQ(m, nullptr) << "unknown memory adds no line";
      // Without a memory entry, the first tool moves up to directly behind the platform.
      EXPECT_EQ(list.at(1).label, "cmake on PATH");
      continue;
    }
    ASSERT_NE(m, nullptr) << *c.label;
    EXPECT_EQ(m->label, *c.label) << *c.bytes;
    EXPECT_EQ(m->status, c.status) << *c.bytes;
    // The hint is filled in whatever the status, so it is expected for the passing sizes too.
    EXPECT_EQ(m->hint, "the engine uses about 5 GB; under 24 GB it will be slow");
    // Compares addresses, so it proves the position of this very entry, not just an equal text.
    EXPECT_EQ(&list.at(1), m) << "memory comes right after the platform";
  }
}

TEST_F(DoctorTest, ToolsAreSearchedInEveryPathFolder) {
  TempDir here;  // the current folder of the search
  write(here / "cmake");
  fs::create_directories(root / "dirs" / "cmake");  // a folder is not a tool
  write(root / "links" / "target");
  // The link has the tool's name and its target does not, so only a search that follows links
  // finds cmake here.
  fs::create_symlink(root / "links" / "target", root / "links" / "cmake");
  fs::create_directories(root / "dangling");
  fs::create_symlink(root / "nowhere", root / "dangling" / "cmake");
  // Entered after `here` is filled, so that an empty PATH component can find cmake in it.
  Cwd cwd(here.path());

  // Holds no tools, so a pass in a case built from it can come only from an empty component.
  // "none::none" splits into three parts, and the middle one stands for the current folder.
  const std::string nowhere = (root / "none").string();
  struct Case {
    std::optional<std::string> path;
    Status want;
  } cases[] = {
      {"", Status::ok},                            // set but empty: the current folder
      {nowhere + "::" + nowhere, Status::ok},      // empty component in the middle
      {nowhere + ":", Status::ok},                 // trailing empty component
      {":" + nowhere, Status::ok},                 // leading empty component
      {nowhere, Status::fail},
      {std::nullopt, Status::fail},                // PATH not set
      {(root / "dirs").string(), Status::fail},
      {(root / "links").string(), Status::ok},     // links are followed
      {(root / "dangling").string(), Status::fail},
  };
  for (const auto& c : cases) {
    Inputs in = inputs();
    in.path = c.path;
    auto list = checks("base", q8816, 0, repo, in);
    const Check* tool = find(list, "cmake on PATH");
    ASSERT_NE(tool, nullptr);
    // The status alone decides. The entry is there in each case, whether or not the tool is found.
    EXPECT_EQ(tool->status, c.want) << (c.path ? "PATH=" + *c.path : "PATH unset");
    // ninja is nowhere in these folders.
    EXPECT_EQ(find(list, "ninja on PATH")->status, Status::fail);
  }
}

TEST_F(DoctorTest, SetupPackagesCheck) {
  const fs::path script = repo / "scripts" / "setup";
  struct Case {
    const char* name;
    std::optional<std::string> script;  // none: no setup script at all
    // In the second case npm is installed but belongs to the test list only, so it neither matters
    // nor makes up for the missing ninja-build.
    std::set<std::string, std::less<>> installed;
    Status want;
    std::string hint;
  } cases[] = {
      {"all installed", setup_text, {"g++", "cmake", "ninja-build"}, Status::ok, ""},
      {"one missing", setup_text, {"g++", "cmake", "npm"}, Status::fail, "missing ninja-build; run " + script.string()},
      {"no list", "#!/bin/sh\necho hi\n", {}, Status::fail, "no packages=( ... ) list in " + script.string()},
      {"no script", std::nullopt, {}, Status::fail, "reading " + script.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp and earlier rounds leave a script behind. Without this, the case with no script would
    // read the old one.
    fs::remove(script);
    if (c.script) write(script, *c.script);
    Inputs in = inputs();
    in.packages = c.installed;
    auto list = checks("base", q8816, 0, repo, in);
    const Check* got = find(list, "Debian packages");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->status, c.want);
    EXPECT_EQ(got->hint, c.hint);
  }
}

TEST_F(DoctorTest, WriterBuiltFollowsTheProbeForBase) {
  plant_all();
  // An error from the probe and a missing probe both count as "not built". They lead to a warning
  // and not a failure, even when `answer` is true but no probe is there to give it.
  struct Case {
    const char* name;
    Result<bool> answer;
    bool probe;
    Status want;
  } cases[] = {
      {"built", true, true, Status::ok},
      {"not built", false, true, Status::warn},
      {"probe error", fail(ErrorKind::io, "reading adapter_config.json: denied"), true, Status::warn},
      {"no probe", true, false, Status::warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    // The fixture gathers calls over the whole test, so the count for one case needs a fresh
    // start.
    asked.clear();
    Inputs in = inputs();
    if (!c.probe) in.prepared = nullptr;
    auto list = checks("base", q8816, 0, repo, in);
    // "base" means no adapter at all, so it gets no adapter line.
    EXPECT_EQ(count(list, "adapter"), 0u);
    ASSERT_NE(find(list, "writer built"), nullptr);
    EXPECT_EQ(find(list, "writer built")->status, c.want);
    EXPECT_EQ(asked.size(), c.probe ? 1u : 0u);
  }
}

// With the writer module's own probe: "writer built" follows the built writer's file.
TEST_F(DoctorTest, WriterBuiltByTheWriterModule) {
  plant_all();
  Inputs in = inputs();
  // Takes the place of the recording probe, so `answer` has no effect here and the files under
  // `built` decide.
  in.prepared = writer::is_prepared;
  // The second round must start with a warning although the first round's file exists, which shows
  // that a writer built for one quantization does not pass for another.
  for (const weights::Quant& q : {q8816, weights::Quant{4, 8, 16}}) {
    SCOPED_TRACE(q.fmt());
    EXPECT_EQ(find(checks("base", q, 0, repo, in), "writer built")->status, Status::warn);
    auto file = writer::built_path(built, std::nullopt, weights::base().revision, q);
    ASSERT_TRUE(file);
    // The text is no real writer, so the check rests on the file being at this path and not on its
    // content.
    write(*file, "built");
    EXPECT_EQ(find(checks("base", q, 0, repo, in), "writer built")->status, Status::ok);
  }
}

// The program's doctor asks the writer module too, in the folder QUILLFEN_BUILT names.
TEST_F(DoctorTest, ProgramReportsTheBuiltWriter) {
  plant_all();
  // The path is worked out now, but the file is written only between the two runs, so it is what
  // turns the warning into a pass.
  auto file = writer::built_path(built, std::nullopt, weights::base().revision, q8816);
  ASSERT_TRUE(file);
  // QUILLFEN_QUANT is given no value, so the program must settle on the same quantization as q8816
  // by itself. Otherwise the file written below would belong to another plan.
  quillfen::testing::Launch launch{{"doctor", "--port", "0"},
                                   {{"QUILLFEN_CONFIG", ""},
                                    {"QUILLFEN_ADAPTER", "base"},
                                    {"QUILLFEN_QUANT", std::nullopt},
                                    {"QUILLFEN_BUILT", built.string()}}};
  // Only the writer line is looked at, because tools, packages and memory depend on the machine
  // that runs the test.
  auto before = quillfen::testing::run(launch);
  EXPECT_NE(before.out.find("warn  writer built\n"), std::string::npos) << before.out;
  write(*file, "built");
  auto after = quillfen::testing::run(launch);
  EXPECT_NE(after.out.find("ok    writer built\n"), std::string::npos) << after.out;
}

// Copied out of its build folder and run from another folder, the program still finds the
// checkout's setup script through the engine folder it was built from, and its hints name it.
TEST_F(DoctorTest, ProgramFromAnotherFolderFindsItsCheckout) {
  const fs::path copy = root / "elsewhere" / "quillfen";
  fs::create_directories(copy.parent_path());
  fs::copy_file(QF_BINARY, copy);
  // Adds the owner's right to run the file and keeps the other permission bits as they were
  // copied.
  fs::permissions(copy, fs::perms::owner_exec, fs::perm_options::add);
  // PATH has system folders only and the copy lies outside them, so the hints have to fall back on
  // the copy's full path.
  auto ran = quillfen::testing::run({.args = {"doctor", "--port", "0"},
                                     .env = {{"QUILLFEN_CONFIG", ""}, {"PATH", "/usr/bin:/bin"}},
                                     .in = quillfen::testing::Launch::Stdin::null,
                                     .program = copy.string(),
                                     .cwd = root.path().string()});
  // Two halves of one proof: the script was not reported missing, and the package line was
  // printed. Its status is left open, since it depends on what is installed.
  EXPECT_EQ(ran.out.find("scripts/setup: No such file"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("Debian packages\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("(run `" + copy.string() + " fetch`)"), std::string::npos) << ran.out;
}

TEST_F(DoctorTest, AnAdapterReferenceIsAModelLineAndPartOfTheBuild) {
  // Repository acme/lora at revision main, with the folder "names" inside it. The model line shows
  // this as "acme/lora names".
  const std::string reference = "hf://acme/lora@main/names";
  auto ref = weights::parse(reference);
  // Both layers must hold a value before `**ref` can reach the model.
  ASSERT_TRUE(ref && *ref);
  plant_all();
  plant(**ref);
  answer = false;
  auto list = checks(reference, q8816, 0, repo, inputs());

  EXPECT_EQ(count(list, "adapter"), 0u) << "an hf:// adapter is covered by the model lines";
  const Check* adapter_model = find(list, "model acme/lora names");
  ASSERT_NE(adapter_model, nullptr);
  EXPECT_EQ(adapter_model->status, Status::ok);
  EXPECT_EQ(find(list, "writer built")->status, Status::warn);

  ASSERT_EQ(asked.size(), 1u);
  // The reference has been turned into the local folder of its files before the probe sees the
  // plan.
  EXPECT_EQ(asked[0].adapter, *weights::local(**ref));
  EXPECT_EQ(asked[0].quant, q8816);
}

// Each model once, in the table's order; a missing one's hint names a command that works from
// here: `quillfen` when it is on PATH, else the running program's path.
TEST_F(DoctorTest, ModelLinesAndTheCommandTheirHintsName) {
  // Only two of the four models are planted, so the list mixes passes and failures and shows that
  // present models keep their places.
  plant(weights::tokenizer());
  plant(weights::wavlm());
  const fs::path program = root / "build" / "quillfen";
  struct Case {
    const char* name;
    bool on_path;
    std::string command;
  } cases[] = {{"not on PATH", false, program.string()}, {"on PATH", true, "quillfen"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier round may have put there. Removing a file that does not exist is no
    // error.
    fs::remove(bin / "quillfen");
    if (c.on_path) write(bin / "quillfen");
    Inputs in = inputs();
    // Set in both rounds, so the second shows that a `quillfen` on PATH wins over the program's
    // own path.
    in.program = program;
    auto list = checks("base", q8816, 0, repo, in);
    std::vector<Check> lines;
    for (const auto& l : list)
      if (l.label.starts_with("model ")) lines.push_back(l);
    auto missing = [&](const weights::Model& m) {
      return fmt::format("{}@{} is not downloaded (run `{} fetch`)", m.repo, m.revision, c.command);
    };
    EXPECT_EQ(lines, (std::vector<Check>{
                         {"model Qwen/Qwen3-ASR-1.7B-hf", Status::ok, ""},
                         {"model facebook/wav2vec2-lv-60-espeak-cv-ft", Status::fail, missing(weights::phonemes())},
                         {"model microsoft/wavlm-base-plus", Status::ok, ""},
                         {"model mlx-community/Qwen3-ASR-1.7B-bf16", Status::fail, missing(weights::base())},
                     }));
    EXPECT_EQ(find(list, "writer built")->hint,
              "built at the first start (about 2.46 GB); `" + c.command + " fetch` builds it ahead (in " + built.string() + ")");
    // The summary names the same command, with what is left to download (the tokenizer and WavLM
    // are there) and the disk it takes.
    auto [code, text] = report("base", q8816, 0, in);
    EXPECT_EQ(code, 1);
    // Less than the 5.73 GB for an empty cache, as the two planted models are left out. The sum
    // follows: 5.34 and 2.46 make 7.80.
    EXPECT_THAT(text, ::testing::EndsWith("\n`" + c.command + " fetch` downloads the missing model files (about 5.34 GB) "
                                          "and builds the writer (about 2.46 GB more): about 7.80 GB of disk.\n"));
  }
}

// A safetensors file that is there but does not read (zeros where a download was cut, say) is
// not ready; the hint names the blob to remove so that fetch downloads it again.
TEST_F(DoctorTest, AModelFileWhoseHeaderDoesNotReadIsNotReady) {
  plant_all();
  const fs::path link = *weights::snapshot(weights::base()) / "model.safetensors";
  // Follows the snapshot link to the file that holds the bytes. The hint must name this one, since
  // removing only the link would leave the damaged data in the cache.
  const fs::path blob = fs::canonical(link);
  struct Case {
    const char* name;
    // With zeros the 8-byte length reads as 0, so the header is empty text and not valid JSON.
    // Three bytes do not even hold the length.
    std::string bytes;
    std::string cause;  // the start of the reader's words
  } cases[] = {
      {"all zeros", std::string(4096, '\0'), "bad JSON"},
      {"too short", "abc", "file of 3 bytes is too short for a safetensors header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the blob behind the link, so the snapshot looks complete and only reading the header
    // shows the damage.
    write(blob, c.bytes);
    const auto list = checks("base", q8816, 0, repo, inputs());
    const Check* line = find(list, "model mlx-community/Qwen3-ASR-1.7B-bf16");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, Status::fail);
    EXPECT_THAT(line->hint, ::testing::StartsWith("model.safetensors is damaged (" + c.cause));
    EXPECT_THAT(line->hint, ::testing::EndsWith("); remove " + blob.string() + " and run `quillfen fetch`"));
  }
  // With a readable header back in place the line passes, so each call looks at the file afresh.
  write(blob, empty_safetensors);
  EXPECT_EQ(find(checks("base", q8816, 0, repo, inputs()), "model mlx-community")->status, Status::ok);
}

// The port checked is the one the engine is to serve on: the default's being taken does not
// count when another is given.
TEST_F(DoctorTest, OnlyTheGivenPortIsChecked) {
  std::vector<std::uint16_t> probed;
  Inputs in = inputs();
  // Calls port 8787 taken and others free, and notes each port it is asked about. `probed` is held
  // by reference and must outlive `in`.
  in.port_free = [&probed](std::uint16_t port) {
    probed.push_back(port);
    return port != 8787;
  };
  auto list = checks("base", q8816, 9000, repo, in);
  EXPECT_EQ(*find(list, "port"), (Check{"port 9000 free", Status::ok,
                                        "something listens on 9000 (an engine already running? `lsof -i :9000`); stop "
                                        "it or pass --port"}));
  // One probe, for 9000. A look at 8787 as well would add a second element.
  EXPECT_EQ(probed, std::vector<std::uint16_t>{9000});
  EXPECT_EQ(find(checks("base", q8816, 8787, repo, in), "port")->status, Status::fail);
}

TEST_F(DoctorTest, FolderAdapters) {
  // These configs hold only "{}", which is enough for a folder to count as an adapter. The one
  // under `home` is reached as `~/mine`, because SetUp points HOME there.
  write(root / "good" / "adapter_config.json", "{}");
  write(root / "home" / "mine" / "adapter_config.json", "{}");
  fs::create_directories(root / "empty");
  write(root / "rel" / "adapter_config.json", "{}");
  // Makes `root` the current folder, so that the plain name "rel" leads to root/rel.
  Cwd cwd(root.path());
  struct Case {
    std::string adapter;
    Status want;
  } cases[] = {
      {(root / "good").string(), Status::ok},
      {(root / "empty").string(), Status::fail},
      {(root / "missing").string(), Status::fail},
      {"rel", Status::ok},      // relative to the current folder
      {"~/mine", Status::ok},   // the home shorthand, as the engine reads the setting
      {"~/empty", Status::fail},
  };
  for (const auto& c : cases) {
    auto list = checks(c.adapter, q8816, 0, repo, inputs());
    // Asserted first, because the lines below use the found entry without a null check.
    ASSERT_EQ(count(list, "adapter"), 1u) << c.adapter;
    const Check* a = find(list, "adapter");
    // The label repeats the setting as it was given: "~/mine" is not expanded.
    EXPECT_EQ(a->label, "adapter " + c.adapter);
    EXPECT_EQ(a->status, c.want) << c.adapter;
    EXPECT_EQ(a->hint, "no adapter in that folder; see services/engine/config.toml");
    // The adapter line sits between the model lines and the writer line.
    EXPECT_EQ(list[(a - list.data()) + 1].label, "writer built");
  }
}

TEST_F(DoctorTest, UnparsableReferenceIsOneAdapterFailure) {
  plant_all();
  // Models are there and the probe would say "built", so the missing model lines and the writer's
  // warning below can come only from the reference.
  answer = true;
  // There is no slash between an owner and a repository name, so parsing fails.
  const std::string bad = "hf://no-owner@main";
  auto parsed = weights::parse(bad);
  ASSERT_FALSE(parsed);
  auto list = checks(bad, q8816, 0, repo, inputs());
  ASSERT_EQ(count(list, "adapter"), 1u);
  // The hint is the first message of the parser's error chain, taken over unchanged.
  EXPECT_EQ(*find(list, "adapter"), (Check{"adapter " + bad, Status::fail, parsed.error().chain().front()}));
  EXPECT_EQ(count(list, "model"), 0u);
  EXPECT_EQ(find(list, "writer built")->status, Status::warn);
  EXPECT_TRUE(asked.empty()) << "nothing resolves, so nothing is probed";
}

TEST_F(DoctorTest, PortProbeLeavesNothingBound) {
  Occupied taken;
  EXPECT_FALSE(port_free(taken.port()));
  EXPECT_TRUE(port_free(0));

  std::uint16_t freed;
  {
    // Holds a port just long enough to learn its number. The end of the block closes it, so the
    // probes below ask about a port that was in use a moment ago.
    Occupied briefly;
    freed = briefly.port();
  }
  EXPECT_TRUE(port_free(freed));
  EXPECT_TRUE(port_free(freed)) << "the first probe must have let the port go";

  // An unset probe falls back to the real one.
  Inputs in = inputs();
  in.port_free = nullptr;
  // This port is really taken, so the failure proves that a real probe ran and that an unset one
  // does not count as free.
  auto list = checks("base", q8816, taken.port(), repo, in);
  EXPECT_EQ(find(list, "port")->status, Status::fail);
}

TEST(SetupScript, PackageList) {
  struct Case {
    const char* script;
    // No value means that no complete list was found. An empty vector means a list that is there
    // but names nothing, as in "packages=()".
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {setup_text, std::vector<std::string>{"g++", "cmake", "ninja-build"}},
      {"packages=(a b)\n", std::vector<std::string>{"a", "b"}},
      {"  packages=(\n# all\n  a # first\n\tb)\n", std::vector<std::string>{"a", "b"}},
      {"packages=()\n", std::vector<std::string>{}},
      {"other=(x)\n packages=(y", std::nullopt},  // never closes
      {"echo packages=(x)\n", std::nullopt},       // not at the start of a line
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(setup_packages(c.script), c.want) << c.script;

  // The checkout's own script names the build tools the README commands need.
  auto own = quillfen::testing::slurp(fs::path(QF_TEST_FIXTURES) / ".." / ".." / ".." / ".." / "scripts" / "setup");
  auto names = setup_packages(own);
  // Must hold before `names` is dereferenced in the loops below.
  ASSERT_TRUE(names.has_value());
  for (const char* p : {"cmake", "ninja-build", "g++", "libcurl4-openssl-dev", "ca-certificates"})
    EXPECT_NE(std::find(names->begin(), names->end(), p), names->end()) << p;
  // What only the tests need never counts against the engine.
  for (const char* p : {"chromium", "qemu-user", "libgtest-dev", "libgmock-dev", "libbenchmark-dev", "sox", "espeak-ng"})
    EXPECT_EQ(std::find(names->begin(), names->end(), p), names->end()) << p;
}

TEST(DpkgStatus, OnlyInstalledStatesCount) {
  // Each entry tests one rule. The indented "Package: fake" continues a description and names no
  // package. "held" counts because its state is installed, although its first word is "hold", and
  // its lines end in CR LF. "gone" and "broken" end in other states. "last" has neither a newline
  // nor a blank line after it, so the end of the text must close an entry too.
  const char* status =
      "Package: cmake\n"
      "Status: install ok installed\n"
      "Architecture: amd64\n"
      "Description: build tool\n"
      " Package: fake\n"
      "\n"
      "Package: gone\n"
      "Status: deinstall ok config-files\n"
      "\n"
      "Package: held\r\n"
      "Status: hold ok installed\r\n"
      "\r\n"
      "Package: broken\n"
      "Status: install reinstreq half-installed\n"
      "\n"
      "Package: last\n"
      "Status: install ok installed";
  EXPECT_EQ(installed_packages(status), (std::set<std::string, std::less<>>{"cmake", "held", "last"}));
  EXPECT_TRUE(installed_packages("").empty());
}

TEST(System, ReadsThisMachine) {
  bool probed = false;
  // The callback only notes that it ran, so the test can tell whether `system` kept the probe it
  // was given.
  Inputs in = Inputs::system([&](const fs::path&, const weights::Writer&) -> Result<bool> {
    probed = true;
    return true;
  });
  EXPECT_EQ(in.os, "Linux");
  EXPECT_FALSE(in.arch.empty());
  ASSERT_TRUE(in.memory.has_value());
  // A loose lower bound that would catch a size left in kilobytes: 32 GiB is 33,554,432 kB, well
  // below the 67,108,864 required here.
  EXPECT_GT(*in.memory, 64ull << 20);
  const char* path = std::getenv("PATH");
  // An unset PATH must stay apart from an empty one, since an empty PATH means the current folder.
  EXPECT_EQ(in.path, path ? std::optional<std::string>(path) : std::nullopt);
  EXPECT_EQ(in.built, weights::built());
  // Both functions must be set before they are called below, as calling an empty std::function
  // throws.
  ASSERT_TRUE(in.port_free && in.prepared);
  EXPECT_TRUE(in.port_free(0));
  (void)in.prepared("", weights::Writer{});
  EXPECT_TRUE(probed);
}

}  // namespace
}  // namespace quillfen::doctor
