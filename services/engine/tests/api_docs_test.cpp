// The API reference, docs/api.md, against the routes the server registers: every route has its
// section there, and no section names a route the server lacks; and the answers where a client
// written from the reference alone is most easily misled.
#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillfen/engine/compare.hpp"
#include "quillfen/engine/core.hpp"
#include "quillfen/engine/mock.hpp"
#include "quillfen/web/cli.hpp"
#include "support/api_rig.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::testing {
namespace {

// "METHOD /path" of every route heading of the reference, a line "### `METHOD /path`", with
// " (websocket)" when the heading says so.
std::set<std::string> documented() {
  std::istringstream lines(slurp(QF_API_REFERENCE));
  const std::regex heading(R"(^### `([A-Z]+) (/[^`]*)`( \(websocket\))?)");
  std::set<std::string> out;
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, m, heading)) out.insert(m[1].str() + " " + m[2].str() + m[3].str());
  return out;
}

// "METHOD /pattern" of every route of the server as serve builds it, with " (websocket)" for a
// websocket route; "ANY" for a route that takes every method.
std::set<std::string> registered() {
  TempDir tmp;
  auto core = core::Core::start(tmp / "data", std::make_unique<mock::MockEngine>(0.0), true, std::nullopt);
  if (!core) throw std::runtime_error(core.error().message());
  auto compare = compare::Compare::create(*core);
  const http::Router router = cli::router(tmp / "web", *core, compare);
  std::set<std::string> out;
  for (const http::Router::Listed& route : router.listing()) {
    if (route.every_method) out.insert("ANY " + route.pattern);
    for (http::Method method : route.methods)
      out.insert(std::string(http::method_name(method)) + " " + route.pattern + (route.socket ? " (websocket)" : ""));
  }
  return out;
}

std::vector<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

TEST(ApiReference, DocumentsEveryRouteOfTheServerAndNoOther) {
  const std::set<std::string> routes = registered();
  const std::set<std::string> sections = documented();
  ASSERT_THAT(routes, ::testing::Contains("GET /api/stream (websocket)"));
  EXPECT_THAT(minus(routes, sections), ::testing::IsEmpty()) << "routes without a section in docs/api.md";
  EXPECT_THAT(minus(sections, routes), ::testing::IsEmpty()) << "sections of docs/api.md for routes the server lacks";
}

// A key given twice: 422 on every route with a JSON body but the three whose last value counts.
TEST(ApiReference, RepeatedKeysCountOnlyOnThePageRoutes) {
  InProcess rig;
  const std::string page = rig.page("Old");
  const std::string entry = new_entry(rig, "Maelis");
  seed(rig, page, {record(0, 0, 2, "We met Maelis there", {name_at(entry, "Maelis", 7, 13)})});
  struct Case {
    std::string method, target, body;
    int status;
  };
  const std::string at = "/api/pages/" + page;
  const Case cases[] = {
      {"POST", "/api/pages", R"({"title":"a","title":"b"})", 200},
      {"PATCH", at, R"({"title":"a","title":"b"})", 200},
      {"PUT", "/api/world-colours", R"({"world":"Coast","colour":"lime","colour":"rose"})", 200},
      {"PATCH", "/api/lexicon/" + entry, R"({"note":"a","note":"b"})", 422},
      {"PATCH", at + "/passages/0", R"({"text":"a","text":"b"})", 422},
      {"POST", at + "/passages/0/names", R"({"entry_id":null,"start":0,"end":2,"start":0,"verdict":"wrong","corrected_to":"x"})", 422},
      {"POST", at + "/undo", R"({"undo":"a","undo":"b"})", 422},
  };
  for (const Case& c : cases) {
    Reply r = rig.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    if (c.status == 422) {
      EXPECT_EQ(r.body, R"({"error":"The request was missing something or had the wrong shape."})") << c.target;
    }
  }
  EXPECT_EQ(rig.json("GET", at)["title"], "b");
  EXPECT_EQ(rig.json("GET", "/api/lexicon")["colours"], nlohmann::json({{"Coast", "rose"}}));
}

// A sample for a name the lexicon lacks: the content type is checked first, then the entry,
// and only then the body.
TEST(ApiReference, ASampleForAnUnknownNameIsRefusedInItsOrder) {
  InProcess rig;
  const std::string target = "/api/lexicon/000000000000/samples";
  Reply plain = rig.call("POST", target, "audio", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Expected a multipart/form-data body with a boundary.");
  const Form unreadable = {"multipart/form-data; boundary=x", "not multipart at all"};
  const Form good = form({{"audio", "name.wav", wav_bytes(0.5)}});
  for (const Form& f : {unreadable, good}) {
    Reply r = rig.call("POST", target, f.body, {{"Content-Type", f.content_type}});
    EXPECT_EQ(r.status, 404) << f.body.substr(0, 40);
    EXPECT_EQ(r.body, R"({"error":"That name is not in the lexicon."})");
  }
}

}  // namespace
}  // namespace quillfen::testing
