#include "quillfen/engine/fetch.hpp"

#include <fmt/format.h>

namespace quillfen::fetch {

std::string gigabytes(std::uint64_t bytes) { return fmt::format("{:.2f}", static_cast<double>(bytes) / 1e9); }

void Printer::operator()(std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  const std::uint64_t step = std::max<std::uint64_t>(total / 20, 1);
  if (done != total && done / step == last_ / step) return;
  out_ << "downloaded " << gigabytes(done) << " of " << gigabytes(total) << " GB\n" << std::flush;
  last_ = done;
}

Status run(std::string_view endpoint, std::string_view adapter, const weights::Quant& quant,
           const writer::Builder& builder, std::ostream& out) {
  Printer printer(out);  // the download blocks until done, so it may refer to the printer
  QF_CHECK(weights::fetch(endpoint, adapter, quant, [&printer](std::uint64_t d, std::uint64_t t) { printer(d, t); }));
  const weights::Resolved resolved = QF_TRY(weights::resolve(adapter, quant));
  const std::filesystem::path built = weights::built();
  const bool ready = QF_TRY(writer::is_prepared(built, resolved.writer));
  if (!ready)
    out << "Building the merged, quantized writer in " << built.string() << " (once)\n" << std::flush;
  QF_CHECK(writer::prepared(built, resolved.writer, builder));
  out << "All weights are in the Hugging Face cache; the engine runs offline from here.\n" << std::flush;
  return {};
}

}  // namespace quillfen::fetch
