/*
 * Parses JSON text into a tree that remembers positions, converts that tree to nlohmann values,
 * and writes such values back as text. Parsing is a single recursive pass that checks UTF-8,
 * nesting depth and grammar. Duplicate keys and numbers too large for a double survive it and are
 * judged only on conversion, so a reader that walks the tree itself can ignore them. Writing
 * appends to the caller's string and cuts it back to its old length on failure, naming the path of
 * the offending value.
 */
#include "quillfen/base/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace quillfen::json {

namespace {

// Length of the well-formed UTF-8 sequence that starts at s[i] (a non-ASCII lead byte),
// or 0 when the bytes there are ill-formed.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Past the end this gives 0x100, which lies outside every range tested below, so a cut-off
  // sequence fails without a bounds check of its own.
  auto byte = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100; };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  unsigned b0 = byte(i);
  // Lead bytes C0 and C1 are left out because they could only spell ASCII characters in two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  // A second byte below A0 would spell a character under U+0800, which belongs in two bytes.
  if (b0 == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  // A second byte above 9F would give a surrogate, U+D800 to U+DFFF, which UTF-8 does not allow.
  if (b0 == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  // A second byte below 90 would spell a character under U+10000, which belongs in three bytes.
  if (b0 == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // The cap of 8F stops at U+10FFFF, the last code point.
  if (b0 == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Expects a code point up to U+10FFFF that is no surrogate, which escape() makes sure of. The lead
// byte takes the top bits and each following byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A recursive descent parser over a view of the text. Each construct's function starts on its
// first character and leaves i_ just past its last one, with whitespace handled between them. i_
// counts bytes while column_ counts characters, so every advance must move both in step.
class Parser {
 public:
  Parser(std::string_view text, const Limits& limits) : s_(text), limits_(limits) {}

  Result<Value> document() {
    skip_whitespace();
    Value root;
    QF_CHECK(value(root, 0));
    skip_whitespace();
    // A text holds exactly one document: "1 2" fails at column 3.
    if (i_ < s_.size()) return fail(error_at(here(), "trailing characters after the document"));
    return root;
  }

 private:
  Pos here() const { return {line_, column_}; }
  bool at_end() const { return i_ >= s_.size(); }
  // Callers check at_end() first, since this reads without a bounds check.
  char peek() const { return s_[i_]; }
  // Steps over one ASCII character that is not a line feed.
  void step() {
    ++i_;
    ++column_;
  }

  void skip_whitespace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        // Lines are counted only here, which suffices because a raw line feed inside a string is
        // rejected as a control character.
        ++line_;
        column_ = 1;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        step();
      } else {
        break;
      }
    }
  }

  // The position is noted before anything is consumed, so later errors can point at the start of
  // the value. depth is the number of containers already open around it, and only an object or
  // array raises it.
  Status value(Value& out, std::size_t depth) {
    out.pos = here();
    if (at_end()) return fail(error_at(here(), "unexpected end of input, expected a value"));
    switch (peek()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.type = Value::Type::string;
        return string(out.string);
      case 't':
        out.type = Value::Type::boolean;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.type = Value::Type::boolean;
        out.boolean = false;
        return literal("false");
      case 'n':
        out.type = Value::Type::null;
        return literal("null");
      default:
        if (peek() == '-' || is_digit(peek())) {
          out.type = Value::Type::number;
          return number(out.number);
        }
        return fail(error_at(here(), "expected a value"));
    }
  }

  // Matches just the letters of the word. In "truex" the word passes and the caller then stumbles
  // over the "x".
  Status literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail(error_at(here(), "expected a value"));
    i_ += word.size();
    column_ += static_cast<std::uint32_t>(word.size());
    return {};
  }

  Status too_deep() {
    return fail(error_at(here(), fmt::format("nesting deeper than {} levels", limits_.max_depth)));
  }

  Status object(Value& out, std::size_t depth) {
    // Checked before descending, which bounds the recursion and so the stack. With a limit of 1,
    // {"a":1} passes and {"a":{}} is refused.
    if (depth > limits_.max_depth) return too_deep();
    out.type = Value::Type::object;
    step();  // {
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      step();
      return {};
    }
    for (;;) {
      // The loop comes back here after a comma, so {"a":1,} fails for want of a key.
      if (at_end() || peek() != '"') return fail(error_at(here(), "expected a key (a string)"));
      // Repeated keys are all kept, in text order. The reference m stays usable during the nested
      // parse because inner members go into m.value, not into this container.
      Member& m = out.members.emplace_back();
      m.pos = here();
      QF_CHECK(string(m.key));
      skip_whitespace();
      if (at_end() || peek() != ':') return fail(error_at(here(), "expected ':' after the key"));
      step();
      skip_whitespace();
      QF_CHECK(value(m.value, depth));
      skip_whitespace();
      if (at_end()) return fail(error_at(here(), "unexpected end of input in an object"));
      if (peek() == '}') {
        step();
        return {};
      }
      if (peek() != ',') return fail(error_at(here(), "expected ',' or '}'"));
      step();
      skip_whitespace();
    }
  }

  Status array(Value& out, std::size_t depth) {
    if (depth > limits_.max_depth) return too_deep();
    out.type = Value::Type::array;
    step();  // [
    skip_whitespace();
    if (!at_end() && peek() == ']') {
      step();
      return {};
    }
    for (;;) {
      // The element is parsed in place. After a comma a value must follow, so "[1,]" is refused by
      // value().
      QF_CHECK(value(out.items.emplace_back(), depth));
      skip_whitespace();
      if (at_end()) return fail(error_at(here(), "unexpected end of input in an array"));
      if (peek() == ']') {
        step();
        return {};
      }
      if (peek() != ',') return fail(error_at(here(), "expected ',' or ']'"));
      step();
      skip_whitespace();
    }
  }

  // Reads four hexadecimal digits after "\u".
  std::optional<char32_t> hex4() {
    // i_ never passes the end of the text, so the subtraction cannot wrap.
    if (s_.size() - i_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      // Each digit shifts the earlier ones up by four bits, so "00e9" gives 0xE9. The position
      // moves only once all four digits have proved good.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    i_ += 4;
    column_ += 4;
    return v;
  }

  Status escape(std::string& out) {
    // Errors in the escape itself point at its backslash instead of the character where decoding
    // stopped.
    Pos start = here();
    step();  // backslash
    if (at_end()) return fail(error_at(here(), "unterminated string"));
    char c = peek();
    step();
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return fail(error_at(start, "invalid escape in a string"));
    }
    auto unit = hex4();
    if (!unit) return fail(error_at(start, "invalid \\u escape"));
    char32_t c32 = *unit;
    // A low surrogate may only follow a high one, so it cannot come first.
    if (c32 >= 0xDC00 && c32 <= 0xDFFF) return fail(error_at(start, "unpaired surrogate in a \\u escape"));
    if (c32 >= 0xD800 && c32 <= 0xDBFF) {
      if (s_.substr(i_, 2) != "\\u") return fail(error_at(start, "unpaired surrogate in a \\u escape"));
      i_ += 2;
      column_ += 2;
      auto low = hex4();
      if (!low) return fail(error_at(start, "invalid \\u escape"));
      if (*low < 0xDC00 || *low > 0xDFFF) return fail(error_at(start, "unpaired surrogate in a \\u escape"));
      c32 = 0x10000 + ((c32 - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, c32);
    return {};
  }

  // Decodes into out up to and including the closing quote. Everything it appends is well-formed
  // UTF-8, whether copied or unescaped.
  Status string(std::string& out) {
    step();  // opening quote
    for (;;) {
      if (at_end()) return fail(error_at(here(), "unterminated string"));
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        step();
        return {};
      }
      if (c == '\\') {
        QF_CHECK(escape(out));
      } else if (c < 0x20) {
        return fail(error_at(here(), "control character in a string (it must be escaped)"));
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        step();
      } else {
        std::size_t n = utf8_length(s_, i_);
        if (n == 0) return fail(error_at(here(), "invalid UTF-8 in a string"));
        // A checked sequence is copied whole and counts as one column, however many bytes it has.
        out.append(s_.substr(i_, n));
        i_ += n;
        ++column_;
      }
    }
  }

  // Checks the JSON grammar by hand, since from_chars alone would accept forms JSON forbids. It
  // then fills an exact magnitude for plain integers that fit 64 bits, and a double for every
  // number.
  Status number(Number& out) {
    Pos start = here();
    std::size_t begin = i_;
    if (peek() == '-') {
      out.negative = true;
      step();
    }
    std::size_t int_begin = i_;
    if (at_end() || !is_digit(peek())) return fail(error_at(start, "invalid number"));
    // A leading zero ends the integer part, so in "01" the "1" is left over and the caller refuses
    // it.
    if (peek() == '0') {
      step();
    } else {
      while (!at_end() && is_digit(peek())) step();
    }
    std::size_t int_end = i_;
    // The digit ranges are kept for judging the size of a number that from_chars finds out of
    // range.
    std::size_t frac_begin = i_, frac_end = i_;
    bool fraction = false, exponent = false;
    long long exp_value = 0;
    if (!at_end() && peek() == '.') {
      fraction = true;
      step();
      frac_begin = i_;
      if (at_end() || !is_digit(peek())) return fail(error_at(start, "invalid number"));
      while (!at_end() && is_digit(peek())) step();
      frac_end = i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      exponent = true;
      step();
      bool exp_negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        exp_negative = peek() == '-';
        step();
      }
      if (at_end() || !is_digit(peek())) return fail(error_at(start, "invalid number"));
      while (!at_end() && is_digit(peek())) {
        // Growth stops at ten digits, so a very long exponent cannot overflow. Such a value is
        // already far beyond the range of a double.
        if (exp_value < 1'000'000'000) exp_value = exp_value * 10 + (peek() - '0');
        step();
      }
      if (exp_negative) exp_value = -exp_value;
    }
    std::string_view text = s_.substr(begin, i_ - begin);
    // Only the spelling counts: "1.0" and "1e2" are not integers here, though their values are
    // whole.
    out.integer = !fraction && !exponent;

    if (out.integer) {
      std::uint64_t m = 0;
      bool fits = true;
      for (std::size_t k = int_begin; k < int_end; ++k) {
        unsigned d = static_cast<unsigned>(s_[k] - '0');
        // Tests before multiplying whether m * 10 + d would exceed 64 bits. The largest value ends
        // in 1615: with a last digit of 5 it passes, with 6 the magnitude stays unset and only the
        // double remains.
        if (m > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          fits = false;
          break;
        }
        m = m * 10 + d;
      }
      if (fits) out.magnitude = m;
    }

    double v = 0;
    // Unlike strtod, from_chars ignores the locale, so the decimal point is a dot everywhere. The
    // view includes the minus sign, so v comes out signed.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Tell an underflow (the value rounds to zero) from an overflow by the decimal order
      // of magnitude of the first significant digit.
      long long order = 0;
      bool found = false;
      for (std::size_t k = int_begin; k < int_end && !found; ++k)
        if (s_[k] != '0') {
          // The order is the power of ten of the first nonzero digit: 2 for "123".
          order = static_cast<long long>(int_end - k) - 1;
          found = true;
        }
      for (std::size_t k = frac_begin; k < frac_end && !found; ++k)
        if (s_[k] != '0') {
          // Behind the point the order is negative: "0.001e-400" has order -3, and -3 - 400 is
          // below zero, so the value becomes 0. For "1e400" the sum is 400, so it becomes
          // infinity.
          order = -static_cast<long long>(k - frac_begin) - 1;
          found = true;
        }
      // Too large for a double: still well-formed JSON, so only a reader that needs the
      // value fails on it (a skipped member does not).
      if (order + exp_value >= 0) v = std::numeric_limits<double>::infinity();
      else v = 0.0;
      // The replacement value carries no sign yet: "-1e400" becomes minus infinity and "-1e-400"
      // becomes -0.0.
      if (out.negative) v = -v;
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return fail(error_at(start, "invalid number"));
    }
    out.value = v;
    return {};
  }

  std::string_view s_;
  Limits limits_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

// Rebuilds the tree as either nlohmann type, copying the strings. The first error met in document
// order ends the conversion, so no partial value is returned.
template <class J>
Result<J> convert(const Value& v, Duplicates duplicates) {
  switch (v.type) {
    case Value::Type::null:
      return J(nullptr);
    case Value::Type::boolean:
      return J(v.boolean);
    case Value::Type::number: {
      const Number& n = v.number;
      // Integers that fit keep every digit, which a double could not promise above 2^53. The
      // others fall through and become doubles.
      if (n.integer && n.magnitude) {
        // "-0" takes the negative path below and becomes the integer 0, without its sign.
        if (!n.negative) return J(*n.magnitude);
        constexpr std::uint64_t limit = std::uint64_t{1} << 63;
        if (*n.magnitude < limit) return J(-static_cast<std::int64_t>(*n.magnitude));
        // 2^63 has no positive counterpart in int64_t, so the lowest value cannot be made by
        // negation. Anything further below falls through to the double.
        if (*n.magnitude == limit) return J(std::numeric_limits<std::int64_t>::min());
      }
      // The infinity that number() stored for an overflow turns into an error here, at the
      // position of the number.
      if (!n.in_range()) return fail(error_at(v.pos, "number out of range"));
      return J(n.value);
    }
    case Value::Type::string:
      return J(v.string);
    case Value::Type::array: {
      J out = J::array();
      for (const Value& item : v.items) out.push_back(QF_TRY(convert<J>(item, duplicates)));
      return out;
    }
    case Value::Type::object: {
      J out = J::object();
      for (const Member& m : v.members) {
        // Looked up before the assignment, so the error points at the repeated key. Without
        // rejection the last value wins: {"a":1,"a":2} gives 2.
        if (duplicates == Duplicates::reject && out.contains(m.key))
          return fail(error_at(m.pos, fmt::format("duplicate key \"{}\"", m.key)));
        out[m.key] = QF_TRY(convert<J>(m.value, duplicates));
      }
      return out;
    }
  }
  return J(nullptr);
}

// ---- writing ----

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Takes finite values only, which the writer checks first. The digits are the shortest that read
// back to the same double.
void write_double(std::string& out, double v) {
  char buf[64];
  std::to_chars_result r;
  // Integral values keep a visible float form: "2.0" up to 1e16, an exponent beyond.
  bool integral = v == std::trunc(v);
  bool ordinary = std::fabs(v) < 1e16;
  // 3.0 is printed as "3" and gets its ".0" below, 1e16 becomes "1e+16" and 0.5 stays "0.5".
  // Without the suffix, reading the text back would yield an integer.
  if (integral && ordinary) r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  else if (integral) r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  else r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
  if (integral && ordinary) out += ".0";
}

// A JSON-pointer-like path segment, for error messages.
std::string segment(std::string_view key) {
  std::string out = "/";
  for (char c : key) {
    // The tilde introduces the escapes, so it needs one itself: the key "a/b~" becomes "/a~1b~0".
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

struct WriteFault {
  std::string what;
  std::string path;  // built from the inside out while unwinding
};

// Walks a value depth first and appends its text. On failure the text written so far stays in
// out_, and write_any removes it.
template <class J>
class Writer {
 public:
  Writer(std::string& out, Style style) : out_(out), pretty_(style == Style::pretty) {}

  // Returns false with fault_ set when something cannot be written.
  bool value(const J& v, std::size_t level) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
      case T::null:
        out_ += "null";
        return true;
      case T::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return true;
      case T::number_integer:
        out_ += fmt::format("{}", v.template get<std::int64_t>());
        return true;
      case T::number_unsigned:
        out_ += fmt::format("{}", v.template get<std::uint64_t>());
        return true;
      case T::number_float: {
        double d = v.template get<double>();
        // JSON has no spelling for NaN or infinity, so they are refused instead of being replaced
        // by null.
        if (!std::isfinite(d)) {
          fault_.what = fmt::format("cannot write a number that is not finite ({})",
                                    std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf"));
          return false;
        }
        write_double(out_, d);
        return true;
      }
      case T::string: {
        const auto& s = v.template get_ref<const typename J::string_t&>();
        if (!valid_utf8(s)) {
          fault_.what = "cannot write a string that is not valid UTF-8";
          return false;
        }
        write_string(out_, s);
        return true;
      }
      case T::array: {
        // Empty containers are written closed up in both styles, without a line break between the
        // brackets.
        if (v.empty()) {
          out_ += "[]";
          return true;
        }
        out_ += '[';
        std::size_t index = 0;
        for (const J& item : v) {
          if (index > 0) out_ += ',';
          open_line(level + 1);
          if (!value(item, level + 1)) {
            // Each level puts its own part in front while returning: a fault in item 2 of the
            // array under "a" gives "/2", then "/a/2".
            fault_.path = fmt::format("/{}", index) + fault_.path;
            return false;
          }
          ++index;
        }
        open_line(level);
        out_ += ']';
        return true;
      }
      case T::object: {
        if (v.empty()) {
          out_ += "{}";
          return true;
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          open_line(level + 1);
          // The path of this fault ends at the enclosing object, because the key itself is not
          // valid text for a message.
          if (!valid_utf8(it.key())) {
            fault_.what = "cannot write a key that is not valid UTF-8";
            return false;
          }
          write_string(out_, it.key());
          out_ += pretty_ ? ": " : ":";
          if (!value(it.value(), level + 1)) {
            fault_.path = segment(it.key()) + fault_.path;
            return false;
          }
        }
        open_line(level);
        out_ += '}';
        return true;
      }
      case T::binary:
        fault_.what = "cannot write a binary value";
        return false;
      case T::discarded:
        fault_.what = "cannot write a discarded value";
        return false;
    }
    return false;
  }

  const WriteFault& fault() const { return fault_; }

 private:
  // Breaks the line and indents by one space per level in the pretty style; the compact style gets
  // nothing.
  void open_line(std::size_t level) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(level, ' ');
  }

  std::string& out_;
  bool pretty_;
  WriteFault fault_;
};

template <class J>
Status write_any(std::string& out, const J& value, Style style) {
  // Text the caller already had in out lies before this mark and survives a failure.
  std::size_t mark = out.size();
  Writer<J> writer(out, style);
  if (writer.value(value, 0)) return {};
  out.resize(mark);
  const WriteFault& f = writer.fault();
  // The path is empty when the fault lies in the outermost value itself or in one of its keys.
  return fail(ErrorKind::argument, "{} at {}", f.what, f.path.empty() ? "the top level" : f.path);
}

template <class J>
Result<std::string> write_new(const J& value, Style style) {
  std::string out;
  QF_CHECK(write_any(out, value, style));
  return out;
}

}  // namespace

bool Number::in_range() const { return std::isfinite(value); }

// Searches from the front, so the first of several equal keys is found, unlike in a conversion
// that lets the last one win. The pointer leads into this value's own members, so it must not be
// used after they change or go away.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

Error error_at(Pos pos, std::string_view message) {
  return Error::make(ErrorKind::parse, "{} at line {} column {}", message, pos.line, pos.column);
}

std::string_view describe(const Value& value) {
  switch (value.type) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return "a boolean";
    case Value::Type::number: return "a number";
    case Value::Type::string: return "a string";
    case Value::Type::array: return "an array";
    case Value::Type::object: return "an object";
  }
  return "a value";
}

Result<Value> parse(std::string_view text, const Limits& limits) { return Parser(text, limits).document(); }

Result<nlohmann::json> to_nlohmann(const Value& value, Duplicates duplicates) {
  return convert<nlohmann::json>(value, duplicates);
}

Result<nlohmann::ordered_json> to_ordered(const Value& value, Duplicates duplicates) {
  return convert<nlohmann::ordered_json>(value, duplicates);
}

Result<nlohmann::json> parse_nlohmann(std::string_view text, Duplicates duplicates, const Limits& limits) {
  // The whole text is parsed first, so a syntax error anywhere is reported ahead of a duplicate
  // key or an oversized number.
  Value tree = QF_TRY(parse(text, limits));
  return to_nlohmann(tree, duplicates);
}

Status write(std::string& out, const nlohmann::json& value, Style style) { return write_any(out, value, style); }
Status write(std::string& out, const nlohmann::ordered_json& value, Style style) {
  return write_any(out, value, style);
}

Result<std::string> compact(const nlohmann::json& value) { return write_new(value, Style::compact); }
Result<std::string> compact(const nlohmann::ordered_json& value) { return write_new(value, Style::compact); }
Result<std::string> pretty(const nlohmann::json& value) { return write_new(value, Style::pretty); }
Result<std::string> pretty(const nlohmann::ordered_json& value) { return write_new(value, Style::pretty); }

}  // namespace quillfen::json
