// The offline score, the measuring half of the improvement log: the narration's writing
// decision is replayed on every logged passage clip, and the fresh text is compared with the
// text the user left: names kept, lexicon names written where the user has none, word edits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/base/error.hpp"
#include "quillfen/engine/engine.hpp"
#include "quillfen/engine/prune.hpp"
#include "quillfen/store/improve.hpp"

namespace quillfen::improve {

namespace fs = std::filesystem;

// The report; every field a count, in the order of the JSON keys.
struct Score {
  std::uint64_t corrections = 0;  // events in the log, of every kind
  std::uint64_t cases = 0;        // clips scored (at least 1600 samples)
  std::uint64_t names = 0;        // occurrences, in the users' texts, of the names they kept
  std::uint64_t names_right = 0;  // of those, how many the fresh texts have again
  std::uint64_t overwritten = 0;  // lexicon names written more often than in the users' texts
  std::uint64_t word_edits = 0;   // word edit distance between fresh and users' texts
  std::uint64_t words = 0;        // words of the users' texts
  bool operator==(const Score&) const = default;
};

// One logged passage to score.
struct Case {
  fs::path clip;                   // <improve>/clips/<clip name>
  std::string after;               // the passage's text after the change
  std::vector<std::string> names;  // the texts of its names not marked wrong, in order
  bool operator==(const Case&) const = default;
};

// Scores the writer of an engine that is loaded and runs on this thread against the log of
// <data>/improve and the lexicon of <data>/lexicon. An unreadable lexicon or clip and any
// engine error fail the whole score.
Result<Score> score(engine::Engine& engine, const fs::path& data, const prune::Pruner* pruner);

// The last event of every passage (page id, then seq) whose clip is a plain file name that is
// present in <folder>/clips. Name offsets are limited to the text.
std::vector<Case> cases(const fs::path& folder, std::span<const Event> events);

// The writing decision run twice, the second run given the first one's text; its final text.
Result<std::string> write_fresh(engine::Engine& engine, const std::vector<engine::Term>& terms,
                                const prune::Pruner* pruner, engine::Audio audio);

// Adds one case, with the fresh text and the written forms of all lexicon names.
void score_case(Score& score, const Case& c, std::string_view fresh, std::span<const std::string> known);

// Whole-word, case-insensitive occurrences of every name in the text; a repeated name once.
std::map<std::string, std::uint64_t, std::less<>> counts(std::string_view text, std::span<const std::string> names);
// The text split at White_Space, each piece trimmed of what is neither alphabetic nor numeric
// and lower-cased; empty pieces dropped.
std::vector<std::string> words(std::string_view text);
// Levenshtein distance over words with unit costs.
std::uint64_t edits(std::span<const std::string> a, std::span<const std::string> b);

// The report as pretty JSON (two-space indent, keys in field order), without a line end.
std::string json(const Score& score);
// The four text lines of the report, each with its line end; `engine` says what scored (the
// model and its adapter, or the mock). A count of none says what it means instead of 0/0.
std::string lines(const Score& score, std::string_view engine);
// The engine as the report names it: "Qwen/Qwen3-ASR-1.7B-hf (no adapter)", "… (adapter
// names)", or the mock engine, whose answers are made up.
std::string scored_with(const engine::Engine& engine);

// The data folder of the score command made canonical; it must exist ("no data folder at
// <path>" ahead of the system's error).
Result<fs::path> data_folder(const fs::path& given);

// The score command on an engine it loads here, holding the data folder's lock as a server
// does (a folder in use fails at once): the report on `out` (JSON or lines); 0. With no passage
// to score (no logged correction whose clip is there) it loads no model and says so (the JSON
// report then counts the corrections alone).
Result<int> command(engine::Engine& engine, const fs::path& data, const prune::Pruner* pruner, bool as_json,
                    std::ostream& out);

}  // namespace quillfen::improve
