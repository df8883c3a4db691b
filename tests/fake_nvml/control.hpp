/*
 * Loads the fake GPU library into the test process and exposes each of its control functions as a
 * method; construction throws if the library cannot be opened or any control symbol is absent, so
 * every method of a built Control has a valid pointer behind it. The helpers fail, block and
 * release build setting keys of the form fail.<function>[.<target>] and block.<function> and pass
 * them through set. The library stays loaded until the Control is destroyed, which is why copies
 * are deleted.
 */
#pragma once
// Test-side access to the stand-in GPU library: opens it by path and drives it through its
// exported control functions.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "fake_nvml/fake_api.h"

namespace fake_nvml {

// File names without a slash, so dlopen searches the loader's usual paths for them.
inline constexpr const char* kLibraryFile = "libkorven_fake_nvml.so";
inline constexpr const char* kMinimalLibraryFile = "libkorven_fake_nvml_minimal.so";

class Control {
 public:
  explicit Control(std::string path) : path_(std::move(path)) {
    // RTLD_NOW resolves every symbol of the library at load, so an unresolved one fails here;
    // RTLD_LOCAL keeps its nvml names from satisfying symbol lookups of libraries loaded later.
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
      throw std::runtime_error(std::string("cannot open stand-in library: ") + ::dlerror());
    resolve(reset_, "fake_nvml_reset");
    resolve(set_, "fake_nvml_set");
    resolve(script_, "fake_nvml_apply_script");
    resolve(calls_, "fake_nvml_calls");
    resolve(held_, "fake_nvml_held");
    resolve(init_total_, "fake_nvml_init_total");
    resolve(shutdown_total_, "fake_nvml_shutdown_total");
    resolve(inits_open_, "fake_nvml_inits_with_stop_signals_open");
    resolve(live_, "fake_nvml_live_handles");
    resolve(sets_, "fake_nvml_open_event_sets");
    resolve(raise_, "fake_nvml_raise_event");
    resolve(raise_on_call_, "fake_nvml_raise_event_on_call");
  }
  ~Control() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& path() const { return path_; }
  void reset() const { reset_(); }
  // Throws on an unknown key, so a typo in a test cannot pass silently.
  void set(const std::string& key, const std::string& value) const {
    // set_ answers nonzero for an unknown key.
    if (set_(key.c_str(), value.c_str()) != 0)
      throw std::invalid_argument("unknown stand-in key " + key);
  }
  void set(const std::string& key, unsigned long long value) const {
    set(key, std::to_string(value));
  }
  void script(const std::string& text) const {
    // Every line of the text is applied even when some are bad; the count of bad lines only
    // decides whether this throws afterwards.
    if (script_(text.c_str()) != 0) throw std::invalid_argument("bad stand-in script line");
  }
  // Makes `function` fail with `code` for `target` ("" = every call).
  void fail(const std::string& function, int code, const std::string& target = "") const {
    set("fail." + function + (target.empty() ? "" : "." + target), std::to_string(code));
  }
  unsigned long long calls(const std::string& function) const { return calls_(function.c_str()); }
  // Makes every call of `function` wait, until release() (or a reset) lets them go.
  void block(const std::string& function) const { set("block." + function, "1"); }
  // Setting the flag to 0 wakes the held threads, which then leave the block and go on with their
  // call.
  void release(const std::string& function) const { set("block." + function, "0"); }
  // Threads that a block holds in `function` now.
  unsigned long long held(const std::string& function) const { return held_(function.c_str()); }
  unsigned long long init_total() const { return init_total_(); }
  unsigned long long shutdown_total() const { return shutdown_total_(); }
  unsigned long long inits_with_stop_signals_open() const { return inits_open_(); }
  long long live_handles() const { return live_(); }
  long long open_event_sets() const { return sets_(); }
  void raise_event(unsigned gpu, unsigned long long type, unsigned long long data = 0) const {
    raise_(gpu, type, data);
  }
  void raise_event_on_call(const std::string& function, unsigned gpu, unsigned long long type,
                           unsigned long long data = 0) const {
    raise_on_call_(function.c_str(), gpu, type, data);
  }

 private:
  // F is deduced from the member, so each raw symbol is cast to exactly the pointer type declared
  // for it in fake_api.h.
  template <class F>
  void resolve(F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(handle_, name));
    if (f == nullptr) throw std::runtime_error(std::string("stand-in library lacks ") + name);
  }

  std::string path_;
  void* handle_ = nullptr;
  // decltype ties each pointer type to its declaration, so changing a signature in fake_api.h
  // changes the member with it.
  decltype(&fake_nvml_reset) reset_ = nullptr;
  decltype(&fake_nvml_inits_with_stop_signals_open) inits_open_ = nullptr;
  decltype(&fake_nvml_set) set_ = nullptr;
  decltype(&fake_nvml_apply_script) script_ = nullptr;
  decltype(&fake_nvml_calls) calls_ = nullptr;
  decltype(&fake_nvml_held) held_ = nullptr;
  decltype(&fake_nvml_init_total) init_total_ = nullptr;
  decltype(&fake_nvml_shutdown_total) shutdown_total_ = nullptr;
  decltype(&fake_nvml_live_handles) live_ = nullptr;
  decltype(&fake_nvml_open_event_sets) sets_ = nullptr;
  decltype(&fake_nvml_raise_event) raise_ = nullptr;
  decltype(&fake_nvml_raise_event_on_call) raise_on_call_ = nullptr;
};

}  // namespace fake_nvml
