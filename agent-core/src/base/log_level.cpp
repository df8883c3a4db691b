/*
 * Maps each log level to its configuration name, debug name and five-column tag through one table.
 * It also parses level names, either exactly or ignoring ASCII case.
 */
#include "base/log_level.hpp"

#include <iterator>
#include <string>

namespace agent_core {

namespace {
struct NamedLevel {
  LogLevel level;
  std::string_view name;
  std::string_view debug_name;
  std::string_view tag;
};
// Each tag is padded to five characters, so the level field of every log line has the same width.
constexpr NamedLevel kNamedLevels[] = {
    {LogLevel::Error, "error", "Error", "ERROR"}, {LogLevel::Warn, "warn", "Warn", " WARN"},
    {LogLevel::Info, "info", "Info", " INFO"},    {LogLevel::Debug, "debug", "Debug", "DEBUG"},
    {LogLevel::Trace, "trace", "Trace", "TRACE"},
};
// Names every level, in kLogLevels' order.
static_assert([] {
  if (std::size(kNamedLevels) != kLogLevels.size()) return false;
  for (size_t i = 0; i < kLogLevels.size(); ++i) {
    if (kNamedLevels[i].level != kLogLevels[i]) return false;
  }
  return true;
}());

const NamedLevel& named(LogLevel level) {
  for (const NamedLevel& named : kNamedLevels) {
    if (named.level == level) return named;
  }
  // Reached only for a value outside the enum; it falls back to the Info entry.
  return kNamedLevels[2];
}
}  // namespace

std::string_view log_level_name(LogLevel level) {
  return named(level).name;
}

std::string_view log_level_debug_name(LogLevel level) {
  return named(level).debug_name;
}

std::string_view log_level_tag(LogLevel level) {
  return named(level).tag;
}

// In the lenient form, "WARNING" becomes "warning" and maps to Warn. In the exact form, "Warn"
// fails with "unknown log level Warn", and the error text shows the lower-cased name when lenient.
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
