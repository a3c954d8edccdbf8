/*
 * Tracks connections in one list, newest first, and two counts, all under one mutex. A connection
 * gets its slot from admit, reports bytes and state changes through it, and gives it up with
 * leave. Eviction frees the place in the open count at once, while the slot stays listed until its
 * own leave. The evicted and left flags see to it that each slot is taken off a count once.
 */
#include "quillfen/web/connections.hpp"

#include "quillfen/web/frame.hpp"

namespace quillfen::http {

struct Connections::Slot {
  State state = State::head;
  Time moved;  // the last byte read or written, or the start of its state
  bool evicted = false;
  bool left = false;
  std::function<void()> drop;
  // The slot's own place in the list, so leave can erase it without a search; list iterators stay
  // valid while other slots come and go.
  std::list<Handle>::iterator at;
};

namespace {

// Whether a connection in this state waits on its client, and so may make room for another.
bool waits_on_client(Connections::State state) {
  using State = Connections::State;
  return state == State::head || state == State::body || state == State::answer || state == State::closing;
}

}  // namespace

Connections::Connections(std::size_t connections, std::size_t narrations)
    : limit_(connections), narration_limit_(narrations) {}

Connections::Admitted Connections::admit(std::function<void()> drop, Time now) {
  Admitted out;
  std::function<void()> drop_evicted;
  {
    std::lock_guard lock(mutex_);
    if (open_ >= limit_) {
      // Evicted slots are still listed, so they are passed over here. With last moves at 5, 3 and
      // 9, all waiting, the slot at 3 goes; on a tie the newer connection goes.
      for (const Handle& s : slots_)
        if (!s->evicted && waits_on_client(s->state) && (!out.evicted || s->moved < out.evicted->moved))
          out.evicted = s;
      if (!warned_) {
        warned_ = true;
        frame_log()->warn("the connection limit is reached limit={} (the connection that moved nothing for "
                          "longest makes room; new ones are refused while every connection is busy)",
                          limit_);
      }
      if (!out.evicted) return out;
      out.evicted->evicted = true;
      // Copied under the lock because leave may clear the slot's own callback once the lock is
      // released. It runs after unlocking, since a drop that came back into this class would
      // deadlock on the mutex.
      drop_evicted = out.evicted->drop;
      --open_;
    }
    out.slot = std::make_shared<Slot>();
    out.slot->moved = now;
    out.slot->drop = std::move(drop);
    slots_.push_front(out.slot);
    out.slot->at = slots_.begin();
    ++open_;
  }
  if (drop_evicted) drop_evicted();
  return out;
}

void Connections::moved(const Handle& slot, Time now) {
  std::lock_guard lock(mutex_);
  slot->moved = now;
}

bool Connections::enter(const Handle& slot, State state, Time now) {
  std::lock_guard lock(mutex_);
  if (slot->evicted || slot->left) return false;
  slot->state = state;
  slot->moved = now;
  return true;
}

bool Connections::narration(const Handle& slot, Time now) {
  std::lock_guard lock(mutex_);
  // Limit check and increment share one lock, so two upgrades cannot both take the last place.
  if (slot->evicted || slot->left || narrations_ >= narration_limit_) return false;
  slot->state = State::narration;
  slot->moved = now;
  ++narrations_;
  return true;
}

void Connections::closing(const Handle& slot, Time now) {
  std::lock_guard lock(mutex_);
  // A second call finds the state already changed and does nothing, and leave then no longer takes
  // this slot off the websocket count.
  if (slot->state != State::narration || slot->left) return;
  --narrations_;
  slot->state = State::closing;
  slot->moved = now;
}

void Connections::leave(const Handle& slot) {
  std::lock_guard lock(mutex_);
  if (slot->left) return;
  slot->left = true;
  if (!slot->evicted) {
    if (slot->state == State::narration) --narrations_;
    --open_;
  }
  slots_.erase(slot->at);
  slot->drop = nullptr;
  if (open_ < limit_) warned_ = false;
}

bool Connections::evicted(const Handle& slot) const {
  std::lock_guard lock(mutex_);
  return slot->evicted;
}

Connections::State Connections::state(const Handle& slot) const {
  std::lock_guard lock(mutex_);
  return slot->state;
}

std::size_t Connections::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Connections::narrations() const {
  std::lock_guard lock(mutex_);
  return narrations_;
}

}  // namespace quillfen::http
