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
#include <variant>
#include <vector>

#include "quillfen/base/error.hpp"
#include "quillfen/engine/hub.hpp"

namespace quillfen::weights {

namespace fs = std::filesystem;

// The error kind of a model whose files are not all in the cache; its text is
// "<repo>@<revision> is not downloaded (run `quillfen fetch`)".
inline constexpr ErrorKind NotFetched = ErrorKind::not_found;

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
};

// One model repository at one revision, as the cache and the downloader see it.
struct Model {
  std::string repo;      // owner/name
  std::string revision;  // a 40-digit commit id, or a branch or tag name
  std::vector<std::string> files;                  // paths inside the repository
  std::vector<std::uint64_t> sizes;                // expected bytes of each file, 0: unknown
  std::vector<std::optional<std::string>> sha256;  // pinned digest of each file
  std::string folder;                              // sub-folder the user of the model wants
  bool operator==(const Model&) const = default;
};

// The writer plan: a prebuilt file in the cache, or a writer to be built.
struct Writer {
  struct Prebuilt {
    fs::path path;
    bool operator==(const Prebuilt&) const = default;
  };
  struct Build {
    fs::path base;          // the base checkpoint's folder in the cache
    std::string revision;   // the base checkpoint's pinned revision
    std::optional<fs::path> adapter;
    Quant quant;
    bool operator==(const Build&) const = default;
  };
  std::variant<Prebuilt, Build> plan;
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

  void start(std::uint64_t length) override;
  void wrote(std::uint64_t bytes) override;
  void end() override {}
};

// The built-in table.
// The adapter reference whose writer is prebuilt (at quantization 8/8/16).
std::string_view prebuilt_adapter();
// The project's runtime repository: tokenizer, phoneme model and prebuilt writer.
std::string_view runtime_repo();
// Whether this setting and quantization load the prebuilt writer.
bool is_prebuilt(std::string_view adapter, const Quant& quant);

Model bundle(std::string_view folder, std::span<const File> rows);
Model tokenizer();  // the writer's tokenizer (runtime repository, folder "writer")
Model phonemes();   // the wav2vec2 phoneme recognizer (runtime repository)
Model prebuilt();   // the prebuilt writer (runtime repository, folder "writer")
Model wavlm();
Model base();       // the writer's base checkpoint

// The models a setting needs: tokenizer, phonemes, WavLM, then the prebuilt writer or the
// base checkpoint with the adapter's repository.
Result<std::vector<Model>> models(std::string_view adapter, const Quant& quant);
// The models of the list that are not all in the cache, in order.
std::vector<Model> missing(std::span<const Model> models);
// The bytes still to download for the models: the expected sizes of their files that are not in
// the cache (a file of unknown size counts 0).
std::uint64_t download_size(std::span<const Model> models);
// What a setting still lacks, for messages: "the missing model files (5.10 GB)", without the
// size when none of the missing files has a known one; none when nothing is missing or the
// setting names no models.
std::optional<std::string> missing_text(std::string_view adapter, const Quant& quant);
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
Status fetch(std::string_view endpoint, std::string_view adapter, const Quant& quant, const Progress& progress);
// The same for a given list of models (`fetch` passes `models(adapter, quant)`).
Status fetch_models(std::string_view endpoint, std::span<const Model> needed, std::string_view adapter,
                    const Progress& progress);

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
