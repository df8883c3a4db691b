#pragma once
// Structured log events: a level, a target (the module path, or "audit"), a message and
// name=value fields, written as one plain text line on standard output. Nothing is written
// until the daemon installs the logger, so the one-shot commands stay silent.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_level.hpp"

namespace agent_core::logging {

// A field's value is given as it is; the line writer alone decides how it is written, so that
// no value can pass for more than one. A display value (a number, a flag, a name) is written
// bare unless it holds a blank, a double quote, "=", a backslash or a control character; such a
// value, and every text value, is written in double quotes with quotes, backslashes and control
// characters escaped.
struct Field {
  enum class Form { Display, Text };
  Field(std::string field_name, std::string field_value, Form field_form = Form::Display)
      : name(std::move(field_name)), value(std::move(field_value)), form(field_form) {}
  std::string name;
  std::string value;
  Form form;
};
using Fields = std::vector<Field>;

// True when an event of this level and target would be written (cheap; check before building
// an expensive message).
bool enabled(std::string_view target, LogLevel level);
void event(std::string_view target, LogLevel level, std::string_view message,
           const Fields& fields = {});

inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(target, LogLevel::Error, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(target, LogLevel::Warn, message, fields);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(target, LogLevel::Info, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(target, LogLevel::Debug, message, fields);
}
inline void trace(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(target, LogLevel::Trace, message, fields);
}

struct LoggerOptions {
  LogLevel default_level = LogLevel::Error;
  // Directives with a target: (target prefix, level); the longest matching prefix wins.
  std::vector<std::pair<std::string, LogLevel>> targets;
  bool color = true;
};

// Builds the filter from comma-separated directives, each a level ("debug") or a target with a
// level ("agent_core::http=trace"); level names ignore ASCII case and "warning" means warn.
// `configured` becomes the level of every target no directive names (it replaces a bare level
// in the text). Directives that do not parse are skipped and returned in `rejected`.
LoggerOptions filter_from_directives(std::string_view directives, LogLevel configured,
                                     std::vector<std::string>& rejected);

// The line an event becomes (without the final line break): RFC 3339 UTC time with six fraction
// digits, the level right-aligned in five columns, the target and a colon, the message, then
// the fields as name=value (values as `Field` says); with ANSI colours when `color` is set.
std::string format_line(int64_t unix_micros, LogLevel level, std::string_view target,
                        std::string_view message, const Fields& fields, bool color);

// Installs the process-wide logger once; a second call is ignored and returns false.
bool install(const LoggerOptions& options);

}  // namespace agent_core::logging
