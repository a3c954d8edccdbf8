#include "quillfen/store/audio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "quillfen/base/files.hpp"

namespace quillfen::audio {
namespace {

// ---- little-endian fields ----

std::uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t get_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void put_u16(char* out, std::uint16_t v) {
  out[0] = static_cast<char>(v & 0xff);
  out[1] = static_cast<char>(v >> 8);
}

void put_u32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Format tags, and the extensible form's size and PCM sub-format GUID
// (00000001-0000-0010-8000-00aa00389b71 as stored).
constexpr std::uint16_t pcm_tag = 1;
constexpr std::uint16_t extensible_tag = 0xFFFE;
constexpr std::size_t extensible_size = 40;
constexpr std::string_view pcm_subformat{"\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16};

// The canonical header for a data chunk of `pcm_bytes` bytes (sizes keep their low 32 bits).
std::array<char, header_size> header_for(std::uint64_t pcm_bytes) {
  std::array<char, header_size> h{};
  char* p = h.data();
  std::memcpy(p, "RIFF", 4);
  put_u32(p + 4, static_cast<std::uint32_t>(36 + pcm_bytes));
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put_u32(p + 16, 16);
  put_u16(p + 20, pcm_tag);          // PCM
  put_u16(p + 22, 1);                // channels
  put_u32(p + 24, sample_rate);      // samples per second
  put_u32(p + 28, sample_rate * 2);  // bytes per second
  put_u16(p + 32, 2);                // bytes per frame
  put_u16(p + 34, 16);               // bits per sample
  std::memcpy(p + 36, "data", 4);
  put_u32(p + 40, static_cast<std::uint32_t>(pcm_bytes));
  return h;
}

Error bad_wav(std::string_view message) { return Error(ErrorKind::bad_wav, std::string(message)); }

// A bare operating-system error; the page recording adds no context of its own.
Error io_error(int err) { return files::os_cause(err); }

// ---- conversions ----

std::int16_t sample_to_pcm(float x) {
  if (std::isnan(x)) return 0;
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  // |scaled| <= 32767, so the conversion below is always in range.
  const float scaled = clamped * 32767.0f;
  return static_cast<std::int16_t>(scaled);
}

// ---- the quiet pad ----

constexpr double const_sqrt(double x) {
  if (x <= 0.0) return 0.0;
  double r = x >= 1.0 ? x : 1.0;
  for (int i = 0; i < 200; ++i) {
    const double next = 0.5 * (r + x / r);
    if (next == r) break;
    r = next;
  }
  return r;
}

// Gaussian-like white noise (sum of twelve uniforms) from a fixed seed, centred, scaled to an
// RMS of 1e-4 and with its rare far tails clipped so that the peak stays under 4e-4.
constexpr std::array<float, quiet_pad_size> make_quiet_pad() {
  constexpr double target_rms = 1.0e-4;
  constexpr double limit = 3.9e-4;
  std::array<double, quiet_pad_size> d{};
  std::uint64_t state = 0x51ed2701a3c4f9b7ULL;
  auto next_unit = [&state]() {
    // splitmix64
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  };
  for (auto& v : d) {
    double sum = 0.0;
    for (int k = 0; k < 12; ++k) sum += next_unit();
    v = sum - 6.0;
  }
  for (int pass = 0; pass < 8; ++pass) {
    double mean = 0.0;
    for (double v : d) mean += v;
    mean /= static_cast<double>(d.size());
    double power = 0.0;
    for (double& v : d) {
      v -= mean;
      power += v * v;
    }
    const double scale = target_rms / const_sqrt(power / static_cast<double>(d.size()));
    for (double& v : d) {
      v *= scale;
      if (pass + 1 < 8) v = v > limit ? limit : (v < -limit ? -limit : v);
    }
  }
  std::array<float, quiet_pad_size> out{};
  for (std::size_t i = 0; i < d.size(); ++i) out[i] = static_cast<float>(d[i]);
  return out;
}

constexpr std::array<float, quiet_pad_size> quiet_pad_table = make_quiet_pad();

// ---- file helpers ----

using files::Fd;

// Writes all bytes at an offset; on failure errno holds the reason.
bool pwrite_all(int fd, const char* data, std::size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

}  // namespace

Result<std::vector<float>> decode_wav(std::string_view bytes) {
  const std::size_t len = bytes.size();
  if (len < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return fail(bad_wav(BadWav::not_wav));

  bool have_format = false;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;

  std::size_t at = 12;
  // Every step moves on by at least a chunk header, so the walk ends.
  while (at <= len && len - at >= 8) {
    const std::string_view id = bytes.substr(at, 4);
    const std::uint32_t declared = get_u32(bytes, at + 4);
    const std::size_t body = at + 8;
    const std::size_t present = std::min<std::size_t>(declared, len - body);

    if (id == "data") {
      if (!have_format) return fail(bad_wav(BadWav::not_wav));
      if (rate != sample_rate || channels != 1 || bits != 16)
        return fail(bad_wav(BadWav::wrong_format));
      const std::size_t n = present & ~std::size_t{1};
      if (n == 0) return fail(bad_wav(BadWav::empty));
      return pcm_to_float(bytes.substr(body, n));
    }
    if (id == "fmt ") {
      if (present < 16) return fail(bad_wav(BadWav::not_wav));
      const std::uint16_t tag = get_u16(bytes, body);
      if (tag != pcm_tag && tag != extensible_tag) return fail(bad_wav(BadWav::not_wav));
      // The extensible form names its real coding in a sub-format GUID after the basic fields.
      if (tag == extensible_tag &&
          (present < extensible_size || bytes.substr(body + 24, pcm_subformat.size()) != pcm_subformat))
        return fail(bad_wav(BadWav::not_wav));
      channels = get_u16(bytes, body + 2);
      rate = get_u32(bytes, body + 4);
      bits = get_u16(bytes, body + 14);
      have_format = true;
    }
    // The body and its pad byte; a size that runs past the input ends the walk.
    const std::uint64_t skip = std::uint64_t{declared} + (declared & 1u);
    if (skip > len - body) break;
    at = body + static_cast<std::size_t>(skip);
  }
  return fail(bad_wav(BadWav::not_wav));
}

Result<std::vector<float>> read_wav(const fs::path& path) {
  const std::string bytes = QF_TRY(files::read(path));
  return decode_wav(bytes);
}

Status write_wav(const fs::path& path, std::span<const float> samples) {
  return files::write_atomic(path, wav_of_pcm(float_to_pcm(samples)), files::Sync::yes);
}

std::string wav_of_pcm(std::string_view pcm) {
  const auto h = header_for(pcm.size());
  std::string out;
  out.reserve(header_size + pcm.size());
  out.append(h.data(), h.size());
  out.append(pcm);
  return out;
}

std::vector<float> pcm_to_float(std::string_view pcm) {
  std::vector<float> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto v = static_cast<std::int16_t>(get_u16(pcm, 2 * i));
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

std::string float_to_pcm(std::span<const float> samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i)
    put_u16(out.data() + 2 * i, static_cast<std::uint16_t>(sample_to_pcm(samples[i])));
  return out;
}

fs::path tmp_path(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

std::vector<float> trim(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n == 0) return {};
  float peak = 0.0f;
  for (float x : samples) {
    const float a = std::fabs(x);
    if (a > peak) peak = a;  // NaN never compares greater
  }
  const float threshold = std::max(peak, 0.000001f) * 0.01f * 5.0f;
  std::size_t first = n;
  std::size_t last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(samples[i]) > threshold) {
      if (first == n) first = i;
      last = i;
    }
  }
  if (first == n) return {samples.begin(), samples.end()};
  constexpr std::size_t margin = 800;
  const std::size_t from = first > margin ? first - margin : 0;
  const std::size_t to = std::min(last + margin, n);
  return {samples.begin() + static_cast<std::ptrdiff_t>(from),
          samples.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::vector<float> audible(std::vector<float> samples) {
  constexpr float silent = 3.0f / 65536.0f;
  constexpr std::size_t min_run = 160;
  const std::size_t n = samples.size();
  std::size_t i = 0;
  while (i < n) {
    if (!(std::fabs(samples[i]) <= silent)) {  // NaN is not silent
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < n && std::fabs(samples[end]) <= silent) ++end;
    if (end - i >= min_run)
      for (std::size_t k = i; k < end; ++k) samples[k] = quiet_pad_table[k % quiet_pad_size];
    i = end;
  }
  return samples;
}

std::vector<float> quiet_pad() { return {quiet_pad_table.begin(), quiet_pad_table.end()}; }

std::uint64_t sample_index(double seconds) {
  const double v = seconds * static_cast<double>(sample_rate);
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

Status PageAudio::append(std::string_view pcm) const {
  // Created when missing, never truncated: an existing recording keeps its samples.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.ok()) return fail(io_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error(errno));
  off_t old_len = st.st_size;
  if (old_len < static_cast<off_t>(header_size)) {
    // Too short to hold a header, so it holds no samples either: start it afresh.
    const auto h = header_for(0);
    if (!pwrite_all(fd.get(), h.data(), h.size(), 0)) return fail(io_error(errno));
    old_len = static_cast<off_t>(header_size);
  } else if ((old_len - static_cast<off_t>(header_size)) % 2 != 0) {
    // Half a sample, torn by a crash mid-write: dropped, so that every sample appended from
    // here on lies at its own offset.
    --old_len;
    if (::ftruncate(fd.get(), old_len) != 0) return fail(io_error(errno));
  }
  if (pcm.size() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() - old_len))
    return fail(io_error(EFBIG));
  if (!pwrite_all(fd.get(), pcm.data(), pcm.size(), old_len)) {
    const int err = errno;
    // Whatever part did land is cut off again, so later samples stay where they belong.
    if (::ftruncate(fd.get(), old_len) != 0) { /* the write error is the one reported */ }
    return fail(io_error(err));
  }
  const auto new_len = static_cast<std::uint64_t>(old_len) + pcm.size();
  const auto h = header_for(new_len - header_size);
  if (!pwrite_all(fd.get(), h.data(), h.size(), 0)) return fail(io_error(errno));
  if (fd.close() != 0) return fail(io_error(errno));
  return {};
}

namespace {

// What a recording holds of a stretch: the stretch (all of it or its start), or nothing of it
// for one of three reasons.
enum class Holds { stretch, no_file, no_header, none_of_it };
struct Held {
  Holds holds = Holds::stretch;
  std::string pcm;
};

// Samples start up to end of the recording, bounded by what the file holds, never by what was
// asked for. An end at or before the start reads nothing but still finds what the file holds.
Result<Held> read_stretch(const fs::path& path, std::uint64_t start, std::uint64_t end) {
  auto failed = [&](int err) { return fail(files::os_error("reading " + path.string(), err)); };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return Held{Holds::no_file, {}};
    return failed(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  // A folder in its place is no recording that is short, whatever size it reports.
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (st.st_size < static_cast<off_t>(header_size)) return Held{Holds::no_header, {}};
  const std::uint64_t held = (static_cast<std::uint64_t>(st.st_size) - header_size) / 2;
  if (start >= held) return Held{Holds::none_of_it, {}};
  const std::uint64_t count = end > start ? std::min(end - start, held - start) : 0;
  Held out{Holds::stretch, std::string(static_cast<std::size_t>(count * 2), '\0')};
  std::string& pcm = out.pcm;
  std::size_t got = 0;
  const auto base = static_cast<off_t>(header_size + 2 * start);
  while (got < pcm.size()) {
    const ssize_t n = ::pread(fd.get(), pcm.data() + got, pcm.size() - got, base + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;  // the file shrank meanwhile: keep what arrived
    got += static_cast<std::size_t>(n);
  }
  pcm.resize(got & ~std::size_t{1});
  return out;
}

}  // namespace

Result<std::string> PageAudio::read_pcm_checked(double from_s, double to_s) const {
  const std::uint64_t start = sample_index(from_s);
  const std::uint64_t end = sample_index(to_s);
  if (end <= start) return std::string();
  Held read = QF_TRY(read_stretch(path, start, end));
  switch (read.holds) {
    case Holds::no_file: return fail(files::os_error("reading " + path.string(), ENOENT));
    case Holds::no_header: return fail(ErrorKind::io, "reading {}: the recording has no header", path.string());
    case Holds::none_of_it: return std::string();
    case Holds::stretch: break;
  }
  return std::move(read.pcm);
}

Result<std::optional<std::vector<float>>> PageAudio::read_held(double from_s, double to_s) const {
  Held read = QF_TRY(read_stretch(path, sample_index(from_s), sample_index(to_s)));
  if (read.holds != Holds::stretch) return std::optional<std::vector<float>>();
  return std::optional(pcm_to_float(read.pcm));
}

std::string PageAudio::read_pcm(double from_s, double to_s) const {
  return read_pcm_checked(from_s, to_s).value_or(std::string());
}

Result<std::vector<float>> PageAudio::read_checked(double from_s, double to_s) const {
  return pcm_to_float(QF_TRY(read_pcm_checked(from_s, to_s)));
}

std::vector<float> PageAudio::read(double from_s, double to_s) const {
  return pcm_to_float(read_pcm(from_s, to_s));
}

}  // namespace quillfen::audio
