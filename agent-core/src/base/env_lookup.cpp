/*
 * Gives the live process environment as an EnvLookup; each call reads the variable with getenv at
 * that moment, so later changes to the environment are seen.
 */
#include "base/env_lookup.hpp"

#include <cstdlib>

namespace agent_core {

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace agent_core
