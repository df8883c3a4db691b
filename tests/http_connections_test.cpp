// The connection registry: the bound from the descriptor limit, which connection makes room,
// refusal when all are busy, and the rate of the warning.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http_connections.hpp"

using agent_core::http::ConnectionRegistry;
using namespace std::chrono_literals;

namespace {

TEST(ConnectionBound, LeavesRoomBelowTheDescriptorLimit) {
  struct Case {
    std::optional<std::uint64_t> soft_limit;
    std::size_t bound;
  };
  for (const auto& c : std::vector<Case>{{256, 192},
                                         {1024, 960},
                                         {4160, 4096},
                                         {1'048'576, 4096},
                                         {std::nullopt, 4096},
                                         {100, 50},
                                         {3, 2},
                                         {1, 1},
                                         {0, 1}}) {
    EXPECT_EQ(agent_core::http::connection_bound(c.soft_limit), c.bound)
        << (c.soft_limit ? std::to_string(*c.soft_limit) : "unlimited");
  }
}

// Admits named connections and records which ones the registry closed.
struct Recorder {
  explicit Recorder(std::size_t bound, ConnectionRegistry::Clock clock = nullptr)
      : registry(
            bound, clock ? clock : [] { return std::chrono::steady_clock::time_point{}; }) {}
  ConnectionRegistry::Admission admit(const std::string& name) {
    auto a = registry.admit([this, name] { closed.push_back(name); });
    if (a.handle) handles[name] = a.handle;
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

}  // namespace
