// A bounded multipart/form-data reader over a body held in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/base/error.hpp"

namespace quillfen::multipart {

struct Part {
  std::string name;                         // the Content-Disposition name; empty when none
  std::optional<std::string> filename;      // present when the part carries a file name
  std::optional<std::string> content_type;  // the part's own Content-Type, when given
  std::string data;
};

struct Limits {
  std::size_t max_parts = 128;
  std::size_t max_header_bytes = 8 * 1024;  // one part's header block
};

// The boundary of a multipart/form-data content type; none for another type or a missing,
// empty or over-long (above 70 characters) boundary.
std::optional<std::string> boundary(std::string_view content_type);

// Splits a body into its parts, in order. Malformed data (no opening or closing delimiter,
// a header line without a colon, an unterminated quoted value, a header block or part count
// beyond the limits) is a parse error.
Result<std::vector<Part>> parse(std::string_view body, std::string_view boundary,
                                const Limits& limits = {});

}  // namespace quillfen::multipart
