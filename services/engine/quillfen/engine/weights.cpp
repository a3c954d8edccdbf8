/*
 * Maps a table of pinned repositories and an optional adapter reference to files in the Hugging
 * Face cache, downloads what is absent and hands out local paths. A setting becomes a list of
 * Model values; snapshot finds each one's folder, local tests that its files are there, and both
 * the download and resolve build on that test. Downloading fills the cache through a hub client,
 * with one Counter per file adding to byte totals shared by the whole run. Resolving only looks at
 * the disk, so a fetch has to come first. Cache location and token are read from the environment
 * at each call, not stored.
 */
#include "quillfen/engine/weights.hpp"

#include <cstdlib>
#include <system_error>

#include "quillfen/base/digest.hpp"
#include "quillfen/base/files.hpp"
#include "quillfen/base/log.hpp"
#include "quillfen/base/strings.hpp"
#include "quillfen/base/unicode.hpp"

namespace quillfen::weights {
namespace {

using strings::lower_ascii;

// The built-in model table: each role is its own public repository, with its files at the
// repository's root. The tokenizer and the base checkpoint are pinned at a commit and every
// file by its digest. The speech encoders' main branches hold only pickled weights; their
// safetensors copies live on hub pull requests, whose files are pinned by digest where one is
// known and by size otherwise.
constexpr File tokenizer_rows[] = {
    {"tokenizer.json", 11'429'653, "fe1fad59be22a41ee293363fcf95fdedbc7c93f3b49270b1d2e18bd1399a7a05"},
};
constexpr File phoneme_rows[] = {
    {"config.json", 1'856, std::nullopt},
    {"vocab.json", 4'637, std::nullopt},
    // f32: 315 M weights, about 1.26 GB; the digest pins it, not the byte count.
    {"model.safetensors", 0, "c934ee723992317fe6077d82359b74e1fbfa048a4269b0f83f006f9a0f65b528", 1'260'000'000},
};
// The weights have no digest, so fetch_models skips the hash check for them and the byte count is
// the only expectation it passes to the client.
constexpr File wavlm_rows[] = {
    {"config.json", 2'232, std::nullopt},
    {"model.safetensors", 377'555'872, std::nullopt},  // f32
};
constexpr File base_rows[] = {
    {"config.json", 6'983, "62fe9a2ba2de536820229e126fdfb35f9910b9a337dc46d3737c3b1ac0a9caa9"},
    {"model.safetensors", 4'076'186'653, "2f080a3b769ae469aeaaa2dcb9e13a94141e54c9e6d5a7aa63392e0dc5a51789"},
};

struct Repository {
  std::string_view repo, revision;
};
constexpr Repository tokenizer_repo{"Qwen/Qwen3-ASR-1.7B-hf", "bcd2b5b7f32b480ab5790554cfa8347f246a14f3"};
constexpr Repository base_repo{"mlx-community/Qwen3-ASR-1.7B-bf16", "e1f6c266914abc5a46e8756e02580f834a6cf8a7"};
constexpr Repository phoneme_repo{"facebook/wav2vec2-lv-60-espeak-cv-ft", "refs/pr/2"};
constexpr Repository wavlm_repo{"microsoft/wavlm-base-plus", "refs/pr/1"};

// The static is built on first use, not during program start-up.
const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = log::get("quillfen::weights");
  return l;
}

// A variable set to nothing comes back as an empty string, not as absent; token() relies on the
// difference.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path home() { return fs::path(env("HOME").value_or("/")); }

Error not_fetched(const Model& m) {
  return Error(NotFetched, fmt::format("{}@{} is not downloaded (run `quillfen fetch`)", m.repo, m.revision));
}

}  // namespace

// Splits at every slash and keeps empty parts, so "8//16" has three parts and fails on the empty
// one, while "8/8" fails on the count.
Result<Quant> Quant::parse(std::string_view text) {
  std::string q = strings::quote(text);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = text.find('/', start);
    parts.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
    if (end == text.npos) break;
    start = end + 1;
  }
  if (parts.size() != 3) return fail(ErrorKind::argument, "quant {}: expected LAYERS/EMBED/ENCODER bits, e.g. 8/8/16", q);
  std::uint8_t bits[3];
  for (int i = 0; i < 3; ++i) {
    std::string_view digits = strings::trim(parts[i]);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    unsigned value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      // The limit is tested after each digit, so a long run of digits stops here before the number
      // can wrap. Leading zeros pass: "08" reads as 8.
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 255) {
        ok = false;
        break;
      }
    }
    if (!ok || (value != 4 && value != 6 && value != 8 && value != 16))
      return fail(ErrorKind::argument, "quant {}: each part is 4, 6, 8 or 16 bits", q);
    bits[i] = static_cast<std::uint8_t>(value);
  }
  // Only the encoder may stay at 16 bits: "8/8/16" passes and "16/8/16" does not.
  if (bits[0] == 16 || bits[1] == 16)
    return fail(ErrorKind::argument, "quant {}: the text decoder is always quantized (4, 6 or 8 bits)", q);
  return Quant{bits[0], bits[1], bits[2]};
}

std::string Quant::fmt() const { return fmt::format("{}/{}/{}", layers, embed, encoder); }

void Counter::start(std::uint64_t length) {
  // A size from the table is already in the total. Otherwise the real length replaces the
  // estimate, once, even if start is called again: with an estimate of 1,260,000,000 and a length
  // of 1,261,000,000 the total grows by 1,000,000. Adding before subtracting keeps the unsigned
  // total from dipping below zero.
  if (size == 0 && !length_) {
    total += length;
    total -= about;
  }
  length_ = length;
  progress(done.load(), total.load());
}

void Counter::wrote(std::uint64_t bytes) {
  // The first call after the start brings the bytes an earlier try left.
  if (transfers && length_ && !announced_) {
    announced_ = true;
    transfers->started(repo, file, *length_, bytes);
  }
  // The sum is taken from the atomic addition itself, so the figure reported is the one this call
  // produced.
  std::uint64_t now = done += bytes;
  progress(now, total.load());
}

namespace {

// The file vectors run in parallel: index i must mean the same file in names, sizes, digests and
// estimates, so each row pushes to all four.
Model from_rows(const Repository& where, std::span<const File> rows) {
  Model m{std::string(where.repo), std::string(where.revision), {}, {}, {}, ""};
  for (const auto& r : rows) {
    m.files.emplace_back(r.name);
    m.sizes.push_back(r.size);
    m.sha256.push_back(r.sha256 ? std::optional<std::string>(*r.sha256) : std::nullopt);
    m.about.push_back(r.about);
  }
  return m;
}

}  // namespace

Model tokenizer() { return from_rows(tokenizer_repo, tokenizer_rows); }
Model phonemes() { return from_rows(phoneme_repo, phoneme_rows); }
Model wavlm() { return from_rows(wavlm_repo, wavlm_rows); }
Model base() { return from_rows(base_repo, base_rows); }

// "refs/pr/2" passes; "refs/pr/", "refs/pr/2a" and a branch name such as "main" do not.
bool pinned(std::string_view revision) {
  if (hub::is_commit(revision)) return true;
  constexpr std::string_view pull = "refs/pr/";
  if (!revision.starts_with(pull)) return false;
  const std::string_view number = revision.substr(pull.size());
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::optional<Model>> parse(std::string_view s) {
  if (!s.starts_with("hf://")) return std::optional<Model>{};
  std::string_view r = s.substr(5);
  size_t at = r.find('@');
  std::string_view repo = r.substr(0, at);
  std::string_view tail = at == r.npos ? std::string_view() : r.substr(at + 1);
  size_t slash = tail.find('/');
  std::string_view revision = tail.substr(0, slash);
  std::string_view folder = slash == tail.npos ? std::string_view() : tail.substr(slash + 1);
  // A missing '@' leaves the tail empty and so ends here too, as an empty revision.
  if (revision.empty() || std::count(repo.begin(), repo.end(), '/') != 1)
    return fail(ErrorKind::argument, "adapter {}: expected hf://OWNER/REPO@REVISION[/FOLDER] (the revision is required)",
                strings::quote(s));
  // Every part becomes a path component in the cache and a segment of a URL.
  if (!hub::plain_path(repo) || !hub::plain_path(revision) || (!folder.empty() && !hub::plain_path(folder)))
    return fail(ErrorKind::argument,
                "adapter {}: each part of OWNER/REPO@REVISION[/FOLDER] must be a plain name (not empty, \".\" or "
                "\"..\", no control characters)",
                strings::quote(s));
  Model m;
  m.repo = std::string(repo);
  // A commit id is lower-cased to match the folder name snapshot() builds; branch and tag names
  // keep their case.
  m.revision = hub::is_hex40(revision) ? lower_ascii(revision) : std::string(revision);
  m.folder = std::string(folder);
  std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  // File names carry the folder, since they are paths from the repository's root. Sizes and
  // digests are unknown and `about` stays empty, which makes lacking() report such files as
  // unsized.
  m.files = {prefix + "adapter_config.json", prefix + "adapter_model.safetensors"};
  m.sizes = {0, 0};
  m.sha256 = {std::nullopt, std::nullopt};
  return std::optional<Model>(std::move(m));
}

Result<std::vector<Model>> models(std::string_view adapter, const Quant&) {
  std::vector<Model> out{tokenizer(), phonemes(), wavlm(), base()};
  auto ref = QF_TRY(parse(adapter));
  if (ref) out.push_back(std::move(*ref));
  return out;
}

fs::path hub() {
  if (auto v = env("HF_HUB_CACHE")) return fs::path(*v);
  if (auto v = env("HF_HOME")) return fs::path(*v) / "hub";
  return home() / ".cache" / "huggingface" / "hub";
}

std::optional<std::string> token() {
  // A value that is not valid UTF-8 is passed over and the token file is tried instead.
  if (auto v = env("HF_TOKEN"); v && unicode::valid_utf8(*v)) {
    if (v->empty()) return std::nullopt;
    return v;
  }
  fs::path file = env("HF_HOME") ? fs::path(*env("HF_HOME")) / "token" : home() / ".cache" / "huggingface" / "token";
  auto text = files::read(file);
  if (!text || !unicode::valid_utf8(*text)) return std::nullopt;
  // Trimming drops the line break a token file may end with; a file of white space alone counts as
  // no token.
  std::string t(strings::trim(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

// A commit id names its folder directly. Any other revision is looked up in a file below refs/, so
// "refs/pr/2" is read from refs/refs/pr/2 in the repository's folder.
std::optional<fs::path> snapshot(const Model& m) {
  fs::path dir = hub::repo_folder(hub(), m.repo);
  std::string commit;
  if (hub::is_hex40(m.revision)) {
    commit = lower_ascii(m.revision);
  } else {
    // Checked before the join, because the revision becomes part of the path that is read.
    if (!hub::plain_path(m.revision)) return std::nullopt;
    auto text = files::read(dir / "refs" / m.revision);
    if (!text) return std::nullopt;
    commit = std::string(strings::trim(*text));
    // The commit names a folder: take nothing but a commit id from the file.
    if (!hub::is_hex40(commit)) return std::nullopt;
    commit = lower_ascii(commit);
  }
  return dir / "snapshots" / commit;
}

Result<fs::path> local(const Model& m) {
  auto snap = snapshot(m);
  if (!snap) return fail(not_fetched(m));
  // Presence is the whole test; sizes and digests are not compared here. Links are followed, so an
  // entry whose blob is gone counts as missing, and one absent file makes the whole model not
  // fetched.
  for (const auto& f : m.files) {
    std::error_code ec;
    if (!hub::plain_path(f) || !fs::is_regular_file(*snap / f, ec)) return fail(not_fetched(m));
  }
  return m.folder.empty() ? *snap : *snap / m.folder;
}

std::vector<Model> missing(std::span<const Model> list) {
  std::vector<Model> out;
  for (const auto& m : list)
    if (!local(m)) out.push_back(m);
  return out;
}

namespace {

// A file's approximate bytes where no size is pinned.
std::uint64_t about(const Model& m, size_t i) { return i < m.about.size() ? m.about[i] : 0; }

}  // namespace

Lacking lacking(std::span<const Model> list) {
  Lacking out;
  for (const auto& m : list) {
    auto snap = snapshot(m);
    for (size_t i = 0; i < m.files.size(); ++i) {
      std::error_code ec;
      // Without a snapshot folder every file of the model counts as lacking. For the phoneme model
      // that is 3 files and 1,856 + 4,637 + 1,260,000,000 = 1,260,006,493 bytes, marked
      // approximate but not unsized.
      if (snap && fs::is_regular_file(*snap / m.files[i], ec)) continue;
      ++out.files;
      const std::uint64_t estimate = about(m, i);
      out.bytes += m.sizes[i] ? m.sizes[i] : estimate;
      out.approximate = out.approximate || (m.sizes[i] == 0 && estimate != 0);
      out.unsized = out.unsized || (m.sizes[i] == 0 && estimate == 0);
    }
  }
  return out;
}

namespace {

// Removes a downloaded file whose digest did not match: its blob, when the link leads into the
// repository's blobs/, then the snapshot entry itself.
void remove_download(const Model& m, const fs::path& path) {
  std::error_code ec;
  fs::path blobs = fs::weakly_canonical(hub::repo_folder(hub(), m.repo) / "blobs", ec);
  // The link has to be resolved before anything is removed, and the blob goes first; removing the
  // entry alone would leave the bad bytes in blobs/. This call overwrites `ec`, so a failure of
  // the one above shows only as an empty `blobs`.
  fs::path blob = fs::canonical(path, ec);
  if (!ec && !blobs.empty() && blob.parent_path() == blobs) fs::remove(blob, ec);
  fs::remove(path, ec);
}

}  // namespace

namespace {

// A refused download, in words: a missing file of the built-in table means the table no longer
// matches the hub; anything else may be a private repository or a wrong reference.
Error refused(const Model& m, std::string_view file, int status, bool adapter, bool logged_in) {
  if (status == 404)
    return Error(ErrorKind::other,
                 fmt::format("{}@{}: the hub has no file {} (HTTP 404); {}", m.repo, m.revision, file,
                             adapter ? "check the adapter setting"
                                     : "the model table of this build may be out of date"));
  return Error(ErrorKind::other,
               fmt::format("{}@{}: not found, or {}", m.repo, m.revision,
                           logged_in ? "your Hugging Face account cannot see it"
                                     : "it is private and you are not logged in to Hugging Face (`hf auth login`)"));
}

}  // namespace

// Works through the models in order and stops at the first failure, leaving earlier files in the
// cache for the next run. `adapter` does not choose what is downloaded: it serves the wording of
// refusals and the folder check at the end.
Status fetch_models(std::string_view endpoint, std::span<const Model> needed, std::string_view adapter,
                    const Progress& progress, Transfers* transfers) {
  std::vector<Model> todo = missing(needed);
  const bool logged_in = token().has_value();
  std::optional<hub::Client> client;
  // With everything cached no client is made, and the call finishes without going online.
  if (!todo.empty()) {
    std::string e(endpoint);
    while (e.ends_with('/')) e.pop_back();
    client = QF_TRY(hub::Client::make(hub::Options{.cache = hub(), .endpoint = e, .token = token()}));
  }
  // The adapter's own repository, told apart from the table's in refusals.
  const auto reference = parse(adapter);
  // A reference that does not parse matches no model here, rather than failing the download.
  auto is_adapter = [&](const Model& m) {
    return reference && *reference && (*reference)->repo == m.repo && (*reference)->revision == m.revision;
  };

  // The total covers each file of an incomplete model, also those already cached; the loop below
  // adds these to `done` as it skips them, so both figures count the same files.
  std::atomic<std::uint64_t> done = 0, total = 0;
  for (const auto& m : todo)
    for (size_t i = 0; i < m.files.size(); ++i) total += m.sizes[i] ? m.sizes[i] : about(m, i);
  progress(0, total.load());

  for (const auto& m : todo) {
    logger()->info("fetching repo={} revision={}", m.repo, m.revision);
    auto snap = snapshot(m);
    for (size_t i = 0; i < m.files.size(); ++i) {
      const std::string& f = m.files[i];
      const std::uint64_t s = m.sizes[i];
      std::error_code ec;
      if (snap && fs::is_regular_file(*snap / f, ec)) {
        done += s ? s : about(m, i);
        continue;
      }
      // Kept so that the count can be set exactly once the file is in.
      const std::uint64_t start = done.load();
      Counter counter(done, total, progress, s);
      counter.about = about(m, i);
      counter.transfers = transfers;
      counter.repo = m.repo;
      counter.file = f;
      auto got = client->download(m.repo, m.revision, f, s, counter);
      if (!got) {
        hub::Failure& failure = got.error();
        if (failure.status == 401 || failure.status == 403 || failure.status == 404)
          return fail(refused(m, f, failure.status, is_adapter(m), logged_in));
        if (failure.other_commit) return fail(std::move(failure.error).context(m.repo + " did not land in the cache"));
        return fail(std::move(failure.error).context(m.repo));
      }
      // Only files downloaded in this run are hashed, before finished() is announced. On a
      // mismatch the file is removed, or the presence test would accept it next time.
      if (const auto& want = m.sha256[i]) {
        auto h = QF_TRY(sha256(*got));
        if (h != *want) {
          remove_download(m, *got);
          return fail(ErrorKind::io, "{}/{} did not match its pinned SHA-256 (got {}); it was removed, try again", m.repo,
                      f, h);
        }
      }
      // Puts the count at the expected figure whatever the client reported, even if it reported
      // nothing. A file of unknown size keeps the bytes counted by wrote().
      if (s != 0) done = start + s;
      progress(done.load(), total.load());
      if (transfers && counter.started()) transfers->finished();
    }
    progress(done.load(), total.load());
    // Looks the snapshot up afresh, since `snap` was taken before the download and may have been
    // absent then.
    if (auto here = local(m); !here) return fail(std::move(here).error().context(m.repo + " did not land in the cache"));
  }

  // A local folder has nothing to download, so it is only checked. This comes last: the models are
  // in the cache even when the folder is wrong.
  if (adapter != "base" && !adapter.starts_with("hf://")) {
    std::error_code ec;
    if (!fs::exists(fs::path(shellexpand(adapter)) / "adapter_config.json", ec))
      return fail(ErrorKind::argument, "adapter is set to the folder {}, which holds no adapter", adapter);
  }
  return {};
}

// The list is built first, so a malformed adapter reference fails before any download.
Status fetch(std::string_view endpoint, std::string_view adapter, const Quant& quant, const Progress& progress,
             Transfers* transfers) {
  auto needed = QF_TRY(models(adapter, quant));
  return fetch_models(endpoint, needed, adapter, progress, transfers);
}

Result<std::optional<fs::path>> adapter(std::string_view s) {
  if (s == "base") return std::optional<fs::path>{};
  fs::path folder;
  if (s.starts_with("hf://")) {
    // The prefix was just tested, so a successful parse holds a model here.
    auto m = QF_TRY(parse(s));
    auto here = local(*m);
    // The error is rewrapped with kind `other`: an adapter that is not downloaded does not reach
    // callers as NotFetched, unlike the built-in models in resolve().
    if (!here) return fail(ErrorKind::other, "adapter: {}", here.error().message());
    folder = *here;
  } else {
    folder = shellexpand(s);
  }
  std::error_code ec;
  if (!fs::exists(folder / "adapter_config.json", ec)) return fail(ErrorKind::argument, "no adapter at {}", folder.string());
  return std::optional<fs::path>(std::move(folder));
}

// The adapter is looked up first, so its error is the one reported when several things are
// missing.
Result<Resolved> resolve(std::string_view a, const Quant& quant) {
  Resolved r;
  auto folder = QF_TRY(adapter(a));
  fs::path base_dir = QF_TRY(local(base()));
  r.adapter = folder.has_value();
  r.writer = Writer{base_dir, base().revision, std::move(folder), quant};
  // local() returns the snapshot folder, as the table's models have no sub-folder, and the file
  // name is added here.
  r.tokenizer = QF_TRY(local(tokenizer())) / "tokenizer.json";
  r.phonemes = QF_TRY(local(phonemes()));
  r.wavlm = QF_TRY(local(wavlm()));
  return r;
}

Result<std::string> sha256(const fs::path& path) { return digest::sha256_file(path); }

std::string shellexpand(std::string_view text) {
  // A lone "~" and "~name/x" stay as they are.
  if (!text.starts_with("~/")) return std::string(text);
  // Both characters are cut, because joining a path that starts with a slash would discard the
  // home folder.
  fs::path joined = home() / std::string(text.substr(2));
  return unicode::encode(unicode::decode(joined.native()));
}

fs::path built() {
  if (auto v = env("QUILLFEN_BUILT")) return fs::path(*v);
  return home() / ".cache" / "quillfen";
}

}  // namespace quillfen::weights
