/*
 * Keeps one fixed table of metric sets, each a list of pointers to AgentConfig bool members, so
 * reading and switching a set go through config.*field with no code per set. metric_set_on needs
 * every switch of a set on, while switching writes each of them. The command-line form walks the
 * table and matches rows by command, so All reaches every row, including rack thermals, which has
 * no command of its own.
 */
#include "metric_sets.hpp"

#include <algorithm>
#include <array>

namespace korven_core {

using agent_core::config::AgentConfig;

namespace {

constexpr std::array<MetricSwitch, 4> kHost = {
    &AgentConfig::enable_cpu, &AgentConfig::enable_memory, &AgentConfig::enable_disk,
    &AgentConfig::enable_network};
constexpr std::array<MetricSwitch, 1> kGpu = {&AgentConfig::enable_gpu};
constexpr std::array<MetricSwitch, 1> kPower = {&AgentConfig::enable_power};
constexpr std::array<MetricSwitch, 1> kMcp = {&AgentConfig::enable_mcp};
constexpr std::array<MetricSwitch, 1> kApp = {&AgentConfig::enable_app};
constexpr std::array<MetricSwitch, 1> kRackThermals = {&AgentConfig::enable_rack_thermals};

const std::array<MetricSetEntry, 6> kSets = {{
    {MetricSet::Host, "host/node metrics (CPU/mem/disk/net)", kHost},
    {MetricSet::Gpu, "GPU core metrics", kGpu},
    {MetricSet::Power, "GPU power metrics", kPower},
    {MetricSet::Mcp, "MCP metrics", kMcp},
    {MetricSet::App, "application metrics", kApp},
    {std::nullopt, "rack/room thermals", kRackThermals},
}};

}  // namespace

std::span<const MetricSetEntry> metric_sets() {
  return kSets;
}

bool metric_set_on(const AgentConfig& config, const MetricSetEntry& set) {
  // all_of over an empty range is true, so a set with no switches would read as on.
  return std::all_of(set.switches.begin(), set.switches.end(),
                     [&](MetricSwitch field) { return config.*field; });
}

void switch_metric_set(AgentConfig& config, const MetricSetEntry& set, bool on) {
  for (MetricSwitch field : set.switches) config.*field = on;
}

void switch_metric_set(AgentConfig& config, MetricSet set, bool on) {
  for (const auto& entry : kSets) {
    // A row with no command never equals a named set, so only All switches it.
    if (set == MetricSet::All || entry.command == set) switch_metric_set(config, entry, on);
  }
}

}  // namespace korven_core
