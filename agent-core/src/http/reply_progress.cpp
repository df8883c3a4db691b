/*
 * Keeps one reply's delivery history as time-ordered samples under one mutex, so a writer's note
 * calls and any other thread's slow_rate or cut calls can interleave. note records each sample,
 * tracks when the client last took bytes, and trims history older than kHistory; slow_rate reads
 * those samples back over a window; on_cut installs the callback that cut later runs.
 */
#include "http/reply_progress.hpp"

#include <algorithm>
#include <utility>

namespace agent_core::http {

std::chrono::nanoseconds ReplyProgress::note(TimePoint now, std::uint64_t delivered, bool owed) {
  std::lock_guard lock(mutex_);
  // Progress restarts on the first sample, when more bytes are acknowledged, or when nothing is
  // owed. For example, samples (t=0, 100, owed) then (t=1, 100, owed) return one second.
  if (!progress_at_ || delivered > delivered_ || !owed) progress_at_ = now;
  delivered_ = std::max(delivered_, delivered);
  samples_.push_back({now, delivered_, owed});
  // One sample at or before the start of the history stays, as the base of its longest window.
  while (samples_.size() > 1 && samples_[1].at <= now - kHistory) samples_.pop_front();
  return now - *progress_at_;
}

std::optional<double> ReplyProgress::slow_rate(TimePoint now, std::chrono::nanoseconds window,
                                               double minimum) const {
  std::lock_guard lock(mutex_);
  // The base: the latest sample at or before the window's start.
  auto base = samples_.end();
  // Samples are in time order, so the loop stops at the first sample past the window's start and
  // `base` ends on the last one at or before it.
  for (auto it = samples_.begin(); it != samples_.end() && it->at <= now - window; ++it) base = it;
  if (base == samples_.end()) return std::nullopt;
  for (auto it = base; it != samples_.end(); ++it) {
    if (!it->owed) return std::nullopt;
  }
  const Sample& last = samples_.back();
  // The rate runs to the newest sample, not to `now`. Samples at the same instant give no rate
  // rather than a division by zero.
  const double span = std::chrono::duration<double>(last.at - base->at).count();
  if (span <= 0) return std::nullopt;
  const double rate = static_cast<double>(last.delivered - base->delivered) / span;
  if (rate >= minimum) return std::nullopt;
  return rate;
}

void ReplyProgress::on_cut(std::function<void()> cut) {
  std::lock_guard lock(mutex_);
  cut_ = std::move(cut);
}

// The callback is copied under the lock and run outside it, so it can call back into this object
// without deadlocking on the non-recursive mutex.
bool ReplyProgress::cut() {
  std::function<void()> cut;
  {
    std::lock_guard lock(mutex_);
    cut = cut_;
  }
  if (!cut) return false;
  cut();
  return true;
}

}  // namespace agent_core::http
