// The writer's text side: token embedding, the Qwen3 decoder over affine-quantized weights with
// its key/value cache, the tied output projection and greedy generation.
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
//   generated token's whole step is then one run of stages over the pool (Stepper, below)
//   rather than a parallel loop per pass.
// - Bare runs (the plain model for the background comparison, when the file holds an adapter's
//   LoRA shares merged into the weights): each projection with a share takes it off again after
//   its product, y −= (x·aᵀ)·bᵀ in f32. The output and down projections with a share then run
//   whole before they are added, gate and up without the fused SiLU·mul, and generation goes
//   token by token through decode, since the Stepper takes no shares off. Such runs are rare
//   and in the background, so they keep the simpler path.
//
// The fused passes: q, k and v in one parallel loop over one prepared copy of the activations,
// gate and up in one loop that applies SiLU·mul to each block of rows as soon as both halves
// are there, and the output projection in one loop that keeps, per block of the vocabulary, the
// largest score and its exponential sum, so the token and its log-probability come out of the
// same pass. A token then costs about one read of the weights.
#include <algorithm>
#include <chrono>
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
#include "tensor/cpu.hpp"
#include "tensor/gemm.hpp"
#include "tensor/kernels.hpp"
#include "tensor/memory.hpp"
#include "tensor/nn.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"
#include "tensor/quant.hpp"
#include "tensor/quant_kernels.hpp"

namespace qf {

namespace {

namespace quant = tensor::quant;
using quant::detail::Kernels;
using tensor::Dtype;
using tensor::Shape;

constexpr float kNormEps = model::decoder_norm_eps;
constexpr float kRopeBase = model::rope_base;
constexpr int64_t kCacheBlock = 256;
constexpr int32_t kEndOfText = model::end_of_text;
constexpr int32_t kEndOfTurn = model::end_of_turn;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

void ok(const quillfen::Status& status) {
  if (!status) throw std::runtime_error(status.error().message());
}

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

// One matrix of a pass: its tiles when the writer runs the fast products, else the stored form.
struct Matrix {
  quant::QMatrix stored;
  const quant::Tiles* tiles = nullptr;
};

Matrix matrix(const QWeight& w) { return {qmatrix(w), w.tiles.get()}; }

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

using quant::Piece;

quant::PassMatrix span(const Matrix& w) {
  return {w.stored.rows, quant::packed_width(w.stored.cols, w.stored.bits) * 4 + 4 * w.stored.cols / 64,
          w.tiles != nullptr};
}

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

void embed_rows(const Matrix& w, const int32_t* ids, size_t n, float* out) {
  if (w.tiles) ok(quant::embed(*w.tiles, ids, n, out));
  else ok(quant::embed(w.stored, ids, n, out));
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

// The greedy choice over one row of scores and its log-probability.
struct Choice {
  int32_t token = 0;
  float logprob = 0;
};

// The largest score of a piece of the vocabulary, where it is and Σ exp(score − max) over the
// piece, gathered while the piece's scores are still in cache.
struct Block {
  float max = -std::numeric_limits<float>::infinity();
  size_t at = 0;
  double sum = 0;
};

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

// The choice over the blocks of all the scores y, in vocabulary order, so that equal maxima go
// to the first index.
Choice merge(const std::vector<Block>& parts, const float* y) {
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

// The output projection of one hidden row, with the argmax and the log-sum-exp gathered per
// piece of the vocabulary, then merged.
Choice fused_choice(const float* h, const Matrix& w) {
  Input input(h, 1, w.stored.cols);
  Tensor scores = tensor::empty({static_cast<int64_t>(w.stored.rows)});
  float* y = scores.data<float>();
  const Input::Part part = input.part(w, y);
  const std::vector<Piece> work = quant::split_pass({span(w)}, 1);
  std::vector<Block> parts(work.size());
  tensor::parallel_for(work.size(), 1, [&](size_t b, size_t e) {
    for (size_t unit = b; unit < e; ++unit) {
      part.run(work[unit].r0, work[unit].r1, 0, 1);
      parts[unit] = scan(y, work[unit].r0, work[unit].r1);
    }
  });
  return merge(parts, y);
}

// ---- model geometry ----

struct Dims {
  int64_t hidden, vocab, head, q_heads, kv_heads, layers;
};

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

// cos and sin of the rotary angles for positions [first, first + len), as tensor::rope works
// them out (in double, rounded once), for a head of `dims`.
class Rope {
 public:
  Rope(int64_t first, int64_t len, int64_t dims) : half_(dims / 2), cos_(len * half_), sin_(len * half_) {
    for (int64_t i = 0; i < half_; ++i) {
      const double inv = std::pow(static_cast<double>(kRopeBase), -2.0 * static_cast<double>(i) / static_cast<double>(dims));
      for (int64_t p = 0; p < len; ++p) {
        const double theta = static_cast<double>(first + p) * inv;
        cos_[static_cast<size_t>(p * half_ + i)] = static_cast<float>(std::cos(theta));
        sin_[static_cast<size_t>(p * half_ + i)] = static_cast<float>(std::sin(theta));
      }
    }
  }

  // Rotates one head's row in place, at position `first + p`.
  void apply(float* x, int64_t p) const {
    tensor::rotate_halves(x, x, cos_.data() + p * half_, sin_.data() + p * half_, half_);
  }

 private:
  int64_t half_;
  std::vector<float> cos_, sin_;
};

// Key/value head g of one position: its key normed and rotated, key and value into the cache
// at position `at`, and the query heads that share it normed and rotated. `rows` are the
// position's q, k and v; `p` its row of the rotary angles.
struct Rows {
  float* q;
  float* k;
  const float* v;
};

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

// A norm's weight as f32.
std::vector<float> f32_weight(const Tensor& w) { return tensor::contiguous(tensor::astype(w, Dtype::f32)).to_vector<float>(); }

// rms_norm over each of `rows` rows of `width` (in place allowed), spread over the pool when
// there are many.
void norm_rows(const float* x, float* out, size_t rows, size_t width, const std::vector<float>& w) {
  const auto& k = tensor::detail::kernels();
  tensor::parallel_for(rows, std::max<size_t>(1, 16384 / width), [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) k.rms_norm(x + r * width, w.data(), kNormEps, out + r * width, width);
  });
}

// Softmax attention of `rows` query rows (one after another, `width` apart) over n cached keys
// and values of one head (rows of `width`), written to out.
void attend(const float* q, size_t rows, const float* keys, const float* values, int64_t n, int64_t width, float scale,
            float* out, std::vector<float>& scores) {
  scores.resize(rows * static_cast<size_t>(n));
  tensor::detail::kernels().attend(q, rows, keys, values, static_cast<size_t>(n), static_cast<size_t>(width), scale,
                                   scores.data(), out);
}

}  // namespace

// ---- the member functions ----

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

Tensor Writer::decode(const Tensor& x_in, std::vector<Tensor>& keys, std::vector<Tensor>& values, int32_t& offset,
                      bool bare) const {
  const Dims d = dims_of(*this);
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
  for (size_t i = 0; i < decoder_layers.size(); ++i) {
    const DecoderLayer& l = decoder_layers[i];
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
    if (len == 1) {
      // One position: each key/value head's work, attention included, is one task.
      tensor::parallel_for(static_cast<size_t>(d.kv_heads), 1, [&](size_t b, size_t e) {
        std::vector<float> scores;
        for (auto g = static_cast<int64_t>(b); g < static_cast<int64_t>(e); ++g) {
          prepare_head(0, g);
          attend(q.data<float>() + g * group * d.head, static_cast<size_t>(group), cache_row(kc, g, 0),
                 cache_row(vc, g, 0), o + 1, d.head, scale, a.data<float>() + g * group * d.head, scores);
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
  norm_rows(px, h.data<float>(), rows, width, f32_weight(norm_weight));
  return tensor::reshape(h, {1, len, d.hidden});
}

namespace {

// One token through the decoder with the fast products, as a single run of stages: the pool
// starts once per token instead of at every product, and a thread that is done with a pass
// goes straight on to the next piece of work it may take. Buffers, the pieces of every pass
// and the norms in f32 are made once per generation. The scores equal those of Writer::decode
// and fused_choice over the same position, bit for bit (the log-probability's sum may run in
// another order).
class Stepper {
 public:
  // Whether a writer's steps can run so: every projection tiled, and no share to take off.
  static bool usable(const Writer& w, bool bare) {
    if (w.embed_tokens.tiles == nullptr) return false;
    for (const DecoderLayer& l : w.decoder_layers) {
      for (size_t p = 0; p < projections; ++p)
        if (l.proj[p].tiles == nullptr || (bare && l.share[p])) return false;
    }
    return true;
  }

  Stepper(const Writer& w, const Dims& d) : d_(d) {
    for (const DecoderLayer& l : w.decoder_layers) {
      Layer out;
      for (size_t p = 0; p < projections; ++p) {
        out.m[p] = matrix(l.proj[p]);
        if (!layers_.empty() && (out.m[p].stored.rows != layers_[0].m[p].stored.rows ||
                                 out.m[p].stored.cols != layers_[0].m[p].stored.cols))
          throw std::runtime_error("the decoder's layers differ in shape");
      }
      out.input_norm = f32_weight(l.input_layernorm_weight);
      out.post_norm = f32_weight(l.post_attention_layernorm_weight);
      out.q_norm = f32_weight(l.q_norm_weight);
      out.k_norm = f32_weight(l.k_norm_weight);
      layers_.push_back(std::move(out));
    }
    final_norm_ = f32_weight(w.norm_weight);
    table_ = matrix(w.embed_tokens);
    const Layer& l = layers_[0];
    const auto qw = static_cast<size_t>(d.q_heads * d.head), kw = static_cast<size_t>(d.kv_heads * d.head);
    if (l.m[q_proj].stored.rows != qw || l.m[k_proj].stored.rows != kw || l.m[v_proj].stored.rows != kw ||
        l.m[up_proj].stored.rows != l.m[gate_proj].stored.rows)
      throw std::runtime_error("the decoder's projections do not fit its heads");
    x_.resize(static_cast<size_t>(d.hidden));
    h_.resize(x_.size());
    sum_.resize(x_.size());
    q_.resize(qw);
    k_.resize(kw);
    v_.resize(kw);
    a_.resize(qw);
    g_.resize(l.m[gate_proj].stored.rows);
    u_.resize(g_.size());
    act_.resize(g_.size());
    scores_.resize(table_.stored.rows);
    // Fine pieces: a thread's own pieces lie together anyway, and the last piece of a pass,
    // which the others wait for, is short.
    constexpr size_t per = 16;
    qkv_ = quant::split_pass({span(l.m[q_proj]), span(l.m[k_proj]), span(l.m[v_proj])}, 1, per);
    o_ = quant::split_pass({span(l.m[o_proj])}, 1, per);
    const quant::PassMatrix sg = span(l.m[gate_proj]), su = span(l.m[up_proj]);
    gate_up_ = quant::split_pass({{sg.rows, sg.row_bytes + su.row_bytes, true}}, 1, per);
    down_ = quant::split_pass({span(l.m[down_proj])}, 1, per);
    vocab_ = quant::split_pass({span(table_)}, 1, per);
    blocks_.resize(vocab_.size());

    // Every layer's stages, then the final norm and the output projection.
    std::vector<size_t> items;
    auto add = [&](Kind kind, size_t layer, size_t n) {
      tasks_.push_back({this, kind, layer});
      items.push_back(n);
    };
    for (size_t i = 0; i < layers_.size(); ++i) {
      add(Kind::attention_norm, i, 1);
      add(Kind::qkv, i, qkv_.size());
      add(Kind::heads, i, static_cast<size_t>(d.kv_heads));
      add(Kind::attention_codes, i, 1);
      add(Kind::o, i, o_.size());
      add(Kind::mlp_norm, i, 1);
      add(Kind::gate_up, i, gate_up_.size());
      add(Kind::mlp_codes, i, 1);
      add(Kind::down, i, down_.size());
    }
    add(Kind::final_norm, 0, 1);
    add(Kind::vocab, 0, vocab_.size());
    for (size_t i = 0; i < tasks_.size(); ++i) stages_.push_back(tensor::stage(items[i], tasks_[i]));
  }

  Stepper(const Stepper&) = delete;
  Stepper& operator=(const Stepper&) = delete;

  // The decoder over `token` at `offset` (appending to the cache), then the greedy choice.
  Choice step(int32_t token, std::vector<Tensor>& keys, std::vector<Tensor>& values, int32_t& offset) {
    embed_rows(table_, &token, 1, x_.data());
    for (size_t i = 0; i < layers_.size(); ++i) {
      reserve(keys, i, d_.kv_heads, d_.head, offset, 1);
      reserve(values, i, d_.kv_heads, d_.head, offset, 1);
    }
    keys_ = &keys;
    values_ = &values;
    at_ = offset;
    rope_.emplace(offset, 1, d_.head);
    tensor::run_stages(stages_);
    offset += 1;
    return merge(blocks_, scores_.data());
  }

 private:
  enum class Kind { attention_norm, qkv, heads, attention_codes, o, mlp_norm, gate_up, mlp_codes, down, final_norm, vocab };

  struct Task {
    Stepper* self;
    Kind kind;
    size_t layer;
    void operator()(size_t item) const { self->run(kind, layer, item); }
  };

  struct Layer {
    Matrix m[projections];
    std::vector<float> input_norm, post_norm, q_norm, k_norm;
  };

  // Rows [r0, r1) of w · codes into y (outputs from 0).
  static void product(const Matrix& w, const quant::Activations& codes, const Piece& p, float* y) {
    ok(quant::product(*w.tiles, codes, 0, 1, p.r0, p.r1, y + p.r0, w.stored.rows));
  }

  void norm(const std::vector<float>& weight) {
    const auto& k = tensor::detail::kernels();
    k.rms_norm(x_.data(), weight.data(), kNormEps, h_.data(), h_.size());
    ok(hidden_codes_.quantize(h_.data(), 1, h_.size()));
  }

  // x += w · codes over the piece's rows, through sum_.
  void add_product(const Matrix& w, const quant::Activations& codes, const Piece& p) {
    product(w, codes, p, sum_.data());
    for (size_t r = p.r0; r < p.r1; ++r) x_[r] += sum_[r];
  }

  void run(Kind kind, size_t layer, size_t item) {
    const Layer& l = layers_[layer];
    const auto& k = tensor::detail::kernels();
    switch (kind) {
      case Kind::attention_norm: norm(l.input_norm); break;
      case Kind::qkv: {
        const Piece& p = qkv_[item];
        float* out[] = {q_.data(), k_.data(), v_.data()};
        product(l.m[q_proj + p.part], hidden_codes_, p, out[p.part]);
        break;
      }
      case Kind::heads: {
        const auto g = static_cast<int64_t>(item);
        Tensor& kc = (*keys_)[layer];
        Tensor& vc = (*values_)[layer];
        prepare(d_, g, {q_.data(), k_.data(), v_.data()}, l.q_norm.data(), l.k_norm.data(), *rope_, 0, kc, vc, at_);
        const int64_t group = d_.q_heads / d_.kv_heads;
        const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d_.head)));
        thread_local std::vector<float> scores;
        attend(q_.data() + g * group * d_.head, static_cast<size_t>(group), cache_row(kc, g, 0), cache_row(vc, g, 0),
               at_ + 1, d_.head, scale, a_.data() + g * group * d_.head, scores);
        break;
      }
      case Kind::attention_codes: ok(attention_codes_.quantize(a_.data(), 1, a_.size())); break;
      case Kind::o: add_product(l.m[o_proj], attention_codes_, o_[item]); break;
      case Kind::mlp_norm: norm(l.post_norm); break;
      case Kind::gate_up: {
        const Piece& p = gate_up_[item];
        product(l.m[gate_proj], hidden_codes_, p, g_.data());
        product(l.m[up_proj], hidden_codes_, p, u_.data());
        float* o = act_.data() + p.r0;
        k.unary(tensor::detail::Unary::silu, g_.data() + p.r0, o, p.r1 - p.r0);
        k.binary(tensor::detail::Binary::mul, o, 1, u_.data() + p.r0, 1, o, p.r1 - p.r0);
        break;
      }
      case Kind::mlp_codes: ok(act_codes_.quantize(act_.data(), 1, act_.size())); break;
      case Kind::down: add_product(l.m[down_proj], act_codes_, down_[item]); break;
      case Kind::final_norm: norm(final_norm_); break;
      case Kind::vocab: {
        const Piece& p = vocab_[item];
        product(table_, hidden_codes_, p, scores_.data());
        blocks_[item] = scan(scores_.data(), p.r0, p.r1);
        break;
      }
    }
  }

  const Dims d_;
  std::vector<Layer> layers_;
  std::vector<float> final_norm_;
  Matrix table_;
  std::vector<float> x_, h_, sum_, q_, k_, v_, a_, g_, u_, act_, scores_;
  quant::Activations hidden_codes_, attention_codes_, act_codes_;
  std::vector<Piece> qkv_, o_, gate_up_, down_, vocab_;
  std::vector<Block> blocks_;
  std::vector<Task> tasks_;
  std::vector<tensor::Stage> stages_;
  // The step in progress.
  std::vector<Tensor>* keys_ = nullptr;
  std::vector<Tensor>* values_ = nullptr;
  int64_t at_ = 0;
  std::optional<Rope> rope_;
};

// One step of generation: the decoder over x, then the greedy token of the last position.
Choice step(const Writer& w, const Tensor& x, std::vector<Tensor>& keys, std::vector<Tensor>& values,
            int32_t& offset, bool bare) {
  const Tensor hidden = w.decode(x, keys, values, offset, bare);
  const int64_t len = hidden.shape(1), width = hidden.shape(2);
  const Tensor last = tensor::contiguous(tensor::slice(hidden, {0, len - 1, 0}, {1, len, width}));
  return fused_choice(last.data<float>(), matrix(w.embed_tokens));
}

bool is_end(int32_t token) { return token == kEndOfText || token == kEndOfTurn; }


bool run(const Writer& w, const Tensor& audio, const std::vector<int32_t>& prompt, int32_t placeholder, bool bare,
         int32_t token_limit, const StopTest& stop, std::vector<int32_t>& tokens, std::vector<float>& logprobs,
         Split& split, Clock::time_point start, Clock::time_point encoded) {
  const Dims d = dims_of(w);
  // The one unbroken run of placeholders, exactly as long as the audio.
  const int64_t rows = audio.ndim() == 2 ? audio.shape(0) : -1;
  size_t count = 0, first = prompt.size(), end = 0;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] != placeholder) continue;
    if (count == 0) first = i;
    end = i + 1;
    ++count;
  }
  if (count == 0 || count != end - first || static_cast<int64_t>(count) != rows)
    throw std::runtime_error("audio placeholders do not match the encoder's output");
  if (audio.shape(1) != d.hidden)
    throw std::runtime_error(fmt::format("audio rows {} do not fit the decoder's width {}", audio.describe(), d.hidden));

  // The prompt's embeddings with the audio rows in place of the placeholders.
  const auto plen = static_cast<int64_t>(prompt.size());
  const Matrix table = matrix(w.embed_tokens);
  Tensor input = tensor::empty({1, plen, d.hidden});
  float* pin = input.data<float>();
  const auto width = static_cast<size_t>(d.hidden);
  embed_rows(table, prompt.data(), first, pin);
  embed_rows(table, prompt.data() + end, prompt.size() - end, pin + end * width);
  const Tensor rows_f32 = tensor::contiguous(tensor::astype(audio, Dtype::f32));
  std::memcpy(pin + first * width, rows_f32.data<float>(), count * width * sizeof(float));

  std::vector<Tensor> keys, values;
  int32_t offset = 0;
  Choice current = step(w, input, keys, values, offset, bare);
  std::optional<Stepper> stepper;
  if (token_limit > 1 && Stepper::usable(w, bare)) stepper.emplace(w, d);
  const int32_t limit = std::max(token_limit, 0);
  Clock::time_point first_token{};
  bool read = false;
  for (int32_t j = 1; j <= limit; ++j) {
    if (!read) first_token = Clock::now(), read = true;
    if (stop && stop()) return false;
    if (is_end(current.token)) break;
    tokens.push_back(current.token);
    logprobs.push_back(current.logprob);
    if (j == limit) break;
    const int32_t id = current.token;
    if (stepper) {
      current = stepper->step(id, keys, values, offset);
      continue;
    }
    const Tensor x = w.embed(tensor::array(std::span<const int32_t>(&id, 1), {1, 1}));
    current = step(w, x, keys, values, offset, bare);
  }
  const Clock::time_point done = Clock::now();
  split.encode_s = seconds(start, encoded);
  split.prefill_s = read ? seconds(encoded, first_token) : 0.0;
  split.decode_s = read ? seconds(first_token, done) : 0.0;
  split.prompt_tokens = static_cast<int32_t>(prompt.size());
  split.audio_tokens = static_cast<int32_t>(count);
  split.generated_tokens = static_cast<int32_t>(tokens.size());
  return true;
}

}  // namespace

void Writer::prepare_products() {
  if (!quant::tiled_products()) return;
  std::vector<QWeight*> all{&embed_tokens};
  for (DecoderLayer& l : decoder_layers)
    for (QWeight& w : l.proj) all.push_back(&w);
  // Each matrix's arrays are given back as soon as its tiles exist, which keeps the peak at one
  // matrix more than the file; the pages that neighbouring arrays share go at the end.
  std::map<tensor::Storage*, std::vector<std::pair<size_t, size_t>>> given;
  for (QWeight* w : all) {
    if (w->tiles) continue;
    auto tiles = quant::Tiles::make(qmatrix(*w));
    if (!tiles) throw std::runtime_error(tiles.error().message());
    w->tiles = std::make_shared<const quant::Tiles>(std::move(*tiles));
    for (const Tensor* a : {&w->weight, &w->scales, &w->biases}) {
      if (!a->storage()) continue;
      a->storage()->release_pages(a->offset(), a->nbytes());
      given[a->storage().get()].emplace_back(a->offset(), a->offset() + a->nbytes());
    }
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

void Writer::check_prompt(const std::vector<int32_t>& prompt) const {
  const int64_t vocab = embed_tokens.weight.ndim() == 2 ? embed_tokens.weight.shape(0) : 0;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] < 0 || prompt[i] >= vocab) {
      throw std::runtime_error(
          fmt::format("prompt id {} at position {} is outside the vocabulary of {} tokens", prompt[i], i, vocab));
    }
  }
}

bool Writer::generate_encoded(const Tensor& audio_rows, const std::vector<int32_t>& prompt, int32_t placeholder,
                              bool bare, int32_t token_limit, const StopTest& stop, std::vector<int32_t>& tokens,
                              std::vector<float>& logprobs, Split& split) const {
  tokens.clear();
  logprobs.clear();
  const Clock::time_point start = Clock::now();
  check_prompt(prompt);
  return run(*this, audio_rows, prompt, placeholder, bare, token_limit, stop, tokens, logprobs, split, start, start);
}

}  // namespace qf
