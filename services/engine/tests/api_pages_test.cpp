// Pages, notebook colours and status: over the real program with the mock engine, and over an
// in-process server where a slow engine or the per-page records are needed.
#include <sys/resource.h>

#include <csignal>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillfen/store/improve.hpp"
#include "support/api_rig.hpp"
#include "support/scoped.hpp"

namespace quillfen::testing {
namespace {

using nlohmann::json;

// Replies are compared with these two texts byte for byte, so spacing and wording both count. The
// same unprocessable text is expected from creating a page, patching one and setting a colour.
const std::string unprocessable = R"({"error":"The request was missing something or had the wrong shape."})";
const std::string no_page = R"({"error":"That page does not exist."})";

class PagesTest : public ServedSuite {};

// Counts by way of the list route, so a refused create that still left a listed page behind shows
// up as a changed count.
std::size_t page_count(const Api& api) { return api.json("GET", "/api/pages")["pages"].size(); }

TEST_F(PagesTest, CreateReadsItsBodyAsOptionalFields) {
  struct Case {
    std::string body;
    int status;
    // Title and world are json rather than strings so that one comparison covers both text and
    // null. In the refused rows they are not read, because the loop moves on before it reaches
    // them.
    json title;
    json world;
  };
  // Absent, empty, whitespace and null bodies all mean that no fields were given. Text is trimmed
  // at its ends with inner spaces kept, and what is blank after that counts as absent: the title
  // becomes Untitled and the world null. Unknown keys such as "other" are ignored, while a known
  // key with a number or a boolean refuses the whole request.
  const Case cases[] = {
      {"", 200, "Untitled", nullptr},
      {" \t\r\n\f", 200, "Untitled", nullptr},
      {"null", 200, "Untitled", nullptr},
      {R"({"title":"  Trip to the coast  ","world":"   "})", 200, "Trip to the coast", nullptr},
      {R"({"title":null,"world":" Oz ","other":[1]})", 200, "Untitled", "Oz"},
      {R"({"title":"   "})", 200, "Untitled", nullptr},
      {R"({"title":3})", 422, nullptr, nullptr},
      {R"({"world":false})", 422, nullptr, nullptr},
      {"[]", 422, nullptr, nullptr},
      {"\"text\"", 422, nullptr, nullptr},
      {"{not json", 422, nullptr, nullptr},
      // A key given twice counts with its last value.
      {R"({"title":"a","title":"b"})", 200, "b", nullptr},
      {R"({"world":"Oz","title":"a","world":null})", 200, "a", nullptr},
  };
  for (const Case& c : cases) {
    // Taken afresh for each row, since each accepted row adds one page. The checks thus do not
    // depend on how many pages were there before.
    const std::size_t before = page_count(api);
    Reply r = api.call("POST", "/api/pages", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, unprocessable) << c.body;
      EXPECT_EQ(page_count(api), before) << c.body;
      continue;
    }
    json page = json::parse(r.body);
    EXPECT_EQ(page["title"], c.title) << c.body;
    EXPECT_EQ(page["world"], c.world) << c.body;
    EXPECT_EQ(page["seconds"], 0) << c.body;
    EXPECT_EQ(page["passages"], json::array()) << c.body;
    EXPECT_EQ(page["created_at"], page["updated_at"]) << c.body;
    // The order is checked on the raw text because nlohmann::json sorts the keys of an object it
    // parses, so the parsed page above can no longer show how the server wrote them.
    EXPECT_TRUE(r.body.starts_with(R"({"id":")")) << "a page keeps its field order: " << r.body;
    EXPECT_EQ(page_count(api), before + 1);
  }
}

TEST_F(PagesTest, ListOpenAndMissingPages) {
  std::string older = api.page("Older");
  // The list is expected newest first. The pause keeps the times of the two pages apart, so that
  // their order is settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string newer = api.page("Newer", "Nook");
  seed(api, newer, {record(0, 0, 1.5, "hello there")});
  json list = api.json("GET", "/api/pages")["pages"];
  // At least two rather than exactly two, as the list may hold pages made by other tests. It stops
  // the test here because the next lines index the first two entries.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], newer);
  EXPECT_EQ(list[1]["id"], older);
  // Metadata inside the list is written with sorted keys.
  Reply raw = api.call("GET", "/api/pages");
  EXPECT_TRUE(raw.body.starts_with(R"({"pages":[{"created_at":)")) << raw.body;

  Reply page = api.call("GET", "/api/pages/" + newer);
  ASSERT_EQ(page.status, 200);
  json p = json::parse(page.body);
  EXPECT_EQ(p["world"], "Nook");
  ASSERT_EQ(p["passages"].size(), 1u);
  EXPECT_EQ(p["passages"][0]["text"], "hello there");

  std::string upper = newer;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and a plain char may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // These cover an id that is too short, one of the usual length that belongs to no page, and a
  // name that would mean the parent folder if it were joined to a path. All of them get the same
  // answer as a missing page, and so does a real id in upper case.
  std::vector<std::string> ids = {"abc", "0123456789ab", ".."};
  if (upper != newer) ids.push_back(upper);  // an id of digits alone has no upper case
  for (const std::string& id : ids) {
    for (std::string suffix : {"", "/compare"}) {
      Reply r = api.call("GET", "/api/pages/" + id + suffix);
      EXPECT_EQ(r.status, 404) << id << suffix;
      EXPECT_EQ(r.body, no_page) << id << suffix;
    }
    EXPECT_EQ(api.call("DELETE", "/api/pages/" + id).status, 404) << id;
  }
}

TEST_F(PagesTest, PatchChangesOnlyWhatItNames) {
  struct Case {
    std::string body;
    int status;
    json title;  // after the patch
    json world;
  };
  // Each row starts from a new page titled First in Moor, so rows do not affect one another. A key
  // that is left out keeps its value, while null or blank text resets it: the title to Untitled,
  // the world to null. Unlike a create, a patch refuses an empty or null body. With repeated keys
  // just the last value's type matters, so 3 followed by "ok" is accepted.
  const Case cases[] = {
      {R"({"title":" Renamed "})", 200, "Renamed", "Moor"},
      {R"({"title":null})", 200, "Untitled", "Moor"},
      {R"({"title":"  "})", 200, "Untitled", "Moor"},
      {R"({"world":null})", 200, "First", nullptr},
      {R"({"world":"  "})", 200, "First", nullptr},
      {R"({"world":" Fen "})", 200, "First", "Fen"},
      {R"({})", 200, "First", "Moor"},
      {R"({"title":"a","title":" b "})", 200, "b", "Moor"},
      {R"({"world":"Fen","world":null})", 200, "First", nullptr},
      {R"({"title":3,"title":"ok"})", 200, "ok", "Moor"},
      {R"({"title":3})", 422, "First", "Moor"},
      {R"({"title":"ok","world":7})", 422, "First", "Moor"},
      {"", 422, "First", "Moor"},
      {"null", 422, "First", "Moor"},
      {"[1]", 422, "First", "Moor"},
  };
  for (const Case& c : cases) {
    std::string id = api.page("First", "Moor");
    json before = api.json("GET", "/api/pages/" + id);
    // Without a pause the patch could fall on the same timestamp as the create, and the strict
    // comparison of updated_at below would fail. That comparison is between strings, so it relies
    // on timestamps whose text order is also their time order.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    Reply r = api.call("PATCH", "/api/pages/" + id, c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    json after = api.json("GET", "/api/pages/" + id);
    EXPECT_EQ(after["title"], c.title) << c.body;
    EXPECT_EQ(after["world"], c.world) << c.body;
    EXPECT_EQ(after["created_at"], before["created_at"]);
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body), after) << c.body;
      // This holds for the empty object as well: a patch that names nothing still moves updated_at
      // forward.
      EXPECT_GT(after["updated_at"].get<std::string>(), before["updated_at"].get<std::string>()) << c.body;
    } else {
      EXPECT_EQ(r.body, unprocessable);
      // Comparing the whole page shows that a refused patch is all or nothing. For a good title
      // with a world of 7, the title stays First and updated_at does not move.
      EXPECT_EQ(after, before) << c.body;
    }
  }
  // The page is looked up before the body is read.
  Reply missing = api.call("PATCH", "/api/pages/0123456789ab", "{not json");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, no_page);
}

TEST_F(PagesTest, DeleteRemovesThePageAndItsCorrections) {
  std::string id = api.page("Doomed");
  std::string kept = api.page("Kept");
  seed_audio(api, id, 2.0);
  seed_audio(api, kept, 2.0);
  seed(api, id, {record(0, 0, 2, "one two three")});
  seed(api, kept, {record(0, 0, 2, "four five")});
  ASSERT_EQ(api.call("PATCH", "/api/pages/" + id + "/passages/0", R"({"text":"one two"})").status, 200);
  ASSERT_EQ(api.call("PATCH", "/api/pages/" + kept + "/passages/0", R"({"text":"four"})").status, 200);
  // Reads the log file again at each call, so it shows the state on disk at that moment. The set
  // folds several corrections of one page into one entry, as what matters is which pages are
  // named.
  auto pages_logged = [&] {
    std::set<std::string> pages;
    for (const auto& e : improve::read_events(api.data() / "improve" / "log.jsonl")) pages.insert(e.page_id);
    return pages;
  };
  // Both pages must be in the log before the delete, or the later check that the deleted one has
  // gone would prove nothing. Equality also requires that no other page has logged corrections in
  // this data folder.
  ASSERT_EQ(pages_logged(), (std::set<std::string>{id, kept}));

  Reply gone = api.call("DELETE", "/api/pages/" + id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  Reply again = api.call("DELETE", "/api/pages/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, no_page);
  EXPECT_EQ(api.call("GET", "/api/pages/" + id).status, 404);
  EXPECT_FALSE(std::filesystem::exists(api.data() / "pages" / id));
  EXPECT_EQ(pages_logged(), (std::set<std::string>{kept}));
  EXPECT_EQ(api.call("GET", "/api/pages/" + kept).status, 200);
}

TEST_F(PagesTest, WorldColours) {
  // Exactly at the limit. The row that adds one more n makes 41 characters and is refused.
  const std::string forty(40, 'n');
  struct Case {
    std::string body;
    int status;
    std::string error;  // for refusals
  };
  // A value of the wrong type or a missing world gives 422 with the general text, while a
  // well-formed value that is not allowed gives 400 with its own sentence. Colour names are case
  // sensitive. The rows share one table and run in order, so what the accepted ones leave behind
  // is checked after the loop.
  const Case cases[] = {
      {R"({"world":"  Moor  ","colour":"rose"})", 200, ""},
      {R"({"world":"Moor","colour":"lime","colour":"rose"})", 200, ""},  // the last value counts
      {R"({"world":"Moor","colour":3,"colour":"rose"})", 200, ""},
      {R"({"world":")" + forty + R"(","colour":"lime"})", 200, ""},
      {R"({"world":")" + forty + R"(n","colour":"lime"})", 400, "A notebook's name can be at most 40 characters."},
      {R"({"world":"   ","colour":"rose"})", 400, "A notebook needs a name."},
      {R"({"world":"Moor","colour":"Rose"})", 400, "That is not one of the colours."},
      {R"({"world":"Moor","colour":"purple"})", 400, "That is not one of the colours."},
      {R"({"world":"Moor","colour":3})", 422, ""},
      {R"({"colour":"rose"})", 422, ""},
      {R"({"world":5})", 422, ""},
      {"[]", 422, ""},
      {"nope", 422, ""},
  };
  for (const Case& c : cases) {
    Reply r = api.call("PUT", "/api/world-colours", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(json::parse(r.body), json({{"error", c.error}})) << c.body;
    }
    if (c.status == 422) {
      EXPECT_EQ(r.body, unprocessable) << c.body;
    }
  }
  json table = api.json("PUT", "/api/world-colours", R"({"world":"Fen","colour":"cyan"})")["colours"];
  // The whole table is compared, which shows two things at once: the name sent with spaces around
  // it was stored as Moor, and none of the refused rows left an entry.
  EXPECT_EQ(table, json({{"Moor", "rose"}, {forty, "lime"}, {"Fen", "cyan"}}));
  // No colour clears the notebook's, with or without the key.
  EXPECT_FALSE(api.json("PUT", "/api/world-colours", R"({"world":"Fen"})")["colours"].contains("Fen"));
  EXPECT_FALSE(api.json("PUT", "/api/world-colours", R"({"world":"Moor","colour":null})")["colours"].contains("Moor"));
  EXPECT_EQ(api.json("GET", "/api/lexicon")["colours"], json({{forty, "lime"}}));
}

TEST_F(PagesTest, StatusOfTheMockEngine) {
  Reply r = api.call("GET", "/api/status");
  ASSERT_EQ(r.status, 200);
  json s = json::parse(r.body);
  // The lexicon size is copied from the reply itself, which leaves its value open. The check of
  // the raw text below shows that the key is really there, along with the order of the first keys.
  EXPECT_EQ(s, json({{"adapter", "none"},
                     {"device", "none"},
                     {"lexicon_size", s["lexicon_size"]},
                     {"load_error", nullptr},
                     {"mock", true},
                     {"model", "mock"},
                     {"ready", true},
                     {"retry_in_s", nullptr},
                     {"setup", nullptr}}));
  EXPECT_TRUE(r.body.starts_with(R"({"adapter":"none","device":"none","lexicon_size":)")) << r.body;
}

// The comparison's failed pass reaches one request; the next asks afresh.
TEST_F(PagesTest, CompareReportsAFailedPassOnce) {
  std::string empty = api.page("No passages");
  EXPECT_EQ(api.call("GET", "/api/pages/" + empty + "/compare").body, R"({"passages":[]})");

  std::string id = api.page("Unreadable recording");
  auto plain = record(1, 0, 1, "known");
  // A passage that already has its plain text is reported with it from the first request on. The
  // other one, with none stored, is null until a pass supplies it.
  plain.plain = "heard so";
  seed(api, id, {record(0, 0, 1, "recorded"), plain});
  std::filesystem::create_directories(api.data() / "pages" / id / "audio.wav");
  json first = api.json("GET", "/api/pages/" + id + "/compare");
  EXPECT_EQ(first, json::parse(R"({"passages":[{"plain":null,"seq":0},{"plain":"heard so","seq":1}]})"));
  // The background pass cannot read the recording, a folder in its place, and fails.
  Reply failed;
  // The poll keeps the reply that carried the 500, because asking once more for its body would be
  // too late: the failure is handed out once, and the following request is answered with 200
  // again.
  ASSERT_TRUE(eventually([&] {
    failed = api.call("GET", "/api/pages/" + id + "/compare");
    return failed.status == 500;
  }));
  EXPECT_EQ(failed.body, R"({"error":"Could not work out what plain Qwen hears on this page."})");
  EXPECT_EQ(api.call("GET", "/api/pages/" + id + "/compare").status, 200);
}

// ---- in process ----

TEST(PagesInProcess, StatusWhileTheModelsLoad) {
  auto knobs = std::make_shared<FakeEngine::Knobs>();
  knobs->load_steps = {engine::Setup{"download", 5, 10, std::nullopt}, engine::Setup{"load", 1, 2, std::nullopt}};
  std::promise<void> go;
  // The load waits on this future until go is set, so the loading state lasts as long as the test
  // needs it. It is shared because a plain future cannot be copied into the lambda along with its
  // callers' copies.
  std::shared_future<void> opened = go.get_future().share();
  knobs->load_gate = [opened] { opened.wait(); };
  InProcess rig({.knobs = knobs});
  // The inference thread reports its steps as soon as it runs.
  ASSERT_TRUE(eventually([&] {
    // Waits for the second of the two steps, so the status below must show done 1 of total 2. The
    // setup can still be null at first, hence the test for an object before its step is read.
    json setup = rig.json("GET", "/api/status")["setup"];
    return setup.is_object() && setup["step"] == "load";
  }));
  json loading = rig.json("GET", "/api/status");
  EXPECT_EQ(loading, json::parse(R"({"adapter":"none","device":"test","lexicon_size":0,"load_error":null,"mock":false,
      "model":"fake","ready":false,"retry_in_s":null,"setup":{"done":1,"error":null,"step":"load","total":2}})"));
  // A page without samples to forget is deleted while the models still load; a page is too.
  std::string id = rig.page();
  EXPECT_EQ(rig.call("DELETE", "/api/pages/" + id).status, 204);
  go.set_value();
  ASSERT_TRUE(eventually([&] { return rig.json("GET", "/api/status")["ready"] == true; }));
  json loaded = rig.json("GET", "/api/status");
  EXPECT_EQ(loaded["setup"], nullptr);
  EXPECT_EQ(loaded["device"], "test");
}

// A failed load shows in the status with the seconds until the next try; opening a page once
// they have passed tries the load again.
TEST(PagesInProcess, StatusAfterAFailedLoadAndItsRetry) {
  auto knobs = std::make_shared<FakeEngine::Knobs>();
  // One load fails and the next succeeds. The retry time of 300 ms gives the upper bound of 0.3
  // for retry_in_s further down, and is short enough to wait out in the test.
  knobs->failing_loads = 1;
  InProcess rig({.knobs = knobs, .core = {.retry = std::chrono::milliseconds(300)}});
  ASSERT_TRUE(eventually([&] { return rig.json("GET", "/api/status")["load_error"].is_string(); }));
  json failed = rig.json("GET", "/api/status");
  const std::string error = "downloading the models: no network";
  EXPECT_EQ(failed["load_error"], error);
  EXPECT_EQ(failed["setup"], json({{"done", 0}, {"error", error}, {"step", "load"}, {"total", 0}}));
  EXPECT_EQ(failed["ready"], false);
  ASSERT_TRUE(failed["retry_in_s"].is_number());
  EXPECT_GE(failed["retry_in_s"].get<double>(), 0.0);
  EXPECT_LE(failed["retry_in_s"].get<double>(), 0.3);

  std::string id = rig.page();
  // The wait must have run out before the page is opened, since opening it earlier would not start
  // another load. The core is asked directly here, and the GET that follows is what sets off the
  // retry.
  ASSERT_TRUE(eventually([&] { return rig.core->retry_in() == 0.0; }));
  EXPECT_EQ(rig.call("GET", "/api/pages/" + id).status, 200);
  ASSERT_TRUE(eventually([&] { return rig.json("GET", "/api/status")["ready"] == true; }));
  json loaded = rig.json("GET", "/api/status");
  EXPECT_EQ(loaded["load_error"], nullptr);
  EXPECT_EQ(loaded["retry_in_s"], nullptr);
  EXPECT_EQ(loaded["setup"], nullptr);
}

// While the models have failed to load, a call that needs them says why and when to try again,
// and changes nothing.
TEST(PagesInProcess, CallsOfTheEngineAfterAFailedLoadSayWhy) {
  auto knobs = std::make_shared<FakeEngine::Knobs>();
  knobs->failing_loads = 1;
  // Long enough that no retry falls due during the test, so both calls meet the failed state. It
  // is also where the 30 in the Retry-After header comes from.
  InProcess rig({.knobs = knobs, .core = {.retry = std::chrono::seconds(30)}});
  ASSERT_TRUE(eventually([&] { return rig.json("GET", "/api/status")["load_error"].is_string(); }));
  const std::string page = rig.page();
  seed_audio(rig, page, 4.0);
  seed(rig, page, {record(0, 0, 4, "we met Tovrin there")});
  const std::string why = R"({"error":"The models did not load: downloading the models: no network."})";
  const Form name = form({{"written", {}, "Tovrin"}, {"audio", "clip.wav", wav_bytes(0.5)}});
  // Both calls are made here, in order, while the array is filled; the loop below just checks
  // their replies. In "we met Tovrin there" the characters from 7 up to but not including 13 are
  // "Tovrin".
  const std::pair<Reply, std::string> calls[] = {
      {rig.call("GET", "/api/pages/" + page + "/passages/0/options?start=7&end=13"), "options"},
      {rig.call("POST", "/api/lexicon", name.body, {{"Content-Type", name.content_type}}), "a new name with a sample"},
  };
  for (const auto& [r, what] : calls) {
    EXPECT_EQ(r.status, 503) << what;
    EXPECT_EQ(r.body, why) << what;
    EXPECT_EQ(r.header("retry-after"), std::optional<std::string>("30")) << what;
  }
  EXPECT_FALSE(stored(rig, page)[0].plain);
  EXPECT_EQ(rig.json("GET", "/api/lexicon")["entries"], json::array());
}

// The two GET routes that start engine work and store its answers are changes: other sites
// may not reach them, not even through an image or a link, which send no Origin.
// A page whose page.json no longer reads is said to be damaged, and the log names the file;
// the list leaves the page out, as before.
TEST(PagesInProcess, APageWhoseFileIsDamaged) {
  InProcess rig;
  const std::string id = rig.page("Kept");
  const std::filesystem::path file = rig.data() / "pages" / id / "page.json";
  // Twenty characters cut the JSON object off before its closing brace, so the file is still there
  // but no longer parses.
  spit(file, slurp(file).substr(0, 20));
  Captured logged("quillfen::store");
  const std::string damaged = R"({"error":"The page's file is damaged, so the page cannot be opened."})";
  // A patch has to read the page before it can change it, so it fails in the same way as opening
  // it.
  for (const auto& [method, body] : {std::pair{"GET", ""}, std::pair{"PATCH", R"({"title":"New"})"}}) {
    Reply r = rig.call(method, "/api/pages/" + id, body);
    EXPECT_EQ(r.status, 500) << method;
    EXPECT_EQ(r.body, damaged) << method;
  }
  EXPECT_THAT(logged.text(), ::testing::HasSubstr(file.string()));
  EXPECT_EQ(rig.json("GET", "/api/pages")["pages"], json::array());
}

// A create whose page.json cannot be written fails and leaves no folder behind. The new page's
// id is drawn in the call, so the write is made to fail by the process's file size limit.
TEST(PagesInProcess, AFailedCreateLeavesNoFolder) {
  InProcess rig;
  const std::string kept = rig.page("Kept");
  Reply r;
  {
    // A write beyond the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with EFBIG instead, which the server can report. The signal is therefore
    // ignored before the limit is lowered and its handler put back after the limit is restored.
    void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit none = before;
    // Just the soft limit is lowered. The hard one stays as it was, so the process may raise the
    // soft limit again afterwards. The limit holds for the whole process, test and server alike,
    // so it covers this single request and nothing else.
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
    r = rig.call("POST", "/api/pages", R"({"title":"Lost"})");
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
  }
  EXPECT_EQ(r.status, 500) << r.body;
  std::vector<std::string> left;
  for (const auto& item : std::filesystem::directory_iterator(rig.data() / "pages"))
    left.push_back(item.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{kept});
  const json pages = rig.json("GET", "/api/pages")["pages"];
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["id"], kept);
}

TEST(PagesInProcess, ReadsThatStartWorkAreRefusedToOtherSites) {
  InProcess rig;
  const std::string page = rig.page();
  seed_audio(rig, page, 4.0);
  seed(rig, page, {record(0, 0, 4, "we met Tovrin there")});
  const std::string foreign = R"({"error":"Requests from other sites may not change anything here."})";
  const std::string targets[] = {"/api/pages/" + page + "/compare",
                                 "/api/pages/" + page + "/passages/0/options?start=7&end=13"};
  // Either header is enough for a refusal by itself, so each target is tried once with each, four
  // requests in all.
  const Headers elsewhere[] = {{{"Origin", "http://evil.example"}}, {{"Sec-Fetch-Site", "cross-site"}}};
  for (const std::string& target : targets) {
    for (const Headers& h : elsewhere) {
      Reply r = rig.call("GET", target, "", h);
      EXPECT_EQ(r.status, 403) << target << " " << h[0].first;
      EXPECT_EQ(r.body, foreign) << target;
    }
  }
  // Plain reads stay open.
  EXPECT_EQ(rig.call("GET", "/api/pages/" + page, "", elsewhere[1]).status, 200);
  // Checked before the permitted call below, which raises the same counter to 1. That later rise
  // shows that the counter does notice such work, so the zero here means something.
  EXPECT_EQ(rig.knobs->bares.load(), 0) << "nothing was transcribed";
  EXPECT_FALSE(stored(rig, page)[0].plain);

  // The engine's own page may.
  EXPECT_EQ(rig.call("GET", targets[1], "", {{"Sec-Fetch-Site", "same-origin"}}).status, 200);
  EXPECT_EQ(rig.knobs->bares.load(), 1);
  EXPECT_TRUE(stored(rig, page)[0].plain);
}

TEST(PagesInProcess, DeleteDropsThePagesNameRecords) {
  InProcess rig;
  std::string id = rig.page(), other = rig.page();
  // Both locks are released at the end of each round, so neither is held when the delete is sent.
  // The second page gets the same records to show that the delete removes those of one page and
  // not the whole table.
  for (const std::string& page : {id, other}) {
    auto l1 = core::lock(rig.core->rejected_mutex);
    rig.core->rejected_names[page]["aaaaaaaaaaaa"] = 0.4;
    auto l2 = core::lock(rig.core->confirmed_mutex);
    rig.core->confirmed_names[page].insert("bbbbbbbbbbbb");
  }
  ASSERT_EQ(rig.call("DELETE", "/api/pages/" + id).status, 204);
  EXPECT_FALSE(rig.core->rejected_names.contains(id));
  EXPECT_FALSE(rig.core->confirmed_names.contains(id));
  EXPECT_TRUE(rig.core->rejected_names.contains(other));
  EXPECT_TRUE(rig.core->confirmed_names.contains(other));
}

// Renames during a narration and the narration's saving of the page's length keep each other.
TEST(PagesInProcess, RenamesAndTheNarrationsLengthKeepEachOther) {
  InProcess rig({.narrations = true});
  std::string id = rig.page();
  LoopbackClient client(rig.port(), "/api/stream?page=" + id);
  ASSERT_TRUE(client.read());
  std::atomic<bool> stop{false};
  // Holds the number of the latest rename that was answered with 200. It is compared after the
  // thread has been joined, when no rename can still be under way.
  std::atomic<int> last{-1};
  std::thread renamer([&] {
    for (int k = 0; !stop; ++k) {
      if (rig.call("PATCH", "/api/pages/" + id, json({{"title", "take " + std::to_string(k)}}).dump()).status == 200)
        last = k;
    }
  });
  // Dropping the 44 bytes of the WAV header leaves the bare samples, which is what the stream
  // takes. Their 1.25 seconds are the length expected on the page at the end.
  client.send_binary(wav_bytes(1.25).substr(44));
  client.send_text(R"({"type":"stop"})");
  while (client.read()) {
  }
  ASSERT_TRUE(eventually([&] { return rig.core->sessions() == 0; }));
  // Leaves time for more renames after the session has ended, so that some work on a page that
  // already has its length. A rename that wrote back an older copy would lose the 1.25 seconds,
  // and a narration that did so would bring back an earlier title.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  renamer.join();
  json page = rig.json("GET", "/api/pages/" + id);
  EXPECT_EQ(page["seconds"], 1.25);
  EXPECT_EQ(page["title"], "take " + std::to_string(last.load()));
}

// A page deleted while its narration keeps sending audio: the narration cannot bring back a
// folder for it, says once that the page was deleted and ends.
TEST(PagesInProcess, DeletingAPageDuringItsNarrationLeavesNoFolder) {
  InProcess rig({.narrations = true});
  std::string id = rig.page();
  LoopbackClient client(rig.port(), "/api/stream?page=" + id);
  auto ready = client.read();
  ASSERT_TRUE(ready);
  ASSERT_EQ(json::parse(*ready)["type"], "ready");
  std::atomic<bool> stop{false};
  // Each frame is 20 ms of sound but is sent about every millisecond, so audio arrives far faster
  // than it would be spoken.
  const std::string frame = wav_bytes(0.02).substr(44);
  std::thread sender([&] {
    while (!stop) {
      client.send_binary(frame);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The delete falls between two stretches of 150 ms in which frames keep coming. The first makes
  // sure the narration is well under way, the second that it receives audio for a page that is
  // already gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  Reply gone = rig.call("DELETE", "/api/pages/" + id);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  stop = true;
  // The sender is joined before the stop message goes out, so the two threads do not write to the
  // client at the same time.
  sender.join();
  client.send_text(R"({"type":"stop"})");
  std::vector<json> errors;
  json last;
  while (auto message = client.read(std::chrono::seconds(5))) {
    last = json::parse(*message);
    if (last["type"] == "error") errors.push_back(last);
  }
  // Exactly one error, although many frames arrived after the delete. The closing message must
  // come last, after it.
  EXPECT_EQ(errors, std::vector<json>{json({{"message", "the page was deleted"}, {"type", "error"}})});
  EXPECT_EQ(last, json({{"type", "closed"}}));
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(gone.status, 204);
  ASSERT_TRUE(eventually([&] { return rig.core->sessions() == 0; }));
  // Audio written after the delete could recreate a folder without its page.json, so each folder
  // that remains must have one.
  for (const auto& entry : std::filesystem::directory_iterator(rig.data() / "pages"))
    EXPECT_TRUE(std::filesystem::exists(entry.path() / "page.json")) << entry.path();
  EXPECT_FALSE(std::filesystem::exists(rig.data() / "pages" / id));
  EXPECT_EQ(rig.call("GET", "/api/pages/" + id).status, 404);
}

}  // namespace
}  // namespace quillfen::testing
