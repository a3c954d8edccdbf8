// The lexicon and page records with their JSON forms.
//
// Every record is a plain value (copying is a deep copy). Each has three output forms:
//   compact / pretty  the record's fields in their listed order (`write_compact`, `compact`,
//                     `pretty`); these fail only for a float that is not finite or a string
//                     that is not valid UTF-8, since neither could be read back;
//   value             an nlohmann::json, whose objects sort their keys (`value`), for placing
//                     a record inside a larger message; `ordered_value` keeps field order, for
//                     records answered on their own inside an assembled body.
// Reading (`read`) takes one whole JSON document. Keys may come in any order; unknown keys
// are skipped; a field given twice, a missing required field, null in a field that is not
// optional, an integer field given a fraction, exponent, negative or too large a number, and
// an unknown enumeration name each fail with an ErrorKind::parse error naming the line and
// column. Optional fields take null or absence as no value; defaulted fields take absence as
// 0, false, an empty list or an empty map. Enumerations read from their name or from an
// object {"<name>": null}. In the two maps of a Record a repeated key keeps its later value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillfen/error.hpp"
#include "quillfen/json.hpp"

namespace quillfen::models {

// How a sample came in.
enum class Source { recorded, correction };
// The colour in which a notebook is shown.
enum class Colour { lime, blue, mint, yellow, magenta, cyan, orange, rose };
// The user's verdict on a written name.
enum class Verdict { right, wrong };
// Why a span of a passage is offered as a possible name.
enum class Why { name_like, unsure, typed };

// The JSON names ("recorded", "rose", "name_like", ...).
std::string_view name(Source value);
std::string_view name(Colour value);
std::string_view name(Verdict value);
std::string_view name(Why value);

// The stretch of a page's recording that a correction sample was cut from.
struct Cut {
  std::string page_id;
  double start_s = 0;
  double end_s = 0;
  bool operator==(const Cut&) const = default;
};

// One recording of a name (the WAV file <n>.wav in the entry's folder).
struct Sample {
  std::uint32_t n = 0;
  std::string heard_as;
  double seconds = 0;
  Source source = Source::recorded;
  std::string created_at;
  std::optional<double> quality;
  std::optional<Cut> cut;
  bool unclear = false;  // defaulted
  bool operator==(const Sample&) const = default;
};

// One name of the lexicon.
struct Entry {
  std::string id;
  std::string written;
  std::optional<std::string> world;
  std::optional<std::string> note;
  std::vector<Sample> samples;
  std::uint32_t times_written = 0;  // defaulted
  std::uint32_t confirmed = 0;      // defaulted
  std::uint32_t rejected = 0;       // defaulted
  std::string created_at;
  bool operator==(const Entry&) const = default;
};

// A page's metadata (page.json).
struct PageMeta {
  std::string id;
  std::string title;
  std::optional<std::string> world;
  std::string created_at;
  std::string updated_at;
  double seconds = 0;
  bool operator==(const PageMeta&) const = default;
};

// One occurrence of a lexicon name in a passage's text; offsets count characters.
struct NameWrite {
  std::string entry_id;
  std::string written;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  double confidence = 0;
  std::optional<Verdict> verdict;
  bool operator==(const NameWrite&) const = default;
};

// A span of a passage's text that may be a name. Two lists of these are equal when they have
// the same length and equal fields position by position (two missing entry ids are equal).
struct MaybeName {
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Why why = Why::name_like;
  std::optional<std::string> entry_id;
  bool operator==(const MaybeName&) const = default;
};

// One settled passage as clients see it.
struct Passage {
  std::uint32_t seq = 0;
  double start_s = 0;
  double end_s = 0;
  std::string text;
  std::vector<NameWrite> names;
  std::vector<MaybeName> maybe;  // defaulted
  bool operator==(const Passage&) const = default;
};

using Span = std::pair<double, double>;  // start then end, seconds on the page's recording

// One line of passages.jsonl.
struct Record {
  Passage passage;
  std::optional<std::string> base_text;
  double audio_from_s = 0;
  std::map<std::string, Span> spans;       // entry id -> where it was heard
  std::map<std::string, double> evidence;  // entry id -> spotter confidence; defaulted
  std::optional<std::string> plain;
  bool operator==(const Record&) const = default;
};

// A page as the web API hands it out: the metadata's keys, then "passages". Written only.
struct Page {
  PageMeta meta;
  std::vector<Passage> passages;
};

// colours.json: notebook name -> colour, keys in ascending byte order.
using ColourMap = std::map<std::string, Colour>;

// Reads one whole JSON document as T: any record above except Page, one of the four
// enumerations (a Verdict from the raw bytes of a request body reads this way) or ColourMap.
template <class T>
Result<T> read(std::string_view text, const json::Limits& limits = {});

// The writing functions take any record above (Page included), an enumeration, ColourMap, or
// a std::vector of Entry, PageMeta or Passage.
// The compact form appended to `out`; on failure `out` is left as it was.
template <class T>
Status write_compact(std::string& out, const T& value);
template <class T>
Result<std::string> compact(const T& value);
// The pretty form (one-space indent, no final line break).
template <class T>
Result<std::string> pretty(const T& value);

// The value form: objects with sorted keys. Also for lists and maps of records.
template <class T>
nlohmann::json value(const T& value);
// The same, keeping each record's field order.
template <class T>
nlohmann::ordered_json ordered_value(const T& value);

// A colour from an already parsed JSON value: its name as a string, or an object whose one
// key is the name and whose value is null. Anything else is an ErrorKind::parse error.
Result<Colour> colour_from_value(const nlohmann::json& value);
// A verdict from an already parsed JSON value, with the same forms.
Result<Verdict> verdict_from_value(const nlohmann::json& value);
// A colour from its bare name, matched exactly ("rose"; not "Rose").
Result<Colour> colour_from_name(std::string_view name);

}  // namespace quillfen::models
