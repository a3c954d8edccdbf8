/*
 * Drives ImproveLog against a temporary folder and checks what ends up on disk: JSON lines in
 * log.jsonl, and WAV clips cut from a page's recording. The fixture fills the recording first; a
 * test then builds a passage as it was, derives the changed one from it and passes both through
 * record(). Results are read back as parsed events, as raw lines or as clip bytes, since a line
 * that is skipped in reading shows only in the raw text. Clip names join page id and seq, so the
 * seq a test picks decides whether it gets a new clip or shares an earlier one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillfen/base/json.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/store/improve.hpp"
#include "quillfen/store/models.hpp"
#include "support/scoped.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::improve {
namespace {

namespace fs = std::filesystem;
using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::Captured;
using quillfen::testing::TempDir;

constexpr const char* page = "aaaaaaaaaaaa";
constexpr const char* other = "bbbbbbbbbbbb";

// Builds the state before a change. The name covers characters 0 to 3, the "Ada" of "Ada met Bob",
// so the end of a range is exclusive. `from` is where the audio begins and may differ from the
// passage's own start, which the clip tests rely on.
models::Record before_of(std::uint32_t seq, double from, double start, double end) {
  models::Record r;
  r.passage.seq = seq;
  r.passage.start_s = start;
  r.passage.end_s = end;
  r.passage.text = "Ada met Bob";
  r.passage.names = {models::NameWrite{"cccccccccccc", "Ada", 0, 3, 0.8, std::nullopt}};
  r.audio_from_s = from;
  return r;
}

// Keeps seq and times, so the change belongs to the same passage. Names are cleared because their
// offsets were made for the old text; an event built from this pair has one name before and none
// after.
models::Passage after_of(const models::Record& before, std::string text) {
  models::Passage p = before.passage;
  p.text = std::move(text);
  p.names.clear();
  return p;
}

// A final line feed adds no empty line, but a blank line is kept as an empty string: "a\n" gives
// one entry and "a\n\n" gives two. Torn text after the last line feed counts as a line too.
std::vector<std::string> lines_in(const fs::path& path) {
  std::vector<std::string> out;
  const std::string text = slurp(path);
  for (std::size_t from = 0; from < text.size();) {
    std::size_t cut = text.find('\n', from);
    if (cut == std::string::npos) cut = text.size();
    out.push_back(text.substr(from, cut - from));
    from = cut + 1;
  }
  return out;
}

class ImproveTest : public ::testing::Test {
 protected:
  ImproveTest() {
    // 20 seconds of recording whose every sample is distinct enough to tell ranges apart.
    std::string pcm(20 * 16000 * 2, '\0');
    // Samples are 16-bit, low byte first. As 7 is odd, the values repeat only after 65536 samples,
    // or 4.096 seconds at 16000 a second, so a clip cut from the wrong place compares unequal in
    // these tests.
    for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
      const auto v = static_cast<std::uint16_t>(i * 7);
      pcm[2 * i] = static_cast<char>(v & 0xff);
      pcm[2 * i + 1] = static_cast<char>(v >> 8);
    }
    EXPECT_TRUE(recording_.append(pcm));
  }

  fs::path folder() const { return dir_ / "improve"; }
  fs::path clip(const std::string& name) const { return folder() / "clips" / name; }
  // The defaults describe a whole-text edit on `page`: no span and no entry. Tests that need a
  // later argument must spell out the ones before it.
  void record(const models::Record& before, const models::Passage& after, Kind kind = Kind::edit,
              std::optional<CharSpan> span = std::nullopt, std::optional<std::string_view> entry = std::nullopt,
              std::string_view page_id = page) {
    log_.record(Change{span, page_id, before, after, entry, kind}, recording_);
  }

  // The order of these members matters: both others build their paths from dir_, so it has to be
  // constructed before them, and it is destroyed after them.
  TempDir dir_;
  audio::PageAudio recording_{dir_ / "audio.wav"};
  ImproveLog log_{dir_ / "improve"};
};

// ---- recording ----

TEST_F(ImproveTest, ChangesOfOnePassageShareTheClipOfTheFirst) {
  EXPECT_FALSE(fs::exists(folder()));  // making the log touched nothing
  const models::Record before = before_of(3, 0.0, 1.0, 2.0);
  record(before, after_of(before, "Ada met Rob"));
  const std::string first_clip = slurp(clip("aaaaaaaaaaaa_3.wav"));
  EXPECT_EQ(first_clip, audio::wav_of_pcm(recording_.read_pcm(1.0, 2.0)));

  // A later event of the passage names the same clip and does not cut it again.
  const models::Record moved = before_of(3, 0.0, 4.0, 6.0);
  record(moved, after_of(moved, "Ada met Bob"), Kind::undo);
  EXPECT_EQ(slurp(clip("aaaaaaaaaaaa_3.wav")), first_clip);
  EXPECT_FALSE(fs::exists(clip("aaaaaaaaaaaa_3.wav.tmp")));

  std::vector<Event> events = log_.events();
  ASSERT_EQ(events.size(), 2u);
  for (const Event& e : events) EXPECT_EQ(e.clip, std::optional<std::string>("aaaaaaaaaaaa_3.wav"));
  EXPECT_EQ(events[0].kind, Kind::edit);
  EXPECT_EQ(events[1].kind, Kind::undo);
  EXPECT_EQ(events[0].after, "Ada met Rob");
  EXPECT_EQ(events[1].end_s, 6.0);
  EXPECT_EQ(lines_in(folder() / "log.jsonl").size(), 2u);
}

TEST_F(ImproveTest, NoAudioForThePassageGivesANullClipAndTheLineAnyway) {
  // The recording is 20 seconds long, so 30 to 31 lies wholly past its end. The second record has
  // audio at its times but ends before it starts, which leaves an empty range.
  const models::Record beyond = before_of(1, 0.0, 30.0, 31.0);
  record(beyond, after_of(beyond, "x"));
  const models::Record backwards = before_of(2, 0.0, 5.0, 4.0);
  record(backwards, after_of(backwards, "y"));
  std::vector<Event> events = log_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].clip, std::nullopt);
  EXPECT_EQ(events[1].clip, std::nullopt);
  // is_empty throws when the path does not exist, so this also requires that the clips folder was
  // made although no clip was written.
  EXPECT_TRUE(fs::is_empty(folder() / "clips"));

  // A later event of the passage, once there is audio, tries again.
  const models::Record heard = before_of(1, 0.0, 19.0, 19.5);
  record(heard, after_of(heard, "x"));
  EXPECT_EQ(log_.events().back().clip, std::optional<std::string>("aaaaaaaaaaaa_1.wav"));
}

TEST_F(ImproveTest, TheClipStartsAtTheLaterOfAudioStartAndPassageStart) {
  struct Case {
    double audio_from, start, end;
    // cut_from is the exact second the audio is cut at, while the rounded values are what the
    // event line stores, to three decimals. Cutting at the rounded value would shift the clip:
    // 12.3456 s is about sample 197530, but 12.346 s is sample 197536.
    double cut_from, rounded_from, rounded_end;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // First the passage starts later than the audio (12.3456 over 10), then the audio starts later
  // (13 over 12). In the last case the audio start is NaN, which loses to the passage start
  // instead of spreading into the result.
  const std::vector<Case> cases = {
      {10.0, 12.3456, 15.00049, 12.3456, 12.346, 15.0},
      {13.0, 12.0, 14.0, 13.0, 13.0, 14.0},
      {nan, 2.0005, 3.0, 2.0005, 2.001, 3.0},
  };
  std::uint32_t seq = 0;
  for (const Case& c : cases) {
    const models::Record before = before_of(seq, c.audio_from, c.start, c.end);
    record(before, after_of(before, "t"));
    const std::string name = "aaaaaaaaaaaa_" + std::to_string(seq);
    EXPECT_EQ(slurp(clip(name + ".wav")), audio::wav_of_pcm(recording_.read_pcm(c.cut_from, c.end))) << seq;
    const Event e = log_.events().back();
    EXPECT_EQ(e.audio_from_s, c.rounded_from) << seq;
    EXPECT_EQ(e.end_s, c.rounded_end) << seq;
    // A new seq for each case gives it a clip of its own; with a shared one, later cases would be
    // compared with the clip of the first.
    ++seq;
  }
}

TEST_F(ImproveTest, EventLinesKeepTheirKeyOrderAndNulls) {
  const models::Record before = before_of(4, 0.0, 1.0, 2.0);
  const models::Passage after = after_of(before, "Ada met Rob");
  record(before, after);  // a whole-text edit
  // Characters 8 to 11 are "Bob" in the old text and "Rob" in the new one. Together with the
  // whole-text edit above, this covers span and entry_id both as null and as filled.
  record(before, after, Kind::corrected, CharSpan{8, 11}, std::string_view("dddddddddddd"));

  const std::vector<std::string> lines = lines_in(folder() / "log.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> keys = {"at",     "kind",     "page_id", "seq",          "clip",  "audio_from_s", "end_s",
                                         "span",   "entry_id", "before",  "names_before", "after", "names_after"};
  for (const std::string& line : lines) {
    // The ordered type is needed here: plain nlohmann::json sorts its keys, which would hide the
    // order in which they were written.
    nlohmann::ordered_json j = json::to_ordered(json::parse(line).value()).value();
    std::vector<std::string> got;
    for (const auto& [key, value] : j.items()) got.push_back(key);
    EXPECT_EQ(got, keys);
  }
  nlohmann::ordered_json edit = json::to_ordered(json::parse(lines[0]).value()).value();
  EXPECT_TRUE(edit["span"].is_null());
  EXPECT_TRUE(edit["entry_id"].is_null());
  EXPECT_EQ(edit["kind"], "edit");
  EXPECT_EQ(edit["names_before"].size(), 1u);
  EXPECT_EQ(edit["names_after"].size(), 0u);
  nlohmann::ordered_json mark = json::to_ordered(json::parse(lines[1]).value()).value();
  EXPECT_EQ(mark["span"], nlohmann::ordered_json::array({8, 11}));
  EXPECT_EQ(mark["entry_id"], "dddddddddddd");
  EXPECT_EQ(mark["kind"], "corrected");
  EXPECT_EQ(mark["before"], "Ada met Bob");
  EXPECT_EQ(mark["seq"], 4);

  const Event e = log_.events().back();
  EXPECT_EQ(e.span, std::optional<CharSpan>(CharSpan{8, 11}));
  EXPECT_EQ(e.names_before, before.passage.names);
  // The time differs from run to run, so only its length is checked: 29 characters, with
  // milliseconds and a numeric offset.
  EXPECT_EQ(e.at.size(), std::string("2024-01-01T00:00:00.000+00:00").size());
}

TEST_F(ImproveTest, FailuresAreLoggedAndNeverReachTheCaller) {
  const models::Record before = before_of(1, 0.0, 1.0, 2.0);
  {
    Captured warnings("quillfen::improve");
    // Joined to the clips folder, this page id would lead two levels up, to escape_1.wav directly
    // in dir_. The refusal has to come before any folder is made, hence the check that folder()
    // does not exist.
    record(before, after_of(before, "x"), Kind::edit, std::nullopt, std::nullopt, "../../escape");
    EXPECT_NE(warnings.text().find("a correction was not added to the improvement log"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(fs::exists(dir_ / "escape_1.wav"));
  }
  {
    fs::create_directories(folder());
    // A plain file where the clips folder belongs makes its creation fail. Unlike a passage
    // without audio, which still gets its line with a null clip, this failure stops the event
    // before log.jsonl is written.
    spit(folder() / "clips", "in the way");
    Captured warnings("quillfen::improve");
    record(before, after_of(before, "x"));
    const std::string logged = warnings.text();
    EXPECT_NE(logged.find("a correction was not added to the improvement log"), std::string::npos);
    EXPECT_NE(logged.find("error="), std::string::npos);
    EXPECT_FALSE(fs::exists(folder() / "log.jsonl"));
  }
}

// ---- reading ----

TEST_F(ImproveTest, ReadingSkipsEachLineThatIsNoEvent) {
  EXPECT_TRUE(log_.events().empty());
  EXPECT_TRUE(read_events(dir_ / "missing.jsonl").empty());

  const std::string full =
      R"({"at":"t","kind":"edit","page_id":"aaaaaaaaaaaa","seq":0,"clip":"c","audio_from_s":0.0,"end_s":1.0,"span":[1,2],"entry_id":"e","before":"b","names_before":[],"after":"a","names_after":[]})";
  // Sets the seq, then swaps the first match of `find` for `put`. The searched text must occur in
  // the line, because replace() throws when given npos as its position.
  auto with_seq = [&](std::uint32_t seq, std::string_view find = "", std::string_view put = "") {
    std::string line = full;
    line.replace(line.find("\"seq\":0"), 7, "\"seq\":" + std::to_string(seq));
    if (!find.empty()) line.replace(line.find(find), find.size(), put);
    return line;
  };
  struct Line {
    std::uint32_t seq;
    std::string text;
    bool readable;
  };
  // Unknown keys and absent optional ones are accepted, while a missing `at`, an unknown kind, a
  // repeated key, a negative offset or bad UTF-8 costs the whole line. Spaces and a carriage
  // return around the object do no harm.
  const std::vector<Line> lines = {
      {1, with_seq(1), true},
      {2, with_seq(2, "\"at\"", "\"extra\":{\"x\":[1]},\"at\""), true},
      {3, with_seq(3, R"("clip":"c",)", ""), true},
      {4, with_seq(4, R"(,"span":[1,2],"entry_id":"e")", ""), true},
      {5, with_seq(5, R"("at":"t",)", ""), false},
      {6, with_seq(6, R"("kind":"edit")", R"("kind":"typo")"), false},
      {7, with_seq(7, R"("at":"t")", R"("at":"t","at":"u")"), false},
      {8, with_seq(8, R"("span":[1,2])", R"("span":[1,-2])"), false},
      {9, with_seq(9, R"("before":"b")", "\"before\":\"\xff\""), false},
      {0, "", false},
      {10, "  " + with_seq(10) + " \r", true},
      {12, with_seq(12), true},
      {11, with_seq(11).substr(0, 40), false},  // the last line, torn, without a line feed
  };
  std::string text;
  std::vector<std::uint32_t> wanted;
  for (const Line& line : lines) {
    if (!text.empty()) text += "\n";
    text += line.text;
    if (line.readable) wanted.push_back(line.seq);
  }
  fs::create_directories(folder());
  spit(folder() / "log.jsonl", text);

  std::vector<std::uint32_t> got;
  for (const Event& e : log_.events()) got.push_back(e.seq);
  EXPECT_EQ(got, wanted);
  std::vector<Event> events = read_events(folder() / "log.jsonl");
  ASSERT_EQ(events.size(), wanted.size());
  // The first four lines are all readable, so index 2 is seq 3, the line without a clip, and index
  // 3 is seq 4, the one without span and entry_id.
  EXPECT_EQ(events[2].clip, std::nullopt);
  EXPECT_EQ(events[3].span, std::nullopt);
  EXPECT_EQ(events[3].entry_id, std::nullopt);
  EXPECT_EQ(events[0].span, std::optional<CharSpan>(CharSpan{1, 2}));
}

TEST_F(ImproveTest, ATornLastLineCostsOnlyItself) {
  const models::Record before = before_of(1, 0.0, 1.0, 2.0);
  record(before, after_of(before, "first"));
  record(before, after_of(before, "second"));
  std::string text = slurp(folder() / "log.jsonl");
  // The 20 bytes include the closing line feed. The next record must therefore start a line of its
  // own; appended straight to the torn text, "third" would be lost together with "second".
  text.resize(text.size() - 20);  // a crash cut the second line
  spit(folder() / "log.jsonl", text);

  record(before, after_of(before, "third"));
  std::vector<Event> events = log_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].after, "first");
  EXPECT_EQ(events[1].after, "third");
}

// ---- forgetting a page ----

TEST_F(ImproveTest, ForgetPageDropsItsEventsAndClipsOnly) {
  // Seqs 1 and 12 share a leading digit and are recorded for both pages, so the log holds p1, q1,
  // p12, q12 in that order. Only the q lines, at index 1 and 3, belong to the page that stays.
  const models::Record one = before_of(1, 0.0, 1.0, 2.0);
  const models::Record twelve = before_of(12, 0.0, 3.0, 4.0);
  record(one, after_of(one, "p1"));
  record(one, after_of(one, "q1"), Kind::edit, std::nullopt, std::nullopt, other);
  record(twelve, after_of(twelve, "p12"));
  record(twelve, after_of(twelve, "q12"), Kind::edit, std::nullopt, std::nullopt, other);
  // Lines this program cannot read stay as they are, and so do the others it keeps (a key it
  // does not know included); so do files that only look alike.
  const std::string unknown = R"({"at":"t","kind":"future","page_id":"aaaaaaaaaaaa"})";
  const std::string damaged = "{\"at\":\"\xff";
  // The last q12 line with one more key in front; substr(1) drops its opening brace. The assertion
  // below makes sure it still reads as an event, so it is kept as the other page's and not as an
  // unreadable line.
  const std::string extra = "{\"mood\":\"calm\"," + lines_in(folder() / "log.jsonl")[3].substr(1);
  ASSERT_TRUE(models::read<Event>(extra));
  spit(folder() / "log.jsonl", slurp(folder() / "log.jsonl") + unknown + "\n" + damaged + "\n" + extra + "\n\n");
  spit(clip("aaaaaaaaaaaa.wav"), "x");
  spit(clip("aaaaaaaaaaaab_1.wav"), "x");
  const std::vector<std::string> kept_lines = {lines_in(folder() / "log.jsonl")[1], lines_in(folder() / "log.jsonl")[3],
                                               unknown, damaged, extra};

  ASSERT_TRUE(log_.forget_page(page));
  // The blank line put at the end of the log is missing from kept_lines: rewriting drops it, while
  // unreadable text stays byte for byte.
  EXPECT_EQ(lines_in(folder() / "log.jsonl"), kept_lines);
  EXPECT_FALSE(fs::exists(clip("aaaaaaaaaaaa_1.wav")));
  EXPECT_FALSE(fs::exists(clip("aaaaaaaaaaaa_12.wav")));
  for (const char* name : {"bbbbbbbbbbbb_1.wav", "bbbbbbbbbbbb_12.wav", "aaaaaaaaaaaa.wav", "aaaaaaaaaaaab_1.wav"})
    EXPECT_TRUE(fs::exists(clip(name))) << name;
  std::vector<Event> events = log_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].after, "q1");
  EXPECT_EQ(events[1].after, "q12");
  EXPECT_EQ(events[2].after, "q12");

  // Nothing of the page left: the log is still rewritten; no clips folder is no error.
  ASSERT_TRUE(log_.forget_page(page));
  EXPECT_EQ(lines_in(folder() / "log.jsonl"), kept_lines);
  fs::remove_all(folder() / "clips");
  EXPECT_TRUE(log_.forget_page(other));
  // The line with the extra key goes as well, since it reads as an event of `other`. The unknown
  // kind and the damaged line outlast both pages, even though the former names the first page.
  EXPECT_EQ(lines_in(folder() / "log.jsonl"), (std::vector<std::string>{unknown, damaged}));
}

TEST_F(ImproveTest, ForgetPageLeavesALogItCannotReadAlone) {
  const models::Record one = before_of(1, 0.0, 1.0, 2.0);
  record(one, after_of(one, "p1"));
  fs::remove(folder() / "log.jsonl");
  fs::create_directory(folder() / "log.jsonl");  // exists, cannot be read
  EXPECT_FALSE(log_.forget_page(page));
  EXPECT_TRUE(fs::is_directory(folder() / "log.jsonl"));
  // The clip has to outlive the failed call: clips are not removed when the log that refers to
  // them cannot be rewritten.
  EXPECT_TRUE(fs::exists(clip("aaaaaaaaaaaa_1.wav")));

  // Empty, upper case, a path and one character short. The path is 12 characters long, so a length
  // check alone would let it through.
  for (std::string_view bad : {"", "AAAAAAAAAAAA", "../improve/x", "aaaaaaaaaaa"}) {
    auto refused = log_.forget_page(bad);
    ASSERT_FALSE(refused) << bad;
    // The kind matters because log.jsonl is still a directory, so a call with a well-formed id
    // would fail too. An argument error shows that the id itself was refused.
    EXPECT_TRUE(refused.error().is(ErrorKind::argument));
  }
  EXPECT_TRUE(fs::exists(clip("aaaaaaaaaaaa_1.wav")));
}

}  // namespace
}  // namespace quillfen::improve
