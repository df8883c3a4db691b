#pragma once
// A value behind its own reader-writer lock that becomes poisoned when a writer fails part-way:
// an exception leaving a write section marks it for good, after which neither writes nor reads
// reach the value again. A half-done change is never seen, and one broken value never takes
// its neighbours with it.
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace agent_core {

template <class T>
class PoisonableLock {
 public:
  PoisonableLock() = default;
  explicit PoisonableLock(T initial) : value_(std::move(initial)) {}

  // Runs `write(value)` under the write lock. Returns false, without running it, when the lock
  // is poisoned; an exception from `write` poisons the lock and is passed on.
  template <class F>
  bool write(F&& write) {
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return false;
    try {
      std::forward<F>(write)(value_);
    } catch (...) {
      poisoned_.store(true, std::memory_order_relaxed);
      throw;
    }
    return true;
  }

  // Runs `read(value)` under the read lock. Returns false, without running it, when poisoned.
  template <class F>
  bool read(F&& read) const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return false;
    std::forward<F>(read)(static_cast<const T&>(value_));
    return true;
  }

  // A copy of the value taken under the read lock; a default value when poisoned.
  T copy() const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return T{};
    return value_;
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace agent_core
