/*
 * Runs the hub client's download against a fake server and checks three things: the returned
 * result, the files left in the cache and the requests the server saw. The fixture gives each test
 * its own temporary root, cache folder and server holding one small and one large file. A test
 * typically sets Faults on the server, calls download with a Recorder, then compares progress
 * events and paths. Faults stay in force until the next set, and cached blobs and logged requests
 * carry over between passes, so loops clear what they must not inherit. The last two tests need no
 * server: they check client construction and the naming helpers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quillfen/engine/hub.hpp"
#include "support/fake_hub.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::hub {
namespace {

namespace fs = std::filesystem;
using quillfen::testing::FakeHub;
using quillfen::testing::slurp;
using quillfen::testing::spit;
using quillfen::testing::TempDir;

// Both are 40 lower-case hex digits, the form is_commit accepts; tests derive the 39-digit,
// 41-digit and upper-case variants from this shape.
const std::string commit = "0123456789abcdef0123456789abcdef01234567";
const std::string other = "89abcdef0123456789abcdef0123456789abcdef";

// Deterministic filler: the same n and seed give the same bytes, so the SHA-256 used as a blob
// name is stable between runs. Unsigned arithmetic wraps by definition, so overflow in the
// multiplication is harmless.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very few steps; a
    // short period could hide a resume at the wrong offset.
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// Records the progress protocol as it is called.
struct Recorder : Progress {
  // Neither events nor bytes is cleared by start, so a test that compares them uses a new Recorder
  // for each download.
  std::vector<std::string> events;
  std::uint64_t bytes = 0;
  bool just_started = false;
  void start(std::uint64_t length) override {
    events.push_back("start " + std::to_string(length));
    just_started = true;
  }
  // The first call after start gives the bytes already on disk, even when that is 0; later calls
  // collapse into a single "wrote", so expectations don't depend on buffer sizes. For example,
  // start(300000), then wrote(100000), wrote(65536) and wrote(134464), record "start 300000",
  // "resumed 100000", "wrote", with bytes at 300000. A start must come first, since the else
  // branch reads events.back().
  void wrote(std::uint64_t n) override {
    if (just_started) events.push_back("resumed " + std::to_string(n));  // the call right after start
    else if (events.back() != "wrote") events.push_back("wrote");
    just_started = false;
    bytes += n;
  }
  void end() override { events.push_back("end " + std::to_string(bytes)); }
};

class HubTest : public ::testing::Test {
 protected:
  TempDir root;
  // Declared after root because members are initialised in declaration order. The cache sits one
  // level below root, so a path that climbs out of it still lands inside the temporary folder,
  // where a test can look for it.
  struct {
    fs::path dir;
    const fs::path& path() const { return dir; }
  } cache{root / "cache"};
  FakeHub server;
  const std::string small = R"({"hidden_size": 8})";
  const std::string large = pattern(300'000, 7);

  void SetUp() override {
    // The flag is true for the large file, whose blob is expected under its SHA-256 and whose
    // bytes come from the download host; the small file's blob is named by small_etag.
    server.add("acme/tiny", commit, {{"config.json", {small, false}}, {"weights/model.safetensors", {large, true}}});
  }

  Client client(std::optional<std::string> token = std::nullopt) {
    // The endpoint gets a trailing slash on purpose: request targets are later expected to begin
    // with a single slash.
    auto c = Client::make(Options{.cache = cache.path(), .endpoint = server.endpoint() + "/", .token = token});
    EXPECT_TRUE(c) << c.error().message();
    // The explicit move is needed because *c is an lvalue inside the result and would otherwise be
    // copied.
    return std::move(*c);
  }

  fs::path repo() const { return cache.path() / "models--acme--tiny"; }
  std::vector<FakeHub::Request> cdn_requests() const {
    std::vector<FakeHub::Request> out;
    for (auto& r : server.requests())
      if (r.cdn) out.push_back(r);
    return out;
  }
};

TEST_F(HubTest, FreshDownloadLaysOutBlobsLinksAndRefs) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    // Without this the second pass would find the blob from the first and link it without
    // transferring anything.
    fs::remove_all(repo());
    FakeHub::Faults f;
    f.chunked = chunked;
    server.set(f);
    auto c = client();
    struct Case {
      std::string path;
      const std::string& bytes;
      std::string blob, link;
    };
    // Links are relative, with one ".." for each folder between the link and the repo folder:
    // snapshots/<commit>/config.json needs two, and the extra weights folder makes it three.
    const Case cases[] = {
        {"config.json", small, FakeHub::small_etag(small), "../../blobs/" + FakeHub::small_etag(small)},
        {"weights/model.safetensors", large, FakeHub::sha256(large), "../../../blobs/" + FakeHub::sha256(large)},
    };
    for (const auto& k : cases) {
      Recorder rec;
      auto got = c.download("acme/tiny", "main", k.path, k.bytes.size(), rec);
      ASSERT_TRUE(got) << got.error().error.message();
      EXPECT_EQ(*got, repo() / "snapshots" / commit / k.path);
      ASSERT_TRUE(fs::is_symlink(*got));
      EXPECT_EQ(fs::read_symlink(*got).string(), k.link);
      // Both sides are made canonical, since the temporary folder may itself be reached through a
      // symlink.
      EXPECT_EQ(fs::canonical(*got), fs::canonical(repo() / "blobs" / k.blob));
      EXPECT_EQ(slurp(*got), k.bytes);
      EXPECT_FALSE(fs::exists(repo() / "blobs" / (k.blob + ".sync.part")));
      // A fresh download still reports its starting point, as "resumed 0", and the total is known
      // at start even for a chunked body.
      EXPECT_EQ((std::vector<std::string>{"start " + std::to_string(k.bytes.size()), "resumed 0", "wrote",
                                           "end " + std::to_string(k.bytes.size())}),
                rec.events);
    }
    EXPECT_EQ(slurp(repo() / "refs" / "main"), commit);
  }
}

TEST_F(HubTest, CommitRevisionIsLowerCasedAndWritesNoRef) {
  std::string upper = commit;
  // The cast matters because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Recorder rec;
  // An expected size of 0 means the caller doesn't know the size, so no comparison is made.
  auto got = client().download("acme/tiny", upper, "config.json", 0, rec);
  ASSERT_TRUE(got) << got.error().error.message();
  EXPECT_EQ(*got, repo() / "snapshots" / commit / "config.json");
  // A commit names itself, so there is no branch or tag to record and not even the refs folder
  // appears.
  EXPECT_FALSE(fs::exists(repo() / "refs"));
  EXPECT_EQ(server.requests().front().target, "/acme/tiny/resolve/" + commit + "/config.json");
}

TEST_F(HubTest, SegmentsArePercentEncoded) {
  server.add("acme/tiny", commit, {{"dir/a b#c?.json", {small, false}}}, {"v1.0+x"});
  Recorder rec;
  auto got = client().download("acme/tiny", "v1.0+x", "dir/a b#c?.json", 0, rec);
  ASSERT_TRUE(got) << got.error().error.message();
  // The slash between path segments stays, while "+", space, "#" and "?" are escaped; on disk the
  // ref keeps its plain name.
  EXPECT_EQ(server.requests().front().target, "/acme/tiny/resolve/v1.0%2Bx/dir/a%20b%23c%3F.json");
  EXPECT_EQ(slurp(*got), small);
  EXPECT_EQ(slurp(repo() / "refs" / "v1.0+x"), commit);
}

TEST_F(HubTest, ACutTransferResumesFromItsPartFile) {
  for (bool ignore_range : {false, true}) {
    SCOPED_TRACE(ignore_range ? "server ignores Range" : "server honours Range");
    fs::remove_all(repo());
    server.clear_requests();
    FakeHub::Faults f;
    f.cut_after = 100'000;
    server.set(f);
    auto c = client();
    Recorder first;
    auto cut = c.download("acme/tiny", "main", "weights/model.safetensors", large.size(), first);
    ASSERT_FALSE(cut);
    // Status 0 marks a failure that isn't an HTTP refusal.
    EXPECT_EQ(cut.error().status, 0);
    fs::path part = repo() / "blobs" / (FakeHub::sha256(large) + ".sync.part");
    // The bytes received before the cut must stay on disk, as the second attempt computes its
    // Range from this length.
    ASSERT_EQ(fs::file_size(part), 100'000u);
    EXPECT_FALSE(fs::exists(repo() / "snapshots" / commit / "weights/model.safetensors"));

    f.cut_after.reset();
    f.ignore_range = ignore_range;
    server.set(f);
    // Cleared so that cdn[0] below is the request of the second attempt.
    server.clear_requests();
    Recorder second;
    auto got = c.download("acme/tiny", "main", "weights/model.safetensors", large.size(), second);
    ASSERT_TRUE(got) << got.error().error.message();
    EXPECT_EQ(slurp(*got), large);
    auto cdn = cdn_requests();
    // One request is enough even when Range is ignored: the client must cope with a full body in
    // that same response instead of asking again.
    ASSERT_EQ(cdn.size(), 1u);
    EXPECT_EQ(cdn[0].range, "bytes=100000-");
    if (!ignore_range) {
      // Here 100000 bytes count as resumed and the remaining 200000 as written, which adds up to
      // 300000.
      EXPECT_EQ(second.events, (std::vector<std::string>{"start 300000", "resumed 100000", "wrote", "end 300000"}));
      EXPECT_EQ(second.bytes, large.size());
    }
    EXPECT_FALSE(fs::exists(part));
  }
}

TEST_F(HubTest, RefusedRequestsCarryTheirStatus) {
  for (int status : {401, 403, 404, 500}) {
    FakeHub::Faults f;
    f.status = status;
    server.set(f);
    Recorder rec;
    auto got = client("hf_secret").download("acme/tiny", "main", "config.json", 0, rec);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, status);
    EXPECT_EQ(got.error().error.message(), "config.json: the hub answered HTTP status " + std::to_string(status));
    // Progress must not start until the answer has been accepted.
    EXPECT_TRUE(rec.events.empty());
  }
  FakeHub::Faults f;
  // The hub itself answers normally here and the second host refuses, which the message tells
  // apart by saying "the download host".
  f.cdn_status = 403;
  server.set(f);
  Recorder rec;
  auto got = client().download("acme/tiny", "main", "weights/model.safetensors", 0, rec);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 403);
  EXPECT_EQ(got.error().error.message(), "weights/model.safetensors: the download host answered HTTP status 403");
  // A missing file is the server's 404 too.
  server.set({});
  got = client().download("acme/tiny", "main", "nope.json", 0, rec);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 404);
}

TEST_F(HubTest, HostileHeaderValuesAreRefused) {
  struct Case {
    const char* what;
    FakeHub::Faults faults;
  };
  // Builds a Faults that differs from the defaults in what the given lambda sets, so each case has
  // one cause.
  auto with = [](auto set) {
    FakeHub::Faults f;
    set(f);
    return f;
  };
  // The size cases cover separate limits: the 23-digit value doesn't fit in 64 bits, while
  // 100000000000000 does and must still be refused.
  const Case cases[] = {
      {"commit climbing out", with([](auto& f) { f.commit_header = "../../../escaped"; })},
      {"commit in upper case", with([](auto& f) { f.commit_header = "0123456789ABCDEF0123456789ABCDEF01234567"; })},
      {"short commit", with([](auto& f) { f.commit_header = commit.substr(1); })},
      {"no commit", with([](auto& f) { f.commit_header = ""; })},
      {"etag climbing out", with([](auto& f) { f.etag_header = "\"../../../escaped\""; })},
      {"etag of 41 digits", with([](auto& f) { f.etag_header = "\"" + commit + "0\""; })},
      {"etag with a slash", with([](auto& f) { f.etag_header = "\"0123456789abcdef0123/56789abcdef01234567\""; })},
      {"negative size", with([](auto& f) { f.size_header = "-1"; })},
      {"size with letters", with([](auto& f) { f.size_header = "12abc"; })},
      {"size past 64 bits", with([](auto& f) { f.size_header = "99999999999999999999999"; })},
      {"size past the hub's limit", with([](auto& f) { f.size_header = "100000000000000"; })},
      {"redirect to a file", with([](auto& f) { f.location_header = "file:///etc/passwd"; })},
      {"redirect to ftp", with([](auto& f) { f.location_header = "ftp://127.0.0.2/x"; })},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(cache.path() / "models--acme--tiny");
    server.set(k.faults);
    Recorder rec;
    auto got = client().download("acme/tiny", "main", "weights/model.safetensors", 0, rec);
    EXPECT_FALSE(got);
    EXPECT_FALSE(fs::exists(repo() / "snapshots"));
    EXPECT_FALSE(fs::exists(repo() / "refs"));
    // From snapshots or blobs, "../../../escaped" climbs past the repo folder and the cache to
    // root, so this is where such a file would appear.
    EXPECT_FALSE(fs::exists(root / "escaped"));
  }
  // A weak tag in quotes is a tag like any other.
  FakeHub::Faults weak;
  weak.etag_header = "W/\"" + FakeHub::sha256(large) + "\"";
  server.set(weak);
  Recorder rec;
  EXPECT_TRUE(client().download("acme/tiny", "main", "weights/model.safetensors", 0, rec));
}

TEST_F(HubTest, UnusableNamesAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string repo, revision, path;
  };
  // In order: too few and too many parts in the repo name, ".." in each of the three fields, an
  // empty segment, a control character and an empty path.
  const Case cases[] = {
      {"acme", "main", "config.json"},        {"acme/tiny/x", "main", "config.json"},
      {"acme/..", "main", "config.json"},     {"acme/tiny", "..", "config.json"},
      {"acme/tiny", "main", "../config.json"}, {"acme/tiny", "main", "a//config.json"},
      {"acme/tiny", "ma\nin", "config.json"}, {"acme/tiny", "main", ""},
  };
  for (const auto& k : cases) {
    Recorder rec;
    auto got = client().download(k.repo, k.revision, k.path, 0, rec);
    ASSERT_FALSE(got) << k.repo << " " << k.revision << " " << k.path;
    EXPECT_TRUE(got.error().error.is(ErrorKind::argument));
  }
  // Checked once after the loop, so it covers every case.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HubTest, SizesAreChecked) {
  Recorder rec;
  // The hub's announced size is compared first: 300000 against 300001 fails before the download
  // host is contacted.
  auto got = client().download("acme/tiny", "main", "weights/model.safetensors", large.size() + 1, rec);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error.message(), "weights/model.safetensors: the hub has 300000 bytes, 300001 were expected");
  EXPECT_TRUE(cdn_requests().empty());  // nothing was transferred

  // The server announces less than it sends.
  FakeHub::Faults f;
  // Announces 299990 bytes for a body of 300000. The caller passes 0 below, so the failure comes
  // from the transfer and not from the expected size.
  f.size_header = std::to_string(large.size() - 10);
  server.set(f);
  got = client().download("acme/tiny", "main", "weights/model.safetensors", 0, rec);
  ASSERT_FALSE(got);
  EXPECT_FALSE(fs::exists(repo() / "blobs" / FakeHub::sha256(large)));
}

TEST_F(HubTest, LargeFileWithWrongBytesLeavesNothing) {
  FakeHub::Faults f;
  f.wrong_bytes = true;
  server.set(f);
  Recorder rec;
  auto got = client().download("acme/tiny", "main", "weights/model.safetensors", large.size(), rec);
  ASSERT_FALSE(got);
  // Compared by prefix because the message goes on with the digest that was computed.
  EXPECT_TRUE(got.error().error.message().starts_with(
      "weights/model.safetensors: the downloaded bytes do not match their SHA-256 (got "))
      << got.error().error.message();
  std::string sha = FakeHub::sha256(large);
  EXPECT_FALSE(fs::exists(repo() / "blobs" / sha));
  // Unlike after a cut transfer, the part file must go: resuming from wrong bytes would fail the
  // digest again.
  EXPECT_FALSE(fs::exists(repo() / "blobs" / (sha + ".sync.part")));
  EXPECT_FALSE(fs::exists(repo() / "snapshots" / commit / "weights/model.safetensors"));
}

TEST_F(HubTest, AnotherCommitThanThePinnedOneIsRefused) {
  FakeHub::Faults f;
  f.commit = other;
  server.set(f);
  Recorder rec;
  auto got = client().download("acme/tiny", commit, "config.json", 0, rec);
  ASSERT_FALSE(got);
  // The flag lets a caller recognise this failure without parsing the message.
  EXPECT_TRUE(got.error().other_commit);
  EXPECT_EQ(got.error().error.message(), "the hub answered commit " + other + " for acme/tiny@" + commit);
  EXPECT_FALSE(fs::exists(repo() / "snapshots"));
  // For a branch, whatever commit it points at is the one taken.
  got = client().download("acme/tiny", "main", "config.json", 0, rec);
  ASSERT_TRUE(got);
  EXPECT_EQ(slurp(repo() / "refs" / "main"), other);
}

TEST_F(HubTest, AnExistingBlobIsLinkedWithoutATransfer) {
  Recorder rec;
  ASSERT_TRUE(client().download("acme/tiny", "main", "weights/model.safetensors", 0, rec));
  // The new commit holds the same bytes, hence the same SHA-256 and blob name; main now leads to
  // it, so a new link is needed but no new blob.
  server.add("acme/tiny", other, {{"weights/model.safetensors", {large, true}}});
  server.clear_requests();
  Recorder again;
  auto got = client().download("acme/tiny", "main", "weights/model.safetensors", 0, again);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, repo() / "snapshots" / other / "weights/model.safetensors");
  EXPECT_EQ(slurp(*got), large);
  EXPECT_TRUE(cdn_requests().empty());
  EXPECT_TRUE(again.events.empty());
}

TEST_F(HubTest, TheTokenGoesToTheHubHostOnly) {
  Recorder rec;
  auto c = client("hf_secret");
  EXPECT_TRUE(c.sends_token());
  ASSERT_TRUE(c.download("acme/tiny", "main", "weights/model.safetensors", 0, rec));
  auto requests = server.requests();
  // At least one request to the hub and one to the download host, so the loop below checks both
  // kinds.
  ASSERT_GE(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.authorization, r.cdn ? "" : "Bearer hf_secret") << r.target;
  EXPECT_EQ(cdn_requests().size(), 1u);

  // No token, no header.
  server.clear_requests();
  // Starts from an empty repo folder, so nothing cached by the first download can affect this one.
  fs::remove_all(repo());
  ASSERT_TRUE(client().download("acme/tiny", "main", "config.json", 0, rec));
  for (const auto& r : server.requests()) EXPECT_EQ(r.authorization, "");
}

TEST(HubClient, TokenRules) {
  TempDir cache;
  struct Case {
    std::string endpoint;
    bool sends;
  };
  // A token that may not be sent isn't an error: the client is still made and sends_token reports
  // false. Plain http is accepted for loopback hosts.
  const Case cases[] = {
      {"https://hub.example", true},
      {"http://hub.example", false},  // never in the clear to a remote host
      {"http://127.0.0.1:9", true},
      {"http://localhost:9", true},
  };
  for (const auto& k : cases) {
    auto c = Client::make({.cache = cache.path(), .endpoint = k.endpoint, .token = "tok"});
    ASSERT_TRUE(c) << k.endpoint;
    EXPECT_EQ(c->sends_token(), k.sends) << k.endpoint;
  }
  // The explicit length of 7 keeps the NUL in the string; built from the literal alone it would
  // stop after six valid characters.
  for (std::string bad : {std::string("sekrit\r\nX-Evil: 1"), std::string("sek rit"), std::string("sekrit\0", 7)}) {
    auto c = Client::make({.cache = cache.path(), .endpoint = "https://hub.example", .token = bad});
    ASSERT_FALSE(c);
    // "sek" begins all three tokens, so this shows that the error text doesn't repeat the token.
    EXPECT_EQ(c.error().message().find("sek"), std::string::npos);
  }
  for (std::string bad : {"ftp://hub.example", "file:///tmp", "not a url", ""}) {
    auto c = Client::make({.cache = cache.path(), .endpoint = bad, .token = std::nullopt});
    EXPECT_FALSE(c) << bad;
  }
}

TEST(HubLayout, Names) {
  EXPECT_EQ(repo_folder("/c", "microsoft/wavlm-base-plus"), fs::path("/c/models--microsoft--wavlm-base-plus"));
  // is_commit takes lower case only, while is_hex40 takes either case; both want exactly 40
  // digits.
  EXPECT_TRUE(is_commit(commit));
  EXPECT_FALSE(is_commit("0123456789ABCDEF0123456789abcdef01234567"));
  EXPECT_TRUE(is_hex40("0123456789ABCDEF0123456789abcdef01234567"));
  EXPECT_FALSE(is_hex40(commit + "0"));
  EXPECT_FALSE(is_hex40("g123456789abcdef0123456789abcdef01234567"));
  // Dots are refused only as a whole segment "." or "..", so "c..d" passes.
  for (std::string_view ok : {"a", "a/b", "a.b/c..d", "sp ace"}) EXPECT_TRUE(plain_path(ok)) << ok;
  for (std::string_view bad : {"", "/a", "a/", "a//b", ".", "..", "a/../b", "a/./b", "a\tb", "a\x7f"})
    EXPECT_FALSE(plain_path(bad)) << bad;
  // Escaping works on UTF-8 bytes, so "é" becomes %C3%A9. A "%" is escaped too, which means text
  // that is already encoded would be encoded a second time.
  EXPECT_EQ(encode_segments("a b/c%d/é~_.-"), "a%20b/c%25d/%C3%A9~_.-");
}

}  // namespace
}  // namespace quillfen::hub
