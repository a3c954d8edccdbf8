/*
 * Computes the neural network operations on tensors: matrix products, linear layers, convolutions,
 * norms, rotary positions and attention. The public functions check shapes, bring operands to a
 * layout the kernels can read, allocate a float32 output and spread the work over the pool. Except
 * in the linear layers, which return float32, detail::finish then gets the result with the
 * promoted float type. Convolutions are turned into matrix products over patches of input. Work
 * units write separate parts of the output, so they need no locks.
 */
#include "tensor/nn.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "tensor/gemm.hpp"
#include "tensor/gemm16.hpp"
#include "tensor/internal.hpp"
#include "tensor/kernels.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"

namespace qf::tensor {
namespace {

// Integer and other non-float types compute and return as float32.
Dtype float_type(Dtype d) { return is_float(d) ? d : Dtype::f32; }

Tensor as_f32(const Tensor& x) { return x.dtype() == Dtype::f32 ? x : astype(x, Dtype::f32); }

// How a matrix (the last two axes of a tensor) can be handed to sgemm without a copy.
struct MatLayout {
  bool ok = false;
  bool trans = false;
  size_t ld = 0;
};

// Strides count elements. A 3×4 matrix with strides (4, 1) is plain with ld 4, and its 4×3
// transpose with strides (1, 4) is marked transposed with ld 4, so neither is copied. Strides that
// fit neither form, such as a broadcast row stride of 0 over several rows and columns, give ok =
// false.
MatLayout layout_of(int64_t rows, int64_t cols, int64_t sr, int64_t sc) {
  // The stride of an axis of length 1 is never stepped along, so its value is ignored, and with a
  // single row ld becomes the column count, at least 1.
  if ((cols == 1 || sc == 1) && (rows == 1 || sr >= cols))
    return {true, false, static_cast<size_t>(rows == 1 ? std::max<int64_t>(cols, 1) : sr)};
  if ((rows == 1 || sr == 1) && (cols == 1 || sc >= rows))
    return {true, true, static_cast<size_t>(cols == 1 ? std::max<int64_t>(rows, 1) : sc)};
  return {};
}

struct Operand {
  Tensor t;  // float32, at least 2-D
  MatLayout layout;
};

// Converts to float32 and copies only if the strides cannot be described to sgemm; the contiguous
// copy then has the plain layout. The returned Operand holds the tensor, which keeps any converted
// copy alive while its data pointer is in use.
Operand matrix_operand(const Tensor& x) {
  Tensor t = as_f32(x);
  const int n = t.ndim();
  MatLayout l = layout_of(t.shape()[n - 2], t.shape()[n - 1], t.strides()[n - 2], t.strides()[n - 1]);
  if (!l.ok) {
    t = contiguous(t);
    l = layout_of(t.shape()[n - 2], t.shape()[n - 1], t.strides()[n - 2], t.strides()[n - 1]);
  }
  return {t, l};
}

// out (batch..., M, N), contiguous float32, already holding beta's addend when beta != 0.
void matmul_into(const Tensor& a_in, const Tensor& b_in, Tensor& out, float alpha, float beta) {
  const Operand A = matrix_operand(a_in), B = matrix_operand(b_in);
  const int n = out.ndim();
  const int64_t M = out.shape()[n - 2], N = out.shape()[n - 1];
  const int64_t K = A.t.shape()[A.t.ndim() - 1];
  const Shape batch(out.shape().begin(), out.shape().end() - 2);
  const int64_t count = shape_size(batch);
  // Aligns an operand's batch axes to the right of the output's and gives broadcast axes a stride
  // of 0. Operand batch axes (3, 1) under an output batch of (2, 3, 4) get strides (0, s, 0), so
  // the same matrix is read again along the first and last axes.
  auto batch_strides = [&](const Tensor& t) {
    Strides s(batch.size(), 0);
    const size_t tb = static_cast<size_t>(t.ndim() - 2), off = batch.size() - tb;
    for (size_t i = 0; i < tb; ++i) s[off + i] = t.shape()[i] == 1 ? 0 : t.strides()[i];
    return s;
  };
  const Strides sa = batch_strides(A.t), sb = batch_strides(B.t);
  // Splits a flat batch index into coordinates, last axis fastest, and turns them into element
  // offsets. In a batch of (2, 3), index 4 is coordinate (1, 1).
  auto offsets = [&](int64_t idx, int64_t& oa, int64_t& ob) {
    oa = ob = 0;
    for (size_t i = batch.size(); i-- > 0;) {
      const int64_t c = idx % batch[i];
      idx /= batch[i];
      oa += c * sa[i];
      ob += c * sb[i];
    }
  };
  const float* pa = A.t.data<float>();
  const float* pb = B.t.data<float>();
  float* po = out.data<float>();
  const double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
  auto one = [&](int64_t i, bool threaded) {
    int64_t oa, ob;
    offsets(i, oa, ob);
    auto* f = threaded ? &sgemm : &sgemm_serial;
    f(A.layout.trans, B.layout.trans, static_cast<size_t>(M), static_cast<size_t>(N), static_cast<size_t>(K),
      alpha, pa + oa, A.layout.ld, pb + ob, B.layout.ld, beta, po + i * M * N, static_cast<size_t>(N));
  };
  // Either one product at a time runs on the threaded sgemm, or many small ones are shared out and
  // each runs serially. Using both at once would nest parallel work. The grain puts about 2e6
  // operations in a piece: products of 1e5 operations go 20 at a time.
  if (count == 1 || flops > 5e7) {
    for (int64_t i = 0; i < count; ++i) one(i, true);
  } else {
    parallel_for(static_cast<size_t>(count), std::max<size_t>(1, static_cast<size_t>(2e6 / std::max(flops, 1.0))),
                 [&](size_t b, size_t e) {
                   for (size_t i = b; i < e; ++i) one(static_cast<int64_t>(i), false);
                 });
  }
}

struct MatmulShape {
  Tensor a, b;
  Shape out;        // with both matrix axes
  Shape result;     // vector axes dropped
};

// A 1-D left operand becomes a row and a 1-D right operand a column, and `result` leaves out the
// axis that was added. Shapes (5) and (2, 5, 3) give out (2, 1, 3) and result (2, 3).
MatmulShape matmul_shape(const Tensor& a_in, const Tensor& b_in) {
  if (a_in.ndim() == 0 || b_in.ndim() == 0) throw TensorError("matmul: scalars cannot be multiplied");
  Tensor a = a_in.ndim() == 1 ? expand_dims(a_in, 0) : a_in;
  Tensor b = b_in.ndim() == 1 ? expand_dims(b_in, 1) : b_in;
  const int64_t K = a.shape().back();
  // The inner sizes are compared after the vectors are expanded, so the one check covers vectors
  // and matrices; batch axes are left to broadcast_shapes.
  if (b.shape()[static_cast<size_t>(b.ndim() - 2)] != K)
    throw TensorError(fmt::format("matmul: {} and {} do not fit", a_in.describe(), b_in.describe()));
  const Shape ba(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
  Shape out = broadcast_shapes(ba, bb);
  const int64_t M = a.shape()[static_cast<size_t>(a.ndim() - 2)], N = b.shape().back();
  Shape result = out;
  if (a_in.ndim() > 1) result.push_back(M);
  if (b_in.ndim() > 1) result.push_back(N);
  out.push_back(M);
  out.push_back(N);
  return {a, b, out, result};
}

}  // namespace

Tensor matmul(const Tensor& a, const Tensor& b) {
  MatmulShape s = matmul_shape(a, b);
  Tensor out = empty(s.out, Dtype::f32);
  if (out.size() > 0) {
    // With an inner size of 0 every element is an empty sum, and the fresh output holds
    // unspecified bytes, so it is zeroed here.
    if (s.a.shape().back() == 0) std::memset(out.raw(), 0, out.nbytes());
    else matmul_into(s.a, s.b, out, 1.0f, 0.0f);
  }
  return detail::finish(reshape(out, s.result), float_type(promote(a.dtype(), b.dtype())));
}

Tensor addmm(const Tensor& c, const Tensor& a, const Tensor& b, float alpha, float beta) {
  MatmulShape s = matmul_shape(a, b);
  Tensor out = empty(s.out, Dtype::f32);
  if (out.size() > 0) {
    // The view has to share out's storage: writing c through it is what places the addend that
    // matmul_into scales by beta. The caller's c is only read.
    Tensor view = reshape(out, s.result);
    // With beta 0, c is not read at all, though its type still counts in the promotion below.
    if (beta != 0.0f) detail::copy_into(c, view);
    matmul_into(s.a, s.b, out, alpha, beta);
  }
  return detail::finish(reshape(out, s.result),
                        float_type(promote(c.dtype(), promote(a.dtype(), b.dtype()))));
}

// Weights stored in 16 bits go to gemm16 without being widened into a float32 tensor first. Other
// types go through matmul or addmm with the weight transposed. Both paths return float32, whatever
// the input types.
Tensor linear(const Tensor& x_in, const Tensor& w_in, const std::optional<Tensor>& bias) {
  if (x_in.ndim() < 1 || w_in.ndim() != 2 || x_in.shape(-1) != w_in.shape(1) ||
      (bias && (bias->ndim() != 1 || bias->shape(0) != w_in.shape(0))))
    throw TensorError(fmt::format("linear: input {}, weight {} and bias {} do not fit", x_in.describe(), w_in.describe(),
                                  bias ? bias->describe() : "none"));
  if (w_in.dtype() != Dtype::bf16 && w_in.dtype() != Dtype::f16) {
    const Tensor y = bias ? addmm(*bias, x_in, transpose(w_in), 1.0f, 1.0f) : matmul(x_in, transpose(w_in));
    return as_f32(y);
  }
  const int64_t N = w_in.shape(0), K = w_in.shape(1);
  const Tensor x = detail::f32_contiguous(x_in);
  // The weight in place when its rows are contiguous.
  const Tensor w = w_in.strides()[1] == 1 && w_in.strides()[0] >= K ? w_in : contiguous(w_in);
  const Tensor b = bias ? detail::f32_contiguous(*bias) : Tensor();
  Shape shape = x.shape();
  shape.back() = N;
  Tensor out = empty(shape, Dtype::f32);
  // The leading axes of x are folded into M rows: x of (2, 3, 8) with K = 8 gives 48 / 8 = 6. When
  // K is 0, x has no elements to count, so M comes from the output shape, with a divisor of at
  // least 1 for N = 0.
  const int64_t M = K ? x.size() / K : shape_size(shape) / std::max<int64_t>(N, 1);
  gemm16(w.dtype(), static_cast<size_t>(M), static_cast<size_t>(N), static_cast<size_t>(K), x.data<float>(),
         static_cast<size_t>(K), w.data<uint16_t>(), static_cast<size_t>(std::max<int64_t>(w.strides()[0], 1)),
         bias ? b.data<float>() : nullptr, out.data<float>(), static_cast<size_t>(N));
  return out;
}

// The first axis becomes the rows and the remaining axes are flattened into one row of k values. A
// convolution weight of (O, taps, Cg) thus gives rows of taps · Cg codes, the order the coded
// conv1d expects. Weights in f16 or bf16 are passed on as stored; others are converted to float32
// first.
Int16Weights code_weights(const Tensor& w_in, int64_t groups) {
  if (w_in.ndim() < 1 || groups < 1)
    throw TensorError(fmt::format("code_weights: cannot code {} in {} groups", w_in.describe(), groups));
  const Dtype d = w_in.dtype();
  const Tensor w = contiguous(d == Dtype::bf16 || d == Dtype::f16 ? w_in : astype(w_in, Dtype::f32));
  // With no rows k is set to 0, which avoids a division by zero.
  const auto rows = static_cast<size_t>(w.shape(0)), k = rows ? static_cast<size_t>(w.size()) / rows : 0;
  return code_weights(w.dtype(), w.raw(), k, rows, k, static_cast<size_t>(groups));
}

// Accepts codes of a single group only, because a linear layer reads the whole input row for each
// output.
Tensor linear(const Tensor& x_in, const Int16Weights& w, const std::optional<Tensor>& bias) {
  const auto N = static_cast<int64_t>(w.rows), K = static_cast<int64_t>(w.k);
  if (x_in.ndim() < 1 || w.groups != 1 || x_in.shape(-1) != K || (bias && (bias->ndim() != 1 || bias->shape(0) != N)))
    throw TensorError(fmt::format("linear: input {}, coded weight ({}, {}) and bias {} do not fit", x_in.describe(), N, K,
                                  bias ? bias->describe() : "none"));
  const Tensor x = detail::f32_contiguous(x_in);
  const Tensor b = bias ? detail::f32_contiguous(*bias) : Tensor();
  Shape shape = x.shape();
  shape.back() = N;
  Tensor out = empty(shape, Dtype::f32);
  const int64_t M = K ? x.size() / K : shape_size(shape) / std::max<int64_t>(N, 1);
  // Without input features the product adds nothing, so each output row is the bias, or zeros when
  // there is none.
  if (K == 0) {
    float* po = out.data<float>();
    for (int64_t i = 0; i < M * N; ++i) po[i] = bias ? b.data<float>()[i % N] : 0.0f;
    return out;
  }
  gemm_int16(static_cast<size_t>(M), x.data<float>(), static_cast<size_t>(K), w, 0, bias ? b.data<float>() : nullptr,
             out.data<float>(), static_cast<size_t>(N));
  return out;
}

namespace {

bool is_half(Dtype d) { return d == Dtype::bf16 || d == Dtype::f16; }

// A convolution's weight: as stored, (C_out, taps, C_in / groups) or with the taps in two axes,
// or its rows (C_out of taps · C_in / groups values) as 16-bit integer codes.
struct ConvWeight {
  // Exactly one of the two pointers is set. Neither owns its target, so the weight must outlive
  // the convolution. The methods below pick the branch by testing `plain`.
  const Tensor* plain = nullptr;
  const Int16Weights* codes = nullptr;
  int64_t rows() const { return plain ? plain->shape(0) : static_cast<int64_t>(codes->rows); }
  // Coded weights count as float32 in type promotion, since their patches and outputs are float32.
  Dtype dtype() const { return plain ? plain->dtype() : Dtype::f32; }
};

// The type a convolution of x with a weight of type `w` gives; throws when the bias (if any) does
// not hold `cout` values.
Dtype convolution_type(const Tensor& x, Dtype w, const std::optional<Tensor>& bias, int64_t cout) {
  // Checking here, before the output is allocated, lets convolve index the bias by output channel
  // without further tests.
  if (bias && (bias->ndim() != 1 || bias->shape(0) != cout))
    throw TensorError(fmt::format("convolution: bias {} does not fit {} output channels", bias->describe(), cout));
  const Dtype dtype = float_type(promote(x.dtype(), w));
  return bias ? float_type(promote(dtype, bias->dtype())) : dtype;
}

// Output positions in a block of patches: at most 8 MiB of them, 64 to 1024.
int64_t block_rows(int64_t kdim) {
  // 2^21 floats are 8 MiB. A patch of 1536 values would allow 1365 rows and is held to 1024, one
  // of 10000 gets 209, and one of 100000 gets the floor of 64 even though that exceeds the 8 MiB.
  return std::clamp<int64_t>((int64_t{1} << 21) / std::max<int64_t>(kdim, 1), 64, 1024);
}

// The same for kernels whose outputs keep their bits however the rows are cut, over `units`
// positions in all: small enough for about two blocks per worker, at least 16.
int64_t pooled_rows(int64_t kdim, int64_t units) {
  const int64_t workers = std::max(1, threads());
  // With 4 workers and 1000 units the target is 1007 / 8 = 125 rows, unless block_rows allows
  // fewer.
  return std::max<int64_t>(16, std::min(block_rows(kdim), (units + 2 * workers - 1) / (2 * workers)));
}

// A convolution as patches · wᵀ (+ bias), w (C_out, taps · C_in / groups) in `groups` groups of
// rows, over blocks of output positions: out (batch, positions, C_out). `source(n, g, p, tap)` is
// where tap `tap` of output position p (batch item n, group g) reads its C_in / groups input
// values, or null where it falls in the padding. With a 16-bit weight in the fast products mode
// the patches are rounded to bf16 as they are gathered and go to the bf16 kernels over each
// group's weights packed once; with coded weights float32 patches go to gemm_int16; otherwise
// everything is float32.
template <class Source>
Tensor convolve(const Tensor& x_in, const ConvWeight& w_in, const std::optional<Tensor>& bias_in, int64_t groups,
                int64_t batch, int64_t positions, int64_t taps, int64_t cg, Shape shape, Source&& source) {
  // cout_g is the output channels of one group, and kdim the length of a patch and of a weight
  // row, which must agree for the product.
  const int64_t cout = w_in.rows(), cout_g = cout / groups, kdim = taps * cg;
  const Dtype dtype = convolution_type(x_in, w_in.dtype(), bias_in, cout);
  Tensor out = empty(std::move(shape), Dtype::f32);
  // An empty output leaves before the block arithmetic below, which divides by counts taken from
  // positions. It also means `source` is not called when there are no output positions.
  if (out.size() == 0) return detail::finish(out, dtype);
  const Tensor bias = bias_in ? detail::f32_contiguous(*bias_in) : Tensor();
  const float* pb = bias_in ? bias.data<float>() : nullptr;
  float* po = out.data<float>();
  const bool coded = w_in.codes != nullptr, fast = !coded && is_half(w_in.dtype()) && bf16_products();
  // Blocks of output positions: patches of at most 8 MiB (at least 64 rows). The bf16 and the
  // integer kernels give every output the same bits however the rows are cut, so there
  // the blocks are also small enough that there are about two per worker. The f32 product's
  // sums depend on where their rows fall in it: there an item's blocks are cut from its own
  // positions alone, equal in size, never from the batch, so that an item gets the same bits
  // whatever else goes through with it; where an item has fewer blocks than eight, the output
  // channels are cut into tiles (multiples of 16 wide) as if for eight workers: the tiles follow
  // the shape alone, so the bits do not depend on the pool either.
  int64_t rows = block_rows(kdim);
  int64_t tiles = 1, tile = cout_g;  // output channels of a group, in tiles of `tile`
  if (fast || coded) {
    rows = pooled_rows(kdim, batch * groups * positions);
  } else {
    constexpr int64_t workers = 8;
    // Rounds up to the number of blocks needed and then evens them out: 1500 positions with 1024
    // rows allowed give 2 parts of 750, not 1024 and 476.
    const int64_t parts = (positions + rows - 1) / rows;
    rows = (positions + parts - 1) / parts;
    // `want` is the number of tiles that brings an item to about eight units, but with at least 32
    // channels per tile on average. For one group, 2 parts and 100 channels it is min(4, 3) = 3; a
    // tile is then 34 channels, rounded up to 48, and the tiles are 48, 48 and 4 wide.
    const int64_t want = std::min((workers + groups * parts - 1) / (groups * parts), cout_g / 32);
    if (want > 1) {
      tile = (cout_g + want - 1) / want;
      tile = std::min(cout_g, (tile + 15) / 16 * 16);
      tiles = (cout_g + tile - 1) / tile;
    }
  }
  const int64_t blocks = (positions + rows - 1) / rows;
  const auto units = static_cast<size_t>(batch * groups * blocks * tiles);
  const auto K = static_cast<size_t>(kdim), ldo = static_cast<size_t>(cout);
  const auto width = static_cast<size_t>(cg);
  // Gathers the patches of a block (rows ld apart, `put` copying one tap's values) and
  // multiplies them with the tile of output channels from `c0`, `n` wide.
  auto run = [&](auto* type, size_t ld, auto&& put, auto&& multiply) {
    using T = std::remove_pointer_t<decltype(type)>;
    // The buffer belongs to one call of the body, so threads do not share patches, and it is
    // reused for the units in that call's range.
    parallel_for(units, 1, [&](size_t b, size_t e) {
      const std::shared_ptr<Storage> buffer = allocate(static_cast<size_t>(rows) * ld * sizeof(T));
      T* patches = reinterpret_cast<T*>(buffer->data());
      // Starts at a value that no u / tiles can reach, so the first unit gathers its patches.
      size_t gathered = units;  // the block whose patches the buffer holds (units / tiles)
      for (size_t u = b; u < e; ++u) {
        // A unit number counts tiles fastest, then blocks, groups and batch items. With 4 tiles, 2
        // blocks and 1 group, unit 13 is tile 1 of block 1 in batch item 1. Keeping the tiles
        // innermost is what allows the patches to be reused.
        const int64_t c0 = static_cast<int64_t>(u) % tiles * tile;
        const int64_t blk = static_cast<int64_t>(u) / tiles % blocks;
        const int64_t g = (static_cast<int64_t>(u) / (tiles * blocks)) % groups;
        const int64_t n = static_cast<int64_t>(u) / (tiles * blocks * groups);
        // The last block may be shorter than the others.
        const int64_t p0 = blk * rows, len = std::min(rows, positions - p0);
        // The tiles of a block follow one another: their patches are gathered once.
        const bool have = gathered == u / static_cast<size_t>(tiles);
        gathered = u / static_cast<size_t>(tiles);
        // The whole loop is skipped when the buffer already holds this block, as for the second
        // tile of the same block.
        for (int64_t r = 0; r < len && !have; ++r) {
          T* row = patches + static_cast<size_t>(r) * ld;
          for (int64_t j = 0; j < taps; ++j) {
            T* dst = row + static_cast<size_t>(j) * width;
            // A null source marks padding. The values must be written as zeros, because the buffer
            // still holds an earlier block or unspecified bytes.
            if (const float* src = source(n, g, p0 + r, j)) put(dst, src, width);
            else std::memset(dst, 0, width * sizeof(T));
          }
          // The bf16 kernel reads values in pairs, so its rows can be longer than K. The extra
          // place must be zero, or leftover bytes would enter the sum.
          if (ld > K) row[K] = T{};
        }
        // c is the channel within the whole output, while c0 counts within the group. Output rows
        // are cout apart, so groups and tiles of the same positions write side by side without
        // overlapping.
        const int64_t c = g * cout_g + c0;
        multiply(g, c0, static_cast<size_t>(std::min(tile, cout_g - c0)), patches, ld, static_cast<size_t>(len),
                 pb ? pb + c : nullptr, po + (n * positions + p0) * cout + c);
      }
    });
  };
  if (coded) {
    // The null pointer only carries the element type of the patches to `run` and is never read.
    run(
        static_cast<float*>(nullptr), K,
        [](float* dst, const float* src, size_t count) { std::memcpy(dst, src, count * sizeof(float)); },
        [&](int64_t g, int64_t, size_t, const float* patches, size_t ld, size_t len, const float* b, float* o) {
          // The channel offset and width are ignored: coded weights keep tiles at 1, so each call
          // covers the whole group.
          gemm_int16_serial(len, patches, ld, *w_in.codes, static_cast<size_t>(g), b, o, ldo);
        });
  } else if (fast) {
    const Tensor w = contiguous(*w_in.plain);
    const uint16_t* pw = w.data<uint16_t>();
    // The weights are packed before the parallel part starts, one entry per group, and the workers
    // then only read them.
    std::vector<detail::Temp16> packed;
    for (int64_t g = 0; g < groups; ++g)
      packed.push_back(detail::pack_all(pw + g * cout_g * kdim, w.dtype() == Dtype::f16, K, static_cast<size_t>(cout_g), K));
    const auto& bk = detail::avx512bf16::kernels();
    const auto& k = detail::kernels();
    const size_t pairs = detail::pairs_of(K);
    run(
        static_cast<uint16_t*>(nullptr), 2 * pairs,
        [&](uint16_t* dst, const float* src, size_t count) {
          // One value per tap occurs when each group has a single input channel; it is converted
          // directly instead of through the array kernel.
          if (count == 1) *dst = f32_to_bf16(*src);
          else k.f32_to_bf16(src, dst, count);
        },
        [&](int64_t g, int64_t, size_t n, const uint16_t* patches, size_t ld, size_t len, const float* b, float* o) {
          // Here too there is a single tile, so n is the group's full channel count, matching how
          // its weights were packed.
          bk.multiply(patches, ld, len, packed[static_cast<size_t>(g)].data(), n, pairs, b, o, ldo);
        });
  } else {
    const Tensor w = detail::f32_contiguous(*w_in.plain);
    const float* pw = w.data<float>();
    run(
        static_cast<float*>(nullptr), K,
        [](float* dst, const float* src, size_t count) { std::memcpy(dst, src, count * sizeof(float)); },
        [&](int64_t g, int64_t c0, size_t n, const float* patches, size_t ld, size_t len, const float* b, float* o) {
          // The bias is written into the output first and the product is added onto it with beta
          // 1. Without a bias beta is 0, so the unspecified contents of the new output do not
          // enter the result.
          if (b)
            for (size_t i = 0; i < len; ++i) std::memcpy(o + i * ldo, b, n * sizeof(float));
          // The weight rows are the output channels, so the product uses them transposed. The
          // start skips the earlier groups and the channels before this tile.
          sgemm_serial(false, true, len, n, K, 1.0f, patches, ld, pw + (g * cout_g + c0) * kdim, K, b ? 1.0f : 0.0f, o,
                       ldo);
        });
  }
  return detail::finish(out, dtype);
}

}  // namespace

// Each output position is the product of one patch of K taps with the weight rows; convolve does
// the gathering and this function only tells it where each tap lies.
Tensor conv1d(const Tensor& x_in, const Tensor& w_in, int stride, int padding, int dilation, int groups,
              const std::optional<Tensor>& bias) {
  if (x_in.ndim() != 3 || w_in.ndim() != 3) throw TensorError("conv1d: input (N, L, C) and weight (O, K, C) needed");
  if (stride < 1 || padding < 0 || dilation < 1 || groups < 1) throw TensorError("conv1d: bad stride, padding, dilation or groups");
  const int64_t N = x_in.shape(0), L = x_in.shape(1), C = x_in.shape(2);
  const int64_t O = w_in.shape(0), K = w_in.shape(1), Cg = w_in.shape(2);
  if (C % groups || O % groups || Cg != C / groups)
    throw TensorError(fmt::format("conv1d: input {} does not fit weight {} with {} groups", x_in.describe(), w_in.describe(), groups));
  // The span is the number of frames a patch covers, gaps included: 3 taps at dilation 2 cover 5.
  // With L = 10, padding 1 and stride 2 the output has (12 − 5) / 2 + 1 = 4 positions. An input
  // shorter than the span, even with padding, gives length 0.
  const int64_t span = static_cast<int64_t>(dilation) * (K - 1) + 1;
  const int64_t Lout = L + 2 * padding >= span ? (L + 2 * padding - span) / stride + 1 : 0;
  // x must stay in scope until convolve returns, as the lambda reads through px.
  const Tensor x = detail::f32_contiguous(x_in);
  const float* px = x.data<float>();
  return convolve(x_in, ConvWeight{&w_in}, bias, groups, N, Lout, K, Cg, {N, Lout, O},
                  [&](int64_t n, int64_t g, int64_t p, int64_t k) -> const float* {
                    // t is the input frame after taking off the left padding, so it is negative
                    // there and at least L in the right padding. Group g reads its own run of Cg
                    // channels within the frame.
                    const int64_t t = p * stride - padding + k * dilation;
                    return t < 0 || t >= L ? nullptr : px + (n * L + t) * C + g * Cg;
                  });
}

// Taps must be consecutive frames here, since rows are read in place, and so there is no dilation
// parameter. This spares the gathering of patches that convolve does.
Tensor conv1d(const Tensor& x_in, const Int16Weights& w, int64_t taps, int stride, int padding,
              const std::optional<Tensor>& bias) {
  if (x_in.ndim() != 3) throw TensorError("conv1d: input (N, L, C) needed");
  if (stride < 1 || padding < 0 || taps < 1) throw TensorError("conv1d: bad stride, padding or taps");
  const int64_t N = x_in.shape(0), L = x_in.shape(1), C = x_in.shape(2);
  const auto groups = static_cast<int64_t>(w.groups);
  // groups is tested for 0 before dividing, as the error check comes only on the next line.
  const int64_t Cg = groups ? C / groups : 0;
  if (groups < 1 || C % groups || static_cast<int64_t>(w.k) != taps * Cg)
    throw TensorError(fmt::format("conv1d: input {} does not fit coded weight ({}, {}) of {} taps in {} groups",
                                  x_in.describe(), w.rows, w.k, taps, groups));
  const int64_t O = static_cast<int64_t>(w.rows), Og = O / groups;
  const int64_t Lout = L + 2 * padding >= taps ? (L + 2 * padding - taps) / stride + 1 : 0;
  // Called before the allocation so that a bias of the wrong length throws first.
  const Dtype dtype = convolution_type(x_in, Dtype::f32, bias, O);
  Tensor out = empty({N, Lout, O}, Dtype::f32);
  if (out.size() == 0) return detail::finish(out, dtype);
  const Tensor x = detail::f32_contiguous(x_in);
  const Tensor b = bias ? detail::f32_contiguous(*bias) : Tensor();
  // The patch of output position p in group g is taps · Cg consecutive values of the group's
  // frames from p · stride on: of the input itself without groups or padding, else of a copy
  // of it per item and group (Lp frames of Cg values, zeros in the padding). The products read
  // their rows in place, stride · Cg apart, in blocks of positions as in convolve.
  const int64_t Lp = L + 2 * padding;
  const bool direct = groups == 1 && padding == 0;
  Tensor frames = direct ? x : empty({N, groups, Lp, Cg}, Dtype::f32);
  const float* px = x.data<float>();
  if (!direct) {
    float* pf = frames.data<float>();
    // One unit copies one batch item and group, so each writes its own stretch of Lp · Cg values.
    parallel_for(static_cast<size_t>(N * groups), 1, [&](size_t ub, size_t ue) {
      for (size_t u = ub; u < ue; ++u) {
        const int64_t n = static_cast<int64_t>(u) / groups, g = static_cast<int64_t>(u) % groups;
        float* f = pf + static_cast<int64_t>(u) * Lp * Cg;
        // The padding frames need explicit zeros, because empty() gives memory with unspecified
        // contents.
        std::fill(f, f + padding * Cg, 0.0f);
        for (int64_t t = 0; t < L; ++t)
          std::memcpy(f + (padding + t) * Cg, px + (n * L + t) * C + g * Cg, static_cast<size_t>(Cg) * sizeof(float));
        std::fill(f + (padding + L) * Cg, f + Lp * Cg, 0.0f);
      }
    });
  }
  const float* base = frames.data<float>();
  // The strides between items, groups and patch rows. With Cg = 4, 3 taps and stride 1, a row is
  // 12 values long but rows start 4 apart, so neighbouring rows overlap; this is harmless because
  // they are only read. In the direct case there is one group and Cg equals C.
  const int64_t item = direct ? L * C : groups * Lp * Cg, group = direct ? 0 : Lp * Cg, ld = stride * Cg;
  const int64_t rows = pooled_rows(taps * Cg, N * groups * Lout);
  const int64_t blocks = (Lout + rows - 1) / rows;
  const float* pb = bias ? b.data<float>() : nullptr;
  float* po = out.data<float>();
  parallel_for(static_cast<size_t>(N * groups * blocks), 1, [&](size_t ub, size_t ue) {
    for (size_t u = ub; u < ue; ++u) {
      // The unit number counts blocks fastest, then groups, then batch items.
      const int64_t blk = static_cast<int64_t>(u) % blocks, g = static_cast<int64_t>(u) / blocks % groups;
      const int64_t n = static_cast<int64_t>(u) / (blocks * groups);
      const int64_t p0 = blk * rows, len = std::min(rows, Lout - p0);
      // The input moves on by p0 rows of ld values while the output moves on by p0 rows of O
      // channels, starting at the group's first channel.
      gemm_int16_serial(static_cast<size_t>(len), base + n * item + g * group + p0 * ld, static_cast<size_t>(ld), w,
                        static_cast<size_t>(g), pb ? pb + g * Og : nullptr, po + (n * Lout + p0) * O + g * Og,
                        static_cast<size_t>(O));
    }
  });
  return detail::finish(out, dtype);
}

namespace {

// conv2d over either kind of weight, `groups` groups of O output channels with KH × KW taps of
// Cg input channels each.
Tensor conv2d_of(const Tensor& x_in, const ConvWeight& w, int64_t KH, int64_t KW, int64_t Cg, std::pair<int, int> stride,
                 std::pair<int, int> padding, std::pair<int, int> dilation, int64_t groups,
                 const std::optional<Tensor>& bias) {
  // These checks serve both public conv2d functions, which look only at their weight before
  // calling.
  if (x_in.ndim() != 4) throw TensorError("conv2d: input (N, H, W, C) needed");
  if (stride.first < 1 || stride.second < 1 || padding.first < 0 || padding.second < 0 || dilation.first < 1 ||
      dilation.second < 1 || groups < 1 || KH < 1 || KW < 1)
    throw TensorError("conv2d: bad stride, padding, dilation, groups or taps");
  const int64_t N = x_in.shape(0), H = x_in.shape(1), W = x_in.shape(2), C = x_in.shape(3), O = w.rows();
  if (C % groups || O % groups || Cg != C / groups)
    throw TensorError(fmt::format("conv2d: input {} does not fit {} output channels of {} × {} taps of {} inputs in {} groups",
                                  x_in.describe(), O, KH, KW, Cg, groups));
  auto out_len = [](int64_t len, int64_t k, int s, int p, int d) {
    // The same span rule as in conv1d, applied to height and width separately.
    const int64_t span = static_cast<int64_t>(d) * (k - 1) + 1;
    return len + 2 * p >= span ? (len + 2 * p - span) / s + 1 : 0;
  };
  const int64_t Ho = out_len(H, KH, stride.first, padding.first, dilation.first);
  const int64_t Wo = out_len(W, KW, stride.second, padding.second, dilation.second);
  const Tensor x = detail::f32_contiguous(x_in);
  const float* px = x.data<float>();
  // The two spatial axes are flattened into Ho · Wo positions and the kernel into KH · KW taps,
  // both row by row, so convolve needs no notion of two dimensions. The tap order has to match the
  // order of values in a weight row.
  return convolve(x_in, w, bias, groups, N, Ho * Wo, KH * KW, Cg, {N, Ho, Wo, O},
                  [&](int64_t n, int64_t g, int64_t p, int64_t tap) -> const float* {
                    // Recovers row and column by division and remainder. With Wo = 5, KW = 3,
                    // stride 2, padding 1 and dilation 1, position 7 is output (1, 2) and tap 4 is
                    // kernel (1, 1), so it reads input row 2 − 1 + 1 = 2 and column 4 − 1 + 1 = 4.
                    const int64_t ih = p / Wo * stride.first - padding.first + tap / KW * dilation.first;
                    const int64_t iw = p % Wo * stride.second - padding.second + tap % KW * dilation.second;
                    if (ih < 0 || ih >= H || iw < 0 || iw >= W) return nullptr;
                    return px + ((n * H + ih) * W + iw) * C + g * Cg;
                  });
}

}  // namespace

Tensor conv2d(const Tensor& x_in, const Tensor& w_in, std::pair<int, int> stride, std::pair<int, int> padding,
              std::pair<int, int> dilation, int groups, const std::optional<Tensor>& bias) {
  // The number of axes must be known before the kernel sizes are read from the shape.
  if (w_in.ndim() != 4) throw TensorError("conv2d: weight (O, KH, KW, C) needed");
  return conv2d_of(x_in, ConvWeight{&w_in}, w_in.shape(1), w_in.shape(2), w_in.shape(3), stride, padding, dilation,
                   groups, bias);
}

Tensor conv2d(const Tensor& x_in, const Int16Weights& w, std::pair<int, int> taps, std::pair<int, int> stride,
              std::pair<int, int> padding, const std::optional<Tensor>& bias) {
  const auto groups = static_cast<int64_t>(w.groups);
  const int64_t area = int64_t{taps.first} * taps.second;
  // The coded rows do not record the kernel's shape, so the caller supplies it. k must be a
  // multiple of the area; the quotient is the number of input channels per group, which conv2d_of
  // then checks against the input.
  if (groups < 1 || area < 1 || w.k % static_cast<size_t>(area))
    throw TensorError(fmt::format("conv2d: coded weight ({}, {}) does not hold {} × {} taps", w.rows, w.k, taps.first,
                                  taps.second));
  return conv2d_of(x_in, ConvWeight{nullptr, &w}, taps.first, taps.second, static_cast<int64_t>(w.k) / area, stride,
                   padding, {1, 1}, groups, bias);
}

namespace {

// Returns an empty tensor for an absent parameter, so callers test the optional itself before
// asking for a data pointer.
Tensor norm_param(const std::optional<Tensor>& p, int64_t dim, const char* what) {
  if (!p) return Tensor();
  if (p->size() != dim || p->ndim() != 1)
    throw TensorError(fmt::format("{}: parameter {} does not fit a last axis of {}", what, p->describe(), dim));
  return detail::f32_contiguous(*p);
}

// Applies `fn` to each run of the last axis, over all leading axes, passing input, output and
// length. The rows are independent, so they can be split anywhere.
template <class RowFn>
Tensor rowwise(const Tensor& x_in, Dtype out_dtype, RowFn&& fn) {
  if (x_in.ndim() == 0) throw TensorError("a norm needs at least one axis");
  const Tensor x = detail::f32_contiguous(x_in);
  Tensor out = empty(x.shape(), Dtype::f32);
  const int64_t d = x.shape().back();
  // An empty last axis gives no rows and avoids a division by zero.
  const int64_t rows = d ? x.size() / d : 0;
  const float* px = x.data<float>();
  float* po = out.data<float>();
  // About 16384 values make up a piece of work, 32 rows when d is 512 and a single row once d
  // exceeds 8192.
  parallel_for(static_cast<size_t>(rows), std::max<size_t>(1, 16384 / static_cast<size_t>(std::max<int64_t>(d, 1))),
               [&](size_t b, size_t e) {
                 for (size_t i = b; i < e; ++i) fn(px + static_cast<int64_t>(i) * d, po + static_cast<int64_t>(i) * d, d);
               });
  return detail::finish(out, out_dtype);
}

}  // namespace

// The weight and bias take part in the promotion, so a wider parameter type widens the result.
Tensor layer_norm(const Tensor& x, const std::optional<Tensor>& weight, const std::optional<Tensor>& bias, float eps) {
  // A scalar input has no last axis, so 0 stands in for it here, and rowwise rejects the input
  // later if the parameter checks have not.
  const int64_t d = x.ndim() ? x.shape().back() : 0;
  const Tensor w = norm_param(weight, d, "layer_norm"), b = norm_param(bias, d, "layer_norm");
  Dtype out = float_type(x.dtype());
  if (weight) out = float_type(promote(out, weight->dtype()));
  if (bias) out = float_type(promote(out, bias->dtype()));
  const float* pw = weight ? w.data<float>() : nullptr;
  const float* pb = bias ? b.data<float>() : nullptr;
  const auto& k = detail::kernels();
  return rowwise(x, out, [&](const float* in, float* o, int64_t n) { k.layer_norm(in, pw, pb, eps, o, static_cast<size_t>(n)); });
}

Tensor rms_norm(const Tensor& x, const std::optional<Tensor>& weight, float eps) {
  const int64_t d = x.ndim() ? x.shape().back() : 0;
  const Tensor w = norm_param(weight, d, "rms_norm");
  Dtype out = float_type(x.dtype());
  if (weight) out = float_type(promote(out, weight->dtype()));
  const float* pw = weight ? w.data<float>() : nullptr;
  const auto& k = detail::kernels();
  // A null pw tells the kernel to leave out the weight.
  return rowwise(x, out, [&](const float* in, float* o, int64_t n) { k.rms_norm(in, pw, eps, o, static_cast<size_t>(n)); });
}

// Rotates the first `dims` features by angles that grow with the position. The sines and cosines
// are tabulated once per position and frequency and shared by the rows of all leading axes.
Tensor rope(const Tensor& x_in, int dims, float base, float scale, int64_t offset) {
  if (x_in.ndim() < 2) throw TensorError("rope: input needs a sequence and a feature axis");
  const int64_t D = x_in.shape().back(), L = x_in.shape(-2);
  if (dims <= 0 || dims % 2 || dims > D) throw TensorError(fmt::format("rope: {} dimensions of {}", dims, D));
  const int64_t half = dims / 2;
  // cos and sin for every position and frequency, computed in double.
  std::vector<float> cs(static_cast<size_t>(L * half)), sn(static_cast<size_t>(L * half));
  for (int64_t i = 0; i < half; ++i) {
    // Frequencies fall geometrically with i: for dims 8 and base 10000, i = 1 gives 10000^(−0.25)
    // = 0.1.
    const double inv = std::pow(static_cast<double>(base), -2.0 * static_cast<double>(i) / dims);
    for (int64_t p = 0; p < L; ++p) {
      // `offset` is the position of the first row, so a sequence handled in parts gets the same
      // angles as one handled whole.
      const double theta = static_cast<double>(offset + p) * static_cast<double>(scale) * inv;
      cs[static_cast<size_t>(p * half + i)] = static_cast<float>(std::cos(theta));
      sn[static_cast<size_t>(p * half + i)] = static_cast<float>(std::sin(theta));
    }
  }
  const Tensor x = detail::f32_contiguous(x_in);
  Tensor out = empty(x.shape(), Dtype::f32);
  const int64_t rows = x.size() / std::max<int64_t>(D, 1);
  const float* px = x.data<float>();
  float* po = out.data<float>();
  parallel_for(static_cast<size_t>(rows), std::max<size_t>(1, 8192 / static_cast<size_t>(std::max<int64_t>(D, 1))),
               [&](size_t b, size_t e) {
                 for (size_t r = b; r < e; ++r) {
                   // Rows run through the positions before the next leading index, so the
                   // remainder gives the position. With L = 0 there are no rows and this division
                   // is not reached.
                   const int64_t p = static_cast<int64_t>(r) % L;
                   const float* in = px + static_cast<int64_t>(r) * D;
                   float* o = po + static_cast<int64_t>(r) * D;
                   rotate_halves(in, o, cs.data() + p * half, sn.data() + p * half, half);
                   // Features beyond `dims` are passed through unchanged, and they must be copied
                   // because the output is new memory.
                   for (int64_t i = dims; i < D; ++i) o[i] = in[i];
                 }
               });
  return detail::finish(out, float_type(x_in.dtype()));
}

namespace {

// A float32 (B, H, L, D) operand whose rows have unit stride.
Tensor attention_operand(const Tensor& t, const char* name) {
  if (t.ndim() != 4) throw TensorError(fmt::format("sdpa: {} must be (B, H, L, D), got {}", name, t.describe()));
  Tensor f = as_f32(t);
  // Only the last axis must be dense, since the products step along the other axes by their
  // strides. Transposed heads can therefore often be used without a copy.
  if (f.strides()[3] != 1 && f.shape()[3] != 1) f = contiguous(f);
  return f;
}

// Works in place. Taking the row's maximum away first makes the largest exponential 1, so large
// scores do not overflow: (1000, 1000) becomes (1, 1), then (0.5, 0.5). Scores of −∞ end as weight
// 0, provided the row has at least one finite score.
void softmax_rows(float* s, int64_t rows, int64_t n, int64_t ld, const detail::Kernels& k) {
  for (int64_t r = 0; r < rows; ++r) {
    float* row = s + r * ld;
    const float m = k.max(row, static_cast<size_t>(n));
    const double sum = k.exp_shift_sum(row, row, static_cast<size_t>(n), m);
    k.scale(row, static_cast<float>(1.0 / sum), static_cast<size_t>(n));
  }
}

}  // namespace

// Cuts the queries of each head into blocks. For each block it computes scores against the visible
// keys, applies the mask and the softmax, and multiplies by the values. Blocks share no scratch or
// output rows, so they run in parallel.
Tensor sdpa(const Tensor& q_in, const Tensor& k_in, const Tensor& v_in, float scale, const AttentionMask& mask) {
  const Tensor q = attention_operand(q_in, "queries"), k = attention_operand(k_in, "keys"),
               v = attention_operand(v_in, "values");
  const int64_t B = q.shape(0), Hq = q.shape(1), Lq = q.shape(2), D = q.shape(3);
  const int64_t Hk = k.shape(1), Lk = k.shape(2), Dv = v.shape(3);
  if (k.shape(0) != B || v.shape(0) != B || k.shape(3) != D || v.shape(1) != Hk || v.shape(2) != Lk || Hk == 0 ||
      Hq % Hk != 0)
    throw TensorError(fmt::format("sdpa: queries {}, keys {} and values {} do not fit", q_in.describe(),
                                  k_in.describe(), v_in.describe()));
  // Several query heads may share one key and value head: with 8 query heads and 2 key heads the
  // group is 4, and query head 5 uses key head 1.
  const int64_t group = Hq / Hk;
  std::optional<Tensor> add;
  if (mask.kind == AttentionMask::Kind::additive) {
    if (!mask.values) throw TensorError("sdpa: additive mask without values");
    // Broadcast axes may have a stride of 0, so the mask is read through its strides further down
    // rather than as a dense array.
    add = broadcast_to(as_f32(*mask.values), {B, Hq, Lq, Lk});
  }
  // With an offset of at least 0 each query sees key 0 when there are any keys, so the causal mask
  // never blanks a whole row.
  if (mask.kind == AttentionMask::Kind::causal && mask.offset < 0) throw TensorError("sdpa: negative causal offset");
  std::vector<int64_t> bounds = mask.bounds;
  if (mask.kind == AttentionMask::Kind::windows) {
    if (Lq != Lk || bounds.size() < 2 || bounds.front() != 0 || bounds.back() != Lq)
      throw TensorError("sdpa: window bounds must run from 0 to the sequence length");
    // Strictly increasing bounds mean no window is empty and each query falls in exactly one.
    for (size_t i = 1; i < bounds.size(); ++i)
      if (bounds[i] <= bounds[i - 1]) throw TensorError("sdpa: window bounds must increase");
  } else {
    // Other masks do not fix the blocks, so queries are cut every 64: Lq = 150 gives the bounds 0,
    // 64, 128 and 150.
    bounds = {0};
    constexpr int64_t kBlock = 64;
    for (int64_t i = kBlock; i < Lq; i += kBlock) bounds.push_back(i);
    bounds.push_back(Lq);
  }
  // Storage (B, Lq, Hq, Dv); the result is its (0, 2, 1, 3) view.
  Tensor store = empty({B, Lq, Hq, Dv}, Dtype::f32);
  // The view swaps the head and position axes through its strides alone. In storage the heads of
  // one position lie side by side, which suits a caller that joins them again.
  const Tensor result(store.storage(), store.offset(), Dtype::f32, {B, Hq, Lq, Dv},
                      {Lq * Hq * Dv, Dv, Hq * Dv, 1});
  const int64_t blocks = static_cast<int64_t>(bounds.size()) - 1;
  const auto& kern = detail::kernels();
  const bool windows = mask.kind == AttentionMask::Kind::windows;
  const float* pq = q.data<float>();
  const float* pk = k.data<float>();
  const float* pv = v.data<float>();
  float* po = store.data<float>();
  const auto ldq = static_cast<size_t>(q.strides()[2]), ldk = static_cast<size_t>(k.strides()[2]),
             ldv = static_cast<size_t>(v.strides()[2]), ldo = static_cast<size_t>(Hq * Dv);
  int64_t widest = 0;  // the most rows of one block
  for (size_t i = 1; i < bounds.size(); ++i) widest = std::max(widest, bounds[i] - bounds[i - 1]);
  parallel_for(static_cast<size_t>(B * Hq * blocks), 1, [&](size_t ub, size_t ue) {
    // Sized for the widest block against all keys, so one buffer serves each unit this call
    // handles, whatever part of the keys a unit sees.
    const detail::TempFloats scores(static_cast<size_t>(widest * std::max<int64_t>(Lk, 1)));
    for (size_t u = ub; u < ue; ++u) {
      const int64_t blk = static_cast<int64_t>(u) % blocks, h = (static_cast<int64_t>(u) / blocks) % Hq,
                    b = static_cast<int64_t>(u) / (blocks * Hq), hk = h / group;
      const int64_t i0 = bounds[static_cast<size_t>(blk)], i1 = bounds[static_cast<size_t>(blk) + 1];
      const int64_t rows = i1 - i0;
      // Keys this block may see.
      int64_t j0 = 0, j1 = Lk;
      // A window's queries see only the keys of that window. A causal block drops the keys beyond
      // its last query's reach: with offset 10, queries 64 to 127 need only the keys before 138.
      if (windows) j0 = i0, j1 = i1;
      else if (mask.kind == AttentionMask::Kind::causal) j1 = std::min(Lk, mask.offset + i1);
      float* o = po + (b * Lq + i0) * Hq * Dv + h * Dv;
      const int64_t nk = j1 - j0;
      // With no keys to attend to, the output is an empty sum. It must be zeroed here, as the
      // storage is uninitialised.
      if (nk <= 0) {
        for (int64_t r = 0; r < rows; ++r) std::memset(o + r * static_cast<int64_t>(ldo), 0, static_cast<size_t>(Dv) * 4);
        continue;
      }
      float* s = scores.data();
      const float* qb = pq + b * q.strides()[0] + h * q.strides()[1] + i0 * q.strides()[2];
      // Keys and values start at j0, so column j of the scores stands for key j0 + j.
      const float* kb = pk + b * k.strides()[0] + hk * k.strides()[1] + j0 * k.strides()[2];
      const float* vb = pv + b * v.strides()[0] + hk * v.strides()[1] + j0 * v.strides()[2];
      // The scale is applied as alpha, so the scores need no separate pass. Rows of s are nk
      // apart, packed to the keys in view.
      sgemm_serial(false, true, static_cast<size_t>(rows), static_cast<size_t>(nk), static_cast<size_t>(D), scale,
                   qb, ldq, kb, ldk, 0.0f, s, static_cast<size_t>(nk));
      if (add) {
        const Tensor& m = *add;
        const float* pm = m.data<float>();
        for (int64_t r = 0; r < rows; ++r)
          for (int64_t j = 0; j < nk; ++j)
            s[r * nk + j] += pm[b * m.strides()[0] + h * m.strides()[1] + (i0 + r) * m.strides()[2] + (j0 + j) * m.strides()[3]];
      }
      if (mask.kind == AttentionMask::Kind::causal) {
        // The block was trimmed for its last query, so earlier ones still need masking. With
        // offset 0 and i0 = 64, row 3 may see keys up to 67, and columns 68 to 127 become −∞. j0
        // is 0 for this kind, so columns are key numbers.
        for (int64_t r = 0; r < rows; ++r) {
          const int64_t last = mask.offset + i0 + r;  // last visible key
          for (int64_t j = std::max<int64_t>(last + 1, 0); j < nk; ++j) s[r * nk + j] = -INFINITY;
        }
      }
      // The masks must be in place by now, because the softmax shares the weight out among the
      // keys that remain.
      softmax_rows(s, rows, nk, nk, kern);
      // Output rows are ldo apart, stepping over the other heads of each position, so blocks of
      // different heads fill interleaved parts of the same storage.
      sgemm_serial(false, false, static_cast<size_t>(rows), static_cast<size_t>(Dv), static_cast<size_t>(nk), 1.0f, s,
                   static_cast<size_t>(nk), vb, ldv, 0.0f, o, ldo);
    }
  });
  return detail::finish(result, float_type(q_in.dtype()));
}

}  // namespace qf::tensor
