/*
 * Builds the fixed table of configuration keys at compile time and checks it with static_asserts:
 * each kind fits its field type, no name stands for two keys, and no section is settable. Name
 * lookups walk the table linearly, and the file lookup also accepts a key's second name.
 * set_from_text visits a key's field pointer and parses the text with the parser chosen by the
 * field's value type. It stores the result only when parsing succeeded.
 */
#include "config/config_keys.hpp"

#include <algorithm>
#include <type_traits>

#include "text/format.hpp"

namespace agent_core::config {

namespace {

// Deduces the KeyFields instantiation from the two member pointers. A field whose type pair is not
// one of AnyKeyFields' alternatives therefore fails to compile here.
template <class Config, class Override>
constexpr AnyKeyFields key_fields(Config AgentConfig::*in_config,
                                  Override ConfigOverrides::*in_overrides) {
  return KeyFields<Config, Override>{in_config, in_overrides};
}

// A key's field has the key's name in both records.
#define KORVEN_KEY(name, kind, settable, ...)                                               \
  ConfigKey {                                                                               \
#name, KeyKind::kind, key_fields(&AgentConfig::name, &ConfigOverrides::name), settable, \
        __VA_ARGS__                                                                         \
  }

constexpr bool kSet = true;     // `config set` takes the key
constexpr bool kNoSet = false;  // `config set` refuses it

// The count 30 is spelled out, so adding or removing a key means changing it too. This order is
// the order the renderer writes keys in. scrape_interval is the only key with a second name.
constexpr std::array<ConfigKey, 30> kKeys{{
    KORVEN_KEY(listen_address, Text, kSet),
    KORVEN_KEY(scrape_interval, Duration, kSet, "scrape_interval_seconds"),
    KORVEN_KEY(enable_cpu, Switch, kSet),
    KORVEN_KEY(enable_memory, Switch, kSet),
    KORVEN_KEY(enable_disk, Switch, kSet),
    KORVEN_KEY(enable_network, Switch, kSet),
    KORVEN_KEY(enable_gpu, Switch, kSet),
    KORVEN_KEY(enable_gpu_amd, Switch, kNoSet),
    KORVEN_KEY(enable_power, Switch, kSet),
    KORVEN_KEY(enable_gpu_mig, Switch, kNoSet),
    KORVEN_KEY(enable_gpu_events, Switch, kNoSet),
    KORVEN_KEY(gpu_visible_devices, Text, kNoSet),
    KORVEN_KEY(mig_config_devices, Text, kNoSet),
    KORVEN_KEY(k8s_mode, Switch, kNoSet),
    KORVEN_KEY(enable_mcp, Switch, kSet),
    KORVEN_KEY(enable_app, Switch, kSet),
    KORVEN_KEY(enable_rack_thermals, Switch, kSet),
    KORVEN_KEY(managed_server, Text, kSet),
    KORVEN_KEY(managed_cluster_id, Text, kSet),
    KORVEN_KEY(managed_node_id, Text, kSet),
    KORVEN_KEY(managed_join_token, Secret, kSet),
    KORVEN_KEY(managed_last_contact_unix_ms, Unsigned, kSet),
    KORVEN_KEY(node_power_envelope_watts, Real, kSet),
    KORVEN_KEY(enable_local_tsdb, Switch, kNoSet),
    KORVEN_KEY(local_tsdb_path, Text, kNoSet),
    KORVEN_KEY(local_tsdb_retention_hours, Unsigned, kNoSet),
    KORVEN_KEY(local_tsdb_max_disk_mb, Unsigned, kNoSet),
    KORVEN_KEY(log_level, Level, kSet),
    KORVEN_KEY(orchestrator, Section, kNoSet),
    KORVEN_KEY(app_metrics_url, Text, kNoSet),
}};

#undef KORVEN_KEY

// The kind names the value that the fields hold.
constexpr bool kind_fits_fields(const ConfigKey& key) {
  // Text accepts any field whose value is std::string, plain or optional. Secret requires exactly
  // SecretFields, the optional string paired with DoublyOptional.
  return std::visit(
      [&](auto fields) {
        using Value = typename decltype(fields)::Value;
        switch (key.kind) {
          case KeyKind::Text:
            return std::is_same_v<Value, std::string>;
          case KeyKind::Secret:
            return std::is_same_v<decltype(fields), SecretFields>;
          case KeyKind::Duration:
            return std::is_same_v<Value, Duration>;
          case KeyKind::Switch:
            return std::is_same_v<Value, bool>;
          case KeyKind::Unsigned:
            return std::is_same_v<Value, uint64_t>;
          case KeyKind::Real:
            return std::is_same_v<Value, double>;
          case KeyKind::Level:
            return std::is_same_v<Value, LogLevel>;
          case KeyKind::Section:
            return std::is_same_v<Value, OrchestratorConfig>;
        }
        // Reached only for a kind outside the enumerators, and such a key fails the static_assert
        // below.
        return false;
      },
      key.fields);
}
static_assert(std::ranges::all_of(kKeys, kind_fits_fields));
// A name stands for one key only.
constexpr bool names_are_distinct() {
  // Checks every ordered pair, so a second name equal to any other key's main name is caught as
  // well. Second names are not compared with each other.
  for (size_t i = 0; i < kKeys.size(); ++i) {
    for (size_t j = 0; j < kKeys.size(); ++j) {
      if (i != j && (kKeys[i].name == kKeys[j].name || kKeys[i].second_name == kKeys[j].name))
        return false;
    }
  }
  return true;
}
static_assert(names_are_distinct());
// A section has no text form for `config set` to read.
static_assert(std::ranges::none_of(kKeys, [](const ConfigKey& key) {
  return key.settable && key.kind == KeyKind::Section;
}));

// Exact, case-sensitive match: "True" and " true" are refused.
Result<bool> parse_switch(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return Error("provided string was not `true` or `false`");
}

// The reasons are those of a digit-by-digit reading: an overflow met before a character that
// is not a digit is the overflow.
Result<uint64_t> parse_unsigned(std::string_view text) {
  // The leading digit run is checked for overflow first, so its reason wins.
  // "99999999999999999999x" reports too large, while "12x" passes that check and fails as an
  // invalid digit.
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = text.substr(text.front() == '+' ? 1 : 0);
  std::string_view leading = digits.substr(0, digits.find_first_not_of("0123456789"));
  if (!leading.empty() && !text::parse_u64(leading))
    return Error("number too large to fit in target type");
  auto value = text::parse_u64(text);
  if (!value) return Error("invalid digit found in string");
  return *value;
}

Result<double> parse_real(std::string_view text) {
  if (text.empty()) return Error("cannot parse float from empty string");
  if (auto value = text::parse_f64(text)) return *value;
  return Error("invalid float literal");
}

// Chosen at compile time by the field's value type, not the key's kind. Text and Secret both take
// the text unchanged, and a log level name is read leniently.
template <class Value>
Result<Value> parse_text(std::string_view text) {
  if constexpr (std::is_same_v<Value, std::string>) {
    return std::string(text);
  } else if constexpr (std::is_same_v<Value, bool>) {
    return parse_switch(text);
  } else if constexpr (std::is_same_v<Value, uint64_t>) {
    return parse_unsigned(text);
  } else if constexpr (std::is_same_v<Value, double>) {
    return parse_real(text);
  } else if constexpr (std::is_same_v<Value, Duration>) {
    return parse_duration(text);
  } else if constexpr (std::is_same_v<Value, LogLevel>) {
    return parse_log_level_name(text, LevelSpelling::Lenient);
  } else {
    // A new value type without its own branch fails to compile here.
    static_assert(std::is_same_v<Value, OrchestratorConfig>);
    return Error("the orchestrator section has no text form");  // no settable key is one
  }
}

}  // namespace

// A span over the static table, valid for the program's whole run.
std::span<const ConfigKey> config_keys() {
  return kKeys;
}

// Matches main names only and returns nullptr for an unknown name. Second names are matched by
// find_file_key.
const ConfigKey* find_config_key(std::string_view name) {
  for (const ConfigKey& key : kKeys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

// A key without a second name matches only by its main name.
const ConfigKey* find_file_key(std::string_view name) {
  for (const ConfigKey& key : kKeys) {
    if (key.name == name || (!key.second_name.empty() && key.second_name == name)) return &key;
  }
  return nullptr;
}

// The text is parsed fully before anything is assigned, so a refusal leaves config unchanged.
// key.settable is not consulted here.
Result<void> set_from_text(AgentConfig& config, const ConfigKey& key, std::string_view text) {
  return std::visit(
      [&](auto fields) -> Result<void> {
        auto value = parse_text<typename decltype(fields)::Value>(text);
        if (!value) return std::move(value).error();
        config.*fields.in_config = std::move(*value);
        return Ok();
      },
      key.fields);
}

}  // namespace agent_core::config
