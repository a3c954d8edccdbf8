// The variant of the inner loops for any x86-64 (SSE2 vectors).
#define QF_VW 4
#define QF_F16C 0
#define QF_ISA ::qf::tensor::Isa::scalar
#include "tensor/isa/kernels_impl.hpp"

namespace qf::tensor::detail {
const Kernels& scalar_kernels() { return table; }
}  // namespace qf::tensor::detail
