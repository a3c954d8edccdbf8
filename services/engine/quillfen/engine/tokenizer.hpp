// Byte-level BPE tokenizer read from a Hugging Face "tokenizer.json" file.
//
// Encoding: added tokens are split out of the raw text first, the rest is normalized (NFC),
// split by the pre-tokenizer's patterns, mapped to byte-level symbols and merged by rank.
// Decoding maps vocabulary tokens back to bytes and added tokens to their content, and reads
// the result as UTF-8, each ill-formed part becoming one U+FFFD. No special tokens are ever
// added around the encoded text (the file's post-processor is not used).
//
// A Tokenizer is a cheap handle to one parsed, immutable tokenizer; copies share it (and its
// word cache), so it can be kept while the models it serves come and go. Every operation is
// safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/base/error.hpp"

namespace quillfen::tokenizer {

using Id = std::uint32_t;

// An entry of the file's "added_tokens".
struct AddedToken {
  Id id = 0;
  std::string content;
  bool special = false;
  // Matched only where it is not joined to word characters on either side.
  bool single_word = false;
  // White space before (lstrip) or after (rstrip) a match is taken into the match.
  bool lstrip = false;
  bool rstrip = false;
  // Matched in the normalized text rather than in the raw text.
  bool normalized = false;
};

// One part of a text to encode. With `added` false the part is plain text: no added token
// is recognised in it, so it cannot produce control tokens whatever it contains. Parts are
// joined before normalization and splitting, so plain parts read as if written inline.
struct Piece {
  std::string_view text;
  bool added = true;
};

enum class Special { keep, skip };

class Tokenizer {
 public:
  // Reads and parses a tokenizer.json file. Errors: "reading <path>: ..." or
  // "parsing <path>: <where>: <what>".
  static Result<Tokenizer> load(const std::filesystem::path& path);
  // Parses the file's text; errors read "<where>: <what>".
  static Result<Tokenizer> parse(std::string_view json);

  // Encodes text with added-token matching. Fails on text that is not valid UTF-8.
  Result<std::vector<Id>> encode(std::string_view text) const;
  // Encodes text as plain text: no added token is matched.
  Result<std::vector<Id>> encode_plain(std::string_view text) const;
  Result<std::vector<Id>> encode(std::span<const Piece> pieces) const;

  // Decodes ids to text. Ids the tokenizer does not know are dropped; with Special::skip the
  // ids of added tokens marked special are dropped too.
  std::string decode(std::span<const Id> ids, Special special = Special::keep) const;

  // The added tokens in file order.
  std::span<const AddedToken> added_tokens() const;
  // The added token with this exact content, if any.
  const AddedToken* added_token(std::string_view content) const;
  // Ids of the added tokens marked special, ascending.
  std::span<const Id> special_ids() const;
  bool is_special(Id id) const;
  // The id of a vocabulary entry or added token (byte-level spelling for the vocabulary).
  std::optional<Id> token_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Reads bytes as UTF-8, replacing each maximal ill-formed subpart with one U+FFFD (the rule
// of the Unicode standard and of the WHATWG decoder).
std::string lossy_utf8(std::string_view bytes);

}  // namespace quillfen::tokenizer
