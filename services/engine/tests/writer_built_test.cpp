/*
 * Tests how a writer file is named, sized, detected and built on demand, with a recording builder
 * in place of real model work. The output name comes from a hash of the revision, the quantization
 * and any adapter files, so the tests first compute the expected path with built_path and then
 * check that is_prepared and prepared agree with it. A build goes to a temporary file next to the
 * output and is renamed when complete, while a lock file stays behind. Each test works in its own
 * temporary folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillfen/base/digest.hpp"
#include "quillfen/engine/writer.hpp"
#include "support/scoped.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::writer {
namespace {

using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A builder that records its calls and writes `content` to the output it is given.
struct FakeBuilder final : Builder {
  // One build request as received, kept so that tests can check how a plan was turned into builder
  // arguments.
  struct Call {
    fs::path base;
    std::optional<fs::path> adapter;
    int32_t layers, embed, encoder;
    fs::path output;
    float scale;
  };
  // Mutable, like the call list, because build and count are const yet must lock and record.
  mutable std::mutex mu;
  mutable std::vector<Call> calls;
  // Returned after the write step, so a failing build with write left on also leaves a file for
  // the caller to clear.
  std::optional<Error> error;
  bool write = true;
  std::string content = "built writer";
  std::chrono::milliseconds delay{0};

  Status build(const fs::path& base, const std::optional<fs::path>& adapter, int32_t layers, int32_t embed,
               int32_t encoder, const fs::path& output, float scale) const override {
    {
      // The lock covers only the recording. Overlapping builds would therefore really run side by
      // side and show up in the count, not be serialized here.
      std::lock_guard lock(mu);
      calls.push_back({base, adapter, layers, embed, encoder, output, scale});
    }
    if (write) {
      // Written in two halves with a pause between, so a reader at the wrong time sees a torn file.
      spit(output, content.substr(0, content.size() / 2));
      // With a delay of 100 ms the file holds only its first half for that long, which gives a
      // caller that doesn't wait time to see it.
      std::this_thread::sleep_for(delay);
      spit(output, content);
    }
    if (error) return fail(*error);
    return {};
  }
  size_t count() const {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// Gives the first 16 characters of the digest, the part that appears in output names.
std::string head16(std::string_view bytes) { return digest::sha256(bytes).substr(0, 16); }

// Sorted because directory iteration has no fixed order. A folder that can't be opened gives an
// empty list, since the error code is dropped.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Writes an adapter folder with the two files that go into the name's hash. The files belong to
// the test's temporary folder and aren't removed here.
struct Adapter {
  fs::path folder;
  Adapter(const fs::path& at, std::string_view config, std::string_view weights) : folder(at) {
    fs::create_directories(folder);
    spit(folder / "adapter_config.json", config);
    spit(folder / "adapter_model.safetensors", weights);
  }
};

// The revision is fixed, so tests must pass the same "0123abcd" to built_path to get the path this
// plan leads to. The default quantization acts as 8/8/16.
weights::Writer build_plan(const fs::path& base, std::optional<fs::path> adapter, weights::Quant quant = {}) {
  return {base, "0123abcd", std::move(adapter), quant};
}

// The hashed text is "1 ", the revision, a space and the quantization, so revision "rev 1" at
// 8/8/16 gives "1 rev 1 affine8". Changing this text or its order renames the outputs, and
// existing files would no longer be found.
TEST(BuiltPath, NamesAndHashInputs) {
  TempDir dir;
  const fs::path built = dir / "built";
  // 8/8/16 without an adapter: only the text is hashed.
  EXPECT_EQ(built_path(built, std::nullopt, "rev 1", {8, 8, 16}).value(),
            built / "qf-mlx" / ("qwen3-asr-affine8-8-16-" + head16("1 rev 1 affine8") + ".safetensors"));
  // Other quantizations name themselves in the hash text.
  EXPECT_EQ(built_path(built, std::nullopt, "rev", {4, 6, 16}).value(),
            built / "qf-mlx" / ("qwen3-asr-affine4-6-16-" + head16("1 rev affine 4/6/16") + ".safetensors"));
  EXPECT_EQ(built_path(built, std::nullopt, "rev", {6, 8, 8}).value().filename(),
            "qwen3-asr-affine6-8-8-" + head16("1 rev affine 6/8/8") + ".safetensors");

  // With an adapter, its configuration and then its weights follow the text; the weights
  // span several read blocks.
  std::string weights(3 * (1u << 20) + 7, '\0');
  // The pattern repeats every 251 bytes, which doesn't divide a power of two, so successive 1 MiB
  // blocks differ and a skipped, repeated or swapped block changes the hash. The 7 extra bytes
  // leave a short last block.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>(i * 131 % 251);
  Adapter a(dir / "adapter", R"({"r": 8, "lora_alpha": 16})", weights);
  const fs::path with = built_path(built, a.folder, "rev", {8, 8, 16}).value();
  EXPECT_EQ(with.filename(), "qwen3-asr-affine8-8-16-" +
                                 head16(std::string("1 rev affine8") + R"({"r": 8, "lora_alpha": 16})" + weights) +
                                 ".safetensors");
  // A changed adapter gets another name.
  weights.back() ^= 1;
  spit(a.folder / "adapter_model.safetensors", weights);
  // Only the lowest bit of the last byte differs, so this also shows that the short tail is
  // hashed.
  EXPECT_NE(built_path(built, a.folder, "rev", {8, 8, 16}).value(), with);

  // Files are removed cumulatively: first the weights alone are missing, then both. The second
  // round must name the configuration, which shows that it is read before the weights.
  for (const char* name : {"adapter_model.safetensors", "adapter_config.json"}) {
    fs::remove(a.folder / name);
    auto missing = built_path(built, a.folder, "rev", {8, 8, 16});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), StartsWith(std::string("reading ") + name + ": "));
    EXPECT_TRUE(missing.error().is(ErrorKind::io));
  }
}

TEST(LoraScale, ReadsAndRefuses) {
  TempDir dir;
  EXPECT_EQ(lora_scale(std::nullopt).value(), 0.0f);
  struct Case {
    const char* config;
    std::optional<float> scale;  // none: refused
    const char* says = "";
  };
  // The scale is lora_alpha divided by r: 32 / 16 = 2 and 16.5 / 8 = 2.0625. Unknown fields are
  // ignored, even null ones. Both 1e-300 and 1e300 are finite doubles, but their quotient of 1e600
  // overflows, so the result is checked as well as the inputs.
  const std::vector<Case> cases = {
      {R"({"lora_alpha": 32, "r": 16, "target_modules": ["q_proj"], "r_extra": null})", 2.0f},
      {R"({"r": 8.0, "lora_alpha": 16.5})", 2.0625f},
      {R"({"r": 3, "lora_alpha": 1})", static_cast<float>(1.0 / 3.0)},
      {R"({"r": 0, "lora_alpha": 16})", std::nullopt, "\"r\""},
      {R"({"r": -4, "lora_alpha": 16})", std::nullopt, "\"r\""},
      {R"({"r": 8, "lora_alpha": 1e999})", std::nullopt, "\"lora_alpha\""},
      {R"({"r": 1e-300, "lora_alpha": 1e300})", std::nullopt, "\"lora_alpha\" / \"r\""},
      {R"({"lora_alpha": 16})", std::nullopt, "missing field \"r\""},
      {R"({"r": 8, "r": 4, "lora_alpha": 16})", std::nullopt, "duplicate field \"r\""},
      {R"({"r": "8", "lora_alpha": 16})", std::nullopt, "expected a number"},
      {R"({"r": 8,)", std::nullopt, "line 1"},
  };
  for (const Case& c : cases) {
    spit(dir / "adapter_config.json", c.config);
    auto got = lora_scale(dir.path());
    if (c.scale) {
      ASSERT_TRUE(got) << c.config << ": " << got.error().message();
      EXPECT_FLOAT_EQ(*got, *c.scale) << c.config;
    } else {
      ASSERT_FALSE(got) << c.config;
      EXPECT_THAT(got.error().message(), HasSubstr(c.says)) << c.config;
    }
  }
  // The fields are valid and the padding alone is 1 MiB, so only the size can be the reason for
  // refusal.
  spit(dir / "adapter_config.json", R"({"r": 8, "lora_alpha": 16, "pad": ")" + std::string(1 << 20, 'x') + "\"}");
  auto huge = lora_scale(dir.path());
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().message(), HasSubstr("larger than"));

  auto absent = lora_scale(dir / "none");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(ErrorKind::io));
}

TEST(BuiltSize, TheFiguresShownAhead) {
  // At 8/8/16: the tensor bytes of the full-size writer layout (tools/writer_fullsize.py --writer
  // holds 2,463,182,080), the 2.46 GB the README and the messages give.
  EXPECT_EQ(built_size(weights::Quant{}), 2'463'182'080u);
  // Fewer bits take less; 16 keeps the encoder's 16-bit weights.
  EXPECT_LT(built_size(weights::Quant{4, 8, 16}), built_size(weights::Quant{8, 8, 16}));
  // Each of the three widths is lowered alone, so a width left out of the sum would fail its own
  // line.
  EXPECT_LT(built_size(weights::Quant{8, 4, 16}), built_size(weights::Quant{8, 8, 16}));
  EXPECT_LT(built_size(weights::Quant{8, 8, 8}), built_size(weights::Quant{8, 8, 16}));
  EXPECT_LT(built_size(weights::Quant{4, 4, 4}), built_size(weights::Quant{6, 6, 6}));
}

TEST(IsPrepared, FollowsTheBuiltFile) {
  TempDir dir;
  const weights::Writer plan = build_plan(dir / "base", std::nullopt);
  const fs::path out = built_path(dir / "built", std::nullopt, "0123abcd", {}).value();
  // Not even the folder exists yet, and that counts as "not prepared" rather than as an error.
  EXPECT_FALSE(is_prepared(dir / "built", plan).value());
  fs::create_directories(out.parent_path());
  fs::create_symlink(dir / "elsewhere", out);  // a dangling link is not a writer
  EXPECT_FALSE(is_prepared(dir / "built", plan).value());
  // Writing the target makes the same link resolve. One byte is enough, as the contents aren't
  // examined.
  spit(dir / "elsewhere", "x");
  EXPECT_TRUE(is_prepared(dir / "built", plan).value());

  // Without the adapter files the name can't be computed, so the answer is an error and not false.
  auto bad = is_prepared(dir / "built", build_plan(dir / "base", dir / "no adapter"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("reading adapter_config.json"));
}

TEST(Prepared, BuildsOnceAndRenames) {
  TempDir dir;
  Adapter a(dir / "adapter", R"({"r": 8, "lora_alpha": 16})", "weights");
  const weights::Writer plan = build_plan(dir / "base", a.folder, {4, 8, 16});
  const fs::path out = built_path(dir / "built", a.folder, "0123abcd", {4, 8, 16}).value();
  FakeBuilder builder;

  // Must exist before the call to prepared, or the build's messages are missed.
  quillfen::testing::Captured logged("quillfen::writer");
  auto got = prepared(dir / "built", plan, builder);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, out);
  EXPECT_EQ(slurp(out), "built writer");
  // The build's start and its end, with the seconds it took and the file's size.
  EXPECT_THAT(logged.text(), HasSubstr("building writer path=" + out.string() + " quant=4/8/16\n"));
  EXPECT_THAT(logged.text(), HasSubstr("writer built path=" + out.string() + " seconds="));
  // "built writer" is 12 bytes long.
  EXPECT_THAT(logged.text(), HasSubstr(" size=12 bytes\n"));
  ASSERT_EQ(builder.count(), 1u);
  const FakeBuilder::Call& c = builder.calls[0];
  EXPECT_EQ(c.base, dir / "base" / "model.safetensors");
  EXPECT_EQ(c.adapter, a.folder / "adapter_model.safetensors");
  EXPECT_EQ(std::tuple(c.layers, c.embed, c.encoder), std::tuple(4, 8, 16));
  // The scale comes from the adapter's configuration: 16 / 8 = 2.
  EXPECT_FLOAT_EQ(c.scale, 2.0f);
  // Built beside the output under a temporary name of its own.
  EXPECT_EQ(c.output.parent_path(), out.parent_path());
  EXPECT_THAT(c.output.filename().string(), StartsWith(out.stem().string() + "."));
  EXPECT_THAT(c.output.filename().string(), EndsWith(".tmp.safetensors"));
  EXPECT_FALSE(fs::exists(c.output));
  // The lock file outlives the build. It sorts first because "l" comes before "s".
  EXPECT_EQ(names_in(out.parent_path()),
            (std::vector<std::string>{out.stem().string() + ".lock", out.filename().string()}));

  // Found again: nothing is built.
  EXPECT_EQ(prepared(dir / "built", plan, builder).value(), out);
  EXPECT_EQ(builder.count(), 1u);

  // Without an adapter: no adapter weights and a scale of 0.
  FakeBuilder plain;
  const fs::path bare = prepared(dir / "built", build_plan(dir / "base", std::nullopt), plain).value();
  EXPECT_EQ(bare, built_path(dir / "built", std::nullopt, "0123abcd", {}).value());
  ASSERT_EQ(plain.count(), 1u);
  EXPECT_EQ(plain.calls[0].adapter, std::nullopt);
  EXPECT_EQ(plain.calls[0].scale, 0.0f);
  EXPECT_EQ(std::tuple(plain.calls[0].layers, plain.calls[0].embed, plain.calls[0].encoder), std::tuple(8, 8, 16));
}

TEST(Prepared, ExistingOutputNeedsNoAdapterConfiguration) {
  TempDir dir;
  // A configuration that would be refused: only a build reads it.
  Adapter a(dir / "adapter", R"({"r": 0, "lora_alpha": 16})", "weights");
  const weights::Writer plan = build_plan(dir / "base", a.folder);
  const fs::path out = built_path(dir / "built", a.folder, "0123abcd", {}).value();
  FakeBuilder builder;
  auto refused = prepared(dir / "built", plan, builder);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("\"r\""));
  // The scale is read before the builder is called, so a refused configuration costs no build.
  EXPECT_EQ(builder.count(), 0u);

  spit(out, "made earlier");
  // The name still hashes the configuration's bytes, but their meaning isn't checked when the
  // output is already there.
  EXPECT_EQ(prepared(dir / "built", plan, builder).value(), out);
  EXPECT_EQ(builder.count(), 0u);
  EXPECT_EQ(slurp(out), "made earlier");
}

TEST(Prepared, FailedBuildsLeaveNothing) {
  TempDir dir;
  const weights::Writer plan = build_plan(dir / "base", std::nullopt);
  const fs::path out = built_path(dir / "built", std::nullopt, "0123abcd", {}).value();
  const std::string lock = out.stem().string() + ".lock";

  FakeBuilder failing;
  failing.error = Error(ErrorKind::native, "base checkpoint: missing tensor");
  auto failed = prepared(dir / "built", plan, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "base checkpoint: missing tensor");
  EXPECT_TRUE(failed.error().is(ErrorKind::native));
  // The fake wrote its file before reporting the error, so the missing temporary name shows that
  // prepared removed it.
  EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{lock});

  FakeBuilder silent;  // reports success but writes nothing
  silent.write = false;
  auto nothing = prepared(dir / "built", plan, silent);
  ASSERT_FALSE(nothing);
  // A success report isn't taken on its word: syncing the absent file fails, and no output
  // appears.
  EXPECT_THAT(nothing.error().message(), StartsWith("syncing "));
  EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{lock});

  // Temporary files of an interrupted build are cleared by the next; other files stay.
  const std::string stale1 = out.stem().string() + ".tmp.safetensors";
  // Leftovers are matched by the output's stem, with or without a middle part. The third name has
  // another stem and may belong to a different build, so it must survive.
  const std::string stale2 = out.stem().string() + ".77-00ff.tmp.safetensors";
  const std::string other = "qwen3-asr-affine4-8-16-0000000000000000.1-2.tmp.safetensors";
  for (const auto& name : {stale1, stale2, other}) spit(out.parent_path() / name, "torn");
  FakeBuilder good;
  EXPECT_EQ(prepared(dir / "built", plan, good).value(), out);
  EXPECT_EQ(good.count(), 1u);
  EXPECT_EQ(names_in(out.parent_path()), (std::vector<std::string>{other, lock, out.filename().string()}));
}

TEST(Prepared, ConcurrentCallersBuildOnce) {
  TempDir dir;
  const weights::Writer plan = build_plan(dir / "base", std::nullopt);
  FakeBuilder builder;
  builder.content = std::string(1 << 16, 'w');
  builder.delay = std::chrono::milliseconds(100);
  // Prefilled with failures, so a slot that no thread filled fails the check below.
  std::vector<Result<fs::path>> results(4, fail(ErrorKind::other, "not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = prepared(dir / "built", plan, builder); });
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // running thread object would end the process. Until then each thread writes only its own slot.
  for (auto& t : threads) t.join();
  EXPECT_EQ(builder.count(), 1u);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    // A caller that returned during the pause would have found 32,768 bytes instead of 65,536.
    EXPECT_EQ(slurp(*r), builder.content);
  }
}

TEST(Prepared, FolderErrorsArePassedUp) {
  TempDir dir;
  // A plain file stands where the folder should be, so the output's parent can't be created and
  // the call fails before any build.
  spit(dir / "file", "not a folder");
  FakeBuilder builder;
  auto got = prepared(dir / "file", build_plan(dir / "base", std::nullopt), builder);
  ASSERT_FALSE(got);
  EXPECT_EQ(builder.count(), 0u);
}

}  // namespace
}  // namespace quillfen::writer
