// The configuration rendered back as the file's TOML document: fixed layout, declaration order.
#include "config/config_file_render.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config_keys.hpp"
#include "text/format.hpp"

namespace agent_core::config {

// The UTF-8 check comes before anything is appended, so a refused text leaves `out` untouched. The
// error names the key because the message carries no other context.
Result<void> append_toml_string(std::string& out, std::string_view key, std::string_view text) {
  if (!text::is_valid_utf8(text)) {
    return Error("cannot write `" + std::string(key) + "`: the text is not valid UTF-8");
  }
  text::append_basic_string(out, text, text::kTomlString);
  return Ok();
}

namespace {

// A TOML integer is signed 64-bit, so its largest value is 2^63 − 1. An unsigned field above that
// has no TOML spelling, and u64 refuses it.
constexpr uint64_t kTomlIntMax = 9'223'372'036'854'775'807ULL;

// The writer leaves each key's line open, with no newline yet, until the next key starts or
// end_line closes it. open_ records whether a newline is still owed. raw_line does not consult
// open_, so any open line must be closed with end_line before it is called.
class TomlLines {
 public:
  // The key and " = " are already written when the text is refused. On that error the whole
  // document is returned as an error and the buffer is dropped.
  Result<void> text(std::string_view key, std::string_view value) {
    start(key);
    return append_toml_string(out_, key, value);
  }
  void boolean(std::string_view key, bool value) {
    start(key);
    out_.append(value ? "true" : "false");
  }
  // The range is checked before start(), so a refused value writes nothing. For example,
  // 9223372036854775808 gives "out-of-range value for `key`: 9223372036854775808 is above the
  // largest TOML integer 9223372036854775807".
  Result<void> u64(std::string_view key, uint64_t value) {
    if (value > kTomlIntMax) {
      std::string msg = "out-of-range value for `";
      msg.append(key).append("`: ");
      text::append_u64(msg, value);
      msg.append(" is above the largest TOML integer 9223372036854775807");
      return Error(std::move(msg));
    }
    start(key);
    text::append_u64(out_, value);
    return Ok();
  }
  void real(std::string_view key, double value) {
    start(key);
    // value != value holds only for NaN, which is written as TOML's bare nan. Every other value
    // goes through append_debug_double.
    if (value != value) {
      out_.append("nan");
    } else {
      text::append_debug_double(out_, value);
    }
  }
  // Adds a newline only if a line is open, so calling it twice or with nothing open adds no blank
  // line.
  void end_line() {
    if (open_) out_.push_back('\n');
    open_ = false;
  }
  void raw_line(std::string_view line) { out_.append(line).push_back('\n'); }
  // Rvalue-qualified, so the buffer is moved out only from an expiring writer, as in
  // std::move(w).take().
  std::string take() && { return std::move(out_); }

 private:
  // Ends the previous key's line before this key begins. This deferred newline is why the last
  // line stays open until end_line.
  void start(std::string_view key) {
    if (open_) out_.push_back('\n');
    out_.append(key).append(" = ");
    open_ = true;
  }
  std::string out_;
  bool open_ = false;
};

// Each kind's value, as one line of its key or, for a section, as its table.
Result<void> render_value(TomlLines& w, std::string_view key, const std::string& value) {
  return w.text(key, value);
}
Result<void> render_value(TomlLines& w, std::string_view key, Duration value) {
  return w.text(key, format_duration(value));
}
Result<void> render_value(TomlLines& w, std::string_view key, bool value) {
  w.boolean(key, value);
  return Ok();
}
Result<void> render_value(TomlLines& w, std::string_view key, uint64_t value) {
  return w.u64(key, value);
}
Result<void> render_value(TomlLines& w, std::string_view key, double value) {
  w.real(key, value);
  return Ok();
}
Result<void> render_value(TomlLines& w, std::string_view key, LogLevel value) {
  return w.text(key, log_level_name(value));
}
// The table starts with a blank line and its header. token is written only when present, between
// allow_public and the switches, which follow kOrchestratorSwitches' order. end_line closes the
// last switch so the document ends in a newline.
Result<void> render_value(TomlLines& w, std::string_view key, const OrchestratorConfig& s) {
  w.raw_line("");
  w.raw_line("[" + std::string(key) + "]");
  w.boolean("enabled", s.enabled);
  w.boolean("allow_public", s.allow_public);
  if (s.token) {
    if (auto token = w.text("token", *s.token); !token) return token;
  }
  for (const SectionSwitch& sw : kOrchestratorSwitches) w.boolean(sw.name, s.*sw.field);
  w.end_line();
  return Ok();
}
// An absent value has no line.
template <class T>
Result<void> render_value(TomlLines& w, std::string_view key, const std::optional<T>& value) {
  if (!value) return Ok();
  return render_value(w, key, *value);
}

// The keys of one place in the document: the top-level ones, or the tables after them.
Result<void> render_keys(TomlLines& w, const AgentConfig& c, bool sections) {
  // Each call takes only one side of the split: sections=false takes every non-Section key, and
  // sections=true only the Section ones. Tables therefore follow all top-level keys wherever they
  // stand in the key table. The first key that fails stops the walk.
  for (const ConfigKey& key : config_keys()) {
    if ((key.kind == KeyKind::Section) != sections) continue;
    // std::visit yields the key's field pointer. The type of c.*fields.in_config then picks the
    // render_value overload, and optional fields go through the template.
    auto rendered = std::visit(
        [&](auto fields) { return render_value(w, key.name, c.*fields.in_config); }, key.fields);
    if (!rendered) return rendered;
  }
  return Ok();
}

}  // namespace

Result<std::string> config_to_toml(const AgentConfig& c) {
  TomlLines w;
  if (auto top = render_keys(w, c, false); !top) return std::move(top).error();
  // Closes the last top-level line before the table's raw_line writes its blank line. Without it,
  // that newline would just end the open line and no blank line would separate the table.
  w.end_line();
  if (auto tables = render_keys(w, c, true); !tables) return std::move(tables).error();
  return std::move(w).take();
}

}  // namespace agent_core::config
