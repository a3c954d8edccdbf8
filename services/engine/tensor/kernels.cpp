// The choice of the inner loops' variant (isa/kernels_*.cpp) at run time.
#include "tensor/kernels.hpp"

namespace qf::tensor::detail {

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
