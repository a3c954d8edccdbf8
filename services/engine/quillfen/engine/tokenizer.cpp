/*
 * Turns text into token ids and ids back into text, from a JSON description of a byte-level BPE
 * vocabulary. Loading checks the description section by section and refuses what the encoder does
 * not implement, so encoding can rely on facts such as each byte having an id. Encoding joins the
 * given pieces, cuts out added tokens from the raw text and then from the normalized text, splits
 * the rest into words and merges each word's bytes by rank. Decoding concatenates the bytes of the
 * ids and repairs the UTF-8 at the end. After parsing, the word cache is the one part of the state
 * that changes; it has its own lock, which lets const calls run concurrently.
 */
#include "quillfen/engine/tokenizer.hpp"

#include <unicode/uchar.h>

#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <nlohmann/json.hpp>

#include "quillfen/base/files.hpp"
#include "quillfen/base/unicode.hpp"

namespace quillfen::tokenizer {
namespace {

using json = nlohmann::json;

// 1 GiB, compared with the size on disk before any of the file is read.
constexpr std::uintmax_t max_file_bytes = std::uintmax_t{1} << 30;
// Also bounds the recursion of parse_normalizer, which follows the nesting of the document.
constexpr int max_json_depth = 64;
// Words up to this many bytes are cached, and at most this many of them.
constexpr size_t max_cached_word = 256;
constexpr size_t cache_capacity = 10'000;

// ---------------------------------------------------------------------------------------------
// Byte-level symbols: every byte has a printable stand-in character. Printable Latin-1 bytes
// stand for themselves; the others take the characters from U+0100 on, in byte order.

struct ByteTable {
  std::array<char32_t, 256> to_char{};
  std::array<int, 324> to_byte{};  // -1 for a character that stands for no byte
};

// Built on first use; initialization of a local static is thread-safe, so callers need no lock.
const ByteTable& bytes() {
  static const ByteTable table = [] {
    ByteTable t;
    t.to_byte.fill(-1);
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      char32_t c = printable ? static_cast<char32_t>(b) : next++;
      t.to_char[b] = c;
      t.to_byte[c] = b;
    }
    return t;
  }();
  return table;
}

std::string byte_level(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char b : raw) unicode::append(out, bytes().to_char[b]);
  return out;
}

// The bytes a vocabulary token stands for; a token with a character outside the table stands
// for its own UTF-8 bytes.
std::string token_bytes(std::string_view token) {
  std::string out;
  for (char32_t c : unicode::decode(token)) {
    // One foreign character makes the whole token literal, including its characters that do have a
    // byte; the part already gathered in out is dropped.
    if (c >= bytes().to_byte.size() || bytes().to_byte[c] < 0) return std::string(token);
    out.push_back(static_cast<char>(bytes().to_byte[c]));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Character classes used around added tokens.

bool is_word_char(char32_t c) {
  // Any one of the tests below is enough. Marks, digits and joiners count as well as letters, so a
  // combining accent next to a single-word token blocks the match just as a letter does.
  if (c == U'_') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// The last character of valid UTF-8 text.
char32_t last_char(std::string_view s) {
  // s must not be empty, or the index wraps around. Continuation bytes have the form 10xxxxxx, so
  // stepping back over them lands on the lead byte.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return unicode::decode(s.substr(i)).front();
}

// Takes the lead byte and the continuation bytes after it; s must not be empty, since there would
// be no character to return.
char32_t first_char(std::string_view s) {
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return unicode::decode(s.substr(0, n)).front();
}

// Where the white space at the end of s begins.
size_t trailing_space_start(std::string_view s) {
  // Peels white space off the end one character at a time. The result is a byte offset: 1 for "a"
  // followed by two spaces, 0 when s is all white space or empty.
  while (!s.empty()) {
    char32_t c = last_char(s);
    if (!unicode::is_white_space(c)) break;
    s.remove_suffix(unicode::encode(c).size());
  }
  return s.size();
}

// Counts bytes, not characters, so the result can be added directly to an offset in the text.
size_t leading_space_length(std::string_view s) {
  size_t n = 0;
  while (n < s.size()) {
    char32_t c = first_char(s.substr(n));
    if (!unicode::is_white_space(c)) break;
    n += unicode::encode(c).size();
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Split patterns.

void init_onig() {
  // Each compiled pattern passes through here, from whatever thread is loading a tokenizer, and
  // the library is set up by the first one.
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// Compile errors carry details in info that the message may quote; search errors have none and
// pass null. The library's function is variadic, hence the two separate calls.
std::string onig_message(int code, OnigErrorInfo* info) {
  std::array<OnigUChar, ONIG_MAX_ERROR_MESSAGE_LEN> buf{};
  int n = info ? onig_error_code_to_str(buf.data(), code, info) : onig_error_code_to_str(buf.data(), code);
  return std::string(reinterpret_cast<const char*>(buf.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

struct RegexFree {
  void operator()(regex_t* r) const { onig_free(r); }
};
// The 1 asks the library to free the region itself as well as its arrays.
struct RegionFree {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

// An isolating split: every match and every stretch between matches becomes a piece.
class Splitter {
 public:
  // Compiles the pattern once. Copies of the Splitter share the compiled regex, which is freed
  // with the last of them.
  static Result<Splitter> regex(const std::string& pattern) {
    init_onig();
    regex_t* raw = nullptr;
    OnigErrorInfo info{};
    auto begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    int rc = onig_new(&raw, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) return fail(ErrorKind::parse, "bad pattern: {}", onig_message(rc, &info));
    Splitter s;
    s.pattern_ = std::shared_ptr<regex_t>(raw, RegexFree{});
    return s;
  }
  static Result<Splitter> literal(std::string text) {
    // An empty string would be found at the current position again and again, and the loop in
    // split would not advance.
    if (text.empty()) return fail(ErrorKind::parse, "empty split string");
    Splitter s;
    s.pattern_ = std::move(text);
    return s;
  }

  // Appends views into text to out, so text must outlive them, and out is not cleared first. The
  // pieces joined in order give back text exactly: splitting "a-b" on the literal "-" yields "a",
  // "-" and "b".
  Status split(std::string_view text, std::vector<std::string_view>& out) const {
    size_t last = 0;
    auto piece = [&](size_t from, size_t to) {
      // Adjacent matches, or a match at either end of the text, leave an empty stretch, which is
      // dropped.
      if (to > from) out.push_back(text.substr(from, to - from));
    };
    // last is the end of the text already handed out; what lies between it and the next match
    // becomes a piece of its own.
    if (auto* lit = std::get_if<std::string>(&pattern_)) {
      for (size_t at = text.find(*lit); at != std::string_view::npos; at = text.find(*lit, last)) {
        piece(last, at);
        piece(at, at + lit->size());
        last = at + lit->size();
      }
      piece(last, text.size());
      return {};
    }
    regex_t* re = std::get<std::shared_ptr<regex_t>>(pattern_).get();
    std::unique_ptr<OnigRegion, RegionFree> region(onig_region_new());
    auto str = reinterpret_cast<const OnigUChar*>(text.data());
    auto end = str + text.size();
    size_t from = 0;
    // The bound is inclusive so that a pattern may still be tried at the very end of the text. An
    // empty match there moves from past the end and stops the loop.
    while (from <= text.size()) {
      // The string start stays at str while the search start moves, so look-behind and anchors see
      // the text before from, and the reported offsets count from the start of text.
      int rc = onig_search(re, str, end, str + from, end, region.get(), ONIG_OPTION_NONE);
      if (rc == ONIG_MISMATCH) break;
      if (rc < 0) return fail(ErrorKind::other, "pattern search failed: {}", onig_message(rc, nullptr));
      auto mb = static_cast<size_t>(region->beg[0]);
      auto me = static_cast<size_t>(region->end[0]);
      // Only a non-empty match moves last. After an empty one the open stretch keeps growing,
      // while from still advances by a whole character so that the next search starts on a
      // character boundary.
      if (me > mb) {
        piece(last, mb);
        piece(mb, me);
        last = me;
        from = me;
      } else {
        // An empty match splits nothing; step over one character.
        from = mb + 1;
        while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
      }
    }
    piece(last, text.size());
    return {};
  }

 private:
  // Holds a compiled regex or a literal; split chooses its method by which one is present.
  std::variant<std::shared_ptr<regex_t>, std::string> pattern_;
};

// ---------------------------------------------------------------------------------------------
// Reading the file.

Error bad(std::string_view where, std::string what) {
  // The where path, such as model.merges[3], is attached as context so that the message points at
  // the offending place in the document.
  return Error(ErrorKind::parse, std::move(what)).context(std::string(where));
}

// Goes through the JSON writer so that quotes and control characters in a token appear escaped in
// error messages.
std::string json_quote(std::string_view s) { return json(std::string(s)).dump(); }

// The pointer refers into obj and is valid only as long as that document is alive and unchanged.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<bool> flag(const json& obj, const char* key, bool fallback, const std::string& where) {
  const json* v = member(obj, key);
  // Absent and null both mean the fallback. Anything else must be a real boolean: 0 or "false" is
  // an error, not a false.
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) return fail(bad(where + "." + key, "expected true or false"));
  return v->get<bool>();
}

Result<std::string> text_member(const json& obj, const char* key, const std::string& where) {
  const json* v = member(obj, key);
  if (!v) return fail(bad(where, fmt::format("missing \"{}\"", key)));
  // Unlike in flag, null does not count as absent here and is refused as the wrong type.
  if (!v->is_string()) return fail(bad(where + "." + key, "expected a string"));
  return v->get<std::string>();
}

Result<const json*> object_member(const json& obj, const char* key, const std::string& where) {
  const json* v = member(obj, key);
  if (!v) return fail(bad(where, fmt::format("missing \"{}\"", key)));
  if (!v->is_object()) return fail(bad(where + "." + key, "expected an object"));
  return v;
}

Result<const json*> array_member(const json& obj, const char* key, const std::string& where) {
  const json* v = member(obj, key);
  if (!v) return fail(bad(where, fmt::format("missing \"{}\"", key)));
  if (!v->is_array()) return fail(bad(where + "." + key, "expected an array"));
  return v;
}

// The sign is tested before the unsigned comparison, because -1 read as unsigned would be a huge
// number. A number written as 5.0 is not an integer here and is refused too.
Result<Id> id_value(const json& v, const std::string& where) {
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
      v.get<std::uint64_t>() > std::numeric_limits<Id>::max())
    return fail(bad(where, "expected a token id (an integer from 0 to 4294967295)"));
  return static_cast<Id>(v.get<std::uint64_t>());
}

Result<std::string> type_of(const json& node, const std::string& where) {
  if (!node.is_object()) return fail(bad(where, "expected an object"));
  return text_member(node, "type", where);
}

// Thrown from the parser's callback to abandon the parse at once; a type of its own keeps it apart
// from the JSON library's errors.
struct DepthExceeded {};

// The transparent marker, together with std::equal_to<>, lets the maps be searched with a
// string_view without building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// The order of the pair matters: (1, 2) gives 4294967298 and (2, 1) gives 8589934593, so the two
// directions of a pair have separate merges.
std::uint64_t pair_key(Id left, Id right) { return (std::uint64_t{left} << 32) | right; }

// Finds added tokens in text: leftmost match first, the longest at that position. A byte trie:
// node 0 is the root; an edge is keyed by its node and byte.
class AddedIndex {
 public:
  // A new node takes the current size of ends_ as its number and then adds its own entry, which
  // keeps the two in step. Adding "ab" and then "ac" makes nodes 1 and 2, reuses node 1 for the
  // shared "a", and makes node 3.
  void add(std::string_view pattern, size_t token) {
    std::uint32_t node = 0;
    for (unsigned char b : pattern) {
      auto [it, fresh] = edges_.emplace(edge(node, b), static_cast<std::uint32_t>(ends_.size()));
      if (fresh) ends_.push_back(none);
      node = it->second;
    }
    // Two patterns can coincide after normalization; the token added later then takes the place of
    // the earlier one.
    ends_[node] = token;
  }
  bool empty() const { return ends_.size() == 1; }

  struct Match {
    size_t begin, end, token;
  };
  // The first match starting at or after `from` that lies wholly inside [lo, hi).
  std::optional<Match> find(std::string_view s, size_t from, size_t lo, size_t hi) const {
    // Tries each start position in turn and walks the trie from there, so the cost grows with the
    // length of the range times the longest pattern.
    if (empty()) return std::nullopt;
    for (size_t i = std::max(from, lo); i < hi; ++i) {
      std::optional<Match> best;
      std::uint32_t node = 0;
      for (size_t j = i; j < hi; ++j) {
        auto it = edges_.find(edge(node, static_cast<unsigned char>(s[j])));
        if (it == edges_.end()) break;
        node = it->second;
        // Overwritten as the walk goes deeper, so the longest pattern wins. With "ab" and "abcd"
        // in the trie, the text "abcx" records "ab", goes on through "c", fails at "x" and returns
        // the range [0, 2).
        if (ends_[node] != none) best = Match{i, j + 1, ends_[node]};
      }
      if (best) return best;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t none = std::numeric_limits<size_t>::max();
  // The low eight bits hold the byte and the rest the node, so distinct edges cannot share a key.
  static std::uint64_t edge(std::uint32_t node, unsigned char b) { return (std::uint64_t{node} << 8) | b; }
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
  // One entry per node: the index of the token that ends there, or none for a node that is merely
  // on the way. The root's entry is there from the start.
  std::vector<size_t> ends_{none};
};

// A stretch of text to encode, or an added token found in it.
struct Item {
  // Set for an added token; when empty, begin and end mark text that still has to be encoded.
  // Offsets are in bytes of the string that was searched.
  std::optional<Id> id;
  size_t begin = 0, end = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Tokenizer::Impl {
  bool nfc = false;
  // Applied in the order of the document, each to the pieces left by the one before.
  std::vector<Splitter> splits;
  bool ignore_merges = false;

  StringMap<Id> vocab;
  // The id of each single byte, from which merge_word starts.
  std::array<Id, 256> byte_ids{};
  struct Merge {
    // The position in the merge list; a lower rank is merged first. The id is that of the joined
    // token.
    std::uint32_t rank;
    Id id;
  };
  std::unordered_map<std::uint64_t, Merge> merges;

  std::vector<AddedToken> added;
  // Maps to an index in added, as do the two indexes below; an index stays valid when the vector
  // grows, where a pointer would not.
  StringMap<size_t> added_by_content;
  AddedIndex raw_index;         // added tokens matched in the raw text
  AddedIndex normalized_index;  // added tokens matched after normalization
  // Sorted once parsing is done, because is_special searches it by bisection.
  std::vector<Id> special;

  // What each id decodes to: bytes for vocabulary tokens, the content for added tokens.
  struct Spelling {
    std::string bytes;
    bool special = false;
  };
  std::unordered_map<Id, Spelling> pieces;

  // Taken shared to look a word up and exclusively to store one. Both members are mutable because
  // encoding is const.
  mutable std::shared_mutex cache_mutex;
  mutable StringMap<std::vector<Id>> cache;

  static Result<std::shared_ptr<Impl>> parse(const json& doc);
  Status parse_normalizer(const json& node, const std::string& where);
  Status parse_pre_tokenizer(const json& node, const std::string& where, bool top);
  Status parse_model(const json& node);
  Status parse_added(const json& node);

  std::string normalize(std::string_view text) const {
    return nfc ? unicode::nfc(text) : std::string(text);
  }

  // Finds the added tokens of `index` in s, only where they lie wholly inside one of the
  // `allowed` byte ranges (sorted, disjoint). Strip and single-word rules see all of s.
  std::vector<Item> find_added(std::string_view s, const AddedIndex& index,
                               std::span<const std::pair<size_t, size_t>> allowed) const;
  Status encode_segment(std::string_view text, std::vector<Id>& out) const;
  void encode_word(std::string_view word, std::vector<Id>& out) const;
  void merge_word(std::string_view word, std::vector<Id>& out) const;
};

Status Tokenizer::Impl::parse_normalizer(const json& node, const std::string& where) {
  // No normalizer is a valid choice: the text is then encoded as it stands.
  if (node.is_null()) return {};
  std::string type = QF_TRY(type_of(node, where));
  if (type == "NFC") {
    nfc = true;
    return {};
  }
  // Sequences may be nested. NFC applied twice changes nothing more, so a whole tree of them folds
  // into the one flag, and an empty sequence leaves it false.
  if (type == "Sequence") {
    const json* list = QF_TRY(array_member(node, "normalizers", where));
    for (size_t i = 0; i < list->size(); ++i)
      QF_CHECK(parse_normalizer((*list)[i], fmt::format("{}.normalizers[{}]", where, i)));
    return {};
  }
  return fail(bad(where, fmt::format("unsupported normalizer {}", json_quote(type))));
}

Status Tokenizer::Impl::parse_pre_tokenizer(const json& node, const std::string& where, bool top) {
  if (node.is_null()) return fail(bad(where, "a byte-level pre-tokenizer is required"));
  std::string type = QF_TRY(type_of(node, where));
  // Accepted only at the outermost level; a sequence inside a sequence is refused.
  if (type == "Sequence" && top) {
    const json* list = QF_TRY(array_member(node, "pretokenizers", where));
    if (list->empty()) return fail(bad(where, "a byte-level pre-tokenizer is required"));
    for (size_t i = 0; i < list->size(); ++i) {
      std::string at = fmt::format("{}.pretokenizers[{}]", where, i);
      std::string t = QF_TRY(type_of((*list)[i], at));
      // True when exactly one of "is byte-level" and "is last" holds. Split then ByteLevel passes,
      // while ByteLevel then Split already fails at index 0.
      if ((t == "ByteLevel") != (i + 1 == list->size()))
        return fail(bad(at, "the byte-level pre-tokenizer must come last, once"));
      QF_CHECK(parse_pre_tokenizer((*list)[i], at, false));
    }
    return {};
  }
  // Nothing is stored for this step, since encoding always works on bytes. As the defaults are
  // true, a node that leaves out either flag is refused; both must be given as false.
  if (type == "ByteLevel") {
    // The file format's defaults for both are true.
    if (QF_TRY(flag(node, "add_prefix_space", true, where)))
      return fail(bad(where, "add_prefix_space is not supported"));
    if (QF_TRY(flag(node, "use_regex", true, where)))
      return fail(bad(where, "use_regex is not supported"));
    return {};
  }
  if (type == "Split") {
    // A split alone would leave no byte-level step after it.
    if (top) return fail(bad(where, "a byte-level pre-tokenizer is required"));
    std::string behavior = QF_TRY(text_member(node, "behavior", where));
    if (behavior != "Isolated")
      return fail(bad(where, fmt::format("unsupported split behavior {}", json_quote(behavior))));
    if (QF_TRY(flag(node, "invert", false, where))) return fail(bad(where, "invert is not supported"));
    const json* pattern = QF_TRY(object_member(node, "pattern", where));
    std::string at = where + ".pattern";
    // If both kinds of pattern are given, the regex is used and the string is not looked at.
    if (const json* re = member(*pattern, "Regex")) {
      if (!re->is_string()) return fail(bad(at + ".Regex", "expected a string"));
      auto s = Splitter::regex(re->get<std::string>());
      if (!s) return fail(std::move(s.error()).context(at + ".Regex"));
      splits.push_back(std::move(*s));
    } else if (const json* lit = member(*pattern, "String")) {
      if (!lit->is_string()) return fail(bad(at + ".String", "expected a string"));
      auto s = Splitter::literal(lit->get<std::string>());
      if (!s) return fail(std::move(s.error()).context(at + ".String"));
      splits.push_back(std::move(*s));
    } else {
      return fail(bad(at, "expected \"Regex\" or \"String\""));
    }
    return {};
  }
  return fail(bad(where, fmt::format("unsupported pre-tokenizer {}", json_quote(type))));
}

Status Tokenizer::Impl::parse_model(const json& model) {
  const std::string where = "model";
  if (!model.is_object()) return fail(bad(where, "expected an object"));
  // A missing type is taken as BPE; one that is present must say so.
  if (const json* t = member(model, "type")) {
    if (!t->is_string() || t->get<std::string>() != "BPE")
      return fail(bad(where + ".type", fmt::format("unsupported model {}", t->dump())));
  }
  // Null and zero both mean no dropout and are accepted.
  if (const json* d = member(model, "dropout"); d && !d->is_null()) {
    if (!d->is_number() || d->get<double>() != 0.0) return fail(bad(where + ".dropout", "dropout is not supported"));
  }
  // Null or an empty string leaves tokens unchanged, so those are accepted as well as a missing
  // member.
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    const json* v = member(model, key);
    if (v && !v->is_null() && !(v->is_string() && v->get<std::string>().empty()))
      return fail(bad(where + "." + key, "not supported"));
  }
  ignore_merges = QF_TRY(flag(model, "ignore_merges", false, where));
  // unk_token, byte_fallback and fuse_unk never apply: every byte has its symbol (checked below).

  const json* vocab_json = QF_TRY(object_member(model, "vocab", where));
  vocab.reserve(vocab_json->size());
  // Used for finding repeated ids and naming the other token in the message. The views point at
  // the keys in vocab, which an unordered_map does not move when it grows.
  std::unordered_map<Id, std::string_view> by_id;
  by_id.reserve(vocab_json->size());
  for (const auto& [token, value] : vocab_json->items()) {
    std::string at = fmt::format("model.vocab[{}]", json_quote(token));
    Id id = QF_TRY(id_value(value, at));
    auto [slot, fresh] = vocab.emplace(token, id);
    if (!fresh) return fail(bad(at, "given twice"));
    auto [other, unique] = by_id.emplace(id, slot->first);
    if (!unique) return fail(bad(at, fmt::format("id {} is also given to {}", id, json_quote(other->second))));
  }
  // With an id for each of the 256 bytes, any word can be encoded, if need be byte by byte, and
  // merge_word needs no path for an unknown symbol.
  for (int b = 0; b < 256; ++b) {
    auto it = vocab.find(unicode::encode(bytes().to_char[b]));
    if (it == vocab.end())
      return fail(bad("model.vocab", fmt::format("no symbol for byte 0x{:02X}", b)));
    byte_ids[b] = it->second;
  }

  const json* merges_json = QF_TRY(array_member(model, "merges", where));
  merges.reserve(merges_json->size());
  for (size_t i = 0; i < merges_json->size(); ++i) {
    std::string at = fmt::format("model.merges[{}]", i);
    const json& m = (*merges_json)[i];
    std::string left, right;
    if (m.is_string()) {
      const auto& s = m.get_ref<const std::string&>();
      size_t space = s.find(' ');
      // Requires one space with text on both sides: "h e" gives "h" and "e", while "h", " e" and
      // "h e r" are refused.
      if (space == std::string::npos || space == 0 || space + 1 == s.size() ||
          s.find(' ', space + 1) != std::string::npos)
        return fail(bad(at, "expected two tokens separated by one space"));
      left = s.substr(0, space);
      right = s.substr(space + 1);
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      left = m[0].get<std::string>();
      right = m[1].get<std::string>();
    } else {
      return fail(bad(at, "expected \"a b\" or [\"a\", \"b\"]"));
    }
    // Both halves and their concatenation must have ids, because merging replaces two ids by that
    // of the joined token without looking at any text.
    auto l = vocab.find(left);
    auto r = vocab.find(right);
    auto joined = vocab.find(left + right);
    for (auto [it, text] : {std::pair{l, &left}, std::pair{r, &right}})
      if (it == vocab.end()) return fail(bad(at, fmt::format("{} is not in the vocabulary", json_quote(*text))));
    if (joined == vocab.end())
      return fail(bad(at, fmt::format("{} is not in the vocabulary", json_quote(left + right))));
    // A repeated pair takes its later rank.
    merges[pair_key(l->second, r->second)] = {static_cast<std::uint32_t>(i), joined->second};
  }

  pieces.reserve(vocab.size());
  // Done before the added tokens are read, as parse_added checks its ids against these entries and
  // replaces some of them.
  for (const auto& [token, id] : vocab) pieces.emplace(id, Spelling{token_bytes(token), false});
  return {};
}

// Must run after the normalizer and the model have been parsed: it normalizes patterns with the
// flag set by the first and checks ids against the vocabulary filled by the second.
Status Tokenizer::Impl::parse_added(const json& list) {
  if (list.is_null()) return {};
  if (!list.is_array()) return fail(bad("added_tokens", "expected an array"));
  std::unordered_set<Id> ids;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string at = fmt::format("added_tokens[{}]", i);
    const json& t = list[i];
    if (!t.is_object()) return fail(bad(at, "expected an object"));
    AddedToken token;
    const json* id = member(t, "id");
    if (!id) return fail(bad(at, "missing \"id\""));
    token.id = QF_TRY(id_value(*id, at + ".id"));
    token.content = QF_TRY(text_member(t, "content", at));
    if (token.content.empty()) return fail(bad(at + ".content", "empty"));
    token.special = QF_TRY(flag(t, "special", false, at));
    token.single_word = QF_TRY(flag(t, "single_word", false, at));
    token.lstrip = QF_TRY(flag(t, "lstrip", false, at));
    token.rstrip = QF_TRY(flag(t, "rstrip", false, at));
    // Unless the document says otherwise, special tokens are matched in the raw text and the
    // others after normalization.
    token.normalized = QF_TRY(flag(t, "normalized", !token.special, at));

    if (added_by_content.contains(token.content))
      return fail(bad(at, fmt::format("{} is given twice", json_quote(token.content))));
    if (!ids.insert(token.id).second) return fail(bad(at, fmt::format("id {} is given twice", token.id)));
    // An added token may repeat a vocabulary entry, but only under the same id; otherwise one
    // spelling would have two ids.
    if (auto v = vocab.find(token.content); v != vocab.end() && v->second != token.id)
      return fail(bad(at, fmt::format("{} has id {} in the vocabulary", json_quote(token.content), v->second)));
    // Repeated added ids were refused above, so an id found here comes from the vocabulary. It is
    // acceptable only if the content is in the vocabulary too, which the previous check has tied
    // to this id.
    if (auto p = pieces.find(token.id); p != pieces.end() && !vocab.contains(token.content))
      return fail(bad(at, fmt::format("id {} belongs to another vocabulary token", token.id)));

    // Replaces any entry made from the vocabulary, so that the token decodes to its content as
    // written, without translation through the byte table.
    pieces[token.id] = Spelling{token.content, token.special};
    if (token.special) special.push_back(token.id);
    // The place the token takes when it is pushed at the end of this round; both must stay in
    // step.
    size_t index = added.size();
    if (token.normalized) {
      // The search runs over normalized text, so the pattern has to be normalized in the same way
      // or it might not be found.
      std::string pattern = normalize(token.content);
      if (!pattern.empty()) normalized_index.add(pattern, index);
    } else {
      raw_index.add(token.content, index);
    }
    added_by_content.emplace(token.content, index);
    added.push_back(std::move(token));
  }
  std::sort(special.begin(), special.end());
  return {};
}

Result<std::shared_ptr<Tokenizer::Impl>> Tokenizer::Impl::parse(const json& doc) {
  if (!doc.is_object()) return fail(bad("tokenizer.json", "expected an object"));
  auto impl = std::make_shared<Impl>();
  const json null_value;
  // Lets a missing section be treated as null, so that each parser decides what absence means:
  // fine for the normalizer and the added tokens, an error for the pre-tokenizer and decoder.
  auto section = [&](const char* key) -> const json& {
    const json* v = member(doc, key);
    return v ? *v : null_value;
  };
  QF_CHECK(impl->parse_normalizer(section("normalizer"), "normalizer"));
  QF_CHECK(impl->parse_pre_tokenizer(section("pre_tokenizer"), "pre_tokenizer", true));
  const json& decoder = section("decoder");
  std::string decoder_type = QF_TRY(type_of(decoder, "decoder"));
  if (decoder_type != "ByteLevel")
    return fail(bad("decoder", fmt::format("unsupported decoder {}", json_quote(decoder_type))));
  // The post-processor only adds special tokens around the text, which encoding never does.
  if (!member(doc, "model")) return fail(bad("tokenizer.json", "missing \"model\""));
  // The order matters: parse_added uses the vocabulary and the pieces that this step fills.
  QF_CHECK(impl->parse_model(section("model")));
  QF_CHECK(impl->parse_added(section("added_tokens")));
  return impl;
}

std::vector<Item> Tokenizer::Impl::find_added(std::string_view s, const AddedIndex& index,
                                              std::span<const std::pair<size_t, size_t>> allowed) const {
  // The items come out in order and together cover all of s, with no gaps or overlaps.
  std::vector<Item> items;
  // The end of the last token taken, where the pending text begins. search may run ahead of it: a
  // rejected match moves search but not start_offset, so its text stays in the surrounding
  // stretch.
  size_t start_offset = 0;
  size_t search = 0;
  for (const auto& [lo, hi] : allowed) {
    while (true) {
      auto m = index.find(s, search, lo, hi);
      if (!m) break;
      search = m->end;
      const AddedToken& token = added[m->token];
      size_t start = m->begin;
      size_t stop = m->end;
      if (token.single_word) {
        // The edges of s count as free sides. Neighbours outside the allowed ranges are looked at
        // too, so a plain letter beside a token blocks it.
        bool alone_before = start == 0 || !is_word_char(last_char(s.substr(0, start)));
        bool alone_after = stop == s.size() || !is_word_char(first_char(s.substr(stop)));
        if (!alone_before || !alone_after) continue;
      }
      // White space before the token becomes part of it, but never text already given to an
      // earlier token. For "a  <x>b" with lstrip on "<x>", the match begins at 3 and the token
      // covers [1, 6).
      if (token.lstrip) start = std::max(trailing_space_start(s.substr(0, start)), start_offset);
      if (token.rstrip) stop += leading_space_length(s.substr(stop));
      if (start > start_offset) items.push_back({std::nullopt, start_offset, start});
      items.push_back({token.id, start, stop});
      start_offset = stop;
      // Stripping on the right may have gone past the match, and the next one must not begin
      // inside the white space taken.
      search = std::max(search, stop);
    }
  }
  if (start_offset < s.size()) items.push_back({std::nullopt, start_offset, s.size()});
  return items;
}

// Expects text that is already normalized. Each split is run on the pieces of the previous one,
// with the two vectors swapped so that their storage is reused; the views all point into text.
Status Tokenizer::Impl::encode_segment(std::string_view text, std::vector<Id>& out) const {
  if (text.empty()) return {};
  std::vector<std::string_view> words{text};
  std::vector<std::string_view> next;
  for (const auto& split : splits) {
    next.clear();
    for (auto w : words) QF_CHECK(split.split(w, next));
    std::swap(words, next);
  }
  for (auto w : words) encode_word(w, out);
  return {};
}

void Tokenizer::Impl::encode_word(std::string_view word, std::vector<Id>& out) const {
  if (word.empty()) return;
  bool cacheable = word.size() <= max_cached_word;
  if (cacheable) {
    // The lock ends with this block, before the merging. Two threads may therefore work out the
    // same word at once; they get the same ids, and the second emplace changes nothing.
    std::shared_lock lock(cache_mutex);
    if (auto it = cache.find(word); it != cache.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return;
    }
  }
  // out already holds the ids of earlier words; those from here on belong to this word and are
  // what gets cached.
  size_t first = out.size();
  // In this mode a word that is itself in the vocabulary takes its id directly, even if the merges
  // would not lead to it. Other words are merged as usual.
  if (ignore_merges) {
    if (auto it = vocab.find(byte_level(word)); it != vocab.end()) {
      out.push_back(it->second);
    } else {
      merge_word(word, out);
    }
  } else {
    merge_word(word, out);
  }
  if (cacheable) {
    std::unique_lock lock(cache_mutex);
    // Nothing is evicted: once the cache is full, the words in it stay and new ones are worked out
    // each time.
    if (cache.size() < cache_capacity)
      cache.emplace(std::string(word), std::vector<Id>(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()));
  }
}

// Repeatedly joins the adjacent pair of lowest rank. The symbols form a linked list inside an
// array, so a join costs a few index changes, and a queue supplies the next pair. The word must
// not be empty, since the output starts at symbol 0.
void Tokenizer::Impl::merge_word(std::string_view word, std::vector<Id>& out) const {
  struct Symbol {
    Id id;
    // Indexes into symbols, with -1 at either end of the word.
    int prev, next;
  };
  const int n = static_cast<int>(word.size());
  std::vector<Symbol> symbols(word.size());
  for (int i = 0; i < n; ++i)
    symbols[i] = {byte_ids[static_cast<unsigned char>(word[i])], i - 1, i + 1 < n ? i + 1 : -1};

  // A snapshot of a possible merge. Entries are not removed when a neighbour changes; they are
  // checked again when they reach the top.
  struct Candidate {
    std::uint32_t rank;
    int pos;
    Id id;
  };
  // Lowest rank first; among equal ranks the leftmost.
  auto later = [](const Candidate& a, const Candidate& b) {
    return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
  };
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(later)> queue(later);
  auto lookup = [&](int left) -> const Merge* {
    int right = symbols[left].next;
    if (right < 0) return nullptr;
    auto it = merges.find(pair_key(symbols[left].id, symbols[right].id));
    return it == merges.end() ? nullptr : &it->second;
  };
  auto consider = [&](int left) {
    if (const Merge* m = lookup(left)) queue.push({m->rank, left, m->id});
  };
  for (int i = 0; i + 1 < n; ++i) consider(i);
  // Marks symbols that were absorbed by their left neighbour; queue entries that start at one of
  // them are void.
  std::vector<bool> gone(word.size(), false);
  while (!queue.empty()) {
    Candidate c = queue.top();
    queue.pop();
    if (gone[c.pos]) continue;
    // Suppose "b c" has rank 0, "a b" rank 1 and "a bc" rank 2. In "abc" the first join makes "bc"
    // at position 1 and queues "a bc". The old entry for "a b" comes up next, but the lookup now
    // gives rank 2, so it is skipped, and the entry of rank 2 then completes the word.
    const Merge* m = lookup(c.pos);
    if (!m || m->id != c.id || m->rank != c.rank) continue;  // the pair changed since
    Symbol& left = symbols[c.pos];
    int right = left.next;
    gone[right] = true;
    left.id = c.id;
    // Unlinks the absorbed symbol in both directions before new pairs are considered, as lookup
    // follows these links.
    left.next = symbols[right].next;
    if (left.next >= 0) symbols[left.next].prev = c.pos;
    // The new id can form pairs on both sides, and those are the only pairs this join has changed.
    if (left.prev >= 0) consider(left.prev);
    consider(c.pos);
  }
  // A join keeps the left symbol, so symbol 0 is never absorbed and is always the head of the
  // list.
  for (int i = 0; i >= 0; i = symbols[i].next) out.push_back(symbols[i].id);
}

// ---------------------------------------------------------------------------------------------

Result<Tokenizer> Tokenizer::load(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // If the size cannot be had, the check is passed over and the read below is left to report the
  // problem.
  if (!ec && size > max_file_bytes)
    return fail(Error::make(ErrorKind::parse, "{} bytes is more than a tokenizer file may have", size)
                    .context("reading " + path.string()));
  std::string text = QF_TRY(files::read(path));
  auto t = parse(text);
  if (!t) return fail(std::move(t.error()).context("parsing " + path.string()));
  return t;
}

Result<Tokenizer> Tokenizer::parse(std::string_view text) {
  json doc;
  try {
    // Returning true keeps each value; the callback is there only to watch the depth, and it stops
    // the parse as soon as the limit is passed.
    doc = json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (depth > max_json_depth) throw DepthExceeded{};
      return true;
    });
  } catch (const DepthExceeded&) {
    return fail(ErrorKind::parse, "nested deeper than {} levels", max_json_depth);
  } catch (const json::exception& e) {
    return fail(ErrorKind::parse, "{}", e.what());
  }
  std::shared_ptr<Impl> impl = QF_TRY(Impl::parse(doc));
  return Tokenizer(std::move(impl));
}

Result<std::vector<Id>> Tokenizer::encode(std::string_view text) const {
  // The true lets added tokens in the text become their ids; encode_plain passes false, and the
  // same characters are then encoded as ordinary text.
  Piece piece{text, true};
  return encode(std::span<const Piece>(&piece, 1));
}

Result<std::vector<Id>> Tokenizer::encode_plain(std::string_view text) const {
  Piece piece{text, false};
  return encode(std::span<const Piece>(&piece, 1));
}

Result<std::vector<Id>> Tokenizer::encode(std::span<const Piece> pieces) const {
  const Impl& im = *impl_;
  // The pieces are joined before encoding, so a word or a merge may run across the boundary
  // between two of them.
  std::string text;
  std::vector<std::pair<size_t, size_t>> matchable;  // byte ranges where added tokens count
  for (const auto& p : pieces) {
    // Each piece must be valid by itself; a character divided between two pieces is refused even
    // if the joined text would be valid.
    if (!unicode::valid_utf8(p.text)) return fail(ErrorKind::parse, "not valid UTF-8");
    if (p.added && !p.text.empty()) {
      // Touching ranges are fused so that a token can span two matchable pieces: "<a" and "b>"
      // give the single range [0, 4), in which "<ab>" is found. An empty piece in between makes no
      // difference.
      if (!matchable.empty() && matchable.back().second == text.size()) {
        matchable.back().second += p.text.size();
      } else {
        matchable.emplace_back(text.size(), text.size() + p.text.size());
      }
    }
    text += p.text;
  }

  std::vector<Id> out;
  std::vector<Item> items = im.find_added(text, im.raw_index, matchable);
  for (const auto& item : items) {
    if (item.id) {
      out.push_back(*item.id);
      continue;
    }
    std::string_view segment = std::string_view(text).substr(item.begin, item.end - item.begin);
    // The segment's runs, each wholly matchable or wholly plain.
    std::vector<std::pair<std::string_view, bool>> runs;
    size_t at = item.begin;
    for (const auto& [lo, hi] : matchable) {
      // Clips the range to the segment. With a matchable range [3, 8) and a segment [0, 6), the
      // runs are [0, 3) plain and [3, 6) matchable.
      size_t a = std::max(lo, item.begin), b = std::min(hi, item.end);
      if (a >= b) continue;
      if (a > at) runs.emplace_back(std::string_view(text).substr(at, a - at), false);
      runs.emplace_back(std::string_view(text).substr(a, b - a), true);
      at = b;
    }
    if (at < item.end) runs.emplace_back(std::string_view(text).substr(at, item.end - at), false);
    bool any_matchable = std::any_of(runs.begin(), runs.end(), [](const auto& r) { return r.second; });

    // With nothing to match, the segment is normalized in one go, so characters can also combine
    // across the boundaries of its runs.
    if (im.normalized_index.empty() || !any_matchable) {
      QF_CHECK(im.encode_segment(im.normalize(segment), out));
      continue;
    }
    // Tokens matched after normalization: each run is normalized on its own so that the
    // plain runs stay out of the matching.
    std::string pending;
    // pending gathers text across runs until a token interrupts it, so words may still cross from
    // one run to the next.
    for (const auto& [run, match] : runs) {
      std::string n = im.normalize(run);
      if (!match) {
        pending += n;
        continue;
      }
      // All of the normalized run may be matched, but strip and single-word rules see no further
      // than this run.
      std::pair<size_t, size_t> whole{0, n.size()};
      for (const auto& sub : im.find_added(n, im.normalized_index, std::span(&whole, 1))) {
        if (sub.id) {
          // The text before the token has to be encoded first, or the ids would come out in the
          // wrong order.
          QF_CHECK(im.encode_segment(pending, out));
          pending.clear();
          out.push_back(*sub.id);
        } else {
          pending.append(n, sub.begin, sub.end - sub.begin);
        }
      }
    }
    QF_CHECK(im.encode_segment(pending, out));
  }
  return out;
}

// Joins the raw bytes of all the ids before any conversion, because one character's bytes may be
// spread over several tokens; converting token by token would destroy it. Ids without an entry add
// nothing to the result.
std::string Tokenizer::decode(std::span<const Id> ids, Special special) const {
  std::string raw;
  for (Id id : ids) {
    auto it = impl_->pieces.find(id);
    if (it == impl_->pieces.end()) continue;
    if (special == Special::skip && it->second.special) continue;
    raw += it->second.bytes;
  }
  return lossy_utf8(raw);
}

std::span<const AddedToken> Tokenizer::added_tokens() const { return impl_->added; }

// The pointer refers into the tokenizer's shared state and is valid as long as that state is
// alive; null means there is no such added token.
const AddedToken* Tokenizer::added_token(std::string_view content) const {
  auto it = impl_->added_by_content.find(content);
  return it == impl_->added_by_content.end() ? nullptr : &impl_->added[it->second];
}

std::span<const Id> Tokenizer::special_ids() const { return impl_->special; }

bool Tokenizer::is_special(Id id) const {
  return std::binary_search(impl_->special.begin(), impl_->special.end(), id);
}

std::optional<Id> Tokenizer::token_id(std::string_view token) const {
  if (auto it = impl_->vocab.find(token); it != impl_->vocab.end()) return it->second;
  if (const AddedToken* t = added_token(token)) return t->id;
  return std::nullopt;
}

// Copies well-formed sequences unchanged and puts one replacement character for each broken
// stretch, so the result is always valid UTF-8. Empty input gives an empty string.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms; like stray
    // continuation bytes, they are replaced one at a time.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above
      // 0x9F would encode a surrogate.
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      // The same for four bytes: below 0x90 after 0xF0 is overlong, and above 0x8F after 0xF4 lies
      // beyond U+10FFFF.
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      unicode::append(out, unicode::replacement);
      ++i;
      continue;
    }
    // Counts the bytes accepted so far, the lead included. It stops short of need at a byte that
    // does not fit or at the end of the input.
    size_t k = 1;
    while (k < need && i + k < s.size()) {
      unsigned char b = at(i + k);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      ++k;
    }
    if (k == need) {
      out.append(s, i, need);
    } else {
      unicode::append(out, unicode::replacement);
    }
    // Skips just the bytes that were accepted, so the one that broke the sequence is read afresh.
    // E2 82 41 gives one replacement for the first two bytes and then "A".
    i += k;
  }
  return out;
}

}  // namespace quillfen::tokenizer
