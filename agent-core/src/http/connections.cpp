#include "http/connections.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace agent_core::http {

ConnectionRegistry::ConnectionRegistry(std::size_t bound, Clock clock)
    : bound_(std::max<std::size_t>(bound, 1)), clock_(std::move(clock)) {}

ConnectionRegistry::Admission ConnectionRegistry::admit(std::function<void()> close) {
  Admission out;
  std::function<void()> close_dropped;
  {
    std::lock_guard lock(mutex_);
    if (fresh_.size() + waiting_.size() + busy_.size() >= bound_) {
      out.warn = bound_warning_.due(clock_());
      if (waiting_.empty()) return out;
      Handle dropped = std::move(waiting_.front());
      waiting_.pop_front();
      dropped->state = State::Dropped;
      ++dropped_;
      close_dropped = std::move(dropped->close);
    }
    out.handle = std::make_shared<Entry>();
    out.handle->close = std::move(close);
    out.handle->began_waiting = ++waits_begun_;
    out.handle->position = fresh_.insert(fresh_.end(), out.handle);
  }
  if (close_dropped) close_dropped();
  return out;
}

bool ConnectionRegistry::move_to(const Handle& handle, State to, bool only_if_fresh) {
  std::lock_guard lock(mutex_);
  if (handle->state == State::Dropped || handle->state == State::Released) return false;
  const bool was_fresh = handle->state == State::Fresh;
  if (only_if_fresh && !was_fresh) return true;
  List& from = list_of(handle->state);
  if (was_fresh && to == State::Waiting) {
    // It has waited since it was accepted: its place is among the waiting by that time, which
    // is near the end, where the search starts.
    auto place = waiting_.end();
    while (place != waiting_.begin() && (*std::prev(place))->began_waiting > handle->began_waiting)
      --place;
    waiting_.splice(place, from, handle->position);
  } else {
    // Splicing to the end keeps the waiting list in the order connections began to wait.
    List& target = list_of(to);
    target.splice(target.end(), from, handle->position);
    if (to == State::Waiting) handle->began_waiting = ++waits_begun_;
  }
  handle->state = to;
  if (was_fresh) ring_room();
  return true;
}

void ConnectionRegistry::leave_fresh(const Handle& handle) {
  move_to(handle, State::Waiting, true);
}

bool ConnectionRegistry::has_room(std::size_t limit) const {
  const std::size_t open = fresh_.size() + waiting_.size() + busy_.size();
  if (open + dropped_ >= limit) return false;
  if (open < bound_ || fresh_.empty()) return true;
  // The one to close is the one that has waited longest; when that is a fresh one (the front of
  // its list, which is in the order of acceptance), its read comes first.
  return !waiting_.empty() && waiting_.front()->began_waiting < fresh_.front()->began_waiting;
}

void ConnectionRegistry::ring_room() {
  if (!when_room_ || !has_room(room_limit_)) return;
  // Run where it is held: a callback taken out of the lock could still run, and own what it
  // reaches, after its owner has forgotten it.
  std::function<void()> room = std::move(when_room_);
  when_room_ = nullptr;
  room();
}

void ConnectionRegistry::forget_room() {
  std::lock_guard lock(mutex_);
  when_room_ = nullptr;
}

bool ConnectionRegistry::set_busy(const Handle& handle) {
  return move_to(handle, State::Busy);
}

bool ConnectionRegistry::set_waiting(const Handle& handle) {
  return move_to(handle, State::Waiting);
}

void ConnectionRegistry::release(const Handle& handle) {
  std::lock_guard lock(mutex_);
  if (handle->state == State::Released) return;
  if (handle->state == State::Dropped)
    --dropped_;
  else
    list_of(handle->state).erase(handle->position);
  handle->state = State::Released;
  ring_room();
}

std::size_t ConnectionRegistry::sockets() const {
  std::lock_guard lock(mutex_);
  return fresh_.size() + waiting_.size() + busy_.size() + dropped_;
}

bool ConnectionRegistry::room_below(std::size_t limit, std::function<void()> when_room) {
  std::lock_guard lock(mutex_);
  if (has_room(limit)) return true;
  room_limit_ = limit;
  when_room_ = std::move(when_room);
  return false;
}

std::size_t ConnectionRegistry::open() const {
  std::lock_guard lock(mutex_);
  return fresh_.size() + waiting_.size() + busy_.size();
}

RegisteredConnection::RegisteredConnection(std::shared_ptr<ConnectionRegistry> registry,
                                           ConnectionRegistry::Handle handle)
    : registry_(std::move(registry)), handle_(std::move(handle)) {}

RegisteredConnection::~RegisteredConnection() {
  if (registry_) registry_->release(handle_);
}

void RegisteredConnection::awaiting_client() {
  registry_->leave_fresh(handle_);
}

bool RegisteredConnection::answering() {
  return registry_->set_busy(handle_);
}

bool RegisteredConnection::waiting() {
  return registry_->set_waiting(handle_);
}

}  // namespace agent_core::http
