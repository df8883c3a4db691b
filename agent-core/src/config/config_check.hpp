#pragma once
// What the daemon refuses in its configuration: a zero scrape interval before it starts
// anything, a listen address that is not host:port when it binds (as the bind's own error). The
// commands that write the configuration file refuse both, so that none of them brings into the
// file a value on which the daemon will not start.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/config.hpp"

namespace agent_core::config {

// The writer's check: the first key the daemon would refuse, as
// "<key>: invalid value '<value>'" with the reason as its cause; success when there is none.
// With `held`, the configuration that the file holds now, a key whose value is the one `held`
// has already is passed over: a write does not bring that value in, and refusing it would leave
// no command able to mend another key beside it.
Result<void> writer_check(const AgentConfig& config, const AgentConfig* held = nullptr);
// The part of it that the daemon checks before it starts anything: the scrape interval. A bad
// listen address is left to the bind, which reports it under its own context.
Result<void> check_scrape_interval(const AgentConfig& config);

// "<name>: invalid value '<value>'", in the words of the command line's own refusals; the value
// is shown on one readable line whatever it holds.
std::string invalid_value_text(std::string_view name, std::string_view value);
// The value as such messages quote it: '<value>', control characters escaped.
std::string quoted_value(std::string_view value);

}  // namespace agent_core::config
