// Running the speech encoders: frame counts, the wav2vec2 and WavLM outputs against the torch
// references in tests/fixtures/speech (tools/speech_goldens.py), the relative-position bias
// and its buckets, and the length limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qf-mlx/speech.hpp"
#include "support/speech_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tensor/context.hpp"
#include "tensor/ops.hpp"
#include "tensor/cpu.hpp"

namespace {

namespace fs = std::filesystem;
using quillfen::testing::SpeechFixture;
using quillfen::testing::TempDir;

const fs::path kGoldens = fs::path(QF_TEST_FIXTURES) / "speech";

nlohmann::json goldens() {
  std::ifstream in(kGoldens / "goldens.json");
  return nlohmann::json::parse(in);
}

std::vector<float> floats(const fs::path& path) {
  const std::string bytes = quillfen::testing::slurp(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

qf::Speech load(const SpeechFixture& f, int32_t layer, const TempDir& dir, const std::string& name = "model") {
  quillfen::testing::write_speech_folder(dir / name, f);
  return qf::Speech(f.kind, (dir / name).string(), layer, qf::tensor::default_context());
}

// The reference's fixture description must be the one the C++ generator builds.
void expect_same_fixture(const nlohmann::json& described, const SpeechFixture& f) {
  EXPECT_EQ(described["kind"], f.kind);
  EXPECT_EQ(described["conv_dim"].get<std::vector<int32_t>>(), f.conv_dim);
  EXPECT_EQ(described["conv_kernel"].get<std::vector<int32_t>>(), f.conv_kernel);
  EXPECT_EQ(described["conv_stride"].get<std::vector<int32_t>>(), f.conv_stride);
  EXPECT_EQ(described["hidden"], f.hidden);
  EXPECT_EQ(described["heads"], f.heads);
  EXPECT_EQ(described["layers"], f.layers);
  EXPECT_EQ(described["intermediate"], f.intermediate);
  EXPECT_EQ(described["pos_kernel"], f.pos_kernel);
  EXPECT_EQ(described["pos_groups"], f.pos_groups);
  EXPECT_EQ(described["seed"], f.seed);
  if (f.kind == 0) {
    EXPECT_EQ(described["vocab"], f.vocab);
  }
  if (f.kind == 1) {
    EXPECT_EQ(described["buckets"], f.buckets);
    EXPECT_EQ(described["max_distance"], *f.max_distance);
  }
}

TEST(SpeechRun, FramesFollowTheConvolutionStack) {
  TempDir dir;
  const qf::Speech s = load(quillfen::testing::phoneme_fixture(), 0, dir);
  struct Case {
    size_t samples;
    int32_t frames;
  };
  for (const Case c : {Case{16000, 49}, Case{8000, 24}, Case{400, 1}, Case{399, 0}, Case{0, 0},
                       Case{qf::Speech::kMaxSamples, 1499}, Case{qf::Speech::kMaxSamples + 1, 0}})
    EXPECT_EQ(s.frames(c.samples), c.frames) << c.samples << " samples";
  EXPECT_EQ(s.width(), 392);

  const std::vector<float> audio(qf::Speech::kMaxSamples + 1, 0.0f);
  try {
    (void)s.run(audio.data(), 399);
    ADD_FAILURE() << "399 samples ran";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "audio too short");
  }
  try {
    (void)s.run(audio.data(), audio.size());
    ADD_FAILURE() << "more than the maximum ran";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "audio too long: 480001 samples, at most 480000 (30 s) per call");
  }
}

// The exact products keep the references to 1e-4; the fast ones (bf16 weights and activations
// where the CPU has AVX-512 BF16) to 0.1 at worst and 0.02 in the root mean square, on
// log-probabilities down to -9 and hidden states up to 4.
TEST(SpeechRun, OutputsMatchTheTorchReferences) {
  const nlohmann::json index = goldens();
  const uint64_t audio_seed = index["audio_seed"];
  expect_same_fixture(index["phoneme"], quillfen::testing::phoneme_fixture());
  expect_same_fixture(index["wavlm"], quillfen::testing::wavlm_fixture());
  TempDir dir;
  quillfen::testing::write_speech_folder(dir / "phoneme", quillfen::testing::phoneme_fixture());
  quillfen::testing::write_speech_folder(dir / "wavlm", quillfen::testing::wavlm_fixture());
  const struct {
    qf::tensor::Products products;
    double worst, rms;
  } modes[] = {{qf::tensor::Products::exact, 1e-4, 1e-4}, {qf::tensor::Products::fast, 0.1, 0.02}};
  for (const auto& mode : modes) {
    // The model loads in the mode: its weights' type follows the products in use.
    qf::tensor::ProductsScope scope(mode.products);
    for (const auto& out : index["outputs"]) {
      const std::string name = out["name"];
      SCOPED_TRACE(name + " " + std::string(qf::tensor::products_name(mode.products)));
      const bool phoneme = out["model"] == "phoneme";
      const qf::Speech s(phoneme ? 0 : 1, (dir / (phoneme ? "phoneme" : "wavlm")).string(), out["layer"],
                         qf::tensor::default_context());
      const size_t samples = out["samples"];
      const std::vector<float> audio = quillfen::testing::speech_audio(audio_seed, samples);
      const int64_t frames = out["frames"], width = out["width"];
      ASSERT_EQ(s.frames(samples), frames);
      ASSERT_EQ(s.width(), width);
      const qf::tensor::Tensor got = s.run(audio.data(), samples);
      ASSERT_EQ(got.shape(), (qf::tensor::Shape{frames, width}));
      ASSERT_EQ(got.dtype(), qf::tensor::Dtype::f32);
      const std::vector<float> want = floats(kGoldens / (name + ".f32"));
      ASSERT_EQ(want.size(), static_cast<size_t>(frames * width));
      const float* g = got.data<float>();
      double worst = 0, squares = 0;
      size_t at = 0;
      for (size_t i = 0; i < want.size(); ++i) {
        const double d = std::fabs(static_cast<double>(g[i]) - want[i]);
        squares += d * d;
        if (d > worst) worst = d, at = i;
      }
      EXPECT_LE(worst, mode.worst) << "at frame " << at / width << ", column " << at % width;
      EXPECT_LE(std::sqrt(squares / static_cast<double>(want.size())), mode.rms);
      if (phoneme) {
        for (int64_t t = 0; t < frames; ++t) {
          double sum = 0;
          for (int64_t c = 0; c < width; ++c) sum += std::exp(static_cast<double>(g[t * width + c]));
          EXPECT_NEAR(sum, 1.0, 1e-5) << "frame " << t;
        }
      }
    }
  }
}

// The public checkpoints are f32 files; the loader takes them as they are. An f32 file and its
// f16 twin (the same tensors with the matrices rounded to f16, as converted checkpoints hold
// them) give the same outputs: exactly when the values are exact in f16 (the fixture's), and
// within f16 rounding when they are not. The exact products keep the loaded matrices as they
// are (the fast ones round both files to bf16, which the goldens above cover).
TEST(SpeechRun, F32FilesRunAsTheirF16Twins) {
  using qf::tensor::Dtype;
  qf::tensor::ProductsScope exact(qf::tensor::Products::exact);
  TempDir dir;
  const std::vector<float> audio = quillfen::testing::speech_audio(7, 8000);
  for (const SpeechFixture& f : {quillfen::testing::phoneme_fixture(), quillfen::testing::wavlm_fixture()}) {
    for (const bool off_grid : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "kind " << f.kind << (off_grid ? ", values off the f16 grid" : ""));
      std::map<std::string, qf::tensor::Tensor> wide = quillfen::testing::speech_tensors(f), narrow;
      for (auto& [name, t] : wide) {
        ASSERT_EQ(t.dtype(), Dtype::f32) << name;
        // 1 + 2^-13 needs more mantissa bits than f16 has.
        if (off_grid && t.ndim() == 2) t = qf::tensor::multiply(t, 1.0f + 0x1p-13f);
        narrow.emplace(name, t.ndim() == 2 ? qf::tensor::astype(t, Dtype::f16) : t);
      }
      const std::string config = quillfen::testing::speech_config(f);
      quillfen::testing::write_speech_folder(dir / "f32", config, wide);
      quillfen::testing::write_speech_folder(dir / "f16", config, narrow);
      const qf::Speech a(f.kind, (dir / "f32").string(), f.layers, qf::tensor::default_context());
      const qf::Speech b(f.kind, (dir / "f16").string(), f.layers, qf::tensor::default_context());
      const std::vector<float> x = a.run(audio.data(), audio.size()).to_vector<float>();
      const std::vector<float> y = b.run(audio.data(), audio.size()).to_vector<float>();
      ASSERT_EQ(x.size(), y.size());
      if (!off_grid) {
        EXPECT_EQ(x, y);
        continue;
      }
      double worst = 0, scale = 1;
      for (size_t i = 0; i < x.size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(x[i]) - y[i]));
        scale = std::max(scale, std::fabs(static_cast<double>(y[i])));
      }
      // A few units of f16's rounding (2^-11), relative to the outputs' size.
      EXPECT_LE(worst, 8 * 0x1p-11 * scale);
    }
  }
}

TEST(SpeechRun, RelativeBiasMatchesTheReference) {
  const nlohmann::json index = goldens();
  TempDir dir;
  const qf::Speech s = load(quillfen::testing::wavlm_fixture(), 1, dir);
  const int64_t T = index["bias"]["frames"], H = index["bias"]["heads"];
  const qf::tensor::Tensor bias = s.relative_bias(T);
  ASSERT_EQ(bias.shape(), (qf::tensor::Shape{H, T, T}));
  // Table lookups of values exact in f16: nothing to round.
  EXPECT_EQ(bias.to_vector<float>(), floats(kGoldens / index["bias"]["file"].get<std::string>()));
}

TEST(SpeechRun, BucketsMatchTheReference) {
  const nlohmann::json index = goldens();
  for (const auto& table : index["buckets"]) {
    const int32_t n = table["buckets"], m = table["max_distance"];
    const int64_t from = table["from"];
    const auto values = table["values"].get<std::vector<int32_t>>();
    for (size_t i = 0; i < values.size(); ++i) {
      const int64_t d = from + static_cast<int64_t>(i);
      ASSERT_EQ(qf::Speech::bucket(d, n, m), values[i]) << "d = " << d << ", " << n << " buckets, distance " << m;
    }
  }
}

TEST(SpeechRun, BucketProperties) {
  struct Case {
    int32_t buckets, max_distance;
  };
  for (const Case c : {Case{4, 2}, Case{5, 9}, Case{16, 20}, Case{32, 128}, Case{320, 800}, Case{321, 81}}) {
    SCOPED_TRACE(testing::Message() << c.buckets << " buckets, distance " << c.max_distance);
    const int32_t half = c.buckets / 2;
    EXPECT_EQ(qf::Speech::bucket(0, c.buckets, c.max_distance), 0);
    EXPECT_EQ(qf::Speech::bucket(-1, c.buckets, c.max_distance), 1);
    EXPECT_EQ(qf::Speech::bucket(1, c.buckets, c.max_distance), half + 1);
    int32_t previous = 0;
    for (int64_t d = 0; d <= 5000; ++d) {
      const int32_t before = qf::Speech::bucket(-d, c.buckets, c.max_distance);
      const int32_t after = qf::Speech::bucket(d, c.buckets, c.max_distance);
      ASSERT_GE(before, 0);
      ASSERT_LT(before, half);
      ASSERT_LT(after, c.buckets);
      ASSERT_GE(before, previous) << "buckets grow with the distance, d = " << d;
      if (d > 0) {
        ASSERT_EQ(after, before + half) << "d = " << d;
      }
      previous = before;
    }
    EXPECT_EQ(previous, half - 1) << "far offsets share the last bucket";
  }
  // Fewer buckets, or a distance inside the exact range, would divide by zero.
  EXPECT_THROW((void)qf::Speech::bucket(5, 3, 100), std::invalid_argument);
  EXPECT_THROW((void)qf::Speech::bucket(5, 16, 4), std::invalid_argument);
}

}  // namespace
