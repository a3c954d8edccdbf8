// The spotter over the native speech encoders on small random-weight models: the fast products
// give the same shortlist and the same located span as the exact ones.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "quillfen/names/spotter.hpp"
#include "quillfen/store/audio.hpp"
#include "support/speech_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tensor/cpu.hpp"
#include "tensor/gemm.hpp"
#include "tensor/ops.hpp"

namespace quillfen::spotter {
namespace {

namespace fs = std::filesystem;
using quillfen::testing::SpeechFixture;
using quillfen::testing::TempDir;
using qf::tensor::Products;

constexpr size_t rate = 16000;

// The phoneme fixture with f16 matrices as converted checkpoints hold them, its head scaled up
// so that its posteriors have clear peaks as a trained model's do, and a WavLM as wide as the
// spotter reads (768) with two small layers; the loader runs WavLM to its last layer.
void write_phonemes(const fs::path& folder) {
  SpeechFixture f = quillfen::testing::phoneme_fixture();
  f.half = true;
  auto tensors = quillfen::testing::speech_tensors(f);
  qf::tensor::Tensor& head = tensors.at("lm_head.weight");
  head = qf::tensor::astype(qf::tensor::multiply(head, 16.0f), head.dtype());
  quillfen::testing::write_speech_folder(folder, quillfen::testing::speech_config(f), tensors);
}

SpeechFixture wavlm() {
  SpeechFixture f = quillfen::testing::wavlm_fixture();
  f.hidden = 768;
  f.heads = 12;
  f.intermediate = 256;
  f.layers = 2;
  f.half = true;
  return f;
}

// A voiced-sounding clip: a pitch glide with harmonics under syllable-rate swells, its own for
// every seed.
std::vector<float> voice(double seconds, unsigned seed) {
  const auto n = static_cast<size_t>(seconds * rate);
  const std::vector<float> noise = quillfen::testing::speech_audio(seed, n);
  std::vector<float> out(n);
  double phase = 0;
  const double f0 = 100.0 + 23.0 * seed, glide = 40.0 * std::sin(seed), syllables = 3.0 + 0.7 * seed;
  for (size_t j = 0; j < n; ++j) {
    const double t = static_cast<double>(j) / rate;
    phase += 2 * std::numbers::pi * (f0 + glide * t / seconds) / rate;
    const double swell = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * syllables * t);
    const double tone = std::sin(phase) + 0.6 * std::sin(2 * phase + seed) + 0.3 * std::sin(3 * phase);
    out[j] = static_cast<float>(0.25 * swell * tone + 0.01 * noise[j]);
  }
  return out;
}

struct Outcome {
  std::vector<std::string> order;
  std::vector<double> scores;
  std::optional<Location> located;
};

TEST(SpotterNative, FastProductsKeepTheShortlistAndTheLocatedSpan) {
  TempDir dir;
  write_phonemes(dir / "phone");
  quillfen::testing::write_speech_folder(dir / "wavlm", wavlm());
  const EncoderLoader loader = [](int32_t kind, const fs::path& folder, size_t layer) {
    return speech_encoders()(kind, folder, kind == wavlm_kind ? 2 : layer);
  };
  // Six names of one recording each; the window holds the fourth between other sounds.
  std::vector<engine::Term> terms;
  std::vector<std::vector<float>> clips;
  for (unsigned i = 0; i < 6; ++i) {
    clips.push_back(voice(0.6 + 0.1 * i, i + 1));
    const fs::path wav = dir / fmt::format("n{}.wav", i);
    ASSERT_TRUE(audio::write_wav(wav, clips.back()));
    terms.push_back({fmt::format("n{}", i), fmt::format("Name{}", i), {{fmt::format("n{}_0", i), wav, ""}}});
  }
  std::vector<float> window = voice(1.5, 11);
  const double said_at = static_cast<double>(window.size()) / rate;
  window.insert(window.end(), clips[3].begin(), clips[3].end());
  const std::vector<float> after = voice(1.2, 12);
  window.insert(window.end(), after.begin(), after.end());

  auto outcome = [&](Products products) {
    qf::tensor::ProductsScope scope(products);
    const fs::path cache = dir / fmt::format("cache-{}", qf::tensor::products_name(products));
    auto spotter = Spotter::load(dir / "phone", dir / "wavlm", cache, loader);
    EXPECT_TRUE(spotter) << spotter.error().message();
    Outcome out;
    if (!spotter) return out;
    auto hits = spotter->rank(terms, window, "", terms.size());
    EXPECT_TRUE(hits) << hits.error().message();
    if (hits)
      for (const engine::Hit& h : *hits) out.order.push_back(h.term.id), out.scores.push_back(h.score);
    auto located = spotter->locate(window, terms[3].samples, said_at - 0.5, said_at + 1.0);
    EXPECT_TRUE(located) << located.error().message();
    if (located) out.located = *located;
    return out;
  };
  const Outcome exact = outcome(Products::exact), fast = outcome(Products::fast);
  ASSERT_EQ(exact.order.size(), terms.size());
  EXPECT_EQ(fast.order, exact.order);
  ASSERT_TRUE(exact.located && fast.located);
  EXPECT_EQ(fast.located->start, exact.located->start);
  EXPECT_EQ(fast.located->end, exact.located->end);
  EXPECT_NEAR(fast.located->confidence, exact.located->confidence, 0.02);
  // The said name is found where it was said.
  EXPECT_NEAR(exact.located->start, said_at, 0.1);
  if (qf::tensor::ProductsScope scope(Products::fast); qf::tensor::bf16_products() || qf::tensor::int16_products()) {
    // The fast run did round (bf16, or 16-bit integer codes): its scores are near the exact
    // ones but not the same.
    bool moved = false;
    for (size_t i = 0; i < exact.scores.size(); ++i) {
      EXPECT_NEAR(fast.scores[i], exact.scores[i], 0.05 * (1 + std::abs(exact.scores[i]))) << exact.order[i];
      moved |= fast.scores[i] != exact.scores[i];
    }
    EXPECT_TRUE(moved);
  }
}

}  // namespace
}  // namespace quillfen::spotter
