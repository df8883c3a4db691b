#pragma once
// GPU events: the record, the bounded channel from the event worker to the GPU collector, the
// worker itself, and how each path names an event's kind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "collectors/gpu_filter.hpp"

namespace agent_core::collectors {

struct EventRecord {
  std::string uuid;       // or "unknown"
  std::string gpu_index;  // decimal; "0" when unreadable
  std::string kind;       // "ecc_single", "ecc_double", "xid" or "other"
  std::optional<int32_t> xid;
  int64_t unix_ms = 0;
};

inline constexpr std::size_t kEventChannelCapacity = 256;

struct EventChannelState;

// The only sending end; the channel closes when it goes.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<EventChannelState> state) : state_(std::move(state)) {}
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) noexcept;
  ~EventSender();
  // Blocks while the channel is full. Returns false (record dropped) when the receiver is gone.
  bool send(EventRecord record);

 private:
  void close();
  std::shared_ptr<EventChannelState> state_;
};

class EventReceiver {
 public:
  enum class Status { Record, Empty, Closed };
  explicit EventReceiver(std::shared_ptr<EventChannelState> state) : state_(std::move(state)) {}
  ~EventReceiver();
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  // Never waits. Closed only once the sender is gone and every record was taken.
  Status try_receive(EventRecord& out);
  std::size_t queued() const;

 private:
  std::shared_ptr<EventChannelState> state_;
};

struct EventChannel {
  EventSender sender;
  std::unique_ptr<EventReceiver> receiver;
};
EventChannel make_event_channel(std::size_t capacity = kEventChannelCapacity);

// Kind names. The worker tests ECC single, ECC double, then XID; the per-collection event set
// tests XID first and also names pstate and clock events.
std::string_view worker_event_kind(unsigned long long type);
std::string_view collect_event_kind(unsigned long long type);

// The XID code of an event's data: its low 32 bits as a signed value, -1 for "unknown" (999).
int32_t xid_code(unsigned long long data);

struct EventWorkerOptions {
  std::string library_path = "libnvidia-ml.so";
  unsigned int wait_timeout_ms = 5000;
  ClockPtr clock;  // wall clock for record time stamps; the system clock when null
};

// Starts the worker on a dedicated detached thread (its waits block for seconds); nothing waits
// for it or stops it. It holds only what it is given, so process exit never pulls anything from
// under it.
void spawn_event_worker(EventSender sender, DeviceFilter visible_filter,
                        EventWorkerOptions options);

}  // namespace agent_core::collectors
