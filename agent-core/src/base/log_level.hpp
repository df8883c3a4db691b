#pragma once
// The five log levels, as the configuration sets them and the logger filters by them, and the
// one reading of their names.
#include <array>
#include <string_view>

#include "base/result.hpp"

namespace agent_core {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// Every level, from the fewest lines to the most.
inline constexpr std::array<LogLevel, 5> kLogLevels{LogLevel::Error, LogLevel::Warn, LogLevel::Info,
                                                    LogLevel::Debug, LogLevel::Trace};

// "error", "warn", "info", "debug", "trace".
std::string_view log_level_name(LogLevel level);
// "Error", "Warn", ... (the configuration's debug form).
std::string_view log_level_debug_name(LogLevel level);
// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": the level's field of a log line.
std::string_view log_level_tag(LogLevel level);

// How a name may be written: exactly as log_level_name gives it (the file), or leniently, with
// ASCII case ignored and "warning" for warn (the command line, its variables, `config set` and
// the logger's directives).
enum class LevelSpelling { Exact, Lenient };

// Fails with "unknown log level <text>", the text lower-cased when the reading is lenient.
Result<LogLevel> parse_log_level_name(std::string_view text, LevelSpelling spelling);

}  // namespace agent_core
