/*
 * Exercises the lexicon store on real temporary folders: identifiers, timestamps and atomic writes
 * first, then the folder lock, what opening skips, sweeps or rejects, and finally changes to
 * entries. An entry is a folder named by its id, with a JSON record and numbered WAV files beside
 * it. Tests compare what the Lexicon holds in memory with the bytes on disk, and open the folder a
 * second time to stand for a restart. Write failures are provoked by putting a folder, or a link
 * to a full device, where a temporary file has to go.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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


#include "quillfen/base/log.hpp"
#include "quillfen/store/audio.hpp"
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

// ---- helpers ----

models::Entry entry_with(std::string id, std::string written, std::string created_at) {
  // The other fields keep their defaults, so the entry has no samples unless a test adds them.
  models::Entry e;
  e.id = std::move(id);
  e.written = std::move(written);
  e.created_at = std::move(created_at);
  return e;
}

// Writes <folder>/<dir>/entry.json holding the entry.
void put_entry(const fs::path& folder, const std::string& dir, const models::Entry& entry) {
  // The folder's name is given apart from the entry's id, so that a test can make the two
  // disagree.
  fs::create_directories(folder / dir);
  spit(folder / dir / "entry.json", models::pretty(entry).value());
}

// Keeps the lexicon's own order, which several tests compare as well as the ids themselves.
std::vector<std::string> ids_of(const Lexicon& lexicon) {
  std::vector<std::string> ids;
  for (const models::Entry& e : lexicon.entries()) ids.push_back(e.id);
  return ids;
}

// The sign flips at each sample and the first one is +level, which lets a test check the level
// from element 0 after reading the file back.
std::vector<float> tone(std::size_t n, float level) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (i % 2 == 0 ? level : -level);
  return out;
}

// The record claims 16000 samples, one second, whatever the length of the clip stored with it;
// tests that use it do not compare the two.
models::Sample recorded(std::uint32_t n, std::string heard_as = "x",
                        models::Source source = models::Source::recorded) {
  return Lexicon::sample(n, 16000, heard_as, source, std::nullopt, std::nullopt);
}

// Drops the value and keeps only success or the error, so that operations with different result
// types fit one table of functions.
template <class T>
Status status_of(Result<T> result) {
  if (!result) return fail(std::move(result).error());
  return {};
}

// Collects what a module logs at warning level while the test runs.
// "YYYY-MM-DDTHH:MM:SS.mmm+00:00", with digits where the pattern has letters.
bool stored_form(std::string_view t) {
  // Only the shape is checked, not the ranges: a month of 99 would pass.
  constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:dd.ddd+00:00";
  if (t.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (pattern[i] == 'd' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != pattern[i]) return false;
  }
  return true;
}

// ---- basics ----

TEST(StoreBasics, IdsAreTwelveLowerCaseHexDigitsAndDiffer) {
  // The set drops duplicates, so a final size of 200 means that no two ids were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_id();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(StoreBasics, ValidIdAcceptsOnlyTwelveLowerCaseHexDigits) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The path-like ids and the one ending in a NUL are twelve characters long, so they can be
  // refused only for their characters and not for their length.
  const std::vector<Case> cases = {
      {"0123456789ab", true}, {"ffffffffffff", true},  {"0123456789a", false},
      {"0123456789abc", false}, {"0123456789AB", false}, {"0123456789ag", false},
      {"../../etc/pa", false},  {"abc/../def01", false}, {"", false},
      {std::string("0123456789a\0", 12), false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_id(c.id), c.valid) << c.id;
}

TEST(StoreBasics, TimestampsHaveTheStoredFormAndSortInTimeOrder) {
  std::string first = now();
  EXPECT_TRUE(stored_form(first)) << first;
  // The stored form ends at milliseconds; without the pause both stamps could be equal and the
  // strict comparison would fail. Comparing them as text works because width and offset are fixed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string second = now();
  EXPECT_LT(first, second);
}

TEST(StoreBasics, RoundingToThreeDecimalsTakesHalvesAwayFromZero) {
  // 0.0025 is two and a half thousandths and must give 0.003, where rounding halves to even would
  // give 0.002. The negative case shows that halves move away from zero rather than upwards.
  EXPECT_EQ(round3(0.12345), 0.123);
  EXPECT_EQ(round3(0.0025), 0.003);
  EXPECT_EQ(round3(-0.0025), -0.003);
  EXPECT_EQ(round3(1.0 / 16000.0), 0.0);
  EXPECT_EQ(round3(15.00049), 15.0);
}

TEST(StoreBasics, WriteTextReplacesTheFileAndAFailedWriteKeepsIt) {
  TempDir dir;
  const fs::path target = dir / "colours.json";
  ASSERT_TRUE(write_text(target, "one"));
  ASSERT_TRUE(write_text(target, "two"));
  EXPECT_EQ(slurp(target), "two");
  EXPECT_FALSE(fs::exists(dir / "colours.json.tmp"));

  // The new text goes to a temporary beside the target before it takes the target's place. A
  // folder by the temporary's name makes that first step fail, so the old text must survive.
  fs::create_directory(dir / "colours.json.tmp");
  auto failed = write_text(target, "three");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("writing " + (dir / "colours.json.tmp").string()))
      << failed.error().message();
  EXPECT_EQ(slurp(target), "two");
}

TEST(StoreBasics, PrettyUsesOneBlankOfIndent) {
  models::ColourMap map{{"Sagas", models::Colour::rose}};
  // The exact text matters because later tests compare entry.json byte for byte with what pretty
  // gives.
  EXPECT_EQ(pretty(map).value(), "{\n \"Sagas\": \"rose\"\n}");
  EXPECT_EQ(pretty(models::ColourMap{}).value(), "{}");
}

TEST(StoreBasics, UnclearWhenLetterSimilarityIsBelowFourTenths) {
  struct Case {
    std::string written, heard;
    bool unclear;
  };
  // The limit is strict: two matching letters of five give 0.4 and stay clear, while two of six
  // give about 0.33 and are unclear. When only one side has letters the pair is unclear; when
  // neither has, there is nothing to compare and it is clear.
  const std::vector<Case> cases = {
      {"abcde", "abxyz", false},  // exactly 0.4
      {"abcdef", "abxyzw", true},
      {"Zoë", "zoe", false},
      {"Zoë", "qqq", true},
      {"Zoë", "1234", true},  // a heard text without letters
      {"42", "!!", false},    // neither has letters
  };
  for (const Case& c : cases) EXPECT_EQ(unclear(c.written, c.heard), c.unclear) << c.written << " / " << c.heard;
}

// ---- the folder lock ----

TEST(FolderLock, ASecondHolderFailsUntilTheFirstLetsGo) {
  TempDir dir;
  const fs::path data = dir / "data";
  {
    // The inner block ends the lock's life, so the take after it can show that the folder is free
    // again.
    auto first = FolderLock::take(data);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(fs::is_directory(data));

    // The lock has to hold between two objects of one process too, which a lock owned by the
    // process as a whole, such as a POSIX record lock, would not give.
    auto second = FolderLock::take(data);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "the data folder " + data.string() + " is in use by another quillfen process");

    // Another process is refused too.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, 3 for refused and 0 for taken. It leaves with _exit
    // so that neither destructors nor the test framework's exit work run a second time in the copy
    // of this process.
    if (child == 0) ::_exit(FolderLock::take(data) ? 0 : 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended normally rather than by a signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    FolderLock moved = std::move(*first);  // the lock goes with the object
    EXPECT_FALSE(FolderLock::take(data));
  }
  // The moved-to object has been destroyed by now, and the moved-from one must not have kept a
  // hold of its own.
  EXPECT_TRUE(FolderLock::take(data));
}

// ---- opening the lexicon ----

TEST(LexiconOpen, AMissingFolderIsCreatedWithItsParents) {
  TempDir dir;
  auto lexicon = Lexicon::open(dir / "data" / "lexicon");
  ASSERT_TRUE(lexicon) << lexicon.error().message();
  EXPECT_TRUE(lexicon->entries().empty());
  EXPECT_TRUE(fs::is_directory(dir / "data" / "lexicon"));
}

TEST(LexiconOpen, SkipsWhatIsNotAnEntryOfItsOwnFolder) {
  TempDir dir;
  const fs::path folder = dir / "lexicon";
  // One good entry shows that the open carries on past the bad ones instead of giving up.
  put_entry(folder, "aaaaaaaaaaaa", entry_with("aaaaaaaaaaaa", "Kept", "2024-01-01T00:00:00.000+00:00"));
  spit(folder / "stray.txt", "not an entry");
  fs::create_directories(folder / "bbbbbbbbbbbb");  // no entry.json
  fs::create_directories(folder / "cccccccccccc" / "entry.json");  // entry.json is a folder
  // Not UTF-8.
  fs::create_directories(folder / "dddddddddddd");
  // The byte 0xff cannot occur in UTF-8. Such a record is skipped, unlike one that is readable
  // text but not a valid entry, which fails the open.
  spit(folder / "dddddddddddd" / "entry.json", "{\"id\":\"dddddddddddd\",\"written\":\"\xff\"}");

  struct Hostile {
    std::string folder, id;
  };
  // The rule is that a record's id must be a valid id and equal the name of its folder. Since
  // files are later written under the id, an id holding a path could otherwise lead a save out of
  // the lexicon.
  const std::vector<Hostile> hostile = {
      {"eeeeeeeeeeee", "ffffffffffff"},          // a well-formed id of another folder
      {"111111111111", "../../../../tmp/x"},     // a path
      {"222222222222", "22222222222/"},          // a separator
      {"333333333333", "333333333333/../../x"},  // traversal after the folder's name
      {"444444444444", "44444444444A"},          // upper case
      {"not-an-id", "not-an-id"},                // matches its folder but is no id
  };
  for (const Hostile& h : hostile) put_entry(folder, h.folder, entry_with(h.id, "Hostile", "2024-01-02T00:00:00.000+00:00"));

  // Capturing has to start before the open, since that is when the warnings are logged.
  Captured warnings("quillfen::store");
  auto lexicon = Lexicon::open(folder);
  ASSERT_TRUE(lexicon) << lexicon.error().message();
  EXPECT_EQ(ids_of(*lexicon), std::vector<std::string>{"aaaaaaaaaaaa"});
  const std::string logged = warnings.text();
  for (const Hostile& h : hostile) EXPECT_NE(logged.find((folder / h.folder / "entry.json").string()), std::string::npos) << h.folder;

  // A skipped entry's next save never happened: nothing was written outside its folder.
  EXPECT_FALSE(fs::exists(folder / "ffffffffffff"));
}

TEST(LexiconOpen, AFifoForAnEntryIsSkippedWithoutWaiting) {
  TempDir dir;
  const fs::path folder = dir / "lexicon";
  put_entry(folder, "aaaaaaaaaaaa", entry_with("aaaaaaaaaaaa", "Kept", "2024-01-01T00:00:00.000+00:00"));
  fs::create_directories(folder / "bbbbbbbbbbbb");
  // Opening a FIFO to read normally blocks until someone opens it to write, so a plain read of
  // this entry would hang the open.
  const Fifo fifo(folder / "bbbbbbbbbbbb" / "entry.json");
  Captured warnings("quillfen::store");
  auto lexicon = Lexicon::open(folder);
  // Checked ahead of the result, because an open that had to be let go could still succeed and
  // look right.
  EXPECT_FALSE(fifo.released()) << "the open waited for a writer";
  ASSERT_TRUE(lexicon) << lexicon.error().message();
  EXPECT_EQ(ids_of(*lexicon), std::vector<std::string>{"aaaaaaaaaaaa"});
  EXPECT_NE(warnings.text().find((folder / "bbbbbbbbbbbb" / "entry.json").string() + ": not a regular file"),
            std::string::npos)
      << warnings.text();
}

TEST(LexiconOpen, ADeletionThatACrashCutShortIsFinished) {
  TempDir dir;
  const fs::path folder = dir / "lexicon";
  // An untouched neighbour shows that finishing the deletion removes only the folder set aside.
  put_entry(folder, "aaaaaaaaaaaa", entry_with("aaaaaaaaaaaa", "Kept", "2024-01-01T00:00:00.000+00:00"));
  // Moved aside by a delete, then the process was killed before the folder was emptied.
  put_entry(folder, ".deleted-bbbbbbbbbbbb-0123456789ab",
            entry_with("bbbbbbbbbbbb", "Deleted", "2024-01-01T00:00:00.000+00:00"));
  spit(folder / ".deleted-bbbbbbbbbbbb-0123456789ab" / "0.wav", "RIFF");
  auto lexicon = Lexicon::open(folder);
  ASSERT_TRUE(lexicon) << lexicon.error().message();
  EXPECT_EQ(ids_of(*lexicon), std::vector<std::string>{"aaaaaaaaaaaa"});
  // The folder still holds a complete record and a sample, yet it is removed rather than restored:
  // once moved aside, the entry counts as deleted.
  EXPECT_FALSE(fs::exists(folder / ".deleted-bbbbbbbbbbbb-0123456789ab"));
}

// Sample files that no record of their entry names (left by a crash between a sample's file and
// its record) and the store's temporaries beside an entry's files are swept at open, each
// logged; every other file stays.
TEST(LexiconOpen, SweepsOnlyUnnamedSampleFilesAndTemporaries) {
  TempDir dir;
  const fs::path folder = dir / "lexicon";
  models::Entry ada = entry_with("aaaaaaaaaaaa", "Ada", "2024-01-01T00:00:00.000+00:00");
  // Samples 0 and 2 have records, so 1.wav is the gap that a sweep has to find.
  ada.samples = {recorded(0), recorded(2)};
  put_entry(folder, ada.id, ada);
  const fs::path at = folder / ada.id;
  struct File {
    std::string name;
    bool swept;
  };
  // A sample's name is its number in plain decimal, so 01.wav and +1.wav are foreign files and
  // stay. 4294967295 is the largest 32-bit number and is swept as an unnamed sample; 4294967296
  // does not fit and is left alone. Temporaries go even when their sample has a record, as with
  // 2.wav.tmp.
  const File files[] = {
      {"0.wav", false},          {"2.wav", false},     {"2.wav.tmp", true}, {"1.wav", true},
      {"3.wav.tmp", true},       {"4294967295.wav", true}, {"01.wav", false},  {"+1.wav", false},
      {"1.WAV", false},          {"4294967296.wav", false}, {"1.wav.bak", false}, {".wav", false},
      {"notes.txt", false},      {"entry.json.tmp", true}, {"entry.json.bak", false}, {"notes.txt.tmp", false},
      {"01.wav.tmp", false},     {"entry.tmp", false},
  };
  for (const File& f : files) spit(at / f.name, "RIFF");
  // Only regular files are swept, so folders and links that carry a sample's or a temporary's name
  // must stay.
  fs::create_directories(at / "5.wav");  // a folder by a sample's name
  fs::create_directories(at / "5.wav.tmp");
  spit(dir / "outside.wav", "RIFF");
  fs::create_symlink(dir / "outside.wav", at / "6.wav");
  fs::create_symlink(dir / "outside.wav", at / "7.wav.tmp");
  // The folders of entries the open does not take keep every file.
  fs::create_directories(folder / "bbbbbbbbbbbb");
  spit(folder / "bbbbbbbbbbbb" / "0.wav", "RIFF");
  // The id differs from the folder's name, so the entry is not taken and its files cannot be
  // judged by its records.
  put_entry(folder, "cccccccccccc", entry_with("dddddddddddd", "Elsewhere", "2024-01-01T00:00:00.000+00:00"));
  spit(folder / "cccccccccccc" / "0.wav", "RIFF");

  Captured logged("quillfen::store");
  auto lexicon = Lexicon::open(folder);
  ASSERT_TRUE(lexicon) << lexicon.error().message();
  for (const File& f : files) {
    EXPECT_EQ(fs::exists(at / f.name), !f.swept) << f.name;
    // The line break after the path ties the match to the end of a log line; otherwise a line
    // about 2.wav.tmp would also count as one about 2.wav.
    const bool said = logged.text().find((at / f.name).string() + "\n") != std::string::npos;
    EXPECT_EQ(said, f.swept) << f.name << "\n" << logged.text();
  }
  EXPECT_TRUE(fs::is_directory(at / "5.wav"));
  EXPECT_TRUE(fs::is_directory(at / "5.wav.tmp"));
  EXPECT_TRUE(fs::is_symlink(at / "6.wav"));
  EXPECT_TRUE(fs::is_symlink(at / "7.wav.tmp"));
  EXPECT_TRUE(fs::exists(dir / "outside.wav"));
  EXPECT_TRUE(fs::exists(folder / "bbbbbbbbbbbb" / "0.wav"));
  EXPECT_TRUE(fs::exists(folder / "cccccccccccc" / "0.wav"));
  // Sweeping concerns files alone and leaves the records as they were read.
  EXPECT_EQ(lexicon->get(ada.id).value()->samples.size(), 2u);
}

// What a crash during a create leaves is swept at open, each logged: a folder named as an entry
// without entry.json that holds nothing but the store's temporaries (or nothing), and a
// creation's folder set apart at any point before it was moved in. Everything else stays.
TEST(LexiconOpen, SweepsOnlyWhatAnInterruptedCreateLeft) {
  TempDir dir;
  const fs::path folder = dir / "lexicon";
  models::Entry kept = entry_with("aaaaaaaaaaaa", "Kept", "2024-01-01T00:00:00.000+00:00");
  put_entry(folder, kept.id, kept);
  // A complete entry that was still set apart when the process ended. Being whole does not save
  // it: a creation counts only once its folder has been moved in.
  models::Entry unmoved = entry_with("bbbbbbbbbbb4", "Unmoved", "2024-01-01T00:00:00.000+00:00");
  unmoved.samples = {recorded(0)};
  struct Item {
    std::string what, folder;
    std::vector<std::pair<std::string, std::string>> files;
    bool swept;
  };
  // In an entry's folder, one file that is not the store's own temporary is enough to keep
  // everything, even a sample's recording. In a creation's folder nothing has been promised yet,
  // so recordings and records go too, but only if a valid id follows the prefix.
  const Item items[] = {
      {"an empty entry folder", "aaaaaaaaaaa1", {}, true},
      {"entry.json's temporary alone", "aaaaaaaaaaa2", {{"entry.json.tmp", "{\"id\""}}, true},
      {"temporaries alone", "aaaaaaaaaaa3", {{"entry.json.tmp", ""}, {"0.wav.tmp", "RIFF"}}, true},
      {"a sample's file beside them", "aaaaaaaaaaa4", {{"entry.json.tmp", ""}, {"0.wav", "RIFF"}}, false},
      {"a foreign file beside them", "aaaaaaaaaaa5", {{"entry.json.tmp", ""}, {"notes.txt", ""}}, false},
      {"a foreign temporary alone", "aaaaaaaaaaa6", {{"notes.tmp", ""}}, false},
      {"a folder not named as an entry", "notes", {}, false},
      {"a creation before its files", ".creating-bbbbbbbbbbb1", {}, true},
      {"a creation during its recording", ".creating-bbbbbbbbbbb2", {{"0.wav.tmp", "RIFF"}}, true},
      {"a creation during its record", ".creating-bbbbbbbbbbb3", {{"0.wav", "RIFF"}, {"entry.json.tmp", "{"}}, true},
      {"a creation never moved in", ".creating-bbbbbbbbbbb4", {{"0.wav", "RIFF"}, {"entry.json", models::pretty(unmoved).value()}}, true},
      {"a creation's prefix without an id", ".creating-notes", {{"0.wav", "RIFF"}}, false},
  };
  for (const Item& item : items) {
    fs::create_directories(folder / item.folder);
    for (const auto& [name, bytes] : item.files) spit(folder / item.folder / name, bytes);
  }
  fs::create_directories(dir / "elsewhere");
  spit(dir / "elsewhere" / "entry.json.tmp", "");
  // A link by the temporary's name is not a temporary, so the folder that holds it is not empty in
  // this sense and stays.
  fs::create_directories(folder / "aaaaaaaaaaa7");
  fs::create_symlink(dir / "elsewhere" / "entry.json.tmp", folder / "aaaaaaaaaaa7" / "entry.json.tmp");
  // Links named as an entry or as a creation must be neither followed nor removed, or a sweep
  // would reach files outside the lexicon.
  fs::create_directory_symlink(dir / "elsewhere", folder / "aaaaaaaaaaa8");  // a link named as an entry
  fs::create_directory_symlink(dir / "elsewhere", folder / ".creating-bbbbbbbbbbb5");

  Captured logged("quillfen::store");
  auto lexicon = Lexicon::open(folder);
  ASSERT_TRUE(lexicon) << lexicon.error().message();
  for (const Item& item : items) {
    EXPECT_EQ(fs::exists(folder / item.folder), !item.swept) << item.what;
    const bool said = logged.text().find((folder / item.folder).string() + "\n") != std::string::npos;
    EXPECT_EQ(said, item.swept) << item.what << "\n" << logged.text();
  }
  EXPECT_TRUE(fs::is_symlink(folder / "aaaaaaaaaaa7" / "entry.json.tmp"));
  EXPECT_TRUE(fs::is_symlink(folder / "aaaaaaaaaaa8"));
  EXPECT_TRUE(fs::is_symlink(folder / ".creating-bbbbbbbbbbb5"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "entry.json.tmp"));
  // The unmoved creation must not be listed either, although its record was readable.
  EXPECT_EQ(ids_of(*lexicon), std::vector<std::string>{kept.id});
}

TEST(LexiconOpen, ADamagedEntryFailsTheWholeOpen) {
  TempDir dir;
  const fs::path folder = dir / "lexicon";
  put_entry(folder, "aaaaaaaaaaaa", entry_with("aaaaaaaaaaaa", "Fine", "2024-01-01T00:00:00.000+00:00"));
  // Cut-off JSON, a wrong top-level type and an object with fields missing are all parse errors.
  // They stop the open instead of being skipped, so a damaged entry cannot quietly vanish from the
  // list.
  for (std::string damaged : {"{\"id\": ", "[]", "{\"id\":\"bbbbbbbbbbbb\"}"}) {
    fs::create_directories(folder / "bbbbbbbbbbbb");
    spit(folder / "bbbbbbbbbbbb" / "entry.json", damaged);
    auto lexicon = Lexicon::open(folder);
    ASSERT_FALSE(lexicon) << damaged;
    EXPECT_TRUE(lexicon.error().message().starts_with("reading " + (folder / "bbbbbbbbbbbb" / "entry.json").string() + ": "))
        << lexicon.error().message();
    EXPECT_TRUE(lexicon.error().is(ErrorKind::parse));
  }
}

// The ids in folder order would be a, b, c; the creation times of March, January and February have
// to turn that into b, c, a.
TEST(LexiconOpen, EntriesComeOldestFirst) {
  TempDir dir;
  const fs::path folder = dir / "lexicon";
  put_entry(folder, "aaaaaaaaaaaa", entry_with("aaaaaaaaaaaa", "C", "2024-03-01T00:00:00.000+00:00"));
  put_entry(folder, "bbbbbbbbbbbb", entry_with("bbbbbbbbbbbb", "A", "2024-01-01T00:00:00.000+00:00"));
  put_entry(folder, "cccccccccccc", entry_with("cccccccccccc", "B", "2024-02-01T00:00:00.000+00:00"));
  auto lexicon = Lexicon::open(folder).value();
  EXPECT_EQ(ids_of(lexicon), (std::vector<std::string>{"bbbbbbbbbbbb", "cccccccccccc", "aaaaaaaaaaaa"}));
}

// ---- changing entries ----

class LexiconTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_ / "lexicon"; }
  // Each call reads the folder afresh into a separate Lexicon, so calling it again while another
  // is alive shows what a restart would find.
  Lexicon open() { return Lexicon::open(folder()).value(); }
  // Reads the record directly rather than through a Lexicon, so a change made only in memory
  // cannot pass for a saved one.
  models::Entry on_disk(const std::string& id) const {
    return models::read<models::Entry>(slurp(folder() / id / "entry.json")).value();
  }

  // The framework builds a new fixture object for each test, so tests do not see each other's
  // entries.
  TempDir dir_;
};

TEST_F(LexiconTest, CreateWritesTheEntryAndAppendsIt) {
  Lexicon lexicon = open();
  models::Entry first = lexicon.create(" Zoë ", std::string("Sagas")).value();
  models::Entry second = lexicon.create("Ada", std::nullopt).value();
  EXPECT_TRUE(valid_id(first.id));
  EXPECT_EQ(first.written, " Zoë ");  // not trimmed
  EXPECT_EQ(first.world, std::optional<std::string>("Sagas"));
  EXPECT_TRUE(first.samples.empty());
  EXPECT_EQ(first.times_written + first.confirmed + first.rejected, 0u);
  EXPECT_EQ(ids_of(lexicon), (std::vector<std::string>{first.id, second.id}));
  EXPECT_EQ(slurp(folder() / first.id / "entry.json"), models::pretty(first).value());

  // A second open must give the same order and an equal entry, so nothing may live only in memory.
  Lexicon again = open();
  EXPECT_EQ(ids_of(again), ids_of(lexicon));
  EXPECT_EQ(*again.get(first.id).value(), first);
}

// An entry created with its first sample is listed, and found after a restart, with the sample
// or not at all: until it is moved in, its folder stands apart, and a creation that fails or is
// dropped takes its folder with it.
TEST_F(LexiconTest, AnEntryCreatedWithItsFirstSampleIsWholeOrNothing) {
  Lexicon lexicon = open();
  NewEntry creation = lexicon.begin_entry().value();
  const fs::path apart = folder() / (".creating-" + creation.id());
  EXPECT_TRUE(fs::is_directory(apart));
  EXPECT_TRUE(lexicon.entries().empty());
  // Opening the folder sweeps creations, so this second open also takes away the folder of the
  // creation still held above. Replacing that creation below must cope with its folder being gone.
  EXPECT_TRUE(open().entries().empty()) << "a restart now finds nothing";
  EXPECT_FALSE(fs::exists(apart)) << "and sweeps the creation's folder";

  creation = lexicon.begin_entry().value();
  const std::string id = creation.id();
  const std::vector<float> clip = tone(1600, 0.25f);
  // The creation is moved in and used up; its id, announced before the recording existed, must
  // become the entry's id.
  models::Entry made =
      lexicon.create(std::move(creation), "Ada", std::string("Moor"), Lexicon::FirstSample{clip, recorded(0, "bread")})
          .value();
  EXPECT_EQ(made.id, id);
  ASSERT_EQ(made.samples.size(), 1u);
  // The record passed in had the flag unset, so create itself must compare the heard text with the
  // written name.
  EXPECT_TRUE(made.samples[0].unclear) << "the flags are worked out";
  EXPECT_EQ(ids_of(lexicon), std::vector<std::string>{id});
  EXPECT_EQ(slurp(folder() / id / "entry.json"), models::pretty(made).value());
  EXPECT_EQ(slurp(folder() / id / "0.wav"), audio::wav_of_pcm(audio::float_to_pcm(clip)));
  EXPECT_EQ(*open().get(id).value(), made);
  // Finding only the entry's own folder shows that the creation's folder was moved and not copied.
  for (const auto& item : fs::directory_iterator(folder())) EXPECT_EQ(item.path().filename(), id);

  // A recording that cannot be written makes no entry, and leaves nothing behind.
  creation = lexicon.begin_entry().value();
  const std::string failed = creation.id();
  // On Linux each write to /dev/full fails as if the disk had no space left. Linking the
  // recording's temporary to it gives a disk-full error without filling a disk.
  fs::create_symlink("/dev/full", folder() / (".creating-" + failed) / "0.wav.tmp");
  auto full = lexicon.create(std::move(creation), "Bo", std::nullopt, Lexicon::FirstSample{clip, recorded(0)});
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrorKind::disk_full)) << full.error().message();
  EXPECT_EQ(ids_of(lexicon), std::vector<std::string>{id});
  {
    // Never passed to create: leaving the block destroys it, and its folder must go with it.
    NewEntry dropped = lexicon.begin_entry().value();
  }
  for (const auto& item : fs::directory_iterator(folder())) EXPECT_EQ(item.path().filename(), id);
}

TEST_F(LexiconTest, UnknownIdsGiveTheNotFoundMessages) {
  Lexicon lexicon = open();
  models::Entry e = lexicon.create("Ada", std::nullopt).value();
  // Well formed as an id, so the calls fail because no such entry exists and not because of its
  // form.
  const std::string nobody = "000000000000";
  std::vector<std::pair<std::string, Error>> errors;
  // Generic because the calls return different result types. A failed assertion inside leaves only
  // the lambda, so the other calls are still tried.
  auto keep = [&](std::string what, auto result) {
    ASSERT_FALSE(result) << what;
    errors.emplace_back(std::move(what), result.error());
  };
  keep("get", lexicon.get(nobody));
  keep("update", lexicon.update(nobody, [](models::Entry&) {}));
  keep("next_n", lexicon.next_n(nobody));
  keep("add_sample", lexicon.add_sample(nobody, tone(100, 0.1f), recorded(0)));
  keep("sample_path", lexicon.sample_path(nobody, 0));
  keep("delete_sample", lexicon.delete_sample(nobody, 0));
  keep("mark_unclear", lexicon.mark_unclear(nobody));
  keep("delete_entry", lexicon.delete_entry(nobody));
  for (const auto& [what, error] : errors) {
    EXPECT_TRUE(is_missing(error)) << what;
    EXPECT_EQ(error.message(), Missing::entry) << what;
  }
  EXPECT_FALSE(fs::exists(folder() / nobody));  // add_sample wrote nothing

  // The entry exists here but has no sample 3, which must give the message about samples and not
  // the one about entries.
  auto no_sample = lexicon.sample_path(e.id, 3);
  ASSERT_FALSE(no_sample);
  EXPECT_EQ(no_sample.error().message(), Missing::sample);
  auto no_delete = lexicon.delete_sample(e.id, 3);
  ASSERT_FALSE(no_delete);
  EXPECT_EQ(no_delete.error().message(), Missing::sample);
}

TEST_F(LexiconTest, SampleRecordsRoundSecondsAndQuality) {
  struct Case {
    std::size_t samples;
    std::optional<double> quality;
    double seconds;
    std::optional<double> rounded;
  };
  // Seconds are the sample count over 16000, rounded to thousandths: 16008 samples are 1.0005 s
  // and give 1.001. An absent quality stays absent instead of becoming 0.
  const std::vector<Case> cases = {
      {24000, std::nullopt, 1.5, std::nullopt},
      {1, 0.12345, 0.0, 0.123},
      {16008, 0.0025, 1.001, 0.003},
      {0, 0.9995, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    models::Cut cut{"aaaaaaaaaaaa", 1.0, 2.0};
    models::Sample s = Lexicon::sample(7, c.samples, "heard", models::Source::correction, c.quality, cut);
    EXPECT_EQ(s.n, 7u);
    EXPECT_EQ(s.heard_as, "heard");
    EXPECT_EQ(s.source, models::Source::correction);
    EXPECT_EQ(s.seconds, c.seconds) << c.samples;
    EXPECT_EQ(s.quality, c.rounded) << c.samples;
    EXPECT_EQ(s.cut, std::optional<models::Cut>(cut));
    // Building a record does not judge the heard text; the flag is set by comparing it with the
    // entry's written name.
    EXPECT_FALSE(s.unclear);
    EXPECT_TRUE(stored_form(s.created_at)) << s.created_at;
  }
}

TEST_F(LexiconTest, SamplesAreWrittenReplacedNumberedAndDeleted) {
  Lexicon lexicon = open();
  const std::string id = lexicon.create("Ada", std::nullopt).value().id;
  EXPECT_EQ(lexicon.next_n(id).value(), 0u);

  // Added out of order on purpose. The next number is one above the highest, 6, and not the count
  // of 3, and the entry lists its samples by number.
  for (std::uint32_t n : {5u, 0u, 1u}) ASSERT_TRUE(lexicon.add_sample(id, tone(1600, 0.25f), recorded(n)));
  EXPECT_EQ(lexicon.next_n(id).value(), 6u);

  // The same number again replaces the sample and its file.
  models::Entry entry = lexicon.add_sample(id, tone(800, 0.5f), recorded(1, "again")).value();
  std::vector<std::uint32_t> numbers;
  for (const auto& s : entry.samples) numbers.push_back(s.n);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{0, 1, 5}));
  EXPECT_EQ(entry.samples[1].heard_as, "again");
  EXPECT_EQ(on_disk(id), entry);
  const fs::path one = lexicon.sample_path(id, 1).value();
  EXPECT_EQ(one, folder() / id / "1.wav");
  auto audio = audio::read_wav(one).value();
  ASSERT_EQ(audio.size(), 800u);
  // The file holds PCM, so the level comes back only to within a rounding step.
  EXPECT_NEAR(audio[0], 0.5f, 1e-4);
  EXPECT_FALSE(fs::exists(folder() / id / "1.wav.tmp"));

  // Deleting: the record first, then the file; a file already gone is no error.
  entry = lexicon.delete_sample(id, 5).value();
  EXPECT_EQ(entry.samples.size(), 2u);
  EXPECT_FALSE(fs::exists(folder() / id / "5.wav"));
  // Removing the file by hand imitates a deletion that got only part of the way; the record must
  // still be deletable.
  fs::remove(folder() / id / "0.wav");
  entry = lexicon.delete_sample(id, 0).value();
  EXPECT_EQ(entry.samples.size(), 1u);
  EXPECT_EQ(on_disk(id), entry);
  // Freed numbers below the highest are not reused.
  EXPECT_EQ(lexicon.next_n(id).value(), 2u);
}

TEST_F(LexiconTest, MarkUnclearComparesHeardTextsExceptCorrections) {
  Lexicon lexicon = open();
  const std::string id = lexicon.create("Zoë", std::nullopt).value().id;
  ASSERT_TRUE(lexicon.add_sample(id, tone(100, 0.1f), recorded(0, "zoe")));
  ASSERT_TRUE(lexicon.add_sample(id, tone(100, 0.1f), recorded(1, "bread")));
  // The heard text is the same as in sample 1, so only the source can explain the different
  // result.
  ASSERT_TRUE(lexicon.add_sample(id, tone(100, 0.1f), recorded(2, "bread", models::Source::correction)));
  models::Entry entry = lexicon.mark_unclear(id).value();
  EXPECT_FALSE(entry.samples[0].unclear);
  EXPECT_TRUE(entry.samples[1].unclear);
  EXPECT_FALSE(entry.samples[2].unclear);
  EXPECT_EQ(on_disk(id), entry);
}

TEST_F(LexiconTest, BumpKeepsCountersInRangeAndIgnoresUnknownIds) {
  Lexicon lexicon = open();
  const std::string id = lexicon.create("Ada", std::nullopt).value().id;
  // The changes are signed and wider than the counters: 4294967295 is the most a counter holds,
  // and -1 on 0 gives 0 rather than wrapping round to that value.
  ASSERT_TRUE(lexicon.bump(id, 3, -1, 4294967295));
  models::Entry e = on_disk(id);
  EXPECT_EQ(e.times_written, 3u);
  EXPECT_EQ(e.confirmed, 0u);  // -1 on 0
  EXPECT_EQ(e.rejected, 4294967295u);
  // A result above the range gives 0 and does not stop at the top: 4294967295 + 1 becomes 0, as
  // does the huge step on confirmed.
  ASSERT_TRUE(lexicon.bump(id, -3, std::numeric_limits<std::int64_t>::max(), 1));
  e = on_disk(id);
  EXPECT_EQ(e.times_written, 0u);
  EXPECT_EQ(e.confirmed, 0u);  // far above the range
  EXPECT_EQ(e.rejected, 0u);   // one past the range

  // An unknown or malformed id is accepted without an error, so the unchanged file time and the
  // folder count must show that nothing was written.
  const auto before = fs::last_write_time(folder() / id / "entry.json");
  EXPECT_TRUE(lexicon.bump("000000000000", 1, 1, 1));
  EXPECT_TRUE(lexicon.bump("../../x", 1, 1, 1));
  EXPECT_EQ(fs::last_write_time(folder() / id / "entry.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(LexiconTest, AFailedSaveLeavesTheFileAndTheEntryAsTheyWere) {
  Lexicon lexicon = open();
  const std::string id = lexicon.create("Ada", std::nullopt).value().id;
  ASSERT_TRUE(lexicon.add_sample(id, tone(10, 0.1f), recorded(0, "qqq")));
  const std::string saved = slurp(folder() / id / "entry.json");
  // A copy, not the pointer that get returns, since the comparison needs the state before the
  // operations ran.
  const models::Entry before = *lexicon.get(id).value();
  const fs::path blocker = folder() / id / "entry.json.tmp";
  // A folder by the name of the record's temporary makes each save of this entry fail until it is
  // removed.
  fs::create_directory(blocker);

  struct Op {
    std::string name;
    std::function<Status()> run;
  };
  // Each operation ends by saving the record, so all five meet the blocked temporary. They must
  // then leave both the file and the entry in memory unchanged, or the two would drift apart.
  const std::vector<Op> ops = {
      {"bump", [&] { return lexicon.bump(id, 1, 0, 0); }},
      {"update", [&] { return status_of(lexicon.update(id, [](models::Entry& e) { e.note = "a note"; })); }},
      {"mark_unclear", [&] { return status_of(lexicon.mark_unclear(id)); }},
      {"add_sample", [&] { return status_of(lexicon.add_sample(id, tone(10, 0.1f), recorded(1))); }},
      {"delete_sample", [&] { return status_of(lexicon.delete_sample(id, 0)); }},
  };
  for (const Op& op : ops) {
    Status status = op.run();
    ASSERT_FALSE(status) << op.name;
    EXPECT_TRUE(status.error().message().starts_with("writing " + blocker.string())) << status.error().message();
    EXPECT_EQ(slurp(folder() / id / "entry.json"), saved) << op.name;
    EXPECT_EQ(*lexicon.get(id).value(), before) << op.name;
  }
  EXPECT_TRUE(fs::exists(folder() / id / "0.wav"));  // the sample whose deletion failed keeps its file

  fs::remove(blocker);
  // The first save that works must carry only its own change. Had a failed attempt lingered in
  // memory, times_written would be 2 or the note would be set.
  ASSERT_TRUE(lexicon.bump(id, 1, 0, 0));
  EXPECT_EQ(on_disk(id), *lexicon.get(id).value());
  EXPECT_EQ(on_disk(id).times_written, 1u);
  EXPECT_EQ(on_disk(id).note, std::nullopt);
}

TEST_F(LexiconTest, UpdateSavesTheChangedCopyBeforeItCounts) {
  Lexicon lexicon = open();
  const std::string id = lexicon.create("Ada", std::nullopt).value().id;
  models::Entry changed = lexicon.update(id, [](models::Entry& e) { e.note = "a note"; }).value();
  EXPECT_EQ(changed.note, std::optional<std::string>("a note"));
  EXPECT_EQ(on_disk(id), changed);
  EXPECT_EQ(*lexicon.get(id).value(), changed);

  // A change that fails, and one that would move the entry, change nothing.
  auto refused = lexicon.update(id, [](models::Entry& e) -> Status {
    e.note = "never";
    return fail(ErrorKind::argument, "no");
  });
  EXPECT_FALSE(refused);
  // The id names the folder, so changing it is refused. This one is twelve characters long and
  // would lead from the lexicon to its parent, which the last check looks at.
  auto moved = lexicon.update(id, [](models::Entry& e) { e.id = "../escaped00"; });
  EXPECT_FALSE(moved);
  EXPECT_EQ(*lexicon.get(id).value(), changed);
  EXPECT_EQ(on_disk(id), changed);
  EXPECT_FALSE(fs::exists(dir_ / "escaped00"));
}

TEST_F(LexiconTest, DeleteRemovesTheFolderAndKeepsTheOrder) {
  Lexicon lexicon = open();
  std::vector<std::string> ids;
  for (const char* name : {"A", "B", "C"}) ids.push_back(lexicon.create(name, std::nullopt).value().id);
  ASSERT_TRUE(lexicon.add_sample(ids[1], tone(100, 0.1f), recorded(0)));
  ASSERT_TRUE(lexicon.delete_entry(ids[1]));
  EXPECT_EQ(ids_of(lexicon), (std::vector<std::string>{ids[0], ids[2]}));
  EXPECT_FALSE(fs::exists(folder() / ids[1]));
  // Deleting first moves the folder aside under a .deleted- name, so the count of two also shows
  // that this folder was emptied and removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2);  // nothing set aside
  EXPECT_FALSE(lexicon.get(ids[1]));
  EXPECT_EQ(ids_of(open()), ids_of(lexicon));
}

TEST_F(LexiconTest, ByWrittenComparesFullLowerCase) {
  Lexicon lexicon = open();
  // Lower case must cover letters beyond ASCII, such as Ë. The accent still counts and blanks are
  // not trimmed, so Zoe and a leading blank find nothing.
  const std::string zoe = lexicon.create("ZOË", std::nullopt).value().id;
  lexicon.create("zoë", std::nullopt).value();  // a later twin is never the answer
  struct Case {
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {{"Zoë", true}, {"zoë", true}, {"ZOË", true}, {"Zoe", false}, {" Zoë", false}};
  for (const Case& c : cases) {
    const models::Entry* e = lexicon.by_written(c.text);
    EXPECT_EQ(e != nullptr, c.found) << c.text;
    if (e) {
      EXPECT_EQ(e->id, zoe) << c.text;
    }
  }
}

TEST_F(LexiconTest, TermsForKeepTheNotebookAndTheUnfiled) {
  Lexicon lexicon = open();
  struct Made {
    std::string id;
    std::optional<std::string> world;
  };
  std::vector<Made> made;
  // Filing is compared after trimming blanks but with case kept: the first two belong to Sagas,
  // the next two count as unfiled, and sagas is another notebook.
  for (std::optional<std::string> world : std::vector<std::optional<std::string>>{
           std::string("Sagas"), std::string("  Sagas\t"), std::nullopt, std::string("   "), std::string("sagas"),
           std::string("Other")})
    made.push_back({lexicon.create("N", world).value().id, world});
  ASSERT_TRUE(lexicon.add_sample(made[0].id, tone(100, 0.1f), recorded(10, "heard ten")));
  ASSERT_TRUE(lexicon.add_sample(made[0].id, tone(100, 0.1f), recorded(2, "heard two")));

  auto ids = [](const std::vector<engine::Term>& terms) {
    std::vector<std::string> out;
    for (const auto& t : terms) out.push_back(t.id);
    return out;
  };
  const std::vector<std::string> sagas = {made[0].id, made[1].id, made[2].id, made[3].id};
  std::vector<std::string> every;
  for (const Made& m : made) every.push_back(m.id);
  EXPECT_EQ(ids(lexicon.terms_for(std::string_view(" Sagas "))), sagas);
  EXPECT_EQ(ids(lexicon.terms_for(std::string_view("Sagas"))), sagas);
  // A name made only of blanks, here with the ideographic space U+3000, means no notebook, so
  // nothing is filtered out.
  EXPECT_EQ(ids(lexicon.terms_for(std::string_view(" \u3000 "))), every);
  EXPECT_EQ(ids(lexicon.terms_for(std::nullopt)), every);

  const engine::Term term = lexicon.terms_for(std::string_view("Sagas")).front();
  EXPECT_EQ(term.written, "N");
  ASSERT_EQ(term.samples.size(), 2u);
  // Sample 10 was added first, yet 2 comes before it: the order follows the numbers, not the order
  // of adding or the text, where 10 would sort ahead of 2.
  EXPECT_EQ(term.samples[0], (engine::TermSample{made[0].id + "_2", folder() / made[0].id / "2.wav", "heard two"}));
  EXPECT_EQ(term.samples[1], (engine::TermSample{made[0].id + "_10", folder() / made[0].id / "10.wav", "heard ten"}));
  // The unfiled entries come along in creation order, so index 1 is the one filed under blanks; a
  // term without samples is still listed.
  EXPECT_TRUE(lexicon.terms_for(std::string_view("Other"))[1].samples.empty());
}

}  // namespace
}  // namespace quillfen::store
