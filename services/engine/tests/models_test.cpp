/*
 * Checks how the stored records are read from JSON and written back. Most tests are tables: a row
 * names a kind, forms_of reads the text as that type and writes it in compact and pretty form, and
 * the test compares the bytes or, for a refused input, the error's message and position. The later
 * tests build records in memory to check the JSON value form, the refusal of floats and text that
 * JSON cannot hold, a record type defined outside the models, and the enumerations. The fixtures
 * and the helper functions spell out field order, so changing a schema means changing them too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quillfen/store/models.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::models {
namespace {

using quillfen::testing::slurp;

// Lets a table row choose its record type at run time, which a template argument cannot do. A new
// value needs a case in forms_of below.
enum class Kind { entry, sample, cut, page_meta, name_write, maybe_name, passage, record, verdict, colour, colour_map };

struct Forms {
  std::string compact;
  std::string pretty;
};

// Reads the text as T and writes that one value both ways, so a difference between the two forms
// cannot come from reading. QF_TRY hands the first error to the caller, which means a rejected
// input reports the reader's error and nothing is written.
template <class T>
Result<Forms> forms_of(std::string_view text) {
  T value = QF_TRY(read<T>(text));
  Forms out;
  out.compact = QF_TRY(compact(value));
  out.pretty = QF_TRY(pretty(value));
  return out;
}

Result<Forms> forms_of(Kind kind, std::string_view text) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // missing one. The failure after the switch is for a value outside the enumeration.
  switch (kind) {
    case Kind::entry: return forms_of<Entry>(text);
    case Kind::sample: return forms_of<Sample>(text);
    case Kind::cut: return forms_of<Cut>(text);
    case Kind::page_meta: return forms_of<PageMeta>(text);
    case Kind::name_write: return forms_of<NameWrite>(text);
    case Kind::maybe_name: return forms_of<MaybeName>(text);
    case Kind::passage: return forms_of<Passage>(text);
    case Kind::record: return forms_of<Record>(text);
    case Kind::verdict: return forms_of<Verdict>(text);
    case Kind::colour: return forms_of<Colour>(text);
    case Kind::colour_map: return forms_of<ColourMap>(text);
  }
  return fail(ErrorKind::other, "unknown kind");
}

// "at line L column C" for the last occurrence of `marker` in `text` (the start when empty).
std::string position_of(std::string_view text, std::string_view marker) {
  // The last occurrence is taken because a repeated key is reported at its repetition. For a row
  // with "written" given twice, the search from the end lands on the second one without a longer
  // marker.
  std::size_t at = marker.empty() ? 0 : text.rfind(marker);
  // EXPECT and not ASSERT, since the ASSERT macros need a function that returns void.
  EXPECT_NE(at, std::string_view::npos) << "marker not in the input: " << marker;
  std::uint32_t line = 1, column = 1;
  // The bound on text.size() matters when the marker was not found: at is then npos, and the loop
  // would run past the end.
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    // Columns count characters and not bytes. UTF-8 continuation bytes have the form 10xxxxxx and
    // are skipped, so é, which takes two bytes, moves the column by one.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("at line {} column {}", line, column);
}

// ---- golden round trips ----

TEST(ModelsGolden, ReadAndWrittenBackByteForByte) {
  // Each stem has an input file and the two texts expected from it. The inputs may lack fields,
  // hold unknown keys or come in another order, so the expected files differ from them, and the
  // comparison is on bytes: order, spacing and number format all count.
  struct Case {
    const char* stem;
    Kind kind;
  };
  const Case cases[] = {
      {"entry_old", Kind::entry},          // no defaulted counters, no unclear, no note
      {"entry_unknown", Kind::entry},      // unknown keys in the entry and in a sample, escapes
      {"record_old", Kind::record},        // a line from before maybe and evidence existed
      {"record_new", Kind::record},        // a freshly settled passage, already in field order
      {"record_full", Kind::record},       // names, every kind of suggestion, shuffled keys
      {"page_meta_old", Kind::page_meta},  // no world, integral seconds
      {"colours", Kind::colour_map},       // colours.json with a repeated notebook
  };
  const std::filesystem::path dir = std::filesystem::path(QF_TEST_FIXTURES) / "models";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    auto forms = forms_of(c.kind, slurp(dir / (std::string(c.stem) + ".in.json")));
    // Stops at the first stem that does not read, because the lines below use the value; the trace
    // names the stem.
    ASSERT_TRUE(forms) << forms.error().message();
    const std::string want_compact = slurp(dir / (std::string(c.stem) + ".compact.json"));
    const std::string want_pretty = slurp(dir / (std::string(c.stem) + ".pretty.json"));
    EXPECT_EQ(forms->compact, want_compact);
    EXPECT_EQ(forms->pretty, want_pretty);
    // The compact form has to fit on one line, so a line break inside a text must come out as an
    // escape.
    EXPECT_EQ(forms->compact.find('\n'), std::string::npos);
    // Both written forms read back to the same record.
    EXPECT_EQ(forms_of(c.kind, want_compact).value().compact, want_compact);
    // Reading a written form and writing it again must change nothing. This would catch a default
    // or a number that shifts a little on each pass.
    EXPECT_EQ(forms_of(c.kind, want_pretty).value().pretty, want_pretty);
  }
}

// ---- the reading rules ----

struct ReadCase {
  const char* what;
  Kind kind;
  std::string input;
  std::string compact;  // expected compact form; empty when the input must not read
  std::string at = {};  // rejected: the error points at the last occurrence of this text
  // A part of the error text is enough here, as the position is compared separately.
  std::string message = {};
};

// What sample_with("0") must be written as: the absent quality and cut come out as null, and
// unclear as false.
const std::string sample_out =
    R"({"n":0,"heard_as":"x","seconds":1.5,"source":"recorded","created_at":"t","quality":null,"cut":null,"unclear":false})";

// The arguments are pasted in as raw JSON, so a string has to bring its own quotes, and a row can
// put in a wrong type or a malformed number. The doubled braces are fmt's way of writing a single
// one.
std::string sample_with(std::string_view n, std::string_view seconds = "1.5",
                        std::string_view source = R"("recorded")") {
  return fmt::format(R"({{"n":{},"heard_as":"x","seconds":{},"source":{},"created_at":"t"}})", n, seconds,
                     source);
}

std::string name_with(std::string_view start, std::string_view end, std::string_view verdict) {
  return fmt::format(R"({{"entry_id":"e","written":"W","start":{},"end":{},"confidence":0.5,"verdict":{}}})",
                     start, end, verdict);
}

// What name_with builds is already complete and in field order, so the expected output is the
// input itself. The second name shows which side of a row it stands on.
std::string name_out(std::string_view start, std::string_view end, std::string_view verdict) {
  return name_with(start, end, verdict);
}

// rest goes in directly after the spans and has to start with its own comma, as in
// ,"evidence":null. The passage leaves out maybe, and its times are written as integers, so each
// use also covers those two rules.
std::string record_with(std::string_view spans, std::string_view rest = "", std::string_view names = "[]") {
  return fmt::format(
      R"({{"passage":{{"seq":1,"start_s":0,"end_s":1,"text":"t","names":{}}},"audio_from_s":0.5,"spans":{}{}}})",
      names, spans, rest);
}

// The full form of what record_with builds: maybe becomes an empty list, base_text and plain
// become null, evidence an empty map unless given, and the times 0 and 1 turn into 0.0 and 1.0.
std::string record_out(std::string_view spans, std::string_view evidence = "{}") {
  return fmt::format(
      R"({{"passage":{{"seq":1,"start_s":0.0,"end_s":1.0,"text":"t","names":[],"maybe":[]}},"base_text":null,"audio_from_s":0.5,"spans":{},"evidence":{},"plain":null}})",
      spans, evidence);
}

// The rules behind the rows: a required field must be present, a defaulted one may be absent but
// not null, and an optional one may be either. A known key given twice is an error even with equal
// values, while unknown keys are skipped however often they come; in a map the later duplicate
// wins. Unsigned integers take no minus sign, fraction or exponent, so 1.0 is refused, whereas a
// float field accepts 2 and is written as 2.0. An enumeration reads from its exact name or from an
// object with that name as its one key and null as the value.
std::vector<ReadCase> read_cases() {
  // On positions: a wrong value is reported where the value starts, and a missing field at the
  // opening brace of the record that lacks it, so the nested cut points at its own brace and not
  // at the sample's. A marker may run on past the value, since its start alone sets the position;
  // this makes short values such as 1 easy to find.
  const std::string entry_defaults =
      R"({"id":"i","written":"w","world":null,"note":null,"samples":[],"times_written":0,"confirmed":0,"rejected":0,"created_at":"t"})";
  return {
      // Defaulted, optional and required fields.
      {"counters missing read as 0", Kind::entry, R"({"id":"i","written":"w","samples":[],"created_at":"t"})",
       entry_defaults},
      {"null in a defaulted counter", Kind::entry,
       R"({"id":"i","written":"w","samples":[],"confirmed":null,"created_at":"t"})", "", "null",
       "expected an unsigned 32-bit integer, found null"},
      {"samples missing", Kind::entry, R"({"id":"i","written":"w","created_at":"t"})", "", "",
       "missing field \"samples\" in Entry"},
      {"the first missing field in field order is named", Kind::entry, R"({"samples":[],"id":"i"})", "", "",
       "missing field \"written\" in Entry"},
      {"samples null", Kind::entry, R"({"id":"i","written":"w","samples":null,"created_at":"t"})", "", "null",
       "expected a list, found null"},
      {"optional world of the wrong type", Kind::entry,
       R"({"id":"i","written":"w","world":5,"samples":[],"created_at":"t"})", "", "5",
       "expected a string, found a number"},
      {"sample without unclear, quality and cut", Kind::sample, sample_with("0"), sample_out},
      {"quality and cut null read like missing", Kind::sample,
       R"({"n":0,"heard_as":"x","seconds":1.5,"source":"recorded","created_at":"t","quality":null,"cut":null})",
       sample_out},
      {"unclear null", Kind::sample,
       R"({"n":0,"heard_as":"x","seconds":1.5,"source":"recorded","created_at":"t","unclear":null})", "", "null",
       "expected a boolean, found null"},
      {"cut missing a field", Kind::sample,
       "{\"n\":0,\"heard_as\":\"x\",\"seconds\":1.5,\"source\":\"correction\",\"created_at\":\"t\",\n"
       "\"quality\":0.5,\"cut\":{\"page_id\":\"p\",\"start_s\":1}}",
       "", "{\"page_id", "missing field \"end_s\" in Cut"},
      {"page meta world missing", Kind::page_meta,
       R"({"id":"p","title":"T","created_at":"c","updated_at":"u","seconds":0})",
       R"({"id":"p","title":"T","world":null,"created_at":"c","updated_at":"u","seconds":0.0})"},
      {"page meta world null", Kind::page_meta,
       R"({"id":"p","title":"T","world":null,"created_at":"c","updated_at":"u","seconds":0})",
       R"({"id":"p","title":"T","world":null,"created_at":"c","updated_at":"u","seconds":0.0})"},
      {"passage without maybe", Kind::passage, R"({"seq":3,"start_s":1,"end_s":2,"text":"a","names":[]})",
       R"({"seq":3,"start_s":1.0,"end_s":2.0,"text":"a","names":[],"maybe":[]})"},
      {"passage with maybe null", Kind::passage,
       R"({"seq":3,"start_s":1,"end_s":2,"text":"a","names":[],"maybe":null})", "", "null",
       "expected a list, found null"},
      {"passage without names", Kind::passage, R"({"seq":3,"start_s":1,"end_s":2,"text":"a","maybe":[]})", "", "",
       "missing field \"names\" in Passage"},
      {"record without evidence", Kind::record, record_with("{}"), record_out("{}")},
      {"record with evidence null", Kind::record, record_with("{}", R"(,"evidence":null)"), "", "null",
       "expected a map (an object), found null"},
      {"record without spans", Kind::record,
       R"({"passage":{"seq":1,"start_s":0,"end_s":1,"text":"t","names":[]},"audio_from_s":0.5})", "", "",
       "missing field \"spans\" in Record"},
      {"base_text and plain null read like missing", Kind::record,
       record_with("{}", R"(,"base_text":null,"plain":null)"), record_out("{}")},

      // Integers and floats.
      {"n -1", Kind::sample, sample_with("-1"), "", "-1", "found a negative number"},
      {"n -0", Kind::sample, sample_with("-0"), "", "-0", "found a negative number"},
      {"n 1.5", Kind::sample, sample_with("1.5", "2"), "", "1.5", "without fraction or exponent"},
      {"n 1.0", Kind::sample, sample_with("1.0", "2"), "", "1.0", "without fraction or exponent"},
      {"n 1e2", Kind::sample, sample_with("1e2"), "", "1e2", "without fraction or exponent"},
      {"n 4294967296", Kind::sample, sample_with("4294967296"), "", "4294967296",
       "number out of range for an unsigned 32-bit integer"},
      {"n as a string", Kind::sample, sample_with("\"1\""), "", "\"1\"",
       "expected an unsigned 32-bit integer, found a string"},
      {"n 4294967295", Kind::sample, sample_with("4294967295"),
       R"({"n":4294967295,"heard_as":"x","seconds":1.5,"source":"recorded","created_at":"t","quality":null,"cut":null,"unclear":false})"},
      {"counter too large", Kind::entry,
       R"({"id":"i","written":"w","samples":[],"rejected":4294967296,"created_at":"t"})", "", "4294967296",
       "number out of range"},
      {"counter 1.0", Kind::entry, R"({"id":"i","written":"w","samples":[],"confirmed":1.0,"created_at":"t"})", "",
       "1.0", "without fraction or exponent"},
      {"seconds 2 reads as a float", Kind::sample, sample_with("0", "2"),
       R"({"n":0,"heard_as":"x","seconds":2.0,"source":"recorded","created_at":"t","quality":null,"cut":null,"unclear":false})"},
      {"seconds 1e2", Kind::sample, sample_with("0", "1e2"),
       R"({"n":0,"heard_as":"x","seconds":100.0,"source":"recorded","created_at":"t","quality":null,"cut":null,"unclear":false})"},
      {"seconds beyond a double", Kind::sample, sample_with("0", "1e999"), "", "1e999",
       "number out of range for a 64-bit float"},
      {"seconds as a string", Kind::sample, sample_with("0", "\"2\""), "", "\"2\"", "expected a number, found a string"},
      {"offset -1", Kind::name_write, name_with("-1", "3", "null"), "", "-1", "found a negative number"},
      {"offset 2.5", Kind::name_write, name_with("2.5", "3", "null"), "", "2.5", "without fraction or exponent"},
      {"offset at the 64-bit limit", Kind::name_write, name_with("0", "18446744073709551615", "null"),
       name_out("0", "18446744073709551615", "null")},
      {"offset past the 64-bit limit", Kind::name_write, name_with("0", "18446744073709551616", "null"), "",
       "18446744073709551616", "number out of range for an unsigned 64-bit integer"},

      // Repeated and unknown keys.
      {"written twice with the same value", Kind::entry,
       R"({"id":"i","written":"w","samples":[],"written":"w","created_at":"t"})", "", "\"written\"",
       "duplicate field \"written\" in Entry"},
      {"an optional field twice, both null", Kind::entry,
       R"({"id":"i","written":"w","note":null,"samples":[],"note":null,"created_at":"t"})", "", "\"note\"",
       "duplicate field \"note\" in Entry"},
      {"a duplicate inside a nested record", Kind::record,
       "{\"passage\":{\"seq\":1,\"start_s\":0,\n\"end_s\":1,\"text\":\"t\",\"names\":[],\"seq\":1},"
       "\"audio_from_s\":0.5,\"spans\":{}}",
       "", "\"seq\"", "duplicate field \"seq\" in Passage"},
      {"unknown keys, one given three times, of any JSON", Kind::entry,
       R"({"x":1,"id":"i","x":[{"y":{"z":[]}}],"written":"w","samples":[],"created_at":"t","x":-1e999})",
       entry_defaults},

      // Enumerations.
      {"source spelled with a capital", Kind::sample, sample_with("0", "1", R"("Recorded")"), "", "\"Recorded\"",
       "unknown Source \"Recorded\", expected one of \"recorded\", \"correction\""},
      {"source as an object with a null value", Kind::sample, sample_with("0", "1.5", R"({"recorded":null})"),
       sample_out},
      {"source object with a non-null value", Kind::sample, sample_with("0", "1", R"({"correction":1})"), "",
       "1}", "expected null as the value of Source \"correction\", found a number"},
      {"source object with no key", Kind::sample, sample_with("0", "1", "{}"), "", "{}",
       "exactly one key, found 0 keys"},
      {"source object with two keys", Kind::sample,
       sample_with("0", "1", R"({"recorded":null,"correction":null})"), "", "{\"recorded\"",
       "exactly one key, found 2 keys"},
      {"source object with an unknown key", Kind::sample, sample_with("0", "1", R"({"Correction":null})"), "",
       "\"Correction\"", "unknown Source \"Correction\""},
      {"source as a number", Kind::sample, sample_with("0", "1", "1"), "", "1,\"created_at",
       "expected Source (a name), found a number"},
      {"verdict right", Kind::name_write, name_with("1", "2", R"("right")"), name_out("1", "2", R"("right")")},
      {"verdict object form", Kind::name_write, name_with("1", "2", R"({"wrong":null})"),
       name_out("1", "2", R"("wrong")")},
      {"verdict with a capital", Kind::record,
       record_with("{}", "", "[" + name_with("1", "2", R"("Right")") + "]"),
       "", "\"Right\"", "unknown Verdict \"Right\""},
      {"a bad offset deep inside fails the whole record", Kind::record,
       record_with("{}", "", "[" + name_with("-1", "2", "null") + "]"),
       "", "-1", "found a negative number"},
      {"maybe typed with an entry", Kind::maybe_name, R"({"why":"typed","entry_id":"e","text":"ab","start":0,"end":2})",
       R"({"text":"ab","start":0,"end":2,"why":"typed","entry_id":"e"})"},
      {"maybe without entry id", Kind::maybe_name, R"({"text":"ab","start":0,"end":2,"why":{"unsure":null}})",
       R"({"text":"ab","start":0,"end":2,"why":"unsure","entry_id":null})"},
      {"why unknown", Kind::maybe_name, R"({"text":"ab","start":0,"end":2,"why":"NameLike"})", "", "\"NameLike\"",
       "unknown Why"},
      {"verdict document", Kind::verdict, " {\"wrong\": null}\n", R"("wrong")"},
      {"verdict document null", Kind::verdict, "null", "", "", "expected Verdict (a name), found null"},
      {"verdict bytes not UTF-8", Kind::verdict, "\"r\xffght\"", "", "\xff", "invalid UTF-8"},
      {"colour document", Kind::colour, R"({"rose":null})", R"("rose")"},
      {"colour map with a bad colour", Kind::colour_map, R"({"a":"lime","b":"Rose"})", "", "\"Rose\"",
       "unknown Colour \"Rose\""},

      // Span maps.
      {"spans sorted, later duplicate wins", Kind::record, record_with(R"({"b":[1,2],"a":[0.5,1],"b":[3,4]})"),
       record_out(R"({"a":[0.5,1.0],"b":[3.0,4.0]})")},
      {"evidence sorted", Kind::record, record_with("{}", R"(,"evidence":{"z":0.25,"a":1})"),
       record_out("{}", R"({"a":1.0,"z":0.25})")},
      {"span with one number", Kind::record, record_with(R"({"a":[1]})"), "", "[1]",
       "expected a pair of numbers [start, end], found 1 items"},
      {"span with three numbers", Kind::record, record_with(R"({"a":[1,2,3]})"), "", "[1,2,3]", "found 3 items"},
      {"span holding a string", Kind::record, record_with(R"({"a":[1,"2"]})"), "", "\"2\"",
       "expected a number, found a string"},
      {"spans as a list", Kind::record, record_with("[]"), "", "[]", "expected a map (an object), found an array"},

      // Strings and escapes.
      {"every escape reads; only the needed ones are written", Kind::cut,
       R"({"page_id":"\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u001f\u007f","start_s":0,"end_s":1})",
       "{\"page_id\":\"é😀/\\\"\\\\\\b\\f\\n\\r\\t\\u001f\x7f\",\"start_s\":0.0,\"end_s\":1.0}"},
      {"an unpaired surrogate", Kind::cut, R"({"page_id":"a\ud800b","start_s":0,"end_s":1})", "", "\\ud800",
       "unpaired surrogate"},
      {"a raw tab in a string", Kind::cut, "{\"page_id\":\"a\tb\",\"start_s\":0,\"end_s\":1}", "", "\t",
       "control character"},

      // The document as a whole.
      {"a list where a record belongs", Kind::entry, "\n [1]", "", "[", "expected Entry (an object), found an array"},
      {"text after the record", Kind::cut, R"({"page_id":"p","start_s":0,"end_s":1} {})", "", "{}",
       "trailing characters"},
      {"malformed JSON", Kind::cut, R"({"page_id":"p","start_s":0 x})", "", "x", "expected ',' or '}'"},
  };
}

TEST(ModelsRead, Rules) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.what);
    auto forms = forms_of(c.kind, c.input);
    // The presence of an expected output decides which way a row goes. A row that should read but
    // has its output left empty would therefore be tested as a rejection.
    if (!c.compact.empty()) {
      ASSERT_TRUE(forms) << forms.error().message();
      EXPECT_EQ(forms->compact, c.compact);
      continue;
    }
    ASSERT_FALSE(forms) << "read although it must not: " << forms->compact;
    const Error& e = forms.error();
    EXPECT_EQ(e.kind(), ErrorKind::parse);
    // The kind and the message are checked apart, so a row can give just the part of the wording
    // that matters to it.
    EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    // The position has to close the message. A plain search would let "column 1" pass inside
    // "column 12".
    std::string where = position_of(c.input, c.at);
    EXPECT_TRUE(e.message().ends_with(where)) << e.message() << " / wanted " << where;
  }
}

// ---- the value form ----

std::vector<std::string> keys(const nlohmann::json& object) {
  // Collects the keys in the object's own order, which for nlohmann::json is sorted. Comparing
  // with a full list therefore shows a missing key, an extra one and a wrong order alike.
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

using Keys = std::vector<std::string>;

// Every list and map holds one item, so the tests can reach each nested record. The suggestion's
// entry_id and the record's plain stay unset, to show how absent values are written. Offsets leave
// out the end: in "Hi Ann" the name runs from 3 to 6.
Record full_record() {
  Record r;
  r.passage = {.seq = 2,
               .start_s = 1.0,
               .end_s = 2.5,
               .text = "Hi Ann",
               .names = {{.entry_id = "e1", .written = "Ann", .start = 3, .end = 6, .confidence = 0.9,
                          .verdict = Verdict::right}},
               .maybe = {{.text = "Hi", .start = 0, .end = 2, .why = Why::name_like, .entry_id = std::nullopt}}};
  r.base_text = "Hi an";
  r.audio_from_s = 0.75;
  r.spans = {{"e1", {1.5, 2.0}}};
  r.evidence = {{"e1", 0.8}};
  return r;
}

// Sets world but not note, and gives its one sample both a quality and a cut, which the tests for
// bad floats need to have something to spoil.
Entry full_entry() {
  Entry e;
  e.id = "abc";
  e.written = "Ann";
  e.world = "W";
  e.created_at = "t0";
  e.samples.push_back({.n = 0, .heard_as = "an", .seconds = 2.0, .source = Source::correction, .created_at = "t1",
                       .quality = 0.5, .cut = Cut{.page_id = "p", .start_s = 1.0, .end_s = 3.0},
                       .unclear = false});
  e.times_written = 3;
  return e;
}

TEST(ModelsValue, SortedKeysForEveryRecordKind) {
  // note has no value here, yet its key is expected: an unset member appears as null and is not
  // left out.
  nlohmann::json entry = value(full_entry());
  EXPECT_EQ(keys(entry), (Keys{"confirmed", "created_at", "id", "note", "rejected", "samples", "times_written",
                               "world", "written"}));
  EXPECT_EQ(keys(entry["samples"][0]),
            (Keys{"created_at", "cut", "heard_as", "n", "quality", "seconds", "source", "unclear"}));
  EXPECT_EQ(keys(entry["samples"][0]["cut"]), (Keys{"end_s", "page_id", "start_s"}));

  nlohmann::json record = value(full_record());
  EXPECT_EQ(keys(record), (Keys{"audio_from_s", "base_text", "evidence", "passage", "plain", "spans"}));
  EXPECT_EQ(keys(record["passage"]), (Keys{"end_s", "maybe", "names", "seq", "start_s", "text"}));
  EXPECT_EQ(keys(record["passage"]["names"][0]), (Keys{"confidence", "end", "entry_id", "start", "verdict", "written"}));
  EXPECT_EQ(keys(record["passage"]["maybe"][0]), (Keys{"end", "entry_id", "start", "text", "why"}));

  // Here world is the unset member, and seconds is given as the integer 4 but held as a float.
  PageMeta meta{.id = "p", .title = "T", .world = std::nullopt, .created_at = "c", .updated_at = "u", .seconds = 4};
  EXPECT_EQ(keys(value(meta)), (Keys{"created_at", "id", "seconds", "title", "updated_at", "world"}));

  // Numbers keep their kinds, so the value writes like the direct forms.
  EXPECT_EQ(json::compact(value(full_record().passage)).value(),
            R"({"end_s":2.5,"maybe":[{"end":2,"entry_id":null,"start":0,"text":"Hi","why":"name_like"}],)"
            R"("names":[{"confidence":0.9,"end":6,"entry_id":"e1","start":3,"verdict":"right","written":"Ann"}],)"
            R"("seq":2,"start_s":1.0,"text":"Hi Ann"})");
  // The ordered value keeps field order instead.
  EXPECT_EQ(json::compact(ordered_value(meta)).value(), compact(meta).value());

  // Lists and maps of records.
  nlohmann::json list = value(std::vector<Entry>{full_entry(), full_entry()});
  ASSERT_TRUE(list.is_array());
  // Asserted before list[1] is used, because indexing a non-const nlohmann array past its end
  // would fill it up with nulls.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], entry);
  // The map is given with b first, so the expected text shows that the order comes from the keys.
  EXPECT_EQ(json::compact(value(ColourMap{{"b", Colour::mint}, {"a", Colour::rose}})).value(),
            R"({"a":"rose","b":"mint"})");
  // An empty list must come out as [] and not as null, which is what an untouched nlohmann value
  // would be.
  EXPECT_EQ(value(std::vector<PageMeta>{}), nlohmann::json::array());
}

// ---- writing ----

TEST(ModelsWrite, EmptyListsAndPages) {
  Entry bare;
  bare.id = "i";
  bare.written = "w";
  bare.created_at = "t";
  auto text = pretty(bare);
  ASSERT_TRUE(text);
  // The pretty form indents by one space a level and keeps an empty list on the line of its key.
  EXPECT_NE(text->find("\n \"samples\": [],\n"), std::string::npos) << *text;

  Page page;
  page.meta = {.id = "p", .title = "T", .world = "W", .created_at = "c", .updated_at = "u", .seconds = 1.5};
  // The text already in the buffer must survive, since write_compact appends. A caller can put a
  // prefix in front and write the record straight after it.
  std::string out = "HTTP:";
  ASSERT_TRUE(write_compact(out, page));
  EXPECT_EQ(out,
            R"(HTTP:{"id":"p","title":"T","world":"W","created_at":"c","updated_at":"u","seconds":1.5,"passages":[]})");
  // The meta fields stand directly in the page object, followed by passages; there is no separate
  // meta object around them.
  page.passages.push_back(full_record().passage);
  EXPECT_EQ(compact(page).value(),
            R"({"id":"p","title":"T","world":"W","created_at":"c","updated_at":"u","seconds":1.5,"passages":[)"
            R"({"seq":2,"start_s":1.0,"end_s":2.5,"text":"Hi Ann","names":[{"entry_id":"e1","written":"Ann",)"
            R"("start":3,"end":6,"confidence":0.9,"verdict":"right"}],"maybe":[{"text":"Hi","start":0,"end":2,)"
            R"("why":"name_like","entry_id":null}]}]})");
}

TEST(ModelsWrite, NonFiniteFloatsAreRefusedNotWrittenAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    // Wraps the call so that rows with different record types fit in one table.
    std::function<Status(std::string&)> write;
    const char* path;
  };
  Record r1 = full_record();
  r1.passage.start_s = nan;
  Record r2 = full_record();
  r2.spans["e1"].second = inf;
  Record r3 = full_record();
  r3.evidence["e2"] = -inf;
  Entry e1 = full_entry();
  e1.samples[0].quality = nan;  // an optional float is not quietly turned into "no value"
  Entry e2 = full_entry();
  e2.samples[0].cut->end_s = inf;
  PageMeta m{.id = "p", .title = "T", .world = std::nullopt, .created_at = "c", .updated_at = "u", .seconds = nan};
  Page page;
  page.meta = m;
  // Puts a finite number back, which leaves the passage as the one bad place, so that this row
  // tests a path that leads through the list.
  page.meta.seconds = 0;
  page.passages.push_back(r1.passage);
  // The path names each step down to the bad number, with list items by index counted from 0. A
  // span is written as a pair [start, end], so the end of span e1 is /spans/e1/1 and not a field
  // name.
  const Case cases[] = {
      {"passage start", [&](std::string& o) { return write_compact(o, r1); }, "/passage/start_s"},
      {"span end", [&](std::string& o) { return write_compact(o, r2); }, "/spans/e1/1"},
      {"evidence", [&](std::string& o) { return write_compact(o, r3); }, "/evidence/e2"},
      {"sample quality", [&](std::string& o) { return write_compact(o, e1); }, "/samples/0/quality"},
      {"cut end", [&](std::string& o) { return write_compact(o, e2); }, "/samples/0/cut/end_s"},
      {"page meta seconds", [&](std::string& o) { return write_compact(o, m); }, "/seconds"},
      {"a page's passage", [&](std::string& o) { return write_compact(o, page); }, "/passages/0/start_s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused write must leave the buffer as it was. Otherwise a caller that appends several
    // records would be left with half of one in its output.
    std::string out = "before";
    Status s = c.write(out);
    ASSERT_FALSE(s);
    // A value that cannot be written is the caller's mistake and is reported as argument, unlike
    // the parse errors that come from reading.
    EXPECT_EQ(s.error().kind(), ErrorKind::argument);
    EXPECT_TRUE(s.error().message().ends_with(std::string("at ") + c.path)) << s.error().message();
    EXPECT_EQ(out, "before");
  }
  EXPECT_FALSE(pretty(r1));
  EXPECT_FALSE(compact(e1));
  // The value form carries the float as it is; writing that value refuses it too.
  EXPECT_TRUE(std::isnan(value(r1)["passage"]["start_s"].get<double>()));
  // value() itself checks nothing here and hands the NaN on, so the refusal has to come from the
  // writer.
  EXPECT_FALSE(json::compact(value(r1)));
}

TEST(ModelsWrite, TextThatIsNotUtf8IsRefused) {
  Passage p;
  // The byte c3 opens a two-byte UTF-8 character and nothing follows it. The text is refused with
  // the path of its field, in the same way as a bad float.
  p.text = "caf\xc3";  // a character cut in half
  auto r = compact(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::argument);
  EXPECT_TRUE(r.error().message().ends_with("at /text")) << r.error().message();
}

// ---- records of other modules ----

struct Logged {
  // Covers every sort of field: required, optional and defaulted, and a list whose items are a
  // record with its own schema.
  std::string page_id;
  std::optional<std::string> clip;
  std::vector<NameWrite> names_after;
  Why why = Why::typed;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses the template, and an unnamed one
// inside quillfen::models does not. This is why the unnamed namespace is closed before it and
// opened again after it.
template <>
struct Schema<Logged> {
  // The name that error messages use, as in "duplicate field "clip" in Logged".
  static constexpr std::string_view name = "Logged";
  // The order of this tuple is the order in which the fields are written, whatever their order in
  // the input.
  static constexpr auto fields = std::tuple{
      field::required("page_id", &Logged::page_id),
      field::optional("clip", &Logged::clip),
      field::required("names_after", &Logged::names_after),
      field::defaulted("why", &Logged::why),
  };
};

namespace {

TEST(ModelsFramework, AnotherModulesRecordFollowsTheSameRules) {
  // names_after comes before page_id and an unknown key follows, neither of which may matter. The
  // name has no verdict, which must read as unset, and its confidence of 1 must come back as 1.0.
  auto got = read<Logged>(R"({"names_after":[{"entry_id":"e","written":"W","start":1,"end":2,"confidence":1}],)"
                          R"("page_id":"p","other":{"a":[]}})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->clip);
  EXPECT_EQ(got->why, Why::typed);  // a missing defaulted field keeps the member's own default
  EXPECT_EQ(compact(*got).value(),
            R"({"page_id":"p","clip":null,"names_after":[{"entry_id":"e","written":"W","start":1,"end":2,)"
            R"("confidence":1.0,"verdict":null}],"why":"typed"})");
  EXPECT_EQ(keys(value(*got)), (Keys{"clip", "names_after", "page_id", "why"}));
  auto twice = read<Logged>("{\"page_id\":\"p\",\"names_after\":[],\n\"clip\":null,\"clip\":\"c\"}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field \"clip\" in Logged at line 2 column 13");
  // Lists and maps of records come with it.
  auto list = read<std::vector<Logged>>(R"([{"page_id":"a","names_after":[]},{"page_id":"b"}])");
  ASSERT_FALSE(list);
  // A missing field has no place of its own, so the error gives the brace that opens the record.
  // The first record and its comma end at column 34, which puts the second brace at 35. One bad
  // item refuses the whole list.
  EXPECT_EQ(list.error().message(), "missing field \"names_after\" in Logged at line 1 column 35");
}

// ---- enumerations and equality ----

TEST(ModelsEnums, ColourFromAParsedValue) {
  struct Case {
    const char* json;
    std::optional<Colour> colour;
  };
  // The same two spellings as in the text reader are accepted, the bare name and an object with
  // one null member. No colour in a row means that the value must be refused.
  const Case cases[] = {
      {R"("rose")", Colour::rose},
      {R"({"rose":null})", Colour::rose},
      {R"("lime")", Colour::lime},
      {R"("Rose")", std::nullopt},
      {R"("red")", std::nullopt},
      {"3", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {R"({"rose":null,"lime":null})", std::nullopt},
      {R"({"rose":1})", std::nullopt},
      {R"(["rose"])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = colour_from_value(nlohmann::json::parse(c.json));
    if (c.colour) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().message();
      EXPECT_EQ(*got, *c.colour) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().kind(), ErrorKind::parse) << c.json;
    }
  }
  // Names must match exactly: neither a capital nor an empty name is accepted.
  EXPECT_EQ(colour_from_name("orange").value(), Colour::orange);
  EXPECT_FALSE(colour_from_name("Orange"));
  EXPECT_FALSE(colour_from_name(""));
  EXPECT_EQ(verdict_from_value(nlohmann::json::parse(R"({"wrong":null})")).value(), Verdict::wrong);
  EXPECT_FALSE(verdict_from_value(nlohmann::json("WRONG")));
  // Name and value must lead back to each other. The list is written by hand, so a colour added to
  // the enumeration is covered here once it is added to the loop as well.
  for (Colour c : {Colour::lime, Colour::blue, Colour::mint, Colour::yellow, Colour::magenta, Colour::cyan,
                   Colour::orange, Colour::rose})
    EXPECT_EQ(colour_from_name(name(c)).value(), c);
}

TEST(ModelsEquality, MaybeNameLists) {
  MaybeName a{.text = "Ann", .start = 0, .end = 3, .why = Why::typed, .entry_id = "e1"};
  MaybeName b = a;
  // Clears just the entry id, so a comparison that looked at the text and offsets alone would
  // wrongly find the lists equal.
  b.entry_id.reset();
  std::vector<MaybeName> with{a}, without{b};
  EXPECT_NE(with, without);
  EXPECT_EQ(std::vector<MaybeName>{}, std::vector<MaybeName>{});
  EXPECT_EQ(without, std::vector<MaybeName>{b});
  MaybeName c = a;
  c.why = Why::unsure;
  EXPECT_NE(with, std::vector<MaybeName>{c});
  // The length counts too, even when the extra item repeats the first. The outer parentheses keep
  // the comma inside the braces from splitting the macro's arguments.
  EXPECT_NE(with, (std::vector<MaybeName>{a, a}));
}

}  // namespace
}  // namespace quillfen::models
