/*
 * Prepares text and byte counts for messages and offers small comparison helpers. Quoting and
 * trimming work on decoded characters through the unicode helpers, while the ASCII and hexadecimal
 * helpers look at one byte at a time and ignore the locale.
 */
#include "quillfen/base/strings.hpp"

#include <fmt/format.h>

#include "quillfen/base/unicode.hpp"

namespace quillfen::strings {

// Ill-formed bytes are decoded to the replacement character, so the result is valid UTF-8 whatever
// the input.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : unicode::decode(text)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          unicode::append(out, c);
    }
  }
  out += '"';
  return out;
}

std::string_view trim(std::string_view text) {
  auto chars = unicode::decode(text);
  size_t begin = 0, end = chars.size();
  while (begin < end && unicode::is_white_space(chars[begin])) ++begin;
  while (end > begin && unicode::is_white_space(chars[end - 1])) --end;
  // Character indices become byte offsets here; the result is a view into the caller's text, empty
  // when all of it is white space.
  size_t b = unicode::byte_offset(text, begin);
  size_t e = unicode::byte_offset(text, end);
  return text.substr(b, e - b);
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string size(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  // Each test checks only a lower bound, so the largest unit must come first.
  if (bytes >= 1'000'000'000) return fmt::format("{:.2f} GB", b / 1e9);
  if (bytes >= 1'000'000) return fmt::format("{:.1f} MB", b / 1e6);
  if (bytes >= 1'000) return fmt::format("{:.1f} kB", b / 1e3);
  return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
}

}  // namespace quillfen::strings
