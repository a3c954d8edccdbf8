// Marking a written name right or wrong, and correcting a selection to a name or to text.
#include <algorithm>
#include <variant>

#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/base/unicode.hpp"
#include "quillfen/names/text.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/web/api.hpp"

namespace quillfen::api {

// Replaces the characters from start up to end and keeps the written names in step with the text.
// Positions count characters, not bytes, which is why the passage is decoded first. A given name
// is placed over the new text whatever positions it came with.
void splice(models::Record& record, std::size_t start, std::size_t end, std::string_view text,
            std::optional<models::NameWrite> name) {
  models::Passage& p = record.passage;
  const std::u32string old_chars = unicode::decode(p.text);
  const std::size_t length = unicode::char_count(text);
  // Replacing characters 4 to 8 with a seven-letter word gives a shift of 3, so a name at 10 to 14
  // moves to 13 to 17. The subtraction is done signed because a shorter text moves later names
  // back.
  const std::int64_t shift = static_cast<std::int64_t>(length) - static_cast<std::int64_t>(end - start);
  auto moved = [&](std::uint64_t at) -> std::uint64_t {
    std::int64_t v = static_cast<std::int64_t>(at) + shift;
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  };
  std::vector<models::NameWrite> names;
  // Names ending at or before start stay, and names starting at or after end move by the shift. A
  // name that overlaps the replaced span is dropped, so a caller who wants to keep it has to pass
  // it in again.
  for (const models::NameWrite& n : p.names) {
    if (n.end <= start) {
      names.push_back(n);
    } else if (n.start >= end) {
      models::NameWrite m = n;
      m.start = moved(n.start);
      m.end = moved(n.end);
      names.push_back(std::move(m));
    }
  }
  const std::u32string_view chars(old_chars);
  // substr throws when its position lies past the end of the text, so the end is capped at the
  // text's length.
  p.text = unicode::encode(chars.substr(0, start)) + std::string(text) + unicode::encode(chars.substr(std::min(end, chars.size())));
  if (name) {
    name->start = start;
    name->end = start + length;
    names.push_back(std::move(*name));
  }
  // The new name was appended last and has to be sorted into place by its start.
  std::stable_sort(names.begin(), names.end(),
                   [](const models::NameWrite& a, const models::NameWrite& b) { return a.start < b.start; });
  p.names = std::move(names);
}

// Without a next passage this is a plain splice. With one, the selection runs from start in the
// first passage to end in the second: the new text and its name go wholly into the first, and the
// second loses its selected head.
void write_over(models::Record& record, models::Record* next, std::size_t start, std::size_t end,
                std::string_view text, std::optional<models::NameWrite> name) {
  if (!next) return splice(record, start, end, text, std::move(name));
  splice(record, start, unicode::char_count(record.passage.text), text, std::move(name));
  const std::u32string chars = unicode::decode(next->passage.text);
  // White space after the removed head goes too, so the second passage does not begin with a gap.
  // With end at 5 and one space there, six characters are removed and a name at 6 to 10 moves to 0
  // to 4.
  std::size_t i = std::min(end, chars.size());
  while (i < chars.size() && unicode::is_white_space(chars[i])) ++i;
  splice(*next, 0, i, "", std::nullopt);
}

namespace {

using http::ApiError;
using http::Request;
using http::Response;
using models::Verdict;
using nlohmann::json;

constexpr std::string_view no_name_there = "There is no written name at that spot.";

struct ToEntry {
  std::string id;
};
// When no world is given, mark_name fills in the page's own before making the entry.
struct ToNew {
  std::string written;
  std::optional<std::string> world;
};
struct ToText {
  std::string text;
};
using CorrectedTo = std::variant<ToEntry, ToNew, ToText>;

// The mark as the request states it, checked for form only. Whether the selection lies inside the
// passage and whether the ids exist is for mark_name to test.
struct NameMark {
  std::optional<std::string> entry_id;
  std::size_t start = 0;
  std::size_t end = 0;
  // The number of the following passage when the selection runs on into it; end then counts within
  // that passage, not within the first.
  std::optional<std::uint32_t> through;
  Verdict verdict = Verdict::right;
  std::optional<CorrectedTo> corrected_to;
};

// An optional text: absent or null give none.
bool optional_text(const json& body, std::string_view key, std::optional<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A bare string is an entry's id. In an object a readable "written" wins over "text"; if its
// "world" is neither text nor null, the object is still tried as "text" before it is given up.
std::optional<CorrectedTo> corrected_of(const json& v) {
  if (v.is_string()) return ToEntry{v.get<std::string>()};
  if (!v.is_object()) return std::nullopt;
  if (auto w = v.find("written"); w != v.end() && w->is_string()) {
    ToNew out{w->get<std::string>(), std::nullopt};
    if (optional_text(v, "world", out.world)) return out;
  }
  if (auto t = v.find("text"); t != v.end() && t->is_string()) return ToText{t->get<std::string>()};
  return std::nullopt;
}

// Gives none for anything malformed, which mark_name answers as unprocessable. The two positions
// and the verdict are required; entry_id, through and corrected_to may be absent or null.
std::optional<NameMark> read_mark(std::string_view bytes) {
  auto body = http::read_json(bytes);
  if (!body || !body->is_object()) return std::nullopt;
  NameMark m;
  if (!optional_text(*body, "entry_id", m.entry_id)) return std::nullopt;
  for (auto [key, slot] : {std::pair{"start", &m.start}, std::pair{"end", &m.end}}) {
    auto it = body->find(key);
    // Negative numbers and fractions fail this test, so the conversion to an unsigned size below
    // cannot wrap.
    if (it == body->end() || !it->is_number_unsigned()) return std::nullopt;
    *slot = it->get<std::size_t>();
  }
  if (auto it = body->find("through"); it != body->end() && !it->is_null()) {
    // The range is tested on the 64-bit value before narrowing; otherwise 4294967297 would pass as
    // passage 1.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return std::nullopt;
    m.through = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  auto verdict = body->find("verdict");
  if (verdict == body->end()) return std::nullopt;
  auto v = models::verdict_from_value(*verdict);
  if (!v) return std::nullopt;
  m.verdict = *v;
  if (auto it = body->find("corrected_to"); it != body->end() && !it->is_null()) {
    m.corrected_to = corrected_of(*it);
    // A correction that is present but unreadable refuses the whole mark, so it is not mistaken
    // for a mark without one.
    if (!m.corrected_to) return std::nullopt;
  }
  return m;
}

// What the selection should read as.
struct Nothing {};
struct NewEntry {  // an entry made once the checks have passed
  std::string written;
  std::optional<std::string> world;
};
using Target = std::variant<Nothing, models::Entry, std::string, NewEntry>;

// Compares only the text and the written names. A record that differs just in its suggestions or
// evidence counts as unchanged.
bool same_names(const models::Record& a, const models::Record& b) {
  return a.passage.text == b.passage.text && a.passage.names == b.passage.names;
}

// The refusal of a mark on passages that changed since they were read, in words of the mark.
Error changed_since() { return Error(ErrorKind::stale, "the marked passages changed since they were read"); }
ApiError refusal(const Error& error) {
  if (error.is(ErrorKind::stale))
    return ApiError::conflict("This passage changed since it was shown, so the name was not marked. Try again.");
  return ApiError::from(error);
}

// Whether every passage read for a mark is still as it was (one that is gone is passed over).
Status still_as_read(const std::vector<models::Record>& records, const std::vector<models::Record>& read) {
  for (const models::Record& was : read) {
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const models::Record& r) { return r.passage.seq == was.passage.seq; });
    // The whole passage is compared but nothing else in the record, so a change to the record
    // outside its passage does not make the mark stale.
    if (it != records.end() && !(it->passage == was.passage)) return fail(changed_since());
  }
  return {};
}

// A name mark once every check has passed and the engine has said what it had to.
struct Marking {
  std::string page;
  // The record as it was read, never altered by apply; it is the "before" side for the comparison
  // and for undo.
  models::Record cur;
  std::optional<models::Record> next;
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::size_t> pos;  // the selected written name
  Verdict v = Verdict::right;
  Target target;
  // Filled by mark_name when the verdict is wrong and the target is an entry, old or new. The
  // learning step in apply reads it without testing, so the two conditions must stay in step.
  std::optional<Cut> cut;                  // where an entry target was said
  // Filled only when a name not yet marked wrong is taken out with no target. The last branch of
  // apply relies on exactly that case.
  std::optional<std::string> replacement;  // what stands where a wrong name is taken out
};

// The marked passages as the mark leaves them.
struct Applied {
  models::Record after;
  std::optional<models::Record> next;
  std::optional<undo::Taught> taught;
};

// What was said where a written name is taken out with nothing put in: the words the writer
// wrote there without names (or the plain model hears there), else what the name's first
// recording was heard as, else the selected text as it stands.
asio::awaitable<Answer<std::string>> put_back(std::shared_ptr<State> state, std::string page, models::Record record,
                                              std::string entry_id, std::size_t start, std::size_t end) {
  core::Core& core = *state->core;
  std::string heard;
  {
    auto lock = core::lock(core.lexicon_mutex);
    // The heard text is copied while the lock is held, because the entry must not be read during
    // the wait that may follow.
    if (auto entry = core.lexicon.get(entry_id); entry && !(*entry)->samples.empty())
      heard = text::clean((*entry)->samples.front().heard_as);
  }
  std::string source;
  if (record.base_text) {
    source = *record.base_text;
  } else {
    auto asking = plain_of(state, page, record);
    Answer<std::string> plain = co_await std::move(asking);
    if (!plain) co_return refused(plain.error());
    source = std::move(*plain);
  }
  if (auto restored = text::restore(record.passage.text, source, start, end)) co_return std::move(*restored);
  if (!heard.empty()) co_return heard;
  co_return std::string(unicode::slice(record.passage.text, start, end));
}

// Makes the mark's changes to the lexicon and to the page's names, each lexicon operation in
// the ledger, and answers the marked passages as they become. The first failure ends it; what
// was done until then is in the ledger and in the page's names for the caller to take back.
asio::awaitable<Answer<Applied>> apply(std::shared_ptr<State> state, Marking& m, undo::Ledger& ledger) {
  core::Core& core = *state->core;
  const std::string& page = m.page;
  const std::size_t start = m.start, end = m.end;
  // The copies in out are what gets edited, so m keeps the state from before the mark.
  Applied out{m.cur, m.next, std::nullopt};
  models::Record& after = out.after;
  // Points into out itself, so out.next must not be reassigned while the pointer is in use.
  models::Record* next_ptr = out.next ? &*out.next : nullptr;

  // A new entry is made only now that every check has passed.
  if (auto* fresh = std::get_if<NewEntry>(&m.target)) {
    // Once made, the entry goes into the ledger at once, so that a later failure can take it back.
    // The target then becomes that entry, and the code below has only one kind of entry to handle.
    auto lock = core::lock(core.lexicon_mutex);
    auto made = core.lexicon.create(fresh->written, fresh->world);
    if (!made) co_return refused(made.error());
    ledger.ops.emplace_back(undo::Created{made->id});
    m.target = std::move(*made);
  }

  // Each of these helpers takes its lock for one operation and releases it on return, so none is
  // held while the learning step waits on the engine.
  auto bump = [&](const std::string& id, std::int64_t t, std::int64_t c, std::int64_t r) -> Status {
    auto lock = core::lock(core.lexicon_mutex);
    return ledger.bump(core.lexicon, id, t, c, r);
  };
  auto unreject = [&](const std::string& id) {
    auto lock = core::lock(core.rejected_mutex);
    if (auto it = core.rejected_names.find(page); it != core.rejected_names.end()) it->second.erase(id);
  };
  auto confirm = [&](const std::string& id) {
    auto lock = core::lock(core.confirmed_mutex);
    core.confirmed_names[page].insert(id);
  };
  auto unconfirm = [&](const std::string& id) {
    auto lock = core::lock(core.confirmed_mutex);
    if (auto it = core.confirmed_names.find(page); it != core.confirmed_names.end()) it->second.erase(id);
  };

  if (m.v == Verdict::right) {
    const models::NameWrite w = m.cur.passage.names[*m.pos];
    // Marking a name right a second time changes nothing and counts nothing.
    if (w.verdict != Verdict::right) {
      // The second count rises by one. The third falls by one only if the name had been marked
      // wrong, which takes back what that mark added.
      if (auto b = bump(w.entry_id, 0, 1, w.verdict == Verdict::wrong ? -1 : 0); !b) co_return refused(b.error());
      unreject(w.entry_id);
      confirm(w.entry_id);
      after.passage.names[*m.pos].verdict = Verdict::right;
      // A name marked wrong stands over the text that replaced it, so its own spelling has to be
      // written back. The splice drops the old name as overlapping and puts in the copy passed
      // here.
      if (w.verdict == Verdict::wrong) splice(after, start, end, w.written, after.passage.names[*m.pos]);
    }
    co_return out;
  }

  std::optional<models::NameWrite> was;
  // Left empty for a name already marked wrong, so a second correction of the same spot does not
  // count against the entry again.
  if (m.pos && m.cur.passage.names[*m.pos].verdict != Verdict::wrong) was = m.cur.passage.names[*m.pos];
  if (was) {
    // The mirror of the right mark: the third count rises by one, and the second falls only if the
    // name had been marked right before.
    if (auto b = bump(was->entry_id, 0, was->verdict == Verdict::right ? -1 : 0, 1); !b) co_return refused(b.error());
    unconfirm(was->entry_id);
    double ev = 0;
    if (auto it = after.evidence.find(was->entry_id); it != after.evidence.end()) ev = it->second;
    auto lock = core::lock(core.rejected_mutex);
    auto& scores = core.rejected_names[page];
    auto [it, fresh] = scores.try_emplace(was->entry_id, 0.0);
    // The page keeps the highest evidence at which this name was ever rejected. Scores of 0.4 and
    // then 0.7 leave 0.7, and a later 0.5 does not lower it.
    it->second = std::max(it->second, ev);
  }
  // The wrong name is kept, laid over the text that replaces it, so that a later mark can still
  // find it and turn it right again.
  std::optional<models::NameWrite> marked;
  if (m.pos) {
    marked = m.cur.passage.names[*m.pos];
    marked->verdict = Verdict::wrong;
  }
  if (const auto* text = std::get_if<std::string>(&m.target)) {
    write_over(after, next_ptr, start, end, *text, marked);
  } else if (const auto* e = std::get_if<models::Entry>(&m.target)) {
    // A selection that runs on makes the end of the second passage the limit of the audio to learn
    // from.
    const double to = m.next ? m.next->passage.end_s : m.cur.passage.end_s;
    auto learning = learn(state, ledger, page, e->id, *m.cut, m.cur.audio_from_s, to);
    Answer<undo::Taught> learned = co_await std::move(learning);
    if (!learned) co_return refused(learned.error());
    out.taught = *learned;
    if (learned->sample) after.spans[e->id] = {store::round3(m.cut->start), store::round3(m.cut->end)};
    if (auto b = bump(e->id, 1, 1, 0); !b) co_return refused(b.error());
    confirm(e->id);
    // The zeros are placeholders, since splice sets the real positions. The earlier name is not
    // passed on here: the entry's own name takes its place.
    write_over(after, next_ptr, start, end, e->written, models::NameWrite{e->id, e->written, 0, 0, 1.0, Verdict::right});
  } else if (was) {
    splice(after, start, end, *m.replacement, marked);
  }
  co_return out;
}

// Takes a mark that was not made back: its lexicon operations, then the page's names.
asio::awaitable<void> take_back(std::shared_ptr<State> state, std::string page, std::vector<undo::LexOp> ops,
                                undo::Rejected rejected, undo::Confirmed confirmed) {
  // A failed reversal is only logged, because the request is already being refused for another
  // reason. The page's names are restored either way.
  auto reversing = undo::reverse(*state, ops);
  Status reversed = co_await std::move(reversing);
  if (!reversed)
    log::get("quillfen::app")->error("a refused name mark was not all taken back page={} error={}", page,
                                     strings::quote(reversed.error().message()));
  undo::restore_names(*state->core, page, rejected, confirmed);
}

// The last argument says whether the request named a written name or only selected words. An entry
// put over a name counts as corrected and over plain words as taught; for a text the pair is wrong
// and edit.
improve::Kind kind_of(Verdict v, const Target& target, bool named) {
  if (v == Verdict::right) return improve::Kind::right;
  if (std::holds_alternative<models::Entry>(target)) return named ? improve::Kind::corrected : improve::Kind::taught;
  if (std::holds_alternative<std::string>(target)) return named ? improve::Kind::wrong : improve::Kind::edit;
  return improve::Kind::wrong;
}

// Everything is checked, and the engine asked for what it heard, before anything changes. Then
// apply changes the lexicon and the page's names, and the passages are stored last. If either
// fails, take_back reverses what the ledger holds. Only a stored mark gets an undo step and is
// recorded for improvement.
asio::awaitable<Answer<Response>> mark_name(std::shared_ptr<State> state, Request req) {
  core::Core& core = *state->core;
  auto seq = parse_u32(req.param("seq"));
  if (!seq) co_return refused(ApiError::unprocessable());
  const std::string page(req.param("id"));
  auto found = core.pages.record(page, *seq);
  if (!found) co_return refused(found.error());
  auto mark = read_mark(req.body);
  if (!mark) co_return refused(ApiError::unprocessable());
  const models::Record cur = found->records[found->index];
  std::optional<models::Record> next;
  if (mark->through) {
    const std::size_t at = found->index + 1;
    // Only the passage directly after this one may be joined; its number must match what the
    // request said, so a selection cannot skip over words.
    if (at >= found->records.size() || found->records[at].passage.seq != *mark->through)
      co_return refused(ApiError::bad_request("The selection runs on into words that do not follow these."));
    next = found->records[at];
  }
  const std::size_t start = mark->start, end = mark->end;
  const std::size_t n = unicode::char_count(cur.passage.text);
  // Across two passages start and end count in different texts, so start may exceed end: 12 and 4
  // are fine when the first has 20 characters and the second at least 4.
  bool inside = next ? start < n && end >= 1 && end <= unicode::char_count(next->passage.text)
                     : start < end && end <= n;
  if (!inside) co_return refused(ApiError::bad_request("That selection is not inside the passage."));
  // A selection without a written name can only be corrected, since there is nothing to call right
  // and nothing to take out.
  if (!mark->entry_id) {
    if (mark->verdict == Verdict::right || !mark->corrected_to)
      co_return refused(ApiError::bad_request("Say what the selected words should have been."));
  } else if (next) {
    co_return refused(ApiError::bad_request("A written name never runs on into the next words."));
  }

  // The target. Each lexicon access holds the lock for that access alone.
  Target target = Nothing{};
  if (mark->corrected_to) {
    if (const auto* e = std::get_if<ToEntry>(&*mark->corrected_to)) {
      auto lock = core::lock(core.lexicon_mutex);
      auto entry = core.lexicon.get(e->id);
      if (!entry) co_return refused(entry.error());
      target = **entry;
    } else if (const auto* t = std::get_if<ToText>(&*mark->corrected_to)) {
      std::string text = trimmed(t->text);
      if (text.empty()) co_return refused(ApiError::bad_request("Type what it should say."));
      auto lock = core::lock(core.lexicon_mutex);
      // Typed text that matches an entry's spelling becomes a correction to that entry, so it is
      // learned as the name and not just written as text.
      if (const models::Entry* entry = core.lexicon.by_written(text))
        target = *entry;
      else
        target = std::move(text);
    } else {
      const auto& w = std::get<ToNew>(*mark->corrected_to);
      std::string written = trimmed(w.written);
      if (written.empty()) co_return refused(ApiError::bad_request("A name needs a spelling."));
      std::optional<std::string> world = tidy(w.world);
      if (!world) {
        auto meta = core.pages.meta(page);
        if (!meta) co_return refused(meta.error());
        world = meta->world;
      }
      auto lock = core::lock(core.lexicon_mutex);
      // A spelling the lexicon already has leads to the existing entry, so no second one is made
      // and the world given here is not used.
      if (const models::Entry* entry = core.lexicon.by_written(written))
        target = *entry;
      else
        target = NewEntry{std::move(written), std::move(world)};
    }
  }

  // The selected written name.
  Verdict v = mark->verdict;
  std::optional<std::size_t> pos;
  if (!next) {
    // When the request names no entry, the target's id is used, which finds a selection that
    // already carries the very name it is being corrected to.
    std::optional<std::string> wanted = mark->entry_id;
    if (!wanted) {
      if (const auto* e = std::get_if<models::Entry>(&target)) wanted = e->id;
    }
    if (wanted) {
      const auto& names = cur.passage.names;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // The selection must cover the name exactly; a part of it or a wider span does not select
        // it.
        if (names[i].start == start && names[i].end == end && names[i].entry_id == *wanted) {
          pos = i;
          break;
        }
      }
    }
  }
  if (pos) {
    // Correcting a name to itself is taken as marking it right. The target is cleared so that
    // nothing is learned or put in.
    if (const auto* e = std::get_if<models::Entry>(&target); e && cur.passage.names[*pos].entry_id == e->id) {
      v = Verdict::right;
      target = Nothing{};
    }
  } else if (!mark->corrected_to || v == Verdict::right) {
    co_return refused(ApiError::not_found(std::string(no_name_there)));
  }

  // A wrong name corrected to an entry learns the clip; one taken back without a text to put
  // in its place asks the plain model.
  const bool learns = std::holds_alternative<models::Entry>(target) || std::holds_alternative<NewEntry>(target);
  // The engine is needed only when neither the words written without names nor the plain model's
  // text is at hand.
  const bool restores = std::holds_alternative<Nothing>(target) && pos &&
                        cur.passage.names[*pos].verdict != Verdict::wrong && !cur.base_text && !cur.plain;
  auto place = engine_place(core, v == Verdict::wrong && (learns || restores));
  if (!place) co_return refused(place.error());

  // What the engine has to say comes first, while nothing has changed: where the target was
  // said, and for a name marked wrong with nothing to put in its place, what was said there.
  Marking m{page, cur, next, start, end, pos, v, std::move(target), {}, {}};
  if (v != Verdict::right) {
    const bool entry = std::holds_alternative<models::Entry>(m.target) || std::holds_alternative<NewEntry>(m.target);
    if (entry) {
      // A new entry has no recordings and no located spans yet: no id finds any.
      const std::string target_id = std::holds_alternative<models::Entry>(m.target)
                                        ? std::get<models::Entry>(m.target).id
                                        : std::string();
      auto cutting = cut_at(state, page, cur, next, start, end, target_id, mark->entry_id);
      Answer<Cut> cut = co_await std::move(cutting);
      if (!cut) co_return refused(cut.error());
      m.cut = *cut;
    } else if (std::holds_alternative<Nothing>(m.target) && pos && cur.passage.names[*pos].verdict != Verdict::wrong) {
      auto putting = put_back(state, page, cur, cur.passage.names[*pos].entry_id, start, end);
      Answer<std::string> put = co_await std::move(putting);
      if (!put) co_return refused(put.error());
      m.replacement = std::move(*put);
    }
  }

  // A mark on passages that changed since they were read is refused now, before anything
  // changes; the same test under the pages lock at the end catches a change made meanwhile.
  std::vector<models::Record> read{cur};
  if (next) read.push_back(*next);
  {
    auto now = core.pages.records(page);
    if (!now) co_return refused(now.error());
    if (auto same = still_as_read(*now, read); !same) co_return refused(refusal(same.error()));
  }

  // Both sets are copied before apply runs, because they are what a failed mark, or a later undo,
  // puts back.
  undo::Rejected rejected_before;
  {
    auto lock = core::lock(core.rejected_mutex);
    if (auto it = core.rejected_names.find(page); it != core.rejected_names.end()) rejected_before = it->second;
  }
  undo::Confirmed confirmed_before;
  {
    auto lock = core::lock(core.confirmed_mutex);
    if (auto it = core.confirmed_names.find(page); it != core.confirmed_names.end()) confirmed_before = it->second;
  }
  undo::Ledger ledger;
  // apply works on m and ledger by reference. Both live in this coroutine's frame, which stays
  // alive during the wait, and the ledger stays readable here even when apply fails.
  auto applying = apply(state, m, ledger);
  Answer<Applied> applied = co_await std::move(applying);
  std::optional<ApiError> failure;
  if (!applied) failure = applied.error();

  std::vector<std::pair<models::Record, models::Record>> pairs;
  bool unchanged = true;
  if (applied) {
    models::Record& after = applied->after;
    std::optional<models::Record>& next_after = applied->next;
    // Read after apply, so a name created by this mark is already among them when the suggestions
    // are worked out again.
    const Known names = known(core);
    after.passage.maybe = suggestions(names, after.passage, after.passage.maybe);
    if (next_after) next_after->passage.maybe = suggestions(names, next_after->passage, next_after->passage.maybe);
    pairs.emplace_back(cur, after);
    if (next) pairs.emplace_back(*next, *next_after);
    unchanged = std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return same_names(p.first, p.second); });

    // The marked passages are replaced under the pages lock, unless another writer changed them
    // since they were read: that change is not overwritten.
    auto stored = core.pages.update(page, true, [&](std::vector<models::Record>& records) -> Status {
      QF_CHECK(still_as_read(records, read));
      for (const auto& [was, now] : pairs) {
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const models::Record& r) { return r.passage.seq == now.passage.seq; });
        if (it == records.end()) continue;
        models::Record put = now;
        // The plain model's text may have been stored while this mark was at work, and the
        // comparison above does not see that. It is carried over so that the replacement does not
        // erase it.
        if (!put.plain) put.plain = it->plain;
        *it = std::move(put);
      }
      return {};
    });
    if (!stored) failure = refusal(stored.error());
  }
  if (failure) {
    // A mark that is not made changes nothing: what it did to the lexicon and to the page's
    // names is taken back.
    auto undoing = take_back(state, page, std::move(ledger.ops), rejected_before, confirmed_before);
    co_await std::move(undoing);
    co_return refused(*failure);
  }
  const std::optional<undo::Taught>& taught = applied->taught;

  std::optional<std::string> token;
  // A mark that altered neither the passages nor the lexicon leaves nothing to undo: it gets no
  // token, and the page's earlier undo step stays.
  if (!unchanged || !ledger.ops.empty()) {
    token = store::new_id();
    undo::Step step{*token, {}, {}, std::move(ledger.ops), std::move(rejected_before), std::move(confirmed_before)};
    for (const auto& [was, now] : pairs) {
      step.before.push_back(was);
      step.after.push_back(now.passage);
    }
    auto lock = core::lock(state->undo_mutex);
    // Each page holds one undo step, so a new mark replaces the one before it.
    state->undo_steps.insert_or_assign(page, std::move(step));
  }

  if (!unchanged) {
    // By now apply has turned a new entry into a plain entry, so kind_of sees both cases alike.
    const improve::Kind kind = kind_of(v, m.target, mark->entry_id.has_value());
    auto path = core.pages.audio(page);
    if (!path) co_return refused(path.error());
    const audio::PageAudio recording{*path};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // A selection that runs on is recorded as two spans: with start 12, 20 characters in the
      // first passage and end 4, they are 12 to 20 and 0 to 4.
      improve::CharSpan span = !next ? improve::CharSpan{start, end}
                               : i == 0 ? improve::CharSpan{start, n}
                                        : improve::CharSpan{0, end};
      std::optional<std::string_view> entry_id;
      if (mark->entry_id) entry_id = *mark->entry_id;
      core.improve.record({span, page, pairs[i].first, pairs[i].second.passage, entry_id, kind}, recording);
    }
  }

  nlohmann::ordered_json passages = nlohmann::ordered_json::array();
  for (const auto& [was, now] : pairs) passages.push_back(models::ordered_value(now.passage));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["passages"] = std::move(passages);
  out["taught"] = taught ? undo::to_json(*taught) : nlohmann::ordered_json(nullptr);
  out["undo"] = token ? nlohmann::ordered_json(*token) : nlohmann::ordered_json(nullptr);
  co_return http::json_response(200, out);
}

}  // namespace

void mount_marks(http::Router& router, const std::shared_ptr<State>& state) {
  router.post("/api/pages/{id}/passages/{seq}/names", async_route(state, mark_name));
}

}  // namespace quillfen::api
