/*
 * Runs whole narrations over an in-memory connection and checks what the client would see and what
 * the disk keeps. A test first queues audio frames and text messages on the rig's transport, then
 * runs session::run through the rig and compares the messages sent, the recording, the stored
 * records and the engine's count of sessions. The input has to finish, either with a "stop" text
 * or with end(), which stands for a client that has gone away, or a narration that was accepted
 * waits on. Where two narrations overlap, both run on the rig's one io context, so the test yields
 * or calls run_one to let the other move.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quillfen/narration/session.hpp"
#include "quillfen/store/audio.hpp"
#include "support/ws_fakes.hpp"

namespace quillfen::session {
namespace {

using testing::Bursts;
using testing::Rig;
using nlohmann::json;

// The last message of a narration the server ends itself. A client that leaves without "stop" does
// not get it.
const json closed = {{"type", "closed"}};
json error(std::string m) { return {{"message", m}, {"type", "error"}}; }

TEST(Stream, RefusesAPageThatIsNotThere) {
  // A path that climbs out of the pages folder gets the same answer as an id with no page behind
  // it.
  for (std::string page : {"", "nope", "0123456789ab", "../../etc"}) {
    SCOPED_TRACE(page);
    Rig rig;
    rig.transport->binary(Bursts().tone(1).pcm());
    rig.narrate(page);
    EXPECT_EQ(rig.transport->sent, (std::vector<json>{error("no such page"), closed}));
    EXPECT_TRUE(rig.transport->closed);
    EXPECT_EQ(rig.core->sessions(), 0u);
    // The parsed messages above ignore key order and spacing, so the exact bytes are checked once
    // here: keys in alphabetical order and no spaces.
    EXPECT_EQ(rig.transport->sent_raw[0], R"({"message":"no such page","type":"error"})");
  }
}

TEST(Stream, ReadyWaitsForTheModelsAndAudioSentBeforeIsKept) {
  std::promise<void> gate;
  // A shared future can be copied into the gate's lambda, which a plain std::future cannot.
  auto opened = gate.get_future().share();
  Rig rig({.load_gate = [opened] { opened.wait(); }});
  auto audio = Bursts().tone(0.5).pcm();
  rig.transport->binary(audio);
  // The client is already gone when the models finish loading, and still "ready" is sent and its
  // audio is kept.
  rig.transport->end();
  // narrate() keeps this thread until the narration ends, so the gate has to be opened from
  // another one.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(rig.transport->sent.empty());  // nothing before the load
    gate.set_value();
  });
  rig.narrate();
  release.join();
  ASSERT_FALSE(rig.transport->sent.empty());
  EXPECT_EQ(rig.transport->sent[0], (json{{"lexicon_size", 0}, {"model", "scripted"}, {"type", "ready"}}));
  EXPECT_EQ(rig.recording(), audio::wav_of_pcm(audio));
}

TEST(Stream, AFailedLoadEndsTheNarration) {
  // No input is queued, so narrate() returning at all shows that a failed load does not wait for
  // the client.
  Rig rig({.load_fails = true});
  rig.narrate();
  EXPECT_EQ(rig.transport->sent, (std::vector<json>{error("the models did not load: no model files"), closed}));
  EXPECT_TRUE(rig.transport->closed);
  EXPECT_EQ(rig.core->sessions(), 0u);
}

TEST(Stream, ASecondNarrationOfThePageIsRefused) {
  Rig rig;
  auto first = rig.transport;  // never ends until told
  bool first_done = false;
  // This only starts the coroutine. It makes progress when something drives rig.io, first rig.run
  // and later the run_one loop.
  boost::asio::co_spawn(rig.io, session::run(first, rig.core, rig.page, rig.options()),
                        [&](std::exception_ptr) { first_done = true; });
  auto second = std::make_shared<testing::MemoryTransport>(rig.io.get_executor());
  rig.run([&]() -> asio::awaitable<void> {
    // Let the first narration get going.
    while (first->sent.empty()) co_await asio::post(rig.io, asio::use_awaitable);
    co_await session::run(second, rig.core, rig.page, rig.options());
    // The stop comes only after the second narration has been answered. Sent earlier, it could
    // free the page and the second would be accepted.
    first->text(R"({"type":"stop"})");
  });
  EXPECT_EQ(second->sent, (std::vector<json>{error("this page is already being narrated elsewhere"), closed}));
  while (!first_done) rig.io.run_one();
  EXPECT_EQ(first->types().back(), "closed");
  EXPECT_EQ(rig.core->sessions(), 0u);
  // Once it has ended the page can be narrated again.
  auto third = std::make_shared<testing::MemoryTransport>(rig.io.get_executor());
  third->end();
  rig.run([&]() -> asio::awaitable<void> { co_await session::run(third, rig.core, rig.page, rig.options()); });
  // The third client ends without "stop", so only the first message is checked and no "closed" is
  // expected.
  EXPECT_EQ(third->types().front(), "ready");
}

// A client that reads "closed" and never answers the closing handshake holds neither the page
// nor the engine's count of narrations: the page can be narrated again at once.
TEST(Stream, ThePageIsFreeOnceClosedIsSaid) {
  Rig rig;
  auto first = rig.transport;
  // The close stays pending until abort(), like a peer that never completes the handshake.
  first->close_hangs = true;
  first->text(R"({"type":"stop"})");
  bool first_done = false;
  boost::asio::co_spawn(rig.io, session::run(first, rig.core, rig.page, rig.options()),
                        [&](std::exception_ptr) { first_done = true; });
  auto second = std::make_shared<testing::MemoryTransport>(rig.io.get_executor());
  second->end();
  rig.run([&]() -> asio::awaitable<void> {
    while (!first->closed) co_await asio::post(rig.io, asio::use_awaitable);
    EXPECT_EQ(first->types().back(), "closed");
    EXPECT_EQ(rig.core->sessions(), 0u);
    co_await session::run(second, rig.core, rig.page, rig.options());
  });
  // No audio and no "stop": "ready" alone shows that the page was granted.
  EXPECT_EQ(second->types(), std::vector<std::string>{"ready"});
  EXPECT_FALSE(first_done) << "the first connection is still closing";
  // Releases the hanging close so that the first coroutine finishes while first_done, which its
  // handler writes to, still exists.
  first->abort();
  while (!first_done) rig.io.run_one();
}

// One frame of 1024 samples is short of 1280, two make 2048 and send a level. The count then
// restarts at zero: carrying the 768 left over would give seven levels from nine frames, not four.
TEST(Stream, LevelAfterEvery1280Samples) {
  Rig rig;
  auto tone = Bursts().tone(1024 / 16000.0, 0.2);
  auto frame = tone.pcm();
  for (int i = 0; i < 9; ++i) rig.transport->binary(frame);
  rig.transport->text(R"({"type":"stop"})");
  rig.narrate();
  auto levels = rig.transport->of("level");
  ASSERT_EQ(levels.size(), 4u);  // after frames 2, 4, 6 and 8, each over 2048 samples
  // Two frames are what one level covers. Going through PCM gives the samples the same 16-bit
  // rounding as those the session received.
  auto wire = audio::pcm_to_float(frame + frame);
  double sum = 0;
  for (float x : wire) sum += double(x) * x;
  double rms = std::round(std::sqrt(sum / double(wire.size())) * 10000) / 10000;
  for (const auto& l : levels) EXPECT_NEAR(l["rms"].get<double>(), rms, 1e-4);
}

// The bytes 01 | 02 03 pair up as the sample 01 02. The 03 is left without a partner when the
// input ends and is not stored.
TEST(Stream, AnOddByteIsCarriedToTheNextFrame) {
  Rig rig;
  rig.transport->binary(std::string("\x01", 1));
  rig.transport->binary(std::string("\x02\x03", 2));
  size_t after_first = 0;
  // The hook runs before message n, counted from zero, is handed over, so at n == 1 the first
  // frame has been dealt with.
  rig.transport->before = [&](size_t n) {
    if (n == 1) after_first = rig.recording().size();
  };
  rig.transport->end();
  rig.narrate();
  EXPECT_EQ(after_first, 0u);  // nothing stored after one byte
  EXPECT_EQ(rig.recording(), audio::wav_of_pcm(std::string("\x01\x02", 2)));
}

TEST(Stream, PausedAudioIsNotRecorded) {
  Rig rig;
  auto a = Bursts().tone(0.3).pcm(), b = Bursts().noise(0.3, 0.2).pcm(), c = Bursts().tone(0.2, 0.1).pcm();
  rig.transport->binary(a);
  rig.transport->text(R"({"type":"pause"})");
  rig.transport->binary(b);
  rig.transport->text(R"({"type":"pause"})");  // a second pause finds nothing
  rig.transport->text(R"({"type":"resume","extra":[1]})");
  rig.transport->binary(c);
  rig.transport->text(R"({"type":"stop"})");
  rig.narrate();
  EXPECT_EQ(rig.recording(), audio::wav_of_pcm(a + c));
  EXPECT_TRUE(rig.transport->of("error").empty());
  // Bytes / 2 gives samples and / 16 gives milliseconds: 16000 bytes are 8000 samples, 500 ms, 0.5
  // s. The paused 0.3 s does not count.
  EXPECT_EQ(rig.meta().seconds, std::round((a + c).size() / 2.0 / 16.0) / 1000.0);
}

// Each bad text is answered with an error and the narration goes on. Had a text with a doubled
// "stop" been obeyed, the errors after it would be missing from the count.
TEST(Stream, UnknownMessages) {
  const std::string texts[] = {R"({"type":"Pause"})", R"({"type":1})", "[1]", "not json", "{}",
                               R"({"type":"pause",)", R"({"kind":"stop"})",
                               // a key given twice, even one that is otherwise ignored
                               R"({"type":"pause","type":"stop"})", R"({"type":"stop","type":"stop"})",
                               R"({"type":"stop","x":1,"x":2})"};
  Rig rig;
  for (const auto& t : texts) rig.transport->text(t);
  // An unknown key is ignored when it appears once, and a resume without a pause is no error.
  rig.transport->text(R"({"type":"resume","x":true})");
  rig.transport->text(R"({"type":"stop"})");
  rig.narrate();
  auto errors = rig.transport->of("error");
  EXPECT_EQ(errors.size(), std::size(texts));
  for (const auto& e : errors) EXPECT_EQ(e, error("unknown message"));
}

TEST(Stream, StopSettlesTheLastSpeechThenSaysClosed) {
  Rig rig;
  auto speech = Bursts().silence(0.3).tone(1.0).pcm();
  rig.transport->binary(speech);
  rig.transport->text(R"({"type":"stop"})");
  rig.narrate();
  auto types = rig.transport->types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "ready");
  EXPECT_EQ(types.back(), "closed");
  EXPECT_TRUE(rig.transport->closed);
  auto records = rig.records();
  ASSERT_EQ(records.size(), 1u);
  // The speech is 20800 samples. All but 0.2 s of the leading silence is dropped, so the scripted
  // writer is given 19200.
  EXPECT_EQ(records[0].passage.text, "said " + std::to_string(speech.size() / 2 - 1600));
  // The page's length counts the dropped silence too, since the recording keeps it.
  EXPECT_EQ(rig.meta().seconds, 1.3);
  EXPECT_EQ(rig.core->sessions(), 0u);
}

TEST(Stream, AClientThatGoesAwayStillGetsItsPassagesStored) {
  Rig rig;
  rig.transport->binary(Bursts().silence(0.3).tone(1.0).pcm());
  rig.transport->end();  // closes without "stop"
  rig.narrate();
  EXPECT_EQ(rig.records().size(), 1u);
  EXPECT_EQ(rig.meta().seconds, 1.3);
  EXPECT_NE(rig.transport->types().back(), "closed");
  EXPECT_FALSE(rig.transport->closed);
  EXPECT_EQ(rig.core->sessions(), 0u);
}

// Each frame is 0.1 s, so the first covers page time 0 to 0.1 and the second 0.1 to 0.2. A time is
// looked up to its frame, and the result is that frame's age on the rig's clock.
TEST(Stream, SinceMeasuresFromTheArrivalOfTheAudio) {
  Rig rig;
  auto s = rig.open();
  EXPECT_EQ(s->since(1.0), 0);  // nothing arrived
  auto frame = Bursts().silence(0.1).pcm();
  rig.run([&]() -> asio::awaitable<void> {
    co_await s->hear(frame);
    rig.clock.advance(0.5);
    co_await s->hear(frame);
    rig.clock.advance(0.25);
  });
  EXPECT_EQ(s->since(0.0), 0.75);   // before the first: the first's age
  EXPECT_EQ(s->since(0.15), 0.25);  // in the second frame
  EXPECT_EQ(s->since(0.5), 0);      // after the last
}

// Audio that cannot be stored is said once, with its cause, and ends the narration in order:
// the frames after it are not read, "closed" comes last and the connection is closed.
TEST(Stream, AFrameThatCannotBeStoredEndsTheNarration) {
  namespace fs = std::filesystem;
  // `spoil` breaks the storage between the first and the second frame, and `said` is the one error
  // message expected.
  struct Case {
    std::string what;
    std::function<void(Rig&)> spoil;
    std::string said;
  };
  // The first frame has already created the recording, so it is removed before something else can
  // take its path.
  auto recording = [](Rig& rig) {
    const fs::path path = rig.data / "pages" / rig.page / "audio.wav";
    fs::remove(path);
    return path;
  };
  // On Linux each write to /dev/full fails with the "no space left" error, which gives a full disk
  // without filling one.
  const Case cases[] = {
      {"a folder in the recording's place", [&](Rig& rig) { fs::create_directories(recording(rig)); },
       "could not save audio"},
      {"a full disk", [&](Rig& rig) { fs::create_symlink("/dev/full", recording(rig)); }, "the disk is full"},
      {"the page deleted", [](Rig& rig) { ASSERT_TRUE(rig.core->pages.delete_page(rig.page)); },
       "the page was deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const std::string frame = Bursts().tone(0.2).pcm();
    rig.transport->binary(frame);
    for (int i = 0; i < 5; ++i) rig.transport->binary(frame);
    rig.transport->text(R"({"type":"stop"})");
    size_t handed = 0;
    rig.transport->before = [&](size_t n) {
      // n counts from zero, so n + 1 is the number of messages handed over so far. Seven are
      // queued and two may be taken: the stored frame and the one that fails.
      handed = n + 1;
      if (n == 1) c.spoil(rig);  // after the first frame is stored
    };
    rig.narrate();
    EXPECT_EQ(rig.transport->of("error"), std::vector<json>{error(c.said)});
    EXPECT_EQ(rig.transport->types().back(), "closed");
    EXPECT_TRUE(rig.transport->closed);
    EXPECT_EQ(handed, 2u) << "the frames after the failed one were still read";
    EXPECT_EQ(rig.core->sessions(), 0u);
  }
}

}  // namespace
}  // namespace quillfen::session
