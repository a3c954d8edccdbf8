/*
 * Hosts the engine on one detached thread that loads the models and then runs queued jobs in
 * order, while coroutines elsewhere push closures and suspend until a notice or a result wakes
 * them. The thread shares the queue, the counters and the progress slot but holds the Core weakly,
 * so destroying the Core closes the queue and lets the thread drain it and end. A failed load
 * leaves a back-off time, after which wait_ready() or wake() queues the next attempt. The busy and
 * session counts decide when the engine rests, sleeps or gives way.
 */
#include "quillfen/engine/core.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillfen/base/files.hpp"
#include "quillfen/base/json.hpp"
#include "quillfen/base/log.hpp"

namespace quillfen::core {

// ---- Notice ----

asio::awaitable<void> Notice::wait(std::function<bool()> ready) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [this, ready = std::move(ready)](auto handler) {
        using Handler = decltype(handler);
        // The condition is tested and the waiter listed under one lock. A thread that changes the
        // state and then calls notify_all() meets either a passed test or a listed waiter, so no
        // wake-up is lost.
        std::unique_lock lock(mutex_);
        auto ex = asio::get_associated_executor(handler);
        // Tested once, before suspending. A wake-up does not test it again, so the state may have
        // changed by the time the caller resumes. The completion is posted because a handler must
        // not run inside the function that starts the operation.
        if (ready()) {
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The handler can only be moved, so it sits in a shared box that a copyable closure can
        // hold. Emptying the box turns a second completion into a no-op.
        auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto waiter = std::make_shared<Waiter>();
        waiter->complete = [shared, ex](bool cancelled) {
          if (!shared->has_value()) return;
          auto h = std::move(**shared);
          shared->reset();
          auto ec = cancelled ? boost::system::error_code(asio::error::operation_aborted) : boost::system::error_code();
          asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
        waiters_.push_back(waiter);
        if (slot.is_connected()) {
          // Whoever takes the waiter off the list completes it. If notify_all() has already
          // swapped it out, a late cancellation finds nothing and the wait ends without an error.
          slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            auto w = weak.lock();
            if (!w) return;
            std::lock_guard lock(mutex_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
              if (*it == w) {
                waiters_.erase(it);
                w->complete(true);
                return;
              }
            }
          });
        }
      },
      asio::use_awaitable);
}

void Notice::notify_all() {
  // The list is taken whole, so a waiter added after the swap stays for the next notice, and the
  // completions run without the lock.
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  for (auto& w : woken) w->complete(false);
}

// ---- Trace ----

Trace::Trace(const std::filesystem::path& path) {
  // A failed open leaves a negative descriptor, which makes line() do nothing. O_APPEND puts each
  // write at the current end of the file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

Trace::~Trace() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Trace> Trace::from_environment() {
  const char* path = std::getenv("QUILLFEN_TRACE");
  if (!path) return std::make_unique<Trace>();
  return std::make_unique<Trace>(std::filesystem::path(path));
}

void Trace::line(std::string_view kind, const std::vector<std::pair<std::string, nlohmann::json>>& fields) const {
  if (fd_ < 0) return;
  nlohmann::json object = nlohmann::json::object();
  object["kind"] = kind;
  timespec now{};
  double at = 0;
  if (::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0)
    at = std::round((static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9) * 1000.0) / 1000.0;
  object["at"] = at;
  double load[1] = {0};
  object["load"] = ::getloadavg(load, 1) == 1 ? std::round(load[0] * 10.0) / 10.0 : 0.0;
  // Set last, so a field called "kind", "at" or "load" replaces the value above.
  for (const auto& [name, value] : fields) object[name] = value;
  auto compact = json::compact(object);
  if (!compact) return;  // a field that cannot be written (a NaN) drops the line
  std::string text = std::move(*compact) + "\n";
  // One write under the lock keeps lines from different threads apart. Its result is dropped, so a
  // full disk loses trace lines without failing the caller.
  std::lock_guard lock(mutex_);
  ssize_t ignored = ::write(fd_, text.data(), text.size());
  (void)ignored;
}

// ---- JobQueue ----

namespace detail {

// False once the queue is closed; the job is then destroyed without having run.
bool JobQueue::push(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void JobQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

// No timeout waits without limit, and zero only polls. An empty answer with `closed` untouched
// means the time ran out.
std::optional<Job> JobQueue::pop(std::optional<std::chrono::nanoseconds> timeout, bool& closed) {
  std::unique_lock lock(mutex_);
  auto has_work = [&] { return !jobs_.empty() || closed_; };
  if (timeout) {
    if (!ready_.wait_for(lock, *timeout, has_work)) return std::nullopt;
  } else {
    ready_.wait(lock, has_work);
  }
  // `closed` is reported only when no job is left, so jobs queued before close() still run.
  if (jobs_.empty()) {
    closed = closed_;
    return std::nullopt;
  }
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

}  // namespace detail

// ---- Core ----

Core::Core(Private, std::filesystem::path data, bool mock, std::optional<prune::Pruner> pruner, store::FolderLock folder,
           store::Lexicon lexicon, store::Pages pages, store::Colours colours)
    : folder_(std::move(folder)),
      lexicon(std::move(lexicon)),
      pages(std::move(pages)),
      colours(std::move(colours)),
      improve(data / "improve"),
      data_(std::move(data)),
      mock_(mock),
      pruner_(std::move(pruner)),
      trace_(Trace::from_environment()) {}

// Nothing joins the thread: it has its own reference to the queue and leaves its loop once the
// queue is empty.
Core::~Core() { jobs_->close(); }

Result<std::shared_ptr<Core>> Core::start(std::filesystem::path data, std::unique_ptr<engine::Engine> engine,
                                          bool mock, std::optional<prune::Pruner> pruner, Options options) {
  // Read before the engine moves to its thread; loaded() refreshes the device afterwards.
  Info info{engine->model(), engine->adapter(), engine->device()};
  // One engine host per data folder: a second server or score run fails here.
  auto folder = QF_TRY(store::FolderLock::take(data));
  auto lexicon = QF_TRY(store::Lexicon::open(data / "lexicon"));
  QF_CHECK(files::create_dirs(data / "pages"));
  auto pages = QF_TRY(store::Pages::open(data / "pages"));
  auto colours = QF_TRY(store::Colours::open(data / "colours.json"));
  auto core = std::make_shared<Core>(Private{}, std::move(data), mock, std::move(pruner), std::move(folder),
                                     std::move(lexicon), std::move(pages), std::move(colours));
  core->info_ = std::move(info);
  core->options_ = options;
  try {
    // The thread gets a weak pointer, since a strong one would keep the Core alive and its
    // destructor would never close the queue.
    std::thread thread(&Core::serve, std::weak_ptr<Core>(core), core->jobs_, std::move(engine), core->busy_,
                       core->sessions_, options.idle);
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(ErrorKind::io, "{}", e.code().message());
  }
  return core;
}

void Core::serve(std::weak_ptr<Core> weak, std::shared_ptr<detail::JobQueue> jobs,
                 std::unique_ptr<engine::Engine> engine, std::shared_ptr<std::atomic<uint64_t>> busy,
                 std::shared_ptr<std::atomic<uint64_t>> sessions, std::chrono::nanoseconds idle) {
  ::pthread_setname_np(::pthread_self(), "inference");
  auto log = log::get("quillfen::core");

  std::shared_ptr<SetupSlot> slot;
  if (auto core = weak.lock()) slot = core->setup_;
  // The first load runs before any job is taken, so jobs pushed meanwhile wait behind it.
  load(*engine, weak, slot);

  auto run = [&](Job& job) {
    // An exception that left the thread function would end the process, so a failing job costs
    // only itself.
    try {
      job(*engine);
    } catch (const std::exception& e) {
      log->error("a job failed on the inference thread error={:?}", e.what());
    } catch (...) {
      log->error("a job failed on the inference thread error=\"unknown\"");
    }
  };

  bool closed = false;
  while (!closed) {
    // Polling first keeps a run of queued jobs going without a rest() between them.
    if (auto job = jobs->pop(std::chrono::nanoseconds(0), closed)) {
      run(*job);
      continue;
    }
    if (closed) break;
    std::optional<Job> job;
    // With calls or sessions active the wait has no limit. When the last one ends, calm() pushes
    // an empty job so that this choice is made again.
    if (busy->load() > 0 || sessions->load() > 0) {
      job = jobs->pop(std::nullopt, closed);
    } else {
      engine->rest();
      job = jobs->pop(idle, closed);
      if (!job && !closed) {
        // Counted again because opened() pushes its wake job before it raises the session count,
        // so a session can appear during the timed wait without a further job.
        if (busy->load() == 0 && sessions->load() == 0) engine->sleep();
        job = jobs->pop(std::nullopt, closed);
      }
    }
    if (job) run(*job);
  }
  engine.reset();
}

void Core::load(engine::Engine& engine, const std::weak_ptr<Core>& weak, const std::shared_ptr<SetupSlot>& slot) {
  // The callback holds the slot and not the Core, so reports during a long load do not extend the
  // Core's life.
  auto progress = std::make_shared<const std::function<void(const engine::Setup&)>>(
      [slot](const engine::Setup& s) {
        if (!slot) return;
        std::lock_guard lock(slot->mutex);
        slot->setup = s;
      });
  const auto start = std::chrono::steady_clock::now();
  Status outcome = [&]() -> Status {
    try {
      return engine.load(progress);
    } catch (const std::exception& e) {
      return fail(ErrorKind::other, "{}", e.what());
    }
  }();
  progress.reset();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (auto core = weak.lock()) core->loaded(outcome, engine, seconds);
  // Otherwise the core is gone and a load error is simply dropped.
}

void Core::loaded(const Status& outcome, engine::Engine& engine, double seconds) {
  auto log = log::get("quillfen::core");
  if (outcome) {
    {
      std::lock_guard lock(info_mutex_);
      info_.device = engine.device();
    }
    {
      std::lock_guard lock(setup_->mutex);
      setup_->setup.reset();
    }
    {
      std::lock_guard lock(load_mutex_);
      load_error_.reset();
      retry_at_.reset();
      failures_ = 0;
    }
    if (!mock_) log->info("models loaded seconds={:.1f} device={}", seconds, engine.device());
    // Set after the error and the progress are cleared, so a caller released by it does not find
    // the old failure.
    ready_.store(true);
  } else {
    const std::string text = outcome.error().message();
    std::chrono::nanoseconds wait;
    {
      std::lock_guard lock(setup_->mutex);
      // The failure report keeps the step the load had reached, with its counts back at zero.
      const char* step = setup_->setup ? setup_->setup->step : "load";
      setup_->setup = engine::Setup{step, 0, 0, text};
      std::lock_guard error_lock(load_mutex_);
      load_error_ = text;
      wait = options_.retry;
      // The wait doubles with each earlier failure in a row, up to the limit. With a retry of 10 s
      // and a limit of 60 s the waits are 10, 20, 40, then 60 s, as 80 is cut down.
      for (unsigned i = 0; i < failures_ && wait < options_.retry_limit; ++i) wait *= 2;
      wait = std::min(wait, options_.retry_limit);
      ++failures_;
      retry_at_ = std::chrono::steady_clock::now() + wait;
      failed_.store(true);
    }
    log->error("the models did not load error={:?} retry_after_s={:.1f}", text,
               std::chrono::duration<double>(wait).count());
  }
  // Waiters are released on failure too: they answer the load error.
  ready_notice_.notify_all();
}

void Core::retry_load() {
  {
    std::lock_guard lock(load_mutex_);
    // Testing and clearing under one lock lets a single caller queue the reload; the others find
    // no retry time and return. Clearing `failed_` also makes wait_ready() wait for the new
    // attempt.
    if (!failed_.load() || !retry_at_ || std::chrono::steady_clock::now() < *retry_at_) return;
    retry_at_.reset();
    failed_.store(false);
  }
  log::get("quillfen::core")->info("loading the models again after a failure");
  bool sent = jobs_->push(
      [weak = weak_from_this(), slot = setup_](engine::Engine& engine) { load(engine, weak, slot); });
  if (!sent) {
    // The inference thread is gone; nothing will load.
    failed_.store(true);
    ready_notice_.notify_all();
  }
}

std::optional<Admission> Core::admit() {
  std::size_t n = admitted_->load();
  do {
    // A failed exchange reloads `n`, so the limit is tested against the fresh count and racing
    // callers cannot pass it.
    if (n >= options_.waiting_calls) return std::nullopt;
  } while (!admitted_->compare_exchange_weak(n, n + 1));
  return Admission(admitted_);
}

asio::awaitable<Status> Core::wait_ready() {
  retry_load();
  co_await ready_notice_.wait([this] { return ready_.load() || failed_.load(); });
  if (ready_.load()) co_return Status{};
  Error failed(ErrorKind::not_loaded, load_error().value_or("the models did not load"));
  // The first call after the back-off tries the load again.
  if (auto wait = retry_in())
    failed.retry_after(std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(*wait)))));
  co_return fail(std::move(failed));
}

asio::awaitable<Result<std::pair<std::optional<std::string>, double>>> Core::run_aside(std::vector<float> audio,
                                                                                        std::string expected) {
  using R = Result<std::pair<std::optional<std::string>, double>>;
  if (auto ready = co_await wait_ready(); !ready) co_return R(std::unexpected(ready.error()));
  // Calls may arrive between this wake-up and the job's turn, which is why the job also carries
  // `give_way`. That closure shares the counters and does not need the Core.
  co_await calm_notice_.wait([this] { return quiet(); });
  auto give_way = [busy = busy_, sessions = sessions_] { return busy->load() > 0 || sessions->load() > 0; };
  // Named first: a closure that owns memory must not be a temporary inside co_await.
  auto job = [audio = std::move(audio), expected = std::move(expected), give_way](engine::Engine& engine) mutable -> R {
    auto start = std::chrono::steady_clock::now();
    if (!expected.empty()) engine.expect(expected);
    auto text = engine.bare(audio, give_way);
    // Frees the samples as soon as the model is done with them, rather than when the closure is
    // destroyed.
    std::vector<float>().swap(audio);
    if (!text) return std::unexpected(text.error());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::pair{std::move(*text), seconds};
  };
  co_return co_await on_thread(std::move(job));
}

void Core::calm() {
  if (!quiet()) return;
  calm_notice_.notify_all();
  // The empty job wakes a thread blocked in the unlimited wait, so that it can rest the engine and
  // start the idle time.
  jobs_->push([](engine::Engine&) {});
}

void Core::wake() {
  // A reload that is due is queued ahead of the wake job.
  retry_load();
  jobs_->push([](engine::Engine& engine) {
    if (auto woke = engine.wake(); !woke)
      log::get("quillfen::core")->error("the models did not load again error={:?}", woke.error().message());
  });
}

void Core::opened() {
  wake();
  uint64_t n = sessions_->fetch_add(1) + 1;
  trace_->line("session", {{"open", true}, {"sessions", n}});
}

void Core::closed() {
  // Lowered before calm(), which would otherwise still count this session.
  uint64_t n = sessions_->fetch_sub(1) - 1;
  calm();
  trace_->line("session", {{"open", false}, {"sessions", n}});
}

Info Core::info() const {
  std::lock_guard lock(info_mutex_);
  return info_;
}

std::optional<engine::Setup> Core::setup() const {
  std::lock_guard lock(setup_->mutex);
  return setup_->setup;
}

std::optional<std::string> Core::load_error() const {
  std::lock_guard lock(load_mutex_);
  return load_error_;
}

// Seconds until a load may be tried again: 0 when it is overdue, none when no retry is scheduled,
// as while a reload is under way.
std::optional<double> Core::retry_in() const {
  std::lock_guard lock(load_mutex_);
  if (!retry_at_) return std::nullopt;
  const auto left = *retry_at_ - std::chrono::steady_clock::now();
  return std::max(0.0, std::chrono::duration<double>(left).count());
}

}  // namespace quillfen::core
