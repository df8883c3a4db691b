#pragma once
// The one budget of request bodies being read at once, across every connection. A body takes
// its declared length before its first byte is read (a chunked one takes what it has grown to,
// piece by piece) and gives it back when its request ends, however it ends.
#include <cstddef>
#include <memory>
#include <mutex>

namespace agent_core::http {

inline constexpr std::size_t kBodyBudget = 32 * 1024 * 1024;

class BodyBudget {
 public:
  class Lease;

  explicit BodyBudget(std::size_t total) : total_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t total() const { return total_; }
  std::size_t in_use() const;

 private:
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);

  const std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
};

// What one request holds of the budget; given back when the lease ends. It borrows the budget
// from its session, whose own handle keeps it for longer than any of the session's requests:
// taking a reference for each request would have every core write the same count.
class BodyBudget::Lease {
 public:
  explicit Lease(const std::shared_ptr<BodyBudget>& budget) : budget_(budget.get()) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(); }

  // Raises what this lease holds to `bytes` (never lowers it); false, holding as before, when
  // the budget has not that much left.
  bool hold(std::size_t bytes);
  std::size_t held() const { return held_; }
  void release();

 private:
  BodyBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace agent_core::http
