// The run-time loader of the GPU library, against the stand-in library.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_nvml/control.hpp"
#include "nvml/library.hpp"
#include "nvml/library_file.hpp"
#include "runtime/trial_load.hpp"
#include "support/fixture_tree.hpp"
#include "support/stuck_file.hpp"

namespace {

namespace nv = agent_core::nvml;

std::string fake_path(const char* file = fake_nvml::kLibraryFile) {
  return std::string(KORVEN_FAKE_NVML_DIR) + "/" + file;
}

// Records what the calls announce; `late` makes every call come back after its caller gave up.
class RecordingWatch final : public agent_core::runtime::CallWatch {
 public:
  void entering(agent_core::runtime::OutsideCall call) override {
    EXPECT_FALSE(inside) << call.what << " entered inside another call";
    inside = true;
    keys.push_back(call.key);
    whats.push_back(call.what);
  }
  void left() override {
    EXPECT_TRUE(inside);
    inside = false;
  }
  bool given_up() const override { return late; }

  bool late = false;
  bool inside = false;
  std::vector<std::string> keys;
  std::vector<std::string> whats;
};

class NvmlLoader : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  fake_nvml::Control fake{fake_path()};
  nv::OwnThreadWatch unwatched;
};

TEST_F(NvmlLoader, StartsCallsAndShutsDownOncePerHandle) {
  fake.set("device_count", 3);
  {
    auto a = nv::Handle::init(fake.path(), unwatched);
    auto b = nv::Handle::init(fake.path(), unwatched);
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(b.ok());
    unsigned count = 0;
    EXPECT_EQ((*a)->calls(unwatched).nvmlDeviceGetCount_v2(&count), nv::kSuccess);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(fake.live_handles(), 2);
  }
  EXPECT_EQ(fake.init_total(), 2u);
  EXPECT_EQ(fake.shutdown_total(), 2u);
  EXPECT_EQ(fake.live_handles(), 0);
}

// Threads the library starts during its start inherit the starting thread's mask, and only one
// thread of the process may take the stop signals, so the start runs with them held back and the
// caller's mask is as it was afterwards.
TEST_F(NvmlLoader, StartsWithTheStopSignalsHeldBackAndGivesTheMaskBack) {
  sigset_t open_mask, before, after;
  sigemptyset(&open_mask);
  sigaddset(&open_mask, SIGINT);
  sigaddset(&open_mask, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &open_mask, &before), 0);
  {
    auto h = nv::Handle::init(fake.path(), unwatched);
    ASSERT_TRUE(h.ok()) << h.error().message();
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  EXPECT_EQ(fake.init_total(), 1u);
  EXPECT_EQ(fake.inits_with_stop_signals_open(), 0u);
  EXPECT_EQ(sigismember(&after, SIGINT), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
}

TEST_F(NvmlLoader, InitialisationFailures) {
  auto missing = nv::Handle::init(fake_path("libno-such-library.so"), unwatched);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("libno-such-library.so"), std::string::npos)
      << missing.error().message();

  fake.fail("nvmlInit_v2", nv::kErrorDriverNotLoaded);
  auto refused = nv::Handle::init(fake.path(), unwatched);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Driver Not Loaded");
  // A refused start is not shut down.
  EXPECT_EQ(fake.shutdown_total(), 0u);
}

TEST_F(NvmlLoader, MissingFunctionFailsOnlyItsOwnCall) {
  fake_nvml::Control minimal(fake_path(fake_nvml::kMinimalLibraryFile));
  minimal.reset();
  minimal.set("device_count", 1);
  {
    auto h = nv::Handle::init(minimal.path(), unwatched);
    ASSERT_TRUE(h.ok()) << h.error().message();
    const auto calls = (*h)->calls(unwatched);
    unsigned count = 0;
    nvmlDevice_t dev = nullptr;
    EXPECT_EQ(calls.nvmlDeviceGetCount_v2(&count), nv::kSuccess);
    EXPECT_EQ(calls.nvmlDeviceGetHandleByIndex_v2(0u, &dev), nv::kSuccess);
    unsigned temp = 0;
    EXPECT_EQ(calls.nvmlDeviceGetTemperature(dev, nv::kTemperatureGpu, &temp),
              nv::kErrorFunctionNotFound);
    nvmlPciInfo_t pci{};
    EXPECT_EQ(calls.nvmlDeviceGetPciInfo_v3(dev, &pci), nv::kErrorFunctionNotFound);
  }
  EXPECT_EQ(minimal.shutdown_total(), 1u);
}

// Every call into the library, the start and the MIG view's included, is announced by its name
// on the one key of the library, and nothing the library returns after the caller gave up is
// used; a start is kept however late it comes, for the library to be taken up then.
TEST_F(NvmlLoader, EveryCallIsAnnouncedOnTheLibrarysKey) {
  fake.set("device_count", 1);
  RecordingWatch watch;
  auto h = nv::Handle::init(fake.path(), watch);
  ASSERT_TRUE(h.ok()) << h.error().message();
  const auto calls = (*h)->calls(watch);
  unsigned count = 0;
  nvmlDevice_t dev = nullptr;
  unsigned milliwatts = 0;
  ASSERT_EQ(calls.nvmlDeviceGetCount_v2(&count), nv::kSuccess);
  ASSERT_EQ(calls.nvmlDeviceGetHandleByIndex_v2(0u, &dev), nv::kSuccess);
  EXPECT_EQ(calls.nvmlDeviceGetPowerUsage(dev, &milliwatts), nv::kSuccess);
  auto mig = nv::MigLibrary::open(fake.path(), watch);
  ASSERT_TRUE(mig.ok());
  unsigned current = 0, pending = 0;
  EXPECT_EQ(mig->calls(watch).nvmlDeviceGetMigMode(dev, &current, &pending), nv::kSuccess);
  mig->close(watch);
  EXPECT_EQ(watch.whats,
            (std::vector<std::string>{"calling nvmlInit_v2", "calling nvmlDeviceGetCount_v2",
                                      "calling nvmlDeviceGetHandleByIndex_v2",
                                      "calling nvmlDeviceGetPowerUsage", "opening " + fake.path(),
                                      "calling nvmlDeviceGetMigMode", "closing " + fake.path()}));
  EXPECT_EQ(watch.keys, std::vector<std::string>(7, std::string(nv::kLibraryKey)));
  EXPECT_FALSE(watch.inside);

  watch.late = true;
  EXPECT_THROW(calls.nvmlDeviceGetPowerUsage(dev, &milliwatts), nv::CameBackLate);
  EXPECT_EQ(fake.calls("nvmlDeviceGetPowerUsage"), 2u);  // made, but its answer is not used
  auto late_start = nv::Handle::init(fake.path(), watch);
  EXPECT_TRUE(late_start.ok());
  EXPECT_THROW((void)nv::MigLibrary::open(fake.path(), watch), nv::CameBackLate);
}

// The call a thread is in now, for a test on another thread to look at.
class SharedWatch final : public agent_core::runtime::CallWatch {
 public:
  void entering(agent_core::runtime::OutsideCall call) override {
    std::lock_guard lock(mutex_);
    in_ = std::move(call);
  }
  void left() override {
    std::lock_guard lock(mutex_);
    in_.reset();
  }
  bool given_up() const override { return false; }
  // The call it is in (key and name), once it is in one; waits generously.
  std::optional<std::pair<std::string, std::string>> entered() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (in_) return std::pair{in_->key, in_->what};
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool inside() const {
    std::lock_guard lock(mutex_);
    return in_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<agent_core::runtime::OutsideCall> in_;
};

// The two opens of the library, each with the call it is in ("<path>" stands for the library's
// path).
struct Opening {
  const char* opening;
  void (*open)(const std::string& path, agent_core::runtime::CallWatch& watch);
  std::string what;
};
const Opening kOpenings[] = {
    {"the start",
     [](const std::string& path, agent_core::runtime::CallWatch& w) {
       (void)nv::Handle::init(path, w);
     },
     "calling nvmlInit_v2"},
    {"the MIG view",
     [](const std::string& path, agent_core::runtime::CallWatch& w) {
       (void)nv::MigLibrary::open(path, w);
     },
     "opening <path>"},
};

// A copy of the library whose load misbehaves when a file beside it says so, each test's own;
// its dependency beside it too, unless the test puts something else there.
constexpr const char* kMisbehavingDependency = "libkorven_misbehaving_dep.so";
std::string misbehaving_copy(const korven_test::FixtureTree& tree, bool with_dependency = true) {
  const std::string copy = tree.path("libmisbehaving.so");
  std::filesystem::copy_file(fake_path("libkorven_misbehaving_load.so"), copy);
  if (with_dependency)
    std::filesystem::copy_file(fake_path(kMisbehavingDependency),
                               tree.path(kMisbehavingDependency));
  return copy;
}

// Where a load waits (on a mount that does not answer, say): at the library's file, at a file
// of its dependency, or in its own code (a constructor), which only the loader reaches.
enum class Stuck { AtItsFile, AtItsDependency, InItsCode };

// A library whose open does not return until it is released.
struct StuckLibrary {
  explicit StuckLibrary(Stuck where = Stuck::AtItsFile) : where(where) {}
  // The library's path; the file that holds it is made after it.
  std::string library() const {
    if (where == Stuck::AtItsFile) return tree.path("libstuck.so");
    return misbehaving_copy(tree, where == Stuck::InItsCode);
  }
  std::string held_by() const {
    if (where == Stuck::AtItsFile) return path;
    if (where == Stuck::AtItsDependency) return tree.path(kMisbehavingDependency);
    return path + ".wait";
  }
  Stuck where;
  korven_test::FixtureTree tree;
  const std::string path = library();
  korven_test::StuckFile file{held_by()};
};

// Opening the library runs its code and can block as any call can (its file on a mount that
// does not answer, stood for by a FIFO): the start's open and the MIG view's are made inside a
// call announced on the library's key.
TEST_F(NvmlLoader, AnOpenThatDoesNotReturnIsInsideAnAnnouncedCall) {
  for (const Opening& c : kOpenings) {
    SCOPED_TRACE(c.opening);
    StuckLibrary stuck;
    const std::string& path = stuck.path;
    SharedWatch watch;
    std::thread opening([&] { c.open(path, watch); });
    const auto entered = watch.entered();
    stuck.file.release();
    opening.join();
    ASSERT_TRUE(entered.has_value());
    EXPECT_EQ(entered->first, nv::kLibraryKey);
    std::string what = c.what;
    if (auto at = what.find("<path>"); at != std::string::npos) what.replace(at, 6, path);
    EXPECT_EQ(entered->second, what);
    EXPECT_FALSE(watch.inside());
  }
}

// Whether the thread comes to wait in the kernel, in an open of a file or a read of a pipe (waits
// generously).
bool waits_in_kernel(pid_t tid) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    long number = -1;
    if (in >> number && (number == SYS_openat || number == SYS_read)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// While an open is stuck, wherever the load waits, a thread can still be started and another
// library loaded: the loader's locks, which each of these waits for, are not held by an open that
// blocks.
TEST_F(NvmlLoader, AnOpenThatIsStuckHoldsNoThreadStartOrLoadBack) {
  const std::pair<Stuck, const char*> routes[] = {{Stuck::AtItsFile, "at its file"},
                                                  {Stuck::AtItsDependency, "at its dependency"},
                                                  {Stuck::InItsCode, "in its code"}};
  for (const auto& [where, route] : routes) {
    for (const Opening& c : kOpenings) {
      SCOPED_TRACE(std::string(c.opening) + ", " + route);
      StuckLibrary stuck(where);
      const std::string& path = stuck.path;
      SharedWatch watch;
      // Started before the open: one started after it would wait for the loader itself.
      std::promise<void> go;
      std::promise<void> started;
      auto started_future = started.get_future();
      std::thread starter([&] {
        go.get_future().wait();
        std::thread([&] {
          void* other = ::dlopen(fake_path(fake_nvml::kMinimalLibraryFile).c_str(), RTLD_LAZY);
          if (other != nullptr) ::dlclose(other);
          started.set_value();
        }).join();
      });
      std::promise<pid_t> opener;
      std::thread opening([&] {
        opener.set_value(::gettid());
        c.open(path, watch);
      });
      ASSERT_TRUE(watch.entered().has_value());
      // Only once the open waits in the kernel: before that, the loader may not hold its lock.
      EXPECT_TRUE(waits_in_kernel(opener.get_future().get()));
      go.set_value();
      const bool ran =
          started_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      // Still in its call: the load does wait there, and what ran did not wait on it.
      const bool held = watch.inside();
      stuck.file.release();  // lets the thread start and load, should they wait for the loader
      starter.join();
      opening.join();
      EXPECT_TRUE(ran);
      EXPECT_TRUE(held);
    }
  }
}

// The descriptors of a child of this process, once it waits in the kernel in an open holding no
// more than `count` of them (the loader's own, on the library's files, come and go before);
// waits generously. Empty when no child comes to that.
std::vector<std::pair<int, std::string>> child_descriptors_once_waiting(std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      pid_t parent = 0;
      if (!std::getline(stat, line) || line.rfind(')') == std::string::npos ||
          std::sscanf(line.c_str() + line.rfind(')') + 1, " %*c %d", &parent) != 1 ||
          parent != ::getpid())
        continue;
      std::ifstream syscall(entry.path() / "syscall");
      long number = -1;
      if (!(syscall >> number) || number != SYS_openat) continue;
      std::vector<std::pair<int, std::string>> held;
      std::error_code error;
      for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", error))
        held.emplace_back(std::stoi(fd.path().filename()),
                          std::filesystem::read_symlink(fd.path(), error).string());
      if (!error && held.size() == count) {
        std::sort(held.begin(), held.end());
        return held;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// A load stuck in the child that tries it keeps none of the caller's descriptors, its standard
// streams neither: a child that not even SIGKILL ends (a file system that never answers) would
// hold them past the caller's end. It keeps its three streams and its report.
TEST_F(NvmlLoader, AStuckTrialHoldsNoneOfTheCallersDescriptors) {
  StuckLibrary stuck(Stuck::InItsCode);
  std::thread opening([&] { (void)nv::Handle::init(stuck.path, unwatched); });
  const std::vector<std::pair<int, std::string>> held = child_descriptors_once_waiting(4);
  stuck.file.release();
  opening.join();
  ASSERT_EQ(held.size(), 4u);
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(held[fd], std::make_pair(fd, std::string("/dev/null")));
  EXPECT_EQ(held[3].first, 3);
  EXPECT_EQ(held[3].second.rfind("pipe:", 0), 0u) << held[3].second;
}

// A library whose load ends the process that loads it (a constructor that kills it) is refused
// with how that process ended, and the caller's process goes on. The load is made once: one
// found along the search list is not handed to the loader's own search again.
TEST_F(NvmlLoader, ALibraryWhoseLoadEndsItsProcessIsRefused) {
  korven_test::FixtureTree tree;
  const std::string path = misbehaving_copy(tree);
  tree.write("libmisbehaving.so.crash", "");
  const std::string ended =
      "the library's load ended the process that made it (signal " + std::to_string(SIGKILL) + ")";
  const char* const search_list = std::getenv("LD_LIBRARY_PATH");
  const std::string kept = search_list != nullptr ? search_list : "";
  ::setenv("LD_LIBRARY_PATH", tree.path().c_str(), 1);
  for (const std::string& name : {path, std::string("libmisbehaving.so")}) {
    SCOPED_TRACE(name);
    auto start = nv::Handle::init(name, unwatched);
    ASSERT_FALSE(start.ok());
    EXPECT_EQ(start.error().message(), "Library Not Found: " + ended);
    auto mig = nv::MigLibrary::open(name, unwatched);
    ASSERT_FALSE(mig.ok());
    EXPECT_EQ(mig.error().message(), ended);
  }
  if (search_list != nullptr)
    ::setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
  else
    ::unsetenv("LD_LIBRARY_PATH");
}

// Without a child there is no load at all: it is refused with why no child was made.
TEST(NvmlTrialLoad, WithoutAChildNothingIsLoaded) {
  const agent_core::runtime::TrialLoad tried =
      agent_core::runtime::trial_load(fake_path(), RTLD_LAZY | RTLD_LOCAL, [] {
        errno = EAGAIN;
        return pid_t{-1};
      });
  EXPECT_EQ(tried.end, agent_core::runtime::TrialLoad::End::Failed);
  EXPECT_EQ(tried.why, std::string("cannot make a process to try the library's load in: ") +
                           std::strerror(EAGAIN));
}

// What the loader would block on or fault on is refused before it is handed the file; what it
// refuses at once in its own words still reaches it.
TEST_F(NvmlLoader, FilesTheLoaderCannotMapSafelyAreRefused) {
  korven_test::FixtureTree tree;
  std::ifstream whole(fake.path(), std::ios::binary);
  const std::string library((std::istreambuf_iterator<char>(whole)), {});
  const std::string truncated = tree.path("libtruncated.so");
  std::ofstream(truncated, std::ios::binary) << library.substr(0, library.size() / 3);
  const std::string directory = tree.path("libdirectory.so");
  std::filesystem::create_directories(directory);
  const std::string device = tree.path("libdevice.so");
  std::filesystem::create_symlink("/dev/zero", device);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {truncated, truncated + ": file too short"},
      {device, device + ": not a regular file"},
      {directory, directory + ": cannot read file data: Is a directory"},
  };
  for (const Case& c : cases) {
    auto start = nv::Handle::init(c.path, unwatched);
    ASSERT_FALSE(start.ok()) << c.path;
    EXPECT_EQ(start.error().message(), "Library Not Found: " + c.error);
    auto mig = nv::MigLibrary::open(c.path, unwatched);
    ASSERT_FALSE(mig.ok()) << c.path;
    EXPECT_EQ(mig.error().message(), c.error);
  }
  EXPECT_EQ(fake.live_handles(), 0u);
}

TEST(NvmlLibraryFile, NamesWithoutASlashAreLookedForAlongTheSearchList) {
  struct Case {
    const char* list;
    std::vector<std::string> candidates;
  } cases[] = {
      {"", {}},
      {"/a", {"/a/lib.so"}},
      {"/a:/b;/c", {"/a/lib.so", "/b/lib.so", "/c/lib.so"}},
      {"/a::/b", {"/a/lib.so", "lib.so", "/b/lib.so"}},
      // The loader expands these itself: the search is left to it from there on.
      {"/a:$ORIGIN/lib:/b", {"/a/lib.so"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nv::search_candidates("lib.so", c.list), c.candidates) << c.list;
}

// A library opened resident stays loaded after its view has gone: a later view finds it without
// its file, so a MIG probe at every collection opens no file and loads nothing in a child again.
TEST_F(NvmlLoader, AResidentLibraryOpensAgainWithoutTouchingItsFile) {
  // A library no other test's load needs: one kept loaded can stand in for a dependency of the
  // same name.
  korven_test::FixtureTree tree;
  const std::string path = tree.path("libplain.so");
  std::filesystem::copy_file(fake_path("libkorven_plain_library.so"), path);
  nv::ResidentNames resident;
  auto open_view = [&] {
    auto view = nv::MigLibrary::open(path, unwatched, &resident);
    return view.ok() ? std::string("opened") : view.error().message();
  };
  // It lacks the view's functions, but it loaded.
  const std::string first = open_view();
  EXPECT_EQ(first.rfind("missing function ", 0), 0u) << first;
  korven_test::StuckFile gone{path};  // its file no longer answers
  auto again = std::async(std::launch::async, open_view);
  const bool answered = again.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gone.release();
  EXPECT_TRUE(answered);
  EXPECT_EQ(again.get(), first);
}

TEST_F(NvmlLoader, MigLibraryNeedsAllItsFunctions) {
  EXPECT_TRUE(nv::MigLibrary::open(fake.path(), unwatched).ok());
  auto incomplete = nv::MigLibrary::open(fake_path(fake_nvml::kMinimalLibraryFile), unwatched);
  ASSERT_FALSE(incomplete.ok());
  EXPECT_NE(incomplete.error().message().find("nvmlDeviceGetMigMode"), std::string::npos);
  EXPECT_FALSE(nv::MigLibrary::open(fake_path("libno-such-library.so.1"), unwatched).ok());
}

TEST(NvmlText, ReadsUpToFirstZeroAndNeverPastTheBuffer) {
  const char with_zero[8] = {'G', 'P', 'U', 0, 'x', 'y', 'z', 0};
  EXPECT_EQ(nv::text_from_buffer(with_zero, sizeof with_zero), "GPU");
  const char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(nv::text_from_buffer(full, sizeof full), "abcd");
}

}  // namespace
