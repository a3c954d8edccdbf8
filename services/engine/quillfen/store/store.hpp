// The data folder: ids, timestamps and atomic writes shared by every store; the lexicon of
// names with their spoken samples; the pages with their passages; the notebook colours; and
// the lock that keeps one process at a time on a data folder.
//
// Layout under the data folder:
//   lexicon/<id>/entry.json, lexicon/<id>/<n>.wav
//   pages/<id>/page.json, pages/<id>/passages.jsonl, pages/<id>/audio.wav
//   colours.json
// Every whole file is written to "<file>.tmp", synced, renamed over the target and the folder
// synced; passage lines are appended and synced, a torn last line being ended first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillfen/base/error.hpp"
#include "quillfen/base/values.hpp"
#include "quillfen/store/models.hpp"

namespace quillfen::store {

namespace fs = std::filesystem;

// ---- basics ----

// The not-found error: an Error of kind ErrorKind::not_found whose one message is one of these.
struct Missing {
  static constexpr std::string_view entry = "That name is not in the lexicon.";
  static constexpr std::string_view sample = "That recording does not exist.";
  static constexpr std::string_view page = "That page does not exist.";
  static constexpr std::string_view passage = "That passage does not exist.";
};

Error missing(std::string_view message);

// A stored file that no longer reads as what it holds: an Error of kind ErrorKind::damaged whose
// one message says so (the store logs the file and what is wrong with it).
struct Damaged {
  static constexpr std::string_view page = "The page's file is damaged, so the page cannot be opened.";
};
// Whether an error chain carries the not-found kind (under any context).
inline bool is_missing(const Error& error) { return error.is(ErrorKind::not_found); }

// A new id: the first 12 hexadecimal digits of a random version-4 UUID (48 random bits).
std::string new_id();
// Exactly 12 characters of 0-9 and a-f: the only ids that may become path components.
bool valid_id(std::string_view id);

// The number of the sample whose file has that name: "<n>.wav" with n as the lexicon writes it
// (decimal digits without a leading zero, within 32 bits); none for any other name.
std::optional<std::uint32_t> sample_number(std::string_view file_name);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmm+00:00"; text order is time order.
std::string now();

// x rounded to 3 decimals, halves away from zero.
double round3(double x);

// Replaces a file atomically (temporary beside it, sync, rename, folder sync). A temporary that
// cannot be opened fails with "writing <path>.tmp: ...".
Status write_text(const fs::path& path, std::string_view bytes);

// The pretty JSON of entry.json, page.json and colours.json (one-space indent, no final line
// feed).
Result<std::string> pretty(const models::Entry& entry);
Result<std::string> pretty(const models::PageMeta& meta);
Result<std::string> pretty(const models::ColourMap& colours);

// Whether a sample's heard text is too far from the name's spelling: letter similarity < 0.4.
bool unclear(std::string_view written, std::string_view heard_as);
// Works out every sample's unclear flag again; a correction sample is never unclear.
void recheck_unclear(models::Entry& entry);

// An exclusive advisory lock (flock) on the data folder, held while a set of stores is open on
// it, so that a second server or a score run cannot interleave its writes with ours. The lock
// goes with the object (or with the process).
class FolderLock {
 public:
  // Creates the folder when missing and locks it without waiting; a folder that is already
  // locked fails with "the data folder <path> is in use by another quillfen process".
  static Result<FolderLock> take(const fs::path& data);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  const fs::path& path() const { return path_; }

 private:
  FolderLock(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;
};

// Runs a caller's change of a record, which answers nothing or a Status, as one that answers a
// Status.
template <class F, class T>
Status changed(F& change, T& record) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
    change(record);
    return {};
  } else {
    return change(record);
  }
}

// ---- the lexicon ----

// The entries in lexicon order, looked up by id. Only the lexicon changes it.
class Entries {
 public:
  using const_iterator = std::list<models::Entry>::const_iterator;

  Entries() = default;
  Entries(Entries&&) = default;
  Entries& operator=(Entries&&) = default;
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;

  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const models::Entry* find(std::string_view id) const;

 private:
  friend class Lexicon;
  models::Entry* find(std::string_view id);
  // Replaces the entry of that id in its place, or appends it.
  void put(models::Entry entry);
  bool erase(std::string_view id);

  std::list<models::Entry> list_;
  std::map<std::string, std::list<models::Entry>::iterator, std::less<>> index_;
};

// A lexicon entry on its way in: its id, chosen first, and a folder made for it apart from the
// entries (under a name no id has). Lexicon::create writes the entry there and moves the folder
// in place in one step; a creation that does not get that far takes its folder away with it,
// and one that a crash cut short is swept at the next open. Nothing of it is listed before.
class NewEntry {
 public:
  NewEntry(NewEntry&& other) noexcept;
  NewEntry& operator=(NewEntry&& other) noexcept;
  NewEntry(const NewEntry&) = delete;
  NewEntry& operator=(const NewEntry&) = delete;
  ~NewEntry();

  const std::string& id() const { return id_; }

 private:
  friend class Lexicon;
  NewEntry(std::string id, fs::path dir);
  void discard();

  std::string id_;
  fs::path dir_;  // empty once moved in
};

// The lexicon over <data>/lexicon, written through at every change. Not thread-safe: the engine
// host keeps it behind a mutex. Operations that answer an entry answer a copy as saved. Every
// change is saved before it is made in memory: a failed save leaves the entry as it was.
class Lexicon {
 public:
  // Creates the folder (with parents), finishes deletions that a crash interrupted, and reads
  // every <item>/entry.json, oldest created_at first. Unreadable files (anything but a regular
  // file included) are skipped; one that does not parse fails the open with "reading <path>";
  // an entry whose id is not a well-formed id equal to its folder's name is skipped with a
  // warning. What a crash left is removed first, each logged: the folders of creations never
  // moved in, and folders named as entries without entry.json that hold nothing but the
  // temporaries of entry.json and of samples ("<n>.wav.tmp"), or nothing. In the folder of each
  // entry read, the same temporaries go, and the sample files whose number no sample of the
  // entry has. Nothing else is touched.
  static Result<Lexicon> open(const fs::path& folder);

  const fs::path& folder() const { return folder_; }
  const Entries& entries() const { return entries_; }

  // Writes one entry's entry.json (the entry's folder must exist).
  Status save(const models::Entry& entry) const;

  // A new entry's first sample and its recording.
  struct FirstSample {
    std::span<const float> audio;
    models::Sample sample;
  };
  // Starts a creation: a fresh id and its folder set apart. The lexicon's folder must exist.
  Result<NewEntry> begin_entry() const;
  // Writes the new entry (no counters, created_at now) in the creation's folder, with the first
  // sample's <n>.wav before entry.json and the unclear flags worked out, then moves the folder in
  // place and appends the entry: on disk and in the list it is there whole or not at all.
  Result<models::Entry> create(NewEntry creation, std::string written, std::optional<std::string> world,
                               std::optional<FirstSample> first = std::nullopt);
  // begin_entry, then create without a sample.
  Result<models::Entry> create(std::string written, std::optional<std::string> world);
  Result<const models::Entry*> get(std::string_view id) const;
  // Hands a copy of the entry to `change` (void or Status), saves the changed copy and only
  // then puts it in the entry's place. A change that fails, or a failed save, leaves the entry
  // as it was. The id cannot change.
  template <class F>
  Result<models::Entry> update(std::string_view id, F&& change) {
    return update_with(id, [&](models::Entry& entry) { return changed(change, entry); });
  }
  // The first entry whose written form equals the text under full lower-casing.
  const models::Entry* by_written(std::string_view text) const;
  // One more than the highest sample number, 0 for an entry without samples.
  Result<std::uint32_t> next_n(std::string_view id) const;

  // A sample record for `audio_samples` samples of 16 kHz audio; touches nothing.
  static models::Sample sample(std::uint32_t n, std::size_t audio_samples, std::string_view heard_as,
                               models::Source source, std::optional<double> quality,
                               std::optional<models::Cut> cut);

  // Writes <n>.wav first, then replaces any sample with that number and saves.
  Result<models::Entry> add_sample(std::string_view id, std::span<const float> audio, models::Sample sample);
  // The same with the file's bytes as they are to be kept (a recording put back as it was).
  Result<models::Entry> add_sample_file(std::string_view id, std::string_view wav, models::Sample sample);
  Result<fs::path> sample_path(std::string_view id, std::uint32_t n) const;
  // Removes the sample, saves, then removes its file (a failure to remove it is ignored).
  Result<models::Entry> delete_sample(std::string_view id, std::uint32_t n);
  // Recomputes every sample's unclear flag and saves.
  Result<models::Entry> mark_unclear(std::string_view id);
  // Adds the changes to the three counters (a result outside 0..2^32-1 becomes 0) and saves; an
  // unknown id does nothing and succeeds.
  Status bump(std::string_view id, std::int64_t times_written, std::int64_t confirmed, std::int64_t rejected);
  // Moves the entry's folder aside in one step, removes the entry from memory, then removes the
  // folder with everything in it (what will not go is logged and finished at the next open). A
  // folder that cannot be moved leaves the entry in place.
  Status delete_entry(std::string_view id);

  // The names for a page of that notebook: entries of the same notebook (trimmed, exact) and
  // entries without one; every entry when the page has no notebook.
  std::vector<engine::Term> terms_for(std::optional<std::string_view> world) const;

 private:
  explicit Lexicon(fs::path folder) : folder_(std::move(folder)) {}
  Result<models::Entry> update_with(std::string_view id, const std::function<Status(models::Entry&)>& change);
  // Replaces any sample with that number (its file already written) and saves.
  Result<models::Entry> record_sample(std::string_view id, models::Sample sample);
  fs::path entry_dir(std::string_view id) const { return folder_ / std::string(id); }
  fs::path wav_path(std::string_view id, std::uint32_t n) const;

  fs::path folder_;
  Entries entries_;
};

// ---- pages ----

// One page in the mentions index: its metadata and the passages that hold a written name not
// marked wrong.
struct Indexed {
  models::PageMeta meta;
  std::vector<models::Passage> passages;
};

Indexed indexed(const models::PageMeta& meta, const std::vector<models::Record>& records);

// One written name for the mentions view.
struct Mention {
  std::string page_id;
  std::string page_title;
  std::optional<std::string> world;
  std::uint32_t seq = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string before;
  std::string text;
  std::string after;
  bool operator==(const Mention&) const = default;
};

// The text around a range of characters: up to 70 characters of context on each side, cut at
// white space and marked with "…" where cut.
struct Around {
  std::string before;
  std::string text;
  std::string after;
  bool operator==(const Around&) const = default;
};
Around around(std::string_view text, std::size_t start, std::size_t end);

// All the records of a page and the position of one of them.
struct Found {
  std::vector<models::Record> records;
  std::size_t index = 0;
};

struct PassageFile;

// The pages over <data>/pages. Reads take no lock; every write of a page's page.json and
// passages.jsonl, and the mentions index, go through one lock. Shared by all threads.
// page.json, passages.jsonl and colours.json are read only when they are regular files.
// The list of pages is read once at open and kept in memory, each write changing it once the
// disk has it: this store is the only writer of its folder.
class Pages {
 public:
  // Creates the folder (with parents) and finishes page deletions that a crash interrupted.
  // A folder named as a page without page.json, holding nothing but page.json's temporary file
  // (a create a crash interrupted), is removed, and so are the temporaries of page.json and
  // passages.jsonl in a page's folder beside its page.json, each logged; nothing else is.
  // Then reads the list of pages: a page.json that cannot be read or does not parse, or one in
  // a folder not named by its id, is left out with a warning that names it, and folders of
  // deletions are passed over. A folder that cannot be listed fails the open.
  static Result<Pages> open(const fs::path& folder);

  const fs::path& folder() const { return folder_; }

  // The page's folder when the id is well formed and the folder holds page.json; otherwise
  // "That page does not exist.".
  Result<fs::path> dir(std::string_view id) const;
  Result<models::PageMeta> meta(std::string_view id) const;
  Result<fs::path> audio(std::string_view id) const;
  // The records in file order. A missing file gives none; a line that does not parse (a torn
  // or damaged one, or one of a build that knows more) is skipped on its own, and every
  // rewrite puts it back where it stood; a file that exists but cannot be read is an error.
  Result<std::vector<models::Record>> records(std::string_view id) const;
  // "That passage does not exist." when no record has that number.
  Result<Found> record(std::string_view id, std::uint32_t seq) const;
  Result<models::Page> page(std::string_view id) const;
  // Every listed page's metadata, newest updated_at first (then by id), from memory. A page
  // that `meta` finds damaged or gone leaves the list.
  Result<std::vector<models::PageMeta>> all() const;
  // The notebooks of the pages of `all`, in that order, repeats kept, empty ones left out.
  Result<std::vector<std::string>> worlds() const;

  // Makes the page's folder and writes page.json; a create that fails takes the folder away.
  Result<models::PageMeta> create(std::string_view title, std::optional<std::string> world);
  Status delete_page(std::string_view id);

  // Appends the record with the number max(its own, 1 + the highest on the page) and answers it.
  Result<models::Record> append_next(std::string_view id, models::Record record);
  // Replaces all records; with renew, the metadata's updated_at is renewed under the same hold
  // of the lock, first: a call that fails has not changed the passages.
  Status rewrite(std::string_view id, const std::vector<models::Record>& records, bool renew);

  // Reads the records, hands them to `change` and, when it succeeds, writes them back (with
  // renew, after renewing updated_at, as rewrite does), all under one hold of the lock. `change` takes
  // std::vector<models::Record>& and answers Result<R> (or Status); its error is passed up and
  // nothing is written. It must not call back into this store.
  template <class F>
  auto update(std::string_view id, bool renew, F&& change)
      -> std::invoke_result_t<F&, std::vector<models::Record>&> {
    using R = std::invoke_result_t<F&, std::vector<models::Record>&>;
    std::optional<R> answer;
    Status status = update_records(id, renew, [&](std::vector<models::Record>& records) -> Status {
      answer.emplace(change(records));
      if (!*answer) return fail(answer->error());
      return {};
    });
    if (!status) return fail(std::move(status).error());
    return std::move(*answer);
  }

  // Sets updated_at to now and writes page.json.
  Result<models::PageMeta> save_meta(models::PageMeta meta);
  // Reads page.json, hands it to `change` (void or Status), sets updated_at to now and writes
  // it, all under one hold of the lock; answers the metadata as saved. The id cannot change.
  template <class F>
  Result<models::PageMeta> update_meta(std::string_view id, F&& change) {
    return update_meta_with(id, [&](models::PageMeta& meta) { return changed(change, meta); });
  }

  // Every place where the entry is written and not marked wrong: pages newest first (then by
  // id), passages and names in order. The index is built on first use and follows later writes;
  // a page whose passages cannot be read is left out of it with a warning.
  Result<std::vector<Mention>> mentions(std::string_view entry_id);

 private:
  struct Shared;
  Pages(fs::path folder, std::unique_ptr<Shared> shared);

  Status update_records(std::string_view id, bool renew,
                        const std::function<Status(std::vector<models::Record>&)>& change);
  Result<models::PageMeta> update_meta_with(std::string_view id,
                                            const std::function<Status(models::PageMeta&)>& change);

  Result<PassageFile> read_passages(std::string_view id) const;
  // These expect the lock to be held.
  Status write_records(std::string_view id, const std::vector<models::Record>& records, const PassageFile& read);
  Result<models::PageMeta> save_meta_locked(models::PageMeta meta);
  Status renew_locked(std::string_view id);

  fs::path folder_;
  std::unique_ptr<Shared> shared_;

 public:
  ~Pages();
  Pages(Pages&&) noexcept;
  Pages& operator=(Pages&&) noexcept;
};

// ---- colours ----

// The notebook colours of colours.json. Not thread-safe: the engine host keeps it behind a mutex.
class Colours {
 public:
  // A missing file gives no colours; any other read or parse failure fails with
  // "reading <path>". The temporary of a write that a crash cut short is removed first, logged.
  static Result<Colours> open(const fs::path& path);

  const fs::path& path() const { return path_; }
  const models::ColourMap& map() const { return map_; }

  // Sets (or, with none, removes) the notebook's colour; the table changes only once the file
  // has been written.
  Status set(std::string_view world, std::optional<models::Colour> colour);

 private:
  Colours(fs::path path, models::ColourMap map) : path_(std::move(path)), map_(std::move(map)) {}
  fs::path path_;
  models::ColourMap map_;
};

}  // namespace quillfen::store

namespace quillfen::models {

template <>
struct Schema<store::Mention> {
  static constexpr std::string_view name = "Mention";
  static constexpr auto fields = std::tuple{
      field::required("page_id", &store::Mention::page_id),
      field::required("page_title", &store::Mention::page_title),
      field::optional("world", &store::Mention::world),
      field::required("seq", &store::Mention::seq),
      field::required("start", &store::Mention::start),
      field::required("end", &store::Mention::end),
      field::required("before", &store::Mention::before),
      field::required("text", &store::Mention::text),
      field::required("after", &store::Mention::after),
  };
};

}  // namespace quillfen::models
