// Who makes room at the connection limit, and the websockets' own bound, with times given
// rather than waited for.
#include "quillfen/web/connections.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillfen/web/http.hpp"

namespace quillfen::http {
namespace {

using namespace std::chrono_literals;
using State = Connections::State;
using Time = Connections::Time;

const Time t0 = Time() + 1h;

// A slot and whether its connection was told to close.
struct Held {
  Connections::Handle slot;
  std::shared_ptr<int> drops = std::make_shared<int>(0);
};

Held admit(Connections& c, Time at) {
  Held h;
  h.slot = c.admit([drops = h.drops] { ++*drops; }, at).slot;
  return h;
}

// Puts a slot in `state` at `at`: narrations through the websockets' bound, closing ones after it.
void put(Connections& c, const Held& h, State state, Time at) {
  if (state == State::narration || state == State::closing) {
    ASSERT_TRUE(c.enter(h.slot, State::handling, at));
    ASSERT_TRUE(c.narration(h.slot, at));
    if (state == State::closing) c.closing(h.slot, at);
  } else {
    ASSERT_TRUE(c.enter(h.slot, state, at));
  }
}

TEST(Connections, AtTheLimitTheConnectionThatMovedNothingForLongestMakesRoom) {
  struct Slot {
    State state;
    std::chrono::milliseconds entered;              // after t0
    std::optional<std::chrono::milliseconds> moved = {};  // a byte read or written later, after t0
  };
  struct Case {
    std::string what;
    std::vector<Slot> held;
    int evicted;  // -1: the newcomer is refused
  };
  const Case cases[] = {
      {"a request head", {{State::head, 0ms}, {State::body, 1s}, {State::answer, 2s}, {State::closing, 3s}}, 0},
      {"the rest of a body", {{State::head, 3s}, {State::body, 0ms}, {State::answer, 2s}, {State::closing, 1s}}, 1},
      {"an answer the client does not take in",
       {{State::head, 3s}, {State::body, 1s}, {State::answer, 0ms}, {State::closing, 2s}}, 2},
      {"a websocket's close the client does not answer",
       {{State::head, 3s}, {State::body, 2s}, {State::answer, 1s}, {State::closing, 0ms}}, 3},
      {"a byte moved renews a connection",
       {{State::body, 0ms, 5s}, {State::answer, 1s, 4s}, {State::head, 3s}, {State::closing, 2s}}, 3},
      {"a body trickling a byte now and then, against silent heads",
       {{State::body, 0ms, 2500ms}, {State::head, 1s}, {State::head, 2s}, {State::body, 500ms, 3s}}, 1},
      {"handlers at work and narrations in use never make room",
       {{State::handling, 0ms}, {State::narration, 0ms}, {State::answer, 2s}, {State::head, 3s}}, 2},
      {"every connection busy: refused",
       {{State::handling, 0ms}, {State::narration, 1s}, {State::narration, 2s}, {State::handling, 3s}}, -1},
  };
  for (const Case& c : cases) {
    Connections connections(4, 2);
    std::vector<Held> held;
    for (const Slot& s : c.held) {
      held.push_back(admit(connections, t0));
      ASSERT_TRUE(held.back().slot) << c.what;
      put(connections, held.back(), s.state, t0 + s.entered);
    }
    for (size_t i = 0; i < c.held.size(); ++i)
      if (c.held[i].moved) connections.moved(held[i].slot, t0 + *c.held[i].moved);
    Held newcomer = admit(connections, t0 + 10s);
    EXPECT_EQ(static_cast<bool>(newcomer.slot), c.evicted >= 0) << c.what;
    for (size_t i = 0; i < held.size(); ++i) {
      const bool out = static_cast<int>(i) == c.evicted;
      EXPECT_EQ(*held[i].drops, out ? 1 : 0) << c.what << ": connection " << i;
      EXPECT_EQ(connections.evicted(held[i].slot), out) << c.what << ": connection " << i;
    }
    EXPECT_EQ(connections.open(), 4u) << c.what;
  }
}

TEST(Connections, AnEvictedConnectionIsToldOnceAndGoesNoFurther) {
  Connections connections(2, 1);
  Held a = admit(connections, t0);
  Held b = admit(connections, t0 + 1s);
  ASSERT_TRUE(connections.enter(b.slot, State::body, t0 + 2s));
  Held c = admit(connections, t0 + 3s);
  ASSERT_TRUE(c.slot);
  EXPECT_EQ(*a.drops, 1);
  // It still waits for its own coroutine to leave, but its next step fails.
  EXPECT_FALSE(connections.enter(a.slot, State::handling, t0 + 4s));
  EXPECT_FALSE(connections.narration(a.slot, t0 + 4s));
  // The next newcomer takes the next oldest, never the one already out.
  Held d = admit(connections, t0 + 5s);
  ASSERT_TRUE(d.slot);
  EXPECT_EQ(*a.drops, 1);
  EXPECT_EQ(*b.drops, 1);
  connections.leave(a.slot);
  connections.leave(b.slot);
  EXPECT_EQ(connections.open(), 2u);
  connections.leave(c.slot);
  EXPECT_EQ(connections.open(), 1u);
  Held e = admit(connections, t0 + 6s);
  ASSERT_TRUE(e.slot);
  EXPECT_EQ(*d.drops, 0) << "below the limit, nobody makes room";
}

TEST(Connections, WebsocketsHaveABoundThatAClosingOneLeavesAtOnce) {
  Connections connections(8, 2);
  std::vector<Held> held;
  for (int i = 0; i < 4; ++i) held.push_back(admit(connections, t0));
  EXPECT_TRUE(connections.narration(held[0].slot, t0));
  EXPECT_TRUE(connections.narration(held[1].slot, t0));
  EXPECT_FALSE(connections.narration(held[2].slot, t0)) << "the bound is reached";
  EXPECT_EQ(connections.narrations(), 2u);
  // The server said goodbye; the client has not answered the close yet.
  connections.closing(held[0].slot, t0 + 1s);
  EXPECT_EQ(connections.state(held[0].slot), State::closing);
  EXPECT_EQ(connections.narrations(), 1u);
  EXPECT_TRUE(connections.narration(held[2].slot, t0 + 1s));
  // Told twice, or after it left, changes nothing.
  connections.closing(held[0].slot, t0 + 2s);
  connections.leave(held[0].slot);
  connections.closing(held[0].slot, t0 + 2s);
  EXPECT_EQ(connections.narrations(), 2u);
  // A narration that ends gives its place back.
  connections.leave(held[1].slot);
  EXPECT_EQ(connections.narrations(), 1u);
  EXPECT_TRUE(connections.narration(held[3].slot, t0 + 3s));
  connections.leave(held[1].slot);
  EXPECT_EQ(connections.narrations(), 2u);
  EXPECT_EQ(connections.open(), 2u);
}

// The server's own limits: 256 connections, 32 websockets in use, filled by one program.
TEST(Connections, TheServersLimitsHoldAgainstOneProgramFillingThem) {
  const Limits limits;
  Connections connections(limits.connections, limits.narrations);
  std::vector<Held> held;
  const State states[] = {State::head, State::body, State::answer, State::closing};
  for (size_t i = 0; i < limits.connections; ++i) {
    held.push_back(admit(connections, t0));
    put(connections, held.back(), states[i % 4], t0 + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(connections.narrations(), 0u) << "closing websockets hold no place among the narrations";
  // Each newcomer is served, the oldest attack connection closed for it, over and over.
  for (size_t i = 0; i < limits.connections; ++i) {
    Held newcomer = admit(connections, t0 + 1h);
    ASSERT_TRUE(newcomer.slot) << i;
    EXPECT_EQ(*held[i].drops, 1) << i;
    connections.leave(held[i].slot);
    held.push_back(newcomer);
  }
  EXPECT_EQ(connections.open(), limits.connections);
  // And narrations of their own are open at once.
  for (size_t i = 0; i < limits.narrations; ++i)
    EXPECT_TRUE(connections.narration(held[limits.connections + i].slot, t0 + 1h)) << i;
}

}  // namespace
}  // namespace quillfen::http
