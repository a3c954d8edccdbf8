/*
 * Exercises a byte-level BPE tokenizer through parsing, loading, encoding and decoding. The first
 * group of tests builds a small tokenizer.json in memory with synthetic(), changes the JSON where
 * a case needs it, and passes its text through make() or Tokenizer::parse, so expected ids follow
 * from the order of the fixture's merges. The Qwen3 group reads a real tokenizer from the cache
 * folder and compares it with ids and texts stored in a golden file. Both real() and goldens()
 * build their data once and share it between tests, and REQUIRE_REAL() has to run before a test
 * dereferences either real tokenizer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillfen/base/unicode.hpp"
#include "quillfen/engine/tokenizer.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::tokenizer {
namespace {

using json = nlohmann::json;
using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::TempDir;
using ::testing::HasSubstr;

// The byte-level stand-in character of each byte, as the file format defines it.
std::string byte_char(int b) {
  // The table is built on the first call and kept. The index is not range checked, so b must be
  // from 0 to 255.
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    char32_t next = 256;
    for (int i = 0; i < 256; ++i) {
      bool printable = (i >= 33 && i <= 126) || (i >= 161 && i <= 172) || i >= 174;
      t[i] = unicode::encode(printable ? static_cast<char32_t>(i) : next++);
    }
    return t;
  }();
  return table[b];
}

// Turns raw bytes into the spelling used for vocabulary keys, for example " world" into "Ġworld".
// The loop variable is unsigned char because a plain char may be negative above 0x7F and would
// index before the table.
std::string spelled(std::string_view raw) {
  std::string out;
  for (unsigned char b : raw) out += byte_char(b);
  return out;
}

// The order of the alternatives matters. The second one takes one leading non-letter with a word,
// so "hello world" splits into "hello" and " world". `\s+(?!\S)` comes before `\s+` and leaves the
// last space of a run to the following word: "a  b" gives "a", " ", " b". Digits are split one by
// one.
constexpr const char* qwen_pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// The two ways a merge may be written in the file: one string "a b", or an array ["a", "b"].
enum class Merges { strings, pairs };

// A small tokenizer.json in the real layout: the 256 byte symbols (id = byte value), a few
// merges and a few added tokens with each of the matching rules.
json synthetic(Merges form = Merges::pairs) {
  // The position of a pair in the list is its merge rank, and tests rely on positions: "b c" is 9,
  // "a b" is 10, and with 13 entries a merge appended by a test gets index 13. A pair's parts must
  // be byte symbols or results of earlier pairs, as "he" and "ll" are for "hell".
  json vocab = json::object();
  for (int b = 0; b < 256; ++b) vocab[byte_char(b)] = b;
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"h", "e"},   {"l", "l"},  {"he", "ll"}, {"hell", "o"}, {"Ġ", "w"},
      {"o", "r"},   {"Ġw", "or"}, {"l", "d"},  {"Ġwor", "ld"}, {"b", "c"},
      {"a", "b"},   {"x", "x"},  {spelled("\xC3"), spelled("\xA9")},
  };
  json merges = json::array();
  Id next = 256;
  for (const auto& [a, b] : pairs) {
    // New tokens are numbered from 256 in list order, so "he" is 256, "ll" 257 and "hello" 259. In
    // the string form one space can separate the parts because a space inside a token is spelled
    // "Ġ".
    if (!vocab.contains(a + b)) vocab[a + b] = next++;
    merges.push_back(form == Merges::strings ? json(a + " " + b) : json::array({a, b}));
  }
  // Builds an added token with its matching flags off; entries in extra replace those defaults.
  // The ids start at 1000, far above the vocabulary's last id of 268, so a test can tell the two
  // kinds apart by value.
  auto added = [](Id id, std::string content, bool special, json extra = json::object()) {
    json t = {{"id", id},          {"content", content}, {"single_word", false}, {"lstrip", false},
              {"rstrip", false},   {"normalized", false}, {"special", special}};
    t.update(extra);
    return t;
  };
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       {added(1000, "<s>", true), added(1001, "<s>x", false),
        added(1002, "[W]", false, {{"single_word", true}}), added(1003, "[L]", false, {{"lstrip", true}}),
        added(1004, "[R]", false, {{"rstrip", true}}),
        added(1005, "e\u0301!", false, {{"normalized", true}})}},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", qwen_pattern}}}, {"behavior", "Isolated"}, {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}}}}},
      {"post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merges}}},
  };
}

// Goes through the serialized text, as a real file would. A refused document throws with the
// parser's message, so a broken fixture fails the test at once instead of giving a tokenizer that
// cannot be used.
Tokenizer make(const json& doc) {
  auto t = Tokenizer::parse(doc.dump());
  if (!t) throw std::runtime_error(t.error().message());
  return *t;
}

// Expected ids from parts: an id stands for itself, text for its plain encoding.
using Part = std::variant<Id, std::string>;
// Each text part is encoded on its own, so no merge forms between two neighbouring text parts.
// Text that is expected to be encoded as one run must therefore be given as a single part.
std::vector<Id> expect_parts(const Tokenizer& t, const std::vector<Part>& parts) {
  std::vector<Id> out;
  for (const auto& p : parts) {
    if (const Id* id = std::get_if<Id>(&p)) {
      out.push_back(*id);
    } else {
      auto ids = t.encode_plain(std::get<std::string>(p)).value();
      out.insert(out.end(), ids.begin(), ids.end());
    }
  }
  return out;
}

std::vector<Id> ids_of(const Tokenizer& t, const std::vector<std::string>& tokens) {
  std::vector<Id> out;
  for (const auto& s : tokens) out.push_back(t.token_id(s).value());
  return out;
}

// The wanted ids come from the string-form tokenizer and are used for both. This works because
// synthetic() gives the same ids whichever form the merges take.
TEST(Tokenizer, BothMergeFormatsLoadAndMergeByRank) {
  Tokenizer strings = make(synthetic(Merges::strings));
  Tokenizer pairs = make(synthetic(Merges::pairs));
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // For "hello" the ranks apply as h+e (0), l+l (1), he+ll (2), hell+o (3). "helo" stops at "he",
  // "l", "o", since no merge joins a single "l" with either neighbour. In "café" the two bytes of
  // é join through the last merge.
  const Case cases[] = {
      {"hello world", {"hello", "Ġworld"}},
      {"hell", {"hell"}},
      {"helo", {"he", "l", "o"}},
      {"abc", {"a", "bc"}},  // "b c" ranks before "a b"
      {"xxx", {"xx", "x"}},  // equal ranks merge from the left
      {"café", {"c", "a", "f", spelled("\xC3\xA9")}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto want = ids_of(strings, c.tokens);
    EXPECT_EQ(strings.encode(c.text).value(), want) << c.text;
    EXPECT_EQ(pairs.encode(c.text).value(), want) << c.text;
    EXPECT_EQ(strings.decode(want), c.text);
  }

  // Reversing the ranks of the two competing merges changes the result.
  json doc = synthetic();
  auto& merges = doc["model"]["merges"];
  // Only the ranks move; the vocabulary keeps its ids, so the ids of "ab" and "c" can still be
  // looked up in the unchanged tokenizer.
  std::swap(merges[9], merges[10]);
  EXPECT_EQ(make(doc).encode("abc").value(), ids_of(pairs, {"ab", "c"}));

  // With ignore_merges a word found whole in the vocabulary is taken as it is.
  doc = synthetic();
  // No merge leads to "hlo", so without the flag the word stays as three letters although it has
  // an entry of its own.
  doc["model"]["vocab"]["hlo"] = 900;
  EXPECT_EQ(make(doc).encode("hlo").value(), ids_of(pairs, {"h", "l", "o"}));
  doc["model"]["ignore_merges"] = true;
  std::vector<Id> whole = {900};
  // The second word includes its leading space and is "Ġhello", which has no entry. It falls back
  // to merging, which gives "Ġ" and "hello" after the 900 of the first word.
  for (Id id : ids_of(pairs, {"Ġ", "hello"})) whole.push_back(id);  // " hello" is not whole
  EXPECT_EQ(make(doc).encode("hlo hello").value(), whole);
}

TEST(Tokenizer, AddedTokensFollowTheirMatchingRules) {
  Tokenizer t = make(synthetic());
  struct Case {
    std::string text;
    std::vector<Part> want;
  };
  // In "<s><s>x<s>" the first position matches only "<s>", because "<" and not "x" follows it; the
  // second position matches the longer "<s>x". For "[W]" an underscore, a digit and an accented
  // letter all count as word characters. In "[R]  [L]" the spaces vanish, as both neighbours strip
  // them. Token 1005 is written in decomposed form in the file and still matches composed input,
  // so its content is compared in normalized form too.
  const Case cases[] = {
      {"<s>", {Id{1000}}},
      {"a<s>b", {"a", Id{1000}, "b"}},
      {"<s>xy", {Id{1001}, "y"}},  // the longest token at the leftmost position
      {"<s><s>x<s>", {Id{1000}, Id{1001}, Id{1000}}},
      {"<s", {"<s"}},
      {"a [W] b", {"a ", Id{1002}, " b"}},
      {"[W]", {Id{1002}}},
      {"![W]!", {"!", Id{1002}, "!"}},
      {"a[W] b", {"a[W] b"}},  // single-word tokens need no word character beside them
      {"x_[W]", {"x_[W]"}},
      {"é[W]", {"é[W]"}},
      {"[W]1", {"[W]1"}},
      {"a  \n[L]b", {"a", Id{1003}, "b"}},  // lstrip takes the white space before
      {"a[R] \t b", {"a", Id{1004}, "b"}},  // rstrip the white space after
      {"[R]  [L]", {Id{1004}, Id{1003}}},
      {"cafe\u0301!", {"caf", Id{1005}}},  // normalized tokens match after NFC
      {"café!", {"caf", Id{1005}}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text).value(), expect_parts(t, c.want)) << c.text;
}

TEST(Tokenizer, PlainTextMatchesNoAddedToken) {
  Tokenizer t = make(synthetic());
  for (std::string text : {"<s>", "a<s>x[W] [L] [R] é!"}) {
    // Ids below 1000 can only come from the vocabulary. Decoding returns the NFC form rather than
    // the input, since normalization runs before the text is split and merged.
    auto ids = t.encode_plain(text).value();
    for (Id id : ids) EXPECT_LT(id, 1000u) << text;
    EXPECT_EQ(t.decode(ids), unicode::nfc(text));
  }

  // Plain pieces join the text around them: "he" + "llo" is the one word "hello".
  std::vector<Piece> joined = {{"he", true}, {"llo", false}};
  // If each piece were encoded separately, the result would be "he", "ll", "o" and not the single
  // id of "hello".
  EXPECT_EQ(t.encode(joined).value(), ids_of(t, {"hello"}));

  // Tokens are still found in the pieces that allow them, never across into a plain one.
  std::vector<Piece> mixed = {{"a<s>", true}, {"<s>b", false}, {"<s", true}, {">", false}, {"<s>", true}};
  // The first and last "<s>" lie wholly inside pieces that allow tokens. The one in "<s>b" is
  // plain, and the one made of "<s" and ">" ends in a plain piece, so all the text between the two
  // tokens is encoded as one run, "<s>b<s>".
  EXPECT_EQ(t.encode(mixed).value(), expect_parts(t, {"a", Id{1000}, "<s>b<s>", Id{1000}}));

  // Tokens matched after normalization are kept out of plain pieces too.
  std::vector<Piece> normalized = {{"caf", true}, {"e\u0301!", false}};
  EXPECT_EQ(t.encode(normalized).value(), t.encode_plain("café!").value());

  // NFC runs over the joined text, so a plain combining mark composes with what precedes it
  // (in a tokenizer without tokens matched after normalization).
  json doc = synthetic();
  doc["added_tokens"].erase(5);
  Tokenizer u = make(doc);
  std::vector<Piece> accent = {{"cafe", true}, {"\u0301", false}};
  EXPECT_EQ(u.encode(accent).value(), u.encode("café").value());
}

TEST(Tokenizer, RejectsTextThatIsNotUtf8) {
  Tokenizer t = make(synthetic());
  // The inputs are a byte that never occurs in UTF-8, a lead byte without its continuation, and an
  // encoded surrogate (U+D800). Both encode and encode_plain must refuse with the same message.
  for (auto encoded : {t.encode("ab\xFF"), t.encode_plain("\xC3"), t.encode("\xED\xA0\x80")}) {
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(), "not valid UTF-8");
    EXPECT_TRUE(encoded.error().is(ErrorKind::parse));
  }
}

TEST(Tokenizer, DecodesDroppingUnknownAndSkippedIds) {
  Tokenizer t = make(synthetic());
  auto hello = t.encode("hello").value();
  std::vector<Id> ids = {1000};
  ids.insert(ids.end(), hello.begin(), hello.end());
  // Ids 5000 and 4294967295 belong to nothing and add no text. The other two are added tokens,
  // whose content comes back exactly as written in the file: 1005 keeps its separate combining
  // accent and is not composed.
  ids.insert(ids.end(), {5000, 1001, 1005, 4294967295u, 1000});
  EXPECT_EQ(t.decode(ids), "<s>hello<s>xe\u0301!<s>");
  // Skipping goes by the special flag of the id, not by the text: "<s>x" stays although it starts
  // with the spelling of the skipped token.
  EXPECT_EQ(t.decode(ids, Special::skip), "hello<s>xe\u0301!");  // only <s> is special
  EXPECT_EQ(t.decode(std::vector<Id>{}), "");
  EXPECT_EQ(t.decode(std::vector<Id>{5000}), "");

  EXPECT_THAT(std::vector<Id>(t.special_ids().begin(), t.special_ids().end()), ::testing::ElementsAre(1000));
  EXPECT_TRUE(t.is_special(1000));
  EXPECT_FALSE(t.is_special(1001));
  ASSERT_NE(t.added_token("[L]"), nullptr);
  EXPECT_EQ(t.added_token("[L]")->id, 1003u);
  EXPECT_TRUE(t.added_token("[L]")->lstrip);
  EXPECT_EQ(t.added_token("[l]"), nullptr);
  EXPECT_EQ(t.added_tokens().size(), 6u);
}

TEST(Tokenizer, LossyUtf8ReplacesEachIllFormedPart) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::string r = "\uFFFD";
  // A sequence that is cut short but correct so far becomes one U+FFFD, so F0 9F 98 gives one. A
  // byte that cannot follow its lead ends the part and is looked at afresh, so E0 80 80 gives
  // three. The literal "\xF0\x9F" "a" is split in two because a hex escape would otherwise take
  // the "a" as another digit.
  const Case cases[] = {
      {"a\xC3\xA9z", "a\u00E9z"},
      {"\xF0\x9F\x98\x80", "\U0001F600"},
      {"\xF0\x9F\x98", r},                    // truncated: one replacement
      {"\xF0\x9F" "a", r + "a"},
      {"\x80\xBF", r + r},                    // lone continuations
      {"\xC0\xAF", r + r},                    // overlong lead
      {"\xE0\x80\x80", r + r + r},            // overlong second byte
      {"\xED\xA0\x80", r + r + r},            // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},    // past U+10FFFF
      {"\xE2\x82\xE2\x82\xAC", r + "\u20AC"},
      {"\xFF\xFE", r + r},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.want);
}

// Each case makes one change to a valid document and expects the exact message, including the path
// to the offending value, so the indexes and ids in the messages depend on the layout of
// synthetic().
TEST(Tokenizer, RefusesMalformedFiles) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string message;
  };
  // The return type is spelled out as a reference; a plain auto return would copy the list, and
  // the changes would never reach the document.
  auto added = [](json& d) -> json& { return d["added_tokens"]; };
  // Some messages follow from the fixture's numbering: appended merges are number 13, id 5 is the
  // symbol of byte 5, and "he" has id 256 as the first merged token. Erasing add_prefix_space is
  // refused just like setting it to true, so an absent key counts as on.
  const Case cases[] = {
      {"no model", [](json& d) { d.erase("model"); }, "tokenizer.json: missing \"model\""},
      {"other model", [](json& d) { d["model"]["type"] = "WordPiece"; },
       "model.type: unsupported model \"WordPiece\""},
      {"no vocab", [](json& d) { d["model"].erase("vocab"); }, "model: missing \"vocab\""},
      {"merge out of vocabulary", [](json& d) { d["model"]["merges"].push_back({"q", "z"}); },
       "model.merges[13]: \"qz\" is not in the vocabulary"},
      {"merge of an unknown token", [](json& d) { d["model"]["merges"].push_back("hh e"); },
       "model.merges[13]: \"hh\" is not in the vocabulary"},
      {"merge of one token", [](json& d) { d["model"]["merges"].push_back("he"); },
       "model.merges[13]: expected two tokens separated by one space"},
      {"merge of three tokens", [](json& d) { d["model"]["merges"].push_back({"h", "e", "l"}); },
       "model.merges[13]: expected \"a b\" or [\"a\", \"b\"]"},
      {"missing byte symbol", [](json& d) { d["model"]["vocab"].erase("!"); },
       "model.vocab: no symbol for byte 0x21"},
      {"negative id", [](json& d) { d["model"]["vocab"]["zz"] = -1; },
       "model.vocab[\"zz\"]: expected a token id (an integer from 0 to 4294967295)"},
      {"fractional id", [](json& d) { d["model"]["vocab"]["zz"] = 1.5; },
       "model.vocab[\"zz\"]: expected a token id (an integer from 0 to 4294967295)"},
      {"dropout", [](json& d) { d["model"]["dropout"] = 0.1; }, "model.dropout: dropout is not supported"},
      {"word suffix", [](json& d) { d["model"]["end_of_word_suffix"] = "</w>"; },
       "model.end_of_word_suffix: not supported"},
      {"other normalizer", [](json& d) { d["normalizer"] = {{"type", "NFKC"}}; },
       "normalizer: unsupported normalizer \"NFKC\""},
      {"no pre-tokenizer", [](json& d) { d["pre_tokenizer"] = nullptr; },
       "pre_tokenizer: a byte-level pre-tokenizer is required"},
      {"bad pattern", [](json& d) { d["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(a"; },
       "pre_tokenizer.pretokenizers[0].pattern.Regex: bad pattern: end pattern with unmatched parenthesis"},
      {"other split behavior", [](json& d) { d["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Removed"; },
       "pre_tokenizer.pretokenizers[0]: unsupported split behavior \"Removed\""},
      {"byte level first", [](json& d) {
         // The swap puts the byte-level step before the split, so the error names index 0.
         auto& list = d["pre_tokenizer"]["pretokenizers"];
         std::swap(list[0], list[1]);
       },
       "pre_tokenizer.pretokenizers[0]: the byte-level pre-tokenizer must come last, once"},
      {"prefix space", [](json& d) { d["pre_tokenizer"]["pretokenizers"][1]["add_prefix_space"] = true; },
       "pre_tokenizer.pretokenizers[1]: add_prefix_space is not supported"},
      {"prefix space by default", [](json& d) { d["pre_tokenizer"]["pretokenizers"][1].erase("add_prefix_space"); },
       "pre_tokenizer.pretokenizers[1]: add_prefix_space is not supported"},
      {"other decoder", [](json& d) { d["decoder"] = {{"type", "WordPiece"}}; },
       "decoder: unsupported decoder \"WordPiece\""},
      {"added id of a vocabulary token", [&](json& d) { added(d)[0]["id"] = 5; },
       "added_tokens[0]: id 5 belongs to another vocabulary token"},
      {"added content with another id", [&](json& d) { added(d)[0]["content"] = "he"; },
       "added_tokens[0]: \"he\" has id 256 in the vocabulary"},
      {"added content twice", [&](json& d) { added(d)[1]["content"] = "<s>"; },
       "added_tokens[1]: \"<s>\" is given twice"},
      {"added id twice", [&](json& d) { added(d)[1]["id"] = 1000; }, "added_tokens[1]: id 1000 is given twice"},
      {"empty added token", [&](json& d) { added(d)[0]["content"] = ""; }, "added_tokens[0].content: empty"},
      {"added id too large", [&](json& d) { added(d)[0]["id"] = 4294967296ull; },
       "added_tokens[0].id: expected a token id (an integer from 0 to 4294967295)"},
      {"added flag not a boolean", [&](json& d) { added(d)[0]["special"] = "yes"; },
       "added_tokens[0].special: expected true or false"},
  };
  for (const auto& c : cases) {
    // A fresh document for each case keeps one change from hiding or causing the error of the
    // next.
    json doc = synthetic();
    c.change(doc);
    auto t = Tokenizer::parse(doc.dump());
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().message(), c.message) << c.name;
    EXPECT_TRUE(t.error().is(ErrorKind::parse)) << c.name;
  }

  // Two vocabulary entries with one id.
  json doc = synthetic();
  // Id 0 already belongs to the symbol of byte 0.
  doc["model"]["vocab"]["zz"] = 0;
  auto dup = Tokenizer::parse(doc.dump());
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("id 0 is also given to"));

  auto not_json = Tokenizer::parse("{\"model\": ");
  ASSERT_FALSE(not_json);
  EXPECT_THAT(not_json.error().message(), HasSubstr("parse error"));
  // 100 levels of brackets are valid JSON, so what is refused here is the depth and not the
  // syntax.
  auto deep = Tokenizer::parse(std::string(100, '[') + std::string(100, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "nested deeper than 64 levels");
  auto array = Tokenizer::parse("[]");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message(), "tokenizer.json: expected an object");
}

// Errors from load carry the path and the stage: "reading" when the file cannot be taken in,
// "parsing" when its content is refused. The parser's own message follows unchanged.
TEST(Tokenizer, LoadNamesTheFile) {
  TempDir dir;
  auto missing = Tokenizer::load(dir / "tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading " + (dir / "tokenizer.json").string() + ": No such file or directory");

  json doc = synthetic();
  doc["decoder"] = nullptr;
  spit(dir / "bad.json", doc.dump());
  auto bad = Tokenizer::load(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parsing " + (dir / "bad.json").string() + ": decoder: expected an object");

  // The file has to exist before resize_file can extend it. Its new size is 2^30 + 1 = 1073741825
  // bytes, the number in the expected message, and the size alone must cause the refusal.
  spit(dir / "huge.json", "");
  std::filesystem::resize_file(dir / "huge.json", (std::uintmax_t{1} << 30) + 1);  // sparse
  auto huge = Tokenizer::load(dir / "huge.json");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "reading " + (dir / "huge.json").string() +
                                        ": 1073741825 bytes is more than a tokenizer file may have");

  spit(dir / "good.json", synthetic().dump());
  auto good = Tokenizer::load(dir / "good.json");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->encode("hello").value(), ids_of(*good, {"hello"}));
}

// ---------------------------------------------------------------------------------------------
// The real Qwen3 tokenizer, against goldens made with the peer JavaScript tokenizer.

std::filesystem::path qwen3_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_CACHE_HOME counts as unset. With HOME unset too, the folder becomes ".cache"
  // relative to the working directory.
  std::filesystem::path base = xdg && *xdg ? std::filesystem::path(xdg)
                                           : std::filesystem::path(home ? home : "") / ".cache";
  return base / "quillfen" / "tokenizer-qwen3-3.7.2";
}

const json& goldens() {
  // Parsed on first use and then only read, which lets several threads use it. Since the object is
  // const, looking up a key that it lacks with [] is not allowed and does not insert one.
  static const json g = json::parse(slurp(std::filesystem::path(QF_TEST_FIXTURES) / "tokenizer" / "qwen3.json"));
  return g;
}

// Both members start as failures, so when the base file cannot be loaded, asr also reports an
// error instead of holding a tokenizer.
struct Real {
  Result<Tokenizer> base = fail(ErrorKind::other, "not loaded");
  Result<Tokenizer> asr = fail(ErrorKind::other, "not loaded");
};

// The shipped file, and a copy with the four speech tokens appended and the merges rewritten
// as "a b" strings (the shipped file gives them as pairs).
const Real& real() {
  // Runs once for the whole program, and a failed load is kept as well: later tests see the same
  // error without another attempt.
  static const Real r = [] {
    Real out;
    auto path = qwen3_folder() / "tokenizer.json";
    out.base = Tokenizer::load(path);
    if (!out.base) return out;
    json doc = json::parse(slurp(path));
    for (const auto& t : goldens()["asr_tokens"]) {
      doc["added_tokens"].push_back({{"id", t["id"]}, {"content", t["content"]}, {"single_word", false},
                                     {"lstrip", false}, {"rstrip", false}, {"normalized", false},
                                     {"special", t["special"]}});
    }
    // The right side builds a complete string from both elements before the assignment replaces
    // the array it read them from.
    for (auto& m : doc["model"]["merges"]) m = m[0].get<std::string>() + " " + m[1].get<std::string>();
    out.asr = Tokenizer::parse(doc.dump());
    return out;
  }();
  return r;
}

// A macro and not a function, because ASSERT_TRUE returns from the function it is written in;
// inside a helper it would not stop the test, which would go on to dereference a failed result. A
// missing tokenizer therefore fails the test and does not skip it.
#define REQUIRE_REAL()                                                                          \
  ASSERT_TRUE(real().base) << "the real Qwen3 tokenizer is not available (run "                  \
                              "services/engine/tools/fetch-tokenizer; scripts/setup --tests does): " \
                           << real().base.error().message();                                     \
  ASSERT_TRUE(real().asr) << real().asr.error().message()

std::vector<Id> ids(const json& list) { return list.get<std::vector<Id>>(); }

TEST(Qwen3Tokenizer, EncodesLikeThePeer) {
  REQUIRE_REAL();
  for (const Tokenizer* t : {&*real().base, &*real().asr}) {
    for (const auto& c : goldens()["encode"]) {
      std::string text = c["text"];
      bool has_speech_token = false;
      // The "encode" goldens hold for the base tokenizer. A text that contains the spelling of a
      // speech token would get that token's id in the copy, so such texts are checked with the
      // base only.
      for (const auto& a : goldens()["asr_tokens"])
        has_speech_token |= text.find(a["content"].get<std::string>()) != std::string::npos;
      if (t == &*real().asr && has_speech_token) continue;  // a token in the copy only
      auto got = t->encode(text);
      ASSERT_TRUE(got) << c["name"];
      EXPECT_EQ(*got, ids(c["ids"])) << c["name"];
      EXPECT_EQ(t->decode(*got), unicode::nfc(text)) << c["name"];
    }
  }
  // Plain encoding ignores added tokens, so both tokenizers must give the same ids even where a
  // text spells out a speech token.
  for (const auto& c : goldens()["plain"]) {
    EXPECT_EQ(real().base->encode_plain(c["text"].get<std::string>()).value(), ids(c["ids"])) << c["name"];
    EXPECT_EQ(real().asr->encode_plain(c["text"].get<std::string>()).value(), ids(c["ids"])) << c["name"];
  }
  for (const auto& c : goldens()["asr_encode"])
    EXPECT_EQ(real().asr->encode(c["text"].get<std::string>()).value(), ids(c["ids"])) << c["name"];
}

TEST(Qwen3Tokenizer, DecodesPrefixesLikeThePeer) {
  REQUIRE_REAL();
  for (const auto& c : goldens()["decode"]) {
    const Tokenizer& t = c["tokenizer"] == "asr" ? *real().asr : *real().base;
    auto all = ids(c["ids"]);
    // Entry n - 1 of "keep" and "skip" is the text of the first n ids. Checking every length
    // covers prefixes that end between two tokens holding the bytes of one character.
    for (size_t n = 1; n <= all.size(); ++n) {
      std::span<const Id> prefix(all.data(), n);
      EXPECT_EQ(t.decode(prefix), c["keep"][n - 1].get<std::string>()) << c["name"] << " " << n;
      EXPECT_EQ(t.decode(prefix, Special::skip), c["skip"][n - 1].get<std::string>()) << c["name"] << " " << n;
    }
  }
}

TEST(Qwen3Tokenizer, SpecialAndAddedTokens) {
  REQUIRE_REAL();
  const Tokenizer& base = *real().base;
  const Tokenizer& asr = *real().asr;
  // The text tokenizer has no audio placeholder; the copy has it, marked special.
  EXPECT_EQ(base.added_token("<|audio_pad|>"), nullptr);
  ASSERT_NE(asr.added_token("<|audio_pad|>"), nullptr);
  for (const auto& t : goldens()["asr_tokens"]) {
    const AddedToken* found = asr.added_token(t["content"].get<std::string>());
    ASSERT_NE(found, nullptr) << t["content"];
    EXPECT_EQ(found->id, t["id"].get<Id>());
    EXPECT_EQ(found->special, t["special"].get<bool>());
    EXPECT_EQ(asr.is_special(found->id), found->special);
  }
  EXPECT_EQ(base.token_id("<|im_end|>"), Id{151645});
  // token_id expects the file's spelling, so the space must first become "Ġ".
  EXPECT_EQ(base.token_id(spelled(" world")), Id{1879});

  std::vector<Id> special(base.special_ids().begin(), base.special_ids().end());
  // Comparing vectors checks the order as well as the members: the special ids must come in
  // ascending order, with nothing extra. The copy has the same list followed by three more ids.
  std::vector<Id> want;
  for (Id id = 151643; id <= 151656; ++id) want.push_back(id);  // <|endoftext|> .. <|video_pad|>
  EXPECT_EQ(special, want);
  std::vector<Id> asr_special(asr.special_ids().begin(), asr.special_ids().end());
  want.insert(want.end(), {151669, 151670, 151671});
  EXPECT_EQ(asr_special, want);
  EXPECT_FALSE(base.is_special(151657));  // <tool_call> is added but not special
}

TEST(Qwen3Tokenizer, PlainContextCannotAddControlTokens) {
  REQUIRE_REAL();
  const Tokenizer& t = *real().asr;
  const json* golden = nullptr;
  for (const auto& c : goldens()["plain"])
    if (c["name"] == "system context") golden = &c;
  ASSERT_NE(golden, nullptr);
  std::string context = (*golden)["text"];
  // Only the two outer pieces may produce tokens. The middle must give exactly the ids of its
  // plain golden, whatever marker spellings it contains, so the result is 151644, those ids, then
  // 151645.
  std::vector<Piece> pieces = {{"<|im_start|>", true}, {context, false}, {"<|im_end|>", true}};
  std::vector<Id> want = {151644};
  auto middle = ids((*golden)["ids"]);
  want.insert(want.end(), middle.begin(), middle.end());
  want.push_back(151645);
  EXPECT_EQ(t.encode(pieces).value(), want);

  // A prompt whose context is given as a plain piece encodes as the whole text would.
  const json* prompt = nullptr;
  for (const auto& c : goldens()["asr_encode"])
    if (c["name"] == "prompt") prompt = &c;
  ASSERT_NE(prompt, nullptr);
  std::string text = (*prompt)["text"];
  std::string names = "Names: Zoë (heard as zoey)";
  // The string has to occur in the golden prompt exactly as written; the check on npos comes
  // before substr, which would throw for such a position.
  size_t at = text.find(names);
  ASSERT_NE(at, std::string::npos);
  std::string head = text.substr(0, at), tail = text.substr(at + names.size());
  // The cuts fall inside ordinary text, so equal ids show that words and merges form across piece
  // borders as if the text were whole.
  std::vector<Piece> parts = {{head, true}, {names, false}, {tail, true}};
  EXPECT_EQ(t.encode(parts).value(), ids((*prompt)["ids"]));
}

TEST(Qwen3Tokenizer, LongRunsAndSharedUseAcrossThreads) {
  REQUIRE_REAL();
  Tokenizer t = *real().base;  // a copy shares the parsed tokenizer
  // By the rules of qwen_pattern, 20000 "!" or "a" make a single word, as do 3000 four-byte emoji
  // (12000 bytes), so merging has to cope with very long words. NFC leaves these texts unchanged,
  // so decoding is compared with the input itself.
  for (std::string text : {std::string(20000, '!'), std::string(20000, 'a'), std::string(5000, ' ') + "x",
                           [] {
                             std::string s;
                             for (int i = 0; i < 3000; ++i) s += "\xF0\x9F\x8E\x89";
                             return s;
                           }()}) {
    auto got = t.encode(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(t.decode(*got), text);
  }

  std::vector<std::thread> threads;
  // Each thread writes only to its own element, and the vector is sized before the threads start,
  // so the counters need no lock.
  std::vector<int> mismatches(4, 0);
  for (int k = 0; k < 4; ++k) {
    // k is captured by value because the loop goes on changing it while threads run. The other
    // captures are references, which stay valid as the threads are joined before the test ends.
    threads.emplace_back([&, k] {
      for (int round = 0; round < 10; ++round)
        for (const auto& c : goldens()["encode"]) {
          auto got = t.encode(c["text"].get<std::string>());
          // A failed encode counts as a mismatch, and the short-circuit keeps its result from
          // being dereferenced.
          if (!got || *got != ids(c["ids"])) ++mismatches[k];
        }
    });
  }
  // The counters may be read only after all joins, which make the threads' writes visible here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quillfen::tokenizer
