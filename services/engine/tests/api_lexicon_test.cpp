// The lexicon routes: over the real program with the mock engine (curl for the uploads a
// browser would send, sox to read a played sample), and in process where the engine must be
// slow, failing or counted.
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_rig.hpp"

namespace quillfen::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The refusals are compared as raw bodies, so these hold the exact JSON text. The last one is the
// bare message, which the tests wrap in an error object themselves.
const std::string unprocessable = R"({"error":"The request was missing something or had the wrong shape."})";
const std::string no_entry = R"({"error":"That name is not in the lexicon."})";
const std::string no_recording = R"({"error":"That recording does not exist."})";
const std::string too_long = "A name's recording can be at most 30 seconds long.";

// Sends the parts as one multipart body in the order given, which matters to the cases where a
// part is repeated. It takes the common Api type, so it serves both the real program and the
// in-process rig.
Reply upload(const Api& api, const std::string& target, const std::vector<FormPart>& parts) {
  Form f = form(parts);
  return api.call("POST", target, f.body, {{"Content-Type", f.content_type}});
}

// The file name is what makes the part an upload; the tests build the part by hand with no name
// when they want audio sent as a plain field.
FormPart audio_part(std::string bytes, std::string file = "clip.wav") { return {"audio", std::move(file), std::move(bytes)}; }

// Parses without exceptions: a body that is not JSON yields a discarded value, and the failed
// status check above it tells what came back.
json entry_of(const Reply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body, nullptr, false);
}

// Enrols a name and returns its id. With a sample, the entry starts out with a recording of 0.5 s
// as number 0.
std::string create(const Api& api, const std::string& written, bool with_sample = false) {
  std::vector<FormPart> parts{{"written", std::nullopt, written}};
  if (with_sample) parts.push_back(audio_part(wav_bytes(0.5)));
  return entry_of(upload(api, "/api/lexicon", parts))["id"];
}

// Sample numbers in the order the entry lists them; the tests compare this with an ascending list,
// so the order is checked too.
std::vector<unsigned> numbers(const json& entry) {
  std::vector<unsigned> out;
  for (const auto& s : entry["samples"]) out.push_back(s["n"]);
  return out;
}

// Looks the entry up through the list route, so it shows what the running server holds, not what
// is on disk. An id that is not listed gives a JSON null.
json listed(const Api& api, const std::string& id) {
  // The reply needs a name of its own: a loop straight over a member of the temporary would
  // outlive the object it reads.
  const json all = api.json("GET", "/api/lexicon");
  for (const auto& e : all["entries"])
    if (e["id"] == id) return e;
  return nullptr;
}

// Tests compare count() before and after a call, so they need not start from an empty lexicon.
class LexiconTest : public ServedSuite {
 protected:
  TempDir scratch;
  std::size_t count() const { return api.json("GET", "/api/lexicon")["entries"].size(); }
};

// Each refused row must leave the number of entries alone, and each accepted one must raise it by
// one.
TEST_F(LexiconTest, CreateChecksTheSpellingThenTheAudio) {
  const std::string good = wav_bytes(0.5);
  struct Case {
    std::string what;
    std::vector<FormPart> parts;
    int status;
    std::string error;          // for refusals; empty: the fixed 422 text
    json written = nullptr;     // for successes
    json world = nullptr;
    std::size_t samples = 0;
  };
  // Rows with two things wrong show the order: a blank spelling with junk audio is refused for the
  // spelling. Of several audio files only the last is read, so junk before a good one does no
  // harm, and an audio field without a file name is passed over when a file follows. At 16 kHz, 30
  // + 1/16000 s is 480001 samples, one more than the 480000 allowed.
  const Case cases[] = {
      {"trimmed", {{"written", {}, "  Tovrin  "}, {"world", {}, "   "}}, 200, "", "Tovrin", nullptr, 0},
      {"with a notebook", {{"world", {}, " Moor "}, {"written", {}, "Ada"}, {"note", {}, "ignored"}}, 200, "", "Ada", "Moor", 0},
      {"blank", {{"written", {}, " \t "}}, 400, "A name needs a spelling."},
      {"no spelling", {{"world", {}, "Moor"}}, 422, ""},
      {"nothing", {}, 422, ""},
      {"audio without a file name", {{"written", {}, "Bo"}, {"audio", {}, good}}, 400, "A recording must be sent as a file."},
      {"a file after it", {{"written", {}, "Bo"}, {"audio", {}, good}, audio_part(good)}, 200, "", "Bo", nullptr, 1},
      {"with a sample", {{"written", {}, "Cyl"}, audio_part(good)}, 200, "", "Cyl", nullptr, 1},
      {"the last file counts", {{"written", {}, "Dov"}, audio_part("junk"), audio_part(good)}, 200, "", "Dov", nullptr, 1},
      {"blank before bad audio", {{"written", {}, ""}, audio_part("junk")}, 400, "A name needs a spelling."},
      {"not a WAV", {{"written", {}, "Eli"}, audio_part("junk")}, 400, "That recording is not a WAV file."},
      {"8 kHz", {{"written", {}, "Fay"}, audio_part(wav_bytes(0.5, 8000))}, 400, "A recording must be 16 kHz, mono, 16-bit WAV."},
      {"empty", {{"written", {}, "Gus"}, audio_part(wav_bytes(0))}, 400, "That recording is empty."},
      {"over 30 s", {{"written", {}, "Hal"}, audio_part(wav_bytes(30 + 1 / 16000.0))}, 400, too_long},
  };
  for (const Case& c : cases) {
    const std::size_t before = count();
    Reply r = upload(api, "/api/lexicon", c.parts);
    ASSERT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status != 200) {
      // An empty error in the table stands for the fixed text of a 422; the others are messages to
      // be wrapped.
      EXPECT_EQ(r.body, c.error.empty() ? unprocessable : json({{"error", c.error}}).dump()) << c.what;
      EXPECT_EQ(count(), before) << c.what << ": nothing is created";
      continue;
    }
    json e = json::parse(r.body);
    // Checked on the raw text, because a parsed json object does not keep the order in which the
    // keys were sent.
    EXPECT_TRUE(r.body.starts_with(R"({"id":")")) << r.body;
    EXPECT_EQ(e["written"], c.written) << c.what;
    EXPECT_EQ(e["world"], c.world) << c.what;
    // Holds also for the row that sends a note: creation ignores that part, and a note is set by
    // PATCH.
    EXPECT_EQ(e["note"], nullptr) << c.what;
    ASSERT_EQ(e["samples"].size(), c.samples) << c.what;
    if (c.samples) {
      EXPECT_EQ(e["samples"][0]["n"], 0);
      EXPECT_EQ(e["samples"][0]["seconds"], 0.5);
      EXPECT_EQ(e["samples"][0]["source"], "recorded");
      EXPECT_FALSE(e["samples"][0]["heard_as"].get<std::string>().empty());
      EXPECT_TRUE(fs::exists(api.data() / "lexicon" / e["id"].get<std::string>() / "0.wav"));
    }
    EXPECT_EQ(count(), before + 1);
  }
  // A body that is not multipart is the frame's to refuse.
  EXPECT_EQ(api.call("POST", "/api/lexicon", "{}", {{"Content-Type", "application/json"}}).status, 400);

  // The engine learns at most 30 s of a sample in one go, on either route.
  const std::string id = create(api, "Long");
  // Exactly 30 s is still accepted; the limit is inclusive.
  json longest = entry_of(upload(api, "/api/lexicon/" + id + "/samples", {audio_part(wav_bytes(30))}));
  ASSERT_EQ(longest["samples"].size(), 1u);
  EXPECT_EQ(longest["samples"][0]["seconds"], 30.0);
  Reply over = upload(api, "/api/lexicon/" + id + "/samples", {audio_part(wav_bytes(30 + 1 / 16000.0))});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, json({{"error", too_long}}).dump());
  // The refused upload added nothing to the one sample.
  EXPECT_EQ(listed(api, id)["samples"].size(), 1u);
}

TEST_F(LexiconTest, AnUploadBeyondTheLimitIsUnprocessable) {
  const std::size_t before = count();
  // The audio alone is 2 MiB, and the spelling and the part headers come on top. Its content is no
  // WAV either, which would give a 400, so the 422 shows that the size is judged before the audio
  // is looked at.
  Form f = form({{"written", std::nullopt, "Big"}, audio_part(std::string(2 * 1024 * 1024, 'x'))});
  Reply r = api.call("POST", "/api/lexicon", f.body, {{"Content-Type", f.content_type}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, unprocessable);
  EXPECT_EQ(count(), before);
}

TEST_F(LexiconTest, UploadsWithCurl) {
  const fs::path dir = scratch.path();
  struct File {
    std::string name;
    std::string bytes;
    int status;
    std::string error;
  };
  const File files[] = {
      {"good.wav", wav_bytes(0.4), 200, ""},
      {"low.wav", wav_bytes(0.4, 8000), 400, "A recording must be 16 kHz, mono, 16-bit WAV."},
      {"stereo.wav", wav_bytes(0.4, 16000, 2), 400, "A recording must be 16 kHz, mono, 16-bit WAV."},
      {"deep.wav", wav_bytes(0.4, 16000, 1, 24), 400, "A recording must be 16 kHz, mono, 16-bit WAV."},
      {"empty.wav", wav_bytes(0), 400, "That recording is empty."},
      {"text.wav", "this is not audio at all", 400, "That recording is not a WAV file."},
  };
  // A status of 0 means that no HTTP answer came: curl could not open the file to send.
  CurlReply made = curl(api.port(), "POST", "/api/lexicon", {"written=Mira", "audio=@" + (dir / "none").string()}, dir);
  EXPECT_EQ(made.status, 0) << "curl refuses a missing file itself";
  for (const File& f : files) spit(dir / f.name, f.bytes);
  // The spaces around the spelling go through curl as typed and are trimmed by the server. This
  // recording becomes sample 0.
  made = curl(api.port(), "POST", "/api/lexicon", {"written= Mira ", "audio=@" + (dir / "good.wav").string()}, dir);
  ASSERT_EQ(made.status, 200) << made.body;
  json entry = json::parse(made.body);
  EXPECT_EQ(entry["written"], "Mira");
  const std::string id = entry["id"];
  // The same entry takes all the files in turn. Only good.wav is accepted, as number 1, and the
  // five refused ones must not use up numbers.
  for (const File& f : files) {
    CurlReply r = curl(api.port(), "POST", "/api/lexicon/" + id + "/samples", {"audio=@" + (dir / f.name).string()}, dir);
    ASSERT_EQ(r.status, f.status) << f.name << ": " << r.body;
    if (f.status == 400) {
      EXPECT_EQ(json::parse(r.body), json({{"error", f.error}})) << f.name;
    }
  }
  EXPECT_EQ(numbers(listed(api, id)), (std::vector<unsigned>{0, 1}));

  // A played sample is a 16 kHz mono 16-bit WAV to sox.
  Reply played = api.call("GET", "/api/lexicon/" + id + "/samples/1.wav");
  ASSERT_EQ(played.status, 200);
  EXPECT_EQ(played.header("content-type"), std::optional<std::string>("audio/wav"));
  // The reply is written out and read by a separate program, so the check does not lean on the
  // server's own WAV code. A length of 0.4 s shows as 00:00:00.40.
  spit(dir / "played.wav", played.body);
  Launch soxi;
  soxi.program = "/usr/bin/soxi";
  soxi.args = {(dir / "played.wav").string()};
  Outcome info = run(soxi);
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_THAT(info.out, ::testing::HasSubstr("Channels       : 1"));
  EXPECT_THAT(info.out, ::testing::HasSubstr("Sample Rate    : 16000"));
  EXPECT_THAT(info.out, ::testing::HasSubstr("Precision      : 16-bit"));
  EXPECT_THAT(info.out, ::testing::HasSubstr("Duration       : 00:00:00.40"));
}

TEST_F(LexiconTest, SampleNumbersAndTheirNames) {
  // Numbers of deleted samples come back only when they were the highest.
  struct Case {
    unsigned deleted;
    unsigned next;
  };
  // The next number is the highest one left plus 1. From 0, 1, 2, deleting 1 or 0 leaves 2 as the
  // highest, so 3 follows; deleting 2 leaves 1, so 2 is given out again.
  for (const Case& c : {Case{1, 3}, Case{2, 2}, Case{0, 3}}) {
    std::string id = create(api, "Numbered");
    for (int i = 0; i < 3; ++i) upload(api, "/api/lexicon/" + id + "/samples", {audio_part(wav_bytes(0.3))});
    json after = entry_of(api.call("DELETE", "/api/lexicon/" + id + "/samples/" + std::to_string(c.deleted)));
    EXPECT_EQ(after["samples"].size(), 2u);
    json added = entry_of(upload(api, "/api/lexicon/" + id + "/samples", {audio_part(wav_bytes(0.3))}));
    // Builds the expected numbers: the three given out, less the deleted one, plus the next. For a
    // deleted 1 that is 0, 2, 3.
    std::vector<unsigned> want{0, 1, 2};
    std::erase(want, c.deleted);
    want.push_back(c.next);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(numbers(added), want) << "deleted " << c.deleted;
  }

  std::string id = create(api, "Played", true);
  upload(api, "/api/lexicon/" + id + "/samples", {audio_part(wav_bytes(0.3))});
  // A played sample must be the stored file byte for byte.
  const std::string on_disk = slurp(api.data() / "lexicon" / id / "0.wav");
  struct Get {
    std::string name;
    int status;
    std::string body;
  };
  // Only the plain decimal form of an existing number with a lower-case .wav is found; leading
  // zeros, signs and a missing extension are not. 4294967296 is 2 to the 32nd, which would wrap to
  // 0 in 32 bits and play sample 0 if the overflow went unnoticed.
  const Get gets[] = {
      {"0.wav", 200, on_disk}, {"00.wav", 404, no_recording}, {"01.wav", 404, no_recording},
      {"+1.wav", 404, no_recording}, {"1.WAV", 404, no_recording}, {"1", 404, no_recording},
      {".wav", 404, no_recording}, {"7.wav", 404, no_recording}, {"4294967296.wav", 404, no_recording},
  };
  for (const Get& g : gets) {
    Reply r = api.call("GET", "/api/lexicon/" + id + "/samples/" + g.name);
    EXPECT_EQ(r.status, g.status) << g.name;
    EXPECT_EQ(r.body, g.body) << g.name;
  }
  // With both the entry and the sample unknown, the answer names the entry.
  EXPECT_EQ(api.call("GET", "/api/lexicon/0123456789ab/samples/0.wav").body, no_entry);

  struct Delete {
    std::string name;
    int status;
    std::string body;
  };
  // DELETE takes a number without an extension, and text that is no valid number is a 422, where
  // GET answers 404. The order of the rows matters: "+1" is read as 1 and deletes that sample, so
  // the "1" after it finds nothing.
  const Delete deletes[] = {
      {"1.wav", 422, unprocessable}, {"-1", 422, unprocessable}, {"x", 422, unprocessable},
      {"9", 404, no_recording},      {"+1", 200, ""},           {"1", 404, no_recording},
  };
  for (const Delete& d : deletes) {
    Reply r = api.call("DELETE", "/api/lexicon/" + id + "/samples/" + d.name);
    EXPECT_EQ(r.status, d.status) << d.name;
    if (d.status != 200) {
      EXPECT_EQ(r.body, d.body) << d.name;
    }
  }
  EXPECT_FALSE(fs::exists(api.data() / "lexicon" / id / "1.wav"));
  EXPECT_EQ(numbers(listed(api, id)), (std::vector<unsigned>{0}));
  EXPECT_EQ(api.call("DELETE", "/api/lexicon/0123456789ab/samples/0").body, no_entry);
  // The audio is not a WAV, yet the answer is 404 and not 400: the entry is looked up before the
  // recording is read.
  Reply unknown = upload(api, "/api/lexicon/0123456789ab/samples", {audio_part("not even read")});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, no_entry);
  // Creating a name answers the same part with a 400 and a message of its own; on this route it
  // counts as a missing file.
  Reply without = upload(api, "/api/lexicon/" + id + "/samples", {{"audio", std::nullopt, wav_bytes(0.3)}});
  EXPECT_EQ(without.status, 422) << "an audio part without a file name is no upload";
}

// Every row starts from a fresh entry, Ada in Moor with the note "first". A refused change must
// leave all three as they were, even when only one field was at fault.
TEST_F(LexiconTest, PatchChecksInItsOrder) {
  const std::string note200(200, 'n');
  struct Case {
    // The defaults are the entry's starting values, so a row spells out its expected fields only
    // where they matter.
    std::string body;
    int status;
    std::string error;
    json written = "Ada";
    json world = "Moor";
    json note = "first";
  };
  // A note is trimmed before it is counted: 200 letters with four spaces around them pass, 201
  // letters do not. A blank or null note clears it, and a null world clears that, but a spelling
  // cannot be cleared. When the note and the spelling are both bad the note is reported. A blank
  // spelling also keeps the good world "Fen" from being stored. Unknown keys are ignored.
  const Case cases[] = {
      {R"({"note":null})", 200, "", "Ada", "Moor", nullptr},
      {R"({"note":"   "})", 200, "", "Ada", "Moor", nullptr},
      {R"({"note":"  )" + note200 + R"(  "})", 200, "", "Ada", "Moor", note200},
      {R"({"note":")" + note200 + R"(n"})", 400, "A note can be at most 200 characters."},
      {R"({"note":")" + note200 + R"(n","written":""})", 400, "A note can be at most 200 characters."},
      {R"({"written":null})", 400, "A name needs a spelling."},
      {R"({"written":"  ","world":"Fen"})", 400, "A name needs a spelling."},
      {R"({"written":" Adah ","world":" Fen ","x":1})", 200, "", "Adah", "Fen", "first"},
      {R"({"world":null})", 200, "", "Ada", nullptr, "first"},
      {R"({"world":5})", 422, ""},
      {R"({"note":["a"]})", 422, ""},
      {"[]", 422, ""},
      {"", 422, ""},
      {R"({})", 200, "", "Ada", "Moor", "first"},
  };
  for (const Case& c : cases) {
    Form f = form({{"written", std::nullopt, "Ada"}, {"world", std::nullopt, "Moor"}});
    std::string id = entry_of(api.call("POST", "/api/lexicon", f.body, {{"Content-Type", f.content_type}}))["id"];
    // The note has to be set by a change of its own, since creation does not take one.
    ASSERT_EQ(api.call("PATCH", "/api/lexicon/" + id, R"({"note":"first"})").status, 200);
    Reply r = api.call("PATCH", "/api/lexicon/" + id, c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, json({{"error", c.error}}).dump()) << c.body;
    }
    if (c.status == 422) {
      EXPECT_EQ(r.body, unprocessable) << c.body;
    }
    // Read from the disk, so the test sees what was saved and not only what the reply says.
    json stored = json::parse(slurp(api.data() / "lexicon" / id / "entry.json"));
    json want_written = c.status == 200 ? c.written : json("Ada");
    EXPECT_EQ(stored["written"], want_written) << c.body;
    EXPECT_EQ(stored["world"], c.status == 200 ? c.world : json("Moor")) << c.body;
    EXPECT_EQ(stored["note"], c.status == 200 ? c.note : json("first")) << c.body;
    if (c.status == 200) {
      // The reply to a change is the entry exactly as saved.
      EXPECT_EQ(json::parse(r.body), stored);
    }
  }
  // The unknown entry is reported before the body is parsed; otherwise this body would give a 422.
  Reply missing = api.call("PATCH", "/api/lexicon/0123456789ab", "not json");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, no_entry);
}

// Notebooks come from entries and from pages alike. "moor" and "Moor" differ in case and stay two
// notebooks. A colour set for a notebook that neither an entry nor a page uses stays among the
// colours but does not make it a listed notebook.
TEST_F(LexiconTest, ListNamesEveryNotebook) {
  Form f = form({{"written", std::nullopt, "Zed"}, {"world", std::nullopt, "moor"}});
  api.call("POST", "/api/lexicon", f.body, {{"Content-Type", f.content_type}});
  api.page("Paged", "Moor");
  api.page("Paged too", "Page-only");
  api.call("PUT", "/api/world-colours", R"({"world":"Forgotten","colour":"mint"})");
  json list = api.json("GET", "/api/lexicon");
  std::vector<std::string> worlds = list["worlds"];
  EXPECT_TRUE(std::is_sorted(worlds.begin(), worlds.end()));
  // A set drops repeats, so equal sizes mean that no notebook is listed twice.
  EXPECT_EQ(std::set<std::string>(worlds.begin(), worlds.end()).size(), worlds.size());
  for (std::string w : {"Moor", "moor", "Page-only"}) EXPECT_THAT(worlds, ::testing::Contains(w));
  EXPECT_THAT(worlds, ::testing::Not(::testing::Contains("Forgotten")));
  EXPECT_EQ(list["colours"]["Forgotten"], "mint");
  EXPECT_EQ(list["entries"].back()["written"], "Zed");
}

TEST_F(LexiconTest, MentionsAndDeletingAnEntry) {
  std::string id = create(api, "Tovrin", true);
  std::string page = api.page("Met");
  // Both passages hold the name, but the second is marked wrong, so only the first counts as a
  // mention. The text before it is the seven characters up to its start at 7.
  seed(api, page, {record(0, 0, 2, "we met Tovrin today", {name_at(id, "Tovrin", 7, 13)}),
                   record(1, 2, 4, "Tovrin was wrong here", {name_at(id, "Tovrin", 0, 6, 0.5, models::Verdict::wrong)})});
  json mentions = api.json("GET", "/api/lexicon/" + id + "/mentions")["mentions"];
  ASSERT_EQ(mentions.size(), 1u);
  EXPECT_EQ(mentions[0]["page_id"], page);
  EXPECT_EQ(mentions[0]["text"], "Tovrin");
  EXPECT_EQ(mentions[0]["before"], "we met ");

  Reply gone = api.call("DELETE", "/api/lexicon/" + id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_FALSE(fs::exists(api.data() / "lexicon" / id));
  for (std::string target : {"/api/lexicon/" + id + "/mentions"}) {
    Reply r = api.call("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, no_entry);
  }
  // Deleting is not repeatable: the second call finds no entry.
  EXPECT_EQ(api.call("DELETE", "/api/lexicon/" + id).status, 404);
}

// ---- in process ----

TEST(LexiconInProcess, OverlappingUploadsGetTheirOwnNumbers) {
  // Two uploads to one entry overlap while the engine is held. Their lengths differ, 0.3 s and 0.4
  // s, so the test can tell whether both survived or one overwrote the other.
  InProcess rig;
  std::string id = create(rig, "Twin");
  std::promise<void> second_waiting;
  std::atomic<bool> first{true};
  rig.knobs->enroll_gate = [&](const std::string&) {
    // The first enroll holds the engine until the second upload has taken its number.
    if (first.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  std::vector<std::thread> uploads;
  // Sized before the threads start, so each writes to its own element and the vector never moves
  // under them.
  std::vector<Reply> replies(2);
  for (int i = 0; i < 2; ++i)
    uploads.emplace_back([&, i] { replies[i] = upload(rig, "/api/lexicon/" + id + "/samples", {audio_part(wav_bytes(0.3 + 0.1 * i))}); });
  for (auto& t : uploads) t.join();
  for (const Reply& r : replies) EXPECT_EQ(r.status, 200) << r.body;
  json entry = rig.json("GET", "/api/lexicon")["entries"][0];
  EXPECT_EQ(numbers(entry), (std::vector<unsigned>{0, 1}));
  std::set<double> lengths;
  for (const auto& s : entry["samples"]) lengths.insert(s["seconds"].get<double>());
  EXPECT_EQ(lengths, (std::set<double>{0.3, 0.4})) << "neither upload replaced the other";
  // A set, because either upload may reach the engine first. The engine's key for a sample is the
  // entry id, an underscore and the number.
  std::set<std::string> keys(rig.knobs->enrolled.begin(), rig.knobs->enrolled.end());
  EXPECT_EQ(keys, (std::set<std::string>{id + "_0", id + "_1"}));
  EXPECT_TRUE(fs::exists(rig.data() / "lexicon" / id / "0.wav"));
  EXPECT_TRUE(fs::exists(rig.data() / "lexicon" / id / "1.wav"));
  // A number given back by a failed addition is taken again.
  rig.knobs->enroll_fails = "the engine fell over";
  EXPECT_EQ(upload(rig, "/api/lexicon/" + id + "/samples", {audio_part(wav_bytes(0.3))}).status, 500);
  rig.knobs->enroll_fails.reset();
  // The failed upload would have been number 2; the next one gets 2 and not 3.
  EXPECT_EQ(numbers(entry_of(upload(rig, "/api/lexicon/" + id + "/samples", {audio_part(wav_bytes(0.3))}))),
            (std::vector<unsigned>{0, 1, 2}));
}

TEST(LexiconInProcess, AFailedCreationWithASampleLeavesNoEntry) {
  InProcess rig;
  rig.knobs->enroll_fails = "no features";
  Reply r = upload(rig, "/api/lexicon", {{"written", std::nullopt, "Ghost"}, audio_part(wav_bytes(0.5))});
  EXPECT_EQ(r.status, 500);
  // The engine's own message, "no features", does not reach the client; the reply is a fixed
  // sentence.
  EXPECT_EQ(r.body, R"({"error":"Something went wrong in the engine."})");
  EXPECT_EQ(rig.json("GET", "/api/lexicon")["entries"], json::array());
  // The folder must be quite empty, so no half-made working folder stays behind either.
  EXPECT_TRUE(fs::is_empty(rig.data() / "lexicon"));
}

// A name created with its first recording is listed only once both are stored, and it is never
// on disk as an entry without the recording: a kill before that finds no entry at the restart.
TEST(LexiconInProcess, ANameCreatedWithARecordingAppearsWithIt) {
  // The gate stops the creation inside the engine's enrolment, and the checks run while it stands
  // there. Between starting the thread and joining it the test uses EXPECT and not ASSERT, since
  // leaving early with a thread still joinable would end the program.
  InProcess rig;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> learning;
  rig.knobs->enroll_gate = [&](const std::string& key) {
    // A promise can be set only once, so this gate allows for a single enrolment in the test.
    learning.set_value(key);
    released.wait();
  };
  Reply made;
  std::thread creating([&] { made = upload(rig, "/api/lexicon", {{"written", std::nullopt, "Tovrin"}, audio_part(wav_bytes(0.5))}); });
  // Waits until the creation has reached the engine. The key is also the only way to know the id
  // before the reply exists: everything up to the underscore.
  const std::string key = learning.get_future().get();
  const std::string id = key.substr(0, key.find('_'));
  EXPECT_EQ(key, id + "_0");
  EXPECT_EQ(rig.json("GET", "/api/lexicon")["entries"], json::array());
  EXPECT_FALSE(fs::exists(rig.data() / "lexicon" / id));
  // What a restart after a kill now would find, on a copy of the folder.
  TempDir killed;
  // A copy is opened so that the running lexicon's folder is left alone.
  fs::copy(rig.data() / "lexicon", killed / "lexicon", fs::copy_options::recursive);
  EXPECT_TRUE(store::Lexicon::open(killed / "lexicon").value().entries().empty());
  // The creation cannot finish until this is set, so it must come before the join.
  release.set_value();
  creating.join();
  const json entry = entry_of(made);
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(listed(rig, id), entry);
  EXPECT_EQ(numbers(entry), std::vector<unsigned>{0});
  EXPECT_EQ(json::parse(slurp(rig.data() / "lexicon" / id / "entry.json")), entry);
  EXPECT_TRUE(fs::exists(rig.data() / "lexicon" / id / "0.wav"));
  // Only the folder under the final name may be left; a working folder would show up here as a
  // second name.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(rig.data() / "lexicon")) names.push_back(item.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{id});
}

// A full disk is said as such; what could not be saved is not kept in memory either.
TEST(LexiconInProcess, AFullDiskIsSaidAndWhatWasNotSavedIsNotKept) {
  // The same text is expected word for word, built through json so that it is quoted as the server
  // quotes it.
  const std::string disk_full = json({{"error", "The disk is full, so nothing more can be saved. Free some space and try again."}}).dump();
  InProcess rig;
  const fs::path lexicon = rig.data() / "lexicon";
  // The recording of a new name lands on a full disk.
  rig.knobs->enroll_gate = [&](const std::string& key) {
    const std::string id = key.substr(0, key.find('_'));
    fs::create_symlink("/dev/full", lexicon / (".creating-" + id) / (key.substr(key.find('_') + 1) + ".wav.tmp"));
  };
  Reply enrolled = upload(rig, "/api/lexicon", {{"written", std::nullopt, "Ghost"}, audio_part(wav_bytes(0.5))});
  EXPECT_EQ(enrolled.status, 507);
  EXPECT_EQ(enrolled.body, disk_full);
  EXPECT_EQ(rig.json("GET", "/api/lexicon")["entries"], json::array());
  // The working folder with the planted link has to go as well.
  EXPECT_TRUE(fs::is_empty(lexicon));
  rig.knobs->enroll_gate = nullptr;

  // A change of an entry that cannot be saved leaves the entry as the disk has it.
  const std::string id = create(rig, "Ada");
  const json before = listed(rig, id);
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> block;
    int status;
  };
  // Both block the temporary file that a change is written to. The link to /dev/full makes the
  // write fail for want of space, which is a 507; a directory in its place cannot be opened for
  // writing, which is a plain 500.
  const Case cases[] = {
      {"a full disk", [](const fs::path& tmp) { fs::create_symlink("/dev/full", tmp); }, 507},
      {"a failing write", [](const fs::path& tmp) { fs::create_directory(tmp); }, 500},
  };
  for (const Case& c : cases) {
    const fs::path tmp = lexicon / id / "entry.json.tmp";
    c.block(tmp);
    Reply r = rig.call("PATCH", "/api/lexicon/" + id, R"({"written":"Adah","note":"new"})");
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    // The list shows the entry in memory; the next check reads the one on disk. Both must still be
    // as they were before the change.
    EXPECT_EQ(listed(rig, id), before) << c.what;
    EXPECT_EQ(json::parse(slurp(lexicon / id / "entry.json")), before) << c.what;
    // Removes the link itself, not the device it points to, and clears the way for the next case.
    fs::remove(tmp);
  }
  // With the way clear the same entry can be changed again, so the failures left nothing stuck.
  EXPECT_EQ(entry_of(rig.call("PATCH", "/api/lexicon/" + id, R"({"note":"new"})"))["note"], "new");
}

// With the one place for a call that waits for the engine taken, every call that needs the
// engine is refused at once and changes nothing; calls that do not need it go on.
TEST(LexiconInProcess, CallsPastTheBoundOfWaitingOnesFindTheEngineBusy) {
  InProcess::Setup setup;
  // A single place, so one held upload is enough to fill it.
  setup.core.waiting_calls = 1;
  InProcess rig(setup);
  const std::string held = create(rig, "Held");
  const std::string target = create(rig, "Quillan");
  const std::string spare = create(rig, "Spare", true);
  const std::string bare = create(rig, "Bare");
  const std::string page = rig.page();
  spoken_audio(rig, page, 3);
  // This passage has its plain text stored, so its options can be answered without the engine;
  // passage 0 has none and needs it.
  models::Record heard = record(1, 4, 4, "we met there");
  heard.plain = "we met there";
  seed(rig, page, {record(0, 0, 4, "we met qwillan there"), heard, record(2, 0, 4, "we saw qwillan here")});
  // A mark that learned a clip: its undo takes the learned sample back through the engine.
  Reply learned = rig.call("POST", "/api/pages/" + page + "/passages/2/names",
                           json({{"start", 7}, {"end", 14}, {"verdict", "wrong"}, {"corrected_to", target}}).dump());
  ASSERT_EQ(learned.status, 200) << learned.body;
  const std::string token = json::parse(learned.body)["undo"].get<std::string>();
  const std::string undo = json({{"undo", token}}).dump();
  // Counted after the setup, which enrols and locates too, so that later differences come from the
  // calls under test.
  const int enrolled = rig.knobs->enrolls.load(), located = rig.knobs->locates.load();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  // The flag is set before the wait, so seeing it true means that the upload is inside the engine
  // and keeps the place.
  rig.knobs->enroll_gate = [&](const std::string&) {
    holding = true;
    released.wait();
  };
  Reply first;
  std::thread holder([&] { first = upload(rig, "/api/lexicon/" + held + "/samples", {audio_part(wav_bytes(0.3))}); });
  // Without this wait the cases could run before the place is taken and find the engine free.
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  const std::string busy = R"({"error":"The engine is busy; try again in a moment."})";
  const std::string passages = "/api/pages/" + page + "/passages/";
  const std::string mark = json({{"start", 7}, {"end", 14}, {"verdict", "wrong"}, {"corrected_to", target}}).dump();
  const Form with_audio = form({{"written", std::nullopt, "Ossian"}, audio_part(wav_bytes(0.3))});
  const Form without_audio = form({{"written", std::nullopt, "Pell"}});
  const Form sample = form({audio_part(wav_bytes(0.3))});
  struct Case {
    std::string what, method, target, body, type;
    int status;
  };
  // The 503 rows each need the engine: to learn, to forget a sample, to read a passage or to take
  // a learned clip back. The rest do not: sample 7 does not exist, Bare has no samples to forget,
  // Pell comes without a recording, and passage 1 has its plain text.
  const Case cases[] = {
      {"enrol with a sample", "POST", "/api/lexicon", with_audio.body, with_audio.content_type, 503},
      {"add a sample", "POST", "/api/lexicon/" + target + "/samples", sample.body, sample.content_type, 503},
      {"options without a plain text", "GET", passages + "0/options?start=7&end=14", "", "", 503},
      {"a correction that learns", "POST", passages + "0/names", mark, "application/json", 503},
      {"delete a sample", "DELETE", "/api/lexicon/" + spare + "/samples/0", "", "", 503},
      {"delete an entry with a sample", "DELETE", "/api/lexicon/" + spare, "", "", 503},
      {"an undo that takes a learned sample back", "POST", "/api/pages/" + page + "/undo", undo, "application/json", 503},
      {"delete a sample that is not there", "DELETE", "/api/lexicon/" + spare + "/samples/7", "", "", 404},
      {"delete an entry without samples", "DELETE", "/api/lexicon/" + bare, "", "", 204},
      {"enrol without a sample", "POST", "/api/lexicon", without_audio.body, without_audio.content_type, 200},
      {"options with the plain text stored", "GET", passages + "1/options?start=0&end=2", "", "", 200},
  };
  for (const Case& c : cases) {
    Headers headers;
    if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
    Reply r = rig.call(c.method, c.target, c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 503) {
      EXPECT_EQ(r.body, busy) << c.what;
      // A busy reply also tells the client to try again after one second.
      EXPECT_EQ(r.header("retry-after"), std::optional<std::string>("1")) << c.what;
    }
  }
  // The one extra enrolment is the held upload itself; the refused calls never got as far as the
  // engine.
  EXPECT_EQ(rig.knobs->enrolls.load(), enrolled + 1);
  EXPECT_EQ(rig.knobs->bares.load(), 0);
  EXPECT_EQ(rig.knobs->locates.load(), located);
  // The four names of the setup, less Bare, plus Pell, make four again.
  EXPECT_EQ(rig.json("GET", "/api/lexicon")["entries"].size(), 4u)
      << "the enrolment without a sample made, the entry without samples deleted, nothing else";
  EXPECT_EQ(numbers(listed(rig, spare)), std::vector<unsigned>{0}) << "the busy deletions deleted nothing";
  EXPECT_EQ(stored(rig, page)[0].passage.text, "we met qwillan there");
  EXPECT_NE(stored(rig, page)[2].passage.text, "we saw qwillan here") << "the busy undo changed nothing";

  // The held upload waits for this, so it must come before the join. The gate stays in place, but
  // from now on its wait returns at once, so the calls below pass through it.
  release.set_value();
  holder.join();
  EXPECT_EQ(first.status, 200) << first.body;
  // The place is free again.
  EXPECT_EQ(rig.call("POST", "/api/lexicon/" + target + "/samples", sample.body, {{"Content-Type", sample.content_type}}).status, 200);
  EXPECT_EQ(rig.call("GET", passages + "0/options?start=7&end=14").status, 200);
  // The refused undo kept its step; the refused deletions can be made now.
  Reply undone = rig.call("POST", "/api/pages/" + page + "/undo", undo);
  EXPECT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(stored(rig, page)[2].passage.text, "we saw qwillan here");
  // The sample goes first, then the entry, which by now has none left.
  EXPECT_EQ(rig.call("DELETE", "/api/lexicon/" + spare + "/samples/0").status, 200);
  EXPECT_EQ(rig.call("DELETE", "/api/lexicon/" + spare).status, 204);
}

TEST(LexiconInProcess, TheEngineForgetsWhatIsDeleted) {
  auto knobs = std::make_shared<FakeEngine::Knobs>();
  std::promise<void> go;
  std::shared_future<void> opened = go.get_future().share();
  // Keeps the engine loading until the promise is set. The lambda holds its own copy of the shared
  // future.
  knobs->load_gate = [opened] { opened.wait(); };
  InProcess rig({.knobs = knobs});
  // Without samples nothing waits for the engine, which is still loading.
  std::string bare = create(rig, "Bare");
  // Should this call wait for the engine it would never return, because the load is let go only on
  // the next line.
  EXPECT_EQ(rig.call("DELETE", "/api/lexicon/" + bare).status, 204);
  go.set_value();
  std::string id = create(rig, "Sampled", true);
  upload(rig, "/api/lexicon/" + id + "/samples", {audio_part(wav_bytes(0.3))});
  upload(rig, "/api/lexicon/" + id + "/samples", {audio_part(wav_bytes(0.3))});
  EXPECT_EQ(entry_of(rig.call("DELETE", "/api/lexicon/" + id + "/samples/1"))["samples"].size(), 2u);
  EXPECT_EQ(rig.call("DELETE", "/api/lexicon/" + id).status, 204);
  // The list is read under the knobs' own mutex, since the engine may add to it from another
  // thread.
  std::lock_guard lock(knobs->mutex);
  // Number 1 comes first, from its own deletion. Deleting the entry then forgets what is left, 0
  // and 2 in ascending order, and does not name 1 a second time.
  EXPECT_EQ(knobs->forgotten, (std::vector<std::string>{id + "_1", id + "_0", id + "_2"}));
}

}  // namespace
}  // namespace quillfen::testing
