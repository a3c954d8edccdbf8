// The spotter's letter helpers: they compare texts by their letters alone. They stand at the
// bottom of the system because the lexicon store uses them already.
#pragma once

#include <string>
#include <string_view>

namespace quillfen::spotter {

// The letter form of a text: only the lower-case ASCII letters a to z that remain after
// spelling out æ/Æ, compatibility decomposition (NFKD) and full lower-case mapping.
std::string letters(std::string_view text);

// 1 - Levenshtein distance / longer length, over Unicode scalar values; 1.0 when both are empty.
double similarity(std::string_view a, std::string_view b);

}  // namespace quillfen::spotter
