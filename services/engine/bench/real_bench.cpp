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
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/real_models.hpp"
#include "quillfen/base/unicode.hpp"
#include "quillfen/engine/real.hpp"
#include "quillfen/store/audio.hpp"
#include "tensor/parallel.hpp"

namespace {

namespace fs = std::filesystem;
namespace real = quillfen::real;
namespace engine = quillfen::engine;
namespace bench = quillfen::bench;
using Clock = std::chrono::steady_clock;
using bench::need;
using bench::rate;
using bench::seconds_since;

constexpr size_t window = 8 * rate;
constexpr size_t generated_tokens = 30;
constexpr size_t heard_tokens = 6;

void memory_line(const char* when) {
  fmt::print("  memory {}: resident {:.0f} MiB, peak {:.0f} MiB\n", when, bench::status_mib("VmRSS:"),
             bench::status_mib("VmHWM:"));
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
  bench::TempRoot root("real_bench");
  fmt::print("real engine end to end, temporary folder {}\n", root.path.string());
  bench::lay_out(root.path);

  real::Settings settings;
  settings.adapter = "base";
  const bench::CappedWriter held_writer(
      [](size_t, bool bare) { return bare ? heard_tokens : generated_tokens; });
  const std::unique_ptr<real::Native> native = bench::native_with(held_writer);
  real::RealEngine engine(settings, root.path / "data" / "cache", quillfen::weights::built(), *native);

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
  const double loaded_mib = bench::status_mib("VmRSS:");

  // A few lexicon names, each with one recording on disk, enrolled as the program does.
  const auto& names = bench::bench_names;
  std::vector<engine::Term> terms;
  fmt::print("enrol ({} threads):\n", qf::tensor::threads());
  for (size_t i = 0; i < std::size(names); ++i) {
    const std::string id = fmt::format("e{}", i + 1);
    const fs::path wav = root.path / "data" / "lexicon" / id / "0.wav";
    fs::create_directories(wav.parent_path());
    const std::vector<float> clip = bench::test_audio(rate * 3 / 2, 10 + i);
    need("writing a recording", quillfen::audio::write_wav(wav, clip));
    const std::string key = id + "_0";
    const auto t0 = Clock::now();
    const std::string heard = need("enrol", engine.enroll(key, clip));
    fmt::print("  {} (1.5 s): {:.2f} s, heard {}\n", names[i], seconds_since(t0), shown(heard));
    terms.push_back({id, names[i], {{key, wav, heard}}});
  }

  const std::vector<float> audio = bench::test_audio(window, 1);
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
