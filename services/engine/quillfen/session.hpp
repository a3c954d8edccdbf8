// Narration sessions: live audio for a page becomes drafts and settled passages.
#pragma once

#include <span>

namespace quillfen::session {

// The q-th percentile (0 to 100) of a non-empty list, interpolated between the sorted values
// (IEEE total order).
double percentile(std::span<const float> values, double q);

}  // namespace quillfen::session
