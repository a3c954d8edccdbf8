// A user's first run against the public model repositories, over the in-process fake hub laid
// out exactly like them: the same owners, names and revisions (two of them hub pull requests),
// the same file names at the repositories' roots, and tiny models in the real tensor names and
// dtypes. The download takes the built-in table's rows, with the tiny files' sizes and digests
// in place of the published ones; from there on the program itself runs: `fetch` builds the
// writer, `doctor` reports ready, and the server runs the real engine, whose narration over the
// websocket returns passages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qf-mlx/writer.hpp"
#include "quillfen/base/digest.hpp"
#include "quillfen/engine/fetch.hpp"
#include "quillfen/engine/hub.hpp"
#include "quillfen/engine/weights.hpp"
#include "support/api_rig.hpp"
#include "support/fake_hub.hpp"
#include "support/process.hpp"
#include "support/scoped.hpp"
#include "support/speech_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/writer_fixture.hpp"
#include "tensor/ops.hpp"
#include "tensor/safetensors.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
namespace tensor = qf::tensor;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeHub;
using testing::TempDir;

using Repository = std::map<std::string, FakeHub::File>;

// The commits the two pull requests point at (the other two repositories are pinned at theirs).
const std::string phoneme_commit = "4f5d6e7c8b9a0f1e2d3c4b5a69788796a5b4c3d2";
const std::string wavlm_commit = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a291807";

std::string safetensors_bytes(const TempDir& dir, const std::map<std::string, tensor::Tensor>& tensors,
                              const std::map<std::string, std::string>& metadata = {}) {
  const fs::path file = dir / "scratch.safetensors";
  const auto saved = tensor::save_safetensors(file.string(), tensors, metadata);
  if (!saved) throw std::runtime_error(saved.error().message());
  return testing::slurp(file);
}

// The four repositories, file by file, at their roots.
std::map<std::string, Repository> repositories(const TempDir& dir) {
  const testing::SpeechFixture phonemes = testing::phoneme_fixture(), wavlm = testing::wavlm_spotter_fixture();
  nlohmann::json vocab = nlohmann::json::object();
  for (int i = 0; i < phonemes.vocab; ++i) vocab[i < 4 ? std::vector<std::string>{"<pad>", "<s>", "</s>", "<unk>"}[i]
                                                       : fmt::format("p{}", i)] = i;
  return {
      {"Qwen/Qwen3-ASR-1.7B-hf", {{"tokenizer.json", {testing::byte_tokenizer(), true}}}},
      {"mlx-community/Qwen3-ASR-1.7B-bf16",
       {{"config.json", {testing::writer_config(testing::talking_shape()).dump(1), false}},
        {"model.safetensors", {safetensors_bytes(dir, testing::talking_base(), testing::talking_metadata()), true}}}},
      {"facebook/wav2vec2-lv-60-espeak-cv-ft",
       {{"config.json", {testing::speech_config(phonemes), false}},
        {"vocab.json", {vocab.dump(), false}},
        {"model.safetensors", {safetensors_bytes(dir, testing::speech_tensors(phonemes), {{"format", "pt"}}), true}}}},
      {"microsoft/wavlm-base-plus",
       {{"config.json", {testing::speech_config(wavlm), false}},
        {"model.safetensors", {safetensors_bytes(dir, testing::speech_tensors(wavlm), {{"format", "pt"}}), true}}}},
  };
}

// The built-in table with the tiny files' sizes and digests where it has sizes and digests.
std::vector<weights::Model> tiny_table(const std::map<std::string, Repository>& repos) {
  std::vector<weights::Model> table = weights::models("base", weights::Quant{}).value();
  for (auto& m : table) {
    EXPECT_EQ(repos.at(m.repo).size(), m.files.size()) << m.repo;
    for (size_t i = 0; i < m.files.size(); ++i) {
      const std::string& bytes = repos.at(m.repo).at(m.files[i]).bytes;
      if (m.sizes[i] != 0) m.sizes[i] = bytes.size();
      if (m.sha256[i]) m.sha256[i] = digest::sha256(bytes);
    }
  }
  return table;
}

// The running program, for the API helpers.
class Running : public testing::Api {
 public:
  Running(std::uint16_t port, fs::path data) : port_(port), data_(std::move(data)) {}
  std::uint16_t port() const override { return port_; }
  const fs::path& data() const override { return data_; }

 private:
  std::uint16_t port_;
  fs::path data_;
};

class FirstRun : public ::testing::Test {
 protected:
  TempDir root;
  testing::Env env;
  FakeHub hub;

  void SetUp() override {
    env.set("HF_HUB_CACHE", (root / "hub").string());
    env.set("HF_HOME", std::nullopt);
    env.set("HF_TOKEN", "");
    env.set("QUILLFEN_BUILT", (root / "built").string());
  }

  testing::Launch program(std::vector<std::string> args) const {
    return {.args = std::move(args),
            .env = {{"QUILLFEN_CONFIG", ""},
                    {"QUILLFEN_ADAPTER", std::nullopt},
                    {"QUILLFEN_QUANT", std::nullopt},
                    {"QUILLFEN_WEIGHTS_SOURCE", hub.endpoint()},
                    {"HOME", (root / "home").string()}}};
  }
};

TEST_F(FirstRun, FetchDoctorAndANarrationOnTheRealEngine) {
  const auto repos = repositories(root);
  hub.add("Qwen/Qwen3-ASR-1.7B-hf", weights::tokenizer().revision, repos.at("Qwen/Qwen3-ASR-1.7B-hf"), {});
  hub.add("mlx-community/Qwen3-ASR-1.7B-bf16", weights::base().revision, repos.at("mlx-community/Qwen3-ASR-1.7B-bf16"),
          {});
  hub.add("facebook/wav2vec2-lv-60-espeak-cv-ft", phoneme_commit, repos.at("facebook/wav2vec2-lv-60-espeak-cv-ft"),
          {"refs/pr/2"});
  hub.add("microsoft/wavlm-base-plus", wavlm_commit, repos.at("microsoft/wavlm-base-plus"), {"refs/pr/1"});

  // The download, with the progress a terminal-less fetch prints.
  std::ostringstream shown;
  {
    fetch::Printer printer(shown, fetch::Display::lines);
    const auto got = weights::fetch_models(
        hub.endpoint(), tiny_table(repos), "base", [&printer](std::uint64_t d, std::uint64_t t) { printer(d, t); },
        &printer);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(printer.finish());
  }
  EXPECT_THAT(shown.str(), HasSubstr("model.safetensors (facebook/wav2vec2-lv-60-espeak-cv-ft): "));
  EXPECT_THAT(shown.str(), HasSubstr("Downloaded 8 files, "));

  // Every file asked for once at the hub, at its repository's pinned revision.
  std::set<std::string> asked;
  for (const auto& r : hub.requests())
    if (!r.cdn) asked.insert(r.target);
  const std::string tok = "/Qwen/Qwen3-ASR-1.7B-hf/resolve/" + weights::tokenizer().revision + "/";
  const std::string base = "/mlx-community/Qwen3-ASR-1.7B-bf16/resolve/" + weights::base().revision + "/";
  const std::string phon = "/facebook/wav2vec2-lv-60-espeak-cv-ft/resolve/refs%2Fpr%2F2/";
  const std::string wavlm = "/microsoft/wavlm-base-plus/resolve/refs%2Fpr%2F1/";
  EXPECT_EQ(asked, (std::set<std::string>{tok + "tokenizer.json", base + "config.json", base + "model.safetensors",
                                          phon + "config.json", phon + "vocab.json", phon + "model.safetensors",
                                          wavlm + "config.json", wavlm + "model.safetensors"}));
  // The pull requests are kept under refs/ as the hub's own tools keep them; commits need none.
  const fs::path cache = weights::hub();
  EXPECT_EQ(testing::slurp(hub::repo_folder(cache, weights::phonemes().repo) / "refs" / "refs" / "pr" / "2"),
            phoneme_commit);
  EXPECT_EQ(testing::slurp(hub::repo_folder(cache, weights::wavlm().repo) / "refs" / "refs" / "pr" / "1"), wavlm_commit);
  EXPECT_FALSE(fs::exists(hub::repo_folder(cache, weights::base().repo) / "refs"));
  EXPECT_TRUE(weights::missing(weights::models("base", weights::Quant{}).value()).empty());

  // The fetch command finds everything and builds the writer once; a second run says in one
  // line that nothing is left to do.
  hub.clear_requests();
  const auto fetched = testing::run(program({"fetch"}), 120s);
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_THAT(fetched.err, HasSubstr("Everything is already downloaded.\nBuilding the writer at 8/8/16 in "));
  EXPECT_THAT(fetched.err, HasSubstr("Built the writer in "));
  const auto again = testing::run(program({"fetch"}), 60s);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("Everything is already downloaded and the writer is built"));
  EXPECT_THAT(again.err, Not(HasSubstr("Building")));
  EXPECT_TRUE(hub.requests().empty());

  // The doctor finds each model once and the writer built.
  const auto doctor = testing::run(program({"doctor", "--port", "0"}), 60s);
  EXPECT_EQ(doctor.code, 0) << doctor.out;
  for (const char* line : {"ok    model Qwen/Qwen3-ASR-1.7B-hf\n", "ok    model facebook/wav2vec2-lv-60-espeak-cv-ft\n",
                           "ok    model microsoft/wavlm-base-plus\n", "ok    model mlx-community/Qwen3-ASR-1.7B-bf16\n",
                           "ok    writer built\n"})
    EXPECT_THAT(doctor.out, HasSubstr(line));

  // The server on the real engine: a narration of spoken audio returns passages.
  testing::Process served(program({"--port", "0", "--data", (root / "data").string()}));
  const auto serving = served.wait_for_line("serving addr=", 60s);
  ASSERT_TRUE(serving) << served.err();
  const Running api(testing::serving_port(*serving), root / "data");
  // The engine loads and warms up; a failure shows in the status.
  nlohmann::json status;
  testing::eventually(
      [&] {
        status = api.json("GET", "/api/status");
        return status["ready"] == true || (status["setup"].is_object() && !status["setup"]["error"].is_null());
      },
      300s);
  ASSERT_EQ(status["ready"], true) << status.dump() << served.err();
  EXPECT_EQ(status["mock"], false) << status.dump();
  EXPECT_EQ(status["model"], "Qwen/Qwen3-ASR-1.7B-hf") << status.dump();
  const std::string page = api.page("First run");
  testing::WsClient ws(api.port(), "/api/stream?page=" + page, std::nullopt);
  ASSERT_TRUE(ws.handshake().upgraded) << ws.handshake().status;
  auto ready = ws.read(30s);
  ASSERT_EQ(ready.kind, testing::WsClient::Message::Kind::text) << served.err();
  ASSERT_EQ(nlohmann::json::parse(ready.data)["type"], "ready") << ready.data;
  const std::string pcm = testing::slurp(fs::path(QF_TEST_FIXTURES) / "session" / "normal.wav").substr(44);
  for (size_t at = 0; at < pcm.size(); at += 6400) ws.send_binary(std::string_view(pcm).substr(at, 6400));
  ws.send_text(R"({"type":"stop"})");
  std::vector<std::string> passages;
  for (auto m = ws.read(300s); m.kind == testing::WsClient::Message::Kind::text; m = ws.read(300s)) {
    const auto message = nlohmann::json::parse(m.data);
    if (message["type"] == "passage") passages.push_back(message["passage"]["text"]);
    if (message["type"] == "closed") break;
  }
  ASSERT_FALSE(passages.empty()) << served.err();
  for (const auto& text : passages) EXPECT_FALSE(text.empty());
  served.signal(SIGTERM);
  EXPECT_EQ(served.wait(30s), std::optional<int>(0)) << served.err();
}

}  // namespace
}  // namespace quillfen
