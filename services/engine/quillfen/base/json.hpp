// A strict JSON reader that keeps positions, member order and duplicate keys, and the one
// writer behind the compact and pretty output forms.
//
// Reading gives a document tree (`Value`) whose nodes carry their line and column, whose
// objects keep every member in the order written (repeated keys included) and whose numbers
// remember whether they were written as integers. Every failure is an `ErrorKind::parse`
// error whose message ends in "at line L column C" (columns count characters).
//
// Writing takes nlohmann values (`json` sorts keys, `ordered_json` keeps insertion order).
// Strings escape only the quotation mark, the reverse solidus and control characters; floats
// come out as the shortest text that reads back as the same double, integral ones of ordinary
// size with a fractional ".0". A float that is not finite, or a string that is not valid
// UTF-8, cannot be written: the writer fails (`ErrorKind::argument`) rather than put out text
// that would not read back. Write nlohmann values with these functions, never with `dump()`,
// which writes a NaN as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillfen/base/error.hpp"

namespace quillfen::json {

// 1-based; the column counts characters (Unicode scalar values) from the start of the line.
struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

struct Limits {
  // Arrays and objects nested deeper than this make the document unreadable.
  std::size_t max_depth = 128;
};

struct Number {
  bool integer = false;   // written without fraction and without exponent
  bool negative = false;  // written with a leading minus sign ("-0" included)
  // The absolute value of an integer that fits in 64 bits.
  std::optional<std::uint64_t> magnitude;
  // The nearest double; ±infinity for a number too large for one (well-formed JSON that
  // a reader needing the value must refuse as out of range).
  double value = 0;
  bool in_range() const;
};

struct Member;

struct Value {
  enum class Type : std::uint8_t { null, boolean, number, string, array, object };

  Type type = Type::null;
  Pos pos;  // where the value starts
  bool boolean = false;
  Number number;
  std::string string;            // valid UTF-8, escapes resolved
  std::vector<Value> items;      // array elements
  std::vector<Member> members;   // object members in document order, repeats kept

  bool is(Type t) const { return type == t; }
  // The first member with this key, or null.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Pos pos;  // where the key starts
  Value value;
};

// Parses one whole document: a value with nothing but whitespace (space, tab, line feed,
// carriage return) around it.
Result<Value> parse(std::string_view text, const Limits& limits = {});

// The parse error "<message> at line L column C".
Error error_at(Pos pos, std::string_view message);

// "null", "a boolean", "a number", "a string", "an array", "an object": for error messages.
std::string_view describe(const Value& value);

enum class Duplicates { last_wins, reject };

// Converts a document tree into an nlohmann value. Integers that fit become unsigned (or, when
// negative, signed) integers; other numbers become doubles. A repeated key keeps its later
// value, or with Duplicates::reject fails naming the key and its position.
Result<nlohmann::json> to_nlohmann(const Value& value, Duplicates duplicates = Duplicates::last_wins);
Result<nlohmann::ordered_json> to_ordered(const Value& value,
                                          Duplicates duplicates = Duplicates::last_wins);

// parse followed by to_nlohmann: how request bodies are read.
Result<nlohmann::json> parse_nlohmann(std::string_view text,
                                      Duplicates duplicates = Duplicates::last_wins,
                                      const Limits& limits = {});

enum class Style {
  compact,  // no whitespace at all
  pretty,   // one member per line, one space of indent per level, no final line break
};

// Appends the text of a value to `out`. On failure `out` is left as it was and the error
// names where in the value the offending number or string sits ("/passage/start_s").
Status write(std::string& out, const nlohmann::json& value, Style style);
Status write(std::string& out, const nlohmann::ordered_json& value, Style style);

Result<std::string> compact(const nlohmann::json& value);
Result<std::string> compact(const nlohmann::ordered_json& value);
Result<std::string> pretty(const nlohmann::json& value);
Result<std::string> pretty(const nlohmann::ordered_json& value);

}  // namespace quillfen::json
