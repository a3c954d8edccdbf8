// Model files put into the hub cache (`weights::hub()`) the way the hub's tools lay them out.
#pragma once

#include <string>
#include <string_view>

#include "quillfen/engine/weights.hpp"

namespace quillfen::testing {

// Every file of the model under its snapshot, with the given bytes; a branch or tag revision is
// recorded in refs/ as `commit`.
void plant_model(const weights::Model& model, std::string_view bytes = "x",
                 const std::string& commit = "0123456789abcdef0123456789abcdef01234567");

}  // namespace quillfen::testing
