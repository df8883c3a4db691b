#pragma once
// Helpers of the disk, network and power collector tests: one collection run to completion on
// a private io_context, and values read back from the registry's gather(), where an absent
// series is nullopt and never 0.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/collector.hpp"
#include "metrics.hpp"

namespace korven_test::hostio {

inline agent_core::Result<void> run_collect(agent_core::collectors::Collector& collector,
                                            agent_core::MetricsRegistry& registry) {
  boost::asio::io_context io;
  std::optional<agent_core::Result<void>> outcome;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, collector.collect(registry),
                        [&](std::exception_ptr e, agent_core::Result<void> result) {
                          failure = e;
                          if (!e) outcome.emplace(std::move(result));
                        });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*outcome);
}

using Labels = std::vector<std::pair<std::string, std::string>>;

inline std::optional<double> value(const agent_core::MetricsRegistry& registry,
                                   std::string_view family, const Labels& labels = {}) {
  for (const auto& f : registry.gather()) {
    if (f.name != family) continue;
    for (const auto& sample : f.samples) {
      if (sample.labels == labels) return sample.value;
    }
  }
  return std::nullopt;
}

// The values of one label across a family's series, in gather order.
inline std::vector<std::string> label_values(const agent_core::MetricsRegistry& registry,
                                             std::string_view family) {
  std::vector<std::string> out;
  for (const auto& f : registry.gather()) {
    if (f.name != family) continue;
    for (const auto& sample : f.samples) {
      out.push_back(sample.labels.empty() ? std::string() : sample.labels.front().second);
    }
  }
  return out;
}

}  // namespace korven_test::hostio
