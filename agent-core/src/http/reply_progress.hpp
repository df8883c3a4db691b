#pragma once
// How a reply's delivery goes, as the server sees it while it writes: the bytes its client has
// acknowledged, sampled about once a second, and whether bytes were waiting for the client at
// each sample. The writer cuts a client that has gone too long taking nothing while bytes wait
// for it; whoever holds a scarce slot for the reply can find the client that takes bytes
// slowest and have its connection cut. Safe from any thread. No wire library here.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace agent_core::http {

class ReplyProgress {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Samples are kept this far back, so a rate can be asked over any window up to it.
  static constexpr std::chrono::seconds kHistory{30};

  // One sample: `delivered` bytes acknowledged by the client so far, `owed` whether bytes were
  // waiting for it. Gives how long bytes have been waiting with none of them taken: time
  // without progress, which restarts whenever the client takes bytes or nothing is owed.
  std::chrono::nanoseconds note(TimePoint now, std::uint64_t delivered, bool owed);

  // The client's rate in bytes a second over the last `window`, when it is below `minimum` and
  // the client held the reply up for the whole window (bytes were owed at every sample in it);
  // nothing when the rate is higher, when the reply waited on its own production at some
  // point, or when the samples do not yet reach back as far as `window`.
  std::optional<double> slow_rate(TimePoint now, std::chrono::nanoseconds window,
                                  double minimum) const;

  // The way to cut the reply's connection, installed by the writer while it writes (nothing
  // uninstalls it).
  void on_cut(std::function<void()> cut);
  // Cuts the connection; false when no writer is installed.
  bool cut();

 private:
  struct Sample {
    TimePoint at;
    std::uint64_t delivered = 0;
    bool owed = false;
  };

  mutable std::mutex mutex_;
  std::deque<Sample> samples_;
  std::uint64_t delivered_ = 0;
  std::optional<TimePoint> progress_at_;
  std::function<void()> cut_;
};

}  // namespace agent_core::http
