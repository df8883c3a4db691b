// The configuration rendered back as the file's TOML document: fixed layout, declaration order.
#include "config_file_render.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config_file.hpp"
#include "config_file_fields.hpp"
#include "format.hpp"

namespace agent_core {

// Checks the text before writing anything, so a refusal leaves `out` untouched and names the key,
// as in "cannot write `log_level`: the text is not valid UTF-8".
Result<void> append_toml_string(std::string& out, std::string_view key, std::string_view text) {
  if (!format::is_valid_utf8(text)) {
    return Error("cannot write `" + std::string(key) + "`: the text is not valid UTF-8");
  }
  format::append_basic_string(out, text, format::kTomlString);
  return Ok();
}

namespace {

// 2^63 − 1, the top of TOML's signed 64-bit integer range; an unsigned value above it has no TOML
// form.
constexpr uint64_t kTomlIntMax = 9'223'372'036'854'775'807ULL;

// Builds the document one "key = value" line at a time, leaving the latest line open until the
// next key or end_line closes it; raw_line does not close it, so end_line must come before
// raw_line or the raw text would continue the open line.
class TomlLines {
 public:
  Result<void> text(std::string_view key, std::string_view value) {
    start(key);
    return append_toml_string(out_, key, value);
  }
  Result<void> opt_text(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return Ok();
    return text(key, *value);
  }
  void boolean(std::string_view key, bool value) {
    start(key);
    out_.append(value ? "true" : "false");
  }
  // The range check comes before start, so a refused value leaves no key behind;
  // 18446744073709551615 for `local_tsdb_max_disk_mb` fails with that number and the limit in the
  // message.
  Result<void> u64(std::string_view key, uint64_t value) {
    if (value > kTomlIntMax) {
      std::string msg = "out-of-range value for `";
      msg.append(key).append("`: ");
      format::append_u64(msg, value);
      msg.append(" is above the largest TOML integer 9223372036854775807");
      return Error(std::move(msg));
    }
    start(key);
    format::append_u64(out_, value);
    return Ok();
  }
  void real(std::string_view key, double value) {
    start(key);
    // True only for NaN, which is written as TOML's nan keyword.
    if (value != value) {
      out_.append("nan");
    } else {
      format::append_debug_double(out_, value);
    }
  }
  // Calling it twice in a row adds one newline only, since open_ is cleared.
  void end_line() {
    if (open_) out_.push_back('\n');
    open_ = false;
  }
  void raw_line(std::string_view line) { out_.append(line).push_back('\n'); }
  // Callable only on an rvalue: the text is moved out, so this is the last call on the builder.
  std::string take() && { return std::move(out_); }

 private:
  void start(std::string_view key) {
    if (open_) out_.push_back('\n');
    out_.append(key).append(" = ");
    open_ = true;
  }
  std::string out_;
  bool open_ = false;
};

// Evaluates the expression once and, on failure, returns its error from the enclosing function, so
// config_to_toml stops at the first refused value and gives back no partial document.
#define KORVEN_TRY(expr)                                                 \
  do {                                                                   \
    auto korven_try_result = (expr);                                     \
    if (!korven_try_result) return std::move(korven_try_result).error(); \
  } while (0)

}  // namespace

// Durations and the log level are turned to their file text first (format_duration,
// log_level_file_name); every text value then passes the UTF-8 check, and absent optionals write
// no line at all.
Result<std::string> config_to_toml(const AgentConfig& c) {
  TomlLines w;
  KORVEN_TRY(w.text("listen_address", c.listen_address));
  KORVEN_TRY(w.text("scrape_interval", format_duration(c.scrape_interval)));
  w.boolean("enable_cpu", c.enable_cpu);
  w.boolean("enable_memory", c.enable_memory);
  w.boolean("enable_disk", c.enable_disk);
  w.boolean("enable_network", c.enable_network);
  w.boolean("enable_gpu", c.enable_gpu);
  w.boolean("enable_gpu_amd", c.enable_gpu_amd);
  w.boolean("enable_power", c.enable_power);
  w.boolean("enable_gpu_mig", c.enable_gpu_mig);
  w.boolean("enable_gpu_events", c.enable_gpu_events);
  KORVEN_TRY(w.opt_text("gpu_visible_devices", c.gpu_visible_devices));
  KORVEN_TRY(w.opt_text("mig_config_devices", c.mig_config_devices));
  w.boolean("k8s_mode", c.k8s_mode);
  w.boolean("enable_mcp", c.enable_mcp);
  w.boolean("enable_app", c.enable_app);
  w.boolean("enable_rack_thermals", c.enable_rack_thermals);
  KORVEN_TRY(w.opt_text("managed_server", c.managed_server));
  KORVEN_TRY(w.opt_text("managed_cluster_id", c.managed_cluster_id));
  KORVEN_TRY(w.opt_text("managed_node_id", c.managed_node_id));
  KORVEN_TRY(w.opt_text("managed_join_token", c.managed_join_token));
  // Written only when present; a value above kTomlIntMax makes the whole render fail.
  if (c.managed_last_contact_unix_ms) {
    KORVEN_TRY(w.u64("managed_last_contact_unix_ms", *c.managed_last_contact_unix_ms));
  }
  if (c.node_power_envelope_watts)
    w.real("node_power_envelope_watts", *c.node_power_envelope_watts);
  w.boolean("enable_local_tsdb", c.enable_local_tsdb);
  KORVEN_TRY(w.text("local_tsdb_path", c.local_tsdb_path));
  KORVEN_TRY(w.u64("local_tsdb_retention_hours", c.local_tsdb_retention_hours));
  KORVEN_TRY(w.u64("local_tsdb_max_disk_mb", c.local_tsdb_max_disk_mb));
  KORVEN_TRY(w.text("log_level", log_level_file_name(c.log_level)));
  KORVEN_TRY(w.text("app_metrics_url", c.app_metrics_url));
  // Closes the last top-level line so the blank line and the table header start on lines of their
  // own.
  w.end_line();
  if (c.orchestrator) {
    const OrchestratorConfig& s = *c.orchestrator;
    w.raw_line("");
    w.raw_line("[orchestrator]");
    w.boolean("enabled", s.enabled);
    w.boolean("allow_public", s.allow_public);
    // The token line appears only when a token is set; a text that is not UTF-8 fails the render.
    if (s.token) KORVEN_TRY(w.text("token", *s.token));
    // Names and fields are paired by index, so the switches follow kOrchestratorSwitches' order;
    // the const_cast only meets orchestrator_switch's non-const parameter, and the pointer is only
    // read.
    for (size_t i = 0; i < kOrchestratorSwitches.size(); ++i) {
      w.boolean(kOrchestratorSwitches[i],
                *orchestrator_switch(const_cast<OrchestratorConfig&>(s), i));
    }
    // Ends the last switch line, so the document ends with a newline.
    w.end_line();
  }
  return std::move(w).take();
}

}  // namespace agent_core
