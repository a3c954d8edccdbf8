// Rigs for the API's route tests: the real program with the mock engine over a temporary data
// folder, an API server in this process over a counting fake engine (with a real narration
// websocket beside it when asked), and request helpers (JSON calls, multipart bodies, curl).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillfen/engine/compare.hpp"
#include "quillfen/engine/core.hpp"
#include "quillfen/engine/mock.hpp"
#include "quillfen/web/http.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_loopback.hpp"

namespace quillfen::testing {

// Something that answers requests on a loopback port.
class Api {
 public:
  virtual ~Api() = default;
  virtual std::uint16_t port() const = 0;
  virtual const std::filesystem::path& data() const = 0;

  Reply call(std::string_view method, std::string_view target, std::string_view body = {},
             const Headers& headers = {}) const;
  // A call whose answer must be JSON; the parsed body.
  nlohmann::json json(std::string_view method, std::string_view target, std::string_view body = {}) const;
  // Creates a page and answers its id.
  std::string page(const std::string& title = "A page", std::optional<std::string> world = std::nullopt) const;
};

// The built program serving with --mock on a port the system picks.
class Served : public Api {
 public:
  Served();
  std::uint16_t port() const override { return port_; }
  const std::filesystem::path& data() const override { return data_; }
  Process& process() { return *process_; }

 private:
  TempDir tmp_;
  std::filesystem::path data_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

// The mock engine's answers, counted, with knobs for what a test needs.
class FakeEngine final : public mock::MockEngine {
 public:
  struct Knobs {
    std::atomic<int> enrolls{0};
    std::atomic<int> forgets{0};
    std::atomic<int> bares{0};
    std::atomic<int> locates{0};
    std::mutex mutex;
    std::vector<std::string> enrolled;   // keys, in order
    std::vector<std::string> forgotten;  // keys, in order
    std::vector<engine::Setup> load_steps;  // reported as the load goes
    std::function<void()> load_gate;        // runs inside load, after the steps
    std::atomic<int> failing_loads{0};      // this many loads fail ("no network") before one succeeds
    std::function<void(const std::string&)> enroll_gate;  // runs inside enroll
    std::function<void()> locate_gate;                    // runs inside locate
    std::optional<std::string> enroll_fails;  // every enroll fails with this
    std::optional<engine::Located> located;   // the answer of locate
    std::optional<std::string> plain;         // the plain model's text (else the mock's)
  };
  explicit FakeEngine(std::shared_ptr<Knobs> knobs) : mock::MockEngine(0.0), k_(std::move(knobs)) {}

  std::string model() const override { return "fake"; }
  std::string device() const override { return "test"; }
  Status load(engine::Progress progress) override;
  Result<std::string> enroll(const std::string& key, engine::Audio audio) override;
  void forget(const std::string& key) override;
  Result<std::optional<engine::Located>> locate(engine::Audio audio, const std::vector<engine::TermSample>& samples,
                                                double from_s, double to_s) override;
  Result<std::optional<std::string>> bare(engine::Audio audio, const engine::GiveWay& give_way) override;

 private:
  std::shared_ptr<Knobs> k_;
};

// The API over a fake engine in this process, on a runtime of two threads; with narrations,
// the narration endpoint beside it on the same server.
class InProcess : public Api {
 public:
  struct Setup {
    std::shared_ptr<FakeEngine::Knobs> knobs = std::make_shared<FakeEngine::Knobs>();
    bool narrations = false;
    bool compare_loop = false;
    core::Options core{};
  };
  InProcess() : InProcess(Setup{}) {}
  explicit InProcess(Setup setup);
  ~InProcess() override;

  std::uint16_t port() const override { return port_; }
  const std::filesystem::path& data() const override { return data_; }

  std::shared_ptr<FakeEngine::Knobs> knobs;
  std::shared_ptr<core::Core> core;
  std::shared_ptr<compare::Compare> compare;

 private:
  TempDir tmp_;
  std::filesystem::path data_;
  std::unique_ptr<http::Runtime> runtime_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

// A stored passage line for seeding a page behind the server's back.
models::Record record(std::uint32_t seq, double start_s, double end_s, std::string text,
                      std::vector<models::NameWrite> names = {});
models::NameWrite name_at(std::string entry_id, std::string written, std::uint64_t start, std::uint64_t end,
                          double confidence = 0.9, std::optional<models::Verdict> verdict = std::nullopt);
// Writes the page's passages.jsonl whole.
void seed(const Api& api, const std::string& page, const std::vector<models::Record>& records);
// Appends a tone of that many seconds to the page's recording.
void seed_audio(const Api& api, const std::string& page, double seconds);
// The page's stored records.
std::vector<models::Record> stored(const Api& api, const std::string& page);

// Waits until the test holds, polling; false when the time runs out.
bool eventually(const std::function<bool()>& test, std::chrono::milliseconds limit = std::chrono::seconds(5));

// A WAV file's bytes: `seconds` of a 220 Hz tone at the rate, channels and sample width given.
std::string wav_bytes(double seconds, std::uint32_t rate = 16000, std::uint16_t channels = 1, std::uint16_t bits = 16);

// A multipart/form-data body and its content type.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};
struct Form {
  std::string content_type;
  std::string body;
};
Form form(const std::vector<FormPart>& parts);

// curl against the server: its status and body. Each -F value is given as curl takes it.
struct CurlReply {
  int status = 0;
  std::string body;
};
CurlReply curl(std::uint16_t port, const std::string& method, const std::string& target,
               const std::vector<std::string>& fields, const std::filesystem::path& scratch);

// A test suite whose tests share one engine served with the mock.
class ServedSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { served = new Served(); }
  static void TearDownTestSuite() {
    delete served;
    served = nullptr;
  }
  static inline Served* served = nullptr;
  const Api& api = *served;
};

// Creates a lexicon entry (with a half-second sample when asked) and answers its id.
std::string new_entry(const Api& api, const std::string& written, bool with_sample = false);
// The entry as GET /api/lexicon lists it; null when it is not there.
nlohmann::json lexicon_entry(const Api& api, const std::string& id);
// A page recording of quiet noise with a loud tone from 0.5 to 2.5 s, 4 s in all.
void spoken_audio(const Api& api, const std::string& page, std::uint32_t seed);

}  // namespace quillfen::testing
