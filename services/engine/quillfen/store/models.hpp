// The lexicon and page records with their JSON forms, and the field-table framework that
// gives every record of the data folder the same JSON rules.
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
// object {"<name>": null}. In a map a repeated key keeps its later value.
//
// A record type of another module follows the same rules by specialising `Schema` (and an
// enumeration `EnumNames`) in this namespace; `read`, `compact`, `value` and the rest then
// work on it, and on lists and maps of it, unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillfen/base/error.hpp"
#include "quillfen/base/json.hpp"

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


// ---- the field-table framework ----

enum class FieldKind {
  required,   // a missing key makes the record unreadable
  optional,   // a missing key and null both give no value (the member is a std::optional)
  defaulted,  // a missing key keeps the member's default initialiser; null is an error
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  FieldKind kind;
};

namespace field {
template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, FieldKind::required};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member) {
  return {key, member, FieldKind::optional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, FieldKind::defaulted};
}
}  // namespace field

// A record's name (for messages) and its fields in written order:
//   template <> struct Schema<Cut> {
//     static constexpr std::string_view name = "Cut";
//     static constexpr auto fields = std::tuple{field::required("page_id", &Cut::page_id), ...};
//   };
template <class T>
struct Schema;

// An enumeration's name (for messages) and its JSON names in the order of its values (which
// must be 0, 1, 2, ...).
template <class E>
struct EnumNames;

// "expected <what>, found <the value's JSON type>" at the value's position.
Error mismatch(const json::Value& value, std::string_view expected);
// "unknown <type> "<name>", expected one of ..."
std::string unknown_name(std::string_view type, std::string_view name, const std::string_view* names,
                         std::size_t count);

template <class T, class = void>
struct Codec;

template <class Tuple, class F>
void for_each_field(const Tuple& fields, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(fields), I), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <>
struct Codec<std::string> {
  static Result<std::string> read(const json::Value& v) {
    if (!v.is(json::Value::Type::string)) return fail(mismatch(v, "a string"));
    return v.string;
  }
  template <class J>
  static J write(const std::string& s) {
    return J(s);
  }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const json::Value& v) {
    if (!v.is(json::Value::Type::boolean)) return fail(mismatch(v, "a boolean"));
    return v.boolean;
  }
  template <class J>
  static J write(bool b) {
    return J(b);
  }
};

template <>
struct Codec<double> {
  static Result<double> read(const json::Value& v) {
    if (!v.is(json::Value::Type::number)) return fail(mismatch(v, "a number"));
    if (!v.number.in_range()) return fail(json::error_at(v.pos, "number out of range for a 64-bit float"));
    return v.number.value;
  }
  template <class J>
  static J write(double d) {
    return J(d);
  }
};

// Unsigned integers: digits only (no fraction, no exponent, no minus sign), within range.
template <class U>
struct UnsignedCodec {
  static constexpr std::string_view expected =
      sizeof(U) == 4 ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer";

  static Result<U> read(const json::Value& v) {
    if (!v.is(json::Value::Type::number)) return fail(mismatch(v, expected));
    const json::Number& n = v.number;
    if (!n.integer)
      return fail(json::error_at(v.pos, fmt::format("expected {} without fraction or exponent", expected)));
    if (n.negative)
      return fail(json::error_at(v.pos, fmt::format("expected {}, found a negative number", expected)));
    if (!n.magnitude || *n.magnitude > std::numeric_limits<U>::max())
      return fail(json::error_at(v.pos, fmt::format("number out of range for {}", expected)));
    return static_cast<U>(*n.magnitude);
  }
  template <class J>
  static J write(U u) {
    return J(u);
  }
};

template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t> {};

template <class E>
std::optional<E> enum_named(std::string_view name) {
  const auto& list = EnumNames<E>::list;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

template <class E>
std::string enum_unknown(std::string_view name) {
  return unknown_name(EnumNames<E>::type, name, EnumNames<E>::list.data(), EnumNames<E>::list.size());
}

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static Result<E> read(const json::Value& v) {
    using Type = json::Value::Type;
    if (v.is(Type::string)) {
      if (auto e = enum_named<E>(v.string)) return *e;
      return fail(json::error_at(v.pos, enum_unknown<E>(v.string)));
    }
    if (v.is(Type::object)) {
      if (v.members.size() != 1)
        return fail(json::error_at(v.pos, fmt::format("expected {} as an object with exactly one key, found {} keys",
                                                      EnumNames<E>::type, v.members.size())));
      const json::Member& m = v.members.front();
      auto e = enum_named<E>(m.key);
      if (!e) return fail(json::error_at(m.pos, enum_unknown<E>(m.key)));
      if (!m.value.is(Type::null))
        return fail(mismatch(m.value, fmt::format("null as the value of {} \"{}\"", EnumNames<E>::type, m.key)));
      return *e;
    }
    return fail(mismatch(v, fmt::format("{} (a name)", EnumNames<E>::type)));
  }
  template <class J>
  static J write(E e) {
    return J(std::string(EnumNames<E>::list[static_cast<std::size_t>(e)]));
  }
};

template <class T>
struct Codec<std::vector<T>, void> {
  static Result<std::vector<T>> read(const json::Value& v) {
    if (!v.is(json::Value::Type::array)) return fail(mismatch(v, "a list"));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const json::Value& item : v.items) out.push_back(QF_TRY(Codec<T>::read(item)));
    return out;
  }
  template <class J>
  static J write(const std::vector<T>& list) {
    J out = J::array();
    for (const T& item : list) out.push_back(Codec<T>::template write<J>(item));
    return out;
  }
};

// A map is an object keyed by text, written in ascending key order; a key given twice keeps
// its later value.
template <class T>
struct Codec<std::map<std::string, T>, void> {
  static Result<std::map<std::string, T>> read(const json::Value& v) {
    if (!v.is(json::Value::Type::object)) return fail(mismatch(v, "a map (an object)"));
    std::map<std::string, T> out;
    for (const json::Member& m : v.members) out.insert_or_assign(m.key, QF_TRY(Codec<T>::read(m.value)));
    return out;
  }
  template <class J>
  static J write(const std::map<std::string, T>& map) {
    J out = J::object();
    for (const auto& [key, item] : map) out[key] = Codec<T>::template write<J>(item);
    return out;
  }
};

// A pair of floats is an array of exactly two numbers.
template <>
struct Codec<std::pair<double, double>> {
  static Result<std::pair<double, double>> read(const json::Value& v) {
    if (!v.is(json::Value::Type::array)) return fail(mismatch(v, "a pair of numbers [start, end]"));
    if (v.items.size() != 2)
      return fail(json::error_at(
          v.pos, fmt::format("expected a pair of numbers [start, end], found {} items", v.items.size())));
    double a = QF_TRY(Codec<double>::read(v.items[0]));
    double b = QF_TRY(Codec<double>::read(v.items[1]));
    return std::pair{a, b};
  }
  template <class J>
  static J write(const std::pair<double, double>& pair) {
    J out = J::array();
    out.push_back(J(pair.first));
    out.push_back(J(pair.second));
    return out;
  }
};

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class M>
Status read_member(M& out, const json::Value& v) {
  if constexpr (IsOptional<M>::value) {
    if (v.is(json::Value::Type::null)) {
      out.reset();
      return {};
    }
    out = QF_TRY(Codec<typename M::value_type>::read(v));
  } else {
    out = QF_TRY(Codec<M>::read(v));
  }
  return {};
}

template <class J, class M>
J write_member(const M& value) {
  if constexpr (IsOptional<M>::value) {
    if (!value) return J(nullptr);
    return Codec<typename M::value_type>::template write<J>(*value);
  } else {
    return Codec<M>::template write<J>(value);
  }
}

// Records: an object read by the steps of the field table, written in field order.
template <class T>
struct Codec<T, std::void_t<decltype(Schema<T>::fields)>> {
  using S = Schema<T>;

  static Result<T> read(const json::Value& v) {
    if (!v.is(json::Value::Type::object)) return fail(mismatch(v, fmt::format("{} (an object)", S::name)));
    constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(S::fields)>>;
    T out{};
    std::array<bool, count> seen{};
    for (const json::Member& m : v.members) {
      Status status;
      for_each_field(S::fields, [&](const auto& field, std::size_t i) {
        if (field.key != m.key) return;
        if (seen[i]) {
          status = fail(json::error_at(m.pos, fmt::format("duplicate field \"{}\" in {}", m.key, S::name)));
          return;
        }
        seen[i] = true;
        status = read_member(out.*(field.member), m.value);
      });
      if (!status) return fail(std::move(status).error());
    }
    // Fields not read: the first missing required one fails the record; defaulted ones keep
    // the value-initialised default and optional ones stay empty.
    Status missing;
    for_each_field(S::fields, [&](const auto& field, std::size_t i) {
      if (missing && !seen[i] && field.kind == FieldKind::required)
        missing = fail(json::error_at(v.pos, fmt::format("missing field \"{}\" in {}", field.key, S::name)));
    });
    if (!missing) return fail(std::move(missing).error());
    return out;
  }

  template <class J>
  static J write(const T& record) {
    J out = J::object();
    for_each_field(S::fields, [&](const auto& field, std::size_t) {
      out[std::string(field.key)] = write_member<J>(record.*(field.member));
    });
    return out;
  }
};

// ---- the tables of this module's records ----

template <>
struct EnumNames<Source> {
  static constexpr std::string_view type = "Source";
  static constexpr std::array<std::string_view, 2> list{"recorded", "correction"};
};
template <>
struct EnumNames<Colour> {
  static constexpr std::string_view type = "Colour";
  static constexpr std::array<std::string_view, 8> list{"lime",    "blue", "mint",   "yellow",
                                                        "magenta", "cyan", "orange", "rose"};
};
template <>
struct EnumNames<Verdict> {
  static constexpr std::string_view type = "Verdict";
  static constexpr std::array<std::string_view, 2> list{"right", "wrong"};
};
template <>
struct EnumNames<Why> {
  static constexpr std::string_view type = "Why";
  static constexpr std::array<std::string_view, 3> list{"name_like", "unsure", "typed"};
};

template <>
struct Schema<Cut> {
  static constexpr std::string_view name = "Cut";
  static constexpr auto fields = std::tuple{
      field::required("page_id", &Cut::page_id),
      field::required("start_s", &Cut::start_s),
      field::required("end_s", &Cut::end_s),
  };
};

template <>
struct Schema<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field::required("n", &Sample::n),
      field::required("heard_as", &Sample::heard_as),
      field::required("seconds", &Sample::seconds),
      field::required("source", &Sample::source),
      field::required("created_at", &Sample::created_at),
      field::optional("quality", &Sample::quality),
      field::optional("cut", &Sample::cut),
      field::defaulted("unclear", &Sample::unclear),
  };
};

template <>
struct Schema<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{
      field::required("id", &Entry::id),
      field::required("written", &Entry::written),
      field::optional("world", &Entry::world),
      field::optional("note", &Entry::note),
      field::required("samples", &Entry::samples),
      field::defaulted("times_written", &Entry::times_written),
      field::defaulted("confirmed", &Entry::confirmed),
      field::defaulted("rejected", &Entry::rejected),
      field::required("created_at", &Entry::created_at),
  };
};

template <>
struct Schema<PageMeta> {
  static constexpr std::string_view name = "PageMeta";
  static constexpr auto fields = std::tuple{
      field::required("id", &PageMeta::id),
      field::required("title", &PageMeta::title),
      field::optional("world", &PageMeta::world),
      field::required("created_at", &PageMeta::created_at),
      field::required("updated_at", &PageMeta::updated_at),
      field::required("seconds", &PageMeta::seconds),
  };
};

template <>
struct Schema<NameWrite> {
  static constexpr std::string_view name = "NameWrite";
  static constexpr auto fields = std::tuple{
      field::required("entry_id", &NameWrite::entry_id),
      field::required("written", &NameWrite::written),
      field::required("start", &NameWrite::start),
      field::required("end", &NameWrite::end),
      field::required("confidence", &NameWrite::confidence),
      field::optional("verdict", &NameWrite::verdict),
  };
};

template <>
struct Schema<MaybeName> {
  static constexpr std::string_view name = "MaybeName";
  static constexpr auto fields = std::tuple{
      field::required("text", &MaybeName::text),
      field::required("start", &MaybeName::start),
      field::required("end", &MaybeName::end),
      field::required("why", &MaybeName::why),
      field::optional("entry_id", &MaybeName::entry_id),
  };
};

template <>
struct Schema<Passage> {
  static constexpr std::string_view name = "Passage";
  static constexpr auto fields = std::tuple{
      field::required("seq", &Passage::seq),
      field::required("start_s", &Passage::start_s),
      field::required("end_s", &Passage::end_s),
      field::required("text", &Passage::text),
      field::required("names", &Passage::names),
      field::defaulted("maybe", &Passage::maybe),
  };
};

template <>
struct Schema<Record> {
  static constexpr std::string_view name = "Record";
  static constexpr auto fields = std::tuple{
      field::required("passage", &Record::passage),
      field::optional("base_text", &Record::base_text),
      field::required("audio_from_s", &Record::audio_from_s),
      field::required("spans", &Record::spans),
      field::defaulted("evidence", &Record::evidence),
      field::optional("plain", &Record::plain),
  };
};

// A page is written as one flat object: the metadata's fields, then its passages.
template <>
struct Codec<Page> {
  template <class J>
  static J write(const Page& page) {
    J out = Codec<PageMeta>::write<J>(page.meta);
    out["passages"] = Codec<std::vector<Passage>>::write<J>(page.passages);
    return out;
  }
};

// ---- the operations ----
// T is a record (Page only for writing), an enumeration, or a list or text-keyed map of them.

// Reads one whole JSON document as T. A Verdict from the raw bytes of a request body reads
// this way too; bytes that are not UTF-8 fail like any other malformed JSON.
template <class T>
Result<T> read(std::string_view text, const json::Limits& limits = {}) {
  json::Value document = QF_TRY(json::parse(text, limits));
  return Codec<T>::read(document);
}

// Reads an already parsed document tree as T.
template <class T>
Result<T> read(const json::Value& document) {
  return Codec<T>::read(document);
}

// The compact form appended to `out`; on failure `out` is left as it was.
template <class T>
Status write_compact(std::string& out, const T& value) {
  return json::write(out, Codec<T>::template write<nlohmann::ordered_json>(value), json::Style::compact);
}

template <class T>
Result<std::string> compact(const T& value) {
  std::string out;
  QF_CHECK(write_compact(out, value));
  return out;
}

// The pretty form (one-space indent, no final line break).
template <class T>
Result<std::string> pretty(const T& value) {
  return json::pretty(Codec<T>::template write<nlohmann::ordered_json>(value));
}

// The value form: objects with sorted keys.
template <class T>
nlohmann::json value(const T& v) {
  return Codec<T>::template write<nlohmann::json>(v);
}

// The same, keeping each record's field order.
template <class T>
nlohmann::ordered_json ordered_value(const T& v) {
  return Codec<T>::template write<nlohmann::ordered_json>(v);
}

// A colour from an already parsed JSON value: its name as a string, or an object whose one
// key is the name and whose value is null. Anything else is an ErrorKind::parse error.
Result<Colour> colour_from_value(const nlohmann::json& value);
// A verdict from an already parsed JSON value, with the same forms.
Result<Verdict> verdict_from_value(const nlohmann::json& value);
// A colour from its bare name, matched exactly ("rose"; not "Rose").
Result<Colour> colour_from_name(std::string_view name);

}  // namespace quillfen::models
