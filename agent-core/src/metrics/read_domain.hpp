#pragma once
// Deferred release for structures that readers walk without a lock. A reader holds a guard for
// as long as it may follow links; a writer that unlinks an object hands it over here, and it is
// released only once every reader that could still reach it has left. Readers write only a
// counter of their own stripe of threads and never wait; writers never wait either: what
// cannot be released yet waits for a later call.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace agent_core::metrics {

class ReadDomain {
 public:
  class Guard {
   public:
    ~Guard() { readers_->fetch_sub(1, std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class ReadDomain;
    explicit Guard(std::atomic<uint64_t>* readers) : readers_(readers) {}
    // The counter this reader raised, lowered again on the way out whatever thread that is.
    std::atomic<uint64_t>* readers_;
  };

  ReadDomain() = default;
  ReadDomain(const ReadDomain&) = delete;
  ReadDomain& operator=(const ReadDomain&) = delete;

  // Marks the calling reader as inside until the guard goes.
  [[nodiscard]] Guard enter() const;

  // Takes an object its writer has just unlinked: readers inside now may still hold it. Then
  // releases whatever no reader can reach any more.
  void retire(std::shared_ptr<const void> object);
  // Releases whatever no reader can reach any more; cheap when nothing waits.
  void release_unreachable();
  // Objects retired and not released yet.
  std::size_t pending() const;

 private:
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<uint64_t> readers{0};
  };
  using Half = std::array<Stripe, kStripes>;

  void advance_locked();
  bool drained(const Half& half) const;

  // Readers count themselves in the half that the phase's parity names. A writer moves new
  // readers to the other half, then waits (without blocking) for the old half to empty.
  mutable std::array<Half, 2> halves_;
  std::atomic<uint64_t> phase_{0};

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const void>> waiting_;   // retired since the last move
  std::vector<std::shared_ptr<const void>> draining_;  // retired before it: freed once drained
};

}  // namespace agent_core::metrics
