// CPU feature detection, the instruction-set level the kernels run at, and the cores other
// processes leave free.
#pragma once

#include <sched.h>

#include <chrono>
#include <optional>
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

// Dot-product extensions beyond the level. `vnni`: AVX-512 VNNI at the avx512 level, AVX-VNNI at
// avx2; `bf16`: AVX-512 BF16, at avx512 only.
struct Extensions {
  bool vnni = false;
  bool bf16 = false;
  bool operator==(const Extensions&) const = default;
};

// What this CPU has of each (the AVX-512 and the VEX form of VNNI apart).
struct DetectedExtensions {
  bool avx512_vnni = false;
  bool avx_vnni = false;
  bool avx512_bf16 = false;
};
DetectedExtensions detected_extensions();

// The extensions kernels may use now: those the CPU has at the active level, less those switched
// off by set_extensions or by suffixes of QF_TENSOR_ISA ("avx512-novnni", "avx2-novnni",
// "avx512-nobf16", "avx512-novnni-nobf16").
Extensions active_extensions();

// Sets which extensions may be used, for the whole process; returns the previous allowance. Not
// meant to be called while kernels run on other threads.
Extensions set_extensions(Extensions allowed);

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

// How the model's products are computed. `fast` lets the quantized products take activations
// as 16-bit integer codes on the integer dot-product instructions at the avx2 and avx512 levels
// (quant.hpp: tiled_products), and the products with 16-bit weights bf16 activations on
// AVX-512 BF16 (gemm.hpp: bf16_products); at the scalar level it gives the exact products.
// `exact` keeps f32 activations throughout.
// From the environment variable QF_PRODUCTS ("exact" or "fast"; unset or anything else: fast).
enum class Products { fast = 0, exact = 1 };

std::string_view products_name(Products products);
Products active_products();
// Sets the mode for the whole process (tests compare the two this way); returns the previous one.
// Not meant to be called while kernels run on other threads.
Products set_products(Products products);

// Restores the previous allowance when it goes out of scope.
class ExtensionsScope {
 public:
  explicit ExtensionsScope(Extensions allowed) : previous_(set_extensions(allowed)) {}
  ~ExtensionsScope() { set_extensions(previous_); }
  ExtensionsScope(const ExtensionsScope&) = delete;
  ExtensionsScope& operator=(const ExtensionsScope&) = delete;

 private:
  Extensions previous_;
};

// Restores the previous mode when it goes out of scope.
class ProductsScope {
 public:
  explicit ProductsScope(Products products) : previous_(set_products(products)) {}
  ~ProductsScope() { set_products(previous_); }
  ProductsScope(const ProductsScope&) = delete;
  ProductsScope& operator=(const ProductsScope&) = delete;

 private:
  Products previous_;
};

// ---- cores left free by other processes ----

// One look at the machine.
struct CpuReading {
  std::string_view stat;   // the text of /proc/stat; empty when it could not be read
  cpu_set_t allowed{};     // the CPUs this process may run on
  double own_seconds = 0;  // the CPU time this process has used, all its threads
  std::chrono::steady_clock::time_point at;
};

// The cores of this process's CPUs that other processes left idle between two readings: the
// busy time of those CPUs in /proc/stat (user, nice, system, irq, softirq and steal) less this
// process's own CPU time, over the wall time between the readings; between 0 and the number of
// CPUs counted. None for the first reading, for one whose text holds no line of an allowed CPU
// and for one that counts other CPUs than the reading before: each starts the next interval.
class FreeCores {
 public:
  // `tick_seconds`: the unit of the /proc/stat counters.
  explicit FreeCores(double tick_seconds) : tick_(tick_seconds) {}
  std::optional<double> take(const CpuReading& reading);

 private:
  struct Mark {
    cpu_set_t counted;
    double busy_seconds;
    double own_seconds;
    std::chrono::steady_clock::time_point at;
  };
  double tick_;
  std::optional<Mark> last_;
};

// This process's estimate: from a reading of /proc/stat taken by the first call at least 100 ms
// after the last one (any other call costs a clock read). None until two readings were taken.
std::optional<double> free_cores();

}  // namespace qf::tensor
