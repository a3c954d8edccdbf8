// The engine host: one thread named "inference" owns the engine and runs every model job,
// one at a time; callers on the asynchronous runtime hand it jobs and await the answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillfen/base/error.hpp"
#include "quillfen/engine/engine.hpp"
#include "quillfen/engine/prune.hpp"
#include "quillfen/store/improve.hpp"
#include "quillfen/store/store.hpp"

namespace quillfen::core {

namespace asio = boost::asio;

// C++ mutexes do not poison: taking the lock is all there is to it.
[[nodiscard]] inline std::unique_lock<std::mutex> lock(std::mutex& m) { return std::unique_lock(m); }

using Job = std::move_only_function<void(engine::Engine&)>;

// Coroutines waiting for a condition. The condition is tested under the notice's lock when a
// waiter registers, so a notify that falls between the test and the wait is not lost.
class Notice {
 public:
  asio::awaitable<void> wait(std::function<bool()> ready);
  void notify_all();

 private:
  struct Waiter {
    std::move_only_function<void(bool cancelled)> complete;
  };
  std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// The trace file: one JSON object per line, keys sorted, appended.
class Trace {
 public:
  Trace() = default;
  explicit Trace(const std::filesystem::path& path);  // no trace when it cannot be opened
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // From QUILLFEN_TRACE when set.
  static std::unique_ptr<Trace> from_environment();

  bool enabled() const { return fd_ >= 0; }
  void line(std::string_view kind, const std::vector<std::pair<std::string, nlohmann::json>>& fields) const;

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
};

struct Info {
  std::string model;
  std::string adapter;
  std::string device;
};

namespace detail {

// The jobs waiting for the inference thread. Many senders, one receiver.
class JobQueue {
 public:
  bool push(Job job);  // false once closed
  void close();
  // Takes a job, waiting up to `timeout` (forever when none); nothing when the wait ran out
  // or the queue is closed and empty (then `closed` is set).
  std::optional<Job> pop(std::optional<std::chrono::nanoseconds> timeout, bool& closed);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

// One reply of the inference thread to one caller: posted to the caller's executor exactly
// once, whether the job answers, is dropped unrun, or the caller stops waiting.
template <class R, class Handler>
class Reply {
 public:
  explicit Reply(Handler handler)
      : handler_(std::move(handler)), work_(asio::get_associated_executor(handler_)) {}

  void complete(R result) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto ex = asio::get_associated_executor(*handler);
    asio::post(ex, [h = std::move(*handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  }

  Handler& handler() { return *handler_; }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::optional<Handler> handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

}  // namespace detail

struct Options {
  // How long the thread waits with nothing to do before the models are let go.
  std::chrono::nanoseconds idle = std::chrono::seconds(600);
  // After a failed load, the first call once this has passed loads again; each further
  // failure doubles the wait, up to `retry_limit`.
  std::chrono::nanoseconds retry = std::chrono::seconds(5);
  std::chrono::nanoseconds retry_limit = std::chrono::seconds(60);
  // Calls of the API that may wait for the engine at once (see Core::admit).
  std::size_t waiting_calls = 16;
};

// A place among the API's calls that wait for the engine, given back when it is dropped.
class Admission {
 public:
  explicit Admission(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  Admission(Admission&&) noexcept = default;
  Admission& operator=(Admission&&) = delete;
  ~Admission() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  // Locks the data folder, opens its stores and spawns the inference thread, which loads the
  // models.
  static Result<std::shared_ptr<Core>> start(std::filesystem::path data, std::unique_ptr<engine::Engine> engine,
                                             bool mock, std::optional<prune::Pruner> pruner,
                                             Options options = {});
  ~Core();

  // Runs op(engine) on the inference thread after the models are ready, counted as a call in
  // flight; answers op's result or a hand-off error.
  template <class F>
  auto run(F op) -> asio::awaitable<std::invoke_result_t<F&, engine::Engine&>> {
    using R = std::invoke_result_t<F&, engine::Engine&>;
    if (auto ready = co_await wait_ready(); !ready) co_return R(std::unexpected(ready.error()));
    busy_->fetch_add(1);
    BusyGuard guard(*this);
    co_return co_await on_thread(std::move(op));
  }

  // The background comparison's plain transcription: waits for readiness and calm, then runs
  // `bare` with a give-way test that is true while any call or narration is active, the
  // engine told the text it will probably read (Engine::expect). Answers the text (none when it
  // gave way) and the seconds it took.
  asio::awaitable<Result<std::pair<std::optional<std::string>, double>>> run_aside(std::vector<float> audio,
                                                                                  std::string expected = {});

  // Hands any callable over the engine to the inference thread and awaits what it returns.
  // (A plain function, not a coroutine: g++ 12 can destroy a coroutine's by-value argument
  // twice when it is passed inside a co_await expression.)
  template <class F>
  auto on_thread(F op) -> asio::awaitable<std::invoke_result_t<F&, engine::Engine&>> {
    using R = std::invoke_result_t<F&, engine::Engine&>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [this, op = std::make_shared<F>(std::move(op))](auto handler) mutable {
          submit<R>(std::move(*op), std::move(handler));
        },
        asio::use_awaitable);
  }

  // A place for one more call of the API that needs the engine, held for the whole call; none
  // while `waiting_calls` of them are under way (waiting for the models, queued or running),
  // so that such a call is refused at once rather than held. Narrations and the background
  // comparison take no place.
  std::optional<Admission> admit();

  // Returns once the models have loaded, or with the load's error when it failed (kind
  // not_loaded, with the wait until a call tries again). A failed load whose back-off has passed
  // is tried again first, and this waits for that try.
  asio::awaitable<Status> wait_ready();

  bool is_ready() const { return ready_.load(); }
  bool quiet() const { return busy_->load() == 0 && sessions_->load() == 0; }
  uint64_t busy() const { return busy_->load(); }
  uint64_t sessions() const { return sessions_->load(); }
  void calm();
  void wake();
  void opened();
  void closed();

  Info info() const;
  std::optional<engine::Setup> setup() const;
  // The last failed load's error, until a load succeeds.
  std::optional<std::string> load_error() const;
  // After a failed load: the seconds until a call tries the load again (0: the next call
  // does); none while the models are loaded or loading.
  std::optional<double> retry_in() const;
  bool mock() const { return mock_; }
  const std::optional<prune::Pruner>& pruner() const { return pruner_; }
  const Trace& trace() const { return *trace_; }
  const std::filesystem::path& data() const { return data_; }

  // The stores of the data folder, held under its lock. The lexicon and the colours are
  // reached under their mutex (`core::lock`), for one short step at a time; the pages and the
  // improvement log lock themselves.
 private:
  store::FolderLock folder_;

 public:
  std::mutex lexicon_mutex;
  store::Lexicon lexicon;
  store::Pages pages;
  std::mutex colours_mutex;
  store::Colours colours;
  improve::ImproveLog improve;

  // Per-page name records; a page without an entry has none.
  std::mutex rejected_mutex;
  std::map<std::string, std::map<std::string, double>> rejected_names;
  std::mutex confirmed_mutex;
  std::map<std::string, std::set<std::string>> confirmed_names;

 private:
  struct Private {};

 public:
  Core(Private, std::filesystem::path data, bool mock, std::optional<prune::Pruner> pruner, store::FolderLock folder,
       store::Lexicon lexicon, store::Pages pages, store::Colours colours);

 private:
  class BusyGuard {
   public:
    explicit BusyGuard(Core& core) : core_(core) {}
    ~BusyGuard() {
      core_.busy_->fetch_sub(1);
      core_.calm();
    }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

   private:
    Core& core_;
  };

  template <class R, class F, class Handler>
  void submit(F op, Handler handler) {
    using ReplyT = detail::Reply<R, Handler>;
    auto reply = std::make_shared<ReplyT>(std::move(handler));
    // A caller that stops waiting gets an answer at once; the job still runs and its
    // answer is dropped.
    auto slot = asio::get_associated_cancellation_slot(reply->handler());
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<ReplyT>(reply)](asio::cancellation_type) {
        if (auto r = weak.lock()) r->complete(R(fail(ErrorKind::other, "the call was cancelled")));
      });
    }
    // Destroyed unrun (the thread ended), the job answers that it was dropped.
    struct Dropped {
      explicit Dropped(std::shared_ptr<ReplyT> r) : reply(std::move(r)) {}
      Dropped(Dropped&&) = default;
      std::shared_ptr<ReplyT> reply;
      ~Dropped() {
        if (reply) reply->complete(R(fail(ErrorKind::other, "the inference thread dropped a call")));
      }
    };
    Job job = [op = std::move(op), guard = Dropped(reply)](engine::Engine& engine) mutable {
      auto reply = std::move(guard.reply);
      try {
        reply->complete(op(engine));
      } catch (const std::exception& e) {
        reply->complete(R(fail(ErrorKind::other, "{}", e.what())));
        throw;  // the thread logs it and goes on
      }
    };
    if (!jobs_->push(std::move(job))) reply->complete(R(fail(ErrorKind::other, "the inference thread is gone")));
  }

  struct SetupSlot;

  static void serve(std::weak_ptr<Core> weak, std::shared_ptr<detail::JobQueue> jobs,
                    std::unique_ptr<engine::Engine> engine, std::shared_ptr<std::atomic<uint64_t>> busy,
                    std::shared_ptr<std::atomic<uint64_t>> sessions, std::chrono::nanoseconds idle);
  // One load on the inference thread, its progress going into the slot, then its outcome
  // kept in the core when the core still exists (no strong reference is held while loading).
  static void load(engine::Engine& engine, const std::weak_ptr<Core>& weak, const std::shared_ptr<SetupSlot>& slot);
  void loaded(const Status& outcome, engine::Engine& engine, double seconds);
  // Queues a new load when the last one failed and its back-off has passed.
  void retry_load();

  std::filesystem::path data_;
  bool mock_;
  std::optional<prune::Pruner> pruner_;
  std::unique_ptr<Trace> trace_;
  Options options_;

  std::shared_ptr<detail::JobQueue> jobs_ = std::make_shared<detail::JobQueue>();
  mutable std::mutex info_mutex_;
  Info info_;
  struct SetupSlot {
    std::mutex mutex;
    std::optional<engine::Setup> setup;
  };
  std::shared_ptr<SetupSlot> setup_ = std::make_shared<SetupSlot>();
  // The last failure and the back-off after it, under load_mutex_. `failed_` is set while a
  // failed load is not being tried again, and releases the readiness waiters.
  mutable std::mutex load_mutex_;
  std::optional<std::string> load_error_;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  unsigned failures_ = 0;
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  Notice ready_notice_;
  Notice calm_notice_;
  std::shared_ptr<std::atomic<uint64_t>> busy_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> sessions_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> admitted_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace quillfen::core
