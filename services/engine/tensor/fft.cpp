/*
 * Computes the one-sided spectrum of real rows with a recursive mixed-radix transform, in double
 * precision until the results are stored as float32. rfft moves the chosen axis last, takes a
 * cached plan for the length and runs transform on each row in parallel. The plan's factors set
 * the radix at each recursion depth, and its one twiddle table serves every depth.
 */
#include "tensor/fft.hpp"

#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "tensor/internal.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"

namespace qf::tensor::fft {
namespace {

using cf = std::complex<double>;

// Twiddles and the radix sequence for one length.
struct Plan {
  int64_t n;
  std::vector<int64_t> factors;
  std::vector<cf> twiddle;  // e^(-2πi·j/n), j < n
};

// The lock covers building too, so threads asking for the same new length build it once. The
// returned shared_ptr keeps a plan alive for its user even after the table is cleared.
std::shared_ptr<const Plan> plan_for(int64_t n) {
  static std::mutex mutex;
  static std::map<int64_t, std::shared_ptr<const Plan>> plans;
  std::lock_guard lock(mutex);
  if (auto it = plans.find(n); it != plans.end()) return it->second;
  auto p = std::make_shared<Plan>();
  p->n = n;
  int64_t m = n;
  // Trying 4 first leaves at most one factor of 2: 400 becomes 4, 4, 5, 5 and 24 becomes 4, 2, 3.
  for (int64_t f : {4, 2, 3, 5}) {
    while (m % f == 0) {
      p->factors.push_back(f);
      m /= f;
    }
  }
  // Trial division by odd numbers; what remains above 1 is prime and becomes the last factor. For
  // 14, the 2 is already out and 7 is added after the loop.
  for (int64_t f = 7; f * f <= m; f += 2) {
    while (m % f == 0) {
      p->factors.push_back(f);
      m /= f;
    }
  }
  if (m > 1) p->factors.push_back(m);
  p->twiddle.resize(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    const double a = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
    p->twiddle[static_cast<size_t>(j)] = {std::cos(a), std::sin(a)};
  }
  if (plans.size() > 64) plans.clear();  // lengths come from code, but keep the table bounded
  plans.emplace(n, p);
  return p;
}

// Decimation in time: out[0..len) is the DFT of in[0], in[stride], ... (len values).
// `tw_step` = n / len maps this length's twiddles onto the plan's table.
void transform(const cf* in, int64_t stride, cf* out, int64_t len, const int64_t* factor, const Plan& plan,
               std::vector<cf>& tmp) {
  if (len == 1) {
    out[0] = in[0];
    return;
  }
  const int64_t p = *factor, m = len / p;
  // Each of the p interleaved subsequences is transformed into its own block of m outputs, so in
  // and out must not overlap. With len 12 and p 4 at stride 1, q = 1 reads in[1], in[5], in[9] and
  // fills out[3..5]. The shared tmp is free again once these calls return.
  for (int64_t q = 0; q < p; ++q) transform(in + q * stride, stride * p, out + q * m, m, factor + 1, plan, tmp);
  const int64_t step = plan.n / len;
  const cf* w = plan.twiddle.data();
  if (p == 2) {
    for (int64_t k = 0; k < m; ++k) {
      const cf a = out[k], b = out[k + m] * w[k * step];
      out[k] = a + b;
      out[k + m] = a - b;
    }
    return;
  }
  if (p == 4) {
    for (int64_t k = 0; k < m; ++k) {
      const cf a0 = out[k], a1 = out[k + m] * w[k * step], a2 = out[k + 2 * m] * w[2 * k * step],
               a3 = out[k + 3 * m] * w[3 * k * step];
      // Multiplying by -i is the only inner twiddle a radix-4 step needs besides sign changes.
      const cf s02 = a0 + a2, d02 = a0 - a2, s13 = a1 + a3, d13 = (a1 - a3) * cf(0, -1);
      out[k] = s02 + s13;
      out[k + m] = d02 + d13;
      out[k + 2 * m] = s02 - s13;
      out[k + 3 * m] = d02 - d13;
    }
    return;
  }
  // General radix p: X[k + r·m] = Σ_q W_len^(q·(k + r·m)) · Y_q[k].
  tmp.resize(static_cast<size_t>(p));
  for (int64_t k = 0; k < m; ++k) {
    // The inputs are copied first because the loop over r overwrites the same p slots of out.
    for (int64_t q = 0; q < p; ++q) tmp[static_cast<size_t>(q)] = out[q * m + k] * w[(q * k % len) * step];
    for (int64_t r = 0; r < p; ++r) {
      cf acc = 0;
      // The q·k part is already in tmp, leaving q·r·m. The remainder keeps the index inside the
      // table: for p = 5, m = 1, q = r = 4, 16 wraps to 1. This costs p² products per k, so a
      // large prime length is slow.
      for (int64_t q = 0; q < p; ++q) acc += tmp[static_cast<size_t>(q)] * w[((q * r * m) % len) * step];
      out[k + r * m] = acc;
    }
  }
}

}  // namespace

Complex rfft(const Tensor& x_in, int64_t n, int axis) {
  if (n < 1) throw TensorError(fmt::format("rfft: length {} is not positive", n));
  if (n > (int64_t{1} << 26)) throw TensorError("rfft: length too large");
  const int a = detail::norm_axis(axis, x_in.ndim(), "rfft");
  // Work on rows along the last axis.
  Tensor x = a == x_in.ndim() - 1 ? x_in : swapaxes(x_in, a, x_in.ndim() - 1);
  x = detail::f32_contiguous(x);
  const int64_t len = x.shape().back();
  const int64_t rows = len ? x.size() / len : 0;
  const int64_t bins = n / 2 + 1;
  Shape shape = x.shape();
  shape.back() = bins;
  Tensor re = empty(shape, Dtype::f32), im = empty(shape, Dtype::f32);
  const auto plan = plan_for(n);
  const float* px = x.data<float>();
  float* pr = re.data<float>();
  float* pi = im.data<float>();
  parallel_for(static_cast<size_t>(rows), 8, [&](size_t b, size_t e) {
    // Each range has its own buffers; parallel ranges share only the read-only plan and write
    // separate rows.
    std::vector<cf> in(static_cast<size_t>(n)), out(static_cast<size_t>(n)), tmp;
    for (size_t r = b; r < e; ++r) {
      const float* row = px + static_cast<int64_t>(r) * len;
      for (int64_t t = 0; t < n; ++t) in[static_cast<size_t>(t)] = t < len ? cf(row[t], 0) : cf(0, 0);
      transform(in.data(), 1, out.data(), n, plan->factors.data(), *plan, tmp);
      // For real input the remaining coefficients are conjugates, X[n-k] = conj(X[k]), so n = 400
      // needs only 201 bins.
      for (int64_t k = 0; k < bins; ++k) {
        pr[static_cast<int64_t>(r) * bins + k] = static_cast<float>(out[static_cast<size_t>(k)].real());
        pi[static_cast<int64_t>(r) * bins + k] = static_cast<float>(out[static_cast<size_t>(k)].imag());
      }
    }
  });
  if (a != x_in.ndim() - 1) {
    re = swapaxes(re, a, x_in.ndim() - 1);
    im = swapaxes(im, a, x_in.ndim() - 1);
  }
  return {re, im};
}

}  // namespace qf::tensor::fft

namespace qf::tensor {

Tensor abs(const fft::Complex& z) {
  if (z.real.shape() != z.imag.shape()) throw TensorError("abs: real and imaginary parts differ in shape");
  return sqrt(add(square(z.real), square(z.imag)));
}

}  // namespace qf::tensor
