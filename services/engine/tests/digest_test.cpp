/*
 * Checks SHA-256 and CRC-32 code against fixed expected values and, for files, against the
 * `sha256sum` program. The string, incremental and file hashes are also compared with one another,
 * so a change that breaks one of them shows up against the rest. File cases write into a temporary
 * folder owned by the test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "quillfen/base/digest.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::digest {
namespace {

using quillfen::testing::spit;
using quillfen::testing::TempDir;

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256(c.input), c.want) << c.input.substr(0, 20);
    // Fed in uneven parts, the incremental hash gives the same digest.
    Sha256 h;
    // Seven does not divide SHA-256's 64-byte block, so with the long input parts straddle block
    // borders. The 56-letter input makes eight full parts, "abc" one short part, and the empty
    // input no update call at all.
    for (size_t at = 0; at < c.input.size(); at += 7) h.update(std::string_view(c.input).substr(at, 7));
    EXPECT_EQ(h.hex(), c.want);
  }
}

TEST(Sha256, HexStartsOverAfterwards) {
  Sha256 h;
  h.update("abc");
  (void)h.hex();
  // The first hex() finished the digest and reset the state, so "abc" no longer counts here.
  EXPECT_EQ(h.hex(), sha256(""));
}

// Keeps the 64 hex digits the tool prints first and drops the file name after them. The path goes
// between single quotes, so it must not contain one. A pipe that does not open gives an empty
// string, which no digest equals.
std::string sha256sum(const std::filesystem::path& path) {
  std::string cmd = "sha256sum '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[65] = {};
  size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

TEST(Sha256, FileOfSeveralBlocksMatchesCoreutils) {
  TempDir dir;
  // Two whole blocks and a tail, with content that differs between blocks.
  std::string bytes(2 * file_block + 12345, '\0');
  // The fixed seed gives the same bytes on each run.
  uint32_t x = 1;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  spit(dir / "big.bin", bytes);
  auto got = sha256_file(dir / "big.bin");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, sha256sum(dir / "big.bin"));
  EXPECT_EQ(*got, sha256(bytes));

  spit(dir / "block.bin", std::string_view(bytes).substr(0, file_block));  // exactly one block
  EXPECT_EQ(sha256_file(dir / "block.bin").value(), sha256sum(dir / "block.bin"));
  spit(dir / "empty.bin", "");
  EXPECT_EQ(sha256_file(dir / "empty.bin").value(), sha256(""));
}

TEST(Sha256, FileErrorsNameThePath) {
  TempDir dir;
  auto missing = sha256_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "opening " + (dir / "nope").string() + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorKind::io));
  auto folder = sha256_file(dir.path());  // opens, but cannot be read
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "reading " + dir.path().string() + ": Is a directory");
}

TEST(Crc32, KnownVectorsAndContinuation) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // The second argument is the checksum of the preceding bytes, so the two parts must give the
  // value of the whole "123456789".
  EXPECT_EQ(crc32("56789", crc32("1234")), 0xCBF43926u);
}

}  // namespace
}  // namespace quillfen::digest
