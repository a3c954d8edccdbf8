// Greedy transcription of audio: the log-mel features, the audio encoder, then generation over
// the encoder's rows with the decoder (decoder.cpp).
#include <chrono>

#include "qf-mlx/writer.hpp"

namespace qf {

bool Writer::generate(const float* audio, size_t samples, const std::vector<int32_t>& prompt, int32_t placeholder,
                      bool bare, int32_t token_limit, const StopTest& stop, std::vector<int32_t>& tokens,
                      std::vector<float>& logprobs, Split& split) const {
  using Clock = std::chrono::steady_clock;
  tokens.clear();
  logprobs.clear();
  const Clock::time_point start = Clock::now();
  check_prompt(prompt);  // before the encoder spends its time
  const Tensor rows = encode(log_mel(audio, samples, stream));
  const Clock::time_point encoded = Clock::now();
  if (!generate_encoded(rows, prompt, placeholder, bare, token_limit, stop, tokens, logprobs, split)) return false;
  split.encode_s =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(encoded - start).count()) / 1e9;
  return true;
}

}  // namespace qf
