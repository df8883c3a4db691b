#pragma once
// Writer handles of the metric families: gauges (doubles), integer counters, real counters, and
// their labelled forms whose label count is part of the type. Handles are shared pointers to
// atomic cells: cheap to copy, safe to write from any thread, never invalidated (a handle to a
// removed series keeps its cell, which no render shows any more). Each write, and each series
// added or removed, moves the registry's count of changes.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "metrics/change_count.hpp"
#include "metrics/family.hpp"
#include "metrics/read_domain.hpp"
#include "text/format.hpp"

namespace agent_core::metrics {

namespace detail {
struct GaugeKind {
  using Value = double;
  static constexpr FamilyType type = FamilyType::Gauge;
};
struct CounterKind {
  using Value = uint64_t;
  static constexpr FamilyType type = FamilyType::Counter;
};
struct RealCounterKind {
  using Value = double;
  static constexpr FamilyType type = FamilyType::Counter;
};

// A value and the count of its registry's writes, which every write moves once it is done.
template <class Value>
struct Cell {
  explicit Cell(std::shared_ptr<ChangeCount> registry_changes)
      : changes(std::move(registry_changes)) {}
  std::atomic<Value> value{0};
  const std::shared_ptr<ChangeCount> changes;
};
}  // namespace detail

// A default-constructed handle is empty; usable handles come from the registry.
class Gauge {
 public:
  using Cell = detail::Cell<double>;
  Gauge() = default;
  explicit Gauge(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  void set(double value) const {
    cell_->value.store(value, std::memory_order_relaxed);
    cell_->changes->note();
  }
  double get() const { return cell_->value.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Cell> cell_;
};

class Counter {
 public:
  using Cell = detail::Cell<uint64_t>;
  Counter() = default;
  explicit Counter(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  void inc() const { inc_by(1); }
  // Saturates at the largest count instead of wrapping: a counter never goes backwards.
  void inc_by(uint64_t amount) const {
    std::atomic<uint64_t>& value = cell_->value;
    uint64_t current = value.load(std::memory_order_relaxed);
    uint64_t next;
    do {
      next = current > std::numeric_limits<uint64_t>::max() - amount
                 ? std::numeric_limits<uint64_t>::max()
                 : current + amount;
    } while (!value.compare_exchange_weak(current, next, std::memory_order_relaxed));
    cell_->changes->note();
  }
  uint64_t get() const { return cell_->value.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Cell> cell_;
};

class RealCounter {
 public:
  using Cell = detail::Cell<double>;
  RealCounter() = default;
  explicit RealCounter(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  void inc() const { inc_by(1.0); }
  // Negative and NaN amounts are ignored so the counter never decreases.
  void inc_by(double amount) const {
    if (!(amount > 0)) return;
    cell_->value.fetch_add(amount, std::memory_order_relaxed);
    cell_->changes->note();
  }
  double get() const { return cell_->value.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Cell> cell_;
};

namespace detail {

inline double as_double(double v) {
  return v;
}
inline double as_double(uint64_t v) {
  return static_cast<double>(v);
}

template <class Kind>
class ScalarFamily final : public Family {
 public:
  using Value = typename Kind::Value;
  // Writes are counted in `changes`, the count of the registry it is registered with.
  ScalarFamily(std::string name, std::string help, std::shared_ptr<ChangeCount> changes)
      : Family(std::move(name), std::move(help), Kind::type), cell_(std::move(changes)) {}

  Cell<Value>& cell() { return cell_; }

  bool has_samples() const override { return true; }
  void encode(std::string& out) const override {
    out += header();
    out += name();
    out += ' ';
    text::append_prometheus_double(out, as_double(cell_.value.load(std::memory_order_relaxed)));
    out += '\n';
  }
  void gather(std::vector<GatheredSample>& out) const override {
    out.push_back({{}, as_double(cell_.value.load(std::memory_order_relaxed))});
  }

 private:
  Cell<Value> cell_;
};

// Children keyed by their label values in label-name order, so map order is render order.
// Writers find children in the map under the family's lock; renders follow a list linked in
// the same order, without a lock: a child is linked once it is complete, and one that is
// removed is unlinked at once but released through the read domain only when no render can
// still be on it, so concurrent renders share no lock with each other or with the writers.
template <class Kind, size_t N>
class LabelledFamily final : public Family {
  static_assert(N >= 1);

 public:
  using Value = typename Kind::Value;
  using Cell = detail::Cell<Value>;

  // Label names in the order writers give the values; the descriptor is validated beforehand.
  // Renders of this family must hold a guard of `domain`; writes, children added and removed
  // are counted in `changes`. Both are those of the registry it is registered with.
  LabelledFamily(std::string name, std::string help, const std::array<std::string_view, N>& labels,
                 std::shared_ptr<ReadDomain> domain, std::shared_ptr<ChangeCount> changes)
      : Family(std::move(name), std::move(help), Kind::type),
        domain_(std::move(domain)),
        changes_(std::move(changes)) {
    for (size_t i = 0; i < N; ++i) order_[i] = i;
    // Insertion sort: N is at most a handful.
    for (size_t i = 1; i < N; ++i) {
      for (size_t j = i; j > 0 && labels[order_[j]] < labels[order_[j - 1]]; --j) {
        std::swap(order_[j], order_[j - 1]);
      }
    }
    for (size_t k = 0; k < N; ++k) sorted_names_[k] = std::string(labels[order_[k]]);
  }

  // The child for these values (in declared order), created at 0 on first use. Values that are
  // not valid UTF-8 are stored sanitized, so two raw spellings of one rendered text share a child.
  // The cell stays valid while the pointer lives, even once the child is removed.
  std::shared_ptr<Cell> child(const std::array<std::string_view, N>& declared) {
    const KeyView key = sorted(declared);
    {
      std::shared_lock lock(mutex_);
      auto it = children_.find(key);
      if (it != children_.end()) return cell_of(it->second);
    }
    auto fresh = std::make_shared<Child>(changes_);
    for (size_t k = 0; k < N; ++k) fresh->key[k] = sanitized(key[k]);
    KeyView owned;
    for (size_t k = 0; k < N; ++k) owned[k] = fresh->key[k];
    std::unique_lock lock(mutex_);
    auto [it, inserted] = children_.try_emplace(owned, fresh);
    if (inserted) {
      link(it);
      changes_->note();
    }
    return cell_of(it->second);
  }

  // Removes the child for these values (in declared order): it leaves the renders at once, and
  // a later child() starts it again at 0. False when there was no such child.
  bool remove(const std::array<std::string_view, N>& declared) {
    const KeyView raw = sorted(declared);
    std::array<std::string, N> clean;
    KeyView key;
    for (size_t k = 0; k < N; ++k) {
      clean[k] = sanitized(raw[k]);
      key[k] = clean[k];
    }
    std::shared_ptr<const Child> gone;
    {
      std::unique_lock lock(mutex_);
      auto it = children_.find(key);
      if (it == children_.end()) return false;
      std::atomic<const Child*>& before =
          it == children_.begin() ? first_ : std::prev(it)->second->next;
      // Renders on the removed child still find their way on through its own link.
      before.store(it->second->next.load(std::memory_order_relaxed), std::memory_order_release);
      gone = std::move(it->second);
      children_.erase(it);
    }
    changes_->note();
    domain_->retire(std::move(gone));
    return true;
  }

  bool has_samples() const override { return first() != nullptr; }

  void encode(std::string& out) const override {
    const Child* child = first();
    if (child == nullptr) return;
    out += header();
    for (; child != nullptr; child = child->next.load(std::memory_order_acquire)) {
      out += child->prefix;
      text::append_prometheus_double(out,
                                     as_double(child->cell.value.load(std::memory_order_relaxed)));
      out += '\n';
    }
  }

  void gather(std::vector<GatheredSample>& out) const override {
    for (const Child* child = first(); child != nullptr;
         child = child->next.load(std::memory_order_acquire)) {
      GatheredSample sample;
      sample.labels.reserve(N);
      for (size_t k = 0; k < N; ++k) sample.labels.emplace_back(sorted_names_[k], child->key[k]);
      sample.value = as_double(child->cell.value.load(std::memory_order_relaxed));
      out.push_back(std::move(sample));
    }
  }

 private:
  // Views into the child's own copy of its values, so the key lives as long as the child.
  using KeyView = std::array<std::string_view, N>;
  struct KeyLess {
    bool operator()(const KeyView& a, const KeyView& b) const {
      for (size_t k = 0; k < N; ++k) {
        int c = a[k].compare(b[k]);
        if (c != 0) return c < 0;
      }
      return false;
    }
  };
  struct Child {
    explicit Child(const std::shared_ptr<ChangeCount>& changes) : cell(changes) {}
    Cell cell;
    std::array<std::string, N> key;  // label values in label-name order
    // `name{a="x",b="y"} `: everything of the sample line before the value.
    std::string prefix;
    // The child after this one in render order.
    std::atomic<const Child*> next{nullptr};
  };
  using Children = std::map<KeyView, std::shared_ptr<Child>, KeyLess>;

  static std::shared_ptr<Cell> cell_of(const std::shared_ptr<Child>& child) {
    return std::shared_ptr<Cell>(child, &child->cell);
  }
  static std::string sanitized(std::string_view value) {
    return text::is_valid_utf8(value) ? std::string(value) : text::sanitize_utf8(value);
  }
  KeyView sorted(const std::array<std::string_view, N>& declared) const {
    KeyView key;
    for (size_t k = 0; k < N; ++k) key[k] = declared[order_[k]];
    return key;
  }

  const Child* first() const { return first_.load(std::memory_order_acquire); }

  // Completes a child just added to the map and links it between its neighbours there; the
  // release store publishes it whole. Runs under the unique lock, so links change one at a time.
  void link(typename Children::iterator it) {
    Child& child = *it->second;
    child.prefix = series_prefix(child.key);
    auto after = std::next(it);
    child.next.store(after == children_.end() ? nullptr : after->second.get(),
                     std::memory_order_relaxed);
    std::atomic<const Child*>& before =
        it == children_.begin() ? first_ : std::prev(it)->second->next;
    before.store(&child, std::memory_order_release);
  }

  std::string series_prefix(const std::array<std::string, N>& key) const {
    std::string p = name();
    p += '{';
    for (size_t k = 0; k < N; ++k) {
      if (k) p += ',';
      p += sorted_names_[k];
      p += "=\"";
      text::append_exposition_label_value(p, key[k]);
      p += '"';
    }
    p += "} ";
    return p;
  }

  std::array<size_t, N> order_{};  // order_[k]: declared position of the k-th label by name
  std::array<std::string, N> sorted_names_;
  std::shared_ptr<ReadDomain> domain_;
  std::shared_ptr<ChangeCount> changes_;
  mutable std::shared_mutex mutex_;
  Children children_;
  std::atomic<const Child*> first_{nullptr};
};

template <class Kind, class Handle, size_t N>
class VecHandle {
 public:
  using FamilyImpl = LabelledFamily<Kind, N>;
  VecHandle() = default;
  explicit VecHandle(std::shared_ptr<FamilyImpl> family) : family_(std::move(family)) {}

  // Values in the family's declared label order.
  Handle with(const std::array<std::string_view, N>& values) const {
    return Handle(family_->child(values));
  }
  // Takes the series of these values out of the family; false when it had none. A handle
  // taken before writes on unseen, and the next with() starts the series again at 0.
  bool remove(const std::array<std::string_view, N>& values) const {
    return family_->remove(values);
  }

 private:
  std::shared_ptr<FamilyImpl> family_;
};

}  // namespace detail

template <size_t N>
using GaugeVec = detail::VecHandle<detail::GaugeKind, Gauge, N>;
template <size_t N>
using CounterVec = detail::VecHandle<detail::CounterKind, Counter, N>;
template <size_t N>
using RealCounterVec = detail::VecHandle<detail::RealCounterKind, RealCounter, N>;

}  // namespace agent_core::metrics
