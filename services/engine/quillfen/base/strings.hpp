// Small text helpers shared by messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillfen::strings {

// The text as a quoted literal for messages: between double quotes, with a backslash before
// each double quote and backslash, \n \r \t \0 for those controls, and \u{..} (lower-case hex)
// for the other control characters.
std::string quote(std::string_view text);

// The text without leading and trailing ASCII or Unicode white space.
std::string_view trim(std::string_view text);

// ASCII letters in lower case; every other byte unchanged.
char lower_ascii(char c);
std::string lower_ascii(std::string_view text);
// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);
// The value of a hexadecimal digit (either case), or -1.
int hex_value(char c);

// A byte count for people, in decimal units: "512 bytes", "12.5 kB", "310.0 MB", "4.62 GB".
std::string size(std::uint64_t bytes);

}  // namespace quillfen::strings
