// The HTTP service in process, over real loopback connections: the frame's answers, the
// error mapping, body limits, Host and Origin rules, the static files and the websocket
// route, with test routes standing in for the API's handlers.
#include "quillfen/web/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "quillfen/base/log.hpp"
#include "quillfen/web/multipart.hpp"
#include "quillfen/web/statics.hpp"
#include "quillfen/web/stream.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::http {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using quillfen::testing::Connection;
using quillfen::testing::Headers;
using quillfen::testing::Reply;
using quillfen::testing::request_text;
using quillfen::testing::spit;
using quillfen::testing::TempDir;
using quillfen::testing::WsClient;
using ::testing::HasSubstr;

// The error bodies are compared as whole strings, so the wording, the key and the absence of
// spaces are all part of what is tested.
const std::string not_found_body = R"({"error":"That does not exist."})";
const std::string wrong_method_body = R"({"error":"That cannot be done here."})";
const std::string unprocessable_body =
    R"({"error":"The request was missing something or had the wrong shape."})";
const std::string stream_refused_body = R"({"error":"That page may not open the narration stream."})";
const std::string foreign_origin_body =
    R"({"error":"Requests from other sites may not change anything here."})";
const std::string foreign_host_body = R"({"error":"This engine does not answer to that address."})";
const std::string too_many_body =
    R"({"error":"The engine has too many connections open; try again in a moment."})";

// Collects the messages logged to one logger.
class Lines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Hands over what was logged since the last call and leaves the list empty. The lock is the one
  // the base sink holds around sink_it_, which is needed because server threads may log while the
  // test thread takes.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    // The payload is a view that need not outlive this call, so it is copied. It is the bare
    // message without level or time, which is why the expected lines have neither.
    lines_.emplace_back(m.payload.data(), m.payload.size());
  }
  // The lines are kept in memory, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Lets a plain lambda be a handler by returning this coroutine. The text is taken by value so that
// it lives in the coroutine's frame; a reference could outlast the lambda's own request, which is
// gone when the lambda returns.
awaitable<Response> text_of(std::string text) { co_return text_response(200, text); }

// A narration stand-in: says which page it got, echoes text, reports binary sizes, answers
// "burst N" with N numbered messages from a second task, and ends on "stop".
awaitable<void> echo(WebSocket ws, std::string page) {
  nlohmann::json hello = nlohmann::json::object();
  hello[std::string("page")] = page;
  // The greeting goes out before anything is received, so a test has to read it first or it will
  // be taken for the answer to the test's own message.
  co_await ws.send_text(hello.dump());
  while (true) {
    auto m = co_await ws.receive();
    if (m.kind == WebSocket::Message::Kind::text) {
      if (m.data == "stop") {
        // The word is sent ahead of the close, so a client can read "closed" and leave the close
        // frame unread. The tests of unanswered closes depend on that order.
        co_await ws.send_text(std::string("closed"));
        co_await ws.close();
        co_return;
      }
      if (m.data.starts_with("burst ")) {
        // Skips the six characters of "burst ", so "burst 200" gives 200.
        int n = std::stoi(m.data.substr(6));
        // The task is detached and can outlive this turn of the loop, so it holds its own copies
        // of the socket and the count. This loop goes straight back to receiving, which makes the
        // two coroutines send on the same socket in turns.
        boost::asio::co_spawn(
            ws.executor(),
            [ws, n]() mutable -> awaitable<void> {
              for (int i = 0; i < n; ++i) co_await ws.send_text("b" + std::to_string(i));
            },
            boost::asio::detached);
        continue;
      }
      co_await ws.send_text(m.data);
    } else if (m.kind == WebSocket::Message::Kind::binary) {
      co_await ws.send_text("binary " + std::to_string(m.data.size()));
    } else {
      // Whatever is neither text nor binary ends the conversation, without sending a close from
      // here.
      co_return;
    }
  }
}

// Builds the routes the tests share: fixed and parameter segments in the same place, a catch-all,
// handlers that fail, throw or take their time, the narration stream, and the static files as the
// fallback. Without a value in web, or with a path that is no folder, the API routes still work.
Router test_router(const std::optional<fs::path>& web) {
  Router router;
  router.get("/api/status", [](Request) -> awaitable<Response> {
    co_return json_response(200, std::string(R"({"ok":true})"));
  });
  router.post("/api/echo", [](Request r) -> awaitable<Response> {
    auto value = read_json(r.body);
    // What read_json refuses, such as repeated keys or deep nesting, is answered with 422 by the
    // handler itself.
    if (!value) co_return ApiError::unprocessable().into_response();
    co_return json_response(200, *value);
  });
  // Answers with the number of bytes received, so a test can tell that a large body arrived whole
  // from a short reply.
  router.post("/api/raw", [](Request r) { return text_of(std::to_string(r.body.size())); });
  // Marked as writing, so this GET falls under the same origin rule as a POST. Without the mark it
  // would be judged as a read and foreign origins would get through.
  router.get("/api/work", [](Request) { return text_of("worked"); }, Effect::writes);
  router.post(
      "/api/form",
      [](Request r) -> awaitable<Response> {
        // This handler answers 200 or 422 and nothing else, so the 400 that BodyLimits expects for
        // a wrong content type has to be given before the handler runs, on account of
        // Body::multipart below.
        auto b = multipart::boundary(r.header("content-type").value_or(""));
        auto parts = multipart::parse(r.body, b.value_or(""));
        if (!parts) co_return ApiError::unprocessable().into_response();
        std::string names;
        // Joins the parts in order: one part "written" holding "Ada" gives "written=Ada;".
        for (const auto& p : *parts) names += p.name + "=" + p.data + ";";
        co_return text_response(200, names);
      },
      Body::multipart);
  router.get("/api/pages/{id}", [](Request r) { return text_of(std::string(r.param("id"))); });
  router.del("/api/pages/{id}", [](Request r) { return text_of("deleted " + std::string(r.param("id"))); });
  router.get("/api/pages/{id}/passages/{seq}", [](Request r) {
    return text_of(std::string(r.param("id")) + " " + std::string(r.param("seq")));
  });
  // Registered after the {id} route and yet expected to win for "new", so a fixed segment goes
  // before a parameter whatever the order of registration.
  router.get("/api/pages/new", [](Request) { return text_of("the static segment"); });
  // The catch-all takes the slashes too, so "/api/files/a/b/c.txt" gives "a/b/c.txt". It needs at
  // least one character: "/api/files/" is expected to be 404.
  router.get("/api/files/{*rest}", [](Request r) { return text_of(std::string(r.param("rest"))); });
  router.get("/api/fail/{kind}", [](Request r) -> awaitable<Response> {
    std::string_view k = r.param("kind");
    // Names that are not listed become io errors, which is how "/api/fail/io" gets its kind.
    ErrorKind kind = k == "not_found" ? ErrorKind::not_found
                     : k == "bad_wav" ? ErrorKind::bad_wav
                     : k == "stale"   ? ErrorKind::stale
                                      : ErrorKind::io;
    Error e(kind, "the cause of " + std::string(k));
    // Each context is put in front of what is there, so the logged chain reads from the outermost
    // step down to the cause.
    e.context("an outer step").context("the outermost step");
    co_return ApiError::from(e).into_response();
  });
  router.get("/api/throw", [](Request) -> awaitable<Response> {
    throw std::runtime_error("a handler blew up");
    // Control does not get here, but the co_return makes the lambda a coroutine. The exception is
    // then thrown while the handler is awaited; without this line it would be thrown by the call
    // that creates the awaitable.
    co_return Response{};
  });
  router.get("/api/hold/{ms}", [](Request r) -> awaitable<Response> {
    // A timer on the coroutine's own executor keeps the handler at work for the given time without
    // blocking one of the runtime's threads, so other connections are still served meanwhile.
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                   std::chrono::milliseconds(std::stoi(std::string(r.param("ms")))));
    co_await wait.async_wait(boost::asio::use_awaitable);
    co_return text_response(200, "held");
  });
  stream::mount_stream(router, echo);
  router.fallback(statics::fallback(web));
  return router;
}

void set_mtime(const fs::path& p, std::time_t t) {
  // Access and modification time are both set, to whole seconds, since an HTTP date carries no
  // fraction. A fraction here could make the file look newer than its own Last-Modified.
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A known time for app.js, from which the expected Last-Modified and the If-Modified-Since cases
// are worked out.
constexpr std::time_t fixed_time = 1700000000;

// What the HttpTest cases share: a web folder, a server that serves it, a second server without
// one, and the captured log. It is built once for the suite, so the files and the collected lines
// carry over from one test to the next.
struct Served {
  TempDir tmp;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<Server> server;
  std::unique_ptr<Server> bare;  // no web folder
  std::uint16_t port = 0;
  std::uint16_t bare_port = 0;
  // The same bytes as data.bin on disk, kept so that the range tests can cut their expected slices
  // from them.
  std::string data_bin;

  Served() {
    fs::path web = tmp / "web";
    fs::create_directories(web / "sub");
    fs::create_directories(tmp / "outside");
    spit(web / "index.html", "<h1>home</h1>");
    spit(web / "app.js", "console.log(1)");
    spit(web / "style.css", "body{}");
    spit(web / "sub" / "index.html", "<h1>sub</h1>");
    spit(web / "thing.xyz", "?");
    // The bytes repeat after 251, not after a power of two, so a slice taken at a wrong offset
    // shows: byte 0 is 0, while byte 256 is 5.
    for (int i = 0; i < 1000; ++i) data_bin.push_back(static_cast<char>(i % 251));
    spit(web / "data.bin", data_bin);
    // This file and the folder "outside" lie beside the web folder, not in it, as targets for the
    // paths and links that must not lead out.
    spit(tmp / "secret.txt", "secret");
    spit(tmp / "outside" / "file", "outside");
    // Two links point out of the web folder and are expected to be 404. The third is relative and
    // stays inside, so it is served like the file it names.
    fs::create_symlink(tmp / "secret.txt", web / "escape");
    fs::create_symlink(tmp / "outside", web / "outdir");
    fs::create_symlink("app.js", web / "alias.js");
    // Set after the file is written, because writing would move the time back to now.
    set_mtime(web / "app.js", fixed_time);
    spit(tmp / "not-a-folder", "");

    // The sink goes on before a server runs: the logger's list of sinks has no lock of its own, so
    // it must not change while server threads are logging.
    log::get("quillfen::app")->sinks().push_back(lines);
    runtime = std::move(*Runtime::start(2));
    // Port 0 lets the system choose a free port. The real one is read back from local() after
    // listen, so test runs side by side do not collide.
    auto address = *parse_address("127.0.0.1", 0);
    server = std::move(*Server::listen(*runtime, address, test_router(web)));
    port = server->local().port;
    // The folder "missing" is not created, which gives this server a web path with nothing behind
    // it.
    bare = std::move(*Server::listen(*runtime, address, test_router(tmp / "missing")));
    bare_port = bare->local().port;
    server->start();
    bare->start();
  }
  ~Served() {
    // The servers go before the runtime they were started on. The sink comes off last, when no
    // server is left to log while the list of sinks changes.
    server.reset();
    bare.reset();
    runtime.reset();
    auto& sinks = log::get("quillfen::app")->sinks();
    // Takes off just this sink; the logger outlives the fixture and keeps its others.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), lines), sinks.end());
  }
};

// Starts the servers once for the whole suite and gives the tests short ways to call them. Since
// the log is shared, a test that checks it has to empty it first.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { served = new Served(); }
  static void TearDownTestSuite() {
    delete served;
    served = nullptr;
  }
  static std::uint16_t port() { return served->port; }
  static std::string host() { return "127.0.0.1:" + std::to_string(port()); }
  // Sends one request to the server that has the web folder and returns the whole reply; the tests
  // that need control over the connection use Connection instead.
  static Reply call(std::string_view method, std::string_view target, const Headers& headers = {},
                    std::string_view body = {}) {
    return quillfen::testing::request(port(), method, target, headers, body);
  }
  static Served* served;
};
Served* HttpTest::served = nullptr;

TEST_F(HttpTest, RoutesParametersAndTheApisOwnAnswers) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Fixed segments are matched as sent, so "st%61tus" is not "status". Parameters are decoded, and
  // after the path is split: "a%20b%2Fc" stays one segment and becomes "a b/c". A known path with
  // another method is 405, an unknown path 404, and a trailing slash makes it another path.
  const Case cases[] = {
      {"GET", "/api/status", 200, R"({"ok":true})"},
      {"GET", "/api/nothing", 404, not_found_body},
      {"POST", "/api/pages/x/y/z", 404, not_found_body},
      {"GET", "/api/", 404, not_found_body},
      {"GET", "/api", 404, not_found_body},
      {"GET", "/api/status/", 404, not_found_body},
      {"GET", "/api/st%61tus", 404, not_found_body},
      {"DELETE", "/api/status", 405, wrong_method_body},
      {"PUT", "/api/pages/abc", 405, wrong_method_body},
      {"OPTIONS", "/api/status", 405, wrong_method_body},
      {"GET", "/api/pages/abc", 200, "abc"},
      {"GET", "/api/pages/a%20b%2Fc", 200, "a b/c"},
      {"GET", "/api/pages/caf%C3%A9", 200, "café"},
      {"GET", "/api/pages/new", 200, "the static segment"},
      {"DELETE", "/api/pages/abc", 200, "deleted abc"},
      {"GET", "/api/pages/abc/passages/7", 200, "abc 7"},
      {"GET", "/api/pages/abc/passages/", 404, not_found_body},
      {"GET", "/api/files/a/b/c.txt", 200, "a/b/c.txt"},
      {"GET", "/api/files/", 404, not_found_body},
      {"GET", "/api/fail/not_found", 404, R"({"error":"the cause of not_found"})"},
      {"GET", "/api/fail/bad_wav", 400, R"({"error":"the cause of bad_wav"})"},
      {"GET", "/api/fail/stale", 409,
       R"({"error":"Something on this page changed since, so that can't be undone now."})"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // %FF decodes to a byte that is not valid UTF-8, so there is no text to give the handler. This
  // answer is plain text, unlike the JSON errors of the API.
  Reply bad = call("GET", "/api/pages/%FF");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("content-type"), std::optional<std::string>("text/plain; charset=utf-8"));

  Reply error = call("GET", "/api/nothing");
  EXPECT_EQ(error.header("content-type"), std::optional<std::string>("application/json"));
  Reply wrong = call("PUT", "/api/pages/abc");
  // HEAD is listed although no route registers it, because it comes with GET.
  EXPECT_EQ(wrong.header("allow"), std::optional<std::string>("GET, HEAD, DELETE"));
}

TEST_F(HttpTest, HeadAnswersLikeGetWithoutTheBody) {
  // One target each for a route, an API error, a static file and the index page.
  for (std::string target : {"/api/status", "/api/nothing", "/app.js", "/"}) {
    Reply get = call("GET", target);
    Connection c(port());
    c.send(request_text("HEAD", target, host()));
    // The flag tells the client that no body follows. The head still carries the length that GET
    // would have, and without the flag the client would wait for those bytes.
    auto head = c.read_reply(true);
    ASSERT_TRUE(head) << target;
    EXPECT_EQ(head->status, get.status) << target;
    EXPECT_EQ(head->header("content-length"), std::to_string(get.body.size())) << target;
    EXPECT_EQ(head->header("content-type"), get.header("content-type")) << target;
    // Nothing follows the head: the next answer on the connection is the next request's.
    c.send(request_text("GET", "/api/status", host()));
    auto next = c.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"ok":true})") << target;
  }
}

TEST_F(HttpTest, FailuresMapToStatusesInOnePlace) {
  // Drops what earlier tests left in the shared log, so that the checks below see just the lines
  // of this test.
  served->lines->take();
  Error missing(ErrorKind::not_found, "That page does not exist.");
  // The context names a file path, and the client's text must not: for this kind it is the first
  // message alone, however much context is added.
  missing.context("reading /data/pages/abc/page.json");
  ApiError a = ApiError::from(missing);
  EXPECT_EQ(a.status(), 404u);
  EXPECT_EQ(a.text(), "That page does not exist.");

  ApiError wav = ApiError::from(Error(ErrorKind::bad_wav, "That recording is empty."));
  EXPECT_EQ(wav.status(), 400u);
  EXPECT_EQ(wav.text(), "That recording is empty.");

  ApiError stale = ApiError::from(Error(ErrorKind::stale, "changed").context("undo"));
  EXPECT_EQ(stale.status(), 409u);
  // A stale error has a fixed text, so neither its own message "changed" nor the context "undo"
  // reaches the client.
  EXPECT_EQ(stale.text(), "Something on this page changed since, so that can't be undone now.");
  EXPECT_TRUE(served->lines->take().empty()) << "known kinds are not logged";

  Error full(ErrorKind::disk_full, "No space left on device");
  full.context("writing /data/pages/abc/page.json.tmp");
  ApiError disk = ApiError::from(full);
  EXPECT_EQ(disk.status(), 507u);
  EXPECT_EQ(disk.text(), "The disk is full, so nothing more can be saved. Free some space and try again.");
  // The client got a fixed sentence and the log gets the full chain with the path. The line is
  // there although into_response was not called, so it is ApiError::from that logs.
  EXPECT_EQ(served->lines->take(),
            std::vector<std::string>{"the disk is full error=writing /data/pages/abc/page.json.tmp: No space left on device"});

  Error damaged_file(ErrorKind::damaged, "The page's file is damaged, so the page cannot be opened.");
  ApiError damaged = ApiError::from(std::move(damaged_file).context("opening the page"));
  EXPECT_EQ(damaged.status(), 500u);
  EXPECT_EQ(damaged.text(), "The page's file is damaged, so the page cannot be opened.");
  EXPECT_TRUE(served->lines->take().empty()) << "the store has logged the file";

  // Models that did not load say why, and when the next call tries the load again; the load's
  // failure was logged when it happened.
  Error unloaded(ErrorKind::not_loaded, "downloading the models: no network");
  unloaded.retry_after(std::chrono::seconds(7));
  Response later = ApiError::from(std::move(unloaded).context("adding a sample")).into_response();
  EXPECT_EQ(later.status, 503u);
  // The cause follows a fixed opening, while the context "adding a sample" is left out of what the
  // client sees.
  EXPECT_EQ(later.body, R"({"error":"The models did not load: downloading the models: no network."})");
  EXPECT_EQ(later.header("retry-after"), std::optional<std::string_view>("7"));
  EXPECT_TRUE(served->lines->take().empty());

  Error broken(ErrorKind::io, "Input/output error");
  broken.context("writing /data/pages/abc/page.json.tmp");
  Response r = ApiError::from(broken).into_response();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"Something went wrong in the engine."})");
  EXPECT_EQ(r.header("content-type"), std::optional<std::string_view>("application/json"));
  // The whole chain, down to the system's reason.
  EXPECT_EQ(served->lines->take(), std::vector<std::string>{
                                       "a call failed error=writing /data/pages/abc/page.json.tmp: Input/output error"});

  // Model files that are not downloaded are no missing page or entry: never a 404.
  Error not_downloaded(ErrorKind::not_fetched, "acme/speech@main is not downloaded (run `quillfen fetch`)");
  not_downloaded.context("loading the models");
  EXPECT_EQ(ApiError::from(not_downloaded).status(), 500u);
  EXPECT_EQ(served->lines->take(), std::vector<std::string>{
                                       "a call failed error=loading the models: acme/speech@main is not downloaded "
                                       "(run `quillfen fetch`)"});

  // The same mapping through a real handler. ApiError::from logs before the reply is made, so the
  // line can be taken as soon as the reply is in.
  Reply over_http = call("GET", "/api/fail/io");
  EXPECT_EQ(over_http.status, 500);
  EXPECT_EQ(over_http.body, R"({"error":"Something went wrong in the engine."})");
  EXPECT_EQ(served->lines->take(),
            std::vector<std::string>{"a call failed error=the outermost step: an outer step: the cause of io"});

  // An exception that leaves a handler is answered like an io error and logged with its what()
  // text, so a handler that throws still gets its client an answer.
  Reply thrown = call("GET", "/api/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, R"({"error":"Something went wrong in the engine."})");
  EXPECT_EQ(served->lines->take(), std::vector<std::string>{"a call failed error=a handler blew up"});
}

TEST_F(HttpTest, JsonBodiesAreStrictAndShallow) {
  // nest(3) gives "[[[]]]", so the depth is the number of open brackets.
  auto nest = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string what, body;
    int status;
  };
  // Repeated keys are refused within one object, at whatever depth the cases try, but not across
  // siblings. The depth limit lies between 128 and 129 levels. The very deep bodies must be
  // refused like the others: a parser that recursed once per level could run out of stack on them.
  const Case cases[] = {
      {"an object", R"({"text":"a","n":[1,2,{"x":null}]})", 200},
      {"a repeated key", R"({"text":"a","text":"b"})", 422},
      {"a repeated key deeper down", R"({"a":{"k":1,"k":2}})", 422},
      {"the same key in sibling objects", R"([{"k":1},{"k":2}])", 200},
      {"not JSON", "text=5", 422},
      {"an empty body", "", 422},
      {"something after the value", "{} {}", 422},
      {"invalid UTF-8 in a string", "{\"text\":\"\xff\"}", 422},
      {"a comment", "{} // no", 422},
      {"brackets in strings do not count", "[\"" + std::string(500, '[') + "\"]", 200},
      {"128 levels", nest(128), 200},
      {"129 levels", nest(129), 422},
      {"100,000 levels", nest(100000), 422},
      {"100,000 open brackets", std::string(100000, '{'), 422},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/echo", {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 422) {
      EXPECT_EQ(r.body, unprocessable_body) << c.what;
    }
  }
  // The server has to be alive after the deep bodies, not just to have answered them.
  EXPECT_EQ(call("GET", "/api/status").status, 200);
}

TEST_F(HttpTest, BodyLimits) {
  // The limit is inclusive: exactly body_limit bytes pass and one more does not.
  const std::string at_limit(body_limit, 'x');
  Reply ok = call("POST", "/api/raw", {}, at_limit);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::to_string(body_limit));

  {
    Connection c(port());
    c.send(request_text("POST", "/api/raw", host(), {}, at_limit + "y"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // The connection does not go on after the refusal; the unread rest of the body would otherwise
    // stand where the next request should begin.
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // Chunked: the limit is found while reading.
    Connection c(port());
    c.send(request_text("POST", "/api/raw", host(), {{"Transfer-Encoding", "chunked"}}));
    std::string chunk(256 * 1024, 'z');
    // 40000 in hex is 262144, the 256 KiB of the chunk. Nine of them make 2.25 MiB, and as no
    // length was announced the server cannot refuse from the head.
    for (int i = 0; i < 9; ++i) c.send("40000\r\n" + chunk + "\r\n");
    c.send("0\r\n\r\n");
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  const std::string type = "multipart/form-data; boundary=XX";
  const std::string form = "--XX\r\nContent-Disposition: form-data; name=\"written\"\r\n\r\nAda\r\n--XX--\r\n";
  Reply small = call("POST", "/api/form", {{"Content-Type", type}}, form);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "written=Ada;");

  std::string big = "--XX\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n\r\n";
  // The 10 is the length of the closing "\r\n--XX--\r\n", so the padding brings the form to
  // exactly one byte over the limit, as the next line confirms.
  big += std::string(body_limit + 1 - big.size() - 10, 'a') + "\r\n--XX--\r\n";
  ASSERT_EQ(big.size(), body_limit + 1);
  Reply over = call("POST", "/api/form", {{"Content-Type", type}}, big);
  // A form over the limit is answered with 422, where the raw body of the same size got 413.
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.body, unprocessable_body);

  // The first is another type, the second has no boundary, and the third has a boundary on a type
  // that is not multipart.
  for (std::string wrong : {"application/json", "multipart/form-data", "text/plain; boundary=XX"}) {
    Reply r = call("POST", "/api/form", {{"Content-Type", wrong}}, form);
    EXPECT_EQ(r.status, 400) << wrong;
  }
  Reply untyped = call("POST", "/api/form", {}, form);
  EXPECT_EQ(untyped.status, 400);
  Reply malformed = call("POST", "/api/form", {{"Content-Type", type}}, "not multipart at all");
  // The content type is right here and the content is not, so the request reaches the parser and
  // gets 422 rather than 400.
  EXPECT_EQ(malformed.status, 422);
}

TEST_F(HttpTest, ExpectContinue) {
  {
    Connection c(port());
    // The length is announced but no body is sent along, so the server has to invite it before the
    // request can be finished.
    c.send(request_text("POST", "/api/raw", host(), {{"Expect", "100-continue"}, {"Content-Length", "5"}}));
    auto go = c.read_reply();
    ASSERT_TRUE(go);
    EXPECT_EQ(go->status, 100);
    c.send("hello");
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "5");
  }
  {
    // Too big: refused at once, no invitation to send.
    Connection c(port());
    // The announced length alone is enough for the refusal; not a byte of the body has been sent.
    c.send(request_text("POST", "/api/raw", host(),
                        {{"Expect", "100-continue"}, {"Content-Length", std::to_string(body_limit + 1)}}));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    Connection c(port());
    // An expectation other than 100-continue is refused with 417, though the body itself would be
    // acceptable.
    c.send(request_text("POST", "/api/raw", host(), {{"Expect", "something-else"}, {"Content-Length", "1"}}));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 417);
  }
  {
    // Without a body too; the connection goes on, and 100-continue without a body is no fault.
    Connection c(port());
    c.send(request_text("GET", "/api/status", host(), {{"Expect", "something-else"}}));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 417);
    EXPECT_EQ(r->body, "Only 100-continue is expected here.");
    c.send(request_text("GET", "/api/status", host(), {{"Expect", "100-continue"}}));
    auto next = c.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(HttpTest, ConnectionsStayOpenUnlessAskedToClose) {
  Connection c(port());
  // Three requests on one connection, each with its own answer, show that a reply does not end the
  // connection and that no bytes are left over in between.
  for (int i = 0; i < 3; ++i) {
    c.send(request_text("GET", "/api/pages/p" + std::to_string(i), host()));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, fmt::format("p{}", i));
  }
  c.send(request_text("GET", "/api/status", host(), {{"Connection", "close"}}));
  ASSERT_TRUE(c.read_reply());
  EXPECT_TRUE(c.closed_by_peer());

  Connection old(port());
  // HTTP/1.0 closes after the answer unless the client asks otherwise, and this request has no
  // Connection header. It is written out by hand to get the older protocol line.
  old.send("GET /api/status HTTP/1.0\r\nHost: " + host() + "\r\n\r\n");
  auto r = old.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(old.closed_by_peer());
}

TEST_F(HttpTest, HostMustNameThisServer) {
  // Every request is judged by the Host rule (access_test has its cases) before its route.
  const std::string p = std::to_string(port());
  struct Case {
    std::optional<std::string> host;
    std::string target;
    bool allowed;
  };
  // localhost passes with a port that is not the server's, but another address of the loopback
  // range does not. An empty Host and a missing one are both refused, and so are static files,
  // unknown paths and the stream: the rule comes before routing, or "/api/nothing" would be 404.
  const Case cases[] = {
      {"127.0.0.1:" + p, "/api/status", true},
      {"localhost:9000", "/api/status", true},  // through a tunnel
      {"[::1]:" + p, "/api/status", true},
      {"evil.example:" + p, "/api/status", false},
      {"127.0.0.2:" + p, "/api/status", false},
      {"", "/api/status", false},
      {std::nullopt, "/api/status", false},
      {"evil.example:" + p, "/", false},  // static files
      {"evil.example:" + p, "/api/nothing", false},
      {"evil.example:" + p, "/api/stream?page=a", false},
  };
  for (const auto& c : cases) {
    Connection conn(port());
    // Put together by hand so that the Host line can be left out altogether, which differs from
    // sending it empty.
    std::string text = "GET " + c.target + " HTTP/1.1\r\n";
    if (c.host) text += "Host: " + *c.host + "\r\n";
    conn.send(text + "\r\n");
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.host.value_or("(none)");
    if (c.allowed) {
      EXPECT_EQ(r->status, 200) << *c.host;
    } else {
      EXPECT_EQ(r->status, 403) << c.host.value_or("(none)") << " " << c.target;
      EXPECT_EQ(r->body, foreign_host_body);
    }
  }
  // Two Host headers: refused whatever they say, and the connection goes on.
  Connection conn(port());
  conn.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n\r\n");
  auto r = conn.read_reply();
  ASSERT_TRUE(r);
  // A doubled Host is a malformed request, so it gets 400 and not the 403 of a foreign name, even
  // though the first of the two would have been accepted.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"A request names its host once."})");
  conn.send(request_text("GET", "/api/status", host()));
  r = conn.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Listening beyond loopback, the address a client reached counts as the engine's own, by its
// port, for the Host check, the write rule and the stream's origin rule: on a listener bound to
// that address and on a wildcard one. 127.0.0.2 stands in for the machine's network address.
TEST(BeyondLoopback, TheAddressReachedIsTheEnginesOwn) {
  auto runtime = std::move(*Runtime::start(2));
  // On the wildcard listener the bound address says nothing about where the client connected, so
  // the address has to come from the connection itself. Both runs connect to the same loopback
  // address and expect the same answers.
  for (const std::string bound : {"127.0.0.2", "0.0.0.0"}) {
    auto server = std::move(*Server::listen(*runtime, *parse_address(bound, 0), test_router(std::nullopt)));
    server->start();
    const std::uint16_t port = server->local().port;
    const std::string p = std::to_string(port);
    const std::string own = "127.0.0.2:" + p;
    struct Case {
      std::string method, target, host;
      std::optional<std::string> origin;
      int status;
    };
    // Address and port must both fit: the reached address with another port is refused, and so is
    // a neighbouring address with the right port. The same holds for Host and for Origin. The GET
    // on "/api/work" is there because that route counts as a change.
    const Case cases[] = {
        {"GET", "/api/status", own, std::nullopt, 200},
        {"GET", "/api/status", "localhost:" + p, std::nullopt, 200},
        {"GET", "/api/status", "127.0.0.2:1" , std::nullopt, 403},
        {"GET", "/api/status", "127.0.0.3:" + p, std::nullopt, 403},
        {"GET", "/api/status", "evil.example:" + p, std::nullopt, 403},
        {"POST", "/api/echo", own, "http://" + own, 200},
        {"GET", "/api/work", own, "http://" + own, 200},
        {"POST", "/api/echo", own, "http://127.0.0.2:1", 403},
        {"POST", "/api/echo", own, "http://127.0.0.3:" + p, 403},
        {"POST", "/api/echo", own, "http://evil.example:" + p, 403},
    };
    for (const auto& c : cases) {
      Headers headers;
      if (c.origin) headers.emplace_back("Origin", *c.origin);
      Connection conn(port, "127.0.0.2");
      // A POST carries "{}" so that the echo handler can answer 200; with an empty body an allowed
      // request would end in 422 and hide the outcome of the check.
      conn.send(request_text(c.method, c.target, c.host, headers, c.method == "POST" ? "{}" : ""));
      auto r = conn.read_reply();
      ASSERT_TRUE(r) << bound << " " << c.host;
      EXPECT_EQ(r->status, c.status) << bound << " " << c.method << " " << c.target << " Host " << c.host
                                     << " Origin " << c.origin.value_or("(none)");
    }
    WsClient from_own(port, "/api/stream?page=abc123", "http://" + own, "127.0.0.2");
    EXPECT_TRUE(from_own.handshake().upgraded) << bound << " " << from_own.handshake().status;
    // The stream's origin rule looks at the port as well, and refuses before the upgrade with an
    // ordinary reply and its own error text.
    WsClient other_port(port, "/api/stream?page=abc123", "http://127.0.0.2:1", "127.0.0.2");
    EXPECT_EQ(other_port.handshake().status, 403) << bound;
    EXPECT_EQ(other_port.handshake().body, stream_refused_body) << bound;
  }
}

TEST(Addresses, NumericSocketAddressesOnly) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string text;  // empty: invalid
    bool loopback;
  };
  // Names are not resolved, IPv6 needs its brackets, and a port inside the host, a zone or a
  // leading zero is refused. The text comes out in normal form, so "[0:0::1]" prints as "[::1]".
  // An IPv4 loopback address mapped into IPv6 still counts as loopback, while the wildcard
  // addresses do not.
  const Case cases[] = {
      {"127.0.0.1", 8787, "127.0.0.1:8787", true},
      {"127.1.2.3", 0, "127.1.2.3:0", true},
      {"[::1]", 80, "[::1]:80", true},
      {"[0:0::1]", 80, "[::1]:80", true},
      {"[::ffff:127.0.0.1]", 1, "[::ffff:127.0.0.1]:1", true},
      {"0.0.0.0", 1, "0.0.0.0:1", false},
      {"[::]", 1, "[::]:1", false},
      {"192.0.2.7", 1, "192.0.2.7:1", false},
      {"::1", 80, "", false},
      {"localhost", 80, "", false},
      {"127.0.0.1:80", 80, "", false},
      {"127.0.0", 80, "", false},
      {"127.000.0.1", 80, "", false},
      {"", 80, "", false},
      {"[::1", 80, "", false},
      {"[fe80::1%lo]", 80, "", false},
  };
  for (const auto& c : cases) {
    auto got = parse_address(c.host, c.port);
    if (c.text.empty()) {
      ASSERT_FALSE(got) << c.host;
      // One message serves for the different ways an address can be wrong.
      EXPECT_EQ(got.error().message(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(got) << c.host;
      EXPECT_EQ(got->text(), c.text);
      EXPECT_EQ(got->loopback(), c.loopback) << c.host;
    }
  }
}

TEST_F(HttpTest, ChangesNeedAnAllowedOrigin) {
  // Which requests count as changes; the write rule's own cases are in access_test.
  struct Case {
    std::string method, target;
    std::optional<std::string> origin;
    int status;
    std::optional<std::string> site = std::nullopt;  // Sec-Fetch-Site
  };
  // The origin is judged before the route: a foreign PUT to an unknown path gets 403 and not 404,
  // and a foreign POST to a static file 403 and not 405. A request without an origin is allowed
  // unless the browser's own Sec-Fetch-Site says that it is cross-site.
  const Case cases[] = {
      {"POST", "/api/echo", std::nullopt, 200},
      {"POST", "/api/echo", "http://localhost:5173", 200},
      {"POST", "/api/echo", "http://evil.example", 403},
      {"POST", "/api/echo", std::nullopt, 403, "cross-site"},
      {"POST", "/api/echo", "http://local\x01host", 400},  // control bytes: the parser refuses it
      {"DELETE", "/api/pages/x", "http://evil.example", 403},
      {"DELETE", "/api/pages/x", "http://localhost", 200},
      {"PUT", "/api/nothing", "http://evil.example", 403},
      {"POST", "/index.html", "http://evil.example", 403},
      {"GET", "/api/status", "http://evil.example", 200},  // reads are not changes
      {"HEAD", "/api/status", "http://evil.example", 200},
      {"GET", "/api/status", std::nullopt, 200, "cross-site"},
      // A GET that works or writes is a change.
      {"GET", "/api/work", std::nullopt, 200},
      {"GET", "/api/work", "http://localhost:5173", 200},
      {"GET", "/api/work", "http://evil.example", 403},
      {"HEAD", "/api/work", "http://evil.example", 403},
      {"GET", "/api/work", std::nullopt, 403, "cross-site"},
      {"HEAD", "/api/work", std::nullopt, 403, "cross-site"},
  };
  for (const auto& c : cases) {
    Headers headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    if (c.site) headers.emplace_back("Sec-Fetch-Site", *c.site);
    Connection conn(port());
    // The body is valid JSON so that an allowed POST reaches 200; the status then depends on the
    // origin alone.
    conn.send(request_text(c.method, c.target, host(), headers, c.method == "POST" ? "{}" : ""));
    auto r = conn.read_reply(c.method == "HEAD");
    ASSERT_TRUE(r) << c.method << " " << c.origin.value_or("(none)");
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << " " << c.origin.value_or("(none)") << " "
                                   << c.site.value_or("");
    // A refused HEAD has the status but no body to compare.
    if (c.status == 403 && c.method != "HEAD") {
      EXPECT_EQ(r->body, foreign_origin_body) << c.origin.value_or("");
    }
  }
}

TEST_F(HttpTest, NarrationOriginsOverRealHandshakes) {
  // The stream's gate applies the origin rule (access_test has its cases) before the upgrade.
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  // A missing origin is allowed, but an empty one is not the same as missing and is refused.
  // Loopback names pass with whatever port and with http or https, and so does the app's own
  // scheme.
  const Case cases[] = {
      {std::nullopt, true},
      {"http://localhost:5173", true},
      {"https://127.0.0.1:8787", true},
      {"http://[::1]", true},
      {"app://quillfen", true},
      {"http://evil.example:8787", false},
      {"http://127.0.0.2", false},
      {"", false},
      {"http://localhost\xc3\xa9", false},  // not visible ASCII: refused, not taken as absent
  };
  for (const auto& c : cases) {
    WsClient ws(port(), "/api/stream?page=abc123", c.origin);
    const auto& h = ws.handshake();
    const std::string what = c.origin.value_or("(no origin)");
    if (c.allowed) {
      ASSERT_TRUE(h.upgraded) << what << " " << h.status;
      EXPECT_EQ(h.status, 101);
      auto hello = ws.read();
      // The greeting comes from the handler, so it shows that the upgrade reached it with the
      // right page and did not stop at the 101.
      EXPECT_EQ(hello.data, R"({"page":"abc123"})") << what;
    } else {
      EXPECT_FALSE(h.upgraded) << what;
      // The refusal is an ordinary HTTP answer in place of the upgrade, so the client can read its
      // status and body.
      EXPECT_EQ(h.status, 403) << what;
      EXPECT_EQ(h.body, stream_refused_body) << what;
    }
  }
}

TEST_F(HttpTest, NarrationRouteRejectionsBeforeTheOrigin) {
  struct Case {
    std::string what;
    Headers headers;
    std::string target;
    int status;
  };
  // A complete set of upgrade headers; the rows below leave one out or change one, so the status
  // can be laid to that header.
  const Headers upgrade = {{"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Copies the set without the named header and then adds it with the new value. An empty value
  // leaves the header out.
  auto with = [&](std::string name, std::string value) {
    Headers h;
    for (const auto& [k, v] : upgrade)
      if (k != name) h.emplace_back(k, v);
    if (!value.empty()) h.emplace_back(name, value);
    return h;
  };
  // The first row has a foreign origin and still gets 400, not 403: the shape of the request is
  // checked before its origin. An old protocol number gets 426, which tells the client to upgrade,
  // rather than a plain 400.
  const Case cases[] = {
      {"a plain GET", {{"Origin", "http://evil.example"}}, "/api/stream?page=a", 400},
      {"page twice", upgrade, "/api/stream?page=a&page=b", 400},
      {"no key", with("Sec-WebSocket-Key", ""), "/api/stream?page=a", 400},
      {"a malformed key", with("Sec-WebSocket-Key", "short"), "/api/stream?page=a", 400},
      {"an old version", with("Sec-WebSocket-Version", "8"), "/api/stream?page=a", 426},
      {"no upgrade header", with("Upgrade", ""), "/api/stream?page=a", 400},
  };
  for (const auto& c : cases) {
    Connection conn(port());
    conn.send(request_text("GET", c.target, host(), c.headers));
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }
  // The stream route is there for GET, so another method gets the usual 405.
  Reply post = call("POST", "/api/stream");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, wrong_method_body);

  // Other keys are ignored, a missing page is the empty text, and the query is decoded.
  WsClient none(port(), "/api/stream?x=1", std::nullopt);
  ASSERT_TRUE(none.handshake().upgraded);
  EXPECT_EQ(none.read().data, R"({"page":""})");
  // The plus sign becomes a space and %21 an exclamation mark, and the "y" without a value is
  // passed over.
  WsClient coded(port(), "/api/stream?page=a+b%21&y", std::nullopt);
  ASSERT_TRUE(coded.handshake().upgraded);
  EXPECT_EQ(coded.read().data, R"({"page":"a b!"})");
}

TEST_F(HttpTest, WebSocketMessagesBothWays) {
  WsClient ws(port(), "/api/stream?page=p", std::nullopt);
  ASSERT_TRUE(ws.handshake().upgraded);
  EXPECT_EQ(ws.read().data, R"({"page":"p"})");
  ws.send_text("hello");
  EXPECT_EQ(ws.read().data, "hello");
  // Answered with the size alone, so zero bytes in the data show that it is not cut at the first
  // of them.
  ws.send_binary(std::string(3200, '\0'));
  EXPECT_EQ(ws.read().data, "binary 3200");
  // A message of exactly the limit still gets through; the next test sends one byte more.
  ws.send_binary(std::string(socket_message_limit, 'a'));
  EXPECT_EQ(ws.read().data, "binary " + std::to_string(socket_message_limit));

  // A second task sends while the first keeps answering: every message arrives, in order.
  ws.send_text("burst 200");
  ws.send_text("between");
  std::vector<std::string> burst;
  bool between = false;
  // Counts the burst messages and not the answers read, since "between" can fall before, among or
  // after them.
  while (burst.size() < 200) {
    auto m = ws.read();
    ASSERT_EQ(m.kind, WsClient::Message::Kind::text) << m.data;
    if (m.data == "between")
      between = true;
    else
      burst.push_back(m.data);
  }
  // If "between" has not turned up in the loop it must be the next message. When it has, the short
  // circuit avoids a read that would wait for nothing.
  EXPECT_TRUE(between || ws.read().data == "between");
  for (int i = 0; i < 200; ++i) EXPECT_EQ(burst[static_cast<size_t>(i)], fmt::format("b{}", i));

  ws.send_text("stop");
  EXPECT_EQ(ws.read().data, "closed");
  auto end = ws.read();
  // The close frame is the next thing after the word, with the code for a normal end.
  EXPECT_EQ(end.kind, WsClient::Message::Kind::closed);
  EXPECT_EQ(end.close_code, 1000);
}

TEST_F(HttpTest, WebSocketMessagesHaveAMaximumSize) {
  WsClient ws(port(), "/api/stream", std::nullopt);
  ASSERT_TRUE(ws.handshake().upgraded);
  // Takes the greeting out of the way, so that the next read is the answer to the oversized
  // message.
  ws.read();
  ws.send_binary(std::string(socket_message_limit + 1, 'a'));
  auto m = ws.read();
  EXPECT_EQ(m.kind, WsClient::Message::Kind::closed) << m.data;
  EXPECT_EQ(m.close_code, 1009);  // message too big
}

TEST_F(HttpTest, StaticFiles) {
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  // A folder is answered with its index page, with or without the slash and without a redirect.
  // The query does not count as part of the file name, and an unknown extension gets the general
  // binary type. An encoded slash is not a separator, so "/sub%2Findex.html" is 404 although that
  // file exists. The paths and links that lead out of the folder get the same answer as a missing
  // file, so the reply does not tell them apart.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<h1>home</h1>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<h1>home</h1>"},
      {"/sub/", 200, "text/html; charset=utf-8", "<h1>sub</h1>"},
      {"/sub", 200, "text/html; charset=utf-8", "<h1>sub</h1>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/alias.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/style.css?v=3", 200, "text/css; charset=utf-8", "body{}"},
      {"/thing.xyz", 200, "application/octet-stream", "?"},
      {"/missing.js", 404, "application/json", not_found_body},
      {"/../secret.txt", 404, "application/json", not_found_body},
      {"/sub/../../secret.txt", 404, "application/json", not_found_body},
      {"/%2e%2e/secret.txt", 404, "application/json", not_found_body},
      {"/sub/%2E%2E/%2E%2E/secret.txt", 404, "application/json", not_found_body},
      {"/..%2fsecret.txt", 404, "application/json", not_found_body},
      {"/sub%2Findex.html", 404, "application/json", not_found_body},
      {"/..%5csecret.txt", 404, "application/json", not_found_body},
      {"/app.js%00", 404, "application/json", not_found_body},
      {"/escape", 404, "application/json", not_found_body},
      {"/outdir/file", 404, "application/json", not_found_body},
  };
  for (const auto& c : cases) {
    Reply r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  Reply post = call("POST", "/app.js", {}, "x");
  // The static fallback answers reads; another method on an existing file is 405.
  EXPECT_EQ(post.status, 405);
}

TEST_F(HttpTest, StaticRanges) {
  const std::string& data = served->data_bin;
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // The file has 1000 bytes, so the last position is 999. "-5" means the last five, 995 to 999,
  // and an end past the file is cut back to 999. A range that begins at 1000 or asks for the last
  // zero bytes is 416. A reversed range and a list of ranges are both ignored, and the whole file
  // is sent with 200.
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/1000", data.substr(0, 10)},
      {"bytes=990-", 206, "bytes 990-999/1000", data.substr(990)},
      {"bytes=-5", 206, "bytes 995-999/1000", data.substr(995)},
      {"bytes=995-5000", 206, "bytes 995-999/1000", data.substr(995)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=-0", 416, "bytes */1000", ""},
      {"bytes=9-2", 200, "", data},
      {"bytes=0-1,4-5", 200, "", data},
  };
  for (const auto& c : cases) {
    Reply r = call("GET", "/data.bin", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    // A full answer must have no Content-Range, which reads as the empty text here.
    EXPECT_EQ(r.header("content-range").value_or(""), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r.header("accept-ranges"), std::optional<std::string>("bytes"));
    }
  }
}

TEST_F(HttpTest, StaticIfModifiedSince) {
  const std::string stamp = statics::http_date(fixed_time);
  Reply plain = call("GET", "/app.js");
  EXPECT_EQ(plain.header("last-modified"), stamp);
  struct Case {
    std::string since;
    int status;
  };
  // A date equal to or after the file's time means that the client's copy is current. One second
  // earlier means that it is not, and a date that cannot be read is treated as if the header were
  // missing.
  const Case cases[] = {
      {stamp, 304},
      {statics::http_date(fixed_time + 3600), 304},
      {statics::http_date(fixed_time - 1), 200},
      {"yesterday", 200},
  };
  for (const auto& c : cases) {
    Reply r = call("GET", "/app.js", {{"If-Modified-Since", c.since}});
    EXPECT_EQ(r.status, c.status) << c.since;
    // A 304 has no body; the client is to use the copy it holds.
    EXPECT_EQ(r.body, c.status == 304 ? "" : "console.log(1)") << c.since;
  }
}

TEST_F(HttpTest, WithoutAWebFolderEveryOtherPathIsNotFound) {
  for (std::string target : {"/", "/index.html", "/app.js"}) {
    Reply r = quillfen::testing::request(served->bare_port, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, not_found_body) << target;
  }
  // The missing folder affects the fallback alone, so the API of the same server still answers.
  Reply api = quillfen::testing::request(served->bare_port, "GET", "/api/status");
  EXPECT_EQ(api.status, 200);

  // A web folder that is a file is no folder either.
  Router router;
  // A router with nothing but the fallback, so the 404 below comes from the static files and not
  // from an API route.
  router.fallback(statics::fallback(served->tmp / "not-a-folder"));
  auto server = std::move(*Server::listen(*served->runtime, *parse_address("127.0.0.1", 0), std::move(router)));
  server->start();
  Reply r = quillfen::testing::request(server->local().port, "GET", "/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, not_found_body);
}

TEST_F(HttpTest, MalformedRequestsAreRefusedAndTheServerGoesOn) {
  // The head of a chunked request up to and including its blank line; the rows append their faulty
  // chunks to it.
  const std::string chunked = "POST /api/raw HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Writes one Transfer-Encoding line per entry, so a list inside one field and a list spread over
  // two fields can both be tried.
  auto with_codings = [&](std::vector<std::string> fields) {
    std::string text = "POST /api/raw HTTP/1.1\r\nHost: " + host() + "\r\n";
    for (const auto& f : fields) text += "Transfer-Encoding: " + f + "\r\n";
    return text + "\r\n";
  };
  struct Case {
    std::string what, text;
    int status;
  };
  // The too large chunk size is 2 to the power of 64 in hex, one more than 64 bits can hold, and
  // must not wrap around to a small number. In the chunk longer than its size, "c" stands where
  // the line break should be. A bad framing is 400; a framing that is clear but uses a coding the
  // server does not undo is 501.
  const Case cases[] = {
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"a header without a colon", "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\nBad Header\r\n\r\n", 400},
      {"headers too large",
       "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\nX-Big: " + std::string(header_limit, 'x') + "\r\n\r\n", 431},
      {"an absolute target", "GET http://127.0.0.1/api/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 400},
      {"a chunk size past 64 bits", chunked + "10000000000000000\r\nabc\r\n0\r\n\r\n", 400},
      {"a chunk size that is not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n", 400},
      {"a chunk longer than its size", chunked + "2\r\nabc\r\n0\r\n\r\n", 400},
      {"two lengths that differ",
       "POST /api/raw HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      // Transfer codings whose last is not chunked leave the body's end unknown.
      {"chunked then another coding", with_codings({"chunked, identity"}) + "3\r\nabc\r\n0\r\n\r\n", 400},
      {"a coding other than chunked", with_codings({"gzip"}) + "3\r\nabc\r\n0\r\n\r\n", 400},
      {"chunked twice over two fields", with_codings({"chunked, gzip", "chunked"}) + "3\r\nabc\r\n0\r\n\r\n", 400},
      {"an empty coding list", with_codings({""}) + "3\r\nabc\r\n0\r\n\r\n", 400},
      // Chunked last after codings the server does not undo.
      {"gzip then chunked", with_codings({"gzip, chunked"}) + "3\r\nabc\r\n0\r\n\r\n", 501},
      {"identity then chunked", with_codings({"identity, chunked"}) + "3\r\nabc\r\n0\r\n\r\n", 501},
      {"gzip and chunked over two fields", with_codings({"gzip", "chunked"}) + "3\r\nabc\r\n0\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    Connection conn(port());
    conn.send(c.text);
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    // After such a request the server cannot tell where the next one begins, so it closes instead
    // of reading on.
    EXPECT_TRUE(conn.closed_by_peer()) << c.what;
  }
  // The refusals above must not have cost the server its ability to serve.
  EXPECT_EQ(call("GET", "/api/status").status, 200);
}

// Small limits, so that the time-outs show within the test; a web folder with a file too big
// for the socket buffers, for clients that do not read their answers.
struct Limited {
  // 16 MiB, far more than the socket buffers hold, so sending it comes to a standstill when the
  // client does not read.
  static constexpr std::size_t big_size = 16 * 1024 * 1024;
  TempDir tmp;
  // Declared after the folder and before the server. Members are destroyed in reverse, so the
  // server goes first, then the runtime it works on, and the files last.
  std::unique_ptr<Runtime> runtime = std::move(*Runtime::start(2));
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
  // A test names just the limits it cares about; those it leaves out keep the defaults of Limits.
  explicit Limited(Limits limits) {
    fs::create_directories(tmp / "web");
    spit(tmp / "web" / "big.bin", std::string(big_size, 'b'));
    server = std::move(*Server::listen(*runtime, *parse_address("127.0.0.1", 0), test_router(tmp / "web"), limits));
    server->start();
    port = server->local().port;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(ServerLimits, SlowAndIdleClientsAreDroppedWhileNarrationsGoOn) {
  using namespace std::chrono_literals;
  // The three time limits are short and the connection limit is far above what this test opens, so
  // a connection that ends here was timed out and not closed to make room.
  Limited s({.head = 300ms, .body = 300ms, .write = 300ms, .connections = 64});
  WsClient narration(s.port, "/api/stream?page=p", std::nullopt);
  ASSERT_TRUE(narration.handshake().upgraded);
  EXPECT_EQ(narration.read().data, R"({"page":"p"})");

  Connection idle(s.port);
  Connection slow_head(s.port);
  // The blank line that ends the head is missing, so the server keeps waiting for more of it.
  slow_head.send("GET /api/status HTTP/1.1\r\nHost: " + s.host() + "\r\n");
  Connection slow_body(s.port);
  // Three of the ten announced bytes, and then nothing.
  slow_body.send(request_text("POST", "/api/raw", s.host(), {{"Content-Length", "10"}}) + "abc");
  Connection kept(s.port);
  // This one is answered first and then says nothing more, so what is timed is the wait for its
  // next request.
  kept.send(request_text("GET", "/api/status", s.host()));
  auto answered = kept.read_reply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  Connection stalled_reader(s.port);
  // Nothing is read from this reply before the check below, so the server's write stalls once the
  // buffers are full.
  stalled_reader.send(request_text("GET", "/big.bin", s.host()));
  for (Connection* c : {&idle, &slow_head, &slow_body, &kept}) {
    // Two seconds is well beyond the 300 ms limits, which leaves room for a slow machine. No reply
    // is expected, not even an error.
    auto left = c->read_reply(false, 2s);
    EXPECT_FALSE(left) << "dropped without an answer";
    EXPECT_TRUE(c->closed_by_peer(2s));
  }
  EXPECT_TRUE(stalled_reader.closed_by_peer(2s)) << "a reader that takes nothing in is dropped";
  // Past every one of those limits, the narration still talks.
  std::this_thread::sleep_for(400ms);
  narration.send_text("still here");
  EXPECT_EQ(narration.read().data, "still here");
  // Ends the narration by its own protocol, after showing that it outlived the limits that dropped
  // the others.
  narration.send_text("stop");
  EXPECT_EQ(narration.read().data, "closed");
}

// A raw client that asks for the big file, keeps a small receive buffer and reads nothing.
class Stalled {
 public:
  Stalled(std::uint16_t port, const std::string& host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer is set before connecting, since the window offered to the server follows from it.
    // A small one makes the server's write stall early.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // When connecting fails, the object is still made and nothing is sent; the tests then fail at
    // their own checks, and the destructor closes the descriptor.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string text = request_text("GET", "/big.bin", host);
    (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  ~Stalled() { ::close(fd_); }
  // The object owns its descriptor, and a copy would close the same one a second time.
  Stalled(const Stalled&) = delete;
  Stalled& operator=(const Stalled&) = delete;

  // Reads what arrives until the connection ends: true when it ends in a reset, false on an
  // orderly end or when it is still open at the deadline.
  bool ends_in_reset(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // What arrives is read and thrown away. Data that came before the reset may have to be drained
    // before the end of the connection shows.
    char buf[64 * 1024];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 100};
      // Waits at most 100 ms at a time, so that the deadline is looked at again even when nothing
      // arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return false;
      // An error other than a reset counts as no reset.
      if (n < 0) return errno == ECONNRESET;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// A reader that takes nothing in, closed for its write time-out or to make room, loses what was
// still queued for it: the connection is reset rather than left sending.
TEST(ServerLimits, AStalledReaderIsResetWhenDropped) {
  using namespace std::chrono_literals;
  {
    Limited s({.write = 300ms});
    Stalled reader(s.port, s.host());
    // Longer than the write limit, and nothing is read in the meantime: reading would let the
    // server's write move on and put the time-out off.
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(reader.ends_in_reset(3s)) << "dropped for its write time-out";
  }
  {
    // The write limit is far longer than the test runs, so here the reset can come from eviction
    // alone.
    Limited s({.write = 10s, .connections = 2});
    Stalled reader(s.port, s.host());
    std::this_thread::sleep_for(300ms);
    // This connection and the reader fill the two places. It was answered after the reader had
    // stalled, so the reader has moved nothing for longer and is the one to go.
    Connection kept(s.port);
    kept.send(request_text("GET", "/api/status", s.host()));
    ASSERT_TRUE(kept.read_reply());
    auto newcomer = testing::request(s.port, "GET", "/api/status");
    EXPECT_EQ(newcomer.status, 200);
    EXPECT_TRUE(reader.ends_in_reset(3s)) << "evicted to make room";
  }
}

// Bodies held at once are bounded in bytes: past the bound a body waits, unread and not refused,
// until another is done with; small ones never wait.
TEST(ServerLimits, BodiesBeyondTheirBytesWaitTheirTurn) {
  using namespace std::chrono_literals;
  // One such body fits the bound of 1024 KiB, two make 1200 KiB and do not. A few bytes still fit
  // beside one.
  const std::size_t size = 600 * 1024;
  Limited s({.body = 5s, .connections = 4, .bodies = 1024 * 1024});
  const std::string body(size, 'x');
  // Announces the full size without sending the body, so a test decides how much of it follows and
  // when.
  auto head = [&](Headers extra = {}) {
    extra.emplace_back("Content-Length", std::to_string(size));
    return request_text("POST", "/api/raw", s.host(), extra);
  };
  {
    Connection first(s.port);
    // The share goes by the announced length and not by what has arrived: with 1000 bytes sent,
    // the second body still finds no room.
    first.send(head() + body.substr(0, 1000));  // holds its share while its body trickles
    std::this_thread::sleep_for(100ms);
    Connection second(s.port);
    // With Expect the wait can be seen from outside, because the 100 Continue comes when the body
    // gets its share.
    second.send(head({{"Expect", "100-continue"}}));
    EXPECT_FALSE(second.read_reply(false, 400ms)) << "no 100 Continue while the bytes are taken";
    Connection third(s.port);
    third.send(head() + body);
    EXPECT_FALSE(third.read_reply(false, 300ms)) << "a body past the bound is not read yet";
    EXPECT_EQ(testing::request(s.port, "POST", "/api/raw", {}, "small").body, "5") << "a small body never waits";

    // The rest of the first body lets its request finish, which gives back 600 KiB and lets the
    // next in line begin.
    first.send(body.substr(1000));
    auto done = first.read_reply();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, std::to_string(size));
    auto go = second.read_reply();
    ASSERT_TRUE(go) << "the first in line goes on";
    EXPECT_EQ(go->status, 100);
    // The second now holds its 600 KiB although it has sent nothing yet, so the third still does
    // not fit.
    EXPECT_FALSE(third.read_reply(false, 300ms)) << "and the next waits for it";
    second.send(body);
    auto answered = second.read_reply();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, std::to_string(size));
    auto last = third.read_reply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, std::to_string(size));
  }

  std::this_thread::sleep_for(100ms);  // the connections above are gone

  // A waiter closed to make room gives up its turn.
  Connection holder(s.port);
  // Takes the share again with a part of its body, so the next one has to wait.
  holder.send(head() + body.substr(0, 1000));
  std::this_thread::sleep_for(100ms);
  Connection waiting(s.port);
  waiting.send(head() + body.substr(0, 1000));
  std::this_thread::sleep_for(100ms);
  holder.send(body.substr(1000, 1000));  // the waiter is now the one that moved nothing for longest
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<Connection>> crowd;
  // Three more sockets beside the two already open make five for four places, so one connection
  // has to be closed.
  for (int i = 0; i < 3; ++i) crowd.push_back(std::make_unique<Connection>(s.port));
  EXPECT_TRUE(waiting.closed_by_peer(2s));
  // Two pieces of 1000 bytes have gone out, so the rest starts at 2000.
  holder.send(body.substr(2000));
  auto held = holder.read_reply();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, std::to_string(size));
  // A full-sized body can pass just when the whole share is free. If the closed waiter still had
  // its turn or its bytes, this request would be left waiting.
  auto after = testing::request(s.port, "POST", "/api/raw", {}, body);
  EXPECT_EQ(after.body, std::to_string(size)) << "nothing is held for the closed one";
}

// A body is timed by each read, not as a whole: one that keeps coming, however slowly, is read.
TEST(ServerLimits, ABodyThatKeepsComingIsRead) {
  using namespace std::chrono_literals;
  // Ten bytes at 100 ms apart take about a second, more than three times the limit, while each gap
  // stays well below it.
  Limited s({.body = 300ms, .write = 300ms});
  Connection trickle(s.port);
  const std::string body = "0123456789";
  trickle.send(request_text("POST", "/api/raw", s.host(), {{"Content-Length", std::to_string(body.size())}}));
  for (char c : body) {
    std::this_thread::sleep_for(100ms);
    trickle.send(std::string(1, c));
  }
  auto r = trickle.read_reply();
  ASSERT_TRUE(r) << "dropped after " << body.size() * 100 << " ms in all";
  EXPECT_EQ(r->status, 200);
  // The handler answers with the number of bytes, so all ten arrived.
  EXPECT_EQ(r->body, "10");
}

// At the connection limit, a new client is served at once by closing the connection that waits
// on its client and has moved nothing for longest, whatever it waits for. A connection whose
// handler is at work, or a narration in use, is never closed for another; when every connection
// is one of those, the newcomer is refused.
TEST(ServerLimits, AtTheLimitTheConnectionStalledLongestMakesRoom) {
  using namespace std::chrono_literals;
  // The states in which the server can find a connection when it looks for one to close. The last
  // two must be left alone; the others wait on their client.
  enum class Kind {
    silent,        // connected, sent nothing
    kept_alive,    // answered, waits for its next request
    stalled_body,  // a whole head announcing a body, then nothing
    expect,        // a head with Expect: 100-continue, and no body after the 100 Continue
    slow_reader,   // asked for a big file and reads none of it
    closing,       // a narration told "closed" that does not answer the close
    narration,     // a narration in use
    handling,      // a request whose handler is at work
  };
  // One held connection in the state of its kind, once the server has seen it there.
  struct Held {
    // One of the two clients is set: the websocket for narration and closing, the HTTP connection
    // for the rest.
    Kind kind;
    std::unique_ptr<Connection> http;
    std::unique_ptr<WsClient> ws;
  };
  // Brings one connection into the wanted state and, where the server gives a sign of it, waits
  // for that sign. The others are covered by the pause after each call.
  auto hold = [](const Limited& s, Kind kind) {
    Held h{kind, nullptr, nullptr};
    if (kind == Kind::narration || kind == Kind::closing) {
      h.ws = std::make_unique<WsClient>(s.port, "/api/stream?page=p", std::nullopt);
      EXPECT_TRUE(h.ws->handshake().upgraded);
      EXPECT_EQ(h.ws->read().data, R"({"page":"p"})");
      if (kind == Kind::closing) {
        h.ws->send_text("stop");
        EXPECT_EQ(h.ws->read().data, "closed");  // and the close after it stays unread
      }
      return h;
    }
    h.http = std::make_unique<Connection>(s.port);
    switch (kind) {
      case Kind::kept_alive: {
        h.http->send(request_text("GET", "/api/status", s.host()));
        auto r = h.http->read_reply();
        EXPECT_TRUE(r && r->status == 200);
        break;
      }
      case Kind::stalled_body:
        h.http->send(request_text("POST", "/api/raw", s.host(), {{"Content-Length", "100"}}));
        break;
      case Kind::expect:
        h.http->send(request_text("POST", "/api/raw", s.host(), {{"Content-Length", "10"}, {"Expect", "100-continue"}}));
        // Reads exactly the 25 bytes of the interim answer: 21 for the status line and 4 for the
        // two line ends. Once they are here, the server is waiting for the body.
        EXPECT_EQ(h.http->read_bytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
        break;
      case Kind::slow_reader:
        h.http->send(request_text("GET", "/big.bin", s.host()));
        break;
      case Kind::handling:
        // A second is long enough for the handler to be still at work when the newcomer arrives,
        // and short enough for still_serves to see its answer within its three seconds.
        h.http->send(request_text("GET", "/api/hold/1000", s.host()));
        break;
      // A silent connection needs no more than the connect above.
      default:
        break;
    }
    return h;
  };
  // A connection left open still does what it was doing.
  auto still_serves = [](const Limited& s, Held& h) {
    if (h.kind == Kind::closing) return true;  // it only waits; its close frame is there unread
    if (h.ws) {
      h.ws->send_text("still here");
      return h.ws->read(1s).data == "still here";
    }
    // The 100 bytes announced by hold, so the body is complete and the request can be answered.
    if (h.kind == Kind::stalled_body) h.http->send(std::string(100, 'x'));
    if (h.kind == Kind::expect) h.http->send("0123456789");
    if (h.kind == Kind::silent || h.kind == Kind::kept_alive)
      h.http->send(request_text("GET", "/api/status", s.host()));
    auto r = h.http->read_reply(false, 3s);
    return r && r->status == 200;
  };
  struct Case {
    std::string what;
    std::vector<Kind> held;  // in this order, so the first has moved nothing for longest
    int closed;              // the one closed for the newcomer, -1 for none (the newcomer is refused)
  };
  // The one to close is the first in the list that waits on its client. In the row that begins
  // with a handler and a narration these two are passed over, so it is index 2, not 0. The last
  // row has nobody to pass over to.
  const Case cases[] = {
      {"silent new sockets", {Kind::silent, Kind::silent, Kind::silent, Kind::silent}, 0},
      {"a body announced and never sent", {Kind::stalled_body, Kind::kept_alive, Kind::narration, Kind::silent}, 0},
      {"an Expect without its body", {Kind::expect, Kind::narration, Kind::silent, Kind::stalled_body}, 0},
      {"a reader that takes in nothing", {Kind::slow_reader, Kind::silent, Kind::handling, Kind::narration}, 0},
      {"a close not answered", {Kind::closing, Kind::expect, Kind::kept_alive, Kind::narration}, 0},
      {"handlers and narrations first", {Kind::handling, Kind::narration, Kind::kept_alive, Kind::slow_reader}, 2},
      {"narrations in use and handlers at work", {Kind::narration, Kind::handling, Kind::narration, Kind::handling}, -1},
  };
  for (const Case& c : cases) {
    // Limits of 10 s keep time-outs out of the picture, so a connection that ends was closed for
    // the newcomer. The four held connections fill the places, and no row has more than two
    // websockets, which the narration limit allows.
    Limited s({.head = 10s, .body = 10s, .write = 10s, .connections = 4, .narrations = 2});
    std::vector<Held> held;
    for (Kind k : c.held) {
      held.push_back(hold(s, k));
      // The server stamps a connection's progress when its own coroutine gets there, which on a
      // loaded machine can trail what the client saw: apart, they stall in this order.
      std::this_thread::sleep_for(50ms);
    }
    Connection newcomer(s.port);
    newcomer.send(request_text("GET", "/api/status", s.host()));
    // An answer within a second shows that room was made at once; waiting for a time-out would
    // take ten.
    auto r = newcomer.read_reply(false, 1s);
    ASSERT_TRUE(r) << c.what << ": no answer within a second";
    if (c.closed >= 0) {
      EXPECT_EQ(r->status, 200) << c.what;
      // A websocket's client would read the close frame already sent; that the others still
      // serve says it was the one.
      Held& out = held[static_cast<size_t>(c.closed)];
      if (out.http) {
        EXPECT_TRUE(out.http->closed_by_peer(1s)) << c.what;
      }
    } else {
      EXPECT_EQ(r->status, 503) << c.what;
      EXPECT_EQ(r->body, too_many_body) << c.what;
      // Retry-After tells the client when to come back, and the refused connection is then closed
      // rather than kept waiting for a place.
      EXPECT_EQ(r->header("retry-after"), std::optional<std::string>("1")) << c.what;
      EXPECT_TRUE(newcomer.closed_by_peer(2s)) << c.what;
    }
    for (size_t i = 0; i < held.size(); ++i) {
      // With -1 no index is skipped, so after a refusal the whole list must still serve.
      if (static_cast<int>(i) == c.closed) continue;
      EXPECT_TRUE(still_serves(s, held[i])) << c.what << ": connection " << i;
    }
  }
}

// Narrations have a bound of their own below the connections', so that they alone never fill
// them. One that said "closed" leaves it at once, whether or not its client answers the close;
// the client that never does is dropped after the write limit.
TEST(ServerLimits, NarrationsHaveALimitOfTheirOwn) {
  using namespace std::chrono_literals;
  // Eight connections and two narrations, so the third narration below meets its own limit while
  // connections are still free.
  Limited s({.write = 500ms, .connections = 8, .narrations = 2});
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<WsClient>(s.port, "/api/stream?page=p", std::nullopt));
    ASSERT_TRUE(open.back()->handshake().upgraded);
    EXPECT_EQ(open.back()->read().data, R"({"page":"p"})");
  }
  WsClient third(s.port, "/api/stream?page=p", std::nullopt);
  EXPECT_FALSE(third.handshake().upgraded);
  // Refused before the upgrade as an ordinary reply, with a text that speaks of narrations and not
  // of connections.
  EXPECT_EQ(third.handshake().status, 503);
  EXPECT_EQ(third.handshake().body, R"({"error":"The engine has too many narrations open; try again in a moment."})");
  EXPECT_EQ(quillfen::testing::request(s.port, "GET", "/api/status").status, 200) << "other requests go on";

  open[0]->send_text("stop");
  EXPECT_EQ(open[0]->read().data, "closed");
  const auto said = std::chrono::steady_clock::now();
  // The server's close follows "closed" on the same turn of its strand; a moment's grace for the
  // client that reads "closed" before that turn ends.
  bool upgraded = false;
  for (int attempt = 0; attempt < 5 && !upgraded; ++attempt) {
    WsClient next(s.port, "/api/stream?page=p", std::nullopt);
    upgraded = next.handshake().upgraded;
    if (!upgraded) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(upgraded) << "a narration that said \"closed\" still held its place";
  // Shorter than the 500 ms write limit, so the place came free when "closed" was said and not
  // when the server gave up waiting for the client's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - said, 400ms);
  // open[0] never answered the close: the server gives up on it after the write limit.
  EXPECT_TRUE(open[0]->read(2s).kind != WsClient::Message::Kind::timeout);

  // A narration that ends with the closing handshake gives its place back too.
  open[1]->send_text("stop");
  EXPECT_EQ(open[1]->read().data, "closed");
  EXPECT_EQ(open[1]->read().kind, WsClient::Message::Kind::closed);
  WsClient last(s.port, "/api/stream?page=p", std::nullopt);
  EXPECT_TRUE(last.handshake().upgraded);
}

TEST(QueryPairs, FormDecoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // An empty query gives no pairs, not one pair of empty texts.
  EXPECT_EQ(query_pairs(""), Pairs{});
  // A name without an equals sign gets an empty value.
  EXPECT_EQ(query_pairs("page=abc&x"), (Pairs{{"page", "abc"}, {"x", ""}}));
  // Repeated names are kept in their order, and the empty piece between two ampersands is skipped.
  EXPECT_EQ(query_pairs("a=1&&a=2"), (Pairs{{"a", "1"}, {"a", "2"}}));
  // A plus becomes a space and %2B a real plus, so the order of the two steps matters. An escape
  // that is not hex stays as it was written.
  EXPECT_EQ(query_pairs("k=a+b%2B%zz"), (Pairs{{"k", "a b+%zz"}}));
  // The byte ff is not valid UTF-8 and is replaced by U+FFFD, which is three bytes long.
  EXPECT_EQ(query_pairs("k=%ff"), (Pairs{{"k", "\xef\xbf\xbd"}}));
  // An empty name is kept, unlike an empty piece.
  EXPECT_EQ(query_pairs("=v"), (Pairs{{"", "v"}}));
}

}  // namespace
}  // namespace quillfen::http
