/*
 * Measures how well the current writer would do on passages the user has already corrected.
 * `command` takes the folder's lock, looks for passages that still have a clip, loads the engine
 * only if there are some, and prints the report that `score` returns. `score` picks the passages
 * with `cases`, writes each clip anew with `write_fresh` and adds the comparison to one running
 * Score through `score_case`. The first error met on the way ends the run without a report.
 */
#include "quillfen/narration/score.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/base/unicode.hpp"
#include "quillfen/engine/mock.hpp"
#include "quillfen/names/text.hpp"
#include "quillfen/narration/session.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/store/store.hpp"

namespace quillfen::improve {
namespace {

// Clips shorter than a tenth of a second are not scored.
constexpr size_t least_samples = 1600;

// A name inside the clips folder: no folder part, nothing that leaves the folder.
bool plain_file_name(std::string_view name) {
  // A NUL is refused as well because system calls end a path there, so the file opened would
  // differ from the name checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == name.npos &&
         name.find('\0') == name.npos;
}

// x * 100 / of, rounded to one decimal (halves away from zero); 0 when `of` is 0.
std::string share(std::uint64_t x, std::uint64_t of) {
  // For 1 of 3 the value is 33.33…, times ten and rounded 333, so "33.3". The result can pass 100
  // when x is larger than `of`, as with more word edits than words.
  double v = of == 0 ? 0.0 : static_cast<double>(x) / static_cast<double>(of) * 100.0;
  return fmt::format("{:.1f}", std::round(v * 10.0) / 10.0);
}

}  // namespace

std::vector<Case> cases(const fs::path& folder, std::span<const Event> events) {
  // The keys view the page ids inside `events` and the values point at its elements, so `events`
  // must outlive the map. A later event for the same page and seq replaces the earlier one, and
  // the map's order makes the result independent of the log's order across passages.
  std::map<std::pair<std::string_view, std::uint32_t>, const Event*> last;
  for (const Event& e : events) last[{e.page_id, e.seq}] = &e;
  std::vector<Case> out;
  for (const auto& [key, e] : last) {
    // Only the last event counts: if it has no clip, the passage is left out even when an earlier
    // event had one.
    if (!e->clip) continue;
    if (!plain_file_name(*e->clip)) {
      log::get("quillfen::improve")
          ->warn("skipping a logged clip that is not a file name page_id={} seq={} clip={}",
                 strings::quote(e->page_id), e->seq, strings::quote(*e->clip));
      continue;
    }
    fs::path clip = folder / "clips" / *e->clip;
    std::error_code ec;
    // A clip that is missing or cannot be looked up is passed over without a warning.
    if (!fs::exists(fs::status(clip, ec)) || ec) continue;
    Case c{std::move(clip), e->after, {}};
    const size_t length = unicode::char_count(e->after);
    for (const models::NameWrite& n : e->names_after) {
      if (n.verdict == models::Verdict::wrong) continue;
      // Start is limited first because std::clamp needs its lower bound not above its upper one.
      // In a text of 10 characters, 8 to 14 becomes 8 to 10, and 12 to 14 becomes an empty name at
      // 10.
      size_t start = static_cast<size_t>(std::min<std::uint64_t>(n.start, length));
      size_t end = static_cast<size_t>(std::clamp<std::uint64_t>(n.end, start, length));
      c.names.emplace_back(unicode::slice(e->after, start, end));
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::string> write_fresh(engine::Engine& engine, const std::vector<engine::Term>& terms,
                                const prune::Pruner* pruner, engine::Audio audio) {
  const session::PageNames page;  // offline: no rejected and no confirmed names
  const session::Clock clock = [] { return std::chrono::steady_clock::now(); };
  std::string prior;
  // The first run sees an empty prior text and the second sees what the first wrote. An error in
  // either run is returned at once.
  for (int run = 0; run < 2; ++run) {
    auto written = QF_TRY(session::write_direct(engine, terms, audio, prior, page, pruner, clock));
    prior = std::move(written.transcript.text);
  }
  return prior;
}

// A name that does not occur still gets an entry with 0; score_case relies on that when it looks
// names up with at().
std::map<std::string, std::uint64_t, std::less<>> counts(std::string_view text, std::span<const std::string> names) {
  std::map<std::string, std::uint64_t, std::less<>> out;
  for (const std::string& n : names)
    if (!out.contains(n)) out.emplace(n, text::whole_word(text, n, 0).size());
  return out;
}

// Only the ends of a piece are trimmed, so "(Well-known," gives "well-known" with its hyphen,
// while a lone dash gives nothing.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  const std::u32string chars = unicode::decode(text);
  size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && unicode::is_white_space(chars[i])) ++i;
    size_t start = i;
    while (i < chars.size() && !unicode::is_white_space(chars[i])) ++i;
    size_t end = i;
    while (start < end && !unicode::is_alphanumeric(chars[start])) ++start;
    while (end > start && !unicode::is_alphanumeric(chars[end - 1])) --end;
    if (start < end) out.push_back(unicode::lower(unicode::encode(std::u32string_view(chars).substr(start, end - start))));
  }
  return out;
}

// Keeps one row of the distance table instead of all of it. For {the, cat} against {the, hat, sat}
// the row starts as 0 1 2 3, becomes 1 0 1 2 after "the" and 2 1 1 2 after "cat", so the distance
// is 2: one replacement and one insertion.
std::uint64_t edits(std::span<const std::string> a, std::span<const std::string> b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  std::vector<std::uint64_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value for column j - 1, which the write to row[j - 1] has already
    // replaced.
    std::uint64_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      std::uint64_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Both texts are counted over the same list of names, so each at() finds its key. The sums are
// added to what `score` already holds.
void score_case(Score& score, const Case& c, std::string_view fresh, std::span<const std::string> known) {
  const auto kept = counts(c.after, c.names);
  const auto again = counts(fresh, c.names);
  for (const auto& [name, n] : kept) {
    score.names += n;
    // Extra occurrences earn nothing: with 3 in the user's text, a fresh text with 2 adds 2 and
    // one with 5 adds 3.
    score.names_right += std::min(n, again.at(name));
  }
  const auto written = counts(fresh, known);
  const auto users = counts(c.after, known);
  for (const auto& [name, n] : written) {
    std::uint64_t theirs = users.at(name);
    // A lexicon name written 4 times where the user has it once adds 3. Writing it less often than
    // the user adds nothing here.
    if (n > theirs) score.overwritten += n - theirs;
  }
  const auto after_words = words(c.after);
  score.word_edits += edits(words(fresh), after_words);
  score.words += after_words.size();
  score.cases += 1;
}

// Takes no lock itself and reads the log afresh; `command` holds the folder's lock around the
// call.
Result<Score> score(engine::Engine& engine, const fs::path& data, const prune::Pruner* pruner) {
  ImproveLog log(data / "improve");
  const std::vector<Event> events = log.events();
  Score s;
  s.corrections = events.size();
  const std::vector<Case> list = cases(log.folder(), events);
  const store::Lexicon lexicon = QF_TRY(store::Lexicon::open(data / "lexicon"));
  const std::vector<engine::Term> terms = lexicon.terms_for(std::nullopt);
  std::vector<std::string> known;
  known.reserve(terms.size());
  for (const auto& t : terms) known.push_back(t.written);
  for (const Case& c : list) {
    const std::vector<float> samples = QF_TRY(audio::read_wav(c.clip));
    // Skipped before anything is added, so the reported cases can be fewer than the passages
    // found, even 0.
    if (samples.size() < least_samples) continue;
    engine.expect(c.after);
    const std::string fresh = QF_TRY(write_fresh(engine, terms, pruner, samples));
    score_case(s, c, fresh, known);
  }
  return s;
}

std::string json(const Score& s) {
  // The keys are plain literals and the values whole numbers, so nothing needs escaping.
  const std::pair<std::string_view, std::uint64_t> fields[] = {
      {"corrections", s.corrections}, {"cases", s.cases},           {"names", s.names},
      {"names_right", s.names_right}, {"overwritten", s.overwritten}, {"word_edits", s.word_edits},
      {"words", s.words},
  };
  std::string out = "{\n";
  for (size_t i = 0; i < std::size(fields); ++i)
    out += fmt::format("  \"{}\": {}{}\n", fields[i].first, fields[i].second, i + 1 < std::size(fields) ? "," : "");
  out += "}";
  return out;
}

// A count of 0 is put into words, which also keeps a percentage of nothing out of the report. With
// 3 of 4 names right the line reads "3/4 (75.0%)".
std::string lines(const Score& s, std::string_view engine) {
  const std::string names = s.names == 0 ? std::string("none to count: no kept names in these passages")
                                         : fmt::format("{}/{} ({}%)", s.names_right, s.names, share(s.names_right, s.names));
  const std::string words = s.words == 0 ? std::string("none to count: no words in these passages")
                                         : fmt::format("{}% over {} words", share(s.word_edits, s.words), s.words);
  return fmt::format(
      "{} corrections, {} passages scored with {}\n"
      "names right   {}\n"
      "overwritten   {}\n"
      "word error    {}\n",
      s.corrections, s.cases, engine, names, s.overwritten, words);
}

std::string scored_with(const engine::Engine& engine) {
  // Tested first, so a mock is never reported under a model name.
  if (dynamic_cast<const mock::MockEngine*>(&engine)) return "the mock engine (made-up answers, no models)";
  if (engine.adapter() == "base") return engine.model() + " (no adapter)";
  return fmt::format("{} (adapter {})", engine.model(), engine.adapter());
}

// Resolves links and dot parts, which needs the path to exist; that is how a missing folder is
// noticed.
Result<fs::path> data_folder(const fs::path& given) {
  std::error_code ec;
  fs::path canonical = fs::canonical(given, ec);
  if (ec)
    return fail(Error(ErrorKind::io, ec.message()).context(fmt::format("no data folder at {}", given.string())));
  return canonical;
}

Result<int> command(engine::Engine& engine, const fs::path& data, const prune::Pruner* pruner, bool as_json,
                    std::ostream& out) {
  // A server on the same folder would write the same files (the models' warm-up audio in the
  // cache among them): the score waits for no one and refuses instead.
  const store::FolderLock held = QF_TRY(store::FolderLock::take(data));
  // Nothing to score: no model is loaded, nor downloaded.
  ImproveLog log(data / "improve");
  const std::vector<Event> events = log.events();
  // Clip length is not known yet: a log with nothing but too short clips passes this test, loads
  // the engine and reports 0 cases.
  if (cases(log.folder(), events).empty()) {
    if (as_json)
      out << json(Score{.corrections = events.size()}) << '\n';
    else if (events.empty())
      out << fmt::format(
          "Nothing to score: {} holds no corrections yet. Each name mark or edit of a narrated passage adds one, with "
          "the passage's recording.\n",
          log.folder().string());
    else
      out << fmt::format("Nothing to score: none of the {} corrections in {} still has its passage's recording.\n",
                         events.size(), log.folder().string());
    out.flush();
    return 0;
  }
  // The engine must be loaded before `score` uses it. The callback ignores the setup reports, so
  // none of them mix with the report on `out`.
  QF_CHECK(engine.load(std::make_shared<const std::function<void(const engine::Setup&)>>(
      [](const engine::Setup&) {})));
  const Score s = QF_TRY(score(engine, data, pruner));
  if (as_json) out << json(s) << '\n';
  else out << lines(s, scored_with(engine));
  out.flush();
  return 0;
}

}  // namespace quillfen::improve
