#include "sys/hwmon.hpp"

#include <map>
#include <utility>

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
      std::string name = text::sanitize_utf8(file);
      if (name.starts_with("power") && name.ends_with("_input")) inputs.push_back(dir + "/" + file);
    }
  }
  return inputs;
}

namespace {

// One hwmon chip and its temperature inputs, before their labels are settled.
struct TemperatureChip {
  struct Input {
    std::string stem;   // "tempN"
    std::string label;  // its tempN_label, or the stem without one
    std::string path;
  };
  std::string entry;                  // the chip's directory under class/hwmon: "hwmon3"
  std::string name;                   // its name file, or the entry without one
  std::optional<std::string> device;  // the last part of its device link: "coretemp.1", "nvme0"
  std::vector<Input> inputs;
};

std::string last_part(std::string_view link) {
  while (!link.empty() && link.back() == '/') link.remove_suffix(1);
  const auto slash = link.rfind('/');
  return text::sanitize_utf8(slash == std::string_view::npos ? link : link.substr(slash + 1));
}

// What tells each chip from the others of its name, empty for a chip whose name is its own: its
// device, which stays with the chip whatever hwmon number the kernel gives it; its hwmon entry
// when it has no device link or shares its device with another chip of the name.
std::vector<std::string> chip_tags(const std::vector<TemperatureChip>& chips) {
  std::map<std::string_view, std::size_t> names;
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> devices;
  for (const auto& chip : chips) {
    ++names[chip.name];
    if (chip.device) ++devices[{chip.name, *chip.device}];
  }
  std::vector<std::string> tags;
  for (const auto& chip : chips) {
    if (names[chip.name] == 1) {
      tags.emplace_back();
    } else if (chip.device && devices[{chip.name, *chip.device}] == 1) {
      tags.push_back(*chip.device);
    } else {
      tags.push_back(chip.entry);
    }
  }
  return tags;
}

}  // namespace

std::vector<TemperatureSensor> discover_temperature_sensors(const HostPaths& paths,
                                                            FileReader& files) {
  std::vector<TemperatureChip> chips;
  const std::string root = paths.sys_file("class/hwmon");
  auto devices = files.list_dir(root);
  if (!devices) return {};
  for (const auto& device : *devices) {
    const std::string dir = root + "/" + device;
    auto entries = files.list_dir(dir);
    if (!entries) continue;
    TemperatureChip chip;
    chip.entry = text::sanitize_utf8(device);
    auto name_text = files.read_file(dir + "/name", 4096);
    chip.name = text::sanitize_utf8(name_text ? io::trim(*name_text) : std::string_view(device));
    for (const auto& file : *entries) {
      std::string_view view = file;
      if (!view.starts_with("temp") || !view.ends_with("_input")) continue;
      std::string stem(view.substr(0, view.size() - 6));  // "tempN"
      auto label_text = files.read_file(dir + "/" + stem + "_label", 4096);
      std::string label = label_text && !io::trim(*label_text).empty()
                              ? text::sanitize_utf8(io::trim(*label_text))
                              : text::sanitize_utf8(stem);
      chip.inputs.push_back({std::move(stem), std::move(label), dir + "/" + file});
    }
    if (chip.inputs.empty()) continue;
    if (auto link = files.read_link(dir + "/device")) chip.device = last_part(*link);
    chips.push_back(std::move(chip));
  }

  const std::vector<std::string> tags = chip_tags(chips);
  std::vector<TemperatureSensor> sensors;
  for (std::size_t i = 0; i < chips.size(); ++i) {
    TemperatureChip& chip = chips[i];
    std::string prefix = chip.name + " ";
    if (!tags[i].empty()) prefix += tags[i] + " ";
    // A driver that labels two of its inputs alike still gets a series for each: both take
    // their file's stem after the label.
    std::map<std::string, std::size_t> alike;
    for (const auto& input : chip.inputs) ++alike[input.label];
    for (auto& input : chip.inputs) {
      std::string label = prefix + input.label;
      if (alike[input.label] > 1) label += " " + input.stem;
      sensors.push_back(TemperatureSensor{std::move(label), std::move(input.path)});
    }
  }
  return sensors;
}

std::optional<float> parse_millidegrees(std::string_view content) {
  auto value = text::parse_i64(io::trim(content));
  if (!value) return std::nullopt;
  return static_cast<float>(static_cast<double>(*value) / 1000.0);
}

std::optional<float> read_temperature(const TemperatureSensor& sensor, FileReader& files) {
  auto content = files.read_file(sensor.input_path, 4096);
  if (!content) return std::nullopt;
  return parse_millidegrees(*content);
}

}  // namespace agent_core::sys
