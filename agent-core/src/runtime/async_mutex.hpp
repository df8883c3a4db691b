#pragma once
// An asynchronous mutex: one holder at a time, waiters served in arrival order. Holding it
// across waits is the point; a waiter whose wait is cancelled leaves the queue (or passes the
// lock on when it had just been granted).
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

namespace agent_core::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
    }
    bool owns() const { return owner_ != nullptr; }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is ours; the guard gives it back.
  boost::asio::awaitable<Guard> lock();
  // Takes the lock only when it is free and nobody waits.
  Guard try_lock();
  bool locked() const;

 private:
  struct Waiter;
  void unlock();

  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace agent_core::runtime
