/*
 * Pins down the JSON layer in both directions: text parsed into a position-keeping tree, that tree
 * converted to nlohmann values, and values written back as text. The tree holds more than the
 * converted value can, such as repeated keys and numbers too large for a double, so several tests
 * show what parsing accepts and conversion then refuses. Errors are checked by kind and message,
 * including the line and column or the path inside the value. Round trips tie the writer to the
 * parser.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "quillfen/base/json.hpp"

namespace quillfen::json {
namespace {

using namespace std::string_literals;

// The ending expected of a parse error's message. Lines and columns both count from 1.
std::string position(std::uint32_t line, std::uint32_t column) {
  return fmt::format("at line {} column {}", line, column);
}

TEST(JsonParse, TreeKeepsPositionsOrderAndRepeatedKeys) {
  // Columns count characters: "é" and "😀" are one column each.
  auto doc = parse("{\"é😀\": [1, {\"k\": null}],\n  \"k\": true, \"k\": \"x\"\n}");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_TRUE(doc->is(Value::Type::object));
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].key, "é😀");
  EXPECT_EQ(doc->members[0].pos.column, 2u);
  const Value& list = doc->members[0].value;
  // Counted in characters, the bracket is at column 8; counted in bytes it would be at 12, as "é"
  // takes two bytes and "😀" four. A member's position is that of its key's opening quote, here
  // column 2.
  EXPECT_EQ(list.pos.column, 8u);
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[1].members[0].value.pos.column, 18u);
  EXPECT_EQ(doc->members[1].pos.line, 2u);
  EXPECT_EQ(doc->members[1].pos.column, 3u);
  EXPECT_TRUE(doc->members[1].value.boolean);
  EXPECT_EQ(doc->members[2].value.string, "x");
  EXPECT_EQ(doc->find("k"), &doc->members[1].value);  // the first of the repeats
  EXPECT_EQ(doc->find("nope"), nullptr);
}

TEST(JsonParse, NumbersRememberHowTheyWereWritten) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    bool integer;
    bool negative;
    // Set only for an integer whose digits fit 64 unsigned bits; the sign is kept apart. It is
    // needed because 18446744073709551615 and 18446744073709551616 become the same double, so
    // `value` cannot tell them apart.
    std::optional<std::uint64_t> magnitude;
    double value;
  };
  const Case cases[] = {
      {"0", true, false, 0, 0.0},
      {"-0", true, true, 0, -0.0},
      {"42", true, false, 42, 42.0},
      {"-17", true, true, 17, -17.0},
      {"18446744073709551615", true, false, 18446744073709551615u, 18446744073709551615.0},
      {"18446744073709551616", true, false, std::nullopt, 18446744073709551616.0},
      {"1.0", false, false, std::nullopt, 1.0},
      {"1e2", false, false, std::nullopt, 100.0},
      {"-2.5E-3", false, true, std::nullopt, -0.0025},
      {"5e-324", false, false, std::nullopt, 5e-324},
      {"1e-400", false, false, std::nullopt, 0.0},     // underflows to zero
      {"-0.0001e-330", false, true, std::nullopt, -0.0},
      {"1.7976931348623157e308", false, false, std::nullopt, 1.7976931348623157e308},
      // Well-formed but too large for a double: kept as infinity, refused by readers.
      {"1e400", false, false, std::nullopt, inf},
      {"-0.1e99999999999999999999", false, true, std::nullopt, -inf},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().message();
    // Only overflow counts as out of range. 1e-400 turns into 0.0 and stays in range, while 1e400
    // is stored as infinity and does not.
    EXPECT_EQ(doc->number.in_range(), std::isfinite(c.value)) << c.text;
    ASSERT_TRUE(doc->is(Value::Type::number)) << c.text;
    EXPECT_EQ(doc->number.integer, c.integer) << c.text;
    EXPECT_EQ(doc->number.negative, c.negative) << c.text;
    EXPECT_EQ(doc->number.magnitude, c.magnitude) << c.text;
    EXPECT_EQ(doc->number.value, c.value) << c.text;
    // -0.0 == 0.0 holds, so the comparison above would miss a lost sign on "-0".
    EXPECT_EQ(std::signbit(doc->number.value), std::signbit(c.value)) << c.text;
  }
}

TEST(JsonParse, StringEscapes) {
  auto doc = parse(R"("q\" b\\ s\/ \b\f\n\r\t \u00e9 \u20AC \ud83d\ude00 \u0000")");
  ASSERT_TRUE(doc) << doc.error().message();
  // The s suffix keeps the final NUL as part of the string; a plain literal would be compared only
  // up to it. The two surrogate escapes must join into one character.
  EXPECT_EQ(doc->string, "q\" b\\ s/ \b\f\n\r\t é € 😀 \0"s);
}

TEST(JsonParse, MalformedDocumentsNameWhereTheyFail) {
  struct Case {
    std::string text;
    std::uint32_t line, column;
    const char* message;
  };
  // The position is where the faulty item starts, not where reading stopped: "1e" fails at column
  // 1 and a bad escape at its backslash. Input that ends early points just past the last
  // character, so "[1" gives column 3. In "01" the zero is already a whole number, which makes the
  // 1 a trailing character.
  const Case cases[] = {
      {"", 1, 1, "unexpected end of input"},
      {" \n\t", 2, 2, "unexpected end of input"},
      {"[1,]", 1, 4, "expected a value"},
      {"{\"a\":1,}", 1, 8, "expected a key"},
      {"{\"a\" 1}", 1, 6, "expected ':'"},
      {"{1:2}", 1, 2, "expected a key"},
      {"[1 2]", 1, 4, "expected ',' or ']'"},
      {"{\"a\":1 \"b\":2}", 1, 8, "expected ',' or '}'"},
      {"[1,\n2,\n?]", 3, 1, "expected a value"},
      {"[1", 1, 3, "unexpected end of input"},
      {"01", 1, 2, "trailing characters"},
      {"1.", 1, 1, "invalid number"},
      {"1.e5", 1, 1, "invalid number"},
      {"1e", 1, 1, "invalid number"},
      {"[-]", 1, 2, "invalid number"},
      {"+1", 1, 1, "expected a value"},
      {"NaN", 1, 1, "expected a value"},
      {"tru", 1, 1, "expected a value"},
      {"nulll", 1, 5, "trailing characters"},
      {"\"abc", 1, 5, "unterminated string"},
      {"\"a\x01\"", 1, 3, "control character"},
      {"\"a\nb\"", 1, 3, "control character"},
      {"\"\\x\"", 1, 2, "invalid escape"},
      {"\"\\u12\"", 1, 2, "invalid \\u escape"},
      {"\"ab\\ud800\"", 1, 4, "unpaired surrogate"},
      {"\"\\udc00\"", 1, 2, "unpaired surrogate"},
      {"\"\\ud800\\u0041\"", 1, 2, "unpaired surrogate"},
      {"\"é\xff\"", 1, 3, "invalid UTF-8"},
      {"\"\xc0\xaf\"", 1, 2, "invalid UTF-8"},          // overlong
      {"\"\xed\xa0\x80\"", 1, 2, "invalid UTF-8"},      // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", 1, 2, "invalid UTF-8"},  // past U+10FFFF
      {"\xef\xbb\xbf{}", 1, 1, "expected a value"},     // a byte-order mark
      {"{} x", 1, 4, "trailing characters"},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    const Error& e = doc.error();
    EXPECT_TRUE(e.is(ErrorKind::parse)) << c.text;
    EXPECT_NE(e.message().find(c.message), std::string::npos) << c.text << ": " << e.message();
    // The position has to close the message, so no text may be added after it.
    EXPECT_TRUE(e.message().ends_with(position(c.line, c.column))) << c.text << ": " << e.message();
  }
}

TEST(JsonParse, NestingIsCappedWithoutRecursingFurther) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)));
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep);
  // Column 129 is the first bracket over the cap; 128 nested arrays are still accepted.
  EXPECT_TRUE(deep.error().message().ends_with(position(1, 129))) << deep.error().message();

  // Far past the cap: an error, not a stack overflow.
  std::string hostile;
  for (int i = 0; i < 100000; ++i) hostile += "{\"a\":";
  auto r = parse(hostile);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::parse));
  // None of these objects is closed, so a parser that read to the end would complain about the end
  // of input. The depth message shows that it stopped at the cap.
  EXPECT_NE(r.error().message().find("nesting deeper than 128"), std::string::npos);

  // Objects and arrays count alike: {"a":[1]} is two levels deep, and the second array makes
  // three.
  Limits tight{.max_depth = 2};
  EXPECT_TRUE(parse("{\"a\":[1]}", tight));
  EXPECT_FALSE(parse("{\"a\":[[1]]}", tight));
}

TEST(JsonConvert, NumbersStringsAndContainers) {
  // Each number lands in the narrowest fit: `u` is too large for a signed 64-bit integer, `i` is
  // the smallest one there is, and `big` is one past the unsigned range and so becomes a float.
  // "1.0" stays a float although its value is whole.
  auto j = parse_nlohmann(
      R"({"u": 18446744073709551615, "i": -9223372036854775808, "f": 1.0, "big": 18446744073709551616,
          "s": "é", "a": [null, true], "o": {}})");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_TRUE((*j)["u"].is_number_unsigned());
  EXPECT_EQ((*j)["u"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE((*j)["i"].is_number_integer() && !(*j)["i"].is_number_unsigned());
  EXPECT_EQ((*j)["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE((*j)["f"].is_number_float());
  EXPECT_TRUE((*j)["big"].is_number_float());
  EXPECT_EQ((*j)["s"], "é");
  EXPECT_EQ((*j)["a"], nlohmann::json::parse("[null,true]"));
  EXPECT_TRUE((*j)["o"].is_object());

  auto huge = parse_nlohmann("[1,\n 1e400]");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is(ErrorKind::parse));
  EXPECT_EQ(huge.error().message(), "number out of range at line 2 column 2");
  // An integer of 400 digits is beyond a double as well, so the fallback to float that `big` gets
  // cannot save it.
  EXPECT_FALSE(parse_nlohmann("-" + std::string(400, '9')));
}

TEST(JsonConvert, RepeatedKeys) {
  const char* text = "{\"a\": 1,\n \"b\": {\"c\": 1, \"c\": 2}}";
  auto last = parse_nlohmann(text);
  ASSERT_TRUE(last);
  // Conversion lets the last repeat win, whereas find() on the tree returns the first. Code that
  // mixes the two can see different values for one key.
  EXPECT_EQ((*last)["b"]["c"], 2);

  auto rejected = parse_nlohmann(text, Duplicates::reject);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().is(ErrorKind::parse));
  // Column 16 is the opening quote of the second "c", so the repeat is blamed and not the first
  // use.
  EXPECT_EQ(rejected.error().message(), "duplicate key \"c\" at line 2 column 16");

  auto tree = parse("{\"z\": 1, \"a\": 2, \"z\": 3}");
  ASSERT_TRUE(tree);
  auto ordered = to_ordered(*tree);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(compact(*ordered).value(), "{\"z\":3,\"a\":2}");  // a repeat keeps its first place
}

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a/b", "\"a/b\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"é€😀", "\"é€😀\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(nlohmann::json(c.in)).value(), c.out);
    // And it reads back to the same text.
    EXPECT_EQ(parse(c.out).value().string, c.in);
  }
}

TEST(JsonWrite, PrettyAndCompactLayout) {
  auto v = nlohmann::ordered_json::parse(R"({"b": [1, {"x": "y", "e": {}}, []], "a": null, "c": {"d": [true]}})");
  EXPECT_EQ(compact(v).value(), R"({"b":[1,{"x":"y","e":{}},[]],"a":null,"c":{"d":[true]}})");
  // One space of indent per level, empty containers kept on one line, and no line feed after the
  // last brace.
  EXPECT_EQ(pretty(v).value(),
            "{\n"
            " \"b\": [\n"
            "  1,\n"
            "  {\n"
            "   \"x\": \"y\",\n"
            "   \"e\": {}\n"
            "  },\n"
            "  []\n"
            " ],\n"
            " \"a\": null,\n"
            " \"c\": {\n"
            "  \"d\": [\n"
            "   true\n"
            "  ]\n"
            " }\n"
            "}");
  // The sorting value type writes its keys in byte order.
  nlohmann::json sorted = v;
  EXPECT_EQ(compact(sorted).value(), R"({"a":null,"b":[1,{"e":{},"x":"y"},[]],"c":{"d":[true]}})");
  EXPECT_EQ(pretty(nlohmann::json::object()).value(), "{}");
  EXPECT_EQ(pretty(nlohmann::json::array()).value(), "[]");
  EXPECT_EQ(pretty(nlohmann::json(3)).value(), "3");
}

TEST(JsonWrite, Numbers) {
  struct Case {
    nlohmann::json value;
    const char* text;
  };
  // A whole double keeps ".0" or gets an exponent, since bare digits would read back as an
  // integer. The switch falls between 1e15, written out in full, and 1e16.
  const Case cases[] = {
      {2.0, "2.0"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.25, "1.25"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {3e20, "3e+20"},  // integral but large: an exponent, never bare digits
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::uint32_t{4294967295u}, "4294967295"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::int64_t{-42}, "-42"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact(c.value).value(), c.text);
}

TEST(JsonWrite, FloatsReadBackExactly) {
  // A fixed seed makes a failing value come back on the next run.
  std::mt19937_64 rng(7);
  nlohmann::json list = nlohmann::json::array();
  std::vector<double> wanted;
  while (wanted.size() < 5000) {
    // Random bits reach every exponent, very small and very large, which a uniform range would
    // hardly touch. Infinities and NaN turn up as well and are skipped because the writer refuses
    // them.
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    wanted.push_back(d);
    list.push_back(d);
  }
  // Ordinary magnitudes too, where the fixed and the integral forms are used.
  std::uniform_real_distribution<double> ordinary(-1e6, 1e6);
  for (int i = 0; i < 2000; ++i) {
    double d = i % 2 ? ordinary(rng) : std::round(ordinary(rng));
    wanted.push_back(d);
    list.push_back(d);
  }
  auto text = compact(list);
  ASSERT_TRUE(text);
  auto back = parse(*text);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->items.size(), wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Bits are compared because == would accept 0.0 for -0.0, and rounding a value between -0.5
    // and 0 gives just that.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->items[i].number.value), std::bit_cast<std::uint64_t>(wanted[i]))
        << wanted[i];
    EXPECT_FALSE(back->items[i].number.integer) << "a float was written as an integer: " << wanted[i];
  }
}

TEST(JsonWrite, RefusesWhatCouldNotBeReadBack) {
  struct Case {
    nlohmann::ordered_json value;
    const char* message;
  };
  nlohmann::ordered_json nested;
  // The braces make an array, so the infinity sits at index 1. In the reported path the slash
  // inside the key is written as ~1, as in a JSON Pointer, which turns "e/1" into "e~11".
  nested["passage"]["spans"]["e/1"] = {0.5, std::numeric_limits<double>::infinity()};
  const Case cases[] = {
      {std::nan(""), "cannot write a number that is not finite (NaN) at the top level"},
      {{{"start_s", -std::numeric_limits<double>::infinity()}}, "not finite (-inf) at /start_s"},
      {nested, "not finite (inf) at /passage/spans/e~11/1"},
      {{{"text", "ok"}, {"more", {1, "a\xff"}}}, "string that is not valid UTF-8 at /more/1"},
      {{{"\xc3", 1}}, "key that is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    for (Style style : {Style::compact, Style::pretty}) {
      // Text already in the buffer must survive a refusal. In several cases the bad value comes
      // after good ones, so output may have begun before it is found.
      std::string out = "kept";
      auto r = write(out, c.value, style);
      ASSERT_FALSE(r) << c.message;
      EXPECT_TRUE(r.error().is(ErrorKind::argument));
      EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
      EXPECT_EQ(out, "kept");  // nothing half-written is left behind
    }
  }
  std::string out = "x";
  ASSERT_TRUE(write(out, nlohmann::json{{"a", 1}}, Style::compact));
  // On success write() appends to the buffer instead of replacing what it holds.
  EXPECT_EQ(out, "x{\"a\":1}");
}

}  // namespace
}  // namespace quillfen::json
