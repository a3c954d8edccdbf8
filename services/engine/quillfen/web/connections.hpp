// The connections being served: what each waits for and when each last moved a byte, and
// which one makes room at the connection limit. No sockets here: the server tells each change
// and closes the connection a slot's `drop` names.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace quillfen::http {

class Connections {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  enum class State {
    head,       // waiting for a request head: new, or kept alive after an answer
    body,       // reading a request's body (an announced one after 100 Continue too), or what
                // the client still sends after an early answer
    handling,   // a handler works on the request: the engine's turn, not the client's
    answer,     // the client takes in an answer
    narration,  // a websocket in use
    closing,    // a websocket whose server side began the closing handshake
  };

  struct Slot;
  using Handle = std::shared_ptr<Slot>;

  struct Admitted {
    Handle slot;     // none: refused, every connection is busy
    Handle evicted;  // the connection closed to make room, if any
  };

  Connections(std::size_t connections, std::size_t narrations);

  // A slot for a new connection, waiting for its head from `now`. At the limit the connection
  // that waits on its client and moved nothing for longest is evicted to make room, whatever it
  // waits for (a head, a body, its answer to be taken in, a websocket's close): its `drop` is
  // called, outside the lock. A connection whose request a handler works on, or a websocket
  // in use, is never evicted; when every one is such, the newcomer is refused.
  Admitted admit(std::function<void()> drop, Time now = Clock::now());

  // The connection moved bytes (read or written) at `now`.
  void moved(const Handle& slot, Time now = Clock::now());
  // The connection begins `state` (one of head, body, handling, answer) at `now`; false when it
  // was evicted.
  bool enter(const Handle& slot, State state, Time now = Clock::now());
  // The connection becomes a websocket in use; false while websockets are at their limit.
  bool narration(const Handle& slot, Time now = Clock::now());
  // The websocket's closing handshake begins: it no longer counts against the websockets'
  // limit, and may be evicted like any connection that waits on its client.
  void closing(const Handle& slot, Time now = Clock::now());
  // The connection ended; later calls with its slot change nothing.
  void leave(const Handle& slot);

  bool evicted(const Handle& slot) const;
  State state(const Handle& slot) const;
  std::size_t open() const;        // connections counted against the limit
  std::size_t narrations() const;  // websockets counted against theirs

 private:
  const std::size_t limit_;
  const std::size_t narration_limit_;
  mutable std::mutex mutex_;
  std::list<Handle> slots_;  // every slot not left, evicted ones until they leave
  std::size_t open_ = 0;     // slots neither evicted nor left
  std::size_t narrations_ = 0;
  bool warned_ = false;  // this spell at the limit was logged
};

}  // namespace quillfen::http
