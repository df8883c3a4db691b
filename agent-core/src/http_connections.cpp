/*
 * Derives the connection bound from the soft descriptor limit and keeps the registry of open
 * connections in two lists, waiting and busy, guarded by one mutex. A connection admitted while
 * full takes the place of the one that has waited longest, which is marked dropped and closed.
 * Later moves and releases of a dropped handle do nothing. Stream places are counted apart, up to
 * half the bound.
 */
#include "http_connections.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "http_export_places.hpp"

namespace agent_core::http {

namespace {
constexpr std::uint64_t kReservedDescriptors = 64 + kExportPlaces;
constexpr std::size_t kMaxConnections = 4096;
constexpr auto kWarningInterval = std::chrono::minutes(1);
}  // namespace

std::size_t connection_bound(std::optional<std::uint64_t> soft_descriptor_limit) {
  // No limit to go by (unlimited) gives the fixed ceiling.
  if (!soft_descriptor_limit) return kMaxConnections;
  const std::uint64_t limit = *soft_descriptor_limit;
  // A tiny limit still keeps half of it for everything else.
  const std::uint64_t reserved = std::min(kReservedDescriptors, limit / 2);
  // Example: a soft limit of 10 reserves min(kReservedDescriptors, 5) = 5 and leaves room 5; a
  // limit of 1 reserves 0 and leaves 1. The clamp keeps the result between 1 and 4096.
  const std::uint64_t room = limit - reserved;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 1, kMaxConnections));
}

std::size_t connection_bound_from_rlimit() {
  rlimit limit{};
  // When the limit cannot be read, 1024, a common default soft limit, is taken instead.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return connection_bound(1024);
  if (limit.rlim_cur == RLIM_INFINITY) return connection_bound(std::nullopt);
  return connection_bound(static_cast<std::uint64_t>(limit.rlim_cur));
}

// A bound of 0 is raised to 1; the stream share is half the bound, at least 1: a bound of 1 gives
// 1, a bound of 4096 gives 2048.
ConnectionRegistry::ConnectionRegistry(std::size_t bound, Clock clock,
                                       std::function<void()> when_streams_end)
    : bound_(std::max<std::size_t>(bound, 1)),
      stream_share_(std::max<std::size_t>(bound_ / 2, 1)),
      clock_(std::move(clock)),
      streams_(std::make_shared<std::atomic<std::size_t>>(0)),
      when_streams_end_(
          std::make_shared<const std::function<void()>>(std::move(when_streams_end))) {}

ConnectionRegistry::Admission ConnectionRegistry::admit(std::function<void()> close) {
  Admission out;
  std::function<void()> close_dropped;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() + busy_.size() >= bound_) {
      const auto now = clock_();
      if (!last_warning_ || now - *last_warning_ >= kWarningInterval) {
        last_warning_ = now;
        out.warn = true;
      }
      // With none waiting every connection is busy, so the newcomer is refused and out.handle
      // stays empty.
      if (waiting_.empty()) return out;
      Handle dropped = std::move(waiting_.front());
      waiting_.pop_front();
      dropped->state = State::Dropped;
      close_dropped = std::move(dropped->close);
    }
    out.handle = std::make_shared<Entry>();
    out.handle->close = std::move(close);
    out.handle->position = waiting_.insert(waiting_.end(), out.handle);
  }
  // The dropped connection's close runs after the lock is let go, so it runs without the
  // registry's lock held.
  if (close_dropped) close_dropped();
  return out;
}

bool ConnectionRegistry::move_to(const Handle& handle, State to) {
  std::lock_guard lock(mutex_);
  // False tells the caller its connection was closed to make room.
  if (handle->state == State::Dropped) return false;
  // Splicing to the end keeps the waiting list in the order connections began to wait.
  List& target = list_of(to);
  target.splice(target.end(), list_of(handle->state), handle->position);
  handle->state = to;
  return true;
}

bool ConnectionRegistry::set_busy(const Handle& handle) {
  return move_to(handle, State::Busy);
}

bool ConnectionRegistry::set_waiting(const Handle& handle) {
  return move_to(handle, State::Waiting);
}

void ConnectionRegistry::release(const Handle& handle) {
  std::lock_guard lock(mutex_);
  if (handle->state == State::Dropped) return;
  list_of(handle->state).erase(handle->position);
  handle->state = State::Dropped;
}

ConnectionRegistry::StreamClaim ConnectionRegistry::take_stream_place() {
  StreamClaim out;
  std::lock_guard lock(mutex_);
  // Only takers raise the count, all under the lock; a place given back meanwhile can only
  // lower it.
  if (streams_->load() >= stream_share_) {
    const auto now = clock_();
    if (!last_stream_warning_ || now - *last_stream_warning_ >= kWarningInterval) {
      last_stream_warning_ = now;
      out.warn = true;
    }
    return out;
  }
  streams_->fetch_add(1);
  // The deleter holds its own reference to the counter, so a place given back after the registry
  // is gone still lowers it; the place that takes it from 1 to 0 runs when_streams_end_.
  out.place =
      StreamPlace(streams_.get(), [streams = streams_, ended = when_streams_end_](const void*) {
        if (streams->fetch_sub(1) == 1 && *ended) (*ended)();
      });
  return out;
}

std::size_t ConnectionRegistry::open() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + busy_.size();
}

}  // namespace agent_core::http
