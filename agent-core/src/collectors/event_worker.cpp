/*
 * Runs GPU events from the library to the collector: a detached worker thread opens its own
 * library handle, registers each admitted device in an event set, waits on it in a loop and turns
 * each event into an EventRecord. It sends each record through a bounded channel whose state the
 * sender and the receiver share. The sender blocks while the queue is full and wakes when the
 * receiver takes a record or goes. The collector drains the receiver without waiting. An exit hook
 * stops the worker's logging once the process begins to exit.
 */
#include "collectors/event_worker.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/logging.hpp"
#include "nvml/library.hpp"
#include "runtime/thread_start.hpp"
#include "text/format.hpp"

namespace agent_core::collectors {

// `mu` guards every field. `room` is signalled when a record is taken or the receiver goes, which
// are the two things a blocked send waits for.
struct EventChannelState {
  std::mutex mu;
  std::condition_variable room;
  std::deque<EventRecord> queue;
  std::size_t capacity = kEventChannelCapacity;
  bool sender_gone = false;
  bool receiver_gone = false;
};

EventChannel make_event_channel(std::size_t capacity) {
  auto state = std::make_shared<EventChannelState>();
  // A capacity of zero becomes one, since with zero `queue.size() < capacity` never holds and
  // every send would wait until the receiver went.
  state->capacity = capacity == 0 ? 1 : capacity;
  return EventChannel{EventSender(state), std::make_unique<EventReceiver>(state)};
}

// Only marks the channel. No notify is needed because the receiver never waits, and try_receive
// reports Closed once the queue is empty. A moved-from sender has no state, so this does nothing.
void EventSender::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->sender_gone = true;
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    // Closes the channel this sender held before, so that end's receiver sees Closed rather than
    // waiting for records that never come.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() {
  close();
}

bool EventSender::send(EventRecord record) {
  if (!state_) return false;
  std::unique_lock lock(state_->mu);
  // `receiver_gone` ends the wait even with a full queue, so a send never outlasts the receiver.
  state_->room.wait(
      lock, [&] { return state_->receiver_gone || state_->queue.size() < state_->capacity; });
  if (state_->receiver_gone) return false;
  state_->queue.push_back(std::move(record));
  return true;
}

// Drops the queued records and wakes every blocked send, which then returns false.
EventReceiver::~EventReceiver() {
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
  state_->queue.clear();
  state_->room.notify_all();
}

EventReceiver::Status EventReceiver::try_receive(EventRecord& out) {
  std::lock_guard lock(state_->mu);
  // Records queued before the sender went are still handed out. Closed comes only after the last
  // of them.
  if (state_->queue.empty()) return state_->sender_gone ? Status::Closed : Status::Empty;
  out = std::move(state_->queue.front());
  state_->queue.pop_front();
  // One slot was freed, so one waiting send is woken.
  state_->room.notify_one();
  return Status::Record;
}

std::size_t EventReceiver::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

// The first matching bit names the kind. A type carrying both the single-bit ECC and XID bits is
// "ecc_single" here but "xid" in collect_event_kind.
std::string_view worker_event_kind(unsigned long long type) {
  if (type & nvml::kEventSingleBitEcc) return "ecc_single";
  if (type & nvml::kEventDoubleBitEcc) return "ecc_double";
  if (type & nvml::kEventXidCritical) return "xid";
  return "other";
}

std::string_view collect_event_kind(unsigned long long type) {
  if (type & nvml::kEventXidCritical) return "xid";
  if (type & nvml::kEventSingleBitEcc) return "ecc_single";
  if (type & nvml::kEventDoubleBitEcc) return "ecc_double";
  if (type & nvml::kEventPstate) return "pstate";
  if (type & nvml::kEventClock) return "clock";
  return "other";
}

int32_t xid_code(unsigned long long data) {
  if (data == nvml::kXidCodeUnknown) return -1;
  // Keeps the low 32 bits as signed, so data 0x1'0000'002A gives 42.
  return static_cast<int32_t>(static_cast<uint32_t>(data & 0xFFFFFFFFull));
}

namespace {

constexpr std::string_view kTarget = "agent_core::event_worker";

// Set once the process starts exiting: the worker then stops writing log lines, since the
// logger may already be gone. Trivially destructible, so it outlives every other static.
std::atomic<bool> g_exiting{false};

void mark_exiting() {
  g_exiting.store(true);
}

void log_warn(std::string_view message) {
  if (!g_exiting.load()) logging::warn(kTarget, message);
}

// The device's UUID text, or nothing when it cannot be read.
std::optional<std::string> device_uuid(const nvml::Handle::Calls& h, nvmlDevice_t device) {
  char buffer[nvml::kUuidBufferSize] = {};
  if (h.nvmlDeviceGetUUID(device, buffer, nvml::kUuidBufferSize) != nvml::kSuccess)
    return std::nullopt;
  return text::sanitize_utf8(nvml::text_from_buffer(buffer, sizeof buffer));
}

void run_worker(EventSender sender, DeviceFilter filter, EventWorkerOptions options) {
  // A thread of its own that nothing waits for, with a handle of its own: a call of it that
  // never returns holds this thread alone, and never the collector's calls.
  nvml::OwnThreadWatch watch;
  auto started = nvml::Handle::init(options.library_path, watch);
  if (!started.ok()) {
    log_warn("NVML event worker init failed: " + started.error().message());
    return;
  }
  const nvml::Handle::Calls h = (*started)->calls(watch);
  unsigned int count = 0;
  if (nvmlReturn_t rc = h.nvmlDeviceGetCount_v2(&count); rc != nvml::kSuccess) {
    log_warn("NVML event worker device count failed: " + nvml::error_description(rc));
    return;
  }
  nvmlEventSet_t set = nullptr;
  if (nvmlReturn_t rc = h.nvmlEventSetCreate(&set); rc != nvml::kSuccess) {
    log_warn("NVML create_event_set failed: " + nvml::error_description(rc));
    return;
  }
  // Set when a device's registration fails. The set is then freed at once and no later device is
  // registered.
  bool released = false;
  for (unsigned int i = 0; i < count; ++i) {
    nvmlDevice_t device = nullptr;
    // A device whose handle cannot be got, or that the filter does not admit, is skipped without
    // ending the worker.
    if (h.nvmlDeviceGetHandleByIndex_v2(i, &device) != nvml::kSuccess) continue;
    std::string index = std::to_string(i);
    // The fallback matches the collector's "GPU-<index>", so both paths filter a UUID-less device
    // alike.
    std::string uuid = device_uuid(h, device).value_or("GPU-" + index);
    if (!filter_admits(filter, uuid, index)) continue;
    if (h.nvmlDeviceRegisterEvents(device, nvml::kEventMaskUsed, set) != nvml::kSuccess) {
      h.nvmlEventSetFree(set);
      released = true;
      break;
    }
  }
  if (count != 0 && released) {
    log_warn("NVML event set registration failed");
    return;
  }
  const ClockPtr clock = options.clock ? options.clock : system_clock();
  for (;;) {
    nvmlEventData_t data{};
    nvmlReturn_t rc = h.nvmlEventSetWait_v2(set, &data, options.wait_timeout_ms);
    // A timeout only bounds each blocking wait. The loop ends on any other failure.
    if (rc == nvml::kErrorTimeout) continue;
    if (rc != nvml::kSuccess) {
      if (!g_exiting.load())
        logging::debug(kTarget, "NVML event worker exiting: " + nvml::error_description(rc));
      break;
    }
    EventRecord record;
    record.unix_ms = static_cast<int64_t>(clock->now_unix_ms());
    record.uuid = device_uuid(h, data.device).value_or("unknown");
    record.kind = std::string(worker_event_kind(data.eventType));
    if (record.kind == "xid") record.xid = xid_code(data.eventData);
    unsigned int index = 0;
    // An index that cannot be read is reported as "0".
    if (h.nvmlDeviceGetIndex(data.device, &index) != nvml::kSuccess) index = 0;
    record.gpu_index = std::to_string(index);
    // A gone receiver drops the record; the worker keeps its set and goes on.
    sender.send(std::move(record));
  }
  h.nvmlEventSetFree(set);
}

}  // namespace

void spawn_event_worker(EventSender sender, DeviceFilter visible_filter,
                        EventWorkerOptions options) {
  static std::once_flag hook;
  // The hook is registered once, however many workers are spawned.
  std::call_once(hook, [] { std::atexit(mark_exiting); });
  try {
    // Shared, since a thread's body is copyable and the sender is not; a failed start lets go of
    // it at once.
    struct Start {
      EventSender sender;
      DeviceFilter filter;
      EventWorkerOptions options;
    };
    auto start = std::make_shared<Start>(
        Start{std::move(sender), std::move(visible_filter), std::move(options)});
    runtime::start_thread([start] {
      run_worker(std::move(start->sender), std::move(start->filter), std::move(start->options));
    }).detach();
  } catch (const std::system_error& e) {
    // No thread: the sender is gone with the failed start, so the channel is closed.
    log_warn(std::string("NVML event worker could not start: ") + e.what());
  }
}

}  // namespace agent_core::collectors
