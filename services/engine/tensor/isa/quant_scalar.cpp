// Portable quantization kernels: natural element order, codes unpacked one group at a time.
#include "tensor/quant_kernels.hpp"

namespace qf::tensor::quant::detail {
namespace {

// Computes products of the packed matrix with M rows of x, and expands packed rows to floats. Both
// walk a row in groups of 64 codes that share one scale and one bias, found at index row · groups
// + group. The wrappers below hand this struct to the shared dispatchers, which choose B, T and M.
struct Scalar {
  template <int B, FloatType T, int M>
  static void gemv(const Gemv& t, size_t n0, size_t n1) {
    const size_t groups = t.w.groups, cols = t.w.cols, rows = t.w.rows;
    for (size_t n = n0; n < n1; ++n) {
      const uint8_t* row = t.w.bytes + n * t.w.row_bytes;
      float acc[M] = {};
      float bacc[M] = {};
      for (size_t g = 0; g < groups; ++g) {
        uint8_t q[64];
        // Unpacked once per group, then used for all M rows of x.
        unpack_group<B>(row + g * group_bytes(B), q);
        const float s = load_float<T>(t.w.scales, n * groups + g);
        const float b = load_float<T>(t.w.biases, n * groups + g);
        for (int m = 0; m < M; ++m) {
          const float* x = t.x + m * cols + g * 64;
          // Eight partial sums keep the adds independent.
          float part[8] = {};
          for (int j = 0; j < 64; j += 8) {
            for (int i = 0; i < 8; ++i) part[i] += static_cast<float>(q[j + i]) * x[j + i];
          }
          const float p = ((part[0] + part[1]) + (part[2] + part[3])) +
                          ((part[4] + part[5]) + (part[6] + part[7]));
          acc[m] += s * p;
          // Since Σ (s·q + b)·x = s·Σ q·x + b·Σ x, the bias needs only the group's sum of x, which
          // xsum must already hold.
          bacc[m] += b * t.xsum[m * groups + g];
        }
      }
      for (int m = 0; m < M; ++m) t.y[m * rows + n] = acc[m] + bacc[m];
    }
  }

  template <int B, FloatType T>
  static void dequant(const Packed& w, size_t r0, size_t r1, float* out, size_t ld) {
    for (size_t r = r0; r < r1; ++r) {
      const uint8_t* row = w.bytes + r * w.row_bytes;
      // Row r0 lands at the start of out; ld counts floats between rows.
      float* o = out + (r - r0) * ld;
      for (size_t g = 0; g < w.groups; ++g) {
        uint8_t q[64];
        unpack_group<B>(row + g * group_bytes(B), q);
        const float s = load_float<T>(w.scales, r * w.groups + g);
        const float b = load_float<T>(w.biases, r * w.groups + g);
        // Fused, so rounded once: s = 0.5, q = 3, b = -1 gives 0.5.
        for (int j = 0; j < 64; ++j) o[g * 64 + j] = __builtin_fmaf(s, static_cast<float>(q[j]), b);
      }
    }
  }
};

void gemv(const Gemv& t, size_t n0, size_t n1) { gemv_any<Scalar>(t, n0, n1); }
void dequant(const Packed& w, size_t r0, size_t r1, float* out, size_t ld) {
  dequant_any<Scalar>(w, r0, r1, out, ld);
}

}  // namespace

// The empty braces leave every order pointer null.
const Kernels scalar_kernels = {Isa::scalar, {}, &gemv, &dequant};

}  // namespace qf::tensor::quant::detail
