/*
 * Brings a setting's model files onto the disk and builds the writer from them, telling a stream
 * how far it has got. The run function sets the order: the download reports to a Printer, then the
 * plan is resolved, and the writer is built when its file is not there yet. The Printer gets byte
 * counts and transfer notices, which share its state under one mutex; a count leads to a line only
 * between a file's start and its finish. The still_needed function puts the remaining work into
 * words from the same plan and sizes.
 */
#include "quillfen/engine/fetch.hpp"

#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace quillfen::fetch {

namespace {

// How often the line on a terminal is rewritten, at most; how often a line is added elsewhere.
constexpr double refresh_s = 0.25;
constexpr double lines_every_s = 30;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1000) return fmt::format("{} B", bytes);
  // The limit is 999.95 of a unit, not 1000, because one decimal is kept: 999,960 bytes would read
  // "1000.0 kB" here, so they fall through and read "1.0 MB".
  if (b < 999.95e3) return fmt::format("{:.1f} kB", b / 1e3);
  if (b < 999.95e6) return fmt::format("{:.1f} MB", b / 1e6);
  return fmt::format("{:.2f} GB", b / 1e9);
}

std::string time_text(double seconds) {
  // Rounding comes before the unit is chosen, so 59.6 becomes 60 and reads "1 min 00 s" rather
  // than "60 s". A negative duration counts as 0.
  const auto s = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {:02} s", s / 60, s % 60);
  // For 3725 s this gives 3725 / 3600 = 1 and 3725 % 3600 / 60 = 2, so "1 h 02 min"; the 5 seconds
  // left are dropped.
  return fmt::format("{} h {:02} min", s / 3600, s % 3600 / 60);
}

std::optional<std::string> still_needed(std::string_view adapter, const weights::Quant& quant,
                                        const std::filesystem::path& built, const Prepared& prepared) {
  auto models = weights::models(adapter, quant);
  if (!models) return std::nullopt;
  const weights::Lacking left = weights::lacking(*models);
  // The writer counts as still to build unless the check clearly says otherwise: a plan that does
  // not resolve, an unset `prepared` and a failed check all leave this true.
  bool build = true;
  if (auto plan = weights::resolve(adapter, quant); plan && prepared) {
    auto there = prepared(built, plan->writer);
    build = !there || !*there;
  }
  if (left.files == 0 && !build) return std::nullopt;
  const std::uint64_t writer_bytes = writer::built_size(quant);
  if (left.files == 0) return fmt::format("builds the writer (about {} of disk)", size_text(writer_bytes));
  std::string download = "downloads the missing model files";
  if (left.bytes > 0)
    download += fmt::format(" ({}{})", left.unsized ? "at least " : left.approximate ? "about " : "",
                            size_text(left.bytes));
  if (!build) return download;
  return fmt::format("{} and builds the writer (about {} more): {} {} of disk", download, size_text(writer_bytes),
                     left.unsized ? "at least" : "about", size_text(left.bytes + writer_bytes));
}

// An empty clock is replaced by the steady one, which does not jump when the system time is set,
// so rates and waits stay sensible.
Printer::Printer(std::ostream& out, Display display, Clock clock)
    : out_(out), display_(display), clock_(clock ? std::move(clock) : Clock(steady_seconds)) {}

Printer::~Printer() {
  // A transfer cut short leaves its line open; whatever follows starts on a line of its own.
  if (open_line_) out_ << '\n' << std::flush;
}

void Printer::operator()(std::uint64_t done, std::uint64_t) {
  std::lock_guard lock(mutex_);
  // The count runs over the whole download, not one file, and is kept even between files because
  // the next start takes it as that file's base.
  done_ = done;
  if (!file_) return;
  const double now = clock_();
  if (now - last_shown_ < (display_ == Display::terminal ? refresh_s : lines_every_s)) return;
  last_shown_ = now;
  show(false);
}

void Printer::started(std::string_view repo, std::string_view file, std::uint64_t size, std::uint64_t resumed) {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  if (first_start_ < 0) first_start_ = now;
  file_ = File{fmt::format("{} ({})", file, repo), size, resumed, done_, now};
  // A terminal shows the start at once; a log waits for the first half minute.
  last_shown_ = display_ == Display::terminal ? -1 : now;
}

void Printer::finished() {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  ++files_;
  // Bytes left by an earlier run are not counted as fetched. The inner minimum keeps the unsigned
  // subtraction from wrapping should `resumed` exceed the size.
  fetched_ += file_->size - std::min(file_->resumed, file_->size);
  show(true);
  file_.reset();
}

// The caller must hold the mutex and have a file set, since the file is dereferenced unchecked.
void Printer::show(bool final) {
  const File& f = *file_;
  const double elapsed = clock_() - f.since;
  // The rate covers only bytes moved now: with base 5000, done 5700 and 400 resumed, the file has
  // 700 bytes, of which 300 moved. The minimums keep each unsigned difference at 0 or above.
  const std::uint64_t got = final ? f.size : std::min(done_ - std::min(done_, f.base), f.size);
  const std::uint64_t moved = got - std::min(got, f.resumed);
  const double rate = elapsed > 0 ? static_cast<double>(moved) / elapsed : 0;
  std::string line;
  if (final) {
    line = fmt::format("{}: {} in {}", f.name, size_text(f.size), time_text(elapsed));
    if (rate > 0) line += fmt::format(", {}/s", size_text(static_cast<std::uint64_t>(rate)));
  } else {
    line = fmt::format("{}: {} of {}", f.name, size_text(got), size_text(f.size));
    // A rate of 0 gives neither speed nor time left, which also avoids dividing by zero.
    if (rate > 0)
      line += fmt::format(", {}/s, {} left", size_text(static_cast<std::uint64_t>(rate)),
                          time_text(static_cast<double>(f.size - got) / rate));
  }
  if (display_ == Display::terminal) {
    // Back to the line's start and clear it, so a shorter line leaves nothing behind.
    out_ << "\r\x1b[K" << line;
    open_line_ = !final;
    if (final) out_ << '\n';
  } else {
    out_ << line << '\n';
  }
  out_ << std::flush;
}

bool Printer::finish() {
  std::lock_guard lock(mutex_);
  // A repeated call prints nothing but still gives the same answer.
  if (finished_ || files_ == 0) return files_ > 0;
  finished_ = true;
  out_ << fmt::format("Downloaded {} {}, {}, in {}.\n", files_, files_ == 1 ? "file" : "files", size_text(fetched_),
                      time_text(clock_() - first_start_))
       << std::flush;
  return true;
}

Status run(std::string_view endpoint, std::string_view adapter, const weights::Quant& quant,
           const writer::Builder& builder, std::ostream& out, Display display) {
  // The printer lives only in the inner block, so its destructor has ended any open terminal line
  // before the later notices are written.
  bool downloaded = false;
  {
    Printer printer(out, display);  // the download blocks until done, so it may refer to the printer
    QF_CHECK(weights::fetch(
        endpoint, adapter, quant, [&printer](std::uint64_t d, std::uint64_t t) { printer(d, t); }, &printer));
    downloaded = printer.finish();
  }
  const weights::Resolved resolved = QF_TRY(weights::resolve(adapter, quant));
  const std::filesystem::path built = weights::built();
  const bool ready = QF_TRY(writer::is_prepared(built, resolved.writer));
  if (!downloaded && ready) {
    out << "Everything is already downloaded and the writer is built; the engine runs offline from here.\n"
        << std::flush;
    return {};
  }
  if (!downloaded) out << "Everything is already downloaded.\n";
  if (!ready) {
    out << fmt::format("Building the writer at {} in {} (once; this takes a few minutes)\n", quant.fmt(),
                       built.string())
        << std::flush;
    const double t0 = steady_seconds();
    const std::filesystem::path file = QF_TRY(writer::prepared(built, resolved.writer, builder));
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(file, ec);
    // When the size cannot be read, file_size returns its largest value, so the error is tested
    // and 0 shown; the finished build does not fail over it.
    out << fmt::format("Built the writer in {}: {} ({})\n", time_text(steady_seconds() - t0), file.string(),
                       size_text(ec ? 0 : bytes));
  }
  out << "All model files are in the Hugging Face cache and the writer is built; the engine runs offline from "
         "here.\n"
      << std::flush;
  return {};
}

}  // namespace quillfen::fetch
