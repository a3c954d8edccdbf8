// Loading the speech encoders: the config scanner, the checks on what a folder holds, and both
// namings of the positional convolution's weight norm.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qf-mlx/speech.hpp"
#include "support/speech_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tensor/context.hpp"
#include "tensor/cpu.hpp"
#include "tensor/ops.hpp"

namespace {

namespace fs = std::filesystem;
using quillfen::testing::SpeechFixture;
using quillfen::testing::TempDir;
using qf::tensor::Tensor;
using Tensors = std::map<std::string, Tensor>;

// The scanner's error text for a call, or none when it succeeded.
template <class F>
std::optional<std::string> error_of(F&& f) {
  // Only runtime errors become text. Another exception type escapes and fails the test, so a case
  // cannot pass on an unexpected kind of failure.
  try {
    f();
  } catch (const std::runtime_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

TEST(SpeechConfig, IntegerScanner) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
    // Read only when value is empty, so rows that succeed leave it out.
    const char* error = "";
  };
  // The key is matched with its quotes, which is why xhidden_size and hidden_sizes do not count.
  // Reading starts after the next colon: in the comment row that colon belongs to "x", giving 5.
  // Digits are read up to the first character that does not fit, so 12.5 gives 12. Of two equal
  // keys the first wins, and 2147483648 is one above the largest 32-bit value.
  const Case cases[] = {
      {R"({"hidden_size": 768})", 768},
      {"{\"hidden_size\"\n :\t -3,\n}", -3},
      {R"({"hidden_size": 12.5})", 12},
      {R"({"hidden_size":1024, "hidden_size": 5})", 1024},
      // A quoted mention ahead of the real key is where the value is read.
      {R"({"comment": "hidden_size", "x": 5, "hidden_size": 768})", 5},
      {R"({"xhidden_size": 3, "hidden_sizes": 4})", std::nullopt, "config has no hidden_size"},
      {R"({})", std::nullopt, "config has no hidden_size"},
      {R"({"hidden_size": "big"})", std::nullopt, "config value of hidden_size is not an integer"},
      {R"({"hidden_size": })", std::nullopt, "config value of hidden_size is not an integer"},
      {R"({"hidden_size"})", std::nullopt, "config value of hidden_size is not an integer"},
      {R"({"hidden_size": 2147483648})", std::nullopt, "config value of hidden_size is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<int32_t> got;
    // An exception skips the assignment, so got stays empty unless the scanner returned.
    const auto error = error_of([&] { got = qf::integer(c.text, "hidden_size"); });
    if (c.value) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(got, c.value);
    } else {
      EXPECT_EQ(error, std::string(c.error));
    }
  }
}

TEST(SpeechConfig, ListScanner) {
  struct Case {
    const char* text;
    // An empty list is a valid result and differs from no value, which means an error is expected.
    std::optional<std::vector<int32_t>> value;
    const char* error = "";
  };
  // Reading starts at the next opening bracket after the key, even if it belongs to another key:
  // the row with 5 yields the list of "other". Spaces and line breaks around numbers are accepted.
  // A comma must be followed by a number, and the list must be closed.
  const Case cases[] = {
      {R"({"conv_kernel": [10, 3,3 , 2]})", std::vector<int32_t>{10, 3, 3, 2}},
      {"{\"conv_kernel\": [\n  512\n]}", std::vector<int32_t>{512}},
      {R"({"conv_kernel": []})", std::vector<int32_t>{}},
      {R"({"conv_kernel": 5, "other": [1, 2]})", std::vector<int32_t>{1, 2}},
      {R"({"conv_kernel": [1, x]})", std::nullopt, "config value of conv_kernel is not an integer"},
      {R"({"conv_kernel": [1,]})", std::nullopt, "config value of conv_kernel is not an integer"},
      {R"({"conv_kernel": [1, 2)", std::nullopt, "config value of conv_kernel is not a list of integers"},
      {R"({"conv_kernels": [1]})", std::nullopt, "config has no conv_kernel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int32_t> got;
    // The error is captured apart from the list, because an empty got could mean either a failure
    // or an empty list.
    const auto error = error_of([&] { got = qf::ints(c.text, "conv_kernel"); });
    if (c.value) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(got, *c.value);
    } else {
      EXPECT_EQ(error, std::string(c.error));
    }
  }
}

// Changes the first occurrence only. A missing text is recorded as a test failure, so an edit that
// no longer matches the fixture cannot go unnoticed. EXPECT is used because ASSERT cannot return
// from a function that yields a value.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A line of the generated config without its line end, found by its key.
std::string line_of(const std::string& config, const std::string& key) {
  // The quotes are part of the search, so a key that merely contains this one is not matched.
  const size_t at = config.find("\"" + key + "\"");
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return "";
  // The result starts at the key's opening quote, without the indentation, and includes a trailing
  // comma if the line has one. On a last line without a line end, the count is too large and
  // substr stops at the end of the text.
  return config.substr(at, config.find('\n', at) - at);
}

// One damaged or unusual model folder and the outcome of loading it.
struct Variant {
  const char* name;
  SpeechFixture fixture;
  // Passed to the loader as the requested layer. The WavLM fixture accepts 1 to 3, and the phoneme
  // model ignores it.
  int32_t layer;
  // Edits the config text and the tensors in memory before they are written. Empty when the
  // fixture is used as it is.
  std::function<void(std::string& config, Tensors& tensors)> change;
  std::string error;  // empty: loads
};

// Swaps one config line and leaves the tensors alone. Layer 1 suits both fixtures, so the
// requested layer cannot be what gets refused. The new line has to bring its own trailing comma.
Variant config_edit(const char* name, SpeechFixture f, const std::string& key, const std::string& line,
                    std::string error) {
  return {name, std::move(f), 1,
          [key, line](std::string& config, Tensors&) { config = replace(config, line_of(config, key), line); },
          std::move(error)};
}

// Drops weights and leaves the config alone, so the config still promises what the file lacks.
Variant without(const char* name, SpeechFixture f, int32_t layer, std::vector<std::string> names,
                std::string error) {
  return {name, std::move(f), layer,
          [names](std::string&, Tensors& t) {
            // Each name must really have been there. A misspelt one would otherwise remove
            // nothing, and a row that expects a clean load would pass without testing anything.
            for (const auto& n : names) EXPECT_EQ(t.erase(n), 1u) << n;
          },
          std::move(error)};
}

// Messages are compared in full, so a row also proves which check fired, not just that loading
// failed.
TEST(SpeechLoad, RefusesWhatItCannotRun) {
  const SpeechFixture phone = quillfen::testing::phoneme_fixture(), wavlm = quillfen::testing::wavlm_fixture();
  // The phoneme model's encoder weights carry this prefix and WavLM's do not. The phoneme model's
  // lm_head stands outside it.
  const std::string P = "wav2vec2.", A0 = "encoder.layers.0.attention.", A1 = "encoder.layers.1.attention.";
  const std::string bad = "bad config: ";
  // Missing keys are made by renaming them. Both fixtures are 32 wide, so 5 heads or 3 groups do
  // not divide the width. With 16 buckets the exact range is 16 / 4 = 4, so a distance of 4 is
  // refused. Layer N of WavLM runs encoder layers 0 to N - 1: layer 1 loads without the weights of
  // encoder layers 1 and 2, while rows that remove a weight of encoder layer 1 ask for layer 3. A
  // hidden size of 64 passes the config checks and is caught only by a weight's shape.
  const std::vector<Variant> variants = {
      // Keys.
      config_edit("no kernels", phone, "conv_kernel", R"("kernels": [1],)", "config has no conv_kernel"),
      config_edit("no strides", phone, "conv_stride", R"("strides": [1],)", "config has no conv_stride"),
      config_edit("no heads", phone, "num_attention_heads", R"("heads": 4,)", "config has no num_attention_heads"),
      config_edit("no layer count", wavlm, "num_hidden_layers", R"("layers": 3,)", "config has no num_hidden_layers"),
      config_edit("no positional kernel", phone, "num_conv_pos_embeddings", R"("k": 1,)",
                  "config has no num_conv_pos_embeddings"),
      config_edit("no positional groups", phone, "num_conv_pos_embedding_groups", R"("g": 1,)",
                  "config has no num_conv_pos_embedding_groups"),
      config_edit("no vocabulary", phone, "vocab_size", R"("vocab": 392)", "config has no vocab_size"),
      config_edit("WavLM without buckets", wavlm, "num_buckets", R"("buckets": 16,)", "config has no num_buckets"),
      config_edit("hidden size not a number", phone, "hidden_size", R"("hidden_size": "32",)",
                  "config value of hidden_size is not an integer"),
      // Values that would divide by zero or read out of bounds.
      config_edit("stride 0", phone, "conv_stride", R"("conv_stride": [5, 2, 2, 0, 2, 2, 2],)",
                  bad + "conv_kernel and conv_stride must be positive"),
      config_edit("negative stride", phone, "conv_stride", R"("conv_stride": [5, 2, 2, -2, 2, 2, 2],)",
                  bad + "conv_kernel and conv_stride must be positive"),
      config_edit("kernel 0", phone, "conv_kernel", R"("conv_kernel": [10, 3, 3, 3, 3, 2, 0],)",
                  bad + "conv_kernel and conv_stride must be positive"),
      config_edit("fewer strides than kernels", phone, "conv_stride", R"("conv_stride": [5, 2, 2, 2, 2, 2],)",
                  bad + "conv_stride has fewer entries than conv_kernel"),
      config_edit("hidden size 0", phone, "hidden_size", R"("hidden_size": 0,)", bad + "hidden_size must be positive"),
      config_edit("0 heads", wavlm, "num_attention_heads", R"("num_attention_heads": 0,)",
                  bad + "num_attention_heads must be positive and divide hidden_size"),
      config_edit("heads not dividing the width", phone, "num_attention_heads", R"("num_attention_heads": 5,)",
                  bad + "num_attention_heads must be positive and divide hidden_size"),
      config_edit("positional kernel 0", phone, "num_conv_pos_embeddings", R"("num_conv_pos_embeddings": 0,)",
                  bad + "num_conv_pos_embeddings must be positive"),
      config_edit("0 positional groups", phone, "num_conv_pos_embedding_groups",
                  R"("num_conv_pos_embedding_groups": 0,)",
                  bad + "num_conv_pos_embedding_groups must be positive and divide hidden_size"),
      config_edit("positional groups not dividing the width", phone, "num_conv_pos_embedding_groups",
                  R"("num_conv_pos_embedding_groups": 3,)",
                  bad + "num_conv_pos_embedding_groups must be positive and divide hidden_size"),
      config_edit("vocabulary 0", phone, "vocab_size", R"("vocab_size": 0)", bad + "vocab_size must be positive"),
      config_edit("3 buckets", wavlm, "num_buckets", R"("num_buckets": 3,)", bad + "num_buckets must be at least 4"),
      config_edit("distance within the exact range", wavlm, "max_bucket_distance", R"("max_bucket_distance": 4,)",
                  bad + "max_bucket_distance must be above num_buckets / 4"),
      config_edit("negative layer count", phone, "num_hidden_layers", R"("num_hidden_layers": -1,)",
                  bad + "num_hidden_layers must not be negative"),
      // Layers.
      {"layer past the last", wavlm, 4, {}, "no such layer"},
      {"negative layer", wavlm, -1, {}, "no such layer"},
      {"layer 0", wavlm, 0, {}, "layer 0 is not supported: the states before the first layer have no position bias"},
      {"the last layer", wavlm, 3, {}, ""},
      {"phoneme model ignores the layer", phone, 99, {}, ""},
      without("WavLM loads only the layers it runs", wavlm, 1,
              {"encoder.layers.2.attention.q_proj.weight", "encoder.layers.1.final_layer_norm.bias"}, ""),
      // Weights.
      without("missing projection", phone, 0, {P + "encoder.layers.1.attention.k_proj.bias"},
              "missing weight wav2vec2.encoder.layers.1.attention.k_proj.bias"),
      without("missing CTC head", phone, 0, {"lm_head.weight"}, "missing weight lm_head.weight"),
      without("missing conv", phone, 0, {P + "feature_extractor.conv_layers.6.conv.weight"},
              "missing weight wav2vec2.feature_extractor.conv_layers.6.conv.weight"),
      without("missing gate projection", wavlm, 3, {A1 + "gru_rel_pos_linear.weight"},
              "missing weight " + A1 + "gru_rel_pos_linear.weight"),
      without("missing gate bias", wavlm, 3, {A0 + "gru_rel_pos_linear.bias"},
              "missing weight " + A0 + "gru_rel_pos_linear.bias"),
      without("missing gate constant", wavlm, 3, {A1 + "gru_rel_pos_const"},
              "missing weight " + A1 + "gru_rel_pos_const"),
      without("missing relative table", wavlm, 1, {A0 + "rel_attn_embed.weight"},
              "missing weight " + A0 + "rel_attn_embed.weight"),
      without("norm weight without its bias", wavlm, 1, {"feature_extractor.conv_layers.0.layer_norm.bias"},
              "missing weight feature_extractor.conv_layers.0.layer_norm.bias"),
      without("norm bias without its weight", phone, 0, {P + "feature_extractor.conv_layers.3.layer_norm.weight"},
              "missing weight wav2vec2.feature_extractor.conv_layers.3.layer_norm.weight"),
      without("direction without magnitude", phone, 0, {P + "encoder.pos_conv_embed.conv.weight_g"},
              "no positional conv weights"),
      without("magnitude without direction", phone, 0, {P + "encoder.pos_conv_embed.conv.weight_v"},
              "no positional conv weights"),
      without("missing positional bias", wavlm, 1, {"encoder.pos_conv_embed.conv.bias"},
              "missing weight encoder.pos_conv_embed.conv.bias"),
      // Shapes that disagree with the config.
      {"CTC head narrower than the vocabulary", phone, 0,
       [](std::string&, Tensors& t) { t["lm_head.weight"] = qf::tensor::zeros({391, 32}); },
       "weight lm_head.weight has shape (391, 32), expected (392, 32)"},
      config_edit("hidden size above the file's", wavlm, "hidden_size", R"("hidden_size": 64,)",
                  "weight feature_projection.projection.weight has shape (32, 16), expected (64, 16)"),
      {"conv kernel unlike the config", phone, 0,
       [](std::string& c, Tensors&) { c = replace(c, line_of(c, "conv_kernel"), R"("conv_kernel": [10, 3, 3, 3, 3, 2, 3],)"); },
       "weight wav2vec2.feature_extractor.conv_layers.6.conv.weight has shape (16, 16, 2), expected (channels, 16, 3)"},
      {"relative table of other heads", wavlm, 1,
       [A0](std::string&, Tensors& t) { t[A0 + "rel_attn_embed.weight"] = qf::tensor::zeros({16, 3}); },
       "weight encoder.layers.0.attention.rel_attn_embed.weight has shape (16, 3), expected (16, 4)"},
      {"positional direction of other groups", phone, 0,
       [P](std::string&, Tensors& t) { t[P + "encoder.pos_conv_embed.conv.weight_v"] = qf::tensor::zeros({32, 16, 16}); },
       "positional conv direction has shape (32, 16, 16), expected (32, 8, 16)"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    // A fresh folder for each variant, so no file of an earlier one can satisfy a load.
    TempDir dir;
    std::string config = quillfen::testing::speech_config(v.fixture);
    Tensors tensors = quillfen::testing::speech_tensors(v.fixture);
    // Must come before the folder is written, since the loader sees only what is on disk.
    if (v.change) v.change(config, tensors);
    quillfen::testing::write_speech_folder(dir / "m", config, tensors);
    const auto error = error_of([&] {
      // Building the object does the loading and all the checks; the object itself is dropped at
      // once.
      qf::Speech(v.fixture.kind, (dir / "m").string(), v.layer, qf::tensor::default_context());
    });
    // An empty expectation means no exception at all, which differs from an exception with an
    // empty message.
    if (v.error.empty()) EXPECT_EQ(error, std::nullopt);
    else EXPECT_EQ(error, v.error);
  }
}

// The steps build on one folder, each leaving its damage for the next, so their order matters.
TEST(SpeechLoad, FolderFiles) {
  TempDir dir;
  const std::string folder = (dir / "m").string();
  // The folder itself does not exist yet, and that is reported as a missing config.
  EXPECT_EQ(error_of([&] { qf::Speech(0, folder, 0, qf::tensor::default_context()); }),
            "no config.json in " + folder);
  quillfen::testing::write_speech_folder(dir / "m", quillfen::testing::phoneme_fixture());
  // A complete folder is written first, so the absent weights are the only thing wrong with it.
  fs::remove(dir / "m" / "model.safetensors");
  auto error = error_of([&] { qf::Speech(0, folder, 0, qf::tensor::default_context()); });
  ASSERT_TRUE(error);
  // Only the start is compared, leaving the wording of the underlying read error open.
  EXPECT_TRUE(error->starts_with("reading " + folder + "/model.safetensors")) << *error;
  // The leading bytes declare a header far longer than the two bytes that follow, so the file
  // exists but cannot be parsed.
  quillfen::testing::spit(dir / "m" / "model.safetensors", "\xff\xff\xff\xff\xff\xff\xff\x7f{}");
  error = error_of([&] { qf::Speech(0, folder, 0, qf::tensor::default_context()); });
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("reading " + folder + "/model.safetensors")) << *error;
  // One byte over the limit of 1,048,576. The weights are still broken from the step before, so
  // getting the size message shows that the config is checked first. It also comes ahead of any
  // complaint about missing keys.
  quillfen::testing::spit(dir / "m" / "config.json", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(error_of([&] { qf::Speech(0, folder, 0, qf::tensor::default_context()); }),
            "config.json in " + folder + " is larger than 1 MiB");
}

TEST(SpeechLoad, ConfigDefaultsAndOptionalKeys) {
  TempDir dir;
  SpeechFixture wavlm = quillfen::testing::wavlm_fixture();
  // Leaves the distance out of the config, so the 800 expected below is the loader's default.
  wavlm.max_distance.reset();
  quillfen::testing::write_speech_folder(dir / "wavlm", wavlm);
  const qf::Speech w(1, (dir / "wavlm").string(), 3, qf::tensor::default_context());
  EXPECT_EQ(w.max_distance, 800);
  EXPECT_EQ(w.buckets, 16);
  // Layer 3 needs all three encoder layers of the fixture.
  EXPECT_EQ(w.layers.size(), 3u);
  // WavLM puts out hidden states, so its width is the hidden size; for the phoneme model below it
  // is the vocabulary size.
  EXPECT_EQ(w.width(), 32);

  // The phoneme config has no bucket keys; the first quoted mention of a key is the one read.
  SpeechFixture phone = quillfen::testing::phoneme_fixture();
  std::string config = quillfen::testing::speech_config(phone);
  // Makes sure the phoneme fixture really lacks the key, so that loading it shows the key is not
  // required there.
  ASSERT_EQ(config.find("num_buckets"), std::string::npos);
  // This edit must come before the next one. Once the note is in place, line_of would find the
  // key's name there and change the wrong line.
  config = replace(config, line_of(config, "vocab_size"), R"("vocab_size": 7)");
  // The first quoted mention is now the value of "_note", and the next colon after it leads to
  // 392. The real key says 7, which would not fit the 392 rows of the CTC head, so the load
  // succeeds only if 392 is read.
  config = replace(config, "{\n", "{\n  \"_note\": \"vocab_size\", \"_was\": 392,\n");
  quillfen::testing::write_speech_folder(dir / "phone", config, quillfen::testing::speech_tensors(phone));
  const qf::Speech p(0, (dir / "phone").string(), 0, qf::tensor::default_context());
  EXPECT_EQ(p.width(), 392);
  // Both encoder layers are loaded although layer 0 was asked for.
  EXPECT_EQ(p.layers.size(), 2u);
}

TEST(SpeechLoad, BothWeightNormNamingsGiveTheSameWeights) {
  // The weight as computed: with the fast products it is held rounded to bf16.
  const qf::tensor::ProductsScope exact(qf::tensor::Products::exact);
  TempDir dir;
  // Taken by value, so switching the naming below affects this pass only. The second pass writes
  // its model over the folders of the first.
  for (SpeechFixture f : {quillfen::testing::phoneme_fixture(), quillfen::testing::wavlm_fixture()}) {
    SCOPED_TRACE(f.kind);
    quillfen::testing::write_speech_folder(dir / "old", f);
    // Set after the old folder is written: from here the same fixture produces the newer weight
    // names.
    f.parametrized = true;
    quillfen::testing::write_speech_folder(dir / "new", f);
    const std::string Q = std::string(f.kind == 0 ? "wav2vec2." : "") + "encoder.pos_conv_embed.conv.";
    const qf::Speech a(f.kind, (dir / "old").string(), 1, qf::tensor::default_context());
    const qf::Speech b(f.kind, (dir / "new").string(), 1, qf::tensor::default_context());
    // The kernel axis sits in the middle, unlike in the file. For the phoneme fixture a direction
    // of (32, 8, 16) becomes a weight of (32, 16, 8).
    ASSERT_EQ(a.pos_weight.tensor.shape(), (qf::tensor::Shape{f.hidden, f.pos_kernel, f.hidden / f.pos_groups}));
    // Compared without a tolerance: the naming may change where the numbers are found, not how
    // they are combined.
    EXPECT_EQ(a.pos_weight.tensor.to_vector<float>(), b.pos_weight.tensor.to_vector<float>());

    // Every kernel position of the normalised weight has the magnitude's norm.
    const Tensor g = quillfen::testing::speech_tensors(f).at(Q + "parametrizations.weight.original0");
    // Summing over axes 0 and 2 leaves one norm for each kernel position, which is how the
    // magnitude is stored.
    const Tensor norms = qf::tensor::sqrt(qf::tensor::sum(qf::tensor::square(a.pos_weight.tensor), {0, 2}));
    const auto got = norms.to_vector<float>(), want = g.to_vector<float>();
    // Stops the test on a mismatch, because the loop indexes both lists by the length of the
    // first.
    ASSERT_EQ(got.size(), want.size());
    // A norm cannot be negative but a stored magnitude can: scaling a unit direction by -2 gives a
    // norm of 2. The tolerance allows for rounding in the squares and the root.
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], std::fabs(want[k]), 1e-5) << "position " << k;
  }
}

}  // namespace
