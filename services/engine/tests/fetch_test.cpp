// The fetch command over a hub cache that already holds every file: the progress printer's
// lines, the build notice only when the writer has to be built, and the closing line.
#include <gtest/gtest.h>

#include <sstream>

#include "quillfen/engine/fetch.hpp"
#include "quillfen/engine/hub.hpp"
#include "support/scoped.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::fetch {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FetchPrinter, PrintsAboutEveryTwentiethAndTheEnd) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    std::string printed;
  };
  const Case cases[] = {
      // Nothing to download: one report of nothing, printed because done equals total.
      {{{0, 0}}, "downloaded 0.00 of 0.00 GB\n"},
      // 2 GB in steps of 0.1 GB: a line each time a step boundary is crossed.
      {{{0, 2'000'000'000},
        {50'000'000, 2'000'000'000},
        {100'000'000, 2'000'000'000},
        {150'000'000, 2'000'000'000},
        {350'000'000, 2'000'000'000},
        {2'000'000'000, 2'000'000'000}},
       "downloaded 0.10 of 2.00 GB\ndownloaded 0.35 of 2.00 GB\ndownloaded 2.00 of 2.00 GB\n"},
      // Fewer than 20 bytes in all: every byte is a step.
      {{{0, 3}, {1, 3}, {1, 3}, {3, 3}}, "downloaded 0.00 of 0.00 GB\ndownloaded 0.00 of 0.00 GB\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    Printer print(out);
    for (auto [done, total] : c.calls) print(done, total);
    EXPECT_EQ(out.str(), c.printed);
  }
  EXPECT_EQ(gigabytes(1'234'567'890), "1.23");
  EXPECT_EQ(gigabytes(5'000'000), "0.01");
}

// A builder that writes a stand-in writer file and counts its calls.
struct CountingBuilder final : writer::Builder {
  mutable int calls = 0;
  Status build(const fs::path&, const std::optional<fs::path>&, int32_t, int32_t, int32_t, const fs::path& output,
               float) const override {
    ++calls;
    testing::spit(output, "built");
    return {};
  }
};

class FetchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HF_HUB_CACHE", (tmp / "hub").string());
    env.set("QUILLFEN_BUILT", (tmp / "built").string());
    env.set("HF_TOKEN", "");
  }
  // Lays every file of the setting's models out in the cache as the hub client would.
  void cache_everything(std::string_view adapter, const weights::Quant& quant) {
    const auto models = weights::models(adapter, quant).value();
    for (const auto& m : models) {
      const fs::path repo = hub::repo_folder(weights::hub(), m.repo);
      std::string commit = m.revision;
      if (!hub::is_commit(commit)) {
        commit = std::string(40, 'c');
        fs::create_directories(repo / "refs");
        testing::spit(repo / "refs" / m.revision, commit);
      }
      for (const auto& f : m.files) {
        fs::create_directories((repo / "snapshots" / commit / f).parent_path());
        testing::spit(repo / "snapshots" / commit / f, "{}");
      }
    }
  }
  std::string run(std::string_view adapter, const weights::Quant& quant) {
    std::ostringstream out;
    // Nothing is missing, so the endpoint is never asked.
    auto done = fetch::run("http://127.0.0.1:9", adapter, quant, builder, out);
    return done ? out.str() : "error: " + done.error().message();
  }

  TempDir tmp;
  testing::Env env;
  CountingBuilder builder;
};

TEST_F(FetchCommand, APrebuiltWriterNeedsNoBuild) {
  const weights::Quant quant;
  cache_everything(weights::prebuilt_adapter(), quant);
  EXPECT_EQ(run(weights::prebuilt_adapter(), quant),
            "downloaded 0.00 of 0.00 GB\n"
            "All weights are in the Hugging Face cache; the engine runs offline from here.\n");
  EXPECT_EQ(builder.calls, 0);
}

TEST_F(FetchCommand, AWriterToBuildIsBuiltOnce) {
  const weights::Quant quant = weights::Quant::parse("4/8/8").value();
  cache_everything("base", quant);
  EXPECT_EQ(run("base", quant), "downloaded 0.00 of 0.00 GB\n"
                                "Building the merged, quantized writer in " +
                                    (tmp / "built").string() +
                                    " (once)\n"
                                    "All weights are in the Hugging Face cache; the engine runs offline from here.\n");
  EXPECT_EQ(builder.calls, 1);
  // A second fetch finds the built file.
  EXPECT_EQ(run("base", quant), "downloaded 0.00 of 0.00 GB\n"
                                "All weights are in the Hugging Face cache; the engine runs offline from here.\n");
  EXPECT_EQ(builder.calls, 1);
}

TEST_F(FetchCommand, AMissingFileFailsWithTheDownloadsError) {
  // The cache is empty and nothing listens at the endpoint.
  EXPECT_NE(run("base", weights::Quant{}).find("error: "), std::string::npos);
  EXPECT_EQ(builder.calls, 0);
}

}  // namespace
}  // namespace quillfen::fetch
