// The spotter's encoders, its feature files and the in-memory feature cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "quillfen/base/files.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/names/spotter.hpp"
#include "quillfen/store/audio.hpp"
#include "tensor/dtype.hpp"

namespace quillfen::spotter {

namespace fs = std::filesystem;

namespace {

// Holds files in the layout that encode writes and decode reads. A change to that layout needs a
// different folder name, or old files would be read by the new rules; load deletes the folder
// named below.
constexpr std::string_view feature_folder = "features-f16";
constexpr std::string_view legacy_folder = "features";
// Two 8-byte counts, first the soft values and then the WavLM values. They count floats, not rows.
constexpr size_t header_bytes = 16;
// Feature files past this size are not read (a sample of an hour stays well below it).
constexpr uint64_t max_feature_file = uint64_t{1} << 31;
// Longest sample key that still makes a file name.
constexpr size_t max_key = 200;
constexpr size_t phone_min_samples = 1600;  // 0.1 s
constexpr size_t wavlm_min_samples = 800;   // 0.05 s

std::shared_ptr<spdlog::logger> logger() { return log::get("quillfen::spotter"); }

// A key names one file inside the feature folder and nothing else.
bool valid_key(std::string_view key) {
  // A slash would let the key reach outside the folder, and a zero byte would end the path early
  // when it is passed on as a C string. The length limit leaves room for the ".feat" suffix.
  return !key.empty() && key.size() <= max_key && key.find('/') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

// The message quotes at most max_key bytes, so a huge key cannot swell the error text.
Status check_key(std::string_view key) {
  if (valid_key(key)) return {};
  return fail(ErrorKind::argument, "the sample key {} cannot name a feature file",
              strings::quote(key.substr(0, max_key)));
}

// Lowest byte first whatever the host's byte order: 258 is stored as 2, 1 and then six zero bytes.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

// Reads eight bytes without a bounds check, so the caller must know that at + 8 lies within bytes.
// The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
// higher bytes.
uint64_t get_u64(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// Values as little-endian binary16 (round to nearest, ties to even).
void put_halves(std::string& out, std::span<const float> values) {
  std::vector<uint16_t> halves(values.size());
  qf::tensor::convert_f32_to_f16(values.data(), halves.data(), values.size());
  for (uint16_t h : halves) {
    out.push_back(static_cast<char>(h & 0xffu));
    out.push_back(static_cast<char>(h >> 8));
  }
}

// The caller must have checked that 2 * count bytes follow at; decode does so by matching the
// payload length before it calls this.
std::vector<float> get_halves(std::string_view bytes, size_t at, size_t count) {
  std::vector<uint16_t> halves(count);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  for (size_t i = 0; i < count; ++i)
    halves[i] = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  std::vector<float> out(count);
  qf::tensor::convert_f16_to_f32(halves.data(), out.data(), count);
  return out;
}

// The reserved size is the exact final size: 300 soft values and 200 WavLM values give 16 + 2 *
// 500 = 1016 bytes.
std::string encode(const Features& f) {
  std::string out;
  out.reserve(header_bytes + 2 * (f.soft.size() + f.wavlm.size()));
  put_u64(out, f.soft.size());
  put_u64(out, f.wavlm.size());
  put_halves(out, f.soft.span());
  put_halves(out, f.wavlm.span());
  return out;
}

// The features of a valid file: the length matches the two counts exactly (without overflow)
// and both counts are whole rows.
std::optional<Features> decode(std::string_view bytes) {
  if (bytes.size() < header_bytes) return std::nullopt;
  const uint64_t n_soft = get_u64(bytes, 0);
  const uint64_t n_wavlm = get_u64(bytes, 8);
  uint64_t values = 0;
  uint64_t payload = 0;
  // A wrapped product could pass for a real length: n_soft = 2^63 with n_wavlm = 0 would double to
  // 0 and match a file that holds just the header.
  if (__builtin_add_overflow(n_soft, n_wavlm, &values) ||
      __builtin_mul_overflow(values, uint64_t{2}, &payload))
    return std::nullopt;
  if (bytes.size() - header_bytes != payload) return std::nullopt;
  // A count of zero passes, so a file with no rows on one side or both still decodes.
  if (n_soft % phone_width != 0 || n_wavlm % wavlm_width != 0) return std::nullopt;
  return Features{
      Floats(get_halves(bytes, header_bytes, n_soft)),
      Floats(get_halves(bytes, header_bytes + 2 * n_soft, n_wavlm)),
  };
}

// The whole file, or none when it cannot be read or is too large to be a feature file.
std::optional<std::string> read_bounded(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The checks use the open descriptor, so they describe the same file that is read below even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= max_feature_file) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // Zero is the end of the file and a negative count is an error; both keep the bytes read so
      // far. A file cut short then fails the exact length check in decode.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that changed size while being read is taken as it was read; decoding judges it.
    bytes.resize(got);
    out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// Every value through binary16 and back.
void round_to_half(std::vector<float>& values) {
  std::vector<uint16_t> halves(values.size());
  qf::tensor::convert_f32_to_f16(values.data(), halves.data(), values.size());
  qf::tensor::convert_f16_to_f32(halves.data(), values.data(), values.size());
}

Result<std::vector<float>> run_encoder(Encoder& encoder, std::span<const float> audio) {
  Encoded out = QF_TRY(encoder.run(audio));
  return std::move(out.values);
}

}  // namespace

// The vector sits behind a shared pointer to const, so several holders can refer to the same
// numbers and none can change them through it.
Floats::Floats(std::vector<float> values)
    : values_(std::make_shared<const std::vector<float>>(std::move(values))) {}

std::span<const float> Floats::span() const {
  // A null pointer reads as an empty span, which makes it equal to a Floats that holds an empty
  // vector.
  if (!values_) return {};
  return {values_->data(), values_->size()};
}

std::vector<float> Floats::to_vector() const {
  const auto s = span();
  return {s.begin(), s.end()};
}

bool operator==(const Floats& a, const Floats& b) {
  const auto x = a.span();
  const auto y = b.span();
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](float p, float q) {
           return std::bit_cast<uint32_t>(p) == std::bit_cast<uint32_t>(q);
         });
}

Spotter::Spotter(fs::path dir, std::unique_ptr<Encoder> phone, std::unique_ptr<Encoder> wavlm)
    : dir_(std::move(dir)), phone_(std::move(phone)), wavlm_(std::move(wavlm)) {}

Result<Spotter> Spotter::load(const fs::path& phone, const fs::path& wavlm, const fs::path& dir,
                              const EncoderLoader& load_encoder) {
  const fs::path legacy = dir / legacy_folder;
  std::error_code ec;
  fs::remove_all(legacy, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(files::os_error("removing " + legacy.string(), ec.value()));
  QF_CHECK(files::create_dirs(dir / feature_folder));

  std::unique_ptr<Encoder> phone_encoder = QF_TRY(load_encoder(phone_kind, phone, phone_layer));
  // A loader may report success and still hand back a null pointer. The encoders are dereferenced
  // without a check later, so a null one must stop the load here.
  if (!phone_encoder) return fail(ErrorKind::native, "the phoneme encoder did not load");
  std::unique_ptr<Encoder> wavlm_encoder = QF_TRY(load_encoder(wavlm_kind, wavlm, wavlm_layer));
  if (!wavlm_encoder) return fail(ErrorKind::native, "the WavLM encoder did not load");
  return Spotter(dir, std::move(phone_encoder), std::move(wavlm_encoder));
}

// Shifts the audio to zero mean and scales it to unit deviation before the phoneme encoder runs.
// Zeros added to a short clip count towards both figures. The sums run in double so that long
// audio does not lose small terms.
Result<std::vector<float>> Spotter::logp(std::span<const float> audio) {
  std::vector<float> x(audio.begin(), audio.end());
  if (x.size() < phone_min_samples) x.resize(phone_min_samples, 0.0f);
  const auto count = static_cast<double>(x.size());
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v);
  const auto mean = static_cast<float>(sum / count);
  double squares = 0.0;
  for (float v : x) {
    const auto d = static_cast<double>(v - mean);
    squares += d * d;
  }
  // The small addend keeps silent or constant audio from dividing by zero; such input comes out as
  // zeros.
  const float deviation = static_cast<float>(std::sqrt(squares / count)) + 1e-7f;
  for (float& v : x) v = (v - mean) / deviation;
  return run_encoder(*phone_, x);
}

// Unlike logp, this passes the sample values on unscaled; only short input is changed, by zeros at
// its end.
Result<std::vector<float>> Spotter::wavlm_frames(std::span<const float> audio) {
  std::vector<float> x(audio.begin(), audio.end());
  if (x.size() < wavlm_min_samples) x.resize(wavlm_min_samples, 0.0f);
  return run_encoder(*wavlm_, x);
}

// Does not check the key, so callers must have run check_key or valid_key first.
fs::path Spotter::feature_path(const fs::path& dir, std::string_view key) {
  std::string name(key);
  name += ".feat";
  return dir / feature_folder / name;
}

// The two encoders see different audio: the phoneme side gets the recording with a quiet pad at
// both ends, the WavLM side gets it trimmed and without pads. A failure in either one returns
// before the file, the cache or the bank is touched.
Result<Features> Spotter::learn(const std::string& key, std::span<const float> audio) {
  QF_CHECK(check_key(key));
  const std::vector<float> pad = audio::quiet_pad();
  std::vector<float> padded;
  padded.reserve(audio.size() + 2 * pad.size());
  padded.insert(padded.end(), pad.begin(), pad.end());
  padded.insert(padded.end(), audio.begin(), audio.end());
  padded.insert(padded.end(), pad.begin(), pad.end());

  std::vector<float> lp = QF_TRY(logp(padded));
  round_to_half(lp);
  std::vector<float> templates = soft(lp);

  std::vector<float> frames = QF_TRY(wavlm_frames(audio::trim(audio)));
  // Integer division drops a partial last row: with width w, 2w + 3 values become 2w. Without
  // this, decode would reject the written file. The rounding that follows makes the cached frames
  // equal those read back from disk.
  frames.resize(frames.size() / wavlm_width * wavlm_width);  // whole frames only
  round_to_half(frames);

  Features features{Floats(std::move(templates)), Floats(std::move(frames))};
  const fs::path path = feature_path(dir_, key);
  if (auto written = files::write_atomic(path, encode(features), files::Sync::no); !written) {
    // The features stay usable in memory; the sample is learned again after a restart.
    logger()->warn("feature file not written key={} path={} reason=\"{}\"", key, path.string(),
                   written.error().message());
  }
  cache_.insert_or_assign(key, features);
  // A bank whose terms include this sample was built from its former features, so it is dropped.
  if (bank_uses(key)) reset();
  return features;
}

// Looks in memory, then on disk, then learns from the recording. A feature file that is missing or
// does not decode falls through to learn, which writes it anew. The true flag marks the one case
// where the recording itself could not be read.
Spotter::Fetched Spotter::fetch(const engine::TermSample& sample) {
  if (auto bad = check_key(sample.key); !bad) return {fail(std::move(bad).error())};
  if (auto it = cache_.find(sample.key); it != cache_.end()) return {it->second};
  if (auto bytes = read_bounded(feature_path(dir_, sample.key))) {
    if (auto features = decode(*bytes)) {
      // The cache takes its copy before the features are moved into the result; the other order
      // would store emptied values.
      cache_.insert_or_assign(sample.key, *features);
      return {std::move(*features)};
    }
  }
  auto samples = audio::read_wav(sample.path);
  if (!samples) return {fail(std::move(samples).error()), true};
  return {learn(sample.key, *samples)};
}

Result<Features> Spotter::features(const engine::TermSample& sample) {
  return std::move(fetch(sample).result);
}

bool Spotter::bank_uses(std::string_view key) const {
  for (const engine::Term& term : terms_)
    for (const engine::TermSample& sample : term.samples)
      if (sample.key == key) return true;
  return false;
}

void Spotter::forget(const std::string& key) {
  cache_.erase(key);
  if (bank_uses(key)) reset();
  forget_cached(dir_, key);
}

// Clears the terms with the bank, so bank_uses answers false until terms are set again.
void Spotter::reset() {
  bank_.reset();
  terms_.clear();
}

// Needs no loaded Spotter, just its folder. An invalid key is ignored, so no path is ever built
// from it, and a file that is already gone is no error.
void forget_cached(const fs::path& dir, std::string_view key) {
  if (!valid_key(key)) return;
  std::error_code ignored;
  fs::remove(Spotter::feature_path(dir, key), ignored);
}

}  // namespace quillfen::spotter
