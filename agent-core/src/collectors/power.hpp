#pragma once
// The power collector: RAPL zone power and energy, whole-node power (ipmitool first, the
// hwmon power inputs after) with its energy and envelope flag, and the temperature sensors.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/collector.hpp"
#include "collectors/dir_entries.hpp"
#include "collectors/energy_carry.hpp"
#include "status/state.hpp"
#include "sys/hwmon.hpp"
#include "sys/powercap.hpp"

namespace agent_core::runtime {
class BoundedCalls;
}

namespace agent_core::collectors {

class PowerCollector final : public Collector {
 public:
  // Reads nothing: the zones, power inputs and sensors are found by the collections, each zone
  // and chip by the first whose reading of it answers.
  PowerCollector(status::StatusState status, CollectorEnv env,
                 std::optional<double> node_power_envelope_watts);
  // Never waits for an ipmitool run.
  ~PowerCollector() override;

  std::string_view name() const override { return "power"; }
  boost::asio::awaitable<Result<void>> collect(metrics::MetricsRegistry& registry) override;

  // A hung BMC must not hold the collection: past this the run counts as no value.
  static constexpr std::chrono::milliseconds kIpmiTimeout{3000};
  // How long the collection waits for a run: its time-out, then the kill and the reap, which a
  // child stuck in the kernel puts off for as long as it is stuck. Past it the run counts as
  // failed, and no other run starts until that one has been reaped.
  static constexpr std::chrono::milliseconds kIpmiDeadline = kIpmiTimeout + std::chrono::seconds(1);

 private:
  struct RaplZone {
    sys::RaplZoneFiles files;
    std::optional<uint64_t> last_energy_uj;
    uint64_t last_instant_ns = 0;
    EnergyCarry energy;  // what the zone's counter has not shown yet
  };

  boost::asio::awaitable<Result<void>> discover(metrics::MetricsRegistry& registry);
  void take_zones();
  void take_chips(metrics::MetricsRegistry& registry);
  boost::asio::awaitable<Result<void>> collect_rapl(metrics::MetricsRegistry& registry);
  boost::asio::awaitable<Result<void>> collect_node_power(metrics::MetricsRegistry& registry);
  boost::asio::awaitable<std::optional<double>> ipmi_power();
  boost::asio::awaitable<Result<void>> collect_temperatures(metrics::MetricsRegistry& registry);

  CollectorEnv env_;
  status::StatusState status_;
  std::optional<double> envelope_watts_;
  // ipmitool runs on a worker of their own, never on the pool for blocking work: one that
  // cannot be reaped keeps that worker, and the stop does not wait for it.
  std::unique_ptr<runtime::BoundedCalls> ipmi_runs_;
  // Each entry found once, as soon as its files answer; the zones, power inputs and sensors
  // below are what the entries found so far give, in their order.
  DirEntries<std::optional<sys::RaplZoneFiles>> powercap_;
  DirEntries<sys::HwmonChip> hwmon_;
  std::vector<RaplZone> rapl_zones_;
  std::vector<std::string> hwmon_power_inputs_;
  std::vector<sys::TemperatureSensor> sensors_;
  // Each sensor's last reading, in the sensors' order: what one that does not answer shows.
  std::vector<double> last_celsius_;
  std::optional<double> last_node_power_watts_;
  std::optional<uint64_t> last_node_power_ns_;
  EnergyCarry node_energy_;
  bool warned_no_rapl_ = false;
  bool warned_hwmon_ = false;
};

}  // namespace agent_core::collectors
