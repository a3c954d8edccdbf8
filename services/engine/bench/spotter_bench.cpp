// Shortlist ranking over 8 s of audio for 10, 100 and 1000 names of 3 one-second samples each,
// at 8 and 2 threads, with peak resident memory. The encoders are cheap fakes: their own cost is
// measured elsewhere, so the figures are the spotter's bank scoring (two matrix products, the
// alignment and DTW dynamic programming, the letter comparisons).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <malloc.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillfen/names/spotter.hpp"
#include "tensor/parallel.hpp"

namespace {

using namespace quillfen;
using spotter::Encoded;

constexpr size_t hop = 320;  // 50 frames a second
constexpr size_t sample_rate = 16000;

uint64_t mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A frame's identity: its first sample's level.
uint64_t frame_key(const float* x) {
  return mix(static_cast<uint64_t>(std::llround(static_cast<double>(x[0]) * 4096.0)));
}

// Phoneme log-probabilities: one class per frame from its level (blank when quiet), logit 8.
// WavLM: 768 pseudo-random values per frame seeded by its level.
class FakeEncoder : public spotter::Encoder {
 public:
  explicit FakeEncoder(int32_t kind) : kind_(kind) {}

  Result<Encoded> run(std::span<const float> audio) override {
    const size_t frames = audio.size() / hop;
    const bool phone = kind_ == spotter::phone_kind;
    const size_t width = phone ? spotter::phone_width : spotter::wavlm_width;
    Encoded out{std::vector<float>(frames * width), width};
    const float lse = static_cast<float>(std::log(std::exp(8.0) + double(width - 1)));
    for (size_t t = 0; t < frames; ++t) {
      const float* x = audio.data() + t * hop;
      float* row = out.values.data() + t * width;
      const uint64_t key = frame_key(x);
      if (phone) {
        std::fill(row, row + width, -lse);
        // Steady frames carry a class; varying ones (the quiet pad's noise) are blank.
        const size_t cls = x[0] != x[hop - 1] ? 0 : 1 + key % 80;
        row[cls] = 8.0f - lse;
      } else {
        uint64_t s = key;
        for (size_t d = 0; d < width; ++d) {
          s ^= s << 13;
          s ^= s >> 7;
          s ^= s << 17;
          row[d] = static_cast<float>(static_cast<int64_t>(s >> 40) - (1 << 23)) / float(1 << 23);
        }
      }
    }
    return out;
  }

 private:
  int32_t kind_;
};

// Speech-like stand-in audio: a level held for four frames at a time.
std::vector<float> clip(size_t frames, uint64_t seed) {
  std::vector<float> out(frames * hop);
  for (size_t run = 0; run * 4 < frames; ++run) {
    const uint64_t r = mix(seed * 1000003 + run);
    const float level = (0.2f + 0.8f * float(r % 1000) / 1000.0f) * ((r >> 20) % 2 ? 1.0f : -1.0f);
    for (size_t i = run * 4 * hop; i < std::min(frames, run * 4 + 4) * hop; ++i) out[i] = level;
  }
  return out;
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A scratch folder for the feature files, removed at the end.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string name = (std::filesystem::temp_directory_path() / "spotter-bench-XXXXXX").string();
    if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path = name;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path operator/(const std::string& leaf) const { return path / leaf; }
};

// One lexicon with its learned samples and a spotter whose bank is built.
struct Setup {
  ScratchDir tmp;
  std::optional<spotter::Spotter> spotter;
  std::vector<engine::Term> terms;
  std::vector<float> audio;
  std::string text;
  long resident_kb = 0;

  explicit Setup(size_t names) {
    auto loaded = spotter::Spotter::load(
        tmp / "phone", tmp / "wavlm", tmp / "cache",
        [](int32_t kind, const std::filesystem::path&,
           size_t) -> Result<std::unique_ptr<spotter::Encoder>> {
          return std::unique_ptr<spotter::Encoder>(std::make_unique<FakeEncoder>(kind));
        });
    if (!loaded) throw std::runtime_error(loaded.error().message());
    spotter.emplace(std::move(*loaded));
    for (size_t i = 0; i < names; ++i) {
      engine::Term term{fmt::format("e{}", i), fmt::format("Name{}x{}", i, i % 7), {}};
      for (size_t n = 1; n <= 3; ++n) {
        const std::string key = fmt::format("e{}_{}", i, n);
        if (!spotter->learn(key, clip(50, i * 3 + n))) throw std::runtime_error("learn failed");
        term.samples.push_back({key, tmp / (key + ".wav"), fmt::format("name {} {}", i, n)});
      }
      terms.push_back(std::move(term));
    }
    audio = clip(8 * sample_rate / hop, 99991);
    text = "so then we asked name twelve and name seven whether they had seen the report and "
           "they said not yet";
    if (!spotter->rank(terms, audio, text, 10)) throw std::runtime_error("rank failed");
    resident_kb = status_kb("VmRSS:");
  }
};

std::unique_ptr<Setup> current;
size_t current_names = 0;

void BM_Shortlist(benchmark::State& state) {
  const auto names = static_cast<size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  if (current_names != names) {
    current.reset();
    ::malloc_trim(0);  // hand the last lexicon's memory back before the peak is measured anew
    reset_peak();
    current = std::make_unique<Setup>(names);
    current_names = names;
  }
  qf::tensor::set_threads(threads);
  size_t hits = 0;
  for (auto _ : state) {
    auto ranked = current->spotter->rank(current->terms, current->audio, current->text, 10);
    if (!ranked) {
      state.SkipWithError(ranked.error().message().c_str());
      break;
    }
    hits = ranked->size();
    benchmark::DoNotOptimize(ranked);
  }
  const auto bank = current->spotter->bank();
  size_t wavlm_rows = 0, templates = 0;
  for (size_t l : bank->wavlm_lens) wavlm_rows += l;
  for (size_t l : bank->soft_lens) templates += l;
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["templates"] = static_cast<double>(templates);
  state.counters["wavlm_rows"] = static_cast<double>(wavlm_rows);
  state.counters["resident_MB"] = static_cast<double>(current->resident_kb) / 1024.0;
  state.counters["peak_MB"] = static_cast<double>(status_kb("VmHWM:")) / 1024.0;
}

BENCHMARK(BM_Shortlist)
    ->ArgNames({"names", "threads"})
    ->Args({10, 8})
    ->Args({10, 2})
    ->Args({100, 8})
    ->Args({100, 2})
    ->Args({100, 1})
    ->Args({1000, 8})
    ->Args({1000, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
