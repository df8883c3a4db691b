#pragma once
// hwmon devices under "<sys>/class/hwmon": power inputs (microwatts) for node power and
// temperature inputs (millidegrees Celsius) for the CPU temperature readings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/file_reader.hpp"
#include "sys/host_paths.hpp"

namespace agent_core::sys {

// Paths of every "power*_input" file, devices and files in natural order.
std::vector<std::string> discover_hwmon_power_inputs(const HostPaths& paths, FileReader& files);

struct TemperatureSensor {
  // "<chip name> <tempN_label>", or "<chip name> tempN" when the input has no label. Where
  // several chips share a name (one per socket, per drive), each one's device comes after the
  // name: "coretemp coretemp.1 Core 0", "nvme nvme0 Composite".
  std::string label;
  std::string input_path;
};

// Every "temp*_input" file, devices and inputs in natural order, each under a label of its own
// that does not depend on the hwmon numbers. A sensor is listed whether or not it currently
// gives a reading.
std::vector<TemperatureSensor> discover_temperature_sensors(const HostPaths& paths,
                                                            FileReader& files);

// A temperature input's content (signed millidegrees, surrounding white space allowed) in
// degrees Celsius; nullopt when it is not a number.
std::optional<float> parse_millidegrees(std::string_view content);

// Reads one sensor now.
std::optional<float> read_temperature(const TemperatureSensor& sensor, FileReader& files);

}  // namespace agent_core::sys
