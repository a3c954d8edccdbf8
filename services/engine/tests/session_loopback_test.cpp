/*
 * Streams audio through real websocket connections into a narration on the mock engine, then
 * compares what the client received with what the page stored. The rig owns the core and the page,
 * the loopback server runs one narration for a connection, and the client plays the browser. One
 * test ends with a stop message and reads through to the close; the other ends without one, by a
 * dropped connection and by silence.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quillfen/narration/session.hpp"
#include "quillfen/store/audio.hpp"
#include "support/ws_fakes.hpp"
#include "support/ws_loopback.hpp"

namespace quillfen::session {
namespace {

using testing::LoopbackServer;
using testing::Rig;
using testing::LoopbackClient;

// The returned function holds its own share of the core, so the core lives as long as the server
// can still start narrations.
LoopbackServer::Narrate narration(std::shared_ptr<core::Core> core) {
  return [core](std::shared_ptr<Transport> t, std::string page) { return session::run(t, core, page); };
}

// A spoken recording streamed in 1024-sample frames over a real websocket to the mock engine.
TEST(Loopback, ANarrationFromFirstFrameToClosed) {
  Rig rig({.mock = true});
  LoopbackServer server(narration(rig.core));
  auto samples = audio::read_wav(std::filesystem::path(QF_TEST_FIXTURES) / "session" / "normal.wav");
  ASSERT_TRUE(samples);
  std::string pcm = audio::float_to_pcm(*samples);
  LoopbackClient client(server.port(), "/api/stream?page=" + rig.page);
  auto ready = client.read();
  ASSERT_TRUE(ready);
  EXPECT_EQ(nlohmann::json::parse(*ready)["type"], "ready");
  // 2048 bytes are 1024 samples of 16 bits, 64 ms of sound sent every 2 ms or so; substr shortens
  // the last frame when the recording is no multiple of that.
  for (size_t at = 0; at < pcm.size(); at += 2048) {
    client.send_binary(pcm.substr(at, 2048));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  client.send_text(R"({"type":"stop"})");
  std::vector<nlohmann::json> got;
  while (auto m = client.read()) got.push_back(nlohmann::json::parse(*m));
  EXPECT_TRUE(client.closed_by_server());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back()["type"], "closed");
  size_t drafts = 0, passages = 0;
  for (const auto& m : got) {
    drafts += m["type"] == "draft";
    passages += m["type"] == "passage";
  }
  EXPECT_GT(drafts, 0u);
  EXPECT_GE(passages, 3u);
  auto records = rig.records();
  EXPECT_EQ(records.size(), passages);
  // Passages follow one another along the recording.
  for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].passage.start_s, records[i - 1].passage.end_s);
  EXPECT_EQ(rig.recording(), audio::wav_of_pcm(pcm));
  // 16000 samples a second at 2 bytes each make 32000 bytes a second.
  EXPECT_EQ(rig.meta().seconds, round_to(static_cast<double>(pcm.size()) / 32000.0, 3));
  EXPECT_EQ(rig.core->sessions(), 0u);
}

// A client that vanishes mid-narration: its audio is settled, the page updated, the core told.
TEST(Loopback, AVanishedClientEndsTheNarration) {
  Rig rig({.mock = true});
  LoopbackServer server(narration(rig.core), 2, {.idle = std::chrono::milliseconds(600)});
  {
    LoopbackClient client(server.port(), "/api/stream?page=" + rig.page);
    ASSERT_TRUE(client.read());
    // 0.3 + 1.0 + 0.2 gives the 1.5 s expected of the page below, and the single tone its one
    // record.
    client.send_binary(testing::Bursts().silence(0.3).tone(1.0).silence(0.2).pcm());
    client.drop();
  }
  // A client that stays connected but never answers: the idle ping ends it.
  Rig quiet({.mock = true});
  LoopbackServer other(narration(quiet.core), 2, {.idle = std::chrono::milliseconds(600)});
  LoopbackClient silent(other.port(), "/api/stream?page=" + quiet.page);
  // Waits at most about 4 s (200 times 20 ms) for both narrations, well past the 600 ms idle
  // limit.
  for (int i = 0; i < 200 && (server.finished() < 1 || other.finished() < 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.finished(), 1u);
  EXPECT_EQ(other.finished(), 1u);
  EXPECT_EQ(rig.core->sessions(), 0u);
  EXPECT_EQ(quiet.core->sessions(), 0u);
  EXPECT_EQ(rig.records().size(), 1u);
  EXPECT_EQ(rig.meta().seconds, 1.5);
}

}  // namespace
}  // namespace quillfen::session
