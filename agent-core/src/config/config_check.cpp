/*
 * Turns the daemon's refusals into the writer's check: each failure becomes an Error whose context
 * reads "<key>: invalid value '<value>'", with the value sanitised to UTF-8 and escaped onto one
 * line. writer_check tries the scrape interval first, then splits the listen address with
 * split_host_port, and returns the first failure.
 */
#include "config/config_check.hpp"

#include "base/host_port.hpp"
#include "text/format.hpp"

namespace agent_core::config {

std::string quoted_value(std::string_view value) {
  return "'" + text::escape_for_log(text::sanitize_utf8(value)) + "'";
}

std::string invalid_value_text(std::string_view name, std::string_view value) {
  return std::string(name) + ": invalid value " + quoted_value(value);
}

Result<void> check_scrape_interval(const AgentConfig& config) {
  // The collection task needs a period above zero.
  if (config.scrape_interval.is_zero()) {
    return Error("scrape_interval must be greater than zero")
        .context(invalid_value_text("scrape_interval", format_duration(config.scrape_interval)));
  }
  return Ok();
}

Result<void> writer_check(const AgentConfig& config, const AgentConfig* held) {
  // With held, an unchanged key is passed over: a file already holding a zero interval still lets
  // the listen address be rewritten.
  if (!held || held->scrape_interval != config.scrape_interval) {
    if (auto interval = check_scrape_interval(config); !interval) return interval;
  }
  if (!held || held->listen_address != config.listen_address) {
    // The bind splits it the same way.
    if (auto address = split_host_port(config.listen_address); !address)
      return std::move(address).error().context(
          invalid_value_text("listen_address", config.listen_address));
  }
  return Ok();
}

}  // namespace agent_core::config
