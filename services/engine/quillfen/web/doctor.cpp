/*
 * Checks whether this machine can run the engine and prints each finding with a hint on what to
 * do. Inputs gathers what is known of the system, and examine turns it into an ordered list of
 * checks, which run prints and sums up as exit code 0 or 1. The facts and probes come in through
 * Inputs, so a caller can supply its own; the setup script, the model files and the adapter folder
 * are still read from disk. Only a failed check makes the result 1; a warning leaves it at 0.
 */
#include "quillfen/web/doctor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillfen/base/files.hpp"
#include "quillfen/engine/fetch.hpp"
#include "quillfen/engine/writer.hpp"
#include "tensor/safetensors.hpp"

namespace quillfen::doctor {
namespace {

constexpr double memory_threshold_gb = 24;
constexpr std::string_view serve_command = "scripts/serve";
constexpr std::string_view setup_script = "scripts/setup";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A regular file named `tool` (links followed) in a folder of PATH; an empty component is the
// current folder.
bool on_path(const std::optional<std::string>& path, std::string_view tool) {
  // An unset PATH finds nothing, while one set to the empty text has a single empty component and
  // so searches the current folder.
  if (!path) return false;
  std::string_view rest = *path;
  for (;;) {
    size_t colon = rest.find(':');
    // On the last component colon is npos and substr takes all that is left. "/usr/bin::/bin"
    // gives "/usr/bin", "" and "/bin" in turn.
    std::string_view dir = rest.substr(0, colon);
    fs::path candidate = dir.empty() ? fs::path(tool) : fs::path(dir) / tool;
    std::error_code ec;
    // The error_code form makes a folder that is missing or cannot be read count as no match
    // instead of throwing.
    if (fs::is_regular_file(candidate, ec)) return true;
    if (colon == rest.npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

Check tool(const Inputs& in, std::string_view name, std::string_view package) {
  bool found = on_path(in.path, name);
  // The hint is filled in even when the tool is found; run prints it only for a check that is not
  // ok.
  return {fmt::format("{} on PATH", name), found ? Status::ok : Status::fail,
          fmt::format("apt-get install {}", package)};
}

// Rounds to the nearest whole number, a tie going to the even one.
double round_even(double x) {
  // 23.5 has the odd lower neighbour 23 and becomes 24; 24.5 has the even 24 and stays there.
  double lower = std::floor(x);
  double diff = x - lower;
  if (diff > 0.5) return lower + 1;
  if (diff < 0.5) return lower;
  return std::fmod(lower, 2) == 0 ? lower : lower + 1;
}

std::optional<Check> memory(const Inputs& in) {
  // When the amount is unknown the check is left out altogether rather than failed.
  if (!in.memory) return std::nullopt;
  // Judged by the figure shown, so that "memory 24 GB" is never "under 24 GB".
  const double gb = round_even(static_cast<double>(*in.memory) / static_cast<double>(1ull << 30));
  // A machine with 23.6 GiB shows as 24 and passes; one with 23.4 shows as 23 and gets the
  // warning.
  return Check{fmt::format("memory {:.0f} GB", gb), gb < memory_threshold_gb ? Status::warn : Status::ok,
               fmt::format("the engine uses about 5 GB; under {:.0f} GB it will be slow", memory_threshold_gb)};
}

Check packages(const Inputs& in, const fs::path& repo) {
  const std::string label = "Debian packages";
  // Normalised as text so that the hints show a short path: "a/b/../../scripts/setup" becomes
  // "scripts/setup".
  fs::path script = (repo / setup_script).lexically_normal();
  auto text = files::read(script);
  if (!text) return {label, Status::fail, text.error().message()};
  auto wanted = setup_packages(*text);
  // A script without a readable list fails the check, since an empty list of wanted packages would
  // otherwise pass as nothing missing.
  if (!wanted) return {label, Status::fail, fmt::format("no packages=( ... ) list in {}", script.string())};
  std::vector<std::string> missing;
  for (const auto& p : *wanted)
    if (!in.packages.contains(p)) missing.push_back(p);
  if (missing.empty()) return {label, Status::ok, ""};
  return {label, Status::fail, fmt::format("missing {}; run {}", fmt::join(missing, ", "), script.string())};
}

std::string outermost(const Error& e) { return e.chain().front(); }

// The program as a user can start it from here: by name when it is on PATH, else by its path.
std::string program(const Inputs& in) {
  if (on_path(in.path, "quillfen") || in.program.empty()) return "quillfen";
  return in.program.string();
}

// The first safetensors file of the model whose header does not parse (a file of the right
// size can still hold nothing but zeros), as a hint; none when every one reads.
std::optional<std::string> damaged(const weights::Model& m, const fs::path& snapshot, const Inputs& in) {
  for (const auto& f : m.files) {
    if (!f.ends_with(".safetensors")) continue;
    const fs::path file = snapshot / f;
    auto read = qf::tensor::load_safetensors(file.string());
    if (read) continue;
    std::error_code ec;
    // The snapshot's entry may be a link, so the hint names the file it leads to; removing just
    // the link would leave the damaged data in place. If the path cannot be resolved, the entry
    // itself is named.
    const fs::path blob = fs::canonical(file, ec);
    return fmt::format("{} is damaged ({}); remove {} and run `{} fetch`", f, read.error().cause(),
                       (ec ? file : blob).string(), program(in));
  }
  return std::nullopt;
}

void models(std::vector<Check>& out, std::string_view adapter, const weights::Quant& quant, const Inputs& in) {
  auto list = weights::models(adapter, quant);
  if (!list) {
    // Without a model list there is nothing further to look at, so this one failure stands in for
    // all the model checks.
    out.push_back({fmt::format("adapter {}", adapter), Status::fail, outermost(list.error())});
    return;
  }
  for (const auto& m : *list) {
    std::string label = "model " + m.repo;
    if (!m.folder.empty()) label += " " + m.folder;
    // Must come before the damage check, which dereferences the snapshot path and opens the files
    // in it.
    if (!weights::local(m)) {
      out.push_back({std::move(label), Status::fail,
                     fmt::format("{}@{} is not downloaded (run `{} fetch`)", m.repo, m.revision, program(in))});
      continue;
    }
    if (auto hint = damaged(m, *weights::snapshot(m), in)) out.push_back({std::move(label), Status::fail, std::move(*hint)});
    else out.push_back({std::move(label), Status::ok, ""});
  }
}

// Adds the adapter's and the writer's checks; answers whether the writer is built.
bool writer(std::vector<Check>& out, std::string_view adapter, const weights::Quant& quant, const Inputs& in) {
  // A folder adapter; hf:// references are covered by the model files, and "base" has none.
  if (auto parsed = weights::parse(adapter); parsed && !*parsed && adapter != "base") {
    // The same home shorthand as the engine's own reading of the setting.
    fs::path config = fs::path(weights::shellexpand(adapter)) / "adapter_config.json";
    // An error while looking, such as a folder that may not be entered, leaves `there` false and
    // so fails the check.
    std::error_code ec;
    bool there = fs::exists(config, ec);
    out.push_back({fmt::format("adapter {}", adapter), there ? Status::ok : Status::fail,
                   "no adapter in that folder; see services/engine/config.toml"});
  }
  // Stays false when there is no probe, when the adapter does not resolve, or when the probe fails
  // or says no. Each of these gives only a warning, because the first start builds the writer
  // anyway.
  bool prepared = false;
  if (in.prepared) {
    if (auto resolved = weights::resolve(adapter, quant)) {
      auto answer = in.prepared(in.built, resolved->writer);
      prepared = answer && *answer;
    }
  }
  out.push_back({"writer built", prepared ? Status::ok : Status::warn,
                 fmt::format("built at the first start (about {}); `{} fetch` builds it ahead (in {})",
                             fetch::size_text(writer::built_size(quant)), program(in), in.built.string())});
  return prepared;
}

// The checks, and whether the writer was found built.
struct Findings {
  std::vector<Check> checks;
  bool writer_built = false;
};
// The order of the calls is the order of the printed lines. The writer's answer is also kept apart
// from its check, so run can use it without probing again.
Findings examine(std::string_view adapter, const weights::Quant& quant, std::uint16_t port, const fs::path& repo,
                 const Inputs& in) {
  Findings f;
  std::vector<Check>& out = f.checks;
  out.push_back({fmt::format("{} on {}", in.os, in.arch), Status::ok, ""});
  if (auto m = memory(in)) out.push_back(std::move(*m));
  out.push_back(tool(in, "cmake", "cmake"));
  out.push_back(tool(in, "ninja", "ninja-build"));
  out.push_back(packages(in, repo));
  models(out, adapter, quant, in);
  f.writer_built = writer(out, adapter, quant, in);
  // A probe given in the inputs takes the place of really binding the port.
  bool free = in.port_free ? in.port_free(port) : port_free(port);
  out.push_back({fmt::format("port {} free", port), free ? Status::ok : Status::fail,
                 fmt::format("something listens on {} (an engine already running? `lsof -i :{}`); stop it or pass --port",
                             port, port)});
  return f;
}

// Every word is four characters wide, so the labels after it line up.
std::string_view word(Status s) {
  switch (s) {
    case Status::ok: return "ok  ";
    case Status::fail: return "FAIL";
    case Status::warn: return "warn";
  }
  return "?   ";
}

}  // namespace

bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With no socket to try, the port is reported as not free.
  if (fd < 0) return false;
  // As the server's own listener does: a port left in TIME_WAIT still counts as free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Binds on IPv4 loopback; a listener on all IPv4 addresses clashes with that too.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Address and port are in network byte order by now. Port 0 lets the kernel pick a port, so it
  // does not test any particular one.
  bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

std::optional<std::uint64_t> memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 when it cannot tell, which must not reach the unsigned multiplication
  // below. Both factors are widened first, because 1048576 pages of 4096 bytes already overflow a
  // 32-bit long.
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// Reads dpkg's status text, where blank lines part the packages' stanzas. Name and state are
// collected line by line and judged at the stanza's end, so their order does not matter.
// Continuation lines begin with a blank, so a description cannot pass for a field.
std::set<std::string, std::less<>> installed_packages(std::string_view status) {
  std::set<std::string, std::less<>> out;
  std::string_view name;
  bool installed = false;
  // Resets both values, so nothing carries over into the next stanza and repeated blank lines add
  // nothing. The name is a view into the input and is copied only here.
  auto stanza_end = [&] {
    if (!name.empty() && installed) out.emplace(name);
    name = {};
    installed = false;
  };
  while (!status.empty()) {
    size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    // A last line without a newline consumes all that remains, which ends the loop.
    status.remove_prefix(end == status.npos ? status.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      stanza_end();
    } else if (line.starts_with("Package:")) {
      name = line.substr(8);
      while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
      while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    } else if (line.starts_with("Status:")) {
      // "want flag state": only the state tells whether the files are there.
      std::string_view value = line.substr(7);
      while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
      // "install ok installed" yields "installed" and counts; "deinstall ok config-files" yields
      // "config-files" and does not.
      size_t blank = value.find_last_of(" \t");
      installed = (blank == value.npos ? value : value.substr(blank + 1)) == "installed";
    }
  }
  // The text may end without a blank line, and the last package would be lost without this call.
  stanza_end();
  return out;
}

// Finds the first line that opens the array and splits what follows into words up to the closing
// parenthesis. The script is only read as text, never run. None means no such list or one that
// does not close; an empty list gives an empty vector.
std::optional<std::vector<std::string>> setup_packages(std::string_view script) {
  constexpr std::string_view opening = "packages=(";
  size_t start = script.npos;
  for (size_t line = 0; line < script.size();) {
    size_t first = line;
    while (first < script.size() && (script[first] == ' ' || script[first] == '\t')) ++first;
    // Only blanks may come before the opening, so a mention later in a line or behind a comment
    // sign is passed over.
    if (script.substr(first).starts_with(opening)) {
      start = first + opening.size();
      break;
    }
    size_t end = script.find('\n', line);
    if (end == script.npos) break;
    line = end + 1;
  }
  if (start == script.npos) return std::nullopt;

  std::vector<std::string> out;
  std::string word;
  bool comment = false;
  for (size_t i = start; i < script.size(); ++i) {
    char c = script[i];
    if (comment) {
      // The newline ends the comment. A closing parenthesis inside a comment does not end the
      // list.
      comment = c != '\n';
      continue;
    }
    // As in the shell, # starts a comment only at the start of a word; "a#b" stays one word.
    if (c == '#' && word.empty()) {
      comment = true;
    } else if (c == ')' || is_blank(c)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
      if (c == ')') return out;
    } else {
      word += c;
    }
  }
  return std::nullopt;  // the list never closes
}

Inputs Inputs::system(Prepared prepared) {
  Inputs in;
  utsname u{};
  if (::uname(&u) == 0) {
    in.os = u.sysname;
    in.arch = u.machine;
  } else {
    in.os = "unknown system";
    in.arch = "unknown machine";
  }
  if (const char* p = std::getenv("PATH")) in.path = p;
  in.memory = memory_bytes();
  // If the file cannot be read the set stays empty, and every package the setup script wants is
  // then reported missing.
  if (auto status = files::read("/var/lib/dpkg/status")) in.packages = installed_packages(*status);
  in.built = weights::built();
  std::error_code ec;
  // On failure the path is empty, and the hints then fall back to the plain name "quillfen".
  in.program = fs::canonical("/proc/self/exe", ec);
  in.port_free = doctor::port_free;
  in.prepared = std::move(prepared);
  return in;
}

std::vector<Check> checks(std::string_view adapter, const weights::Quant& quant, std::uint16_t port,
                          const fs::path& repo, const Inputs& in) {
  return examine(adapter, quant, port, repo, in).checks;
}

int run(std::string_view adapter, const weights::Quant& quant, std::uint16_t port, const fs::path& repo,
        std::ostream& out, const Inputs& inputs) {
  const Findings found = examine(adapter, quant, port, repo, inputs);
  // Counts failures only, so a run with nothing worse than warnings still ends in "Ready".
  size_t failed = 0;
  for (const auto& c : found.checks) {
    out << word(c.status) << "  " << c.label;
    if (c.status != Status::ok) out << "\n      -> " << c.hint;
    out << '\n';
    if (c.status == Status::fail) ++failed;
  }
  out << '\n';
  if (failed > 0) {
    out << failed << " to fix before `" << serve_command << "`.\n";
    // Whether the writer is built, as its check found.
    const fetch::Prepared as_checked = [built = found.writer_built](const fs::path&, const weights::Writer&)
        -> Result<bool> { return built; };
    // Handing over the answer already found keeps this line in agreement with the writer check
    // printed above it. When nothing is needed, no fetch line is printed.
    if (auto needed = fetch::still_needed(adapter, quant, inputs.built, as_checked))
      out << "`" << program(inputs) << " fetch` " << *needed << ".\n";
    out.flush();
    return 1;
  }
  out << "Ready: `" << serve_command << "`.\n";
  out.flush();
  return 0;
}

}  // namespace quillfen::doctor
