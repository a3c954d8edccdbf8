/*
 * Finds which vector instructions the CPU and the OS support, keeps the process-wide settings for
 * level, extensions and products, and estimates the cores other processes leave free. Detection
 * runs once; the settings start from the environment at first use and then live in atomics that
 * the setters change. Levels are capped at the detected one, and the usable extensions are worked
 * out at each query from level, CPU and allowance. The core estimate compares two successive
 * readings of /proc/stat.
 */
#include "tensor/cpu.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cpuid.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <time.h>
#include <unistd.h>

namespace qf::tensor {
namespace {

// Reads XCR0, the register states the OS saves. The instruction faults unless the OS has enabled
// it, so detect() tests the OSXSAVE bit first.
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
  // AVX support in the CPU is not enough: unless the OS saves the YMM registers, a thread switch
  // would lose their contents.
  if ((xcr0 & 0x6) != 0x6) return Isa::scalar;  // XMM and YMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return Isa::scalar;
  const bool avx2 = b & (1u << 5), bmi2 = b & (1u << 8);
  if (!(avx2 && fma && f16c && bmi2)) return Isa::scalar;
  const bool f = b & (1u << 16), dq = b & (1u << 17), bw = b & (1u << 30), vl = b & (1u << 31);
  // 0xe6 is the 0x6 from above plus bits 5, 6 and 7. Without them a CPU with AVX-512 still runs at
  // avx2.
  const bool zmm_state = (xcr0 & 0xe6) == 0xe6;  // opmask, ZMM0-15 upper halves, ZMM16-31
  if (f && dq && bw && vl && zmm_state) return Isa::avx512;
  return Isa::avx2;
}

DetectedExtensions detect_extensions() {
  DetectedExtensions found;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (detected_isa() == Isa::scalar || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return found;
  found.avx512_vnni = detected_isa() == Isa::avx512 && (c & (1u << 11));
  // Leaf 7 returns its highest subleaf in eax, so subleaf 1 is asked for only when it exists.
  if (a >= 1 && __get_cpuid_count(7, 1, &a, &b, &c, &d)) {
    found.avx_vnni = a & (1u << 4);
    found.avx512_bf16 = detected_isa() == Isa::avx512 && (a & (1u << 5));
  }
  return found;
}

// QF_TENSOR_ISA without its "-novnni" and "-nobf16" suffixes, and the allowance they leave.
std::string environment_level(Extensions* allowed) {
  const char* value = std::getenv("QF_TENSOR_ISA");
  std::string v = value ? value : "";
  for (auto [suffix, flag] : {std::pair{std::string_view("-novnni"), &Extensions::vnni},
                              std::pair{std::string_view("-nobf16"), &Extensions::bf16}}) {
    // Each suffix is cut out wherever it stands, so the order is free: "avx512-novnni-nobf16"
    // leaves "avx512" with both flags off.
    if (const size_t at = v.find(suffix); at != std::string::npos) {
      v.erase(at, suffix.size());
      allowed->*flag = false;
    }
  }
  return v;
}

Isa from_environment(Isa detected) {
  Extensions ignored;
  const std::string v = environment_level(&ignored);
  if (v.empty()) return detected;
  Isa wanted = detected;
  if (v == "scalar") wanted = Isa::scalar;
  else if (v == "avx2") wanted = Isa::avx2;
  else if (v == "avx512") wanted = Isa::avx512;
  // Relies on the enum's ascending order: "avx512" on an avx2 machine gives avx2. An unknown word
  // leaves the detected level.
  return wanted < detected ? wanted : detected;
}

// A function static, so the environment is read at the first use; changing the variable later has
// no effect.
std::atomic<int>& level() {
  static std::atomic<int> value{static_cast<int>(from_environment(detected_isa()))};
  return value;
}

std::atomic<int>& allowed_extensions() {
  static std::atomic<int> value{[] {
    Extensions allowed{true, true};
    environment_level(&allowed);
    // Packed as bit 1 for vnni and 2 for bf16, so both change in one atomic step; both allowed is
    // 3.
    return (allowed.vnni ? 1 : 0) | (allowed.bf16 ? 2 : 0);
  }()};
  return value;
}

std::atomic<int>& products_mode() {
  static std::atomic<int> value{[] {
    const char* v = std::getenv("QF_PRODUCTS");
    return static_cast<int>(v && std::string_view(v) == "exact" ? Products::exact : Products::fast);
  }()};
  return value;
}

// The next number of a /proc/stat line after spaces; false when there is none.
bool next_count(std::string_view& line, unsigned long long& value) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // from_chars skips no leading blanks, hence the loop before it.
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (error != std::errc{}) return false;
  line.remove_prefix(static_cast<size_t>(end - line.data()));
  return true;
}

// The busy ticks of one "cpuN ..." line of an allowed CPU, and N; none for any other line.
std::optional<std::pair<int, unsigned long long>> busy_ticks(std::string_view line, const cpu_set_t& allowed) {
  if (!line.starts_with("cpu")) return std::nullopt;
  line.remove_prefix(3);
  unsigned long long cpu = 0;
  // The total line "cpu  ..." has a space where the digit should be and drops out here, so no CPU
  // is counted twice. The range test must come before CPU_ISSET, which indexes the set.
  if (line.empty() || line.front() < '0' || line.front() > '9' || !next_count(line, cpu) || cpu >= CPU_SETSIZE ||
      !CPU_ISSET(cpu, &allowed))
    return std::nullopt;
  // user nice system idle iowait irq softirq steal
  unsigned long long f[8];
  for (auto& v : f)
    if (!next_count(line, v)) return std::nullopt;
  // Leaves out f[3] and f[4], idle and iowait, in which the CPU did no work.
  return std::pair{static_cast<int>(cpu), f[0] + f[1] + f[2] + f[5] + f[6] + f[7]};
}

}  // namespace

std::optional<double> FreeCores::take(const CpuReading& reading) {
  Mark mark{{}, 0, reading.own_seconds, reading.at};
  CPU_ZERO(&mark.counted);
  unsigned long long ticks = 0;
  for (std::string_view text = reading.stat; !text.empty();) {
    const size_t eol = text.find('\n');
    if (auto busy = busy_ticks(text.substr(0, eol), reading.allowed)) {
      CPU_SET(busy->first, &mark.counted);
      ticks += busy->second;
    }
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  }
  const int cpus = CPU_COUNT(&mark.counted);
  mark.busy_seconds = static_cast<double>(ticks) * tick_;
  // An unreadable text counts no CPU, so the reading after it starts again as well.
  const std::optional<Mark> last = std::exchange(last_, mark);
  // Totals over different CPUs cannot be subtracted, and a clock that has not moved on would
  // divide by zero or less.
  if (cpus == 0 || !last || !CPU_EQUAL(&last->counted, &mark.counted) || mark.at <= last->at) return std::nullopt;
  const double wall = std::chrono::duration<double>(mark.at - last->at).count();
  // With 4 CPUs over 1 s, 3 s busy of which 2 s are our own leave 1 core for others, so 3 are
  // free. The clamp absorbs the coarse ticks, which can push the difference slightly out of range.
  const double others = ((mark.busy_seconds - last->busy_seconds) - (mark.own_seconds - last->own_seconds)) / wall;
  return std::clamp(static_cast<double>(cpus) - others, 0.0, static_cast<double>(cpus));
}

std::optional<double> free_cores() {
  using Clock = std::chrono::steady_clock;
  static constexpr auto interval = std::chrono::milliseconds(100);
  static std::mutex mutex;
  static std::atomic<Clock::time_point> at{};
  // NaN stands for no estimate, so value and absence fit in one atomic.
  static std::atomic<double> free{std::numeric_limits<double>::quiet_NaN()};
  static FreeCores estimate(1.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
  const auto now = Clock::now();
  if (now - at.load(std::memory_order_relaxed) >= interval) {
    // A thread that finds the lock taken does not wait but uses the last estimate. The time is
    // tested again under the lock because another thread may have finished a reading in between.
    std::unique_lock lock(mutex, std::try_to_lock);
    if (lock.owns_lock() && now - at.load(std::memory_order_relaxed) >= interval) {
      CpuReading reading;
      std::string text;
      if (std::FILE* f = std::fopen("/proc/stat", "r")) {
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
        std::fclose(f);
      }
      // Without the allowed set the counters mean nothing; an empty text makes take() give none
      // and start afresh.
      if (sched_getaffinity(0, sizeof reading.allowed, &reading.allowed) != 0) text.clear();
      reading.stat = text;
      timespec own{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
      reading.own_seconds = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9;
      reading.at = now;
      free.store(estimate.take(reading).value_or(std::numeric_limits<double>::quiet_NaN()),
                 std::memory_order_relaxed);
      at.store(now, std::memory_order_relaxed);
    }
  }
  const double f = free.load(std::memory_order_relaxed);
  return std::isnan(f) ? std::nullopt : std::optional<double>(f);
}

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

DetectedExtensions detected_extensions() {
  static const DetectedExtensions found = detect_extensions();
  return found;
}

// Follows the active level, not just the CPU: an AVX-512 machine lowered to avx2 keeps vnni only
// if it also has the VEX form, and loses bf16.
Extensions active_extensions() {
  const int allowed = allowed_extensions().load(std::memory_order_relaxed);
  const DetectedExtensions found = detected_extensions();
  const Isa isa = active_isa();
  Extensions usable;
  usable.vnni = (allowed & 1) && ((isa == Isa::avx512 && found.avx512_vnni) ||
                                  (isa == Isa::avx2 && found.avx_vnni));
  usable.bf16 = (allowed & 2) && isa == Isa::avx512 && found.avx512_bf16;
  return usable;
}

// Swaps in one step and returns the old allowance, which ExtensionsScope needs to restore it.
Extensions set_extensions(Extensions allowed) {
  const int previous = allowed_extensions().exchange(
      (allowed.vnni ? 1 : 0) | (allowed.bf16 ? 2 : 0), std::memory_order_relaxed);
  return {(previous & 1) != 0, (previous & 2) != 0};
}

std::string_view products_name(Products products) {
  return products == Products::exact ? "exact" : "fast";
}

Products active_products() {
  return static_cast<Products>(products_mode().load(std::memory_order_relaxed));
}

Products set_products(Products products) {
  return static_cast<Products>(
      products_mode().exchange(static_cast<int>(products), std::memory_order_relaxed));
}

}  // namespace qf::tensor
