// The exported entry points and the safe wrapper over real (tiny) models: argument checks,
// buffer sizing, stops, last errors and the wrapper's texts, and a writer and both speech
// encoders run end to end on two threads one after the other.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qf-mlx/qf.h"
#include "qf-mlx/qf_mlx.hpp"
#include "support/speech_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/writer_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using quillfen::testing::TempDir;

std::string text(const char* s) { return s ? s : "(null)"; }

constexpr int32_t placeholder = 1000;  // inside the tiny vocabulary
constexpr size_t samples = 16000;

// A tiny writer file, a phoneme folder and a WavLM folder, made once for the whole program.
class Models : public ::testing::Environment {
 public:
  static inline TempDir* dir = nullptr;
  static fs::path writer() { return dir->path() / "writer.safetensors"; }
  static fs::path phonemes() { return dir->path() / "phonemes"; }
  static fs::path wavlm() { return dir->path() / "wavlm"; }
  void SetUp() override {
    dir = new TempDir;
    quillfen::testing::write_writer(writer(), quillfen::testing::WriterShape{});
    quillfen::testing::write_speech_folder(phonemes(), quillfen::testing::phoneme_fixture());
    quillfen::testing::write_speech_folder(wavlm(), quillfen::testing::wavlm_fixture());
  }
  void TearDown() override { delete dir; }
};
const auto* const models_environment = ::testing::AddGlobalTestEnvironment(new Models);

std::vector<float> audio(size_t n = samples) { return quillfen::testing::fixture_audio(n, 7); }

// Some text ids, the placeholder run for the audio, more text ids.
std::vector<int32_t> prompt_for(size_t n) {
  std::vector<int32_t> p = {1, 2, 3};
  p.insert(p.end(), static_cast<size_t>(qf_writer_audio_tokens(n)), placeholder);
  p.insert(p.end(), {4, 5});
  return p;
}

struct WriterHandle {
  qf_writer* w = qf_writer_load(Models::writer().c_str(), nullptr);
  ~WriterHandle() { qf_writer_free(w); }
};

struct SpeechHandle {
  qf_speech* s;
  explicit SpeechHandle(int kind, size_t layer = 0)
      : s(qf_speech_load(kind, (kind == 0 ? Models::phonemes() : Models::wavlm()).c_str(), layer, nullptr)) {}
  ~SpeechHandle() { qf_speech_free(s); }
};

TEST(NativeWriter, AudioTokensFollowTheEncoderRows) {
  const std::pair<size_t, int> cases[] = {{0, 7}, {8000, 7}, {8159, 7}, {16000, 13}, {24000, 20}, {48000, 39}, {160000, 130}};
  for (auto [n, tokens] : cases) EXPECT_EQ(qf_writer_audio_tokens(n), tokens) << n;
}

TEST(NativeWriter, LoadFailuresNameTheEntryPoint) {
  std::thread([] {
    EXPECT_EQ(qf_writer_load(nullptr, nullptr), nullptr);
    EXPECT_EQ(text(qf_last_error()), "qf_writer_load: null path");
    EXPECT_EQ(qf_writer_load("/nonexistent/writer.safetensors", nullptr), nullptr);
    EXPECT_EQ(text(qf_last_error()).rfind("qf_writer_load: ", 0), 0u) << qf_last_error();
    // A later success leaves the text as it was.
    WriterHandle ok;
    ASSERT_NE(ok.w, nullptr) << text(qf_last_error());
    EXPECT_EQ(text(qf_last_error()).rfind("qf_writer_load: ", 0), 0u);
    qf_writer_free(nullptr);
  }).join();
}

TEST(NativeWriter, BuildFailuresNameTheEntryPoint) {
  std::thread([] {
    const std::string out = (Models::dir->path() / "built.safetensors").string();
    EXPECT_EQ(qf_writer_build(nullptr, nullptr, 8, 8, 16, out.c_str(), 1.0f), -1);
    EXPECT_EQ(text(qf_last_error()), "qf_writer_build: null path");
    EXPECT_EQ(qf_writer_build("/nonexistent/base", nullptr, 8, 8, 16, nullptr, 1.0f), -1);
    EXPECT_EQ(text(qf_last_error()), "qf_writer_build: null path");
    EXPECT_EQ(qf_writer_build("/nonexistent/base", nullptr, 8, 8, 16, out.c_str(), 1.0f), -1);
    EXPECT_EQ(text(qf_last_error()).rfind("qf_writer_build: ", 0), 0u);
    EXPECT_GT(text(qf_last_error()).size(), std::string("qf_writer_build: ").size());
    EXPECT_FALSE(fs::exists(out));
  }).join();
}

TEST(NativeWriter, GenerateChecksItsArgumentsAndBuffers) {
  WriterHandle h;
  ASSERT_NE(h.w, nullptr) << text(qf_last_error());
  const auto a = audio();
  const auto p = prompt_for(a.size());
  std::vector<int32_t> tokens(8, -7);
  std::vector<float> logprobs(8, -7.0f);
  qf_split split{-1, -1, -1, -1, -1, -1};
  auto generate = [&](qf_writer* w, const float* au, size_t n, const int32_t* pr, int limit, int32_t* t, float* l,
                      size_t capacity, qf_split* sp, qf_stop_fn stop = nullptr) {
    return qf_writer_generate(w, au, n, pr, p.size(), placeholder, false, limit, stop, nullptr, t, l, capacity, sp);
  };
  struct Bad {
    const char* what;
    qf_writer* w;
    const float* audio;
    size_t n;
    const int32_t* prompt;
    int32_t* tokens;
    float* logprobs;
  };
  const Bad bad[] = {
      {"null handle", nullptr, a.data(), a.size(), p.data(), tokens.data(), logprobs.data()},
      {"null audio", h.w, nullptr, a.size(), p.data(), tokens.data(), logprobs.data()},
      {"no samples", h.w, a.data(), 0, p.data(), tokens.data(), logprobs.data()},
      {"null prompt", h.w, a.data(), a.size(), nullptr, tokens.data(), logprobs.data()},
      {"null token buffer", h.w, a.data(), a.size(), p.data(), nullptr, logprobs.data()},
      {"null log-probability buffer", h.w, a.data(), a.size(), p.data(), tokens.data(), nullptr},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(generate(c.w, c.audio, c.n, c.prompt, 5, c.tokens, c.logprobs, 8, &split), -1) << c.what;
    EXPECT_EQ(text(qf_last_error()), "qf_writer_generate: bad arguments") << c.what;
  }
  // Five tokens into room for three: an error, nothing copied.
  EXPECT_EQ(generate(h.w, a.data(), a.size(), p.data(), 5, tokens.data(), logprobs.data(), 3, &split), -1);
  EXPECT_EQ(text(qf_last_error()), "qf_writer_generate: output buffer too small");
  EXPECT_EQ(tokens, std::vector<int32_t>(8, -7));
  EXPECT_EQ(split.prompt_tokens, -1);
  // A stop at the first token: -2, buffers, timing and the last error untouched.
  auto stop_at_once = +[](void*) { return 1; };
  EXPECT_EQ(generate(h.w, a.data(), a.size(), p.data(), 5, tokens.data(), logprobs.data(), 8, &split, stop_at_once), -2);
  EXPECT_EQ(tokens, std::vector<int32_t>(8, -7));
  EXPECT_EQ(split.encode_s, -1);
  EXPECT_EQ(text(qf_last_error()), "qf_writer_generate: output buffer too small");
  // A null timing record: the tokens are still copied.
  EXPECT_EQ(generate(h.w, a.data(), a.size(), p.data(), 5, tokens.data(), logprobs.data(), 8, nullptr), 5);
  EXPECT_NE(tokens[4], -7);
  EXPECT_EQ(tokens[5], -7);
  EXPECT_EQ(generate(h.w, a.data(), a.size(), p.data(), 5, tokens.data(), logprobs.data(), 8, &split), 5);
  EXPECT_EQ(split.prompt_tokens, static_cast<int32_t>(p.size()));
  EXPECT_EQ(split.audio_tokens, qf_writer_audio_tokens(a.size()));
  EXPECT_EQ(split.generated_tokens, 5);
  // A placeholder run that does not fit the audio fails inside the model.
  std::vector<int32_t> short_run = {1, placeholder, 2};
  EXPECT_EQ(qf_writer_generate(h.w, a.data(), a.size(), short_run.data(), short_run.size(), placeholder, false, 5,
                               nullptr, nullptr, tokens.data(), logprobs.data(), 8, &split),
            -1);
  EXPECT_EQ(text(qf_last_error()).rfind("qf_writer_generate: ", 0), 0u);
  // Hints: a length without ids is refused; the output's own ids are taken, and change nothing.
  const std::vector<int32_t> plain(tokens.begin(), tokens.begin() + 5);
  const std::vector<float> plain_lp(logprobs.begin(), logprobs.begin() + 5);
  int32_t accepted = -1;
  EXPECT_EQ(qf_writer_generate_hinted(h.w, a.data(), a.size(), p.data(), p.size(), nullptr, 3, placeholder, false, 5,
                                      nullptr, nullptr, tokens.data(), logprobs.data(), 8, &split, &accepted),
            -1);
  EXPECT_EQ(text(qf_last_error()), "qf_writer_generate: bad arguments");
  EXPECT_EQ(accepted, -1);
  std::fill(tokens.begin(), tokens.end(), -7);
  EXPECT_EQ(qf_writer_generate_hinted(h.w, a.data(), a.size(), p.data(), p.size(), plain.data(), plain.size(),
                                      placeholder, false, 5, nullptr, nullptr, tokens.data(), logprobs.data(), 8, &split,
                                      &accepted),
            5);
  EXPECT_EQ(std::vector<int32_t>(tokens.begin(), tokens.begin() + 5), plain);
  EXPECT_EQ(std::memcmp(logprobs.data(), plain_lp.data(), 5 * sizeof(float)), 0);
  EXPECT_EQ(split.generated_tokens, 5);
  EXPECT_GT(accepted, 0);
  // Without a place for the count, the same run.
  EXPECT_EQ(qf_writer_generate_hinted(h.w, a.data(), a.size(), p.data(), p.size(), plain.data(), plain.size(),
                                      placeholder, false, 5, nullptr, nullptr, tokens.data(), logprobs.data(), 8, &split,
                                      nullptr),
            5);
  EXPECT_EQ(std::vector<int32_t>(tokens.begin(), tokens.begin() + 5), plain);
}

TEST(NativeSpeech, EntryPointsCheckArgumentsAndBuffers) {
  std::thread([] {
    EXPECT_EQ(qf_speech_load(0, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(text(qf_last_error()), "qf_speech_load: null path");
    // The layer is checked before it becomes an int.
    EXPECT_EQ(qf_speech_load(1, Models::wavlm().c_str(), size_t{1} << 32 | 1, nullptr), nullptr);
    EXPECT_EQ(text(qf_last_error()), "qf_speech_load: bad arguments");
    EXPECT_EQ(qf_speech_frames(nullptr, 16000), -1);
    EXPECT_EQ(qf_speech_width(nullptr), -1);
    EXPECT_EQ(text(qf_last_error()), "qf_speech_load: bad arguments");  // not written by those two
    qf_speech_free(nullptr);

    SpeechHandle h(0);
    ASSERT_NE(h.s, nullptr) << text(qf_last_error());
    const auto a = audio();
    const int frames = qf_speech_frames(h.s, a.size());
    const int width = qf_speech_width(h.s);
    EXPECT_EQ(frames, 49);
    EXPECT_EQ(width, 392);
    std::vector<float> out(static_cast<size_t>(frames * width) + 1, -7.0f);
    EXPECT_EQ(qf_speech_run(nullptr, a.data(), a.size(), out.data(), out.size()), -1);
    EXPECT_EQ(text(qf_last_error()), "qf_speech_run: bad arguments");
    EXPECT_EQ(qf_speech_run(h.s, a.data(), 0, out.data(), out.size()), -1);
    EXPECT_EQ(qf_speech_run(h.s, a.data(), a.size(), nullptr, out.size()), -1);
    EXPECT_EQ(text(qf_last_error()), "qf_speech_run: bad arguments");
    EXPECT_EQ(qf_speech_run(h.s, a.data(), a.size(), out.data(), static_cast<size_t>(frames * width) - 1), -1);
    EXPECT_EQ(text(qf_last_error()), "qf_speech_run: output buffer too small");
    EXPECT_EQ(out[0], -7.0f);
    EXPECT_EQ(qf_speech_run(h.s, a.data(), a.size(), out.data(), out.size()), frames);
    EXPECT_NE(out[0], -7.0f);
    EXPECT_EQ(out.back(), -7.0f);
    EXPECT_EQ(qf_speech_run(h.s, a.data(), 399, out.data(), out.size()), -1);
    EXPECT_EQ(text(qf_last_error()), "qf_speech_run: audio too short");
  }).join();
}

TEST(Wrapper, TextsOfTheSafeLayer) {
  EXPECT_EQ(qf_mlx::Writer::load(fs::path(std::string("bad\xff.safetensors"))).error().message(),
            "invalid argument: \"bad\\xff.safetensors\" is not UTF-8");
  EXPECT_EQ(qf_mlx::Writer::load(fs::path(std::string("a\0b", 3))).error().message(),
            "invalid argument: nul byte found in provided data at position: 1");
  auto w = qf_mlx::Writer::load(Models::writer());
  ASSERT_TRUE(w) << w.error().message();
  const auto a = audio();
  const auto p = prompt_for(a.size());
  EXPECT_EQ(w->generate(a, p, placeholder, false, size_t{1} << 31).error().message(),
            "invalid argument: out of range integral type conversion attempted");
  EXPECT_EQ(w->generate({}, p, placeholder, false, 4).error().message(), "qf_writer_generate: bad arguments");
  auto none = w->generate(a, p, placeholder, false, 0);
  ASSERT_TRUE(none && *none) << (none ? "stopped" : none.error().message());
  EXPECT_TRUE((*none)->tokens.empty());
  EXPECT_EQ((*none)->split.prompt_tokens, static_cast<int32_t>(p.size()));
  qf_mlx::StopTest stop = [] { return true; };
  auto stopped = w->generate(a, p, placeholder, false, 4, &stop);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  // Hints go through their own entry point: the same tokens, and a count of those taken.
  auto plain = w->generate(a, p, placeholder, false, 5);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->accepted_tokens, 0);
  auto hinted = w->generate(a, p, placeholder, false, 5, nullptr, (*plain)->tokens);
  ASSERT_TRUE(hinted && *hinted);
  EXPECT_EQ((*hinted)->tokens, (*plain)->tokens);
  EXPECT_GT((*hinted)->accepted_tokens, 0);

  auto s = qf_mlx::Speech::load(0, Models::phonemes(), 0);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->run({}).error().message(), "qf_speech_run: bad arguments");
  EXPECT_EQ(s->run(std::vector<float>(399, 0.1f)).error().message(), "qf_speech_run: audio too short");
}

// Loaded on one thread, run there and then on another: the same answers.
TEST(Wrapper, ModelsRunOnTwoThreadsOneAfterTheOther) {
  struct Loaded {
    std::optional<qf_mlx::Writer> writer;
    std::optional<qf_mlx::Speech> phonemes, wavlm;
  } m;
  struct Answers {
    std::vector<int32_t> tokens;
    std::vector<float> logprobs, phonemes, wavlm;
    size_t phoneme_width = 0, wavlm_width = 0;
  };
  const auto a = audio();
  const auto p = prompt_for(a.size());
  auto run = [&] {
    Answers out;
    auto g = m.writer->generate(a, p, placeholder, false, 6);
    if (!g || !*g) return out;
    out.tokens = (*g)->tokens;
    out.logprobs = (*g)->logprobs;
    auto ph = m.phonemes->run(a);
    auto wl = m.wavlm->run(a);
    if (!ph || !wl) return out;
    std::tie(out.phonemes, out.phoneme_width) = *ph;
    std::tie(out.wavlm, out.wavlm_width) = *wl;
    return out;
  };
  Answers first, second;
  std::thread([&] {
    m.writer.emplace(std::move(qf_mlx::Writer::load(Models::writer()).value()));
    m.phonemes.emplace(std::move(qf_mlx::Speech::load(0, Models::phonemes(), 0).value()));
    m.wavlm.emplace(std::move(qf_mlx::Speech::load(1, Models::wavlm(), 3).value()));
    first = run();
  }).join();
  std::thread([&] { second = run(); }).join();
  ASSERT_EQ(first.tokens.size(), 6u);
  EXPECT_EQ(first.phoneme_width, 392u);
  EXPECT_EQ(first.phonemes.size(), 49u * 392u);
  EXPECT_EQ(first.wavlm.size(), 49u * first.wavlm_width);
  EXPECT_EQ(first.tokens, second.tokens);
  EXPECT_EQ(first.logprobs, second.logprobs);
  EXPECT_EQ(first.phonemes, second.phonemes);
  EXPECT_EQ(first.wavlm, second.wavlm);
  m = {};
}

}  // namespace
