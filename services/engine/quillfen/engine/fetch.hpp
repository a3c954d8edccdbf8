// The fetch command: every missing model file into the hub cache, then the writer built once,
// so that the engine runs offline from then on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "quillfen/base/error.hpp"
#include "quillfen/engine/weights.hpp"
#include "quillfen/engine/writer.hpp"

namespace quillfen::fetch {

// A byte count for people: "512 B", "4.6 kB", "11.4 MB", "4.08 GB" (decimal units).
std::string size_text(std::uint64_t bytes);
// A duration for people: "7 s", "3 min 05 s", "1 h 02 min".
std::string time_text(double seconds);

// What a setting still needs before the engine runs offline, as the words after "its first load"
// or "`quillfen fetch`": "downloads the missing model files (about 5.73 GB) and builds the writer
// (about 2.46 GB more): about 8.19 GB of disk", "builds the writer (about 2.46 GB of disk)" or
// "downloads the missing model files (11.4 MB)"; "at least" where a missing file has no known
// size. None when nothing is left, or the setting names no models. `prepared` tells whether the
// writer is built (`writer::is_prepared`); unset, it counts as still to build.
using Prepared = std::function<Result<bool>(const std::filesystem::path& built, const weights::Writer& plan)>;
std::optional<std::string> still_needed(std::string_view adapter, const weights::Quant& quant,
                                        const std::filesystem::path& built, const Prepared& prepared);

// How progress is shown: one line rewritten in place on a terminal, or (a log, a pipe) a line
// every half minute of a file's transfer and one when it is done.
enum class Display { terminal, lines };

// Shows a download's progress: the file, its bytes done of its size, the rate and the time
// left. Takes the download's (done, total) calls and its transfer notices.
class Printer final : public weights::Transfers {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic
  Printer(std::ostream& out, Display display, Clock clock = {});
  ~Printer() override;
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  void operator()(std::uint64_t done, std::uint64_t total);
  void started(std::string_view repo, std::string_view file, std::uint64_t size, std::uint64_t resumed) override;
  void finished() override;
  // Prints the closing line, once, when anything was downloaded; answers whether anything was.
  bool finish();

 private:
  struct File {
    std::string name;  // "<file> (<repo>)"
    std::uint64_t size = 0, resumed = 0;
    std::uint64_t base = 0;  // the download's done bytes when the file started
    double since = 0;
  };
  void show(bool final);

  std::ostream& out_;
  const Display display_;
  const Clock clock_;
  std::mutex mutex_;
  std::uint64_t done_ = 0;
  std::optional<File> file_;
  double last_shown_ = -1;
  double first_start_ = -1;
  std::uint64_t files_ = 0, fetched_ = 0;  // files and bytes transferred by this run
  bool finished_ = false;
  bool open_line_ = false;  // a terminal line not yet ended
};

// Downloads what the setting needs from `endpoint`, then builds the writer with `builder` when
// its file is missing. Progress and notices go to `out`; when everything was there already,
// one line says so.
Status run(std::string_view endpoint, std::string_view adapter, const weights::Quant& quant,
           const writer::Builder& builder, std::ostream& out, Display display = Display::lines);

}  // namespace quillfen::fetch
