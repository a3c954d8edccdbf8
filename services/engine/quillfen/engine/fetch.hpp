// The fetch command: every missing model file into the hub cache, then the writer built once,
// so that the engine runs offline from then on.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "quillfen/base/error.hpp"
#include "quillfen/engine/weights.hpp"
#include "quillfen/engine/writer.hpp"

namespace quillfen::fetch {

// Bytes as decimal gigabytes with two decimals: "1.25".
std::string gigabytes(std::uint64_t bytes);

// Prints "downloaded <done> of <total> GB" about once per twentieth of the total and when done
// reaches total. Safe to call from any thread.
class Printer {
 public:
  explicit Printer(std::ostream& out) : out_(out) {}
  void operator()(std::uint64_t done, std::uint64_t total);

 private:
  std::ostream& out_;
  std::mutex mutex_;
  std::uint64_t last_ = 0;
};

// Downloads what the setting needs from `endpoint`, then builds the writer with `builder` when
// its file is missing. Progress and notices go to `out`.
Status run(std::string_view endpoint, std::string_view adapter, const weights::Quant& quant,
           const writer::Builder& builder, std::ostream& out);

}  // namespace quillfen::fetch
