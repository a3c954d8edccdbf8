/*
 * Drives RealEngine through loading, transcribing, enrolling, shortlisting, locating, forgetting,
 * sleeping and waking with fakes in place of the models. The upper set of fakes replaces whole
 * spotters and writers and appends one text line per call to a shared World; the lower set
 * replaces just the model runs beneath front_ends and records into a NativeLog. RealTest gives
 * each test a temporary hub cache and build folder, so a test decides what is missing before it
 * calls load. The fakes keep references to the World or the log, which therefore have to outlive
 * the engine. Many expectations match the recorded lines word for word, so the format of a line in
 * a fake and the tests that read it change together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillfen/base/log.hpp"
#include "quillfen/engine/hub.hpp"
#include "quillfen/engine/real.hpp"
#include "quillfen/engine/weights.hpp"
#include "quillfen/engine/writer.hpp"
#include "quillfen/store/audio.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_cache.hpp"
#include "support/scoped.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_fakes.hpp"
#include "support/writer_fixture.hpp"

namespace quillfen::engine {
// Readable failures for progress reports.
void PrintTo(const Setup& s, std::ostream* os) {
  *os << "{" << s.step << ", " << s.done << ", " << s.total << (s.error ? ", " + *s.error : "") << "}";
}
// The step goes through a string_view so that its characters are compared; two C strings compared
// directly would compare addresses. An absent error equals only another absent error.
bool operator==(const Setup& a, const Setup& b) {
  return std::string_view(a.step) == b.step && a.done == b.done && a.total == b.total && a.error == b.error;
}
}  // namespace quillfen::engine

namespace quillfen::real {
namespace {

using quillfen::testing::FakeHub;
using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::Env;
using quillfen::testing::Captured;
using quillfen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string commit = "0123456789abcdef0123456789abcdef01234567";
const std::string adapter_commit = "89abcdef0123456789abcdef0123456789abcdef";

// ---- fakes of the models: every call goes into one shared list of lines ----

struct Written {
  // What one write call received. The names, heard texts and clips are parallel lists: index n in
  // each describes the same entry, and an entry without a clip holds an empty optional there to
  // keep the lists aligned.
  std::vector<float> audio;
  std::vector<std::string> names, heard;
  std::vector<std::optional<std::vector<float>>> clips;
};

// The state that a test shares with its fakes: the test sets the answers and the failure, and the
// fakes append what they were asked. Spotters and writers write to the same list, so the order
// between the two models can be checked as well.
struct World {
  fs::path cache;
  std::vector<std::string> calls;
  std::string fail_on;  // the call (its first word) that fails
  std::vector<Written> writes;
  std::vector<std::vector<float>> plains;
  std::optional<std::string> bare_answer = "heard it";
  std::vector<engine::Hit> hits;
  std::optional<engine::Located> located;
  int spotters = 0, writers = 0;  // alive

  // The line is recorded before the failure is decided, so a failing call still shows in the list.
  // With fail_on "learn", the line "learn warm 16000" has the head "learn" and gives the error
  // "learn failed". A line without a space, such as "reset", is its own head, because substr
  // accepts npos as a length. An empty fail_on matches no line, since each begins with a word.
  Status step(std::string line) {
    // The head is copied out before the line is moved into the list on the next line.
    std::string head = line.substr(0, line.find(' '));
    calls.push_back(std::move(line));
    if (head == fail_on) return fail(ErrorKind::native, "{} failed", head);
    return {};
  }
};

class FakeSpotter final : public Spotter {
 public:
  explicit FakeSpotter(World& w) : w_(w) { ++w_.spotters; }
  ~FakeSpotter() override { --w_.spotters; }
  Status learn(const std::string& key, engine::Audio audio) override {
    return w_.step(fmt::format("learn {} {}", key, audio.size()));
  }
  // Describes each term with its samples in the recorded line, then returns the hits the test has
  // set, whatever the terms were. The hits are not cut to k here; k only appears in the line.
  Result<std::vector<engine::Hit>> rank(const std::vector<engine::Term>& terms, engine::Audio audio,
                                        std::string_view text, size_t k) override {
    std::vector<std::string> desc;
    for (const auto& t : terms) {
      // A term reads id/written followed by /key:file:heard:exists for each sample. The warm-up's
      // name gives "warm/Warm/warm:warm.wav:Warm:1", where the closing 1 says that the file was on
      // disk at the moment of the call, which can't be seen later because the warm-up removes it.
      std::string d = t.id + "/" + t.written;
      for (const auto& s : t.samples)
        d += fmt::format("/{}:{}:{}:{}", s.key, s.path.filename().string(), s.heard_as, int(fs::exists(s.path)));
      desc.push_back(d);
    }
    QF_CHECK(w_.step(fmt::format("rank [{}] {} {} {}", fmt::join(desc, ","), audio.size(), text, k)));
    return w_.hits;
  }
  // The last word of the line is 1 when the clip is the warm-up noise. The returned length is
  // fixed and does not follow the clip's length.
  Result<std::vector<float>> logp(engine::Audio audio) override {
    QF_CHECK(w_.step(fmt::format("logp {} {}", audio.size(), int(same_noise(audio)))));
    return std::vector<float>(392);
  }
  Result<std::vector<float>> wavlm_frames(engine::Audio audio) override {
    QF_CHECK(w_.step(fmt::format("wavlm {} {}", audio.size(), int(same_noise(audio)))));
    return std::vector<float>(768);
  }
  Result<std::optional<engine::Located>> locate(engine::Audio audio, const std::vector<engine::TermSample>& samples,
                                                double from_s, double to_s) override {
    QF_CHECK(w_.step(fmt::format("locate {} {} {} {}", audio.size(), samples.size(), from_s, to_s)));
    return w_.located;
  }
  // The interface returns nothing here, so a failure chosen through fail_on is dropped and only
  // the recorded line remains. The same holds for reset.
  void forget(const std::string& key) override { (void)w_.step("forget " + key); }
  void reset() override { (void)w_.step("reset"); }

 private:
  // Whether the clip is the warm-up noise repeated from its first sample.
  static bool same_noise(engine::Audio audio) {
    // The noise has 16000 samples, so the warm-up's clip of 128000 has to be eight copies end to
    // end: sample 16000 is compared with noise sample 0 again. An empty clip passes as well.
    const auto noise = warm_noise();
    for (size_t i = 0; i < audio.size(); ++i)
      if (audio[i] != noise[i % noise.size()]) return false;
    return true;
  }
  World& w_;
};

class FakeWriter final : public Writer {
 public:
  explicit FakeWriter(World& w) : w_(w) { ++w_.writers; }
  ~FakeWriter() override { --w_.writers; }
  Result<text::Transcript> plain(engine::Audio audio) override {
    // On failure this returns before the audio is stored, so a failed call leaves a line in calls
    // but nothing in plains.
    QF_CHECK(w_.step(fmt::format("plain {}", audio.size())));
    w_.plains.emplace_back(audio.begin(), audio.end());
    // The token ranges are half-open character offsets into the text: 0 to 5 covers "plain", 6 to
    // 10 covers "text", and the space at 5 belongs to neither.
    return text::Transcript{"plain text", {{0, 5, -0.1f}, {6, 10, -0.2f}}};
  }
  Result<text::Transcript> write(engine::Audio audio, std::span<const writer::Entry> entries) override {
    // Audio and clips are copied into vectors, because the arguments are views and the tests look
    // at the samples after the call has ended.
    Written rec{{audio.begin(), audio.end()}, {}, {}, {}};
    std::vector<std::string> desc;
    for (const auto& e : entries) {
      rec.names.emplace_back(e.name);
      rec.heard.emplace_back(e.heard);
      if (e.clip) rec.clips.emplace_back(std::vector<float>(e.clip->begin(), e.clip->end()));
      else rec.clips.emplace_back(std::nullopt);
      // An entry reads name|heard|clip length, with "-" for no clip. "Warm|Warm|16000" is the
      // warm-up's entry.
      desc.push_back(fmt::format("{}|{}|{}", e.name, e.heard, e.clip ? std::to_string(e.clip->size()) : "-"));
    }
    // This returns early on failure, so a record is added to writes only for a call that
    // succeeded.
    QF_CHECK(w_.step(fmt::format("write {} [{}]", audio.size(), fmt::join(desc, ","))));
    w_.writes.push_back(std::move(rec));
    return text::Transcript{"named text", {{0, 5, -0.1f}}};
  }
  // Returns an empty optional in two cases: when the stop test answers yes, and when a test has
  // reset bare_answer to play a clip with no speech.
  Result<std::optional<std::string>> bare(engine::Audio audio, const writer::StopTest& stop) override {
    QF_CHECK(w_.step(fmt::format("bare {} {}", audio.size(), stop ? "stop" : "never")));
    // The stop test is asked once, after the line is recorded. A run stopped here therefore still
    // shows in calls, unlike one the engine gave up before it began.
    if (stop && stop()) return std::optional<std::string>{};
    return w_.bare_answer;
  }

 private:
  World& w_;
};

class FakeBuilder final : public writer::Builder {
 public:
  explicit FakeBuilder(World& w) : w_(w) {}
  Status build(const fs::path& base, const std::optional<fs::path>& adapter, int32_t layers, int32_t embed,
               int32_t encoder, const fs::path& output, float lora_scale) const override {
    // The base and adapter are recorded as full paths, with "-" for no adapter, but the output
    // only by its file name. The three numbers are joined as in "8/8/16".
    QF_CHECK(w_.step(fmt::format("build {} {} {}/{}/{} {} {}", base.string(), adapter ? adapter->string() : "-",
                                 layers, embed, encoder, output.filename().string(), lora_scale)));
    // Leaves a real file at the output path, because the engine is expected to have the writer
    // under its final name afterwards and a second engine has to find it there.
    spit(output, "built");
    return {};
  }

 private:
  World& w_;
};

// Hands out a new fake on each call, all bound to the same World. A reload after sleep thus makes
// new objects whose calls continue in the same list.
class FakeNative final : public Native {
 public:
  explicit FakeNative(World& w) : w_(w), builder_(w) {}
  Result<std::unique_ptr<Spotter>> spotter(const fs::path& phonemes, const fs::path& wavlm,
                                           const fs::path& cache) const override {
    QF_CHECK(w_.step(fmt::format("spotter {} {} {}", phonemes.filename().string(), wavlm.filename().string(),
                                 cache.string())));
    // The real front end makes this folder too. ForgetWhileLetGoOnlyDeletesTheFeatureFile later
    // puts a feature file into it.
    fs::create_directories(cache / "features-f16");
    return std::unique_ptr<Spotter>(std::make_unique<FakeSpotter>(w_));
  }
  Result<std::unique_ptr<Writer>> writer(const fs::path& file, const fs::path& tokenizer, bool heard,
                                         bool adapter) const override {
    QF_CHECK(w_.step(fmt::format("writer {} {} {} {}", file.string(), tokenizer.filename().string(), int(heard),
                                 int(adapter))));
    return std::unique_ptr<Writer>(std::make_unique<FakeWriter>(w_));
  }
  // Returns a reference to a member, so the builder lives only as long as this object.
  const writer::Builder& builder() const override { return builder_; }
  size_t set_cache_limit(size_t bytes) const override {
    (void)w_.step(fmt::format("cache_limit {}", bytes));
    return 0;
  }
  void clear_cache() const override { (void)w_.step("clear_cache"); }

 private:
  World& w_;
  FakeBuilder builder_;
};

// A hub cache of its own with model files planted the way the hub's tools lay them out.
class RealTest : public ::testing::Test {
 protected:
  TempDir root;
  Env env;
  World world;
  // Takes a reference to world, so world has to be declared above it. The engines keep a reference
  // in turn, so a test's engine must end before the fixture does.
  FakeNative native{world};
  fs::path cache, built;
  std::vector<engine::Setup> reports;

  void SetUp() override {
    env.set("HF_HUB_CACHE", (root / "hub").string());
    // Set next to the cache folder so that a token from the machine's own environment does not
    // reach the tests.
    env.set("HF_TOKEN", "");
    cache = root / "data" / "cache";
    built = root / "built";
    world.cache = cache;
  }

  // With these four in the cache and no adapter set, load has nothing to download. The build step
  // still runs unless place_base_writer has been called too.
  void plant_base_models() {
    for (const auto& m : {weights::tokenizer(), weights::phonemes(), weights::wavlm(), weights::base()})
      quillfen::testing::plant_model(m, "x", commit);
  }
  // The built writer of the base setting at 8/8/16.
  fs::path base_writer() {
    // The path depends on the adapter, the base revision and the quantization. The nullopt stands
    // for no adapter; a test with an adapter asks built_path itself and passes the folder.
    auto p = writer::built_path(built, std::nullopt, weights::base().revision, weights::Quant{});
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  void place_base_writer() {
    fs::create_directories(base_writer().parent_path());
    spit(base_writer(), "built");
  }

  // Reads cache and built at the moment of the call. LoadFailuresAreTheAnswer relies on that when
  // it moves built to a new folder for each case.
  RealEngine make(Settings s = {}) { return RealEngine(std::move(s), cache, built, native); }

  // The callback captures the fixture and only appends. A test that loads twice clears reports in
  // between, or the second load's steps follow the first's.
  engine::Progress recorder() {
    return std::make_shared<const std::function<void(const engine::Setup&)>>(
        [this](const engine::Setup& s) { reports.push_back(s); });
  }

  // An engine loaded on the base setting with its writer in place; the calls list starts empty.
  RealEngine loaded(Settings s = {}) {
    plant_base_models();
    place_base_writer();
    RealEngine e = make(std::move(s));
    auto ok = e.load(recorder());
    EXPECT_TRUE(ok) << ok.error().message();
    // The warm-up has already gone through the fakes and left a plain run and a write behind.
    // Dropping them makes writes[0] the test's own first write. The answers set in world, such as
    // hits and fail_on, stay as they are.
    world.calls.clear();
    world.writes.clear();
    world.plains.clear();
    return e;
  }

  // A lexicon name whose recordings are real WAV files.
  engine::Term term(std::string id, std::string written, std::vector<std::vector<float>> recordings) {
    // An empty list of recordings gives a name without samples, which is how the tests make a name
    // that was only typed.
    engine::Term t{id, std::move(written), {}};
    for (size_t n = 0; n < recordings.size(); ++n) {
      fs::path wav = root / "data" / "lexicon" / id / fmt::format("{}.wav", n);
      fs::create_directories(wav.parent_path());
      EXPECT_TRUE(audio::write_wav(wav, recordings[n]));
      // For id "aaaaaaaaaaaa" the first sample has the key "aaaaaaaaaaaa_0", the file 0.wav and
      // the heard text "heard aaaaaaaaaaaa0". The heard text differs from the written name, so a
      // test can tell which of the two reached the writer.
      t.samples.push_back({fmt::format("{}_{}", id, n), wav, fmt::format("heard {}{}", id, n)});
    }
    return t;
  }
};

// A recording as a transcription keeps it: read back from its file and trimmed.
std::vector<float> kept(const fs::path& wav) {
  // Expected clips take the same path through the file as the engine's, since writing to WAV and
  // reading back may change the sample values slightly.
  auto samples = audio::read_wav(wav);
  EXPECT_TRUE(samples) << samples.error().message();
  return audio::trim(*samples);
}

engine::Setup setup(const char* step, uint64_t done, uint64_t total) { return {step, done, total, std::nullopt}; }

// A clip with a loud middle, so that trimming shortens it.
std::vector<float> spoken(size_t quiet, size_t loud) {
  // The length is twice quiet plus loud: spoken(4000, 8000) has 16000 samples, of which 4000 to
  // 11999 alternate between -0.5 and 0.5. The edges are faint but not zero, so they are not
  // digital silence. With quiet 0 the whole clip is loud.
  std::vector<float> v(quiet * 2 + loud, 0.001f);
  for (size_t i = quiet; i < quiet + loud; ++i) v[i] = (i % 2 ? 0.5f : -0.5f);
  return v;
}

TEST_F(RealTest, LoadWithEverythingPresentReportsOnlyTheLoadSteps) {
  plant_base_models();
  place_base_writer();
  RealEngine e = make();
  // The device reads "loading" until a load has succeeded, and the tests of failing loads check
  // that it stays so.
  EXPECT_EQ(e.device(), "loading");
  ASSERT_TRUE(e.load(recorder()));
  // There is no closing report of 2 of 2; the return of load marks the end.
  EXPECT_THAT(reports, ElementsAre(setup("load", 0, 2), setup("load", 1, 2)));
  EXPECT_EQ(e.device(), "cpu");
  EXPECT_TRUE(e.loaded());
  // The rank line below shows that warm.wav existed during the warm-up, so its absence here means
  // that it was removed again.
  EXPECT_FALSE(fs::exists(cache / "warm.wav"));
  EXPECT_FALSE(fs::exists(cache / "features-f16" / "warm.feat"));

  // The buffer-cache limit comes before the models; the warm-up runs every model path once.
  auto hub_dir = [](const weights::Model& m) { return weights::local(m)->filename().string(); };
  const std::string noise = "1";  // the clips are the noise repeated
  // The whole list is compared, so one extra model call fails the test. The limit is 2147483648
  // bytes, which is 2 GiB, and the clips of 128000 samples are eight times the noise. In the
  // writer line, "1 0" means the heard format is on and there is no adapter. The spotter forgets
  // the warm-up's name and resets before the writer takes its turn.
  EXPECT_THAT(world.calls,
              ElementsAre("cache_limit 2147483648",
                          fmt::format("spotter {} {} {}", hub_dir(weights::phonemes()), hub_dir(weights::wavlm()),
                                      cache.string()),
                          fmt::format("writer {} tokenizer.json 1 0", base_writer().string()),
                          "learn warm 16000",
                          "rank [warm/Warm/warm:warm.wav:Warm:1] 16000 warm 1",
                          "logp 128000 " + noise, "wavlm 128000 " + noise, "forget warm", "reset",
                          "plain 16000", "write 16000 [Warm|Warm|16000]"));
  ASSERT_EQ(world.plains.size(), 1u);
  EXPECT_EQ(world.plains[0], warm_noise());
  ASSERT_EQ(world.writes.size(), 1u);
  EXPECT_EQ(world.writes[0].audio, warm_noise());
  // The clip equals the noise exactly, without the trip through a file and the trimming that
  // kept() allows for with real recordings.
  EXPECT_EQ(world.writes[0].clips[0], warm_noise());
}

TEST_F(RealTest, WarmNoiseIsFixedAndSmall) {
  const auto a = warm_noise();
  ASSERT_EQ(a.size(), 16000u);
  EXPECT_EQ(a, warm_noise());
  // The first sample by hand: one xorshift step from the seed.
  uint64_t s = 0x2545F4914F6CDD1Dull;
  // The shifts are repeated here rather than taken from the engine, so a change to the generator
  // shows up even if it stays deterministic.
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  // Shifting by 40 leaves the top 24 bits, 0 to 16777215. Dividing by 2^24 gives a value from 0 up
  // to but not including 1, taking off 0.5 centres it, and 0.02 scales it to between -0.01 and
  // 0.01. A float holds 24-bit integers exactly, so an exact comparison works.
  EXPECT_EQ(a[0], (static_cast<float>(s >> 40) / 16777216.0f - 0.5f) * 0.02f);
  for (float x : a) {
    // The lower bound can be reached, by 24 zero bits, while the upper one can't, hence GE on one
    // side and LT on the other.
    ASSERT_GE(x, -0.01f);
    ASSERT_LT(x, 0.01f);
  }
  EXPECT_NE(a[0], a[1]);
}

TEST_F(RealTest, LoadBuildsAMissingWriterOnce) {
  plant_base_models();
  RealEngine e = make();
  ASSERT_TRUE(e.load(recorder()));
  EXPECT_THAT(reports, ElementsAre(setup("build", 0, 1), setup("load", 0, 2), setup("load", 1, 2)));
  const fs::path base = *weights::local(weights::base());
  // Built into a temporary name beside the writer file, without an adapter (scale 0).
  ASSERT_GE(world.calls.size(), 4u);
  EXPECT_THAT(world.calls[0], ::testing::StartsWith(fmt::format("build {} - 8/8/16 {}.", (base / "model.safetensors").string(),
                                                                base_writer().stem().string())));
  EXPECT_THAT(world.calls[0], ::testing::EndsWith(".tmp.safetensors 0"));
  EXPECT_EQ(world.calls[1], "cache_limit 2147483648");
  // Index 3 is the writer because build, cache_limit and spotter come before it. It is opened
  // under the final name, not the temporary one it was built under.
  EXPECT_EQ(world.calls[3], fmt::format("writer {} tokenizer.json 1 0", base_writer().string()));
  EXPECT_TRUE(fs::exists(base_writer()));

  // A second engine finds the file and builds nothing.
  reports.clear();
  world.calls.clear();
  RealEngine again = make();
  ASSERT_TRUE(again.load(recorder()));
  EXPECT_THAT(reports, ElementsAre(setup("load", 0, 2), setup("load", 1, 2)));
  // Looking at the first call is enough, since a build comes before the cache limit and everything
  // after it.
  EXPECT_THAT(world.calls[0], Not(HasSubstr("build")));
}

TEST_F(RealTest, LoadDownloadsMissingFilesFirst) {
  plant_base_models();
  // These are 26 bytes, the size shown for the file further down, and with the 3000 bytes of
  // weights the download totals 3026. The scale passed to the builder is 16 / 8 = 2.
  const std::string config = R"({"lora_alpha": 16, "r": 8})";
  const std::string weights_bytes(3000, 'w');
  FakeHub hub;
  hub.add("someone/adapters", adapter_commit,
          {{"mine/adapter_config.json", {config}}, {"mine/adapter_model.safetensors", {weights_bytes}}});
  Settings s;
  // The reference names a repository, a commit and a folder inside it. The folder becomes the
  // adapter's name, and that is already known before anything is downloaded.
  s.adapter = "hf://someone/adapters@" + adapter_commit + "/mine";
  s.weights_source = hub.endpoint();
  s.heard = false;
  RealEngine e = make(s);
  EXPECT_EQ(e.adapter(), "mine");
  std::ostringstream shown;
  // Has to come before load, which does the downloading.
  e.show_downloads(shown, fetch::Display::lines);
  auto ok = e.load(recorder());
  ASSERT_TRUE(ok) << ok.error().message();
  // The download shows as `fetch` shows it: each file, then the whole.
  EXPECT_THAT(shown.str(), HasSubstr("mine/adapter_config.json (someone/adapters): 26 B in "));
  EXPECT_THAT(shown.str(), HasSubstr("mine/adapter_model.safetensors (someone/adapters): 3.0 kB in "));
  EXPECT_THAT(shown.str(), HasSubstr("Downloaded 2 files, 3.0 kB, in "));

  const uint64_t total = config.size() + weights_bytes.size();
  ASSERT_GE(reports.size(), 6u);
  // Both numbers are 0 in this first report; the total of 3026 bytes is required only of the last
  // download report.
  EXPECT_EQ(reports[0], setup("download", 0, 0)) << "reported before the download starts";
  size_t downloads = 0;
  uint64_t last_done = 0;
  // Counts the download reports at the head of the list and stops at the first other step. How
  // many there are is left open, so the checks are that the bytes never fall and that the last
  // report is complete.
  for (const auto& r : reports) {
    if (std::string_view(r.step) != "download") break;
    EXPECT_GE(r.done, last_done) << "bytes only grow";
    last_done = r.done;
    ++downloads;
  }
  EXPECT_EQ(reports[downloads - 1], setup("download", total, total));
  EXPECT_THAT(std::vector(reports.begin() + downloads, reports.end()),
              ElementsAre(setup("build", 0, 1), setup("load", 0, 2), setup("load", 1, 2)));

  // The adapter was merged at its scale into a writer that carries it.
  const fs::path adapter = *weights::local(**weights::parse(s.adapter));
  ASSERT_FALSE(world.calls.empty());
  EXPECT_THAT(world.calls[0], HasSubstr((adapter / "adapter_model.safetensors").string() + " 8/8/16"));
  EXPECT_THAT(world.calls[0], ::testing::EndsWith(" 2")) << "lora_alpha / r";
  // After the build, the cache limit and the spotter, index 3 is the writer. Its flags "0 1" say
  // that the heard format is off and an adapter is merged in.
  EXPECT_THAT(world.calls[3], HasSubstr(" tokenizer.json 0 1"));
}

TEST_F(RealTest, LoadFailuresAreTheAnswer) {
  struct Case {
    const char* name;
    std::string fail_on;
    bool writer_file;  // the build step succeeded
    // When false the hub cache stays empty, so load goes to the hub, which holds nothing.
    bool plant;
    std::string context;  // what a model that fails to load is named by
  } cases[] = {
      {"files missing, no hub", "", false, false, ""},
      {"build", "build", false, true, ""},
      {"spotter", "spotter", false, true, "loading the name spotter from "},
      {"writer", "writer", false, true, "loading the writer "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    // Each case gets its own hub cache and build folder, so files planted or built for one case
    // can't satisfy the next.
    env.set("HF_HUB_CACHE", (fresh / "hub").string());
    built = fresh / "built";
    // Assigns into the same object instead of making another, so the reference held by native
    // stays good. It also puts the counts of living models back to zero, which is right only
    // because the engine of the previous round is already gone.
    world = World{};
    world.fail_on = c.fail_on;
    if (c.plant) plant_base_models();
    FakeHub empty;  // holds no repository
    Settings s;
    s.weights_source = empty.endpoint();
    RealEngine e = make(s);
    auto got = e.load(recorder());
    ASSERT_FALSE(got);
    if (c.fail_on.empty()) {
      EXPECT_THAT(got.error().message(), HasSubstr("(HTTP 404)"));
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.front(), setup("download", 0, 0));
    } else {
      EXPECT_THAT(got.error().message(), ::testing::EndsWith(c.fail_on + " failed"));
      // A model that does not load is named by its folder (in the hub cache) or its file.
      const fs::path where = c.fail_on == "spotter" ? fresh / "hub" : built;
      if (!c.context.empty()) {
        EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.context + where.string()));
      }
    }
    // Emptied at the end of the round, so that reports.front() would belong to the load of its own
    // case.
    reports.clear();
    EXPECT_EQ(e.device(), "loading");
    // Never loaded: an operation that needs a model says so.
    world.fail_on.clear();
    auto t = e.transcribe(std::vector<float>(1600, 0.1f), {});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "the writer is not loaded");
  }
}

TEST_F(RealTest, WarmUpFailureFailsTheLoadAndReleasesTheModels) {
  // These are the calls of the warm-up whose failure can be returned. The remaining ones, forget
  // and reset, return nothing.
  for (const char* step : {"learn", "rank", "logp", "wavlm", "plain", "write"}) {
    SCOPED_TRACE(step);
    plant_base_models();
    place_base_writer();
    world = World{};
    world.fail_on = step;
    RealEngine e = make();
    auto got = e.load(recorder());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), std::string(step) + " failed");
    // The engine is still alive here, so the counts are zero because load itself let the models go
    // and not because a destructor ran.
    EXPECT_EQ(world.spotters, 0);
    EXPECT_EQ(world.writers, 0);
    ASSERT_FALSE(world.calls.empty());
    // The cache is cleared as the last call, after whatever the warm-up had already run.
    EXPECT_EQ(world.calls.back(), "clear_cache");
    // The warm-up's files are removed on the failing path too. The fixture's cache folder is the
    // same in each round, so a leftover would show here.
    EXPECT_FALSE(fs::exists(cache / "warm.wav"));
    EXPECT_FALSE(fs::exists(cache / "features-f16" / "warm.feat"));
    EXPECT_EQ(e.device(), "loading");
    // A wake (as the core sends when a narration opens) loads nothing again.
    world.calls.clear();
    // Wake succeeds without doing anything, because it only brings back models that a successful
    // load had in place.
    ASSERT_TRUE(e.wake());
    EXPECT_THAT(world.calls, IsEmpty());
  }
}

TEST_F(RealTest, SleepAndReload) {
  Captured logged("quillfen::real");
  {
    RealEngine idle = make();
    idle.sleep();
    EXPECT_EQ(logged.text(), "") << "nothing loaded, nothing logged";
    EXPECT_THAT(world.calls, IsEmpty());
  }

  RealEngine e = loaded();
  // Rest clears the buffer cache and keeps the models; sleep clears it and lets the models go as
  // well. Both leave the same single line, so for sleep the counts below make the difference.
  e.rest();
  EXPECT_THAT(world.calls, ElementsAre("clear_cache"));
  world.calls.clear();

  e.sleep();
  EXPECT_EQ(world.spotters, 0);
  EXPECT_EQ(world.writers, 0);
  EXPECT_THAT(world.calls, ElementsAre("clear_cache"));
  EXPECT_THAT(logged.text(), HasSubstr("models let go after a long idle"));
  // Unlike before the first load, the device stays known while the models are let go.
  EXPECT_EQ(e.device(), "cpu");
  world.calls.clear();

  auto t = e.transcribe(std::vector<float>(3200, 0.1f), {});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->text, "plain text");
  // The three lines are the two models and the transcription itself. A reload neither sets the
  // cache limit again nor repeats the warm-up.
  ASSERT_EQ(world.calls.size(), 3u);
  EXPECT_THAT(world.calls[0], HasSubstr("spotter "));
  EXPECT_THAT(world.calls[1], HasSubstr("writer "));
  EXPECT_EQ(world.calls[2], "plain 3200");
  EXPECT_THAT(logged.text(), HasSubstr("models loaded again seconds="));
  EXPECT_TRUE(e.loaded());

  // A reload that fails fails the operation; the next one tries again.
  e.sleep();
  world.fail_on = "writer";
  // The spotter loads again but the writer doesn't, and the operation fails with the load's error
  // behind a prefix, hence the colon in the expected ending.
  auto failed = e.enroll("k_0", std::vector<float>(1600));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::EndsWith(": writer failed"));
  world.fail_on.clear();
  // The failed reload must not leave the engine stuck: with the failure lifted, the next operation
  // loads the models by itself, without a wake.
  auto retried = e.locate(std::vector<float>(1600), {}, 0, 1);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_TRUE(e.loaded());
}

TEST_F(RealTest, ForgetWhileLetGoOnlyDeletesTheFeatureFile) {
  RealEngine e = loaded();
  e.sleep();
  world.calls.clear();
  const fs::path feat = cache / "features-f16" / "abc_0.feat";
  // Written by hand, because the fake spotter saves no features when it learns.
  spit(feat, "features");
  e.forget("abc_0");
  EXPECT_FALSE(fs::exists(feat));
  EXPECT_THAT(world.calls, IsEmpty()) << "no model was loaded";

  // Loaded, the spotter forgets it itself.
  ASSERT_TRUE(e.wake());
  world.calls.clear();
  e.forget("abc_0");
  EXPECT_THAT(world.calls, ElementsAre("forget abc_0"));
}

TEST_F(RealTest, ClipCacheReadsEachFileOnceAndDropsOnEnrollAndForget) {
  RealEngine e = loaded();
  const auto first = spoken(4000, 8000);
  // Two recordings, so that the checks below can show that just the first one is read and offered
  // as the clip.
  engine::Term ada = term("aaaaaaaaaaaa", "Ada", {first, spoken(100, 100)});
  const std::vector<float> audio(16000, 0.2f);
  const auto trimmed = kept(ada.samples[0].path);
  // Makes sure that trimming really shortens this recording; otherwise an untrimmed clip would
  // pass the comparison below.
  ASSERT_LT(trimmed.size(), first.size());
  ASSERT_TRUE(e.transcribe(audio, {ada}));
  ASSERT_EQ(world.writes.size(), 1u);
  EXPECT_EQ(world.writes[0].clips[0], trimmed) << "the first recording, trimmed";
  EXPECT_EQ(world.writes[0].heard[0], "heard aaaaaaaaaaaa0");
  ASSERT_TRUE(e.clips().contains("aaaaaaaaaaaa_0"));
  EXPECT_FALSE(e.clips().contains("aaaaaaaaaaaa_1"));

  // Read once: the file may change, the kept clip serves.
  const std::vector<float> other = spoken(0, 3200);
  // The file changes behind the engine's back, with no call to tell it. The kept clip is then
  // expected to be out of date compared with the disk.
  ASSERT_TRUE(audio::write_wav(ada.samples[0].path, other));
  const auto trimmed_other = kept(ada.samples[0].path);
  // If the two clips were equal, the following checks could not tell a cached clip from one read
  // again.
  ASSERT_NE(trimmed_other, trimmed);
  ASSERT_TRUE(e.transcribe(audio, {ada}));
  EXPECT_EQ(world.writes[1].clips[0], trimmed);

  // enroll drops it, so the next transcription reads the file again.
  ASSERT_TRUE(e.enroll("aaaaaaaaaaaa_0", other));
  EXPECT_FALSE(e.clips().contains("aaaaaaaaaaaa_0"));
  ASSERT_TRUE(e.transcribe(audio, {ada}));
  EXPECT_EQ(world.writes[2].clips[0], trimmed_other);

  // So does forget.
  ASSERT_TRUE(audio::write_wav(ada.samples[0].path, first));
  e.forget("aaaaaaaaaaaa_0");
  EXPECT_FALSE(e.clips().contains("aaaaaaaaaaaa_0"));
  ASSERT_TRUE(e.transcribe(audio, {ada}));
  EXPECT_EQ(world.writes[3].clips[0], trimmed);
}

TEST_F(RealTest, TranscribeEntries) {
  RealEngine e = loaded();
  // Starts capturing after the load, so the log holds only what the transcriptions write.
  Captured logged("quillfen::real");
  engine::Term ada = term("aaaaaaaaaaaa", "Ada", {spoken(800, 1600)});
  engine::Term bob = term("bbbbbbbbbbbb", "Bob", {});
  engine::Term cy = term("cccccccccccc", "Cy", {spoken(800, 1600)});
  // The sample stays in the term with its key and heard text; only the file is missing. That sets
  // this name apart from Bob, who has no sample at all.
  fs::remove(cy.samples[0].path);  // its recording is gone
  std::vector<float> audio(16000, 0.0f);  // digital silence throughout
  for (size_t i = 0; i < 8000; ++i) audio[i] = 0.3f;

  auto t = e.transcribe(audio, {ada, bob, cy});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->text, "named text");
  ASSERT_EQ(world.writes.size(), 1u);
  const Written& w = world.writes[0];
  EXPECT_THAT(w.names, ElementsAre("Ada", "Bob", "Cy"));
  // Without a recording the written name stands in as the heard text. A recording that can't be
  // read still gives its own heard text, since that comes from the sample and not from the file.
  EXPECT_THAT(w.heard, ElementsAre("heard aaaaaaaaaaaa0", "Bob", "heard cccccccccccc0"));
  EXPECT_TRUE(w.clips[0].has_value());
  EXPECT_FALSE(w.clips[1].has_value()) << "a name without recordings has no clip";
  EXPECT_FALSE(w.clips[2].has_value()) << "an unreadable recording is offered without its clip";
  EXPECT_THAT(logged.text(), HasSubstr("a name is offered without its recording"));
  EXPECT_THAT(logged.text(), HasSubstr("cccccccccccc_0"));
  // The writer hears the digital silence as room tone.
  EXPECT_EQ(w.audio, audio::audible(audio));
  // Guards the line above: if audible left this clip unchanged, the equality would hold even for
  // an engine that never called it.
  EXPECT_NE(w.audio, audio);

  // Without names: the plain transcription, also of audible audio.
  world.calls.clear();
  auto plain = e.transcribe(audio, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "plain text");
  // An empty list of names goes to the plain call, not to a write with no entries.
  EXPECT_THAT(world.calls, ElementsAre("plain 16000"));
  EXPECT_EQ(world.plains.back(), audio::audible(audio));
}

TEST_F(RealTest, ShortlistOffersNamesByFormat) {
  engine::Term ada = term("aaaaaaaaaaaa", "Ada", {spoken(10, 10)});
  engine::Term bob = term("bbbbbbbbbbbb", "Bob", {});
  for (bool heard : {true, false}) {
    SCOPED_TRACE(heard);
    Settings s;
    s.heard = heard;
    RealEngine e = loaded(s);
    // Set after loading, so this round's warm-up has not been given these values. The fake returns
    // them whatever terms it is handed.
    world.hits = {engine::Hit{ada, 3.0, 0.8, {0.1, 0.5}, -1.0, -0.3, 0.9}};
    auto hits = e.shortlist({ada, bob}, std::vector<float>(800), "draft", 4);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].term, ada);
    ASSERT_EQ(world.calls.size(), 1u);
    EXPECT_THAT(world.calls[0], HasSubstr("aaaaaaaaaaaa/Ada/"));
    // With the heard format on, a name without recordings goes to the spotter as well; with it
    // off, the name is left out before ranking. The presence of Bob in the line therefore has to
    // equal the setting.
    EXPECT_EQ(world.calls[0].find("bbbbbbbbbbbb/Bob") != std::string::npos, heard);
    EXPECT_THAT(world.calls[0], HasSubstr("] 800 draft 4"));
  }
}

TEST_F(RealTest, EnrollLocateAndBare) {
  RealEngine e = loaded();
  auto heard = e.enroll("aaaaaaaaaaaa_2", std::vector<float>(4000, 0.1f));
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, "heard it");
  // Enrolling first learns the features and then transcribes the clip. The "never" says that it
  // passes no stop test, so the run can't be interrupted.
  EXPECT_THAT(world.calls, ElementsAre("learn aaaaaaaaaaaa_2 4000", "bare 4000 never"));

  // Enroll turns the writer's missing answer into an empty text, so a silent recording is a
  // success and not an error.
  world.bare_answer.reset();  // silence: the writer returns nothing
  auto nothing = e.enroll("aaaaaaaaaaaa_3", std::vector<float>(4000));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "");

  world.fail_on = "learn";
  auto refused = e.enroll("aaaaaaaaaaaa_4", std::vector<float>(4000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "learn failed");
  world.fail_on.clear();

  world.located = engine::Located{0.5, 0.9, 0.7};
  // The sample's file does not exist; the fake counts the samples without opening them, and the
  // engine passes the times and the answer through unchanged.
  auto where = e.locate(std::vector<float>(32000), {{"k_0", "k.wav", "k"}}, 0.25, 1.5);
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, world.located);
  EXPECT_EQ(world.calls.back(), "locate 32000 1 0.25 1.5");

  // A give-way test that answers yes at once runs nothing.
  world.calls.clear();
  world.bare_answer = "plain words";
  // The engine asks the test before it starts the writer, so a yes at that point leaves no line in
  // the list.
  auto gave = e.bare(std::vector<float>(1600), [] { return true; });
  ASSERT_TRUE(gave);
  EXPECT_FALSE(gave->has_value());
  EXPECT_THAT(world.calls, IsEmpty());
  // Otherwise it is the stop test of the run.
  int asked = 0;
  // The first question, from the engine, gives 1 > 1, which is no, and the run begins. The second,
  // inside the run, gives 2 > 1, which is yes. The recorded line shows that the run had started.
  auto ran = e.bare(std::vector<float>(1600), [&] { return ++asked > 1; });
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->has_value()) << "stopped inside the run";
  EXPECT_THAT(world.calls, ElementsAre("bare 1600 stop"));
  auto whole = e.bare(std::vector<float>(1600), [] { return false; });
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "plain words");
}

TEST_F(RealTest, NeverLoadedOperationsNameTheMissingModel) {
  // Neither loaded nor given any files, so an operation that tried to load by itself would show in
  // the calls or with another message.
  RealEngine e = make();
  // Turns success into a text as well, so that results of different types fit in one table and an
  // unexpected success shows as "no error".
  auto error_of = [](const auto& result) { return result ? std::string("no error") : result.error().message(); };
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"enroll", error_of(e.enroll("k", {})), "the spotter is not loaded"},
      {"shortlist", error_of(e.shortlist({}, {}, "", 1)), "the spotter is not loaded"},
      {"locate", error_of(e.locate({}, {}, 0, 1)), "the spotter is not loaded"},
      {"transcribe", error_of(e.transcribe({}, {})), "the writer is not loaded"},
      {"bare", error_of(e.bare({}, {})), "the writer is not loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_TRUE(e.wake()) << "nothing to load again";
  EXPECT_THAT(world.calls, IsEmpty());
}

// ---- the front ends over fake native parts ----

constexpr int32_t audio_pad_id = 305, asr_text_id = 306;

// pads counts the audio placeholders in the prompt. stop says that a stop test was passed, not
// that it fired.
struct NativeRun {
  size_t audio = 0, pads = 0, limit = 0;
  bool bare = false, stop = false;
  std::vector<int32_t> hints;
};

struct NativeLog {
  std::vector<fs::path> loads;
  std::vector<NativeRun> runs;
  std::vector<std::pair<int32_t, size_t>> encoders;  // kind, layer
  size_t encoded = 0;
  std::uint64_t mode = 0;  // what the models' mode() answers
};

// Answers each run with fixed words, different for a bare run and an ordinary one, so the text
// alone shows which kind was asked for.
class NativeModel final : public writer::Model {
 public:
  explicit NativeModel(NativeLog& log) : log_(log) {}
  Result<std::optional<qf_mlx::Generated>> generate(std::span<const float> audio, std::span<const int32_t> prompt,
                                                    int32_t placeholder, bool bare, size_t limit,
                                                    const writer::StopTest* stop, std::span<const int32_t> hints) override {
    // Recorded before the stop test is asked, so a stopped run counts as a run too.
    NativeRun r{audio.size(), 0, limit, bare, stop != nullptr, {hints.begin(), hints.end()}};
    for (int32_t id : prompt) r.pads += id == placeholder;
    log_.runs.push_back(r);
    if (stop && (*stop)()) return std::optional<qf_mlx::Generated>{};
    qf_mlx::Generated g;
    // The output is the marker token followed by one token for each byte, which fits the byte
    // tokenizer the tests plant. "some words" makes 11 tokens here and comes back as 10 in the
    // transcript, since the marker is not part of the text. The unsigned char keeps the ids from
    // being negative.
    g.tokens.push_back(asr_text_id);
    for (unsigned char c : std::string_view(bare ? "bare words" : "some words")) g.tokens.push_back(c);
    // One value for each token, the marker included, so this follows the filling of the tokens.
    g.logprobs.assign(g.tokens.size(), -0.5f);
    return std::optional<qf_mlx::Generated>(std::move(g));
  }
  std::uint64_t mode() const override { return log_.mode; }

 private:
  NativeLog& log_;
};

class NativeWriters final : public writer::Native {
 public:
  explicit NativeWriters(NativeLog& log) : log_(log) {}
  Result<std::unique_ptr<writer::Model>> load(const fs::path& path) const override {
    log_.loads.push_back(path);
    return std::unique_ptr<writer::Model>(std::make_unique<NativeModel>(log_));
  }
  // Whole-number division: 16000 samples give 12 tokens, and a clip shorter than 8000 counts as
  // 8000 and gives 6. From 8000 up the result is simply samples / 1280, which the placeholder
  // check on the warm-up run uses.
  size_t audio_tokens(size_t samples) const override { return std::max<size_t>(samples, 8000) / 1280; }

 private:
  NativeLog& log_;
};

// A frame per 320 samples: flat phoneme posteriors, WavLM rows that follow the frame's level.
class NativeEncoder final : public spotter::Encoder {
 public:
  NativeEncoder(int32_t kind, NativeLog& log) : kind_(kind), log_(log) {}
  Result<spotter::Encoded> run(std::span<const float> audio) override {
    ++log_.encoded;
    const size_t width = kind_ == spotter::phone_kind ? spotter::phone_width : spotter::wavlm_width;
    // 16000 samples make 50 frames. A clip shorter than 320 samples still makes one, so no result
    // is empty.
    const size_t frames = std::max<size_t>(audio.size() / 320, 1);
    spotter::Encoded out{std::vector<float>(frames * width, -5.97f), width};
    // These values are a sine of the running index, so the rows differ from one another but do not
    // depend on the samples. Two clips of the same length get the same rows.
    if (kind_ != spotter::phone_kind)
      for (size_t i = 0; i < out.values.size(); ++i) out.values[i] = std::sin(0.01f * static_cast<float>(i % 997));
    return out;
  }

 private:
  int32_t kind_;
  NativeLog& log_;
};

// The front ends over the fake native parts, which record into `log`.
struct FakeParts {
  NativeLog log;
  NativeWriters writers{log};
  FakeBuilder builder;
  size_t limits = 0, clears = 0;
  std::unique_ptr<Native> parts;

  explicit FakeParts(World& world) : builder(world) {
    parts = front_ends(Parts{
        .writer = &writers,
        .builder = &builder,
        .encoders = [this](int32_t kind, const fs::path&, size_t layer) -> Result<std::unique_ptr<spotter::Encoder>> {
          log.encoders.emplace_back(kind, layer);
          return std::unique_ptr<spotter::Encoder>(std::make_unique<NativeEncoder>(kind, log));
        },
        .set_cache_limit =
            [this](size_t bytes) {
              // Checks that the engine passes its own constant through the front end; the call
              // itself is counted in limits.
              EXPECT_EQ(bytes, cache_limit);
              ++limits;
              return size_t{0};
            },
        .clear_cache = [this] { ++clears; },
    });
  }
};

TEST_F(RealTest, FrontEndsRunTheSpotterAndWriterOverNativeParts) {
  plant_base_models();
  // Replaces the planted placeholder with a tokenizer that can be read, because here the real
  // front end turns tokens into text.
  spit(*weights::local(weights::tokenizer()) / "tokenizer.json", quillfen::testing::byte_tokenizer());
  FakeParts fakes(world);
  NativeLog& log = fakes.log;
  const auto& parts = fakes.parts;
  size_t& limits = fakes.limits;
  size_t& clears = fakes.clears;
  // A folder adapter in the "audio_heard" format, so that names go to the writer with clips.
  const fs::path adapter = root / "adapter";
  fs::create_directories(adapter);
  spit(adapter / "adapter_config.json", R"({"lora_alpha": 8, "r": 8})");
  spit(adapter / "adapter_model.safetensors", "lora");
  Settings settings;
  settings.adapter = adapter.string();
  settings.heard = false;
  RealEngine e(settings, cache, built, *parts);
  auto ok = e.load(recorder());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(limits, 1u);
  // The adapter takes part in the file's path, so this is not the file that base_writer() names.
  auto file = writer::built_path(built, adapter, weights::base().revision, weights::Quant{});
  ASSERT_TRUE(file);
  EXPECT_THAT(log.loads, ElementsAre(*file));
  EXPECT_THAT(log.encoders, ElementsAre(std::pair{spotter::phone_kind, spotter::phone_layer},
                                        std::pair{spotter::wavlm_kind, spotter::wavlm_layer}));
  // More than one run for each of the two encoders: the warm-up goes beyond a single pass through
  // each.
  EXPECT_GT(log.encoded, 2u);
  EXPECT_TRUE(fs::is_directory(cache / "features-f16"));
  EXPECT_FALSE(fs::exists(cache / "features-f16" / "warm.feat"));
  // The warm-up's plain run and its run with the one name, whose clip comes before the noise.
  ASSERT_EQ(log.runs.size(), 2u);
  EXPECT_FALSE(log.runs[0].bare);
  EXPECT_EQ(log.runs[0].audio, 16000u);
  // The clip, the gap and the noise are joined into one stretch of audio, and the next line checks
  // that the prompt has a placeholder for each of its tokens.
  EXPECT_EQ(log.runs[1].audio, 16000u + writer::audio_gap + 16000u);
  EXPECT_EQ(log.runs[1].pads, log.runs[1].audio / 1280);

  log.runs.clear();
  auto t = e.transcribe(std::vector<float>(24000, 0.1f), {});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->text, "some words");
  ASSERT_EQ(t->tokens.size(), 10u);

  // Enrolling learns the features (a feature file) and hears the base model, never stopped.
  auto heard = e.enroll("aaaaaaaaaaaa_0", std::vector<float>(16000, 0.2f));
  ASSERT_TRUE(heard) << heard.error().message();
  EXPECT_EQ(*heard, "bare words");
  EXPECT_TRUE(fs::exists(cache / "features-f16" / "aaaaaaaaaaaa_0.feat"));
  // The list was cleared before the transcription, so index 0 is that run and index 1 is the one
  // from enrolling.
  ASSERT_EQ(log.runs.size(), 2u);
  EXPECT_TRUE(log.runs[1].bare);
  EXPECT_EQ(log.runs[1].limit, writer::token_cap(16000));

  // The plain model's background run carries the give-way test as its stop test.
  bool give_way = false;
  auto plain = e.bare(std::vector<float>(32000, 0.1f), [&] { return give_way; });
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "bare words");
  EXPECT_TRUE(log.runs.back().bare);
  EXPECT_TRUE(log.runs.back().stop);
  EXPECT_EQ(log.runs.back().limit, writer::token_cap(32000));

  auto hits = e.shortlist({term("aaaaaaaaaaaa", "Ada", {spoken(800, 4000)})}, std::vector<float>(16000, 0.1f), "", 3);
  ASSERT_TRUE(hits) << hits.error().message();

  e.forget("aaaaaaaaaaaa_0");
  EXPECT_FALSE(fs::exists(cache / "features-f16" / "aaaaaaaaaaaa_0.feat"));
  // Set to zero so that only the clear made by sleep is counted, whatever came before.
  clears = 0;
  e.sleep();
  EXPECT_EQ(clears, 1u);
  EXPECT_FALSE(e.loaded());
}

// A transcription asked again with the same audio, prompt and mode is the last one's answer:
// under "base" a window's transcription with names is the plain one, which so runs once. A
// run that was stopped, or one that asked anything else, is not taken again. Every run takes
// the latest outputs and the texts the engine was told to expect as hints.
TEST_F(RealTest, TheSameTranscriptionRunsOnce) {
  plant_base_models();
  spit(*weights::local(weights::tokenizer()) / "tokenizer.json", quillfen::testing::byte_tokenizer());
  const fs::path adapter = root / "adapter";
  fs::create_directories(adapter);
  spit(adapter / "adapter_config.json", R"({"lora_alpha": 8, "r": 8})");
  spit(adapter / "adapter_model.safetensors", "lora");
  const engine::Term ada = term("aaaaaaaaaaaa", "Ada", {spoken(800, 1600)});
  std::vector<float> audio(24000, 0.1f);
  for (size_t i = 0; i < audio.size(); i += 3) audio[i] = -0.2f;
  struct Case {
    const char* what;
    bool adapter = false;
    std::function<Status(RealEngine&, NativeLog&)> second;  // after a transcription with Ada
    // The expected number of model runs for both transcriptions together: 1 means that the second
    // was answered from the first.
    size_t runs;
  };
  // The audio is captured by value, because the returned function runs after this call has ended.
  const auto plain = [](std::vector<float> a) {
    return [a](RealEngine& e, NativeLog&) -> Status {
      QF_CHECK(e.transcribe(a, {}));
      return {};
    };
  };
  // A single sample moves by 0.001, which is enough to make it another question.
  std::vector<float> changed = audio;
  changed[1000] += 1e-3f;
  const Case cases[] = {
      {"the same audio without names under base", false, plain(audio), 1},
      {"one sample changed", false, plain(changed), 2},
      {"an adapter, whose names make another prompt", true, plain(audio), 2},
      {"with names again", false,
       [&](RealEngine& e, NativeLog&) -> Status {
         QF_CHECK(e.transcribe(audio, {ada}));
         return {};
       },
       1},
      {"in another products mode", false,
       [&](RealEngine& e, NativeLog& log) -> Status {
         // The value only has to differ from the 0 in force during the first transcription.
         log.mode = 7;
         QF_CHECK(e.transcribe(audio, {}));
         return {};
       },
       2},
      {"the plain model's text, another prompt", false,
       [&](RealEngine& e, NativeLog&) -> Status {
         QF_CHECK(e.bare(audio, {}));
         return {};
       },
       2},
      {"with the memos switched off", false,
       [&](RealEngine& e, NativeLog&) -> Status {
         Env env;
         // Set after the first transcription, with the engine already built. The expected second
         // run means that the switch is read at the time of the call, not just at construction.
         env.set("QF_MEMOS", "0");
         QF_CHECK(e.transcribe(audio, {ada}));
         return {};
       },
       2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // New fakes and a new engine for each case, so no answer is carried over from the case before.
    // The fakes are declared first because the engine borrows from them.
    FakeParts fakes(world);
    Settings settings;
    if (k.adapter) settings.adapter = adapter.string();
    RealEngine e(settings, cache, built, *fakes.parts);
    ASSERT_TRUE(e.load(recorder()));
    // Drops the warm-up's runs, which would otherwise be counted.
    fakes.log.runs.clear();
    auto named = e.transcribe(audio, {ada});
    ASSERT_TRUE(named) << named.error().message();
    auto again = k.second(e, fakes.log);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(fakes.log.runs.size(), k.runs);
  }

  // A run the stop test ended is run again; each run's hints are the outputs before it,
  // newest first, and what the engine was told to expect.
  FakeParts fakes(world);
  RealEngine e(Settings{}, cache, built, *fakes.parts);
  ASSERT_TRUE(e.load(recorder()));
  fakes.log.runs.clear();
  // The engine asks before the run, the run before its first token.
  int asked = 0;
  // Answers no to the engine and yes inside the run, so the fake records the run and returns
  // nothing. Repeating the same audio below has to run again, which is part of the three runs
  // counted.
  auto gave_way = e.bare(audio, [&] { return ++asked > 1; });
  ASSERT_TRUE(gave_way);
  EXPECT_FALSE(*gave_way);
  auto heard = e.bare(audio, [] { return false; });
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, "bare words");
  e.expect("Ada");
  ASSERT_TRUE(e.transcribe(audio, {}));
  ASSERT_EQ(fakes.log.runs.size(), 3u);
  // The expected text comes first in the hints, one token for each letter, and a -1 ends it. The
  // next hint therefore starts at index 4.
  const std::vector<int32_t> expected{'A', 'd', 'a', -1};
  const auto& hints = fakes.log.runs[2].hints;
  ASSERT_GE(hints.size(), expected.size());
  EXPECT_EQ(std::vector<int32_t>(hints.begin(), hints.begin() + 4), expected);
  // Then the bare run's output: <asr_text> and its words.
  std::vector<int32_t> bare_words{asr_text_id};
  for (unsigned char c : std::string_view("bare words")) bare_words.push_back(c);
  EXPECT_EQ(std::vector<int32_t>(hints.begin() + 4, hints.begin() + 4 + static_cast<long>(bare_words.size())),
            bare_words);
}

// The fake models and the real engine over them as one engine, so that what the real engine
// borrows lives until the inference thread lets the engine go.
class Keeping final : public engine::Engine {
 public:
  struct Models {
    World world;
    FakeNative native{world};
  };
  // The members are initialized in the order of their declaration, so models_ is already filled
  // when real_ takes its reference. Reading from the parameter instead would find it empty after
  // the move.
  Keeping(std::shared_ptr<Models> models, const Settings& s, const fs::path& cache, const fs::path& built)
      : models_(std::move(models)), real_(s, cache, built, models_->native) {}
  std::string model() const override { return real_.model(); }
  std::string adapter() const override { return real_.adapter(); }
  std::string device() const override { return real_.device(); }
  Status load(engine::Progress progress) override { return real_.load(std::move(progress)); }
  Result<std::string> enroll(const std::string& key, engine::Audio audio) override { return real_.enroll(key, audio); }
  void forget(const std::string& key) override { real_.forget(key); }
  Result<std::vector<engine::Hit>> shortlist(const std::vector<engine::Term>& terms, engine::Audio audio,
                                             std::string_view text, size_t k) override {
    return real_.shortlist(terms, audio, text, k);
  }
  Result<text::Transcript> transcribe(engine::Audio audio, const std::vector<engine::Term>& terms) override {
    return real_.transcribe(audio, terms);
  }
  Result<std::optional<engine::Located>> locate(engine::Audio audio, const std::vector<engine::TermSample>& samples,
                                                double from_s, double to_s) override {
    return real_.locate(audio, samples, from_s, to_s);
  }
  Result<std::optional<std::string>> bare(engine::Audio audio, const engine::GiveWay& give_way) override {
    return real_.bare(audio, give_way);
  }
  void expect(std::string_view text) override { real_.expect(text); }
  void rest() override { real_.rest(); }
  void sleep() override { real_.sleep(); }
  Status wake() override { return real_.wake(); }

 private:
  std::shared_ptr<Models> models_;  // declared first: outlives the engine
  RealEngine real_;
};

// First start with the hub down: the narration is refused with the load's error. Once the hub
// is back and the back-off has passed, the next narration loads the models and is served by
// the real engine.
TEST_F(RealTest, ANarrationAfterAFailedLoadTriesTheLoadAgain) {
  plant_base_models();
  FakeHub hub;
  hub.add("someone/adapters", adapter_commit,
          {{"mine/adapter_config.json", {R"({"lora_alpha": 16, "r": 8})"}},
           {"mine/adapter_model.safetensors", {std::string(3000, 'w')}}});
  FakeHub::Faults down;
  // Every file of the base model is planted, so only the adapter needs the hub and the refusal
  // names its repository.
  down.status = 503;
  hub.set(down);
  Settings s;
  s.adapter = "hf://someone/adapters@" + adapter_commit + "/mine";
  s.weights_source = hub.endpoint();
  // Shared between the test and each engine the factory makes, so the fakes live as long as the
  // last of them.
  auto models = std::make_shared<Keeping::Models>();
  Captured logged("quillfen::core");
  quillfen::testing::Rig rig({.engine = [&] { return std::make_unique<Keeping>(models, s, cache, built); },
                              .core = {.retry = std::chrono::milliseconds(100)}});

  // Ends the input before any audio is sent, so the answer depends on the failed load alone.
  rig.transport->end();
  rig.narrate();
  ASSERT_EQ(rig.transport->types(), (std::vector<std::string>{"error", "closed"}));
  const std::string refused = rig.transport->sent[0]["message"];
  EXPECT_THAT(refused, ::testing::StartsWith("the models did not load: someone/adapters"));
  EXPECT_THAT(refused, HasSubstr("503"));
  // The core keeps the bare error; the words in front are added for the client.
  EXPECT_EQ(rig.core->load_error(), refused.substr(std::string_view("the models did not load: ").size()));
  ASSERT_TRUE(rig.core->retry_in());
  // The wait is given in seconds, so the 100 milliseconds set above appear as at most 0.1.
  EXPECT_LE(*rig.core->retry_in(), 0.1);
  EXPECT_FALSE(rig.core->is_ready());

  hub.set({});
  // 150 milliseconds are longer than the back-off of 100, so the retry is due. That reads as 0.0;
  // no value at all means that no retry is pending, as after the successful load below.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(rig.core->retry_in(), std::optional<double>(0.0)) << "the next call tries again";
  auto samples = audio::read_wav(fs::path(QF_TEST_FIXTURES) / "session" / "normal.wav");
  ASSERT_TRUE(samples);
  // The first transport has ended, so the second narration gets a new one. Its audio and stop
  // message are queued before narrate runs.
  rig.transport = std::make_shared<quillfen::testing::MemoryTransport>(rig.io.get_executor());
  rig.transport->binary(audio::float_to_pcm(*samples));
  rig.transport->text(R"({"type":"stop"})");
  rig.narrate();
  const auto& sent = rig.transport->sent;
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), (nlohmann::json{{"lexicon_size", 0}, {"model", "Qwen/Qwen3-ASR-1.7B-hf"}, {"type", "ready"}}));
  const auto passages = rig.transport->of("passage");
  ASSERT_FALSE(passages.empty()) << nlohmann::json(sent).dump();
  // The lexicon is empty, so each passage goes through the fake writer's plain call, whose fixed
  // text shows that the real engine served it.
  for (const auto& p : passages) EXPECT_EQ(p["passage"]["text"], "plain text");
  EXPECT_EQ(sent.back()["type"], "closed");
  EXPECT_TRUE(rig.core->is_ready());
  EXPECT_FALSE(rig.core->load_error());
  EXPECT_FALSE(rig.core->retry_in());
  EXPECT_EQ(rig.core->info().device, "cpu");
  EXPECT_THAT(logged.text(), HasSubstr("the models did not load error="));
  EXPECT_THAT(logged.text(), HasSubstr(" retry_after_s=0.1\n"));
  EXPECT_THAT(logged.text(), HasSubstr("loading the models again after a failure\n"));
  EXPECT_THAT(logged.text(), HasSubstr("models loaded seconds="));
}

// A path is named by its last folder, with a closing slash or "/." ignored; when no usable folder
// name is left, as for "/" or "adapters/..", the name is "adapter". A hub reference is named by
// its folder inside the repository, or by owner/repo when it has none.
TEST(AdapterName, BySetting) {
  struct Case {
    std::string setting, want;
  } cases[] = {
      {"base", "base"},
      {"/models/adapters/mine", "mine"},
      {"adapters/mine/", "mine"},
      {"adapters/mine/.", "mine"},
      {"~/mine", "mine"},
      {"adapters/..", "adapter"},
      {"/", "adapter"},
      {"", "adapter"},
      {"hf://owner/repo@main/sub/folder", "sub/folder"},
      {"hf://owner/repo@0123456789abcdef0123456789abcdef01234567", "owner/repo"},
      {"hf://no-owner@main", "no-owner@main"},  // not a reference: read as a path
  };
  for (const auto& c : cases) EXPECT_EQ(adapter_name(c.setting), c.want) << c.setting;
  // With no native parts filled in, this shows that building an engine and asking for its names
  // and device needs no model.
  const auto parts = front_ends(Parts{});
  RealEngine e(Settings{}, "cache", "built", *parts);
  EXPECT_EQ(e.model(), "Qwen/Qwen3-ASR-1.7B-hf");
  EXPECT_EQ(e.adapter(), "base");
  EXPECT_EQ(e.device(), "loading");
}

}  // namespace
}  // namespace quillfen::real
