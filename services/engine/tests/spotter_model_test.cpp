// The stateful spotter behind fake encoders: loading, the feature files and cache, ranking
// with its bank, and locating one name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "quillfen/names/spotter.hpp"
#include "quillfen/store/audio.hpp"
#include "support/temp_dir.hpp"
#include "tensor/parallel.hpp"

namespace quillfen::spotter {
namespace {

namespace fs = std::filesystem;
using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::TempDir;

constexpr size_t hop = 320;  // samples per fake frame: 50 frames a second

// What the fake encoders saw and did, shared with the test.
struct EncoderLog {
  // Both counters rise before the failure flags are looked at, so a run that fails is counted too
  // and its input is still recorded.
  int phone_runs = 0;
  int wavlm_runs = 0;
  std::vector<float> phone_input;  // the last input of each
  std::vector<float> wavlm_input;
  // The two run flags are read at every run, so a test can flip them on a spotter that is already
  // loaded; fail_wavlm_load is read by the loader and matters only while loading.
  bool fail_phone = false;
  bool fail_wavlm = false;
  bool fail_wavlm_load = false;
  // Encoders that exist now: the constructor adds one and the destructor takes one away, which
  // lets a test see that a failed load left none behind.
  int alive = 0;
  // One entry per call of the loader, in call order: kind, folder, layer.
  std::vector<std::tuple<int32_t, fs::path, size_t>> loads;
};

// A frame's class: the number of whole cycles of a tone (sign changes around the frame's own
// mean, halved), so it survives any gain and offset; 0 for silence and for noise.
size_t tone_class(const float* x) {
  // Comparing with the frame's own mean takes out the offset. In a constant frame every sample
  // compares alike, even if the mean is rounded, so it has no changes and falls to class 0.
  float mean = 0;
  for (size_t i = 0; i < hop; ++i) mean += x[i];
  mean /= hop;
  size_t changes = 0;
  for (size_t i = 1; i < hop; ++i) changes += (x[i] >= mean) != (x[i - 1] >= mean);
  // A tone of k cycles gives 2k changes, or 2k - 1 when its last crossing falls beyond the final
  // sample; adding one before halving covers both. Class 5 has 10 changes and (10 + 1) / 2 is 5;
  // class 60 has 119 and (119 + 1) / 2 is 60.
  const size_t k = (changes + 1) / 2;
  // Above 60 the count no longer stands for a test tone. Noise changes sign at about every other
  // sample, near 160 times a frame, which would give 80 and so becomes 0.
  return k >= 1 && k <= 60 ? k : 0;
}

// Deterministic encoders: a frame per 320 samples, its features a function of its tone class.
// The phoneme side gives its class logit 8 against 0; the WavLM side a fixed vector per class.
class FakeEncoder : public Encoder {
 public:
  FakeEncoder(int32_t kind, std::shared_ptr<EncoderLog> log) : kind_(kind), log_(std::move(log)) {
    ++log_->alive;
  }
  ~FakeEncoder() override { --log_->alive; }

  Result<Encoded> run(std::span<const float> audio) override {
    const bool phone = kind_ == phone_kind;
    (phone ? log_->phone_runs : log_->wavlm_runs)++;
    (phone ? log_->phone_input : log_->wavlm_input).assign(audio.begin(), audio.end());
    // The failure is answered only after counting and recording, so a test can tell an encoder
    // that failed from one that was not asked.
    if (phone ? log_->fail_phone : log_->fail_wavlm)
      return fail(ErrorKind::native, "qf_speech_run: out of luck");
    // A tail shorter than one frame is dropped: 800 samples give 2 frames and the last 160 are
    // ignored.
    const size_t frames = audio.size() / hop;
    const size_t width = phone ? phone_width : wavlm_width;
    Encoded out{std::vector<float>(frames * width), width};
    // The logarithm of the summed exponentials of one logit of 8 and phone_width - 1 logits of 0.
    // Subtracting it turns the logits into log-probabilities, so the exponentials of each row add
    // up to 1.
    const double lse = std::log(std::exp(8.0) + static_cast<double>(phone_width - 1));
    for (size_t t = 0; t < frames; ++t) {
      const size_t k = tone_class(audio.data() + t * hop);
      float* row = out.values.data() + t * width;
      if (phone) {
        for (size_t c = 0; c < width; ++c) row[c] = static_cast<float>(-lse);
        // Silence and noise land in column 0, which the spotter treats as blank; that is why quiet
        // stretches yield no templates.
        row[k] = static_cast<float>(8.0 - lse);
      } else {
        // The shifts k + 1 and k + 3 give class 0 a varying, non-zero vector as well, so silent
        // frames can still be scaled to unit length and compared.
        for (size_t d = 0; d < width; ++d)
          row[d] = static_cast<float>(std::cos(0.05 * double(d) * double(k + 1)) +
                                      0.3 * std::sin(0.011 * double(d) * double(k + 3)));
      }
    }
    return out;
  }

 private:
  int32_t kind_;
  std::shared_ptr<EncoderLog> log_;
};

// The returned function holds the log by shared pointer and passes it to each encoder, so the log
// stays valid however long the spotter keeps them.
EncoderLoader fake_loader(std::shared_ptr<EncoderLog> log) {
  return [log](int32_t kind, const fs::path& folder,
               size_t layer) -> Result<std::unique_ptr<Encoder>> {
    log->loads.emplace_back(kind, folder, layer);
    // Only the WavLM side can fail to load. As the phoneme encoder is loaded first, this leaves
    // one encoder that has to be released again.
    if (kind == wavlm_kind && log->fail_wavlm_load)
      return fail(ErrorKind::native, "qf_speech_load: missing weight encoder.layers.0");
    return std::unique_ptr<Encoder>(std::make_unique<FakeEncoder>(kind, log));
  };
}

// Audio of tone frames: class k is k whole cycles in 320 samples, class 0 silence.
std::vector<float> tones(const std::vector<int>& classes) {
  // Each class becomes exactly hop samples, so positions in the class list are frame numbers in
  // the audio: the tenth entry starts at sample 9 * 320 = 2880.
  std::vector<float> out;
  out.reserve(classes.size() * hop);
  for (int k : classes) {
    for (size_t i = 0; i < hop; ++i) {
      // The shift of 0.3 keeps every sample of a tone off the exact zero of the sine, where
      // rounding would decide the sign and tone_class could count wrongly.
      const double phase = 2 * std::numbers::pi * k * (double(i) + 0.5) / double(hop) + 0.3;
      out.push_back(k == 0 ? 0.0f : static_cast<float>(0.5 * std::sin(phase)));
    }
  }
  return out;
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The value comes first and the count second, the reverse of the vector constructor: repeat(5, 3)
// is {5, 5, 5}.
std::vector<int> repeat(int k, size_t n) { return std::vector<int>(n, k); }

// Values through the compiler's own binary16 and back.
std::vector<float> rounded(std::span<const float> values) {
  // This is the reference for the half precision of the feature files. Rounding a second time
  // changes nothing, so a vector equal to its rounded self already holds half-precision values.
  std::vector<float> out;
  for (float v : values) out.push_back(static_cast<float>(static_cast<_Float16>(v)));
  return out;
}

// The first 16 bytes of a feature file: two 64-bit counts, low byte first. They count single
// values, not rows or bytes, so one template row counts as phone_width.
std::string header(uint64_t n_soft, uint64_t n_wavlm) {
  std::string out;
  for (uint64_t v : {n_soft, n_wavlm})
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// A temporary data folder with a loaded spotter and a lexicon folder for sample WAVs.
struct Harness {
  // The order of the members matters: the cache path is built from the folder, and the spotter,
  // declared last, is destroyed before the log and the folder it works with.
  TempDir tmp;
  std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
  fs::path cache = tmp / "cache";
  std::optional<Spotter> spotter;

  Harness() { reload(); }

  void reload() {
    // The old spotter goes before the new one loads, and its in-memory cache with it. The feature
    // files stay, so what a reloaded spotter knows without the encoders came from disk.
    spotter.reset();
    auto loaded = Spotter::load(tmp / "phone", tmp / "wavlm", cache, fake_loader(log));
    // A fatal gtest assertion needs a function returning void and cannot stand in a constructor,
    // so a failed set-up throws, which gtest reports as a failed test.
    if (!loaded) throw std::runtime_error(loaded.error().message());
    spotter.emplace(std::move(*loaded));
  }

  Spotter& s() { return *spotter; }
  // Learning one sample adds 2, one run per encoder, and so does one ranking over audio that needs
  // both kinds of evidence. The tests add up their expected counts from these pairs.
  int runs() const { return log->phone_runs + log->wavlm_runs; }

  // A sample whose WAV holds the given tone frames.
  engine::TermSample sample(const std::string& key, const std::vector<int>& classes,
                            std::string heard = "") {
    // Only the WAV file is written here. Nothing is learned until the features are first asked
    // for, so making a sample leaves runs() as it was.
    const fs::path path = tmp / (key + ".wav");
    if (auto w = audio::write_wav(path, tones(classes)); !w)
      throw std::runtime_error(w.error().message());
    return {key, path, std::move(heard)};
  }

  fs::path file(const std::string& key) const { return Spotter::feature_path(cache, key); }
};

// ---- loading and the encoders ----

TEST(SpotterLoad, PreparesTheFoldersAndLoadsBothEncoders) {
  TempDir tmp;
  const fs::path dir = tmp / "data" / "cache";  // not there yet
  auto log = std::make_shared<EncoderLog>();
  {
    auto s = Spotter::load(tmp / "w2v", tmp / "wlm", dir, fake_loader(log));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(fs::is_directory(dir / "features-f16"));
    // The order is part of the check: the phoneme encoder first with layer 0, then WavLM with
    // layer 12.
    EXPECT_EQ(log->loads, (std::vector<std::tuple<int32_t, fs::path, size_t>>{
                              {0, tmp / "w2v", 0}, {1, tmp / "wlm", 12}}));
    EXPECT_EQ(log->alive, 2);
    EXPECT_EQ(s->terms().size(), 0u);
    EXPECT_EQ(s->bank(), nullptr);
  }
  // Leaving the inner block destroyed the spotter, and both encoders had to go with it.
  EXPECT_EQ(log->alive, 0);

  // The old feature folder goes with its contents; existing new files stay.
  fs::create_directories(dir / "features" / "deep");
  spit(dir / "features" / "deep" / "a_1.feat", "old");
  spit(dir / "features-f16" / "a_1.feat", std::string(16, '\0'));
  auto again = Spotter::load(tmp / "w2v", tmp / "wlm", dir, fake_loader(log));
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(dir / "features"));
  EXPECT_TRUE(fs::exists(dir / "features-f16" / "a_1.feat"));
}

TEST(SpotterLoad, Failures) {
  TempDir tmp;
  auto log = std::make_shared<EncoderLog>();
  log->fail_wavlm_load = true;
  auto s = Spotter::load(tmp / "w2v", tmp / "wlm", tmp / "cache", fake_loader(log));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "qf_speech_load: missing weight encoder.layers.0");
  EXPECT_EQ(log->alive, 0);  // the phoneme encoder was released again

  log->fail_wavlm_load = false;
  spit(tmp / "file", "x");  // the cache folder cannot be made under a file
  auto blocked = Spotter::load(tmp / "w2v", tmp / "wlm", tmp / "file" / "cache", fake_loader(log));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(log->alive, 0);
}

TEST(SpotterEncoders, PaddingAndNormalisation) {
  Harness h;
  // 100 samples: 1500 zeros are appended before the mean and deviation are taken.
  std::vector<float> short_clip(100);
  // The samples run from 0.25 to 0.31 and none is zero, so clip and padding stay distinguishable
  // in what the encoder saw.
  for (size_t i = 0; i < short_clip.size(); ++i) short_clip[i] = 0.25f + 0.01f * float(i % 7);
  ASSERT_TRUE(h.s().logp(short_clip));
  const std::vector<float>& seen = h.log->phone_input;
  ASSERT_EQ(seen.size(), 1600u);
  double mean = 0, power = 0;
  for (float v : seen) mean += v;
  mean /= 1600;
  for (float v : seen) power += (v - mean) * (v - mean);
  EXPECT_NEAR(mean, 0.0, 1e-6);
  EXPECT_NEAR(power / 1600, 1.0, 1e-4);
  for (size_t i = 100; i < 1600; ++i) ASSERT_EQ(seen[i], seen[1599]);  // the zeros, normalised
  // Shows that the padding came first. Over all 1600 samples the mean is about 0.017 and the
  // deviation 0.068, so 0.25 maps to about 3.4; taken over the 100 samples alone it would map to
  // about -1.5.
  EXPECT_GT(seen[0], 1.0f);

  ASSERT_TRUE(h.s().wavlm_frames(short_clip));
  // WavLM input is filled up to 800 samples, half the phoneme side's minimum, and keeps its level:
  // the clip must come through unchanged.
  ASSERT_EQ(h.log->wavlm_input.size(), 800u);
  EXPECT_TRUE(std::equal(short_clip.begin(), short_clip.end(), h.log->wavlm_input.begin()));
  for (size_t i = 100; i < 800; ++i) ASSERT_EQ(h.log->wavlm_input[i], 0.0f);

  // Long enough audio goes to WavLM as it is; the encoders' frames come back as they are.
  const std::vector<float> clip = tones({5, 6, 7, 8});
  auto frames = h.s().wavlm_frames(clip);
  ASSERT_TRUE(frames);
  EXPECT_EQ(h.log->wavlm_input, clip);
  // 1280 samples are already above the minimum of 800, so there are exactly 4 frames and none from
  // padding.
  EXPECT_EQ(frames->size(), 4 * wavlm_width);
  auto lp = h.s().logp(clip);
  ASSERT_TRUE(lp);
  EXPECT_EQ(lp->size(), 5 * phone_width);  // 1280 samples, padded to 1600

  h.log->fail_phone = true;
  auto failed = h.s().logp(clip);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "qf_speech_run: out of luck");
}

// ---- learning and the feature files ----

TEST(SpotterLearn, WritesTheFileAndCaches) {
  Harness h;
  // Nine frames in three runs. Templates are counted per run and WavLM rows per frame, so the two
  // sizes checked below differ: 3 against 9.
  const std::vector<int> classes = concat({repeat(5, 3), repeat(9, 2), repeat(14, 4)});
  const std::vector<float> clip = tones(classes);
  auto learned = h.s().learn("e1_1", clip);
  ASSERT_TRUE(learned) << learned.error().message();
  EXPECT_EQ(learned->soft.size(), 3 * phone_width);  // three runs, the pads are blank
  EXPECT_EQ(learned->wavlm.size(), classes.size() * wavlm_width);
  // The phoneme encoder saw the clip between two quiet pads; WavLM the trimmed clip alone.
  EXPECT_EQ(h.log->phone_input.size(), clip.size() + 2 * audio::quiet_pad_size);
  EXPECT_EQ(h.log->wavlm_input, audio::trim(clip));

  const std::string bytes = slurp(h.file("e1_1"));
  // The 16 bytes of the header, then 2 bytes for each value of either kind.
  EXPECT_EQ(bytes.size(), 16 + 2 * (learned->soft.size() + learned->wavlm.size()));
  EXPECT_EQ(bytes.substr(0, 16), header(learned->soft.size(), learned->wavlm.size()));
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists(audio::tmp_path(h.file("e1_1"))));

  // The cache answers without the encoders or the file.
  fs::remove(h.file("e1_1"));
  const int before = h.runs();
  // The WAV path leads nowhere and the feature file is gone, so a successful answer can only come
  // from memory.
  auto cached = h.s().features({"e1_1", h.tmp / "missing.wav", ""});
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *learned);
  EXPECT_EQ(h.runs(), before);
}

TEST(SpotterLearn, EmptyRecording) {
  Harness h;
  auto learned = h.s().learn("e1_1", {});
  ASSERT_TRUE(learned) << learned.error().message();
  EXPECT_EQ(h.log->phone_input.size(), 16000u);  // two quiet pads
  // Nothing is left after trimming, so WavLM gets its minimum of 800 zeros.
  EXPECT_EQ(h.log->wavlm_input, std::vector<float>(800, 0.0f));
  EXPECT_TRUE(learned->soft.empty());
  // 800 samples hold two whole frames of 320. An empty recording thus has WavLM frames although it
  // has no templates.
  EXPECT_EQ(learned->wavlm.size(), 2 * wavlm_width);
}

TEST(SpotterLearn, RoundTripThroughTheFileShowsTheHalfPrecision) {
  Harness h;
  const std::vector<int> classes = concat({repeat(7, 2), repeat(0, 1), repeat(21, 3)});
  auto learned = h.s().learn("e1_1", tones(classes));
  ASSERT_TRUE(learned);

  // In memory the templates keep 32 bits; the WavLM frames are already half precision.
  EXPECT_EQ(rounded(learned->wavlm.span()), learned->wavlm.to_vector());
  EXPECT_NE(rounded(learned->soft.span()), learned->soft.to_vector());

  // A new spotter reads the file back, without the encoders and without a WAV file.
  h.reload();
  // Counted after the reload: the new spotter starts with an empty memory, and the run count of
  // the shared log carries on.
  const int before = h.runs();
  auto read = h.s().features({"e1_1", h.tmp / "missing.wav", ""});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(h.runs(), before);
  // The templates come back changed, each value at its nearest half-precision neighbour. The same
  // key therefore has slightly different templates right after learning and after a restart.
  EXPECT_EQ(read->soft.to_vector(), rounded(learned->soft.span()));
  EXPECT_EQ(read->wavlm, learned->wavlm);
}

TEST(SpotterFeatures, FileValidity) {
  // One row of each kind. The pair of bytes added below is 1.0 in half precision, low byte first;
  // its length is given because the literal starts with a zero byte, which would otherwise end it.
  std::string whole = header(phone_width, wavlm_width);
  for (size_t i = 0; i < phone_width + wavlm_width; ++i) whole += std::string("\x00\x3c", 2);
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  // The overflow cases have the length that wrapped arithmetic expects: 2^63 + 2^63 is 0 in 64
  // bits, and so is twice 2^63, which leaves 16 bytes. The row cases agree with their counts, so
  // only the check for whole rows can turn them down.
  const Case cases[] = {
      {"15 bytes", std::string(15, '\0'), false},
      {"16 zero bytes", std::string(16, '\0'), true},
      {"whole rows of ones", whole, true},
      {"one byte more than the counts", whole + "x", false},
      {"one byte fewer", whole.substr(0, whole.size() - 1), false},
      {"counts whose sum overflows", header(uint64_t{1} << 63, uint64_t{1} << 63), false},
      {"counts whose double overflows", header(uint64_t{1} << 63, 0), false},
      {"soft values not whole rows", header(100, 0) + std::string(200, '\0'), false},
      {"WavLM values not whole rows",
       header(phone_width, 100) + std::string(2 * (phone_width + 100), '\0'), false},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder and spotter, as a cached entry from an earlier case would hide
    // the file under test.
    Harness h;
    const engine::TermSample sample = h.sample("e1_1", {4, 4, 8});
    // The file has to be in place before the features are first asked for, because afterwards
    // memory answers and the file is not consulted.
    spit(h.file("e1_1"), c.bytes);
    auto got = h.s().features(sample);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    if (c.valid) {
      EXPECT_EQ(h.runs(), 0) << c.what;
      // Two cases are valid, the bare header with no rows and the file with one row of each kind;
      // the length tells them apart.
      const size_t n_soft = c.bytes.size() > 16 ? phone_width : 0;
      EXPECT_EQ(got->soft.to_vector(), std::vector<float>(n_soft, 1.0f)) << c.what;
      EXPECT_EQ(got->wavlm.to_vector(), std::vector<float>(n_soft ? wavlm_width : 0, 1.0f))
          << c.what;
      EXPECT_EQ(slurp(h.file("e1_1")), c.bytes) << c.what;
    } else {
      // Learned again from the WAV file, which rewrote the feature file.
      EXPECT_EQ(h.runs(), 2) << c.what;
      EXPECT_EQ(got->soft.size(), 2 * phone_width) << c.what;
      const std::string now = slurp(h.file("e1_1"));
      EXPECT_EQ(now.size(), 16 + 2 * (got->soft.size() + got->wavlm.size())) << c.what;
    }
  }
}

TEST(SpotterFeatures, MissingOrBadWavIsTheError) {
  Harness h;
  auto missing = h.s().features({"e1_1", h.tmp / "nope.wav", ""});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::io));
  // The outermost step of the error chain names the file that could not be read.
  EXPECT_EQ(missing.error().chain().front(), "reading " + (h.tmp / "nope.wav").string());

  spit(h.tmp / "bad.wav", "not a wav at all, not even close");
  auto bad = h.s().features({"e1_2", h.tmp / "bad.wav", ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::bad_wav));
  // A recording that cannot be parsed must leave no feature file behind.
  EXPECT_FALSE(fs::exists(h.file("e1_2")));
}

TEST(SpotterFeatures, ForgetLearnsAgainFromTheWav) {
  Harness h;
  const engine::TermSample sample = h.sample("e1_1", {4, 4, 8});
  ASSERT_TRUE(h.s().features(sample));
  ASSERT_TRUE(fs::exists(h.file("e1_1")));
  EXPECT_EQ(h.runs(), 2);
  // Both the memory entry and the file must go. If either stayed, the next request would be
  // answered from it and the run count would remain at 2.
  h.s().forget("e1_1");
  EXPECT_FALSE(fs::exists(h.file("e1_1")));
  ASSERT_TRUE(h.s().features(sample));
  EXPECT_EQ(h.runs(), 4);
  EXPECT_TRUE(fs::exists(h.file("e1_1")));

  // Keys never learned, and a folder that is not there, are no trouble.
  h.s().forget("never_1");
  forget_cached(h.cache, "never_2");
  forget_cached(h.tmp / "nowhere", "e1_1");
  forget_cached(h.cache, "e1_1");
  EXPECT_FALSE(fs::exists(h.file("e1_1")));
}

TEST(SpotterFeatures, UnwritableFileOnlyWarns) {
  Harness h;
  // With a plain file where the folder belongs, the feature file cannot be written, while the
  // encoders still work.
  fs::remove_all(h.cache / "features-f16");
  spit(h.cache / "features-f16", "in the way");
  auto learned = h.s().learn("e1_1", tones({6, 6, 9}));
  ASSERT_TRUE(learned) << learned.error().message();
  EXPECT_EQ(learned->soft.size(), 2 * phone_width);
  const int before = h.runs();
  // With neither a feature file nor a WAV file to read, this shows that the features were kept in
  // memory although writing them failed.
  auto again = h.s().features({"e1_1", h.tmp / "missing.wav", ""});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *learned);
  EXPECT_EQ(h.runs(), before);
}

TEST(SpotterFeatures, EncoderFailureKeepsTheEarlierEntry) {
  Harness h;
  auto first = h.s().learn("e1_1", tones({6, 6, 9}));
  ASSERT_TRUE(first);
  const std::string file = slurp(h.file("e1_1"));
  h.log->fail_wavlm = true;
  // The new clip has other classes than the first, so an entry partly or wholly overwritten would
  // show in the comparisons below.
  auto failed = h.s().learn("e1_1", tones({30, 31}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrorKind::native));
  EXPECT_EQ(slurp(h.file("e1_1")), file);
  auto kept = h.s().features({"e1_1", h.tmp / "missing.wav", ""});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *first);
}

TEST(SpotterFeatures, KeysThatAreNotFileNames) {
  Harness h;
  // The empty key, a step to the parent folder, a separator, an embedded zero byte and 201
  // characters. The length argument of the fourth keeps the text after its zero byte.
  const std::string keys[] = {"", "../escape", "a/b", std::string("a\0b", 3),
                              std::string(201, 'k')};
  for (const std::string& key : keys) {
    auto learned = h.s().learn(key, tones({6, 6}));
    ASSERT_FALSE(learned) << key;
    EXPECT_TRUE(learned.error().is(ErrorKind::argument)) << key;
    // The WAV file named here is good, so the failure must come from the key.
    auto fetched = h.s().features({key, h.sample("ok_1", {6}).path, ""});
    ASSERT_FALSE(fetched) << key;
    h.s().forget(key);
    forget_cached(h.cache, key);
  }
  // The key is checked before any encoder is started.
  EXPECT_EQ(h.runs(), 0);
  // Where "../escape" would have ended up if joined to the features-f16 folder.
  EXPECT_FALSE(fs::exists(h.cache / "escape.feat"));
  EXPECT_TRUE(fs::exists(h.tmp / "ok_1.wav"));
}

// ---- ranking ----

engine::Term term(std::string id, std::string written, std::vector<engine::TermSample> samples) {
  return {std::move(id), std::move(written), std::move(samples)};
}

// Three names of distinct sounds, each with one sample.
struct Lexicon {
  // The names use separate ranges of classes, so a frame of one matches no template of another.
  // Each starts and ends with a run of a single frame, which leaves the alignment one possible
  // first and last frame and makes the expected spans exact.
  std::vector<int> ada = concat({repeat(5, 1), repeat(9, 3), repeat(13, 3), repeat(17, 1)});
  std::vector<int> bea = concat({repeat(24, 1), repeat(28, 3), repeat(32, 3), repeat(36, 1)});
  std::vector<int> cy = concat({repeat(41, 1), repeat(45, 3), repeat(49, 3), repeat(53, 1)});
  std::vector<engine::Term> terms;

  // Writes the three WAV files into the harness folder, so the harness must outlive every use of
  // the terms. Nothing is learned yet.
  explicit Lexicon(Harness& h) {
    terms = {term("a", "Ada", {h.sample("a_1", ada, "ada")}),
             term("b", "Bea", {h.sample("b_1", bea, "bee")}),
             term("c", "Cy", {h.sample("c_1", cy, "sigh")})};
  }
};

std::vector<std::string> ids(const std::vector<engine::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.term.id);
  return out;
}

TEST(SpotterRank, FindsTheNameThatWasSaid) {
  Harness h;
  Lexicon lex(h);
  // Ten silent frames, four of a class no name uses, then Bea at frames 14 to 21.
  const std::vector<float> audio = tones(concat({repeat(0, 10), repeat(58, 4), lex.bea, repeat(0, 10)}));
  auto hits = h.s().rank(lex.terms, audio, "I met bee yesterday", 10);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ(hits->front().term.id, "b");
  const engine::Hit& b = hits->front();
  EXPECT_EQ(b.term, lex.terms[1]);
  ASSERT_TRUE(b.soft && b.wavlm);
  EXPECT_GT(*b.soft, -0.3);
  // The WavLM evidence is the negated cost of the best match. The same frames occur in the audio,
  // so the cost is close to 0, the best there is.
  EXPECT_NEAR(*b.wavlm, 0.0, 1e-3);
  EXPECT_EQ(b.text, 1.0);  // "bee" is what was heard on the sample
  EXPECT_NEAR(b.confidence, 1.0, 1e-3);
  // The start is that of the first frame, 14 * 0.02 = 0.28 s. The end is that of the last frame
  // and includes its length: 21 * 0.02 + 0.02 = 0.44 s.
  EXPECT_DOUBLE_EQ(b.span.first, 14 * 0.02);
  EXPECT_DOUBLE_EQ(b.span.second, (14 + 7) * 0.02 + 0.02);
  for (const auto& other : *hits) {
    EXPECT_LE(other.score, b.score);
    EXPECT_GE(other.confidence, 0.0);
    EXPECT_LE(other.confidence, 1.0);
  }
  EXPECT_LT((*hits)[2].confidence, 0.5);
}

TEST(SpotterRank, SpanOfTheBestRecording) {
  Harness h;
  // Runs of 1, 2, 2, 2, 2, 2, 3 and 1 frames aligned at frames 10 to 24.
  const std::vector<int> name = concat({repeat(5, 1), repeat(9, 2), repeat(13, 2), repeat(17, 2),
                                        repeat(21, 2), repeat(25, 2), repeat(29, 3), repeat(33, 1)});
  // Guards the arithmetic below: 15 frames from frame 10 on end with frame 24, which starts at
  // 0.48 s and ends at 0.5 s.
  ASSERT_EQ(name.size(), 15u);
  const std::vector<engine::Term> terms = {term("a", "Ada", {h.sample("a_1", name)})};
  auto hits = h.s().rank(terms, tones(concat({repeat(0, 10), name, repeat(0, 15)})), "", 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_DOUBLE_EQ(hits->front().span.first, 0.2);
  EXPECT_DOUBLE_EQ(hits->front().span.second, 0.5);
  EXPECT_EQ(hits->front().score, 0.0);  // a single name standardises to 0 everywhere
}

TEST(SpotterRank, EdgeCases) {
  Harness h;
  Lexicon lex(h);
  const std::vector<float> audio = tones(concat({repeat(0, 5), lex.ada, repeat(0, 5)}));

  // An empty list: nothing happens, and the bank stays.
  ASSERT_TRUE(h.s().rank(lex.terms, audio, "", 3));
  const auto bank = h.s().bank();
  // Read after the first ranking, when all samples are learned; from here on a ranking of the same
  // list costs the two runs over its audio.
  const int runs = h.runs();
  auto none = h.s().rank({}, audio, "Ada", 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(h.s().bank(), bank);
  EXPECT_EQ(h.runs(), runs);

  // k = 0 ranks and answers nothing; a k past the list answers every name.
  auto zero = h.s().rank(lex.terms, audio, "", 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  // Asking for no hits still ranks: the audio went through both encoders once.
  EXPECT_EQ(h.runs(), runs + 2);
  auto all = h.s().rank(lex.terms, audio, "", 99);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(all->front().term.id, "a");
}

TEST(SpotterRank, NameWithoutEvidence) {
  Harness h;
  // Names without samples: no encoder runs, no evidence, equal scores in offered order.
  const std::vector<engine::Term> terms = {term("z", "Zed", {}), term("m", "Amy", {}),
                                           term("x", "123", {})};
  // No name has templates or WavLM frames to compare, so the audio is not encoded either.
  auto hits = h.s().rank(terms, tones(repeat(5, 20)), "", 5);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"z", "m", "x"}));
  for (const auto& hit : *hits) {
    EXPECT_FALSE(hit.soft);
    EXPECT_FALSE(hit.wavlm);
    EXPECT_EQ(hit.text, 0.0);
    EXPECT_EQ(hit.span, (std::pair<double, double>{0, 0}));
    EXPECT_EQ(hit.confidence, 0.0);
    EXPECT_EQ(hit.score, 0.0);
  }
  EXPECT_EQ(h.runs(), 0);

  // Letters alone then order them.
  auto by_text = h.s().rank(terms, tones(repeat(5, 20)), "and amy came", 5);
  ASSERT_TRUE(by_text);
  // Only Amy occurs in the text. The other two stay tied and keep the order in which they were
  // offered.
  EXPECT_EQ(ids(*by_text), (std::vector<std::string>{"m", "z", "x"}));
  EXPECT_EQ(by_text->front().text, 1.0);
  EXPECT_EQ(h.runs(), 0);
}

TEST(SpotterRank, EncoderRunsOnlyForEvidenceThatExists) {
  Harness h;
  // A silent sample has no templates but WavLM frames: the phoneme encoder stays idle.
  const std::vector<engine::Term> terms = {term("q", "Quiet", {h.sample("q_1", repeat(0, 10))})};
  // Learns the sample first, so that the counts read next leave out its own runs and show the
  // ranking alone.
  ASSERT_TRUE(h.s().features(terms[0].samples[0]));
  const int phone = h.log->phone_runs;
  const int wavlm = h.log->wavlm_runs;
  auto hits = h.s().rank(terms, tones(repeat(5, 20)), "", 1);
  ASSERT_TRUE(hits);
  EXPECT_EQ(h.log->phone_runs, phone);
  EXPECT_EQ(h.log->wavlm_runs, wavlm + 1);
  EXPECT_FALSE(hits->front().soft);
  EXPECT_TRUE(hits->front().wavlm);
  // The span comes from the phoneme alignment. WavLM evidence alone gives none, and the span stays
  // at zero.
  EXPECT_EQ(hits->front().span, (std::pair<double, double>{0, 0}));
}

TEST(SpotterRank, BankOrderAndSharedBuffers) {
  Harness h;
  const std::vector<engine::Term> terms = {
      term("a", "Ada", {h.sample("a_1", {5, 5, 9}, "ada"), h.sample("a_2", repeat(0, 6), "")}),
      term("x", "42", {}),
      term("b", "Bo", {h.sample("b_1", {20, 21}, "beau")}),
  };
  ASSERT_TRUE(h.s().rank(terms, tones(repeat(5, 20)), "", 3));
  const auto bank = h.s().bank();
  ASSERT_TRUE(bank);
  // For each term the written name in lower case, then what was heard on its samples. An empty
  // heard text adds nothing, and neither does "42", which has no letters.
  EXPECT_EQ(bank->texts, (std::vector<std::string>{"ada", "ada", "bo", "beau"}));
  // Owners are positions in the list of terms. Term 1 has neither text nor samples, so it appears
  // in no owner list, and the others keep their numbers 0 and 2.
  EXPECT_EQ(bank->text_owner, (std::vector<size_t>{0, 0, 2, 2}));
  EXPECT_EQ(bank->soft_owner, (std::vector<size_t>{0, 2}));  // the silent sample has none
  // Templates per recording, one for each run: 5, 5, 9 gives 2 and 20, 21 gives 2. The WavLM
  // lengths below count frames instead, 3, 6 and 2.
  EXPECT_EQ(bank->soft_lens, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(bank->wavlm_owner, (std::vector<size_t>{0, 0, 2}));
  EXPECT_EQ(bank->wavlm_lens, (std::vector<size_t>{3, 6, 2}));
  EXPECT_EQ(h.s().terms(), terms);

  // One copy of every recording: the bank holds the cache's buffers.
  auto a1 = h.s().features(terms[0].samples[0]);
  ASSERT_TRUE(a1);
  // Equal addresses, not just equal values: a second copy would pass a comparison of contents.
  EXPECT_EQ(bank->soft[0].data(), a1->soft.data());
  EXPECT_EQ(bank->wavlm[0].data(), a1->wavlm.data());
}

TEST(SpotterRank, EvidenceIsThatOfTheScoringCore) {
  // The ranking scores the cache's buffers in place; the evidence must equal the scoring core's
  // over the bank laid out as one list (templates as they are, WavLM frames made unit length).
  Harness h;
  Lexicon lex(h);
  std::vector<engine::Term> terms = lex.terms;
  // A second recording for Bea makes the choice between recordings of one name part of the test.
  terms[1].samples.push_back(h.sample("b_2", concat({repeat(28, 2), repeat(33, 4)}), ""));
  const std::vector<float> audio =
      tones(concat({repeat(0, 7), lex.cy, repeat(33, 3), lex.bea, repeat(0, 4)}));
  auto hits = h.s().rank(terms, audio, "", 3);
  ASSERT_TRUE(hits);
  const auto bank = h.s().bank();

  std::vector<float> templates, frames;
  for (const Floats& f : bank->soft) templates.insert(templates.end(), f.span().begin(), f.span().end());
  for (const Floats& f : bank->wavlm) frames.insert(frames.end(), f.span().begin(), f.span().end());
  // The bank keeps the frames as they were learned, so both sides are brought to unit length here
  // before the costs are computed.
  normalize_rows(frames);
  auto lp = h.s().logp(audio);
  auto query = h.s().wavlm_frames(audio);
  ASSERT_TRUE(lp && query);
  normalize_rows(*query);
  const auto aligned = Spotter::align(*lp, templates, offsets(bank->soft_lens), bank->soft_lens);
  const auto costs = subseq_dtw(frames, *query, offsets(bank->wavlm_lens), bank->wavlm_lens);

  for (const engine::Hit& hit : *hits) {
    // The ids "a", "b" and "c" stand at positions 0, 1 and 2 of the list, which are the owner
    // numbers in the bank.
    const size_t i = static_cast<size_t>(hit.term.id[0] - 'a');
    size_t best = aligned.size();  // the first recording of the greatest score
    for (size_t r = 0; r < aligned.size(); ++r)
      if (bank->soft_owner[r] == i && (best == aligned.size() || aligned[r].score > aligned[best].score))
        best = r;
    ASSERT_LT(best, aligned.size());
    // Starting from the value for no score, the largest negated cost is the smallest cost among
    // the name's recordings.
    double wavlm = no_score;
    for (size_t r = 0; r < costs.size(); ++r)
      if (bank->wavlm_owner[r] == i) wavlm = std::max(wavlm, -double(costs[r]));
    ASSERT_TRUE(hit.soft && hit.wavlm) << hit.term.id;
    // Compared exactly, without a tolerance: scoring in place has to reach the same bits as
    // scoring the flat list.
    EXPECT_EQ(*hit.soft, aligned[best].score / double(bank->soft_lens[best]) - 3.0) << hit.term.id;
    EXPECT_EQ(hit.span, (std::pair<double, double>{double(aligned[best].start) * 0.02,
                                                    double(aligned[best].end) * 0.02 + 0.02}));
    EXPECT_EQ(*hit.wavlm, wavlm) << hit.term.id;
  }
  EXPECT_EQ(bank->soft_owner, (std::vector<size_t>{0, 1, 1, 2}));
}

TEST(SpotterRank, BankReuseAndRebuild) {
  Harness h;
  Lexicon lex(h);
  const std::vector<float> audio = tones(concat({repeat(0, 5), lex.cy, repeat(0, 5)}));
  ASSERT_TRUE(h.s().rank(lex.terms, audio, "", 3));
  EXPECT_EQ(h.runs(), 3 * 2 + 2);  // three samples learned, then the audio once per encoder
  const auto first = h.s().bank();

  auto again = h.s().rank(lex.terms, audio, "", 3);
  ASSERT_TRUE(again);
  // Only the audio is encoded again; the samples are answered by the bank.
  EXPECT_EQ(h.runs(), 3 * 2 + 2 + 2);
  // The same object, not an equal one, so nothing was rebuilt.
  EXPECT_EQ(h.s().bank(), first);

  // What was heard on one sample changes: the bank is rebuilt from the cache.
  std::vector<engine::Term> changed = lex.terms;
  changed[2].samples[0].heard_as = "see";
  auto rebuilt = h.s().rank(changed, audio, "", 3);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(h.s().bank(), first);
  EXPECT_EQ(h.s().bank()->texts.back(), "see");
  EXPECT_EQ(h.s().terms(), changed);
  EXPECT_EQ(h.runs(), 3 * 2 + 2 + 2 + 2);
}

TEST(SpotterRank, LearnAndForgetDropTheBank) {
  Harness h;
  Lexicon lex(h);
  const std::vector<float> audio = tones(concat({repeat(0, 5), lex.ada, repeat(0, 5)}));
  auto before = h.s().rank(lex.terms, audio, "", 3);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->front().term.id, "a");

  // A key is learned anew with Cy's sound: the next ranking must use the new features.
  ASSERT_TRUE(h.s().learn("a_1", tones(lex.cy)));
  EXPECT_EQ(h.s().bank(), nullptr);
  auto relearned = h.s().rank(lex.terms, tones(concat({repeat(0, 5), lex.cy, repeat(0, 5)})), "", 3);
  ASSERT_TRUE(relearned);
  // The key a_1 now carries Cy's sound, so Ada and Cy both match the audio and take the first two
  // places in either order. With the old features Ada would have been far off.
  ASSERT_TRUE((*relearned)[0].wavlm && (*relearned)[1].wavlm);
  EXPECT_NEAR(*(*relearned)[0].wavlm, 0.0, 1e-3);
  EXPECT_NEAR(*(*relearned)[1].wavlm, 0.0, 1e-3);

  // Learning a key outside the bank leaves it alone.
  const auto bank = h.s().bank();
  ASSERT_TRUE(h.s().learn("other_1", tones(lex.cy)));
  EXPECT_EQ(h.s().bank(), bank);

  // Forgetting a key of the bank drops it; the next ranking learns from the WAV file again.
  h.s().forget("b_1");
  EXPECT_EQ(h.s().bank(), nullptr);
  // The list of terms goes together with the bank, so the next ranking cannot mistake the old list
  // for one that is still built.
  EXPECT_TRUE(h.s().terms().empty());
  const int runs = h.runs();
  ASSERT_TRUE(h.s().rank(lex.terms, audio, "", 3));
  // Two runs to learn b_1 again and two for the audio; the other samples are still cached.
  EXPECT_EQ(h.runs(), runs + 2 + 2);
}

TEST(SpotterRank, UnreadableSampleIsSkipped) {
  Harness h;
  Lexicon lex(h);
  std::vector<engine::Term> terms = lex.terms;
  terms[0].samples.push_back({"a_2", h.tmp / "lost.wav", "ada"});
  const std::vector<float> audio = tones(concat({repeat(0, 5), lex.ada, repeat(0, 5)}));
  auto hits = h.s().rank(terms, audio, "", 3);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(hits->front().term.id, "a");
  // The lost recording adds no entry, so each name owns one recording.
  EXPECT_EQ(h.s().bank()->soft_owner, (std::vector<size_t>{0, 1, 2}));
  // The text heard on the lost recording still counts: "ada" stands there as the written name and
  // once for each of the two samples.
  EXPECT_EQ(h.s().bank()->texts,
            (std::vector<std::string>{"ada", "ada", "ada", "bea", "bee", "cy", "sigh"}));
}

TEST(SpotterRank, FailuresLeaveTheOldBankOrKeepTheNewOne) {
  Harness h;
  Lexicon lex(h);
  const std::vector<float> audio = tones(concat({repeat(0, 5), lex.ada, repeat(0, 5)}));
  // A bank of Ada alone. The recordings of the other two stay unlearned, which the first failure
  // below depends on.
  ASSERT_TRUE(h.s().rank({lex.terms[0]}, audio, "", 3));
  const auto old_bank = h.s().bank();

  // Learning a new sample fails in the encoder: the ranking fails, the old bank stays.
  h.log->fail_phone = true;
  auto failed = h.s().rank(lex.terms, audio, "", 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "qf_speech_run: out of luck");
  EXPECT_EQ(h.s().bank(), old_bank);
  EXPECT_EQ(h.s().terms(), std::vector<engine::Term>{lex.terms[0]});

  // The bank builds, then the encoder fails on the audio: the new bank stays.
  h.log->fail_phone = false;
  // Learns the remaining samples while the encoders work, so that the next failure can only strike
  // on the audio, after the bank has been built.
  for (const auto& t : lex.terms) ASSERT_TRUE(h.s().features(t.samples[0]));
  h.log->fail_wavlm = true;
  ASSERT_FALSE(h.s().rank(lex.terms, audio, "", 3));
  EXPECT_NE(h.s().bank(), old_bank);
  EXPECT_EQ(h.s().terms(), lex.terms);
}

TEST(SpotterRank, SameHitsOnOneAndEightThreads) {
  // The thread setting is shared by the whole process. The destructor puts it back to 0 even when
  // an assertion leaves the test early.
  struct Restore {
    ~Restore() { qf::tensor::set_threads(0); }
  } restore;
  Harness h;
  std::vector<engine::Term> terms;
  for (int i = 0; i < 40; ++i) {
    std::vector<int> classes;
    // 8 to 12 frames, each with a class from 1 to 60, so no sample has a silent frame. The speech
    // below also takes in class 0.
    for (int f = 0; f < 8 + i % 5; ++f) classes.push_back(1 + (i * 7 + f * 3 + f * f) % 60);
    const std::string id = fmt::format("t{}", i);
    terms.push_back(term(id, fmt::format("Name{}", char('a' + i % 26)),
                         {h.sample(fmt::format("{}_1", id), classes, "name")}));
  }
  std::vector<int> speech;
  for (int f = 0; f < 300; ++f) speech.push_back((f * 11 + f / 7) % 61);
  const std::vector<float> audio = tones(speech);
  qf::tensor::set_threads(1);
  auto one = h.s().rank(terms, audio, "the name namec said", 40);
  qf::tensor::set_threads(8);
  // An unchanged list would reuse the first ranking's bank, so the spotter is reset between the
  // two.
  h.s().reset();
  auto eight = h.s().rank(terms, audio, "the name namec said", 40);
  ASSERT_TRUE(one && eight);
  ASSERT_EQ(one->size(), eight->size());
  for (size_t i = 0; i < one->size(); ++i) {
    const auto& a = (*one)[i];
    const auto& b = (*eight)[i];
    EXPECT_EQ(a.term.id, b.term.id);
    // Compares the bits of the two numbers, which is stricter than equality: even 0.0 and -0.0
    // would differ.
    EXPECT_EQ(std::memcmp(&a.score, &b.score, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&a.confidence, &b.confidence, sizeof(double)), 0);
    EXPECT_EQ(a.soft, b.soft);
    EXPECT_EQ(a.wavlm, b.wavlm);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.span, b.span);
  }
}

// ---- locate ----

TEST(SpotterLocate, FindsTheNameInsideTheWindow) {
  Harness h;
  const std::vector<int> name = concat({repeat(5, 1), repeat(9, 3), repeat(13, 3), repeat(17, 1)});
  // Five frames of one class collapse into a single template, too few to locate with, so this
  // sample must not disturb the result of the others.
  const engine::TermSample one_template = h.sample("a_2", repeat(40, 5));
  const engine::TermSample sample = h.sample("a_1", name);
  // The name is said twice: at frames 30-37 and at frames 400-407 of 600.
  const std::vector<float> audio =
      tones(concat({repeat(0, 30), name, repeat(0, 362), name, repeat(0, 192)}));

  const engine::TermSample lost{"a_3", h.tmp / "lost.wav", ""};  // skipped with a warning
  // The search reaches two seconds beyond the given times on both sides: 8.0 to 8.1 s becomes 6.0
  // to 10.1 s, frames 300 to 505, which holds the second utterance and not the first.
  auto late = h.s().locate(audio, {one_template, lost, sample}, 8.0, 8.1);
  ASSERT_TRUE(late) << late.error().message();
  ASSERT_TRUE(*late);
  EXPECT_DOUBLE_EQ((*late)->start, 400 * 0.02);
  // The end of frame 407, which is also the start of frame 408.
  EXPECT_DOUBLE_EQ((*late)->end, 408 * 0.02);
  EXPECT_GT((*late)->confidence, 0.8);
  EXPECT_LE((*late)->confidence, 1.0);

  auto early = h.s().locate(audio, {sample}, 1.0, 1.5);  // frames 0 to 175
  ASSERT_TRUE(early && *early);
  EXPECT_DOUBLE_EQ((*early)->start, 30 * 0.02);

  // Frames 150 to 350 hold neither: the best there is a poor match.
  auto between = h.s().locate(audio, {sample}, 5.0, 5.0);
  ASSERT_TRUE(between && *between);
  EXPECT_GE((*between)->start, 150 * 0.02);
  // The last frame searched is 350 and an end includes its frame, hence 351.
  EXPECT_LE((*between)->end, 351 * 0.02);
  EXPECT_LT((*between)->confidence, 0.2);
}

TEST(SpotterLocate, AnswersNone) {
  Harness h;
  const std::vector<int> name = concat({repeat(5, 2), repeat(9, 2)});
  // The name lies at frames 300 to 303, from 6.0 s on. A window of 5 to 6 s would contain it, so a
  // missing answer there comes from the samples.
  const std::vector<float> audio = tones(concat({repeat(0, 300), name, repeat(0, 300)}));
  const engine::TermSample sample = h.sample("a_1", name);
  struct Case {
    const char* what;
    std::vector<engine::TermSample> samples;
    double from_s, to_s;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"no samples", {}, 5.0, 6.0},
      {"a single template", {h.sample("a_2", repeat(40, 5))}, 5.0, 6.0},
      {"a window that ends before it starts", {sample}, 5.0, 1.0},
      {"a window past the audio", {sample}, 1e300, 1e300},
      {"an unknown end", {sample}, 5.0, nan},
  };
  for (const Case& c : cases) {
    auto got = h.s().locate(audio, c.samples, c.from_s, c.to_s);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_FALSE(*got) << c.what;
  }
  EXPECT_EQ(h.s().bank(), nullptr);  // locating builds no bank

  // Bounds far outside the audio must be clamped to it before they become frame numbers, as such
  // values fit no integer type.
  auto whole = h.s().locate(audio, {sample}, -1e300, 1e300);
  ASSERT_TRUE(whole && *whole);
  // Frames 300 and 301 both carry the first sound, and the alignment starts on the later one.
  // Names that begin with a single frame leave no such choice.
  EXPECT_DOUBLE_EQ((*whole)->start, 301 * 0.02);

  // An encoder failure has to stay apart from not finding the name: it is an error, while the
  // cases above succeed with an empty answer.
  h.log->fail_phone = true;
  auto failed = h.s().locate(audio, {sample}, 5.0, 6.0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrorKind::native));
}

}  // namespace
}  // namespace quillfen::spotter
