// GPU events: the channel, the event worker and the per-collection event set, against the
// stand-in library.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/logging.hpp"
#include "collectors/event_worker.hpp"
#include "support/gpu_fixture.hpp"

namespace {

using agent_core::collectors::GpuOptions;
using gpu_fixture::dev;
using gpu_fixture::eventually;
namespace collectors = agent_core::collectors;
namespace nv = agent_core::nvml;

// Sends the worker's log lines into a file while alive (the logger writes to standard output).
class CapturedLog {
 public:
  // The logger is installed once per process through a function-local static, at Error overall, at
  // Trace for the event worker's target, and without colour so the text can be matched. Standard
  // output is flushed first so that earlier buffered output stays on the old stream. Descriptor 1
  // is then saved with dup and pointed at a per-process temp file with dup2. Closing the FILE
  // afterwards leaves descriptor 1 still open on that file.
  CapturedLog() {
    static bool installed = [] {
      agent_core::logging::LoggerOptions options;
      options.default_level = agent_core::LogLevel::Error;
      options.targets = {{"agent_core::event_worker", agent_core::LogLevel::Trace}};
      options.color = false;
      return agent_core::logging::install(options);
    }();
    (void)installed;
    std::fflush(stdout);
    path_ = ::testing::TempDir() + "gpu_events_log_" + std::to_string(::getpid()) + ".txt";
    std::FILE* f = std::fopen(path_.c_str(), "w");
    saved_ = ::dup(1);
    ::dup2(::fileno(f), 1);
    std::fclose(f);
  }
  // Flushing before restoring descriptor 1 makes sure buffered lines land in the file and not on
  // the real output.
  ~CapturedLog() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    std::remove(path_.c_str());
  }
  // Flushes the stdio buffer so the read sees every line written so far, then reads the whole file
  // anew on each call.
  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The worker logs from its own thread, so the file is polled until the text shows up.
  bool contains(const std::string& needle) const {
    return eventually([&] { return text().find(needle) != std::string::npos; });
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class GpuEvents : public gpu_fixture::GpuTest {
 protected:
  void TearDown() override {
    // End every worker before the next test resets the stand-in: a failing wait ends it.
    collector.reset();
    fake.fail("nvmlEventSetWait_v2", nv::kErrorUnknown);
    EXPECT_TRUE(eventually([&] { return fake.live_handles() == 0; }));
  }

  GpuOptions events_on() {
    GpuOptions o;
    o.enable_gpu_events = true;
    return o;
  }
  // The worker has registered its devices once it waits.
  void wait_for_worker() {
    ASSERT_TRUE(eventually([&] { return fake.calls("nvmlEventSetWait_v2") > 0; }));
  }
  // A series that does not exist yet reads as 0, so a polled condition can compare against it
  // before the first event is counted.
  double counter(const std::string& family, const gpu_fixture::Labels& labels) {
    return value(family, labels).value_or(0);
  }
};

// With several bits set, the worker picks ecc_single, then ecc_double, then xid (0x9 gives
// ecc_single, 0xA gives ecc_double), while the collection path puts xid first. Bits outside those
// three are "other" to the worker, but the collection path names them pstate or clock, with pstate
// winning at 0x14.
TEST(EventKinds, BothPathsNameTypeBitsInTheirOwnOrder) {
  struct Case {
    unsigned long long type;
    const char* worker;
    const char* collect;
  };
  const std::vector<Case> cases = {
      {0x1, "ecc_single", "ecc_single"}, {0x2, "ecc_double", "ecc_double"},
      {0x3, "ecc_single", "ecc_single"}, {0x8, "xid", "xid"},
      {0x9, "ecc_single", "xid"},        {0xA, "ecc_double", "xid"},
      {0x4, "other", "pstate"},          {0x10, "other", "clock"},
      {0x14, "other", "pstate"},         {0x0, "other", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collectors::worker_event_kind(c.type), c.worker) << c.type;
    EXPECT_EQ(collectors::collect_event_kind(c.type), c.collect) << c.type;
  }
  // 79 is kept, while 999 gives -1, the same result as a value whose low 32 bits are all ones.
  EXPECT_EQ(collectors::xid_code(79), 79);
  EXPECT_EQ(collectors::xid_code(999), -1);
  EXPECT_EQ(collectors::xid_code(0x1FFFFFFFFull), -1);  // low 32 bits read as signed
}

// The producer tries to send 300 records. Once the queue holds the capacity and 50 ms have passed,
// exactly 256 sends have returned, so a full channel holds its sender. The drain loop goes on past
// every status except Closed, which it receives once the sender, moved into the thread's lambda,
// is gone and the queue is empty. The records arrive in the order they were sent.
TEST(EventChannel, FillsAtCapacityAndDrainsWithoutWaiting) {
  auto channel = collectors::make_event_channel();
  std::atomic<int> sent{0};
  std::thread producer([&, sender = std::move(channel.sender)]() mutable {
    for (int i = 0; i < 300; ++i) {
      collectors::EventRecord r;
      r.gpu_index = std::to_string(i);
      if (sender.send(std::move(r))) sent++;
    }
  });
  ASSERT_TRUE(
      eventually([&] { return channel.receiver->queued() == collectors::kEventChannelCapacity; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 256);  // the 257th waits for room
  std::vector<std::string> order;
  collectors::EventRecord r;
  collectors::EventReceiver::Status st;
  while ((st = channel.receiver->try_receive(r)) != collectors::EventReceiver::Status::Closed) {
    if (st == collectors::EventReceiver::Status::Record) order.push_back(r.gpu_index);
  }
  producer.join();
  ASSERT_EQ(order.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], std::to_string(i));

  // A gone receiver: the record is dropped and the sender is not blocked.
  auto second = collectors::make_event_channel(1);
  // With the receiver gone, every send returns false at once. The second send shows that the first
  // one did not take up the single slot.
  second.receiver.reset();
  EXPECT_FALSE(second.sender.send({}));
  EXPECT_FALSE(second.sender.send({}));
}

// Device 0 gets ecc_single twice from the worker, once from the plain event and once from the
// xid-plus-ECC one, and its only xid is the 79. Device 1's xid 999 is counted, but xid_code maps
// it to -1. Its combined ECC event is counted as ecc_single.
TEST_F(GpuEvents, WorkerRecordsAreDrainedIntoCounters) {
  fake.set("device_count", 2);
  make(events_on());
  wait_for_worker();
  fake.raise_event(0, nv::kEventXidCritical, 79);
  fake.raise_event(1, nv::kEventXidCritical, 999);
  fake.raise_event(0, nv::kEventSingleBitEcc);
  fake.raise_event(0, nv::kEventDoubleBitEcc);
  fake.raise_event(1, nv::kEventSingleBitEcc | nv::kEventDoubleBitEcc);
  fake.raise_event(0, nv::kEventXidCritical | nv::kEventSingleBitEcc, 31);
  fake.raise_event(1, nv::kEventPstate);
  auto events = [&](const char* uuid, const char* index, const char* kind) {
    return counter("korven_gpu_events_total", dev(uuid, index, "event", kind));
  };
  ASSERT_TRUE(eventually([&] {
    // Collecting inside the predicate drains the channel on each try. The pstate event on device
    // 1, raised last, counted as "other", marks the point where every record has been taken in.
    collect();
    return events("GPU-fake-1", "1", "other") == 1;
  }));
  struct Expect {
    std::string family;
    gpu_fixture::Labels labels;
    double value;
  };
  const std::vector<Expect> expected = {
      {"korven_gpu_events_total", dev("GPU-fake-0", "0", "event", "xid"), 1},
      {"korven_gpu_events_total", dev("GPU-fake-0", "0", "event", "ecc_single"), 2},
      {"korven_gpu_events_total", dev("GPU-fake-0", "0", "event", "ecc_double"), 1},
      {"korven_gpu_events_total", dev("GPU-fake-1", "1", "event", "xid"), 1},
      {"korven_gpu_events_total", dev("GPU-fake-1", "1", "event", "ecc_single"), 1},
      {"korven_gpu_xid_errors_total", dev("GPU-fake-0", "0"), 1},
      {"korven_gpu_last_xid_code", dev("GPU-fake-0", "0"), 79},
      {"korven_gpu_xid_errors_total", dev("GPU-fake-1", "1"), 1},
      {"korven_gpu_last_xid_code", dev("GPU-fake-1", "1"), -1},
      {"korven_gpu_ecc_corrected_total", dev("GPU-fake-0", "0", "scope", "ecc_single"), 2},
      {"korven_gpu_ecc_uncorrected_total", dev("GPU-fake-0", "0", "scope", "ecc_double"), 1},
      {"korven_gpu_ecc_corrected_total", dev("GPU-fake-1", "1", "scope", "ecc_single"), 1},
      {"korven_gpu_last_event_unix_ms", dev("GPU-fake-0", "0"),
       static_cast<double>(clock->now_unix_ms())},
  };
  // The fake clock is never advanced in this test, so the last event's time is simply the clock's
  // current value.
  for (const auto& e : expected) EXPECT_EQ(value(e.family, e.labels), e.value) << e.family;
  // Events never change the status record.
  EXPECT_FALSE(gpus().at(0).health->last_xid.has_value());
}

// With both reads failing in the worker, the uuid label falls back to "unknown", while the index
// label is still "0".
TEST_F(GpuEvents, WorkerUnreadableUuidAndIndex) {
  fake.set("device_count", 1);
  make(events_on());
  wait_for_worker();
  fake.fail("nvmlDeviceGetUUID", nv::kErrorUnknown);
  fake.fail("nvmlDeviceGetIndex", nv::kErrorUnknown);
  fake.raise_event(0, nv::kEventXidCritical, 13);
  ASSERT_TRUE(eventually([&] {
    collect();
    return counter("korven_gpu_events_total", dev("unknown", "0", "event", "xid")) == 1;
  }));
  EXPECT_EQ(value("korven_gpu_last_xid_code", dev("unknown", "0")), 13);
}

// Failing the first wait ends the worker. Once only one handle is live, the failure is cleared so
// that the collection's own set can wait.
TEST_F(GpuEvents, PerCollectionSetCountsInItsOwnOrder) {
  fake.set("device_count", 2);
  // End the worker first (its first wait fails), so only the per-collection set counts here.
  fake.fail("nvmlEventSetWait_v2", nv::kErrorUnknown);
  make(events_on());
  ASSERT_TRUE(eventually(
      [&] { return fake.calls("nvmlEventSetWait_v2") > 0 && fake.live_handles() == 1; }));
  fake.fail("nvmlEventSetWait_v2", 0);

  struct Case {
    unsigned long long type;
    const char* kind;
    double xid_errors;
  };
  const std::vector<Case> cases = {{0x9, "xid", 1},
                                   {0x3, "ecc_single", 0},
                                   {0x2, "ecc_double", 0},
                                   {0x4, "pstate", 0},
                                   {0x10, "clock", 0}};
  // Each case gets a fresh registry so that counts start from zero. The event fires while device
  // 0's temperature is read. 0x9 counts as xid and adds one xid error, the ECC kinds add none, and
  // none of these cases sets the last-event time.
  for (const auto& c : cases) {
    registry = agent_core::metrics::MetricsRegistry::create().value();
    // Raised while the set is registered: during a reading of device 0.
    fake.raise_event_on_call("nvmlDeviceGetTemperature", 0, c.type, 5);
    collect();
    EXPECT_EQ(value("korven_gpu_events_total", dev("GPU-fake-0", "0", "event", c.kind)), 1)
        << c.kind;
    EXPECT_EQ(counter("korven_gpu_xid_errors_total", dev("GPU-fake-0", "0")), c.xid_errors)
        << c.kind;
    EXPECT_FALSE(value("korven_gpu_last_event_unix_ms", dev("GPU-fake-0", "0")).has_value())
        << c.kind;
  }
  // An event whose device UUID cannot be read: "unknown" for both labels in this path.
  registry = agent_core::metrics::MetricsRegistry::create().value();
  // The UUID read fails for device "1" only, so device 0's labels are unaffected.
  fake.fail("nvmlDeviceGetUUID", nv::kErrorUnknown, "1");
  fake.raise_event_on_call("nvmlDeviceGetPowerUsage", 1, nv::kEventPstate);
  collect();
  EXPECT_EQ(value("korven_gpu_events_total", dev("unknown", "unknown", "event", "pstate")), 1);
  // At most 32 events per collection, and every set is released.
  registry = agent_core::metrics::MetricsRegistry::create().value();
  // 40 events are raised but 32 are counted: the collection reads at most that many, then releases
  // its set.
  for (int i = 0; i < 40; ++i)
    fake.raise_event_on_call("nvmlDeviceGetFanSpeed_v2", 0, nv::kEventClock);
  collect();
  EXPECT_EQ(value("korven_gpu_events_total", dev("GPU-fake-0", "0", "event", "clock")), 32);
  EXPECT_EQ(fake.open_event_sets(), 0);
}

// The same xid event is counted once by the collection at once and once more by the worker later,
// so both the events total and the xid errors reach 2. A pstate event is counted as "pstate" by
// the collection and as "other" by the worker.
TEST_F(GpuEvents, BothPathsCountOneEventTwice) {
  fake.set("device_count", 1);
  make(events_on());
  wait_for_worker();
  fake.raise_event_on_call("nvmlDeviceGetTemperature", 0, nv::kEventXidCritical, 48);
  collect();
  EXPECT_EQ(value("korven_gpu_events_total", dev("GPU-fake-0", "0", "event", "xid")), 1);
  ASSERT_TRUE(eventually([&] {
    collect();
    return counter("korven_gpu_events_total", dev("GPU-fake-0", "0", "event", "xid")) == 2;
  }));
  EXPECT_EQ(value("korven_gpu_xid_errors_total", dev("GPU-fake-0", "0")), 2);

  fake.raise_event_on_call("nvmlDeviceGetTemperature", 0, nv::kEventPstate);
  collect();
  EXPECT_EQ(value("korven_gpu_events_total", dev("GPU-fake-0", "0", "event", "pstate")), 1);
  ASSERT_TRUE(eventually([&] {
    collect();
    return counter("korven_gpu_events_total", dev("GPU-fake-0", "0", "event", "other")) == 1;
  }));
}

// A registration failure on device 1 stops both paths from polling: no wait is made and no set
// stays open, yet both GPUs are still read. Two inits and two shutdowns show that the worker and
// the collector each hold their own start of the library.
TEST_F(GpuEvents, RegistrationFailureEndsWorkerAndCollectionPolling) {
  CapturedLog log;
  fake.set("device_count", 2);
  fake.fail("nvmlDeviceRegisterEvents", nv::kErrorNotSupported, "1");
  make(events_on());
  EXPECT_TRUE(log.contains("NVML event set registration failed"));
  ASSERT_TRUE(eventually([&] { return fake.live_handles() == 1; }));
  collect();
  collect();
  EXPECT_EQ(fake.calls("nvmlEventSetWait_v2"), 0u);  // neither path waits
  EXPECT_EQ(fake.open_event_sets(), 0);
  EXPECT_EQ(gpus().size(), 2u);
  // The worker and the collector each shut the library down once.
  EXPECT_EQ(fake.shutdown_total(), 1u);
  collector.reset();
  EXPECT_EQ(fake.init_total(), 2u);
  EXPECT_EQ(fake.shutdown_total(), 2u);
}

// The worker logs the library's error text when creating its event set fails. The collection's set
// fails the same way without failing the collection.
TEST_F(GpuEvents, WorkerStartFailuresAreLogged) {
  CapturedLog log;
  fake.set("device_count", 1);
  fake.fail("nvmlEventSetCreate", nv::kErrorNotSupported);
  make(events_on());
  EXPECT_TRUE(log.contains("NVML create_event_set failed: Not Supported"));
  ASSERT_TRUE(eventually([&] { return fake.live_handles() == 1; }));
  collect();  // the collection's own set fails too: no polling, no failure
  EXPECT_EQ(fake.calls("nvmlEventSetWait_v2"), 0u);
}

// A lost-GPU wait error ends the worker with the reason in its log, and its set and handle are
// released, leaving only the collector's handle.
TEST_F(GpuEvents, WorkerEndsOnWaitError) {
  CapturedLog log;
  fake.set("device_count", 1);
  make(events_on());
  wait_for_worker();
  fake.fail("nvmlEventSetWait_v2", nv::kErrorGpuIsLost);
  EXPECT_TRUE(log.contains("NVML event worker exiting: GPU is lost"));
  ASSERT_TRUE(eventually([&] { return fake.live_handles() == 1; }));
  EXPECT_EQ(fake.open_event_sets(), 0);
}

// A visible-devices list holding only a comma and a space selects no device. The worker registers
// nothing but still waits, so two handles are live, and nothing NVML-related is logged.
TEST_F(GpuEvents, EmptyVisibleSetRegistersNothingAndStillWaits) {
  CapturedLog log;
  fake.set("device_count", 2);
  GpuOptions options = events_on();
  options.gpu_visible_devices = ", ";
  make(options);
  wait_for_worker();
  EXPECT_EQ(fake.calls("nvmlDeviceRegisterEvents"), 0u);
  EXPECT_EQ(fake.live_handles(), 2);
  EXPECT_EQ(log.text().find("NVML"), std::string::npos);
}

// One init call after 50 ms shows that no worker was started once the collector's own start had
// failed.
TEST_F(GpuEvents, NoWorkerWhenTheLibraryDoesNotStart) {
  fake.fail("nvmlInit_v2", nv::kErrorDriverNotLoaded);
  make(events_on());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fake.calls("nvmlInit_v2"), 1u);  // only the collector tried
}

// Each wait is capped at 5 ms, so an idle worker keeps calling wait. An unchanged count over 60 ms
// therefore shows the worker is held on a send. Repeated drains then let all 300 events through,
// none dropped.
TEST_F(GpuEvents, FullChannelHoldsTheWorkerUntilTheNextDrain) {
  fake.set("device_count", 1);
  fake.set("wait_cap_ms", 5);
  make(events_on());
  wait_for_worker();
  for (int i = 0; i < 300; ++i) fake.raise_event(0, nv::kEventClock);
  // 256 wait in the channel and the worker holds the 257th: it stops waiting (an idle worker
  // would time out every 5 ms).
  ASSERT_TRUE(eventually([&] {
    auto waits = fake.calls("nvmlEventSetWait_v2");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return fake.calls("nvmlEventSetWait_v2") == waits;
  }));
  ASSERT_TRUE(eventually([&] {
    collect();
    return counter("korven_gpu_events_total", dev("GPU-fake-0", "0", "event", "other")) == 300;
  }));
}

}  // namespace
