/*
 * Runs a collector's coroutine to completion on a private io_context, and reads values back from
 * the registry's gather() output by family name and label set.
 */
#include "support/collect_once.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace korven_test {

agent_core::Result<void> collect_once(agent_core::collectors::Collector& collector,
                                      agent_core::metrics::MetricsRegistry& registry) {
  boost::asio::io_context io;
  // outcome stays empty when the coroutine throws; the exception is then rethrown, so *outcome is
  // only read when it was set.
  std::optional<agent_core::Result<void>> outcome;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, collector.collect(registry),
                        [&](std::exception_ptr e, agent_core::Result<void> result) {
                          failure = e;
                          if (!e) outcome.emplace(std::move(result));
                        });
  // run returns once the spawned coroutine and all the work it queued have finished.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*outcome);
}

std::optional<double> gathered_value(const agent_core::metrics::MetricsRegistry& registry,
                                     std::string_view family, const Labels& labels) {
  for (const auto& f : registry.gather()) {
    if (f.name != family) continue;
    for (const auto& sample : f.samples) {
      // Labels are compared exactly, order included, so callers must list them in the order
      // gather() gives.
      if (sample.labels == labels) return sample.value;
    }
  }
  return std::nullopt;
}

std::vector<Labels> gathered_series(const agent_core::metrics::MetricsRegistry& registry,
                                    std::string_view family) {
  std::vector<Labels> out;
  for (const auto& f : registry.gather()) {
    if (f.name != family) continue;
    for (const auto& sample : f.samples) out.push_back(sample.labels);
  }
  return out;
}

std::vector<std::string> first_label_values(const agent_core::metrics::MetricsRegistry& registry,
                                            std::string_view family) {
  std::vector<std::string> out;
  for (const Labels& labels : gathered_series(registry, family))
    out.push_back(labels.empty() ? std::string() : labels.front().second);
  return out;
}

}  // namespace korven_test
