// The writer builder's entry point.
#include <optional>
#include <string>

#include "qf-mlx/builder.hpp"
#include "qf-mlx/native.hpp"

extern "C" int qf_writer_build(const char* base, const char* adapter, int layers_bits, int embed_bits,
                               int encoder_bits, const char* output, float lora_scale) {
  // Only base and output are required. A null adapter becomes nullopt below, which keeps a missing
  // adapter distinct from an empty path; an exception from the build gives -1 with its text.
  if (!base || !output) {
    qf::native::set_error("qf_writer_build: null path");
    return -1;
  }
  return qf::native::guarded("qf_writer_build", -1, [&] {
    const std::optional<std::string> a = adapter ? std::optional<std::string>(adapter) : std::nullopt;
    qf::build_writer(base, a, lora_scale, qf::Quant{layers_bits, embed_bits, encoder_bits}, output);
    return 0;
  });
}
