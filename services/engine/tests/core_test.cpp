/*
 * Drives the core with a fake engine whose load blocks until the test opens a gate, so each stage
 * of start-up can be held still and inspected. Callers are coroutines on an io_context that moves
 * only while the test thread pumps it, whereas jobs, loads and rests happen on the inference
 * thread. The two sides meet in a shared record of events and counters, which both the test and
 * the engine own. Tests therefore start a caller, pump or poll until a condition holds, and only
 * then check what the core reports.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>

#include "quillfen/engine/core.hpp"
#include "support/temp_dir.hpp"

namespace quillfen::core {
namespace {

using namespace std::chrono_literals;
using quillfen::testing::TempDir;

// An engine that records the calls the core makes and whose load waits for a signal.
class RecordingEngine : public engine::Engine {
 public:
  // Held by shared_ptr from both the harness and the engine, because the core owns the engine and
  // may destroy it while the test still reads these fields.
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> events;
    std::promise<Status> load_result;
    // Must stay below load_result, which initialises it. It is a shared_future because a retried
    // load calls get() again, which a plain future does not allow.
    std::shared_future<Status> load_gate = load_result.get_future().share();
    // Has no lock: load writes it before waiting at the gate, and the test that reads it does so
    // after a job has been answered.
    std::string thread_name;
    std::atomic<int> loads{0};
    std::atomic<int> failing_loads{0};  // this many loads fail after the gate opens
    std::atomic<bool> gone{false};      // the inference thread has let go of the engine

    void add(std::string e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    }
    // Matches the whole event text, so an enrolment is counted only under its full form, such as
    // "enroll k_0".
    size_t count(std::string_view e) {
      std::lock_guard lock(mutex);
      return std::count(events.begin(), events.end(), e);
    }
  };

  explicit RecordingEngine(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~RecordingEngine() override { s_->gone = true; }
  std::string model() const override { return "fake"; }
  std::string adapter() const override { return "none"; }
  // Changes only when a load succeeds, so an info() that says "cpu" shows the device was asked for
  // after the load and not just at the start.
  std::string device() const override { return loaded_ ? "cpu" : "loading"; }
  // Reports progress before it waits at the gate, so a test can look at setup() while the load is
  // held. Every try runs this again, but once the gate is open it no longer blocks.
  Status load(engine::Progress progress) override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    s_->thread_name = name;
    (*progress)(engine::Setup{"download", 5, 10, std::nullopt});
    // Takes a copy, since get() on a shared_future gives a const reference. Replacing r below
    // leaves the stored result as it was for later tries.
    auto r = s_->load_gate.get();
    // Counted after the gate and before the outcome is known: a held load is not in the number, a
    // failed one is.
    ++s_->loads;
    if (r && s_->failing_loads.load() > 0) {
      --s_->failing_loads;
      r = fail(ErrorKind::io, "no network");
    }
    loaded_ = r.has_value();
    return r;
  }
  Result<std::string> enroll(const std::string& key, engine::Audio) override {
    s_->add("enroll " + key);
    return key;
  }
  void forget(const std::string&) override {}
  Result<std::vector<engine::Hit>> shortlist(const std::vector<engine::Term>&, engine::Audio, std::string_view,
                                             size_t) override {
    return std::vector<engine::Hit>{};
  }
  Result<text::Transcript> transcribe(engine::Audio, const std::vector<engine::Term>&) override {
    return text::Transcript{};
  }
  Result<std::optional<engine::Located>> locate(engine::Audio, const std::vector<engine::TermSample>&, double,
                                                double) override {
    return std::optional<engine::Located>{};
  }
  // Asks give_way up to 40 times, 5 ms apart, so an undisturbed call lasts at least 200 ms. An
  // empty optional means it gave way; otherwise the text is the audio's size, "7" for seven
  // samples.
  Result<std::optional<std::string>> bare(engine::Audio audio, const engine::GiveWay& give_way) override {
    // Recorded before the loop, so that a test can see the call has begun and interrupt it.
    s_->add("bare");
    for (int i = 0; i < 40; ++i) {
      if (give_way()) return std::optional<std::string>{};
      std::this_thread::sleep_for(5ms);
    }
    return std::optional<std::string>(std::to_string(audio.size()));
  }
  void rest() override { s_->add("rest"); }
  void sleep() override { s_->add("sleep"); }

 private:
  std::shared_ptr<Shared> s_;
  bool loaded_ = false;
};

// Members are destroyed in reverse order, so dir, declared first, keeps the folder until the core
// and the io_context are gone.
struct Harness {
  TempDir dir;
  std::shared_ptr<RecordingEngine::Shared> shared = std::make_shared<RecordingEngine::Shared>();
  std::shared_ptr<Core> core;
  asio::io_context io;

  // The default idle period of ten minutes is far longer than a test, so the engine goes to sleep
  // only where a test asks for a short one.
  explicit Harness(std::chrono::nanoseconds idle = 600s) : Harness(Options{.idle = idle}) {}
  explicit Harness(Options options) {
    core = Core::start(dir.path(), std::make_unique<RecordingEngine>(shared), false, std::nullopt, options).value();
  }
  // The inference thread is detached: let it finish with the engine before the test (and, after
  // the last one, the process's statics) goes away.
  ~Harness() {
    // Dropping the core is not enough when a test never opened the gate: the inference thread
    // would still be held in the fake's load and could not release the engine. Hence the load()
    // that follows.
    core.reset();
    try {
      load();
    } catch (const std::future_error&) {
      // opened by the test
    }
    // Bounded, so that a thread that never lets go delays the test by ten seconds instead of
    // hanging the run.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!shared->gone && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  }
  // Opens the gate, with success by default. It works once per harness: a second set_value throws
  // std::future_error, which the destructor relies on and catches.
  void load(Status result = {}) { shared->load_result.set_value(std::move(result)); }

  // Runs the io_context until `done` holds or the time runs out.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before each slice, so one that already holds returns without running
    // a handler. A condition that is never true pumps for the whole limit, which is how tests give
    // something the chance to happen.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_for(5ms);
      // An io_context that runs out of work stops, and further run_for calls would return at once
      // without this.
      io.restart();
    }
    return true;
  }
};

// For effects of the inference thread. It does not pump the io_context, so a condition that
// depends on a coroutine moving on needs run_until instead.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(Core, RunWaitsForReadinessWithoutCountingAsBusy) {
  Harness h;
  std::optional<Result<std::string>> answer;
  asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
    answer = co_await h.core->run([](engine::Engine& e) { return e.enroll("k_0", {}); });
  }, asio::detached);
  // Pumps for 50 ms so that the coroutine starts and comes to wait on the load, which is still
  // held.
  h.run_until([] { return false; }, 50ms);
  EXPECT_FALSE(answer);
  EXPECT_EQ(h.core->busy(), 0u);
  ASSERT_TRUE(h.core->setup());
  EXPECT_STREQ(h.core->setup()->step, "download");
  h.load();
  ASSERT_TRUE(h.run_until([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->value(), "k_0");
  EXPECT_EQ(h.core->busy(), 0u);
  EXPECT_FALSE(h.core->setup());  // cleared after a successful load
  EXPECT_EQ(h.core->info().device, "cpu");
  EXPECT_EQ(h.shared->thread_name, "inference");
}

TEST(Core, ConcurrentRunsKeepOrderAndCalmAfterTheLast) {
  Harness h;
  h.load();
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<bool> release[2] = {false, false};
  // Plain variables are enough here, because the coroutines that change them run only on the test
  // thread, inside run_until.
  int finished = 0;
  bool aside_done = false;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(h.io, [&, i]() -> asio::awaitable<void> {
      co_await h.core->run([&, i](engine::Engine&) -> Status {
        while (!release[i]) std::this_thread::sleep_for(1ms);
        std::lock_guard lock(order_mutex);
        order.push_back("job " + std::to_string(i));
        return {};
      });
      ++finished;
    }, asio::detached);
  }
  // Both calls count although one thread serves them: job 0 is spinning on its flag while job 1 is
  // queued behind it.
  ASSERT_TRUE(h.run_until([&] { return h.core->busy() == 2; }));
  // The background transcription waits for calm, which only the last return brings.
  asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
    co_await h.core->run_aside({});
    aside_done = true;
  }, asio::detached);
  release[0] = true;
  ASSERT_TRUE(h.run_until([&] { return finished == 1; }));
  EXPECT_EQ(h.core->busy(), 1u);
  // Time for a wrongly started background transcription to show itself; job 1 is still held, so
  // "bare" must stay at zero.
  h.run_until([] { return false; }, 30ms);
  EXPECT_EQ(h.shared->count("bare"), 0u);
  release[1] = true;
  ASSERT_TRUE(h.run_until([&] { return finished == 2 && aside_done; }));
  EXPECT_EQ(order, (std::vector<std::string>{"job 0", "job 1"}));
  EXPECT_EQ(h.core->busy(), 0u);
  EXPECT_EQ(h.shared->count("bare"), 1u);
}

TEST(Core, DroppedCallerRestoresBusyAndTheJobStillRuns) {
  using namespace asio::experimental::awaitable_operators;
  Harness h;
  h.load();
  std::atomic<bool> ran{false};
  std::atomic<bool> release{false};
  bool caller_done = false;
  asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    // The timer wins the race: the run is cancelled while its job is running.
    co_await (h.core->run([&](engine::Engine&) -> Status {
                while (!release) std::this_thread::sleep_for(1ms);
                ran = true;
                return {};
              }) ||
              timer.async_wait(asio::use_awaitable));
    caller_done = true;
  }, asio::detached);
  ASSERT_TRUE(h.run_until([&] { return caller_done; }));
  // The job is still spinning at this point, so busy() follows the callers that wait and not the
  // work on the thread.
  EXPECT_EQ(h.core->busy(), 0u);
  EXPECT_FALSE(ran);
  release = true;
  // Setting ran is the job's last use of the captured locals, so this wait also keeps them alive
  // for it.
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(Core, RestAndSleepFollowTheIdleRule) {
  Harness h(50ms);
  h.load();
  ASSERT_TRUE(eventually([&] { return h.shared->count("sleep") == 1; }));
  // Read after the sleep was seen, so it serves as the settled number for the comparisons below.
  size_t rests = h.shared->count("rest");
  EXPECT_GE(rests, 1u);
  std::this_thread::sleep_for(150ms);  // no second timeout after sleep
  EXPECT_EQ(h.shared->count("sleep"), 1u);
  EXPECT_EQ(h.shared->count("rest"), rests);

  // A narration open keeps the engine from resting or sleeping.
  h.core->opened();
  // Lets anything already under way finish before the new baseline is taken; the next wait is
  // three idle periods long.
  std::this_thread::sleep_for(20ms);
  size_t rests_open = h.shared->count("rest");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(h.shared->count("sleep"), 1u);
  EXPECT_EQ(h.shared->count("rest"), rests_open);
  h.core->closed();  // calm: rest, then a fresh idle period ending in one more sleep
  ASSERT_TRUE(eventually([&] { return h.shared->count("sleep") == 2; }));
  EXPECT_GT(h.shared->count("rest"), rests_open);
}

TEST(Core, RunAsideWaitsForCalmAndGivesWay) {
  Harness h;
  h.load();
  h.core->opened();
  // The outer optional says whether the coroutine has finished, the Result whether it failed, and
  // the inner optional is empty when the transcription gave way.
  std::optional<Result<std::pair<std::optional<std::string>, double>>> aside;
  asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
    aside = co_await h.core->run_aside(std::vector<float>(7));
  }, asio::detached);
  h.run_until([] { return false; }, 50ms);
  EXPECT_FALSE(aside);
  EXPECT_EQ(h.shared->count("bare"), 0u);
  h.core->closed();
  // The fake now stays in its loop for about 200 ms, and the next call has to arrive within that
  // time to interrupt it.
  ASSERT_TRUE(h.run_until([&] { return h.shared->count("bare") == 1; }));
  // A call that starts while the plain transcription runs makes it give way.
  bool ran = false;
  asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
    co_await h.core->run([](engine::Engine&) -> Status { return {}; });
    ran = true;
  }, asio::detached);
  ASSERT_TRUE(h.run_until([&] { return aside.has_value() && ran; }));
  ASSERT_TRUE(aside->has_value());
  EXPECT_FALSE((*aside)->first);
  EXPECT_GE((*aside)->second, 0.0);
}

TEST(Core, FailedLoadReleasesWaitersWithItsError) {
  Harness h;
  std::optional<Status> answer;
  asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
    answer = co_await h.core->run([](engine::Engine&) -> Status { return {}; });
  }, asio::detached);
  h.run_until([] { return false; }, 20ms);
  h.load(fail(Error(ErrorKind::io, "disk gone").context("loading writer")));
  ASSERT_TRUE(h.run_until([&] { return answer.has_value(); }));
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().message(), "loading writer: disk gone");
  EXPECT_EQ(h.core->load_error(), "loading writer: disk gone");
  auto setup = h.core->setup();
  ASSERT_TRUE(setup);
  EXPECT_STREQ(setup->step, "download");  // the step of the last report
  // The failure resets the progress: the fake's own report carried 5 and 10.
  EXPECT_EQ(setup->done, 0u);
  EXPECT_EQ(setup->error, "loading writer: disk gone");
  EXPECT_FALSE(h.core->is_ready());
}

TEST(Core, AFailedLoadIsTriedAgainByTheFirstCallAfterAGrowingBackOff) {
  Harness h(Options{.retry = 200ms, .retry_limit = 500ms});
  // Set before the gate opens, because the waiting load reads it straight afterwards. Loads one to
  // three fail and the fourth succeeds.
  h.shared->failing_loads = 3;
  h.load();
  auto call = [&]() -> Status {
    std::optional<Status> answer;
    asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
      answer = co_await h.core->run([](engine::Engine&) -> Status { return {}; });
    }, asio::detached);
    EXPECT_TRUE(h.run_until([&] { return answer.has_value(); }));
    // If the call timed out, this gives an error that the checks can compare, where reading the
    // empty optional would be undefined.
    return answer.value_or(fail(ErrorKind::other, "no answer"));
  };
  ASSERT_TRUE(eventually([&] { return h.core->retry_in().has_value(); }));
  struct Step {
    const char* what;
    bool after_back_off;  // the call comes once the back-off has passed
    int loads;            // loads tried by then
    bool answered;        // the call ran
    double back_off_from, back_off_to;  // the seconds left until the next try, after the call
  };
  // The rows build on each other and must run in this order. With 200 ms to start and a limit of
  // 500 ms, the waits fit doubling: 0.2 s, 0.4 s, then 0.5 s in place of 0.8 s.
  const Step steps[] = {
      {"during the first back-off", false, 1, false, 0.0, 0.2},
      {"after it: a second try", true, 2, false, 0.2, 0.4},
      {"a third try, the back-off at its limit", true, 3, false, 0.4, 0.5},
      {"a fourth try loads", true, 4, true, -1, -1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.after_back_off) {
      // Exactly 0.0 means the back-off has passed and the next call may try; an empty optional
      // would not compare equal. No load starts by itself, as the counts below confirm.
      ASSERT_TRUE(eventually([&] { return h.core->retry_in() == 0.0; }));
    }
    // During a back-off the call is answered with the stored error and no load is tried, so the
    // first row still counts one.
    Status answer = call();
    EXPECT_EQ(h.shared->loads.load(), step.loads);
    EXPECT_EQ(answer.has_value(), step.answered);
    EXPECT_EQ(h.core->is_ready(), step.answered);
    if (step.answered) {
      EXPECT_FALSE(h.core->load_error());
      EXPECT_FALSE(h.core->retry_in());
      EXPECT_FALSE(h.core->setup());
    } else {
      EXPECT_EQ(answer.error().message(), "no network");
      EXPECT_EQ(h.core->load_error(), "no network");
      ASSERT_TRUE(h.core->retry_in());
      // Each lower bound is the previous row's upper bound, so the time left proves that the
      // back-off grew.
      EXPECT_GT(*h.core->retry_in(), step.back_off_from);
      EXPECT_LE(*h.core->retry_in(), step.back_off_to);
    }
  }
}

TEST(Core, HandOffErrors) {
  Harness h;
  h.load();
  std::optional<Status> dropped;
  std::optional<Status> thrown;
  asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
    // A job that throws is answered as an error; the thread goes on.
    thrown = co_await h.core->run([](engine::Engine&) -> Status { throw std::runtime_error("boom"); });
    dropped = co_await h.core->run([](engine::Engine&) -> Status { return {}; });
  }, asio::detached);
  // dropped is assigned last, so once it has a value thrown has one too.
  ASSERT_TRUE(h.run_until([&] { return dropped.has_value(); }));
  ASSERT_FALSE(*thrown);
  EXPECT_EQ(thrown->error().message(), "boom");
  EXPECT_TRUE(*dropped);
}

TEST(Core, AdmitsCallsUpToItsBound) {
  Options options;
  options.waiting_calls = 2;
  Harness h(options);
  // Places are taken whether the models are ready or not: waiting for them counts as waiting.
  std::optional<Admission> a = h.core->admit(), b = h.core->admit();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(h.core->admit());
  // Destroying an Admission gives its place back, which c then takes, and the bound of two is
  // reached again.
  a.reset();
  std::optional<Admission> c = h.core->admit();
  EXPECT_TRUE(c);
  EXPECT_FALSE(h.core->admit());
  std::optional<Admission> moved(std::move(*c));
  c.reset();  // a moved-from place gives nothing back
  EXPECT_FALSE(h.core->admit());
  h.load();
}

TEST(Core, TraceLinesAreSortedAndAppended) {
  TempDir dir;
  auto path = dir / "trace.jsonl";
  quillfen::testing::spit(path, "old\n");
  Trace trace(path);
  ASSERT_TRUE(trace.enabled());
  trace.line("session", {{"open", true}, {"sessions", 1}, {"kind", "replaced"}});
  std::string text = quillfen::testing::slurp(path);
  ASSERT_TRUE(text.starts_with("old\n{\"at\":")) << text;
  // Skips the four bytes of "old\n". The parse accepts one JSON value and nothing after it, so it
  // also proves that a single line was added.
  auto line = nlohmann::json::parse(text.substr(4));
  EXPECT_EQ(line["kind"], "replaced");
  EXPECT_EQ(line["open"], true);
  double at = line["at"].get<double>();
  // The time has at most three decimals: 12.345 times 1000 is a whole number within the tolerance.
  // The load below is held to one decimal in the same way.
  EXPECT_NEAR(at * 1000, std::round(at * 1000), 1e-3);
  double load = line["load"].get<double>();
  EXPECT_NEAR(load * 10, std::round(load * 10), 1e-6);
  EXPECT_EQ(text.back(), '\n');

  Trace nowhere(dir / "missing-folder" / "t.jsonl");  // cannot be opened: no trace, no error
  EXPECT_FALSE(nowhere.enabled());
  nowhere.line("session", {});
}

}  // namespace
}  // namespace quillfen::core
