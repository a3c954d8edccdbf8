// CPU feature detection and the instruction-set level the kernels run at.
#pragma once

#include <string_view>

namespace qf::tensor {

// Kernel variants, each usable only where the CPU (and the OS, for the wider registers) allows.
enum class Isa { scalar = 0, avx2 = 1, avx512 = 2 };

std::string_view isa_name(Isa isa);

// The best level this CPU supports: AVX2 needs AVX2, FMA and F16C with YMM state enabled;
// AVX-512 needs F, BW, VL and DQ with ZMM state enabled as well.
Isa detected_isa();

// The level kernels use now: the detected one unless lowered with set_isa or the environment
// variable QF_TENSOR_ISA ("scalar", "avx2", "avx512"; a level above the detected one is capped).
Isa active_isa();

// Caps the level for the whole process (tests compare the variants this way); returns the level
// in force. Not meant to be called while kernels run on other threads.
Isa set_isa(Isa isa);

// Restores the previous level when it goes out of scope.
class IsaScope {
 public:
  explicit IsaScope(Isa isa) : previous_(active_isa()) { set_isa(isa); }
  ~IsaScope() { set_isa(previous_); }
  IsaScope(const IsaScope&) = delete;
  IsaScope& operator=(const IsaScope&) = delete;

 private:
  Isa previous_;
};

}  // namespace qf::tensor
