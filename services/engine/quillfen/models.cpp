/*
 * Converts the model records to JSON and back by means of compile-time tables. Schema ties a
 * record's keys to its members, Names ties an enumeration's values to their names, and Codec uses
 * both, calling itself for nested lists, maps and records. Reading parses the whole text into a
 * tree first and then walks it, so errors can point at the value at fault. Writing builds an
 * nlohmann value, whose type J decides between sorted and listed key order, and turns it into text
 * only for the text forms.
 */
#include "quillfen/models.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <tuple>
#include <type_traits>

namespace quillfen::models {

namespace {

using json::Value;
using Type = json::Value::Type;

// ---- field tables ----

enum class Kind { required, optional, defaulted };

// One row of a record's table. The pointer to member lets a single loop read and write members of
// different types; M is the complete member type, so an optional field carries its std::optional
// here.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Kind kind;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Kind::required};
}
// Accepts only std::optional members, so listing a plain member as optional does not compile. Null
// is handled by the member's type in read_member, while the kind decides only whether absence is
// an error.
template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Kind::optional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Kind::defaulted};
}

// Each record's name (for messages) and its fields in written order.
template <class T>
struct Schema;

// The order of the rows is the key order of the ordered output and also decides which missing
// field is reported first.
template <>
struct Schema<Cut> {
  static constexpr std::string_view name = "Cut";
  static constexpr auto fields = std::tuple{
      required("page_id", &Cut::page_id),
      required("start_s", &Cut::start_s),
      required("end_s", &Cut::end_s),
  };
};

template <>
struct Schema<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      required("n", &Sample::n),
      required("heard_as", &Sample::heard_as),
      required("seconds", &Sample::seconds),
      required("source", &Sample::source),
      required("created_at", &Sample::created_at),
      optional("quality", &Sample::quality),
      optional("cut", &Sample::cut),
      defaulted("unclear", &Sample::unclear),
  };
};

template <>
struct Schema<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{
      required("id", &Entry::id),
      required("written", &Entry::written),
      optional("world", &Entry::world),
      optional("note", &Entry::note),
      required("samples", &Entry::samples),
      defaulted("times_written", &Entry::times_written),
      defaulted("confirmed", &Entry::confirmed),
      defaulted("rejected", &Entry::rejected),
      required("created_at", &Entry::created_at),
  };
};

template <>
struct Schema<PageMeta> {
  static constexpr std::string_view name = "PageMeta";
  static constexpr auto fields = std::tuple{
      required("id", &PageMeta::id),
      required("title", &PageMeta::title),
      optional("world", &PageMeta::world),
      required("created_at", &PageMeta::created_at),
      required("updated_at", &PageMeta::updated_at),
      required("seconds", &PageMeta::seconds),
  };
};

template <>
struct Schema<NameWrite> {
  static constexpr std::string_view name = "NameWrite";
  static constexpr auto fields = std::tuple{
      required("entry_id", &NameWrite::entry_id),
      required("written", &NameWrite::written),
      required("start", &NameWrite::start),
      required("end", &NameWrite::end),
      required("confidence", &NameWrite::confidence),
      optional("verdict", &NameWrite::verdict),
  };
};

template <>
struct Schema<MaybeName> {
  static constexpr std::string_view name = "MaybeName";
  static constexpr auto fields = std::tuple{
      required("text", &MaybeName::text),
      required("start", &MaybeName::start),
      required("end", &MaybeName::end),
      required("why", &MaybeName::why),
      optional("entry_id", &MaybeName::entry_id),
  };
};

template <>
struct Schema<Passage> {
  static constexpr std::string_view name = "Passage";
  static constexpr auto fields = std::tuple{
      required("seq", &Passage::seq),
      required("start_s", &Passage::start_s),
      required("end_s", &Passage::end_s),
      required("text", &Passage::text),
      required("names", &Passage::names),
      defaulted("maybe", &Passage::maybe),
  };
};

// Nested values need no special rows: `passage` goes through its own schema, `spans` through the
// map codec and then the Span codec.
template <>
struct Schema<Record> {
  static constexpr std::string_view name = "Record";
  static constexpr auto fields = std::tuple{
      required("passage", &Record::passage),
      optional("base_text", &Record::base_text),
      required("audio_from_s", &Record::audio_from_s),
      required("spans", &Record::spans),
      defaulted("evidence", &Record::evidence),
      optional("plain", &Record::plain),
  };
};

// Calls f(field 0, 0), f(field 1, 1) and so on, in table order, because a comma fold runs left to
// right. It has no early exit, so a callback that is done must ignore the remaining calls itself.
template <class Tuple, class F>
void for_each_field(const Tuple& fields, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(fields), I), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// ---- enumeration names ----

template <class E>
struct Names;

// Each name must stand at the position of its enumerator's value, here and in the lists below,
// since lookup casts the position to the enumeration and writing uses the value as an index.
// "rose" at index 7 is Colour::rose; changing the order on one side alone would silently swap
// meanings.
template <>
struct Names<Source> {
  static constexpr std::string_view type = "Source";
  static constexpr std::array<std::string_view, 2> list{"recorded", "correction"};
};
template <>
struct Names<Colour> {
  static constexpr std::string_view type = "Colour";
  static constexpr std::array<std::string_view, 8> list{"lime",    "blue", "mint",   "yellow",
                                                        "magenta", "cyan", "orange", "rose"};
};
template <>
struct Names<Verdict> {
  static constexpr std::string_view type = "Verdict";
  static constexpr std::array<std::string_view, 2> list{"right", "wrong"};
};
template <>
struct Names<Why> {
  static constexpr std::string_view type = "Why";
  static constexpr std::array<std::string_view, 3> list{"name_like", "unsure", "typed"};
};

// Compares exact bytes, so case matters: "mint" is found at index 2 and becomes Colour::mint,
// while "Mint" gives no value.
template <class E>
std::optional<E> lookup(std::string_view name) {
  const auto& list = Names<E>::list;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// For "maybe" as a Verdict the text is: unknown Verdict "maybe", expected one of "right", "wrong".
template <class E>
std::string unknown_name(std::string_view name) {
  std::string known;
  for (std::string_view n : Names<E>::list) {
    if (!known.empty()) known += ", ";
    known += fmt::format("\"{}\"", n);
  }
  return fmt::format("unknown {} \"{}\", expected one of {}", Names<E>::type, name, known);
}

// ---- value codecs ----

Error mismatch(const Value& v, std::string_view expected) {
  return json::error_at(v.pos, fmt::format("expected {}, found {}", expected, json::describe(v)));
}

// Left undefined so that a type without a codec fails to compile. The second parameter exists only
// for the specializations that select a whole family of types by a condition.
template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v) {
    if (!v.is(Type::string)) return fail(mismatch(v, "a string"));
    return v.string;
  }
  template <class J>
  static J write(const std::string& s) {
    return J(s);
  }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v) {
    if (!v.is(Type::boolean)) return fail(mismatch(v, "a boolean"));
    return v.boolean;
  }
  template <class J>
  static J write(bool b) {
    return J(b);
  }
};

// Only the JSON type is tested, so a whole number such as 3 is accepted as well.
template <>
struct Codec<double> {
  static Result<double> read(const Value& v) {
    if (!v.is(Type::number)) return fail(mismatch(v, "a number"));
    return v.number.value;
  }
  template <class J>
  static J write(double d) {
    return J(d);
  }
};

template <class U>
struct UnsignedCodec {
  static constexpr std::string_view expected =
      sizeof(U) == 4 ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer";

  // The tests run from form to sign to size, and the first failure gives the message: 5.0 is
  // refused for its fraction although its value is whole, and -1 is refused before its magnitude
  // is looked at.
  static Result<U> read(const Value& v) {
    if (!v.is(Type::number)) return fail(mismatch(v, expected));
    const json::Number& n = v.number;
    if (!n.integer)
      return fail(json::error_at(v.pos, fmt::format("expected {} without fraction or exponent", expected)));
    if (n.negative)
      return fail(json::error_at(v.pos, fmt::format("expected {}, found a negative number", expected)));
    // The range is tested before the cast, which would otherwise wrap: for 32 bits 4294967295
    // passes, while 4294967296 fails instead of becoming 0. A number without a magnitude also
    // counts as out of range.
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

// Serves every enumeration that has a Names table. Both "rose" and {"rose": null} read as the same
// value.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static Result<E> read(const Value& v) {
    if (v.is(Type::string)) {
      if (auto e = lookup<E>(v.string)) return *e;
      return fail(json::error_at(v.pos, unknown_name<E>(v.string)));
    }
    if (v.is(Type::object)) {
      // A repeated key counts each time, so {"rose": null, "rose": null} fails with two keys.
      if (v.members.size() != 1)
        return fail(json::error_at(v.pos, fmt::format("expected {} as an object with exactly one key, found {} keys",
                                                      Names<E>::type, v.members.size())));
      const json::Member& m = v.members.front();
      auto e = lookup<E>(m.key);
      if (!e) return fail(json::error_at(m.pos, unknown_name<E>(m.key)));
      // The name is checked before its value, so an unknown key is reported even if its value is
      // wrong as well.
      if (!m.value.is(Type::null))
        return fail(mismatch(m.value, fmt::format("null as the value of {} \"{}\"", Names<E>::type, m.key)));
      return *e;
    }
    return fail(mismatch(v, fmt::format("{} (a name)", Names<E>::type)));
  }
  template <class J>
  static J write(E e) {
    // Writes the bare name whichever form was read. The index is not checked, so `e` must be one
    // of the listed enumerators.
    return J(std::string(Names<E>::list[static_cast<std::size_t>(e)]));
  }
};

template <class T>
struct Codec<std::vector<T>, void> {
  static Result<std::vector<T>> read(const Value& v) {
    if (!v.is(Type::array)) return fail(mismatch(v, "a list"));
    std::vector<T> out;
    out.reserve(v.items.size());
    // The first item that fails ends the read with its error, and the items gathered so far are
    // dropped.
    for (const Value& item : v.items) out.push_back(QF_TRY(Codec<T>::read(item)));
    return out;
  }
  template <class J>
  static J write(const std::vector<T>& list) {
    J out = J::array();
    for (const T& item : list) out.push_back(Codec<T>::template write<J>(item));
    return out;
  }
};

// A map is an object keyed by text; a key given twice keeps its later value.
template <class T>
struct Codec<std::map<std::string, T>, void> {
  static Result<std::map<std::string, T>> read(const Value& v) {
    if (!v.is(Type::object)) return fail(mismatch(v, "a map (an object)"));
    std::map<std::string, T> out;
    // Each value is read before it is stored, so a wrong value fails the map even if the same key
    // comes again with a good one.
    for (const json::Member& m : v.members) out.insert_or_assign(m.key, QF_TRY(Codec<T>::read(m.value)));
    return out;
  }
  template <class J>
  static J write(const std::map<std::string, T>& map) {
    J out = J::object();
    // std::map iterates in ascending key order, so the keys come out sorted even when J keeps
    // insertion order.
    for (const auto& [key, item] : map) out[key] = Codec<T>::template write<J>(item);
    return out;
  }
};

// A span is an array of two and not an object: [1.5, 2] reads as first 1.5 and second 2.0.
template <>
struct Codec<Span> {
  static Result<Span> read(const Value& v) {
    if (!v.is(Type::array)) return fail(mismatch(v, "a pair of numbers [start, end]"));
    if (v.items.size() != 2)
      return fail(json::error_at(
          v.pos, fmt::format("expected a pair of numbers [start, end], found {} items", v.items.size())));
    double a = QF_TRY(Codec<double>::read(v.items[0]));
    double b = QF_TRY(Codec<double>::read(v.items[1]));
    return Span{a, b};
  }
  template <class J>
  static J write(const Span& span) {
    J out = J::array();
    out.push_back(J(span.first));
    out.push_back(J(span.second));
    return out;
  }
};

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

// Null empties an optional member. For another member null goes on to its codec, which reports the
// mismatch.
template <class M>
Status read_member(M& out, const Value& v) {
  // The choice must be made at compile time, because a type such as double has no value_type and
  // the first branch would not compile for it.
  if constexpr (IsOptional<M>::value) {
    if (v.is(Type::null)) {
      out.reset();
      return {};
    }
    out = QF_TRY(Codec<typename M::value_type>::read(v));
  } else {
    out = QF_TRY(Codec<M>::read(v));
  }
  return {};
}

// An empty optional is written as null and not left out, so a record's output holds each key of
// its table.
template <class J, class M>
J write_member(const M& value) {
  if constexpr (IsOptional<M>::value) {
    if (!value) return J(nullptr);
    return Codec<typename M::value_type>::template write<J>(*value);
  } else {
    return Codec<M>::template write<J>(value);
  }
}

// Chosen for types with a Schema specialization; for others `fields` cannot be named and this
// candidate drops out.
template <class T>
struct Codec<T, std::void_t<decltype(Schema<T>::fields)>> {
  using S = Schema<T>;

  static Result<T> read(const Value& v) {
    if (!v.is(Type::object)) return fail(mismatch(v, fmt::format("{} (an object)", S::name)));
    constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(S::fields)>>;
    T out{};
    std::array<bool, count> seen{};
    // The outer loop follows the document, so keys may come in any order. A key that matches no
    // row leaves `status` at success and its value is skipped.
    for (const json::Member& m : v.members) {
      Status status;
      for_each_field(S::fields, [&](const auto& field, std::size_t i) {
        if (field.key != m.key) return;
        // Tested before the value is read, so the second "id" in {"id": "a", "id": "b"} fails at
        // its own position and never replaces the first.
        if (seen[i]) {
          status = fail(json::error_at(m.pos, fmt::format("duplicate field \"{}\" in {}", m.key, S::name)));
          return;
        }
        // Set for null too, so a field given as null counts as present; only a key that is absent
        // stays unseen.
        seen[i] = true;
        status = read_member(out.*(field.member), m.value);
      });
      if (!status) return fail(std::move(status).error());
    }
    // Fields not read: the first missing required one fails the record; defaulted ones keep
    // the value-initialised default and optional ones stay empty.
    Status missing;
    // `missing` is true as long as nothing is missing, because a Status is true on success.
    // Testing it first keeps the earliest failure: an empty object read as Cut reports page_id,
    // not end_s. The error points at the object, as an absent key has no position.
    for_each_field(S::fields, [&](const auto& field, std::size_t i) {
      if (missing && !seen[i] && field.kind == Kind::required)
        missing = fail(json::error_at(v.pos, fmt::format("missing field \"{}\" in {}", field.key, S::name)));
    });
    if (!missing) return fail(std::move(missing).error());
    return out;
  }

  template <class J>
  static J write(const T& record) {
    J out = J::object();
    for_each_field(S::fields, [&](const auto& field, std::size_t) {
      // Assigning to a new key appends it in ordered_json, which yields table order;
      // nlohmann::json sorts it into place.
      out[std::string(field.key)] = write_member<J>(record.*(field.member));
    });
    return out;
  }
};

// A page is written as one flat object: the metadata's fields, then its passages.
template <>
struct Codec<Page> {
  // There is no read here, so a Page can be written but an attempt to instantiate read for it
  // would not compile.
  template <class J>
  static J write(const Page& page) {
    // Starting from the metadata object keeps its keys first in the ordered form, with "passages"
    // appended after them.
    J out = Codec<PageMeta>::write<J>(page.meta);
    out["passages"] = Codec<std::vector<Passage>>::write<J>(page.passages);
    return out;
  }
};

// Accepts the same two forms as the enumeration codec, but for values parsed elsewhere. These
// carry no source position, so the messages give none. Their objects hold a key only once, so a
// key repeated in the original text cannot be noticed here.
template <class E>
Result<E> enum_from_nlohmann(const nlohmann::json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto e = lookup<E>(s)) return *e;
    return fail(ErrorKind::parse, "{}", unknown_name<E>(s));
  }
  if (v.is_object()) {
    if (v.size() != 1)
      return fail(ErrorKind::parse, "expected {} as an object with exactly one key, found {} keys",
                  Names<E>::type, v.size());
    auto it = v.begin();
    auto e = lookup<E>(it.key());
    if (!e) return fail(ErrorKind::parse, "{}", unknown_name<E>(it.key()));
    if (!it.value().is_null())
      return fail(ErrorKind::parse, "expected null as the value of {} \"{}\"", Names<E>::type, it.key());
    return *e;
  }
  return fail(ErrorKind::parse, "expected {} (a name), found {}", Names<E>::type, v.type_name());
}

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run. As in the codec, the
// value must be a listed enumerator.
std::string_view name(Source value) { return Names<Source>::list[static_cast<std::size_t>(value)]; }
std::string_view name(Colour value) { return Names<Colour>::list[static_cast<std::size_t>(value)]; }
std::string_view name(Verdict value) { return Names<Verdict>::list[static_cast<std::size_t>(value)]; }
std::string_view name(Why value) { return Names<Why>::list[static_cast<std::size_t>(value)]; }

// Syntax errors and exceeded limits are reported before any field is examined, since the codec
// starts only on a complete tree. The strings in the result are its own, so `text` need not
// outlive the call.
template <class T>
Result<T> read(std::string_view text, const json::Limits& limits) {
  Value document = QF_TRY(json::parse(text, limits));
  return Codec<T>::read(document);
}

template <class T>
Status write_compact(std::string& out, const T& value) {
  // The whole value is built before `out` is handed to the writer.
  return json::write(out, Codec<T>::template write<nlohmann::ordered_json>(value), json::Style::compact);
}

template <class T>
Result<std::string> compact(const T& value) {
  std::string out;
  QF_CHECK(write_compact(out, value));
  return out;
}

template <class T>
Result<std::string> pretty(const T& value) {
  return json::pretty(Codec<T>::template write<nlohmann::ordered_json>(value));
}

// Has no way to report failure: a number that is not finite passes into the value unnoticed, and
// only the text forms refuse it.
template <class T>
nlohmann::json value(const T& v) {
  return Codec<T>::template write<nlohmann::json>(v);
}

template <class T>
nlohmann::ordered_json ordered_value(const T& v) {
  return Codec<T>::template write<nlohmann::ordered_json>(v);
}

Result<Colour> colour_from_value(const nlohmann::json& value) { return enum_from_nlohmann<Colour>(value); }
Result<Verdict> verdict_from_value(const nlohmann::json& value) { return enum_from_nlohmann<Verdict>(value); }

// Takes the bare name alone; the object form is for parsed values.
Result<Colour> colour_from_name(std::string_view text) {
  if (auto c = lookup<Colour>(text)) return *c;
  return fail(ErrorKind::parse, "{}", unknown_name<Colour>(text));
}

// The templates' bodies are visible only in this source, so each type needs an explicit
// instantiation here. A call with a type that is not listed compiles elsewhere but fails to link.
#define QF_MODELS_READ(T) template Result<T> read<T>(std::string_view, const json::Limits&);
#define QF_MODELS_WRITE(T)                                     \
  template Status write_compact<T>(std::string&, const T&);    \
  template Result<std::string> compact<T>(const T&);           \
  template Result<std::string> pretty<T>(const T&);            \
  template nlohmann::json value<T>(const T&);                  \
  template nlohmann::ordered_json ordered_value<T>(const T&);
#define QF_MODELS_BOTH(T) QF_MODELS_READ(T) QF_MODELS_WRITE(T)

// Types whose codec can read get both directions; Page and the lists are instantiated for writing
// only. ColourMap must be passed by its alias, because the comma in std::map<std::string, Colour>
// would split it into two macro arguments.
QF_MODELS_BOTH(Cut)
QF_MODELS_BOTH(Sample)
QF_MODELS_BOTH(Entry)
QF_MODELS_BOTH(PageMeta)
QF_MODELS_BOTH(NameWrite)
QF_MODELS_BOTH(MaybeName)
QF_MODELS_BOTH(Passage)
QF_MODELS_BOTH(Record)
QF_MODELS_BOTH(Source)
QF_MODELS_BOTH(Colour)
QF_MODELS_BOTH(Verdict)
QF_MODELS_BOTH(Why)
QF_MODELS_BOTH(ColourMap)
QF_MODELS_WRITE(Page)
QF_MODELS_WRITE(std::vector<Entry>)
QF_MODELS_WRITE(std::vector<PageMeta>)
QF_MODELS_WRITE(std::vector<Passage>)

}  // namespace quillfen::models
