#pragma once
// The metric sets a user switches as one, each with the configuration switches it holds: the one
// table behind `enable-metric-set`, `disable-metric-set` and the console's profiles screen.
#include <optional>
#include <span>
#include <string_view>

#include "cli.hpp"
#include "config/config.hpp"

namespace korven_core {

using MetricSwitch = bool agent_core::config::AgentConfig::*;

struct MetricSetEntry {
  // The set's name on the command line; none for one that only `all` switches there.
  std::optional<MetricSet> command;
  // How the console names it when it has switched it.
  std::string_view console_name;
  std::span<const MetricSwitch> switches;
};

// Every set, in the order the console lists and numbers them (key 1 the first).
std::span<const MetricSetEntry> metric_sets();

// On when every switch it holds is.
bool metric_set_on(const agent_core::config::AgentConfig& config, const MetricSetEntry& set);
void switch_metric_set(agent_core::config::AgentConfig& config, const MetricSetEntry& set, bool on);
// The command's form: All is every set in the table.
void switch_metric_set(agent_core::config::AgentConfig& config, MetricSet set, bool on);

}  // namespace korven_core
