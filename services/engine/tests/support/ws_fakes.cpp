#include "support/ws_fakes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "quillfen/engine/mock.hpp"
#include "quillfen/store/audio.hpp"
#include "quillfen/store/store.hpp"
#include <boost/asio/post.hpp>
#include <random>
#include <fstream>

namespace quillfen::testing {

namespace asio = boost::asio;

std::string Bursts::pcm() const { return audio::float_to_pcm(samples); }

engine::Hit hit(std::string id, std::string written, double confidence, double score, std::optional<double> wavlm,
                std::pair<double, double> span) {
  engine::Hit h;
  h.term.id = std::move(id);
  h.term.written = std::move(written);
  // Reads h.term.id because `id` has been moved from by now.
  h.term.samples.push_back({h.term.id + "_0", "/nowhere.wav", ""});
  h.score = score;
  h.confidence = confidence;
  h.span = span;
  h.soft = -0.5;
  h.wavlm = wavlm;
  h.text = 0.5;
  return h;
}

// Each token is a half-open byte range that leaves the spaces out: "so  it" gives [0, 2) and [4,
// 6).
text::Transcript words(std::string text, float logprob) {
  text::Transcript t;
  t.text = std::move(text);
  size_t i = 0, n = t.text.size();
  while (i < n) {
    while (i < n && t.text[i] == ' ') ++i;
    size_t b = i;
    while (i < n && t.text[i] != ' ') ++i;
    // Trailing spaces leave b equal to i, and no empty token is added for them.
    if (b < i) t.tokens.push_back({b, i, logprob});  // ASCII texts: bytes are chars
  }
  return t;
}

size_t ScriptedEngine::Script::count(std::string_view op) {
  std::lock_guard lock(mutex);
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.op == op; }));
}

// Returns a copy, so a test can inspect the calls while the engine goes on adding more.
std::vector<ScriptedEngine::Call> ScriptedEngine::Script::taken() {
  std::lock_guard lock(mutex);
  return calls;
}

Status ScriptedEngine::load(engine::Progress) {
  // The gate runs first, so a test can hold back a load that is going to fail as well. No lock is
  // taken here; Rig sets these fields before it starts the core.
  if (s_->load_gate) s_->load_gate();
  if (s_->load_fails) return fail(ErrorKind::other, "no model files");
  return {};
}

Result<std::vector<engine::Hit>> ScriptedEngine::shortlist(const std::vector<engine::Term>& terms,
                                                           engine::Audio audio, std::string_view text, size_t k) {
  std::lock_guard lock(s_->mutex);
  Call call{"shortlist", {}, audio.size(), std::string(text)};
  for (const auto& t : terms) call.names.push_back(t.written);
  // Logged and charged to the clock before the failure check, so a failing call counts and costs
  // time like one that works.
  s_->calls.push_back(call);
  if (s_->clock) s_->clock->advance(s_->cost["shortlist"]);
  if (auto f = s_->fail.find("shortlist"); f != s_->fail.end()) {
    // The message is copied before the erase destroys it. Erasing makes the failure happen once,
    // and the next call gets through.
    std::string message = f->second;
    s_->fail.erase(f);
    return fail(s_->fail_kind, "{}", message);
  }
  std::vector<engine::Hit> out;
  // Takes the first k hits in script order, without sorting by score.
  for (const auto& h : s_->hits)
    if (out.size() < k) out.push_back(h);
  return out;
}

// The lock is held to the end, also while the `text` callback runs, so that callback must not call
// count() or taken(): the mutex is not recursive.
Result<text::Transcript> ScriptedEngine::transcribe(engine::Audio audio, const std::vector<engine::Term>& terms) {
  std::lock_guard lock(s_->mutex);
  std::string op = terms.empty() ? "plain" : "named";
  Call call{op, {}, audio.size(), {}};
  for (const auto& t : terms) call.names.push_back(t.written);
  s_->calls.push_back(call);
  if (s_->clock) s_->clock->advance(s_->cost[op]);
  if (auto f = s_->fail.find(op); f != s_->fail.end()) {
    std::string message = f->second;
    s_->fail.erase(f);
    return fail(s_->fail_kind, "{}", message);
  }
  if (auto f = s_->fail_at.find(op); f != s_->fail_at.end()) {
    // Counts in place because count() would lock the mutex again. The current call is already
    // logged, so fail_at of 2 fails the second call of that op and lets the third through.
    size_t n = static_cast<size_t>(std::count_if(s_->calls.begin(), s_->calls.end(), [&](const Call& c) { return c.op == op; }));
    if (n == f->second) return fail(ErrorKind::other, "the writer broke");
  }
  std::string text = s_->text ? s_->text(audio, call.names) : "said " + std::to_string(audio.size());
  return words(std::move(text));
}

// ---- MemoryTransport ----

void MemoryTransport::text(std::string t) {
  in_.push_back({session::Message::Kind::text, std::move(t)});
  // Wakes a receive() that is waiting. With no waiter the cancel does nothing, and the next
  // receive() finds the message in the queue.
  timer_.cancel();
}

void MemoryTransport::binary(std::string bytes) {
  in_.push_back({session::Message::Kind::binary, std::move(bytes)});
  timer_.cancel();
}

void MemoryTransport::end() {
  // Only marks the end: messages still queued are delivered before receive() reports the close.
  ended_ = true;
  timer_.cancel();
}

asio::awaitable<session::Message> MemoryTransport::receive() {
  while (in_.empty() && !ended_ && !aborted) {
    // The timer never expires by itself and serves as a signal: cancelling it ends the wait.
    // redirect_error puts the cancellation into `ec`, where it would otherwise be thrown, and the
    // loop then checks the state again.
    timer_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Checked before the queue, so an abort wins over messages that are still waiting.
  if (aborted) co_return session::Message{session::Message::Kind::failed, "aborted"};
  if (in_.empty()) co_return session::Message{session::Message::Kind::closed, {}};
  // Gets the number of messages handed over earlier, 0 for the first. The message is still at the
  // front of the queue while the callback runs.
  if (before) before(handed_);
  ++handed_;
  auto m = std::move(in_.front());
  in_.pop_front();
  // Let the other task of the narration take its turn between messages.
  co_await asio::post(ex_, asio::use_awaitable);
  co_return m;
}

asio::awaitable<bool> MemoryTransport::send(const std::string& text) {
  // Yields before the flags are read, so a close or abort that happens in between makes this send
  // fail.
  co_await asio::post(ex_, asio::use_awaitable);
  if (fail_sends || aborted || closed) co_return false;
  sent_raw.push_back(text);
  sent.push_back(nlohmann::json::parse(text));
  co_return true;
}

asio::awaitable<void> MemoryTransport::close() {
  // Set before any waiting, so sends fail from here on even while the close hangs.
  closed = true;
  while (close_hangs && !aborted) {
    close_timer_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await close_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void MemoryTransport::abort() {
  // Set before the cancels, since both waiting loops test this flag when they wake. The separate
  // close timer keeps newly queued messages from disturbing a hanging close.
  aborted = true;
  timer_.cancel();
  close_timer_.cancel();
}

std::vector<nlohmann::json> MemoryTransport::of(std::string_view type) const {
  std::vector<nlohmann::json> out;
  for (const auto& m : sent)
    if (m.value("type", "") == type) out.push_back(m);
  return out;
}

std::vector<std::string> MemoryTransport::types() const {
  std::vector<std::string> out;
  for (const auto& m : sent) out.push_back(m.value("type", ""));
  return out;
}

Rig::Rig(Setup setup) {
  std::random_device rd;
  // A random name keeps rigs that run at the same time out of each other's folders.
  data = std::filesystem::temp_directory_path() / ("qf-session-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(data);
  std::unique_ptr<engine::Engine> engine;
  // An engine given by the test wins over the mock flag. The script is connected to the clock only
  // in the last branch.
  if (setup.engine) {
    engine = setup.engine();
  } else if (setup.mock) {
    engine = std::make_unique<mock::MockEngine>(0.0);
  } else {
    script->clock = &clock;
    script->load_gate = setup.load_gate;
    script->load_fails = setup.load_fails;
    engine = std::make_unique<ScriptedEngine>(script);
  }
  auto started = core::Core::start(data, std::move(engine), setup.mock, std::move(setup.pruner), setup.core);
  if (!started) throw std::runtime_error(started.error().message());
  core = *started;
  auto created = core->pages.create("A page", setup.world);
  if (!created) throw std::runtime_error(created.error().message());
  page = created->id;
  transport = std::make_shared<MemoryTransport>(io.get_executor());
}

Rig::~Rig() {
  // Lets go of the core before its folder is deleted. The error code overload keeps a failed
  // removal from throwing out of the destructor.
  core.reset();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}

session::Options Rig::options() {
  session::Options o;
  // The clock function points into this Rig, so the options must not be used after it is gone.
  o.clock = clock.clock();
  return o;
}

std::shared_ptr<session::Session> Rig::open() {
  auto started = session::start(*core, page);
  if (!started) throw std::runtime_error(started.error().message());
  return std::make_shared<session::Session>(page, std::move(*started), core, transport, options());
}

std::string Rig::name(const std::string& written, std::optional<std::string> heard, std::optional<std::string> world) {
  // Held over both steps, so nobody else who takes the lock sees the entry without its recording.
  auto lock = core::lock(core->lexicon_mutex);
  auto entry = core->lexicon.create(written, world);
  if (!entry) throw std::runtime_error(entry.error().message());
  if (heard) {
    // Half a second at 16 kHz of a constant value; what the entry is said to have been heard as
    // comes from `heard`, not from this audio.
    std::vector<float> clip(8000, 0.1f);
    auto sample = store::Lexicon::sample(0, clip.size(), *heard, models::Source::recorded, std::nullopt, std::nullopt);
    auto added = core->lexicon.add_sample(entry->id, clip, sample);
    if (!added) throw std::runtime_error(added.error().message());
  }
  return entry->id;
}

std::vector<models::Record> Rig::records() {
  auto r = core->pages.records(page);
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

models::PageMeta Rig::meta() {
  auto m = core->pages.meta(page);
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

void Rig::run(std::function<asio::awaitable<void>()> body) { run_on(io, std::move(body)); }

void Rig::narrate(std::string page_id) {
  run([&]() -> asio::awaitable<void> { co_await session::run(transport, core, page_id, options()); });
}

std::string Rig::recording() {
  // A file that can't be opened yields an empty string, not an error.
  std::ifstream in(data / "pages" / page / "audio.wav", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void run_on(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, body, [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // A context that ran out of work stays stopped, and run_one would return 0 at once; restarting
  // lets one Rig run several coroutines in turn.
  io.restart();
  // Stops as soon as the body ends and leaves other handlers queued. A pending timer counts as
  // work, so a receive() that waits for input blocks here until something wakes it; 0 means that
  // no work is left.
  while (!done && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("the coroutine did not finish");
}

}  // namespace quillfen::testing
