/*
 * Tests for the multipart form reader: extracting the boundary from a Content-Type value, and
 * splitting a body into parts by that boundary. Fixed tables and hand-written bodies pin down
 * accepted syntax, error messages and limits. A randomized test then builds bodies from known
 * parts, checks that they parse back unchanged, damages them and parses again. Results are tested
 * for success with ASSERT before their parts or error are read, so a failure ends that test early.
 */
#include "quillfen/web/multipart.hpp"

#include <chrono>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillfen::multipart {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;

TEST(Boundary, FromTheContentType) {
  struct Case {
    std::string type;
    std::optional<std::string> boundary;
  };
  // Parameter names match in any letter case, while the value keeps its own. The two long rows fix
  // the length limit: 70 characters pass and 71 do not. An empty value or an unclosed quote counts
  // as no boundary.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=abc", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; BOUNDARY=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), std::nullopt},
      {"multipart/form-data; boundary=" + std::string(70, 'x'), std::string(70, 'x')},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(boundary(c.type), c.boundary) << c.type;
}

TEST(Parse, ReadsPartsWithTheirNamesFileNamesAndTypes) {
  // The s suffix keeps the NUL byte inside the second part; building the string from a plain char
  // pointer would stop there and lose the rest of the body.
  const std::string body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"written\"\r\n"
      "\r\n"
      "Ada Lovelace\r\n"
      "--XyZ \t\r\n"  // transport padding after the boundary
      "content-disposition: form-data; name=audio; filename=\"take \\\"1\\\".wav\"\r\n"
      "Content-Type: audio/wav\r\n"
      "\r\n"
      "RIFF\r\n--XyZnot-a-boundary\r\n\0bytes\r\n"
      "--XyZ\r\n"
      "\r\n"
      "no headers at all\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue to ignore"s;
  auto parts = parse(body, "XyZ");
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 4u);
  const auto& p = *parts;
  EXPECT_EQ(p[0].name, "written");
  EXPECT_EQ(p[0].filename, std::nullopt);
  EXPECT_EQ(p[0].data, "Ada Lovelace");
  EXPECT_EQ(p[1].name, "audio");
  EXPECT_EQ(p[1].filename, std::optional<std::string>("take \"1\".wav"));
  EXPECT_EQ(p[1].content_type, std::optional<std::string>("audio/wav"));
  // The explicit length of 33 carries the comparison past the NUL. The text after --XyZ shows that
  // a boundary followed by other characters stays data, and the CRLF before the real delimiter is
  // not part of the data.
  EXPECT_EQ(p[1].data, std::string("RIFF\r\n--XyZnot-a-boundary\r\n\0bytes", 33));
  EXPECT_EQ(p[2].name, "");
  EXPECT_EQ(p[2].data, "no headers at all");
  EXPECT_EQ(p[3].name, "empty");
  // An empty filename is distinct from a missing one, which the first part reports as nullopt.
  EXPECT_EQ(p[3].filename, std::optional<std::string>(""));
  EXPECT_EQ(p[3].data, "");

  // A closing boundary alone is a valid form with no parts, unlike the empty body, which is
  // refused below.
  auto none = parse("--b--\r\n", "b");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Parse, RefusesMalformedBodies) {
  struct Case {
    std::string body;
    std::string why;
  };
  // The same --bjunk text gives two errors by position: as the first line there is no opening
  // boundary, after a part the closing one is missing. A final --b without the trailing dashes
  // does not close the body either.
  const Case cases[] = {
      {"", "no opening boundary"},
      {"--other\r\n\r\nx\r\n--other--", "no opening boundary"},
      {"--b\r\n\r\nno end", "part without a closing boundary"},
      {"--b\r\nname-only\r\n\r\nx\r\n--b--", "header line without a name"},
      {"--b\r\n: value\r\n\r\nx\r\n--b--", "header line without a name"},
      {"--b\r\nContent-Type: a\r\n folded\r\n\r\nx\r\n--b--", "folded header line"},
      {"--b\r\nContent-Disposition: form-data; name=\"open\r\n\r\nx\r\n--b--", "unterminated quoted value"},
      {"--bjunk\r\n\r\nx\r\n--bjunk", "no opening boundary"},
      {"--b\r\n\r\nx\r\n--bjunk", "part without a closing boundary"},
      {"--b\r\n\r\nx\r\n--b", "part without a closing boundary"},
      {"--b\r\nContent-Type: x", "unterminated part headers"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.body, "b");
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().kind(), ErrorKind::parse);
    EXPECT_THAT(got.error().message(), HasSubstr(c.why)) << c.body;
  }
}

TEST(Parse, EnforcesItsLimits) {
  std::string body;
  for (int i = 0; i < 3; ++i) body += "--b\r\n\r\nx\r\n";
  body += "--b--";
  Limits two;
  two.max_parts = 2;
  // The body holds three parts, so a limit of 2 refuses it and a limit of 3, tried next, still
  // accepts it: the limit is inclusive.
  auto many = parse(body, "b", two);
  ASSERT_FALSE(many);
  EXPECT_THAT(many.error().message(), HasSubstr("too many parts"));
  Limits three;
  three.max_parts = 3;
  EXPECT_TRUE(parse(body, "b", three));

  // The X-Pad line is 107 bytes long, over the limit of 64 but within the default used in the last
  // check.
  std::string big = "--b\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\nx\r\n--b--";
  Limits small;
  small.max_header_bytes = 64;
  auto large = parse(big, "b", small);
  ASSERT_FALSE(large);
  EXPECT_THAT(large.error().message(), HasSubstr("part headers too large"));
  EXPECT_TRUE(parse(big, "b"));
}

// Random well-formed bodies must read back exactly; random damage to them must give either
// an error or parts that are pieces of the body, never a crash or an overrun (the sanitizer
// build runs this too).
TEST(Parse, SurvivesRandomDamage) {
  std::mt19937 rng(20240611);
  // Gives 0 to n - 1. n must not be 0, because n - 1 would wrap around to the largest size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::string alphabet = std::string("\r\n-=;\":\\ ab", 12) + std::string(1, '\0') + "\xff";
  // About three in four bytes come from the alphabet of delimiters, quotes and line ends, so that
  // noise often resembles multipart syntax; the rest are arbitrary bytes.
  auto noise = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
      s.push_back(pick(4) == 0 ? static_cast<char>(pick(256)) : alphabet[pick(alphabet.size())]);
    return s;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  // The fixed seed makes the choices repeatable, but the time limit can stop a slow build before
  // 4000 rounds.
  while (rounds < 4000 && std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    const std::string bnd = fmt::format("b{}", pick(1000000));
    std::vector<Part> parts(pick(5));
    std::string body = pick(2) ? noise(pick(8)) + "\r\n" : "";
    for (auto& p : parts) {
      p.name = fmt::format("n{}", pick(100));
      if (pick(2)) p.filename = fmt::format("f{}.wav", pick(100));
      // One time in three the data ends in a near miss: for b123 it is CRLF, two dashes and b1.
      // Data holding a real delimiter is drawn again, also at its very start, where the blank line
      // ending the headers supplies the CRLF.
      do p.data = noise(pick(64)) + (pick(3) == 0 ? "\r\n--" + bnd.substr(0, 2) : "");
      while (p.data.find("\r\n--" + bnd) != std::string::npos || p.data.starts_with("--" + bnd));
      body += "--" + bnd + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (p.filename) body += "; filename=\"" + *p.filename + "\"";
      body += "\r\n\r\n" + p.data + "\r\n";
    }
    body += "--" + bnd + "--";
    if (pick(2)) body += "\r\n" + noise(pick(8));

    auto clean = parse(body, bnd);
    ASSERT_TRUE(clean) << clean.error().message();
    ASSERT_EQ(clean->size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ((*clean)[i].name, parts[i].name);
      EXPECT_EQ((*clean)[i].filename, parts[i].filename);
      EXPECT_EQ((*clean)[i].data, parts[i].data);
    }

    std::string damaged = body;
    // The empty check keeps pick from being called with 0, since erasing or cutting can leave
    // nothing.
    for (size_t edits = 1 + pick(4); edits > 0 && !damaged.empty(); --edits) {
      size_t at = pick(damaged.size());
      switch (pick(5)) {
        case 0: damaged[at] = static_cast<char>(pick(256)); break;
        case 1: damaged.erase(at, 1 + pick(8)); break;
        case 2: damaged.insert(at, noise(1 + pick(8))); break;
        // Copying a piece of the body elsewhere can duplicate whole delimiters or header
        // fragments.
        case 3: damaged.insert(at, damaged.substr(pick(damaged.size()), 1 + pick(16))); break;
        case 4: damaged.resize(at); break;
      }
    }
    Limits limits;
    limits.max_parts = 1 + pick(6);
    // Gives 16 to 143 bytes. The shortest generated header line is 41, so undamaged headers can
    // fall on either side of the limit.
    limits.max_header_bytes = 16 + pick(128);
    auto got = parse(damaged, bnd, limits);
    if (!got) continue;
    ASSERT_LE(got->size(), limits.max_parts);
    size_t total = 0;
    for (const auto& p : *got) {
      total += p.data.size();
      EXPECT_NE(damaged.find(p.data), std::string::npos);
    }
    // Finding each part in the body would not reveal overlapping parts; the sum of their sizes
    // can.
    EXPECT_LE(total, damaged.size());
  }
}

}  // namespace
}  // namespace quillfen::multipart
