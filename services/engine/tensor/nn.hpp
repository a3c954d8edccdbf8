// Dense kernels of the speech models: matrix products, convolutions, norms, rotary embedding
// and attention. Inputs of any float type are computed in float32; results take the promoted
// type of the inputs (float16 inputs give float16, rounded once at the end).
#pragma once

#include <optional>
#include <vector>

#include "tensor/tensor.hpp"

namespace qf::tensor {

// Matrix product over the last two axes with the leading axes broadcast; a 1-D operand is a
// row (a) or a column (b) vector and its axis is dropped from the result. Operands whose last
// two axes are transposed views are read in place.
Tensor matmul(const Tensor& a, const Tensor& b);
// alpha · (a @ b) + beta · c, with c broadcast to the product's shape.
Tensor addmm(const Tensor& c, const Tensor& a, const Tensor& b, float alpha = 1.0f,
             float beta = 1.0f);

// A dense layer over the last axis: x · wᵀ + bias with x (..., K) of any float type, w (N, K) as
// models store weights (float32, bf16 or f16) and bias (N) or none; the result is float32
// (..., N). A 16-bit w is read in place through gemm16 (gemm.hpp): in the fast products mode on
// a CPU with AVX-512 BF16 on the bf16 dot-product instruction, otherwise widened to float32 in
// panels. A float32 w is multiplied in float32.
Tensor linear(const Tensor& x, const Tensor& w, const std::optional<Tensor>& bias = std::nullopt);

struct Int16Weights;

// A weight's rows (its first axis; the rest of each row flattened) coded to 16-bit integers in
// `groups` groups of rows (code_weights in gemm.hpp), from any float type.
Int16Weights code_weights(const Tensor& w, int64_t groups = 1);

// `linear` over weights held as 16-bit integer codes (gemm_int16 in gemm.hpp, one group of w.k
// columns); the result is float32 (..., w.rows).
Tensor linear(const Tensor& x, const Int16Weights& w, const std::optional<Tensor>& bias = std::nullopt);

// 1-D convolution, channels last: x (N, L, C_in), w (C_out, K, C_in / groups) gives
// (N, L_out, C_out), L_out = (L + 2·padding - dilation·(K - 1) - 1) / stride + 1, with the bias
// (C_out) added when given.
Tensor conv1d(const Tensor& x, const Tensor& w, int stride = 1, int padding = 0,
              int dilation = 1, int groups = 1, const std::optional<Tensor>& bias = std::nullopt);
// conv1d (dilation 1) over weights held as 16-bit integer codes: w holds C_out rows of
// taps · C_in / groups values (the weight (C_out, taps, C_in / groups) row by row) in its groups.
Tensor conv1d(const Tensor& x, const Int16Weights& w, int64_t taps, int stride = 1, int padding = 0,
              const std::optional<Tensor>& bias = std::nullopt);
// 2-D convolution, channels last: x (N, H, W, C_in), w (C_out, KH, KW, C_in / groups) gives
// (N, H_out, W_out, C_out); stride, padding and dilation per axis (height, width); the bias
// (C_out) added when given.
// Both convolutions multiply like `linear`: a 16-bit weight in the fast products mode on the bf16
// dot-product instruction where the CPU has it, with the input rounded to bf16.
Tensor conv2d(const Tensor& x, const Tensor& w, std::pair<int, int> stride = {1, 1},
              std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1},
              int groups = 1, const std::optional<Tensor>& bias = std::nullopt);
// conv2d (dilation 1) over weights held as 16-bit integer codes: w holds C_out rows of
// KH · KW · C_in / groups values (the weight (C_out, KH, KW, C_in / groups) row by row) in its
// groups; `taps` is (KH, KW).
Tensor conv2d(const Tensor& x, const Int16Weights& w, std::pair<int, int> taps, std::pair<int, int> stride = {1, 1},
              std::pair<int, int> padding = {0, 0}, const std::optional<Tensor>& bias = std::nullopt);

// Over the last axis: (x - mean) / sqrt(var + eps) · weight + bias.
Tensor layer_norm(const Tensor& x, const std::optional<Tensor>& weight,
                  const std::optional<Tensor>& bias, float eps);
// Over the last axis: x / sqrt(mean(x²) + eps) · weight.
Tensor rms_norm(const Tensor& x, const std::optional<Tensor>& weight, float eps);

// Rotary embedding, rotate-half layout, over the first `dims` values of the last axis; the
// second-to-last axis is the sequence, position p = offset + index. For i < dims / 2 with
// angle θ = p · scale · base^(-2i / dims): out[i] = x[i]·cos θ - x[i + dims/2]·sin θ and
// out[i + dims/2] = x[i + dims/2]·cos θ + x[i]·sin θ. Values past `dims` pass unchanged.
Tensor rope(const Tensor& x, int dims, float base, float scale, int64_t offset);

// One row's rotation by the angles of its position: the halves [0, half) and [half, 2·half)
// turned by (cos c[i], sin s[i]). `out` may be `in`.
inline void rotate_halves(const float* in, float* out, const float* c, const float* s, int64_t half) {
  for (int64_t i = 0; i < half; ++i) {
    const float x1 = in[i], x2 = in[i + half];
    out[i] = x1 * c[i] - x2 * s[i];
    out[i + half] = x2 * c[i] + x1 * s[i];
  }
}

// Which keys each query sees in sdpa.
struct AttentionMask {
  enum class Kind { none, causal, windows, additive };
  Kind kind = Kind::none;        // none: every query sees every key
  int64_t offset = 0;            // causal: query i sees keys 0 to offset + i
  std::vector<int64_t> bounds;   // windows: 0 = b0 < b1 < ... < bn = length
  std::optional<Tensor> values;  // additive: broadcast to (B, H, Lq, Lk), added to the scores

  static AttentionMask causal(int64_t offset) { return {Kind::causal, offset, {}, std::nullopt}; }
  // Block-diagonal attention: a query in [b_k, b_k+1) sees exactly the keys of that range.
  static AttentionMask windows(std::vector<int64_t> bounds) {
    return {Kind::windows, 0, std::move(bounds), std::nullopt};
  }
  static AttentionMask additive(Tensor values) { return {Kind::additive, 0, {}, std::move(values)}; }
};

// Scaled dot-product attention with grouped queries: q (B, Hq, Lq, D), k (B, Hk, Lk, D),
// v (B, Hk, Lk, Dv), Hq a multiple of Hk (query head h reads key head h / (Hq / Hk)).
// softmax(scale · q·kᵀ + mask) · v, shape (B, Hq, Lq, Dv). Masked keys are left out of the
// sums (a key masked with -1e9 contributes exactly nothing either); causal and window masks
// compute only the blocks they allow. The result is a view whose storage is laid out
// (B, Lq, Hq, Dv), so transposing axes 1 and 2 back gives contiguous rows.
Tensor sdpa(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
            const AttentionMask& mask = {});

}  // namespace qf::tensor
