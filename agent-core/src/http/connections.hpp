#pragma once
// The server's open connections, each fresh (accepted, its session not yet through its first
// read), waiting (idle, with a request not yet fully read, or with a whole reply being written) or
// busy (a handler running or a streamed reply being written). At the bound the one that has waited
// longest is closed to make room, never a busy or fresh one (the README's "HTTP interface" has the
// rules). No wire library here: closing is the caller's callback.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/warning_interval.hpp"

namespace agent_core::http {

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

  // Registers a new connection as fresh. At the bound, the longest-waiting connection is
  // dropped and its `close` called (outside the lock, from the admitting thread); when none is
  // waiting the newcomer is refused and the caller closes it.
  Admission admit(std::function<void()> close);
  // Both return false when the connection was dropped to make room: it is being closed.
  bool set_busy(const Handle& handle);
  bool set_waiting(const Handle& handle);
  // A fresh connection begins to wait (its session found no whole request in its first read, or
  // refuses it); any other is left as it is.
  void leave_fresh(const Handle& handle);
  // The connection has ended and its socket is closed; for a dropped one this is the end of
  // its close.
  void release(const Handle& handle);

  // Sockets of connections admitted and not yet released, dropped ones included.
  std::size_t sockets() const;
  // True when fewer than `limit` sockets are open and, at the bound, the connection that has
  // waited longest is not fresh. Otherwise `when_room` runs once, from the thread that changes
  // it, as soon as both hold; a later call replaces it. It runs under the registry's lock, so
  // it must not call into the registry (a post or a channel's try_send is what it is for).
  bool room_below(std::size_t limit, std::function<void()> when_room);
  // Drops the room callback: once this returns, none runs or is held any more. Its owner calls
  // it before what the callback reaches goes, since connections may end, and the registry with
  // them, after that (on loops of their own that outlive the accepting one).
  void forget_room();

  std::size_t bound() const { return bound_; }
  std::size_t open() const;

 private:
  using List = std::list<Handle>;
  enum class State { Fresh, Waiting, Busy, Dropped, Released };
  // The list a connection in `state` is on; a dropped one is on none.
  List& list_of(State state) {
    return state == State::Busy ? busy_ : state == State::Fresh ? fresh_ : waiting_;
  }
  // False when the connection was dropped or released; with `only_if_fresh`, any other than a
  // fresh one is left as it is.
  bool move_to(const Handle& handle, State to, bool only_if_fresh = false);
  bool has_room(std::size_t limit) const;
  // Runs the room callback, once, when it is set and there is now room for it. Under the lock.
  void ring_room();

  const std::size_t bound_;
  const Clock clock_;
  mutable std::mutex mutex_;
  // In the order they began waiting, so the front has waited longest.
  List waiting_;
  List fresh_;
  List busy_;
  std::size_t dropped_ = 0;  // closed to make room, not yet released
  std::uint64_t waits_begun_ = 0;
  std::size_t room_limit_ = 0;
  std::function<void()> when_room_;
  WarningInterval bound_warning_{std::chrono::minutes(1)};
};

class ConnectionRegistry::Entry {
 private:
  friend class ConnectionRegistry;
  State state = State::Fresh;
  // When it was accepted or last began to wait, in the order of such events.
  std::uint64_t began_waiting = 0;
  List::iterator position;
  std::function<void()> close;
};

// One connection's standing in the registry, from its admission to its end. Its session says
// what it is about to do and this makes the registry's move; the end releases the connection
// however the session ends, so no return can leave it registered.
class RegisteredConnection {
 public:
  RegisteredConnection(std::shared_ptr<ConnectionRegistry> registry,
                       ConnectionRegistry::Handle handle);
  RegisteredConnection(RegisteredConnection&&) noexcept = default;
  RegisteredConnection& operator=(RegisteredConnection&&) = delete;
  ~RegisteredConnection();

  // The session is about to wait on its client (for more of a request, or while it writes a
  // refusal and drains it): a fresh connection begins to wait, so that it does not hold up the
  // accept loop meanwhile. Any other is left as it is.
  void awaiting_client();
  // The request is taken and its handler runs; the streamed reply it may give is written busy.
  // False when the connection was dropped to make room: it is being closed.
  [[nodiscard]] bool answering();
  // A whole reply is written, or the next request is awaited. False as above.
  [[nodiscard]] bool waiting();

 private:
  std::shared_ptr<ConnectionRegistry> registry_;  // empty once moved from
  ConnectionRegistry::Handle handle_;
};

}  // namespace agent_core::http
