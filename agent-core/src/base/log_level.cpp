#include "base/log_level.hpp"

#include <string>

namespace agent_core {

namespace {
struct NamedLevel {
  LogLevel level;
  std::string_view name;
};
constexpr NamedLevel kNamedLevels[] = {
    {LogLevel::Error, "error"}, {LogLevel::Warn, "warn"},   {LogLevel::Info, "info"},
    {LogLevel::Debug, "debug"}, {LogLevel::Trace, "trace"},
};
}  // namespace

std::string_view log_level_name(LogLevel level) {
  for (const NamedLevel& named : kNamedLevels) {
    if (named.level == level) return named.name;
  }
  return "info";
}

Result<LogLevel> parse_log_level_name(std::string_view text, LevelSpelling spelling) {
  std::string name(text);
  if (spelling == LevelSpelling::Lenient) {
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == "warning") return LogLevel::Warn;
  }
  for (const NamedLevel& named : kNamedLevels) {
    if (named.name == name) return named.level;
  }
  return Error("unknown log level " + name);
}

}  // namespace agent_core
