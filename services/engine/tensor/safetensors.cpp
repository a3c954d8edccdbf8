/*
 * Loads named tensors from a mapped file and saves a map of them in the same layout: eight
 * little-endian bytes of header length, a JSON header, then a data area from which the header's
 * offsets count. On loading, the header is parsed through HeaderSax and each tensor becomes an
 * Entry whose type, shape and byte range are checked; tensors are built only once the ranges are
 * known not to overlap. On saving, one ordering of the tensors decides both their offsets and the
 * order of writing, and the file is opened only after the header is complete. Failures come back
 * as errors that carry the path.
 */
#include "tensor/safetensors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "tensor/ops.hpp"

namespace qf::tensor {
namespace {

using quillfen::ErrorKind;
using json = nlohmann::json;

// Builds the header's JSON value, refusing nesting deeper than the format needs and a key
// that occurs twice in one object (the plain parser would keep only the last).
class HeaderSax : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  // false turns the base's exceptions off, so bad JSON is reported through return values and
  // problem. The methods below hide the base's rather than override them, so the parser must be
  // given a HeaderSax pointer.
  explicit HeaderSax(json& root) : Base(root, false) {}

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    return Base::start_object(n);
  }
  bool end_object() {
    leave();
    return Base::end_object();
  }
  // Arrays get a key set too, though it stays empty, so that the size of keys_ counts every open
  // container.
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return Base::start_array(n);
  }
  bool end_array() {
    leave();
    return Base::end_array();
  }
  bool key(string_t& k) {
    // The last set belongs to the innermost open object, so the same name in two different objects
    // is allowed.
    if (!keys_.back().insert(k).second) {
      problem = "duplicate name \"" + k + "\"";
      return false;
    }
    return Base::key(k);
  }
  // Keeps the parser's message for the caller instead of passing it to the base; a problem noted
  // earlier is not overwritten.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    if (problem.empty()) problem = std::string("bad JSON: ") + ex.what();
    return false;
  }

  std::string problem;

 private:
  bool enter() {
    // Three levels are enough for the root object, a tensor's entry and its shape or offsets
    // array. A list inside a shape would be the fourth and is refused.
    if (keys_.size() >= 3) {
      problem = "header nested too deeply";
      return false;
    }
    keys_.emplace_back();
    return true;
  }
  void leave() {
    if (!keys_.empty()) keys_.pop_back();
  }
  std::vector<std::set<std::string>> keys_;
};

struct DtypeName {
  const char* name;
  Dtype dtype;
};
constexpr DtypeName kDtypes[] = {
    {"F32", Dtype::f32}, {"BF16", Dtype::bf16}, {"F16", Dtype::f16}, {"U32", Dtype::u32}, {"I32", Dtype::i32}};

const char* file_name(Dtype d) {
  for (const auto& e : kDtypes)
    if (e.dtype == d) return e.name;
  return "F32";
}

// Accepts 5 but not -5 or 5.0, which the parser stores as signed and floating-point numbers. out
// is unchanged on refusal.
bool read_u64(const json& v, uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<uint64_t>();
  return true;
}

struct Entry {
  std::string name;
  Dtype dtype;
  Shape shape;
  // Offsets from the start of the data area, not of the file.
  uint64_t begin, end;
};

}  // namespace

quillfen::Result<Safetensors> load_safetensors(const std::string& path) {
  const std::string where = "reading " + path;
  auto bad = [&](std::string message) {
    return quillfen::fail(quillfen::Error(ErrorKind::parse, std::move(message)).context(where));
  };
  std::shared_ptr<Storage> file;
  try {
    file = map_file(path);
  } catch (const std::system_error& e) {
    return quillfen::fail(quillfen::Error(ErrorKind::io, e.code().message()).context(where));
  }
  const size_t size = file->size();
  // Makes the later size - 8 unable to wrap.
  if (size < 8) return bad(fmt::format("file of {} bytes is too short for a safetensors header", size));
  uint64_t header_len = 0;
  // Least significant byte first, so the loop starts from the last: bytes 16, 1 and six zeros give
  // 256 + 16 = 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<uint8_t>(file->data()[i]);
  if (header_len > kMaxSafetensorsHeader)
    return bad(fmt::format("header length {} exceeds the limit of {} bytes", header_len, kMaxSafetensorsHeader));
  // Compared with size - 8, not by adding 8 to a length read from the file. The subtraction for
  // data_size relies on this test.
  if (header_len > size - 8)
    return bad(fmt::format("header length {} exceeds the file size of {} bytes", header_len, size));
  const char* text = reinterpret_cast<const char*>(file->data() + 8);
  json header;
  HeaderSax sax(header);
  // The final true demands that the whole header be consumed: trailing spaces pass, other text
  // after the object fails.
  const bool parsed = json::sax_parse(text, text + header_len, &sax, nlohmann::detail::input_format_t::json, true);
  if (!parsed || !sax.problem.empty()) return bad(sax.problem.empty() ? "bad JSON header" : sax.problem);
  if (!header.is_object()) return bad("header is not a JSON object");

  const uint64_t data_start = 8 + header_len;
  const uint64_t data_size = size - data_start;
  Safetensors out;
  std::vector<Entry> entries;
  // Goes through the names in sorted order, not file order, so with several bad entries the first
  // by name is reported.
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& name = it.key();
    const json& v = it.value();
    if (name == "__metadata__") {
      if (!v.is_object()) return bad("__metadata__ is not an object");
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (!m.value().is_string()) return bad(fmt::format("metadata value of \"{}\" is not a string", m.key()));
        out.metadata.emplace(m.key(), m.value().get<std::string>());
      }
      continue;
    }
    if (!v.is_object()) return bad(fmt::format("tensor \"{}\": entry is not an object", name));
    const auto dt = v.find("dtype");
    if (dt == v.end() || !dt->is_string()) return bad(fmt::format("tensor \"{}\": no dtype", name));
    const std::string dname = dt->get<std::string>();
    const auto known = std::find_if(std::begin(kDtypes), std::end(kDtypes), [&](const DtypeName& d) { return dname == d.name; });
    if (known == std::end(kDtypes)) return bad(fmt::format("tensor \"{}\": unknown dtype \"{}\"", name, dname));
    const auto sh = v.find("shape");
    if (sh == v.end() || !sh->is_array()) return bad(fmt::format("tensor \"{}\": no shape", name));
    if (sh->size() > 16) return bad(fmt::format("tensor \"{}\": too many dimensions", name));
    Entry e{name, known->dtype, {}, 0, 0};
    // The strides multiply every dimension but the first, zero or not, so the product of the
    // non-zero dimensions is bounded, not only the element count (which a zero dimension makes 0).
    constexpr uint64_t kMaxSpan = uint64_t{1} << 62;
    // A shape of 0, 2^40, 2^40 has no elements but is still refused, as its other dimensions
    // multiply to 2^80.
    uint64_t span = 1;
    bool empty = false;
    bool overflow = false;
    for (const json& d : *sh) {
      uint64_t dim = 0;
      if (!read_u64(d, dim)) return bad(fmt::format("tensor \"{}\": shape holds a value that is not a non-negative integer", name));
      if (dim == 0) empty = true;
      else if (__builtin_mul_overflow(span, dim, &span) || span > kMaxSpan) overflow = true;
      // The clamp keeps the conversion to int64_t in range. It alters only dimensions above 2^62,
      // and those have already set overflow.
      e.shape.push_back(static_cast<int64_t>(std::min(dim, kMaxSpan)));
    }
    uint64_t bytes = 0;
    // The span limit alone is not enough: 2^62 elements of four bytes make 2^64, which this
    // multiplication catches.
    if (overflow || __builtin_mul_overflow(empty ? 0 : span, dtype_size(e.dtype), &bytes))
      return bad(fmt::format("tensor \"{}\": size overflows", name));
    const auto off = v.find("data_offsets");
    if (off == v.end() || !off->is_array() || off->size() != 2 || !read_u64((*off)[0], e.begin) ||
        !read_u64((*off)[1], e.end))
      return bad(fmt::format("tensor \"{}\": data_offsets must be two non-negative integers", name));
    // Has to come before e.end - e.begin, which would wrap. With the next test it puts both ends
    // inside the data area.
    if (e.end < e.begin) return bad(fmt::format("tensor \"{}\": data ends before it begins", name));
    if (e.end > data_size)
      return bad(fmt::format("tensor \"{}\": data [{}, {}) lies outside the data area of {} bytes", name, e.begin, e.end, data_size));
    // The range must fit exactly: shape 2, 3 of F32 needs 24 bytes, no more and no fewer.
    if (e.end - e.begin != bytes)
      return bad(fmt::format("tensor \"{}\": {} bytes of data for shape {} of {}", name, e.end - e.begin,
                             shape_text(e.shape), dname));
    entries.push_back(std::move(e));
  }
  // Holds pointers into entries, which must not grow from here on. Tensors without bytes are left
  // out, as they can overlap nothing wherever their offsets point.
  std::vector<const Entry*> order;
  for (const auto& e : entries)
    if (e.end > e.begin) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->begin < b->begin; });
  // After sorting by start, comparing neighbours is enough. Ranges 0 to 24 and 24 to 40 pass, 0 to
  // 24 and 20 to 40 do not; gaps are accepted.
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i]->begin < order[i - 1]->end)
      return bad(fmt::format("tensors \"{}\" and \"{}\" overlap", order[i - 1]->name, order[i]->name));

  for (const auto& e : entries) {
    const uint64_t at = data_start + e.begin;
    // Alignment is judged by the position in the file: an F32 tensor at byte 102 leaves a
    // remainder of 2 and goes through from_bytes instead.
    if (at % dtype_size(e.dtype) == 0) {
      // Handing over file, a shared pointer, lets the mapping outlive this function.
      out.tensors.emplace(e.name, Tensor(file, static_cast<size_t>(at), e.dtype, e.shape));
    } else {
      out.tensors.emplace(e.name, from_bytes(file->data() + at, e.shape, e.dtype));
    }
  }
  return out;
}

quillfen::Status save_safetensors(std::string path, const std::map<std::string, Tensor>& tensors,
                                  const std::map<std::string, std::string>& metadata) {
  constexpr std::string_view ext = ".safetensors";
  if (path.size() < ext.size() || path.compare(path.size() - ext.size(), ext.size(), ext) != 0) path += ext;
  const std::string where = "writing " + path;
  std::string text;
  // Filled in the order in which offsets are given out; the write loop depends on the two
  // matching.
  std::vector<Tensor> data;
  try {
    // The ordered type keeps insertion order, so the header lists the metadata first and then the
    // tensors as their data lies in the file.
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    if (!metadata.empty()) {
      auto& m = header["__metadata__"];
      m = nlohmann::ordered_json::object();
      for (const auto& [k, v] : metadata) m[k] = v;
    }
    // Wider elements first, so that with the padded header every tensor stays aligned.
    std::vector<std::pair<const std::string*, const Tensor*>> order;
    for (const auto& [name, t] : tensors) order.emplace_back(&name, &t);
    // Being stable, the sort leaves tensors of equal width in the map's name order, so the same
    // input gives the same layout.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second->itemsize() > b.second->itemsize(); });
    uint64_t at = 0;
    for (const auto& [name_ptr, t_ptr] : order) {
      const std::string& name = *name_ptr;
      const Tensor& t = *t_ptr;
      // A tensor under the reserved name would replace the metadata entry. Refused before the file
      // is opened, so an existing file is not truncated.
      if (name.empty() || name == "__metadata__")
        return quillfen::fail(quillfen::Error(ErrorKind::argument, fmt::format("bad tensor name \"{}\"", name)).context(where));
      const uint64_t n = t.nbytes();
      // Ranges follow one another without gaps: 24 bytes of F32 take 0 to 24, then 10 bytes of
      // BF16 take 24 to 34.
      header[name] = {{"dtype", file_name(t.dtype())}, {"shape", t.shape()}, {"data_offsets", {at, at + n}}};
      at += n;
      data.push_back(contiguous(t));
    }
    text = header.dump();
  } catch (const nlohmann::json::exception& e) {
    return quillfen::fail(quillfen::Error(ErrorKind::argument, e.what()).context(where));
  }
  // A header of 61 bytes gets 3 spaces, so the data starts at 8 + 64 = 72, a multiple of 8. The
  // outer remainder adds nothing when the length already fits. The spaces count in the stored
  // length.
  text.append((8 - text.size() % 8) % 8, ' ');

  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return quillfen::fail(quillfen::Error(ErrorKind::io, std::strerror(errno)).context(where));
  auto write_all = [&](const void* p, size_t n) {
    const auto* c = static_cast<const char*>(p);
    while (n > 0) {
      // write may take fewer bytes than asked, so the loop moves on by what it reports. The 1 GiB
      // cap keeps each request below the system's limit for one call.
      const ssize_t w = ::write(fd, c, std::min<size_t>(n, size_t{1} << 30));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      c += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  unsigned char len[8];
  // Mirrors the loop in load_safetensors: 272 is stored as 16, 1 and six zeros.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(static_cast<uint64_t>(text.size()) >> (8 * i));
  bool ok = write_all(len, 8) && write_all(text.data(), text.size());
  for (size_t i = 0; ok && i < data.size(); ++i) ok = write_all(data[i].raw(), data[i].nbytes());
  // Forces the data to the device, so that delayed write errors show up here and not after success
  // was reported.
  if (ok) ok = fsync(fd) == 0;
  // Saved at once because close can change errno. The file is closed on success and failure alike,
  // and its own error counts only if nothing failed earlier.
  const int err = errno;
  if (close(fd) != 0 && ok) return quillfen::fail(quillfen::Error(ErrorKind::io, std::strerror(errno)).context(where));
  if (!ok) return quillfen::fail(quillfen::Error(ErrorKind::io, std::strerror(err)).context(where));
  return {};
}

}  // namespace qf::tensor
