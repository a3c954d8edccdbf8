/*
 * Answers the speech engine's calls with canned, repeatable results instead of running a model. A
 * checksum of the opening samples picks the sentences of a transcript and the order of a
 * shortlist, so the same audio and terms give the same answer. Transcripts are built from sentence
 * templates whose inline marks become names and low-confidence tokens. Enrolment depends on the
 * key alone, and locating hands back the range it was given. The bare transcript goes through the
 * ordinary one with no terms, after a wait that the caller can cut short.
 */
#include "quillfen/engine/mock.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include "quillfen/base/digest.hpp"
#include "quillfen/base/unicode.hpp"

namespace quillfen::mock {
namespace {

// {N} is the slot for a name and a leading ~ marks a word the transcript reports as unsure;
// transcribe strips both. The count must match the "% 6" there, which also indexes fillers.
constexpr std::string_view templates[6] = {
    "Okay so the thing about {N} is that nobody in Port Nubbin uses it the way the tutorial wants you to.",
    "I showed {N} to everyone at lunch and now half the table wants to try the ~new ~game.",
    "The best part is when {N} shows up right at the end and wrecks the whole plan for Charizard.",
    "We were going to meet at {N} on Saturday but then it rained the entire day.",
    "Honestly {N} is way better than people in Asgard give it credit for.",
    "So I had this idea where {N} turns out to be the one who built the ~hole ~think.",
};

constexpr std::string_view fillers[6] = {"zara cool", "mira then", "the low keth",
                                         "van durra", "sell a moor", "ith ray"};

uint32_t crc32_of(std::string_view bytes) { return digest::crc32(bytes); }

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(' ');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The search resumes behind the inserted text, so a replacement may contain what it replaces: " "
// to " ~" would otherwise never end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// Hashes at most the first 1600 samples, 0.1 s at the 16000 per second used below; recordings that
// differ only later share a seed.
uint32_t seed(engine::Audio audio) {
  // The checksum runs over the raw bytes of the floats, so another byte order would give other
  // seeds.
  static_assert(std::endian::native == std::endian::little);
  size_t n = std::min<size_t>(audio.size(), 1600);
  return crc32_of({reinterpret_cast<const char*>(audio.data()), n * sizeof(float)});
}

// Changes the first listed vowel after the first character, so "Charizard" becomes "Cherizard". A
// name without one comes back unchanged.
std::string mishear(std::string_view name) {
  static constexpr std::pair<char32_t, char32_t> swaps[] = {
      {U'a', U'e'}, {U'e', U'a'}, {U'i', U'e'}, {U'o', U'a'}, {U'u', U'o'}};
  std::u32string chars = unicode::decode(name);
  for (size_t i = 1; i < chars.size(); ++i) {
    for (auto [from, to] : swaps) {
      if (chars[i] == from) {
        chars[i] = to;
        // Leaving at once matters: the next pair would turn a fresh "e" back into "a".
        return unicode::encode(chars);
      }
    }
  }
  return std::string(name);
}

Status MockEngine::load(engine::Progress progress) {
  progress.reset();
  return {};
}

Result<std::string> MockEngine::enroll(const std::string& key, engine::Audio) {
  std::u32string name = unicode::decode(fillers[crc32_of(key) % 6]);
  std::u32string out = unicode::upper(name.front());
  for (size_t i = 1; i < name.size(); ++i) out += unicode::lower(name[i]);
  out += U'.';
  return unicode::encode(out);
}

Result<std::vector<engine::Hit>> MockEngine::shortlist(const std::vector<engine::Term>& terms,
                                                       engine::Audio audio, std::string_view, size_t k) {
  uint32_t s = seed(audio);
  std::vector<std::pair<uint32_t, const engine::Term*>> order;
  // Hashing the seed together with the id gives each recording its own ranking, whatever order the
  // terms came in; only equal hashes fall back on that order.
  for (const auto& term : terms) order.emplace_back(crc32_of(std::to_string(s) + term.id), &term);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  double d = static_cast<double>(audio.size()) / 16000.0;
  // Starts at 40% of the audio and lasts 0.6 s, cut at the end: 2 s gives 0.8 to 1.4, 0.5 s gives
  // 0.2 to 0.5.
  std::pair<double, double> span{std::min(0.4 * d, d), std::min(0.4 * d + 0.6, d)};
  std::vector<engine::Hit> hits;
  for (size_t m = 0; m < std::min(k, order.size()); ++m) {
    bool first = m == 0;
    engine::Hit hit;
    hit.term = *order[m].second;
    hit.score = 6.0 - static_cast<double>(m);
    hit.confidence = first ? 0.9 : 0.2;
    hit.span = span;
    hit.soft = first ? -0.3 : -4.5;
    hit.wavlm = first ? -0.25 : -0.65;
    hit.text = first ? 0.9 : 0.3;
    hits.push_back(std::move(hit));
  }
  return hits;
}

Result<text::Transcript> MockEngine::transcribe(engine::Audio audio, const std::vector<engine::Term>& terms) {
  // 2.5 words per second, at least one: 4 s asks for 10. Templates are added whole, so the result
  // may run over.
  size_t target = std::max<size_t>(
      1, static_cast<size_t>(static_cast<double>(audio.size()) / 16000.0 * 2.5));
  uint32_t s = seed(audio);

  std::vector<std::string> words;
  for (size_t c = 0; words.size() < target; ++c) {
    size_t index = (s + c) % 6;
    for (std::string_view word : split_spaces(templates[index])) {
      std::string w(word);
      if (w.find("{N}") != std::string::npos) {
        std::string name;
        if (!terms.empty()) {
          const auto& term = terms[c % terms.size()];
          // A term without samples is written wrongly, one with samples correctly.
          name = term.samples.empty() ? mishear(term.written) : term.written;
        } else {
          // Marks every word of the filler: "zara cool" becomes "~zara ~cool".
          name = replace_all(std::string(fillers[index]), " ", " ~");
          name.insert(name.begin(), '~');
        }
        w = replace_all(w, "{N}", name);
      }
      words.push_back(std::move(w));
    }
  }

  text::Transcript out;
  size_t length = 0;  // in characters
  for (const auto& word : words) {
    // A name put into a slot may hold spaces, so each entry is split again and every piece gets
    // its own token.
    std::u32string chars = unicode::decode(word);
    size_t i = 0;
    while (i < chars.size()) {
      while (i < chars.size() && unicode::is_white_space(chars[i])) ++i;
      size_t begin = i;
      while (i < chars.size() && !unicode::is_white_space(chars[i])) ++i;
      if (begin == i) continue;
      std::u32string piece = chars.substr(begin, i - begin);
      bool unsure = piece.front() == U'~';
      piece.erase(0, piece.find_first_not_of(U'~'));
      if (length > 0) {
        out.text += ' ';
        ++length;
      }
      text::Token token;
      // Offsets count code points of the final text, not bytes, with the end exclusive: "Okay so"
      // gives 0 to 4 and 5 to 7.
      token.start = length;
      out.text += unicode::encode(piece);
      length += piece.size();
      token.end = length;
      token.logprob = unsure ? -2.6f : -0.07f;
      out.tokens.push_back(token);
    }
  }
  return out;
}

Result<std::optional<engine::Located>> MockEngine::locate(engine::Audio,
                                                          const std::vector<engine::TermSample>& samples,
                                                          double from_s, double to_s) {
  if (samples.empty()) return std::optional<engine::Located>{};
  return std::optional<engine::Located>(engine::Located{from_s, to_s, 0.9});
}

Result<std::optional<std::string>> MockEngine::bare(engine::Audio audio, const engine::GiveWay& give_way) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                     std::chrono::duration<double>(latency_));
  // Asks give_way about every 20 ms and answers an empty optional once it says yes. With no
  // latency the loop is skipped and give_way is never asked.
  while (clock::now() < deadline) {
    if (give_way && give_way()) return std::optional<std::string>{};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto t = QF_TRY(transcribe(audio, {}));
  return std::optional<std::string>(std::move(t.text));
}

}  // namespace quillfen::mock
