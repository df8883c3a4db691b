// Configuration documents: the reader must never crash, and a document it accepts, written
// back by the writer, must read back as the same configuration.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config_file.hpp"
#include "config/config_file_render.hpp"
#include "text/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!agent_core::format::is_valid_utf8(text)) return 0;  // refused before parsing
  auto overrides = agent_core::parse_config_text(text);
  if (!overrides.ok()) return 0;
  agent_core::AgentConfig config = agent_core::AgentConfig::defaults();
  config.apply_overrides(std::move(*overrides));
  // NaN never compares equal; the writer's handling of it is covered by the unit tests.
  if (config.node_power_envelope_watts && std::isnan(*config.node_power_envelope_watts)) return 0;
  auto written = agent_core::config_to_toml(config);
  if (!written.ok()) return 0;
  auto back = agent_core::parse_config_text(*written);
  if (!back.ok()) std::abort();
  agent_core::AgentConfig again = agent_core::AgentConfig::defaults();
  again.apply_overrides(std::move(*back));
  if (!(again == config)) std::abort();
  (void)agent_core::debug_form(config);
  return 0;
}
