#pragma once
// The state shared by the orchestrator's loop and its HTTP routes: the bearer token and one
// reader-writer lock around the Orchestrator. A holder that fails while holding the lock
// exclusively leaves it broken, and every later attempt to take it is refused.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "orchestrator.hpp"

namespace korven_orchestrator {

class GuardedOrchestrator {
 public:
  explicit GuardedOrchestrator(Orchestrator orchestrator) : value_(std::move(orchestrator)) {}

  bool broken() const { return broken_.load(); }

  // Runs f with the lock held exclusively. Returns false, without running f, when the lock is
  // broken; an exception escaping f breaks the lock and is passed on.
  template <class F>
  bool with_exclusive(F&& f) {
    std::unique_lock lock(mutex_);
    if (broken_.load()) return false;
    try {
      f(value_);
    } catch (...) {
      broken_.store(true);
      throw;
    }
    return true;
  }

  template <class F>
  bool with_shared(F&& f) const {
    std::shared_lock lock(mutex_);
    if (broken_.load()) return false;
    f(static_cast<const Orchestrator&>(value_));
    return true;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> broken_{false};
  Orchestrator value_;
};

struct AppState {
  std::optional<std::string> token;
  std::shared_ptr<GuardedOrchestrator> orchestrator;
};

}  // namespace korven_orchestrator
