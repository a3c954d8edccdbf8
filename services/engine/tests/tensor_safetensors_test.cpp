// The safetensors reader and writer: round trips, hostile headers, unaligned data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/temp_dir.hpp"
#include "tensor/array.hpp"

namespace qf::tensor {
namespace {

using quillfen::ErrorKind;
using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::TempDir;

// A file from a header text (its length prefix added) and the data area.
std::string file_bytes(const std::string& header, const std::string& data) {
  // The length prefix is eight bytes, lowest byte first; shifting builds it the same way on any
  // host. A header of 300 bytes (0x012c) gives 0x2c, 0x01 and six zero bytes.
  std::string out(8, '\0');
  const uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[size_t(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + header + data;
}

// Saves one tensor per case, looks at the raw header bytes, then loads the file and compares
// dtype, shape and bytes. Comparing bytes is exact here because the narrow types were already
// rounded by astype before saving.
TEST(TensorSafetensors, RoundTripEveryDtypeWithMetadata) {
  TempDir dir;
  std::map<std::string, Tensor> tensors;
  tensors["a.f32"] = array({1.5f, -2.0f, 3.25f, 0.0f, 1e-30f, -7.0f}, {2, 3});
  tensors["b.bf16"] = astype(array({1.0f, -0.5f, 3e38f}, {3}), Dtype::bf16);
  // 65504 is the largest finite half float and -6e-8 lies near the smallest subnormal, so both
  // ends of the range are stored.
  tensors["c.f16"] = astype(array({65504.0f, -6e-8f}, {1, 2}), Dtype::f16);
  tensors["d.u32"] = array(std::vector<uint32_t>{0u, 0xffffffffu, 0x12345678u}, {3, 1});
  tensors["e.i32"] = array(std::vector<int32_t>{-1, 2147483647}, {2});
  tensors["f.scalar"] = scalar(4.0f);
  tensors["g.empty"] = zeros({0, 4});
  tensors["h.view"] = transpose(reshape(arange(0, 6, 1, Dtype::f32), {2, 3}));  // written contiguous
  const std::map<std::string, std::string> meta = {{"quant", "affine layers 8 embed 8 encoder 16"}, {"format", "mlx"}};
  ASSERT_TRUE(save_safetensors((dir / "w").string(), tensors, meta));
  const auto path = (dir / "w.safetensors").string();  // the extension was appended
  const std::string bytes = slurp(path);
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  // The prefix is itself 8 bytes, so a header length divisible by 8 starts the data area on an
  // 8-byte boundary of the file. The check below that all tensors share one storage depends on
  // such alignment.
  EXPECT_EQ(n % 8, 0u);  // header padded with spaces
  // The last header byte is the closing brace when the JSON already had a fitting length,
  // otherwise a padding space.
  EXPECT_EQ(bytes[8 + n - 1] == ' ' || bytes[8 + n - 1] == '}', true);

  auto loaded = load_safetensors(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->metadata, meta);
  // Equal counts together with the lookup of each saved name rule out both lost and extra tensors.
  ASSERT_EQ(loaded->tensors.size(), tensors.size());
  for (const auto& [name, t] : tensors) {
    const Tensor& got = loaded->tensors.at(name);
    EXPECT_EQ(got.dtype(), t.dtype()) << name;
    EXPECT_EQ(got.shape(), t.shape()) << name;
    // g.empty has no elements, so only its dtype and shape are compared.
    if (t.size()) {
      // Both sides are put in logical order first: h.view reads 0, 3, 1, 4, 2, 5, which need not
      // be the order in its storage.
      EXPECT_EQ(std::memcmp(contiguous(got).raw(), contiguous(t).raw(), t.nbytes()), 0) << name;
    }
  }
  // Every tensor is aligned, so all of them view the one mapping.
  for (const auto& [name, t] : loaded->tensors) EXPECT_EQ(t.storage(), loaded->tensors.at("a.f32").storage()) << name;

  // A path that already ends in .safetensors is kept; no metadata means no __metadata__.
  ASSERT_TRUE(save_safetensors((dir / "x.safetensors").string(), {{"t", scalar(1.0f)}}));
  EXPECT_EQ(slurp(dir / "x.safetensors").find("__metadata__"), std::string::npos);
  auto again = load_safetensors((dir / "x.safetensors").string());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->metadata.empty());
}

TEST(TensorSafetensors, UnpaddedHeaderAndMisalignedTensors) {
  TempDir dir;
  // Header of odd length; the f32 tensor starts at data offset 2 (file offset not a multiple
  // of 4), the f16 one at offset 1.
  std::string header =
      R"({"h":{"dtype":"F16","shape":[1],"data_offsets":[1,3]},"f":{"dtype":"F32","shape":[2],"data_offsets":[3,11]}})";
  while ((8 + header.size()) % 4 != 2) header += ' ';  // data starts 2 past a 4-byte boundary
  // The filler byte takes data offset 0, so h covers bytes 1 to 3 and f bytes 3 to 11, ends
  // excluded. With the data area starting 2 past a 4-byte boundary, h lands at 3 and f at 1 modulo
  // 4.
  std::string data(1, 'x');
  const uint16_t h = f32_to_f16(-3.5f);
  data.append(reinterpret_cast<const char*>(&h), 2);
  const float f[2] = {1.25f, -1e20f};
  data.append(reinterpret_cast<const char*>(f), 8);
  spit(dir / "u.safetensors", file_bytes(header, data));
  auto loaded = load_safetensors((dir / "u.safetensors").string());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->tensors.at("f").to_vector<float>(), (std::vector<float>{1.25f, -1e20f}));
  EXPECT_EQ(loaded->tensors.at("h").item<float>(), -3.5f);
  // A pointer straight into a page-aligned mapping of the file would give 1 here, so an aligned
  // one shows that the values were placed elsewhere.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(loaded->tensors.at("f").raw()) % 4, 0u);
  EXPECT_EQ(add(loaded->tensors.at("f"), 1.0f).to_vector<float>()[0], 2.25f);
}

TEST(TensorSafetensors, HostileHeadersAreRejected) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;  // part of the error text
  };
  // Sixteen data bytes hold every range in the table except the out-of-range row's [12,20], so the
  // other rows cannot fail merely for lack of data.
  const std::string data(16, '\0');
  auto with = [&](const std::string& header) { return file_bytes(header, data); };
  std::string huge(8, '\0');
  // Byte 7 is the highest of the length, making it 0x7f shifted left by 56. That is also past the
  // end of the file, so the expected message requires the limit to be checked before the file
  // size.
  huge[7] = 0x7f;
  std::string beyond(8, '\0');
  // Claims a header of 100 bytes in a file that holds only 2 after the prefix.
  beyond[0] = 100;
  // The overflow rows use products that wrap to zero in 64 bits: 2^32 times 2^32 is 2^64, and 2^62
  // elements of 4 bytes are 2^64 bytes. A zero dimension does not excuse the others, whether it
  // comes first or last.
  const Case cases[] = {
      {"short file", std::string(5, '\0'), "too short"},
      {"huge length", huge + "{}", "exceeds the limit"},
      {"length past the end", beyond + "{}", "exceeds the file size"},
      {"bad JSON", with("{\"a\":"), "bad JSON"},
      {"not an object", with("[1,2]"), "not a JSON object"},
      {"deep nesting", with("{\"a\":{\"b\":{\"c\":{}}}}"), "nested too deeply"},
      {"unknown dtype", with(R"({"a":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})"), "unknown dtype"},
      {"no dtype", with(R"({"a":{"shape":[1],"data_offsets":[0,4]}})"), "no dtype"},
      {"negative dim", with(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})"), "non-negative integer"},
      {"fractional dim", with(R"({"a":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}})"), "non-negative integer"},
      {"size overflow", with(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})"), "overflows"},
      {"huge dimensions beside a zero", with(R"({"a":{"dtype":"F32","shape":[0,4611686018427387904,4611686018427387904],"data_offsets":[0,0]}})"), "overflows"},
      {"a zero after huge dimensions", with(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,0],"data_offsets":[0,0]}})"), "overflows"},
      {"size overflow by type", with(R"({"a":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,4]}})"), "overflows"},
      {"wrong byte count", with(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})"), "bytes of data"},
      {"end before begin", with(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})"), "ends before"},
      {"out of range", with(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[12,20]}})"), "outside the data area"},
      {"one offset", with(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0]}})"), "two non-negative"},
      {"overlap", with(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})"), "overlap"},
      {"duplicate", with(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})"), "duplicate name"},
      {"metadata not strings", with(R"({"__metadata__":{"k":1}})"), "not a string"},
      {"metadata not object", with(R"({"__metadata__":"x"})"), "not an object"},
      {"entry not object", with(R"({"a":3})"), "not an object"},
  };
  for (const auto& c : cases) {
    const auto path = dir / "bad.safetensors";
    spit(path, c.bytes);
    auto r = load_safetensors(path.string());
    // Stops the whole test at the first header that is accepted, since the checks below read the
    // error of a failed result.
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(ErrorKind::parse)) << c.what;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.what << ": " << r.error().message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the message must open with the path.
    EXPECT_EQ(r.error().message().rfind("reading " + path.string() + ": ", 0), 0u) << r.error().message();
  }
  // At the bound, an empty tensor of huge dimensions is still read.
  spit(dir / "edge.safetensors",
       with(R"({"a":{"dtype":"F32","shape":[0,2147483648,2147483648],"data_offsets":[0,0]}})"));
  // The nonzero dimensions multiply to 2^62, which fits in a signed 64-bit count. Four bytes each
  // would make 2^64, so the byte size has to come from the real element count, zero.
  auto edge = load_safetensors((dir / "edge.safetensors").string());
  ASSERT_TRUE(edge) << edge.error().message();
  EXPECT_EQ(edge->tensors.at("a").size(), 0);
  EXPECT_EQ(edge->tensors.at("a").shape(), (Shape{0, 2147483648, 2147483648}));

  auto missing = load_safetensors((dir / "none.safetensors").string());
  ASSERT_FALSE(missing);
  // A file that cannot be opened is an io error, unlike the parse errors above for files with bad
  // contents.
  EXPECT_TRUE(missing.error().is(ErrorKind::io));
  EXPECT_FALSE(load_safetensors(dir.path().string()));  // a folder
}

TEST(TensorSafetensors, WriterErrors) {
  TempDir dir;
  auto r = save_safetensors((dir / "no-such-dir" / "w").string(), {{"t", scalar(1.0f)}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::io));
  // The message names the final path, with the extension already appended to the caller's "w".
  EXPECT_EQ(r.error().message().rfind("writing " + (dir / "no-such-dir" / "w.safetensors").string(), 0), 0u);
  // This name is the key the header reserves for metadata, so a tensor may not use it. The folder
  // exists for this and the next two calls, so the arguments themselves are what gets refused.
  EXPECT_TRUE(save_safetensors((dir / "a").string(), {{"__metadata__", scalar(1.0f)}}).error().is(ErrorKind::argument));
  EXPECT_TRUE(save_safetensors((dir / "b").string(), {{"", scalar(1.0f)}}).error().is(ErrorKind::argument));
  // The byte 0xff never occurs in valid UTF-8, so this metadata value cannot be written as JSON
  // text.
  EXPECT_TRUE(save_safetensors((dir / "c").string(), {{"t", scalar(1.0f)}}, {{"k", "\xff"}}).error().is(ErrorKind::argument));
}

}  // namespace
}  // namespace qf::tensor
