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
  if (!agent_core::text::is_valid_utf8(text)) return 0;  // refused before parsing
  auto overrides = agent_core::config::parse_config_text(text);
  if (!overrides.ok()) return 0;
  agent_core::config::AgentConfig config = agent_core::config::AgentConfig::defaults();
  config.apply_overrides(std::move(*overrides));
  // NaN never compares equal; the writer's handling of it is covered by the unit tests.
  if (config.node_power_envelope_watts && std::isnan(*config.node_power_envelope_watts)) return 0;
  auto written = agent_core::config::config_to_toml(config);
  if (!written.ok()) return 0;
  auto back = agent_core::config::parse_config_text(*written);
  if (!back.ok()) std::abort();
  agent_core::config::AgentConfig again = agent_core::config::AgentConfig::defaults();
  again.apply_overrides(std::move(*back));
  if (!(again == config)) std::abort();
  (void)agent_core::config::debug_form(config);
  return 0;
}
