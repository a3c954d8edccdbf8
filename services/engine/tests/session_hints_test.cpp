// A narration on the real engine over tiny models, step by step: what it sends, traces and
// stores is the same whether the writer reuses what it can (hints, the stem memo, the last
// transcription) or makes everything afresh, on every kernel variant. The tiny writer repeats one
// letter, so its hints are never wrong here; the generation's own tests give it wrong ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillfen/base/files.hpp"
#include "quillfen/engine/real.hpp"
#include "quillfen/engine/weights.hpp"
#include "quillfen/engine/writer.hpp"
#include "quillfen/narration/session.hpp"
#include "quillfen/store/audio.hpp"
#include "support/hub_cache.hpp"
#include "support/scoped.hpp"
#include "support/speech_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/variants.hpp"
#include "support/writer_fixture.hpp"
#include "support/ws_fakes.hpp"
#include "tensor/safetensors.hpp"

namespace quillfen::session {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void put(const fs::path& file, const std::string& bytes) {
  const auto written = files::write_atomic(file, bytes);
  if (!written) throw std::runtime_error(written.error().message());
}

// The base setting's models in the hub cache, as a download leaves them: the byte tokenizer,
// the tiny speech encoders and the tiny base checkpoint that says a and b.
void lay_out_models() {
  const std::vector<weights::Model> models = weights::models("base", weights::Quant{}).value();
  for (const auto& m : models) {
    testing::plant_model(m);
    const fs::path folder = *weights::local(m);
    if (m == weights::tokenizer()) {
      put(folder / "tokenizer.json", testing::byte_tokenizer());
    } else if (m == weights::phonemes()) {
      testing::write_speech_folder(folder, testing::phoneme_fixture());
      put(folder / "vocab.json", R"({"<pad>": 0})");
    } else if (m == weights::wavlm()) {
      testing::write_speech_folder(folder, testing::wavlm_spotter_fixture());
    } else if (m == weights::base()) {
      put(folder / "config.json", testing::writer_config(testing::talking_shape()).dump());
      fs::remove(folder / "model.safetensors");
      const auto saved = qf::tensor::save_safetensors((folder / "model.safetensors").string(), testing::talking_base(0.05f),
                                                      testing::talking_metadata());
      if (!saved) throw std::runtime_error(saved.error().message());
    }
  }
}

// The production writer, counting its runs, the generated tokens and those taken from hints.
class Counting final : public writer::Native {
 public:
  struct Counts {
    long runs = 0, generated = 0, accepted = 0;
  };
  Result<std::unique_ptr<writer::Model>> load(const fs::path& path) const override {
    auto model = writer::native().load(path);
    if (!model) return std::unexpected(model.error());
    return std::unique_ptr<writer::Model>(std::make_unique<Model>(std::move(*model), counts_));
  }
  size_t audio_tokens(size_t samples) const override { return writer::native().audio_tokens(samples); }
  const Counts& counts() const { return *counts_; }

 private:
  class Model final : public writer::Model {
   public:
    Model(std::unique_ptr<writer::Model> inner, std::shared_ptr<Counts> counts)
        : inner_(std::move(inner)), counts_(std::move(counts)) {}
    Result<std::optional<qf_mlx::Generated>> generate(std::span<const float> audio, std::span<const int32_t> prompt,
                                                      int32_t placeholder, bool bare, size_t limit,
                                                      const writer::StopTest* stop,
                                                      std::span<const int32_t> hints) override {
      auto run = inner_->generate(audio, prompt, placeholder, bare, limit, stop, hints);
      if (run && *run) {
        ++counts_->runs;
        counts_->generated += (*run)->split.generated_tokens;
        counts_->accepted += (*run)->accepted_tokens;
      }
      return run;
    }
    std::uint64_t mode() const override { return inner_->mode(); }

   private:
    std::unique_ptr<writer::Model> inner_;
    std::shared_ptr<Counts> counts_;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// The value with every lexicon id (a value or a key) as its entry's name: ids are new each run.
json named(const json& v, const std::map<std::string, std::string>& names) {
  if (v.is_string()) {
    auto it = names.find(v.get<std::string>());
    return it != names.end() ? json(it->second) : v;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(named(e, names));
    return out;
  }
  if (!v.is_object()) return v;
  json out = json::object();
  for (const auto& [key, e] : v.items()) {
    auto it = names.find(key);
    out[it != names.end() ? it->second : key] = named(e, names);
  }
  return out;
}

// What one narration sent, traced and stored.
struct Narrated {
  std::vector<json> messages;  // drafts, passages, heard names
  std::vector<json> trace;     // every line, its times left out
  std::vector<json> records;
  Counting::Counts counts;
};

// The fixture's speech narrated on the real engine with two names in the lexicon, the
// worker's steps taken in turn after every tenth of a second of audio (so that the engine's
// speed cannot move them), then its end. With `reuse` off, QF_HINTS=0 and QF_MEMOS=0.
Narrated narrate(const fs::path& root, bool reuse) {
  testing::Env env;
  for (const char* name : {"QF_HINTS", "QF_MEMOS"}) env.set(name, reuse ? std::nullopt : std::optional<std::string>("0"));
  const fs::path trace = root / (reuse ? "reused.trace" : "afresh.trace");
  env.set("QUILLFEN_TRACE", trace.string());
  Counting writers;
  const auto native = real::front_ends(real::Parts{
      .writer = &writers,
      .builder = &writer::builder(),
      .encoders = spotter::speech_encoders(),
      .set_cache_limit = [](size_t bytes) { return qf_mlx::memory::set_cache_limit(bytes); },
      .clear_cache = [] { qf_mlx::memory::clear_cache(); },
  });
  const fs::path cache = root / (reuse ? "reused" : "afresh");
  testing::Rig rig({.engine = [&] {
    return std::unique_ptr<engine::Engine>(
        std::make_unique<real::RealEngine>(real::Settings{}, cache, root / "built", *native));
  }});
  rig.run([&]() -> asio::awaitable<void> {
    auto ready = co_await rig.core->wait_ready();
    if (!ready) throw std::runtime_error(ready.error().message());
  });
  auto spoken = audio::read_wav(fs::path(QF_TEST_FIXTURES) / "session" / "normal.wav");
  if (!spoken) throw std::runtime_error(spoken.error().message());
  std::map<std::string, std::string> names;
  for (const auto& [written, from] : {std::pair{"Ada", 16000}, {"Bertil", 40000}}) {
    const std::string id = rig.name(written, std::string(written) + " heard");
    names[id] = written;
    auto clip = std::make_shared<const std::vector<float>>(spoken->begin() + from, spoken->begin() + from + 8000);
    rig.run([&]() -> asio::awaitable<void> {
      // Named first: a closure that owns memory must not be a temporary inside co_await.
      auto job = [clip, key = id + "_0"](engine::Engine& e) { return e.enroll(key, *clip); };
      auto call = rig.core->run(std::move(job));
      auto learned = co_await std::move(call);
      if (!learned) throw std::runtime_error(learned.error().message());
    });
  }

  auto s = rig.open();
  auto step = [&](auto body) {
    rig.run([&]() -> asio::awaitable<void> { co_await body(); });
  };
  for (size_t at = 0; at < spoken->size(); at += 1600) {
    const std::vector<float> part(spoken->begin() + static_cast<std::ptrdiff_t>(at),
                                  spoken->begin() + static_cast<std::ptrdiff_t>(std::min(at + 1600, spoken->size())));
    step([&]() -> asio::awaitable<void> { co_await s->hear(audio::float_to_pcm(part)); });
    while (true) {
      std::optional<Window> w;
      {
        auto lock = core::lock(s->mutex);
        if (!s->state.queue.empty() && s->state.queue.front()) {
          w = std::move(*s->state.queue.front());
          s->state.queue.pop_front();
        }
      }
      if (!w) break;
      step([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await s->settle(*w)); });
    }
    step([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await s->draft()); });
  }
  step([&]() -> asio::awaitable<void> {
    {
      auto lock = core::lock(s->mutex);
      s->state.queue.emplace_back(std::nullopt);
    }
    co_await s->work();
  });

  Narrated out;
  for (const auto& m : rig.transport->sent)
    if (m["type"] == "draft" || m["type"] == "passage" || m["type"] == "heard") out.messages.push_back(named(m, names));
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line);
    // The times, and the clock and the machine's load when the line was written.
    for (const char* time : {"took_s", "lag_s", "plain_s", "spot_s", "write_s", "held_s", "reread_s", "at", "load"})
      j.erase(time);
    out.trace.push_back(named(j, names));
  }
  for (const auto& r : rig.records()) out.records.push_back(named(models::value(r), names));
  out.counts = writers.counts();
  return out;
}

// On every kernel variant: the fixture pins the pool to two threads.
class NarrationReuse : public testing::VariantTest {};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_P(NarrationReuse, ChangesNothingANarrationSendsTracesOrStores) {
  // A narration under the sanitizers takes minutes a variant.
  if (kSanitized && !(GetParam() == testing::own_variant()))
    GTEST_SKIP() << "the sanitizer build narrates on this CPU's own variant only; the release build on every one";
  const testing::TempDir root;
  testing::Env env;
  env.set("HF_HUB_CACHE", (root / "hub").string());
  env.set("HF_TOKEN", "");
  lay_out_models();
  const Narrated afresh = narrate(root.path(), false);
  const Narrated reused = narrate(root.path(), true);
  EXPECT_EQ(afresh.counts.accepted, 0);
  EXPECT_GT(reused.counts.accepted, 0);
  // The last transcription answers a call made again instead of a run.
  EXPECT_LE(reused.counts.runs, afresh.counts.runs);
  EXPECT_LE(reused.counts.generated, afresh.counts.generated);
  ASSERT_FALSE(afresh.records.empty());
  ASSERT_FALSE(afresh.trace.empty());
  EXPECT_EQ(reused.messages, afresh.messages);
  EXPECT_EQ(reused.trace, afresh.trace);
  EXPECT_EQ(reused.records, afresh.records);
}

INSTANTIATE_TEST_SUITE_P(Variants, NarrationReuse, ::testing::ValuesIn(testing::variants()), testing::variant_name);

}  // namespace
}  // namespace quillfen::session
