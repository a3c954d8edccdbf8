// Typed-name matches: lexicon names that have no spoken samples yet, found in a passage's text
// by their letters (allowing for the writer's other spellings), and their merge with the name
// suggestions. Offsets and spans are as in suggest.hpp. Both functions are pure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/names/suggest.hpp"
#include "quillfen/store/models.hpp"

namespace quillfen::typed {

// A lexicon entry known only by its written name.
struct Name {
  std::string entry_id;
  std::string name;
};

// Places in the text whose one to three words spell one of the names closely (similarity of the
// letter forms at least 0.65; exactly where the words are ordinary), none overlapping another or
// a written span, ordered by start. Names of three letters or fewer are never matched.
std::vector<models::MaybeName> typed(std::string_view text, std::span<const suggest::Span> written,
                                     std::span<const Name> names);

// The suggestions of `first` that overlap nothing in `second`, with all of `second`, ordered by
// start and then end (equal ones keep their order).
std::vector<models::MaybeName> merge(std::vector<models::MaybeName> first,
                                     std::vector<models::MaybeName> second);

}  // namespace quillfen::typed
