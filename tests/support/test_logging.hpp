#pragma once
// Installs the process logger for a test at a given level, without colours, so log lines can
// be captured from standard output.
#include "base/logging.hpp"

namespace korven_test {

inline void install_test_logger(agent_core::LogLevel level) {
  agent_core::logging::LoggerOptions options;
  options.default_level = level;
  options.color = false;
  agent_core::logging::install(options);
}

}  // namespace korven_test
