#include "tensor/cpu.hpp"

#include <atomic>
#include <cpuid.h>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qf::tensor {
namespace {

uint64_t xgetbv0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

Isa detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return Isa::scalar;
  const bool osxsave = c & (1u << 27), avx = c & (1u << 28), fma = c & (1u << 12),
             f16c = c & (1u << 29);
  if (!osxsave || !avx) return Isa::scalar;
  const uint64_t xcr0 = xgetbv0();
  if ((xcr0 & 0x6) != 0x6) return Isa::scalar;  // XMM and YMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return Isa::scalar;
  const bool avx2 = b & (1u << 5), bmi2 = b & (1u << 8);
  if (!(avx2 && fma && f16c && bmi2)) return Isa::scalar;
  const bool f = b & (1u << 16), dq = b & (1u << 17), bw = b & (1u << 30), vl = b & (1u << 31);
  const bool zmm_state = (xcr0 & 0xe6) == 0xe6;  // opmask, ZMM0-15 upper halves, ZMM16-31
  if (f && dq && bw && vl && zmm_state) return Isa::avx512;
  return Isa::avx2;
}

Isa from_environment(Isa detected) {
  const char* value = std::getenv("QF_TENSOR_ISA");
  if (!value) return detected;
  const std::string v(value);
  Isa wanted = detected;
  if (v == "scalar") wanted = Isa::scalar;
  else if (v == "avx2") wanted = Isa::avx2;
  else if (v == "avx512") wanted = Isa::avx512;
  return wanted < detected ? wanted : detected;
}

std::atomic<int>& level() {
  static std::atomic<int> value{static_cast<int>(from_environment(detected_isa()))};
  return value;
}

}  // namespace

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::scalar: return "scalar";
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
  }
  return "scalar";
}

Isa detected_isa() {
  static const Isa isa = detect();
  return isa;
}

Isa active_isa() { return static_cast<Isa>(level().load(std::memory_order_relaxed)); }

Isa set_isa(Isa isa) {
  const Isa capped = isa < detected_isa() ? isa : detected_isa();
  level().store(static_cast<int>(capped), std::memory_order_relaxed);
  return capped;
}

}  // namespace qf::tensor
