#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>

#include "quillfen/engine/compare.hpp"
#include "quillfen/engine/mock.hpp"
#include "quillfen/store/audio.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::compare {
namespace {

using namespace std::chrono_literals;
using quillfen::testing::TempDir;
namespace asio = boost::asio;

// The mock engine, able to fail its plain transcription on demand; tells when one starts.
struct Switches {
  std::atomic<bool> fail{false};
  std::atomic<ErrorKind> kind{ErrorKind::other};  // of the failure
  std::atomic<int> started{0};
};

class FlakyEngine : public mock::MockEngine {
 public:
  FlakyEngine(double latency, std::shared_ptr<Switches> s) : MockEngine(latency), s_(std::move(s)) {}
  Result<std::optional<std::string>> bare(engine::Audio audio, const engine::GiveWay& give_way) override {
    if (s_->fail) return quillfen::fail(s_->kind.load(), "the writer broke");
    ++s_->started;
    return MockEngine::bare(audio, give_way);
  }

 private:
  std::shared_ptr<Switches> s_;
};

struct Harness {
  TempDir dir;
  std::shared_ptr<Switches> switches = std::make_shared<Switches>();
  std::shared_ptr<core::Core> core;
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<Compare> compare;
  asio::io_context io;

  explicit Harness(double latency = 0.05) {
    setenv("QUILLFEN_TRACE", (dir / "trace.jsonl").c_str(), 1);
    core = core::Core::start(dir / "data", std::make_unique<FlakyEngine>(latency, switches), true, std::nullopt)
               .value();
    unsetenv("QUILLFEN_TRACE");
    compare = Compare::create(core, [this] { return now; });
  }

  // A page with one passage per (from, to) pair over a recording of `seconds`.
  std::string page(std::vector<std::pair<double, double>> passages, double seconds) {
    auto meta = core->pages.create("t", std::nullopt).value();
    std::vector<float> audio(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.01f * static_cast<float>(i));
    EXPECT_TRUE(audio::PageAudio{core->pages.audio(meta.id).value()}.append(audio::float_to_pcm(audio)));
    for (auto [from, to] : passages) {
      models::Record r;
      r.audio_from_s = from;
      r.passage.start_s = from;
      r.passage.end_s = to;
      r.passage.text = "said";
      EXPECT_TRUE(core->pages.append_next(meta.id, r));
    }
    return meta.id;
  }

  void one(const std::string& id) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await compare->one(id);
      done = true;
    }, asio::detached);
    while (!done) {
      io.run_for(5ms);
      io.restart();
    }
  }

  std::vector<std::optional<std::string>> plains(const std::string& id) {
    std::vector<std::optional<std::string>> out;
    auto records = core->pages.records(id).value();
    for (const auto& r : records) out.push_back(r.plain);
    return out;
  }

  std::vector<nlohmann::json> trace(std::string_view kind) {
    std::vector<nlohmann::json> out;
    std::string text = quillfen::testing::slurp(dir / "trace.jsonl");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      auto line = nlohmann::json::parse(text.substr(at, end - at));
      if (line["kind"] == kind) out.push_back(line);
      at = end + 1;
    }
    return out;
  }
};

TEST(Compare, WantedFollowsTheLatestAskAndForgetsOldOnes) {
  Harness h;
  EXPECT_FALSE(h.compare->wanted());
  h.compare->ask("aaaaaaaaaaaa");
  h.now += 1s;
  h.compare->ask("bbbbbbbbbbbb");
  EXPECT_EQ(h.compare->wanted(), "bbbbbbbbbbbb");
  EXPECT_EQ(h.compare->wanted(), "bbbbbbbbbbbb");  // the answered page stays asked
  h.now += 4s;                                      // a is 5 s old: still wanted
  h.compare->ask("aaaaaaaaaaaa");
  EXPECT_EQ(h.compare->wanted(), "aaaaaaaaaaaa");
  h.now += 5001ms;
  EXPECT_FALSE(h.compare->wanted());
}

TEST(Compare, FillsPassagesOneAtATime) {
  Harness h;
  auto id = h.page({{0.0, 1.0}, {1.0, 1.05}, {1.05, 2.0}}, 2.0);
  h.compare->ask(id);
  h.one(id);
  auto mock_text = mock::MockEngine(0).transcribe(audio::PageAudio{h.core->pages.audio(id).value()}.read(0, 1), {});
  EXPECT_EQ(h.plains(id), (std::vector<std::optional<std::string>>{mock_text->text, std::nullopt, std::nullopt}));
  h.one(id);  // under a tenth of a second: "" with no model call
  EXPECT_EQ(h.plains(id)[1], "");
  h.one(id);
  EXPECT_TRUE(h.plains(id)[2].has_value());
  auto lines = h.trace("compare");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["took_s"], 0.0);
  EXPECT_EQ(lines[1]["audio_s"], 0.05);
  EXPECT_EQ(lines[0]["gave_way"], false);
  EXPECT_EQ(h.compare->wanted(), id);
  h.one(id);  // nothing left: the ask is removed
  EXPECT_FALSE(h.compare->wanted());
}

// A passage the recording holds none of, or too little of to hear, keeps no plain text and is
// passed over for the next one; "" is only for a passage shorter than a tenth of a second.
TEST(Compare, OnlyWhatTheRecordingHoldsIsCompared) {
  const std::optional<std::string> none;
  struct Case {
    std::string what;
    std::vector<std::pair<double, double>> passages;
    double seconds;  // of the recording made
    std::function<void(const std::filesystem::path&)> spoil;  // of the recording once made
    std::vector<bool> heard;  // the passages that get a plain text from the model
    std::vector<bool> empty;  // those that get ""
  };
  const Case cases[] = {
      {"no recording", {{0.0, 1.0}}, 1.0, [](const auto& wav) { std::filesystem::remove(wav); }, {false}, {false}},
      {"no header", {{0.0, 1.0}}, 1.0, [](const auto& wav) { quillfen::testing::spit(wav, "RIFF"); }, {false}, {false}},
      {"the header alone", {{0.0, 1.0}, {0.0, 0.05}}, 0.0, {}, {false, false}, {false, false}},
      {"cut short before the passage", {{2.0, 3.0}, {0.0, 1.0}}, 1.0, {}, {false, true}, {false, false}},
      {"cut within its first tenth", {{1.0, 2.0}, {1.0, 1.05}}, 1.05, {}, {false, false}, {false, true}},
      {"a tenth held of a longer one", {{1.0, 2.0}}, 1.1, {}, {true}, {false}},
      {"a passage without a stretch", {{0.5, 0.5}, {0.5, 0.4}}, 1.0, {}, {false, false}, {true, true}},
  };
  for (const Case& c : cases) {
    Harness h;
    auto id = h.page(c.passages, c.seconds);
    if (c.spoil) c.spoil(h.core->pages.audio(id).value());
    h.compare->ask(id);
    for (std::size_t round = 0; round <= c.passages.size() && h.compare->wanted(); ++round) h.one(id);
    EXPECT_FALSE(h.compare->wanted()) << c.what << ": done with the page";
    EXPECT_FALSE(h.compare->take_error(id)) << c.what;
    const auto plains = h.plains(id);
    int calls = 0;
    for (std::size_t i = 0; i < plains.size(); ++i) {
      calls += c.heard[i];
      if (c.heard[i])
        EXPECT_TRUE(plains[i] && !plains[i]->empty()) << c.what << " " << i;
      else
        EXPECT_EQ(plains[i], c.empty[i] ? std::optional<std::string>("") : none) << c.what << " " << i;
    }
    EXPECT_EQ(h.switches->started.load(), calls) << c.what;
  }
}

TEST(Compare, GivesWayToANarrationAndKeepsEditsMadeMeanwhile) {
  Harness h(10.0);  // a plain transcription that runs until it gives way
  auto id = h.page({{0.0, 1.0}}, 1.0);
  h.compare->ask(id);
  // Once the plain transcription runs, an edit lands and a narration opens.
  std::thread meddler([&] {
    while (h.switches->started == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(h.core->pages.update(id, false, [](std::vector<models::Record>& rs) -> Status {
      rs[0].passage.text = "edited";
      return {};
    }));
    h.core->opened();
  });
  h.one(id);
  meddler.join();
  EXPECT_EQ(h.plains(id)[0], std::nullopt);
  EXPECT_EQ(h.trace("compare").back()["gave_way"], true);
  EXPECT_EQ(h.compare->wanted(), id);  // still asked: the same passage is tried again
}

TEST(Compare, AnEditMadeDuringTheTranscriptionIsKept) {
  Harness h(0.3);
  auto id = h.page({{0.0, 1.0}, {1.0, 2.0}}, 2.0);
  h.compare->ask(id);
  std::thread editor([&] {
    while (h.switches->started == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(h.core->pages.update(id, false, [](std::vector<models::Record>& rs) -> Status {
      rs[1].passage.text = "edited";
      return {};
    }));
  });
  h.one(id);
  editor.join();
  auto records = h.core->pages.records(id).value();
  EXPECT_TRUE(records[0].plain.has_value());
  EXPECT_EQ(records[1].passage.text, "edited");
}

TEST(Compare, ErrorsAreKeptOnceAndDeletedPagesAreSilent) {
  Harness h;
  auto id = h.page({{0.0, 1.0}}, 1.0);
  h.switches->fail = true;
  h.compare->ask(id);
  h.one(id);
  EXPECT_FALSE(h.compare->wanted());
  EXPECT_EQ(h.compare->take_error(id), "the writer broke");
  EXPECT_FALSE(h.compare->take_error(id));
  EXPECT_EQ(h.plains(id)[0], std::nullopt);

  // Model files not downloaded are kept as an error too, not taken for a deleted page.
  h.switches->kind = ErrorKind::not_fetched;
  auto undownloaded = h.page({{0.0, 1.0}}, 1.0);
  h.compare->ask(undownloaded);
  h.one(undownloaded);
  EXPECT_EQ(h.compare->take_error(undownloaded), "the writer broke");
  h.switches->kind = ErrorKind::other;

  // A recording that cannot be read is an error, not an empty plain text.
  auto broken = h.page({{0.0, 1.0}}, 1.0);
  std::filesystem::remove(h.core->pages.audio(broken).value());
  std::filesystem::create_directory(h.core->pages.audio(broken).value());
  h.compare->ask(broken);
  h.one(broken);
  EXPECT_TRUE(h.compare->take_error(broken).has_value());
  EXPECT_EQ(h.plains(broken)[0], std::nullopt);

  auto gone = h.page({{0.0, 1.0}}, 1.0);
  ASSERT_TRUE(h.core->pages.delete_page(gone));
  h.compare->ask(gone);
  h.one(gone);
  EXPECT_FALSE(h.compare->take_error(gone));
  EXPECT_FALSE(h.compare->wanted());
}

}  // namespace
}  // namespace quillfen::compare
