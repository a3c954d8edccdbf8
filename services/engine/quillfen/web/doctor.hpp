// Readiness checks: whether this machine and this checkout can run the engine. Quick: loads no
// model, downloads nothing, writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/base/error.hpp"
#include "quillfen/engine/weights.hpp"

namespace quillfen::doctor {

namespace fs = std::filesystem;

// Only `fail` counts as something to fix.
enum class Status { ok, fail, warn };

struct Check {
  std::string label;
  Status status = Status::ok;
  std::string hint;  // shown under a fail or a warn only
  bool operator==(const Check&) const = default;
};

// Whether the writer of a plan is already built in the built-writer folder; the writer module
// answers it (`writer::is_prepared`).
using Prepared = std::function<Result<bool>(const fs::path& built, const weights::Writer& plan)>;

// Everything the checks learn from the machine. `system` reads the real one; tests fill their
// own. The hub cache is where `weights` finds it (HF_HUB_CACHE, HF_HOME, HOME).
struct Inputs {
  std::string os;    // "Linux"
  std::string arch;  // "x86_64"
  std::optional<std::string> path;            // PATH; none when it is not set
  std::optional<std::uint64_t> memory;        // bytes of RAM; none when unknown
  std::set<std::string, std::less<>> packages;  // installed Debian packages
  fs::path built;                             // the built-writer folder
  fs::path program;  // the running program, named in hints when `quillfen` is not on PATH
  std::function<bool(std::uint16_t port)> port_free;
  Prepared prepared;  // unset: the writer cannot be confirmed built

  static Inputs system(Prepared prepared);
};

// Binds a TCP listener on 127.0.0.1 at the port and closes it at once; true when it bound.
bool port_free(std::uint16_t port);
// Physical memory in bytes; none when the system does not say.
std::optional<std::uint64_t> memory_bytes();
// The names of the installed packages in a dpkg status file's text.
std::set<std::string, std::less<>> installed_packages(std::string_view dpkg_status);
// The package names of the setup script's `packages=( ... )` list (what the engine needs to
// build and run; the tests' own packages are in another list), in order; none when the script
// has no such list or it never closes.
std::optional<std::vector<std::string>> setup_packages(std::string_view script);

// The ordered list of checks.
std::vector<Check> checks(std::string_view adapter, const weights::Quant& quant, std::uint16_t port,
                          const fs::path& repo, const Inputs& inputs);

// Writes the report to `out` and answers the exit code: 0 when nothing failed, else 1.
int run(std::string_view adapter, const weights::Quant& quant, std::uint16_t port, const fs::path& repo,
        std::ostream& out, const Inputs& inputs);

}  // namespace quillfen::doctor
