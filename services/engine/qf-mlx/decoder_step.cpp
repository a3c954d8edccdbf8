// The writer's decoding steps with the fast products: the decoder over a few tokens at the next
// positions as a single run of stages over the pool, so the pool starts once per run instead of
// at every product, and a thread that is done with a pass goes straight on to the next piece of
// work it may take. Buffers, the pieces of every pass and the norms in f32 are made once per
// generation.
//
// A run of several rows reads the weights once for all of them and gives each row what a step
// over that token alone gives, bit for bit: the tiles' products compute every row of
// activations alike (integer sums, then the same float operations per group), activations are
// quantized row by row, each row attends over the keys up to its own, and the vocabulary is cut
// into the same pieces whatever the number of rows. The scores equal those of Writer::decode and
// the output projection over the same position (the log-probability's sum may run in another
// order).
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "qf-mlx/decoder_parts.hpp"
#include "tensor/kernels.hpp"
#include "tensor/parallel.hpp"

namespace qf::decoding {
namespace {

using quant::Piece;

// The most rows of a run: they go through the products four at a time, and their activations
// stay one run of 16 codes.
constexpr size_t kMostRows = 16;

class Stepper final : public Steps {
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
    qw_ = static_cast<size_t>(d.q_heads * d.head);
    kw_ = static_cast<size_t>(d.kv_heads * d.head);
    width_ = static_cast<size_t>(d.hidden);
    inter_ = l.m[gate_proj].stored.rows;
    vocab_rows_ = table_.stored.rows;
    if (l.m[q_proj].stored.rows != qw_ || l.m[k_proj].stored.rows != kw_ || l.m[v_proj].stored.rows != kw_ ||
        l.m[up_proj].stored.rows != inter_)
      throw std::runtime_error("the decoder's projections do not fit its heads");
    x_.resize(kMostRows * width_);
    h_.resize(x_.size());
    sum_.resize(x_.size());
    q_.resize(kMostRows * qw_);
    k_.resize(kMostRows * kw_);
    v_.resize(k_.size());
    a_.resize(q_.size());
    g_.resize(kMostRows * inter_);
    u_.resize(g_.size());
    act_.resize(g_.size());
    scores_.resize(kMostRows * vocab_rows_);
    // Fine pieces: a thread's own pieces lie together anyway, and the last piece of a pass,
    // which the others wait for, is short.
    constexpr size_t per = 16;
    qkv_ = quant::split_pass({span(l.m[q_proj]), span(l.m[k_proj]), span(l.m[v_proj])}, 1, per);
    o_ = quant::split_pass({span(l.m[o_proj])}, 1, per);
    const quant::PassMatrix sg = span(l.m[gate_proj]), su = span(l.m[up_proj]);
    gate_up_ = quant::split_pass({{sg.rows, sg.row_bytes + su.row_bytes, true}}, 1, per);
    down_ = quant::split_pass({span(l.m[down_proj])}, 1, per);
    vocab_ = quant::split_pass({span(table_)}, 1, per);
    blocks_.resize(kMostRows * vocab_.size());

    // Every layer's stages, then the final norm, the output projection and the choices. The
    // stages of one item a row get their item count at each run.
    std::vector<size_t> items;
    auto add = [&](Kind kind, size_t layer, size_t n) {
      if (n == 0) by_row_.push_back(tasks_.size());
      tasks_.push_back({this, kind, layer});
      items.push_back(n);
    };
    for (size_t i = 0; i < layers_.size(); ++i) {
      add(Kind::attention_norm, i, 0);
      add(Kind::qkv, i, qkv_.size());
      add(Kind::heads, i, static_cast<size_t>(d.kv_heads));
      add(Kind::attention_codes, i, 0);
      add(Kind::o, i, o_.size());
      add(Kind::mlp_norm, i, 0);
      add(Kind::gate_up, i, gate_up_.size());
      add(Kind::mlp_codes, i, 0);
      add(Kind::down, i, down_.size());
    }
    add(Kind::final_norm, 0, 0);
    add(Kind::vocab, 0, vocab_.size());
    add(Kind::follow, 0, 1);
    add(Kind::sums, 0, vocab_.size());
    for (size_t i = 0; i < tasks_.size(); ++i) stages_.push_back(tensor::stage(items[i], tasks_[i]));
  }

  Stepper(const Stepper&) = delete;
  Stepper& operator=(const Stepper&) = delete;

  size_t rows() const override { return kMostRows; }

  void run(std::span<const int32_t> tokens, std::vector<Tensor>& keys, std::vector<Tensor>& values, int32_t& offset,
           std::vector<Choice>& out) override {
    if (tokens.empty() || tokens.size() > kMostRows) throw std::runtime_error("a decoding step of too many rows");
    m_ = tokens.size();
    tokens_ = tokens;
    embed_rows(table_, tokens.data(), m_, x_.data());
    for (size_t i = 0; i < layers_.size(); ++i) {
      reserve(keys, i, d_.kv_heads, d_.head, offset, static_cast<int64_t>(m_));
      reserve(values, i, d_.kv_heads, d_.head, offset, static_cast<int64_t>(m_));
    }
    keys_ = &keys;
    values_ = &values;
    at_ = offset;
    rope_.emplace(offset, static_cast<int64_t>(m_), d_.head);
    ok(hidden_codes_.shape(m_, width_));
    ok(attention_codes_.shape(m_, qw_));
    ok(act_codes_.shape(m_, inter_));
    for (size_t s : by_row_) stages_[s].items = m_;
    tensor::run_stages(stages_);
    offset += static_cast<int32_t>(m_);
    out.resize(followed_);
    const std::span<const Block> blocks(blocks_);
    for (size_t t = 0; t < followed_; ++t)
      out[t] = merge(blocks.subspan(t * vocab_.size(), vocab_.size()), scores_.data() + t * vocab_rows_);
  }

 private:
  enum class Kind {
    attention_norm, qkv, heads, attention_codes, o, mlp_norm, gate_up, mlp_codes, down, final_norm, vocab, follow, sums
  };

  struct Task {
    Stepper* self;
    Kind kind;
    size_t layer;
    void operator()(size_t item) const { self->work(kind, layer, item); }
  };

  struct Layer {
    Matrix m[projections];
    std::vector<float> input_norm, post_norm, q_norm, k_norm;
  };

  // Rows [r0, r1) of w · codes into y (m_ rows of w's height, outputs from 0).
  void product(const Matrix& w, const quant::Activations& codes, const Piece& p, float* y) const {
    ok(quant::product(*w.tiles, codes, 0, m_, p.r0, p.r1, y + p.r0, w.stored.rows));
  }

  // Row t of x normed into h and quantized.
  void norm(const std::vector<float>& weight, size_t t) {
    const auto& k = tensor::detail::kernels();
    float* h = h_.data() + t * width_;
    k.rms_norm(x_.data() + t * width_, weight.data(), kNormEps, h, width_);
    hidden_codes_.quantize_row(h, t);
  }

  // x += w · codes over the piece's rows, through sum_.
  void add_product(const Matrix& w, const quant::Activations& codes, const Piece& p) {
    product(w, codes, p, sum_.data());
    for (size_t t = 0; t < m_; ++t)
      for (size_t r = p.r0; r < p.r1; ++r) x_[t * width_ + r] += sum_[t * width_ + r];
  }

  void work(Kind kind, size_t layer, size_t item) {
    const Layer& l = layers_[layer];
    const auto& k = tensor::detail::kernels();
    switch (kind) {
      case Kind::attention_norm: norm(l.input_norm, item); break;
      case Kind::qkv: {
        const Piece& p = qkv_[item];
        float* out[] = {q_.data(), k_.data(), v_.data()};
        product(l.m[q_proj + p.part], hidden_codes_, p, out[p.part]);
        break;
      }
      case Kind::heads: {
        // Head g of every row in order: row t's key is in the cache before row t attends.
        const auto g = static_cast<int64_t>(item);
        Tensor& kc = (*keys_)[layer];
        Tensor& vc = (*values_)[layer];
        const int64_t group = d_.q_heads / d_.kv_heads;
        const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d_.head)));
        thread_local std::vector<float> scores;
        for (size_t t = 0; t < m_; ++t) {
          float* q = q_.data() + t * qw_;
          const auto row = static_cast<int64_t>(t);
          prepare(d_, g, {q, k_.data() + t * kw_, v_.data() + t * kw_}, l.q_norm.data(), l.k_norm.data(), *rope_, row,
                  kc, vc, at_ + row);
          attend(q + g * group * d_.head, static_cast<size_t>(group), cache_row(kc, g, 0), cache_row(vc, g, 0),
                 at_ + row + 1, d_.head, scale, a_.data() + t * qw_ + g * group * d_.head, scores);
        }
        break;
      }
      case Kind::attention_codes: attention_codes_.quantize_row(a_.data() + item * qw_, item); break;
      case Kind::o: add_product(l.m[o_proj], attention_codes_, o_[item]); break;
      case Kind::mlp_norm: norm(l.post_norm, item); break;
      case Kind::gate_up: {
        const Piece& p = gate_up_[item];
        product(l.m[gate_proj], hidden_codes_, p, g_.data());
        product(l.m[up_proj], hidden_codes_, p, u_.data());
        for (size_t t = 0; t < m_; ++t) {
          float* o = act_.data() + t * inter_ + p.r0;
          k.unary(tensor::detail::Unary::silu, g_.data() + t * inter_ + p.r0, o, p.r1 - p.r0);
          k.binary(tensor::detail::Binary::mul, o, 1, u_.data() + t * inter_ + p.r0, 1, o, p.r1 - p.r0);
        }
        break;
      }
      case Kind::mlp_codes: act_codes_.quantize_row(act_.data() + item * inter_, item); break;
      case Kind::down: add_product(l.m[down_proj], act_codes_, down_[item]); break;
      case Kind::final_norm: norm(final_norm_, item); break;
      case Kind::vocab: {
        // The scores and each row's largest in the piece; the sums wait for the rows that count.
        const Piece& p = vocab_[item];
        product(table_, hidden_codes_, p, scores_.data());
        for (size_t t = 0; t < m_; ++t) blocks_[t * vocab_.size() + item] = largest(t, p);
        break;
      }
      case Kind::follow: followed_ = follow(); break;
      case Kind::sums: {
        const Piece& p = vocab_[item];
        for (size_t t = 0; t < followed_; ++t) {
          Block& b = blocks_[t * vocab_.size() + item];
          b.sum = exp_sum(scores_.data() + t * vocab_rows_, p.r0, p.r1, b.max);
        }
        break;
      }
    }
  }

  // The largest score of row t in the piece and where it is; the first of equal ones.
  Block largest(size_t t, const Piece& p) const {
    const float* y = scores_.data() + t * vocab_rows_;
    Block b;
    b.at = p.r0;
    for (size_t i = p.r0; i < p.r1; ++i)
      if (y[i] > b.max) b.max = y[i], b.at = i;
    return b;
  }

  static double exp_sum(const float* y, size_t n0, size_t n1, float max) {
    double s = 0;
    for (size_t i = n0; i < n1; ++i) s += std::exp(static_cast<double>(y[i] - max));
    return s;
  }

  // How many rows' choices are the model's: row 0's, and each next one while the row before
  // chose the token the next row was given.
  size_t follow() const {
    size_t n = 1;
    while (n < m_) {
      const std::span<const Block> row = std::span(blocks_).subspan((n - 1) * vocab_.size(), vocab_.size());
      const Block* best = &row[0];
      for (const Block& b : row)
        if (b.max > best->max) best = &b;
      if (static_cast<int32_t>(best->at) != tokens_[n]) break;
      ++n;
    }
    return n;
  }

  const Dims d_;
  size_t qw_ = 0, kw_ = 0, width_ = 0, inter_ = 0, vocab_rows_ = 0;
  std::vector<Layer> layers_;
  std::vector<float> final_norm_;
  Matrix table_;
  std::vector<float> x_, h_, sum_, q_, k_, v_, a_, g_, u_, act_, scores_;
  quant::Activations hidden_codes_, attention_codes_, act_codes_;
  std::vector<Piece> qkv_, o_, gate_up_, down_, vocab_;
  std::vector<Block> blocks_;  // row by row, a piece of the vocabulary each
  std::vector<Task> tasks_;
  std::vector<tensor::Stage> stages_;
  std::vector<size_t> by_row_;  // the stages of one item a row
  // The run in progress.
  size_t m_ = 0, followed_ = 0;
  std::span<const int32_t> tokens_;
  std::vector<Tensor>* keys_ = nullptr;
  std::vector<Tensor>* values_ = nullptr;
  int64_t at_ = 0;
  std::optional<Rope> rope_;
};

}  // namespace

std::unique_ptr<Steps> tiled_steps(const Writer& w, const Dims& d, bool bare) {
  if (!Stepper::usable(w, bare)) return nullptr;
  return std::make_unique<Stepper>(w, d);
}

}  // namespace qf::decoding
