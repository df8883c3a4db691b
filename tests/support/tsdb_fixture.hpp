#pragma once
// What the local store's tests share: a scratch directory, file and sample helpers, a store
// opened for a test, a clock for its spaced warnings, and child processes for the tests that
// change the process's limits, identity or mounts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tsdb/export_stream.hpp"
#include "tsdb/records.hpp"
#include "tsdb/store.hpp"

namespace korven_test {

// A directory of its own for one test, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string slurp(const std::filesystem::path& p);
void spit(const std::filesystem::path& p, std::string_view text);

// Sets a file's modification time `seconds` before `base` (now by default), without following a
// link.
void date_back(const std::filesystem::path& p, int seconds,
               std::optional<struct timespec> base = {});

// Dates a block's file back, then its index, after both were written: the index covers the file
// as one the writer wrote after the file's last line.
void trust_index(const std::filesystem::path& block);

// The root's entries but the store's lock file.
std::set<std::string> block_names(const std::filesystem::path& root);

size_t line_count(const std::string& text);

agent_core::tsdb::Sample sample(std::string metric, int64_t ts, double value,
                                agent_core::tsdb::Labels labels = {});

// The whole body of an export that must succeed.
std::string body_of(agent_core::Result<agent_core::tsdb::ExportStream> stream);

// A stored line of exactly `bytes` bytes that reads as a sample of `metric`.
std::string sample_line_of(size_t bytes, const std::string& metric, int64_t ts);

// The metric names of an export body's lines, in order.
std::vector<std::string> metrics_of(const std::string& body);

std::shared_ptr<agent_core::tsdb::LocalTsdb> open_store(const std::filesystem::path& root,
                                                        uint64_t retention = 48,
                                                        uint64_t mb = 2048);

// Every line ended, and every one a sample.
void expect_whole_sample_lines(const std::string& text, size_t lines);

void make_block(const std::filesystem::path& root, int64_t start, int64_t end, size_t bytes);

// A clock for the store's spaced warnings that a test moves by hand.
struct ManualSteadyClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  agent_core::tsdb::LocalTsdb::SteadyClock fn() const {
    return [now = now] { return *now; };
  }
};

size_t occurrences(const std::string& text, const std::string& what);

// Runs `body` in a child process, so that the limits and the identity it changes go with it; the
// child's exit status, or -1 when it did not exit.
int in_child(const std::function<int()>& body);

int lowest_free_descriptor();

// In a child process: a mount namespace of its own, in which it may mount (false when it may
// not), so that its mounts go with it.
inline constexpr int kNoMount = 77;
bool enter_mount_namespace();

}  // namespace korven_test
