/*
 * Quoting and trimming both decode the text to code points first, so they judge whole characters
 * rather than bytes.
 */
#include "quillfen/strings.hpp"

#include <fmt/format.h>

#include "quillfen/unicode.hpp"

namespace quillfen::strings {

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

// The answer is a view into the caller's bytes and must not outlive them; all-white text gives an
// empty one.
std::string_view trim(std::string_view text) {
  auto chars = unicode::decode(text);
  size_t begin = 0, end = chars.size();
  while (begin < end && unicode::is_white_space(chars[begin])) ++begin;
  while (end > begin && unicode::is_white_space(chars[end - 1])) --end;
  // Code point positions are not byte positions: for a two-byte é between two spaces, 1 and 2
  // become 1 and 3.
  size_t b = unicode::byte_offset(text, begin);
  size_t e = unicode::byte_offset(text, end);
  return text.substr(b, e - b);
}

}  // namespace quillfen::strings
