#pragma once
// The server's open connections, each either waiting for a request (fresh, idle between
// requests, or with a request not yet fully read) or busy answering one (a handler running or a
// response being written, streams included). The number open is bounded below the descriptor
// limit: at the bound the connection that has waited longest is closed to make room, and busy
// ones are never cut for a newcomer. No wire library here: closing is the caller's callback.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace agent_core::http {

// The bound for a soft descriptor limit (nothing: unlimited). Room is left for the store, the
// collectors and the GPU library; a large limit is capped, since past a few thousand more
// connections only feed a flood.
std::size_t connection_bound(std::optional<std::uint64_t> soft_descriptor_limit);
// The same for this process's RLIMIT_NOFILE as it is now.
std::size_t connection_bound_from_rlimit();

class ConnectionRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  class Entry;
  using Handle = std::shared_ptr<Entry>;

  struct Admission {
    Handle handle;      // empty when refused: every open connection is busy
    bool warn = false;  // the bound was met and no warning went out within the last minute
  };

  explicit ConnectionRegistry(std::size_t bound, Clock clock = std::chrono::steady_clock::now);
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Registers a new connection as waiting. At the bound, the longest-waiting connection is
  // dropped and its `close` called (outside the lock, from the admitting thread); when none is
  // waiting the newcomer is refused and the caller closes it.
  Admission admit(std::function<void()> close);
  // Both return false when the connection was dropped to make room: it is being closed.
  bool set_busy(const Handle& handle);
  bool set_waiting(const Handle& handle);
  // The connection has ended; a dropped one is already gone.
  void release(const Handle& handle);

  std::size_t bound() const { return bound_; }
  std::size_t open() const;

 private:
  using List = std::list<Handle>;
  enum class State { Waiting, Busy, Dropped };
  // The list a connection in `state` is on; a dropped one is on none.
  List& list_of(State state) { return state == State::Busy ? busy_ : waiting_; }
  bool move_to(const Handle& handle, State to);

  const std::size_t bound_;
  const Clock clock_;
  mutable std::mutex mutex_;
  // In the order they began waiting, so the front has waited longest.
  List waiting_;
  List busy_;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

class ConnectionRegistry::Entry {
 private:
  friend class ConnectionRegistry;
  State state = State::Waiting;
  List::iterator position;
  std::function<void()> close;
};

}  // namespace agent_core::http
