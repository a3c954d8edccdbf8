#include "quillfen/store/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "quillfen/base/files.hpp"
#include "quillfen/base/json.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/base/unicode.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/store/letters.hpp"

namespace quillfen::store {
namespace {

constexpr std::string_view entry_file = "entry.json";
constexpr std::string_view page_file = "page.json";
constexpr std::string_view passages_file = "passages.jsonl";
constexpr std::string_view audio_file = "audio.wav";

std::shared_ptr<spdlog::logger> logger() { return log::get("quillfen::store"); }

Error list_error(const fs::path& folder, const std::error_code& ec) {
  return files::os_error("listing " + folder.string(), ec.value());
}

// Whether a directory entry exists at the path (any kind; a dangling link does not count).
bool present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}


// Deleted folders are first moved aside under this prefix, which no id has.
constexpr std::string_view set_aside_prefix = ".deleted-";
// A new entry's folder is made under this prefix and its id, and moved in place once written.
constexpr std::string_view creating_prefix = ".creating-";

bool set_aside_name(const fs::path& item) { return item.filename().string().starts_with(set_aside_prefix); }

// Moves a folder aside in one step (to ".deleted-<name>-<random>" beside it) and syncs the
// parent: from then on the item is gone, whatever becomes of the removal that follows.
Result<fs::path> set_aside(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  const fs::path gone = parent / fmt::format("{}{}-{}", set_aside_prefix, dir.filename().string(), new_id());
  std::error_code ec;
  fs::rename(dir, gone, ec);
  if (ec) return fail(files::os_error("removing " + dir.string(), ec.value()));
  QF_CHECK(files::sync_dir(parent));
  return gone;
}

// Removes a folder set aside; what will not go is logged and left for the next open.
void remove_aside(const fs::path& gone) {
  std::error_code ec;
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::remove_all(gone, ec);
    if (!ec) return;
  }
  logger()->warn("a deleted folder was not all removed path={} error={}", gone.string(), strings::quote(ec.message()));
}

// Finishes the deletions that a crash interrupted: every folder set aside in `folder` goes.
void finish_deletions(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (set_aside_name(it->path())) remove_aside(it->path());
}

bool plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Removes one thing the store itself left unfinished, and says so.
void sweep(const fs::path& path, std::string_view what) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec)
    logger()->warn("{} was not removed path={} error={}", what, path.string(), strings::quote(ec.message()));
  else
    logger()->info("removed {} path={}", what, path.string());
}

// Folders that a crash during a create left: a folder (not a link) named as an id, without its
// record file, holding nothing but the store's temporary files (or nothing). Nothing else is
// touched.
void sweep_unfinished(const fs::path& folder, const std::function<bool(std::string_view)>& temporary,
                      std::string_view what) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    std::error_code kind;
    if (!valid_id(dir.filename().string()) || fs::symlink_status(dir, kind).type() != fs::file_type::directory) continue;
    std::vector<fs::path> inside;
    bool only_temporary = true;
    std::error_code list;
    for (fs::directory_iterator f(dir, list), none; !list && f != none; f.increment(list)) {
      inside.push_back(f->path());
      only_temporary = only_temporary && temporary(f->path().filename().string()) && plain_file(f->path());
    }
    if (list || !only_temporary) continue;
    for (const fs::path& file : inside) sweep(file, fmt::format("the temporary file of {} never created", what));
    sweep(dir, fmt::format("the folder of {} never created", what));
  }
}

// A temporary file that a whole-file write cut short left in its place: only a regular file goes.
void sweep_temporary(const fs::path& tmp) {
  if (plain_file(tmp)) sweep(tmp, "a temporary file that a write left");
}

// The folders of entries that a crash kept from being moved in place, with what they hold.
void sweep_creations(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (!name.starts_with(creating_prefix) || !valid_id(std::string_view(name).substr(creating_prefix.size())) ||
        fs::symlink_status(it->path(), kind).type() != fs::file_type::directory)
      continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    if (gone)
      logger()->warn("the folder of an entry never created was not removed path={} error={}", it->path().string(),
                     strings::quote(gone.message()));
    else
      logger()->info("removed the folder of an entry never created path={}", it->path().string());
  }
}

// The number n of a sample's temporary file "<n>.wav.tmp".
std::optional<std::uint32_t> temporary_sample(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  return sample_number(name);
}

// In a loaded entry's folder: the temporaries of entry.json and of samples, and the sample files
// that no sample of the entry names (left by a crash between writing a sample's file and its
// record, or between dropping the record and the file).
void sweep_entry(const fs::path& dir, const models::Entry& entry) {
  const std::string record_tmp = std::string(entry_file) + ".tmp";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == record_tmp || temporary_sample(name)) {
      sweep_temporary(it->path());
      continue;
    }
    const auto n = sample_number(name);
    if (!n || !plain_file(it->path())) continue;
    if (std::none_of(entry.samples.begin(), entry.samples.end(), [&](const models::Sample& s) { return s.n == *n; }))
      sweep(it->path(), "a sample file that no record names");
  }
}

// In each page folder: the temporaries of page.json and passages.jsonl beside the page's file.
void sweep_page_temporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    std::error_code kind;
    if (!valid_id(dir.filename().string()) || fs::symlink_status(dir, kind).type() != fs::file_type::directory ||
        !plain_file(dir / page_file))
      continue;
    for (std::string_view file : {page_file, passages_file}) sweep_temporary(dir / (std::string(file) + ".tmp"));
  }
}

// The passage number of a line that does not read as a record but is JSON with one
// ({"passage": {"seq": n}}), as a line written by a build that knows more is.
std::optional<std::uint32_t> seq_of(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc || !doc->is(json::Value::Type::object)) return std::nullopt;
  const json::Value* passage = doc->find("passage");
  if (!passage || !passage->is(json::Value::Type::object)) return std::nullopt;
  const json::Value* seq = passage->find("seq");
  if (!seq || !seq->is(json::Value::Type::number) || !seq->number.integer || seq->number.negative ||
      !seq->number.magnitude || *seq->number.magnitude > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(*seq->number.magnitude);
}

}  // namespace

// A page's passages file as read: its records, and the lines that do not read as records (a
// torn or damaged line, or one that a build knowing more wrote), each with the number of the
// record it followed, so that a rewrite puts it back where it was.
struct PassageFile {
  struct Unread {
    std::optional<std::uint32_t> after;  // none: before every record
    std::optional<std::uint32_t> seq;    // its own passage number, when it names one
    std::string line;
  };
  std::vector<models::Record> records;
  std::vector<Unread> unread;
};

namespace {

// Decodes each line on its own, so that a damaged line costs only itself.
PassageFile parse_passages(std::string_view text) {
  PassageFile out;
  for (std::string_view line : files::lines(text)) {
    if (files::blank(line)) continue;  // neither a record nor a line to keep
    if (auto record = models::read<models::Record>(line)) {
      out.records.push_back(std::move(*record));
      continue;
    }
    std::optional<std::uint32_t> after;
    if (!out.records.empty()) after = out.records.back().passage.seq;
    out.unread.push_back({after, seq_of(line), std::string(line)});
  }
  return out;
}

bool counts_as_mention(const models::NameWrite& name) { return name.verdict != models::Verdict::wrong; }

bool has_mention(const models::Passage& passage) {
  return std::any_of(passage.names.begin(), passage.names.end(), counts_as_mention);
}

// old + change in signed 64-bit arithmetic; a result outside the 32-bit counter range becomes 0.
std::uint32_t bumped(std::uint32_t old, std::int64_t change) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(old), change, &sum)) return 0;
  if (sum < 0 || sum > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(sum);
}

}  // namespace

// ---- basics ----

Error missing(std::string_view message) { return Error(ErrorKind::not_found, std::string(message)); }

std::string new_id() {
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(12);
  for (unsigned char b : bytes) {
    id.push_back(digits[b >> 4]);
    id.push_back(digits[b & 0x0f]);
  }
  return id;
}

bool valid_id(std::string_view id) {
  return id.size() == 12 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::uint32_t> sample_number(std::string_view file_name) {
  if (!file_name.ends_with(".wav")) return std::nullopt;
  file_name.remove_suffix(4);
  if (file_name.empty() || (file_name.size() > 1 && file_name.front() == '0') ||
      !std::all_of(file_name.begin(), file_name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t n = 0;
  auto [end, result] = std::from_chars(file_name.data(), file_name.data() + file_name.size(), n);
  if (result != std::errc() || end != file_name.data() + file_name.size()) return std::nullopt;
  return n;
}

std::string now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long long milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

Status write_text(const fs::path& path, std::string_view bytes) {
  return files::write_atomic(path, bytes, files::Sync::yes);
}

Result<std::string> pretty(const models::Entry& entry) { return models::pretty(entry); }
Result<std::string> pretty(const models::PageMeta& meta) { return models::pretty(meta); }
Result<std::string> pretty(const models::ColourMap& colours) { return models::pretty(colours); }

bool unclear(std::string_view written, std::string_view heard_as) {
  return spotter::similarity(spotter::letters(written), spotter::letters(heard_as)) < 0.4;
}

void recheck_unclear(models::Entry& entry) {
  for (models::Sample& s : entry.samples)
    s.unclear = s.source == models::Source::correction ? false : unclear(entry.written, s.heard_as);
}

// ---- the folder lock ----

Result<FolderLock> FolderLock::take(const fs::path& data) {
  QF_CHECK(files::create_dirs(data));
  int fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(files::os_error("locking " + data.string(), errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return fail(ErrorKind::other, "the data folder {} is in use by another quillfen process", data.string());
    return fail(files::os_error("locking " + data.string(), err));
  }
  return FolderLock(data, fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

// ---- entries ----

const models::Entry* Entries::find(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &*it->second;
}

models::Entry* Entries::find(std::string_view id) {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &*it->second;
}

void Entries::put(models::Entry entry) {
  if (auto it = index_.find(entry.id); it != index_.end()) {
    *it->second = std::move(entry);
    return;
  }
  std::string key = entry.id;
  list_.push_back(std::move(entry));
  index_.emplace(std::move(key), std::prev(list_.end()));
}

bool Entries::erase(std::string_view id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  list_.erase(it->second);
  index_.erase(it);
  return true;
}

// ---- the lexicon ----

Result<Lexicon> Lexicon::open(const fs::path& folder) {
  QF_CHECK(files::create_dirs(folder));
  finish_deletions(folder);
  sweep_creations(folder);
  const std::string record_tmp = std::string(entry_file) + ".tmp";
  sweep_unfinished(
      folder, [&](std::string_view name) { return name == record_tmp || temporary_sample(name).has_value(); },
      "an entry");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(list_error(folder, ec));
  std::vector<models::Entry> loaded;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(list_error(folder, ec));
    // A deletion that will not finish, or a creation that will not go, logged above.
    if (set_aside_name(it->path()) || it->path().filename().string().starts_with(creating_prefix)) continue;
    const fs::path file = it->path() / entry_file;
    auto text = files::read_if_exists(file, files::Accept::regular);
    if (!text) {
      // Anything but a regular file is refused unopened: a FIFO would hold up the start.
      std::error_code kind;
      if (it->is_directory(kind))
        logger()->warn("skipping entry path={} reason={}", file.string(), strings::quote(text.error().message()));
      continue;
    }
    if (!*text) continue;  // no entry.json
    if (!unicode::valid_utf8(**text)) {
      logger()->warn("skipping entry path={} reason=\"not valid UTF-8\"", file.string());
      continue;
    }
    auto entry = models::read<models::Entry>(**text);
    if (!entry) return fail(std::move(entry).error().context("reading " + file.string()));
    // The id becomes a path component at the next save: only a well-formed id that names the
    // folder it came from is taken.
    const std::string name = it->path().filename().string();
    if (!valid_id(entry->id) || entry->id != name) {
      logger()->warn("skipping entry path={} reason=\"{}\" id={}", file.string(),
                     valid_id(entry->id) ? "the id differs from its folder's name" : "not a well-formed id",
                     strings::quote(entry->id));
      continue;
    }
    loaded.push_back(std::move(*entry));
  }
  if (ec) return fail(list_error(folder, ec));
  for (const models::Entry& entry : loaded) {
    const fs::path dir = folder / entry.id;
    std::error_code kind;
    if (fs::symlink_status(dir, kind).type() == fs::file_type::directory) sweep_entry(dir, entry);
  }
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const models::Entry& a, const models::Entry& b) { return a.created_at < b.created_at; });
  Lexicon lexicon(folder);
  for (models::Entry& entry : loaded) lexicon.entries_.put(std::move(entry));
  return lexicon;
}

fs::path Lexicon::wav_path(std::string_view id, std::uint32_t n) const {
  return entry_dir(id) / fmt::format("{}.wav", n);
}

Status Lexicon::save(const models::Entry& entry) const {
  if (!valid_id(entry.id)) return fail(ErrorKind::argument, "not an entry id: {}", strings::quote(entry.id));
  std::string text = QF_TRY(store::pretty(entry));
  return write_text(entry_dir(entry.id) / entry_file, text);
}

Result<models::Entry> Lexicon::update_with(std::string_view id,
                                           const std::function<Status(models::Entry&)>& change) {
  models::Entry* entry = entries_.find(id);
  if (!entry) return fail(missing(Missing::entry));
  models::Entry copy = *entry;
  QF_CHECK(change(copy));
  if (copy.id != id) return fail(ErrorKind::argument, "the id of entry {} cannot change", id);
  QF_CHECK(save(copy));
  *entry = copy;
  return copy;
}

NewEntry::NewEntry(std::string id, fs::path dir) : id_(std::move(id)), dir_(std::move(dir)) {}

NewEntry::NewEntry(NewEntry&& other) noexcept : id_(std::move(other.id_)), dir_(std::exchange(other.dir_, {})) {}

NewEntry& NewEntry::operator=(NewEntry&& other) noexcept {
  if (this != &other) {
    discard();
    id_ = std::move(other.id_);
    dir_ = std::exchange(other.dir_, {});
  }
  return *this;
}

NewEntry::~NewEntry() { discard(); }

void NewEntry::discard() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);  // what will not go is swept at the next open
  dir_.clear();
}

Result<NewEntry> Lexicon::begin_entry() const {
  std::string id = new_id();
  fs::path dir = folder_ / fmt::format("{}{}", creating_prefix, id);
  QF_CHECK(files::create_dir_new(dir));
  return NewEntry(std::move(id), std::move(dir));
}

Result<models::Entry> Lexicon::create(NewEntry creation, std::string written, std::optional<std::string> world,
                                      std::optional<FirstSample> first) {
  if (creation.dir_.empty()) return fail(ErrorKind::argument, "entry {} is not being created", creation.id_);
  models::Entry entry;
  entry.id = creation.id_;
  entry.written = std::move(written);
  entry.world = std::move(world);
  entry.created_at = now();
  // The recording goes first, so that no record names a sample whose file was not written.
  if (first) {
    QF_CHECK(audio::write_wav(creation.dir_ / fmt::format("{}.wav", first->sample.n), first->audio));
    entry.samples.push_back(std::move(first->sample));
    recheck_unclear(entry);
  }
  const std::string text = QF_TRY(store::pretty(entry));
  QF_CHECK(write_text(creation.dir_ / entry_file, text));
  // One step makes the entry: before it a crash leaves a folder that the next open sweeps, after
  // it the entry is whole. A folder already in place is never replaced unless it is empty.
  const fs::path dir = entry_dir(entry.id);
  if (::rename(creation.dir_.c_str(), dir.c_str()) != 0) return fail(files::os_error("creating " + dir.string(), errno));
  creation.dir_.clear();
  entries_.put(entry);
  QF_CHECK(files::sync_dir(folder_));
  return entry;
}

Result<models::Entry> Lexicon::create(std::string written, std::optional<std::string> world) {
  NewEntry creation = QF_TRY(begin_entry());
  return create(std::move(creation), std::move(written), std::move(world));
}

Result<const models::Entry*> Lexicon::get(std::string_view id) const {
  const models::Entry* entry = entries_.find(id);
  if (!entry) return fail(missing(Missing::entry));
  return entry;
}

const models::Entry* Lexicon::by_written(std::string_view text) const {
  const std::string wanted = unicode::lower(text);
  for (const models::Entry& entry : entries_)
    if (unicode::lower(entry.written) == wanted) return &entry;
  return nullptr;
}

Result<std::uint32_t> Lexicon::next_n(std::string_view id) const {
  const models::Entry* entry = QF_TRY(get(id));
  std::uint64_t next = 0;
  for (const models::Sample& s : entry->samples) next = std::max<std::uint64_t>(next, std::uint64_t{s.n} + 1);
  if (next > std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorKind::argument, "entry {} has no sample numbers left", id);
  return static_cast<std::uint32_t>(next);
}

models::Sample Lexicon::sample(std::uint32_t n, std::size_t audio_samples, std::string_view heard_as,
                               models::Source source, std::optional<double> quality,
                               std::optional<models::Cut> cut) {
  models::Sample s;
  s.n = n;
  s.heard_as = std::string(heard_as);
  s.seconds = round3(static_cast<double>(audio_samples) / static_cast<double>(audio::sample_rate));
  s.source = source;
  s.created_at = now();
  if (quality) s.quality = round3(*quality);
  s.cut = std::move(cut);
  s.unclear = false;
  return s;
}

Result<models::Entry> Lexicon::add_sample(std::string_view id, std::span<const float> audio, models::Sample sample) {
  QF_CHECK(get(id));
  // The file goes first, so that no record names a sample whose file was not written.
  QF_CHECK(audio::write_wav(wav_path(id, sample.n), audio));
  return record_sample(id, std::move(sample));
}

Result<models::Entry> Lexicon::add_sample_file(std::string_view id, std::string_view wav, models::Sample sample) {
  QF_CHECK(get(id));
  QF_CHECK(files::write_atomic(wav_path(id, sample.n), wav));
  return record_sample(id, std::move(sample));
}

Result<models::Entry> Lexicon::record_sample(std::string_view id, models::Sample sample) {
  return update(id, [&](models::Entry& entry) {
    std::erase_if(entry.samples, [&](const models::Sample& s) { return s.n == sample.n; });
    entry.samples.push_back(std::move(sample));
    std::stable_sort(entry.samples.begin(), entry.samples.end(),
                     [](const models::Sample& a, const models::Sample& b) { return a.n < b.n; });
  });
}

Result<fs::path> Lexicon::sample_path(std::string_view id, std::uint32_t n) const {
  const models::Entry* entry = QF_TRY(get(id));
  const bool has = std::any_of(entry->samples.begin(), entry->samples.end(),
                               [&](const models::Sample& s) { return s.n == n; });
  if (!has) return fail(missing(Missing::sample));
  return wav_path(id, n);
}

Result<models::Entry> Lexicon::delete_sample(std::string_view id, std::uint32_t n) {
  const fs::path path = QF_TRY(sample_path(id, n));
  models::Entry saved = QF_TRY(update(id, [&](models::Entry& entry) {
    std::erase_if(entry.samples, [&](const models::Sample& s) { return s.n == n; });
  }));
  std::error_code ec;
  fs::remove(path, ec);  // a file already gone, or one that will not go, leaves the entry as saved
  return saved;
}

Result<models::Entry> Lexicon::mark_unclear(std::string_view id) { return update(id, recheck_unclear); }

Status Lexicon::bump(std::string_view id, std::int64_t times_written, std::int64_t confirmed,
                     std::int64_t rejected) {
  if (!entries_.find(id)) return {};
  QF_CHECK(update(id, [&](models::Entry& entry) {
    entry.times_written = bumped(entry.times_written, times_written);
    entry.confirmed = bumped(entry.confirmed, confirmed);
    entry.rejected = bumped(entry.rejected, rejected);
  }));
  return {};
}

Status Lexicon::delete_entry(std::string_view id) {
  if (!entries_.find(id)) return fail(missing(Missing::entry));
  const fs::path gone = QF_TRY(set_aside(entry_dir(id)));
  entries_.erase(id);
  remove_aside(gone);
  return {};
}

std::vector<engine::Term> Lexicon::terms_for(std::optional<std::string_view> world) const {
  std::optional<std::string_view> page_world;
  if (world) {
    std::string_view trimmed = strings::trim(*world);
    if (!trimmed.empty()) page_world = trimmed;
  }
  std::vector<engine::Term> terms;
  for (const models::Entry& entry : entries_) {
    bool keep = !page_world || !entry.world;
    if (!keep) {
      std::string_view own = strings::trim(*entry.world);
      keep = own.empty() || own == *page_world;
    }
    if (!keep) continue;
    engine::Term term{entry.id, entry.written, {}};
    term.samples.reserve(entry.samples.size());
    for (const models::Sample& s : entry.samples)
      term.samples.push_back({fmt::format("{}_{}", entry.id, s.n), wav_path(entry.id, s.n), s.heard_as});
    terms.push_back(std::move(term));
  }
  return terms;
}

// ---- pages ----

Indexed indexed(const models::PageMeta& meta, const std::vector<models::Record>& records) {
  Indexed out{meta, {}};
  for (const models::Record& r : records)
    if (has_mention(r.passage)) out.passages.push_back(r.passage);
  return out;
}

Around around(std::string_view text, std::size_t start, std::size_t end) {
  constexpr std::size_t reach = 70;
  const std::u32string chars = unicode::decode(text);
  const std::size_t length = chars.size();
  const std::size_t s = std::min(start, length);
  const std::size_t e = std::max(s, std::min(end, length));  // an end before the start counts as the start
  auto piece = [&](std::size_t from, std::size_t to) {
    return unicode::encode(std::u32string_view(chars).substr(from, to - from));
  };

  Around out;
  if (s <= reach) {
    out.before = piece(0, s);
  } else {
    std::size_t from = s;  // empty unless white space is found
    for (std::size_t i = s - reach; i < s; ++i) {
      if (unicode::is_white_space(chars[i])) {
        from = i + 1;
        break;
      }
    }
    out.before = "\u2026" + piece(from, s);
  }
  if (e + reach >= length) {
    out.after = piece(e, length);
  } else {
    std::size_t to = e;
    for (std::size_t i = e + reach; i-- > e;) {
      if (unicode::is_white_space(chars[i])) {
        to = i;
        break;
      }
    }
    while (to > e && unicode::is_white_space(chars[to - 1])) --to;
    out.after = piece(e, to) + "\u2026";
  }
  out.text = piece(s, e);
  return out;
}

// Every page's metadata in the folder, by id. A page.json that cannot be read or does not
// parse, or one in a folder not named by its id, is skipped with a warning that names it;
// folders of deletions are passed over.
Result<std::map<std::string, models::PageMeta, std::less<>>> read_listed(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(list_error(folder, ec));
  std::map<std::string, models::PageMeta, std::less<>> metas;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(list_error(folder, ec));
    if (set_aside_name(it->path())) continue;  // a deletion that will not finish, logged at open
    const fs::path file = it->path() / page_file;
    auto skip = [&](std::string_view reason) {
      logger()->warn("skipping page path={} reason={}", file.string(), strings::quote(reason));
    };
    auto text = files::read_if_exists(file, files::Accept::regular);
    if (!text) {
      std::error_code kind;
      if (it->is_directory(kind)) skip(text.error().message());
      continue;
    }
    if (!*text) continue;  // no page.json: not a page
    auto meta = models::read<models::PageMeta>(**text);
    if (!meta) {
      skip(meta.error().message());
      continue;
    }
    // Only a page that its id opens is listed.
    if (!valid_id(meta->id) || meta->id != it->path().filename().string()) {
      skip(valid_id(meta->id) ? "the id differs from its folder's name" : "not a well-formed id");
      continue;
    }
    std::string id = meta->id;
    metas.insert_or_assign(std::move(id), std::move(*meta));
  }
  if (ec) return fail(list_error(folder, ec));
  return metas;
}

struct Pages::Shared {
  std::mutex mutex;
  std::optional<std::map<std::string, Indexed, std::less<>>> index;  // none until first built
  // What the list shows, read at open and changed by each write once it is on disk. Taken
  // alone by readers, and by writers while they hold `mutex`.
  std::mutex list_mutex;
  std::map<std::string, models::PageMeta, std::less<>> listed;

  void list(const models::PageMeta& meta) {
    auto held = std::lock_guard(list_mutex);
    listed.insert_or_assign(meta.id, meta);
  }
  void unlist(std::string_view id) {
    auto held = std::lock_guard(list_mutex);
    if (auto it = listed.find(id); it != listed.end()) listed.erase(it);
  }
};

Pages::Pages(fs::path folder, std::unique_ptr<Shared> shared)
    : folder_(std::move(folder)), shared_(std::move(shared)) {}
Pages::~Pages() = default;
Pages::Pages(Pages&&) noexcept = default;
Pages& Pages::operator=(Pages&&) noexcept = default;

Result<Pages> Pages::open(const fs::path& folder) {
  QF_CHECK(files::create_dirs(folder));
  finish_deletions(folder);
  const std::string record_tmp = std::string(page_file) + ".tmp";
  sweep_unfinished(folder, [&](std::string_view name) { return name == record_tmp; }, "a page");
  sweep_page_temporaries(folder);
  auto shared = std::make_unique<Shared>();
  shared->listed = QF_TRY(read_listed(folder));
  return Pages(folder, std::move(shared));
}

Result<fs::path> Pages::dir(std::string_view id) const {
  if (!valid_id(id)) return fail(missing(Missing::page));
  fs::path dir = folder_ / std::string(id);
  if (!present(dir / page_file)) return fail(missing(Missing::page));
  return dir;
}

Result<models::PageMeta> Pages::meta(std::string_view id) const {
  auto dir = this->dir(id);
  if (!dir) {
    shared_->unlist(id);
    return fail(std::move(dir).error());
  }
  const fs::path file = *dir / page_file;
  const std::string text = QF_TRY(files::read(file, files::Accept::regular));
  auto meta = models::read<models::PageMeta>(text);
  if (!meta) {
    logger()->warn("a page's file is damaged path={} error={}", file.string(), strings::quote(meta.error().message()));
    // A page that no longer opens is no longer listed, as a fresh read would have it.
    shared_->unlist(id);
    return fail(Error(ErrorKind::damaged, std::string(Damaged::page)));
  }
  return meta;
}

Result<fs::path> Pages::audio(std::string_view id) const {
  return QF_TRY(dir(id)) / audio_file;
}

Result<PassageFile> Pages::read_passages(std::string_view id) const {
  const fs::path dir = QF_TRY(this->dir(id));
  auto text = QF_TRY(files::read_if_exists(dir / passages_file, files::Accept::regular));
  if (!text) return PassageFile{};
  return parse_passages(*text);
}

Result<std::vector<models::Record>> Pages::records(std::string_view id) const {
  return std::move(QF_TRY(read_passages(id)).records);
}

Result<Found> Pages::record(std::string_view id, std::uint32_t seq) const {
  Found found{QF_TRY(records(id)), 0};
  auto it = std::find_if(found.records.begin(), found.records.end(),
                         [&](const models::Record& r) { return r.passage.seq == seq; });
  if (it == found.records.end()) return fail(missing(Missing::passage));
  found.index = static_cast<std::size_t>(it - found.records.begin());
  return found;
}

Result<models::Page> Pages::page(std::string_view id) const {
  models::Page page{QF_TRY(meta(id)), {}};
  std::vector<models::Record> records = QF_TRY(this->records(id));
  page.passages.reserve(records.size());
  for (models::Record& r : records) page.passages.push_back(std::move(r.passage));
  return page;
}

Result<std::vector<models::PageMeta>> Pages::all() const {
  std::vector<models::PageMeta> metas;
  {
    auto held = std::lock_guard(shared_->list_mutex);
    metas.reserve(shared_->listed.size());
    for (const auto& [id, meta] : shared_->listed) metas.push_back(meta);
  }
  std::stable_sort(metas.begin(), metas.end(), [](const models::PageMeta& a, const models::PageMeta& b) {
    return a.updated_at > b.updated_at;
  });
  return metas;
}

Result<std::vector<std::string>> Pages::worlds() const {
  std::vector<std::string> worlds;
  for (models::PageMeta& meta : QF_TRY(all()))
    if (meta.world && !meta.world->empty()) worlds.push_back(std::move(*meta.world));
  return worlds;
}

Result<models::PageMeta> Pages::create(std::string_view title, std::optional<std::string> world) {
  models::PageMeta meta;
  meta.id = new_id();
  meta.title = std::string(title);
  meta.world = std::move(world);
  meta.created_at = now();
  meta.updated_at = meta.created_at;
  meta.seconds = 0;
  const std::string text = QF_TRY(store::pretty(meta));
  auto held = std::lock_guard(shared_->mutex);
  const fs::path dir = folder_ / meta.id;
  QF_CHECK(files::create_dir_new(dir));
  if (auto written = write_text(dir / page_file, text); !written) {
    // Nothing else is in the new folder yet: a page without page.json is no page.
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec)
      logger()->warn("the folder of a page never created was not removed path={} error={}", dir.string(),
                     strings::quote(ec.message()));
    return fail(std::move(written).error());
  }
  shared_->list(meta);
  if (shared_->index) shared_->index->insert_or_assign(meta.id, Indexed{meta, {}});
  return meta;
}

Status Pages::delete_page(std::string_view id) {
  auto held = std::lock_guard(shared_->mutex);
  const fs::path dir = QF_TRY(this->dir(id));
  // The folder is moved aside in one step before it is emptied: a narration still appending to
  // the page's recording can then no longer create a file under the page's name, which would
  // leave a folder without page.json behind.
  const fs::path gone = QF_TRY(set_aside(dir));
  shared_->unlist(id);
  remove_aside(gone);
  if (shared_->index) {
    if (auto it = shared_->index->find(id); it != shared_->index->end()) shared_->index->erase(it);
  }
  return {};
}

Result<models::Record> Pages::append_next(std::string_view id, models::Record record) {
  auto held = std::lock_guard(shared_->mutex);
  // A passages file that exists but cannot be read fails here: numbering from an empty list
  // would reuse every number already on the page. A line this build cannot read keeps its
  // number too.
  const PassageFile read = QF_TRY(read_passages(id));
  std::uint64_t next = 0;
  for (const models::Record& r : read.records) next = std::max<std::uint64_t>(next, std::uint64_t{r.passage.seq} + 1);
  for (const PassageFile::Unread& u : read.unread)
    if (u.seq) next = std::max<std::uint64_t>(next, std::uint64_t{*u.seq} + 1);
  if (next > std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorKind::argument, "page {} has no passage numbers left", id);
  record.passage.seq = std::max(record.passage.seq, static_cast<std::uint32_t>(next));
  const std::string line = QF_TRY(models::compact(record));
  QF_CHECK(files::append_line(folder_ / std::string(id) / passages_file, line));
  if (shared_->index && has_mention(record.passage)) {
    if (auto it = shared_->index->find(id); it != shared_->index->end())
      it->second.passages.push_back(record.passage);
  }
  return record;
}

Status Pages::write_records(std::string_view id, const std::vector<models::Record>& records,
                            const PassageFile& read) {
  // Lines this build could not read go back as they were, each after the record it followed
  // (at the end when that record is gone).
  std::vector<bool> placed(read.unread.size(), false);
  std::string text;
  auto put_unread = [&](std::optional<std::uint32_t> after, bool all) {
    for (std::size_t i = 0; i < read.unread.size(); ++i) {
      if (placed[i] || (!all && read.unread[i].after != after)) continue;
      text.append(read.unread[i].line);
      text.push_back('\n');
      placed[i] = true;
    }
  };
  put_unread(std::nullopt, false);
  for (const models::Record& r : records) {
    QF_CHECK(models::write_compact(text, r));
    text.push_back('\n');
    put_unread(r.passage.seq, false);
  }
  put_unread(std::nullopt, true);
  const fs::path dir = QF_TRY(this->dir(id));
  if (!read.unread.empty())
    logger()->warn("keeping lines that this build cannot read path={} lines={}", (dir / passages_file).string(),
                   read.unread.size());
  QF_CHECK(write_text(dir / passages_file, text));
  if (shared_->index) {
    if (auto it = shared_->index->find(id); it != shared_->index->end())
      it->second = indexed(it->second.meta, records);
  }
  return {};
}

Result<models::PageMeta> Pages::save_meta_locked(models::PageMeta meta) {
  const fs::path dir = QF_TRY(this->dir(meta.id));
  const std::string text = QF_TRY(store::pretty(meta));
  QF_CHECK(write_text(dir / page_file, text));
  shared_->list(meta);
  if (shared_->index) {
    if (auto it = shared_->index->find(meta.id); it != shared_->index->end()) it->second.meta = meta;
  }
  return meta;
}

Status Pages::renew_locked(std::string_view id) {
  models::PageMeta meta = QF_TRY(this->meta(id));
  meta.updated_at = now();
  QF_CHECK(save_meta_locked(std::move(meta)));
  return {};
}

// With renew, page.json is written before the passages: a failure of either leaves the passages
// as they were (at most with a renewed time), never changed with the call failing.
Status Pages::rewrite(std::string_view id, const std::vector<models::Record>& records, bool renew) {
  auto held = std::lock_guard(shared_->mutex);
  const PassageFile read = QF_TRY(read_passages(id));
  if (renew) QF_CHECK(renew_locked(id));
  QF_CHECK(write_records(id, records, read));
  return {};
}

Status Pages::update_records(std::string_view id, bool renew,
                             const std::function<Status(std::vector<models::Record>&)>& change) {
  auto held = std::lock_guard(shared_->mutex);
  PassageFile read = QF_TRY(read_passages(id));
  std::vector<models::Record> records = std::move(read.records);
  QF_CHECK(change(records));
  if (renew) QF_CHECK(renew_locked(id));
  QF_CHECK(write_records(id, records, read));
  return {};
}

Result<models::PageMeta> Pages::save_meta(models::PageMeta meta) {
  meta.updated_at = now();
  auto held = std::lock_guard(shared_->mutex);
  return save_meta_locked(std::move(meta));
}

Result<models::PageMeta> Pages::update_meta_with(std::string_view id,
                                                 const std::function<Status(models::PageMeta&)>& change) {
  auto held = std::lock_guard(shared_->mutex);
  models::PageMeta meta = QF_TRY(this->meta(id));
  QF_CHECK(change(meta));
  if (meta.id != id) return fail(ErrorKind::argument, "the id of page {} cannot change", id);
  meta.updated_at = now();
  return save_meta_locked(std::move(meta));
}

Result<std::vector<Mention>> Pages::mentions(std::string_view entry_id) {
  auto held = std::lock_guard(shared_->mutex);
  if (!shared_->index) {
    std::map<std::string, Indexed, std::less<>> index;
    for (models::PageMeta& meta : QF_TRY(all())) {
      auto records = this->records(meta.id);
      if (!records) {
        logger()->warn("leaving a page out of the mentions page={} error={}", meta.id,
                       strings::quote(records.error().message()));
        continue;
      }
      std::string id = meta.id;
      index.insert_or_assign(std::move(id), indexed(meta, *records));
    }
    shared_->index = std::move(index);
  }
  std::vector<const Indexed*> order;
  order.reserve(shared_->index->size());
  for (const auto& [id, page] : *shared_->index) order.push_back(&page);
  std::stable_sort(order.begin(), order.end(), [](const Indexed* a, const Indexed* b) {
    if (a->meta.updated_at != b->meta.updated_at) return a->meta.updated_at > b->meta.updated_at;
    return a->meta.id < b->meta.id;
  });
  std::vector<Mention> out;
  for (const Indexed* page : order) {
    for (const models::Passage& passage : page->passages) {
      for (const models::NameWrite& name : passage.names) {
        if (name.entry_id != entry_id || !counts_as_mention(name)) continue;
        Around cut = around(passage.text, name.start, name.end);
        out.push_back(Mention{page->meta.id, page->meta.title, page->meta.world, passage.seq, name.start, name.end,
                              std::move(cut.before), std::move(cut.text), std::move(cut.after)});
      }
    }
  }
  return out;
}

// ---- colours ----

Result<Colours> Colours::open(const fs::path& path) {
  sweep_temporary(audio::tmp_path(path));
  std::optional<std::string> text = QF_TRY(files::read_if_exists(path, files::Accept::regular));  // "reading <path>: ..."
  if (!text) return Colours(path, {});
  auto map = models::read<models::ColourMap>(*text);
  if (!map) return fail(std::move(map).error().context("reading " + path.string()));
  return Colours(path, std::move(*map));
}

Status Colours::set(std::string_view world, std::optional<models::Colour> colour) {
  models::ColourMap next = map_;
  if (colour)
    next.insert_or_assign(std::string(world), *colour);
  else if (auto it = next.find(std::string(world)); it != next.end())
    next.erase(it);
  const std::string text = QF_TRY(store::pretty(next));
  QF_CHECK(write_text(path_, text));
  map_ = std::move(next);
  return {};
}

}  // namespace quillfen::store
