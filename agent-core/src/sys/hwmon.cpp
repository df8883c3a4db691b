#include "sys/hwmon.hpp"

#include <map>
#include <utility>

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

std::string hwmon_dir(const HostPaths& paths) {
  return paths.sys_file("class/hwmon");
}

namespace {

std::string last_part(std::string_view link) {
  while (!link.empty() && link.back() == '/') link.remove_suffix(1);
  const auto slash = link.rfind('/');
  return text::sanitize_utf8(slash == std::string_view::npos ? link : link.substr(slash + 1));
}

}  // namespace

HwmonChip read_hwmon_chip(const std::string& dir, const std::string& entry, FileReader& files) {
  HwmonChip chip;
  chip.entry = text::sanitize_utf8(entry);
  const std::string chip_dir = dir + "/" + entry;
  auto entries = files.list_dir(chip_dir);
  if (!entries) return chip;
  for (const auto& file : *entries) {
    const std::string shown = text::sanitize_utf8(file);
    if (shown.starts_with("power") && shown.ends_with("_input"))
      chip.power_inputs.push_back(chip_dir + "/" + file);
    std::string_view view = file;
    if (!view.starts_with("temp") || !view.ends_with("_input")) continue;
    std::string stem(view.substr(0, view.size() - 6));  // "tempN"
    auto label_text = files.read_file(chip_dir + "/" + stem + "_label", 4096);
    std::string label = label_text && !io::trim(*label_text).empty()
                            ? text::sanitize_utf8(io::trim(*label_text))
                            : text::sanitize_utf8(stem);
    chip.temperatures.push_back({std::move(stem), std::move(label), chip_dir + "/" + file});
  }
  if (chip.temperatures.empty()) return chip;
  auto name_text = files.read_file(chip_dir + "/name", 4096);
  chip.name = text::sanitize_utf8(name_text ? io::trim(*name_text) : std::string_view(entry));
  if (auto link = files.read_link(chip_dir + "/device")) chip.device = last_part(*link);
  return chip;
}

namespace {

// What tells each chip from the others of its name, empty for a chip whose name is its own: its
// device, which stays with the chip whatever hwmon number the kernel gives it; its hwmon entry
// when it has no device link or shares its device with another chip of the name.
std::vector<std::string> chip_tags(const std::vector<const HwmonChip*>& chips) {
  std::map<std::string_view, std::size_t> names;
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> devices;
  for (const HwmonChip* chip : chips) {
    ++names[chip->name];
    if (chip->device) ++devices[{chip->name, *chip->device}];
  }
  std::vector<std::string> tags;
  for (const HwmonChip* chip : chips) {
    if (names[chip->name] == 1) {
      tags.emplace_back();
    } else if (chip->device && devices[{chip->name, *chip->device}] == 1) {
      tags.push_back(*chip->device);
    } else {
      tags.push_back(chip->entry);
    }
  }
  return tags;
}

}  // namespace

std::vector<TemperatureSensor> temperature_sensors(const std::vector<HwmonChip>& chips) {
  // Only chips with temperatures count: one that shares its name without any keeps the others'
  // labels plain.
  std::vector<const HwmonChip*> measuring;
  for (const HwmonChip& chip : chips)
    if (!chip.temperatures.empty()) measuring.push_back(&chip);
  const std::vector<std::string> tags = chip_tags(measuring);
  std::vector<TemperatureSensor> sensors;
  for (std::size_t i = 0; i < measuring.size(); ++i) {
    const HwmonChip& chip = *measuring[i];
    std::string prefix = chip.name + " ";
    if (!tags[i].empty()) prefix += tags[i] + " ";
    // A driver that labels two of its inputs alike still gets a series for each: both take
    // their file's stem after the label.
    std::map<std::string_view, std::size_t> alike;
    for (const auto& input : chip.temperatures) ++alike[input.label];
    for (const auto& input : chip.temperatures) {
      std::string label = prefix + input.label;
      if (alike[input.label] > 1) label += " " + input.stem;
      sensors.push_back(TemperatureSensor{std::move(label), input.path});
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
