#include "collectors/power.hpp"

#include <algorithm>
#include <cctype>

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "metrics/registry.hpp"
#include "runtime/bounded_calls.hpp"
#include "runtime/host_reads.hpp"
#include "sys/io_lines.hpp"
#include "sys/ipmi_sdr.hpp"
#include "text/format.hpp"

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

PowerCollector::PowerCollector(status::StatusState status, CollectorEnv env,
                               std::optional<double> envelope)
    : env_(std::move(env)),
      status_(std::move(status)),
      envelope_watts_(envelope),
      // Room for a second worker while a run is stuck: the next run is refused by its key.
      ipmi_runs_(std::make_unique<runtime::BoundedCalls>(
          runtime::BoundedCallsOptions{.deadline = kIpmiDeadline,
                                       .max_workers = 2,
                                       .parallel = 1,
                                       .work = "running ipmitool",
                                       .held = "a run"})),
      powercap_(sys::powercap_dir(env_.paths)),
      hwmon_(sys::hwmon_dir(env_.paths)) {}

PowerCollector::~PowerCollector() = default;

asio::awaitable<Result<void>> PowerCollector::discover(metrics::MetricsRegistry& registry) {
  // Each zone and each chip a reading of its own, the listings too: one whose file does not
  // answer is found at a later collection, and the others are used at once.
  auto zone = [](const std::string& dir, const std::string& entry, sys::FileReader& files) {
    return sys::read_rapl_zone(dir, entry, files);
  };
  auto chip = [](const std::string& dir, const std::string& entry, sys::FileReader& files) {
    return sys::read_hwmon_chip(dir, entry, files);
  };
  EntriesFound zones = co_await powercap_.find(env_.host_reads.get(), zone);
  EntriesFound chips = co_await hwmon_.find(env_.host_reads.get(), chip);
  if (zones.joined) take_zones();
  if (chips.joined) take_chips(registry);
  for (EntriesFound* found : {&zones, &chips})
    if (found->late) co_return std::move(*found->late);
  co_return Ok();
}

void PowerCollector::take_zones() {
  // A zone found before keeps its last reading and what its counter has not shown yet.
  std::vector<RaplZone> zones;
  powercap_.for_each_found([&](const std::optional<sys::RaplZoneFiles>& files) {
    if (!files) return;
    auto known = std::find_if(rapl_zones_.begin(), rapl_zones_.end(), [&](const RaplZone& z) {
      return z.files.energy_path == files->energy_path;
    });
    zones.push_back(known != rapl_zones_.end() ? std::move(*known) : RaplZone{*files, {}, 0, {}});
  });
  rapl_zones_ = std::move(zones);
}

void PowerCollector::take_chips(metrics::MetricsRegistry& registry) {
  std::vector<sys::HwmonChip> chips;
  hwmon_.for_each_found([&](const sys::HwmonChip& c) { chips.push_back(c); });
  hwmon_power_inputs_.clear();
  for (const auto& c : chips)
    hwmon_power_inputs_.insert(hwmon_power_inputs_.end(), c.power_inputs.begin(),
                               c.power_inputs.end());
  // A chip found late can change the others' labels (one that shares their name): a sensor
  // keeps its last reading under its new label, and a label no sensor has any more goes.
  std::vector<sys::TemperatureSensor> sensors = sys::temperature_sensors(chips);
  std::vector<double> last(sensors.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    for (std::size_t j = 0; j < sensors_.size() && j < last_celsius_.size(); ++j)
      if (sensors_[j].input_path == sensors[i].input_path) last[i] = last_celsius_[j];
  }
  for (const auto& old : sensors_) {
    const bool kept =
        std::any_of(sensors.begin(), sensors.end(),
                    [&](const sys::TemperatureSensor& s) { return s.label == old.label; });
    if (!kept) registry.cpu_temperature_celsius.remove({old.label});
  }
  sensors_ = std::move(sensors);
  last_celsius_ = std::move(last);
}

asio::awaitable<Result<void>> PowerCollector::collect_rapl(metrics::MetricsRegistry& registry) {
  // Told once the directory has been read whole, not while one of its entries does not answer.
  if (rapl_zones_.empty() && powercap_.settled() && !warned_no_rapl_) {
    logging::debug(kTarget, "No RAPL zones found under /sys/class/powercap");
    warned_no_rapl_ = true;
  }
  if (rapl_zones_.empty()) co_return Ok();
  // Every zone's counter, with its range where a previous reading may need it.
  struct ZoneTexts {
    std::optional<std::string> energy;
    std::optional<std::string> max_energy_range;
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> wanted;
  for (const auto& zone : rapl_zones_) {
    wanted.emplace_back(
        zone.files.energy_path,
        zone.last_energy_uj ? std::optional(zone.files.max_energy_range_path) : std::nullopt);
  }
  // Each zone a reading of its own: one whose counter does not answer costs only its own.
  auto read = [wanted = std::move(wanted)](std::size_t i, sys::FileReader& files) {
    const auto& [energy, range] = wanted[i];
    return ZoneTexts{files.read_file(energy, 4096),
                     range ? files.read_file(*range, 4096) : std::nullopt};
  };
  auto texts = co_await runtime::run_each_reading(env_.host_reads.get(), rapl_zones_.size(), read);
  std::optional<Error> late;  // the first zone that did not answer
  for (std::size_t i = 0; i < rapl_zones_.size(); ++i) {
    RaplZone& zone = rapl_zones_[i];
    if (!texts[i].ok()) {
      if (!late) late = std::move(texts[i]).error();
      continue;
    }
    const std::optional<std::string>& text = texts[i]->energy;
    std::optional<uint64_t> energy = text ? sys::io::parse_sysfs_u64(*text) : std::nullopt;
    if (!energy) {
      logging::warn(kTarget, "Failed reading RAPL energy from " +
                                 text::escape_for_log(zone.files.energy_path));
      continue;
    }
    const uint64_t now = env_.clock->monotonic_ns();
    if (zone.last_energy_uj) {
      const double dt = seconds_between(zone.last_instant_ns, now);
      if (dt != 0.0) {
        std::optional<uint64_t> max_range;
        if (const auto& max_text = texts[i]->max_energy_range) {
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
  if (late) co_return std::move(*late);
  co_return Ok();
}

asio::awaitable<std::optional<double>> PowerCollector::ipmi_power() {
  if (!env_.commands) co_return std::nullopt;
  // The run, the child's reaping included, keeps its worker while it lasts: one run at a time.
  auto job = [runner = env_.commands](runtime::CallWatch& watch) {
    const runtime::EnteredCall entered(watch, {"ipmitool", "running ipmitool", "an earlier run"});
    try {
      return runner->run({"ipmitool", "sdr", "type", "Power"}, kIpmiTimeout);
    } catch (...) {
      return sys::CommandOutcome{};  // as one that could not be started
    }
  };
  Result<sys::CommandOutcome> outcome = co_await ipmi_runs_->run(std::move(job));
  // A run past its deadline, or refused while an earlier one has not been reaped, has failed as
  // one exiting non-zero has.
  if (!outcome.ok()) co_return std::nullopt;
  if (!outcome->started || outcome->timed_out || outcome->exit_status != 0) co_return std::nullopt;
  co_return sys::parse_ipmi_power_watts(outcome->stdout_text);
}

asio::awaitable<Result<void>> PowerCollector::collect_node_power(
    metrics::MetricsRegistry& registry) {
  if (envelope_watts_) registry.node_power_envelope_exceeded.set(0.0);

  std::optional<double> power = co_await ipmi_power();
  std::optional<Error> late;  // the first hwmon input that did not answer
  // The first input that gives a number, each a reading of its own: one that does not answer
  // fails the collection once the inputs after it have had their turn.
  for (std::size_t i = 0; !power && i < hwmon_power_inputs_.size(); ++i) {
    // A named job: temporaries inside a co_await expression are mishandled by some compilers.
    auto read = [path = hwmon_power_inputs_[i]](sys::FileReader& files) {
      return files.read_file(path, 4096);
    };
    Result<std::optional<std::string>> text =
        co_await runtime::run_reads(env_.host_reads.get(), std::move(read));
    if (!text.ok()) {
      if (!late) late = std::move(text).error();
      continue;
    }
    if (!*text) continue;
    if (auto microwatts = sys::io::parse_sysfs_u64(**text))
      power = static_cast<double>(*microwatts) / 1'000'000.0;
  }
  if (!power) {
    if (late) co_return std::move(*late);
    if (!hwmon_power_inputs_.empty() && !warned_hwmon_) {
      logging::warn(kTarget, "Failed to read node power from hwmon candidates");
      warned_hwmon_ = true;
    }
    co_return Ok();
  }

  const double watts = *power;
  registry.node_power_watts.set(watts);
  status_.set_node_power_watts(watts);
  const uint64_t now = env_.clock->monotonic_ns();
  if (last_node_power_watts_ && last_node_power_ns_) {
    const double dt = seconds_between(*last_node_power_ns_, now);
    // An interval is charged at the power read at its start.
    if (dt > 0.0)
      registry.node_energy_joules_total.inc_by(
          node_energy_.add_joules(*last_node_power_watts_ * dt));
  }
  last_node_power_watts_ = watts;
  last_node_power_ns_ = now;
  if (envelope_watts_)
    registry.node_power_envelope_exceeded.set(watts > *envelope_watts_ ? 1.0 : 0.0);
  if (late) co_return std::move(*late);
  co_return Ok();
}

asio::awaitable<Result<void>> PowerCollector::collect_temperatures(
    metrics::MetricsRegistry& registry) {
  // Each sensor a reading of its own: one whose file does not answer keeps its last value and
  // fails the collection, while every other sensor is read and written. None at all is an
  // empty reading, as before.
  auto read = [sensors = sensors_](std::size_t i, sys::FileReader& files) {
    return sys::read_temperature(sensors[i], files);
  };
  auto values = co_await runtime::run_each_reading(env_.host_reads.get(), sensors_.size(), read);
  last_celsius_.resize(sensors_.size(), std::numeric_limits<double>::quiet_NaN());
  std::optional<Error> late;  // the first sensor that did not answer
  std::vector<status::TemperatureReading> readings;
  readings.reserve(sensors_.size());
  for (std::size_t i = 0; i < sensors_.size(); ++i) {
    const sys::TemperatureSensor& sensor = sensors_[i];
    if (!values[i].ok()) {
      if (!late) late = std::move(values[i]).error();
    } else {
      const std::optional<float>& reading = *values[i];
      last_celsius_[i] =
          reading ? static_cast<double>(*reading) : std::numeric_limits<double>::quiet_NaN();
      registry.cpu_temperature_celsius.with({sensor.label}).set(last_celsius_[i]);
    }
    readings.push_back(status::TemperatureReading{sensor.label, last_celsius_[i]});
  }
  status_.set_cpu_temperatures(std::move(readings));
  if (late) co_return std::move(*late);
  co_return Ok();
}

asio::awaitable<Result<void>> PowerCollector::collect(metrics::MetricsRegistry& registry) {
  // Each part reads its own files: one whose file does not answer fails the collection once the
  // others have had their turn. What is found so far is read at once.
  Result<void> found = co_await discover(registry);
  Result<void> rapl = co_await collect_rapl(registry);
  Result<void> node = co_await collect_node_power(registry);
  Result<void> temperatures = co_await collect_temperatures(registry);
  for (Result<void>* part : {&found, &rapl, &node, &temperatures})
    if (!part->ok()) co_return std::move(*part);
  co_return Ok();
}

}  // namespace agent_core::collectors
