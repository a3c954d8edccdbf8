/*
 * Checks the pure helpers a static file server is built from: byte ranges, HTTP dates, content
 * types, and the mapping of request paths to files under a root. The first three tests feed text
 * straight to a function and compare the answer. The path test first lays out a small web folder
 * with links and decoys in a temporary folder, then resolves request paths against it.
 */
#include "quillfen/web/statics.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quillfen::statics {
namespace {

namespace fs = std::filesystem;
using quillfen::testing::spit;
using quillfen::testing::TempDir;

TEST(Ranges, SingleByteRangesAgainstTheFileSize) {
  struct Case {
    std::string header;
    std::uint64_t size;
    std::optional<Range> want;  // none: ignored; length 0: not satisfiable
  };
  // An end past the file is cut to it, so 95-2000 of 100 bytes gives 5 bytes from 95, and a suffix
  // longer than the file gives the whole file. A start at or past the end is well formed but
  // cannot be met, which is length 0. Reversed, multiple, malformed or overflowing ranges give no
  // range at all.
  const Case cases[] = {
      {"bytes=0-9", 100, Range{0, 10}},
      {"bytes=90-", 100, Range{90, 10}},
      {"bytes=-5", 100, Range{95, 5}},
      {"bytes=-500", 100, Range{0, 100}},
      {"bytes=95-2000", 100, Range{95, 5}},
      {"bytes=99-99", 100, Range{99, 1}},
      {"BYTES=1-2", 100, Range{1, 2}},
      {"bytes=100-", 100, Range{0, 0}},
      {"bytes=100-200", 100, Range{0, 0}},
      {"bytes=-0", 100, Range{0, 0}},
      {"bytes=0-", 0, Range{0, 0}},
      {"bytes=-1", 0, Range{0, 0}},
      {"bytes=5-2", 100, std::nullopt},
      {"bytes=0-1,5-6", 100, std::nullopt},
      {"bytes=a-b", 100, std::nullopt},
      {"bytes=-", 100, std::nullopt},
      {"bytes=1", 100, std::nullopt},
      {"items=0-1", 100, std::nullopt},
      {"bytes=99999999999999999999999-", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_range(c.header, c.size);
    // Must stop the test on a mismatch, because the checks below read the wanted range whenever
    // one was parsed.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->first, c.want->first) << c.header;
      EXPECT_EQ(got->length, c.want->length) << c.header;
    }
  }
}

TEST(Dates, HttpDatesRoundTripAndBadOnesAreRefused) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
  // The epoch itself, 29 February 2000 and a recent time, so the leap day of a century year is
  // covered.
  for (std::time_t t : {std::time_t(0), std::time_t(951782400), std::time_t(1700000000)})
    EXPECT_EQ(parse_http_date(http_date(t)), t);
  // Only the fixed-length GMT form is accepted: the two older HTTP date forms are refused along
  // with bad zones, months, days, hours and weekdays.
  for (std::string_view bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sunday, 06-Nov-94 08:49:37 GMT",
                               "Sun Nov  6 08:49:37 1994", "Sun, 06 Foo 1994 08:49:37 GMT",
                               "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
                               "Xyz, 06 Nov 1994 08:49:37 GMT"})
    EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
}

TEST(ContentTypes, FollowTheExtension) {
  EXPECT_EQ(content_type("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type("assets/app.4f2a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type("style.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type("font.woff2"), "font/woff2");
  EXPECT_EQ(content_type("module.wasm"), "application/wasm");
  EXPECT_EQ(content_type("a.json"), "application/json");
  EXPECT_EQ(content_type("README"), "application/octet-stream");
  // The dot belongs to the folder's name, so the file has no extension.
  EXPECT_EQ(content_type("dir.d/file"), "application/octet-stream");
  EXPECT_EQ(content_type("archive.xyz"), "application/octet-stream");
}

TEST(Confinement, PathsResolveInsideTheRootOnly) {
  TempDir tmp;
  const fs::path web = tmp / "web";
  fs::create_directories(web / "sub");
  fs::create_directories(tmp / "outside");
  spit(web / "index.html", "i");
  spit(web / "app.js", "a");
  spit(web / "sub" / "index.html", "s");
  spit(web / "space name.txt", "n");
  spit(web / "..hidden", "h");
  spit(tmp / "secret.txt", "x");
  spit(tmp / "outside" / "file", "o");
  // Two links lead out of the root and two stay inside; only the latter may be followed.
  fs::create_symlink(tmp / "secret.txt", web / "escape");
  fs::create_symlink("../outside", web / "outdir");
  fs::create_symlink("app.js", web / "alias.js");
  fs::create_symlink("sub", web / "subalias");
  // Resolved files are compared as paths below this root, so it must be free of links itself, even
  // if the temporary folder is reached through one.
  const fs::path root = fs::canonical(web);

  struct Case {
    std::string path;
    std::optional<fs::path> file;  // relative to the root
  };
  // A link inside the root resolves to its target, so /alias.js gives app.js. Encoded separators
  // are refused even where decoding them would name a real file, as in /sub%2findex.html, while a
  // name that merely begins with two dots is served.
  const Case cases[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/sub", "sub/index.html"},
      {"/sub/", "sub/index.html"},
      {"//sub//./index.html", "sub/index.html"},
      {"/space%20name.txt", "space name.txt"},
      {"/..hidden", "..hidden"},
      {"/alias.js", "app.js"},
      {"/subalias/", "sub/index.html"},
      {"/missing", std::nullopt},
      {"/app.js/", std::nullopt},
      {"/../secret.txt", std::nullopt},
      {"/sub/../../secret.txt", std::nullopt},
      {"/sub/../index.html", std::nullopt},  // ".." is refused even when it stays inside
      {"/%2e%2e/secret.txt", std::nullopt},
      {"/sub/%2E%2E/%2e%2e/secret.txt", std::nullopt},
      {"/..%2fsecret.txt", std::nullopt},
      {"/..%2Fsecret.txt", std::nullopt},
      {"/sub%2findex.html", std::nullopt},
      {"/..%5csecret.txt", std::nullopt},
      {"/..\\secret.txt", std::nullopt},
      {"/sub\\index.html", std::nullopt},
      {"/app.js%00", std::nullopt},
      {std::string("/app.js\0", 8), std::nullopt},
      {"/%zz", std::nullopt},
      {"/%", std::nullopt},
      {"/%ff", std::nullopt},
      {"/escape", std::nullopt},
      {"/outdir/file", std::nullopt},
      {"app.js", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve(root, c.path);
    if (c.file)
      EXPECT_EQ(got, std::optional<fs::path>(root / *c.file)) << c.path;
    else
      EXPECT_EQ(got, std::nullopt) << c.path;
  }
}

}  // namespace
}  // namespace quillfen::statics
