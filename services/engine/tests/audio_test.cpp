/*
 * Checks the conversion between WAV bytes, 16-bit PCM and float samples, the clean-up of clips,
 * and a page recording that grows by appends. Small builders assemble headers byte by byte, so a
 * test can declare sizes and formats that contradict the data. The header made by wav_of_pcm is
 * first compared with one built by hand, and the file tests then use it as the expected content of
 * whole files. Python's wave module gives a second opinion on files written to disk. Tests that
 * touch files work in a temporary folder of their own.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillfen/store/audio.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::audio {
namespace {

using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::TempDir;
using namespace std::literals;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// ---- building WAV inputs ----

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// Lowest byte first, whatever the byte order of the host: 16000 is 0x3E80 and gives 80 3E 00 00.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// The cast to unsigned keeps the two's complement bits, so -2000 becomes 0xF830 and is stored as
// 30 F8.
std::string pcm_of(const std::vector<std::int16_t>& values) {
  std::string s;
  for (auto v : values) s += le16(static_cast<std::uint16_t>(v));
  return s;
}

// Inverse of pcm_of. The bound i + 1 < size leaves out a trailing odd byte, and the unsigned char
// casts stop a byte of 0x80 or more from being sign-extended into the other half of the sample.
std::vector<std::int16_t> values_of(std::string_view pcm) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) |
                                            static_cast<unsigned char>(pcm[i + 1]) << 8));
  return out;
}

// A chunk: id, declared size (the body's length unless given), body, and a pad byte after an
// odd-length body.
std::string chunk(std::string_view id, std::string_view body,
                  std::optional<std::uint32_t> declared = std::nullopt) {
  // A declared size changes only the size field. The body and the pad byte still follow the real
  // length, which is how the tests make headers that promise more than the bytes that follow.
  std::string s(id);
  s += le32(declared.value_or(static_cast<std::uint32_t>(body.size())));
  s += body;
  if (body.size() % 2 == 1) s.push_back('\0');
  return s;
}

// Without an extension the body is 16 bytes. An extension is appended as given, so the caller must
// include its leading size field.
std::string fmt_body(std::uint16_t tag = 1, std::uint16_t channels = 1, std::uint32_t rate = 16000,
                     std::uint16_t bits = 16, std::string_view extension = "") {
  // Bytes for one sample of every channel: 2 for 16-bit mono, which makes the byte rate 32000 at
  // 16 kHz, and 4 for 16-bit stereo.
  const std::uint16_t frame = static_cast<std::uint16_t>(channels * bits / 8);
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * frame) + le16(frame) + le16(bits) +
         std::string(extension);
}

std::string fmt(std::uint16_t tag = 1, std::uint16_t channels = 1, std::uint32_t rate = 16000,
                std::uint16_t bits = 16) {
  return chunk("fmt ", fmt_body(tag, channels, rate, bits));
}

// "RIFF", a size (36 + the chunks by default, as a writer would put it), "WAVE", the chunks.
std::string riff(std::string_view chunks, std::optional<std::uint32_t> size = std::nullopt) {
  // The default counts the 4 bytes of "WAVE" plus the chunks. With a plain fmt chunk of 24 bytes
  // and a data header of 8 that comes to 36 plus the sample bytes.
  return "RIFF" + le32(size.value_or(static_cast<std::uint32_t>(4 + chunks.size()))) + "WAVE" +
         std::string(chunks);
}

// Both signs and both ends of the 16-bit range, so a swapped byte, a lost sign or a wrong scale
// shows up in the decoded values.
const std::vector<std::int16_t> four = {1000, -2000, 32767, -32768};

// Dividing a 16-bit value by 32768, a power of two, is exact in float, so the tests can compare
// with plain equality instead of a tolerance.
std::vector<float> floats_of(const std::vector<std::int16_t>& values) {
  std::vector<float> out;
  for (auto v : values) out.push_back(static_cast<float>(v) / 32768.0f);
  return out;
}

// ---- decoding ----

struct DecodeCase {
  const char* name;
  std::string bytes;
  // Whether this is set selects the branch in the loop: a set value means decoding must succeed,
  // and {} in the table means it must fail with the text in error.
  std::optional<std::vector<std::int16_t>> samples;  // decoded values, or
  std::string_view error;                            // the rejection text
};

TEST(DecodeWav, Table) {
  const std::string data4 = chunk("data", pcm_of(four));
  // The sv suffix is needed because the text holds zero bytes: a plain literal converted to a
  // string_view would end at the first of them.
  const std::string list = chunk("LIST", "INFOISFT\x04\0\0\0tool"sv);
  // cbSize 22, valid bits 16, channel mask 4, PCM sub-format GUID.
  const std::string pcm_guid("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
  // The 22 counts the bytes after the size field itself: 2 for the valid bits, 4 for the mask and
  // 16 for the GUID. The whole fmt body is then 40 bytes.
  const std::string extension = le16(22) + le16(16) + le32(4) + pcm_guid;
  // The same with the IEEE float sub-format (first byte 3), and one whose GUID is cut off.
  const std::string float_extension = le16(22) + le16(16) + le32(4) + "\x03" + pcm_guid.substr(1);
  // Still declares 22 bytes but only 14 follow (2 + 4 + 8), so the sub-format can't be read in
  // full.
  const std::string cut_extension = le16(22) + le16(16) + le32(4) + pcm_guid.substr(0, 8);
  // The rows also pin the order of the checks: 8-bit A-law is not_wav rather than wrong_format, so
  // the tag comes before rate and width, and an empty clip at 8 kHz is wrong_format rather than
  // empty. A data size past the end is cut to the bytes present, while another chunk running past
  // the end rejects the file. In the wrapping row, 0xFFFFFFF8 plus the 8 header bytes is exactly
  // 2^32, so a 32-bit offset would not advance at all.
  const std::vector<DecodeCase> cases = {
      {"written form", wav_of_pcm(pcm_of(four)), four, {}},
      {"riff size zero", riff(fmt() + data4, 0), four, {}},
      {"riff size huge", riff(fmt() + data4, 0xFFFFFFFFu), four, {}},
      {"data size past the end", riff(fmt() + chunk("data", pcm_of(four), 1000)), four, {}},
      {"data size near 2^32", riff(fmt() + chunk("data", pcm_of(four), 0xFFFFFFFFu)), four, {}},
      {"odd data size rounds down", riff(fmt() + chunk("data", pcm_of(four) + "x")), four, {}},
      {"list before fmt", riff(list + fmt() + data4), four, {}},
      {"odd chunk with pad before data", riff(fmt() + chunk("junk", "abc") + data4), four, {}},
      {"extensible tag", riff(chunk("fmt ", fmt_body(0xFFFE, 1, 16000, 16, extension)) + data4), four, {}},
      {"later fmt replaces earlier", riff(fmt(1, 1, 44100) + fmt() + data4), four, {}},
      {"chunks after data unread", riff(fmt() + data4 + chunk("fmt ", "bad")), four, {}},
      {"float tag", riff(fmt(3, 1, 16000, 32) + data4), {}, BadWav::not_wav},
      {"extensible float", riff(chunk("fmt ", fmt_body(0xFFFE, 1, 16000, 16, float_extension)) + data4), {}, BadWav::not_wav},
      {"extensible without its extension", riff(chunk("fmt ", fmt_body(0xFFFE)) + data4), {}, BadWav::not_wav},
      {"extensible with a cut GUID", riff(chunk("fmt ", fmt_body(0xFFFE, 1, 16000, 16, cut_extension)) + data4), {}, BadWav::not_wav},
      {"alaw tag", riff(fmt(6, 1, 16000, 8) + data4), {}, BadWav::not_wav},
      {"bad tag after a good fmt", riff(fmt() + fmt(3) + data4), {}, BadWav::not_wav},
      {"44.1 kHz", riff(fmt(1, 1, 44100) + data4), {}, BadWav::wrong_format},
      {"stereo", riff(fmt(1, 2) + data4), {}, BadWav::wrong_format},
      {"8-bit", riff(fmt(1, 1, 16000, 8) + data4), {}, BadWav::wrong_format},
      {"later fmt spoils earlier", riff(fmt() + fmt(1, 1, 16000, 24) + data4), {}, BadWav::wrong_format},
      {"format checked before emptiness", riff(fmt(1, 1, 8000) + chunk("data", "")), {}, BadWav::wrong_format},
      {"empty data", riff(fmt() + chunk("data", "")), {}, BadWav::empty},
      {"one data byte", riff(fmt() + chunk("data", "x")), {}, BadWav::empty},
      {"data cut to one byte", riff(fmt()) + "data" + le32(400) + "x", {}, BadWav::empty},
      {"data before fmt", riff(data4 + fmt()), {}, BadWav::not_wav},
      {"empty data before fmt", riff(chunk("data", "") + fmt()), {}, BadWav::not_wav},
      {"no data chunk", riff(fmt()), {}, BadWav::not_wav},
      {"no data chunk, only list", riff(fmt() + list), {}, BadWav::not_wav},
      {"empty input", "", {}, BadWav::not_wav},
      {"riff alone", "RIFF", {}, BadWav::not_wav},
      {"eleven bytes", std::string("RIFF\0\0\0\0WAV", 11), {}, BadWav::not_wav},
      {"twelve bytes", riff(""), {}, BadWav::not_wav},
      {"partial chunk header", riff("fmt \x10\0\0"sv), {}, BadWav::not_wav},
      {"not riff", "RIFX" + riff(fmt() + data4).substr(4), {}, BadWav::not_wav},
      {"not wave", riff(fmt() + data4).replace(8, 4, "AVI "), {}, BadWav::not_wav},
      {"fmt body cut short", riff("") + "fmt " + le32(16) + fmt_body().substr(0, 10), {}, BadWav::not_wav},
      {"fmt declared short", riff(chunk("fmt ", fmt_body().substr(0, 14)) + data4), {}, BadWav::not_wav},
      {"fmt declared short, body longer", riff("fmt " + le32(14) + fmt_body() + data4), {}, BadWav::not_wav},
      {"huge list before fmt", riff(chunk("LIST", "INFO", 0xFFFFFFFFu) + fmt() + data4), {}, BadWav::not_wav},
      {"huge even chunk", riff(chunk("junk", "abcd", 0xFFFFFFFEu) + fmt() + data4), {}, BadWav::not_wav},
      {"chunk size wrapping 32 bits", riff(fmt() + chunk("junk", "", 0xFFFFFFF8u) + data4), {}, BadWav::not_wav},
      {"huge fmt swallows the data", riff(chunk("fmt ", fmt_body(), 0xFFFFFFFFu) + data4), {}, BadWav::not_wav},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_wav(c.bytes);
    if (c.samples) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, floats_of(*c.samples));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::bad_wav);
      EXPECT_EQ(r.error().message(), c.error);
      // One entry means the rejection text stands alone, which lets callers compare the message
      // directly with the BadWav constants.
      EXPECT_EQ(r.error().chain().size(), 1u);
    }
  }
}

TEST(DecodeWav, OddChunkWithoutItsPadIsMisread) {
  // The pad byte after an odd chunk is part of the layout: leaving it out shifts the next header.
  const std::string bytes = riff(fmt() + "junk" + le32(3) + "abc" + chunk("data", pcm_of(four)));
  // The reader skips 4 bytes for the 3-byte body and so swallows the "d" of "data". The next id
  // reads as "ata\x08", and its size takes three zero bytes and the first sample byte 0xE8, giving
  // 0xE8000000, far past the end. No data chunk is found.
  auto r = decode_wav(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), BadWav::not_wav);
}

// ---- conversions ----

TEST(Pcm, ToFloat) {
  // The divisor is 32768 on both sides of zero, so the lowest value reaches exactly -1 while the
  // highest stops one step short of 1.
  EXPECT_EQ(pcm_to_float(pcm_of({-32768, 32767, 0, 1, -1})),
            (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f, 1.0f / 32768, -1.0f / 32768}));
  EXPECT_EQ(pcm_to_float(pcm_of({16384}) + "\x7f"), std::vector<float>{0.5f});  // odd byte ignored
  EXPECT_TRUE(pcm_to_float("").empty());
  EXPECT_TRUE(pcm_to_float("x").empty());
}

TEST(Pcm, FromFloat) {
  // Input is limited to the range -1 to 1, scaled by 32767 and cut towards zero: 0.5 gives 16383.5
  // and then 16383, and 0.99999 gives about 32766.67 and then 32766. -1 therefore becomes -32767,
  // not -32768. NaN has to be handled apart, since converting it to an integer is undefined.
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {1.0f, 32767},     {2.0f, 32767},         {-1.0f, -32767},   {-2.0f, -32767},
      {0.5f, 16383},     {-0.5f, -16383},       {nan, 0},          {-nan, 0},
      {inf, 32767},      {-inf, -32767},        {3e38f, 32767},    {-3e38f, -32767},
      {0.0f, 0},         {-0.0f, 0},            {1e-9f, 0},        {-1e-9f, 0},
      {0.99999f, 32766}, {-0.99999f, -32766},   {1.5f / 32767, 1}, {-1.5f / 32767, -1},
  };
  std::vector<float> in;
  std::vector<std::int16_t> want;
  for (auto [x, v] : cases) {
    in.push_back(x);
    want.push_back(v);
  }
  const std::string pcm = float_to_pcm(in);
  ASSERT_EQ(pcm.size(), 2 * in.size());
  const auto got = values_of(pcm);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << "input " << cases[i].first;
  EXPECT_TRUE(float_to_pcm({}).empty());
}

// Reading divides by 32768 and writing multiplies by 32767, so a value v comes back as v - v/32768
// cut towards zero. That moves a nonzero value at most one step nearer to zero: 1 becomes 0, and
// -32768 becomes -32767.
TEST(Pcm, RoundTripShrinksByAtMostOneStep) {
  std::vector<std::int16_t> values;
  // The counter is an int because the step after 32766 goes to 32773, which a 16-bit counter could
  // not hold.
  for (int v = -32768; v <= 32767; v += 7) values.push_back(static_cast<std::int16_t>(v));
  // Steps of 7 from -32768 end at 32766, so the top value has to be added by hand.
  values.push_back(32767);
  const auto back = values_of(float_to_pcm(pcm_to_float(pcm_of(values))));
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int diff = std::abs(values[i]) - std::abs(back[i]);
    EXPECT_TRUE(diff == 0 || diff == 1) << values[i] << " came back as " << back[i];
    // The sign must survive. Zeros are left out because 1 and -1 legitimately come back as 0.
    EXPECT_FALSE(values[i] != 0 && back[i] != 0 && (values[i] < 0) != (back[i] < 0));
  }
  EXPECT_EQ(values_of(float_to_pcm(pcm_to_float(pcm_of({16384})))), std::vector<std::int16_t>{16383});
}

TEST(WavOfPcm, CanonicalHeader) {
  // 39 is the 36 header bytes after the RIFF size field plus 3 data bytes. Both size fields count
  // the odd byte, and no pad byte is added after it.
  const std::string header = std::string("RIFF") + le32(39) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                             le32(16000) + le32(32000) + le16(2) + le16(16) + "data" + le32(3);
  EXPECT_EQ(wav_of_pcm("abc"), header + "abc");  // an odd count is kept as given
  const std::string empty = wav_of_pcm("");
  ASSERT_EQ(empty.size(), 44u);
  // Offsets 4 and 40 hold the RIFF size and the data size, the two header fields that depend on
  // the length.
  EXPECT_EQ(empty.substr(4, 4), le32(36));
  EXPECT_EQ(empty.substr(40, 4), le32(0));
}

// The suffix goes after the existing extension instead of replacing it, and the folder stays the
// same, so the temporary sits next to its target.
TEST(TmpPath, AppendsToTheLastComponent) {
  EXPECT_EQ(tmp_path("/data/lexicon/ab/0.wav"), std::filesystem::path("/data/lexicon/ab/0.wav.tmp"));
  EXPECT_EQ(tmp_path("x.wav"), std::filesystem::path("x.wav.tmp"));
  // Bytes that are not UTF-8 are kept as they are.
  EXPECT_EQ(tmp_path("/d/\xff\xfe.wav").native(), std::string("/d/\xff\xfe.wav.tmp"));
}

// ---- files ----

// What Python's wave module finds in a file: "rate channels width frames" and the frames in hex.
std::string outside_reader(const std::filesystem::path& path) {
  // Error output is merged into the normal output, so when Python rejects a file its message ends
  // up in the returned text and is shown by the failing comparison.
  const std::string command =
      "/usr/bin/python3 -c 'import sys, wave\n"
      "w = wave.open(sys.argv[1], \"rb\")\n"
      "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())\n"
      "print(w.readframes(w.getnframes()).hex())' '" +
      path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Failure is returned as text as well: it can't equal an expected listing, so the calling test
  // fails with the reason visible.
  if (!pipe) return "popen failed";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Lower case with two digits per byte, to match what bytes.hex() prints in Python.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reading as unsigned char keeps c >> 4 within 0 to 15. A negative char would index before the
  // start of the digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A slow sine with a peak of 0.8, so conversion to PCM never reaches the limits and no sample is
// clipped.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.8f;
  return out;
}

TEST(WriteWav, ReadBackAndByAnOutsideReader) {
  TempDir dir;
  const auto path = dir / "0.wav";
  const auto samples = ramp(1234);
  ASSERT_TRUE(write_wav(path, samples));
  EXPECT_FALSE(std::filesystem::exists(tmp_path(path)));
  const std::string pcm = float_to_pcm(samples);
  EXPECT_EQ(slurp(path), wav_of_pcm(pcm));
  // Compared with the converted samples, not the originals, because storing them in 16 bits has
  // already rounded them.
  EXPECT_EQ(read_wav(path).value(), pcm_to_float(pcm));
  EXPECT_EQ(outside_reader(path), "16000 1 2 1234\n" + hex(pcm) + "\n");
}

TEST(WriteWav, ReplacesAndWritesEmpty) {
  TempDir dir;
  const auto path = dir / "1.wav";
  spit(path, "old contents");
  ASSERT_TRUE(write_wav(path, {}));
  EXPECT_EQ(slurp(path), wav_of_pcm(""));
  // A header with no samples is a WAV the reader rejects as empty.
  EXPECT_EQ(read_wav(path).error().message(), BadWav::empty);
}

TEST(WriteWav, TemporaryThatCannotBeWrittenKeepsTheTarget) {
  TempDir dir;
  const auto path = dir / "2.wav";
  spit(path, "old");
  // A folder in the temporary's place can't be opened for writing, even by the superuser, whom
  // file permissions would not stop. The write thus fails before the target has been touched.
  std::filesystem::create_directory(tmp_path(path));
  auto r = write_wav(path, ramp(10));
  ASSERT_FALSE(r);
  // The message must name the temporary, the path that actually failed, and not the target the
  // caller passed.
  EXPECT_TRUE(r.error().message().starts_with("writing " + tmp_path(path).string() + ": "))
      << r.error().message();
  EXPECT_EQ(slurp(path), "old");
}

TEST(ReadWav, Errors) {
  TempDir dir;
  auto missing = read_wav(dir / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading " + (dir / "none.wav").string() + ": No such file or directory");
  // Callers can tell a file that could not be read from one that was read and isn't usable audio.
  EXPECT_FALSE(missing.error().is(ErrorKind::bad_wav));

  spit(dir / "text.wav", "hello, this is not audio");
  auto bad = read_wav(dir / "text.wav");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::bad_wav);
  EXPECT_EQ(bad.error().message(), BadWav::not_wav);  // no context around it

  spit(dir / "stereo.wav", riff(fmt(1, 2) + chunk("data", pcm_of(four))));
  EXPECT_EQ(read_wav(dir / "stereo.wav").error().message(), BadWav::wrong_format);
}

// ---- clean-ups ----

TEST(Trim, Table) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<std::pair<std::size_t, float>> set;  // every other sample is 0
    std::size_t from, to;                            // the expected slice
  };
  const float threshold = 1.0f * 0.01f * 5.0f;  // 5 % of a peak of 1, in float as trim computes it
  // The slice runs from 800 samples before the first loud sample to 800 after the last, limited to
  // the clip: one at 1000 gives 200 to 1800, and one at 10 gives 0 to 810. Loud means strictly
  // above 5 % of the peak. In the last row the peak is taken as 1e-6, so the threshold is 5e-8 and
  // only 6e-8 passes. With the real peak the threshold would be 3e-9 and all three samples would
  // count.
  const std::vector<Case> cases = {
      {"empty", 0, {}, 0, 0},
      {"one loud sample", 5000, {{1000, 0.5f}}, 200, 1800},
      {"all zeros come back whole", 5000, {}, 0, 5000},
      {"loud near the start", 5000, {{10, 0.5f}}, 0, 810},
      {"loud near the end", 5000, {{4900, -0.5f}}, 4100, 5000},
      {"loud at the last index", 5000, {{4999, 0.5f}}, 4199, 5000},
      {"two loud samples", 5000, {{1000, 0.5f}, {3000, -0.2f}}, 200, 3800},
      {"quiet below 5 % is cut", 5000, {{100, 0.04f}, {2000, 1.0f}}, 1200, 2800},
      {"above 5 % is kept", 5000, {{100, 0.06f}, {2000, 1.0f}}, 0, 2800},
      {"exactly the threshold is quiet", 5000, {{100, threshold}, {2000, 1.0f}}, 1200, 2800},
      {"just above the threshold is loud", 5000, {{100, std::nextafter(threshold, 1.0f)}, {2000, 1.0f}}, 0, 2800},
      {"NaN does not count", 5000, {{0, nan}, {2000, 0.5f}, {4999, nan}}, 1200, 2800},
      {"peak floor of 1e-6", 5000, {{300, 4e-8f}, {2000, 6e-8f}, {4000, 4e-8f}}, 1200, 2800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> in(c.n, 0.0f);
    for (auto [i, v] : c.set) in[i] = v;
    const auto out = trim(in);
    ASSERT_EQ(out.size(), c.to - c.from);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const float want = in[c.from + i];
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(out[i]));
      else
        EXPECT_EQ(out[i], want) << "at " << i;
    }
  }
}

TEST(Audible, Table) {
  const auto pad = quiet_pad();
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<std::pair<std::size_t, std::size_t>> silent;  // runs of zeros; else 0.25
    std::vector<std::pair<std::size_t, std::size_t>> filled;  // runs expected to be padded
    std::vector<std::pair<std::size_t, float>> set;           // single samples set afterwards
  };
  // Equal to 1.5 steps of 16-bit audio (1.5 / 32768), so samples of -1, 0 and 1 count as silent
  // and 2 does not. The value is exact in float, which makes the row at the bound and the row just
  // above it meaningful.
  const float edge = 3.0f / 65536.0f;
  // A silent run is filled from 160 samples up, which is 10 ms at 16 kHz. A NaN at 260 splits 100
  // to 421 into two runs of 160, both filled, while one at 250 splits 100 to 400 into runs of 150
  // and 149, both left alone.
  const std::vector<Case> cases = {
      {"empty", 0, {}, {}, {}},
      {"run of 159", 1000, {{100, 259}}, {}, {}},
      {"run of 160 at 8000", 9000, {{8000, 8160}}, {{8000, 8160}}, {}},
      {"run from the start", 1000, {{0, 160}}, {{0, 160}}, {}},
      {"run reaching the end", 1100, {{900, 1100}}, {{900, 1100}}, {}},
      {"pad follows the clip position", 17000, {{100, 300}, {500, 600}, {16100, 16400}},
       {{100, 300}, {16100, 16400}}, {}},
      {"all silent", 20000, {{0, 20000}}, {{0, 20000}}, {}},
      {"the silence bound counts as silent", 1000, {{100, 300}}, {{100, 300}},
       {{150, edge}, {151, -edge}}},
      {"just above the bound breaks the run", 1000, {{100, 300}}, {},
       {{200, std::nextafter(edge, 1.0f)}}},
      {"NaN ends a run", 1000, {{100, 421}}, {{100, 260}, {261, 421}}, {{260, nan}}},
      {"NaN splits a run into short ones", 1000, {{100, 400}}, {}, {{250, nan}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> in(c.n, 0.25f);
    for (auto [a, b] : c.silent)
      for (std::size_t k = a; k < b; ++k) in[k] = 0.0f;
    // Must come after the zeroing, since these samples lie inside the silent runs and would
    // otherwise be wiped.
    for (auto [k, v] : c.set) in[k] = v;
    // Starts from the finished input, so everything outside the filled runs must come back
    // unchanged. Inside them the pad is indexed by position in the clip, not in the run: a run
    // starting at 16100 begins with pad[100].
    std::vector<float> want = in;
    for (auto [a, b] : c.filled)
      for (std::size_t k = a; k < b; ++k) want[k] = pad[k % pad.size()];

    // Moving a vector hands over its allocation, so the address noted here still identifies the
    // buffer after the call. The input itself stays in a separate copy.
    std::vector<float> moved = in;
    const float* buffer = moved.data();
    const auto out = audible(std::move(moved));
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      // NaN never equals itself, so an ordinary comparison would fail even where the NaN was kept
      // correctly.
      if (std::isnan(want[k]))
        EXPECT_TRUE(std::isnan(out[k])) << "at " << k;
      else
        ASSERT_EQ(out[k], want[k]) << "at " << k;
    }
    // Nothing to fill: the very same buffer comes back.
    if (c.filled.empty() && c.n > 0) {
      EXPECT_EQ(out.data(), buffer);
    }
  }
}

TEST(QuietPad, LevelAndSameOnEveryCall) {
  const auto pad = quiet_pad();
  ASSERT_EQ(pad.size(), 8000u);
  // The sums are kept in double because the mean is checked to 1e-8, which the rounding of a float
  // sum could hide.
  double sum = 0, power = 0, peak = 0, lag = 0;
  for (std::size_t i = 0; i < pad.size(); ++i) {
    const double x = pad[i];
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    power += x * x;
    peak = std::max(peak, std::fabs(x));
    if (i > 0) lag += x * pad[i - 1];
  }
  const double mean = sum / 8000;
  const double rms = std::sqrt(power / 8000);
  // The level is about twice the silence bound of 3 / 65536 (roughly 4.6e-5), and the peak limits
  // below amount to 3.5 to 4 times this level.
  EXPECT_NEAR(rms, 1.0e-4, 1.0e-7);
  EXPECT_LT(std::fabs(mean), 1.0e-8);
  EXPECT_LT(peak, 4.0e-4);
  EXPECT_GT(peak, 3.5e-4);
  // White: neighbouring samples are uncorrelated.
  EXPECT_LT(std::fabs(lag / power), 0.05);
  // Holds no long run of digital silence itself, so a padded clip is not padded again.
  EXPECT_EQ(audible(pad), pad);
  // The Audible test and the filling both depend on this: the expected values are read from a
  // separate call.
  EXPECT_EQ(quiet_pad(), pad);
}

// ---- the page recording ----

std::uint32_t field(const std::string& file, std::size_t at) {
  // Each byte is widened to 32 unsigned bits before the shift, so a top byte of 0x80 or more can't
  // land in the sign bit of an int. Nothing checks the bounds, so callers assert the file size
  // first.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 3])) << 24;
}

// Sample i holds first + i, so the content of a slice tells where in the recording it came from,
// and a shift by even one sample is noticed.
std::string counting_pcm(std::size_t samples, int first = 0) {
  std::vector<std::int16_t> v;
  for (std::size_t i = 0; i < samples; ++i) v.push_back(static_cast<std::int16_t>(first + static_cast<int>(i)));
  return pcm_of(v);
}

TEST(PageAudio, MakingOneTouchesNothing) {
  TempDir dir;
  PageAudio rec{dir / "audio.wav"};
  EXPECT_EQ(rec.path, dir / "audio.wav");
  EXPECT_FALSE(std::filesystem::exists(rec.path));
  // Reading a recording that does not exist yet gives nothing and must not create it either.
  EXPECT_TRUE(rec.read_pcm(0, 10).empty());
  EXPECT_FALSE(std::filesystem::exists(rec.path));
}

TEST(PageAudio, AppendsGrowTheFileAndItsHeader) {
  TempDir dir;
  PageAudio rec{dir / "audio.wav"};
  const std::string a = counting_pcm(1600);
  const std::string b = counting_pcm(1600, 5000);
  ASSERT_TRUE(rec.append(a));
  std::string file = slurp(rec.path);
  // 44 header bytes plus 1600 samples of 2 bytes. The RIFF size leaves out the first 8 bytes,
  // giving 3236, and the data size is 3200.
  ASSERT_EQ(file.size(), 3244u);
  EXPECT_EQ(field(file, 4), 3236u);
  EXPECT_EQ(field(file, 40), 3200u);
  EXPECT_EQ(file, wav_of_pcm(a));

  ASSERT_TRUE(rec.append(b));
  file = slurp(rec.path);
  ASSERT_EQ(file.size(), 6444u);
  EXPECT_EQ(field(file, 4), 6436u);
  EXPECT_EQ(field(file, 40), 6400u);
  EXPECT_EQ(file, wav_of_pcm(a + b));
  EXPECT_EQ(outside_reader(rec.path), "16000 1 2 3200\n" + hex(a + b) + "\n");

  ASSERT_TRUE(rec.append(""));
  EXPECT_EQ(slurp(rec.path), wav_of_pcm(a + b));
}

TEST(PageAudio, AFileTooShortForAHeaderStartsAfresh) {
  // Left by a first write that failed: nothing, a few bytes, all but the last header byte.
  for (const std::string& left : {std::string(), std::string("RIFF"), wav_of_pcm("").substr(0, 43)}) {
    SCOPED_TRACE(left.size());
    TempDir dir;
    PageAudio rec{dir / "audio.wav"};
    spit(rec.path, left);
    const std::string pcm = counting_pcm(100);
    ASSERT_TRUE(rec.append(pcm));
    EXPECT_EQ(slurp(rec.path), wav_of_pcm(pcm));
    EXPECT_EQ(rec.read_pcm(0, 1), pcm);
  }
}

TEST(PageAudio, ATornHalfSampleIsDroppedBeforeTheNextAppend) {
  // A crash left the first byte of a sample at the end: the next samples keep their places.
  for (const std::string& torn : {wav_of_pcm(counting_pcm(100)) + "\x7f", wav_of_pcm("") + "\x7f"}) {
    SCOPED_TRACE(torn.size());
    TempDir dir;
    PageAudio rec{dir / "audio.wav"};
    spit(rec.path, torn);
    // The file as it was before the torn byte. In the second case this is the bare 44-byte header,
    // so the sample part taken from it below is empty.
    const std::string whole = torn.substr(0, torn.size() - 1);
    const std::string more = counting_pcm(10, 900);
    ASSERT_TRUE(rec.append(more));
    EXPECT_EQ(slurp(rec.path), wav_of_pcm(whole.substr(44) + more));
    spit(rec.path, torn);
    ASSERT_TRUE(rec.append(""));  // nothing to add still drops the torn byte
    EXPECT_EQ(slurp(rec.path), whole);
  }
}

TEST(PageAudio, AnUnopenableRecordingIsNeverReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
  TempDir dir;
  PageAudio rec{dir / "audio.wav"};
  ASSERT_TRUE(rec.append(counting_pcm(100)));
  // Taken while the file is still readable, as mode 0 would block this read too.
  const std::string before = slurp(rec.path);
  ::chmod(rec.path.c_str(), 0);
  auto r = rec.append(counting_pcm(10));
  ::chmod(rec.path.c_str(), 0644);
  // The permissions are already back by now: a failing ASSERT leaves the test at once, and the
  // comparison below has to open the file.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::io));
  EXPECT_EQ(slurp(rec.path), before);
}

TEST(PageAudio, AppendIntoAFolderFails) {
  TempDir dir;
  std::filesystem::create_directory(dir / "audio.wav");
  auto r = PageAudio{dir / "audio.wav"}.append(counting_pcm(10));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::io));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "audio.wav"));
}

TEST(PageAudio, AShortWriteIsCutBackAndReported) {
  TempDir dir;
  PageAudio rec{dir / "audio.wav"};
  const std::string first = counting_pcm(1600);
  ASSERT_TRUE(rec.append(first));

  // In a child process, a file-size limit lets only part of the next append land.
  const pid_t pid = ::fork();
  // The limit applies to a whole process, and an unprivileged one can't raise its hard limit
  // again, so it must not be set in the test process itself.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The file already has 3244 bytes, so only 756 of the next 3200 fit. With SIGXFSZ ignored the
    // write reports an error instead of the signal killing the child.
    struct rlimit lim {4000, 4000};
    // Exit code 3 means the limit could not be set. _exit is used because it runs no destructors
    // or exit handlers, which belong to the parent, including that of the temporary folder still
    // in use.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    auto r = rec.append(counting_pcm(1600, 7000));
    ::_exit(r ? 1 : (r.error().is(ErrorKind::io) ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Also catches a child ended by a signal, for which the exit code below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the append claimed success, 2: wrong error kind";

  // The recording is as it was, and the next append lands where it belongs.
  EXPECT_EQ(slurp(rec.path), wav_of_pcm(first));
  const std::string more = counting_pcm(10, -300);
  ASSERT_TRUE(rec.append(more));
  EXPECT_EQ(slurp(rec.path), wav_of_pcm(first + more));
}

TEST(PageAudio, ReadPcmRanges) {
  TempDir dir;
  PageAudio rec{dir / "audio.wav"};
  ASSERT_TRUE(rec.append(counting_pcm(1600)));  // 0.1 s; sample i holds the value i
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  const double dinf = std::numeric_limits<double>::infinity();
  struct Case {
    double from, to;
    std::size_t first, last;  // the expected sample range [first, last)
  };
  // Seconds become sample indices at 16 kHz, cut down to a whole sample and limited to the
  // recording: 0.01 to 0.02 is 160 to 320, and 0.09995 is 1599.2 and so 1599. A NaN start counts
  // as 0 and a NaN end gives nothing. The huge values must be limited before they become integers:
  // 1e15 s is 1.6e19 samples, more than a signed 64-bit integer holds.
  const std::vector<Case> cases = {
      {1.0, 0.5, 0, 0},        {0.05, 0.01, 0, 0},      {0.001, 0.001, 0, 0},
      {-1.0, 0.001, 0, 16},    {0.0, 0.1, 0, 1600},     {0.01, 0.02, 160, 320},
      {0.05, 1.0, 800, 1600},  {0.2, 0.3, 0, 0},        {0.1, 0.2, 0, 0},
      {dnan, 0.001, 0, 16},    {0.0, dnan, 0, 0},       {dnan, dnan, 0, 0},
      {0.0, dinf, 0, 1600},    {-dinf, 0.001, 0, 16},   {0.0, 1e300, 0, 1600},
      {1e300, 2e300, 0, 0},    {dinf, dinf, 0, 0},      {-2.0, -1.0, 0, 0},
      {0.0, 1e15, 0, 1600},    {0.09995, 1e19, 1599, 1600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " .. " << c.to);
    // As sample i holds the value i, the expected bytes can be built from the range alone. An
    // empty range gives an empty string whatever its start.
    const std::string want = counting_pcm(c.last - c.first, static_cast<int>(c.first));
    EXPECT_EQ(rec.read_pcm(c.from, c.to), want);
    EXPECT_EQ(rec.read(c.from, c.to), pcm_to_float(want));
  }
}

TEST(PageAudio, ReadersIgnoreTheHeaderAndHalfSamples) {
  TempDir dir;
  PageAudio rec{dir / "audio.wav"};
  // The header is filler, so the length can only come from the file size: 20 samples start at byte
  // 44 and the odd last byte is left out. Starting at 0.001 s skips 16 of them and leaves 4.
  spit(rec.path, std::string(44, 'z') + counting_pcm(20) + "\x05");
  EXPECT_EQ(rec.read_pcm(0, 1), counting_pcm(20));
  EXPECT_EQ(rec.read_pcm(0.001, 1), counting_pcm(4, 16));
  spit(rec.path, std::string(30, 'z'));
  EXPECT_TRUE(rec.read_pcm(0, 1).empty());
  std::filesystem::create_directory(dir / "folder.wav");
  EXPECT_TRUE(PageAudio{dir / "folder.wav"}.read_pcm(0, 1).empty());
}

// The unchecked reads give an empty result for a missing file, a cut header or a folder. The
// checked ones report those as errors and keep the empty result for a range that holds no samples.
TEST(PageAudio, CheckedReadsTellAMissingRecordingFromSilence) {
  TempDir dir;
  PageAudio rec{dir / "audio.wav"};
  auto missing = rec.read_checked(0, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::io));
  EXPECT_NE(missing.error().message().find("reading " + rec.path.string()), std::string::npos);
  spit(rec.path, std::string(30, 'z'));
  EXPECT_FALSE(rec.read_checked(0, 1));  // no header
  EXPECT_FALSE(PageAudio{dir.path()}.read_pcm_checked(0, 1));  // a folder
  spit(rec.path, std::string(44, 'z') + counting_pcm(20));
  EXPECT_EQ(rec.read_pcm_checked(0, 1).value(), counting_pcm(20));
  EXPECT_EQ(rec.read_pcm_checked(5, 6).value(), "");  // past the end: empty, not an error
  // A reversed range is a successful read of nothing, the same as one past the end.
  EXPECT_EQ(rec.read_checked(1, 0).value(), std::vector<float>{});
}

}  // namespace
}  // namespace quillfen::audio
