// The real engine's models at full size with random weights, laid out in a Hugging Face hub
// cache as a download leaves them for the default setting, with the writer already built as the
// first start leaves it: the real Qwen3 tokenizer (with the four speech tokens the writer's copy
// carries), wav2vec2-large phonemes, WavLM base+, the bf16 base checkpoint and the writer built
// from it at 8/8/16 (both from tools/writer_fullsize.py). Shared by the benchmarks that run the
// real engine; each program includes it once.
//
//   QF_WRITER_FILE  a writer file made by tools/writer_fullsize.py --writer to use (hard-linked
//                   or copied) instead of making one
//   QF_BASE_FILE    the same for the base checkpoint (tools/writer_fullsize.py --base)
//   XDG_CACHE_HOME  where tools/fetch-tokenizer cached the tokenizer (default ~/.cache)
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillfen/base/files.hpp"
#include "quillfen/base/json.hpp"
#include "quillfen/engine/hub.hpp"
#include "quillfen/engine/real.hpp"
#include "quillfen/engine/weights.hpp"
#include "quillfen/engine/writer.hpp"
#include "quillfen/names/spotter.hpp"
// The random-weight speech folders of the tests, built into the program.
#include "tests/support/speech_fixture.cpp"

extern char** environ;

namespace quillfen::bench {

namespace fs = std::filesystem;

inline constexpr const char* snapshot_commit = "5a1c0d9e8f7b6a5c4d3e2f1a0b9c8d7e6f5a4b3c";
inline constexpr size_t rate = 16'000;

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A field of /proc/self/status in MiB (VmRSS:, VmHWM:).
inline double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stod(line.substr(std::string_view(field).size())) / 1024.0;
  return 0;
}

// A temporary folder, removed however the run ends.
struct TempRoot {
  fs::path path;
  explicit TempRoot(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = (fs::path(tmp && *tmp ? tmp : "/tmp") / (std::string(prefix) + ".XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
};

[[noreturn]] inline void die(std::string_view what, const Error& e) {
  throw std::runtime_error(fmt::format("{}: {}", what, e.message()));
}

template <class T>
T need(std::string_view what, Result<T> r) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

inline void need(std::string_view what, Status s) {
  if (!s) die(what, s.error());
}

// The model's snapshot folder: its commit, or the one refs/<revision> names (a pull request).
inline fs::path snapshot_of(const weights::Model& m) {
  const fs::path dir = hub::repo_folder(weights::hub(), m.repo);
  std::string commit = m.revision;
  if (!hub::is_commit(commit)) {
    commit = snapshot_commit;
    const fs::path ref = dir / "refs" / m.revision;
    fs::create_directories(ref.parent_path());
    need("refs", files::write_atomic(ref, commit));
  }
  const fs::path snap = dir / "snapshots" / commit;
  fs::create_directories(snap);
  return snap;
}

inline fs::path model_folder(const weights::Model& m) {
  fs::path f = snapshot_of(m);
  if (!m.folder.empty()) f /= m.folder;
  fs::create_directories(f);
  return f;
}

// The fetched Qwen3 tokenizer with the speech tokens of the writer's copy appended.
inline void put_tokenizer(const fs::path& out) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : "") / ".cache";
  const fs::path src = base / "quillfen" / "tokenizer-qwen3-3.7.2" / "tokenizer.json";
  const std::string text =
      need("reading the Qwen3 tokenizer (run services/engine/tools/fetch-tokenizer)", files::read(src));
  nlohmann::json doc = nlohmann::json::parse(text);
  const struct {
    int id;
    const char* content;
    bool special;
  } speech[] = {{151669, "<|audio_start|>", true},
                {151670, "<|audio_end|>", true},
                {151671, "<|audio_pad|>", true},
                {151672, "<asr_text>", false}};
  for (const auto& t : speech) {
    bool present = false;
    for (const auto& a : doc["added_tokens"]) present |= a["content"] == t.content;
    if (present) continue;
    doc["added_tokens"].push_back({{"id", t.id},
                                   {"content", t.content},
                                   {"single_word", false},
                                   {"lstrip", false},
                                   {"rstrip", false},
                                   {"normalized", false},
                                   {"special", t.special}});
  }
  need("writing the tokenizer", files::write_atomic(out, need("tokenizer json", json::compact(doc))));
}

// Runs tools/writer_fullsize.py to make the writer file ("--writer") or the base checkpoint
// ("--base").
inline void make_fullsize(const char* what, const fs::path& out) {
  const std::string tool = (fs::path(QF_ENGINE_DIR) / "tools" / "writer_fullsize.py").string();
  const std::string path = out.string();
  std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(tool.c_str()),
                          const_cast<char*>(what), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0)
    throw std::runtime_error(fmt::format("starting {}: {}", tool, std::strerror(rc)));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(fmt::format("{} failed (wait status {})", tool, status));
}

// The file the variable names (hard-linked or copied), else one made by the tool.
inline void put_fullsize(const char* variable, const char* what, const fs::path& out) {
  fs::create_directories(out.parent_path());
  if (const char* given = std::getenv(variable); given && *given) {
    std::error_code ec;
    fs::create_hard_link(given, out, ec);
    if (ec) fs::copy_file(given, out);
    fmt::print("  {} from {}={}\n", out.filename().string(), variable, given);
    return;
  }
  make_fullsize(what, out);
}

// The sizes of the full-size base checkpoint, as its config.json gives them (a build checks them).
inline constexpr std::string_view base_config = R"({"model_type": "qwen3_asr", "thinker_config": {
  "audio_config": {"encoder_layers": 24, "d_model": 1024, "encoder_attention_heads": 16, "encoder_ffn_dim": 4096,
                   "output_dim": 2048, "downsample_hidden_size": 480},
  "text_config": {"num_hidden_layers": 28, "hidden_size": 2048, "num_attention_heads": 16, "num_key_value_heads": 8,
                  "head_dim": 128, "intermediate_size": 6144, "vocab_size": 151936}}})";

// Points HF_HUB_CACHE, HF_TOKEN (empty) and QUILLFEN_BUILT into `root`, then lays out every
// model the default setting needs there, as a download leaves them, and the writer as the first
// start builds it. Prints a line per model.
inline void lay_out(const fs::path& root) {
  ::setenv("HF_HUB_CACHE", (root / "hub").c_str(), 1);
  ::setenv("HF_TOKEN", "", 1);
  ::setenv("QUILLFEN_BUILT", (root / "built").c_str(), 1);
  fmt::print("laying out the hub cache in {}:\n", root.string());
  const auto t_layout = std::chrono::steady_clock::now();
  const auto needed = need("model table", weights::models("base", weights::Quant{}));
  for (const auto& m : needed) {
    const auto t0 = std::chrono::steady_clock::now();
    if (m == weights::tokenizer()) {
      put_tokenizer(model_folder(m) / "tokenizer.json");
    } else if (m == weights::phonemes()) {
      const fs::path f = model_folder(m);
      testing::write_speech_folder(f, testing::phoneme_large_fixture());
      // The engine reads the 392 phoneme rows from the model, not this file; it is there
      // because a download has it.
      need("vocab", files::write_atomic(f / "vocab.json", "{\"<pad>\": 0}"));
    } else if (m == weights::wavlm()) {
      testing::write_speech_folder(model_folder(m), testing::wavlm_base_plus_fixture());
    } else if (m == weights::base()) {
      const fs::path f = model_folder(m);
      need("config", files::write_atomic(f / "config.json", base_config));
      put_fullsize("QF_BASE_FILE", "--base", f / "model.safetensors");
    } else {
      throw std::runtime_error("the default setting needs a model this program does not make: " + m.repo);
    }
    uintmax_t bytes = 0;
    const fs::path snap = *weights::snapshot(m);
    for (const auto& f : m.files) {
      std::error_code ec;
      bytes += fs::file_size(snap / f, ec);
    }
    fmt::print("  {}{}{}: {:.1f} MB in {:.1f} s\n", m.repo, m.folder.empty() ? "" : "/", m.folder, bytes / 1e6,
               seconds_since(t0));
  }
  if (auto left = weights::missing(needed); !left.empty())
    throw std::runtime_error("the laid-out cache still misses " + left.front().repo);
  const auto t0 = std::chrono::steady_clock::now();
  const fs::path writer =
      need("writer path", writer::built_path(weights::built(), std::nullopt, weights::base().revision, weights::Quant{}));
  put_fullsize("QF_WRITER_FILE", "--writer", writer);
  fmt::print("  built writer {}: {:.1f} MB in {:.1f} s\n", writer.filename().string(), fs::file_size(writer) / 1e6,
             seconds_since(t0));
  fmt::print("  laid out in {:.1f} s\n", seconds_since(t_layout));
}

// The production native writer with every generation held to what `cap` gives for its audio
// (samples at 16 kHz) and kind (bare: what the base model hears on a recording). Random weights
// never give the end token, so without a cap each run would go on to the engine's own limit.
// It counts the ids its generations wrote and, of them, those accepted from hints.
class CappedWriter final : public writer::Native {
 public:
  using Cap = std::function<size_t(size_t samples, bool bare)>;
  struct Tally {
    uint64_t generated = 0;
    uint64_t accepted = 0;
  };
  explicit CappedWriter(Cap cap) : cap_(std::move(cap)), counts_(std::make_shared<Counts>()) {}

  Result<std::unique_ptr<writer::Model>> load(const fs::path& path) const override {
    auto model = writer::native().load(path);
    if (!model) return std::unexpected(model.error());
    return std::unique_ptr<writer::Model>(std::make_unique<Model>(std::move(*model), cap_, counts_));
  }
  size_t audio_tokens(size_t samples) const override { return writer::native().audio_tokens(samples); }

  // Over every generation of every model it loaded so far.
  Tally tally() const { return {counts_->generated.load(), counts_->accepted.load()}; }

 private:
  struct Counts {
    std::atomic<uint64_t> generated{0};
    std::atomic<uint64_t> accepted{0};
  };

  class Model final : public writer::Model {
   public:
    Model(std::unique_ptr<writer::Model> inner, Cap cap, std::shared_ptr<Counts> counts)
        : inner_(std::move(inner)), cap_(std::move(cap)), counts_(std::move(counts)) {}
    Result<std::optional<qf_mlx::Generated>> generate(std::span<const float> audio, std::span<const int32_t> prompt,
                                                      int32_t placeholder, bool bare, size_t token_limit,
                                                      const writer::StopTest* stop,
                                                      std::span<const int32_t> hints) override {
      auto run = inner_->generate(audio, prompt, placeholder, bare, std::min(token_limit, cap_(audio.size(), bare)),
                                  stop, hints);
      if (run && *run) {
        counts_->generated += static_cast<uint64_t>(std::max((*run)->split.generated_tokens, 0));
        counts_->accepted += static_cast<uint64_t>(std::max((*run)->accepted_tokens, 0));
      }
      return run;
    }
    std::uint64_t mode() const override { return inner_->mode(); }

   private:
    std::unique_ptr<writer::Model> inner_;
    Cap cap_;
    std::shared_ptr<Counts> counts_;
  };

  Cap cap_;
  std::shared_ptr<Counts> counts_;
};

// The production binding of the real engine's native parts, with `writer` for the writer.
inline std::unique_ptr<real::Native> native_with(const writer::Native& writer) {
  return real::front_ends(real::Parts{
      .writer = &writer,
      .builder = &writer::builder(),
      .encoders = spotter::speech_encoders(),
      .set_cache_limit = [](size_t bytes) { return qf_mlx::memory::set_cache_limit(bytes); },
      .clear_cache = [] { qf_mlx::memory::clear_cache(); },
  });
}

// n samples of a voiced-sounding test signal: a gliding pitch with harmonics under syllable-rate
// swells, and a little noise.
inline std::vector<float> test_audio(size_t n, uint64_t seed) {
  constexpr double pi = 3.141592653589793;
  const std::vector<float> noise = testing::speech_audio(seed, n);
  std::vector<float> out(n);
  double phase = 0;
  for (size_t j = 0; j < n; ++j) {
    const double t = static_cast<double>(j) / rate;
    const double f0 = 120.0 + 30.0 * std::sin(2.0 * pi * 0.7 * t + static_cast<double>(seed));
    phase += 2.0 * pi * f0 / rate;
    const double swell = 0.5 + 0.5 * std::sin(2.0 * pi * 4.0 * t);
    const double voice = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase);
    out[j] = static_cast<float>(0.2 * swell * voice + 0.02 * noise[j]);
  }
  return out;
}

// Names for the lexicon of a benchmark run.
inline constexpr const char* bench_names[] = {"Aurelio Brandt", "Kestrel Vane", "Ottoline", "Marisol Quade",
                                              "Teodor Halvik"};

}  // namespace quillfen::bench
