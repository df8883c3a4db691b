// Stand-in GPU management library for tests: exports the library's function names over a
// scripted model of devices. Driven by a key=value script file named by KORVEN_FAKE_NVML_SCRIPT
// (re-read when it changes) or by the in-process setters of fake_api.h. A call can be made to
// block, as a GPU off the bus or a wedged driver would, until the test lets it go.
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "fake_nvml/fake_api.h"
#include "nvml/types.hpp"

namespace {

namespace nv = agent_core::nvml;

// Every exported name once: the MIG probe's shared functions are in the main list.
#define FAKE_ALL_FUNCTIONS(X)   \
  KORVEN_NVML_MAIN_FUNCTIONS(X) \
  KORVEN_NVML_MIG_ONLY_FUNCTIONS(X)

// One enumerator per exported name, k_<name>, in the order of the X-macro list; k_<name> indexes
// calls, held, blocked and failures, and kFnCount sizes those arrays.
enum FnId {
#define FAKE_ENUM(name) k_##name,
  FAKE_ALL_FUNCTIONS(FAKE_ENUM)
#undef FAKE_ENUM
      kFnCount
};

// Built from the same list in the same order, so kFnNames[k_x] is the text "x", which fn_id
// depends on.
const char* const kFnNames[] = {
#define FAKE_NAME(name) #name,
    FAKE_ALL_FUNCTIONS(FAKE_NAME)
#undef FAKE_NAME
};

// Linear search over kFnNames; -1 for a name outside the list, which every caller treats as an
// unknown function.
int fn_id(const std::string& name) {
  for (int i = 0; i < kFnCount; ++i)
    if (name == kFnNames[i]) return i;
  return -1;
}

// Every object handed out as a handle starts with one of these tags as its first int, so a handle
// can be read as an int to learn what it points to before it is cast; the values only need to
// differ from each other.
enum Tag : int {
  kPhysical = 0x5a01,
  kMig = 0x5a02,
  kGpuInstance = 0x5a03,
  kComputeInstance = 0x5a04,
  kSet = 0x5a05
};

struct Device;

// Target of an nvmlComputeInstance_t handle; parent is its GPU instance, through which
// nvmlComputeInstanceGetInfo_v2 also reaches the device.
struct ComputeInstance {
  int tag = kComputeInstance;
  struct GpuInstance* parent = nullptr;
  unsigned id = 0, profile = 0, start = 0, size = 0;
};

// Target of an nvmlGpuInstance_t handle; its address is the handle, and cis holds its compute
// instances by id.
struct GpuInstance {
  int tag = kGpuInstance;
  Device* parent = nullptr;
  unsigned id = 0, profile = 0, start = 0, size = 0;
  std::map<unsigned, std::unique_ptr<ComputeInstance>> cis;
};

// A MIG device slot of a physical device; index is its place in the parent's migs and part of its
// failure target "<gpu>.<index>".
struct MigDevice {
  int tag = kMig;
  Device* parent = nullptr;
  unsigned index = 0;
  // mig_at sets this only on the slot it was asked for, so filler slots stay absent and
  // nvmlDeviceGetMigDeviceHandleByIndex answers not found for them; a script can also clear it to
  // hide a slot without shifting the others.
  bool present = false;
  std::string uuid;
  unsigned gi = 0, ci = 0;
  unsigned long long mem_total = 0, mem_used = 0;
  unsigned util = 0;
  unsigned long long bar1_total = 0, bar1_used = 0;
  unsigned long long ecc_corrected = 0, ecc_uncorrected = 0;
};

// One NVLink; errors is indexed in the order of link_error_index, which is also the counter number
// nvmlDeviceGetNvLinkErrorCounter reads.
struct Link {
  bool active = false;
  unsigned long long rx = 0, tx = 0;
  std::array<unsigned long long, 4> errors{};
};

// One physical GPU; position is its place in State::devices and its failure target, while index is
// only what nvmlDeviceGetIndex reports and can be set apart from it.
struct Device {
  int tag = kPhysical;
  unsigned position = 0;
  std::string uuid;
  std::string bus_id;
  unsigned domain = 0, bus = 0, dev = 0, pci_device_id = 0x20b010de, subsystem_id = 0x145f10de;
  unsigned link_gen = 4, link_width = 16, max_link_gen = 4, max_link_width = 16, pcie_speed = 16000;
  unsigned util = 0, util_mem = 0;
  unsigned long long mem_total = 0, mem_used = 0;
  unsigned temperature = 0, power_mw = 0, power_limit_mw = 0, fan = 0;
  unsigned clock_sm = 0, clock_mem = 0, clock_graphics = 0;
  int pstate = 0;
  unsigned long long bar1_total = 0, bar1_used = 0;
  unsigned encoder = 0, decoder = 0;
  // nvmlDeviceGetTotalEccErrors rejects either index outside 0 and 1 before reading this table.
  unsigned long long ecc[2][2] = {{0, 0}, {0, 0}};  // [error type][counter type]
  int ecc_mode = nv::kFeatureEnabled, ecc_pending = nv::kFeatureEnabled;
  unsigned long long throttle = 0;
  unsigned pcie_tx = 0, pcie_rx = 0;
  std::array<Link, 6> links{};
  unsigned replay = 0;
  unsigned index = 0;
  unsigned mig_mode = 0, mig_pending = 0, max_mig = 0;
  std::vector<std::unique_ptr<MigDevice>> migs;
  std::map<unsigned, std::unique_ptr<GpuInstance>> gis;
};

// An entry of the shared event log; gpu is a position in State::devices, looked up only when a set
// reads the event.
struct Event {
  unsigned gpu;
  unsigned long long type;
  unsigned long long data;
};

// A set reads the shared log from cursor onward, so each set consumes events independently of the
// others; registered holds, per device, the OR of every type mask registered for it.
struct EventSet {
  int tag = kSet;
  std::size_t cursor = 0;
  std::map<const Device*, unsigned long long> registered;
};

// A one-shot event from fake_nvml_raise_event_on_call, removed from State::triggers once it fires.
struct Trigger {
  int fn;
  Event event;
};

// An event of the script ("event.<name>.<field>" keys): raised once, during the `call`-th call
// of function `fn` counted from when the script was applied.
struct ScheduledEvent {
  Event event{0, 0, 0};
  // -1 matches no call, so an event whose "on" key is missing or names an unknown function is
  // never raised.
  int fn = -1;
  // 1 means the first call; seen counts calls of fn only, so call=3 raises the event during the
  // third call of that function.
  unsigned long long call = 1;
  unsigned long long seen = 0;
  bool raised = false;
};

// All fields are read and written under mu; cv wakes blocked calls and event-set waits when
// blocks, resets or events change.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  // Model.
  unsigned count = 0;
  std::vector<std::unique_ptr<Device>> devices;
  // Devices of an earlier model, kept: a call that a block held may still hold their handles.
  std::vector<std::unique_ptr<Device>> retired;
  std::string driver_version = "535.104.05";
  std::string nvml_version = "12.535.104.05";
  int cuda_version = 12020;
  // Upper bound in milliseconds on every nvmlEventSetWait_v2 wait.
  unsigned wait_cap_ms = 50;
  // True when any function has a failure entry; recomputed on each fail key so the common path can
  // skip the map lookups.
  bool any_failures = false;
  // Per function, target text to error code; the "*" entry is used when no exact target matches.
  std::array<std::map<std::string, int>, kFnCount> failures;
  // "block.<function>=1": its calls wait until the key is gone (set to 0, a reset, or a script
  // file without it).
  std::array<bool, kFnCount> blocked{};
  std::vector<Event> events;
  std::vector<Trigger> triggers;
  std::map<std::string, ScheduledEvent> scheduled;
  std::vector<EventSet*> sets;
  // Counters.
  std::array<unsigned long long, kFnCount> calls{};
  std::array<unsigned long long, kFnCount> held{};  // threads a block holds in each now
  unsigned long long init_total = 0, shutdown_total = 0;
  // Starts made while SIGINT or SIGTERM was open on the calling thread: a thread the library
  // started there would inherit that mask.
  unsigned long long inits_with_stop_signals_open = 0;
  // Starts minus shutdowns; a call through FAKE_ENTER refuses while it is zero or less.
  long long live = 0;
  // Script file watching.
  std::string script_seen;
  // -1 never equals a real time or size, so the first maybe_reload with a path always loads the
  // file.
  long long script_mtime_ns = -1;
  long long script_size = -1;
};

// Never destroyed: a waiting thread may still be inside the library while the process exits.
State& state() {
  // A function-local static is initialised once even when several threads call in first; the
  // object it points to is never freed.
  static State* s = new State();
  return *s;
}

// Grows devices up to index i with defaults derived from the position n: uuid "GPU-fake-n" and bus
// n + 1, so device 1 gets bus_id "00000000:02:00.0". Existing devices are left as they are.
Device& device_at(State& s, unsigned i) {
  while (s.devices.size() <= i) {
    auto d = std::make_unique<Device>();
    unsigned n = static_cast<unsigned>(s.devices.size());
    d->position = n;
    d->index = n;
    d->uuid = "GPU-fake-" + std::to_string(n);
    char bus[32];
    std::snprintf(bus, sizeof bus, "00000000:%02X:00.0", n + 1);
    d->bus_id = bus;
    d->bus = n + 1;
    s.devices.push_back(std::move(d));
  }
  return *s.devices[i];
}

// Grows migs up to slot i; every new slot starts absent and only slot i is marked present, so
// mig_at(d, 2) on an empty device adds three slots with only the last present.
MigDevice& mig_at(Device& d, unsigned i) {
  while (d.migs.size() <= i) {
    auto m = std::make_unique<MigDevice>();
    m->parent = &d;
    m->index = static_cast<unsigned>(d.migs.size());
    d.migs.push_back(std::move(m));
  }
  MigDevice& m = *d.migs[i];
  m.present = true;
  return m;
}

// operator[] inserts an empty slot for a new id, which is then filled; an existing instance is
// returned unchanged.
GpuInstance& gi_at(Device& d, unsigned id) {
  auto& slot = d.gis[id];
  if (!slot) {
    slot = std::make_unique<GpuInstance>();
    slot->parent = &d;
    slot->id = id;
  }
  return *slot;
}

// Keeps empty fields and always returns at least one, so "a..b" gives {"a", "", "b"} and "" gives
// {""}; apply_key reads p[0] without a size check because of this.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" is 8; text that is not a number
// reads as 0 without an error.
unsigned long long num(const std::string& v) {
  return std::strtoull(v.c_str(), nullptr, 0);
}
// Narrowing keeps the low 32 bits, so "0x100000001" becomes 1.
unsigned u32(const std::string& v) {
  return static_cast<unsigned>(num(v));
}

// Puts the model back to its defaults but keeps events, event sets, counters and the live count.
// Devices are moved to retired rather than freed, so a handle that a held call still has stays
// valid; clearing blocked and notifying lets those held calls go.
void reset_model(State& s) {
  s.count = 0;
  for (auto& d : s.devices) s.retired.push_back(std::move(d));
  s.devices.clear();
  s.driver_version = "535.104.05";
  s.nvml_version = "12.535.104.05";
  s.cuda_version = 12020;
  s.wait_cap_ms = 50;
  s.any_failures = false;
  for (auto& f : s.failures) f.clear();
  s.blocked.fill(false);
  s.cv.notify_all();
  s.triggers.clear();
  s.scheduled.clear();
}

// Also forgets events, event-set registrations and counters.
void reset_all(State& s) {
  reset_model(s);
  s.events.clear();
  for (EventSet* set : s.sets) {
    set->cursor = 0;
    set->registered.clear();
  }
  s.calls.fill(0);
  s.init_total = 0;
  s.inits_with_stop_signals_open = 0;
  s.shutdown_total = 0;
}

// Handles three key shapes: gpu.<n>.gi.<id>.<field>, gpu.<n>.ci.<gi>.<ci>.<field> and
// gpu.<n>.mig.<slot>.<field>; any other shape or field returns false, which apply_key turns into
// -1.
bool apply_mig_key(Device& d, const std::vector<std::string>& p, const std::string& v) {
  // p = gpu, i, <rest...>
  const std::string& what = p[2];
  if (what == "gi" && p.size() == 5) {
    GpuInstance& gi = gi_at(d, u32(p[3]));
    if (p[4] == "profile")
      gi.profile = u32(v);
    else if (p[4] == "start")
      gi.start = u32(v);
    else if (p[4] == "size")
      gi.size = u32(v);
    else
      return false;
    return true;
  }
  // A compute instance key also creates its GPU instance, so gpu.0.ci.1.2.size=3 alone leaves GPU
  // instance 1 with compute instance 2 of size 3.
  if (what == "ci" && p.size() == 6) {
    GpuInstance& gi = gi_at(d, u32(p[3]));
    unsigned id = u32(p[4]);
    auto& slot = gi.cis[id];
    if (!slot) {
      slot = std::make_unique<ComputeInstance>();
      slot->parent = &gi;
      slot->id = id;
    }
    if (p[5] == "profile")
      slot->profile = u32(v);
    else if (p[5] == "start")
      slot->start = u32(v);
    else if (p[5] == "size")
      slot->size = u32(v);
    else
      return false;
    return true;
  }
  if (what == "mig" && p.size() == 5) {
    MigDevice& m = mig_at(d, u32(p[3]));
    const std::string& f = p[4];
    if (f == "uuid")
      m.uuid = v;
    else if (f == "gi")
      m.gi = u32(v);
    else if (f == "ci")
      m.ci = u32(v);
    else if (f == "mem_total")
      m.mem_total = num(v);
    else if (f == "mem_used")
      m.mem_used = num(v);
    else if (f == "util")
      m.util = u32(v);
    else if (f == "bar1_total")
      m.bar1_total = num(v);
    else if (f == "bar1_used")
      m.bar1_used = num(v);
    else if (f == "ecc_corrected")
      m.ecc_corrected = num(v);
    else if (f == "ecc_uncorrected")
      m.ecc_uncorrected = num(v);
    else if (f == "present")
      m.present = num(v) != 0;
    else
      return false;
    return true;
  }
  return false;
}

// Maps an NVLink error name to its slot 0 to 3, or -1 for an unknown name.
int link_error_index(const std::string& name) {
  static const char* const names[] = {"dl_replay", "dl_recovery", "dl_crc_flit", "dl_crc_data"};
  for (int i = 0; i < 4; ++i)
    if (name == names[i]) return i;
  return -1;
}

// Chooses by key shape: gi, ci and mig keys of four or more parts go to apply_mig_key, ecc and
// nvlink keys are handled by their own branches, and every other field needs exactly three parts,
// gpu.<n>.<field>.
bool apply_device_key(Device& d, const std::vector<std::string>& p, const std::string& v) {
  if (p.size() >= 4 && (p[2] == "gi" || p[2] == "ci" || p[2] == "mig"))
    return apply_mig_key(d, p, v);
  if (p.size() == 5 && p[2] == "ecc") {
    // Both names are translated to the nv constants, the same indices nvmlDeviceGetTotalEccErrors
    // reads with; an unknown name on either side rejects the key.
    int counter = p[3] == "volatile"    ? nv::kVolatileEcc
                  : p[3] == "aggregate" ? nv::kAggregateEcc
                                        : -1;
    int type = p[4] == "corrected"     ? nv::kMemoryErrorCorrected
               : p[4] == "uncorrected" ? nv::kMemoryErrorUncorrected
                                       : -1;
    if (counter < 0 || type < 0) return false;
    d.ecc[type][counter] = num(v);
    return true;
  }
  if (p.size() >= 5 && p[2] == "nvlink") {
    unsigned l = u32(p[3]);
    // Links past the six in Device::links are rejected rather than grown.
    if (l >= d.links.size()) return false;
    Link& link = d.links[l];
    if (p.size() == 5 && p[4] == "active")
      link.active = num(v) != 0;
    else if (p.size() == 5 && p[4] == "rx")
      link.rx = num(v);
    else if (p.size() == 5 && p[4] == "tx")
      link.tx = num(v);
    else if (p.size() == 6 && p[4] == "err" && link_error_index(p[5]) >= 0)
      link.errors[link_error_index(p[5])] = num(v);
    else
      return false;
    return true;
  }
  if (p.size() != 3) return false;
  const std::string& f = p[2];
  if (f == "uuid")
    d.uuid = v;
  else if (f == "pci_bus_id")
    d.bus_id = v;
  else if (f == "pci_domain")
    d.domain = u32(v);
  else if (f == "pci_bus")
    d.bus = u32(v);
  else if (f == "pci_device")
    d.dev = u32(v);
  else if (f == "pci_device_id")
    d.pci_device_id = u32(v);
  else if (f == "pci_subsystem_id")
    d.subsystem_id = u32(v);
  else if (f == "link_gen")
    d.link_gen = u32(v);
  else if (f == "link_width")
    d.link_width = u32(v);
  else if (f == "max_link_gen")
    d.max_link_gen = u32(v);
  else if (f == "max_link_width")
    d.max_link_width = u32(v);
  else if (f == "pcie_speed")
    d.pcie_speed = u32(v);
  else if (f == "util")
    d.util = u32(v);
  else if (f == "util_mem")
    d.util_mem = u32(v);
  else if (f == "mem_total")
    d.mem_total = num(v);
  else if (f == "mem_used")
    d.mem_used = num(v);
  else if (f == "temperature")
    d.temperature = u32(v);
  else if (f == "power_mw")
    d.power_mw = u32(v);
  else if (f == "power_limit_mw")
    d.power_limit_mw = u32(v);
  else if (f == "fan")
    d.fan = u32(v);
  else if (f == "clock_sm")
    d.clock_sm = u32(v);
  else if (f == "clock_mem")
    d.clock_mem = u32(v);
  else if (f == "clock_graphics")
    d.clock_graphics = u32(v);
  else if (f == "pstate")
    d.pstate = static_cast<int>(std::strtol(v.c_str(), nullptr, 0));
  else if (f == "bar1_total")
    d.bar1_total = num(v);
  else if (f == "bar1_used")
    d.bar1_used = num(v);
  else if (f == "encoder")
    d.encoder = u32(v);
  else if (f == "decoder")
    d.decoder = u32(v);
  else if (f == "ecc_mode")
    d.ecc_mode = static_cast<int>(num(v));
  else if (f == "throttle")
    d.throttle = num(v);
  else if (f == "pcie_tx")
    d.pcie_tx = u32(v);
  else if (f == "pcie_rx")
    d.pcie_rx = u32(v);
  else if (f == "replay")
    d.replay = u32(v);
  else if (f == "index")
    d.index = u32(v);
  else if (f == "mig_mode")
    d.mig_mode = u32(v);
  else if (f == "mig_pending")
    d.mig_pending = u32(v);
  else if (f == "max_mig")
    d.max_mig = u32(v);
  else
    return false;
  return true;
}

// An event type by its kind name, or a number of type bits.
bool event_type(const std::string& v, unsigned long long& out) {
  // Accepts a kind name or a number in any strtoull base; the number must use the whole text, so
  // "8" is taken and "8x" or "" are refused, though out is written in either case.
  static const std::pair<const char*, unsigned long long> kinds[] = {
      {"ecc_single", nv::kEventSingleBitEcc},
      {"ecc_double", nv::kEventDoubleBitEcc},
      {"pstate", nv::kEventPstate},
      {"xid", nv::kEventXidCritical},
      {"clock", nv::kEventClock}};
  for (const auto& [name, bits] : kinds) {
    // The comma expression stores the bits and returns true.
    if (v == name) return out = bits, true;
  }
  char* end = nullptr;
  out = std::strtoull(v.c_str(), &end, 0);
  return !v.empty() && *end == '\0';
}

bool apply_event_key(State& s, const std::string& name, const std::string& field,
                     const std::string& v) {
  // Each event.<name>.<field> key sets one field of the named event, creating it with defaults on
  // first use, so the fields may come in any order and on separate lines.
  ScheduledEvent& e = s.scheduled[name];
  if (field == "gpu") return e.event.gpu = u32(v), true;
  if (field == "type") return event_type(v, e.event.type);
  if (field == "data") return e.event.data = num(v), true;
  // fn_id gives -1 for an unknown function name, which both fails the key and leaves the event
  // unable to fire.
  if (field == "on") return (e.fn = fn_id(v)) >= 0;
  if (field == "call") return e.call = num(v), true;
  return false;
}

// Applies one key=value setting and returns 0, or -1 when the key is not known; the value text is
// parsed by the rule of the field it sets.
int apply_key(State& s, const std::string& key, const std::string& value) {
  std::vector<std::string> p = split(key, '.');
  if (key == "device_count") {
    s.count = u32(value);
    // Creates devices up to count - 1 so every index below the count has a handle; a lower count
    // keeps the extra devices but hides them.
    if (s.count > 0) device_at(s, s.count - 1);
    return 0;
  }
  if (key == "driver_version") return s.driver_version = value, 0;
  if (key == "nvml_version") return s.nvml_version = value, 0;
  if (key == "cuda_version")
    return s.cuda_version = static_cast<int>(std::strtol(value.c_str(), nullptr, 0)), 0;
  if (key == "wait_cap_ms") return s.wait_cap_ms = u32(value), 0;
  // The target is every part after the function name joined with dots, so
  // fail.nvmlDeviceGetPcieThroughput.0.tx gives target "0.tx"; with no target part it is "*".
  if (p[0] == "fail" && p.size() >= 2) {
    int id = fn_id(p[1]);
    if (id < 0) return -1;
    std::string target = "*";
    if (p.size() >= 3) {
      target = p[2];
      for (std::size_t i = 3; i < p.size(); ++i) target += "." + p[i];
    }
    int code = static_cast<int>(std::strtol(value.c_str(), nullptr, 0));
    // A code of 0 removes the entry, which is how Control::fail with code 0 clears a failure.
    if (code == 0)
      s.failures[id].erase(target);
    else
      s.failures[id][target] = code;
    s.any_failures = false;
    for (auto& f : s.failures) s.any_failures = s.any_failures || !f.empty();
    return 0;
  }
  if (p[0] == "block" && p.size() == 2) {
    int id = fn_id(p[1]);
    if (id < 0) return -1;
    // Any nonzero number blocks; notifying makes held calls look at the flag at once rather than
    // after their next timed wait.
    s.blocked[id] = num(value) != 0;
    s.cv.notify_all();
    return 0;
  }
  if (p[0] == "gpu" && p.size() >= 3) {
    // A gpu key creates the device at that position if needed, even beyond device_count.
    Device& d = device_at(s, u32(p[1]));
    return apply_device_key(d, p, value) ? 0 : -1;
  }
  if (p[0] == "event" && p.size() == 3) return apply_event_key(s, p[1], p[2], value) ? 0 : -1;
  return -1;
}

// Strips spaces, tabs, CR and LF from both ends; all-blank text gives an empty string.
std::string trim(const std::string& t) {
  std::size_t a = t.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  std::size_t b = t.find_last_not_of(" \t\r\n");
  return t.substr(a, b - a + 1);
}

// Goes on after a bad line and returns how many lines were bad; blank lines and lines starting
// with '#' after trimming are skipped, a line without '=' counts as bad, and blanks around '=' are
// trimmed from key and value.
int apply_script(State& s, const std::string& text) {
  int bad = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      ++bad;
      continue;
    }
    if (apply_key(s, trim(line.substr(0, eq)), trim(line.substr(eq + 1))) != 0) ++bad;
  }
  return bad;
}

// Re-reads the script file when its path, size or modification time changed.
void maybe_reload(State& s) {
  // Nothing changes when the variable is unset or empty or the file cannot be stat'ed.
  const char* path = std::getenv("KORVEN_FAKE_NVML_SCRIPT");
  if (path == nullptr || *path == '\0') return;
  struct stat st {};
  if (::stat(path, &st) != 0) return;
  // Modification time in nanoseconds, so two writes within the same second still count as a change
  // where the file system keeps finer times.
  long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  if (s.script_seen == path && s.script_mtime_ns == mtime && s.script_size == st.st_size) return;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  s.script_seen = path;
  s.script_mtime_ns = mtime;
  s.script_size = st.st_size;
  // The file replaces the whole model, including failures and blocks, so rewriting it without a
  // block line lets a held call go; events and counters are kept.
  reset_model(s);
  apply_script(s, text.str());
}

// Holds the calling thread while its function is blocked, with the lock given up meanwhile so
// that every other call and the test's setters go on. A script file is looked at again now and
// then, since a test in another process can only let the call go by rewriting it.
void hold_while_blocked(State& s, std::unique_lock<std::mutex>& lock, int fn) {
  // held is raised before the first wait and lowered after the last, so fake_nvml_held shows the
  // caller for the whole hold; the 20 ms bound sets how often the file is checked when nothing
  // notifies.
  if (!s.blocked[fn]) return;
  s.held[fn]++;
  while (s.blocked[fn]) {
    s.cv.wait_for(lock, std::chrono::milliseconds(20));
    maybe_reload(s);
  }
  s.held[fn]--;
}

// Raises the events due on this call of fn: each scheduled event counts the call and fires on its
// call-th one, and every trigger for fn fires and is removed. Waiting event sets are woken only if
// something fired.
void fire_triggers(State& s, int fn) {
  if (s.triggers.empty() && s.scheduled.empty()) return;
  bool fired = false;
  for (auto& [name, e] : s.scheduled) {
    // Short-circuiting keeps seen from counting calls of other functions or calls after the event
    // was raised.
    if (e.raised || e.fn != fn || ++e.seen < e.call) continue;
    s.events.push_back(e.event);
    e.raised = true;
    fired = true;
  }
  for (auto it = s.triggers.begin(); it != s.triggers.end();) {
    if (it->fn == fn) {
      s.events.push_back(it->event);
      it = s.triggers.erase(it);
      fired = true;
    } else {
      ++it;
    }
  }
  if (fired) s.cv.notify_all();
}

// Exact target first, then "*", else 0: with entries "0" and "*", target "0" gets its own code and
// target "1" gets the "*" code.
int failure(State& s, int fn, const std::string& target) {
  if (!s.any_failures) return 0;
  const auto& f = s.failures[fn];
  if (f.empty()) return 0;
  auto it = f.find(target);
  if (it != f.end()) return it->second;
  it = f.find("*");
  return it != f.end() ? it->second : 0;
}

// A physical device gives its position, e.g. "1", a MIG device "<parent position>.<slot>", e.g.
// "1.2"; any other handle gives "?", which only a "*" entry matches.
std::string target_of(const void* handle) {
  int tag = *static_cast<const int*>(handle);
  if (tag == kPhysical) return std::to_string(static_cast<const Device*>(handle)->position);
  if (tag == kMig) {
    auto* m = static_cast<const MigDevice*>(handle);
    return std::to_string(m->parent->position) + "." + std::to_string(m->index);
  }
  return "?";
}

// Common prologue: count the call, fire its trigger, hold it while blocked, refuse when not
// started, apply failures.
#define FAKE_ENTER(name)                   \
  State& s = state();                      \
  std::unique_lock<std::mutex> lock(s.mu); \
  s.calls[k_##name]++;                     \
  fire_triggers(s, k_##name);              \
  hold_while_blocked(s, lock, k_##name);   \
  if (s.live <= 0) return nv::kErrorUninitialized;

// Returns the injected code from the calling function; any_failures skips the lookup when no
// failure is set at all.
#define FAKE_FAIL(name, target)                                       \
  if (s.any_failures) {                                               \
    if (int rc_ = failure(s, k_##name, target); rc_ != 0) return rc_; \
  }

// Null, or a handle whose tag is not kPhysical, gives nullptr, so a MIG or instance handle where a
// physical device is needed ends as an invalid argument.
Device* physical(nvmlDevice_t h) {
  if (h == nullptr || *reinterpret_cast<int*>(h) != kPhysical) return nullptr;
  return reinterpret_cast<Device*>(h);
}
MigDevice* mig(nvmlDevice_t h) {
  if (h == nullptr || *reinterpret_cast<int*>(h) != kMig) return nullptr;
  return reinterpret_cast<MigDevice*>(h);
}

// length must leave room for the terminator: "abc" needs 4, and with 3 nothing is written and
// insufficient size is returned.
int copy_text(const std::string& text, char* out, unsigned length) {
  if (out == nullptr) return nv::kErrorInvalidArgument;
  if (text.size() + 1 > length) return nv::kErrorInsufficientSize;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return nv::kSuccess;
}

// Through FAKE_ENTER each call is counted and fires its events before the live check, so calls
// made before nvmlInit_v2 still show in fake_nvml_calls; the lock taken there is held until the
// function returns, except while waiting. The failure target is the device position, checked only
// after the handle is known to be physical.
#define FAKE_DEVICE(name, h)                          \
  FAKE_ENTER(name)                                    \
  Device* d = physical(h);                            \
  if (d == nullptr) return nv::kErrorInvalidArgument; \
  FAKE_FAIL(name, std::to_string(d->position))

}  // namespace

extern "C" {

// Written out instead of FAKE_ENTER because it must succeed while nothing is started; it reloads
// the script first so a file's model is in place for the first query, and it fires no triggers.
// Only a failure entry under "*" applies, and each success adds one live start that a shutdown
// must take away.
nvmlReturn_t nvmlInit_v2() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  s.calls[k_nvmlInit_v2]++;
  maybe_reload(s);
  hold_while_blocked(s, lock, k_nvmlInit_v2);
  if (int rc = failure(s, k_nvmlInit_v2, "*"); rc != 0) return rc;
  s.init_total++;
  sigset_t mask;
  // With a null new set, pthread_sigmask only reads the calling thread's current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  if (sigismember(&mask, SIGINT) != 1 || sigismember(&mask, SIGTERM) != 1)
    s.inits_with_stop_signals_open++;
  s.live++;
  return nv::kSuccess;
}

// No failures, triggers or script reload apply here; a shutdown beyond the starts made is refused
// and leaves the counters unchanged.
nvmlReturn_t nvmlShutdown() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  s.calls[k_nvmlShutdown]++;
  hold_while_blocked(s, lock, k_nvmlShutdown);
  if (s.live <= 0) return nv::kErrorUninitialized;
  s.shutdown_total++;
  s.live--;
  return nv::kSuccess;
}

// Reloads the script after the prologue, so each count call picks up a rewritten file; it reports
// count, not the size of devices.
nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* count) {
  FAKE_ENTER(nvmlDeviceGetCount_v2)
  maybe_reload(s);
  FAKE_FAIL(nvmlDeviceGetCount_v2, "*")
  *count = s.count;
  return nv::kSuccess;
}

// The failure target is the index text, checked before the range check, so a failure can be set
// for an index that does not exist. The handle returned is the Device's address.
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  FAKE_ENTER(nvmlDeviceGetHandleByIndex_v2)
  FAKE_FAIL(nvmlDeviceGetHandleByIndex_v2, std::to_string(index))
  if (index >= s.count) return nv::kErrorInvalidArgument;
  *device = reinterpret_cast<nvmlDevice_t>(&device_at(s, index));
  return nv::kSuccess;
}

// Serves both physical and MIG handles; null is refused before target_of, which reads through the
// handle.
nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
  FAKE_ENTER(nvmlDeviceGetUUID)
  if (device == nullptr) return nv::kErrorInvalidArgument;
  FAKE_FAIL(nvmlDeviceGetUUID, target_of(device))
  if (Device* d = physical(device)) return copy_text(d->uuid, uuid, length);
  if (MigDevice* m = mig(device)) return copy_text(m->uuid, uuid, length);
  return nv::kErrorInvalidArgument;
}

#ifndef KORVEN_FAKE_NVML_MINIMAL

// The structure is zeroed first, and snprintf cuts a bus id too long for a field while always
// leaving a terminator.
nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
  FAKE_DEVICE(nvmlDeviceGetPciInfo_v3, device)
  std::memset(pci, 0, sizeof *pci);
  std::snprintf(pci->busIdLegacy, sizeof pci->busIdLegacy, "%s", d->bus_id.c_str());
  std::snprintf(pci->busId, sizeof pci->busId, "%s", d->bus_id.c_str());
  pci->domain = d->domain;
  pci->bus = d->bus;
  pci->device = d->dev;
  pci->pciDeviceId = d->pci_device_id;
  pci->pciSubSystemId = d->subsystem_id;
  return nv::kSuccess;
}

nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
  FAKE_ENTER(nvmlSystemGetDriverVersion)
  FAKE_FAIL(nvmlSystemGetDriverVersion, "*")
  return copy_text(s.driver_version, version, length);
}

nvmlReturn_t nvmlSystemGetNVMLVersion(char* version, unsigned int length) {
  FAKE_ENTER(nvmlSystemGetNVMLVersion)
  FAKE_FAIL(nvmlSystemGetNVMLVersion, "*")
  return copy_text(s.nvml_version, version, length);
}

nvmlReturn_t nvmlSystemGetCudaDriverVersion_v2(int* version) {
  FAKE_ENTER(nvmlSystemGetCudaDriverVersion_v2)
  FAKE_FAIL(nvmlSystemGetCudaDriverVersion_v2, "*")
  *version = s.cuda_version;
  return nv::kSuccess;
}

// Defines one getter per line below that copies a single Device field for a physical handle
// through the FAKE_DEVICE prologue.
#define FAKE_UINT_GETTER(name, field)                         \
  nvmlReturn_t name(nvmlDevice_t device, unsigned int* out) { \
    FAKE_DEVICE(name, device)                                 \
    *out = d->field;                                          \
    return nv::kSuccess;                                      \
  }

FAKE_UINT_GETTER(nvmlDeviceGetCurrPcieLinkGeneration, link_gen)
FAKE_UINT_GETTER(nvmlDeviceGetCurrPcieLinkWidth, link_width)
FAKE_UINT_GETTER(nvmlDeviceGetPowerUsage, power_mw)
FAKE_UINT_GETTER(nvmlDeviceGetPowerManagementLimit, power_limit_mw)
FAKE_UINT_GETTER(nvmlDeviceGetMaxPcieLinkGeneration, max_link_gen)
FAKE_UINT_GETTER(nvmlDeviceGetMaxPcieLinkWidth, max_link_width)
FAKE_UINT_GETTER(nvmlDeviceGetPcieSpeed, pcie_speed)
FAKE_UINT_GETTER(nvmlDeviceGetPcieReplayCounter, replay)
FAKE_UINT_GETTER(nvmlDeviceGetIndex, index)

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* out) {
  // A MIG handle reports its own utilisation and 0 for memory.
  FAKE_ENTER(nvmlDeviceGetUtilizationRates)
  if (device == nullptr) return nv::kErrorInvalidArgument;
  FAKE_FAIL(nvmlDeviceGetUtilizationRates, target_of(device))
  if (Device* d = physical(device)) {
    *out = {d->util, d->util_mem};
  } else if (MigDevice* m = mig(device)) {
    *out = {m->util, 0};
  } else {
    return nv::kErrorInvalidArgument;
  }
  return nv::kSuccess;
}

// Free is total minus used, clamped at 0 when used is larger: total 8 GiB with used 10 GiB reports
// free 0. Physical and MIG handles are served alike.
nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* out) {
  FAKE_ENTER(nvmlDeviceGetMemoryInfo)
  if (device == nullptr) return nv::kErrorInvalidArgument;
  FAKE_FAIL(nvmlDeviceGetMemoryInfo, target_of(device))
  unsigned long long total, used;
  if (Device* d = physical(device)) {
    total = d->mem_total, used = d->mem_used;
  } else if (MigDevice* m = mig(device)) {
    total = m->mem_total, used = m->mem_used;
  } else {
    return nv::kErrorInvalidArgument;
  }
  *out = {total, total >= used ? total - used : 0, used};
  return nv::kSuccess;
}

// Only the GPU sensor has a reading; any other sensor is an invalid argument.
nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor,
                                      unsigned int* out) {
  FAKE_DEVICE(nvmlDeviceGetTemperature, device)
  if (sensor != nv::kTemperatureGpu) return nv::kErrorInvalidArgument;
  *out = d->temperature;
  return nv::kSuccess;
}

// Only fan 0 exists.
nvmlReturn_t nvmlDeviceGetFanSpeed_v2(nvmlDevice_t device, unsigned int fan, unsigned int* out) {
  FAKE_DEVICE(nvmlDeviceGetFanSpeed_v2, device)
  if (fan != 0) return nv::kErrorInvalidArgument;
  *out = d->fan;
  return nv::kSuccess;
}

// Three clock types are modelled; any other type is an invalid argument.
nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* out) {
  FAKE_DEVICE(nvmlDeviceGetClockInfo, device)
  switch (type) {
    case nv::kClockGraphics:
      *out = d->clock_graphics;
      break;
    case nv::kClockSm:
      *out = d->clock_sm;
      break;
    case nv::kClockMem:
      *out = d->clock_mem;
      break;
    default:
      return nv::kErrorInvalidArgument;
  }
  return nv::kSuccess;
}

nvmlReturn_t nvmlDeviceGetPerformanceState(nvmlDevice_t device, nvmlPstates_t* out) {
  FAKE_DEVICE(nvmlDeviceGetPerformanceState, device)
  *out = d->pstate;
  return nv::kSuccess;
}

// Same clamping as the memory info above, for BAR1.
nvmlReturn_t nvmlDeviceGetBAR1MemoryInfo(nvmlDevice_t device, nvmlBAR1Memory_t* out) {
  FAKE_ENTER(nvmlDeviceGetBAR1MemoryInfo)
  if (device == nullptr) return nv::kErrorInvalidArgument;
  FAKE_FAIL(nvmlDeviceGetBAR1MemoryInfo, target_of(device))
  unsigned long long total, used;
  if (Device* d = physical(device)) {
    total = d->bar1_total, used = d->bar1_used;
  } else if (MigDevice* m = mig(device)) {
    total = m->bar1_total, used = m->bar1_used;
  } else {
    return nv::kErrorInvalidArgument;
  }
  *out = {total, total >= used ? total - used : 0, used};
  return nv::kSuccess;
}

// period is the same constant for every device; only util comes from the model.
nvmlReturn_t nvmlDeviceGetEncoderUtilization(nvmlDevice_t device, unsigned int* util,
                                             unsigned int* period) {
  FAKE_DEVICE(nvmlDeviceGetEncoderUtilization, device)
  *util = d->encoder;
  *period = 167000;
  return nv::kSuccess;
}

nvmlReturn_t nvmlDeviceGetDecoderUtilization(nvmlDevice_t device, unsigned int* util,
                                             unsigned int* period) {
  FAKE_DEVICE(nvmlDeviceGetDecoderUtilization, device)
  *util = d->decoder;
  *period = 167000;
  return nv::kSuccess;
}

// The range check runs before ecc is indexed, so a type or counter outside 0 and 1 never reads
// past the table; a MIG device has one count per error type and ignores the counter type.
nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t type,
                                         nvmlEccCounterType_t counter, unsigned long long* out) {
  FAKE_ENTER(nvmlDeviceGetTotalEccErrors)
  if (device == nullptr) return nv::kErrorInvalidArgument;
  FAKE_FAIL(nvmlDeviceGetTotalEccErrors, target_of(device))
  if (type < 0 || type > 1 || counter < 0 || counter > 1) return nv::kErrorInvalidArgument;
  if (Device* d = physical(device)) {
    *out = d->ecc[type][counter];
  } else if (MigDevice* m = mig(device)) {
    *out = type == nv::kMemoryErrorCorrected ? m->ecc_corrected : m->ecc_uncorrected;
  } else {
    return nv::kErrorInvalidArgument;
  }
  return nv::kSuccess;
}

nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t* current,
                                  nvmlEnableState_t* pending) {
  FAKE_DEVICE(nvmlDeviceGetEccMode, device)
  *current = d->ecc_mode;
  *pending = d->ecc_pending;
  return nv::kSuccess;
}

nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device,
                                                       unsigned long long* out) {
  FAKE_DEVICE(nvmlDeviceGetCurrentClocksThrottleReasons, device)
  *out = d->throttle;
  return nv::kSuccess;
}

// Uses its own prologue so a failure can target one direction: "<gpu>.tx" or "<gpu>.rx" is tried
// first, then "<gpu>", each falling back to "*". Any counter other than TX is looked up as ".rx"
// and then refused below if it is not RX either.
nvmlReturn_t nvmlDeviceGetPcieThroughput(nvmlDevice_t device, nvmlPcieUtilCounter_t counter,
                                         unsigned int* out) {
  FAKE_ENTER(nvmlDeviceGetPcieThroughput)
  Device* d = physical(device);
  if (d == nullptr) return nv::kErrorInvalidArgument;
  if (s.any_failures) {
    // Per-direction failures: target "<gpu>.tx" or "<gpu>.rx".
    std::string dir = counter == nv::kPcieUtilTxBytes ? ".tx" : ".rx";
    if (int rc = failure(s, k_nvmlDeviceGetPcieThroughput, std::to_string(d->position) + dir);
        rc != 0)
      return rc;
    if (int rc = failure(s, k_nvmlDeviceGetPcieThroughput, std::to_string(d->position)); rc != 0)
      return rc;
  }
  if (counter == nv::kPcieUtilTxBytes)
    *out = d->pcie_tx;
  else if (counter == nv::kPcieUtilRxBytes)
    *out = d->pcie_rx;
  else
    return nv::kErrorInvalidArgument;
  return nv::kSuccess;
}

// Links past the six modelled ones are invalid arguments.
nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned int link,
                                      nvmlEnableState_t* active) {
  FAKE_DEVICE(nvmlDeviceGetNvLinkState, device)
  if (link >= d->links.size()) return nv::kErrorInvalidArgument;
  *active = d->links[link].active ? nv::kFeatureEnabled : nv::kFeatureDisabled;
  return nv::kSuccess;
}

// Nothing is stored: the utilisation counters return their scripted values whether or not this was
// called.
nvmlReturn_t nvmlDeviceSetNvLinkUtilizationControl(nvmlDevice_t device, unsigned int link,
                                                   unsigned int counter,
                                                   nvmlNvLinkUtilizationControl_t* control,
                                                   unsigned int reset) {
  FAKE_DEVICE(nvmlDeviceSetNvLinkUtilizationControl, device)
  // Only the setting the agent makes is accepted, so a wrong argument shows as a failed call.
  if (link >= d->links.size() || counter != 1 || control == nullptr ||
      control->units != nv::kNvLinkCounterUnitBytes ||
      control->pktfilter != nv::kNvLinkPacketFilterAll || reset != 0)
    return nv::kErrorInvalidArgument;
  return nv::kSuccess;
}

// Only counter 1 is modelled, the one the control call above accepts.
nvmlReturn_t nvmlDeviceGetNvLinkUtilizationCounter(nvmlDevice_t device, unsigned int link,
                                                   unsigned int counter, unsigned long long* rx,
                                                   unsigned long long* tx) {
  FAKE_DEVICE(nvmlDeviceGetNvLinkUtilizationCounter, device)
  if (link >= d->links.size() || counter != 1) return nv::kErrorInvalidArgument;
  *rx = d->links[link].rx;
  *tx = d->links[link].tx;
  return nv::kSuccess;
}

nvmlReturn_t nvmlDeviceGetNvLinkErrorCounter(nvmlDevice_t device, unsigned int link,
                                             nvmlNvLinkErrorCounter_t counter,
                                             unsigned long long* out) {
  // Counter numbers 0 to 3 follow link_error_index order.
  FAKE_DEVICE(nvmlDeviceGetNvLinkErrorCounter, device)
  if (link >= d->links.size() || counter < 0 || counter > 3) return nv::kErrorInvalidArgument;
  *out = d->links[link].errors[static_cast<std::size_t>(counter)];
  return nv::kSuccess;
}

// A new set starts at the current end of the log, so it only sees events raised after it was
// created. It is owned through State::sets until nvmlEventSetFree; resets rewind it but never free
// it.
nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t* set) {
  FAKE_ENTER(nvmlEventSetCreate)
  FAKE_FAIL(nvmlEventSetCreate, "*")
  auto* created = new EventSet();
  created->cursor = s.events.size();
  s.sets.push_back(created);
  *set = reinterpret_cast<nvmlEventSet_t>(created);
  return nv::kSuccess;
}

// Masks are ORed, so registering again widens the types and never narrows them. Registrations key
// on the Device object, so after a reload or reset they no longer match the new devices.
nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long types,
                                      nvmlEventSet_t set) {
  FAKE_DEVICE(nvmlDeviceRegisterEvents, device)
  if (set == nullptr) return nv::kErrorInvalidArgument;
  reinterpret_cast<EventSet*>(set)->registered[d] |= types;
  return nv::kSuccess;
}

nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t* data,
                                 unsigned int timeout_ms) {
  // The lock from FAKE_ENTER is held while scanning the log and given up only inside wait_until.
  FAKE_ENTER(nvmlEventSetWait_v2)
  FAKE_FAIL(nvmlEventSetWait_v2, "*")
  auto* es = reinterpret_cast<EventSet*>(set);
  if (es == nullptr || es->tag != kSet) return nv::kErrorInvalidArgument;
  // Long waits are cut short so tests run quickly; the caller sees an ordinary time-out.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::min<unsigned>(timeout_ms, s.wait_cap_ms));
  // Scans from the cursor: an event for a position outside devices, or of a type this set did not
  // register for that device, is consumed without being returned; the first match is returned with
  // the cursor left past it.
  for (;;) {
    while (es->cursor < s.events.size()) {
      const Event e = s.events[es->cursor++];
      if (e.gpu >= s.devices.size()) continue;
      const Device* d = s.devices[e.gpu].get();
      auto it = es->registered.find(d);
      if (it == es->registered.end() || (it->second & e.type) == 0) continue;
      std::memset(data, 0, sizeof *data);
      data->device = reinterpret_cast<nvmlDevice_t>(const_cast<Device*>(d));
      data->eventType = e.type;
      data->eventData = e.data;
      return nv::kSuccess;
    }
    // A timeout of 0 polls once; after a timed-out wait the log is checked once more in case an
    // event arrived at the deadline, and a notify before it simply rescans. With timeout 1000 and
    // wait_cap_ms 50 the call gives up after about 50 ms.
    if (timeout_ms == 0 || s.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (es->cursor < s.events.size()) continue;
      return nv::kErrorTimeout;
    }
  }
}

// Only a pointer found in State::sets is deleted, so an unknown or already freed set is an invalid
// argument; the pointer is compared before it is ever read.
nvmlReturn_t nvmlEventSetFree(nvmlEventSet_t set) {
  FAKE_ENTER(nvmlEventSetFree)
  auto* es = reinterpret_cast<EventSet*>(set);
  for (auto it = s.sets.begin(); it != s.sets.end(); ++it) {
    if (*it == es) {
      s.sets.erase(it);
      delete es;
      return nv::kSuccess;
    }
  }
  return nv::kErrorInvalidArgument;
}

// MIG.

nvmlReturn_t nvmlDeviceGetMigMode(nvmlDevice_t device, unsigned int* current,
                                  unsigned int* pending) {
  FAKE_DEVICE(nvmlDeviceGetMigMode, device)
  *current = d->mig_mode;
  *pending = d->mig_pending;
  return nv::kSuccess;
}

nvmlReturn_t nvmlDeviceGetMaxMigDeviceCount(nvmlDevice_t device, unsigned int* count) {
  FAKE_DEVICE(nvmlDeviceGetMaxMigDeviceCount, device)
  *count = d->max_mig;
  return nv::kSuccess;
}

// Besides the device position target from FAKE_DEVICE, a failure can target one slot as
// "<gpu>.<slot>"; a slot past the end or marked absent is not found.
nvmlReturn_t nvmlDeviceGetMigDeviceHandleByIndex(nvmlDevice_t device, unsigned int index,
                                                 nvmlDevice_t* out) {
  FAKE_DEVICE(nvmlDeviceGetMigDeviceHandleByIndex, device)
  FAKE_FAIL(nvmlDeviceGetMigDeviceHandleByIndex,
            std::to_string(d->position) + "." + std::to_string(index))
  if (index >= d->migs.size() || !d->migs[index]->present) return nv::kErrorNotFound;
  *out = reinterpret_cast<nvmlDevice_t>(d->migs[index].get());
  return nv::kSuccess;
}

// Like FAKE_DEVICE, but requires a MIG handle and takes the failure target "<gpu>.<slot>" from
// target_of.
#define FAKE_MIG(name, h)                             \
  FAKE_ENTER(name)                                    \
  MigDevice* m = mig(h);                              \
  if (m == nullptr) return nv::kErrorInvalidArgument; \
  FAKE_FAIL(name, target_of(m))

// Returns the parent Device's address, the same handle nvmlDeviceGetHandleByIndex_v2 gives for
// that position.
nvmlReturn_t nvmlDeviceGetDeviceHandleFromMigDeviceHandle(nvmlDevice_t device,
                                                          nvmlDevice_t* parent) {
  FAKE_MIG(nvmlDeviceGetDeviceHandleFromMigDeviceHandle, device)
  *parent = reinterpret_cast<nvmlDevice_t>(m->parent);
  return nv::kSuccess;
}

nvmlReturn_t nvmlDeviceGetGpuInstanceId(nvmlDevice_t device, unsigned int* id) {
  FAKE_MIG(nvmlDeviceGetGpuInstanceId, device)
  *id = m->gi;
  return nv::kSuccess;
}

nvmlReturn_t nvmlDeviceGetComputeInstanceId(nvmlDevice_t device, unsigned int* id) {
  FAKE_MIG(nvmlDeviceGetComputeInstanceId, device)
  *id = m->ci;
  return nv::kSuccess;
}

// Looks up by id in gis; an id that no gi or ci key created is not found.
nvmlReturn_t nvmlDeviceGetGpuInstanceById(nvmlDevice_t device, unsigned int id,
                                          nvmlGpuInstance_t* out) {
  FAKE_DEVICE(nvmlDeviceGetGpuInstanceById, device)
  auto it = d->gis.find(id);
  if (it == d->gis.end()) return nv::kErrorNotFound;
  *out = reinterpret_cast<nvmlGpuInstance_t>(it->second.get());
  return nv::kSuccess;
}

// The handle is checked by its tag before use; a failure can target one instance as
// "<gpu>.gi<id>", e.g. "0.gi3".
nvmlReturn_t nvmlGpuInstanceGetInfo(nvmlGpuInstance_t instance, nvmlGpuInstanceInfo_t* info) {
  FAKE_ENTER(nvmlGpuInstanceGetInfo)
  auto* gi = reinterpret_cast<GpuInstance*>(instance);
  if (gi == nullptr || gi->tag != kGpuInstance) return nv::kErrorInvalidArgument;
  FAKE_FAIL(nvmlGpuInstanceGetInfo,
            std::to_string(gi->parent->position) + ".gi" + std::to_string(gi->id))
  info->device = reinterpret_cast<nvmlDevice_t>(gi->parent);
  info->id = gi->id;
  info->profileId = gi->profile;
  info->placement = {gi->start, gi->size};
  return nv::kSuccess;
}

// No failure injection applies here; an unknown id is not found.
nvmlReturn_t nvmlGpuInstanceGetComputeInstanceById(nvmlGpuInstance_t instance, unsigned int id,
                                                   nvmlComputeInstance_t* out) {
  FAKE_ENTER(nvmlGpuInstanceGetComputeInstanceById)
  auto* gi = reinterpret_cast<GpuInstance*>(instance);
  if (gi == nullptr || gi->tag != kGpuInstance) return nv::kErrorInvalidArgument;
  auto it = gi->cis.find(id);
  if (it == gi->cis.end()) return nv::kErrorNotFound;
  *out = reinterpret_cast<nvmlComputeInstance_t>(it->second.get());
  return nv::kSuccess;
}

// The device comes through the parent GPU instance; placement is the scripted start and size.
nvmlReturn_t nvmlComputeInstanceGetInfo_v2(nvmlComputeInstance_t instance,
                                           nvmlComputeInstanceInfo_t* info) {
  FAKE_ENTER(nvmlComputeInstanceGetInfo_v2)
  auto* ci = reinterpret_cast<ComputeInstance*>(instance);
  if (ci == nullptr || ci->tag != kComputeInstance) return nv::kErrorInvalidArgument;
  info->device = reinterpret_cast<nvmlDevice_t>(ci->parent->parent);
  info->gpuInstance = reinterpret_cast<nvmlGpuInstance_t>(ci->parent);
  info->id = ci->id;
  info->profileId = ci->profile;
  info->placement = {ci->start, ci->size};
  return nv::kSuccess;
}

#endif  // KORVEN_FAKE_NVML_MINIMAL

// Control interface.

void fake_nvml_reset(void) {
  // script_seen is cleared so the next maybe_reload reads the file again even if it has not
  // changed, rebuilding the model the reset just wiped.
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  reset_all(s);
  s.script_seen.clear();
  s.cv.notify_all();
}

int fake_nvml_set(const char* key, const char* value) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Returns apply_key's 0 or -1; Control::set turns -1 into an exception.
  return apply_key(s, key, value);
}

int fake_nvml_apply_script(const char* text) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // All lines are applied under one lock hold, so no library call sees the script half applied.
  return apply_script(s, text);
}

unsigned long long fake_nvml_calls(const char* function) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  int id = fn_id(function);
  // An unknown name reads as 0 rather than failing.
  return id < 0 ? 0 : s.calls[id];
}

unsigned long long fake_nvml_held(const char* function) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  int id = fn_id(function);
  return id < 0 ? 0 : s.held[id];
}

unsigned long long fake_nvml_init_total(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.init_total;
}

unsigned long long fake_nvml_inits_with_stop_signals_open(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.inits_with_stop_signals_open;
}

unsigned long long fake_nvml_shutdown_total(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.shutdown_total;
}

long long fake_nvml_live_handles(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.live;
}

long long fake_nvml_open_event_sets(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Counts sets created and not yet freed; resets do not change it.
  return static_cast<long long>(s.sets.size());
}

void fake_nvml_raise_event(unsigned int gpu, unsigned long long type, unsigned long long data) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Appended to the shared log, so every open set whose cursor is before it may read it; waiting
  // sets are woken.
  s.events.push_back({gpu, type, data});
  s.cv.notify_all();
}

void fake_nvml_raise_event_on_call(const char* function, unsigned int gpu, unsigned long long type,
                                   unsigned long long data) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  int id = fn_id(function);
  // An unknown function name is dropped without any sign; a known one fires on that function's
  // next call and is then removed.
  if (id >= 0) s.triggers.push_back({id, {gpu, type, data}});
}

}  // extern "C"

// The exported functions must have exactly the types the agent looks them up with.
#ifndef KORVEN_FAKE_NVML_MINIMAL
#define FAKE_CHECK_TYPE(name)                                                  \
  static_assert(std::is_same_v<decltype(&::name), agent_core::nvml::fn::name>, \
                #name " has the wrong type");
// Expands to one static_assert per function in the list; the check is left out of the minimal
// build, which defines only five of them.
FAKE_ALL_FUNCTIONS(FAKE_CHECK_TYPE)
#undef FAKE_CHECK_TYPE
#endif
