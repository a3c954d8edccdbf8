// Shape, element-wise and reduction operations against float64 references.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "support/random_tensor.hpp"
#include "tensor/array.hpp"

namespace qf::tensor {
namespace {

using samples::random;
using samples::values;

// Element of a row-major index in `shape` read from `t` broadcast to that shape.
double at(const std::vector<double>& v, const Shape& from, const Shape& shape, int64_t index) {
  // Peels the coordinate off index from the last dimension to the first, while stride grows by the
  // extents of `from` alone, so off counts elements of v stored densely. For from {4, 1}, shape
  // {3, 4, 5} and index 27 the coordinates are 2, 1, 1 from the last dimension up. The 2 falls on
  // an extent of 1 and adds nothing, the 1 adds 1·1, and the leading 1 has no dimension in `from`,
  // so element 1 is read.
  int64_t off = 0, stride = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    const int64_t i = index % shape[d];
    index /= shape[d];
    // Shapes are aligned at their last dimensions. For a leading dimension that `from` lacks this
    // subtraction wraps around, so fd may be used only under the condition on the next line.
    const size_t fd = d + from.size() - shape.size();
    if (d + from.size() >= shape.size()) {
      if (from[fd] != 1) off += i * stride;
      stride *= from[fd];
    }
  }
  return v[static_cast<size_t>(off)];
}

TEST(TensorShape, ViewsShareStorageAndCopiesDoNot) {
  const Tensor x = arange(0, 24, 1, Dtype::f32);
  // The -1 is worked out from the element count: 24 / (2 · 4) = 3.
  const Tensor r = reshape(x, {2, -1, 4});
  EXPECT_EQ(r.shape(), (Shape{2, 3, 4}));
  EXPECT_EQ(r.storage(), x.storage());
  const Tensor t = transpose(r, {2, 0, 1});
  EXPECT_EQ(t.shape(), (Shape{4, 2, 3}));
  EXPECT_EQ(t.storage(), x.storage());
  // The strides of r are 12, 4, 1, and the permutation reorders them to 1, 12, 4. They no longer
  // fall from left to right, so the elements cannot be read in one sweep.
  EXPECT_FALSE(t.is_contiguous());
  // element t[i, j, k] = r[j, k, i]
  EXPECT_EQ(slice(t, {1, 1, 2}, {2, 2, 3}).item<float>(), 12 + 2 * 4 + 1);
  const Tensor flat = reshape(t, {-1});  // not contiguous: copied
  EXPECT_NE(flat.storage(), x.storage());
  // Element 1 of the flattened tensor is t[0, 0, 1], which is r[0, 1, 0] = 4. A copy in storage
  // order instead of logical order would give 1.
  EXPECT_EQ(flat.to_vector<float>()[1], 4.0f);
  const Tensor s = slice(r, 1, 1, 3);
  EXPECT_EQ(s.shape(), (Shape{2, 2, 4}));
  EXPECT_EQ(s.storage(), x.storage());
  EXPECT_EQ(values(s)[0], 4.0);
  const Tensor e = expand_dims(s, 0);
  EXPECT_EQ(e.shape(), (Shape{1, 2, 2, 4}));
  EXPECT_EQ(squeeze(e, 0).shape(), s.shape());
  // The stretched dimensions repeat their elements through a stride of 0. Flat index 5 of {2, 3,
  // 4} is [0, 1, 1], which reads the second source value, 2.
  const Tensor b = broadcast_to(array({1, 2, 3}, {3, 1}), {2, 3, 4});
  EXPECT_EQ(b.strides()[0], 0);
  EXPECT_EQ(values(contiguous(b))[5], 2.0);
  // Index 1 of the swapped {4, 3, 2} view is [0, 0, 1], that is r[1, 0, 0] = 12.
  EXPECT_EQ(values(swapaxes(r, 0, 2))[1], 12.0);

  // Refused in turn: 24 elements do not divide by 5, two extents to infer, an end of 4 on an axis
  // of 3, an end before its start, a repeated axis, squeezing an extent of 3, stretching 2 to 3,
  // and asking a tensor of rank 3 for axis 3.
  EXPECT_THROW(reshape(x, {5, -1}), TensorError);
  EXPECT_THROW(reshape(x, {-1, -1}), TensorError);
  EXPECT_THROW(slice(r, {0, 0, 0}, {2, 4, 4}), TensorError);
  EXPECT_THROW(slice(r, 2, 3, 2), TensorError);
  EXPECT_THROW(transpose(r, {0, 0, 1}), TensorError);
  EXPECT_THROW(squeeze(r, 1), TensorError);
  EXPECT_THROW(broadcast_to(r, {3, 3, 4}), TensorError);
  EXPECT_THROW(r.shape(3), TensorError);
}

TEST(TensorShape, StridedFramesOfOnePaddedBuffer) {
  // 1000 samples framed into windows of 400 every 160, as a view.
  const Tensor signal = arange(0, 1000, 1, Dtype::f32);
  // Integer division drops the incomplete window: 600 / 160 = 3, so there are 4 frames. The last
  // one covers samples 480 to 879.
  const int64_t frames = (1000 - 400) / 160 + 1;
  const Tensor f = as_strided(signal, {frames, 400}, {160, 1});
  EXPECT_EQ(f.storage(), signal.storage());
  // Strides count elements, not bytes: frame 2, sample 5 is 2 · 160 + 5 = 325.
  EXPECT_EQ(slice(f, {2, 5}, {3, 6}).item<float>(), 325.0f);
  // Frame 1 holds 160 to 559, whose sum is 719 · 200 = 143800. Partial sums are whole numbers
  // below 2^24, so float32 holds them exactly and equality is a fair check.
  EXPECT_EQ(values(sum(f, {1}))[1], (160.0 + 559.0) * 200.0);
  EXPECT_THROW(as_strided(signal, {5, 400}, {160, 1}), TensorError);  // frame 4 ends past 1000
  EXPECT_THROW(as_strided(signal, {2}, {1}, -1), TensorError);
  // The transposed source is not contiguous, and strides laid over its raw buffer would not follow
  // its logical order, so it must be refused.
  EXPECT_THROW(as_strided(transpose(reshape(signal, {10, 100})), {2}, {1}), TensorError);
}

TEST(TensorShape, SliceUpdateInPlaceOnlyWhenUnshared) {
  // A key/value cache grown in blocks and written position by position.
  Tensor cache = zeros({1, 2, 8, 3});
  const void* before = cache.raw();
  // Each turn moves the cache into the call and takes the result back. Without the move the
  // variable would remain a second holder during the call, and the update would have to go to a
  // copy.
  for (int64_t pos = 0; pos < 5; ++pos)
    cache = slice_update(std::move(cache), full({1, 2, 1, 3}, float(pos + 1)), {0, 0, pos, 0});
  EXPECT_EQ(cache.raw(), before);  // written in place
  EXPECT_EQ(values(slice(cache, {0, 1, 4, 2}, {1, 2, 5, 3}))[0], 5.0);
  EXPECT_EQ(values(slice(cache, {0, 1, 5, 0}, {1, 2, 6, 1}))[0], 0.0);
  const Tensor held = cache;  // a second holder: the update goes to a copy
  // The update has rank 1 against a cache of rank 4 and fills only the last axis, at position 7 of
  // the first block. Flat index 7 · 3 = 21 is its first element, still 0 in held and 9 in updated.
  const Tensor updated = slice_update(cache, full({3}, 9.0f), {0, 0, 7, 0});
  EXPECT_EQ(values(held)[7 * 3], 0.0);
  EXPECT_EQ(values(updated)[7 * 3], 9.0);
  // Growing: keep the first positions and extend with zeros.
  const Tensor grown = concatenate({slice(cache, 2, 0, 5), zeros({1, 2, 8, 3})}, 2);
  // The joined axis has 5 kept positions and 8 new ones, 13 in all. Flat index 4 · 3 is the start
  // of position 4, which was written with 5.
  EXPECT_EQ(grown.shape(), (Shape{1, 2, 13, 3}));
  EXPECT_EQ(values(grown)[4 * 3], 5.0);
  // Two elements written from offset 3 would end at 5 in a tensor of 4.
  EXPECT_THROW(slice_update(zeros({4}), zeros({2}), {3}), TensorError);
}

TEST(TensorShape, ConcatenateStackPadTake) {
  const Tensor a = random({2, 3}, 1), b = astype(random({2, 1}, 2), Dtype::f16);
  const Tensor c = concatenate({a, b, transpose(random({2, 2}, 3))}, 1);
  EXPECT_EQ(c.shape(), (Shape{2, 6}));
  // Mixed inputs take the wider type, so the f16 column is widened to f32 without changing its
  // value and can be compared exactly below.
  EXPECT_EQ(c.dtype(), Dtype::f32);
  // Each output row is three columns of a, one of b and two of the transposed view. Column 3 of
  // row 0 is therefore b[0], and row 1 starts at flat index 6.
  EXPECT_EQ(values(c)[3], values(b)[0]);
  EXPECT_EQ(values(c)[6 + 1], values(a)[3 + 1]);
  EXPECT_THROW(concatenate({a, random({3, 3}, 4)}, 1), TensorError);
  const Tensor s = stack({a, a, a}, 0);
  EXPECT_EQ(s.shape(), (Shape{3, 2, 3}));
  EXPECT_EQ(stack({a, a}, -1).shape(), (Shape{2, 3, 2}));

  // Pads axis 1 with nothing before and two columns after. Row 0 ends in zeros at indices 3 and 4,
  // and row 1 starts at 5 with a[3].
  const Tensor p = pad(a, 1, 0, 2, 0.0f);
  EXPECT_EQ(p.shape(), (Shape{2, 5}));
  EXPECT_EQ(values(p)[4], 0.0);
  EXPECT_EQ(values(p)[5], values(a)[3]);
  EXPECT_EQ(values(pad(a, {{1, 0}, {0, 1}}, -7.0f))[0], -7.0);

  // Rows of packed words looked up by token id, as an embedding does.
  std::vector<uint32_t> words(5 * 4);
  // Values this large are 256 apart in float32, so a lookup that passed the words through float
  // would lose the low bits that tell them apart.
  for (uint32_t i = 0; i < words.size(); ++i) words[i] = 0xf0000000u + i;
  const Tensor table = array(words, {5, 4});
  const Tensor ids = array(std::vector<int32_t>{4, 0, 4}, {1, 3});
  const Tensor rows = take(table, ids, 0);
  EXPECT_EQ(rows.shape(), (Shape{1, 3, 4}));
  EXPECT_EQ(rows.dtype(), Dtype::u32);
  // Row 4 starts at word 4 · 4 = 16, hence 0x10. Output index 5 is column 1 of the second id, row
  // 0, hence word 1.
  EXPECT_EQ(rows.to_vector<uint32_t>()[0], 0xf0000010u);
  EXPECT_EQ(rows.to_vector<uint32_t>()[5], 0xf0000001u);
  EXPECT_EQ(take(a, array(std::vector<uint32_t>{2, 0}, {2}), 1).to_vector<float>()[1], a.to_vector<float>()[0]);
  // An id equal to the row count, a negative id and a float index tensor are all refused. A
  // negative id does not count from the end.
  EXPECT_THROW(take(table, array(std::vector<int32_t>{5}, {1}), 0), TensorError);
  EXPECT_THROW(take(table, array(std::vector<int32_t>{-1}, {1}), 0), TensorError);
  EXPECT_THROW(take(table, a, 0), TensorError);
}

TEST(TensorElementwise, BroadcastingAndTypesAgainstReference) {
  struct Case {
    Shape a, b;
    bool transpose_a;
  };
  // The shapes cover both sides stretching at once, a missing leading dimension, a scalar, a
  // strided left operand and a row of 9000 elements.
  const Case cases[] = {{{3, 1, 5}, {4, 1}, false}, {{2, 3}, {3}, false}, {{7}, {}, false}, {{5, 4}, {1, 4}, true},
                        {{1, 9000}, {2, 1}, false}, {{2, 1, 1}, {1, 3, 1}, false}};
  using Fn = std::function<Tensor(const Tensor&, const Tensor&)>;
  const std::pair<Fn, std::function<double(double, double)>> ops[] = {
      {[](auto& x, auto& y) { return add(x, y); }, [](double x, double y) { return x + y; }},
      {[](auto& x, auto& y) { return subtract(x, y); }, [](double x, double y) { return x - y; }},
      {[](auto& x, auto& y) { return multiply(x, y); }, [](double x, double y) { return x * y; }},
      {[](auto& x, auto& y) { return divide(x, y); }, [](double x, double y) { return x / y; }},
      {[](auto& x, auto& y) { return maximum(x, y); }, [](double x, double y) { return std::max(x, y); }},
      {[](auto& x, auto& y) { return minimum(x, y); }, [](double x, double y) { return std::min(x, y); }},
      {[](auto& x, auto& y) { return less(x, y); }, [](double x, double y) { return double(x < y); }},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    Shape as = c.a;
    // Swapping the extents first makes the transpose below end at shape c.a again, so the
    // reference needs no special case while the operand has a strided layout.
    if (c.transpose_a) std::swap(as[0], as[1]);
    Tensor a = random(as, seed++, 0.5f, 2.0f);
    if (c.transpose_a) a = transpose(a);
    const Tensor b = random(c.b, seed++, 0.5f, 2.0f);
    const Shape shape = broadcast_shapes(c.a, c.b);
    const auto av = values(contiguous(a)), bv = values(b);
    for (const auto& [fn, ref] : ops) {
      for (Dtype dt : {Dtype::f32, Dtype::f16}) {
        const Tensor x = astype(a, dt), y = astype(b, dt);
        const Tensor got = fn(x, y);
        ASSERT_EQ(got.shape(), shape);
        // The operands are read back after the cast, so the reference starts from the same rounded
        // inputs as the operation and an exact comparison is possible.
        const auto xv = values(x), yv = values(y), g = values(got);
        for (int64_t i = 0; i < shape_size(shape); ++i) {
          double want = ref(at(xv, c.a, shape, i), at(yv, c.b, shape, i));
          // The double result is rounded to float and then, for an f16 result, to f16. A result
          // that does not stay f16, for which the type is checked, is rounded to float only.
          if (dt == Dtype::f16 && got.dtype() == Dtype::f16) want = f16_to_f32(f32_to_f16(static_cast<float>(want)));
          else want = static_cast<float>(want);
          ASSERT_EQ(g[static_cast<size_t>(i)], want) << shape_text(c.a) << " op element " << i;
        }
      }
    }
  }
  // A plain float takes the tensor's type; a float32 array promotes.
  const Tensor h = astype(random({4}, 1), Dtype::f16);
  EXPECT_EQ((h * 0.5f).dtype(), Dtype::f16);
  EXPECT_EQ(multiply(h, scalar(0.5f)).dtype(), Dtype::f32);
  EXPECT_EQ((2.0f - h).dtype(), Dtype::f16);
  // Integers: exact arithmetic and comparisons; division gives floats.
  const Tensor q = reshape(arange(3), {3, 1}), k = reshape(arange(4), {1, 4});
  const Tensor mask = multiply(less(q, k), -1e9f);
  EXPECT_EQ(mask.dtype(), Dtype::f32);
  EXPECT_EQ(mask.to_vector<float>(), (std::vector<float>{0, -1e9f, -1e9f, -1e9f, 0, 0, -1e9f, -1e9f, 0, 0, 0, -1e9f}));
  EXPECT_EQ(add(q, k).dtype(), Dtype::i32);
  // 16777217 is 2^24 + 1, which float32 cannot hold, so integer addition through float would miss
  // 16777219.
  EXPECT_EQ(add(array(std::vector<int32_t>{16777217}, {1}), array(std::vector<int32_t>{2}, {1})).item<int32_t>(), 16777219);
  EXPECT_EQ(divide(arange(3), scalar(2.0f)).to_vector<float>(), (std::vector<float>{0, 0.5f, 1}));
  EXPECT_THROW(add(random({2, 3}, 1), random({3, 2}, 2)), TensorError);
}

TEST(TensorElementwise, UnaryFunctionsAgainstStd) {
  // The values straddle the limits of exp in float32: -104.5 underflows to zero, -100 and -87.5
  // give subnormal results, 88 is still finite and 88.8 overflows.
  std::vector<float> xs = {-104.5f, -100.0f, -87.5f, -20.0f, -3.3f, -1.0f, -0.49f, -1e-6f, 0.0f,
                           1e-6f,   0.3f,    0.5f,   0.51f,  1.0f,  2.5f,  4.0f,  9.0f,   30.0f,
                           88.0f,   88.8f,   INFINITY, -INFINITY};
  for (int i = 0; i < 400; ++i) xs.push_back(-10.0f + 0.05f * float(i));
  const Tensor x = array(xs, {static_cast<int64_t>(xs.size())});
  struct Fn {
    const char* name;
    Tensor (*op)(const Tensor&);
    double (*ref)(double);
    double tol;
  };
  const Fn fns[] = {
      {"exp", exp, [](double v) { return std::exp(v); }, 3e-7},
      {"erf", erf, [](double v) { return std::erf(v); }, 3e-7},
      {"sigmoid", sigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }, 3e-7},
      {"abs", abs, [](double v) { return std::abs(v); }, 0},
      {"square", square, [](double v) { return v * v; }, 1e-7},
      {"negative", negative, [](double v) { return -v; }, 0},
      {"sin", sin, [](double v) { return std::sin(v); }, 3e-7},
      {"cos", cos, [](double v) { return std::cos(v); }, 3e-7},
  };
  const auto xv = values(x);
  for (const auto& f : fns) {
    const auto got = values(f.op(x));
    for (size_t i = 0; i < xv.size(); ++i) {
      // Rounding the reference to float first turns an overflowing result such as exp(88.8) into
      // the infinity that the operation has to return.
      const double want = static_cast<float>(f.ref(xv[i]));
      if (std::isinf(want) || std::isnan(want)) {
        if (!std::isnan(want)) {
          EXPECT_EQ(got[i], want) << f.name << "(" << xv[i] << ")";
        }
        continue;
      }
      // Relative error; results below the normal range may be off by less than its bottom.
      if (std::abs(want) < 1.1754943508222875e-38) {
        EXPECT_LT(std::abs(got[i] - want), 1.1754943508222875e-38) << f.name << "(" << xv[i] << ")";
      } else {
        EXPECT_LE(std::abs(got[i] - want) / std::abs(want), f.tol) << f.name << "(" << xv[i] << ") = " << got[i];
      }
    }
  }
  const Tensor pos = array({1e-10f, 0.5f, 1.0f, 2.0f, 1e6f}, {5});
  const auto lg = values(log10(pos)), ln = values(log(pos)), sq = values(sqrt(pos)), rs = values(rsqrt(pos));
  const auto pv = values(pos);
  for (size_t i = 0; i < pv.size(); ++i) {
    // The logarithm of 1 is 0, where a purely relative bound would allow no error at all. The
    // added 1e-7 covers that.
    EXPECT_NEAR(lg[i], std::log10(pv[i]), 1e-6 * std::abs(std::log10(pv[i])) + 1e-7);
    EXPECT_NEAR(ln[i], std::log(pv[i]), 1e-6 * std::abs(std::log(pv[i])) + 1e-7);
    EXPECT_NEAR(sq[i], std::sqrt(pv[i]), 1e-7 * std::sqrt(pv[i]));
    EXPECT_NEAR(rs[i], 1 / std::sqrt(pv[i]), 2e-7 / std::sqrt(pv[i]));
  }
  EXPECT_TRUE(std::isnan(exp(scalar(NAN)).item<float>()));
  EXPECT_TRUE(std::isnan(erf(scalar(NAN)).item<float>()));
  // On a strided 16-bit view.
  const Tensor h = transpose(astype(reshape(arange(0, 6, 1, Dtype::f32), {2, 3}), Dtype::bf16));
  EXPECT_EQ(square(h).dtype(), Dtype::bf16);
  EXPECT_EQ(square(h).to_vector<float>(), (std::vector<float>{0, 9, 1, 16, 4, 25}));
}

TEST(TensorReduce, AxesKeepdimsAndViews) {
  const Tensor x = transpose(random({4, 3, 5}, 30, -2, 2), {2, 0, 1});  // (5, 4, 3), strided
  const auto v = values(contiguous(x));
  struct Case {
    std::vector<int> axes;
    bool keepdims;
  };
  // An empty axis list reduces over all dimensions, and -1 counts from the last one.
  const Case cases[] = {{{}, false}, {{0}, true}, {{-1}, false}, {{0, 2}, false}, {{1, 2}, true}};
  for (const auto& c : cases) {
    std::vector<bool> red(3, c.axes.empty());
    for (int a : c.axes) red[size_t(a < 0 ? a + 3 : a)] = true;
    Shape out;
    for (int d = 0; d < 3; ++d)
      if (!red[size_t(d)]) out.push_back(x.shape()[size_t(d)]);
      else if (c.keepdims) out.push_back(1);
    // Group the elements by their kept index.
    std::map<std::vector<int64_t>, std::vector<double>> groups;
    for (int64_t i = 0; i < 60; ++i) {
      // Row-major coordinates in (5, 4, 3): i = 31 gives 2, 2, 1, and 2 · 12 + 2 · 3 + 1 = 31.
      const int64_t idx[3] = {i / 12, (i / 3) % 4, i % 3};
      std::vector<int64_t> key;
      for (int d = 0; d < 3; ++d)
        if (!red[size_t(d)]) key.push_back(idx[d]);
      // The map keeps its keys in lexicographic order, which is the row-major order of the output,
      // so the lists built from it can be compared by position.
      groups[key].push_back(v[size_t(i)]);
    }
    std::vector<double> s, m, va, mx, mn, lse;
    for (auto& [key, g] : groups) {
      double sum = 0, hi = -INFINITY, lo = INFINITY;
      for (double e : g) sum += e, hi = std::max(hi, e), lo = std::min(lo, e);
      const double mean = sum / double(g.size());
      double sq = 0, es = 0;
      // The variance divides by the count, not the count less one. Exponents are taken relative to
      // the largest element, so none exceeds 1, and hi is added back after the logarithm.
      for (double e : g) sq += (e - mean) * (e - mean), es += std::exp(e - hi);
      s.push_back(sum), m.push_back(mean), va.push_back(sq / double(g.size())), mx.push_back(hi), mn.push_back(lo);
      lse.push_back(hi + std::log(es));
    }
    auto check = [&](const Tensor& got, const std::vector<double>& want, const char* name) {
      ASSERT_EQ(got.shape(), out) << name;
      const auto g = values(got);
      for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(g[i], want[i], 1e-5 * (1 + std::abs(want[i]))) << name << " " << i;
    };
    check(sum(x, c.axes, c.keepdims), s, "sum");
    check(mean(x, c.axes, c.keepdims), m, "mean");
    check(var(x, c.axes, c.keepdims), va, "var");
    check(max(x, c.axes, c.keepdims), mx, "max");
    check(min(x, c.axes, c.keepdims), mn, "min");
    check(logsumexp(x, c.axes, c.keepdims), lse, "logsumexp");
  }
  EXPECT_EQ(sum(astype(x, Dtype::f16), {0}).dtype(), Dtype::f16);
  EXPECT_EQ(max(arange(7)).item<int32_t>(), 6);
  EXPECT_EQ(min(arange(7)).dtype(), Dtype::i32);
  EXPECT_EQ(min(array({3, NAN, -1}, {3})).to_vector<float>().size(), 1u);
  // A comparison with NaN is false, so a plain running minimum can lose a NaN in the middle. The
  // result must be NaN wherever it stands.
  EXPECT_TRUE(std::isnan(min(array({3, NAN, -1}, {3})).item<float>()));
  EXPECT_TRUE(std::isnan(max(array({3, NAN, -1}, {3})).item<float>()));
  EXPECT_EQ(argmax(x, 0, true).shape(), (Shape{1, 4, 3}));
  // An empty maximum has no value to return, so it is an error.
  EXPECT_THROW(max(zeros({0})), TensorError);
  EXPECT_THROW(sum(x, {3}), TensorError);
  EXPECT_THROW(sum(x, {1, 1}), TensorError);
  // Subtracting the maximum here would compute -inf - -inf, which is NaN. The result must still be
  // -inf.
  EXPECT_EQ(logsumexp(full({3}, -INFINITY)).item<float>(), -INFINITY);
}

}  // namespace
}  // namespace qf::tensor
