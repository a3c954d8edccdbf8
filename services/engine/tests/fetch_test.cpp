// The fetch command: the progress printer's lines on a terminal and off one, and over a hub
// cache that already holds every file, the build notice only when the writer has to be built
// and one line when nothing is left to do.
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

TEST(FetchText, SizesAndTimes) {
  const std::pair<std::uint64_t, std::string_view> sizes[] = {
      {0, "0 B"},           {999, "999 B"},         {4'637, "4.6 kB"},     {999'949, "999.9 kB"},
      {999'950, "1.0 MB"},  {11'429'653, "11.4 MB"}, {377'555'872, "377.6 MB"}, {4'076'186'653, "4.08 GB"},
  };
  for (auto [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
  const std::pair<double, std::string_view> times[] = {
      {0, "0 s"}, {-3, "0 s"}, {7.4, "7 s"}, {59.6, "1 min 00 s"}, {185, "3 min 05 s"}, {3599.4, "59 min 59 s"},
      {3720, "1 h 02 min"},
  };
  for (auto [seconds, text] : times) EXPECT_EQ(time_text(seconds), text) << seconds;
}

// A download as the printer sees it: ticks and transfer notices on a clock the test sets.
struct Feed {
  std::ostringstream out;
  double now = 100;
  Printer printer;
  explicit Feed(Display display) : printer(out, display, [this] { return now; }) {}
};

TEST(FetchPrinter, OneLinePerFileWhenNotATerminal) {
  Feed f(Display::lines);
  f.printer(0, 2'000'000'000);
  f.printer.started("acme/base", "config.json", 1'000'000'000, 0);
  f.now = 110;
  f.printer(500'000'000, 2'000'000'000);
  f.now = 120;
  f.printer(1'000'000'000, 2'000'000'000);
  f.printer.finished();
  // Half of the second file was there from an earlier try: the rate counts only what moved.
  f.printer.started("acme/base", "model.safetensors", 1'000'000'000, 500'000'000);
  f.printer(1'500'000'000, 2'000'000'000);
  f.now = 130;
  f.printer(2'000'000'000, 2'000'000'000);
  f.printer.finished();
  EXPECT_TRUE(f.printer.finish());
  EXPECT_TRUE(f.printer.finish());  // the closing line only once
  EXPECT_EQ(f.out.str(),
            "config.json (acme/base): 1.00 GB in 20 s, 50.0 MB/s\n"
            "model.safetensors (acme/base): 1.00 GB in 10 s, 50.0 MB/s\n"
            "Downloaded 2 files, 1.50 GB, in 30 s.\n");
}

TEST(FetchPrinter, ALineEveryHalfMinuteOfALongTransferWhenNotATerminal) {
  Feed f(Display::lines);
  f.printer(0, 4'000'000'000);
  f.printer.started("acme/base", "model.safetensors", 4'000'000'000, 0);
  f.now = 120;
  f.printer(1'000'000'000, 4'000'000'000);  // 20 s in: not yet
  f.now = 131;
  f.printer(1'550'000'000, 4'000'000'000);
  f.now = 140;
  f.printer(2'000'000'000, 4'000'000'000);  // 9 s after the last line: not yet
  f.now = 161;
  f.printer(3'050'000'000, 4'000'000'000);
  f.now = 180;
  f.printer(4'000'000'000, 4'000'000'000);
  f.printer.finished();
  EXPECT_EQ(f.out.str(),
            "model.safetensors (acme/base): 1.55 GB of 4.00 GB, 50.0 MB/s, 49 s left\n"
            "model.safetensors (acme/base): 3.05 GB of 4.00 GB, 50.0 MB/s, 19 s left\n"
            "model.safetensors (acme/base): 4.00 GB in 1 min 20 s, 50.0 MB/s\n");
}

TEST(FetchPrinter, RefreshedInPlaceOnATerminal) {
  Feed f(Display::terminal);
  f.printer(0, 4'000'000'000);
  f.printer.started("acme/base", "model.safetensors", 4'000'000'000, 0);
  f.printer(0, 4'000'000'000);  // the start: no rate yet
  f.now = 110;
  f.printer(1'000'000'000, 4'000'000'000);
  f.now = 110.1;  // too soon to draw again
  f.printer(1'100'000'000, 4'000'000'000);
  f.now = 140;
  f.printer(4'000'000'000, 4'000'000'000);
  f.printer.finished();
  EXPECT_TRUE(f.printer.finish());
  EXPECT_EQ(f.out.str(),
            "\r\x1b[Kmodel.safetensors (acme/base): 0 B of 4.00 GB"
            "\r\x1b[Kmodel.safetensors (acme/base): 1.00 GB of 4.00 GB, 100.0 MB/s, 30 s left"
            "\r\x1b[Kmodel.safetensors (acme/base): 4.00 GB of 4.00 GB, 100.0 MB/s, 0 s left"
            "\r\x1b[Kmodel.safetensors (acme/base): 4.00 GB in 40 s, 100.0 MB/s\n"
            "Downloaded 1 file, 4.00 GB, in 40 s.\n");
}

TEST(FetchPrinter, NothingDownloadedPrintsNothingAndACutTransferEndsItsLine) {
  {
    Feed f(Display::terminal);
    f.printer(0, 0);
    EXPECT_FALSE(f.printer.finish());
    EXPECT_EQ(f.out.str(), "");
  }
  std::ostringstream out;
  {
    double now = 0;
    Printer printer(out, Display::terminal, [&now] { return now; });
    printer.started("acme/base", "model.safetensors", 1000, 0);
    printer(10, 1000);
  }
  EXPECT_EQ(out.str(), "\r\x1b[Kmodel.safetensors (acme/base): 10 B of 1.0 kB\n");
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
        fs::create_directories((repo / "refs" / m.revision).parent_path());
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

TEST_F(FetchCommand, AWriterToBuildIsBuiltOnceThenOneLineSaysAllIsThere) {
  const weights::Quant quant = weights::Quant::parse("4/8/8").value();
  cache_everything("base", quant);
  const std::string first = run("base", quant);
  EXPECT_TRUE(first.starts_with("Everything is already downloaded.\n"
                                "Building the writer at 4/8/8 in " +
                                (tmp / "built").string() + " (once; this takes a few minutes)\n"
                                                           "Built the writer in "))
      << first;
  EXPECT_TRUE(first.ends_with(" (5 B)\nAll model files are in the Hugging Face cache and the writer is built; the "
                              "engine runs offline from here.\n"))
      << first;
  EXPECT_EQ(builder.calls, 1);
  // A second fetch downloads and builds nothing, and says so in one line.
  EXPECT_EQ(run("base", quant),
            "Everything is already downloaded and the writer is built; the engine runs offline from here.\n");
  EXPECT_EQ(builder.calls, 1);
}

TEST_F(FetchCommand, AMissingFileFailsWithTheDownloadsError) {
  // The cache is empty and nothing listens at the endpoint.
  EXPECT_NE(run("base", weights::Quant{}).find("error: "), std::string::npos);
  EXPECT_EQ(builder.calls, 0);
}

}  // namespace
}  // namespace quillfen::fetch
