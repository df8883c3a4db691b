/*
 * Writes timestamped log lines to stdout, filtered per target. install sets the one process-wide
 * Logger at most once; until then, enabled is false for every call and event writes nothing.
 * enabled takes the level of the longest configured prefix that matches the target at a "::"
 * boundary. event builds the whole line first and takes the write lock only for the write, so
 * lines from concurrent calls come out whole.
 */
#include "logging.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace agent_core::logging {

namespace {
struct Logger {
  LoggerOptions options;
};
std::atomic<const Logger*> g_logger{nullptr};
std::mutex g_write_mutex;

Level level_for(const Logger& logger, std::string_view target) {
  size_t best = 0;
  bool found = false;
  Level level = logger.options.default_level;
  for (const auto& [prefix, lvl] : logger.options.targets) {
    // A prefix matches only whole path segments: with "http" and "http::server" configured,
    // "http::server::conn" matches both and the longer one wins, while "httpd" matches neither.
    bool match = target.substr(0, prefix.size()) == prefix &&
                 (target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::");
    if (match && (!found || prefix.size() > best)) {
      best = prefix.size();
      level = lvl;
      found = true;
    }
  }
  return level;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}
}  // namespace

bool enabled(std::string_view target, Level level) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return false;
  // A level passes when its underlying value does not exceed that of the target's level, so the
  // enum's order decides which levels are more verbose.
  return static_cast<int>(level) <= static_cast<int>(level_for(*logger, target));
}

void event(std::string_view target, Level level, std::string_view message, const Fields& fields) {
  if (!enabled(target, level)) return;
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Whole seconds come from the same microsecond count as the fraction below, so the seconds and
  // the six fraction digits always agree.
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros % 1'000'000));
  std::string line;
  line.reserve(96 + message.size());
  line.append(stamp).append(" ").append(level_name(level)).append(" ");
  line.append(target).append(": ").append(message);
  for (const auto& [name, value] : fields) line.append(" ").append(name).append("=").append(value);
  line.push_back('\n');
  // Held only for the write and flush; formatting happens outside the lock.
  std::lock_guard lock(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool install(const LoggerOptions& options) {
  // Only the first call stores options and returns true; later calls return false and leave the
  // first logger in place.
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    // Lives for the whole process: log calls may come from any thread until exit.
    g_logger.store(new Logger{options}, std::memory_order_release);
    installed = true;
  });
  return installed;
}

}  // namespace agent_core::logging
