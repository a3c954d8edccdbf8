// The API reference, docs/api.md, against the routes the server registers: every route has its
// section there, and no section names a route the server lacks.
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

}  // namespace
}  // namespace quillfen::testing
