#pragma once
// Run-time access to the GPU management library: open it by name, look every function up,
// start it, and shut it down again when the handle goes. A function the library lacks fails
// only its own calls (with the "function not found" code).
#include <memory>
#include <string>

#include "base/result.hpp"
#include "nvml/types.hpp"

namespace agent_core::nvml {

// Where the library is looked for. Production uses the defaults; tests point them at a
// stand-in. Not a user-visible setting.
struct LibraryPaths {
  std::string main = "libnvidia-ml.so";
  std::string mig = "libnvidia-ml.so.1";
};

// Our own description of a result code (the library's texts are not used).
std::string error_description(nvmlReturn_t code);

// A dynamically opened shared object, closed when the value goes.
class DynamicLibrary {
 public:
  // Lazy binding, local symbols. The error carries the loader's text.
  static Result<DynamicLibrary> open(const std::string& path);
  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();
  void* symbol(const char* name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// One started instance of the library. Each user (collector, event worker) holds its own.
class Handle {
 public:
  // Opens `path`, resolves every function and calls nvmlInit_v2. The error's message is the
  // description text (loader text for a missing library, the code's description otherwise).
  static Result<std::unique_ptr<Handle>> init(const std::string& path);
  ~Handle();  // nvmlShutdown, then the library is closed
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

#define KORVEN_NVML_DECLARE_CALL(name)                                         \
  template <class... A>                                                        \
  nvmlReturn_t name(A... args) const {                                         \
    return fns_.name != nullptr ? fns_.name(args...) : kErrorFunctionNotFound; \
  }
  KORVEN_NVML_MAIN_FUNCTIONS(KORVEN_NVML_DECLARE_CALL)
#undef KORVEN_NVML_DECLARE_CALL

 private:
  struct Functions {
#define KORVEN_NVML_DECLARE_POINTER(name) fn::name name = nullptr;
    KORVEN_NVML_MAIN_FUNCTIONS(KORVEN_NVML_DECLARE_POINTER)
#undef KORVEN_NVML_DECLARE_POINTER
  };
  explicit Handle(DynamicLibrary library);

  DynamicLibrary library_;
  Functions fns_;
  bool started_ = false;
};

// The MIG probe's own short-lived view of the library: every one of its fifteen functions must
// be present, or opening fails.
class MigLibrary {
 public:
  static Result<MigLibrary> open(const std::string& path);

#define KORVEN_NVML_DECLARE_MIG_CALL(name) \
  template <class... A>                    \
  nvmlReturn_t name(A... args) const {     \
    return fns_.name(args...);             \
  }
  KORVEN_NVML_MIG_FUNCTIONS(KORVEN_NVML_DECLARE_MIG_CALL)
#undef KORVEN_NVML_DECLARE_MIG_CALL

 private:
  struct Functions {
#define KORVEN_NVML_DECLARE_POINTER(name) fn::name name = nullptr;
    KORVEN_NVML_MIG_FUNCTIONS(KORVEN_NVML_DECLARE_POINTER)
#undef KORVEN_NVML_DECLARE_POINTER
  };
  MigLibrary(DynamicLibrary library, Functions fns) : library_(std::move(library)), fns_(fns) {}

  DynamicLibrary library_;
  Functions fns_;
};

// Reads a NUL-terminated text out of a fixed buffer (never past its end).
std::string text_from_buffer(const char* buffer, std::size_t size);

}  // namespace agent_core::nvml
