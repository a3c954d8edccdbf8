/*
 * Exercises the page store, its mention index, the excerpt cutter and the colour table against
 * real files in a temporary folder. Tests act through the store and then compare its answers with
 * the bytes on disk, or with a second store opened over the same folder. Damage, crashes and
 * failed writes are staged by hand: files are cut or overwritten, folders, links or FIFOs stand
 * where a file belongs, and a directory at a temporary's path blocks a save. The concurrency tests
 * share one store between threads and count what survives. Short sleeps keep update times apart
 * where an order or a renewal is checked.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillfen/base/json.hpp"
#include "quillfen/base/unicode.hpp"
#include "quillfen/store/models.hpp"
#include "quillfen/store/store.hpp"
#include "support/fifo.hpp"
#include "support/scoped.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::store {
namespace {

namespace fs = std::filesystem;
using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::Captured;
using quillfen::testing::Fifo;
using quillfen::testing::TempDir;

// `start` and `end` are character positions in the passage's text, the end exclusive: in "Ada met
// Bob", 8 and 11 cut out "Bob". The written form is fixed to "Name" whatever the text says, so a
// mention that shows "Ada" must have taken it from the positions.
models::NameWrite name_of(std::string entry_id, std::uint64_t start, std::uint64_t end,
                          std::optional<models::Verdict> verdict = std::nullopt) {
  return models::NameWrite{std::move(entry_id), "Name", start, end, 0.9, verdict};
}

// Times follow from the number: seq 3 runs from 3.0 to 3.5 s. Equal arguments give equal records,
// which lets tests build the expected file text with a second call.
models::Record record_of(std::uint32_t seq, std::string text = "some words", std::vector<models::NameWrite> names = {}) {
  models::Record r;
  r.passage.seq = seq;
  r.passage.start_s = seq;
  r.passage.end_s = seq + 0.5;
  r.passage.text = std::move(text);
  r.passage.names = std::move(names);
  r.audio_from_s = seq;
  return r;
}

// Keeps the order of the records, so a comparison checks order as well as content.
std::vector<std::uint32_t> seqs_of(const std::vector<models::Record>& records) {
  std::vector<std::uint32_t> out;
  for (const auto& r : records) out.push_back(r.passage.seq);
  return out;
}

// One line of passages.jsonl as the store is expected to write it: compact JSON and a line feed.
// Used both to prepare files and to compare them byte for byte.
std::string line_of(const models::Record& r) { return models::compact(r).value() + "\n"; }

// Each test gets its own fixture, and so an empty folder and a new store. `dir_` must stay
// declared before `pages_`: members are built in that order, and the store opens a path inside the
// folder. Destruction runs the other way, so the store goes before its folder.
class PagesTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_ / "pages"; }
  // Only joins names, with no check on `id`, so tests can also point into folders that are not
  // pages.
  fs::path file(const std::string& id, const std::string& name) const { return folder() / id / name; }
  models::PageMeta make(std::string title = "A page", std::optional<std::string> world = std::nullopt) {
    return pages_.create(title, std::move(world)).value();
  }

  TempDir dir_;
  Pages pages_ = Pages::open(dir_ / "pages").value();
};

// ---- finding pages ----

TEST_F(PagesTest, DirAcceptsOnlyWellFormedIdsOfExistingPages) {
  // An id must pass two tests: its form, twelve lower-case hex digits, and the presence of a page
  // behind it.
  const models::PageMeta meta = make();
  EXPECT_EQ(pages_.dir(meta.id).value(), folder() / meta.id);
  fs::create_directories(folder() / "abcdefabcdef");  // a folder without page.json
  // A complete page.json outside the store's folder. With "../outside" as id, a mere test for the
  // file would find it.
  fs::create_directories(dir_ / "outside");
  spit(dir_ / "outside" / "page.json", models::pretty(meta).value());
  // In order: one digit short, one too many, capitals, a letter beyond f, good form but no
  // page.json. "../outside00" and the twelve NULs have the right length, so the characters
  // themselves must be looked at; a C-style length would also see the NULs as empty.
  const std::vector<std::string> refused = {
      meta.id.substr(0, 11), meta.id + "0", "ABCDEF012345", "abcdefabcdeg", "abcdefabcdef",
      "../outside", "../outside00", "", std::string(12, '\0'),
  };
  for (const std::string& id : refused) {
    auto dir = pages_.dir(id);
    ASSERT_FALSE(dir) << id;
    EXPECT_EQ(dir.error().message(), Missing::page) << id;
    EXPECT_TRUE(is_missing(dir.error()));
    // Every operation by id starts with the same test.
    EXPECT_EQ(pages_.meta(id).error().message(), Missing::page);
    EXPECT_EQ(pages_.records(id).error().message(), Missing::page);
    EXPECT_EQ(pages_.append_next(id, record_of(0)).error().message(), Missing::page);
    EXPECT_EQ(pages_.rewrite(id, {}, true).error().message(), Missing::page);
    EXPECT_EQ(pages_.delete_page(id).error().message(), Missing::page);
    EXPECT_EQ(pages_.update_meta(id, [](models::PageMeta&) {}).error().message(), Missing::page);
  }
  // The calls above included a delete and a metadata change; the file outside is still byte for
  // byte what was put there.
  EXPECT_EQ(slurp(dir_ / "outside" / "page.json"), models::pretty(meta).value());
}

TEST_F(PagesTest, CreateWritesMetadataThatReadsBack) {
  // Nothing has been changed since the create, so both times are equal and the length is zero. The
  // comparison with `pretty` pins the exact bytes of page.json, not just the values read back.
  const models::PageMeta meta = make("Notes", std::string("Sagas"));
  EXPECT_TRUE(valid_id(meta.id));
  EXPECT_EQ(meta.created_at, meta.updated_at);
  EXPECT_EQ(meta.seconds, 0.0);
  EXPECT_EQ(slurp(file(meta.id, "page.json")), models::pretty(meta).value());
  EXPECT_EQ(pages_.meta(meta.id).value(), meta);
  EXPECT_EQ(pages_.audio(meta.id).value(), file(meta.id, "audio.wav"));
  models::Page page = pages_.page(meta.id).value();
  EXPECT_EQ(page.meta, meta);
  EXPECT_TRUE(page.passages.empty());  // no passages.jsonl yet
}

TEST_F(PagesTest, AllListsNewestFirstAndWorldsFollowIt) {
  // Filled oldest first, then reversed below to match the order of the list.
  std::vector<models::PageMeta> made;
  for (auto world : std::vector<std::optional<std::string>>{std::string("Sagas"), std::nullopt, std::string(""),
                                                             std::string("Sagas"), std::string("Poems")}) {
    made.push_back(make("p", world));
    // Times are written to the millisecond, as in 2024-01-01T00:00:00.000+00:00. Two creates
    // within one millisecond could tie, and the newest-first order would then not be settled by
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  spit(folder() / "stray.txt", "x");
  fs::create_directories(folder() / "empty");
  std::vector<models::PageMeta> all = pages_.all().value();
  ASSERT_EQ(all.size(), made.size());
  std::reverse(made.begin(), made.end());
  EXPECT_EQ(all, made);
  // The notebooks come in the order of their pages, with repeats kept: "Sagas" stands twice. A
  // page without a notebook and one whose notebook is the empty string both add nothing.
  EXPECT_EQ(pages_.worlds().value(), (std::vector<std::string>{"Poems", "Sagas", "Sagas"}));

  // Renewing a page brings it to the front.
  models::PageMeta oldest = made.back();
  // `made` was reversed, so its last element is the first page created. Saving it unchanged is
  // enough to renew its time.
  ASSERT_TRUE(pages_.save_meta(oldest));
  EXPECT_EQ(pages_.all().value().front().id, oldest.id);
}

// The list kept in memory follows every kind of write: after each it equals what a store
// opened afresh reads from the disk, and a write that fails changes neither.
TEST_F(PagesTest, TheListFollowsEveryWriteAndAFailedOneChangesNothing) {
  // Opens another store over the same folder at each call, so its answer comes from the files and
  // not from the memory of `pages_`.
  auto fresh = [&] { return Pages::open(folder()).value().all().value(); };
  auto fresh_worlds = [&] { return Pages::open(folder()).value().worlds().value(); };
  const models::PageMeta first = make("First", std::string("Sagas"));
  const models::PageMeta second = make("Second");
  struct Step {
    std::string what;
    std::function<bool()> write;
  };
  // Appends a record numbered by the current count, so each call changes the passages. `renew`
  // decides whether the update time in page.json moves too, which is what can reorder the list.
  auto renewing = [&](bool renew) {
    return pages_.update(first.id, renew, [](std::vector<models::Record>& r) -> Status {
      r.push_back(record_of(static_cast<std::uint32_t>(r.size())));
      return {};
    });
  };
  // The steps build on each other, so their order matters: the delete comes last because earlier
  // steps still write to `second`. The whole save starts from `first` as it was at creation, and
  // so carries the notebook "Sagas" that an earlier step had taken away.
  const Step steps[] = {
      {"a create", [&] { return bool(pages_.create("Third", std::string("Poems"))); }},
      {"a new title", [&] { return bool(pages_.update_meta(second.id, [](models::PageMeta& m) { m.title = "Renamed"; })); }},
      {"a new notebook", [&] { return bool(pages_.update_meta(second.id, [](models::PageMeta& m) { m.world = "Odes"; })); }},
      {"no notebook", [&] { return bool(pages_.update_meta(first.id, [](models::PageMeta& m) { m.world.reset(); })); }},
      {"the recording's length", [&] { return bool(pages_.update_meta(first.id, [](models::PageMeta& m) { m.seconds = 4.25; })); }},
      {"a whole save", [&] { models::PageMeta m = first; m.title = "Saved"; return bool(pages_.save_meta(m)); }},
      {"a passage appended", [&] { return bool(pages_.append_next(first.id, record_of(0))); }},
      {"passages changed", [&] { return bool(renewing(false)); }},
      {"passages changed, renewed", [&] { return bool(renewing(true)); }},
      {"a rewrite, renewed", [&] { return bool(pages_.rewrite(second.id, {record_of(3)}, true)); }},
      {"a delete", [&] { return bool(pages_.delete_page(second.id)); }},
  };
  // Comparing after each step, not once at the end, tells which kind of write let memory and disk
  // drift apart.
  for (const Step& step : steps) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct times
    ASSERT_TRUE(step.write()) << step.what;
    EXPECT_EQ(pages_.all().value(), fresh()) << step.what;
    EXPECT_EQ(pages_.worlds().value(), fresh_worlds()) << step.what;
  }
  // Three pages were created, "Third" by the first step, and one was deleted.
  ASSERT_EQ(pages_.all().value().size(), 2u);

  // Writes that fail: page.json's temporary cannot be written, or the change refuses.
  const std::vector<models::PageMeta> before = pages_.all().value();
  const Step failing[] = {
      {"a title", [&] { return bool(pages_.update_meta(first.id, [](models::PageMeta& m) { m.title = "Never"; })); }},
      {"a whole save", [&] { models::PageMeta m = first; m.world = "Never"; return bool(pages_.save_meta(m)); }},
      {"a renewing rewrite", [&] { return bool(pages_.rewrite(first.id, {}, true)); }},
      {"a renewing change", [&] { return bool(renewing(true)); }},
      {"a refused change", [&] {
         // Alters its argument before it refuses. The list must still equal `before`, so a change
         // made inside a refused callback may not reach it.
         return bool(pages_.update_meta(first.id, [](models::PageMeta& m) -> Status {
           m.title = "Never";
           return fail(ErrorKind::argument, "no");
         }));
       }},
  };
  // A directory cannot be opened as a file for writing, so each save of page.json fails at its
  // temporary. Unlike a permission bit, this also holds when the tests run as root.
  fs::create_directory(file(first.id, "page.json.tmp"));
  for (const Step& step : failing) {
    EXPECT_FALSE(step.write()) << step.what;
    EXPECT_EQ(pages_.all().value(), before) << step.what;
  }
  fs::remove(file(first.id, "page.json.tmp"));
  // The same comparison against the disk: the failed writes left no trace there either.
  EXPECT_EQ(fresh(), before);
  // A well-formed id with no page behind it; the failed delete must not disturb the list.
  EXPECT_FALSE(pages_.delete_page("000000000000"));
  EXPECT_EQ(pages_.all().value(), before);

  // A page whose file is found damaged leaves the list, as it would a fresh one.
  spit(file(first.id, "page.json"), "{");
  // Order matters here: the file was spoiled behind the store's back, and this read by id is what
  // discovers it. Only afterwards can the list in memory agree with a fresh one, leaving "Third"
  // alone.
  EXPECT_TRUE(pages_.meta(first.id).error().is(ErrorKind::damaged));
  EXPECT_EQ(pages_.all().value(), fresh());
  EXPECT_EQ(pages_.all().value().size(), 1u);
}

// A page that its id cannot open is left out of the list, with a warning that names it; the
// other pages, the notebooks and the mentions are served all the same.
TEST_F(PagesTest, APageThatCannotBeOpenedIsLeftOut) {
  const std::string ada = "aaaaaaaaaaaa";
  const models::PageMeta good = make("Good", std::string("Sagas"));
  ASSERT_TRUE(pages_.append_next(good.id, record_of(0, "Ada", {name_of(ada, 0, 3)})));
  // Gives the broken pages the notebook "Poems", so that one of them slipping into the list would
  // also show up among the notebooks.
  auto meta_of = [](std::string id) {
    return models::PageMeta{std::move(id), "t", std::string("Poems"), "2024-01-01T00:00:00.000+00:00",
                            "2024-01-01T00:00:00.000+00:00", 0};
  };
  // Cut at half its length below, this leaves an object without its closing brace, which no JSON
  // reader accepts.
  const std::string whole = models::pretty(meta_of("bbbbbbbbbbb1")).value();
  struct Broken {
    std::string what, folder, page_json;  // an empty page_json: set up below
  };
  // Each entry fails for its own reason. The third is sound JSON, but names another page than its
  // folder does; in the fourth folder and id agree, but the id lacks the form of one. The last two
  // have no text, because what stands at page.json is not a regular file.
  const std::vector<Broken> broken = {
      {"cut short", "bbbbbbbbbbb1", whole.substr(0, whole.size() / 2)},
      {"a bad UTF-8 byte", "bbbbbbbbbbb2", "{\"id\": \"bbbbbbbbbbb2\", \"title\": \"\xff\"}"},
      {"another page's id", "bbbbbbbbbbb3", models::pretty(meta_of("cccccccccccc")).value()},
      {"not an id", "not-a-page", models::pretty(meta_of("not-a-page")).value()},
      {"a folder", "bbbbbbbbbbb4", ""},
      {"a FIFO", "bbbbbbbbbbb5", ""},
  };
  for (const Broken& b : broken) {
    fs::create_directories(folder() / b.folder);
    if (!b.page_json.empty()) spit(file(b.folder, "page.json"), b.page_json);
  }
  fs::create_directories(file("bbbbbbbbbbb4", "page.json"));
  // Opening a FIFO for reading normally blocks until someone opens it for writing. A store that
  // did so would hang at open, so the object has to live until `released` is checked.
  const Fifo fifo(file("bbbbbbbbbbb5", "page.json"));
  // A page whose passages cannot be read is listed, but has no mentions to give.
  const models::PageMeta unreadable = make("Unreadable");
  // A directory in place of the passages: page.json is sound, so the metadata can be listed
  // although reading the records fails.
  fs::create_directories(file(unreadable.id, "passages.jsonl"));

  // The list is read at open.
  Captured warnings("quillfen::store");
  // Opened after the broken folders exist and after the capture of warnings began; `pages_` was
  // opened before either.
  Pages opened = Pages::open(folder()).value();
  auto all = opened.all();
  ASSERT_TRUE(all) << all.error().message();
  // A set, because this test is about which pages are listed and not about their order.
  std::set<std::string> listed;
  for (const models::PageMeta& m : *all) listed.insert(m.id);
  EXPECT_EQ(listed, (std::set<std::string>{good.id, unreadable.id}));
  EXPECT_EQ(opened.worlds().value(), std::vector<std::string>{"Sagas"});
  auto mentions = opened.mentions(ada);
  ASSERT_TRUE(mentions) << mentions.error().message();
  // The unreadable page costs only its own mentions: the one from `good` is still found.
  ASSERT_EQ(mentions->size(), 1u);
  EXPECT_EQ((*mentions)[0].page_id, good.id);
  EXPECT_FALSE(fifo.released()) << "a read waited for a writer";

  const std::string logged = warnings.text();
  // A broken page is named by the full path of its page.json, so the warning leads straight to the
  // file.
  for (const Broken& b : broken)
    EXPECT_NE(logged.find(file(b.folder, "page.json").string()), std::string::npos) << b.what << "\n" << logged;
  // Here page.json was fine and the passages were not; this warning names the page by id.
  EXPECT_NE(logged.find("page=" + unreadable.id), std::string::npos) << logged;
  // Opening one by its id still fails as before; one that does not read is damaged.
  EXPECT_TRUE(opened.meta("bbbbbbbbbbb1").error().is(ErrorKind::damaged));
  EXPECT_FALSE(opened.meta("bbbbbbbbbbb5"));
}

TEST_F(PagesTest, ADeletionThatACrashCutShortIsFinishedAndNeverListed) {
  const models::PageMeta kept = make("Kept");
  const models::PageMeta gone = make("Gone");
  // Gives the folder a second file, so finishing the deletion means removing more than page.json.
  ASSERT_TRUE(pages_.append_next(gone.id, record_of(0)));
  // Moved aside by a delete, then the process was killed before the folder was emptied.
  const fs::path aside = folder() / (".deleted-" + gone.id + "-0123456789ab");
  // Renaming the folder by hand stages the moment between the two halves of a delete: gone under
  // its id, with its files still on disk.
  fs::rename(folder() / gone.id, aside);

  // `pages_` still has the page in memory, so the recovery can be seen only in a store opened
  // after the rename.
  Pages reopened = Pages::open(folder()).value();
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(reopened.all().value(), std::vector<models::PageMeta>{kept});
  EXPECT_EQ(reopened.meta(gone.id).error().message(), Missing::page);
}

// What a crash during a create leaves (a page folder holding nothing but page.json's temporary
// file, or nothing at all), and the temporaries of saves cut short beside a page's page.json,
// are swept at open, each logged; everything else stays as it is.
TEST_F(PagesTest, OpenSweepsOnlyWhatAnInterruptedWriteLeft) {
  const models::PageMeta kept = make("Kept");
  ASSERT_TRUE(pages_.append_next(kept.id, record_of(0)));
  const std::string passages = slurp(file(kept.id, "passages.jsonl"));
  struct Beside {
    std::string name;
    bool swept;
  };
  // The swept names match exactly, not by their ending: "notes.tmp" and "audio.wav.tmp" stay, and
  // so does "passages.jsonl.tmp.tmp", although it begins with a swept name.
  const Beside beside[] = {
      {"page.json.tmp", true},  {"passages.jsonl.tmp", true}, {"audio.wav.tmp", false},
      {"notes.tmp", false},     {"page.json.bak", false},     {"passages.jsonl.tmp.tmp", false},
  };
  for (const Beside& b : beside) spit(file(kept.id, b.name), "{");
  struct Item {
    std::string what, folder;
    std::vector<std::pair<std::string, std::string>> files;
    bool swept;
  };
  // A folder goes only if it is named as a page and is empty or holds page.json.tmp alone. One
  // more file may be the user's work, such as a recording whose metadata was lost, so the folder
  // then stays with its temporary.
  const Item items[] = {
      {"an empty page folder", "aaaaaaaaaaa1", {}, true},
      {"page.json's temporary alone", "aaaaaaaaaaa2", {{"page.json.tmp", "{\"id\""}}, true},
      {"a recording beside it", "aaaaaaaaaaa3", {{"page.json.tmp", ""}, {"audio.wav", "RIFF"}}, false},
      {"passages beside it", "aaaaaaaaaaa4", {{"page.json.tmp", ""}, {"passages.jsonl", "{}\n"}}, false},
      {"another file alone", "aaaaaaaaaaa5", {{"passages.jsonl.tmp", ""}}, false},
      {"a folder not named as a page", "notes", {}, false},
  };
  for (const Item& item : items) {
    fs::create_directories(folder() / item.folder);
    for (const auto& [name, bytes] : item.files) spit(file(item.folder, name), bytes);
  }
  fs::create_directories(file("aaaaaaaaaaa6", "page.json.tmp"));  // a folder under the temporary's name
  fs::create_directories(dir_ / "elsewhere");
  // Lies outside the store as the target of the links below. If the sweep followed a link, this
  // file would be the one to vanish.
  spit(dir_ / "elsewhere" / "page.json.tmp", "");
  fs::create_directories(folder() / "aaaaaaaaaaa7");
  fs::create_symlink(dir_ / "elsewhere" / "page.json.tmp", file("aaaaaaaaaaa7", "page.json.tmp"));
  fs::create_directory_symlink(dir_ / "elsewhere", folder() / "aaaaaaaaaaa8");  // a link named as a page
  spit(folder() / "aaaaaaaaaaa9", "");  // a file named as a page

  // Only a regular file is a temporary: a folder or a link by that name stays.
  const models::PageMeta other = make("Other");
  fs::create_directories(file(other.id, "page.json.tmp"));
  // The same name that is swept beside `kept` when it is a regular file.
  fs::create_symlink(dir_ / "elsewhere" / "page.json.tmp", file(other.id, "passages.jsonl.tmp"));

  Captured logged("quillfen::store");
  Pages reopened = Pages::open(folder()).value();
  for (const Item& item : items) {
    EXPECT_EQ(fs::exists(folder() / item.folder), !item.swept) << item.what;
    // The line feed makes the match exact. Without it a folder's path would also be found inside
    // the path of a file within it.
    const bool said = logged.text().find((folder() / item.folder).string() + "\n") != std::string::npos;
    EXPECT_EQ(said, item.swept) << item.what << "\n" << logged.text();
  }
  for (const Beside& b : beside) {
    EXPECT_EQ(fs::exists(file(kept.id, b.name)), !b.swept) << b.name;
    // Likewise needed here: the path of "passages.jsonl.tmp" is the beginning of that of
    // "passages.jsonl.tmp.tmp".
    const bool said = logged.text().find(file(kept.id, b.name).string() + "\n") != std::string::npos;
    EXPECT_EQ(said, b.swept) << b.name << "\n" << logged.text();
  }
  EXPECT_EQ(slurp(file(kept.id, "passages.jsonl")), passages);
  EXPECT_TRUE(fs::is_directory(file(other.id, "page.json.tmp")));
  EXPECT_TRUE(fs::is_symlink(file(other.id, "passages.jsonl.tmp")));
  EXPECT_TRUE(fs::is_directory(file("aaaaaaaaaaa6", "page.json.tmp")));
  EXPECT_TRUE(fs::is_symlink(file("aaaaaaaaaaa7", "page.json.tmp")));
  EXPECT_TRUE(fs::is_symlink(folder() / "aaaaaaaaaaa8"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "page.json.tmp"));
  EXPECT_TRUE(fs::exists(folder() / "aaaaaaaaaaa9"));
  // `kept` and `other`. The folders left without a page.json survive on disk but are not pages.
  EXPECT_EQ(reopened.all().value().size(), 2u);
  EXPECT_EQ(reopened.meta(kept.id).value(), kept);
}

// A create whose page.json cannot be written takes its folder away with it. The new page's id
// is drawn inside the call, so the write is made to fail by the process's file size limit.
TEST_F(PagesTest, ACreateThatCannotWriteItsFileLeavesNoFolder) {
  // Created before the limit is set, to show that a failed create leaves a neighbouring page
  // alone.
  const models::PageMeta kept = make("Kept");
  {
    // Holds the limit for one scope. The destructor also runs when an ASSERT leaves the test
    // early; otherwise later tests in this process could not write files.
    struct Limited {
      rlimit before{};
      // Runs before the constructor's body, so the signal is ignored by the time the limit drops.
      // By default SIGXFSZ ends the process; ignored, the write returns an error that the store
      // can report.
      void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
      Limited() {
        ::getrlimit(RLIMIT_FSIZE, &before);
        // Only the soft limit is lowered in this copy. The hard limit keeps its value, so a
        // process without privileges may raise the soft one again afterwards.
        rlimit none = before;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
      }
      ~Limited() {
        ::setrlimit(RLIMIT_FSIZE, &before);
        // Restored after the limit: while the limit is still zero, the signal has to stay ignored.
        std::signal(SIGXFSZ, handler);
      }
    } limited;
    auto made = pages_.create("Lost", std::string("Sagas"));
    ASSERT_FALSE(made);
    // The id of the lost page is not known here, so only the part of the path up to the store's
    // folder can be compared.
    EXPECT_TRUE(made.error().message().starts_with("writing " + folder().string())) << made.error().message();
  }
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(folder())) left.push_back(item.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{kept.id});
  EXPECT_EQ(pages_.all().value(), std::vector<models::PageMeta>{kept});
  EXPECT_EQ(pages_.worlds().value(), std::vector<std::string>{});
  // A failed create does not leave the store stuck; the next one works as soon as the limit is
  // lifted.
  EXPECT_TRUE(pages_.create("Next", std::nullopt));
}

TEST_F(PagesTest, DeleteRemovesThePageFolder) {
  const models::PageMeta meta = make();
  ASSERT_TRUE(pages_.append_next(meta.id, record_of(0)));
  ASSERT_TRUE(pages_.delete_page(meta.id));
  EXPECT_FALSE(fs::exists(folder() / meta.id));
  EXPECT_TRUE(fs::is_empty(folder()));  // nothing set aside stays
  EXPECT_EQ(pages_.meta(meta.id).error().message(), Missing::page);
  // A caller may still hold the metadata of a deleted page. Saving it is refused and does not
  // bring the page back.
  EXPECT_EQ(pages_.save_meta(meta).error().message(), Missing::page);
  EXPECT_EQ(pages_.delete_page(meta.id).error().message(), Missing::page);
}

// ---- records ----

TEST_F(PagesTest, RecordsDecodeLineByLine) {
  const std::string id = make().id;
  // A page without a passages file has no records; that is no error.
  EXPECT_TRUE(pages_.records(id).value().empty());
  // Each line fails at another stage. In the second, byte C3 opens a two-byte character but 28
  // cannot continue it; the last is sound JSON, with a number where an object belongs.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"half a record", "{\"passage\":{\"seq\":"},
      {"not UTF-8", "{\"passage\":\"\xc3\x28\"}"},
      {"an empty line", ""},
      {"a wrong type", "{\"passage\":1,\"audio_from_s\":0,\"spans\":{}}"},
  };
  for (const auto& [what, line] : broken) {
    // The bad line stands between two good ones, so the result shows both that reading goes on
    // after it and that the line before is kept.
    spit(file(id, "passages.jsonl"), line_of(record_of(0)) + line + "\n" + line_of(record_of(1)));
    EXPECT_EQ(seqs_of(pages_.records(id).value()), (std::vector<std::uint32_t>{0, 1})) << what;
  }
  // A carriage return before the line feed, and a last line without one.
  spit(file(id, "passages.jsonl"), models::compact(record_of(0)).value() + "\r\n" + models::compact(record_of(4)).value());
  EXPECT_EQ(seqs_of(pages_.records(id).value()), (std::vector<std::uint32_t>{0, 4}));

  auto found = pages_.record(id, 4).value();
  // `index` is the position in `records`, not the passage's number: passage 4 is the second of
  // two, so 1.
  EXPECT_EQ(found.index, 1u);
  EXPECT_EQ(found.records.size(), 2u);
  auto none = pages_.record(id, 3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), Missing::passage);
  EXPECT_EQ(pages_.page(id).value().passages.size(), 2u);
}

TEST_F(PagesTest, AppendNextNumbersPassages) {
  const std::string id = make().id;
  // The number in the record is a request, and the number given comes back in the result. A
  // request stands if it lies above the highest number on the page; otherwise the passage gets
  // that highest number plus one.
  EXPECT_EQ(pages_.append_next(id, record_of(0)).value().passage.seq, 0u);
  const std::string other = make().id;
  EXPECT_EQ(pages_.append_next(other, record_of(5)).value().passage.seq, 5u);  // an empty page takes what is asked

  // Both lie above what is there, so they are taken as asked and the gap from 2 to 6 stays open.
  for (std::uint32_t seq : {1u, 7u}) ASSERT_TRUE(pages_.append_next(id, record_of(seq)));
  // 2 is free but below the highest, 7, so the passage becomes 8. Numbers in file order therefore
  // keep rising.
  EXPECT_EQ(pages_.append_next(id, record_of(2)).value().passage.seq, 8u);
  EXPECT_EQ(pages_.append_next(id, record_of(9)).value().passage.seq, 9u);
  EXPECT_EQ(seqs_of(pages_.records(id).value()), (std::vector<std::uint32_t>{0, 1, 7, 8, 9}));
  const std::string text = slurp(file(id, "passages.jsonl"));
  // Five passages, five line feeds: an append adds exactly one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST_F(PagesTest, ATornLastLineCostsOnlyItself) {
  const std::string id = make().id;
  ASSERT_TRUE(pages_.append_next(id, record_of(0)));
  ASSERT_TRUE(pages_.append_next(id, record_of(1)));
  // A crash cut the last line short.
  std::string text = slurp(file(id, "passages.jsonl"));
  // Ten bytes take the line feed and the end of the JSON with it, so the rest of the line no
  // longer parses.
  text.resize(text.size() - 10);
  spit(file(id, "passages.jsonl"), text);
  EXPECT_EQ(seqs_of(pages_.records(id).value()), (std::vector<std::uint32_t>{0}));

  // The torn passage 1 does not count, so the highest number is 0 and 1 is given again. The new
  // record must also begin on a line of its own: joined to the torn text it would be unreadable
  // too, and the next check would find only 0.
  EXPECT_EQ(pages_.append_next(id, record_of(0)).value().passage.seq, 1u);
  EXPECT_EQ(seqs_of(pages_.records(id).value()), (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(PagesTest, AnInvalidUtf8LineDoesNotEmptyThePage) {
  const std::string id = make().id;
  for (std::uint32_t seq : {0u, 1u, 2u}) ASSERT_TRUE(pages_.append_next(id, record_of(seq)));
  std::string text = slurp(file(id, "passages.jsonl"));
  // The inner search finds the first line feed, and the outer one starts from there, which lands
  // in passage 1. FF occurs nowhere in valid UTF-8.
  const std::size_t at = text.find("some words", text.find('\n'));  // in the second line
  text[at] = '\xff';
  spit(file(id, "passages.jsonl"), text);

  EXPECT_EQ(seqs_of(pages_.records(id).value()), (std::vector<std::uint32_t>{0, 2}));
  // Writers go on from what is readable; numbering does not start again.
  EXPECT_EQ(pages_.append_next(id, record_of(0)).value().passage.seq, 3u);
  // Works on the readable records, so `front` is passage 0. The file is written anew from what the
  // callback leaves, with the damaged line between 0 and 2 still in it.
  ASSERT_TRUE(pages_.update(id, false, [](std::vector<models::Record>& records) -> Status {
    records.front().passage.text = "changed";
    return {};
  }));
  auto records = pages_.records(id).value();
  EXPECT_EQ(seqs_of(records), (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(records.front().passage.text, "changed");
}

// A line that does not read (damaged, or written by a build that knows more) is never lost to
// a rewrite: it goes back as it was, after the record it followed.
TEST_F(PagesTest, RewritesKeepTheLinesTheyCannotRead) {
  // Stands first in the file and so follows no record; in the expected texts below it stays at the
  // top. The 7 in it does not count for numbering, as the line is not JSON.
  const std::string damaged = "{\"passage\":{\"seq\":7,\"text\":\"\xff";
  // A verdict this build has no name for.
  const std::string newer =
      R"({"passage":{"seq":12,"start_s":1.0,"end_s":2.0,"text":"t","names":[{"entry_id":"e","written":"E",)"
      R"("start":0,"end":1,"confidence":0.5,"verdict":"maybe"}],"maybe":[]},"audio_from_s":1.0,"spans":{}})";
  // Guards the setup: if this build could read the line, the cases below would prove nothing about
  // unreadable ones.
  ASSERT_FALSE(models::read<models::Record>(newer));
  // The order is: damaged, 0, newer, 1, an empty line, 2. The empty line holds nothing to
  // preserve, and the expected texts leave it out.
  const std::string file_text =
      damaged + "\n" + line_of(record_of(0)) + newer + "\n" + line_of(record_of(1)) + "\n" + line_of(record_of(2));
  models::Record changed = record_of(1);
  changed.passage.text = "changed";

  // `want` is the complete file after the rewrite, so a line that is lost, doubled or moved shows
  // up.
  struct Case {
    std::string what;
    std::function<Status(Pages&, const std::string&)> rewrite;
    std::string want;
  };
  // The second case drops passage 0, the one the newer line followed. With its place gone, that
  // line goes to the end, after 2. With no records left, the two unreadable lines remain in their
  // old order.
  const Case cases[] = {
      {"an update in place",
       [](Pages& pages, const std::string& id) {
         // Unreadable lines are not handed to the callback, so index 1 is passage 1, not the newer
         // line.
         return pages.update(id, true, [](std::vector<models::Record>& r) -> Status {
           r[1].passage.text = "changed";
           return {};
         });
       },
       damaged + "\n" + line_of(record_of(0)) + newer + "\n" + line_of(changed) + line_of(record_of(2))},
      {"a rewrite without the record a line followed",
       [](Pages& pages, const std::string& id) { return pages.rewrite(id, {record_of(1), record_of(2)}, false); },
       damaged + "\n" + line_of(record_of(1)) + line_of(record_of(2)) + newer + "\n"},
      {"a rewrite of nothing", [](Pages& pages, const std::string& id) { return pages.rewrite(id, {}, false); },
       damaged + "\n" + newer + "\n"},
  };
  // Each case starts on a page of its own, with the same text written directly into it.
  for (const Case& c : cases) {
    const std::string id = make().id;
    spit(file(id, "passages.jsonl"), file_text);
    Captured warnings("quillfen::store");
    ASSERT_TRUE(c.rewrite(pages_, id)) << c.what;
    EXPECT_EQ(slurp(file(id, "passages.jsonl")), c.want) << c.what;
    EXPECT_NE(warnings.text().find(file(id, "passages.jsonl").string()), std::string::npos) << c.what;
    // The line of the newer build keeps its number: the next passage comes after it.
    EXPECT_EQ(pages_.append_next(id, record_of(0)).value().passage.seq, 13u) << c.what;
  }
}

TEST_F(PagesTest, APassagesFileThatCannotBeReadStopsEveryWriter) {
  const std::string id = make().id;
  {
    // The inner scope ends the FIFO's life before another kind of obstacle takes its path.
    const Fifo fifo(file(id, "passages.jsonl"));
    EXPECT_FALSE(pages_.records(id));
    EXPECT_FALSE(fifo.released()) << "the read waited for a writer";
  }
  // Harmless if the name is already gone: `remove` then returns false and does not throw.
  fs::remove(file(id, "passages.jsonl"));
  fs::create_directories(file(id, "passages.jsonl"));  // exists, cannot be read as a file
  EXPECT_FALSE(pages_.records(id));
  EXPECT_FALSE(pages_.page(id));
  EXPECT_FALSE(pages_.append_next(id, record_of(0)));
  // Records whether the callback ran. Handing it an empty list after a failed read would look like
  // an empty page, and writing that back would destroy the passages.
  bool changed = false;
  EXPECT_FALSE(pages_.update(id, true, [&](std::vector<models::Record>&) -> Status {
    changed = true;
    return {};
  }));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(fs::is_directory(file(id, "passages.jsonl")));
}

TEST_F(PagesTest, RewriteReplacesRecordsAndRenewsOnlyWhenAsked) {
  const models::PageMeta meta = make();
  ASSERT_TRUE(pages_.append_next(meta.id, record_of(0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The records are stored in the order given, 3 before 2, with no sorting by number.
  ASSERT_TRUE(pages_.rewrite(meta.id, {record_of(3), record_of(2)}, false));
  EXPECT_EQ(seqs_of(pages_.records(meta.id).value()), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(pages_.meta(meta.id).value().updated_at, meta.updated_at);
  EXPECT_EQ(slurp(file(meta.id, "passages.jsonl")), line_of(record_of(3)) + line_of(record_of(2)));

  ASSERT_TRUE(pages_.rewrite(meta.id, {}, true));
  EXPECT_EQ(slurp(file(meta.id, "passages.jsonl")), "");
  // The sleep before the first rewrite puts at least two milliseconds between the create and this
  // renewal, so the later time is strictly greater.
  EXPECT_GT(pages_.meta(meta.id).value().updated_at, meta.updated_at);
}

TEST_F(PagesTest, FailedWritesLeaveTheFilesAsTheyWere) {
  const models::PageMeta meta = make();
  ASSERT_TRUE(pages_.append_next(meta.id, record_of(0)));
  const std::string passages = slurp(file(meta.id, "passages.jsonl"));
  const std::string page = slurp(file(meta.id, "page.json"));
  // With a directory at both temporaries, neither passages.jsonl nor page.json can be saved. The
  // finished files stay writable, so a store that wrote to them directly would be caught by the
  // comparisons at the end.
  fs::create_directory(file(meta.id, "passages.jsonl.tmp"));
  fs::create_directory(file(meta.id, "page.json.tmp"));

  auto rewrite = pages_.rewrite(meta.id, {record_of(5)}, false);
  ASSERT_FALSE(rewrite);
  EXPECT_TRUE(rewrite.error().message().starts_with("writing " + file(meta.id, "passages.jsonl.tmp").string()));
  auto update = pages_.update(meta.id, false, [](std::vector<models::Record>& r) -> Status {
    r.clear();
    return {};
  });
  ASSERT_FALSE(update);
  auto saved = pages_.save_meta(meta);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("writing " + file(meta.id, "page.json.tmp").string()));
  EXPECT_FALSE(pages_.update_meta(meta.id, [](models::PageMeta& m) { m.title = "new"; }));
  // With page.json's save blocked alone, a change that renews the time writes no passage either.
  fs::remove(file(meta.id, "passages.jsonl.tmp"));
  // A renewing update touches two files. Had the passages been put in place first, the failure at
  // page.json would leave them changed and the call reported as failed.
  EXPECT_FALSE(pages_.update(meta.id, true, [](std::vector<models::Record>& r) -> Status {
    r.clear();
    return {};
  }));
  EXPECT_FALSE(pages_.rewrite(meta.id, {record_of(5)}, true));
  // Not a finite number: nothing at all is written.
  models::Record bad = record_of(6);
  // JSON has no way to write infinity, so the record cannot be encoded. It comes after a good one
  // in the rewrite, which shows that encoding has to succeed for the whole list before the old
  // file is replaced.
  bad.passage.end_s = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(pages_.rewrite(meta.id, {record_of(5), bad}, false));
  EXPECT_FALSE(pages_.append_next(meta.id, bad));

  // One comparison covers the failures above, since none of them was allowed to change a byte.
  EXPECT_EQ(slurp(file(meta.id, "passages.jsonl")), passages);
  EXPECT_EQ(slurp(file(meta.id, "page.json")), page);
}

TEST_F(PagesTest, UpdateWritesOnlyWhenTheChangeSucceeds) {
  const models::PageMeta meta = make();
  for (std::uint32_t seq : {0u, 1u}) ASSERT_TRUE(pages_.append_next(meta.id, record_of(seq)));
  const std::string before = slurp(file(meta.id, "passages.jsonl"));

  // The callback's result type becomes that of the update, and its error comes back with its kind
  // intact. It empties the list first, to show that changes before a refusal are dropped.
  Result<int> refused = pages_.update(meta.id, true, [](std::vector<models::Record>& records) -> Result<int> {
    records.clear();
    return fail(ErrorKind::stale, "the page changed");
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::stale));
  EXPECT_EQ(slurp(file(meta.id, "passages.jsonl")), before);
  EXPECT_EQ(pages_.meta(meta.id).value().updated_at, meta.updated_at);

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Erases passage 0 and answers with the remaining count, 1, which the caller receives once the
  // write has succeeded.
  Result<std::size_t> answered = pages_.update(meta.id, true, [](std::vector<models::Record>& records) -> Result<std::size_t> {
    records.erase(records.begin());
    return records.size();
  });
  EXPECT_EQ(answered.value(), 1u);
  EXPECT_EQ(seqs_of(pages_.records(meta.id).value()), (std::vector<std::uint32_t>{1}));
  EXPECT_GT(pages_.meta(meta.id).value().updated_at, meta.updated_at);
}

TEST_F(PagesTest, MetadataSavesRenewTheUpdateTime) {
  models::PageMeta meta = make("Old");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  meta.title = "New";
  // The returned metadata, not the argument, matches the file: the update time is set during the
  // save.
  models::PageMeta saved = pages_.save_meta(meta).value();
  EXPECT_GT(saved.updated_at, meta.updated_at);
  EXPECT_EQ(pages_.meta(meta.id).value(), saved);

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Starts from what is stored, so the title "New" survives although this change names only the
  // length.
  models::PageMeta changed = pages_.update_meta(meta.id, [](models::PageMeta& m) { m.seconds = 12.5; }).value();
  EXPECT_EQ(changed.title, "New");
  EXPECT_EQ(changed.seconds, 12.5);
  EXPECT_GT(changed.updated_at, saved.updated_at);
  EXPECT_EQ(pages_.meta(meta.id).value(), changed);

  auto refused = pages_.update_meta(meta.id, [](models::PageMeta& m) -> Status {
    m.title = "never";
    return fail(ErrorKind::argument, "no");
  });
  EXPECT_FALSE(refused);
  // The id is also the folder's name, so changing it here would make the metadata disagree with
  // its place on disk. The call fails, and no folder appears under the new id.
  auto moved = pages_.update_meta(meta.id, [](models::PageMeta& m) { m.id = "000000000000"; });
  EXPECT_FALSE(moved);
  EXPECT_EQ(pages_.meta(meta.id).value(), changed);
  EXPECT_FALSE(fs::exists(folder() / "000000000000"));
}

// ---- concurrency ----

TEST_F(PagesTest, ConcurrentAppendsGetDistinctNumbersAndWholeLines) {
  const std::string id = make().id;
  // 8 threads with 50 passages each make the 400 lines counted below.
  constexpr int threads = 8, each = 50;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        std::string text = "thread " + std::to_string(t) + " passage " + std::to_string(i);
        // Each thread asks for 0, so the store has to give distinct numbers itself. Failures are
        // counted and checked after the join, because an assertion in a worker would end only that
        // worker's function.
        if (!pages_.append_next(id, record_of(0, text))) failures.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);

  const std::string text = slurp(file(id, "passages.jsonl"));
  std::set<std::uint32_t> seqs;
  std::size_t lines = 0;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t cut = text.find('\n', from);
    // Checks that the last line is complete, and also keeps the loop finite: `npos` plus one wraps
    // to 0 and would start the walk again.
    ASSERT_NE(cut, std::string::npos);
    // Parsing each line by itself reveals two appends whose bytes were mixed.
    auto r = models::read<models::Record>(std::string_view(text).substr(from, cut - from));
    ASSERT_TRUE(r) << r.error().message();
    seqs.insert(r->passage.seq);
    ++lines;
    from = cut + 1;
  }
  EXPECT_EQ(lines, 400u);
  EXPECT_EQ(seqs.size(), 400u);
  // 400 distinct numbers with a maximum of 399 can only be 0 to 399, so there are no gaps either.
  EXPECT_EQ(*seqs.rbegin(), 399u);
}

TEST_F(PagesTest, UpdatesLoseNoPassageAppendedMeanwhile) {
  const std::string id = make().id;
  ASSERT_TRUE(pages_.append_next(id, record_of(0)));
  constexpr int appends = 60, updates = 60;
  std::thread appender([&] {
    for (int i = 0; i < appends; ++i) ASSERT_TRUE(pages_.append_next(id, record_of(0)));
  });
  std::thread updater([&] {
    for (int i = 0; i < updates; ++i) {
      ASSERT_TRUE(pages_.update(id, false, [](std::vector<models::Record>& records) -> Status {
        // Adds a mark to passage 0 at each turn. An update that worked from an outdated list would
        // lose a mark or an appended passage when it wrote the file back.
        records.front().passage.text += "+";
        return {};
      }));
    }
  });
  appender.join();
  updater.join();
  auto records = pages_.records(id).value();
  // 61 records: the one from the start and 60 appended.
  EXPECT_EQ(records.size(), 1u + appends);
  EXPECT_EQ(records.front().passage.text, "some words" + std::string(updates, '+'));
}

TEST_F(PagesTest, ARenewRacingAMetadataSaveLosesNothing) {
  const std::string id = make().id;
  ASSERT_TRUE(pages_.append_next(id, record_of(0)));
  // Lets the second thread go only once the update's callback is running, that is, while the
  // update is in progress.
  std::barrier meet(2);
  std::atomic<bool> saving_started{false};
  std::thread renewer([&] {
    ASSERT_TRUE(pages_.update(id, true, [&](std::vector<models::Record>&) -> Status {
      meet.arrive_and_wait();  // the narration now saves while this update holds the page
      while (!saving_started.load()) std::this_thread::yield();
      // Gives the other thread time to get into its save. If that save were let through now, the
      // renewal would later write back page.json as read before it, and the length 42 would be
      // lost.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return {};
    }));
  });
  std::thread narration([&] {
    meet.arrive_and_wait();
    // Set just before the call, because nothing can be signalled from inside it; the sleep in the
    // callback covers the remaining step.
    saving_started.store(true);
    ASSERT_TRUE(pages_.update_meta(id, [](models::PageMeta& m) { m.seconds = 42.0; }));
  });
  renewer.join();
  narration.join();
  EXPECT_EQ(pages_.meta(id).value().seconds, 42.0);

  // The same with a whole-metadata save read before the renew began.
  models::PageMeta stale = pages_.meta(id).value();
  // 43 differs from the stored 42, so the final check can tell whether this second save landed.
  stale.seconds = 43.0;
  std::barrier again(2);
  std::thread renewer2([&] {
    ASSERT_TRUE(pages_.update(id, true, [&](std::vector<models::Record>&) -> Status {
      again.arrive_and_wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return {};
    }));
  });
  // The main thread is the second party this time, so the save below begins while the renewal is
  // in its callback.
  again.arrive_and_wait();
  ASSERT_TRUE(pages_.save_meta(stale));  // waits for the renew to finish, then lands
  renewer2.join();
  EXPECT_EQ(pages_.meta(id).value().seconds, 43.0);
}

TEST_F(PagesTest, ConcurrentMetadataChangesAllLand) {
  // An empty title, so that at the end it consists of nothing but the letters added.
  const std::string id = make("").id;
  constexpr int each = 40;
  std::thread titles([&] {
    for (int i = 0; i < each; ++i) ASSERT_TRUE(pages_.update_meta(id, [](models::PageMeta& m) { m.title += "t"; }));
  });
  std::thread seconds([&] {
    for (int i = 0; i < each; ++i) ASSERT_TRUE(pages_.update_meta(id, [](models::PageMeta& m) { m.seconds += 1; }));
  });
  std::thread renews([&] {
    // Passages stay empty, but the renewal writes page.json, which makes this a third writer of
    // the file the other two change.
    for (int i = 0; i < each; ++i) ASSERT_TRUE(pages_.rewrite(id, {}, true));
  });
  titles.join();
  seconds.join();
  renews.join();
  models::PageMeta meta = pages_.meta(id).value();
  // Each change reads the stored value and adds to it, so 40 letters and 40 seconds mean that no
  // read-and-write pair overlapped another.
  EXPECT_EQ(meta.title, std::string(each, 't'));
  EXPECT_EQ(meta.seconds, each);
}

// ---- mentions ----

TEST_F(PagesTest, MentionsFollowLaterWrites) {
  const std::string ada = "aaaaaaaaaaaa", bob = "bbbbbbbbbbbb";
  const models::PageMeta first = make("First", std::string("Sagas"));
  // "Ada" covers 0 to 3 and "Bob" 8 to 11, the ends exclusive.
  ASSERT_TRUE(pages_.append_next(first.id, record_of(0, "Ada met Bob", {name_of(ada, 0, 3), name_of(bob, 8, 11)})));
  ASSERT_TRUE(pages_.append_next(first.id, record_of(1, "Ada again", {name_of(ada, 0, 3, models::Verdict::wrong)})));
  ASSERT_TRUE(pages_.append_next(first.id, record_of(2, "nobody")));

  auto mentions = pages_.mentions(ada).value();
  // Passage 1 names Ada too, but its verdict is `wrong`, so it does not count as a mention.
  ASSERT_EQ(mentions.size(), 1u);
  // Passage 0, characters 0 to 3: nothing before the name, then the name as cut from the text,
  // then the rest with its leading blank.
  EXPECT_EQ(mentions[0], (Mention{first.id, "First", std::string("Sagas"), 0, 0, 3, "", "Ada", " met Bob"}));
  EXPECT_TRUE(pages_.mentions("cccccccccccc").value().empty());

  // Written after the index was built.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const models::PageMeta second = make("Second");
  // Characters 5 to 8 of "then Ada". A name judged `right` counts just as one without a verdict
  // does.
  ASSERT_TRUE(pages_.append_next(second.id, record_of(0, "then Ada", {name_of(ada, 5, 8, models::Verdict::right)})));
  mentions = pages_.mentions(ada).value();
  ASSERT_EQ(mentions.size(), 2u);
  EXPECT_EQ(mentions[0].page_id, second.id);  // newest first
  EXPECT_EQ(mentions[0].world, std::nullopt);
  EXPECT_EQ(mentions[1].page_id, first.id);

  // A save renews the first page; a rewrite changes its names.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A copy of the metadata from the create; saving it both renames the page and makes it the
  // newest, so it moves ahead of `second`.
  models::PageMeta renamed = first;
  renamed.title = "Renamed";
  ASSERT_TRUE(pages_.save_meta(renamed));
  mentions = pages_.mentions(ada).value();
  ASSERT_EQ(mentions.size(), 2u);
  EXPECT_EQ(mentions[0].page_id, first.id);
  EXPECT_EQ(mentions[0].page_title, "Renamed");

  // Swaps the verdicts: passage 0 loses its mention of Ada and passage 1 gains one. No renewal is
  // asked for, so the order of the pages stays and a changed answer comes from the passages alone.
  ASSERT_TRUE(pages_.update(first.id, false, [&](std::vector<models::Record>& records) -> Status {
    records[0].passage.names[0].verdict = models::Verdict::wrong;
    records[1].passage.names[0].verdict = std::nullopt;
    return {};
  }));
  mentions = pages_.mentions(ada).value();
  ASSERT_EQ(mentions.size(), 2u);
  EXPECT_EQ(mentions[0].seq, 1u);
  EXPECT_EQ(mentions[0].after, " again");
  // Bob stands in passage 0 beside the name just marked wrong; the verdict applies to one name,
  // not to the passage.
  EXPECT_EQ(pages_.mentions(bob).value().size(), 1u);

  ASSERT_TRUE(pages_.delete_page(first.id));
  mentions = pages_.mentions(ada).value();
  ASSERT_EQ(mentions.size(), 1u);
  EXPECT_EQ(mentions[0].page_id, second.id);
}

TEST_F(PagesTest, PagesWithEqualTimesAreMentionedInIdOrder) {
  const std::string ada = "aaaaaaaaaaaa";
  std::vector<std::string> ids;
  // Deliberately not in order, so that neither the order of writing nor its reverse equals the
  // expected one.
  for (const char* id : {"bbbbbbbbbbbb", "aaaaaaaaaaa0", "cccccccccccc"}) {
    // Written by hand because `create` draws its own id and time, and a tie needs three equal
    // times.
    models::PageMeta meta{id, "t", std::nullopt, "2024-01-01T00:00:00.000+00:00", "2024-01-01T00:00:00.000+00:00", 0};
    fs::create_directories(folder() / id);
    spit(file(id, "page.json"), models::pretty(meta).value());
    spit(file(id, "passages.jsonl"), line_of(record_of(0, "Ada", {name_of(ada, 0, 3)})));
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> got;
  Pages reopened = Pages::open(folder()).value();  // written beside the store: read at open
  const std::vector<Mention> mentions = reopened.mentions(ada).value();
  for (const Mention& m : mentions) got.push_back(m.page_id);
  EXPECT_EQ(got, ids);
}

TEST(Mention, TheValueFormSortsKeysAndTheRecordFormKeepsThem) {
  // Title first, notebook absent, passage 3, characters 4 to 7, then the text before, the name and
  // the text after. The absent notebook appears as null in both forms and is not left out.
  Mention m{"aaaaaaaaaaaa", "Title", std::nullopt, 3, 4, 7, "b", "t", "a"};
  EXPECT_EQ(json::compact(models::value(m)).value(),
            R"({"after":"a","before":"b","end":7,"page_id":"aaaaaaaaaaaa","page_title":"Title","seq":3,"start":4,"text":"t","world":null})");
  EXPECT_EQ(models::compact(m).value(),
            R"({"page_id":"aaaaaaaaaaaa","page_title":"Title","world":null,"seq":3,"start":4,"end":7,"before":"b","text":"t","after":"a"})");
}

// ---- around ----

// A text of `length` characters: "w" everywhere, with a blank at each listed position.
std::string text_with_blanks(std::size_t length, const std::vector<std::size_t>& blanks) {
  std::string text(length, 'w');
  // Positions must lie below `length`, as the index is not checked.
  for (std::size_t b : blanks) text[b] = ' ';
  return text;
}

TEST(Around, CutsSeventyCharactersEachSideAtWhiteSpace) {
  // One character but three bytes in UTF-8, and not counted among the seventy.
  const std::string ellipsis = "\u2026";
  // Name at 100..105 of 200 characters. Before it the first blank among 30..99 (35) starts the
  // cut; after it the last blank among 105..174 (170) ends it, and the blank at 169 is trimmed.
  const std::string text = text_with_blanks(200, {10, 35, 80, 119, 169, 170, 190});
  Around a = around(text, 100, 105);
  // The window is 100 - 70 = 30 to 99. The cut falls behind the blank at 35, leaving 36 to 99, 64
  // characters. The blank at 10 is outside the window, and the one at 80 is not the first.
  EXPECT_EQ(a.before, ellipsis + text.substr(36, 64));
  EXPECT_EQ(a.text, text.substr(100, 5));
  // 105 + 70 = 175 ends the window. Cutting at 170 and trimming 169 leaves 105 to 168, again 64
  // characters.
  EXPECT_EQ(a.after, text.substr(105, 64) + ellipsis);

  struct Case {
    std::string name;
    std::string text;
    std::size_t start, end;
    Around want;
  };
  const std::string flat = std::string(150, 'x');
  // With at most 70 characters on a side, that side is kept whole, without an ellipsis, even if it
  // has blanks. With more and no blank in the window, the ellipsis stands alone. Positions are
  // brought into range: 20 and 30 in a text of ten become 10, and an end of 4 before a start of 8
  // becomes 8. In the last case "Ada" begins at character 4 but at byte 10.
  const std::vector<Case> cases = {
      {"starts at 70: whole before", text_with_blanks(100, {5}), 70, 72,
       {text_with_blanks(100, {5}).substr(0, 70), "ww", text_with_blanks(100, {5}).substr(72)}},
      {"no white space before", flat, 100, 101, {ellipsis, "x", flat.substr(101)}},
      {"no white space after", flat, 0, 1, {"", "x", ellipsis}},
      {"ends within 70 of the end", text_with_blanks(80, {}), 2, 10,
       {"ww", std::string(8, 'w'), std::string(70, 'w')}},
      {"past the end", "short text", 20, 30, {"short text", "", ""}},
      {"end before start", "one two three", 8, 4, {"one two ", "", "three"}},
      {"counts characters, not bytes", "é€𝄞 Ada ü", 4, 7, {"é€𝄞 ", "Ada", " ü"}},
  };
  for (const Case& c : cases) EXPECT_EQ(around(c.text, c.start, c.end), c.want) << c.name;
}

// ---- colours ----

TEST(Colours, OpenReadsTheTableOrFailsWithThePath) {
  TempDir dir;
  const fs::path path = dir / "colours.json";
  // No file yet means an empty table and no error, as on a first start.
  EXPECT_TRUE(Colours::open(path).value().map().empty());

  spit(path, "{\"b\": \"rose\", \"a\": \"lime\"}");
  EXPECT_EQ(Colours::open(path).value().map(),
            (models::ColourMap{{"a", models::Colour::lime}, {"b", models::Colour::rose}}));

  // Cut short, an unknown colour, a known one with a capital, an array instead of an object, and a
  // byte that is not UTF-8. Each fails the opening as a whole; no readable part is kept.
  for (std::string bad : {"{\"a\": ", "{\"a\": \"pink\"}", "{\"a\": \"Rose\"}", "[]", "\xff"}) {
    spit(path, bad);
    auto opened = Colours::open(path);
    ASSERT_FALSE(opened) << bad;
    EXPECT_TRUE(opened.error().message().starts_with("reading " + path.string() + ": ")) << opened.error().message();
  }
  fs::remove(path);
  // Something exists here but cannot be read, which must not pass for the missing file accepted
  // above.
  fs::create_directory(path);
  auto folder = Colours::open(path);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("reading " + path.string() + ": "));
}

// The temporary of a save that a crash cut short is swept at open, logged; a link by its name
// stays.
TEST(Colours, OpenSweepsTheTemporaryOfASaveCutShort) {
  TempDir dir;
  const fs::path path = dir / "colours.json";
  spit(path, "{\"a\": \"lime\"}");
  spit(dir / "colours.json.tmp", "{\"a\": ");
  // Not a name the sweep looks for; it also serves as the target of the link below.
  spit(dir / "colours.json.bak", "{}");
  Captured logged("quillfen::store");
  EXPECT_EQ(Colours::open(path).value().map(), (models::ColourMap{{"a", models::Colour::lime}}));
  EXPECT_FALSE(fs::exists(dir / "colours.json.tmp"));
  EXPECT_NE(logged.text().find((dir / "colours.json.tmp").string() + "\n"), std::string::npos) << logged.text();
  EXPECT_TRUE(fs::exists(dir / "colours.json.bak"));
  // The name is free again because the first open removed the regular file. A link is told apart
  // from what it points to, so it stays although its target is a regular file.
  fs::create_symlink(dir / "colours.json.bak", dir / "colours.json.tmp");
  ASSERT_TRUE(Colours::open(path));
  EXPECT_TRUE(fs::is_symlink(dir / "colours.json.tmp"));
}

TEST(Colours, SetWritesTheFileBeforeTheTableChanges) {
  TempDir dir;
  const fs::path path = dir / "colours.json";
  Colours colours = Colours::open(path).value();
  ASSERT_TRUE(colours.set("Sagas", models::Colour::mint));
  ASSERT_TRUE(colours.set("Poems", models::Colour::blue));
  // Replaces the colour set first, so "Sagas" appears once in the file.
  ASSERT_TRUE(colours.set("Sagas", models::Colour::rose));
  // Keys are sorted, "Poems" before "Sagas" although it was set later, with an indent of one blank
  // and no line feed at the end.
  EXPECT_EQ(slurp(path), "{\n \"Poems\": \"blue\",\n \"Sagas\": \"rose\"\n}");
  ASSERT_TRUE(colours.set("Poems", std::nullopt));
  // Read through a new table, so the removal is known to have reached the file.
  EXPECT_EQ(Colours::open(path).value().map(), (models::ColourMap{{"Sagas", models::Colour::rose}}));

  fs::remove(path);
  // There is no such name to remove, yet the whole table is written from memory, which brings back
  // the file deleted just before.
  ASSERT_TRUE(colours.set("Nothing", std::nullopt));  // still written
  EXPECT_EQ(slurp(path), "{\n \"Sagas\": \"rose\"\n}");

  // Blocks the save at its temporary. The table must keep `rose`, since the change to memory
  // follows a successful write; the other order would show a colour that is lost at the next open.
  fs::create_directory(dir / "colours.json.tmp");
  auto failed = colours.set("Sagas", models::Colour::cyan);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("writing " + (dir / "colours.json.tmp").string()));
  EXPECT_EQ(colours.map(), (models::ColourMap{{"Sagas", models::Colour::rose}}));
  EXPECT_EQ(slurp(path), "{\n \"Sagas\": \"rose\"\n}");
}

}  // namespace
}  // namespace quillfen::store
