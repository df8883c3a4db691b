#pragma once
// Runs one collection to completion on a private io_context, and looks values up in what the
// registry gathers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/collector.hpp"
#include "metrics/registry.hpp"

namespace korven_test {

agent_core::Result<void> collect_once(agent_core::collectors::Collector& collector,
                                      agent_core::metrics::MetricsRegistry& registry);

using Labels = std::vector<std::pair<std::string, std::string>>;

// The value of the series with exactly these labels (in label-name order), nothing when the
// family or the series is absent from gather().
std::optional<double> gathered_value(const agent_core::metrics::MetricsRegistry& registry,
                                     std::string_view family, const Labels& labels = {});
// The label sets of a family's series, empty when the family is absent.
std::vector<Labels> gathered_series(const agent_core::metrics::MetricsRegistry& registry,
                                    std::string_view family);
// The value of each series' first label (in label-name order), in gather order.
std::vector<std::string> first_label_values(const agent_core::metrics::MetricsRegistry& registry,
                                            std::string_view family);

}  // namespace korven_test
