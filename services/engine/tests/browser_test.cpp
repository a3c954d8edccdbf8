// The web client's path through a real browser: headless Chromium opens a page served by the
// engine, creates a notebook page through the API, streams a recording over the narration
// websocket and shows "closed"; the same page served from another address is refused.
// Chromium is driven over its DevTools protocol with the tests' own websocket client.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillfen/store/store.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const chromium = "/usr/bin/chromium";

std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// One headless browser with its DevTools endpoint.
class Browser {
 public:
  explicit Browser(const fs::path& profile)
      : process_(Launch{.args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--remote-debugging-port=0", "--user-data-dir=" + profile.string(),
                                 "about:blank"},
                        .env = {},
                        .in = Launch::Stdin::null,
                        .program = chromium}) {
    auto line = process_.wait_for_line("DevTools listening on ws://127.0.0.1:", 30s);
    if (!line) return;
    auto at = line->find("127.0.0.1:") + 10;
    port_ = static_cast<uint16_t>(std::stoi(line->substr(at)));
  }
  uint16_t port() const { return port_; }

  // Opens `url` in a new tab and answers the tab's DevTools websocket path.
  std::string open(const std::string& url) {
    Reply r = request(port_, "PUT", "/json/new?" + url);
    if (r.status != 200) return {};
    std::string ws = nlohmann::json::parse(r.body)["webSocketDebuggerUrl"];
    return ws.substr(ws.find("/devtools/"));
  }

 private:
  Process process_;
  uint16_t port_ = 0;
};

// A DevTools session with one tab.
class Tab {
 public:
  Tab(uint16_t port, const std::string& path) : ws_(port, path, std::nullopt) {}
  bool connected() const { return ws_.handshake().upgraded; }

  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    const int id = ++last_id_;
    ws_.send_text(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump());
    for (auto m = ws_.read(10s); m.kind == WsClient::Message::Kind::text; m = ws_.read(10s)) {
      auto reply = nlohmann::json::parse(m.data);
      if (reply.value("id", 0) == id) return reply.value("result", nlohmann::json::object());
    }
    return nlohmann::json::object();
  }

  std::string state() {
    auto r = call("Runtime.evaluate", {{"expression", "document.getElementById('state').textContent"}});
    return r.contains("result") ? r["result"].value("value", "") : "";
  }

  // Waits until the page's state leaves "starting".
  std::string settled_state(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string s = state();
    while ((s.empty() || s == "starting") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      s = state();
    }
    return s;
  }

 private:
  WsClient ws_;
  int last_id_ = 0;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(chromium)) << "scripts/setup --tests installs Debian's chromium";
    fs::create_directories(tmp / "web");
    fs::copy_file(fs::path(QF_TEST_FIXTURES) / "browser" / "index.html", tmp / "web" / "index.html");
    fs::copy_file(fs::path(QF_TEST_FIXTURES) / "session" / "normal.wav", tmp / "web" / "normal.wav");
  }

  Launch serving(const std::string& host) {
    return Launch{.args = {"--mock", "--host", host, "--port", "0", "--data", (tmp / "data").string(), "--web",
                           (tmp / "web").string()},
                  .env = {{"QUILLFEN_CONFIG", ""}},
                  .in = Launch::Stdin::null,
                  .program = QF_BINARY};
  }

  TempDir tmp;
};

TEST_F(BrowserTest, ANarrationFromTheBrowserEndsClosedAndOtherOriginsAreRefused) {
  Process local(serving("127.0.0.1"));
  auto line = local.wait_for_line("serving addr=", 20s);
  ASSERT_TRUE(line) << local.err();
  const uint16_t port = serving_port(*line);

  Browser browser(tmp.path() / "profile");
  ASSERT_NE(browser.port(), 0) << "chromium did not start";
  Tab tab(browser.port(), browser.open("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(tab.connected());
  EXPECT_EQ(tab.settled_state(40s), "closed");
  auto shot = tab.call("Page.captureScreenshot", {{"format", "png"}});
  ASSERT_TRUE(shot.contains("data"));
  const std::string png = base64_decode(shot["data"].get<std::string>());
  EXPECT_EQ(png.substr(1, 3), "PNG");
  spit(fs::current_path() / "browser_narration.png", png);
  local.signal(SIGTERM);
  ASSERT_EQ(local.wait(), std::optional<int>(0)) << local.err();
  auto pages = store::Pages::open(tmp / "data" / "pages");
  ASSERT_TRUE(pages);
  auto all = pages->all();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  auto stored = pages->records(all->front().id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_FALSE(stored->empty());

  // Served on 127.0.0.2, a stand-in for the machine's address on a network (the data folder is
  // free again): the engine's own page there narrates as well.
  Process beyond(serving("127.0.0.2"));
  auto beyond_line = beyond.wait_for_line("serving addr=", 20s);
  ASSERT_TRUE(beyond_line) << beyond.err();
  const std::string engine = "127.0.0.2:" + std::to_string(serving_port(*beyond_line));
  Tab own(browser.port(), browser.open("http://" + engine + "/"));
  ASSERT_TRUE(own.connected());
  EXPECT_EQ(own.settled_state(40s), "closed");

  // A page of another site (the same file from another engine, at 127.0.0.3) that talks to it:
  // the API refuses to create the page (the browser's preflight is refused) and the endpoint
  // the stream.
  Launch elsewhere = serving("127.0.0.3");
  elsewhere.args[6] = (tmp / "other-data").string();
  Process site(elsewhere);
  auto site_line = site.wait_for_line("serving addr=", 20s);
  ASSERT_TRUE(site_line) << site.err();
  Tab refused(browser.port(), browser.open("http://127.0.0.3:" + std::to_string(serving_port(*site_line)) +
                                           "/?engine=" + engine));
  ASSERT_TRUE(refused.connected());
  EXPECT_EQ(refused.settled_state(20s), "refused");
  auto log = refused.call("Runtime.evaluate", {{"expression", "document.getElementById('log').textContent"}});
  EXPECT_EQ(log["result"].value("value", ""), "no page: blocked");
  beyond.signal(SIGTERM);
  ASSERT_EQ(beyond.wait(), std::optional<int>(0)) << beyond.err();
  auto after = store::Pages::open(tmp / "data" / "pages");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->all()->size(), 2u) << "the first page and the one of the engine's own page at 127.0.0.2";
}

}  // namespace
}  // namespace quillfen::testing
