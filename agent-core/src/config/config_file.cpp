/*
 * Reads the TOML configuration file into ConfigOverrides. load_config_file opens and reads the
 * file under a file-type check and a size limit, requires valid UTF-8, and passes the text to
 * parse_config_text, which parses it with toml++ and sends each root entry, in file order, to
 * read_entry. read_entry looks the key up with find_file_key, chooses a reader by the key's value
 * type and stores the result through store, which refuses a second entry for a field already
 * filled. Errors from the value readers name the key and the line and column of the node at fault;
 * load_defaults_and_file lays the result over AgentConfig::defaults().
 */
#include "config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/unique_fd.hpp"
#include "config/config_file_diagnostics.hpp"
#include "config/config_keys.hpp"
#include "text/format.hpp"

namespace agent_core::config {

namespace {

std::string position(const toml::node& node) {
  const auto& begin = node.source().begin;
  std::string out = "line ";
  text::append_u64(out, begin.line);
  out.append(" column ");
  text::append_u64(out, begin.column);
  return out;
}

Error at_key(std::string message, std::string_view key, const toml::node& node) {
  message.append(" for key `").append(key).append("` at ").append(position(node));
  return Error(std::move(message));
}

// Names a node's kind and, for scalars, its value: strings in debug-quoted form, numbers and
// booleans in backticks, tables and arrays by kind only; any other node type is described as
// datetime.
std::string describe(const toml::node& node) {
  std::string out;
  switch (node.type()) {
    case toml::node_type::string:
      out = "string ";
      text::append_debug_string(out, node.as_string()->get());
      break;
    case toml::node_type::integer:
      out = "integer `";
      text::append_i64(out, node.as_integer()->get());
      out.push_back('`');
      break;
    case toml::node_type::floating_point:
      out = "floating point `";
      text::append_debug_double(out, node.as_floating_point()->get());
      out.push_back('`');
      break;
    case toml::node_type::boolean:
      out = node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
      break;
    case toml::node_type::table:
      out = "map";
      break;
    case toml::node_type::array:
      out = "sequence";
      break;
    default:
      out = "datetime";
      break;
  }
  return out;
}

Error type_error(const toml::node& node, std::string_view expected, std::string_view key) {
  return at_key("invalid type: " + describe(node) + ", expected " + std::string(expected), key,
                node);
}

Result<bool> read_bool(const toml::node& node, std::string_view key) {
  if (const auto* b = node.as_boolean()) return b->get();
  return type_error(node, "a boolean", key);
}

Result<std::string> read_string(const toml::node& node, std::string_view key) {
  if (const auto* s = node.as_string()) return s->get();
  return type_error(node, "a string", key);
}

// A negative integer has the right type but not the right value: -1 gives "invalid value: integer
// `-1`, expected u64" rather than a type error.
Result<uint64_t> read_u64(const toml::node& node, std::string_view key) {
  const auto* i = node.as_integer();
  if (i == nullptr) return type_error(node, "u64", key);
  if (i->get() < 0) return at_key("invalid value: " + describe(node) + ", expected u64", key, node);
  return static_cast<uint64_t>(i->get());
}

Result<double> read_f64(const toml::node& node, std::string_view key) {
  if (const auto* f = node.as_floating_point()) return f->get();
  // Integers are accepted and converted, so an integer 300 reads as 300.0.
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  return type_error(node, "f64", key);
}

Result<Duration> read_duration(const toml::node& node, std::string_view key) {
  const auto* s = node.as_string();
  // A duration must be a string that parse_duration accepts; a bare number is a type error.
  if (s == nullptr) return type_error(node, "a duration", key);
  auto parsed = parse_duration(s->get());
  if (!parsed)
    return at_key("invalid value: " + describe(node) + ", expected a duration", key, node);
  return *parsed;
}

Error unknown_level(std::string_view name, std::string_view key, const toml::node& node) {
  std::string msg = "unknown variant `";
  msg.append(name).append("`, expected one of ");
  for (LogLevel level : kLogLevels) {
    // The separator goes before each level that is not the first, giving "`a`, `b`, ..." in
    // kLogLevels order.
    if (level != kLogLevels.front()) msg.append(", ");
    msg.append("`").append(log_level_name(level)).append("`");
  }
  return at_key(std::move(msg), key, node);
}

// A level name, or a table with exactly one level name whose value is an empty table.
Result<LogLevel> read_log_level(const toml::node& node, std::string_view key) {
  if (const auto* s = node.as_string()) {
    if (auto l = parse_log_level_name(s->get(), LevelSpelling::Exact)) return *l;
    return unknown_level(s->get(), key, node);
  }
  if (const auto* t = node.as_table()) {
    // Only a single-entry table names a level; {} gives "map with 0 entries".
    if (t->size() != 1) {
      std::string msg = "invalid value: map with ";
      text::append_u64(msg, t->size());
      msg.append(t->size() == 1 ? " entry" : " entries")
          .append(", expected a map with a single key");
      return at_key(std::move(msg), key, node);
    }
    auto first = t->begin();  // the iterator owns what it yields
    const auto& [name, value] = *first;
    auto l = parse_log_level_name(name.str(), LevelSpelling::Exact);
    if (!l) return unknown_level(name.str(), key, node);
    const auto* inner = value.as_table();
    // The entry under the level name must itself be an empty table, so { name = {} } is accepted
    // and { name = 1 } is a type error expecting unit.
    if (inner == nullptr || !inner->empty()) return type_error(value, "unit", key);
    return *l;
  }
  return type_error(node, "string or map", key);
}

// Entries of a table in the order they stand in the file (the parser's tables are sorted).
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(
    const toml::table& table) {
  // Entries and their key positions are gathered by two passes over the same table, so index i
  // names the same entry in both; stable_sort then orders the indices by line, then column. The
  // views and pointers returned point into `table` and stay valid only while it does.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  for (const auto& [k, v] : table) entries.emplace_back(k.str(), &v);
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<toml::source_position> pos;
  for (const auto& [k, v] : table) pos.push_back(k.source().begin);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (pos[a].line != pos[b].line) return pos[a].line < pos[b].line;
    return pos[a].column < pos[b].column;
  });
  std::vector<std::pair<std::string_view, const toml::node*>> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(entries[i]);
  return sorted;
}

// The array form holds `enabled`, `allow_public` and `token`, then the switches.
constexpr size_t kSectionElements = 3 + kOrchestratorSwitches.size();

// Accepts two forms: an array of exactly kSectionElements values by position, with the token
// required as a string, or a table by name, where enabled and every switch are required while
// allow_public and token may be left out and keep false and absent. Table entries with other names
// are ignored.
Result<OrchestratorConfig> read_orchestrator(const toml::node& node, std::string_view key) {
  OrchestratorConfig section;
  if (const auto* arr = node.as_array()) {
    if (arr->size() != kSectionElements) {
      std::string msg = "invalid length ";
      text::append_u64(msg, arr->size());
      msg.append(", expected struct OrchestratorConfig with ");
      text::append_u64(msg, kSectionElements);
      msg.append(" elements");
      return at_key(std::move(msg), key, node);
    }
    std::string path = std::string(key);
    // Only indices below the checked length are passed, so get(i) always yields a node.
    auto element = [&](size_t i) -> const toml::node& { return *arr->get(i); };
    auto enabled = read_bool(element(0), path + ".enabled");
    if (!enabled) return std::move(enabled).error();
    auto allow_public = read_bool(element(1), path + ".allow_public");
    if (!allow_public) return std::move(allow_public).error();
    auto token = read_string(element(2), path + ".token");
    if (!token) return std::move(token).error();
    section.enabled = *enabled;
    section.allow_public = *allow_public;
    section.token = std::move(*token);
    for (size_t i = 0; i < kOrchestratorSwitches.size(); ++i) {
      const SectionSwitch& sw = kOrchestratorSwitches[i];
      auto b = read_bool(element(3 + i), path + "." + std::string(sw.name));
      if (!b) return std::move(b).error();
      section.*sw.field = *b;
    }
    return section;
  }
  const auto* table = node.as_table();
  if (table == nullptr) return type_error(node, "struct OrchestratorConfig", key);

  bool have_enabled = false;
  std::array<bool, kOrchestratorSwitches.size()> have{};
  for (const auto& [name, value] : in_file_order(*table)) {
    std::string path = std::string(key) + "." + std::string(name);
    if (name == "enabled") {
      auto b = read_bool(*value, path);
      if (!b) return std::move(b).error();
      section.enabled = *b;
      have_enabled = true;
    } else if (name == "allow_public") {
      auto b = read_bool(*value, path);
      if (!b) return std::move(b).error();
      section.allow_public = *b;
    } else if (name == "token") {
      auto s = read_string(*value, path);
      if (!s) return std::move(s).error();
      section.token = std::move(*s);
    } else {
      for (size_t i = 0; i < kOrchestratorSwitches.size(); ++i) {
        const SectionSwitch& sw = kOrchestratorSwitches[i];
        if (name != sw.name) continue;
        auto b = read_bool(*value, path);
        if (!b) return std::move(b).error();
        section.*sw.field = *b;
        have[i] = true;
      }
    }
  }
  // Only the first missing field is reported: enabled before the switches, the switches in table
  // order.
  auto missing = [&](std::string_view field) {
    return at_key("missing field `" + std::string(field) + "`", key, node);
  };
  if (!have_enabled) return missing("enabled");
  for (size_t i = 0; i < have.size(); ++i) {
    if (!have[i]) return missing(kOrchestratorSwitches[i].name);
  }
  return section;
}

// Stores a value read for a key, refusing a field that an earlier entry already set.
template <class Field, class Value>
Result<void> store(Field& field, Result<Value> value, std::string_view first_name,
                   std::string_view key, const toml::node& node) {
  // Checked before the value's own error, so a repeat is refused even when its value is malformed.
  // The TOML parser already refuses a literal repeat, so this catches two different spellings that
  // find_file_key resolves to the same key; the message names the table's name and the later
  // entry's position.
  if (field.has_value())
    return at_key("duplicate field `" + std::string(first_name) + "`", key, node);
  if (!value) return std::move(value).error();
  field = std::move(*value);
  return Ok();
}

// The reader of each kind's value.
template <class Value>
Result<Value> read_value(const toml::node& node, std::string_view key) {
  // Value must be one of these seven types; if constexpr instantiates only the matching reader.
  if constexpr (std::is_same_v<Value, std::string>) return read_string(node, key);
  if constexpr (std::is_same_v<Value, Duration>) return read_duration(node, key);
  if constexpr (std::is_same_v<Value, bool>) return read_bool(node, key);
  if constexpr (std::is_same_v<Value, uint64_t>) return read_u64(node, key);
  if constexpr (std::is_same_v<Value, double>) return read_f64(node, key);
  if constexpr (std::is_same_v<Value, LogLevel>) return read_log_level(node, key);
  if constexpr (std::is_same_v<Value, OrchestratorConfig>) return read_orchestrator(node, key);
}

Result<void> read_entry(ConfigOverrides& o, std::string_view k, const toml::node& v) {
  const ConfigKey* key = find_file_key(k);
  if (key == nullptr) return Ok();  // not a configuration key: ignored with its value
  return std::visit(
      [&](auto fields) {
        using Value = typename decltype(fields)::Value;
        // The key's table entry alone decides the value type, and so the reader, whatever the
        // file's spelling of the key.
        return store(o.*fields.in_overrides, read_value<Value>(v, k), key->name, k, v);
      },
      key->fields);
}

// Far beyond any real configuration; keeps a mistaken path (a log, a device) from filling memory.
constexpr size_t kMaxConfigFileBytes = 16u << 20;

// Only a regular file is read: a FIFO would hold start-up until a writer came, a device may
// never end. A directory keeps the system's own error.
Result<void> only_regular_files(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return Ok();
  // A directory gets the operating system's EISDIR text, the same as reading it would produce.
  if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
  const char* kind = S_ISFIFO(st.st_mode)   ? " (a named pipe)"
                     : S_ISSOCK(st.st_mode) ? " (a socket)"
                     : S_ISCHR(st.st_mode)  ? " (a character device)"
                     : S_ISBLK(st.st_mode)  ? " (a block device)"
                                            : "";
  return Error(std::string("not a regular file") + kind);
}

}  // namespace

Result<ConfigOverrides> parse_config_text(std::string_view text) {
  toml::table root;
  try {
    // toml::parse signals failure by throwing parse_error; the whole document text goes to
    // parse_error_text so the message can name a repeated key from the source.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(
        parse_error_text(e.description(), e.source().begin.line, e.source().begin.column, text));
  }
  ConfigOverrides overrides;
  // Entries are read in file order, so the first bad entry in the file is the one reported.
  for (const auto& [key, value] : in_file_order(root)) {
    auto r = read_entry(overrides, key, *value);
    if (!r) return std::move(r).error();
  }
  return overrides;
}

Result<ConfigOverrides> load_config_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    int err = errno;
    // errno is saved first because the stat call below may overwrite it.
    struct stat st {};
    // A socket cannot be opened at all; say what it is rather than "no such device".
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0) {
      if (auto regular = only_regular_files(st); !regular) return std::move(regular).error();
    }
    return Error(os_error_text(err));
  }
  std::string text;
  struct stat st {};
  // fstat on the open descriptor checks the file actually being read, even if the path is replaced
  // in between.
  Result<void> regular =
      ::fstat(fd.get(), &st) == 0 ? only_regular_files(st) : Error(os_error_text(errno));
  if (!regular) return std::move(regular).error();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each append, so at most one buffer beyond the limit is held; a file of exactly
    // 16 << 20 = 16,777,216 bytes is still accepted.
    if (text.size() > kMaxConfigFileBytes) return Error("the file is larger than 16 MiB");
  }
  // The descriptor is closed before validation and parsing.
  fd.reset();
  if (!text::is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return parse_config_text(text);
}

bool config_file_present(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure, including a dangling link or denied search permission, counts as absent, and
  // the caller then uses the defaults alone.
  return ::stat(path.c_str(), &st) == 0;
}

Result<AgentConfig> load_defaults_and_file(const std::filesystem::path& path) {
  AgentConfig config = AgentConfig::defaults();
  if (config_file_present(path)) {
    auto overrides = load_config_file(path);
    // A present file that cannot be read or parsed fails the whole load; no override is applied in
    // part.
    if (!overrides) return std::move(overrides).error();
    config.apply_overrides(std::move(*overrides));
  }
  return config;
}

std::string display_path(const std::filesystem::path& path) {
  return text::sanitize_utf8(path.native());
}

}  // namespace agent_core::config
