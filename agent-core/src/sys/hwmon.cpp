#include "sys/hwmon.hpp"

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {
std::vector<std::string> discover_hwmon_power_inputs(const HostPaths& paths, FileReader& files) {
  std::vector<std::string> inputs;
  const std::string root = paths.sys_file("class/hwmon");
  auto devices = files.list_dir(root);
  if (!devices) return inputs;
  for (const auto& device : *devices) {
    const std::string dir = root + "/" + device;
    auto entries = files.list_dir(dir);
    if (!entries) continue;
    for (const auto& file : *entries) {
      std::string name = format::sanitize_utf8(file);
      if (name.starts_with("power") && name.ends_with("_input")) inputs.push_back(dir + "/" + file);
    }
  }
  return inputs;
}

std::vector<TemperatureSensor> discover_temperature_sensors(const HostPaths& paths,
                                                            FileReader& files) {
  std::vector<TemperatureSensor> sensors;
  const std::string root = paths.sys_file("class/hwmon");
  auto devices = files.list_dir(root);
  if (!devices) return sensors;
  for (const auto& device : *devices) {
    const std::string dir = root + "/" + device;
    auto entries = files.list_dir(dir);
    if (!entries) continue;
    auto name_text = files.read_file(dir + "/name", 4096);
    std::string device_name =
        format::sanitize_utf8(name_text ? io::trim(*name_text) : std::string_view(device));
    for (const auto& file : *entries) {
      std::string_view view = file;
      if (!view.starts_with("temp") || !view.ends_with("_input")) continue;
      std::string_view stem = view.substr(0, view.size() - 6);  // "tempN"
      auto label_text = files.read_file(dir + "/" + std::string(stem) + "_label", 4096);
      std::string label = device_name + " ";
      if (label_text && !io::trim(*label_text).empty()) {
        label += format::sanitize_utf8(io::trim(*label_text));
      } else {
        label += format::sanitize_utf8(stem);
      }
      sensors.push_back(TemperatureSensor{std::move(label), dir + "/" + file});
    }
  }
  return sensors;
}

std::optional<float> parse_millidegrees(std::string_view content) {
  auto value = format::parse_i64(io::trim(content));
  if (!value) return std::nullopt;
  return static_cast<float>(static_cast<double>(*value) / 1000.0);
}

std::optional<float> read_temperature(const TemperatureSensor& sensor, FileReader& files) {
  auto content = files.read_file(sensor.input_path, 4096);
  if (!content) return std::nullopt;
  return parse_millidegrees(*content);
}

}  // namespace agent_core::sys
