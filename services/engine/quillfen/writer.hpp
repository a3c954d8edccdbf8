// The writer front end: audio and a shortlist of names become a transcript.
#pragma once

#include <span>
#include <vector>

namespace quillfen::writer {

// The loudness of the speech in a clip: the RMS of its louder half of 20 ms frames.
// Never 0.
float speech_rms(std::span<const float> samples);

// The clip scaled so its speech is as loud as `target` (unchanged when it is silent).
std::vector<float> level_matched(std::span<const float> samples, float target);

}  // namespace quillfen::writer
