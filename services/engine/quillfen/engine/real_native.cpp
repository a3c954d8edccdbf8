// The real engine's models over the native speech model: the spotter and writer front ends
// with the native writer, builder, speech encoders and buffer cache. Kept in its own file so
// that code using the engine with other parts links without the native model.
#include "qf-mlx/qf_mlx.hpp"
#include "qf-mlx/speech.hpp"
#include "quillfen/engine/real.hpp"

namespace quillfen::real {

static_assert(engine::longest_sample == qf::Speech::kMaxSamples, "enroll's limit is the speech encoders' own");

const Native& native() {
  static const std::unique_ptr<Native> instance = front_ends(Parts{
      .writer = &writer::native(),
      .builder = &writer::builder(),
      .encoders = spotter::speech_encoders(),
      .set_cache_limit = [](size_t bytes) { return qf_mlx::memory::set_cache_limit(bytes); },
      .clear_cache = [] { qf_mlx::memory::clear_cache(); },
  });
  return *instance;
}

}  // namespace quillfen::real
