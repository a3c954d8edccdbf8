// A server ended mid-narration loses nothing its recording holds: after a restart the audio
// past the last passage is settled into passages, and the next narration goes on after it.
#include <csignal>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillfen/narration/session.hpp"
#include "quillfen/store/audio.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_fakes.hpp"
#include "support/ws_loopback.hpp"

namespace quillfen::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Stop { sigterm, sigkill, stdin_closed };

struct Server {
  explicit Server(const TempDir& tmp) : process(launch(tmp)) {
    auto line = process.wait_for_line("serving addr=", 20s);
    if (!line) throw std::runtime_error("the server did not start: " + process.err());
    port = serving_port(*line);
  }
  static Launch launch(const TempDir& tmp) {
    Launch l;
    l.args = {"--mock", "--port", "0", "--data", (tmp / "data").string(), "--web", (tmp / "web").string()};
    l.env = {{"QUILLFEN_CONFIG", (tmp / "config.toml").string()}, {"SPDLOG_LEVEL", std::nullopt}};
    l.in = Launch::Stdin::pipe;
    return l;
  }
  nlohmann::json page(const std::string& id) {
    Reply r = request(port, "GET", "/api/pages/" + id);
    if (r.status != 200) return {};
    return nlohmann::json::parse(r.body);
  }
  Process process;
  std::uint16_t port = 0;
};

std::string speech_pcm() {
  auto samples = audio::read_wav(fs::path(QF_TEST_FIXTURES) / "session" / "normal.wav");
  if (!samples) throw std::runtime_error("no fixture");
  return audio::float_to_pcm(*samples);
}

// Streams the bytes in frames of 1024 samples and waits until the recording holds them all.
void narrate(WsClient& ws, const fs::path& recording, std::string_view pcm) {
  std::error_code ec;
  const auto before = fs::exists(recording, ec) ? fs::file_size(recording, ec) : audio::header_size;
  for (size_t at = 0; at < pcm.size(); at += 2048) ws.send_binary(pcm.substr(at, 2048));
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (fs::exists(recording, ec) && fs::file_size(recording, ec) == before + pcm.size()) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "the recording did not take the audio";
}

// Passages that follow one another from the start of the page without gaps or repeats.
void expect_contiguous(const nlohmann::json& passages) {
  ASSERT_FALSE(passages.empty());
  EXPECT_EQ(passages[0]["start_s"].get<double>(), 0.0);
  for (size_t i = 0; i < passages.size(); ++i) {
    EXPECT_FALSE(passages[i]["text"].get<std::string>().empty());
    EXPECT_LT(passages[i]["start_s"].get<double>(), passages[i]["end_s"].get<double>()) << i;
    if (i == 0) continue;
    EXPECT_EQ(passages[i]["start_s"], passages[i - 1]["end_s"]) << i;
    EXPECT_GT(passages[i]["seq"].get<int>(), passages[i - 1]["seq"].get<int>()) << i;
  }
}

struct Case {
  const char* name;
  Stop stop;
  double cut_s;     // how much of the fixture is narrated before the stop
  double silence_s; // digital silence narrated after it
};

TEST(Recover, NothingTheRecordingHoldsIsLostWhenTheServerEnds) {
  const Case cases[] = {
      // In the last sentence, with the first two settled or held at the stop.
      {"SIGTERM", Stop::sigterm, 13.5, 0},
      // Inside the second sentence, the first one most likely still held for its re-read.
      {"SIGKILL", Stop::sigkill, 7.0, 0},
      {"the end of a piped standard input", Stop::stdin_closed, 15.0, 0},
      // Everything spoken, then a pause: the silence stores nothing, the length covers it.
      {"a recording that ends in silence", Stop::sigkill, 16.5195, 3.0},
  };
  const std::string all = speech_pcm();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    spit(tmp / "config.toml", "");
    fs::create_directories(tmp / "web");
    std::string pcm = all.substr(0, static_cast<size_t>(c.cut_s * 16000) * 2);
    pcm += std::string(static_cast<size_t>(c.silence_s * 16000) * 2, '\0');
    const double length = session::round_to(static_cast<double>(pcm.size()) / 32000.0, 3);
    std::string id;
    {
      Server first(tmp);
      Reply made = request(first.port, "POST", "/api/pages", {{"Content-Type", "application/json"}},
                           R"({"title":"p"})");
      ASSERT_EQ(made.status, 200) << made.body;
      id = nlohmann::json::parse(made.body)["id"].get<std::string>();
      WsClient ws(first.port, "/api/stream?page=" + id, std::nullopt);
      ASSERT_TRUE(ws.handshake().upgraded);
      ASSERT_NE(ws.read(10s).data.find(R"("type":"ready")"), std::string::npos);
      narrate(ws, tmp / "data" / "pages" / id / "audio.wav", pcm);
      switch (c.stop) {
        case Stop::sigterm: first.process.signal(SIGTERM); break;
        case Stop::sigkill: first.process.signal(SIGKILL); break;
        case Stop::stdin_closed: first.process.close_stdin(); break;
      }
      auto code = first.process.wait(10s);
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, c.stop == Stop::sigkill ? 128 + SIGKILL : 0);
    }
    ASSERT_EQ(fs::file_size(tmp / "data" / "pages" / id / "audio.wav"), audio::header_size + pcm.size());
    {
      // Killed again as it starts, its recovery under way or not: the next start finishes it.
      Server cut(tmp);
      cut.process.signal(SIGKILL);
      ASSERT_TRUE(cut.process.wait(10s));
    }

    Server second(tmp);
    // Recovered in the background, with no narration opened (the first server may have
    // settled some or all of it before its end).
    auto covered = [&](const nlohmann::json& p) {
      if (!p.is_object() || p["seconds"] != length || p["passages"].empty()) return false;
      const double end = p["passages"].back()["end_s"].get<double>();
      return c.silence_s == 0 ? end == length : end >= c.cut_s - 1.0;
    };
    nlohmann::json page = second.page(id);
    for (auto deadline = Clock::now() + 20s; !covered(page) && Clock::now() < deadline; page = second.page(id))
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(page["seconds"].get<double>(), length);
    const nlohmann::json recovered = page["passages"];
    expect_contiguous(recovered);
    if (c.silence_s == 0) {
      EXPECT_EQ(recovered.back()["end_s"].get<double>(), length);
    } else {
      // The last sentence (from 12.84 s, its last half second faint) is covered; the pause
      // after it holds no passage.
      EXPECT_GE(recovered.back()["end_s"].get<double>(), c.cut_s - 1.0);
      EXPECT_LE(recovered.back()["end_s"].get<double>(), c.cut_s + 0.5);
    }

    // The next narration starts where the recording ends, after the recovered passages, and
    // settles nothing twice.
    WsClient ws(second.port, "/api/stream?page=" + id, std::nullopt);
    ASSERT_TRUE(ws.handshake().upgraded);
    ASSERT_NE(ws.read(10s).data.find(R"("type":"ready")"), std::string::npos);
    EXPECT_TRUE(second.process.wait_for_line(fmt::format("narration opened page={} at_s={:.1f}", id, length), 2s))
        << second.process.err();
    const std::string more = all.substr(0, 3 * 16000 * 2);
    for (size_t at = 0; at < more.size(); at += 2048) ws.send_binary(more.substr(at, 2048));
    ws.send_text(R"({"type":"stop"})");
    for (auto m = ws.read(10s); m.kind == WsClient::Message::Kind::text; m = ws.read(10s))
      if (m.data == R"({"type":"closed"})") break;
    page = second.page(id);
    const nlohmann::json passages = page["passages"];
    ASSERT_GT(passages.size(), recovered.size());
    for (size_t i = 0; i < recovered.size(); ++i) EXPECT_EQ(passages[i], recovered[i]) << i;
    EXPECT_EQ(passages[recovered.size()]["start_s"].get<double>(), length);
    EXPECT_EQ(passages.back()["end_s"].get<double>(), session::round_to(length + 3.0, 3));
    EXPECT_EQ(page["seconds"].get<double>(), session::round_to(length + 3.0, 3));
  }
}

// ---- in one process ----

std::vector<std::pair<double, double>> times(const std::vector<models::Record>& records) {
  std::vector<std::pair<double, double>> out;
  for (const auto& r : records) out.emplace_back(r.passage.start_s, r.passage.end_s);
  return out;
}

// The fixture's first 13.5 s as the page's recording, as a narration cut off there leaves it.
void leave_recording(Rig& rig) {
  std::string pcm = speech_pcm().substr(0, 13 * 16000 * 2 + 16000);
  audio::PageAudio recording{rig.data / "pages" / rig.page / "audio.wav"};
  ASSERT_TRUE(recording.append(pcm));
}

Result<uint32_t> recover_on(Rig& rig) {
  std::optional<Result<uint32_t>> got;
  rig.run([&]() -> boost::asio::awaitable<void> {
    got = co_await session::recover(rig.core, rig.page, rig.io.get_executor(), rig.options());
  });
  return *got;
}

// The recovered passages are the windows a narration of that audio cuts (the fixture's own,
// the last one flushed where the recording ends), following one another from the page's start.
TEST(Recover, StoresTheWindowsOfANarrationClosingThere) {
  Rig rig({.mock = true});
  leave_recording(rig);
  auto stored = recover_on(rig);
  ASSERT_TRUE(stored) << stored.error().message();
  const auto got = rig.records();
  EXPECT_EQ(*stored, got.size());
  const std::vector<std::pair<double, double>> windows = {{0.0, 3.0}, {3.0, 10.44}, {10.44, 11.74}, {11.74, 13.5}};
  EXPECT_EQ(times(got), windows);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].passage.seq, i) << i;
    EXPECT_FALSE(got[i].passage.text.empty()) << i;
  }
  EXPECT_EQ(rig.meta().seconds, 13.5);
}

// A recovery cut off after some of its passages: the next one stores the rest, and one over a
// page whose passages cover its recording stores nothing and leaves page.json alone.
TEST(Recover, ARecoveryCutShortIsFinishedOnceAndNothingIsDoubled) {
  Rig whole({.mock = true});
  leave_recording(whole);
  ASSERT_TRUE(recover_on(whole));
  const auto all = whole.records();
  ASSERT_GE(all.size(), 3u);

  Rig rig({.mock = true});
  leave_recording(rig);
  ASSERT_TRUE(rig.core->pages.rewrite(rig.page, {all[0]}, false));
  auto rest = recover_on(rig);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, all.size() - 1);
  const auto got = rig.records();
  EXPECT_EQ(times(got), times(all));
  EXPECT_EQ(rig.meta().seconds, 13.5);

  const auto meta = rig.meta();
  auto again = recover_on(rig);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(times(rig.records()), times(all));
  EXPECT_EQ(rig.meta().updated_at, meta.updated_at);
}

// A narration opened while the page is being recovered waits for the recovery, then starts
// after what it stored; another narration of the page is still refused.
TEST(Recover, ANarrationWaitsForTheRecoveryOfItsPage) {
  Rig rig({.mock = true});
  auto claim = session::PageClaim::take(*rig.core, rig.page, session::PageClaim::By::recovery);
  ASSERT_TRUE(claim);
  EXPECT_FALSE(session::PageClaim::take(*rig.core, rig.page, session::PageClaim::By::narration));
  LoopbackServer server([core = rig.core](std::shared_ptr<session::Transport> t, std::string page) {
    return session::run(t, core, page);
  });
  LoopbackClient client(server.port(), "/api/stream?page=" + rig.page);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(session::PageClaim::holder(*rig.core, rig.page), session::PageClaim::By::recovery);
  EXPECT_EQ(rig.core->sessions(), 0u) << "the narration started beside the recovery";
  claim->release();
  auto ready = client.read(5s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(nlohmann::json::parse(*ready)["type"], "ready");
  EXPECT_EQ(session::PageClaim::holder(*rig.core, rig.page), session::PageClaim::By::narration);
  EXPECT_FALSE(session::PageClaim::take(*rig.core, rig.page, session::PageClaim::By::recovery));
  LoopbackClient second(server.port(), "/api/stream?page=" + rig.page);
  auto refused = second.read(5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(nlohmann::json::parse(*refused)["message"], "this page is already being narrated elsewhere");
}

}  // namespace
}  // namespace quillfen::testing
