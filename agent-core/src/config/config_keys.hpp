#pragma once
// The one table of configuration keys: each key's name, its kind, its fields in AgentConfig and
// ConfigOverrides, and whether `config set` takes it, in declaration order. The file reader, the
// renderer, apply_overrides, the debug form and `config set` walk it; the orchestrator
// section's switches have a table of their own beside it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "config/config.hpp"
#include "config/duration.hpp"

namespace agent_core::config {

// What a key's value is; a kind is read, written and shown one way wherever the key stands.
enum class KeyKind {
  Text,      // any text
  Secret,    // optional text that the debug form and `config show` mask
  Duration,  // duration text in the file and in `config set`
  Switch,    // true or false
  Unsigned,  // an unsigned 64-bit integer
  Real,      // a 64-bit real
  Level,     // a log level
  Section,   // the orchestrator section: a table of the file, written after the top-level keys
};

// The value of a field without the optional that AgentConfig may put around it.
template <class T>
struct KeyValueOf {
  using type = T;
};
template <class T>
struct KeyValueOf<std::optional<T>> {
  using type = T;
};

// A key's field in each record. AgentConfig may hold the value optionally; ConfigOverrides
// always adds the optional that says whether the key is present.
template <class Config, class Override>
struct KeyFields {
  using Value = typename KeyValueOf<Config>::type;
  Config AgentConfig::*in_config;
  Override ConfigOverrides::*in_overrides;
};

using AnyKeyFields =
    std::variant<KeyFields<std::string, std::optional<std::string>>,
                 KeyFields<std::optional<std::string>, DoublyOptional<std::string>>,
                 KeyFields<Duration, std::optional<Duration>>, KeyFields<bool, std::optional<bool>>,
                 KeyFields<uint64_t, std::optional<uint64_t>>,
                 KeyFields<std::optional<uint64_t>, DoublyOptional<uint64_t>>,
                 KeyFields<std::optional<double>, std::optional<double>>,
                 KeyFields<LogLevel, std::optional<LogLevel>>,
                 KeyFields<std::optional<OrchestratorConfig>, std::optional<OrchestratorConfig>>>;

// The fields of a secret: an optional text.
using SecretFields = KeyFields<std::optional<std::string>, DoublyOptional<std::string>>;

struct ConfigKey {
  std::string_view name;
  KeyKind kind;
  AnyKeyFields fields;
  bool settable;                   // `config set` takes it
  std::string_view second_name{};  // another name the file reader takes for it; never written
};

// The 30 keys in declaration order.
std::span<const ConfigKey> config_keys();

// The key of that exact name, or none.
const ConfigKey* find_config_key(std::string_view name);
// The same, also by a key's second name: the names a file may use.
const ConfigKey* find_file_key(std::string_view name);

// Sets a key that `config set` takes from its text, read as its kind reads text: the text as it
// stands, "true" or "false", an unsigned decimal, a real, duration text or a log level name in
// any case. A refused text leaves the record as it was; the error is the kind's reason alone.
Result<void> set_from_text(AgentConfig& config, const ConfigKey& key, std::string_view text);

// A switch of the orchestrator section.
struct SectionSwitch {
  std::string_view name;
  bool OrchestratorConfig::*field;
};

// The section's switches in declaration order, after its `enabled`, `allow_public` and `token`.
inline constexpr std::array<SectionSwitch, 7> kOrchestratorSwitches{{
    {"enable_zombie_reaper", &OrchestratorConfig::enable_zombie_reaper},
    {"enable_turbo_mode", &OrchestratorConfig::enable_turbo_mode},
    {"enable_bin_packing", &OrchestratorConfig::enable_bin_packing},
    {"enable_flash_preemption", &OrchestratorConfig::enable_flash_preemption},
    {"enable_dataset_prefetch", &OrchestratorConfig::enable_dataset_prefetch},
    {"enable_bandwidth_reserve", &OrchestratorConfig::enable_bandwidth_reserve},
    {"enable_fs_cleanup", &OrchestratorConfig::enable_fs_cleanup},
}};

}  // namespace agent_core::config
