/*
 * Brings up an API server for tests, either as a child process or on a runtime inside the test
 * itself, and drives it over loopback HTTP. Both rigs expose a port and a data folder through Api,
 * so the helpers that take an Api work with either one. Some of those go through the routes, while
 * others write or read a page's files directly in the data folder. The in-process rig shares one
 * Knobs object with its fake engine, where tests set gates and failures and read back counts.
 * Setup that goes wrong throws std::runtime_error, which ends the test with the server's own
 * message where there is one.
 */
#include "support/api_rig.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "quillfen/narration/session.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/web/api.hpp"
#include "quillfen/web/stream.hpp"

namespace quillfen::testing {

namespace fs = std::filesystem;

// ---- calls ----

Reply Api::call(std::string_view method, std::string_view target, std::string_view body,
                const Headers& headers) const {
  return request(port(), method, target, headers, body);
}

// The status is not checked, so an error answer with a JSON body is returned like any other.
// Parsing runs with exceptions off so that a body that is not JSON is reported together with the
// request and status that produced it.
nlohmann::json Api::json(std::string_view method, std::string_view target, std::string_view body) const {
  Reply r = call(method, target, body);
  auto parsed = nlohmann::json::parse(r.body, nullptr, false);
  if (parsed.is_discarded())
    throw std::runtime_error(fmt::format("{} {} answered {} {}", method, target, r.status, r.body));
  return parsed;
}

std::string Api::page(const std::string& title, std::optional<std::string> world) const {
  nlohmann::json body = {{"title", title}};
  // Without a world the key is left out altogether, not sent as null.
  if (world) body["world"] = *world;
  Reply r = call("POST", "/api/pages", body.dump());
  if (r.status != 200) throw std::runtime_error("creating a page answered " + r.body);
  return nlohmann::json::parse(r.body)["id"];
}

// ---- the program ----

Served::Served() : data_(tmp_ / "data") {
  Launch l;
  l.args = {"--mock", "--port", "0", "--data", data_.string(), "--web", (tmp_ / "web").string()};
  l.env = {{"QUILLFEN_CONFIG", ""}, {"SPDLOG_LEVEL", std::nullopt}};
  l.in = Launch::Stdin::pipe;
  process_ = std::make_unique<Process>(l);
  // The port is unknown until the program prints this line, so construction blocks here. If the
  // line never comes, the program's stderr goes into the exception.
  auto line = process_->wait_for_line("serving addr=");
  if (!line) throw std::runtime_error("the program did not serve: " + process_->err());
  port_ = serving_port(*line);
  // canonical throws on a path that does not exist, and this rig does not create the folder
  // itself, so the call has to come after the program is up.
  data_ = fs::canonical(data_);
}

// ---- the fake engine ----

Status FakeEngine::load(engine::Progress progress) {
  for (const engine::Setup& s : k_->load_steps) (*progress)(s);
  // The gate runs before failing_loads is read, so a test holding the load here can still decide
  // whether it fails. With failing_loads at 2, the first two loads return the error and the third
  // succeeds.
  if (k_->load_gate) k_->load_gate();
  if (k_->failing_loads.load() > 0) {
    --k_->failing_loads;
    return fail(Error(ErrorKind::io, "no network").context("downloading the models"));
  }
  return {};
}

Result<std::string> FakeEngine::enroll(const std::string& key, engine::Audio audio) {
  ++k_->enrolls;
  {
    // The lock covers only the push. It is released before the gate, so a blocked gate does not
    // hold up readers of the lists, and the key is already visible while the gate runs. Enrolls
    // that go on to fail are counted and listed too.
    std::lock_guard lock(k_->mutex);
    k_->enrolled.push_back(key);
  }
  if (k_->enroll_gate) k_->enroll_gate(key);
  if (k_->enroll_fails) return fail(ErrorKind::native, "{}", *k_->enroll_fails);
  return mock::MockEngine::enroll(key, audio);
}

void FakeEngine::forget(const std::string& key) {
  ++k_->forgets;
  std::lock_guard lock(k_->mutex);
  k_->forgotten.push_back(key);
}

Result<std::optional<engine::Located>> FakeEngine::locate(engine::Audio, const std::vector<engine::TermSample>&,
                                                          double, double) {
  ++k_->locates;
  if (k_->locate_gate) k_->locate_gate();
  // The audio, samples and range are ignored. An empty located is still a successful answer, one
  // that found nothing.
  return k_->located;
}

Result<std::optional<std::string>> FakeEngine::bare(engine::Audio audio, const engine::GiveWay& give_way) {
  ++k_->bares;
  if (k_->plain) return std::optional<std::string>(*k_->plain);
  return mock::MockEngine::bare(audio, give_way);
}

// ---- in process ----

InProcess::InProcess(Setup setup) : knobs(std::move(setup.knobs)), data_(tmp_ / "data") {
  fs::create_directories(data_);
  auto started = core::Core::start(data_, std::make_unique<FakeEngine>(knobs), false, std::nullopt, setup.core);
  if (!started) throw std::runtime_error(started.error().message());
  core = *started;
  compare = compare::Compare::create(core);
  auto runtime = http::Runtime::start(2);
  if (!runtime) throw std::runtime_error(runtime.error().message());
  runtime_ = std::move(*runtime);
  if (setup.compare_loop) {
    // The lambda holds its own shared_ptr instead of reaching through the rig's member.
    auto c = compare;
    runtime_->spawn([c] { return c->run(); });
  }
  http::Router router;
  api::mount(router, core, compare);
  if (setup.narrations) stream::mount(router, core);
  auto address = http::parse_address("127.0.0.1", 0);
  // The router is moved into the server, so the routes must be mounted before this. Port 0 is
  // requested, and the real one is read from local() afterwards.
  auto server = http::Server::listen(*runtime_, *address, std::move(router));
  if (!server) throw std::runtime_error(server.error().message());
  server_ = std::move(*server);
  server_->start();
  port_ = server_->local().port;
}

InProcess::~InProcess() {
  // Server and runtime go first because handlers and the compare loop use core and compare.
  // Resetting those two here also matters: left to member order, the temporary folder would be
  // destroyed before them.
  server_.reset();
  runtime_.reset();
  compare.reset();
  core.reset();
}


// ---- helpers ----

models::Record record(std::uint32_t seq, double start_s, double end_s, std::string text,
                      std::vector<models::NameWrite> names) {
  models::Record r;
  r.passage.seq = seq;
  r.passage.start_s = start_s;
  r.passage.end_s = end_s;
  r.passage.text = std::move(text);
  r.passage.names = std::move(names);
  r.audio_from_s = start_s;
  return r;
}

models::NameWrite name_at(std::string entry_id, std::string written, std::uint64_t start, std::uint64_t end,
                          double confidence, std::optional<models::Verdict> verdict) {
  return models::NameWrite{std::move(entry_id), std::move(written), start, end, confidence, verdict};
}

void seed(const Api& api, const std::string& page, const std::vector<models::Record>& records) {
  std::string text;
  for (const models::Record& r : records) {
    // The whole text is built before the file is touched, so a record that cannot be written
    // leaves the old file as it was.
    if (!models::write_compact(text, r)) throw std::runtime_error("a record that cannot be written");
    text.push_back('\n');
  }
  spit(api.data() / "pages" / page / "passages.jsonl", text);
}

void seed_audio(const Api& api, const std::string& page, double seconds) {
  // At 16000 samples a second, 0.5 s gives 8000 samples; a fraction of a sample is dropped.
  std::vector<float> tone(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.3 * std::sin(0.08 * static_cast<double>(i)));
  auto appended = audio::PageAudio{api.data() / "pages" / page / "audio.wav"}.append(audio::float_to_pcm(tone));
  if (!appended) throw std::runtime_error(appended.error().message());
}

std::vector<models::Record> stored(const Api& api, const std::string& page) {
  std::vector<models::Record> out;
  std::string text = slurp(api.data() / "pages" / page / "passages.jsonl");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    // On a last line without a newline eol is npos, and substr clamps the huge length to the end
    // of the text, so that line is still read.
    std::string line = text.substr(at, eol - at);
    at = eol == std::string::npos ? text.size() : eol + 1;
    if (line.empty()) continue;
    auto r = models::read<models::Record>(line);
    if (!r) throw std::runtime_error(r.error().message());
    out.push_back(std::move(*r));
  }
  return out;
}

bool eventually(const std::function<bool()>& test, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The test runs before the clock is checked, so it is tried at least once even with a zero
  // limit.
  while (!test()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

// Low byte first, as RIFF wants: 0x1234 becomes 34 12.
void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

}  // namespace

std::string wav_bytes(double seconds, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  const auto frames = static_cast<std::uint32_t>(std::llround(seconds * rate));
  const std::uint32_t width = bits / 8u;
  std::string data;
  for (std::uint32_t i = 0; i < frames; ++i) {
    double v = 0.3 * std::sin(2 * std::numbers::pi * 220.0 * i / rate);
    // Scales to the largest signed value of the width; for 16 bits that is 32767, so the tone
    // peaks near 9830.
    auto q = static_cast<std::int32_t>(std::lround(v * ((1 << (bits - 1)) - 1)));
    for (std::uint16_t c = 0; c < channels; ++c)
      for (std::uint32_t b = 0; b < width; ++b) data.push_back(static_cast<char>((q >> (8 * b)) & 0xff));
  }
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8-byte chunk header: 4 bytes of WAVE, 24 of fmt and 8 of data
  // header make 36. Half a second of 16-bit mono at 16000 has 16000 data bytes, so 16036 is
  // written.
  put32(out, 36 + static_cast<std::uint32_t>(data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, channels);
  put32(out, rate);
  put32(out, rate * channels * width);
  put16(out, channels * width);
  put16(out, bits);
  out += "data";
  put32(out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}

Form form(const std::vector<FormPart>& parts) {
  // The boundary is fixed and part data goes in unescaped, so no part may contain it.
  const std::string boundary = "qf-test-boundary-7d1f";
  Form out{"multipart/form-data; boundary=" + boundary, ""};
  for (const FormPart& p : parts) {
    out.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out.body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: audio/wav";
    out.body += "\r\n\r\n" + p.data + "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

CurlReply curl(std::uint16_t port, const std::string& method, const std::string& target,
               const std::vector<std::string>& fields, const fs::path& scratch) {
  const fs::path body = scratch / "curl-body";
  Launch l;
  l.program = "/usr/bin/curl";
  // The body goes to a file and the status to stdout, so the two cannot mix. Calls sharing a
  // scratch folder use the same file and must not overlap.
  l.args = {"-s", "-o", body.string(), "-w", "%{http_code}", "-X", method};
  for (const std::string& f : fields) {
    l.args.push_back("-F");
    l.args.push_back(f);
  }
  l.args.push_back(fmt::format("http://127.0.0.1:{}{}", port, target));
  Outcome o = run(l);
  CurlReply r;
  r.status = std::atoi(o.out.c_str());
  std::error_code ec;
  if (fs::exists(body, ec)) r.body = slurp(body);
  // Removed so that a later call that writes no body does not pick up this one.
  fs::remove(body, ec);
  return r;
}

std::string new_entry(const Api& api, const std::string& written, bool with_sample) {
  std::vector<FormPart> parts{{"written", std::nullopt, written}};
  if (with_sample) parts.push_back({"audio", "a.wav", wav_bytes(0.5)});
  Form f = form(parts);
  Reply r = api.call("POST", "/api/lexicon", f.body, {{"Content-Type", f.content_type}});
  if (r.status != 200) throw std::runtime_error(r.body);
  return nlohmann::json::parse(r.body)["id"];
}

nlohmann::json lexicon_entry(const Api& api, const std::string& id) {
  const nlohmann::json all = api.json("GET", "/api/lexicon");
  for (const auto& e : all["entries"])
    if (e["id"] == id) return e;
  return nullptr;
}

void spoken_audio(const Api& api, const std::string& page, std::uint32_t seed) {
  std::vector<float> s(64000);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < s.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly and divide down to 0 up to but not including 1, which
    // gives noise within 0.0001 of zero. The same seed repeats the same noise.
    float noise = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 2e-4f;
    s[i] = i >= 8000 && i < 40000 ? static_cast<float>(0.3 * std::sin(0.1 * static_cast<double>(i))) : noise;
  }
  auto ok = audio::PageAudio{api.data() / "pages" / page / "audio.wav"}.append(audio::float_to_pcm(s));
  if (!ok) throw std::runtime_error(ok.error().message());
}

}  // namespace quillfen::testing
