#include "nvml/library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "nvml/library_file.hpp"
#include "runtime/stop_signals.hpp"
#include "runtime/trial_load.hpp"
#include "text/format.hpp"

namespace agent_core::nvml {

std::string error_description(nvmlReturn_t code) {
  switch (code) {
    case kSuccess:
      return "Success";
    case kErrorUninitialized:
      return "Uninitialized";
    case kErrorInvalidArgument:
      return "Invalid Argument";
    case kErrorNotSupported:
      return "Not Supported";
    case kErrorNoPermission:
      return "Insufficient Permissions";
    case 5:
      return "Already Initialized";
    case kErrorNotFound:
      return "Not Found";
    case kErrorInsufficientSize:
      return "Insufficient Size";
    case 8:
      return "Insufficient External Power";
    case kErrorDriverNotLoaded:
      return "Driver Not Loaded";
    case kErrorTimeout:
      return "Timeout";
    case 11:
      return "Interrupted by IRQ";
    case kErrorLibraryNotFound:
      return "Library Not Found";
    case kErrorFunctionNotFound:
      return "Function Not Found";
    case 14:
      return "Corrupted infoROM";
    case kErrorGpuIsLost:
      return "GPU is lost";
    case kErrorUnknown:
      return "Unknown Error";
    default:
      return "Unknown Error (code " + std::to_string(code) + ")";
  }
}

namespace {
// dlerror() is process-wide state; keep open+dlerror pairs together.
std::mutex& loader_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

namespace {

// The name to hand the loader, once the file and a child's load of it have shown that the load
// returns; or why it does not load.
Result<std::string> tried_name(const std::string& path, int flags) {
  const char* search_list = std::getenv("LD_LIBRARY_PATH");
  Result<std::optional<std::string>> file =
      checked_library_file(path, search_list != nullptr ? search_list : "");
  if (!file.ok()) return std::move(file).error();
  std::string name = file->value_or(path);
  runtime::TrialLoad tried = runtime::trial_load(name, flags);
  // One the loader would pass over (another machine's, say): it goes on searching as before. A
  // load that ended its process is not made again.
  if (tried.end == runtime::TrialLoad::End::Refused && name != path) {
    name = path;
    tried = runtime::trial_load(name, flags);
  }
  if (tried.end != runtime::TrialLoad::End::Loaded)
    return Error(!tried.why.empty() ? tried.why : "cannot open " + path);
  return name;
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::open(const std::string& path, ResidentNames* resident) {
  const int flags = RTLD_LAZY | RTLD_LOCAL | (resident != nullptr ? RTLD_NODELETE : 0);
  // The file is opened and looked at here first, and then loaded in a child, outside the
  // loader's lock, which every thread start of the process waits for while the loader holds it.
  // A resident library is found again by the name the loader was handed.
  Result<std::string> name = [&]() -> Result<std::string> {
    if (resident != nullptr) {
      if (auto known = resident->loaded_as.find(path); known != resident->loaded_as.end())
        return known->second;
    }
    return tried_name(path, flags);
  }();
  if (!name.ok()) return std::move(name).error();
  // A thread the library's constructors start inherits this mask: it must not take the stop
  // signals, which only the thread meant for them may.
  runtime::StopSignalsHeld held;
  std::lock_guard lock(loader_mutex());
  void* handle = ::dlopen(name->c_str(), flags);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error(why != nullptr ? std::string(why) : "cannot open " + path);
  }
  if (resident != nullptr) resident->loaded_as.emplace(path, *name);
  return DynamicLibrary(handle);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  close();
}

void DynamicLibrary::close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

void* DynamicLibrary::symbol(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

Handle::Handle(DynamicLibrary library) : library_(std::move(library)) {
#define KORVEN_NVML_RESOLVE(name) fns_.name = reinterpret_cast<fn::name>(library_.symbol(#name));
  KORVEN_NVML_MAIN_FUNCTIONS(KORVEN_NVML_RESOLVE)
#undef KORVEN_NVML_RESOLVE
}

runtime::OutsideCall library_call(const char* function) {
  // The free of a collection's event set gives back what a late job holds in the driver.
  const bool releases = std::string_view(function) == "nvmlEventSetFree";
  return {std::string(kLibraryKey), std::string("calling ") + function,
          "an earlier call into the GPU library", releases};
}

runtime::OutsideCall library_open(const std::string& path) {
  return {std::string(kLibraryKey), "opening " + text::escape_for_log(path),
          "an earlier call into the GPU library"};
}

runtime::OutsideCall library_close(const std::string& path) {
  return {std::string(kLibraryKey), "closing " + text::escape_for_log(path),
          "an earlier call into the GPU library", true};
}

Result<std::unique_ptr<Handle>> Handle::init(const std::string& path, runtime::CallWatch& watch) {
  // The open and the look-ups are part of the start, in the same call: the library's own code
  // runs in the open (and in the close after a start that failed), and a start that comes back
  // late is still taken up, which a second call, refused once its caller has gone, would not be.
  const runtime::EnteredCall entered(watch, library_call("nvmlInit_v2"));
  return start(path);
}

Result<std::unique_ptr<Handle>> Handle::start(const std::string& path) {
  auto library = DynamicLibrary::open(path);
  if (!library.ok())
    return Error(error_description(kErrorLibraryNotFound) + ": " + library.error().message());
  std::unique_ptr<Handle> handle(new Handle(std::move(library).value()));
  if (handle->fns_.nvmlInit_v2 == nullptr) return Error(error_description(kErrorFunctionNotFound));
  // The library may start its own threads here, on whatever thread starts it (the main thread
  // too); they inherit the mask, so the stop signals stay held back across the start.
  nvmlReturn_t rc = [&] {
    runtime::StopSignalsHeld held;
    return handle->fns_.nvmlInit_v2();
  }();
  if (rc != kSuccess) return Error(error_description(rc));
  handle->started_ = true;
  return handle;
}

Handle::~Handle() {
  if (started_ && fns_.nvmlShutdown != nullptr) fns_.nvmlShutdown();
}

Result<MigLibrary> MigLibrary::open(const std::string& path, runtime::CallWatch& watch,
                                    ResidentNames* resident) {
  Result<MigLibrary> opened = [&]() -> Result<MigLibrary> {
    const runtime::EnteredCall entered(watch, library_open(path));
    auto library = DynamicLibrary::open(path, resident);
    if (!library.ok()) return std::move(library).error();
    Functions fns;
#define KORVEN_NVML_RESOLVE_MIG(name)                            \
  fns.name = reinterpret_cast<fn::name>(library->symbol(#name)); \
  if (fns.name == nullptr) return Error("missing function " #name);
    KORVEN_NVML_MIG_FUNCTIONS(KORVEN_NVML_RESOLVE_MIG)
#undef KORVEN_NVML_RESOLVE_MIG
    return MigLibrary(path, std::move(library).value(), fns);
  }();
  if (watch.given_up()) throw CameBackLate{};
  return opened;
}

void MigLibrary::close(runtime::CallWatch& watch) {
  {
    const runtime::EnteredCall entered(watch, library_close(path_));
    library_.close();
  }
  if (watch.given_up()) throw CameBackLate{};
}

std::string text_from_buffer(const char* buffer, std::size_t size) {
  const void* end = std::memchr(buffer, 0, size);
  std::size_t n =
      end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - buffer) : size;
  return std::string(buffer, n);
}

}  // namespace agent_core::nvml
