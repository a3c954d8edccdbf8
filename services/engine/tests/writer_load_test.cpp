/*
 * These tests build small writer weights, load them into a `qf::Writer`, and check either the
 * resulting layers or the text of the error. Weights reach the loader by two paths: an in-memory
 * map with explicit layer counts, or a safetensors file in a temporary directory whose metadata
 * carries the layer counts and the checkpoint's config. Most failure cases start from a good set
 * of tensors or metadata, change one thing and compare the message, so the wording and the order
 * of the loader's checks are part of what is tested. One test also reads the process's memory map
 * to see how much of a loaded file stays resident.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "qf-mlx/writer.hpp"
#include "support/temp_dir.hpp"
#include "support/writer_fixture.hpp"
#include "tensor/context.hpp"
#include "tensor/cpu.hpp"
#include "tensor/ops.hpp"
#include "tensor/safetensors.hpp"

namespace {

using quillfen::testing::TempDir;
using quillfen::testing::Tensors;
using quillfen::testing::WriterShape;
using qf::tensor::Dtype;
using qf::tensor::Shape;
using qf::tensor::Tensor;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

qf::Context ctx() { return qf::tensor::default_context(); }

// Loads without a file: the layer counts are passed as an argument, so no metadata takes part.
// Tests of metadata or of file mapping use the path constructor instead.
qf::Writer load(const Tensors& tensors, const WriterShape& shape) {
  return qf::Writer(quillfen::testing::weight_map(tensors), ctx(), quillfen::testing::layer_counts(shape));
}

// The message a load throws, or "" when it loads.
std::string load_error(const Tensors& tensors, const WriterShape& shape) {
  // The loaded writer is dropped at once, since only the outcome matters. An exception that is not
  // a `std::runtime_error` passes through and fails the calling test.
  try {
    load(tensors, shape);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // An empty result cannot satisfy a `HasSubstr` check on a non-empty message, so a load that
  // wrongly succeeds still fails its case.
  return "";
}

// The fixture's tensors, made once per variant (copies share the tensors' storage, and edits
// only replace entries).
Tensors tensors_for(const WriterShape& s) {
  // The key holds the three bit widths and the LoRA flag only. Shapes that differ just in `vocab`
  // or `layer_key` share an entry, so callers must leave `vocab` at its default, or the key must
  // grow with it.
  static std::map<std::tuple<int, int, int, bool>, Tensors> made;
  const auto key = std::make_tuple(s.layer_bits, s.embed_bits, s.encoder_bits, s.lora);
  auto it = made.find(key);
  if (it == made.end()) it = made.emplace(key, quillfen::testing::writer_tensors(s)).first;
  // Returned by value, so a caller may erase or replace entries without changing what the next
  // caller gets.
  return it->second;
}

// The pointers refer into `l`, so they are valid only while the writer that owns the layer is
// alive.
std::vector<const qf::EncoderWeight*> encoder_matrices(const qf::EncoderLayer& l) {
  return {&l.q_proj, &l.k_proj, &l.v_proj, &l.out_proj, &l.fc1, &l.fc2};
}

// The file goes through the path constructor, so this covers the whole way from disk to layers,
// including the layer counts taken from the metadata.
TEST(WriterLoad, ReadsABuiltFileIntoItsLayers) {
  TempDir dir;
  const WriterShape shape;
  quillfen::testing::write_writer(dir / "writer.safetensors", shape);
  const qf::Writer w((dir / "writer.safetensors").string(), ctx());

  EXPECT_EQ(w.conv2d1_weight.shape(), (Shape{8, 3, 3, 1}));
  EXPECT_EQ(w.conv_out_weight.shape(), (Shape{128, 128}));
  ASSERT_EQ(w.encoder_layers.size(), 2u);
  for (const qf::EncoderLayer& l : w.encoder_layers)
    for (const qf::EncoderWeight* m : encoder_matrices(l)) {
      // A matrix is held in one of two forms, plain or quantized, and the other member stays
      // empty.
      EXPECT_TRUE(m->plain);
      EXPECT_FALSE(m->quantized);
    }
  EXPECT_EQ(w.encoder_layers[1].fc2.plain->shape(), (Shape{128, 256}));
  EXPECT_EQ(w.proj2_weight.shape(), (Shape{256, 128}));

  EXPECT_EQ(w.embed_tokens.bits, 8);
  EXPECT_EQ(w.embed_tokens.group_size, 64);
  // Quantized weights are packed into 32-bit words, so the second dimension counts words and not
  // columns: 256 columns at 8 bits take 256 * 8 / 32 = 64 words per row.
  EXPECT_EQ(w.embed_tokens.weight.shape(), (Shape{1024, 256 * 8 / 32}));
  ASSERT_EQ(w.decoder_layers.size(), 2u);
  for (const qf::DecoderLayer& l : w.decoder_layers) {
    for (size_t k = 0; k < qf::projections; ++k) {
      EXPECT_EQ(l.proj[k].bits, 4);
      EXPECT_FALSE(l.share[k]);
    }
    // The norm works on a single head, so its length is the head width of 128 and not the 256 of
    // the decoder.
    EXPECT_EQ(l.q_norm_weight.shape(), (Shape{128}));
  }
  // 128 rows for one key head of 128, each of 256 columns at 4 bits: 256 * 4 / 32 = 32 words.
  EXPECT_EQ(w.decoder_layers[0].proj[qf::k_proj].weight.shape(), (Shape{128, 256 * 4 / 32}));
  EXPECT_EQ(w.norm_weight.shape(), (Shape{256}));
  // Every weight is a float value as the file holds it.
  EXPECT_EQ(w.encoder_layers[0].fc1_bias.dtype(), Dtype::bf16);
}

TEST(WriterLoad, QuantizedEncoderMatricesHoldFloat32ScalesAndPlainOnesStayPlain) {
  WriterShape shape;
  shape.encoder_bits = 8;
  const qf::Writer w = load(quillfen::testing::writer_tensors(shape), shape);
  for (const qf::EncoderLayer& l : w.encoder_layers)
    for (const qf::EncoderWeight* m : encoder_matrices(l)) {
      // This has to be an assertion that stops the test, because the lines below dereference
      // `quantized`.
      ASSERT_TRUE(m->quantized);
      EXPECT_FALSE(m->plain);
      EXPECT_EQ(m->quantized->bits, 8);
      EXPECT_EQ(m->quantized->scales.dtype(), Dtype::f32);
      EXPECT_EQ(m->quantized->biases.dtype(), Dtype::f32);
    }
  // The stem and the head are never quantized by the builder.
  EXPECT_EQ(w.proj1_weight.dtype(), Dtype::bf16);
}

// The bit width is not given anywhere in the call, so it has to follow from the shapes. A row of
// 256 columns has 4 groups of 64; 48 packed words hold 48 * 32 = 1536 bits, and 1536 / 256 gives 6
// bits, while 64 words give 8.
TEST(WriterLoad, BitsFollowEachMatrixsOwnShapes) {
  WriterShape shape;
  shape.layer_bits = 4;
  shape.embed_bits = 8;
  Tensors t = quillfen::testing::writer_tensors(shape);
  // One projection of the second layer at 6 bits, another at 8.
  const Tensor dense = qf::tensor::astype(qf::tensor::full({512, 256}, 0.01f), Dtype::bf16);
  // Replaces the 4-bit entries of this projection in the map, so one layer ends up with three
  // different widths.
  quillfen::testing::put_quantized(t, "model.layers.1.mlp.up_proj", dense, 6);
  quillfen::testing::put_quantized(t, "model.layers.1.mlp.gate_proj", dense, 8);
  const qf::Writer w = load(t, shape);
  EXPECT_EQ(w.embed_tokens.bits, 8);
  EXPECT_EQ(w.decoder_layers[0].proj[qf::up_proj].bits, 4);
  EXPECT_EQ(w.decoder_layers[1].proj[qf::up_proj].bits, 6);
  EXPECT_EQ(w.decoder_layers[1].proj[qf::gate_proj].bits, 8);
  // A projection that was not replaced keeps the width of the fixture, which shows that a
  // neighbour's width does not spread through the layer.
  EXPECT_EQ(w.decoder_layers[1].proj[qf::down_proj].bits, 4);
}

// A LoRA share needs both factors. When one is absent the projection loads without a share, unlike
// a missing weight, which makes the load fail.
TEST(WriterLoad, KeepsLoraSharesAndIgnoresALoneFactor) {
  WriterShape shape;
  shape.lora = true;
  Tensors t = quillfen::testing::writer_tensors(shape);
  // Leaves the `.a` factor of this projection in the map without its partner.
  t.erase("lora.model.layers.1.mlp.down_proj.weight.b");
  const qf::Writer w = load(t, shape);
  for (size_t i = 0; i < 2; ++i)
    for (size_t k = 0; k < qf::projections; ++k) {
      const bool lone = i == 1 && k == qf::down_proj;
      // Stops the test on a mismatch, so the dereference of a share after the loop cannot reach an
      // empty optional.
      ASSERT_EQ(w.decoder_layers[i].share[k].has_value(), !lone) << i << " " << k;
    }
  // The factors meet at the rank, here 4: `a` is rank by inputs and `b` is outputs by rank, so
  // their product has the 256 by 256 shape of the projection.
  const qf::LoraShare& s = *w.decoder_layers[0].share[qf::o_proj];
  EXPECT_EQ(s.a.shape(), (Shape{4, 256}));
  EXPECT_EQ(s.b.shape(), (Shape{256, 4}));
  EXPECT_EQ(s.a.dtype(), Dtype::bf16);
}

// Resident bytes of the mapping of `path` in this process, from /proc/self/smaps.
size_t mapped_resident(const std::string& path) {
  // If the file cannot be opened or no mapping matches, the loop adds nothing and the result is 0.
  // A caller that checks an upper bound must therefore also check that the result is not zero.
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  size_t kib = 0;
  while (std::getline(smaps, line)) {
    // A mapping starts with a header line such as `7f00-7f10 r--p ...`, whose dash comes before
    // its first space. The first letter alone is not enough, because field lines such as
    // `Anonymous:` also begin with a hex digit; they have no dash, so `find` returns `npos` and
    // the comparison is false.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // The path stands at the end of the header. The length check comes first because the
      // subtraction would wrap around for a shorter line. A header for another file sets `inside`
      // back to false, so its fields are not counted.
      inside = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      // `stoul` skips the leading spaces and stops before the `kB` unit. The values are added up
      // because one file can appear as several mappings.
      kib += std::stoul(line.substr(4));
    }
  }
  return kib * 1024;
}

// With the fast products at the avx2 and avx512 levels the decoder's matrices live in tiles,
// and the pages of the arrays they came from are given back: the mapped file stays resident
// only for the rest. With the exact ones, and with the fast ones at the scalar level (where the
// tiles' kernel is slower than the exact products), nothing is tiled and the whole file is
// resident.
TEST(WriterLoad, FastProductsHoldOneCopyOfTheDecoder) {
  using qf::tensor::Isa;
  using qf::tensor::Products;
  TempDir dir;
  WriterShape shape;
  // 8192 rows of 256 columns at 8 bits are 8192 * 256 = 2,097,152 bytes.
  shape.vocab = 8192;  // an embedding of 2 MiB, so whole pages tell
  shape.layer_bits = 8;
  const std::string path = (dir / "writer.safetensors").string();
  quillfen::testing::write_writer(path, shape);
  const size_t file = std::filesystem::file_size(path);
  const struct {
    Products mode;
    Isa level;
    bool tiled;
  } rows[] = {{Products::exact, qf::tensor::detected_isa(), false},
              {Products::fast, Isa::scalar, false},
              {Products::fast, Isa::avx2, true},
              {Products::fast, Isa::avx512, true}};
  for (const auto& row : rows) {
    // Skips levels this processor does not have; the comparison relies on `Isa` being ordered from
    // lower to higher. The row for the exact products uses the detected level, so it is never
    // skipped.
    if (row.level > qf::tensor::detected_isa()) continue;
    SCOPED_TRACE(std::string(qf::tensor::products_name(row.mode)) + " at " +
                 std::string(qf::tensor::isa_name(row.level)));
    // Both scopes must be opened before the writer is built, so that the load runs under the row's
    // settings. Locals are destroyed in reverse order, so the writer is gone before either scope
    // ends.
    const qf::tensor::ProductsScope scope(row.mode);
    const qf::tensor::IsaScope level(row.level);
    const qf::Writer w(path, ctx());
    // Collects the embedding and the decoder projections, the matrices that can be tiled here. The
    // encoder is plain in this shape and belongs to the part that stays resident.
    std::vector<const qf::QWeight*> quantized{&w.embed_tokens};
    for (const qf::DecoderLayer& l : w.decoder_layers)
      for (const qf::QWeight& q : l.proj) quantized.push_back(&q);
    size_t decoder = 0;
    for (const qf::QWeight* q : quantized) {
      EXPECT_EQ(q->tiles != nullptr, row.tiled);
      // Counts the bytes of the stored arrays, which is the amount expected to leave memory when
      // the matrices are tiled.
      decoder += q->weight.nbytes() + q->scales.nbytes() + q->biases.nbytes();
    }
    // Measured before the arrays are read back below, because reading them brings their pages into
    // memory again.
    const size_t resident = mapped_resident(path);
    if (!row.tiled) {
      // Allows one page of 4096 bytes below the file size.
      EXPECT_GE(resident + 4096, file);
    } else {
      // The slack of 64 pages is 256 KiB, since pages at the edges of an array can also hold bytes
      // of its neighbours. It is an eighth of the 2 MiB embedding, so an embedding that stayed
      // resident would still break the limit.
      EXPECT_LE(resident, file - decoder + 64 * 4096);
      // A path that matched no mapping would give 0 and pass the upper bound without having
      // measured anything.
      EXPECT_GT(resident, 0u);
      // The stored arrays still read back as the file holds them.
      const auto file_tensors = qf::tensor::load_safetensors(path);
      ASSERT_TRUE(file_tensors);
      EXPECT_EQ(w.embed_tokens.weight.to_vector<uint32_t>(),
                file_tensors->tensors.at("model.embed_tokens.weight").to_vector<uint32_t>());
    }
  }
}

// The writer's own table has the fixture's encoder width of 128. The values are checked on a
// separately made table of width 1024, where the first half of each row holds sines and the second
// half cosines.
TEST(WriterLoad, PositionTableRestartsAtZeroAndFollowsTheEncoderWidth) {
  const qf::Writer w = load(quillfen::testing::writer_tensors({}), {});
  ASSERT_EQ(w.positions.shape(), (Shape{1500, 128}));
  EXPECT_EQ(w.positions.dtype(), Dtype::f32);

  // The model's own table: 1500 rows of width 1024, factor -ln(10000) / 511.
  const Tensor table = qf::sinusoids(1500, 1024);
  const std::vector<float> v = table.to_vector<float>();
  // At position 0 every angle is 0, so the sines are exactly 0 and the cosines exactly 1.
  for (size_t c = 0; c < 1024; ++c) ASSERT_EQ(v[c], c < 512 ? 0.0f : 1.0f) << c;
  // The samples include both ends of the table. The angle is p itself at c = 0 and p / 10000 at c
  // = 511, and the last cosine read is at 1499 * 1024 + 1023 = 1,535,999, the final element of
  // 1500 * 1024.
  for (int64_t p : {1, 7, 700, 1499})
    for (int64_t c : {0, 1, 100, 511}) {
      const double angle = static_cast<double>(p) * std::exp(-std::log(10000.0) / 511.0 * static_cast<double>(c));
      EXPECT_NEAR(v[static_cast<size_t>(p * 1024 + c)], std::sin(angle), 5e-4) << p << " " << c;
      EXPECT_NEAR(v[static_cast<size_t>(p * 1024 + 512 + c)], std::cos(angle), 5e-4) << p << " " << c;
    }
}

// One way to spoil a good set of tensors: `shape` picks the variant before the tensors are made,
// `edit` then changes them and may be null, and `error` is a part of the message that must appear.
struct Case {
  const char* what;
  std::function<void(WriterShape&)> shape;
  std::function<void(Tensors&)> edit;
  const char* error;
};

// The constant value does not matter to these cases; they depend on the shape and the type.
Tensor bf16(const Shape& shape) { return qf::tensor::astype(qf::tensor::full(shape, 0.5f), Dtype::bf16); }

// Widths are fixed by the matrices read first, and later ones are held to them; a `*` in a message
// marks a dimension that is still free. For instance, `down_proj` takes 512 inputs, which make 512
// / 64 = 8 groups, so biases of (256, 4) are refused. Seven packed words hold 224 bits for 256
// columns, less than one bit each, so they fit no width.
TEST(WriterLoad, ReportsTheFirstProblemByName) {
  auto none = [](WriterShape&) {};
  const Case cases[] = {
      {"the first tensor", none, [](Tensors& t) { t.erase("audio_tower.conv2d1.weight"); },
       "missing weight audio_tower.conv2d1.weight"},
      {"the last tensor", none, [](Tensors& t) { t.erase("model.norm.weight"); }, "missing weight model.norm.weight"},
      {"the earlier of two",
       none,
       [](Tensors& t) {
         // The decoder tensor is erased first, yet the encoder one must be reported: the order of
         // the load decides, not the order of the edits.
         t.erase("model.layers.0.mlp.up_proj.scales");
         t.erase("audio_tower.layers.1.fc2.bias");
       },
       "missing weight audio_tower.layers.1.fc2.bias"},
      {"a quantized matrix's biases", none, [](Tensors& t) { t.erase("model.layers.1.self_attn.v_proj.biases"); },
       "missing weight model.layers.1.self_attn.v_proj.biases"},
      {"a quantized encoder matrix's scales", [](WriterShape& s) { s.encoder_bits = 8; },
       [](Tensors& t) { t.erase("audio_tower.layers.0.fc1.scales"); }, "missing weight audio_tower.layers.0.fc1.scales"},
      {"a plain embedding", [](WriterShape& s) { s.embed_bits = 16; }, nullptr, "model.embed_tokens is not quantized"},
      {"plain decoder projections", [](WriterShape& s) { s.layer_bits = 16; }, nullptr,
       "model.layers.0.self_attn.q_proj is not quantized"},
      {"convolutions in the published layout", none,
       [](Tensors& t) { t["audio_tower.conv2d1.weight"] = bf16({8, 1, 3, 3}); },
       "audio_tower.conv2d1.weight has shape (8, 1, 3, 3), expected (*, 3, 3, 1)"},
      {"a stem convolution of other channels", none,
       [](Tensors& t) { t["audio_tower.conv2d3.weight"] = bf16({8, 3, 3, 4}); },
       "audio_tower.conv2d3.weight has shape (8, 3, 3, 4), expected (8, 3, 3, 8)"},
      {"conv_out for another stem", none, [](Tensors& t) { t["audio_tower.conv_out.weight"] = bf16({128, 120}); },
       "audio_tower.conv_out.weight has shape (128, 120), expected (*, 128)"},
      {"an encoder width that is no whole number of heads", none,
       [](Tensors& t) { t["audio_tower.conv_out.weight"] = bf16({96, 128}); },
       "audio_tower.conv_out.weight has shape (96, 128), expected a width that is a multiple of 64"},
      {"a bias of another width", none, [](Tensors& t) { t["audio_tower.layers.1.fc1.bias"] = bf16({128}); },
       "audio_tower.layers.1.fc1.bias has shape (128), expected (256)"},
      {"an attention matrix that is not square", none,
       [](Tensors& t) { t["audio_tower.layers.0.self_attn.v_proj.weight"] = bf16({128, 64}); },
       "audio_tower.layers.0.self_attn.v_proj.weight has shape (128, 64), expected (128, 128)"},
      {"a quantized encoder matrix of the wrong size", [](WriterShape& s) { s.encoder_bits = 4; },
       [](Tensors& t) { quillfen::testing::put_quantized(t, "audio_tower.layers.1.fc2", bf16({128, 128}), 4); },
       "audio_tower.layers.1.fc2 is quantized as (128, 128), expected (128, 256)"},
      {"a norm stored as integers", none,
       [](Tensors& t) { t["audio_tower.ln_post.weight"] = qf::tensor::zeros({128}, Dtype::i32); },
       "audio_tower.ln_post.weight has type int32, expected a float type"},
      {"an output width other than the decoder's", none,
       [](Tensors& t) { t["audio_tower.proj2.weight"] = bf16({128, 128}); },
       "audio_tower.proj2.weight has shape (128, 128), expected (256, 128)"},
      {"scales of another row count", none,
       [](Tensors& t) { t["model.layers.0.self_attn.k_proj.scales"] = bf16({64, 4}); },
       "model.layers.0.self_attn.k_proj.scales has shape (64, 4), expected (128, *)"},
      {"biases unlike the scales", none,
       [](Tensors& t) { t["model.layers.1.mlp.down_proj.biases"] = bf16({256, 4}); },
       "model.layers.1.mlp.down_proj.biases has shape (256, 4), expected (256, 8)"},
      {"packed columns that fit no bit width", none,
       [](Tensors& t) { t["model.layers.0.mlp.gate_proj.weight"] = qf::tensor::zeros({512, 7}, Dtype::u32); },
       "model.layers.0.mlp.gate_proj.weight: 7 packed columns do not fit 4 groups of 64 at a supported bit width"},
      {"a key projection of no whole head", none,
       [](Tensors& t) { quillfen::testing::put_quantized(t, "model.layers.0.self_attn.k_proj", bf16({64, 256}), 4); },
       "self_attn.q_proj and k_proj give 256 and 64 outputs, expected whole heads of 128"},
      {"a later layer of other widths", none,
       [](Tensors& t) { quillfen::testing::put_quantized(t, "model.layers.1.mlp.up_proj", bf16({256, 256}), 4); },
       "model.layers.1.mlp.up_proj is quantized as (256, 256), expected (512, 256)"},
      {"an output projection of another width", none,
       [](Tensors& t) { quillfen::testing::put_quantized(t, "model.layers.1.self_attn.o_proj", bf16({256, 128}), 4); },
       "model.layers.1.self_attn.o_proj is quantized as (256, 128), expected (256, 256)"},
      {"a LoRA factor of another rank", [](WriterShape& s) { s.lora = true; },
       [](Tensors& t) { t["lora.model.layers.0.mlp.gate_proj.weight.b"] = bf16({512, 3}); },
       "lora.model.layers.0.mlp.gate_proj.weight.b has shape (512, 3), expected (512, 4)"},
      {"a LoRA factor of another input width", [](WriterShape& s) { s.lora = true; },
       [](Tensors& t) { t["lora.model.layers.1.mlp.down_proj.weight.a"] = bf16({4, 256}); },
       "lora.model.layers.1.mlp.down_proj.weight.a has shape (4, 256), expected (*, 512)"},
      {"a head norm of another width", none,
       [](Tensors& t) { t["model.layers.1.self_attn.k_norm.weight"] = bf16({64}); },
       "model.layers.1.self_attn.k_norm.weight has shape (64), expected (128)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterShape shape;
    // The shape has to be settled before the tensors are fetched, since its bit widths and LoRA
    // flag select the variant.
    c.shape(shape);
    Tensors t = tensors_for(shape);
    // Cases whose shape alone causes the error have no edit, and calling an empty `std::function`
    // would throw.
    if (c.edit) c.edit(t);
    EXPECT_THAT(load_error(t, shape), HasSubstr(c.error));
  }
}

// Layer counts below the model's own are accepted only through the metadata key. Without it a
// short file counts as truncated; with it the value must have a strict form and stay within the
// model's counts.
TEST(WriterLoad, OnlyTheFixtureKeyLowersTheLayerCounts) {
  TempDir dir;
  WriterShape shape;
  shape.layer_key = false;  // as every built file: the model's 24 and 28 layers are required
  quillfen::testing::write_writer(dir / "real.safetensors", shape);
  try {
    qf::Writer((dir / "real.safetensors").string(), ctx());
    ADD_FAILURE() << "a truncated file loaded";
  } catch (const std::runtime_error& e) {
    // The fixture has encoder layers 0 and 1, so the first tensor missed under the full count
    // belongs to layer 2.
    EXPECT_STREQ(e.what(), "missing weight audio_tower.layers.2.self_attn.q_proj.weight");
  }
  // The value must be two positive counts with exactly one space between them, encoder first. That
  // order shows in the limits: 25 exceeds the encoder's 24 layers and 29 the decoder's 28. Extra
  // spaces, trailing text, zero and negative numbers are refused too.
  for (const std::string bad : {"2", "2 x", "0 2", "2 29", "25 2", "2  2", "2 2 ", "-1 2"}) {
    const Tensors t = tensors_for({});
    auto meta = quillfen::testing::writer_metadata({});
    // The tensors and the rest of the metadata stay good, so the message can only come from this
    // value.
    meta[qf::kFixtureLayersKey] = bad;
    ASSERT_TRUE(qf::tensor::save_safetensors((dir / "bad.safetensors").string(), t, meta));
    try {
      qf::Writer((dir / "bad.safetensors").string(), ctx());
      ADD_FAILURE() << "loaded with \"" << bad << "\"";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "bad metadata qf.fixture.layers: \"" + bad + "\"");
    }
  }
}

// A built file keeps the config.json of the checkpoint it was made from, and a load refuses it
// unless it describes this writer: the sizes of its weights, its layer counts and the numbers
// built into the encoder and the decoder. The fixture's config declares the fixture's sizes.
TEST(WriterLoad, TheCheckpointsConfigMustDescribeTheWriter) {
  using nlohmann::json;
  const std::string says = "The checkpoint's config.json says thinker_config.";
  struct Case {
    std::string what;
    std::function<void(json&)> edit;
    std::string error;  // "" when it loads
  };
  // The returned function copies the section, key and value, because the parameters of `set` are
  // gone by the time it runs. Assigning through `[]` also creates a key that was absent.
  auto set = [](std::string section, std::string key, json value) {
    return [=](json& c) { c["thinker_config"][section][key] = value; };
  };
  auto drop = [](std::string section, std::string key) {
    return [=](json& c) { c["thinker_config"][section].erase(key); };
  };
  // Expected sizes follow from the weights: 256 query outputs over heads of 128 give 2 heads, and
  // 128 key outputs give 1. The rotary sections must be non-negative integers that add up to 64
  // pairs. The sum alone is not enough: 66 - 1 - 1 is 64, and 18446744073709551615 + 65 wraps
  // around to 64 in unsigned 64-bit arithmetic, yet both are refused, as is 20.0 for being no
  // integer.
  const Case cases[] = {
      {"as the fixture declares it", [](json&) {}, ""},
      {"the sections at the top level",
       [](json& c) {
         // `inner` is a copy of the section, which then replaces the whole document, so the
         // `thinker_config` level disappears.
         json inner = c["thinker_config"];
         c = inner;
       },
       ""},
      {"the rotary numbers in a rope record",
       [](json& c) {
         json& t = c["thinker_config"]["text_config"];
         // Nested braces whose inner lists start with a string become a JSON object. The record
         // copies its values from the two old keys, so those can be erased only afterwards.
         t["rope_parameters"] = {{"rope_theta", t["rope_theta"]}, {"mrope_section", t["rope_scaling"]["mrope_section"]}};
         t.erase("rope_theta");
         t.erase("rope_scaling");
       },
       ""},
      {"only the sizes every config names",
       [](json& c) {
         // These keys may be absent, but a present one has to match, as the later cases show.
         // `vocab_size` is different: leaving it out is an error.
         for (const char* k : {"head_dim", "rms_norm_eps", "rope_theta", "rope_scaling", "eos_token_id", "tie_word_embeddings"})
           c["thinker_config"]["text_config"].erase(k);
         for (const char* k : {"audio_token_id", "audio_start_token_id", "audio_end_token_id"}) c["thinker_config"].erase(k);
         for (const char* k : {"output_dim", "downsample_hidden_size", "num_mel_bins", "max_source_positions",
                               "n_window", "n_window_infer"})
           c["thinker_config"]["audio_config"].erase(k);
       },
       ""},
      {"another size of the model", set("text_config", "hidden_size", 2048),
       says + "text_config.hidden_size is 2048, but the writer has 256."},
      {"more decoder layers", set("text_config", "num_hidden_layers", 28),
       says + "text_config.num_hidden_layers is 28, but the writer has 2."},
      {"other heads", set("text_config", "num_attention_heads", 16),
       says + "text_config.num_attention_heads is 16, but the writer has 2."},
      {"other key/value heads", set("text_config", "num_key_value_heads", 8),
       says + "text_config.num_key_value_heads is 8, but the writer has 1."},
      {"another head width", set("text_config", "head_dim", 64), says + "text_config.head_dim is 64, but the writer has 128."},
      {"another feed-forward width", set("text_config", "intermediate_size", 6144),
       says + "text_config.intermediate_size is 6144, but the writer has 512."},
      {"another vocabulary", set("text_config", "vocab_size", 151936),
       says + "text_config.vocab_size is 151936, but the writer has 1024."},
      {"a size as text", set("text_config", "vocab_size", "1024"), says + "text_config.vocab_size is \"1024\", but the writer has 1024."},
      {"another rotary base", set("text_config", "rope_theta", 10000),
       says + "text_config.rope_theta is 10000, but the writer has 1000000."},
      {"rotary sections short of the head", set("text_config", "rope_scaling", {{"mrope_section", {24, 20, 16}}}),
       says + "text_config.rope_scaling.mrope_section is [24,20,16], but the writer turns all 128 dimensions of a head (64 pairs)."},
      {"rotary sections beyond the head", set("text_config", "rope_scaling", {{"mrope_section", {24, 20, 21}}}),
       says + "text_config.rope_scaling.mrope_section is [24,20,21], but the writer turns all 128 dimensions of a head (64 pairs)."},
      {"a negative rotary section", set("text_config", "rope_scaling", {{"mrope_section", {66, -1, -1}}}),
       says + "text_config.rope_scaling.mrope_section is [66,-1,-1], but the writer turns all 128 dimensions of a head (64 pairs)."},
      {"rotary sections whose sum overflows", set("text_config", "rope_scaling", {{"mrope_section", json::parse("[9223372036854775807, 9223372036854775807, 2]")}}),
       says + "text_config.rope_scaling.mrope_section is [9223372036854775807,9223372036854775807,2], but the writer turns all 128 dimensions of a head (64 pairs)."},
      {"rotary sections that wrap around", set("text_config", "rope_scaling", {{"mrope_section", json::parse("[18446744073709551615, 65]")}}),
       says + "text_config.rope_scaling.mrope_section is [18446744073709551615,65], but the writer turns all 128 dimensions of a head (64 pairs)."},
      {"a rotary section that is no count", set("text_config", "rope_scaling", {{"mrope_section", {24, 20, 20.0}}}),
       says + "text_config.rope_scaling.mrope_section is [24,20,20.0], but the writer turns all 128 dimensions of a head (64 pairs)."},
      {"an output matrix of its own", set("text_config", "tie_word_embeddings", false),
       says + "text_config.tie_word_embeddings is false, but the writer has the embedding as its output projection (true)."},
      {"other audio tokens", [](json& c) { c["thinker_config"]["audio_token_id"] = 151646; },
       says + "audio_token_id is 151646, but the writer has 151676."},
      {"another audio start", [](json& c) { c["thinker_config"]["audio_start_token_id"] = 151647; },
       says + "audio_start_token_id is 151647, but the writer has 151669."},
      {"another audio end", [](json& c) { c["thinker_config"]["audio_end_token_id"] = "151670"; },
       says + "audio_end_token_id is \"151670\", but the writer has 151670."},
      {"another norm epsilon", set("text_config", "rms_norm_eps", 1e-5),
       says + "text_config.rms_norm_eps is 1e-05, but the writer has 1e-06."},
      {"another end token", set("text_config", "eos_token_id", {151643, 2}),
       says + "text_config.eos_token_id is [151643,2], but the writer has 151643 and 151645."},
      {"more encoder layers", set("audio_config", "encoder_layers", 24),
       says + "audio_config.encoder_layers is 24, but the writer has 2."},
      {"another encoder width", set("audio_config", "d_model", 1024), says + "audio_config.d_model is 1024, but the writer has 128."},
      {"other encoder heads", set("audio_config", "encoder_attention_heads", 16),
       says + "audio_config.encoder_attention_heads is 16, but the writer has 2."},
      {"another encoder feed-forward width", set("audio_config", "encoder_ffn_dim", 4096),
       says + "audio_config.encoder_ffn_dim is 4096, but the writer has 256."},
      {"another output width", set("audio_config", "output_dim", 2048), says + "audio_config.output_dim is 2048, but the writer has 256."},
      {"other stem channels", set("audio_config", "downsample_hidden_size", 480),
       says + "audio_config.downsample_hidden_size is 480, but the writer has 8."},
      {"other mel bins", set("audio_config", "num_mel_bins", 80), says + "audio_config.num_mel_bins is 80, but the writer has 128."},
      {"more positions", set("audio_config", "max_source_positions", 3000),
       says + "audio_config.max_source_positions is 3000, but the writer has 1500."},
      {"longer chunks", set("audio_config", "n_window", 100), says + "audio_config.n_window is 100, but the writer has 50."},
      {"shorter attention windows", set("audio_config", "n_window_infer", 400),
       says + "audio_config.n_window_infer is 400, but the writer has 800."},
      {"a size left out", drop("text_config", "vocab_size"),
       "The checkpoint's config.json has no thinker_config.text_config.vocab_size, which must be 1024."},
      {"no audio section", [](json& c) { c["thinker_config"].erase("audio_config"); },
       "The checkpoint's config.json has no thinker_config.audio_config."},
      {"not an object", [](json& c) { c = json::array(); }, "The checkpoint's config.json is not a JSON object."},
  };
  TempDir dir;
  const WriterShape shape;
  const Tensors t = tensors_for(shape);
  for (const Case& c : cases) {
    // Made anew for each case, so edits do not build up from one case to the next.
    json config = quillfen::testing::writer_config(shape);
    c.edit(config);
    auto meta = quillfen::testing::writer_metadata(shape);
    meta[qf::kConfigKey] = config.dump();
    const fs::path file = dir / "writer.safetensors";
    // Each case overwrites the same file. The writer below is a temporary destroyed at the end of
    // its statement, so none is still using the file when the next case replaces it.
    ASSERT_TRUE(qf::tensor::save_safetensors(file.string(), t, meta));
    std::string error;
    try {
      qf::Writer(file.string(), ctx());
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    // The whole message is compared, not a part of it, and the empty string stands for a
    // successful load. `error` is declared inside the loop, so a message from an earlier case
    // cannot carry over.
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// Covers a file that does not exist and one that exists but has no valid content. Both must name
// the full path, including the temporary directory, and not just the file name.
TEST(WriterLoad, FilesThatCannotBeReadFailWithTheirPath) {
  TempDir dir;
  quillfen::testing::spit(dir / "junk.safetensors", "not a safetensors file at all");
  for (const std::string name : {"absent.safetensors", "junk.safetensors"}) {
    const std::string path = (dir / name).string();
    try {
      qf::Writer(path, ctx());
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(path));
    }
  }
}

}  // namespace
