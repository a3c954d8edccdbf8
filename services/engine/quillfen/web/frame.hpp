// What the frame's own sources share and the routes need not see.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "quillfen/web/http.hpp"

namespace quillfen::http {

// The frame's logger, "quillfen::http".
std::shared_ptr<spdlog::logger> frame_log();

// Percent-decoding that keeps a '%' not followed by two hex digits as it is; with
// `plus_is_space`, '+' is a blank (form encoding).
std::string percent_decode(std::string_view text, bool plus_is_space);

// The 500 of a handler's fault, logged as "a call failed".
Response internal_failure(std::string_view what);

}  // namespace quillfen::http
