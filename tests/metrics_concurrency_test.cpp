// Writers, creators and encoders on one registry at once: every encode must parse and show
// counters that never go backwards, and the final values must equal the sum of all writes.
// Shared renders are made once per write however many ask, and show every write before them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.hpp"
#include "support/exposition_parser.hpp"
#include "support/large_node_metrics.hpp"

using agent_core::metrics::MetricsRegistry;

namespace {

constexpr int kWriters = 4;
constexpr int kIterations = 20000;
constexpr int kNewChildrenPerWriter = 200;

double sample_value(const korven_test::ParsedFamily& family, const std::string& label_value) {
  for (const auto& s : family.samples) {
    if (!s.labels.empty() && s.labels.back().second == label_value) return s.value;
  }
  return -1;
}

}  // namespace

TEST(MetricsConcurrency, WritersAndEncodersStayConsistent) {
  auto created = MetricsRegistry::create();
  ASSERT_TRUE(created.ok());
  const MetricsRegistry registry = *created;

  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // Each writer works on its own copy, as the collection task and the HTTP state do.
    threads.emplace_back([copy = registry, w, &writers_left] {
      const std::string own = "writer" + std::to_string(w);
      for (int i = 0; i < kIterations; ++i) {
        copy.inc_error("shared");
        copy.cpu_time_seconds_total.with({"user"}).inc_by(0.5);
        copy.cpu_interrupts_total.inc();
        copy.disk_read_ops_total.with({own}).inc_by(2);
        copy.gpu_power_watts.with({"GPU-" + std::to_string(i % 8), own}).set(i);
        copy.node_power_watts.set(i);
        if (i % (kIterations / kNewChildrenPerWriter) == 0) {
          copy.network_rx_bytes_total.with({own + "-" + std::to_string(i)}).inc();
        }
      }
      writers_left.fetch_sub(1);
    });
  }

  std::atomic<int> encodes{0};
  std::vector<std::string> failures(2);
  for (int e = 0; e < 2; ++e) {
    threads.emplace_back([&, e] {
      double last_shared = 0;
      // At least a few encodes, and keep going while any writer runs.
      for (int n = 0; n < 3 || writers_left.load() > 0; ++n) {
        auto text = registry.encode();
        auto parsed = korven_test::parse_exposition(*text);
        if (parsed.error) {
          failures[e] = *parsed.error;
          return;
        }
        for (const auto& f : parsed.families) {
          if (f.name != "korven_agent_errors_total") continue;
          const double shared = sample_value(f, "shared");
          if (shared < last_shared) {
            failures[e] = "shared counter went back";
            return;
          }
          last_shared = shared;
        }
        auto gathered = registry.gather();
        if (gathered.empty()) {
          failures[e] = "gather returned nothing";
          return;
        }
        encodes.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_GE(encodes.load(), 6);

  const uint64_t total = uint64_t{kWriters} * kIterations;
  EXPECT_EQ(registry.agent_errors_total.with({"shared"}).get(), total);
  EXPECT_EQ(registry.cpu_interrupts_total.get(), total);
  EXPECT_EQ(registry.cpu_time_seconds_total.with({"user"}).get(), 0.5 * total);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(registry.disk_read_ops_total.with({"writer" + std::to_string(w)}).get(),
              2u * kIterations);
  }
  auto final_text = registry.encode();
  auto parsed = korven_test::parse_exposition(*final_text);
  ASSERT_FALSE(parsed.error) << *parsed.error;
  for (const auto& f : parsed.families) {
    if (f.name == "korven_network_rx_bytes_total") {
      EXPECT_EQ(f.samples.size(), size_t{kWriters} * kNewChildrenPerWriter);
    }
    if (f.name == "korven_gpu_power_watts") {
      EXPECT_EQ(f.samples.size(), size_t{kWriters} * 8);
    }
  }
}

TEST(MetricsConcurrency, RacingCreatorsOfOneChildShareIt) {
  auto created = MetricsRegistry::create();
  ASSERT_TRUE(created.ok());
  const MetricsRegistry registry = *created;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 1000; ++i) {
        // A new child per round, asked for by every thread at once.
        registry.gpu_events_total.with({"GPU-0", "0", "event" + std::to_string(i)}).inc();
        // Raw bytes that sanitize to the same text must also land in one child.
        registry.cpu_package_energy_joules_total.with({t % 2 ? "pkg\xff" : "pkg\xfe"}).inc();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto parsed = korven_test::parse_exposition(*registry.encode());
  ASSERT_FALSE(parsed.error) << *parsed.error;
  for (const auto& f : parsed.families) {
    if (f.name == "korven_gpu_events_total") {
      ASSERT_EQ(f.samples.size(), 1000u);
      for (const auto& s : f.samples) EXPECT_EQ(s.value, 8);
    }
    if (f.name == "korven_cpu_package_energy_joules_total") {
      ASSERT_EQ(f.samples.size(), 1u);
      EXPECT_EQ(f.samples[0].value, 8000);
    }
  }
}

// Children created in shuffled order land between existing ones while several threads render:
// every render is well formed and in order, shows each child with 0 or its final value, never
// loses a child it showed before, and the last render is the text a registry filled the same
// way without any concurrent render gives.
TEST(MetricsConcurrency, RendersDuringChildCreationStayOrderedAndComplete) {
  constexpr int kChildren = 300;
  std::vector<int> order(kChildren);
  for (int i = 0; i < kChildren; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  auto fill = [&order](const MetricsRegistry& r) {
    for (int i : order) {
      const std::string id = std::to_string(i);
      r.disk_read_bytes_total.with({"dev" + id}).inc_by(static_cast<uint64_t>(i) + 1);
      r.gpu_power_watts.with({"GPU-" + id, id}).set(i + 0.5);
      r.mig_info.with({"GPU-" + id, id, "mig", "p", "x"}).set(1);
    }
  };

  auto created = MetricsRegistry::create();
  ASSERT_TRUE(created.ok());
  const MetricsRegistry registry = *created;
  std::atomic<bool> writing{true};
  constexpr int kRenderers = 4;
  std::vector<std::string> failures(kRenderers);
  std::vector<int> renders(kRenderers, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kRenderers; ++t) {
    threads.emplace_back([&, t] {
      std::map<std::string, std::set<std::string>> seen;  // family -> first label value
      for (bool last = false; !last;) {
        last = !writing.load();
        auto parsed = korven_test::parse_exposition(*registry.encode());
        if (parsed.error) {
          failures[t] = *parsed.error;
          return;
        }
        std::map<std::string, std::set<std::string>> now;
        for (const auto& f : parsed.families) {
          for (const auto& sample : f.samples) {
            if (sample.labels.empty()) continue;
            const std::string& key = sample.labels.back().second;
            now[f.name].insert(key);
            if (f.name == "korven_disk_read_bytes_total") {
              const double expected = std::stod(key.substr(3)) + 1;
              if (sample.value != 0 && sample.value != expected) failures[t] = "torn value";
            }
          }
        }
        for (const auto& [family, keys] : seen) {
          for (const auto& key : keys) {
            if (!now[family].contains(key))
              failures[t] = "child " + key + " of " + family + " lost";
          }
        }
        if (!failures[t].empty()) return;
        seen = std::move(now);
        ++renders[t];
      }
    });
  }
  fill(registry);
  writing.store(false);
  for (auto& t : threads) t.join();
  for (int t = 0; t < kRenderers; ++t) {
    EXPECT_EQ(failures[t], "") << "renderer " << t;
    EXPECT_GE(renders[t], 1);
  }

  auto alone = MetricsRegistry::create();
  ASSERT_TRUE(alone.ok());
  fill(*alone);
  EXPECT_EQ(*registry.encode(), *alone->encode());
}

// Series made and removed over and over (interfaces coming and going) while several threads
// render and gather: every render is well formed, in order without repeats, keeps every series
// that stays, and shows a passing series only whole. Once the writers stop, everything removed
// is freed and the render is that of the series that stayed.
TEST(MetricsConcurrency, RendersWhileSeriesComeAndGo) {
  auto created = MetricsRegistry::create();
  ASSERT_TRUE(created.ok());
  const MetricsRegistry registry = *created;
  auto fill_stable = [](const MetricsRegistry& r) {
    for (int i = 0; i < 10; ++i) {
      r.network_rx_bytes_total.with({"n" + std::to_string(i) + "0"}).inc_by(7);
      r.disk_degradation_busy.with({"d" + std::to_string(i) + "0"}).set(7);
    }
  };
  fill_stable(registry);

  constexpr int kRounds = 400;
  constexpr int kRenderers = 3;
  std::atomic<int> writers_left{2};
  // Made at their full count and assigned: growing the vector trips a false array-bounds
  // warning of the optimiser in Release builds.
  std::vector<std::thread> threads(2 + kRenderers);
  // Passing names sort between the staying ones ("n35-12x3" between "n30" and "n40").
  threads[0] = std::thread([&] {
    std::mt19937 random(11);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::string> names;
      for (int k = 0; k < 20; ++k)
        names.push_back("n" + std::to_string(random() % 100) + "-" + std::to_string(round) + "x" +
                        std::to_string(k));
      for (const auto& n : names) registry.network_rx_bytes_total.with({n}).inc();
      for (const auto& n : names) registry.network_rx_bytes_total.remove({n});
    }
    writers_left.fetch_sub(1);
  });
  threads[1] = std::thread([&] {
    for (int round = 0; round < kRounds; ++round) {
      const std::string n = "d" + std::to_string(round % 100) + "-" + std::to_string(round);
      registry.disk_degradation_busy.with({n}).set(1);
      registry.disk_degradation_busy.remove({n});
      registry.release_removed();
    }
    writers_left.fetch_sub(1);
  });

  std::vector<std::string> failures(kRenderers);
  for (int t = 0; t < kRenderers; ++t) {
    threads[2 + t] = std::thread([&, t] {
      for (int n = 0; n < 3 || writers_left.load() > 0; ++n) {
        auto parsed = korven_test::parse_exposition(*registry.encode());
        if (parsed.error) {
          failures[t] = *parsed.error;
          return;
        }
        for (const auto& f : parsed.families) {
          if (f.name != "korven_network_rx_bytes_total" && f.name != "korven_disk_degradation_busy")
            continue;
          int stable = 0;
          std::string previous;
          for (const auto& s : f.samples) {
            const std::string& key = s.labels.at(0).second;
            if (!previous.empty() && key <= previous) failures[t] = "out of order at " + key;
            previous = key;
            const bool stays = key.find('-') == std::string::npos;
            if (stays) ++stable;
            if (stays ? s.value != 7 : s.value != 0 && s.value != 1)
              failures[t] = "wrong value at " + key;
          }
          if (stable != 10) failures[t] = "a staying series was lost in " + f.name;
        }
        for (const auto& f : registry.gather()) {
          if (f.name != "korven_network_rx_bytes_total") continue;
          const auto stays = std::count_if(f.samples.begin(), f.samples.end(), [](const auto& s) {
            return s.labels.at(0).second.find('-') == std::string::npos && s.value == 7;
          });
          if (stays != 10) failures[t] = "gather lost a staying series";
        }
        if (!failures[t].empty()) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kRenderers; ++t) EXPECT_EQ(failures[t], "") << "renderer " << t;

  registry.release_removed();
  EXPECT_EQ(registry.registry->read_domain()->pending(), 0u);
  auto alone = MetricsRegistry::create();
  ASSERT_TRUE(alone.ok());
  fill_stable(*alone);
  EXPECT_EQ(*registry.encode(), *alone->encode());
}

// Callers that find the shared render stale at once share one render: the first renders, the
// others wait for it or find it made, however they interleave.
TEST(MetricsConcurrency, CallersAfterAWriteShareOneRender) {
  auto created = MetricsRegistry::create();
  ASSERT_TRUE(created.ok());
  const MetricsRegistry registry = *created;
  korven_test::populate_large_node(registry);
  constexpr int kCallers = 8;
  for (int round = 0; round < 20; ++round) {
    registry.node_power_watts.set(round);
    const uint64_t renders = registry.registry->shared_renders();
    std::latch start(kCallers);
    std::vector<std::shared_ptr<const std::string>> got(kCallers);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        start.arrive_and_wait();
        got[c] = *registry.encode_shared();
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(registry.registry->shared_renders(), renders + 1) << "round " << round;
    for (const auto& text : got) EXPECT_EQ(text, got[0]) << "round " << round;
    EXPECT_EQ(*got[0], *registry.encode()) << "round " << round;
  }
}

// A value written on one thread shows in every shared render asked for after it on any
// thread, while the renders race with the writes. The writes come at uneven pauses, so that
// some land while a render is being made and some renders are then shared for a while.
TEST(MetricsConcurrency, SharedRenderShowsEveryWriteMadeBeforeIt) {
  auto created = MetricsRegistry::create();
  ASSERT_TRUE(created.ok());
  const MetricsRegistry registry = *created;
  korven_test::populate_large_node(registry);
  auto shown = [](const std::string& text) {
    const std::string line = "\nkorven_node_power_watts ";
    const size_t at = text.find(line);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + line.size()));
  };
  constexpr int kWrites = 1000;
  constexpr int kReaders = 3;
  // The last value written, published once it is.
  std::atomic<int> written{0};
  std::vector<std::string> failures(kReaders);
  std::vector<std::thread> threads(kReaders + 1);
  threads[0] = std::thread([&] {
    std::mt19937 random(5);
    for (int i = 1; i <= kWrites; ++i) {
      registry.node_power_watts.set(i);
      written.store(i, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
    }
  });
  for (int t = 0; t < kReaders; ++t) {
    threads[t + 1] = std::thread([&, t] {
      for (int done = 0; done < kWrites;) {
        done = written.load(std::memory_order_acquire);
        const double seen = shown(**registry.encode_shared());
        if (seen < done)
          failures[t] = "after " + std::to_string(done) + ", shown " + std::to_string(seen);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}
