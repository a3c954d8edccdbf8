#include "support/ws_fakes.hpp"

#include "quillfen/audio.hpp"

namespace quillfen::testing {

std::string Bursts::pcm() const { return audio::float_to_pcm(samples); }

}  // namespace quillfen::testing
