#pragma once
// Counts every write to a registry: values set or added to, series added or removed, families
// registered. A render stamped with the count it read before it began is still what a render
// now would give while the count has not moved, so renders between two writes can be shared.
#include <atomic>
#include <cstdint>

namespace agent_core::metrics {

class ChangeCount {
 public:
  ChangeCount() = default;
  ChangeCount(const ChangeCount&) = delete;
  ChangeCount& operator=(const ChangeCount&) = delete;

  // After the write it counts: whoever reads the new count also sees that write.
  void note() { count_.fetch_add(1, std::memory_order_release); }
  // Before the reads it stamps: the values read after it are at least as new as the count.
  uint64_t now() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> count_{0};
};

}  // namespace agent_core::metrics
