#include "qf-mlx/builder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qf-mlx/common.hpp"
#include "quillfen/base/files.hpp"
#include "tensor/dtype.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"
#include "tensor/quant.hpp"
#include "qf-mlx/writer.hpp"
#include "tensor/safetensors.hpp"

namespace qf {

namespace {

namespace quant = tensor::quant;
using tensor::Dtype;
using tensor::Shape;
using tensor::Tensor;
using Map = std::map<std::string, Tensor>;

constexpr std::string_view kPublished = "thinker.";
constexpr std::string_view kExtension = ".safetensors";
constexpr int32_t kKeep = 16;

const Tensor& get(const Map& map, const std::string& name) {
  const auto it = map.find(name);
  if (it == map.end()) fail("missing weight " + name);
  return it->second;
}

tensor::Safetensors read(const std::string& path) {
  auto file = tensor::load_safetensors(path);
  if (!file) fail(file.error().message());
  return std::move(*file);
}

Map load(const std::string& path) { return std::move(read(path).tensors); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Base tensors under the writer's names.
Map convert(Map base) {
  bool published = false;
  for (const auto& [name, t] : base) published = published || name.starts_with(kPublished);
  Map out;
  for (auto& [name, t] : base) {
    std::string renamed = name.starts_with(kPublished) ? name.substr(kPublished.size()) : name;
    if (renamed == "lm_head.weight") continue;  // the embedding is the output projection
    Tensor value = std::move(t);
    // Convolution kernels from (out, in, h, w) to (out, h, w, in).
    if (published && contains(renamed, "conv2d") && contains(renamed, "weight") && value.ndim() == 4)
      value = tensor::transpose(value, {0, 2, 3, 1});
    out.insert_or_assign(std::move(renamed), std::move(value));
  }
  return out;
}

// The base tensor that convert names `name`, whose leading size it keeps.
const Tensor* under_writer_name(const Map& base, const std::string& name) {
  for (const std::string& stored : {std::string(kPublished) + name, name})
    if (auto it = base.find(stored); it != base.end()) return &it->second;
  return nullptr;
}

// Only the seven projections of a decoder layer carry shares that a bare run takes off again.
bool is_decoder_projection(std::string_view w) {
  constexpr std::string_view layers = "model.layers.";
  if (!w.starts_with(layers)) return false;
  w.remove_prefix(layers.size());
  size_t digits = 0;
  while (digits < w.size() && w[digits] >= '0' && w[digits] <= '9') ++digits;
  if (digits == 0 || (digits > 1 && w[0] == '0') || digits >= w.size() || w[digits] != '.') return false;
  w.remove_prefix(digits + 1);
  for (const std::string_view p : {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
                                   "self_attn.o_proj.weight", "mlp.gate_proj.weight", "mlp.up_proj.weight",
                                   "mlp.down_proj.weight"})
    if (w == p) return true;
  return false;
}

std::vector<float> as_f32(const Tensor& t) {
  const Tensor c = tensor::contiguous(t);
  std::vector<float> v(static_cast<size_t>(c.size()));
  tensor::load_as_f32(c.dtype(), c.raw(), v.data(), v.size());
  return v;
}


// bf16(f32 W + s · (B · A)). The product of the two factors is summed in double, one rank term
// after another, and rounded to f32 once; the scaling and the addition are f32 operations of
// their own (this file is built without FMA contraction), so the result is exactly reproducible.
Tensor merged(const Tensor& w, const Tensor& a, const Tensor& b, float s) {
  const auto out = static_cast<size_t>(w.shape(0)), in = static_cast<size_t>(w.shape(1)),
             rank = static_cast<size_t>(a.shape(0));
  const std::vector<float> wf = as_f32(w), af = as_f32(a), bfv = as_f32(b);
  Tensor result = tensor::empty(w.shape(), Dtype::bf16);
  auto* dst = result.data<uint16_t>();
  tensor::parallel_for(out, std::max<size_t>(1, (size_t{1} << 16) / std::max<size_t>(1, in * rank)),
                       [&](size_t r0, size_t r1) {
                         std::vector<double> acc(in);
                         for (size_t o = r0; o < r1; ++o) {
                           std::fill(acc.begin(), acc.end(), 0.0);
                           for (size_t k = 0; k < rank; ++k) {
                             const double f = bfv[o * rank + k];
                             const float* row = af.data() + k * in;
                             for (size_t i = 0; i < in; ++i) acc[i] += f * static_cast<double>(row[i]);
                           }
                           for (size_t i = 0; i < in; ++i) {
                             const float d = s * static_cast<float>(acc[i]);
                             dst[o * in + i] = tensor::f32_to_bf16(wf[o * in + i] + d);
                           }
                         }
                       });
  return result;
}

// Merges every LoRA pair of the adapter into `tensors`; returns the shares to keep.
Map merge(Map& tensors, const std::string& path, float s) {
  const Map adapter = load(path);
  Map shares;
  size_t pairs = 0;
  for (const auto& [a_name, a] : adapter) {
    if (!contains(a_name, ".lora_A.")) continue;
    std::string w_name = a_name;
    if (w_name.starts_with("base_model.model.")) w_name.erase(0, 17);
    if (const size_t at = w_name.find("model.language_model."); at != std::string::npos)
      w_name.replace(at, 21, "model.");
    const size_t at = w_name.find(".lora_A.weight");
    if (at == std::string::npos) fail(fmt::format("LoRA tensor {} does not name a weight (.lora_A.weight)", a_name));
    w_name.replace(at, 14, ".weight");
    if (!is_decoder_projection(w_name)) {
      fail(fmt::format("LoRA target {} is not one of the decoder's projections: a bare run could not take it off",
                       w_name));
    }
    std::string b_name = a_name;
    b_name.replace(b_name.find(".lora_A."), 8, ".lora_B.");
    const Tensor& b = get(adapter, b_name);
    const Tensor& w = get(tensors, w_name);
    if (w.ndim() != 2 || a.ndim() != 2 || b.ndim() != 2 || a.shape(1) != w.shape(1) || b.shape(0) != w.shape(0) ||
        b.shape(1) != a.shape(0) || a.shape(0) == 0) {
      fail(fmt::format("LoRA factors of {} do not fit it: A {} and B {} for a weight {} (A must be (rank, in), "
                       "B (out, rank))",
                       w_name, tensor::shape_text(a.shape()), tensor::shape_text(b.shape()),
                       tensor::shape_text(w.shape())));
    }
    if (!tensor::is_float(w.dtype()) || !tensor::is_float(a.dtype()) || !tensor::is_float(b.dtype()))
      fail(fmt::format("LoRA factors of {} or the weight are not floats", w_name));
    const std::string a_share = "lora." + w_name + ".a", b_share = "lora." + w_name + ".b";
    if (shares.contains(a_share)) fail(fmt::format("two LoRA pairs target {}", w_name));
    Tensor w_new = merged(w, a, b, s);
    tensors.insert_or_assign(w_name, std::move(w_new));
    shares.emplace(a_share, tensor::astype(a, Dtype::bf16));
    shares.emplace(b_share, tensor::astype(tensor::multiply(tensor::astype(b, Dtype::f32), s), Dtype::bf16));
    ++pairs;
  }
  if (pairs == 0) fail("no LoRA weights in " + path);
  return shares;
}

// Packed words, scales and biases of one matrix (last axis grouped by 64).
void quantize_into(Map& out, const std::string& name, const Tensor& t, int bits) {
  if (t.ndim() < 2 || !tensor::is_float(t.dtype()))
    fail(fmt::format("cannot quantize {}: {} is not a float matrix", name, t.describe()));
  const Tensor c = tensor::contiguous(t);
  const int64_t cols = c.shape(-1), rows = cols ? c.size() / cols : 0;
  Shape words = c.shape(), groups = c.shape();
  words.back() = static_cast<int64_t>(quant::packed_width(static_cast<size_t>(cols), bits));
  groups.back() = cols / static_cast<int64_t>(quant::group_size);
  Tensor w = tensor::empty(words, Dtype::u32), scales = tensor::empty(groups, c.dtype()),
         biases = tensor::empty(groups, c.dtype());
  const auto status = quant::quantize(c.raw(), float_type(c.dtype()), static_cast<size_t>(rows),
                                      static_cast<size_t>(cols), bits, w.data<uint32_t>(), scales.raw(), biases.raw());
  if (!status) fail(fmt::format("quantizing {}: {}", name, status.error().message()));
  const std::string stem = name.substr(0, name.size() - 7);
  out.insert_or_assign(stem + ".weight", std::move(w));
  out.insert_or_assign(stem + ".scales", std::move(scales));
  out.insert_or_assign(stem + ".biases", std::move(biases));
}

std::string errno_text(int err) { return std::strerror(err); }

// The config.json in the checkpoint's folder, when there is one. Only a name that is not there
// at all is no config: a link to nothing (a hub cache missing its blob) is one that cannot be read.
std::optional<std::string> config_beside(const std::string& base) {
  const std::filesystem::path path = std::filesystem::path(base).parent_path() / "config.json";
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    fail(fmt::format("reading {}: {}", path.string(), errno_text(err)));
  }
  auto text = quillfen::files::read(path, quillfen::files::Accept::regular);
  if (!text) fail(text.error().message());
  return std::move(*text);
}

// A new, empty file beside `target` whose name no other build can pick.
std::string unique_temp(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  std::random_device seed;
  const std::string stem = target.substr(0, target.size() - kExtension.size());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t tag = (uint64_t{seed()} << 32) ^ seed() ^ counter.fetch_add(1);
    const std::string path = fmt::format("{}.tmp-{}-{:016x}{}", stem, ::getpid(), tag, kExtension);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) fail(fmt::format("writing {}: {}", path, errno_text(errno)));
  }
  fail("writing " + target + ": no free temporary name");
}

void sync_folder(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(fmt::format("syncing {}: {}", folder, errno_text(errno)));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) fail(fmt::format("syncing {}: {}", folder, errno_text(err)));
}

// Writes the file under a unique temporary name (synced by the writer), then renames it over
// the target and syncs the folder: a reader sees the old file or the whole new one, and two
// builds of one target never write into the same file.
void save(const std::string& output, const Map& tensors, const std::map<std::string, std::string>& metadata) {
  std::string target = output;
  if (!target.ends_with(kExtension)) target += kExtension;
  const std::string temp = unique_temp(target);
  const auto status = tensor::save_safetensors(temp, tensors, metadata);
  if (!status) {
    ::unlink(temp.c_str());
    fail(status.error().message());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    fail(fmt::format("renaming {} to {}: {}", temp, target, errno_text(err)));
  }
  sync_folder(target);
}

}  // namespace

std::string quant_text(const Quant& q) {
  return fmt::format("affine layers {} embed {} encoder {}", q.layers, q.embed, q.encoder);
}

int32_t quant_bits(const std::string& name, const Quant& q) {
  if (name == "model.embed_tokens.weight") return q.embed;
  if (contains(name, "_proj.weight") || contains(name, ".fc1.weight") || contains(name, ".fc2.weight")) {
    if (name.starts_with("audio_tower.layers.")) return q.encoder;
    if (name.starts_with("audio_tower")) return kKeep;
    return q.layers;
  }
  return kKeep;
}

void build_writer(const std::string& base, const std::optional<std::string>& adapter, float lora_scale,
                  const Quant& quant, const std::string& output) {
  tensor::Safetensors file = read(base);
  std::map<std::string, std::string> metadata{{"quant", quant_text(quant)}};
  // A small test model's layer counts carry over into the writer built from it.
  if (auto it = file.metadata.find(kFixtureLayersKey); it != file.metadata.end()) metadata.insert(*it);
  // The checkpoint's own description must be the writer's before anything is made of it; the
  // writer keeps it, to be checked again whenever it is loaded.
  if (auto config = config_beside(base)) {
    check_config(*config, measure([&](const std::string& name) { return under_writer_name(file.tensors, name); },
                                  layer_counts(file.metadata)));
    metadata.emplace(kConfigKey, std::move(*config));
  }
  Map tensors = convert(std::move(file.tensors));
  Map shares;
  if (adapter) shares = merge(tensors, *adapter, lora_scale);
  Map out;
  for (auto& [name, t] : tensors) {
    const int32_t bits = quant_bits(name, quant);
    if (bits <= 15 && name.ends_with(".weight") && t.ndim() >= 1 &&
        t.shape(-1) % static_cast<int64_t>(quant::group_size) == 0) {
      quantize_into(out, name, t, bits);
    } else {
      out.insert_or_assign(name, std::move(t));
    }
  }
  tensors.clear();
  for (auto& [name, t] : shares) out.insert_or_assign(name, std::move(t));
  save(output, out, metadata);
}

}  // namespace qf
