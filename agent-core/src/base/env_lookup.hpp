#pragma once
// How the environment's variables are read: the command line, the agent and its collectors take
// this seam, so that tests give them a table instead of the process environment.
#include <functional>
#include <optional>
#include <string>

namespace agent_core {

// name -> value; unset gives nullopt, a variable set to the empty text is present.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
EnvLookup process_env();

}  // namespace agent_core
