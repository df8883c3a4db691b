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

// The directory whose entries are the chips, listed in natural order of the names.
std::string hwmon_dir(const HostPaths& paths);

// One chip's power and temperature inputs, before the temperatures' labels are settled (they
// depend on the other chips).
struct HwmonChip {
  struct TemperatureInput {
    std::string stem;   // "tempN"
    std::string label;  // its tempN_label, or the stem without one
    std::string path;
  };
  std::string entry;                      // the chip's directory under class/hwmon: "hwmon3"
  std::string name;                       // its name file, or the entry without one
  std::optional<std::string> device;      // the last part of its device link: "coretemp.1", "nvme0"
  std::vector<std::string> power_inputs;  // every "power*_input" file, in natural order
  std::vector<TemperatureInput> temperatures;  // every "temp*_input" file, in natural order
};

// One entry of that directory, from the files of that chip alone. A chip that cannot be listed
// has no inputs; the name and the device link are read only for a chip with temperatures.
HwmonChip read_hwmon_chip(const std::string& dir, const std::string& entry, FileReader& files);

struct TemperatureSensor {
  // "<chip name> <tempN_label>", or "<chip name> tempN" when the input has no label. Where
  // several chips share a name (one per socket, per drive), each one's device comes after the
  // name: "coretemp coretemp.1 Core 0", "nvme nvme0 Composite".
  std::string label;
  std::string input_path;
};

// Every temperature input of `chips`, in their order, each under a label of its own that does
// not depend on the hwmon numbers. A sensor is listed whether or not it currently gives a
// reading.
std::vector<TemperatureSensor> temperature_sensors(const std::vector<HwmonChip>& chips);

// A temperature input's content (signed millidegrees, surrounding white space allowed) in
// degrees Celsius; nullopt when it is not a number.
std::optional<float> parse_millidegrees(std::string_view content);

// Reads one sensor now.
std::optional<float> read_temperature(const TemperatureSensor& sensor, FileReader& files);

}  // namespace agent_core::sys
