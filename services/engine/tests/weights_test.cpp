/*
 * Tests how model weights are named, found in a Hugging Face cache and downloaded. The first tests
 * parse quantization and adapter settings and check the built-in model table without touching the
 * disk. WeightsTest then points the environment at a temporary folder and plants models there as
 * if already downloaded, and FetchTest adds a fake hub with two tiny repositories, whose faults a
 * test sets before it runs a download. Cache paths are worked out from the environment at the time
 * of the call, so the variables must be set before a model is planted or looked up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillfen/base/digest.hpp"
#include "quillfen/engine/weights.hpp"
#include "support/fake_hub.hpp"
#include "support/scoped.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::weights {
namespace {

namespace fs = std::filesystem;
using quillfen::testing::FakeHub;
using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::Env;
using quillfen::testing::TempDir;

// Two different commits in the 40-digit lower-case form. The branch main leads to the first, and
// acme/pinned is fixed at the second, so a snapshot filed under the wrong commit shows up.
const std::string commit = "0123456789abcdef0123456789abcdef01234567";
const std::string other = "89abcdef0123456789abcdef0123456789abcdef";

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A cache with no outside influence: its own folder, no token, a home of its own.
class WeightsTest : public ::testing::Test {
 protected:
  TempDir root;
  // Declared after root and so destroyed before it: the variables point into that folder.
  Env env;

  void SetUp() override {
    env.set("HF_HUB_CACHE", (root / "hub").string());
    env.set("HF_HOME", std::nullopt);
    // Set to empty, not unset: an empty HF_TOKEN means no token and also keeps the token file from
    // being read, as TokenPrecedence shows.
    env.set("HF_TOKEN", "");
    env.set("HOME", (root / "home").string());
    env.set("QUILLFEN_BUILT", std::nullopt);
  }

  // Puts a model's files into the cache as another hub tool would: blobs, links, refs. A
  // commit-pinned model lands at its commit, any other at `given`.
  void plant(const Model& m, const std::string& given = commit) {
    // A revision of 40 hexadecimal digits names its own snapshot folder, so `given` matters only
    // for branches and pull requests.
    const std::string at = hub::is_hex40(m.revision) ? m.revision : given;
    fs::path dir = hub::repo_folder(weights::hub(), m.repo);
    fs::create_directories(dir / "blobs");
    for (const auto& f : m.files) {
      // The content is made from the repository and path, so it differs from file to file. It does
      // not follow the model's sizes or digests, so a planted model counts as present by its files
      // alone.
      std::string bytes = m.repo + "/" + f;
      std::string blob = digest::sha256(bytes);
      spit(dir / "blobs" / blob, bytes);
      fs::path link = dir / "snapshots" / at / f;
      fs::create_directories(link.parent_path());
      // create_symlink throws when the name is taken, so an old link goes first. This lets a test
      // plant the same model twice to repair it.
      fs::remove(link);
      // The target is relative to the link's own folder, so its depth follows the file's path:
      // config.json points to ../../blobs/NAME, while sub/config.json points to
      // ../../../blobs/NAME.
      fs::create_symlink(fs::relative(dir / "blobs" / blob, link.parent_path()), link);
    }
    // A name that is not a commit is looked up through a file under refs that holds the commit.
    // The revision may contain slashes, as refs/pr/2 does, so the parent folders are made first.
    if (!hub::is_hex40(m.revision)) {
      fs::create_directories((dir / "refs" / m.revision).parent_path());
      spit(dir / "refs" / m.revision, at);
    }
  }
  // Chooses the commit by the same rule as plant, so both need the same `given`. It only builds
  // the path and does not look whether the folder exists.
  fs::path snap(const Model& m, const std::string& given = commit) const {
    return hub::repo_folder(weights::hub(), m.repo) / "snapshots" / (hub::is_hex40(m.revision) ? m.revision : given);
  }
};

TEST(Quant, ParsesAndFormats) {
  struct Case {
    std::string_view text;
    std::optional<Quant> want;
  };
  // Blanks and tabs around a part are dropped, and one plus sign or leading zeros do no harm:
  // "08/8/0016" reads as 8, 8 and 16.
  const Case good[] = {
      {"8/8/16", Quant{8, 8, 16}}, {"8/8/8", Quant{8, 8, 8}},     {"4/6/16", Quant{4, 6, 16}},
      {" 8 / 8\t/ 16 ", Quant{8, 8, 16}}, {"+8/8/16", Quant{8, 8, 16}}, {"08/8/0016", Quant{8, 8, 16}},
  };
  for (const auto& c : good) {
    auto q = Quant::parse(c.text);
    ASSERT_TRUE(q) << c.text << ": " << q.error().message();
    EXPECT_EQ(*q, *c.want) << c.text;
  }
  // A default Quant is 8/8/16, and what fmt writes must be readable by parse.
  EXPECT_EQ(Quant{}.fmt(), "8/8/16");
  EXPECT_EQ(Quant::parse(Quant{4, 6, 16}.fmt()).value(), (Quant{4, 6, 16}));

  // The checks run in a fixed order: first the number of parts, then the bits of each part, then
  // the rule that only the encoder may have 16. So "8/8/12" passes the count and fails on 12,
  // while "16/8/16" passes both and fails on the last rule. The message quotes the setting with
  // quotes, backslashes and line breaks escaped.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"8/8", R"(quant "8/8": expected LAYERS/EMBED/ENCODER bits, e.g. 8/8/16)"},
      {"8/8/16/4", R"(quant "8/8/16/4": expected LAYERS/EMBED/ENCODER bits, e.g. 8/8/16)"},
      {"", R"(quant "": expected LAYERS/EMBED/ENCODER bits, e.g. 8/8/16)"},
      {"8/8/12", R"(quant "8/8/12": each part is 4, 6, 8 or 16 bits)"},
      {"8/x/16", R"(quant "8/x/16": each part is 4, 6, 8 or 16 bits)"},
      {"8//16", R"(quant "8//16": each part is 4, 6, 8 or 16 bits)"},
      {"-8/8/16", R"(quant "-8/8/16": each part is 4, 6, 8 or 16 bits)"},
      {"++8/8/16", R"(quant "++8/8/16": each part is 4, 6, 8 or 16 bits)"},
      {"264/8/16", R"(quant "264/8/16": each part is 4, 6, 8 or 16 bits)"},  // 264 mod 256 is 8
      {"8 8/8/16", R"(quant "8 8/8/16": each part is 4, 6, 8 or 16 bits)"},
      {"16/x/16", R"(quant "16/x/16": each part is 4, 6, 8 or 16 bits)"},  // every part is read first
      {"16/8/16", R"(quant "16/8/16": the text decoder is always quantized (4, 6 or 8 bits))"},
      {"8/16/16", R"(quant "8/16/16": the text decoder is always quantized (4, 6 or 8 bits))"},
      {"8/8/\"\n", R"(quant "8/8/\"\n": each part is 4, 6, 8 or 16 bits)"},
      {"8\\/8", R"(quant "8\\/8": expected LAYERS/EMBED/ENCODER bits, e.g. 8/8/16)"},
  };
  for (const auto& [text, message] : bad) {
    auto q = Quant::parse(text);
    ASSERT_FALSE(q) << text;
    EXPECT_EQ(q.error().message(), message);
    EXPECT_TRUE(q.error().is(ErrorKind::argument));
  }
}

Model adapter_model(std::string repo, std::string revision, std::string folder) {
  // Built before folder is moved into the model below. The folder "names" gives
  // "names/adapter_config.json", and an empty folder leaves the names at the repository's root.
  std::string prefix = folder.empty() ? "" : folder + "/";
  // A reference pins neither sizes nor digests, so the expected model has 0 and nullopt for both
  // files.
  return Model{std::move(repo), std::move(revision),
               {prefix + "adapter_config.json", prefix + "adapter_model.safetensors"}, {0, 0}, {std::nullopt, std::nullopt},
               std::move(folder)};
}

TEST(AdapterReference, Parses) {
  struct Case {
    std::string setting;
    std::optional<Model> want;
  };
  const Case cases[] = {
      {"base", std::nullopt},
      {"./adapters/mine", std::nullopt},
      {"~/lora", std::nullopt},
      {"hf://acme/lora@main", adapter_model("acme/lora", "main", "")},
      {"hf://acme/lora@main/", adapter_model("acme/lora", "main", "")},
      {"hf://acme/lora@v2/runs/best", adapter_model("acme/lora", "v2", "runs/best")},
      {"hf://acme/lora@" + upper(commit) + "/names", adapter_model("acme/lora", commit, "names")},
  };
  for (const auto& c : cases) {
    auto got = parse(c.setting);
    ASSERT_TRUE(got) << c.setting << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.setting;
  }
  // These miss the overall form: no revision, an empty one, or something other than exactly one
  // owner and one repository before the @.
  const std::string_view shape[] = {"hf://acme/lora", "hf://acme/lora@", "hf://acme/lora@/x", "hf://acme/x/lora@main",
                                    "hf://acme@main", "hf://@main"};
  for (auto s : shape) {
    auto got = parse(s);
    ASSERT_FALSE(got) << s;
    EXPECT_EQ(got.error().message(), fmt::format("adapter \"{}\": expected hf://OWNER/REPO@REVISION[/FOLDER] (the "
                                                 "revision is required)", s));
  }
  // Here the form holds but a part is empty, is "." or "..", or contains a control character. The
  // parts become folder names in the cache, where ".." would lead out of the repository's folder.
  const std::string_view unplain[] = {"hf://acme/..@main",      "hf://acme/lora@..",     "hf://acme/lora@main/../up",
                                      "hf://acme/lora@main/a//b", "hf:///lora@main",       "hf://acme/@main",
                                      "hf://acme/lora@ma\tin",  "hf://acme/lora@main/x/.", "hf://./lora@main/x"};
  for (auto s : unplain) {
    auto got = parse(s);
    ASSERT_FALSE(got) << s;
    EXPECT_TRUE(got.error().message().find("must be a plain name") != std::string::npos) << got.error().message();
  }
}

TEST(ModelTable, ListsPerSetting) {
  auto names = [](const std::vector<Model>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.repo + "@" + m.revision);
    return out;
  };
  auto base_list = models("base", Quant{}).value();
  EXPECT_EQ(base_list, (std::vector<Model>{tokenizer(), phonemes(), wavlm(), base()}));
  // The list is spelled out, so a new revision or a different order in the table has to be entered
  // here as well.
  EXPECT_EQ(names(base_list), (std::vector<std::string>{
                                  "Qwen/Qwen3-ASR-1.7B-hf@bcd2b5b7f32b480ab5790554cfa8347f246a14f3",
                                  "facebook/wav2vec2-lv-60-espeak-cv-ft@refs/pr/2",
                                  "microsoft/wavlm-base-plus@refs/pr/1",
                                  "mlx-community/Qwen3-ASR-1.7B-bf16@e1f6c266914abc5a46e8756e02580f834a6cf8a7"}));
  // A folder adapter is already on the disk and adds no repository, and the quantization does not
  // change the list either.
  EXPECT_EQ(models("./some/folder", Quant{4, 6, 16}).value(), base_list);

  // An hf:// adapter adds its own repository after the base checkpoint, at any quantization.
  for (const Quant& q : {Quant{8, 8, 16}, Quant{8, 8, 8}}) {
    auto with = models("hf://acme/lora@main/names", q).value();
    ASSERT_EQ(with.size(), 5u);
    // The four built-in models stay in front unchanged, and the adapter is the fifth and last.
    EXPECT_EQ(std::vector<Model>(with.begin(), with.end() - 1), base_list);
    EXPECT_EQ(with.back(), *parse("hf://acme/lora@main/names").value());
  }

  // A reference that does not parse makes the whole list fail with the parser's own message.
  auto broken = models("hf://acme/lora", Quant{});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("adapter \"hf://acme/lora\": expected"));
}

// The built-in rows: each role its own repository with its files at the root, every revision
// pinned, every digest well formed, every file checked by a size or a digest.
TEST(ModelTable, IsWellFormed) {
  auto is_digest = [](const std::string& d) {
    return d.size() == 64 && d.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  const std::pair<const char*, Model> all[] = {
      {"tokenizer", tokenizer()}, {"phonemes", phonemes()}, {"wavlm", wavlm()}, {"base", base()}};
  std::set<std::string> repos;
  for (const auto& [role, m] : all) {
    SCOPED_TRACE(role);
    // The name must have exactly one slash, between owner and repository.
    EXPECT_TRUE(hub::plain_path(m.repo) && std::count(m.repo.begin(), m.repo.end(), '/') == 1) << m.repo;
    // insert reports false in `second` when the name is already in the set, so a repository used
    // for two roles fails here.
    EXPECT_TRUE(repos.insert(m.repo).second) << "one repository per role";
    EXPECT_TRUE(pinned(m.revision)) << m.revision;
    EXPECT_TRUE(m.folder.empty());
    // sizes and sha256 run parallel to files, by index. These are ASSERTs because the loop below
    // indexes all three and would read past the end of a shorter one.
    ASSERT_EQ(m.files.size(), m.sizes.size());
    ASSERT_EQ(m.files.size(), m.sha256.size());
    ASSERT_FALSE(m.files.empty());
    for (size_t i = 0; i < m.files.size(); ++i) {
      SCOPED_TRACE(m.files[i]);
      EXPECT_TRUE(hub::plain_path(m.files[i]));
      EXPECT_EQ(m.files[i].find('/'), std::string::npos) << "at the repository's root";
      EXPECT_TRUE(m.sizes[i] > 0 || m.sha256[i]) << "checked by a size or a digest";
      // Every file counts in the figures shown ahead: by its size, or an approximate one.
      ASSERT_EQ(m.about.size(), m.files.size());
      // Comparing two truth values with NE asks for exactly one of them: a file with an exact size
      // must have 0 in about, and a file without one must have an estimate above 0.
      EXPECT_NE(m.sizes[i] > 0, m.about[i] > 0) << "a size, or an approximate one where none is pinned";
      if (m.sha256[i]) {
        EXPECT_TRUE(is_digest(*m.sha256[i]));
      }
      EXPECT_EQ(std::count(m.files.begin(), m.files.end(), m.files[i]), 1);
    }
    // A commit pins every file's bytes through its digest.
    if (hub::is_commit(m.revision)) {
      for (const auto& d : m.sha256) EXPECT_TRUE(d.has_value());
    }
  }
  auto file_names = [](const Model& m) { return m.files; };
  EXPECT_EQ(file_names(tokenizer()), std::vector<std::string>{"tokenizer.json"});
  EXPECT_EQ(file_names(phonemes()), (std::vector<std::string>{"config.json", "vocab.json", "model.safetensors"}));
  EXPECT_EQ(file_names(wavlm()), (std::vector<std::string>{"config.json", "model.safetensors"}));
  EXPECT_EQ(file_names(base()), (std::vector<std::string>{"config.json", "model.safetensors"}));
  // The tokenizer's size is the published file's.
  EXPECT_EQ(tokenizer().sizes, std::vector<std::uint64_t>{11'429'653});
}

TEST(ModelTable, PinnedRevisions) {
  // Pinned means 40 lower-case hexadecimal digits, or refs/pr/ followed by digits and nothing
  // else. The third commit is one digit short. Branches and tags do not count, since they can move
  // to other files.
  const std::pair<std::string_view, bool> cases[] = {
      {"bcd2b5b7f32b480ab5790554cfa8347f246a14f3", true},
      {"BCD2B5B7F32B480AB5790554CFA8347F246A14F3", false},  // the cache names commits in lower case
      {"bcd2b5b7f32b480ab5790554cfa8347f246a14f", false},
      {"refs/pr/2", true},
      {"refs/pr/1234", true},
      {"refs/pr/", false},
      {"refs/pr/2a", false},
      {"refs/pr/+2", false},
      {"refs/pr/2/x", false},
      {"refs/heads/main", false},
      {"main", false},
      {"v1.0", false},
      {"", false},
  };
  for (auto [revision, want] : cases) EXPECT_EQ(pinned(revision), want) << revision;
}

TEST_F(WeightsTest, CacheFolderFromTheEnvironment) {
  struct Case {
    std::optional<std::string> cache, home_hf, home;
    fs::path want;
  };
  // HF_HUB_CACHE wins whenever it is set, even to an empty string, which gives an empty path. Next
  // comes HF_HOME with hub added, then the cache folder under HOME. An unset HOME counts as empty,
  // so the path then starts at the root.
  const Case cases[] = {
      {"/c", "/h", "/u", "/c"},
      {"", "/h", "/u", ""},
      {std::nullopt, "/h", "/u", "/h/hub"},
      {std::nullopt, std::nullopt, "/u", "/u/.cache/huggingface/hub"},
      {std::nullopt, std::nullopt, std::nullopt, "/.cache/huggingface/hub"},
  };
  for (const auto& c : cases) {
    Env e;
    e.set("HF_HUB_CACHE", c.cache);
    e.set("HF_HOME", c.home_hf);
    e.set("HOME", c.home);
    EXPECT_EQ(weights::hub(), c.want);
  }
}

TEST_F(WeightsTest, TokenPrecedence) {
  fs::path hf_home = root / "hfhome";
  fs::create_directories(hf_home);
  fs::create_directories(root / "home" / ".cache" / "huggingface");
  // The blanks and the line break around the token must not end up in the token itself.
  spit(hf_home / "token", "  from-hf-home\n");
  spit(root / "home" / ".cache" / "huggingface" / "token", "from-home");
  struct Case {
    std::optional<std::string> token, home_hf;
    std::optional<std::string> want;
  };
  // The variable comes first, then the token file in HF_HOME, and the one under HOME only if
  // HF_HOME is unset. In the last row HF_HOME points to a folder that does not exist, and the
  // result is no token although the file under HOME has one.
  const Case cases[] = {
      {"from-env", hf_home.string(), "from-env"},
      {"", hf_home.string(), std::nullopt},  // empty: no token, and the file is not read
      {std::nullopt, hf_home.string(), "from-hf-home"},
      {std::nullopt, std::nullopt, "from-home"},
      {"\xff\xfe", hf_home.string(), "from-hf-home"},  // not valid Unicode: as if unset
      {std::nullopt, (root / "nowhere").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    Env e;
    e.set("HF_TOKEN", c.token);
    e.set("HF_HOME", c.home_hf);
    EXPECT_EQ(token(), c.want) << c.token.value_or("(unset)") << " " << c.home_hf.value_or("(unset)");
  }
  Env e;
  e.set("HF_TOKEN", std::nullopt);
  e.set("HF_HOME", hf_home.string());
  // A file with nothing but white space counts as no token, not as an empty one.
  spit(hf_home / "token", " \n\t ");
  EXPECT_EQ(token(), std::nullopt);
}

TEST_F(WeightsTest, SnapshotThroughRefsOrACommit) {
  // The fields are the repository, the revision, the files with their sizes and digests, and the
  // folder within the repository.
  Model m{"acme/speech", "main", {"config.json"}, {0}, {std::nullopt}, ""};
  fs::path dir = hub::repo_folder(weights::hub(), m.repo);
  EXPECT_EQ(snapshot(m), std::nullopt);  // no refs/main yet
  fs::create_directories(dir / "refs");
  spit(dir / "refs" / "main", " " + commit + "\n");
  // snapshot only follows the ref and builds the path: the snapshots folder has not been made at
  // this point. White space around the commit in the ref file is ignored.
  EXPECT_EQ(snapshot(m), dir / "snapshots" / commit);
  // The content of a ref becomes part of a path, so anything but a commit is refused.
  spit(dir / "refs" / "main", "../../../escape");
  EXPECT_EQ(snapshot(m), std::nullopt);

  // A 40-digit revision is its own snapshot, in lower case, without refs/ being read.
  spit(dir / "refs" / upper(commit), other);
  Model pinned = m;
  pinned.revision = upper(commit);
  // The ref written above holds the other commit, so the wrong folder would come back if refs/
  // were read for a commit.
  EXPECT_EQ(snapshot(pinned), dir / "snapshots" / commit);
  // A revision is also used as a path below refs/, so one with ".." in it finds nothing.
  pinned.revision = "../main";
  EXPECT_EQ(snapshot(pinned), std::nullopt);
}

TEST_F(WeightsTest, LocalFollowsLinksAndNamesWhatIsMissing) {
  Model m{"acme/speech", "main", {"sub/config.json", "sub/model.safetensors"}, {0, 0}, {std::nullopt, std::nullopt}, "sub"};
  auto none = local(m);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "acme/speech@main is not downloaded (run `quillfen fetch`)");
  EXPECT_TRUE(none.error().is(NotFetched));

  plant(m);
  // The result is the snapshot with the model's folder added. With the folder cleared it is the
  // snapshot itself, although the files still lie in sub.
  EXPECT_EQ(local(m).value(), snap(m) / "sub");
  m.folder.clear();
  EXPECT_EQ(local(m).value(), snap(m));
  EXPECT_TRUE(missing(std::vector<Model>{m}).empty());

  // A broken link is not a file.
  fs::remove(fs::canonical(snap(m) / "sub/model.safetensors"));
  auto broken = local(m);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(NotFetched));
  EXPECT_EQ(missing(std::vector<Model>{m}), std::vector<Model>{m});

  // A plain file (where links were not possible) counts.
  fs::remove(snap(m) / "sub/model.safetensors");
  spit(snap(m) / "sub/model.safetensors", "x");
  EXPECT_TRUE(local(m));
  // A folder in the place of a file does not.
  fs::remove(snap(m) / "sub/model.safetensors");
  fs::create_directory(snap(m) / "sub/model.safetensors");
  EXPECT_FALSE(local(m));
}

TEST_F(WeightsTest, WhatLacksCountsOnlyTheFilesNotInTheCache) {
  Model speech{"acme/speech", "main", {"config.json", "model.safetensors"}, {100, 5000}, {std::nullopt, std::nullopt}, ""};
  Model lora{"acme/lora", commit, {"a/adapter_config.json", "a/weights"}, {0, 0}, {std::nullopt, std::nullopt}, "a"};
  Model unpinned{"acme/phonemes", commit, {"config.json", "model.safetensors"}, {10, 0}, {std::nullopt, std::nullopt},
                 "", {0, 7000}};
  // Puts the four figures into one tuple, so that a case compares the files, the bytes, the
  // approximate flag and the unsized flag at once.
  auto of = [](std::vector<Model> list) {
    const Lacking l = lacking(list);
    return std::make_tuple(l.files, l.bytes, l.approximate, l.unsized);
  };
  // speech lacks 100 + 5000 bytes. The two lora files have neither a size nor an estimate, so they
  // add to the count of files and set the last flag.
  EXPECT_EQ(of({speech, lora}), std::make_tuple(4u, 5100u, false, true)) << "sizes that are not known count 0";
  // 100 + 5000 + 10 are exact and 7000 is an estimate, which makes 12110 and sets the approximate
  // flag instead.
  EXPECT_EQ(of({speech, unpinned}), std::make_tuple(4u, 12110u, true, false)) << "an approximate size counts";
  plant(speech);
  // Only the link is removed. Its blob stays, yet the file counts as missing because the lookup
  // goes through the snapshot.
  fs::remove(snap(speech) / "config.json");
  EXPECT_EQ(of({speech}), std::make_tuple(1u, 100u, false, false));
  plant(speech);
  // speech is whole again, so only lora's two files of unknown size remain, with 0 bytes between
  // them.
  EXPECT_EQ(of({speech, lora}), std::make_tuple(2u, 0u, false, true));
  plant(unpinned);
  EXPECT_EQ(of({speech, unpinned}), std::make_tuple(0u, 0u, false, false));
}

TEST_F(WeightsTest, ResolveReportsTheFirstMissingModelInOrder) {
  auto message = [](const Result<Resolved>& r) { return r ? std::string("ok") : r.error().message(); };
  auto not_downloaded = [](const Model& m) { return m.repo + "@" + m.revision + " is not downloaded (run `quillfen fetch`)"; };

  // The adapter is looked up before the built-in models, none of which is present here. Its error
  // gets the prefix "adapter: " and is no longer a NotFetched, so callers that test for that kind
  // will not match it.
  auto hf = resolve("hf://acme/lora@main/names", Quant{});
  ASSERT_FALSE(hf);
  EXPECT_EQ(message(hf), "adapter: acme/lora@main is not downloaded (run `quillfen fetch`)");
  EXPECT_FALSE(hf.error().is(NotFetched));

  // Planting one model at a time brings up the next missing one. The order is base, tokenizer,
  // phonemes, wavlm, which differs from the list models() gives, where base comes last.
  auto r = resolve("base", Quant{});
  EXPECT_EQ(message(r), not_downloaded(base()));
  EXPECT_TRUE(r.error().is(NotFetched));
  plant(base());
  EXPECT_EQ(message(resolve("base", Quant{})), not_downloaded(tokenizer()));
  plant(tokenizer());
  EXPECT_EQ(message(resolve("base", Quant{})), not_downloaded(phonemes()));
  plant(phonemes());
  EXPECT_EQ(message(resolve("base", Quant{})), not_downloaded(wavlm()));
  plant(wavlm());

  auto ok = resolve("base", Quant{4, 6, 16});
  ASSERT_TRUE(ok) << ok.error().message();
  // The writer carries the base snapshot and its revision, no adapter, and the quantization as it
  // was asked for.
  EXPECT_EQ(ok->writer, (Writer{snap(base()), base().revision, std::nullopt, Quant{4, 6, 16}}));
  EXPECT_FALSE(ok->adapter);
  // The tokenizer is given as the path of its one file, the other models as folders.
  EXPECT_EQ(ok->tokenizer, snap(tokenizer()) / "tokenizer.json");
  EXPECT_EQ(ok->phonemes, snap(phonemes()));
  EXPECT_EQ(ok->wavlm, snap(wavlm()));

}

TEST_F(WeightsTest, AdapterFolders) {
  // "base" succeeds with no value: doing without an adapter is not an error.
  EXPECT_EQ(adapter("base").value(), std::nullopt);

  fs::create_directories(root / "home" / "lora");
  // The folder exists but has no adapter_config.json, and that file is what makes it an adapter.
  // The message shows the path with the home folder filled in.
  auto empty = adapter("~/lora");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no adapter at " + (root / "home" / "lora").string());
  spit(root / "home" / "lora" / "adapter_config.json", "{}");
  EXPECT_EQ(adapter("~/lora").value(), root / "home" / "lora");

  Model hf = *parse("hf://acme/lora@main/names").value();
  plant(hf);
  // A downloaded adapter resolves to its folder inside the snapshot, here names, not to the
  // snapshot itself.
  EXPECT_EQ(adapter("hf://acme/lora@main/names").value(), snap(hf) / "names");
  EXPECT_FALSE(adapter("hf://acme/lora"));

  // A folder adapter makes the plan carry it.
  for (const auto& m : {base(), tokenizer(), phonemes(), wavlm()}) plant(m);
  // resolve needs all four built-in models as well, so they are planted first.
  auto r = resolve("~/lora", Quant{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->adapter);
  EXPECT_EQ(r->writer.adapter, root / "home" / "lora");
}

TEST_F(WeightsTest, HomeShorthandAndBuiltFolder) {
  EXPECT_EQ(shellexpand("~/a/b"), (root / "home" / "a" / "b").string());
  // Only "~/" at the very start is replaced. A lone "~", another user's "~a" and a "~" further in
  // stay as they are.
  for (std::string_view same : {"~", "~a/b", "a/~/b", "/abs", ""}) EXPECT_EQ(shellexpand(same), same);
  EXPECT_EQ(built(), root / "home" / ".cache" / "quillfen");
  {
    Env e;
    e.set("HOME", std::nullopt);
    // An unset HOME counts as empty, so only the slash is left in front of "a".
    EXPECT_EQ(shellexpand("~/a"), "/a");
    EXPECT_EQ(built(), fs::path("/.cache/quillfen"));
    e.set("HOME", "/h\xff");
    // A byte in HOME that is not valid UTF-8 is replaced by U+FFFD, written as EF BF BD.
    EXPECT_EQ(shellexpand("~/a"), "/h\xEF\xBF\xBD/a");
  }
  Env e;
  e.set("QUILLFEN_BUILT", "");
  // A variable that is set but empty still replaces the default and gives an empty path, as with
  // HF_HUB_CACHE.
  EXPECT_EQ(built(), fs::path(""));
  e.set("QUILLFEN_BUILT", "/b");
  EXPECT_EQ(built(), fs::path("/b"));
}

TEST_F(WeightsTest, Sha256OfAFile) {
  spit(root / "f", "abc");
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(weights::sha256(root / "f").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing_file = weights::sha256(root / "g");
  ASSERT_FALSE(missing_file);
  // Only the start is compared, which leaves the wording after the path open.
  EXPECT_TRUE(missing_file.error().message().starts_with("opening " + (root / "g").string() + ": "));
}

// The four repositories as huggingface_hub leaves them: commit-pinned snapshots without refs,
// the pull requests under refs/refs/pr/N, relative links into blobs/, and its own extra folders.
TEST_F(WeightsTest, ACacheFilledByTheHubsOwnToolsCountsAsPresent) {
  auto table = models("base", Quant{}).value();
  for (const auto& m : table) {
    plant(m);
    const fs::path dir = hub::repo_folder(weights::hub(), m.repo);
    // huggingface_hub notes files that a repository does not have under .no_exist. Such entries
    // must not disturb the lookup of the real files.
    fs::create_directories(dir / ".no_exist" / commit);
    spit(dir / ".no_exist" / commit / "preprocessor_config.json", "");
  }
  // The revision is itself called refs/pr/2 and is kept below refs/, hence the doubled folder.
  EXPECT_EQ(slurp(hub::repo_folder(weights::hub(), phonemes().repo) / "refs" / "refs" / "pr" / "2"), commit);
  EXPECT_TRUE(missing(table).empty());
  auto r = resolve("base", Quant{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->tokenizer, snap(tokenizer()) / "tokenizer.json");
  EXPECT_EQ(r->writer.base, snap(base()));
  EXPECT_EQ(r->writer.base.filename(), base().revision);
  FakeHub silent;  // serves nothing: any request would fail the download
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // The planted bytes do not match the table's digests, yet the call succeeds: files already in
  // the cache are not hashed again.
  EXPECT_TRUE(fetch(silent.endpoint(), "base", Quant{}, [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); }));
  EXPECT_TRUE(silent.requests().empty());
  // The callback still gets one report, 0 of 0, so a caller learns that there was nothing to do.
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

// Downloads against the fake hub, with tiny repositories in place of the table's.
class FetchTest : public WeightsTest {
 protected:
  FakeHub server;
  // Members are initialised in the order they are declared, so the three contents must stay above
  // the models and the total, which read them.
  const std::string small = R"({"model_type": "tiny"})";
  const std::string large = std::string(200'000, 'w') + "end";
  const std::string vocab = R"({"a": 0, "b": 1})";
  // speech follows a branch and has sizes but no digests, while pinned has a commit and a digest.
  // A wrong digest can therefore only be found in pinned.
  Model speech{"acme/speech", "main", {"config.json", "model.safetensors"}, {small.size(), large.size()},
               {std::nullopt, std::nullopt}, ""};
  Model pinned{"acme/pinned", other, {"vocab.json"}, {vocab.size()}, {digest::sha256(vocab)}, ""};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  Progress progress = [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
  // 22 + 200003 + 16 = 200041 bytes.
  const std::uint64_t total = small.size() + large.size() + vocab.size();

  void SetUp() override {
    // The base class must go first: it points the cache and the token variables away from the real
    // ones.
    WeightsTest::SetUp();
    // The flag is true for the large file, which the tests find in the cache under its SHA-256.
    // The blob of the unflagged vocabulary is found under FakeHub::small_etag.
    server.add("acme/speech", commit, {{"config.json", {small, false}}, {"model.safetensors", {large, true}}});
    server.add("acme/pinned", other, {{"vocab.json", {vocab, false}}});
  }
  Status run(std::string_view adapter = "base") {
    // Cleared so that the reports belong to this run alone, even when a test runs the download
    // several times.
    calls.clear();
    return fetch_models(server.endpoint(), std::vector<Model>{speech, pinned}, adapter, progress);
  }
  std::string message(const Status& s) const { return s ? std::string("ok") : s.error().message(); }
  // Splits the recorded requests into those to the hub (false) and those to the download host it
  // redirects to (true).
  std::vector<FakeHub::Request> of(bool cdn) const {
    std::vector<FakeHub::Request> out;
    for (const auto& r : server.requests())
      if (r.cdn == cdn) out.push_back(r);
    return out;
  }
};

TEST_F(FetchTest, FreshDownloadLaysOutTheCacheWithProgress) {
  ASSERT_EQ(message(run()), "ok");
  fs::path dir = hub::repo_folder(weights::hub(), "acme/speech");
  EXPECT_EQ(slurp(dir / "refs" / "main"), commit);
  // The link must be relative: two levels up from snapshots/COMMIT lies the repository's folder
  // with its blobs.
  EXPECT_EQ(fs::read_symlink(dir / "snapshots" / commit / "model.safetensors"), "../../blobs/" + digest::sha256(large));
  EXPECT_EQ(slurp(dir / "blobs" / digest::sha256(large)), large);
  EXPECT_EQ(slurp(local(pinned).value() / "vocab.json"), vocab);
  // A model at a commit needs no ref to be found again, so none is written.
  EXPECT_FALSE(fs::exists(hub::repo_folder(weights::hub(), "acme/pinned") / "refs"));

  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, total));
  EXPECT_EQ(calls.back(), std::make_pair(total, total));
  // Progress may stand still between two reports but must not go back.
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_GE(calls[i].first, calls[i - 1].first);
    EXPECT_EQ(calls[i].second, total);  // the table's sizes give the total from the start
  }
  // Nothing missing now: no request at all, one report of nothing to do.
  server.clear_requests();
  ASSERT_EQ(message(run()), "ok");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

TEST_F(FetchTest, PresentFilesCountSilently) {
  Model config_only = speech;
  config_only.files = {"config.json"};
  // Puts config.json and refs/main at the commit the server also answers with, so the missing file
  // lands in the same snapshot.
  plant(config_only);
  plant(pinned, other);
  ASSERT_EQ(message(run()), "ok");
  // The total leaves out pinned, which is complete, but takes in the present config.json of the
  // incomplete model: 22 + 200003 = 200025. The second report therefore starts at 22.
  const std::uint64_t need = small.size() + large.size();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::make_pair(std::uint64_t{0}, need));
  EXPECT_EQ(calls[1], std::make_pair(std::uint64_t{small.size()}, need));  // the transfer's start
  EXPECT_EQ(calls.back(), std::make_pair(need, need));
  for (const auto& r : server.requests()) EXPECT_EQ(r.target.find("config.json"), std::string::npos) << r.target;
  EXPECT_EQ(slurp(local(speech).value() / "model.safetensors"), large);
}

TEST_F(FetchTest, NothingMissingMakesNoRequestAndStillChecksAFolderAdapter) {
  plant(speech);
  plant(pinned, other);
  // Nothing needs downloading, so the report is 0 of 0, but a folder adapter is still looked for
  // and its absence makes the call fail. The message repeats the setting as written, with the "~".
  auto s = run("~/no-adapter");
  EXPECT_EQ(message(s), "adapter is set to the folder ~/no-adapter, which holds no adapter");
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  fs::create_directories(root / "home" / "no-adapter");
  spit(root / "home" / "no-adapter" / "adapter_config.json", "{}");
  EXPECT_EQ(message(run("~/no-adapter")), "ok");
  EXPECT_TRUE(server.requests().empty());

  // A setting that does not parse fails before anything else.
  EXPECT_FALSE(fetch(server.endpoint(), "hf://acme/lora", Quant{}, progress));
}

TEST_F(FetchTest, ResumesFromThePartFile) {
  FakeHub::Faults f;
  // The large file has 200003 bytes, so the first run leaves 150000 in the part file and 50003
  // still to come.
  f.cut_after = 150'000;
  server.set(f);
  auto first = run();
  EXPECT_TRUE(message(first).starts_with("acme/speech: model.safetensors: ")) << message(first);
  server.set({});
  server.clear_requests();
  ASSERT_EQ(message(run()), "ok");
  auto cdn = of(true);
  ASSERT_EQ(cdn.size(), 1u);
  // Ranges count from 0, so the first byte still missing has the number 150000.
  EXPECT_EQ(cdn[0].range, "bytes=150000-");
  // config.json came in the first run: counted silently; then the start, then the bytes the
  // part file already held.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[1].first, small.size());
  EXPECT_EQ(calls[2].first, small.size() + 150'000);
  EXPECT_EQ(calls.back(), std::make_pair(total, total));
  EXPECT_EQ(slurp(local(speech).value() / "model.safetensors"), large);
}

TEST_F(FetchTest, RefusalsNameTheAccountOrTheLogin) {
  for (bool logged_in : {false, true}) {
    // A nested Env puts a token, or an empty one for logged out, in place of the fixture's for
    // this round.
    Env e;
    e.set("HF_TOKEN", logged_in ? "hf_sekrit" : "");
    // Both statuses give the same message: only the presence of a token decides which hint is
    // shown.
    for (int status : {401, 403}) {
      FakeHub::Faults f;
      f.status = status;
      server.set(f);
      auto s = run();
      EXPECT_EQ(message(s), logged_in ? "acme/speech@main: not found, or your Hugging Face account cannot see it"
                                      : "acme/speech@main: not found, or it is private and you are not logged in to "
                                        "Hugging Face (`hf auth login`)");
    }
  }
  FakeHub::Faults f;
  f.status = 500;
  server.set(f);
  // Other statuses are passed on as a number, with the file that was being fetched; config.json is
  // the first one.
  EXPECT_EQ(message(run()), "acme/speech: config.json: the hub answered HTTP status 500");
}

// A file the hub does not have (at the hub or at its download host): the error names the
// repository, the revision and the file, and nothing half-written stays in the cache.
TEST_F(FetchTest, AMissingFileIsNamedAndLeavesNothingBehind) {
  auto files_under = [](const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const fs::path dir = hub::repo_folder(weights::hub(), "acme/speech");
  const std::string table_text =
      "acme/speech@main: the hub has no file model.safetensors (HTTP 404); the model table of this build may be out "
      "of date";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string adapter, want;
  };
  const Case cases[] = {
      {"the hub has no such file",
       [&] { server.add("acme/speech", commit, {{"config.json", {small, false}}}); }, "base", table_text},
      {"the download host refuses it",
       [&] {
         FakeHub::Faults f;
         // The hub still knows the file and redirects, and only the host behind the redirect
         // answers 404. The message must be the same as when the hub itself has no such file.
         f.cdn_status = 404;
         server.set(f);
       },
       "base", table_text},
      {"an adapter reference's file",
       [&] { server.add("acme/speech", commit, {{"config.json", {small, false}}}); }, "hf://acme/speech@main",
       "acme/speech@main: the hub has no file model.safetensors (HTTP 404); check the adapter setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(weights::hub());
    // Called by hand between the cases: the temporary folder stays the same, so the cache is
    // emptied just before and the server filled again before the case changes it.
    SetUp();  // the repositories as they were, no faults
    c.arrange();
    auto s = fetch_models(server.endpoint(), std::vector<Model>{speech}, c.adapter, progress);
    EXPECT_EQ(message(s), c.want);
    // What came whole stays (the configuration and its link); nothing of the refused file.
    for (const auto& f : files_under(dir)) {
      EXPECT_EQ(f.find(".sync.part"), std::string::npos) << f;
      EXPECT_EQ(f.find("model.safetensors"), std::string::npos) << f;
    }
    // is_regular_file follows the link, so this also proves that the blob behind it is there.
    EXPECT_TRUE(fs::is_regular_file(dir / "snapshots" / commit / "config.json"));
    server.set({});
  }
}

// A hub pull request as the revision: sent percent-encoded, kept under refs/refs/pr/N as the
// hub's own tools keep it, and found again without a request.
TEST_F(FetchTest, APullRequestRevision) {
  // The last argument lists the names that lead to this commit.
  server.add("acme/speech", commit, {{"config.json", {small, false}}, {"model.safetensors", {large, true}}},
             {"main", "refs/pr/7"});
  Model pr = speech;
  pr.revision = "refs/pr/7";
  // With no size but a digest and an estimate, the model looks like a table row whose exact size
  // is not pinned.
  pr.sizes[1] = 0;
  pr.about = {0, 1'000};  // an approximate size: counted until the transfer tells the real one
  pr.sha256[1] = digest::sha256(large);
  ASSERT_EQ(message(fetch_models(server.endpoint(), std::vector<Model>{pr}, "base", progress)), "ok");
  // The slashes inside the revision are sent as %2F, so it stays one part of the address and
  // cannot run into the file's path.
  for (const auto& r : of(false)) EXPECT_TRUE(r.target.starts_with("/acme/speech/resolve/refs%2Fpr%2F7/")) << r.target;
  const fs::path dir = hub::repo_folder(weights::hub(), "acme/speech");
  EXPECT_EQ(slurp(dir / "refs" / "refs" / "pr" / "7"), commit);
  EXPECT_EQ(local(pr).value(), dir / "snapshots" / commit);
  // The first total is 22 + 1000 = 1022, and the last one 22 + 200003 = 200025.
  EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{small.size() + 1'000}));
  // The size came from the hub: the total took it in place of the approximate one when its
  // transfer started.
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{small.size() + large.size()}, std::uint64_t{small.size() + large.size()}));
  server.clear_requests();
  ASSERT_EQ(message(fetch_models(server.endpoint(), std::vector<Model>{pr}, "base", progress)), "ok");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetchTest, APinnedDigestMismatchRemovesBlobAndLink) {
  // With speech present, pinned is the only model fetched and so the only one to get the wrong
  // bytes.
  plant(speech);
  FakeHub::Faults f;
  f.wrong_bytes = true;
  server.set(f);
  auto s = run();
  ASSERT_FALSE(s);
  EXPECT_TRUE(message(s).starts_with("acme/pinned/vocab.json did not match its pinned SHA-256 (got ")) << message(s);
  EXPECT_TRUE(message(s).ends_with("); it was removed, try again")) << message(s);
  fs::path dir = hub::repo_folder(weights::hub(), "acme/pinned");
  // Both the blob and the link have to go. If they stayed, the next run would count the file as
  // present and not fetch it again.
  EXPECT_FALSE(fs::exists(dir / "blobs" / FakeHub::small_etag(vocab)));
  // is_symlink looks at the link itself, whereas exists would also say false for a link left
  // pointing at nothing.
  EXPECT_FALSE(fs::is_symlink(dir / "snapshots" / other / "vocab.json"));

  server.set({});
  server.clear_requests();
  ASSERT_EQ(message(run()), "ok");
  EXPECT_FALSE(server.requests().empty());
  EXPECT_EQ(slurp(local(pinned).value() / "vocab.json"), vocab);
}

TEST_F(FetchTest, ADigestMismatchDeletesNothingOutsideTheBlobs) {
  plant(speech);
  // Someone made the blob a link to a file elsewhere.
  fs::path dir = hub::repo_folder(weights::hub(), "acme/pinned");
  fs::create_directories(dir / "blobs");
  spit(root / "elsewhere.json", "not the vocabulary");
  // The link sits under the name the blob would have, so its content is what gets compared with
  // the digest, and it does not match.
  fs::create_symlink(root / "elsewhere.json", dir / "blobs" / FakeHub::small_etag(vocab));
  auto s = run();
  EXPECT_TRUE(message(s).starts_with("acme/pinned/vocab.json did not match")) << message(s);
  // Clearing up may take away the link in blobs, but not the file it leads to.
  EXPECT_EQ(slurp(root / "elsewhere.json"), "not the vocabulary");
  EXPECT_FALSE(fs::is_symlink(dir / "snapshots" / other / "vocab.json"));
}

TEST_F(FetchTest, WhatDidNotLandIsSaid) {
  plant(speech);
  FakeHub::Faults f;
  f.commit = commit;  // not the pinned one
  server.set(f);
  // The server now answers with a commit other than the one asked for, so the file does not belong
  // to the pinned snapshot and no snapshot is made.
  EXPECT_EQ(message(run()), "acme/pinned did not land in the cache: the hub answered commit " + commit +
                                " for acme/pinned@" + other);
  EXPECT_FALSE(fs::exists(hub::repo_folder(weights::hub(), "acme/pinned") / "snapshots"));

  // A branch that moves between two files leaves the snapshot incomplete.
  fs::remove_all(hub::repo_folder(weights::hub(), "acme/speech"));
  plant(pinned, other);
  f = {};
  // config.json lands in the snapshot of one commit and model.safetensors in that of the other, so
  // neither snapshot holds both files.
  f.commit_for["model.safetensors"] = other;
  server.set(f);
  EXPECT_EQ(message(run()), "acme/speech did not land in the cache: acme/speech@main is not downloaded (run `quillfen fetch`)");
}

TEST_F(FetchTest, HostileValuesAreRefused) {
  FakeHub::Faults f;
  // The commit names a folder under snapshots and the etag names a file under blobs. Both come
  // from the server, so anything but hexadecimal digits of the right length is refused before it
  // is used in a path.
  f.commit_header = "../../../escaped";
  server.set(f);
  EXPECT_EQ(message(run()),
            "acme/speech: config.json: the hub's commit id (x-repo-commit) is missing or not 40 lower-case hexadecimal digits");
  f = {};
  f.etag_header = "\"../../../escaped\"";
  server.set(f);
  EXPECT_EQ(message(run()), "acme/speech: config.json: the hub's etag is missing or not 40 or 64 hexadecimal digits");
  EXPECT_FALSE(fs::exists(root / "escaped"));
  EXPECT_FALSE(fs::exists(root / "hub" / "escaped"));
}

TEST_F(FetchTest, TheTokenReachesTheHubButNotTheRedirectHost) {
  env.set("HF_TOKEN", "hf_sekrit");
  ASSERT_EQ(message(run()), "ok");
  // The loops below would pass without checking anything if a list were empty, so both kinds of
  // request must have been made.
  ASSERT_FALSE(of(false).empty());
  ASSERT_FALSE(of(true).empty());
  for (const auto& r : of(false)) EXPECT_EQ(r.authorization, "Bearer hf_sekrit") << r.target;
  // The token belongs to the hub, so the request that follows the redirect to the other host goes
  // out without it.
  for (const auto& r : of(true)) EXPECT_EQ(r.authorization, "") << r.target;
}

}  // namespace
}  // namespace quillfen::weights
