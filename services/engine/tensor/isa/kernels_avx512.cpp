// The AVX-512 (F, BW, VL, DQ) variant of the inner loops.
// GCC 12 warns about its own AVX-512 intrinsic headers inside Eigen.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define Eigen qf_eigen_avx512
#define QF_VW 16
#define QF_F16C 1
#define QF_ISA ::qf::tensor::Isa::avx512
#include "tensor/isa/kernels_impl.hpp"

namespace qf::tensor::detail::avx512 {
const Kernels& kernels() { return table; }
}  // namespace qf::tensor::detail::avx512
