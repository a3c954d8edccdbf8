/*
 * Runs the file helpers on real paths, with a fresh temporary folder for each test, and compares
 * both the resulting bytes and the error text. Failures are provoked through the file system
 * itself: a pipe, a device that is full, or a folder standing where a file should go. Several
 * tests also check what is left on disk afterwards, since a failed or interrupted write must not
 * cost existing data.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "quillfen/base/files.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::files {
namespace {

using quillfen::testing::Fifo;
using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::TempDir;

TEST(Files, ReadMissingAndPresent) {
  TempDir dir;
  auto missing = read(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading " + (dir / "nope.json").string() + ": No such file or directory");
  EXPECT_FALSE(read_if_exists(dir / "nope.json").value().has_value());
  // The explicit length keeps the zero byte and the y after it; built from the bare literal, the
  // string would end at x.
  spit(dir / "a", std::string("x\0y", 3));
  EXPECT_EQ(read(dir / "a").value(), std::string("x\0y", 3));
  EXPECT_FALSE(read(dir.path()));  // a folder is not a file
}

TEST(Files, ARegularReadRefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  spit(dir / "page.json", "{}");
  const Fifo fifo(dir / "fifo");
  struct Case {
    std::filesystem::path path;
    bool regular;
  };
  // Opening a pipe for reading normally blocks until a writer appears, so the pipe case also shows
  // that the refusal comes without that wait.
  const Case cases[] = {{dir / "page.json", true}, {dir / "fifo", false}, {"/dev/null", false}};
  for (const Case& c : cases) {
    auto got = read(c.path, Accept::regular);
    EXPECT_EQ(got.has_value(), c.regular) << c.path;
    if (!c.regular) {
      EXPECT_EQ(got.error().message(), "reading " + c.path.string() + ": not a regular file");
    }
  }
  EXPECT_FALSE(fifo.released()) << "the read waited for a writer";
  EXPECT_FALSE(read_if_exists(dir / "nope", Accept::regular).value().has_value());
  EXPECT_EQ(read("/dev/null").value(), "");  // any file, when any is taken
}

TEST(Files, AFullDiskIsAnErrorOfItsOwnKind) {
  EXPECT_FALSE(os_error("writing x", ENOSPC).is(ErrorKind::io));
  EXPECT_TRUE(os_error("writing x", ENOSPC).is(ErrorKind::disk_full));
  // An exhausted quota counts as a full disk too, whereas EIO stays a plain io error.
  EXPECT_TRUE(os_error("writing x", EDQUOT).is(ErrorKind::disk_full));
  EXPECT_TRUE(os_error("writing x", EIO).is(ErrorKind::io));
  TempDir dir;
  // Writes to /dev/full fail with ENOSPC, so the link produces a full disk under an ordinary log
  // path, and the error must name that path.
  std::filesystem::create_symlink("/dev/full", dir / "log.jsonl");
  auto appended = append_line(dir / "log.jsonl", "{}");
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().is(ErrorKind::disk_full)) << appended.error().message();
  EXPECT_EQ(appended.error().message(), "writing " + (dir / "log.jsonl").string() + ": No space left on device");
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "page.json";
  ASSERT_TRUE(write_atomic(target, "one"));
  ASSERT_TRUE(write_atomic(target, "two", Sync::no));
  EXPECT_EQ(slurp(target), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "page.json.tmp"));
}

TEST(Files, AtomicWriteFailureKeepsTheTarget) {
  TempDir dir;
  auto target = dir / "entry.json";
  spit(target, "old");
  // A folder at the temporary's name makes the write fail before the target is replaced, which is
  // why the old content must survive and the error names the temporary.
  std::filesystem::create_directory(dir / "entry.json.tmp");  // the temporary cannot be opened
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("writing " + (dir / "entry.json.tmp").string() + ": "))
      << r.error().message();
  EXPECT_EQ(slurp(target), "old");
}

TEST(Files, AppendLineMendsATornLastLine) {
  TempDir dir;
  auto log = dir / "log.jsonl";
  ASSERT_TRUE(append_line(log, "{\"a\":1}"));
  EXPECT_EQ(slurp(log), "{\"a\":1}\n");
  // The torn piece has no newline. The next append must end that line first, or the new record
  // would be glued to it and lost as well; the piece itself is kept, not removed.
  spit(log, slurp(log) + "{\"b\":");  // a crash cut the last line
  ASSERT_TRUE(append_line(log, "{\"c\":3}"));
  EXPECT_EQ(slurp(log), "{\"a\":1}\n{\"b\":\n{\"c\":3}\n");
}

TEST(Files, CreateDirNewRefusesAnExistingFolder) {
  TempDir dir;
  EXPECT_TRUE(create_dir_new(dir / "p"));
  // An existing folder is an error here, so a caller can tell that it made the folder itself.
  auto again = create_dir_new(dir / "p");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::io));
  EXPECT_TRUE(create_dirs(dir / "x/y/z"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y/z"));
}

}  // namespace
}  // namespace quillfen::files
