// Checks on the names the writer produced in a short utterance.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/engine/engine.hpp"

namespace quillfen::guard {

// Seconds from the first to the last speech frame of a clip (0 when there is none).
double speech_s(std::span<const float> audio);

// The best letter similarity between any of the forms and any word window of the text.
double agreement(std::string_view text, const std::vector<std::string>& forms);

// A hit whose name the writer wrote although the plain text has nothing like it and its
// acoustic evidence is weak; only for utterances under 1.2 s of speech.
std::optional<engine::Hit> unverified(std::string_view text, std::string_view plain,
                                      const std::vector<engine::Hit>& hits, std::span<const float> audio);

}  // namespace quillfen::guard

namespace quillfen::session {

// The q-th percentile (0 to 100) of a non-empty list, interpolated between the sorted values
// (IEEE total order).
double percentile(std::span<const float> values, double q);

}  // namespace quillfen::session
