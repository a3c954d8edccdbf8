/*
 * Cuts a multipart/form-data body held in memory into parts. The caller takes the boundary from
 * the request's content type with boundary() and hands it to parse(), which moves a single
 * position from delimiter to delimiter, reading each part's header block and copying the bytes up
 * to the next delimiter. Header parameters are read by the same helper for the content type and
 * for each part's Content-Disposition.
 */
#include "quillfen/web/multipart.hpp"

#include "quillfen/base/strings.hpp"

namespace quillfen::multipart {
namespace {

using strings::lower_ascii;
using strings::iequals;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::unexpected<Error> malformed(std::string_view why) {
  return fail(ErrorKind::parse, "malformed multipart body: {}", why);
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

// Parameters after the first ';' of a header value: name=token or name="quoted".
Result<std::vector<Param>> parse_params(std::string_view s) {
  std::vector<Param> out;
  size_t i = s.find(';');
  if (i == std::string_view::npos) return out;
  ++i;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ';')) ++i;
    if (i >= s.size()) break;
    size_t eq = s.find('=', i);
    size_t semi = s.find(';', i);
    // Without this test the '=' of a later parameter would be taken for this one: in "; foo;
    // name=x" the next '=' belongs to name.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      // A parameter without a value: skip it.
      i = semi == std::string_view::npos ? s.size() : semi + 1;
      continue;
    }
    Param p;
    for (char c : trim(s.substr(i, eq - i))) p.name.push_back(lower_ascii(c));
    i = eq + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // value, and a ';' within quotes does not end the parameter.
        if (c == '\\' && i < s.size()) {
          p.value.push_back(s[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          p.value.push_back(c);
        }
      }
      if (!closed) return malformed("unterminated quoted value");
      while (i < s.size() && s[i] != ';') ++i;
    } else {
      size_t end = s.find(';', i);
      if (end == std::string_view::npos) end = s.size();
      p.value = std::string(trim(s.substr(i, end - i)));
      // Left on the ';' or at the end; the skip at the top of the loop steps over it.
      i = end;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Fills in name, filename and content type; other headers must have a colon but are otherwise
// dropped. When a header or parameter is repeated, the later one wins.
Status read_headers(std::string_view block, Part& part) {
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') return malformed("folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed("header line without a name");
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-disposition")) {
      auto params = QF_TRY(parse_params(value));
      for (auto& p : params) {
        if (p.name == "name")
          part.name = std::move(p.value);
        else if (p.name == "filename")
          part.filename = std::move(p.value);
      }
    } else if (iequals(name, "content-type")) {
      part.content_type = std::string(value);
    }
  }
  return {};
}

}  // namespace

// The type is compared without regard to case, but the boundary keeps its own, as parse() matches
// it byte for byte. The first boundary parameter decides, and an unterminated quote anywhere in
// the parameters gives none.
std::optional<std::string> boundary(std::string_view content_type) {
  std::string_view type = trim(content_type.substr(0, content_type.find(';')));
  if (!iequals(type, "multipart/form-data")) return std::nullopt;
  auto params = parse_params(content_type);
  if (!params) return std::nullopt;
  for (auto& p : *params)
    if (p.name == "boundary") {
      if (p.value.empty() || p.value.size() > 70) return std::nullopt;
      return std::move(p.value);
    }
  return std::nullopt;
}

namespace {

// Whether the text after "--boundary" makes it a delimiter line: "--" (the last one), or
// optional blanks and a line end.
bool ends_delimiter(std::string_view after) {
  if (after.starts_with("--")) return true;
  while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
  // Rules out a longer word that merely begins with the boundary: with boundary "ab", the text
  // "--abc" leaves "c" here and remains data.
  return after.starts_with("\r\n");
}

// The position just past the next "\r\n--boundary" at or after `from` that is a delimiter
// line; npos when there is none.
size_t next_delimiter(std::string_view body, const std::string& separator, size_t from) {
  while (true) {
    size_t at = body.find(separator, from);
    if (at == std::string_view::npos) return at;
    size_t end = at + separator.size();
    if (ends_delimiter(body.substr(end))) return end;
    // A look-alike inside the data is passed over by one byte, and the search goes on.
    from = at + 1;
  }
}

}  // namespace

Result<std::vector<Part>> parse(std::string_view body, std::string_view boundary,
                                const Limits& limits) {
  if (boundary.empty()) return malformed("empty boundary");
  const std::string delimiter = "--" + std::string(boundary);
  const std::string separator = "\r\n" + delimiter;
  size_t pos;
  // Only a delimiter at the very start may lack the line end before it. Otherwise the text before
  // the first delimiter is a preamble and is skipped.
  if (body.starts_with(delimiter) && ends_delimiter(body.substr(delimiter.size()))) {
    pos = delimiter.size();
  } else {
    pos = next_delimiter(body, separator, 0);
    if (pos == std::string_view::npos) return malformed("no opening boundary");
  }
  std::vector<Part> parts;
  // On each turn pos is just past a delimiter that ends_delimiter accepted, so what follows is
  // "--" or blanks and a line end. The fixed step of two below relies on this.
  while (true) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return parts;  // the closing delimiter; the epilogue is ignored
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
      rest.remove_prefix(1);
      ++pos;
    }
    pos += 2;  // the line end, checked by ends_delimiter
    // Checked after the closing delimiter, so a body with exactly max_parts parts is still
    // accepted.
    if (parts.size() == limits.max_parts) return malformed("too many parts");

    Part part;
    rest = body.substr(pos);
    // A part without headers has just the blank line, which the search for a double line end below
    // would miss.
    if (rest.starts_with("\r\n")) {
      pos += 2;  // no headers
    } else {
      // The four extra bytes hold the double line end, so a block of exactly max_header_bytes
      // still fits, while the search never runs through a large part's data.
      std::string_view window = rest.substr(0, limits.max_header_bytes + 4);
      size_t end = window.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (window.size() < rest.size()) return malformed("part headers too large");
        return malformed("unterminated part headers");
      }
      QF_CHECK(read_headers(rest.substr(0, end), part));
      pos += end + 4;
    }
    size_t next = next_delimiter(body, separator, pos);
    if (next == std::string_view::npos) return malformed("part without a closing boundary");
    // next is past the delimiter, so the separator is taken off again. With boundary "b" the
    // separator is 5 bytes: data from 10 and next at 17 give 17 - 5 - 10 = 2 bytes. The copy lets
    // the part outlive the body.
    part.data = std::string(body.substr(pos, next - separator.size() - pos));
    parts.push_back(std::move(part));
    pos = next;
  }
}

}  // namespace quillfen::multipart
