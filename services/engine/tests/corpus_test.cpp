// The parsers over hostile input: the damaged files and frames of fixtures/corpus (made by
// tools/make_corpus.py), inputs of megabytes made here, and seeded mutations of well-formed
// inputs. Every outcome is the parser's own refusal or a sound answer, never a crash; the
// sanitizer build runs the same.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "quillfen/base/json.hpp"
#include "quillfen/base/unicode.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/web/http.hpp"
#include "quillfen/web/multipart.hpp"
#include "support/api_rig.hpp"
#include "tensor/array.hpp"

namespace quillfen::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path corpus = fs::path(QF_TEST_FIXTURES) / "corpus";

// The files of one corpus folder by name, checked against the table of what each must give:
// a file the table does not know, or a row without its file, fails the test.
template <class Row>
std::map<std::string, std::string> files_of(const std::string& folder, const std::map<std::string, Row>& table) {
  std::map<std::string, std::string> out;
  std::set<std::string> found, expected;
  // Throws if the folder does not exist, so a missing corpus fails the test rather than passing
  // with no files.
  for (const auto& f : fs::directory_iterator(corpus / folder)) {
    found.insert(f.path().filename().string());
    out[f.path().filename().string()] = slurp(f.path());
  }
  for (const auto& [name, row] : table) expected.insert(name);
  // Does not stop the caller, since the function returns a value. A row without a file then reads
  // as an empty string through files[name] and is still run.
  EXPECT_EQ(found, expected) << "the " << folder << " corpus and its table differ";
  return out;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty, as an empty one matches at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// ---- files ----

TEST(Corpus, DamagedModelFilesAreRefused) {
  // Maps each file to a part of the message it must give. The phrase matters as much as the
  // refusal: it shows that the intended check caught the damage and not an earlier one.
  const std::map<std::string, std::string> table = {
      {"zero_beside_huge.safetensors", "size overflows"},
      {"zero_after_huge.safetensors", "size overflows"},
      {"offset_past_the_data.safetensors", "outside the data area"},
      {"offset_past_64_bits.safetensors", "two non-negative integers"},
      {"offsets_reversed.safetensors", "ends before it begins"},
      {"header_length_huge.safetensors", "exceeds the limit"},
      {"header_cut_short.safetensors", "exceeds the file size"},
      {"header_bad_utf8.safetensors", "bad JSON"},
      {"header_too_deep.safetensors", "nested too deeply"},
      {"seventeen_dimensions.safetensors", "too many dimensions"},
      {"seven_bytes.safetensors", "too short"},
  };
  // Called only for its comparison of folder and table; the loader takes a path and reads the file
  // itself.
  files_of("safetensors", table);
  for (const auto& [name, message] : table) {
    auto loaded = qf::tensor::load_safetensors((corpus / "safetensors" / name).string());
    ASSERT_FALSE(loaded) << name;
    EXPECT_TRUE(loaded.error().is(ErrorKind::parse)) << name;
    EXPECT_NE(loaded.error().message().find(message), std::string::npos) << name << ": " << loaded.error().message();
  }
}

TEST(Corpus, DamagedRecordingsDecodeOrAreRefused) {
  // Zero samples marks a row that must be refused. This is unambiguous because a recording without
  // a whole sample is itself refused, as one_data_byte.wav shows.
  struct Row {
    std::size_t samples = 0;  // when it decodes
    std::string_view error;   // else
  };
  using W = audio::BadWav;
  const std::map<std::string, Row> table = {
      {"cut_in_the_header.wav", {0, W::not_wav}},
      {"cut_in_fmt.wav", {0, W::not_wav}},
      {"data_cut_short.wav", {50, {}}},  // what arrived, to the last whole sample
      {"one_data_byte.wav", {0, W::empty}},
      {"extensible_float.wav", {0, W::not_wav}},
      {"extensible_pcm.wav", {4, {}}},
      {"extensible_without_extension.wav", {0, W::not_wav}},
      {"float_tag.wav", {0, W::not_wav}},
      {"stereo_44k.wav", {0, W::wrong_format}},
      {"chunk_size_wraps.wav", {0, W::not_wav}},
      {"fmt_swallows_data.wav", {0, W::not_wav}},
      {"no_data.wav", {0, W::not_wav}},
      {"data_before_fmt.wav", {0, W::not_wav}},
  };
  // Not const, because operator[] on a map is not available on a const one.
  auto files = files_of("wav", table);
  for (const auto& [name, row] : table) {
    auto decoded = audio::decode_wav(files[name]);
    if (row.samples) {
      ASSERT_TRUE(decoded) << name << ": " << decoded.error().message();
      EXPECT_EQ(decoded->size(), row.samples) << name;
    } else {
      ASSERT_FALSE(decoded) << name;
      // Compares the whole message, as the table uses the parser's own constants.
      EXPECT_EQ(decoded.error().message(), row.error) << name;
    }
  }
}

TEST(Corpus, DamagedFormBodiesAreRefused) {
  const std::map<std::string, std::optional<std::size_t>> table = {  // parts, or none: refused
      {"no_closing_delimiter.txt", std::nullopt},
      {"no_opening_delimiter.txt", 0},  // all preamble: no parts
      {"header_without_colon.txt", std::nullopt},
      {"folded_header.txt", std::nullopt},
      {"unterminated_quote.txt", std::nullopt},
      {"too_many_parts.txt", std::nullopt},
      {"header_block_too_big.txt", std::nullopt},
      {"delimiter_inside_data.txt", 1},
      {"nameless_part.txt", 1},
  };
  auto files = files_of("multipart", table);
  for (const auto& [name, parts] : table) {
    // The fixtures have to be written with the boundary XX, which is fixed here and not read from
    // any header.
    auto parsed = multipart::parse(files[name], "XX");
    // Tests whether the row has a number, not whether it is above zero: a row of 0 comes here and
    // must parse into no parts.
    if (parts) {
      ASSERT_TRUE(parsed) << name << ": " << parsed.error().message();
      EXPECT_EQ(parsed->size(), *parts) << name;
    } else {
      ASSERT_FALSE(parsed) << name;
      EXPECT_TRUE(parsed.error().is(ErrorKind::parse)) << name;
    }
  }
}

// ---- over the wire, to the API and a narration in process ----

class Wire : public ::testing::Test {
 protected:
  // One server and one page serve the whole suite, so what a test changes is still there for the
  // next. The page comes from the server and is therefore made after it and deleted before it.
  static void SetUpTestSuite() {
    rig = new InProcess({.narrations = true});
    page = new std::string(rig->page());
  }
  static void TearDownTestSuite() {
    delete page;
    delete rig;
  }
  // The port is known only at run time, so the fixtures carry a placeholder that is filled with
  // this.
  static std::string host() { return "127.0.0.1:" + std::to_string(rig->port()); }
  // Runs after every test and makes a fresh request, so input that broke the server fails the test
  // that sent it and not a later one.
  void TearDown() override { EXPECT_EQ(rig->call("GET", "/api/status").status, 200) << "the server goes on"; }

  static inline InProcess* rig = nullptr;
  static inline std::string* page = nullptr;
};

TEST_F(Wire, DamagedRequestsGetTheFramesAnswers) {
  // The status shows how far a request got. Broken framing gives 400, while JSON or a form that
  // arrives in a sound request but cannot be read gives 422; a form without a boundary is still a
  // 400.
  const std::map<std::string, int> table = {
      {"chunk_size_past_64_bits.http", 400},
      {"chunk_size_not_hex.http", 400},
      {"chunk_longer_than_its_size.http", 400},
      {"two_lengths.http", 400},
      {"negative_length.http", 400},
      {"length_past_64_bits.http", 400},
      {"length_over_the_limit.http", 413},
      {"header_without_colon.http", 400},
      {"nul_in_a_header.http", 400},
      {"garbage_request_line.http", 400},
      {"absolute_target.http", 400},
      {"version_nine.http", 400},
      {"no_host.http", 403},
      {"path_not_utf8.http", 400},
      {"path_climbing_out.http", 404},
      {"json_too_deep.http", 422},
      {"json_bad_utf8.http", 422},
      {"multipart_without_boundary.http", 400},
      {"multipart_unterminated.http", 422},
      {"expect_something_else.http", 417},
      {"options_from_another_site.http", 403},
      {"stream_page_twice.http", 400},
      {"stream_without_key.http", 400},
  };
  auto files = files_of("http", table);
  for (const auto& [name, status] : table) {
    // Each row has its own connection, since a damaged request can leave the old one closed or out
    // of step.
    Connection c(rig->port());
    c.send(replaced(replaced(files[name], "{host}", host()), "{page}", *page));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->status, status) << name;
  }
}

// A client's side of a narration over a raw connection, so that any bytes can be sent.
class RawSocket {
 public:
  struct Frame {
    int opcode = -1;  // -1: the connection ended
    std::string payload;
  };

  // Performs the upgrade in the constructor. Only the status is kept and the server's accept value
  // is not checked, so callers must see 101 from status() before they read frames.
  explicit RawSocket(std::uint16_t port, const std::string& target) : c_(port) {
    c_.send(request_text("GET", target, "127.0.0.1:" + std::to_string(port),
                         {{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}));
    auto reply = c_.read_reply();
    // Zero stands for no reply at all, which no HTTP status can be mistaken for.
    status_ = reply ? reply->status : 0;
  }
  int status() const { return status_; }
  void send(std::string_view bytes) { c_.send(bytes); }

  // The next frame from the server (unmasked, as servers send them).
  Frame read() {
    // Fewer than two bytes means that the connection ended, and the default Frame with opcode -1
    // says so.
    std::string head = c_.read_bytes(2);
    if (head.size() < 2) return {};
    // The low seven bits are the length itself up to 125. The value 126 announces two more length
    // bytes and 127 announces eight.
    std::uint64_t n = static_cast<unsigned char>(head[1]) & 0x7f;
    const std::size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (extra) {
      std::string ext = c_.read_bytes(extra);
      if (ext.size() < extra) return {};
      n = 0;
      // The length is big-endian: the bytes 0x01 0x00 give 256. Without the unsigned cast, a byte
      // of 0x80 or more could be extended with its sign and spoil the sum.
      for (char b : ext) n = n << 8 | static_cast<unsigned char>(b);
    }
    // The low four bits of the first byte are the opcode, so 0x81, a final text frame, gives 1.
    Frame f{static_cast<unsigned char>(head[0]) & 0x0f, c_.read_bytes(static_cast<std::size_t>(n))};
    if (f.payload.size() < n) return {};
    return f;
  }
  // The close code of the server's close frame, skipping what comes before it; 0 when the
  // connection ends without one.
  int close_code() {
    // The code is the first two payload bytes, big-endian: 0x03 0xEA gives 1002. A close frame too
    // short to hold a code also gives 0.
    for (Frame f = read(); f.opcode != -1; f = read())
      if (f.opcode == 8)
        return f.payload.size() >= 2 ? static_cast<unsigned char>(f.payload[0]) << 8 | static_cast<unsigned char>(f.payload[1])
                                     : 0;
    return 0;
  }

 private:
  Connection c_;
  int status_ = 0;
};

// A masked client frame.
std::string client_frame(int opcode, std::string_view payload) {
  // The top bit marks the final fragment, so the frame is always a complete message; opcode 1
  // gives 0x81.
  std::string out(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  // Uses the shortest of the three length forms. The 15-byte stop command has its length in the
  // second byte, 0x8f with the mask bit, while a million bytes need the eight-byte form.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  // A fixed mask keeps the bytes the same in each run; the server undoes whatever mask the frame
  // carries.
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

TEST_F(Wire, DamagedFramesEndTheNarrationAndBadCommandsAreAnswered) {
  const std::string unknown = R"({"message":"unknown message","type":"error"})";
  // The codes are those of the WebSocket protocol: 1002 for a protocol error, 1007 for text that
  // is not UTF-8 and 1009 for a message that is too big.
  const std::map<std::string, int> table = {  // the close code, or 0: answered "unknown message"
      {"unmasked_text.bin", 1002},
      {"reserved_bit.bin", 1002},
      {"unknown_opcode.bin", 1002},
      {"ping_too_long.bin", 1002},
      {"fragmented_ping.bin", 1002},
      {"continuation_first.bin", 1002},
      {"text_not_utf8.bin", 1007},
      {"text_split_utf8.bin", 1007},
      {"length_past_63_bits.bin", 1009},
      {"length_over_the_limit.bin", 1009},
      {"close_with_a_bad_code.bin", 1002},
      {"close_of_one_byte.bin", 1002},
      {"command_with_a_repeated_type.bin", 0},
      {"command_not_json.bin", 0},
      {"command_too_deep.bin", 0},
      {"command_type_not_text.bin", 0},
  };
  auto files = files_of("ws", table);
  for (const auto& [name, code] : table) {
    // A page of its own: the last one's narration may still be settling.
    RawSocket ws(rig->port(), "/api/stream?page=" + rig->page());
    ASSERT_EQ(ws.status(), 101) << name;
    // The server speaks first. This frame has to be read before the damage is sent, or it would be
    // taken for the answer below.
    RawSocket::Frame ready = ws.read();
    ASSERT_EQ(ready.opcode, 1) << name;
    EXPECT_TRUE(ready.payload.find(R"("type":"ready")") != std::string::npos) << ready.payload;
    ws.send(files[name]);
    // A row with a code ends the narration, so nothing more can be asked on this connection and
    // the next row opens its own.
    if (code) {
      EXPECT_EQ(ws.close_code(), code) << name;
      continue;
    }
    // Compared as exact text, so the order of the keys and the absence of spaces are part of what
    // is checked.
    RawSocket::Frame answer = ws.read();
    EXPECT_EQ(answer.payload, unknown) << name;
    // The narration goes on and ends in order.
    ws.send(client_frame(1, R"({"type":"stop"})"));
    // The closed message must come before the close frame: close_code() skips other frames and
    // would hide a wrong order if it were called first.
    EXPECT_EQ(ws.read().payload, R"({"type":"closed"})") << name;
    EXPECT_EQ(ws.close_code(), 1000) << name;
  }
}

// Names of one and two megabytes that are not UTF-8, down every path that reads a name.
TEST_F(Wire, MegabytesOfBadUtf8) {
  // The byte 0xff occurs nowhere in valid UTF-8, so each of these 1,048,576 bytes is a bad
  // sequence of its own.
  const std::string mb(1 << 20, '\xff');
  std::string pairs;
  for (int i = 0; i < 1000000; ++i) pairs += "\xc3\x28";  // a lead byte before a non-continuation

  // A form field is read with each bad sequence replaced.
  Form f = form({{"written", std::nullopt, mb}});
  Reply made = rig->call("POST", "/api/lexicon", f.body, {{"Content-Type", f.content_type}});
  ASSERT_EQ(made.status, 200);
  const json entry = json::parse(made.body);
  EXPECT_TRUE(unicode::valid_utf8(entry["written"].get<std::string>()));
  // One replacement character for each bad byte, so the count of characters equals the count of
  // bytes sent, although the text itself has grown.
  EXPECT_EQ(unicode::char_count(entry["written"].get<std::string>()), mb.size());
  const std::string id = entry["id"];

  // JSON bodies must be UTF-8.
  EXPECT_EQ(rig->call("PATCH", "/api/lexicon/" + id, R"({"written":")" + mb + R"("})").status, 422);
  EXPECT_EQ(rig->call("POST", "/api/pages", R"({"title":")" + pairs + R"("})").status, 422);
  // This body is 2,097,164 bytes long and is refused for its size, whereas the one above, at
  // 2,000,012 bytes, gets as far as the UTF-8 check.
  EXPECT_EQ(rig->call("PATCH", "/api/pages/" + *page, R"({"title":")" + mb + mb + R"("})").status, 413);
  // A part header of a megabyte is past the part header limit.
  const std::string big_name = "--XX\r\nContent-Disposition: form-data; name=\"" + mb + "\"\r\n\r\nAda\r\n--XX--\r\n";
  EXPECT_EQ(rig->call("POST", "/api/lexicon", big_name, {{"Content-Type", "multipart/form-data; boundary=XX"}}).status, 422);
  // A query of megabytes is past the header limit.
  std::string query;
  // Three characters each, 786,432 in all, which would decode to 262,144 bad bytes.
  for (int i = 0; i < 1 << 18; ++i) query += "%FF";
  Connection c(rig->port());
  c.send(request_text("GET", "/api/stream?page=" + query, host()));
  auto long_query = c.read_reply();
  ASSERT_TRUE(long_query);
  EXPECT_EQ(long_query->status, 431);
  // A text frame of a million bad bytes ends the narration as invalid text.
  RawSocket ws(rig->port(), "/api/stream?page=" + *page);
  ASSERT_EQ(ws.status(), 101);
  ASSERT_EQ(ws.read().opcode, 1);
  // Cut to a million bytes. The expected code is 1007 and not 1009, so the frame must stay within
  // the message limit for the text check to be reached.
  ws.send(client_frame(1, std::string_view(mb).substr(0, 1000000)));
  EXPECT_EQ(ws.close_code(), 1007);
}

// ---- seeded mutations of well-formed inputs ----

// Edits bytes with a fixed seed, so that every run tries the same inputs.
class Mutator {
 public:
  // The seed must not be zero: shifts and exclusive-ors of zero give zero, and every draw would
  // then be the same.
  explicit Mutator(std::uint64_t seed) : state_(seed) {}

  // Works on its own copy and makes one to four edits, stopping early when nothing is left. Edits
  // can undo each other, so a result may equal the input.
  std::string operator()(std::string s) {
    // Bytes at which parsers tend to change course: ends of ranges, digits, quotes, brackets and
    // line ends. The array has no terminator, so sizeof is exactly the number of choices.
    static constexpr char edges[] = {'\0', '\xff', '\x7f', '\x80', '0', '9', '"', '{', '[', ']', '\r', '\n', '-', ':'};
    const int edits = 1 + static_cast<int>(below(4));
    for (int e = 0; e < edits && !s.empty(); ++e) {
      // Drawn anew for each edit, because the one before may have changed the length.
      const std::size_t at = below(s.size());
      // In order: flip one bit, write an edge byte, erase up to 8 bytes, repeat up to 16, cut the
      // rest off, insert a random byte. Lengths that reach past the end are clamped by
      // std::string.
      switch (below(6)) {
        case 0: s[at] = static_cast<char>(s[at] ^ (1 << below(8))); break;
        case 1: s[at] = edges[below(sizeof edges)]; break;
        case 2: s.erase(at, 1 + below(8)); break;
        case 3: s.insert(at, s.substr(at, 1 + below(16))); break;
        case 4: s.resize(at); break;
        default: s.insert(at, 1, static_cast<char>(next())); break;
      }
    }
    return s;
  }

 private:
  std::uint64_t next() {
    // A xorshift step. Each draw depends on all earlier ones, so round 200 cannot be repeated
    // alone: the rounds before it must run first, with the same inputs.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1, and 0 for n = 0, where the remainder would be a division by zero.
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
  std::uint64_t state_;
};

TEST(Mutations, ModelFilesLoadWhollyOrNotAtAll) {
  TempDir dir;
  namespace t = qf::tensor;
  // The seed has a plain matrix, a tensor of another type and one with no elements, so mutations
  // can reach the size arithmetic for each. The saver is given the name without its extension, and
  // the file is read back with it.
  ASSERT_TRUE(t::save_safetensors((dir / "seed").string(),
                                  {{"a", t::array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3})},
                                   {"b", t::astype(t::array({1.0f, -1.0f}, {2}), t::Dtype::bf16)},
                                   {"c", t::zeros({0, 5})}},
                                  {{"format", "mlx"}}));
  const std::string seed = slurp(dir / "seed.safetensors");
  Mutator mutate(0x5eed0001);
  int loaded = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string bytes = mutate(seed);
    spit(dir / "m.safetensors", bytes);
    auto r = t::load_safetensors((dir / "m.safetensors").string());
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrorKind::parse)) << r.error().message();
      continue;
    }
    ++loaded;
    for (const auto& [name, tensor] : r->tensors) {
      // A damaged shape must not claim more than the file holds; this is checked before the copy
      // below allocates by that size.
      ASSERT_LE(tensor.nbytes(), bytes.size()) << name;
      // Every byte a tensor claims is there to read.
      const t::Tensor whole = t::contiguous(tensor);
      std::string copy(whole.nbytes(), '\0');
      // The copy touches every byte, which lets a sanitizer build notice a tensor that points
      // outside its data. It is skipped for an empty tensor, whose pointer may be null, as memcpy
      // forbids null even for no bytes.
      if (!copy.empty()) std::memcpy(copy.data(), whole.raw(), copy.size());
    }
  }
  // Without this the test would also pass if every mutation were refused and the checks on tensors
  // never ran.
  EXPECT_GT(loaded, 0) << "some mutations (in the data area) still load";
}

TEST(Mutations, RecordingsFormsAndJsonBodies) {
  const std::string data = audio::float_to_pcm(std::vector<float>(64, 0.25f));
  const std::string wav = audio::wav_of_pcm(data);
  Form f = form({{"written", std::nullopt, "Ada"}, {"world", std::nullopt, "Moor"}, {"audio", "a.wav", wav}});
  // Only the body is mutated below, so the parser always looks for the right boundary, even when
  // the delimiters in the body are damaged.
  const std::string boundary = *multipart::boundary(f.content_type);
  // Chosen for the less common forms of JSON: null, an exponent, a negative zero, an escaped
  // letter and a surrogate pair, beside nested objects and arrays.
  const std::string body =
      R"({"entry_id":"0123456789ab","start":7,"end":14,"through":null,"verdict":"wrong",)"
      R"("corrected_to":{"written":"Quillan","world":"Moor"},"n":[1.5e3,-0,"\u00e9\ud83d\ude00"]})";
  Mutator mutate(0x5eed0002);
  for (int i = 0; i < 3000; ++i) {
    const std::string w = mutate(wav);
    auto samples = audio::decode_wav(w);
    if (samples) {
      EXPECT_FALSE(samples->empty());
      // Samples are 16-bit, so each needs two bytes of the file: whatever size a damaged header
      // claims, there cannot be more than half as many samples as bytes.
      EXPECT_LE(samples->size() * 2, w.size());
    } else {
      EXPECT_TRUE(samples.error().is(ErrorKind::bad_wav));
    }

    const std::string m = mutate(f.body);
    if (auto parts = multipart::parse(m, boundary)) {
      std::size_t total = 0;
      for (const auto& p : *parts) total += p.data.size() + p.name.size();
      // Names and data are taken from the body and do not overlap, so together they cannot be
      // longer than it.
      EXPECT_LE(total, m.size());
    }

    const std::string j = mutate(body);
    auto value = http::read_json(j);
    if (!value) {
      EXPECT_TRUE(value.error().is(ErrorKind::parse)) << j;
      continue;
    }
    // What was read writes out as text that reads back the same.
    auto text = quillfen::json::compact(*value);
    ASSERT_TRUE(text) << j << ": " << text.error().message();
    auto again = http::read_json(*text);
    ASSERT_TRUE(again) << *text;
    // Compares values and not text, because a mutated body may differ from the compact form in
    // spacing or escapes and still mean the same.
    EXPECT_EQ(*again, *value) << j;
  }
}

TEST_F(Wire, MutatedRequestsAreAnsweredOrDropped) {
  Form f = form({{"written", std::nullopt, "Ada"}, {"audio", "a.wav", audio::wav_of_pcm(std::string(3200, '\x01'))}});
  // One request for each way in: a sized body, a chunked one, a query, a form and an upgrade. The
  // chunks of 5 and 2 bytes join to {"a":1}.
  const std::string seeds[] = {
      request_text("POST", "/api/pages", host(), {{"Content-Type", "application/json"}}, R"({"title":"A page"})"),
      request_text("POST", "/api/pages", host(), {{"Transfer-Encoding", "chunked"}}) + "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n",
      request_text("GET", "/api/pages/" + *page + "/passages/0/options?start=0&end=2", host()),
      request_text("POST", "/api/lexicon", host(), {{"Content-Type", f.content_type}}, f.body),
      request_text("GET", "/api/stream?page=" + *page, host(),
                   {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}),
  };
  Mutator mutate(0x5eed0003);
  // The five seeds take turns, so each is mutated 30 times.
  for (int i = 0; i < 150; ++i) {
    const std::string bytes = mutate(seeds[i % std::size(seeds)]);
    Connection c(rig->port());
    c.send(bytes);
    // Closes the sending side, so a server that waits for bytes a mutation removed, or for a
    // length it raised, sees the end of the input.
    c.finish_sending();
    const std::string answer = c.read_bytes(std::size_t{1} << 24, 10s);
    // The server must close in every case; a connection left open fails here rather than going
    // unnoticed.
    EXPECT_TRUE(c.closed_by_peer(1s)) << bytes.substr(0, 80);
    // An empty answer is accepted as a dropped request, but anything that is sent has to begin as
    // an HTTP reply.
    if (!answer.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace quillfen::testing
