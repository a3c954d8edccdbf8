/*
 * Builds and reads the chain of messages inside an error. Links are stored innermost first, so
 * adding context is a plain append, and readers that want the outermost message first walk the
 * vector backwards. The constructor pushes the cause with its kind, while later links may have
 * none.
 */
#include "quillfen/base/error.hpp"

namespace quillfen {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other: return "other";
    case ErrorKind::not_found: return "not found";
    case ErrorKind::bad_wav: return "bad WAV";
    case ErrorKind::stale: return "stale";
    case ErrorKind::argument: return "argument";
    case ErrorKind::native: return "native";
    case ErrorKind::io: return "I/O";
    case ErrorKind::disk_full: return "disk full";
    case ErrorKind::parse: return "parse";
    case ErrorKind::not_fetched: return "not downloaded";
    case ErrorKind::damaged: return "damaged";
    case ErrorKind::not_loaded: return "not loaded";
  }
  return "other";
}

Error::Error(ErrorKind kind, std::string message) { links_.push_back({kind, std::move(message)}); }

Error& Error::context(std::string message) & {
  links_.push_back({std::nullopt, std::move(message)});
  return *this;
}
// Within the body the object is an lvalue, so this runs the & overload and passes the same object
// on as an rvalue.
Error&& Error::context(std::string message) && { return std::move(context(std::move(message))); }

Error& Error::context(ErrorKind kind, std::string message) & {
  links_.push_back({kind, std::move(message)});
  return *this;
}
Error&& Error::context(ErrorKind kind, std::string message) && {
  return std::move(context(kind, std::move(message)));
}

Error& Error::retry_after(std::chrono::seconds wait) & {
  retry_after_ = wait;
  return *this;
}
Error&& Error::retry_after(std::chrono::seconds wait) && { return std::move(retry_after(wait)); }

ErrorKind Error::kind() const {
  // Links without a kind are skipped: an io cause under a plain context still answers io. Under a
  // context of kind damaged it answers damaged, while is() finds both.
  for (auto it = links_.rbegin(); it != links_.rend(); ++it)
    if (it->kind) return *it->kind;
  return ErrorKind::other;
}

bool Error::is(ErrorKind kind) const {
  for (const auto& link : links_)
    if (link.kind == kind) return true;
  return false;
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) out.push_back(it->message);
  return out;
}

std::string Error::message() const {
  std::string out;
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    // A cause "b" under context "a" reads "a: b".
    if (!out.empty()) out += ": ";
    out += it->message;
  }
  return out;
}

}  // namespace quillfen
