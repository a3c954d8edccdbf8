/*
 * Checks the shape and values of the log-mel features and the row count derived from their frame
 * count. The mel tests pass a sample vector through mel_of, which uses the default tensor context,
 * and then read the result as one flat array, bin by bin, so bin b of frame f is at b * frames +
 * f. The row count needs no audio: it is compared with a step-by-step run of the convolution
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "qf-mlx/writer.hpp"
#include "support/writer_fixture.hpp"
#include "tensor/context.hpp"
#include "tensor/safetensors.hpp"

namespace {

using qf::tensor::Tensor;

Tensor mel_of(const std::vector<float>& samples) {
  return qf::log_mel(samples.data(), samples.size(), qf::tensor::default_context());
}

TEST(LogMel, FrameCountFollowsTheSampleCountWithAHalfSecondMinimum) {
  // One frame per whole 160 samples, with shorter clips counted as 8000: 8159 / 160 gives 50, 8160
  // / 160 gives 51, and even an empty clip gives 50.
  const struct {
    size_t samples;
    int64_t frames;
  } cases[] = {{0, 50}, {1, 50}, {7999, 50}, {8000, 50}, {8159, 50}, {8160, 51}, {16000, 100}, {16159, 100},
               {48000, 300}};
  for (const auto& c : cases) {
    const Tensor mel = mel_of(std::vector<float>(c.samples, 0.25f));
    EXPECT_EQ(mel.shape(), (qf::tensor::Shape{128, c.frames})) << c.samples << " samples";
    EXPECT_EQ(mel.dtype(), qf::tensor::Dtype::f32);
  }
}

TEST(LogMel, SilenceSitsAtTheFloorEverywhere) {
  for (size_t n : {size_t{0}, size_t{12000}}) {
    const std::vector<float> v = mel_of(std::vector<float>(n, 0.0f)).to_vector<float>();
    for (float x : v) ASSERT_NEAR(x, -1.5f, 1e-6f) << n << " samples";
  }
}

TEST(LogMel, ALoneSpikeSpansEightDecades) {
  std::vector<float> audio(8000, 0.0f);
  audio[4000] = 1.0f;
  const Tensor mel = mel_of(audio);
  const std::vector<float> v = mel.to_vector<float>();
  const float hi = *std::max_element(v.begin(), v.end()), lo = *std::min_element(v.begin(), v.end());
  // Everything more than 8 decades down is raised to the top less 8: a span of exactly 8 / 4.
  EXPECT_NEAR(hi - lo, 2.0f, 1e-5f);
  // Frames whose window misses the spike (it sits at padded index 4200: frames 24 to 26 see it)
  // hold only the raised floor.
  const int64_t frames = mel.shape(1);
  for (int64_t b = 0; b < 128; ++b) {
    for (int64_t f : {int64_t{0}, int64_t{20}, int64_t{30}, frames - 1})
      EXPECT_EQ(v[static_cast<size_t>(b * frames + f)], lo) << "bin " << b << " frame " << f;
  }
  // Frame 25 starts at padded sample 4000, which puts the spike 200 samples into it, so a middle
  // bin must stand well clear of the floor.
  EXPECT_GT(v[static_cast<size_t>(64 * frames + 25)], lo + 1.0f);
}

// Goldens from torch.stft and torchaudio's Slaney filter bank in float64
// (tools/writer_goldens.py), over the fixture's test audio.
TEST(LogMel, MatchesTheTorchReference) {
  auto file = qf::tensor::load_safetensors(std::string(QF_TEST_FIXTURES) + "/writer/log_mel.safetensors");
  ASSERT_TRUE(file) << file.error().message();
  for (const std::string name : {"short", "odd", "long"}) {
    SCOPED_TRACE(name);
    // The fixture stores the two arguments of fixture_audio, length first, in place of the audio,
    // and index lists the frames whose values were kept.
    const std::vector<int32_t> clip = file->tensors.at(name + ".samples").to_vector<int32_t>();
    const std::vector<int32_t> index = file->tensors.at(name + ".frames").to_vector<int32_t>();
    const Tensor& want = file->tensors.at(name);
    const Tensor got = mel_of(quillfen::testing::fixture_audio(static_cast<size_t>(clip[0]), static_cast<uint64_t>(clip[1])));
    ASSERT_EQ(got.shape(0), 128);
    ASSERT_GT(got.shape(1), index.back());
    const std::vector<float> g = got.to_vector<float>(), w = want.to_vector<float>();
    const auto frames = static_cast<size_t>(got.shape(1)), kept = index.size();
    float worst = 0;
    // The golden has a row of kept values per bin and the result a row of frames values, hence the
    // two strides.
    for (size_t b = 0; b < 128; ++b)
      for (size_t k = 0; k < kept; ++k)
        worst = std::max(worst, std::abs(g[b * frames + static_cast<size_t>(index[k])] - w[b * kept + k]));
    EXPECT_LE(worst, 1e-4f);
  }
}

// The row count of three stride-2 convolutions (kernel 3, padding 1) over each chunk of 100.
int32_t conv_rows(int32_t frames) {
  // A full chunk goes 100, 50, 25, 13. A remainder is run by itself, so 150 frames give 13 + 7 =
  // 20. Zero has to skip the loop, since (0 - 1) / 2 + 1 is 1 in integer division.
  int32_t rows = 13 * (frames / 100);
  if (int32_t r = frames % 100) {
    for (int i = 0; i < 3; ++i) r = (r - 1) / 2 + 1;
    rows += r;
  }
  return rows;
}

TEST(FeatOutLen, CountsTheEncoderRowsOfEveryChunk) {
  const struct {
    int32_t frames, rows;
  } cases[] = {{0, 0},   {1, 1},    {8, 1},    {9, 2},     {50, 7},     {99, 13},
               {100, 13}, {101, 14}, {150, 20}, {300, 39}, {1000, 130}, {1050, 137}};
  for (const auto& c : cases) EXPECT_EQ(qf::feat_out_len(c.frames), c.rows) << c.frames;
  for (int32_t f = 0; f <= 1000; ++f) ASSERT_EQ(qf::feat_out_len(f), conv_rows(f)) << f;
}

}  // namespace
