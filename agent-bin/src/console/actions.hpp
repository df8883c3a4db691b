#pragma once
// What the console does with a key: screen moves, metric-set toggles, hints, connect.
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "console/app_state.hpp"
#include "text/utf8.hpp"

namespace korven_core::console {

// The two reads a refresh makes; the real one is the local agent's HTTP client.
class AgentSource {
 public:
  virtual ~AgentSource() = default;
  virtual const std::string& base_url() const = 0;
  virtual agent_core::Result<agent_core::status::StatusSnapshot> fetch_status() const = 0;
  virtual agent_core::Result<korven_orchestrator::PubMetrics> fetch_orchestrator_metrics()
      const = 0;
};

enum class KeyCode : uint8_t {
  Char,
  Left,
  Right,
  Up,
  Down,
  Esc,
  Enter,
  Tab,
  Backspace,
  F,  // function key `f_number`
  Other,
};

struct Key {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;       // for Char
  uint8_t f_number = 0;  // for F
  static Key character(char32_t c) { return Key{KeyCode::Char, c, 0}; }
  static Key function(uint8_t n) { return Key{KeyCode::F, 0, n}; }
  static Key of(KeyCode code) { return Key{code, 0, 0}; }
};

void refresh_status(AppState& app, const AgentSource& client);
void toggle_metric_profile(char key, AppState& app);
void handle_agent_status_action(char key, AppState& app);
void connect_action(AppState& app, uint64_t now_unix_ms);

// One key press (or repeat) applied to the state; sets `should_quit` for the quit keys.
void handle_key(AppState& app, const Key& key, const AgentSource& client, uint64_t now_unix_ms);

// Typed characters go into the fields through the shared encoder.
using agent_core::text::append_utf8;

}  // namespace korven_core::console
