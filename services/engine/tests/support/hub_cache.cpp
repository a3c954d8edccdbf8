/*
 * Lays out a model in the hub cache as refs/ plus snapshots/: a 40-digit hex revision names its
 * snapshot folder directly, while "main" is first written to refs/main holding `commit`, and the
 * files go under snapshots/<commit>/.
 */
#include "support/hub_cache.hpp"

#include <filesystem>

#include "quillfen/engine/hub.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::testing {

void plant_model(const weights::Model& model, std::string_view bytes, const std::string& commit) {
  namespace fs = std::filesystem;
  const fs::path dir = hub::repo_folder(weights::hub(), model.repo);
  std::string snapshot = model.revision;
  if (!hub::is_hex40(model.revision)) {
    fs::create_directories(dir / "refs");
    spit(dir / "refs" / model.revision, commit);
    snapshot = commit;
  }
  for (const auto& f : model.files) {
    const fs::path file = dir / "snapshots" / snapshot / f;
    fs::create_directories(file.parent_path());
    spit(file, bytes);
  }
}

}  // namespace quillfen::testing
