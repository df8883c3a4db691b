#include "collectors/power.hpp"

#include <algorithm>
#include <cctype>

#include "collectors/host_time.hpp"
#include "format.hpp"
#include "logging.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "sys/io_lines.hpp"
#include "sys/ipmi_sdr.hpp"

namespace agent_core::collectors {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "agent_core::collectors::power";

bool contains_core(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("core") != std::string::npos;
}

}  // namespace

PowerCollector::PowerCollector(StatusState status, CollectorEnv env, std::optional<double> envelope)
    : env_(std::move(env)), status_(std::move(status)), envelope_watts_(envelope) {
  for (auto& files : sys::discover_rapl_zones(env_.paths))
    rapl_zones_.push_back(RaplZone{std::move(files), {}, 0, {}});
  hwmon_power_inputs_ = sys::discover_hwmon_power_inputs(env_.paths);
  sensors_ = sys::discover_temperature_sensors(env_.paths);
}

void PowerCollector::collect_rapl(MetricsRegistry& registry) {
  if (rapl_zones_.empty() && !warned_no_rapl_) {
    logging::debug(kTarget, "No RAPL zones found under /sys/class/powercap");
    warned_no_rapl_ = true;
  }
  for (auto& zone : rapl_zones_) {
    auto text = sys::io::read_file(zone.files.energy_path, 4096);
    std::optional<uint64_t> energy = text ? sys::io::parse_sysfs_u64(*text) : std::nullopt;
    if (!energy) {
      logging::warn(kTarget, "Failed reading RAPL energy from " +
                                 format::escape_for_log(zone.files.energy_path));
      continue;
    }
    const uint64_t now = env_.clock->monotonic_ns();
    if (zone.last_energy_uj) {
      const double dt = host::seconds_between(zone.last_instant_ns, now);
      if (dt != 0.0) {
        std::optional<uint64_t> max_range;
        if (auto max_text = sys::io::read_file(zone.files.max_energy_range_path, 4096)) {
          max_range = sys::io::parse_sysfs_u64(*max_text);
        }
        const uint64_t delta = sys::rapl_energy_delta(*zone.last_energy_uj, *energy, max_range);
        const double joules = static_cast<double>(delta) / 1'000'000.0;
        const double watts = joules / dt;
        const std::string& name = zone.files.name;
        registry.cpu_package_power_watts.with({name}).set(watts);
        status_.set_cpu_package_power(name, watts);
        if (contains_core(name)) registry.cpu_core_power_watts.with({name}).set(watts);
        // From the counter's own microjoules: watts x dt would round a joule away now and then.
        registry.cpu_package_energy_joules_total.with({name}).inc_by(
            zone.energy.add_microjoules(delta));
      }
    }
    zone.last_energy_uj = energy;
    zone.last_instant_ns = now;
  }
}

asio::awaitable<std::optional<double>> PowerCollector::ipmi_power() {
  if (!env_.commands) co_return std::nullopt;
  const std::vector<std::string> argv{"ipmitool", "sdr", "type", "Power"};
  auto runner = env_.commands;
  sys::CommandOutcome outcome;
  // The run can take seconds on a slow BMC; it waits on the blocking pool, not on a worker.
  auto job = [&runner, &argv] { return runner->run(argv, kIpmiTimeout); };
  try {
    outcome = co_await runtime::run_blocking(env_.blocking, job);
  } catch (...) {
    co_return std::nullopt;
  }
  if (!outcome.started || outcome.timed_out || outcome.exit_status != 0) co_return std::nullopt;
  co_return sys::parse_ipmi_power_watts(outcome.stdout_text);
}

asio::awaitable<void> PowerCollector::collect_node_power(MetricsRegistry& registry) {
  if (envelope_watts_) registry.node_power_envelope_exceeded.set(0.0);

  std::optional<double> power = co_await ipmi_power();
  if (!power) {
    for (const auto& path : hwmon_power_inputs_) {
      auto text = sys::io::read_file(path, 4096);
      if (!text) continue;
      if (auto microwatts = sys::io::parse_sysfs_u64(*text)) {
        power = static_cast<double>(*microwatts) / 1'000'000.0;
        break;
      }
    }
  }
  if (!power) {
    if (!hwmon_power_inputs_.empty() && !warned_hwmon_) {
      logging::warn(kTarget, "Failed to read node power from hwmon candidates");
      warned_hwmon_ = true;
    }
    co_return;
  }

  const double watts = *power;
  registry.node_power_watts.set(watts);
  status_.set_node_power_watts(watts);
  const uint64_t now = env_.clock->monotonic_ns();
  if (last_node_power_watts_ && last_node_power_ns_) {
    const double dt = host::seconds_between(*last_node_power_ns_, now);
    // An interval is charged at the power read at its start.
    if (dt > 0.0)
      registry.node_energy_joules_total.inc_by(
          node_energy_.add_joules(*last_node_power_watts_ * dt));
  }
  last_node_power_watts_ = watts;
  last_node_power_ns_ = now;
  if (envelope_watts_)
    registry.node_power_envelope_exceeded.set(watts > *envelope_watts_ ? 1.0 : 0.0);
}

void PowerCollector::collect_temperatures(MetricsRegistry& registry) {
  std::vector<TemperatureReading> readings;
  readings.reserve(sensors_.size());
  for (const auto& sensor : sensors_) {
    auto reading = sys::read_temperature(sensor);
    const double celsius =
        reading ? static_cast<double>(*reading) : std::numeric_limits<double>::quiet_NaN();
    registry.cpu_temperature_celsius.with({sensor.label}).set(celsius);
    readings.push_back(TemperatureReading{sensor.label, celsius});
  }
  status_.set_cpu_temperatures(std::move(readings));
}

asio::awaitable<Result<void>> PowerCollector::collect(MetricsRegistry& registry) {
  collect_rapl(registry);
  co_await collect_node_power(registry);
  collect_temperatures(registry);
  co_return Ok();
}

}  // namespace agent_core::collectors
