// Model files: which repositories each setting needs, where they lie in the Hugging Face hub
// cache, their download (the only code of the engine that goes online), and the local paths
// the engine loads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/base/error.hpp"
#include "quillfen/engine/hub.hpp"

namespace quillfen::weights {

namespace fs = std::filesystem;

// The error kind of a model whose files are not all in the cache; its text is
// "<repo>@<revision> is not downloaded (run `quillfen fetch`)". A kind of its own, so that no
// caller mistakes it for a page or an entry that does not exist.
inline constexpr ErrorKind NotFetched = ErrorKind::not_fetched;

// Bits per weight of the built writer: decoder layers, token embedding, audio encoder.
// Each is 4, 6, 8 or 16 (16: kept as brain floats); layers and embed are never 16.
struct Quant {
  std::uint8_t layers = 8;
  std::uint8_t embed = 8;
  std::uint8_t encoder = 16;

  static Result<Quant> parse(std::string_view text);
  // "8/8/16"
  std::string fmt() const;
  bool operator==(const Quant&) const = default;
};

// One row of a built-in file table.
struct File {
  std::string_view name;    // path inside the repository
  std::uint64_t size = 0;   // expected bytes
  std::optional<std::string_view> sha256;  // pinned digest, 64 lower-case hexadecimal digits
  std::uint64_t about = 0;  // where the size is not pinned: its bytes, about, for the figures shown ahead
};

// One model repository at one revision, as the cache and the downloader see it.
struct Model {
  std::string repo;      // owner/name
  std::string revision;  // a 40-digit commit id, "refs/pr/<N>", or (adapters) a branch or tag name
  std::vector<std::string> files;                  // paths inside the repository
  std::vector<std::uint64_t> sizes;                // expected bytes of each file, 0: unknown
  std::vector<std::optional<std::string>> sha256;  // pinned digest of each file
  std::string folder;                              // sub-folder the user of the model wants
  // Approximate bytes of each file whose size is not pinned (0: none), one per file; empty
  // when the model has no such figures.
  std::vector<std::uint64_t> about = {};
  bool operator==(const Model&) const = default;
};

// The writer plan: the writer is built from the base checkpoint (no repository publishes a
// built one).
struct Writer {
  fs::path base;          // the base checkpoint's folder in the cache
  std::string revision;   // the base checkpoint's pinned revision
  std::optional<fs::path> adapter;
  Quant quant;
  bool operator==(const Writer&) const = default;
};

// Everything the engine loads, as local paths.
struct Resolved {
  Writer writer;
  fs::path tokenizer;  // tokenizer.json
  fs::path phonemes;   // the phoneme model's folder
  fs::path wavlm;      // the WavLM model's folder
  bool adapter = false;  // the loaded writer carries an adapter
};

// Download progress: (done bytes, total bytes), called on the thread that runs `fetch`.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Notices of each file's transfer, for a display; called on the thread that runs `fetch`,
// each `started` before the progress calls of that file's bytes.
class Transfers {
 public:
  virtual ~Transfers() = default;
  // A transfer of `file` of `repo` starts: `size` bytes in all, `resumed` of them left by an
  // earlier, interrupted try.
  virtual void started(std::string_view repo, std::string_view file, std::uint64_t size, std::uint64_t resumed) = 0;
  // That file is in the cache and checked.
  virtual void finished() = 0;
};

// The progress object handed to the hub client for one file. `done` and `total` are shared
// by every file of one download.
struct Counter final : hub::Progress {
  Counter(std::atomic<std::uint64_t>& done, std::atomic<std::uint64_t>& total, const weights::Progress& progress,
          std::uint64_t size)
      : done(done), total(total), progress(progress), size(size) {}
  std::atomic<std::uint64_t>& done;
  std::atomic<std::uint64_t>& total;
  const weights::Progress& progress;
  std::uint64_t size;  // the file's expected size from the table, 0 when none
  // Without an expected size, the approximate one the total counted until the transfer tells
  // the real length.
  std::uint64_t about = 0;
  // Told of the transfer's start, with the file's names, when set.
  Transfers* transfers = nullptr;
  std::string_view repo, file;

  void start(std::uint64_t length) override;
  void wrote(std::uint64_t bytes) override;
  void end() override {}
  bool started() const { return length_.has_value(); }

 private:
  std::optional<std::uint64_t> length_;  // set by start
  bool announced_ = false;               // `transfers` was told
};

// The built-in table: one public repository per role, its files at the repository's root.
Model tokenizer();  // the writer's tokenizer.json
Model phonemes();   // the wav2vec2 phoneme recognizer
Model wavlm();
Model base();       // the writer's base checkpoint

// A revision the table may pin: a commit id (40 lower-case hexadecimal digits) or a hub pull
// request, "refs/pr/<digits>", for repositories whose safetensors copy lives only there.
bool pinned(std::string_view revision);

// The models a setting needs: tokenizer, phonemes, WavLM, the base checkpoint, then the
// adapter's repository when the setting is an hf:// reference.
Result<std::vector<Model>> models(std::string_view adapter, const Quant& quant);
// The models of the list that are not all in the cache, in order.
std::vector<Model> missing(std::span<const Model> models);
// The files of the models that are not in the cache: how many, their bytes (the expected sizes,
// approximate ones where no size is pinned), whether an approximate size is among them, and
// whether one has no figure at all (so that the bytes are a lower bound).
struct Lacking {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  bool approximate = false;
  bool unsized = false;
};
Lacking lacking(std::span<const Model> models);
// An hf://OWNER/REPO@REVISION[/FOLDER] adapter reference; none for anything else.
Result<std::optional<Model>> parse(std::string_view adapter);

// HF_HUB_CACHE, else $HF_HOME/hub, else $HOME/.cache/huggingface/hub.
fs::path hub();
// HF_TOKEN (empty: none, and the token file is not read), else the token file.
std::optional<std::string> token();
// The model's snapshot folder (whether it exists or not); none when a branch or tag is not
// recorded in refs/.
std::optional<fs::path> snapshot(const Model& model);
// The model's folder in the cache when every file is there; else a NotFetched error.
Result<fs::path> local(const Model& model);

// Downloads every missing file of the models a setting needs into the cache. Blocks.
// `transfers`, when given, hears of each file's transfer.
Status fetch(std::string_view endpoint, std::string_view adapter, const Quant& quant, const Progress& progress,
             Transfers* transfers = nullptr);
// The same for a given list of models (`fetch` passes `models(adapter, quant)`).
Status fetch_models(std::string_view endpoint, std::span<const Model> needed, std::string_view adapter,
                    const Progress& progress, Transfers* transfers = nullptr);

// The local paths the engine loads; never goes online.
Result<Resolved> resolve(std::string_view adapter, const Quant& quant);
// The adapter folder of a setting; none for "base".
Result<std::optional<fs::path>> adapter(std::string_view setting);

// The file's SHA-256 as 64 lower-case hexadecimal digits.
Result<std::string> sha256(const fs::path& path);
// "~/rest" becomes $HOME/rest; anything else is returned unchanged.
std::string shellexpand(std::string_view text);
// QUILLFEN_BUILT, else $HOME/.cache/quillfen.
fs::path built();

}  // namespace quillfen::weights
