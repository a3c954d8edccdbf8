// Audio as bytes and files: the one WAV form the system reads and writes (16 kHz, mono,
// 16-bit PCM), conversions between PCM and float samples, clean-ups of a clip, and a page's
// growing recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/base/error.hpp"

namespace quillfen::audio {

namespace fs = std::filesystem;

inline constexpr std::uint32_t sample_rate = 16000;
// Size of the canonical WAV header; a page recording's samples start here.
inline constexpr std::size_t header_size = 44;
// Length of the quiet pad in samples (half a second).
inline constexpr std::size_t quiet_pad_size = 8000;

// A rejected WAV is an Error of kind ErrorKind::bad_wav with a single link whose message is
// one of these texts.
struct BadWav {
  static constexpr std::string_view not_wav = "That recording is not a WAV file.";
  static constexpr std::string_view wrong_format = "A recording must be 16 kHz, mono, 16-bit WAV.";
  static constexpr std::string_view empty = "That recording is empty.";
};

// The samples of a 16 kHz mono 16-bit WAV held in memory. Other chunks, another chunk order
// before the data, the extensible format tag (with the PCM sub-format only) and a data size
// past the end are accepted.
Result<std::vector<float>> decode_wav(std::string_view bytes);

// Reads a whole file ("reading <path>: ..." on failure) and decodes it; a rejection comes back
// as the bad_wav error itself, without context.
Result<std::vector<float>> read_wav(const fs::path& path);

// Writes the samples as a WAV file through tmp_path(path): written whole, synced, renamed over
// the path. A temporary that cannot be written fails with "writing <tmp>: ...".
Status write_wav(const fs::path& path, std::span<const float> samples);

// The 44-byte header for that many PCM bytes followed by the bytes unchanged.
std::string wav_of_pcm(std::string_view pcm);

// Signed 16-bit little-endian samples to floats (v / 32768); a trailing odd byte is ignored.
std::vector<float> pcm_to_float(std::string_view pcm);

// Floats to 16-bit little-endian PCM: clamped to [-1, 1], times 32767, cut toward zero;
// NaN gives 0.
std::string float_to_pcm(std::span<const float> samples);

// The temporary name for an atomic write of a path: its last component with ".tmp" appended.
fs::path tmp_path(const fs::path& path);

// The samples without their quiet ends (below 5 % of the peak), keeping 800 samples of margin
// before the first loud sample and 799 after the last. A clip quiet throughout comes back whole.
std::vector<float> trim(std::span<const float> samples);

// Fills every run of at least 160 digitally silent samples (|x| <= 3/65536) with the quiet pad,
// sample k taking pad value k mod 8000. A clip without such a run is handed back as it came
// (move it in to avoid any copy).
std::vector<float> audible(std::vector<float> samples);

// Half a second of fixed white noise at a very low level (RMS 1e-4, mean 0, peak under 4e-4);
// every call gives the same values.
std::vector<float> quiet_pad();

// A time in seconds as the index of a sample at 16 kHz, rounded down: negative and NaN give 0,
// values past the 64-bit range saturate.
std::uint64_t sample_index(double seconds);

// One page's recording: a canonical WAV header followed by PCM that runs to the end of the file.
// Readers never use the header: sample i lies at byte 44 + 2i. Holds no open file; making one
// touches nothing on disk.
struct PageAudio {
  fs::path path;

  // Adds PCM bytes (whole samples) at the end and rewrites the header's two sizes. A missing
  // file, or one too short to hold a header, is started with an empty header first; an existing
  // file is never truncated, except for the torn half sample that a crash can leave at its end. A write that fails part way is cut back to the old length, so the
  // recording keeps its timeline, and the failure is returned.
  Status append(std::string_view pcm) const;

  // The PCM bytes of samples floor(from_s * 16000) up to floor(to_s * 16000), as many whole
  // samples as the file holds. Negative and NaN times count as 0. Never fails: an unopenable
  // file or a failed read gives an empty or shortened answer.
  std::string read_pcm(double from_s, double to_s) const;
  // Like read_pcm, but a recording that cannot be opened or read (missing, no header, a failed
  // read) is an error rather than empty audio.
  Result<std::string> read_pcm_checked(double from_s, double to_s) const;
  Result<std::vector<float>> read_checked(double from_s, double to_s) const;
  // The float samples of the stretch that the recording holds, read like read_pcm; none when it
  // holds none of the stretch: no file, a file too short for its header, or one that ends at or
  // before the stretch's first sample. A stretch that ends where it starts holds no samples but
  // is answered when the recording reaches it. A file that will not open otherwise, or read, is
  // an error.
  Result<std::optional<std::vector<float>>> read_held(double from_s, double to_s) const;

  // read_pcm converted with pcm_to_float.
  std::vector<float> read(double from_s, double to_s) const;
};

}  // namespace quillfen::audio
