#pragma once
// The registry of families: registration (each name once), gathering and the text exposition
// format 0.0.4.
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "metrics/change_count.hpp"
#include "metrics/family.hpp"
#include "metrics/read_domain.hpp"

namespace agent_core::metrics {

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refuses a family whose name is already registered; a refused family is not added.
  Result<void> register_family(std::shared_ptr<const Family> family);
  // Registers each family in turn and stops at the first refusal, whose error it returns; the
  // families before it stay registered. Renders see them all at once, after the last.
  Result<void> register_families(std::span<const std::shared_ptr<const Family>> families);

  // What renders of this registry hold while they walk the families: a labelled family built
  // for it removes its children through this domain.
  const std::shared_ptr<ReadDomain>& read_domain() const { return domain_; }
  // What the families registered here count their writes in.
  const std::shared_ptr<ChangeCount>& changes() const { return changes_; }

  // Every registered family, in ascending byte order of name.
  std::vector<std::shared_ptr<const Family>> families() const;

  // Families with at least one sample, in name order, with their samples in render order.
  std::vector<GatheredFamily> gather() const;

  // The text exposition of every family with samples, appended to `out`.
  void encode_into(std::string& out) const;
  // Never fails with these families; the result type leaves room for an encoder refusal.
  Result<std::string> encode() const;
  // What encode() gives, rendered once after each write and shared by every call until the
  // next write: a call that finds the last render stale renders, and calls meanwhile wait for
  // that render. Only the latest render is kept.
  Result<std::shared_ptr<const std::string>> encode_shared() const;
  // How many renders encode_shared() has made.
  uint64_t shared_renders() const { return shared_renders_.load(std::memory_order_relaxed); }

 private:
  struct Catalogue;
  bool add_locked(std::shared_ptr<const Family>& family);
  void publish_locked();
  const Catalogue& current() const { return *current_.load(std::memory_order_acquire); }

  std::shared_ptr<ReadDomain> domain_ = std::make_shared<ReadDomain>();
  std::shared_ptr<ChangeCount> changes_ = std::make_shared<ChangeCount>();
  // Registration only; renders never take it.
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Family>> families_;  // name order
  // Renders read the latest catalogue without a lock or a reference count: every catalogue
  // published stays alive with the registry. Registering happens at start-up, in one batch.
  std::vector<std::unique_ptr<const Catalogue>> published_;
  std::atomic<const Catalogue*> current_{nullptr};
  // Size of the latest encoding, so the next one reserves once, and no more than it needs once
  // series have gone. Written only when an encoding differs in size from it, which concurrent
  // renders between two collections do not.
  mutable std::atomic<size_t> size_hint_{0};

  // The latest shared render and the count of writes it was made after, replaced only under
  // the render lock. Its own lock is held just to copy or replace it, never while rendering.
  struct SharedRender {
    uint64_t changes = 0;
    std::shared_ptr<const std::string> text;
  };
  SharedRender latest() const;
  void set_latest(SharedRender render) const;
  mutable std::mutex latest_mutex_;
  mutable SharedRender latest_;
  // Held while a shared render is made, so one call renders and the others wait for it.
  mutable std::mutex render_mutex_;
  mutable std::atomic<uint64_t> shared_renders_{0};
};

}  // namespace agent_core::metrics
