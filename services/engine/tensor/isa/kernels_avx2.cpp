// The AVX2 + FMA + F16C variant of the inner loops.
#define Eigen qf_eigen_avx2
#define QF_VW 8
#define QF_F16C 1
#define QF_ISA ::qf::tensor::Isa::avx2
#include "tensor/isa/kernels_impl.hpp"

namespace qf::tensor::detail::avx2 {
const Kernels& kernels() { return table; }
}  // namespace qf::tensor::detail::avx2
