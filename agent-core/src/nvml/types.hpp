/*
 * Holds only declarations for calling the library through looked-up function pointers: opaque
 * handle types, plain-int enumerations with named values, the structures the library fills, one
 * pointer type per exported function and lists of the names to resolve. Each list is expanded with
 * a caller-supplied X that receives a bare function name, so X can pair it with the fn alias of
 * the same name for the pointer type and with the name as text for the lookup. A name that has no
 * alias in fn therefore fails to compile wherever X uses that alias. The static_asserts at the end
 * reject any target whose structure layout differs from the one written out here.
 */
#pragma once
// The GPU management library's C interface as this agent uses it: result codes, constants,
// the structures it fills and the type of every function we look up by name. Written from
// the library's documented calling convention; the layout checks below pin every structure so
// that this side and the test stand-in library can never drift apart.
#include <cstddef>
#include <cstdint>

extern "C" {

// Pointers to incomplete structs: the agent never looks inside a handle and only passes back what
// the library handed out, and the distinct tag types keep a device handle from being passed where
// an event set or an instance handle is expected.
typedef struct nvmlDevice_st* nvmlDevice_t;
typedef struct nvmlEventSet_st* nvmlEventSet_t;
// GPU and compute instances get handle types of their own, while MIG devices come back as plain
// nvmlDevice_t through the MIG handle queries in fn.
typedef struct nvmlGpuInstance_st* nvmlGpuInstance_t;
typedef struct nvmlComputeInstance_st* nvmlComputeInstance_t;

// Every enumeration is a bare int, so the compiler does not check that a value belongs to its
// kind; the named constants in the namespace below supply the values.
typedef int nvmlReturn_t;
typedef int nvmlTemperatureSensors_t;
typedef int nvmlClockType_t;
typedef int nvmlPstates_t;
typedef int nvmlMemoryErrorType_t;
typedef int nvmlEccCounterType_t;
typedef int nvmlEnableState_t;
typedef int nvmlPcieUtilCounter_t;
typedef int nvmlNvLinkErrorCounter_t;

// Filled by the PCI-info query; the two char arrays are fixed-size text buffers, and the five
// unsigned ints between them sit at offsets 16 to 32, 68 bytes in all.
struct nvmlPciInfo_t {
  char busIdLegacy[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  // Example: a value of 0xABCD1234 splits into device id 0xABCD (value >> 16) and vendor id 0x1234
  // (value & 0xFFFF).
  unsigned int pciDeviceId;  // device id in the upper 16 bits, vendor id in the lower 16
  unsigned int pciSubSystemId;
  char busId[32];
};

struct nvmlUtilization_t {
  unsigned int gpu;
  unsigned int memory;
};

// Three 64-bit counters with no padding between them, 24 bytes; the BAR1 structure below has the
// same shape under different field names.
struct nvmlMemory_t {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

struct nvmlBAR1Memory_t {
  unsigned long long bar1Total;
  unsigned long long bar1Free;
  unsigned long long bar1Used;
};

// Unlike the other structures this one is passed in: the set-control function takes it by pointer,
// and its two int fields match the plain-int counter-unit and packet-filter constants below.
struct nvmlNvLinkUtilizationControl_t {
  int units;
  int pktfilter;
};

// Filled by the event-set wait; the 8-byte device handle first lets both 64-bit fields follow at 8
// and 16 without padding.
struct nvmlEventData_t {
  nvmlDevice_t device;
  unsigned long long eventType;
  unsigned long long eventData;
  // The two 4-byte instance ids close the structure at 24 and 28, keeping its size at 32, a
  // multiple of 8, with no trailing padding.
  unsigned int gpuInstanceId;
  unsigned int computeInstanceId;
};

struct nvmlGpuInstancePlacement_t {
  unsigned int start;
  unsigned int size;
};

// The nested placement holds only unsigned ints, so its 4-byte alignment lets it follow profileId
// directly at offset 16, 24 bytes in all.
struct nvmlGpuInstanceInfo_t {
  nvmlDevice_t device;
  unsigned int id;
  unsigned int profileId;
  nvmlGpuInstancePlacement_t placement;
};

// Same shape as the GPU-instance placement but a distinct type, so one cannot be passed for the
// other without a cast.
struct nvmlComputeInstancePlacement_t {
  unsigned int start;
  unsigned int size;
};

struct nvmlComputeInstanceInfo_t {
  nvmlDevice_t device;
  // A second 8-byte handle pushes id to offset 16, where the GPU-instance info has it at 8.
  nvmlGpuInstance_t gpuInstance;
  unsigned int id;
  unsigned int profileId;
  nvmlComputeInstancePlacement_t placement;
};

}  // extern "C"

namespace agent_core::nvml {

// Result codes.
inline constexpr nvmlReturn_t kSuccess = 0;
// The named codes skip 5, 8, 11 and 14 and jump to 999 for kErrorUnknown, so a returned code may
// match none of these names; comparing with kSuccess, which is zero, is what separates success
// from every failure.
inline constexpr nvmlReturn_t kErrorUninitialized = 1;
inline constexpr nvmlReturn_t kErrorInvalidArgument = 2;
inline constexpr nvmlReturn_t kErrorNotSupported = 3;
inline constexpr nvmlReturn_t kErrorNoPermission = 4;
inline constexpr nvmlReturn_t kErrorNotFound = 6;
inline constexpr nvmlReturn_t kErrorInsufficientSize = 7;
inline constexpr nvmlReturn_t kErrorDriverNotLoaded = 9;
inline constexpr nvmlReturn_t kErrorTimeout = 10;
inline constexpr nvmlReturn_t kErrorLibraryNotFound = 12;
inline constexpr nvmlReturn_t kErrorFunctionNotFound = 13;
inline constexpr nvmlReturn_t kErrorGpuIsLost = 15;
inline constexpr nvmlReturn_t kErrorUnknown = 999;

// Temperature sensors, clocks, performance states.
inline constexpr nvmlTemperatureSensors_t kTemperatureGpu = 0;
// Clock kinds go in as the second argument of the clock-info query; each value picks which clock's
// reading is written through the pointer.
inline constexpr nvmlClockType_t kClockGraphics = 0;
inline constexpr nvmlClockType_t kClockSm = 1;
inline constexpr nvmlClockType_t kClockMem = 2;
// The only performance state named here; it is an nvmlPstates_t and so arrives through the pointer
// of the performance-state query.
inline constexpr nvmlPstates_t kPstateUnknown = 32;

// ECC counters.
inline constexpr nvmlMemoryErrorType_t kMemoryErrorCorrected = 0;
// Error type and counter type are separate parameters of the total-ECC query, so each call picks
// one of each, for example kMemoryErrorUncorrected together with kAggregateEcc.
inline constexpr nvmlMemoryErrorType_t kMemoryErrorUncorrected = 1;
inline constexpr nvmlEccCounterType_t kVolatileEcc = 0;
inline constexpr nvmlEccCounterType_t kAggregateEcc = 1;

// Written through the two out-pointers of the ECC-mode query and the one of the NvLink-state
// query.
inline constexpr nvmlEnableState_t kFeatureDisabled = 0;
inline constexpr nvmlEnableState_t kFeatureEnabled = 1;

// PCIe and NVLink.
inline constexpr nvmlPcieUtilCounter_t kPcieUtilTxBytes = 0;
// Counter choice for the PCIe throughput query; one call reads one direction, so reading both
// takes two calls.
inline constexpr nvmlPcieUtilCounter_t kPcieUtilRxBytes = 1;
// Plain ints rather than an enumeration alias, because they go into the int fields of
// nvmlNvLinkUtilizationControl_t.
inline constexpr int kNvLinkCounterUnitBytes = 2;
inline constexpr int kNvLinkPacketFilterAll = 0xFF;
// Third argument of the NvLink error-counter query; one call reads one of these four counters for
// one link.
inline constexpr nvmlNvLinkErrorCounter_t kNvLinkErrorDlReplay = 0;
inline constexpr nvmlNvLinkErrorCounter_t kNvLinkErrorDlRecovery = 1;
inline constexpr nvmlNvLinkErrorCounter_t kNvLinkErrorDlCrcFlit = 2;
inline constexpr nvmlNvLinkErrorCounter_t kNvLinkErrorDlCrcData = 3;

// Events.
inline constexpr unsigned long long kEventSingleBitEcc = 0x1;
// Each event is a single bit, so several combine with OR into the unsigned long long mask that
// event registration takes.
inline constexpr unsigned long long kEventDoubleBitEcc = 0x2;
inline constexpr unsigned long long kEventPstate = 0x4;
inline constexpr unsigned long long kEventXidCritical = 0x8;
inline constexpr unsigned long long kEventClock = 0x10;
// The OR of the five event bits above: 0x1 | 0x2 | 0x4 | 0x8 | 0x10 = 0x1F. A new event bit has to
// be added here as well, or any mask built from this value leaves it out.
inline constexpr unsigned long long kEventMaskUsed = 0x1F;
// An unsigned long long, the same type as the eventData field of nvmlEventData_t, so the two
// compare without conversion.
inline constexpr unsigned long long kXidCodeUnknown = 999;

// MIG mode values.
inline constexpr unsigned int kMigEnabled = 1;

// Text buffer sizes the library accepts.
inline constexpr unsigned int kUuidBufferSize = 96;
// Both sizes go in as the unsigned int length argument of the UUID and version queries, so the
// char buffer handed over has to be at least as long as the size passed with it.
inline constexpr unsigned int kVersionBufferSize = 80;

// The type of each function, named as the library exports it.
namespace fn {
using nvmlInit_v2 = nvmlReturn_t (*)();
using nvmlShutdown = nvmlReturn_t (*)();
using nvmlDeviceGetCount_v2 = nvmlReturn_t (*)(unsigned int*);
using nvmlDeviceGetHandleByIndex_v2 = nvmlReturn_t (*)(unsigned int, nvmlDevice_t*);
using nvmlDeviceGetUUID = nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned int);
using nvmlDeviceGetPciInfo_v3 = nvmlReturn_t (*)(nvmlDevice_t, nvmlPciInfo_t*);
using nvmlSystemGetDriverVersion = nvmlReturn_t (*)(char*, unsigned int);
using nvmlSystemGetNVMLVersion = nvmlReturn_t (*)(char*, unsigned int);
using nvmlSystemGetCudaDriverVersion_v2 = nvmlReturn_t (*)(int*);
using nvmlDeviceGetCurrPcieLinkGeneration = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlDeviceGetCurrPcieLinkWidth = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlDeviceGetUtilizationRates = nvmlReturn_t (*)(nvmlDevice_t, nvmlUtilization_t*);
using nvmlDeviceGetMemoryInfo = nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t*);
using nvmlDeviceGetTemperature = nvmlReturn_t (*)(nvmlDevice_t, nvmlTemperatureSensors_t,
                                                  unsigned int*);
using nvmlDeviceGetPowerUsage = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlDeviceGetPowerManagementLimit = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlDeviceGetFanSpeed_v2 = nvmlReturn_t (*)(nvmlDevice_t, unsigned int, unsigned int*);
using nvmlDeviceGetClockInfo = nvmlReturn_t (*)(nvmlDevice_t, nvmlClockType_t, unsigned int*);
using nvmlDeviceGetPerformanceState = nvmlReturn_t (*)(nvmlDevice_t, nvmlPstates_t*);
using nvmlDeviceGetBAR1MemoryInfo = nvmlReturn_t (*)(nvmlDevice_t, nvmlBAR1Memory_t*);
using nvmlDeviceGetEncoderUtilization = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*,
                                                         unsigned int*);
using nvmlDeviceGetDecoderUtilization = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*,
                                                         unsigned int*);
using nvmlDeviceGetTotalEccErrors = nvmlReturn_t (*)(nvmlDevice_t, nvmlMemoryErrorType_t,
                                                     nvmlEccCounterType_t, unsigned long long*);
using nvmlDeviceGetEccMode = nvmlReturn_t (*)(nvmlDevice_t, nvmlEnableState_t*, nvmlEnableState_t*);
using nvmlDeviceGetCurrentClocksThrottleReasons = nvmlReturn_t (*)(nvmlDevice_t,
                                                                   unsigned long long*);
using nvmlDeviceGetPcieThroughput = nvmlReturn_t (*)(nvmlDevice_t, nvmlPcieUtilCounter_t,
                                                     unsigned int*);
using nvmlDeviceGetMaxPcieLinkGeneration = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlDeviceGetMaxPcieLinkWidth = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlDeviceGetPcieSpeed = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlDeviceGetNvLinkState = nvmlReturn_t (*)(nvmlDevice_t, unsigned int, nvmlEnableState_t*);
using nvmlDeviceSetNvLinkUtilizationControl = nvmlReturn_t (*)(nvmlDevice_t, unsigned int,
                                                               unsigned int,
                                                               nvmlNvLinkUtilizationControl_t*,
                                                               unsigned int);
using nvmlDeviceGetNvLinkUtilizationCounter = nvmlReturn_t (*)(nvmlDevice_t, unsigned int,
                                                               unsigned int, unsigned long long*,
                                                               unsigned long long*);
using nvmlDeviceGetNvLinkErrorCounter = nvmlReturn_t (*)(nvmlDevice_t, unsigned int,
                                                         nvmlNvLinkErrorCounter_t,
                                                         unsigned long long*);
using nvmlDeviceGetPcieReplayCounter = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlEventSetCreate = nvmlReturn_t (*)(nvmlEventSet_t*);
using nvmlDeviceRegisterEvents = nvmlReturn_t (*)(nvmlDevice_t, unsigned long long, nvmlEventSet_t);
using nvmlEventSetWait_v2 = nvmlReturn_t (*)(nvmlEventSet_t, nvmlEventData_t*, unsigned int);
using nvmlEventSetFree = nvmlReturn_t (*)(nvmlEventSet_t);
using nvmlDeviceGetIndex = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
// MIG.
using nvmlDeviceGetMigMode = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*, unsigned int*);
using nvmlDeviceGetMaxMigDeviceCount = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlDeviceGetMigDeviceHandleByIndex = nvmlReturn_t (*)(nvmlDevice_t, unsigned int,
                                                             nvmlDevice_t*);
using nvmlDeviceGetDeviceHandleFromMigDeviceHandle = nvmlReturn_t (*)(nvmlDevice_t, nvmlDevice_t*);
using nvmlDeviceGetGpuInstanceId = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlDeviceGetComputeInstanceId = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlDeviceGetGpuInstanceById = nvmlReturn_t (*)(nvmlDevice_t, unsigned int,
                                                      nvmlGpuInstance_t*);
using nvmlGpuInstanceGetInfo = nvmlReturn_t (*)(nvmlGpuInstance_t, nvmlGpuInstanceInfo_t*);
using nvmlGpuInstanceGetComputeInstanceById = nvmlReturn_t (*)(nvmlGpuInstance_t, unsigned int,
                                                               nvmlComputeInstance_t*);
using nvmlComputeInstanceGetInfo_v2 = nvmlReturn_t (*)(nvmlComputeInstance_t,
                                                       nvmlComputeInstanceInfo_t*);
}  // namespace fn

// Every function the main handle looks up, in one list: X(name). Starting and shutting down are
// the handle's own; the rest are the queries its users make.
#define KORVEN_NVML_MAIN_FUNCTIONS(X) \
  KORVEN_NVML_START_FUNCTIONS(X)      \
  KORVEN_NVML_QUERY_FUNCTIONS(X)

// Kept apart from the queries so that starting and shutting down can be expanded on their own;
// together the two lists form the main list above.
#define KORVEN_NVML_START_FUNCTIONS(X) \
  X(nvmlInit_v2)                       \
  X(nvmlShutdown)

// Thirty-seven names, each needing an alias of the same name in fn; five of them reappear in the
// MIG shared list, so expanding this list and the MIG list into one scope would declare those five
// twice.
#define KORVEN_NVML_QUERY_FUNCTIONS(X)         \
  X(nvmlDeviceGetCount_v2)                     \
  X(nvmlDeviceGetHandleByIndex_v2)             \
  X(nvmlDeviceGetUUID)                         \
  X(nvmlDeviceGetPciInfo_v3)                   \
  X(nvmlSystemGetDriverVersion)                \
  X(nvmlSystemGetNVMLVersion)                  \
  X(nvmlSystemGetCudaDriverVersion_v2)         \
  X(nvmlDeviceGetCurrPcieLinkGeneration)       \
  X(nvmlDeviceGetCurrPcieLinkWidth)            \
  X(nvmlDeviceGetUtilizationRates)             \
  X(nvmlDeviceGetMemoryInfo)                   \
  X(nvmlDeviceGetTemperature)                  \
  X(nvmlDeviceGetPowerUsage)                   \
  X(nvmlDeviceGetPowerManagementLimit)         \
  X(nvmlDeviceGetFanSpeed_v2)                  \
  X(nvmlDeviceGetClockInfo)                    \
  X(nvmlDeviceGetPerformanceState)             \
  X(nvmlDeviceGetBAR1MemoryInfo)               \
  X(nvmlDeviceGetEncoderUtilization)           \
  X(nvmlDeviceGetDecoderUtilization)           \
  X(nvmlDeviceGetTotalEccErrors)               \
  X(nvmlDeviceGetEccMode)                      \
  X(nvmlDeviceGetCurrentClocksThrottleReasons) \
  X(nvmlDeviceGetPcieThroughput)               \
  X(nvmlDeviceGetMaxPcieLinkGeneration)        \
  X(nvmlDeviceGetMaxPcieLinkWidth)             \
  X(nvmlDeviceGetPcieSpeed)                    \
  X(nvmlDeviceGetNvLinkState)                  \
  X(nvmlDeviceSetNvLinkUtilizationControl)     \
  X(nvmlDeviceGetNvLinkUtilizationCounter)     \
  X(nvmlDeviceGetNvLinkErrorCounter)           \
  X(nvmlDeviceGetPcieReplayCounter)            \
  X(nvmlEventSetCreate)                        \
  X(nvmlDeviceRegisterEvents)                  \
  X(nvmlEventSetWait_v2)                       \
  X(nvmlEventSetFree)                          \
  X(nvmlDeviceGetIndex)

// The ten functions only the MIG probe looks up, in the order it resolves them.
#define KORVEN_NVML_MIG_ONLY_FUNCTIONS(X)         \
  X(nvmlDeviceGetMigMode)                         \
  X(nvmlDeviceGetMaxMigDeviceCount)               \
  X(nvmlDeviceGetMigDeviceHandleByIndex)          \
  X(nvmlDeviceGetDeviceHandleFromMigDeviceHandle) \
  X(nvmlDeviceGetGpuInstanceId)                   \
  X(nvmlDeviceGetComputeInstanceId)               \
  X(nvmlDeviceGetGpuInstanceById)                 \
  X(nvmlGpuInstanceGetInfo)                       \
  X(nvmlGpuInstanceGetComputeInstanceById)        \
  X(nvmlComputeInstanceGetInfo_v2)

// The five functions of the main list that the MIG probe also looks up, in the order it resolves
// them.
#define KORVEN_NVML_MIG_SHARED_FUNCTIONS(X) \
  X(nvmlDeviceGetUUID)                      \
  X(nvmlDeviceGetMemoryInfo)                \
  X(nvmlDeviceGetUtilizationRates)          \
  X(nvmlDeviceGetBAR1MemoryInfo)            \
  X(nvmlDeviceGetTotalEccErrors)

// The fifteen functions of the MIG probe, in the order it resolves them.
#define KORVEN_NVML_MIG_FUNCTIONS(X) \
  KORVEN_NVML_MIG_ONLY_FUNCTIONS(X)  \
  KORVEN_NVML_MIG_SHARED_FUNCTIONS(X)

// Layout of every structure (64-bit Linux).
static_assert(sizeof(void*) == 8, "the library's structures are laid out for 64-bit targets");
// Each size asserted below is the plain sum of its fields, here 16 + 5 × 4 + 32 = 68, so none of
// these structures has padding; a field whose alignment breaks that sum fails the build.
static_assert(sizeof(nvmlPciInfo_t) == 68);
static_assert(offsetof(nvmlPciInfo_t, busIdLegacy) == 0);
static_assert(offsetof(nvmlPciInfo_t, domain) == 16);
static_assert(offsetof(nvmlPciInfo_t, bus) == 20);
static_assert(offsetof(nvmlPciInfo_t, device) == 24);
static_assert(offsetof(nvmlPciInfo_t, pciDeviceId) == 28);
static_assert(offsetof(nvmlPciInfo_t, pciSubSystemId) == 32);
static_assert(offsetof(nvmlPciInfo_t, busId) == 36);
static_assert(sizeof(nvmlUtilization_t) == 8);
static_assert(offsetof(nvmlUtilization_t, gpu) == 0);
static_assert(offsetof(nvmlUtilization_t, memory) == 4);
static_assert(sizeof(nvmlMemory_t) == 24);
static_assert(offsetof(nvmlMemory_t, total) == 0);
static_assert(offsetof(nvmlMemory_t, free) == 8);
static_assert(offsetof(nvmlMemory_t, used) == 16);
static_assert(sizeof(nvmlBAR1Memory_t) == 24);
static_assert(offsetof(nvmlBAR1Memory_t, bar1Total) == 0);
static_assert(offsetof(nvmlBAR1Memory_t, bar1Free) == 8);
static_assert(offsetof(nvmlBAR1Memory_t, bar1Used) == 16);
static_assert(sizeof(nvmlNvLinkUtilizationControl_t) == 8);
static_assert(offsetof(nvmlNvLinkUtilizationControl_t, units) == 0);
static_assert(offsetof(nvmlNvLinkUtilizationControl_t, pktfilter) == 4);
// These offsets depend on the 8-byte pointer asserted first; with a 4-byte device handle the
// 64-bit fields would not sit at 8 and 16.
static_assert(sizeof(nvmlEventData_t) == 32);
static_assert(offsetof(nvmlEventData_t, device) == 0);
static_assert(offsetof(nvmlEventData_t, eventType) == 8);
static_assert(offsetof(nvmlEventData_t, eventData) == 16);
static_assert(offsetof(nvmlEventData_t, gpuInstanceId) == 24);
static_assert(offsetof(nvmlEventData_t, computeInstanceId) == 28);
static_assert(sizeof(nvmlGpuInstancePlacement_t) == 8);
static_assert(offsetof(nvmlGpuInstancePlacement_t, start) == 0);
static_assert(offsetof(nvmlGpuInstancePlacement_t, size) == 4);
// Placement at 16 confirms that nesting adds no padding: the inner structure's alignment is that
// of unsigned int.
static_assert(sizeof(nvmlGpuInstanceInfo_t) == 24);
static_assert(offsetof(nvmlGpuInstanceInfo_t, device) == 0);
static_assert(offsetof(nvmlGpuInstanceInfo_t, id) == 8);
static_assert(offsetof(nvmlGpuInstanceInfo_t, profileId) == 12);
static_assert(offsetof(nvmlGpuInstanceInfo_t, placement) == 16);
static_assert(sizeof(nvmlComputeInstancePlacement_t) == 8);
static_assert(offsetof(nvmlComputeInstancePlacement_t, start) == 0);
static_assert(offsetof(nvmlComputeInstancePlacement_t, size) == 4);
// Two handles take the first 16 bytes, then the two ids and the 8-byte placement fill the rest, 8
// + 8 + 4 + 4 + 8 = 32.
static_assert(sizeof(nvmlComputeInstanceInfo_t) == 32);
static_assert(offsetof(nvmlComputeInstanceInfo_t, device) == 0);
static_assert(offsetof(nvmlComputeInstanceInfo_t, gpuInstance) == 8);
static_assert(offsetof(nvmlComputeInstanceInfo_t, id) == 16);
static_assert(offsetof(nvmlComputeInstanceInfo_t, profileId) == 20);
static_assert(offsetof(nvmlComputeInstanceInfo_t, placement) == 24);

}  // namespace agent_core::nvml
