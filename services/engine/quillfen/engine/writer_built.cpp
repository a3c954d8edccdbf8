// The built writer file: its name, the adapter's scale, and building it once.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <system_error>

#include "quillfen/base/digest.hpp"
#include "quillfen/base/files.hpp"
#include "quillfen/base/json.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/engine/writer.hpp"
#include "quillfen/store/models.hpp"

namespace quillfen::models {
template <>
struct Schema<writer::LoraConf> {
  static constexpr std::string_view name = "adapter configuration";
  static constexpr auto fields = std::tuple{
      field::required("lora_alpha", &writer::LoraConf::lora_alpha),
      field::required("r", &writer::LoraConf::r),
  };
};
}  // namespace quillfen::models

namespace quillfen::writer {

std::uint64_t built_size(const weights::Quant& quant) {
  // Weights of the model's tensors: the 151936 x 2048 embedding; 28 decoder layers of seven
  // projections (hidden 2048, 16 query and 8 key/value heads of 128, intermediate 6144); the
  // 24 audio encoder layers' six matrices (width 1024, feed-forward 4096); and what stays in
  // 16 bits: the convolutions, projections, biases and norms.
  constexpr std::uint64_t embed = 151'936ull * 2048;
  constexpr std::uint64_t layers = 28ull * (2 * 2048 * 2048 + 2 * 1024 * 2048 + 3 * 6144 * 2048);
  constexpr std::uint64_t encoder = 24ull * (4 * 1024 * 1024 + 2 * 4096 * 1024);
  constexpr std::uint64_t kept = 15'611'520;
  auto bytes = [](std::uint64_t weights, unsigned bits) {
    if (bits >= 16) return weights * 2;
    return weights * bits / 8 + weights / 64 * 4;  // a bf16 scale and bias per group of 64
  };
  return bytes(embed, quant.embed) + bytes(layers, quant.layers) + bytes(encoder, quant.encoder) + kept * 2;
}

namespace {

constexpr std::string_view config_name = "adapter_config.json";
constexpr std::string_view weights_name = "adapter_model.safetensors";
constexpr std::string_view tmp_suffix = ".tmp.safetensors";
// An adapter configuration is a few hundred bytes of JSON; anything past this is not one.
constexpr std::uintmax_t max_config_bytes = 1u << 20;

using files::Fd;

// Adds a whole file to the digest, a block at a time.
Status hash_file(digest::Sha256& sha, const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(files::os_error("opening " + path.string(), errno));
  std::vector<char> block(1u << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::os_error(path.string(), errno));
    }
    if (n == 0) return {};
    sha.update(block.data(), static_cast<size_t>(n));
  }
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The name part shared by the output, its lock and its temporary files.
std::string stem_of(const fs::path& out) { return out.stem().string(); }

fs::path unique_tmp(const fs::path& out) {
  std::random_device rd;
  std::uint64_t tag = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return out.parent_path() / fmt::format("{}.{}-{:016x}{}", stem_of(out), ::getpid(), tag, tmp_suffix);
}

// Temporary files of this output left by a build that never finished; only the holder of
// the output's lock writes them, so while it is held any that exist are stale.
void remove_stale(const fs::path& out) {
  const std::string stem = stem_of(out);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // <stem>.tmp.safetensors or <stem>.<tag>.tmp.safetensors
    const std::string_view rest = std::string_view(name).substr(std::min(stem.size(), name.size()));
    if (name.starts_with(stem) && rest.starts_with('.') && rest.ends_with(tmp_suffix)) {
      std::error_code rm;
      fs::remove(entry.path(), rm);
      log::get("quillfen::writer")->info("removed stale build file path={}", entry.path().string());
    }
  }
}

// Removes a temporary file unless released.
struct TmpGuard {
  fs::path path;
  bool armed = true;
  ~TmpGuard() {
    if (!armed) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

Status sync_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(files::os_error("syncing " + path.string(), errno));
  if (::fsync(fd.get()) != 0) return fail(files::os_error("syncing " + path.string(), errno));
  return {};
}

}  // namespace

Result<fs::path> built_path(const fs::path& built, const std::optional<fs::path>& adapter,
                            std::string_view revision, const weights::Quant& quant) {
  const std::string label = quant == weights::Quant{8, 8, 16} ? "affine8" : "affine " + quant.fmt();
  digest::Sha256 sha;
  sha.update(fmt::format("1 {} {}", revision, label));
  if (adapter) {
    for (std::string_view name : {config_name, weights_name}) {
      Status hashed = hash_file(sha, *adapter / name);
      if (!hashed) return fail(std::move(hashed).error().context(fmt::format("reading {}", name)));
    }
  }
  const std::string hex = sha.hex().substr(0, 16);
  return built / built_sub /
         fmt::format("qwen3-asr-affine{}-{}-{}-{}.safetensors", int{quant.layers}, int{quant.embed}, int{quant.encoder}, hex);
}

Result<bool> is_prepared(const fs::path& built, const weights::Writer& plan) {
  const fs::path out = QF_TRY(built_path(built, plan.adapter, plan.revision, plan.quant));
  return present(out);
}

Result<float> lora_scale(const std::optional<fs::path>& adapter) {
  if (!adapter) return 0.0f;
  const fs::path path = *adapter / config_name;
  std::error_code ec;
  if (const auto size = fs::file_size(path, ec); !ec && size > max_config_bytes)
    return fail(ErrorKind::parse, "{} is larger than {} bytes", path.string(), max_config_bytes);
  const std::string text = QF_TRY(files::read(path));
  const json::Value document = QF_TRY(json::parse(text));
  // A number too large for a double reads as infinite; refuse it by its key.
  for (std::string_view key : {"lora_alpha", "r"}) {
    const json::Value* v = document.is(json::Value::Type::object) ? document.find(key) : nullptr;
    if (v && v->is(json::Value::Type::number) && !v->number.in_range())
      return fail(json::error_at(v->pos, fmt::format("adapter configuration: \"{}\" is not a finite number", key)));
  }
  const LoraConf conf = QF_TRY(models::read<LoraConf>(document));
  if (!(conf.r > 0))
    return fail(ErrorKind::parse, "adapter configuration: \"r\" must be above 0, found {}", conf.r);
  if (!std::isfinite(conf.lora_alpha))
    return fail(ErrorKind::parse, "adapter configuration: \"lora_alpha\" must be a finite number");
  const float scale = static_cast<float>(conf.lora_alpha / conf.r);
  if (!std::isfinite(scale))
    return fail(ErrorKind::parse, "adapter configuration: \"lora_alpha\" / \"r\" is too large ({} / {})",
                conf.lora_alpha, conf.r);
  return scale;
}

Result<fs::path> prepared(const fs::path& built, const weights::Writer& plan, const Builder& builder) {
  const fs::path out = QF_TRY(built_path(built, plan.adapter, plan.revision, plan.quant));
  if (present(out)) return out;

  const fs::path folder = out.parent_path();
  if (folder.empty()) return fail(ErrorKind::argument, "no folder for {}", out.string());
  QF_CHECK(files::create_dirs(folder));

  // One builder at a time, across threads and processes; the lock file stays for the next one.
  const fs::path lock = folder / (stem_of(out) + ".lock");
  Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(files::os_error("opening " + lock.string(), errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(files::os_error("locking " + lock.string(), errno));
  }
  if (present(out)) return out;  // built by whoever held the lock before
  remove_stale(out);

  const float scale = QF_TRY(lora_scale(plan.adapter));
  TmpGuard tmp{unique_tmp(out)};
  std::optional<fs::path> adapter_weights;
  if (plan.adapter) adapter_weights = *plan.adapter / weights_name;
  auto logger = log::get("quillfen::writer");
  logger->info("building writer path={} quant={}", out.string(), plan.quant.fmt());
  const auto start = std::chrono::steady_clock::now();
  QF_CHECK(builder.build(plan.base / "model.safetensors", adapter_weights, plan.quant.layers, plan.quant.embed,
                         plan.quant.encoder, tmp.path, scale));
  QF_CHECK(sync_file(tmp.path));
  std::error_code ec;
  fs::rename(tmp.path, out, ec);
  if (ec) return fail(ErrorKind::io, "renaming {} to {}: {}", tmp.path.string(), out.string(), ec.message());
  tmp.armed = false;
  QF_CHECK(files::sync_dir(folder));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto bytes = fs::file_size(out, ec);
  logger->info("writer built path={} seconds={:.1f} size={}", out.string(), seconds,
               ec ? std::string("unknown") : strings::size(bytes));
  return out;
}

}  // namespace quillfen::writer
