#pragma once
// Run-time access to the GPU management library: open it by name, look every function up,
// start it, and shut it down again when the handle goes. A function the library lacks fails
// only its own calls (with the "function not found" code). A call into it can block for ever (a
// GPU off the bus, a wedged driver), so every call is announced to the bounded calls' watch.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "nvml/types.hpp"
#include "runtime/bounded_calls.hpp"

namespace agent_core::nvml {

// Where the library is looked for. Production uses the defaults; tests point them at a
// stand-in. Not a user-visible setting.
struct LibraryPaths {
  std::string main = "libnvidia-ml.so";
  std::string mig = "libnvidia-ml.so.1";
};

// Our own description of a result code (the library's texts are not used).
std::string error_description(nvmlReturn_t code);

// Libraries loaded for good (never unloaded by a close): for each name opened, the name the
// loader was handed. The loader finds such a library again by that name alone, without touching
// a file, so opening it again needs neither the look at its file nor a load in a child. Not
// synchronised: its owner's lock guards it.
struct ResidentNames {
  std::map<std::string, std::string> loaded_as;
};

// A dynamically opened shared object, closed when the value goes.
class DynamicLibrary {
 public:
  // Lazy binding, local symbols. The error carries the loader's text. With `resident`, the
  // library stays loaded after its close, and its name is kept there.
  static Result<DynamicLibrary> open(const std::string& path, ResidentNames* resident = nullptr);
  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();
  void* symbol(const char* name) const;
  // Closes it now; then it has no symbols.
  void close();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// How a call into the library is announced to the bounded calls: the whole library is one key,
// so that at most one thread is ever held in it, and a call is named by its function. Opening
// and closing it are calls too: they run the library's own code, and its file can be on a
// mount that does not answer.
inline constexpr std::string_view kLibraryKey = "the GPU library";
runtime::OutsideCall library_call(const char* function);
runtime::OutsideCall library_open(const std::string& path);
runtime::OutsideCall library_close(const std::string& path);

// Thrown by a call that came back after its caller had stopped waiting: what it returned is not
// used, and the job ends there.
struct CameBackLate {};

// The watch of a thread of its own that nothing waits for (the event worker): it announces
// nothing and is never given up.
class OwnThreadWatch final : public runtime::CallWatch {
 public:
  void entering(runtime::OutsideCall) override {}
  void left() override {}
  bool given_up() const override { return false; }
};

namespace detail {
// One call of `function`, announced to `watch` around it.
template <class Fn, class... A>
nvmlReturn_t announced(runtime::CallWatch& watch, const char* function, Fn fn, A... args) {
  if (fn == nullptr) return kErrorFunctionNotFound;
  watch.entering(library_call(function));
  const nvmlReturn_t rc = fn(args...);
  watch.left();
  if (watch.given_up()) throw CameBackLate{};
  return rc;
}
}  // namespace detail

// One started instance of the library. Each user (collector, event worker) holds its own.
class Handle {
 public:
  // Opens `path`, resolves every function and calls nvmlInit_v2, announced to `watch` as one
  // call named by nvmlInit_v2. The error's message is the description text (loader text for a
  // missing library, the code's description otherwise). A start that comes back late is still
  // returned, for the caller to take the library up then.
  static Result<std::unique_ptr<Handle>> init(const std::string& path, runtime::CallWatch& watch);
  // nvmlShutdown, then the library is closed. Whoever drops the last reference makes that
  // call, so a user that must not be held drops it on a bounded call of its own.
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // The only way to the library's queries: each is announced to the watch of the job that
  // makes it, so that one that does not return holds only that job's worker.
  class Calls {
   public:
#define KORVEN_NVML_DECLARE_CALL(name)                                   \
  template <class... A>                                                  \
  nvmlReturn_t name(A... args) const {                                   \
    return detail::announced(watch_, #name, handle_.fns_.name, args...); \
  }
    KORVEN_NVML_QUERY_FUNCTIONS(KORVEN_NVML_DECLARE_CALL)
#undef KORVEN_NVML_DECLARE_CALL

   private:
    friend class Handle;
    Calls(const Handle& handle, runtime::CallWatch& watch) : handle_(handle), watch_(watch) {}
    const Handle& handle_;
    runtime::CallWatch& watch_;
  };
  Calls calls(runtime::CallWatch& watch) const {
    return Calls(*this, watch);
  }

 private:
  struct Functions {
#define KORVEN_NVML_DECLARE_POINTER(name) fn::name name = nullptr;
    KORVEN_NVML_MAIN_FUNCTIONS(KORVEN_NVML_DECLARE_POINTER)
#undef KORVEN_NVML_DECLARE_POINTER
  };
  explicit Handle(DynamicLibrary library);
  static Result<std::unique_ptr<Handle>> start(const std::string& path);

  DynamicLibrary library_;
  Functions fns_;
  bool started_ = false;
};

// The MIG probe's own short-lived view of the library: every one of its fifteen functions must
// be present, or opening fails.
class MigLibrary {
 public:
  // The open and the look-ups, announced to `watch` as one call; throws as a call does when it
  // is refused or comes back late.
  // With `resident`, the library stays loaded between views (see ResidentNames): a probe at every
  // collection then opens no file again.
  static Result<MigLibrary> open(const std::string& path, runtime::CallWatch& watch,
                                 ResidentNames* resident = nullptr);
  // Announced to `watch`, and throws as a call does when it comes back late. A view that goes
  // without it (its probe ended on a call that was refused or came back late) is closed where
  // it goes.
  void close(runtime::CallWatch& watch);

  // As the main handle's: every call announced to the watch of the job that makes it.
  class Calls {
   public:
#define KORVEN_NVML_DECLARE_MIG_CALL(name)                                \
  template <class... A>                                                   \
  nvmlReturn_t name(A... args) const {                                    \
    return detail::announced(watch_, #name, library_.fns_.name, args...); \
  }
    KORVEN_NVML_MIG_FUNCTIONS(KORVEN_NVML_DECLARE_MIG_CALL)
#undef KORVEN_NVML_DECLARE_MIG_CALL

   private:
    friend class MigLibrary;
    Calls(const MigLibrary& library, runtime::CallWatch& watch)
        : library_(library), watch_(watch) {}
    const MigLibrary& library_;
    runtime::CallWatch& watch_;
  };
  Calls calls(runtime::CallWatch& watch) const {
    return Calls(*this, watch);
  }

 private:
  struct Functions {
#define KORVEN_NVML_DECLARE_POINTER(name) fn::name name = nullptr;
    KORVEN_NVML_MIG_FUNCTIONS(KORVEN_NVML_DECLARE_POINTER)
#undef KORVEN_NVML_DECLARE_POINTER
  };
  MigLibrary(std::string path, DynamicLibrary library, Functions fns)
      : path_(std::move(path)), library_(std::move(library)), fns_(fns) {}

  std::string path_;
  DynamicLibrary library_;
  Functions fns_;
};

// Reads a NUL-terminated text out of a fixed buffer (never past its end).
std::string text_from_buffer(const char* buffer, std::size_t size);

}  // namespace agent_core::nvml
