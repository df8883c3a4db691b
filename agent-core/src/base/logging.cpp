/*
 * Filters structured log events and writes each as one line on standard output. Nothing is written
 * until install() publishes a Logger through an atomic pointer that all threads read.
 * filter_from_directives builds that logger's per-target levels. event() checks the level, formats
 * the line with format_line, and writes it under one mutex.
 */
#include "base/logging.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "text/format.hpp"

namespace agent_core::logging {

namespace {
struct Logger {
  LoggerOptions options;
};
// Null until install(); readers load it with acquire, so the options stored before the release are
// visible to them.
std::atomic<const Logger*> g_logger{nullptr};
// Serialises only the write and flush, so lines from different threads never interleave.
std::mutex g_write_mutex;

// With targets ("agent_core", Info) and ("agent_core::http", Trace), the target
// "agent_core::http::server" matches both, and the longer one gives Trace. A target no prefix
// matches gets default_level. A plain prefix also lets "agent_core::h" match "agent_core::http".
LogLevel level_for(const Logger& logger, std::string_view target) {
  size_t best = 0;
  bool found = false;
  LogLevel level = logger.options.default_level;
  for (const auto& [prefix, lvl] : logger.options.targets) {
    // A directive's target is a plain prefix of the event's target; the longest one wins.
    bool match = target.substr(0, prefix.size()) == prefix;
    if (match && (!found || prefix.size() > best)) {
      best = prefix.size();
      level = lvl;
      found = true;
    }
  }
  return level;
}

// These are ANSI foreground colours: red, yellow, green, blue and magenta, from Error to Trace.
const char* level_color(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "\x1b[31m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Debug:
      return "\x1b[34m";
    case LogLevel::Trace:
      return "\x1b[35m";
  }
  return "";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What would let a bare value be read as more than one value, or end its line.
bool needs_quotes(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A nonzero control_character_length means a control character starts at i.
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || text::control_character_length(value, i))
      return true;
  }
  return false;
}

void append_value(std::string& line, const Field& field) {
  if (field.form == Field::Form::Text || needs_quotes(field.value)) {
    text::append_debug_string(line, field.value);
  } else {
    line.append(field.value);
  }
}

// Allows only letters, digits and "_:-." in a target name; an empty target fails.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

LoggerOptions filter_from_directives(std::string_view directives, LogLevel configured,
                                     std::vector<std::string>& rejected) {
  LoggerOptions options;
  options.default_level = configured;
  size_t start = 0;
  // Using <= handles a final empty piece after a trailing comma. For an empty string, one empty
  // piece is skipped and the loop ends.
  while (start <= directives.size()) {
    size_t comma = directives.find(',', start);
    std::string_view d = trim(directives.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Setting start past the end is what ends the loop after the last piece.
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (d.empty()) continue;
    size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      // A bare level only sets the default, which the configured level replaces.
      if (!parse_log_level_name(d, LevelSpelling::Lenient)) rejected.emplace_back(d);
      continue;
    }
    std::string_view target = trim(d.substr(0, eq));
    auto level = parse_log_level_name(trim(d.substr(eq + 1)), LevelSpelling::Lenient);
    if (!level || !valid_target(target)) {
      rejected.emplace_back(d);
      continue;
    }
    // A repeated target keeps its first position but takes the later level. For "x=info,x=trace",
    // x ends at Trace.
    bool replaced = false;
    for (auto& [t, l] : options.targets) {
      if (t == target) {
        l = *level;
        replaced = true;
      }
    }
    if (!replaced) options.targets.emplace_back(std::string(target), *level);
  }
  return options;
}

std::string format_line(int64_t unix_micros, LogLevel level, std::string_view target,
                        std::string_view message, const Fields& fields, bool color) {
  // For unix_micros 1'500'000, the seconds are 1 and the fraction is 500000, giving
  // "1970-01-01T00:00:01.500000Z".
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(unix_micros % 1'000'000));
  std::string line;
  line.reserve(96 + message.size());
  if (color) {
    line.append("\x1b[2m").append(stamp).append("\x1b[0m ");
    line.append(level_color(level)).append(log_level_tag(level)).append("\x1b[0m ");
    line.append("\x1b[2m").append(target).append(":\x1b[0m ");
  } else {
    line.append(stamp).append(" ").append(log_level_tag(level)).append(" ");
    line.append(target).append(": ");
  }
  line.append(message);
  bool first = true;
  for (const auto& field : fields) {
    // An event without a message (an audit event) starts with its first field.
    if (!(first && message.empty())) line.push_back(' ');
    first = false;
    if (color) {
      line.append("\x1b[3m").append(field.name).append("\x1b[0m\x1b[2m=\x1b[0m");
    } else {
      line.append(field.name).append("=");
    }
    append_value(line, field);
  }
  return line;
}

bool enabled(std::string_view target, LogLevel level) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return false;
  // A lower enum value means fewer lines. With an Info threshold (2), Debug (3) fails and Warn (1)
  // passes.
  return static_cast<int>(level) <= static_cast<int>(level_for(*logger, target));
}

void event(std::string_view target, LogLevel level, std::string_view message,
           const Fields& fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  // The filter runs before the clock is read or a line is formatted, so disabled events cost only
  // the prefix search.
  if (static_cast<int>(level) > static_cast<int>(level_for(*logger, target))) return;
  auto now = std::chrono::system_clock::now();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string line = format_line(micros, level, target, message, fields, logger->options.color);
  line.push_back('\n');
  std::lock_guard lock(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushing each line makes it visible at once even when stdout is a pipe.
  std::fflush(stdout);
}

bool install(const LoggerOptions& options) {
  static std::once_flag once;
  bool installed = false;
  // call_once makes only the first call publish a logger and return true. The Logger is never
  // freed, so the pointer stays valid for any thread.
  std::call_once(once, [&] {
    // Lives for the whole process: log calls may come from any thread until exit.
    g_logger.store(new Logger{options}, std::memory_order_release);
    installed = true;
  });
  return installed;
}

}  // namespace agent_core::logging
