// The static file service for the web client: GET and HEAD under one folder, index.html for
// folders, content types by extension, byte ranges and If-Modified-Since. Paths never leave
// the folder: "..", backslashes, NUL, encoded slashes and symbolic links that lead outside
// all answer 404.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillfen/web/http.hpp"

namespace quillfen::statics {

// The file a request path (percent-encoded, without the query) names under a root that is
// canonical; none when it is not a regular file inside the root.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& root,
                                             std::string_view raw_path);

// The content type for a file name, by its extension (application/octet-stream when unknown).
std::string_view content_type(std::string_view filename);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") and back.
std::string http_date(std::time_t t);
std::optional<std::time_t> parse_http_date(std::string_view text);

struct Range {
  std::uint64_t first;
  std::uint64_t length;
};
// A Range header against a file size: none when it should be ignored (not a single byte
// range, or malformed); a length of 0 when it cannot be satisfied (416).
std::optional<Range> parse_range(std::string_view header, std::uint64_t size);

// Answers a GET or HEAD under a canonical root folder.
http::Response serve(const std::filesystem::path& root, const http::Request& request);

// The fallback for paths outside the API: the static service when `web` names a folder
// (checked now), else 404 {"error": "That does not exist."} for every path.
http::Handler fallback(const std::optional<std::filesystem::path>& web);

}  // namespace quillfen::statics
