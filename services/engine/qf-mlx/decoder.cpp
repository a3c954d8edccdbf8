// The writer's text side: token embedding, the Qwen3 decoder over affine-quantized weights with
// its key/value cache, the tied output projection, and the decoding steps of the exact
// products. The steps over tiles are in decoder_step.cpp, generation in generate.cpp.
//
// Weights stay in their stored types; sizes (hidden width, heads, head width, vocabulary, layer
// count) follow from the weights' shapes. Everything around the products (norms, rotation,
// attention, the cache, the scores) is f32. The products take one of three paths:
//
// - Exact products, in the exact mode and in the fast mode at the scalar level (where the
//   tiles' integer kernel is slower; quant::tiled_products): f32 activations against the stored
//   packed words. Up to four rows run fused passes of GEMVs straight off the words; more rows
//   (a prefill) go to quant::matmul, which dequantizes panels for the f32 GEMM.
// - Fast products otherwise: Writer::prepare_products repacks the projections and the embedding
//   into tiles once, and each pass quantizes its activations once, to 16-bit codes held as two
//   signed bytes, for the integer dot-product kernels, in the prefill and in decoding alike. A
//   generated token's whole step is then one run of stages over the pool (decoder_step.cpp)
//   rather than a parallel loop per pass.
// - Bare runs (the plain model for the background comparison, when the file holds an adapter's
//   LoRA shares merged into the weights): each projection with a share takes it off again after
//   its product, y −= (x·aᵀ)·bᵀ in f32. The output and down projections with a share then run
//   whole before they are added, gate and up without the fused SiLU·mul, and generation goes
//   token by token through decode, since the steps over tiles take no shares off. Such runs are
//   rare and in the background, so they keep the simpler path.
//
// The fused passes: q, k and v in one parallel loop over one prepared copy of the activations,
// gate and up in one loop that applies SiLU·mul to each block of rows as soon as both halves
// are there, and the output projection in one loop that keeps, per block of the vocabulary, the
// largest score and its exponential sum, so the token and its log-probability come out of the
// same pass. A token then costs about one read of the weights.
//
// The GEMV kernels compute every row of a pass alike, whatever the number of rows; so do the
// norms, the rotation and the attention of a row over the keys before it. A pass over up to four
// positions whose attention goes row by row (the decoding steps) therefore gives each row the
// scores of a step over that position alone, bit for bit.
#include "qf-mlx/decoder_parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "qf-mlx/common.hpp"
#include "qf-mlx/writer.hpp"
#include "tensor/gemm.hpp"
#include "tensor/kernels.hpp"
#include "tensor/memory.hpp"
#include "tensor/nn.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"
#include "tensor/quant.hpp"
#include "tensor/quant_kernels.hpp"

namespace qf::decoding {

using quant::detail::Kernels;
using quant::Piece;
using tensor::Dtype;
using tensor::Shape;

namespace {

constexpr float kRopeBase = model::rope_base;
constexpr int64_t kCacheBlock = 256;

// The quantized matrix behind a QWeight, its shapes checked against each other.
quant::QMatrix qmatrix(const QWeight& w) {
  const Tensor& words = w.weight;
  if (words.dtype() != Dtype::u32 || words.ndim() != 2 || w.scales.ndim() != 2 ||
      w.biases.shape() != w.scales.shape() || w.biases.dtype() != w.scales.dtype() ||
      w.scales.shape(0) != words.shape(0) || w.group_size != static_cast<int32_t>(quant::group_size) ||
      !quant::supported_bits(w.bits) || !words.is_contiguous() || !w.scales.is_contiguous() ||
      !w.biases.is_contiguous()) {
    throw std::runtime_error(fmt::format("bad quantized matrix: weight {}, scales {}, biases {}, {} bits",
                                         words.describe(), w.scales.describe(), w.biases.describe(), w.bits));
  }
  quant::QMatrix m;
  m.words = words.data<uint32_t>();
  m.scales = w.scales.raw();
  m.biases = w.biases.raw();
  m.type = float_type(w.scales.dtype());
  m.rows = static_cast<size_t>(words.shape(0));
  m.cols = static_cast<size_t>(w.scales.shape(1)) * quant::group_size;
  m.bits = w.bits;
  if (quant::packed_width(m.cols, m.bits) != static_cast<size_t>(words.shape(1))) {
    throw std::runtime_error(fmt::format("bad quantized matrix: weight {} does not hold {} columns at {} bits",
                                         words.describe(), m.cols, m.bits));
  }
  ok(quant::check(m));
  return m;
}

// ---- fused products straight off the packed weights ----

const Kernels& kernel_table() { return quant::detail::active_kernels(); }

quant::detail::Packed packed(const quant::QMatrix& w) {
  return {reinterpret_cast<const uint8_t*>(w.words),
          w.scales,
          w.biases,
          w.rows,
          w.cols,
          w.cols / quant::group_size,
          quant::packed_width(w.cols, w.bits) * sizeof(uint32_t),
          w.bits,
          w.type};
}

// Up to four rows of activations made ready for the decoding kernels once: the sum of every
// group of 64, and a copy in each element order the kernels of the matrices' bit widths read.
class GemvInput {
 public:
  GemvInput(const Kernels& k, const float* x, size_t m, size_t cols) : k_(k), x_(x), m_(m), cols_(cols) {
    const size_t groups = cols / quant::group_size;
    sums_.resize(m * groups);
    for (size_t r = 0; r < m; ++r) {
      for (size_t g = 0; g < groups; ++g) {
        const float* v = x + r * cols + g * quant::group_size;
        float part[8] = {};
        for (size_t j = 0; j < quant::group_size; j += 8)
          for (size_t i = 0; i < 8; ++i) part[i] += v[j + i];
        sums_[r * groups + g] = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
      }
    }
  }

  // The task of one matrix; call before the parallel loop (it may reorder x).
  quant::detail::Gemv task(const quant::QMatrix& w, float* y) {
    if (w.cols != cols_) throw std::runtime_error(fmt::format("a product of width {} given {} columns", w.cols, cols_));
    return {packed(w), ordered(w.bits), sums_.data(), y, m_};
  }

 private:
  const float* ordered(int bits) {
    const quant::detail::Order* order = k_.order[bits];
    if (order == nullptr) return x_;
    for (const auto& [o, copy] : copies_)
      if (o == order) return copy.data();
    std::vector<float> copy(m_ * cols_);
    for (size_t r = 0; r < m_; ++r)
      for (size_t g = 0; g < cols_; g += quant::group_size)
        for (size_t p = 0; p < quant::group_size; ++p) copy[r * cols_ + g + p] = x_[r * cols_ + g + order->at[p]];
    copies_.emplace_back(order, std::move(copy));
    return copies_.back().second.data();
  }

  const Kernels& k_;
  const float* x_;
  size_t m_, cols_;
  std::vector<float> sums_;
  std::vector<std::pair<const quant::detail::Order*, std::vector<float>>> copies_;
};

}  // namespace

void ok(const quillfen::Status& status) {
  if (!status) throw std::runtime_error(status.error().message());
}

Matrix matrix(const QWeight& w) { return {qmatrix(w), w.tiles.get()}; }

quant::PassMatrix span(const Matrix& w) {
  return {w.stored.rows, quant::packed_width(w.stored.cols, w.stored.bits) * 4 + 4 * w.stored.cols / 64,
          w.tiles != nullptr};
}

void embed_rows(const Matrix& w, const int32_t* ids, size_t n, float* out) {
  if (w.tiles) ok(quant::embed(*w.tiles, ids, n, out));
  else ok(quant::embed(w.stored, ids, n, out));
}

namespace {

// The activations of a pass, made ready once for every matrix in it: quantized for tiles, or
// summed and reordered for the stored form's decoding kernels.
class Input {
 public:
  Input(const float* x, size_t m, size_t cols) : x_(x), m_(m), cols_(cols) {}

  size_t rows() const { return m_; }

  // Computes rows [r0, r1) for activation rows [x0, x1) of y = x · wᵀ (y is m × w's rows).
  struct Part {
    const quant::Tiles* tiles;
    const quant::Activations* codes;
    quant::detail::Gemv task;
    const Kernels* k;
    size_t rows;
    float* y;

    void run(size_t r0, size_t r1, size_t x0, size_t x1) const {
      if (tiles) ok(quant::product(*tiles, *codes, x0, x1, r0, r1, y + x0 * rows + r0, rows));
      else k->gemv(task, r0, r1);
    }
  };

  // Call before the parallel loop. The stored form takes at most four rows here.
  Part part(const Matrix& w, float* y) {
    if (w.stored.cols != cols_)
      throw std::runtime_error(fmt::format("a product of width {} given {} columns", w.stored.cols, cols_));
    Part p{w.tiles, nullptr, {}, &kernel_table(), w.stored.rows, y};
    if (w.tiles) {
      if (!codes_) {
        codes_.emplace();
        ok(codes_->quantize(x_, m_, cols_));
      }
      p.codes = &*codes_;
    } else {
      if (!gemv_) gemv_.emplace(kernel_table(), x_, m_, cols_);
      p.task = gemv_->task(w.stored, y);
    }
    return p;
  }

 private:
  const float* x_;
  size_t m_, cols_;
  std::optional<quant::Activations> codes_;
  std::optional<GemvInput> gemv_;
};

// Whether a pass over these matrices with m rows runs through the fused loops: tiles always,
// the stored form for up to four rows (more go to quant::matmul's panels).
bool fused(const std::vector<Matrix>& ws, size_t m) {
  return m <= quant::detail::max_gemv_rows ||
         std::all_of(ws.begin(), ws.end(), [](const Matrix& w) { return w.tiles != nullptr; });
}

void whole_product(const float* x, size_t m, const Matrix& w, float* y) {
  if (w.tiles) ok(quant::matmul(x, m, *w.tiles, y));
  else ok(quant::matmul(x, m, w.stored, y));
}

// y_j = x · w_jᵀ for every listed matrix, in one parallel loop.
struct Product {
  Matrix w;
  float* y;  // m × rows of w
};

void fused_products(const float* x, size_t m, size_t cols, std::initializer_list<Product> products) {
  std::vector<Matrix> ws;
  for (const Product& p : products) ws.push_back(p.w);
  if (!fused(ws, m)) {
    for (const Product& p : products) whole_product(x, m, p.w, p.y);
    return;
  }
  Input input(x, m, cols);
  std::vector<Input::Part> parts;
  std::vector<quant::PassMatrix> spans;
  for (const Product& p : products) {
    parts.push_back(input.part(p.w, p.y));
    spans.push_back(span(p.w));
  }
  const std::vector<Piece> work = quant::split_pass(spans, m);
  tensor::parallel_for(work.size(), 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) parts[work[i].part].run(work[i].r0, work[i].r1, work[i].x0, work[i].x1);
  });
}

// out = silu(x · gateᵀ) · (x · upᵀ), each piece finished as soon as both halves exist.
void fused_gate_up(const float* x, size_t m, size_t cols, const Matrix& gate, const Matrix& up, float* g, float* u,
                   float* out) {
  if (gate.stored.rows != up.stored.rows) throw std::runtime_error("gate and up projections differ in height");
  const size_t rows = gate.stored.rows;
  const auto& k = tensor::detail::kernels();
  auto activate = [&](size_t r0, size_t r1, size_t x0, size_t x1) {
    for (size_t i = x0; i < x1; ++i) {
      float* o = out + i * rows + r0;
      k.unary(tensor::detail::Unary::silu, g + i * rows + r0, o, r1 - r0);
      k.binary(tensor::detail::Binary::mul, o, 1, u + i * rows + r0, 1, o, r1 - r0);
    }
  };
  if (!fused({gate, up}, m)) {
    whole_product(x, m, gate, g);
    whole_product(x, m, up, u);
    tensor::parallel_for(m, std::max<size_t>(1, 16384 / rows), [&](size_t b, size_t e) { activate(0, rows, b, e); });
    return;
  }
  Input input(x, m, cols);
  const Input::Part pg = input.part(gate, g), pu = input.part(up, u);
  // Pieces of the two together (split as stored rows unless both are tiled).
  const quant::PassMatrix sg = span(gate), su = span(up);
  const std::vector<Piece> work = quant::split_pass({{rows, sg.row_bytes + su.row_bytes, sg.tiled && su.tiled}}, m);
  tensor::parallel_for(work.size(), 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const Piece& p = work[i];
      pg.run(p.r0, p.r1, p.x0, p.x1);
      pu.run(p.r0, p.r1, p.x0, p.x1);
      activate(p.r0, p.r1, p.x0, p.x1);
    }
  });
}

}  // namespace

Block scan(const float* y, size_t n0, size_t n1) {
  Block p;
  p.at = n0;
  for (size_t i = n0; i < n1; ++i) {
    if (y[i] > p.max) p.max = y[i], p.at = i;
  }
  double s = 0;
  for (size_t i = n0; i < n1; ++i) s += std::exp(static_cast<double>(y[i] - p.max));
  p.sum = s;
  return p;
}

Choice merge(std::span<const Block> parts, const float* y) {
  Block best = parts[0];
  double total = 0;
  for (const Block& p : parts)
    if (p.max > best.max) best = p;
  for (const Block& p : parts) total += p.sum * std::exp(static_cast<double>(p.max) - static_cast<double>(best.max));
  if (!std::isfinite(best.max)) {
    throw std::runtime_error("the output scores are not finite");
  }
  const double lse = static_cast<double>(best.max) + std::log(total);
  return {static_cast<int32_t>(best.at), static_cast<float>(static_cast<double>(y[best.at]) - lse)};
}

namespace {

// The output projection of rows of hidden states (one after another), with each row's argmax
// and log-sum-exp gathered per piece of the vocabulary, then merged: the pieces those of one row
// whatever the number of rows, so each row's choice is that of the row alone.
void fused_choices(const float* h, size_t m, const Matrix& w, std::vector<Choice>& out) {
  Input input(h, m, w.stored.cols);
  const size_t vocab = w.stored.rows;
  Tensor scores = tensor::empty({static_cast<int64_t>(m), static_cast<int64_t>(vocab)});
  float* y = scores.data<float>();
  const Input::Part part = input.part(w, y);
  const std::vector<Piece> work = quant::split_pass({span(w)}, 1);
  std::vector<Block> parts(m * work.size());
  tensor::parallel_for(work.size(), 1, [&](size_t b, size_t e) {
    for (size_t unit = b; unit < e; ++unit) {
      part.run(work[unit].r0, work[unit].r1, 0, m);
      for (size_t i = 0; i < m; ++i) parts[i * work.size() + unit] = scan(y + i * vocab, work[unit].r0, work[unit].r1);
    }
  });
  out.resize(m);
  for (size_t i = 0; i < m; ++i) out[i] = merge(std::span(parts).subspan(i * work.size(), work.size()), y + i * vocab);
}

}  // namespace

// ---- model geometry ----

Dims dims_of(const Writer& w) {
  if (w.decoder_layers.empty()) throw std::runtime_error("the writer has no decoder layers");
  const DecoderLayer& l = w.decoder_layers[0];
  Dims d{};
  d.hidden = w.norm_weight.size();
  d.vocab = w.embed_tokens.weight.ndim() == 2 ? w.embed_tokens.weight.shape(0) : 0;
  d.head = l.q_norm_weight.size();
  d.layers = static_cast<int64_t>(w.decoder_layers.size());
  if (d.hidden <= 0 || d.head <= 0 || d.head % 2 != 0 || d.vocab <= 0 || l.proj[q_proj].weight.ndim() != 2 ||
      l.proj[k_proj].weight.ndim() != 2 || l.proj[q_proj].weight.shape(0) % d.head != 0 ||
      l.proj[k_proj].weight.shape(0) % d.head != 0 || l.k_norm_weight.size() != d.head) {
    throw std::runtime_error("the decoder's weights do not describe a model");
  }
  d.q_heads = l.proj[q_proj].weight.shape(0) / d.head;
  d.kv_heads = l.proj[k_proj].weight.shape(0) / d.head;
  if (d.kv_heads == 0 || d.q_heads % d.kv_heads != 0)
    throw std::runtime_error(fmt::format("{} query heads cannot share {} key/value heads", d.q_heads, d.kv_heads));
  return d;
}

namespace {

// A contiguous f32 (rows, cols) tensor for a product's result.
Tensor rows_of(int64_t rows, int64_t cols) { return tensor::empty({rows, cols}); }

// y -= (x · aᵀ) · bᵀ: the LoRA share taken off again.
void take_off(const Tensor& x, const LoraShare& share, Tensor& y) {
  const Tensor d = tensor::matmul(tensor::matmul(x, tensor::transpose(share.a)), tensor::transpose(share.b));
  if (d.shape() != y.shape())
    throw std::runtime_error(fmt::format("a LoRA share gives {} for a projection of {}", d.describe(), y.describe()));
  const Tensor dc = tensor::contiguous(tensor::astype(d, Dtype::f32));
  const float* pd = dc.data<float>();
  float* py = y.data<float>();
  tensor::parallel_for(static_cast<size_t>(y.size()), 16384, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) py[i] -= pd[i];
  });
}

// (rows, in) f32 x through one projection.
Tensor project(const Tensor& x, const QWeight& w, const std::optional<LoraShare>& share, bool bare) {
  const Matrix m = matrix(w);
  const int64_t rows = x.shape(0);
  if (x.shape(1) != static_cast<int64_t>(m.stored.cols))
    throw std::runtime_error(fmt::format("input {} does not fit a projection of width {}", x.describe(), m.stored.cols));
  Tensor y = rows_of(rows, static_cast<int64_t>(m.stored.rows));
  whole_product(x.data<float>(), static_cast<size_t>(rows), m, y.data<float>());
  if (bare && share) take_off(x, *share, y);
  return y;
}

// x += input · wᵀ (less the share when bare), the sum taken inside each piece of the product.
void add_projected(const Tensor& input, const QWeight& w, const std::optional<LoraShare>& share, bool bare, Tensor& x) {
  const Matrix m = matrix(w);
  const auto rows = static_cast<size_t>(input.shape(0)), out = m.stored.rows;
  if (input.shape(1) != static_cast<int64_t>(m.stored.cols) || x.shape(1) != static_cast<int64_t>(out))
    throw std::runtime_error(fmt::format("input {} does not fit a projection of width {}", input.describe(), m.stored.cols));
  float* px = x.data<float>();
  Tensor y = rows_of(static_cast<int64_t>(rows), static_cast<int64_t>(out));
  float* py = y.data<float>();
  auto add = [&](size_t r0, size_t r1, size_t x0, size_t x1) {
    for (size_t i = x0; i < x1; ++i)
      for (size_t r = r0; r < r1; ++r) px[i * out + r] += py[i * out + r];
  };
  if ((bare && share) || !fused({m}, rows)) {
    whole_product(input.data<float>(), rows, m, py);
    if (bare && share) take_off(input, *share, y);
    tensor::parallel_for(rows, std::max<size_t>(1, 16384 / out), [&](size_t b, size_t e) { add(0, out, b, e); });
    return;
  }
  Input in(input.data<float>(), rows, m.stored.cols);
  const Input::Part part = in.part(m, py);
  const std::vector<Piece> work = quant::split_pass({span(m)}, rows);
  tensor::parallel_for(work.size(), 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      part.run(work[i].r0, work[i].r1, work[i].x0, work[i].x1);
      add(work[i].r0, work[i].r1, work[i].x0, work[i].x1);
    }
  });
}

}  // namespace

// Makes room in layer `layer` of a cache for positions [offset, offset + len) of `heads` heads of
// `width`: a new entry holds whole blocks; a full one grows by whole blocks, cut to the offset
// first unless that is a block's end. The entry is then the writer's own to write into. A new
// entry is left as it comes: no position is read before it is written.
void reserve(std::vector<Tensor>& cache, size_t layer, int64_t heads, int64_t width, int64_t offset, int64_t len) {
  const int64_t need = offset + len;
  const int64_t blocks = (len + kCacheBlock - 1) / kCacheBlock * kCacheBlock;
  if (layer == cache.size()) {
    cache.push_back(tensor::empty({1, heads, blocks, width}));
  } else if (cache[layer].shape(2) < need) {
    Tensor kept = cache[layer];
    if (offset % kCacheBlock != 0) kept = tensor::slice(kept, 2, 0, offset);
    cache[layer] = tensor::concatenate({kept, tensor::zeros({1, heads, blocks, width})}, 2);
  } else if (cache[layer].storage().use_count() > 1 || !cache[layer].is_contiguous()) {
    cache[layer] = tensor::copy(cache[layer]);
  }
}

// Where position p of head h of a (1, heads, capacity, width) cache entry lives.
float* cache_row(Tensor& entry, int64_t h, int64_t p) {
  return entry.data<float>() + (h * entry.shape(2) + p) * entry.shape(3);
}

Rope::Rope(int64_t first, int64_t len, int64_t dims) : half_(dims / 2), cos_(len * half_), sin_(len * half_) {
  for (int64_t i = 0; i < half_; ++i) {
    const double inv = std::pow(static_cast<double>(kRopeBase), -2.0 * static_cast<double>(i) / static_cast<double>(dims));
    for (int64_t p = 0; p < len; ++p) {
      const double theta = static_cast<double>(first + p) * inv;
      cos_[static_cast<size_t>(p * half_ + i)] = static_cast<float>(std::cos(theta));
      sin_[static_cast<size_t>(p * half_ + i)] = static_cast<float>(std::sin(theta));
    }
  }
}

void Rope::apply(float* x, int64_t p) const {
  tensor::rotate_halves(x, x, cos_.data() + p * half_, sin_.data() + p * half_, half_);
}

void prepare(const Dims& d, int64_t g, Rows rows, const float* qn, const float* kn, const Rope& rope, int64_t p,
             Tensor& kc, Tensor& vc, int64_t at) {
  const auto& kern = tensor::detail::kernels();
  const auto D = static_cast<size_t>(d.head);
  float* kr = rows.k + g * d.head;
  kern.rms_norm(kr, kn, kNormEps, kr, D);
  rope.apply(kr, p);
  std::memcpy(cache_row(kc, g, at), kr, D * sizeof(float));
  std::memcpy(cache_row(vc, g, at), rows.v + g * d.head, D * sizeof(float));
  const int64_t group = d.q_heads / d.kv_heads;
  for (int64_t j = g * group; j < (g + 1) * group; ++j) {
    float* qr = rows.q + j * d.head;
    kern.rms_norm(qr, qn, kNormEps, qr, D);
    rope.apply(qr, p);
  }
}

std::vector<float> f32_weight(const Tensor& w) { return tensor::contiguous(tensor::astype(w, Dtype::f32)).to_vector<float>(); }

void attend(const float* q, size_t rows, const float* keys, const float* values, int64_t n, int64_t width, float scale,
            float* out, std::vector<float>& scores) {
  scores.resize(rows * static_cast<size_t>(n));
  tensor::detail::kernels().attend(q, rows, keys, values, static_cast<size_t>(n), static_cast<size_t>(width), scale,
                                   scores.data(), out);
}

namespace {

// rms_norm over each of `rows` rows of `width` (in place allowed), spread over the pool when
// there are many.
void norm_rows(const float* x, float* out, size_t rows, size_t width, const std::vector<float>& w) {
  const auto& k = tensor::detail::kernels();
  tensor::parallel_for(rows, std::max<size_t>(1, 16384 / width), [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) k.rms_norm(x + r * width, w.data(), kNormEps, out + r * width, width);
  });
}

// The decoder layers over x (1, L, hidden) whose first position is `offset`, appending to the
// cache; the final-normed hidden states. The prompt's positions attend together (sdpa, causal);
// `stepwise`, each position attends over the keys up to its own through the step's routine.
Tensor layers(const Writer& w, const Tensor& x_in, std::vector<Tensor>& keys, std::vector<Tensor>& values,
              int32_t& offset, bool bare, bool stepwise) {
  const Dims d = dims_of(w);
  if (x_in.ndim() != 3 || x_in.shape(0) != 1 || x_in.shape(2) != d.hidden || x_in.shape(1) == 0)
    throw std::runtime_error(fmt::format("decoder input {} is not (1, L, {})", x_in.describe(), d.hidden));
  const int64_t len = x_in.shape(1), o = offset;
  const bool fresh = keys.empty() && values.empty();
  if (o < 0 || (fresh && o != 0) || (!fresh && (keys.size() != static_cast<size_t>(d.layers) ||
                                                values.size() != static_cast<size_t>(d.layers)))) {
    throw std::runtime_error(fmt::format("the key/value cache does not fit offset {}", o));
  }
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i].shape(2) < o || values[i].shape(2) < o)
      throw std::runtime_error(fmt::format("the key/value cache does not fit offset {}", o));
  if (o + len > std::numeric_limits<int32_t>::max()) throw std::runtime_error("the decoder's offset overflows");

  const int64_t qw = d.q_heads * d.head, kw = d.kv_heads * d.head, group = d.q_heads / d.kv_heads;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d.head)));
  const auto rows = static_cast<size_t>(len), width = static_cast<size_t>(d.hidden);
  const Rope rope(o, len, d.head);
  Tensor x = tensor::copy(tensor::reshape(tensor::astype(x_in, Dtype::f32), {len, d.hidden}));
  Tensor h = rows_of(len, d.hidden);
  float* px = x.data<float>();
  for (size_t i = 0; i < w.decoder_layers.size(); ++i) {
    const DecoderLayer& l = w.decoder_layers[i];
    norm_rows(px, h.data<float>(), rows, width, f32_weight(l.input_layernorm_weight));

    // q, k and v in one pass.
    const Matrix mq = matrix(l.proj[q_proj]), mk = matrix(l.proj[k_proj]), mv = matrix(l.proj[v_proj]);
    if (static_cast<int64_t>(mq.stored.rows) != qw || static_cast<int64_t>(mk.stored.rows) != kw ||
        static_cast<int64_t>(mv.stored.rows) != kw)
      throw std::runtime_error(fmt::format("decoder layer {} has projections of other heights than layer 0", i));
    Tensor q = rows_of(len, qw), k = rows_of(len, kw), v = rows_of(len, kw);
    fused_products(h.data<float>(), rows, width, {{mq, q.data<float>()}, {mk, k.data<float>()}, {mv, v.data<float>()}});
    if (bare) {
      if (l.share[q_proj]) take_off(h, *l.share[q_proj], q);
      if (l.share[k_proj]) take_off(h, *l.share[k_proj], k);
      if (l.share[v_proj]) take_off(h, *l.share[v_proj], v);
    }

    // Each head's q and k normed and rotated, k and v into the cache, then attention.
    const std::vector<float> qn = f32_weight(l.q_norm_weight), kn = f32_weight(l.k_norm_weight);
    reserve(keys, i, d.kv_heads, d.head, o, len);
    reserve(values, i, d.kv_heads, d.head, o, len);
    Tensor& kc = keys[i];
    Tensor& vc = values[i];
    const auto& kern = tensor::detail::kernels();
    auto prepare_head = [&](int64_t t, int64_t g) {
      prepare(d, g, {q.data<float>() + t * qw, k.data<float>() + t * kw, v.data<float>() + t * kw}, qn.data(),
              kn.data(), rope, t, kc, vc, o + t);
    };
    Tensor a = rows_of(len, qw);
    if (len == 1 || stepwise) {
      // Each key/value head's work, attention included, is one task; its positions go in order,
      // each over the keys up to its own.
      tensor::parallel_for(static_cast<size_t>(d.kv_heads), 1, [&](size_t b, size_t e) {
        std::vector<float> scores;
        for (auto g = static_cast<int64_t>(b); g < static_cast<int64_t>(e); ++g) {
          for (int64_t t = 0; t < len; ++t) {
            prepare_head(t, g);
            attend(q.data<float>() + t * qw + g * group * d.head, static_cast<size_t>(group), cache_row(kc, g, 0),
                   cache_row(vc, g, 0), o + t + 1, d.head, scale, a.data<float>() + t * qw + g * group * d.head,
                   scores);
          }
        }
      });
    } else {
      tensor::parallel_for(rows * static_cast<size_t>(d.kv_heads), 64, [&](size_t b, size_t e) {
        for (size_t u = b; u < e; ++u)
          prepare_head(static_cast<int64_t>(u) / d.kv_heads, static_cast<int64_t>(u) % d.kv_heads);
      });
      const Tensor qh(q.storage(), q.offset(), Dtype::f32, {1, d.q_heads, len, d.head}, {len * qw, d.head, qw, 1});
      const Tensor at = tensor::sdpa(qh, tensor::slice(kc, 2, 0, o + len), tensor::slice(vc, 2, 0, o + len), scale,
                                     tensor::AttentionMask::causal(o));
      // The result's storage holds (1, len, heads, width): the rows as the projection takes them.
      a = Tensor(at.storage(), at.offset(), Dtype::f32, {len, qw});
    }
    add_projected(a, l.proj[o_proj], l.share[o_proj], bare, x);

    // gate and up with SiLU·mul in one pass, then down.
    norm_rows(px, h.data<float>(), rows, width, f32_weight(l.post_attention_layernorm_weight));
    const Matrix mg = matrix(l.proj[gate_proj]), mu = matrix(l.proj[up_proj]);
    const int64_t inter = static_cast<int64_t>(mg.stored.rows);
    Tensor g = rows_of(len, inter), u = rows_of(len, inter), act = rows_of(len, inter);
    const bool shares = bare && (l.share[gate_proj] || l.share[up_proj]);
    if (!shares) {
      fused_gate_up(h.data<float>(), rows, width, mg, mu, g.data<float>(), u.data<float>(), act.data<float>());
    } else {
      if (mu.stored.rows != mg.stored.rows) throw std::runtime_error("gate and up projections differ in height");
      fused_products(h.data<float>(), rows, width, {{mg, g.data<float>()}, {mu, u.data<float>()}});
      if (l.share[gate_proj]) take_off(h, *l.share[gate_proj], g);
      if (l.share[up_proj]) take_off(h, *l.share[up_proj], u);
      const auto n = static_cast<size_t>(act.size());
      kern.unary(tensor::detail::Unary::silu, g.data<float>(), act.data<float>(), n);
      kern.binary(tensor::detail::Binary::mul, act.data<float>(), 1, u.data<float>(), 1, act.data<float>(), n);
    }
    add_projected(act, l.proj[down_proj], l.share[down_proj], bare, x);
  }
  offset = static_cast<int32_t>(o + len);
  norm_rows(px, h.data<float>(), rows, width, f32_weight(w.norm_weight));
  return tensor::reshape(h, {1, len, d.hidden});
}

}  // namespace

// ---- the steps of the exact products ----

namespace {

class LayerSteps final : public Steps {
 public:
  LayerSteps(const Writer& w, bool bare) : w_(w), bare_(bare), table_(matrix(w.embed_tokens)) {
    for (const DecoderLayer& l : w.decoder_layers)
      for (const auto& share : l.share) shares_ = shares_ || (bare && share);
  }

  // A share is taken off through the array library's products, whose rows need not come out
  // as they would alone.
  size_t rows() const override { return shares_ ? 1 : quant::detail::max_gemv_rows; }

  void run(std::span<const int32_t> tokens, std::vector<Tensor>& keys, std::vector<Tensor>& values, int32_t& offset,
           std::vector<Choice>& out) override {
    if (tokens.empty() || tokens.size() > rows()) throw std::runtime_error("a decoding step of too many rows");
    const auto m = static_cast<int64_t>(tokens.size());
    const Tensor x = w_.embed(tensor::array(tokens, {1, m}));
    const Tensor hidden = tensor::contiguous(layers(w_, x, keys, values, offset, bare_, true));
    fused_choices(hidden.data<float>(), tokens.size(), table_, out);
    size_t followed = 1;
    while (followed < out.size() && out[followed - 1].token == tokens[followed]) ++followed;
    out.resize(followed);
  }

 private:
  const Writer& w_;
  bool bare_;
  bool shares_ = false;
  Matrix table_;
};

}  // namespace

std::unique_ptr<Steps> layer_steps(const Writer& w, bool bare) { return std::make_unique<LayerSteps>(w, bare); }

Choice prefill(const Writer& w, const Tensor& x, std::vector<Tensor>& keys, std::vector<Tensor>& values,
               int32_t& offset, bool bare) {
  const Tensor hidden = layers(w, x, keys, values, offset, bare, false);
  const int64_t len = hidden.shape(1), width = hidden.shape(2);
  const Tensor last = tensor::contiguous(tensor::slice(hidden, {0, len - 1, 0}, {1, len, width}));
  std::vector<Choice> choice;
  fused_choices(last.data<float>(), 1, matrix(w.embed_tokens), choice);
  return choice[0];
}

}  // namespace qf::decoding

// ---- the member functions ----

namespace qf {

using namespace decoding;

Tensor Writer::embed(const Tensor& ids) const {
  const Matrix m = matrix(embed_tokens);
  if (ids.dtype() != Dtype::i32) throw std::runtime_error("token ids must be int32");
  const Tensor flat = tensor::contiguous(ids);
  Shape shape = ids.shape();
  shape.push_back(static_cast<int64_t>(m.stored.cols));
  Tensor out = tensor::empty(shape);
  embed_rows(m, flat.data<int32_t>(), static_cast<size_t>(flat.size()), out.data<float>());
  return out;
}

Tensor Writer::logits(const Tensor& hidden) const {
  const Matrix m = matrix(embed_tokens);
  if (hidden.ndim() < 1 || hidden.shape(-1) != static_cast<int64_t>(m.stored.cols))
    throw std::runtime_error(fmt::format("hidden states {} do not fit the output projection", hidden.describe()));
  const Tensor x = tensor::contiguous(tensor::astype(hidden, Dtype::f32));
  const int64_t rows = x.size() / static_cast<int64_t>(m.stored.cols);
  Shape shape = hidden.shape();
  shape.back() = static_cast<int64_t>(m.stored.rows);
  Tensor y = tensor::empty(shape);
  whole_product(x.data<float>(), static_cast<size_t>(rows), m, y.data<float>());
  return y;
}

Tensor Writer::proj(const Tensor& input, const QWeight& w, const std::optional<LoraShare>& share, bool bare) const {
  if (input.ndim() < 1) throw std::runtime_error("a projection needs at least one axis");
  const int64_t cols = input.shape(-1);
  const Tensor x = tensor::reshape(tensor::contiguous(tensor::astype(input, Dtype::f32)), {-1, cols});
  const Tensor y = project(x, w, share, bare);
  Shape shape = input.shape();
  shape.back() = y.shape(1);
  return tensor::reshape(y, shape);
}

Tensor Writer::decode(const Tensor& x, std::vector<Tensor>& keys, std::vector<Tensor>& values, int32_t& offset,
                      bool bare) const {
  return layers(*this, x, keys, values, offset, bare, false);
}

void Writer::prepare_products() {
  if (!quant::tiled_products()) return;
  // Each matrix's arrays are given back as soon as its new form exists, which keeps the peak at
  // one matrix more than the file; the pages that neighbouring arrays share go at the end.
  std::map<tensor::Storage*, std::vector<std::pair<size_t, size_t>>> given;
  auto give_back = [&](const Tensor& a) {
    if (!a.storage()) return;
    a.storage()->release_pages(a.offset(), a.nbytes());
    given[a.storage().get()].emplace_back(a.offset(), a.offset() + a.nbytes());
  };
  if (tensor::int16_products()) {
    for (const auto& [plain, codes] : coded_matrices()) {
      if (*codes || plain->ndim() < 2 || plain->size() == 0) continue;  // coded already, or no encoder
      *codes = tensor::code_weights(*plain);
      give_back(*plain);
    }
  }
  std::vector<QWeight*> all{&embed_tokens};
  for (DecoderLayer& l : decoder_layers)
    for (QWeight& w : l.proj) all.push_back(&w);
  for (QWeight* w : all) {
    if (w->tiles) continue;
    auto tiles = quant::Tiles::make(qmatrix(*w));
    if (!tiles) throw std::runtime_error(tiles.error().message());
    w->tiles = std::make_shared<const quant::Tiles>(std::move(*tiles));
    for (const Tensor* a : {&w->weight, &w->scales, &w->biases}) give_back(*a);
  }
  for (auto& [storage, ranges] : given) {
    std::sort(ranges.begin(), ranges.end());
    size_t begin = ranges[0].first, end = ranges[0].second;
    for (const auto& [b, e] : ranges) {
      if (b > end) {
        storage->release_pages(begin, end - begin);
        begin = b;
      }
      end = std::max(end, e);
    }
    storage->release_pages(begin, end - begin);
  }
}

std::vector<std::pair<const Tensor*, std::optional<tensor::Int16Weights>*>> Writer::coded_matrices() {
  std::vector<std::pair<const Tensor*, std::optional<tensor::Int16Weights>*>> all{
      {&conv2d2_weight, &conv2d2_codes}, {&conv2d3_weight, &conv2d3_codes}, {&conv_out_weight, &conv_out_codes}};
  for (EncoderLayer& l : encoder_layers)
    for (EncoderWeight* w : {&l.q_proj, &l.k_proj, &l.v_proj, &l.out_proj, &l.fc1, &l.fc2})
      if (w->plain) all.emplace_back(&*w->plain, &w->codes);
  return all;
}

void Writer::check_prompt(const std::vector<int32_t>& prompt) const {
  const int64_t vocab = embed_tokens.weight.ndim() == 2 ? embed_tokens.weight.shape(0) : 0;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] < 0 || prompt[i] >= vocab) {
      throw std::runtime_error(
          fmt::format("prompt id {} at position {} is outside the vocabulary of {} tokens", prompt[i], i, vocab));
    }
  }
}

}  // namespace qf
