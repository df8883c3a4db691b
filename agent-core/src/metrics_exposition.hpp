#pragma once
// The registry of families: registration (each name once), gathering and the text exposition
// format 0.0.4.
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "metrics_family.hpp"
#include "result.hpp"

namespace agent_core::metrics {

class Registry {
 public:
  // Refuses a family whose name is already registered; a refused family is not added.
  Result<void> register_family(std::shared_ptr<const Family> family);

  // Every registered family, in ascending byte order of name.
  std::vector<std::shared_ptr<const Family>> families() const;

  // Families with at least one sample, in name order, with their samples in render order.
  std::vector<GatheredFamily> gather() const;

  // The text exposition of every family with samples, appended to `out`.
  void encode_into(std::string& out) const;
  // Never fails with these families; the result type leaves room for an encoder refusal.
  Result<std::string> encode() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<const Family>> families_;
  // Size of the previous encoding, so the next one reserves once.
  mutable std::atomic<size_t> size_hint_{0};
};

}  // namespace agent_core::metrics
