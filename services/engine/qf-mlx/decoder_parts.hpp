// What the writer's decoder paths share: the layers over many positions at once and the exact
// steps (decoder.cpp), the steps over tiles (decoder_step.cpp), and generation, which runs them
// (generate.cpp). Internal to the writer.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "qf-mlx/writer.hpp"
#include "tensor/quant.hpp"

namespace qf::decoding {

namespace quant = tensor::quant;

inline constexpr float kNormEps = model::decoder_norm_eps;

// Throws a failed status's message.
void ok(const quillfen::Status& status);

// One matrix of a pass: its tiles when the writer runs the fast products, else the stored form.
struct Matrix {
  quant::QMatrix stored;
  const quant::Tiles* tiles = nullptr;
};

// The matrix behind a QWeight, its shapes checked against each other.
Matrix matrix(const QWeight& w);
// The matrix as a pass splits it.
quant::PassMatrix span(const Matrix& w);
// Rows of the embedding table for n token ids.
void embed_rows(const Matrix& w, const int32_t* ids, size_t n, float* out);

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

Block scan(const float* y, size_t n0, size_t n1);
// The choice over the blocks of all the scores y, in vocabulary order, so that equal maxima go
// to the first index.
Choice merge(std::span<const Block> parts, const float* y);

struct Dims {
  int64_t hidden, vocab, head, q_heads, kv_heads, layers;
};
Dims dims_of(const Writer& w);

// Makes room in layer `layer` of a cache for positions [offset, offset + len) of `heads` heads of
// `width`.
void reserve(std::vector<Tensor>& cache, size_t layer, int64_t heads, int64_t width, int64_t offset, int64_t len);
// Where position p of head h of a (1, heads, capacity, width) cache entry lives.
float* cache_row(Tensor& entry, int64_t h, int64_t p);

// cos and sin of the rotary angles for positions [first, first + len), as tensor::rope works
// them out (in double, rounded once), for a head of `dims`.
class Rope {
 public:
  Rope(int64_t first, int64_t len, int64_t dims);
  // Rotates one head's row in place, at position `first + p`.
  void apply(float* x, int64_t p) const;

 private:
  int64_t half_;
  std::vector<float> cos_, sin_;
};

// One position's q, k and v.
struct Rows {
  float* q;
  float* k;
  const float* v;
};

// Key/value head g of one position: its key normed and rotated, key and value into the cache
// at position `at`, and the query heads that share it normed and rotated; `p` is the position's
// row of the rotary angles.
void prepare(const Dims& d, int64_t g, Rows rows, const float* qn, const float* kn, const Rope& rope, int64_t p,
             Tensor& kc, Tensor& vc, int64_t at);

// Softmax attention of `rows` query rows (one after another, `width` apart) over n cached keys
// and values of one head (rows of `width`), written to out.
void attend(const float* q, size_t rows, const float* keys, const float* values, int64_t n, int64_t width, float scale,
            float* out, std::vector<float>& scores);

// A norm's weight as f32.
std::vector<float> f32_weight(const Tensor& w);

// Decoding steps: the decoder over a few tokens at the next positions, every row computed as a
// step over that one token computes it, so that a run of rows gives the scores of as many steps
// bit for bit. Each row's greedy choice comes out.
class Steps {
 public:
  virtual ~Steps() = default;
  // The most rows a run takes: more than one only where the rows keep a step's arithmetic.
  virtual size_t rows() const = 0;
  // The decoder over `tokens` at positions offset, offset + 1, … (appending to the cache, and
  // moving the offset past them). out[i] is the choice after tokens[i]: the first always, the
  // next ones as long as each choice before was the token that followed it, so that out holds
  // only the model's own choices.
  virtual void run(std::span<const int32_t> tokens, std::vector<Tensor>& keys, std::vector<Tensor>& values,
                   int32_t& offset, std::vector<Choice>& out) = 0;
};

// The steps over tiles for the fast products (decoder_step.cpp), or none when the writer's
// matrices are not tiled or a bare run has shares to take off.
std::unique_ptr<Steps> tiled_steps(const Writer& w, const Dims& d, bool bare);
// The steps through Writer::decode and the output projection, up to four rows (the fused
// products' most; one when a bare run takes shares off).
std::unique_ptr<Steps> layer_steps(const Writer& w, bool bare);

// The decoder over a whole prompt's embeddings x (1, L, hidden) into an empty cache, and the
// greedy choice after its last position.
Choice prefill(const Writer& w, const Tensor& x, std::vector<Tensor>& keys, std::vector<Tensor>& values,
               int32_t& offset, bool bare);

}  // namespace qf::decoding
