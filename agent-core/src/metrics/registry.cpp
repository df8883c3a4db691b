/*
 * Thin front of the agent's metrics: rendering, gathering and registration are passed to the
 * shared Registry, and the two helpers write through labelled handles, creating a collector's
 * series on first use.
 */
#include "metrics/registry.hpp"

namespace agent_core::metrics {

Result<void> MetricsRegistry::register_all() const {
  auto registered = registry->register_families(*families_);
  // Families before the refused one stay registered, since register_families stops without undoing
  // them.
  if (!registered.ok()) return std::move(registered).context("registering metric");
  return Ok();
}

Result<std::string> MetricsRegistry::encode() const {
  return registry->encode();
}

Result<std::shared_ptr<const std::string>> MetricsRegistry::encode_shared() const {
  return registry->encode_shared();
}

std::vector<GatheredFamily> MetricsRegistry::gather() const {
  return registry->gather();
}

void MetricsRegistry::release_removed() const {
  registry->read_domain()->release_unreachable();
}

void MetricsRegistry::inc_error(std::string_view collector) const {
  // A collector never seen before gets a child created at 0, so its first error renders as 1.
  agent_errors_total.with({collector}).inc();
}

void MetricsRegistry::observe_scrape_duration(std::string_view collector, double seconds) const {
  agent_scrape_duration_seconds.with({collector}).set(seconds);
}

}  // namespace agent_core::metrics
