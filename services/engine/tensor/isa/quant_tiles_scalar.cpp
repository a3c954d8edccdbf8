// The portable integer products over tiles: the reference every vector variant matches bit
// for bit (quant.hpp gives the order of the float operations).
#include <cmath>

#include "tensor/quant_tiles.hpp"

namespace qf::tensor::quant::detail {
namespace {

// Each tile holds up to tile_rows weight rows cut into groups of 64 columns. For each input row, a
// group's exact integer dot product is scaled and added to one float per weight row, so groups
// must be visited in ascending order to keep the rounding. The last tile may hold fewer rows, and
// only those are written to y.
void product(const TileProduct& t) {
  const size_t block = tile_block_bytes(t.bits, t.type), header = block_header(t.type);
  for (size_t tile = 0; tile < t.count; ++tile) {
    const uint8_t* base = t.tiles + tile * t.groups * block;
    const size_t rows = tile + 1 == t.count ? t.last_rows : tile_rows;
    for (size_t i = 0; i < t.m; ++i) {
      float acc[tile_rows] = {};
      for (size_t g = 0; g < t.groups; ++g) {
        const uint8_t* b = base + g * block;
        // Input rows are laid out in runs of 16 with the groups inside each run. With 3 groups,
        // row 18 and group 1 give run 4 and place 2 in it.
        const size_t run = (i / 16) * t.groups + g;
        const int8_t* hi = t.xq + run * digit_block + (i % 16) * digit_row;
        const int8_t* lo = hi + 64;
        const float d = t.xd[run * value_block + i % 16], s = t.xs[run * value_block + i % 16];
        for (size_t j = 0; j < rows; ++j) {
          int32_t sum = 0;
          for (int k = 0; k < 64; ++k) {
            const int32_t xq = 255 * hi[k] + lo[k];
            sum += static_cast<int32_t>(tile_code(b + header, t.bits, static_cast<int>(j), k)) * xq;
          }
          const float scale = tile_float(b, t.type, j), bias = tile_float(b, t.type, tile_rows + j);
          // The two fused steps round separately, so swapping or merging them would change the low
          // bits.
          acc[j] = std::fma(static_cast<float>(sum), scale * d, acc[j]);
          acc[j] = std::fma(bias, s, acc[j]);
        }
      }
      for (size_t j = 0; j < rows; ++j) t.y[i * t.ldy + tile * tile_rows + j] = acc[j];
    }
  }
}

void quantize(const float* x, size_t cols, int8_t* q, float* d, float* s, int32_t* n) {
  for (size_t g = 0; g < cols / 64; ++g) {
    const float* v = x + 64 * g;
    float top = 0;
    for (int k = 0; k < 64; ++k) top = std::fmax(top, std::fabs(v[k]));
    // An all-zero group takes a factor of 0, which avoids dividing by zero and leaves its codes,
    // scale and sum at 0.
    const float inv = top > 0 ? code_limit / top : 0.0f;
    int32_t sum = 0;
    for (int k = 0; k < 64; ++k) {
      // NaN goes to −limit as the vector maximum sends it; no conversion of NaN.
      const float r = std::fmin(std::fmax(v[k] * inv, -code_limit), code_limit);
      const float c = std::nearbyint(r);
      // The code splits into two signed bytes that product() joins again as 255 · high + low. For
      // 1000, high is 4 and low is 1000 − 1020 = −20; rounding to nearest keeps low within ±127.
      const float high = std::nearbyint(c / 255.0f);  // never a tie: 255 is odd
      q[g * digit_block + static_cast<size_t>(k)] = static_cast<int8_t>(high);
      q[g * digit_block + 64 + static_cast<size_t>(k)] = static_cast<int8_t>(c - 255.0f * high);
      sum += static_cast<int32_t>(c);
    }
    const float scale = top / code_limit;
    d[g * value_block] = scale;
    n[g * value_block] = sum;
    s[g * value_block] = scale * static_cast<float>(sum);
  }
}

}  // namespace

const IntKernels int_scalar_kernels = {"scalar", false, &product, &quantize};

}  // namespace qf::tensor::quant::detail
