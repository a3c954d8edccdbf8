// The real engine end to end: `real::RealEngine` over the production native models, loaded from
// a Hugging Face hub cache laid out in a temporary folder exactly as a download leaves it for the
// default setting, with the writer already built as the first start leaves it. The models are
// full size with random weights: the real Qwen3 tokenizer (with the four speech tokens the
// writer's copy carries), wav2vec2-large phonemes, WavLM base+, the bf16 base checkpoint and the
// writer built from it at 8/8/16 (both from tools/writer_fullsize.py). Their text is
// meaningless; every step of the path is the one the program runs.
//
// Random weights never give the end token, so generations are held to realistic lengths: 30
// tokens for a transcription of 8 s of speech (the engine's own cap for 8 s is 108) and 6 for
// what the base model hears on a name's recording (an enrolment; its cap for 1.5 s is 30), so
// that the named transcription's prompt carries names of a realistic length. The writer's
// native part is the production one with these limits.
//
// Prints each load step as it is reported and the resident memory after the load, then times
// the enrolment of a few names and, on one 8 s window, a shortlist of those names followed by
// the transcription with them (30 tokens), with the window's real-time factor, at 8 and at 2
// threads. Any failing step prints its error and ends the program with status 1.
//
// Usage: real_bench
//   QF_WRITER_FILE  a writer file made by tools/writer_fullsize.py --writer to use (hard-linked
//                   or copied) instead of making one
//   QF_BASE_FILE    the same for the base checkpoint (tools/writer_fullsize.py --base)
//   XDG_CACHE_HOME  where tools/fetch-tokenizer cached the tokenizer (default ~/.cache)
// Everything made lives under a temporary folder that is removed at the end.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "quillfen/base/unicode.hpp"
#include "quillfen/engine/hub.hpp"
#include "quillfen/engine/real.hpp"
#include "quillfen/engine/weights.hpp"
#include "quillfen/engine/writer.hpp"
#include "quillfen/names/spotter.hpp"
#include "quillfen/store/audio.hpp"
#include "tensor/parallel.hpp"
// The random-weight speech folders of the tests, built into this program.
#include "tests/support/speech_fixture.cpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace real = quillfen::real;
namespace weights = quillfen::weights;
namespace engine = quillfen::engine;
using Clock = std::chrono::steady_clock;
using quillfen::Status;

constexpr const char* snapshot_commit = "5a1c0d9e8f7b6a5c4d3e2f1a0b9c8d7e6f5a4b3c";
constexpr size_t rate = 16'000;
constexpr size_t window = 8 * rate;
constexpr size_t generated_tokens = 30;
constexpr size_t heard_tokens = 6;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Resident memory now and at its peak, MiB.
double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stod(line.substr(std::string_view(field).size())) / 1024.0;
  return 0;
}

void memory_line(const char* when) {
  fmt::print("  memory {}: resident {:.0f} MiB, peak {:.0f} MiB\n", when, status_mib("VmRSS:"), status_mib("VmHWM:"));
}

// The temporary root, removed however the run ends.
struct TempRoot {
  fs::path path;
  TempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = (fs::path(tmp && *tmp ? tmp : "/tmp") / "real_bench.XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

[[noreturn]] void die(std::string_view what, const quillfen::Error& e) {
  throw std::runtime_error(fmt::format("{}: {}", what, e.message()));
}

template <class T>
T need(std::string_view what, quillfen::Result<T> r) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

void need(std::string_view what, Status s) {
  if (!s) die(what, s.error());
}

// The model's snapshot folder: its commit, or the one refs/<revision> names (a pull request).
fs::path snapshot_of(const weights::Model& m) {
  const fs::path dir = quillfen::hub::repo_folder(weights::hub(), m.repo);
  std::string commit = m.revision;
  if (!quillfen::hub::is_commit(commit)) {
    commit = snapshot_commit;
    const fs::path ref = dir / "refs" / m.revision;
    fs::create_directories(ref.parent_path());
    need("refs", quillfen::files::write_atomic(ref, commit));
  }
  const fs::path snap = dir / "snapshots" / commit;
  fs::create_directories(snap);
  return snap;
}

fs::path model_folder(const weights::Model& m) {
  fs::path f = snapshot_of(m);
  if (!m.folder.empty()) f /= m.folder;
  fs::create_directories(f);
  return f;
}

// The fetched Qwen3 tokenizer with the speech tokens of the writer's copy appended.
void put_tokenizer(const fs::path& out) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : "") / ".cache";
  const fs::path src = base / "quillfen" / "tokenizer-qwen3-3.7.2" / "tokenizer.json";
  const std::string text = need("reading the Qwen3 tokenizer (run services/engine/tools/fetch-tokenizer)",
                                quillfen::files::read(src));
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
  need("writing the tokenizer", quillfen::files::write_atomic(out, need("tokenizer json", quillfen::json::compact(doc))));
}

// Runs tools/writer_fullsize.py to make the writer file ("--writer") or the base checkpoint
// ("--base").
void make_fullsize(const char* what, const fs::path& out) {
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
void put_fullsize(const char* variable, const char* what, const fs::path& out) {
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
constexpr std::string_view base_config = R"({"model_type": "qwen3_asr", "thinker_config": {
  "audio_config": {"encoder_layers": 24, "d_model": 1024, "encoder_attention_heads": 16, "encoder_ffn_dim": 4096,
                   "output_dim": 2048, "downsample_hidden_size": 480},
  "text_config": {"num_hidden_layers": 28, "hidden_size": 2048, "num_attention_heads": 16, "num_key_value_heads": 8,
                  "head_dim": 128, "intermediate_size": 6144, "vocab_size": 151936}}})";

// Lays out every model the default setting needs, as a download leaves them, and the writer as
// the first start builds it.
void lay_out() {
  const auto needed = need("model table", weights::models("base", weights::Quant{}));
  for (const auto& m : needed) {
    const auto t0 = Clock::now();
    if (m == weights::tokenizer()) {
      put_tokenizer(model_folder(m) / "tokenizer.json");
    } else if (m == weights::phonemes()) {
      const fs::path f = model_folder(m);
      quillfen::testing::write_speech_folder(f, quillfen::testing::phoneme_large_fixture());
      // The engine reads the 392 phoneme rows from the model, not this file; it is there
      // because a download has it.
      need("vocab", quillfen::files::write_atomic(f / "vocab.json", "{\"<pad>\": 0}"));
    } else if (m == weights::wavlm()) {
      quillfen::testing::write_speech_folder(model_folder(m), quillfen::testing::wavlm_base_plus_fixture());
    } else if (m == weights::base()) {
      const fs::path f = model_folder(m);
      need("config", quillfen::files::write_atomic(f / "config.json", base_config));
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
  const auto t0 = Clock::now();
  const fs::path writer = need("writer path", quillfen::writer::built_path(weights::built(), std::nullopt,
                                                                           weights::base().revision, weights::Quant{}));
  put_fullsize("QF_WRITER_FILE", "--writer", writer);
  fmt::print("  built writer {}: {:.1f} MB in {:.1f} s\n", writer.filename().string(), fs::file_size(writer) / 1e6,
             seconds_since(t0));
}

// The production native writer with generations held to `generated_tokens`, and bare ones (what
// the base model hears on a recording) to `heard_tokens`.
class HeldWriter final : public quillfen::writer::Native {
  class Model final : public quillfen::writer::Model {
   public:
    explicit Model(std::unique_ptr<quillfen::writer::Model> inner) : inner_(std::move(inner)) {}
    quillfen::Result<std::optional<qf_mlx::Generated>> generate(std::span<const float> audio,
                                                                std::span<const int32_t> prompt, int32_t placeholder,
                                                                bool bare, size_t token_limit,
                                                                const quillfen::writer::StopTest* stop) override {
      return inner_->generate(audio, prompt, placeholder, bare,
                              std::min(token_limit, bare ? heard_tokens : generated_tokens), stop);
    }

   private:
    std::unique_ptr<quillfen::writer::Model> inner_;
  };

 public:
  quillfen::Result<std::unique_ptr<quillfen::writer::Model>> load(const fs::path& path) const override {
    auto model = quillfen::writer::native().load(path);
    if (!model) return std::unexpected(model.error());
    return std::unique_ptr<quillfen::writer::Model>(std::make_unique<Model>(std::move(*model)));
  }
  size_t audio_tokens(size_t samples) const override { return quillfen::writer::native().audio_tokens(samples); }
};

// n samples of a voiced-sounding test signal: a gliding pitch with harmonics under syllable-rate
// swells, and a little noise.
std::vector<float> test_audio(size_t n, uint64_t seed) {
  constexpr double pi = 3.141592653589793;
  const std::vector<float> noise = quillfen::testing::speech_audio(seed, n);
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

// The first 40 characters of a text, control characters shown as spaces.
std::string shown(std::string_view text) {
  std::u32string chars = quillfen::unicode::decode(text);
  const bool cut = chars.size() > 40;
  if (cut) chars.resize(40);
  for (char32_t& c : chars)
    if (c < 0x20 || c == 0x7f) c = U' ';
  return fmt::format("\"{}{}\"", quillfen::unicode::encode(chars), cut ? "..." : "");
}

int run() {
  TempRoot root;
  ::setenv("HF_HUB_CACHE", (root.path / "hub").c_str(), 1);
  ::setenv("HF_TOKEN", "", 1);
  ::setenv("QUILLFEN_BUILT", (root.path / "built").c_str(), 1);
  fmt::print("real engine end to end, temporary folder {}\n", root.path.string());

  fmt::print("laying out the hub cache:\n");
  const auto t_layout = Clock::now();
  lay_out();
  fmt::print("  laid out in {:.1f} s\n", seconds_since(t_layout));

  real::Settings settings;
  settings.adapter = "base";
  const HeldWriter held_writer;
  const std::unique_ptr<real::Native> native = real::front_ends(real::Parts{
      .writer = &held_writer,
      .builder = &quillfen::writer::builder(),
      .encoders = quillfen::spotter::speech_encoders(),
      .set_cache_limit = [](size_t bytes) { return qf_mlx::memory::set_cache_limit(bytes); },
      .clear_cache = [] { qf_mlx::memory::clear_cache(); },
  });
  real::RealEngine engine(settings, root.path / "data" / "cache", weights::built(), *native);

  qf::tensor::set_threads(8);
  fmt::print("load ({} threads):\n", qf::tensor::threads());
  const auto t_load = Clock::now();
  auto progress = std::make_shared<const std::function<void(const engine::Setup&)>>([&](const engine::Setup& s) {
    fmt::print("  [{:6.1f} s] {} {}/{}\n", seconds_since(t_load), s.step, s.done, s.total);
    std::fflush(stdout);
  });
  need("load", engine.load(progress));
  const double load_s = seconds_since(t_load);
  fmt::print("  load with warm-up: {:.2f} s, device {}\n", load_s, engine.device());
  memory_line("after load");
  const double loaded_mib = status_mib("VmRSS:");

  // A few lexicon names, each with one recording on disk, enrolled as the program does.
  const char* names[] = {"Aurelio Brandt", "Kestrel Vane", "Ottoline", "Marisol Quade", "Teodor Halvik"};
  std::vector<engine::Term> terms;
  fmt::print("enrol ({} threads):\n", qf::tensor::threads());
  for (size_t i = 0; i < std::size(names); ++i) {
    const std::string id = fmt::format("e{}", i + 1);
    const fs::path wav = root.path / "data" / "lexicon" / id / "0.wav";
    fs::create_directories(wav.parent_path());
    const std::vector<float> clip = test_audio(rate * 3 / 2, 10 + i);
    need("writing a recording", quillfen::audio::write_wav(wav, clip));
    const std::string key = id + "_0";
    const auto t0 = Clock::now();
    const std::string heard = need("enrol", engine.enroll(key, clip));
    fmt::print("  {} (1.5 s): {:.2f} s, heard {}\n", names[i], seconds_since(t0), shown(heard));
    terms.push_back({id, names[i], {{key, wav, heard}}});
  }

  const std::vector<float> audio = test_audio(window, 1);
  const double audio_s = static_cast<double>(window) / rate;
  fmt::print("one {:.0f} s window (shortlist, then the transcription with the names, {} tokens):\n", audio_s,
             generated_tokens);
  for (int threads : {8, 2}) {
    qf::tensor::set_threads(threads);
    auto t0 = Clock::now();
    const auto hits = need("shortlist", engine.shortlist(terms, audio, "", 10));
    const double shortlist_s = seconds_since(t0);
    t0 = Clock::now();
    const auto named = need("transcribe with names", engine.transcribe(audio, terms));
    const double named_s = seconds_since(t0);
    fmt::print("  {} threads:\n", qf::tensor::threads());
    fmt::print("    shortlist of {} names: {:.3f} s (RTF {:.3f}), {} hits, best {}\n", terms.size(), shortlist_s,
               shortlist_s / audio_s, hits.size(), hits.empty() ? "-" : hits.front().term.written);
    fmt::print("    transcribe with {} names: {:.3f} s (RTF {:.3f}), {} tokens {}\n", terms.size(), named_s,
               named_s / audio_s, named.tokens.size(), shown(named.text));
    fmt::print("    window at {} threads: {:.3f} s, RTF {:.3f}; resident after load {:.0f} MiB\n", threads,
               shortlist_s + named_s, (shortlist_s + named_s) / audio_s, loaded_mib);
    std::fflush(stdout);
  }
  memory_line("at the end");
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "real_bench: %s\n", e.what());
    return 1;
  }
}
