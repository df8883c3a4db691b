#include "metrics/read_domain.hpp"

#include <functional>
#include <thread>

namespace agent_core::metrics {

// Why a drained half means nothing retired before the move can still be reached: a reader
// raises its counter, then (after a full fence) checks the phase; a writer moves the phase,
// then (after a full fence) reads the counters. One of the two sees the other's write. Either
// the writer sees the reader inside and keeps the objects, or the reader sees the new phase,
// lowers its counter, enters the new half, and by then sees every unlink made before the move.

ReadDomain::Guard ReadDomain::enter() const {
  const std::size_t stripe = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kStripes;
  for (;;) {
    const uint64_t phase = phase_.load(std::memory_order_seq_cst);
    std::atomic<uint64_t>& readers = halves_[phase & 1][stripe].readers;
    readers.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (phase_.load(std::memory_order_seq_cst) == phase) return Guard(&readers);
    // A writer moved the phase meanwhile and may have found this half empty: go to the new one.
    readers.fetch_sub(1, std::memory_order_release);
  }
}

bool ReadDomain::drained(const Half& half) const {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const Stripe& stripe : half) {
    if (stripe.readers.load(std::memory_order_acquire) != 0) return false;
  }
  return true;
}

void ReadDomain::advance_locked() {
  if (!draining_.empty()) {
    const Half& old_half = halves_[(phase_.load(std::memory_order_relaxed) & 1) ^ 1];
    if (!drained(old_half)) return;
    draining_.clear();
  }
  if (waiting_.empty()) return;
  draining_.swap(waiting_);
  phase_.fetch_add(1, std::memory_order_seq_cst);
  // Most of the time no render is running, and the objects go at once.
  const Half& old_half = halves_[(phase_.load(std::memory_order_relaxed) & 1) ^ 1];
  if (drained(old_half)) draining_.clear();
}

void ReadDomain::retire(std::shared_ptr<const void> object) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(object));
  advance_locked();
}

void ReadDomain::release_unreachable() {
  std::lock_guard lock(mutex_);
  advance_locked();
}

std::size_t ReadDomain::pending() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + draining_.size();
}

}  // namespace agent_core::metrics
