#include "http/stream_slots.hpp"

#include <utility>

#include "http/descriptor_shares.hpp"

namespace agent_core::http {

StreamSlots::StreamSlots(std::size_t connection_bound, Clock clock,
                         std::function<void()> when_streams_end)
    : share_(stream_share(connection_bound)),
      clock_(std::move(clock)),
      held_(std::make_shared<std::atomic<std::size_t>>(0)),
      when_streams_end_(
          std::make_shared<const std::function<void()>>(std::move(when_streams_end))) {}

StreamSlots::Claim StreamSlots::take() {
  Claim out;
  std::lock_guard lock(mutex_);
  // Only takers raise the count, all under the lock; a slot given back meanwhile can only
  // lower it.
  if (held_->load() >= share_) {
    out.warn = warning_.due(clock_());
    return out;
  }
  held_->fetch_add(1);
  out.slot = AdmissionSlot([held = held_, ended = when_streams_end_] {
    if (held->fetch_sub(1) == 1 && *ended) (*ended)();
  });
  return out;
}

}  // namespace agent_core::http
