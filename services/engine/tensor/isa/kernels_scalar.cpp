// The variant for any x86-64 (SSE2 vectors), and the choice of variant at run time.
#define QF_VW 4
#define QF_F16C 0
#define QF_ISA ::qf::tensor::Isa::scalar
#include "tensor/kernels_impl.hpp"

namespace qf::tensor::detail {

const Kernels& scalar_kernels() { return table; }

const Kernels& kernels_for(Isa isa) {
  switch (isa) {
    case Isa::avx512: return avx512::kernels();
    case Isa::avx2: return avx2::kernels();
    case Isa::scalar: break;
  }
  return scalar_kernels();
}

const Kernels& kernels() { return kernels_for(active_isa()); }

}  // namespace qf::tensor::detail
