/*
 * Turns enumerations into their JSON names and back, and words the errors for values that do not
 * fit. Reading here takes nlohmann values, while the header's codec reads json::Value trees; both
 * search the same EnumNames lists and accept the same forms. Errors from the nlohmann path give no
 * line or column.
 */
#include "quillfen/store/models.hpp"

namespace quillfen::models {

namespace {

template <class E>
std::string_view name_of(E value) {
  // The enumerator's number is the index, so the list must keep the enumeration's order:
  // Colour::mint is 2 and gives "mint".
  return EnumNames<E>::list[static_cast<std::size_t>(value)];
}

template <class E>
Result<E> enum_from_nlohmann(const nlohmann::json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto e = enum_named<E>(s)) return *e;
    return fail(ErrorKind::parse, "{}", enum_unknown<E>(s));
  }
  if (v.is_object()) {
    // Checked before begin() is used, as an empty object has no first member to read.
    if (v.size() != 1)
      return fail(ErrorKind::parse, "expected {} as an object with exactly one key, found {} keys",
                  EnumNames<E>::type, v.size());
    auto it = v.begin();
    auto e = enum_named<E>(it.key());
    if (!e) return fail(ErrorKind::parse, "{}", enum_unknown<E>(it.key()));
    if (!it.value().is_null())
      return fail(ErrorKind::parse, "expected null as the value of {} \"{}\"", EnumNames<E>::type, it.key());
    return *e;
  }
  return fail(ErrorKind::parse, "expected {} (a name), found {}", EnumNames<E>::type, v.type_name());
}

}  // namespace

Error mismatch(const json::Value& value, std::string_view expected) {
  return json::error_at(value.pos, fmt::format("expected {}, found {}", expected, json::describe(value)));
}

// Takes a pointer and a count so that one plain function serves name arrays of different lengths.
// For Verdict and "maybe" the message ends: expected one of "right", "wrong".
std::string unknown_name(std::string_view type, std::string_view name, const std::string_view* names,
                         std::size_t count) {
  std::string known;
  for (std::size_t i = 0; i < count; ++i) {
    if (!known.empty()) known += ", ";
    known += fmt::format("\"{}\"", names[i]);
  }
  return fmt::format("unknown {} \"{}\", expected one of {}", type, name, known);
}

std::string_view name(Source value) { return name_of(value); }
std::string_view name(Colour value) { return name_of(value); }
std::string_view name(Verdict value) { return name_of(value); }
std::string_view name(Why value) { return name_of(value); }

// The reading template is local to this source file, so callers elsewhere reach it through these
// wrappers.
Result<Colour> colour_from_value(const nlohmann::json& value) { return enum_from_nlohmann<Colour>(value); }
Result<Verdict> verdict_from_value(const nlohmann::json& value) { return enum_from_nlohmann<Verdict>(value); }

Result<Colour> colour_from_name(std::string_view text) {
  if (auto c = enum_named<Colour>(text)) return *c;
  return fail(ErrorKind::parse, "{}", enum_unknown<Colour>(text));
}

}  // namespace quillfen::models
