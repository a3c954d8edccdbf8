// Checks on names the writer produced.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/engine.hpp"

namespace quillfen::guard {

// Audio of fewer than 320 samples gives 0.
double speech_s(std::span<const float> audio);
// Best similarity over all pairs of form and word run; 0 when nothing can be compared.
double agreement(std::string_view text, const std::vector<std::string>& forms);
// Empty `hits` give no result.
std::optional<engine::Hit> unverified(std::string_view text, std::string_view plain,
                                      const std::vector<engine::Hit>& hits, std::span<const float> audio);

}  // namespace quillfen::guard
