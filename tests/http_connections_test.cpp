// The connection registry: the bound from the descriptor limit, which connection makes room,
// refusal when all are busy, the share of long-lived responses beside it, and the rate of the
// warnings.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/connections.hpp"
#include "http/descriptor_shares.hpp"
#include "http/stream_slots.hpp"

using agent_core::http::ConnectionRegistry;
using agent_core::http::StreamSlots;
using namespace std::chrono_literals;

namespace {

TEST(ConnectionBudget, LeavesRoomBelowTheDescriptorLimit) {
  struct Case {
    std::optional<std::uint64_t> soft_limit;
    std::size_t open_now, bound, spare;
  };
  // Besides what is open, 8 held by handlers (the exports' block files) and an eighth of the limit
  // (16 to 48) for what the agent opens while it runs; of the rest an eighth (1 to 32) is spare.
  for (const auto& c : std::vector<Case>{{1024, 12, 924, 32},
                                         {1024, 500, 436, 32},
                                         {256, 12, 179, 25},
                                         {128, 12, 81, 11},
                                         {64, 12, 25, 3},
                                         {40, 12, 3, 1},
                                         {32, 12, 1, 1},
                                         {0, 0, 1, 1},
                                         {4196, 12, 4096, 32},
                                         {4195, 12, 4095, 32},
                                         {1'048'576, 12, 4096, 32},
                                         {std::nullopt, 12, 4096, 32}}) {
    auto budget = agent_core::http::connection_budget(c.soft_limit, c.open_now, 8);
    const std::string name = c.soft_limit ? std::to_string(*c.soft_limit) : "unlimited";
    EXPECT_EQ(budget.bound, c.bound) << name << " with " << c.open_now << " open";
    EXPECT_EQ(budget.spare, c.spare) << name << " with " << c.open_now << " open";
  }
}

TEST(ConnectionBudget, NeverReachesIntoWhatTheAgentKeeps) {
  // Connections take at most bound + spare; whenever the limit leaves room for more than one
  // connection, the agent keeps what is open, the exports' files and at least 16 more.
  for (std::size_t open_now : {3u, 12u, 40u}) {
    for (std::uint64_t limit = 1; limit <= 5000; ++limit) {
      auto budget = agent_core::http::connection_budget(limit, open_now, 8);
      const std::uint64_t taken = budget.bound + budget.spare;
      if (taken > 2) {
        ASSERT_LE(taken + open_now + 8 + 16, limit) << limit << " with " << open_now << " open";
      }
    }
  }
}

// Admits named connections and records which ones the registry closed. Unless kept fresh, an
// admitted connection waits at once, as one whose first read found no whole request.
struct Recorder {
  explicit Recorder(std::size_t bound, ConnectionRegistry::Clock clock = nullptr)
      : registry(
            bound, clock ? clock : [] { return std::chrono::steady_clock::time_point{}; }) {}
  ConnectionRegistry::Admission admit(const std::string& name, bool keep_fresh = false) {
    auto a = registry.admit([this, name] { closed.push_back(name); });
    if (a.handle) handles[name] = a.handle;
    if (a.handle && !keep_fresh) registry.leave_fresh(a.handle);
    return a;
  }
  ConnectionRegistry::Handle& operator[](const std::string& name) { return handles.at(name); }
  ConnectionRegistry registry;
  std::map<std::string, ConnectionRegistry::Handle> handles;
  std::vector<std::string> closed;
};

TEST(ConnectionRegistry, TheLongestWaitingMakesRoomAndBusyOnesStay) {
  Recorder r(3);
  r.admit("a");
  r.admit("b");
  r.admit("c");
  EXPECT_TRUE(r.registry.set_busy(r["a"]));
  // b answers a request and waits again: it now has waited less than c.
  EXPECT_TRUE(r.registry.set_busy(r["b"]));
  EXPECT_TRUE(r.registry.set_waiting(r["b"]));
  EXPECT_TRUE(r.closed.empty());

  ASSERT_TRUE(r.admit("d").handle);
  ASSERT_TRUE(r.admit("e").handle);
  EXPECT_EQ(r.closed, (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(r.registry.open(), 3u);
  // A dropped connection cannot turn busy when its request arrives after all.
  EXPECT_FALSE(r.registry.set_busy(r["c"]));
  EXPECT_FALSE(r.registry.set_waiting(r["b"]));
  r.registry.release(r["c"]);
  EXPECT_EQ(r.registry.open(), 3u);

  // Every open connection busy: the newcomer is refused and nothing is closed.
  EXPECT_TRUE(r.registry.set_busy(r["d"]));
  EXPECT_TRUE(r.registry.set_busy(r["e"]));
  EXPECT_FALSE(r.admit("f").handle);
  EXPECT_EQ(r.closed.size(), 2u);

  // A busy connection that ends makes room without closing another.
  r.registry.release(r["a"]);
  EXPECT_EQ(r.registry.open(), 2u);
  ASSERT_TRUE(r.admit("g").handle);
  EXPECT_EQ(r.closed.size(), 2u);
  EXPECT_EQ(r.registry.open(), 3u);
  EXPECT_TRUE(r.registry.set_waiting(r["d"]));
  ASSERT_TRUE(r.admit("h").handle);
  EXPECT_EQ(r.closed.back(), "g");  // g began waiting before d waited again
}

TEST(ConnectionRegistry, ADroppedConnectionsSocketCountsUntilItsSessionEnds) {
  Recorder r(2);
  r.admit("a");
  r.admit("b");
  int told = 0;
  EXPECT_TRUE(r.registry.room_below(3, [&told] { ++told; }));
  ASSERT_TRUE(r.admit("c").handle);  // drops a, whose close is under way
  EXPECT_EQ(r.closed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.registry.open(), 2u);
  EXPECT_EQ(r.registry.sockets(), 3u);
  EXPECT_FALSE(r.registry.room_below(3, [&told] { ++told; }));
  r.registry.release(r["b"]);  // b ends: room again, told once
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(r.registry.room_below(3, [&told] { ++told; }));
  ASSERT_TRUE(r.admit("d").handle);
  EXPECT_FALSE(r.registry.room_below(3, [&told] { ++told; }));
  r.registry.release(r["a"]);  // the dropped one's session ends: its socket is gone
  EXPECT_EQ(told, 2);
  EXPECT_EQ(r.registry.sockets(), 2u);
  r.registry.release(r["a"]);  // a second release changes nothing
  EXPECT_EQ(r.registry.sockets(), 2u);
  EXPECT_EQ(told, 2);
}

TEST(ConnectionRegistry, AFreshConnectionIsNotClosedToMakeRoomAndTheAcceptsWaitForIt) {
  Recorder r(2);
  int told = 0;
  auto tell = [&told] { ++told; };
  r.admit("a", true);
  r.admit("b", true);
  // The bound is held by connections whose first read has not yet run: no room, and none closed.
  EXPECT_FALSE(r.registry.room_below(8, tell));
  EXPECT_FALSE(r.admit("c").handle);
  EXPECT_TRUE(r.closed.empty());
  // a's session finds no whole request and waits: the accept loop is told, and a newcomer
  // makes room by closing a, not b.
  r.registry.leave_fresh(r["a"]);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(r.registry.room_below(8, tell));
  ASSERT_TRUE(r.admit("d", true).handle);
  EXPECT_EQ(r.closed, (std::vector<std::string>{"a"}));
  r.registry.release(r["a"]);
  // b takes its request straight to a handler: with every connection busy or fresh and none
  // waiting, room is told only once none is fresh (a newcomer is then refused, as when all
  // are busy).
  EXPECT_FALSE(r.registry.room_below(8, tell));
  EXPECT_TRUE(r.registry.set_busy(r["b"]));
  EXPECT_EQ(told, 1);
  r.registry.leave_fresh(r["b"]);  // no longer fresh: nothing changes
  EXPECT_TRUE(r.registry.set_busy(r["b"]));
  EXPECT_TRUE(r.registry.set_busy(r["d"]));
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(r.registry.room_below(8, tell));
  EXPECT_FALSE(r.admit("e").handle);
  // A fresh connection that ends frees its place like any other.
  r.registry.release(r["d"]);
  ASSERT_TRUE(r.admit("f", true).handle);
  r.registry.release(r["f"]);
  EXPECT_EQ(r.registry.open(), 1u);
  EXPECT_EQ(r.closed, (std::vector<std::string>{"a"}));
}

TEST(ConnectionRegistry, AFreshConnectionWaitsFromWhenItWasAccepted) {
  // g and h were accepted before i began to wait again, and their sessions found no request
  // only after that, h's first: still g has waited longest, then h. While g is fresh, i is not
  // closed in its place: the accepts wait for g.
  Recorder r(3);
  int told = 0;
  auto tell = [&told] { ++told; };
  r.admit("g", true);
  r.admit("h", true);
  r.admit("i");
  ASSERT_TRUE(r.registry.set_busy(r["i"]));
  ASSERT_TRUE(r.registry.set_waiting(r["i"]));
  EXPECT_FALSE(r.registry.room_below(8, tell));
  r.registry.leave_fresh(r["h"]);
  EXPECT_EQ(told, 0);
  EXPECT_FALSE(r.registry.room_below(8, tell));
  r.registry.leave_fresh(r["g"]);
  EXPECT_EQ(told, 1);
  for (const std::string name : {"j", "k", "l"}) {
    EXPECT_TRUE(r.registry.room_below(8, tell)) << name;
    ASSERT_TRUE(r.admit(name).handle) << name;
  }
  EXPECT_EQ(r.closed, (std::vector<std::string>{"g", "h", "i"}));
}

TEST(ConnectionRegistry, WarnsWhenTheBoundIsMetAtMostOncePerMinute) {
  std::chrono::steady_clock::time_point now{};
  Recorder r(1, [&now] { return now; });
  EXPECT_FALSE(r.admit("a").warn);
  auto first = r.admit("b");  // makes room by dropping a
  EXPECT_TRUE(first.handle);
  EXPECT_TRUE(first.warn);
  r.registry.set_busy(r["b"]);
  struct Step {
    std::chrono::seconds later;
    bool warn;
  };
  for (const auto& step : std::vector<Step>{
           {0s, false}, {59s, false}, {60s, true}, {61s, false}, {119s, false}, {120s, true}}) {
    now = std::chrono::steady_clock::time_point{} + step.later;
    auto refused = r.admit("c");
    EXPECT_FALSE(refused.handle);
    EXPECT_EQ(refused.warn, step.warn) << step.later.count() << " s";
  }
  // Below the bound nothing is logged, however long since the last warning.
  r.registry.release(r["b"]);
  now += 1h;
  EXPECT_FALSE(r.admit("d").warn);
}

TEST(StreamSlots, LongLivedResponsesHoldAtMostHalfTheBound) {
  struct Case {
    std::size_t bound, share;
  };
  for (const auto& c : std::vector<Case>{{1, 0}, {2, 1}, {3, 1}, {4, 2}, {184, 92}, {4096, 2048}}) {
    StreamSlots streams(c.bound);
    EXPECT_EQ(streams.share(), c.share) << c.bound;
    std::vector<agent_core::http::AdmissionSlot> held;
    for (auto claim = streams.take(); claim.slot && held.size() <= c.bound; claim = streams.take())
      held.push_back(std::move(claim.slot));
    EXPECT_EQ(held.size(), c.share) << c.bound;
    if (c.share == 0) continue;
    // A place given back (its last copy gone) is taken again; copies do not count twice.
    auto copy = held.front();
    held.erase(held.begin());
    EXPECT_FALSE(streams.take().slot) << c.bound;
    copy.reset();
    EXPECT_EQ(streams.held(), c.share - 1);
    EXPECT_TRUE(streams.take().slot) << c.bound;
  }
}

TEST(StreamSlots, WithStreamsAtTheirShareANewRequestStillFindsAPlace) {
  Recorder r(4);
  StreamSlots streams(4);
  // Two streams, each on a busy connection with its place, and two idle keep-alive ones.
  std::vector<agent_core::http::AdmissionSlot> places;
  for (const std::string name : {"s1", "s2"}) {
    r.admit(name);
    ASSERT_TRUE(r.registry.set_busy(r[name]));
    auto claim = streams.take();
    ASSERT_TRUE(claim.slot) << name;
    places.push_back(claim.slot);
  }
  r.admit("idle1");
  r.admit("idle2");
  // A third stream is refused; short requests go on taking the idle ones' places, one after
  // another, and never a stream's.
  EXPECT_FALSE(streams.take().slot);
  for (const std::string name : {"q1", "q2", "q3", "q4"}) {
    ASSERT_TRUE(r.admit(name).handle) << name;
    ASSERT_TRUE(r.registry.set_busy(r[name])) << name;
    ASSERT_TRUE(r.registry.set_waiting(r[name])) << name;  // answered, kept alive
  }
  EXPECT_EQ(r.closed, (std::vector<std::string>{"idle1", "idle2", "q1", "q2"}));
  EXPECT_TRUE(r.registry.set_busy(r["s1"]));  // the streams were never closed
}

TEST(StreamSlots, WarnsOfRefusedStreamsAtMostOncePerMinute) {
  std::chrono::steady_clock::time_point now{};
  StreamSlots streams(2, [&now] { return now; });
  auto held = streams.take();
  ASSERT_TRUE(held.slot);
  EXPECT_FALSE(held.warn);
  struct Step {
    std::chrono::seconds at;
    bool warn;
  };
  for (const auto& step :
       std::vector<Step>{{0s, true}, {1s, false}, {59s, false}, {60s, true}, {100s, false}}) {
    now = std::chrono::steady_clock::time_point{} + step.at;
    auto refused = streams.take();
    EXPECT_FALSE(refused.slot);
    EXPECT_EQ(refused.warn, step.warn) << step.at.count() << " s";
  }
}

TEST(StreamSlots, APlaceMayOutliveWhatGaveIt) {
  int ended = 0;
  agent_core::http::AdmissionSlot place;
  {
    StreamSlots streams(4, std::chrono::steady_clock::now, [&ended] { ++ended; });
    place = streams.take().slot;
  }
  EXPECT_TRUE(place);
  place.reset();  // gives back into a count the place keeps alive
  EXPECT_EQ(ended, 1);
}

TEST(StreamSlots, TheEndOfTheLastStreamIsToldEachTimeAndOnlyThen) {
  int ended = 0;
  StreamSlots streams(8, std::chrono::steady_clock::now, [&ended] { ++ended; });
  auto a = streams.take().slot;
  auto b = streams.take().slot;
  a.reset();
  EXPECT_EQ(ended, 0);  // one still open
  b.reset();
  EXPECT_EQ(ended, 1);
  auto c = streams.take().slot;
  EXPECT_EQ(ended, 1);
  c.reset();
  EXPECT_EQ(ended, 2);
}

TEST(RegisteredConnection, MakesItsSessionsMovesAndReleasesOnceAtItsEnd) {
  auto registry = std::make_shared<ConnectionRegistry>(1);
  std::vector<std::string> closed;
  {
    agent_core::http::RegisteredConnection a(
        registry, registry->admit([&] { closed.push_back("a"); }).handle);
    // Fresh: a newcomer at the bound is refused, not let in by closing a.
    EXPECT_FALSE(registry->admit([] {}).handle);
    a.awaiting_client();
    EXPECT_TRUE(a.answering());
    EXPECT_FALSE(registry->admit([] {}).handle);  // busy: never closed for a newcomer
    a.awaiting_client();                          // no longer fresh: stays busy
    EXPECT_FALSE(registry->admit([] {}).handle);
    EXPECT_TRUE(a.waiting());
    // Waiting: a newcomer closes it, after which its moves say so.
    auto b = registry->admit([] {}).handle;
    ASSERT_TRUE(b);
    EXPECT_EQ(closed, (std::vector<std::string>{"a"}));
    EXPECT_FALSE(a.answering());
    EXPECT_FALSE(a.waiting());
    EXPECT_EQ(registry->sockets(), 2u);  // a's socket counts until its session ends
    registry->release(b);
    // Moved, it is released by its last owner only.
    agent_core::http::RegisteredConnection moved(std::move(a));
    EXPECT_EQ(registry->sockets(), 1u);
  }
  EXPECT_EQ(registry->sockets(), 0u);
  EXPECT_EQ(registry->open(), 0u);
}

}  // namespace
