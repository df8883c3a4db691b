/*
 * One writer thread drives every StatusState setter with values taken from a round counter, while
 * three reader threads keep taking snapshots until the writer is done. Each reader checks that
 * fields set by one call agree with one another and that the lists stay within their bounds. It
 * also round-trips each snapshot through status_json and read_status_json. Failed checks are
 * counted, and the count must be zero. Afterwards, the final snapshot must match the last round.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "status/state.hpp"
#include "status/status_json.hpp"

namespace agent_core::status {
namespace {

// Writers run through every setter while readers snapshot and write documents; each
// setter's fields must come out together, lists must stay within their bounds, and every
// document must read back.
TEST(StatusStateConcurrency, SnapshotsSeeWholeSetterCallsWhileWritersRun) {
  StatusState state = StatusState::create(std::make_shared<std::atomic<bool>>(true));
  std::atomic<bool> stop{false};
  constexpr uint64_t kRounds = 3000;

  std::thread writer([&] {
    StatusState mine = state;  // a copy shares every part
    for (uint64_t i = 1; i <= kRounds; ++i) {
      // All four memory values equal i, so a reader that sees two different values has caught a
      // set_memory_summary call half applied.
      mine.set_memory_summary(i, i, i, i);
      mine.set_cpu_summary(i, static_cast<double>(i), static_cast<double>(i), 1.0, 2.0, i);
      mine.set_network_summary("nic" + std::to_string(i), static_cast<double>(i),
                               static_cast<double>(i), std::nullopt);
      mine.record_error("c", std::to_string(i), i);
      // i % 4 cycles through four package names, so the power list can grow to at most four
      // entries, which the readers check.
      mine.set_cpu_package_power("pkg" + std::to_string(i % 4), static_cast<double>(i));
      mine.set_cpu_temperatures({{"t", static_cast<double>(i)}});
      GpuStatus gpu;
      gpu.gpu = std::to_string(i);
      // Each call stores exactly two entries, so an odd GPU count would mean a reader saw a list
      // partly replaced.
      mine.set_gpu_statuses({gpu, gpu});
      mine.node_power_microwatts().store(i * 1000);
      mine.disk_degraded().store(i % 2 == 0);
      mine.set_last_scrape(i);
      mine.healthy().store(i % 3 != 0);
    }
    stop.store(true);
  });

  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Each reader keeps its own last seen scrape time, since snapshots must never see it go
      // backwards.
      uint64_t last_scrape = 0;
      while (!stop.load()) {
        StatusSnapshot s = state.snapshot();
        bool ok = s.mem_total_bytes == s.mem_used_bytes && s.mem_used_bytes == s.mem_free_bytes &&
                  s.mem_free_bytes == s.swap_used_bytes && s.cpu_cores == s.uptime_seconds &&
                  s.net_rx_bytes_per_sec == s.net_tx_bytes_per_sec &&
                  s.last_errors.size() <= StatusState::kMaxRecentErrors &&
                  s.cpu_package_power_watts.size() <= 4 && s.gpus.size() % 2 == 0 &&
                  s.last_scrape_unix_ms >= last_scrape;
        // Errors carry unix_ms equal to their round, so neighbouring kept entries must differ by
        // exactly one, oldest first.
        for (size_t i = 1; i < s.last_errors.size(); ++i) {
          ok = ok && s.last_errors[i - 1].unix_ms + 1 == s.last_errors[i].unix_ms;
        }
        last_scrape = s.last_scrape_unix_ms;
        Result<StatusSnapshot> back = read_status_json(status_json(s));
        ok = ok && back.ok() && *back == s;
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);

  StatusSnapshot last = state.snapshot();
  EXPECT_EQ(last.mem_total_bytes, kRounds);
  // 3000 rounds overfill the list, so exactly kMaxRecentErrors remain, the newest with unix_ms
  // 3000.
  EXPECT_EQ(last.last_errors.size(), StatusState::kMaxRecentErrors);
  EXPECT_EQ(last.last_errors.back().unix_ms, kRounds);
}

}  // namespace
}  // namespace agent_core::status
