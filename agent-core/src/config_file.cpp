/*
 * Reads the agent's TOML configuration into a ConfigOverrides, writes an AgentConfig back as TOML,
 * and replaces the file on disk in one rename. Loading opens the path without blocking, accepts
 * only a regular UTF-8 file up to 16 MiB, parses it, and hands each root entry in file order to
 * read_entry, whose typed readers build errors naming the key and its line and column. When the
 * parser reports a repeated key, the key is read again from the document and named from its parsed
 * form. Writing renders the config through TomlLines, root keys before an optional [orchestrator]
 * table, then follows symbolic links and replaces the final target, keeping an existing file's
 * owner, group and mode.
 */
#include "config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "format.hpp"
#include "sys/whole_file.hpp"
#include "unique_fd.hpp"

namespace agent_core {

namespace {

// ---------------------------------------------------------------- reading

std::string position(const toml::node& node) {
  const auto& begin = node.source().begin;
  std::string out = "line ";
  format::append_u64(out, begin.line);
  out.append(" column ");
  format::append_u64(out, begin.column);
  return out;
}

Error at_key(std::string message, std::string_view key, const toml::node& node) {
  message.append(" for key `").append(key).append("` at ").append(position(node));
  return Error(std::move(message));
}

// Names a value's type and, for scalars, the value itself: integer 5 gives "integer `5`" and a
// string is quoted by append_debug_string. Tables read as "map", arrays as "sequence", and every
// remaining node type falls to "datetime".
std::string describe(const toml::node& node) {
  std::string out;
  switch (node.type()) {
    case toml::node_type::string:
      out = "string ";
      format::append_debug_string(out, node.as_string()->get());
      break;
    case toml::node_type::integer:
      out = "integer `";
      format::append_i64(out, node.as_integer()->get());
      out.push_back('`');
      break;
    case toml::node_type::floating_point:
      out = "floating point `";
      format::append_debug_double(out, node.as_floating_point()->get());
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

// Wrong-kind errors read "invalid type: <describe>, expected <what>", kept apart from the "invalid
// value" errors built for a value of the right kind that is still refused.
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

// A non-integer is an "invalid type" error, while a negative integer is the right kind but out of
// range: -1 gives "invalid value: integer `-1`, expected u64".
Result<uint64_t> read_u64(const toml::node& node, std::string_view key) {
  const auto* i = node.as_integer();
  if (i == nullptr) return type_error(node, "u64", key);
  if (i->get() < 0) return at_key("invalid value: " + describe(node) + ", expected u64", key, node);
  return static_cast<uint64_t>(i->get());
}

// Integers are accepted and converted, so `node_power_envelope_watts = 450` reads as 450.0; floats
// pass as they are.
Result<double> read_f64(const toml::node& node, std::string_view key) {
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  return type_error(node, "f64", key);
}

// Only a string may hold a duration; when parse_duration refuses it, its own message is dropped
// for one that quotes the string and points at the key.
Result<Duration> read_duration(const toml::node& node, std::string_view key) {
  const auto* s = node.as_string();
  if (s == nullptr) return type_error(node, "a duration", key);
  auto parsed = parse_duration(s->get());
  if (!parsed)
    return at_key("invalid value: " + describe(node) + ", expected a duration", key, node);
  return *parsed;
}

// Lists the names in the same order level_by_file_name tries them, for the "expected one of" part
// of the message.
constexpr std::string_view kLevelList = "`error`, `warn`, `info`, `debug`, `trace`";

// Compares exactly against each level's file name, so a name differing only in case finds no
// level.
std::optional<LogLevel> level_by_file_name(std::string_view name) {
  for (LogLevel l :
       {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}) {
    if (log_level_file_name(l) == name) return l;
  }
  return std::nullopt;
}

Error unknown_level(std::string_view name, std::string_view key, const toml::node& node) {
  std::string msg = "unknown variant `";
  msg.append(name).append("`, expected one of ").append(kLevelList);
  return at_key(std::move(msg), key, node);
}

// A level name, or a table with exactly one level name whose value is an empty table.
Result<LogLevel> read_log_level(const toml::node& node, std::string_view key) {
  // The plain form, e.g. log_level = "debug".
  if (const auto* s = node.as_string()) {
    if (auto l = level_by_file_name(s->get())) return *l;
    return unknown_level(s->get(), key, node);
  }
  // The table form, e.g. log_level = { debug = {} }; its single key names the level.
  if (const auto* t = node.as_table()) {
    if (t->size() != 1) {
      std::string msg = "invalid value: map with ";
      format::append_u64(msg, t->size());
      msg.append(t->size() == 1 ? " entry" : " entries")
          .append(", expected a map with a single key");
      return at_key(std::move(msg), key, node);
    }
    auto first = t->begin();  // the iterator owns what it yields
    const auto& [name, value] = *first;
    auto l = level_by_file_name(name.str());
    if (!l) return unknown_level(name.str(), key, node);
    const auto* inner = value.as_table();
    // The level's value must be an empty table: { debug = 1 } or { debug = { x = 1 } } fails as
    // "expected unit", reported at the inner value's position.
    if (inner == nullptr || !inner->empty()) return type_error(value, "unit", key);
    return *l;
  }
  // Arrays, numbers, booleans and dates all end here.
  return type_error(node, "string or map", key);
}

// Entries of a table in the order they stand in the file (the parser's tables are sorted).
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(
    const toml::table& table) {
  // The pairs view the table's own key strings and point at its nodes, so the result is usable
  // only while `table` lives.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  for (const auto& [k, v] : table) entries.emplace_back(k.str(), &v);
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A second pass over the same table yields the keys in the same order, so pos[i] is the position
  // of entries[i].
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

// Index i here and in orchestrator_switch names the same field; this order also fixes positions 3
// to 9 of the array form and the order the writer emits the switches.
constexpr std::array<std::string_view, 7> kOrchestratorSwitches = {
    "enable_zombie_reaper",    "enable_turbo_mode",       "enable_bin_packing",
    "enable_flash_preemption", "enable_dataset_prefetch", "enable_bandwidth_reserve",
    "enable_fs_cleanup"};

// Returns a pointer into `s` for switch i, which must be below 7, the size of both lists.
bool* orchestrator_switch(OrchestratorConfig& s, size_t i) {
  bool* fields[] = {&s.enable_zombie_reaper,    &s.enable_turbo_mode,
                    &s.enable_bin_packing,      &s.enable_flash_preemption,
                    &s.enable_dataset_prefetch, &s.enable_bandwidth_reserve,
                    &s.enable_fs_cleanup};
  return fields[i];
}

// Reads the section either as an array in the fixed order enabled, allow_public, token and the
// seven switches, or as a table in which enabled and all seven switches must appear.
Result<OrchestratorConfig> read_orchestrator(const toml::node& node, std::string_view key) {
  OrchestratorConfig section;
  if (const auto* arr = node.as_array()) {
    // Three fixed fields plus seven switches make 10, so elements 3 to 9 are the switches; a
    // 9-element array fails here before any element is read.
    if (arr->size() != 10) {
      std::string msg = "invalid length ";
      format::append_u64(msg, arr->size());
      msg.append(", expected struct OrchestratorConfig with 10 elements");
      return at_key(std::move(msg), key, node);
    }
    // Element errors name a dotted path such as orchestrator.token, even though the array form
    // holds no such keys in the file.
    std::string path = std::string(key);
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
      auto b = read_bool(element(3 + i), path + "." + std::string(kOrchestratorSwitches[i]));
      if (!b) return std::move(b).error();
      *orchestrator_switch(section, i) = *b;
    }
    return section;
  }
  // Anything that is neither array nor table is refused here with the struct's name as the
  // expected type.
  const auto* table = node.as_table();
  if (table == nullptr) return type_error(node, "struct OrchestratorConfig", key);

  // allow_public and token carry no flag: they may be left out and keep the values of a default
  // OrchestratorConfig.
  bool have_enabled = false;
  std::array<bool, 7> have{};
  // Visited in file order so a type error names the first bad entry; keys that match no field are
  // skipped without error.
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
        if (name != kOrchestratorSwitches[i]) continue;
        auto b = read_bool(*value, path);
        if (!b) return std::move(b).error();
        *orchestrator_switch(section, i) = *b;
        have[i] = true;
      }
    }
  }
  auto missing = [&](std::string_view field) {
    return at_key("missing field `" + std::string(field) + "`", key, node);
  };
  // Missing fields are checked only after every present entry read well, enabled first and then
  // the switches in list order.
  if (!have_enabled) return missing("enabled");
  for (size_t i = 0; i < have.size(); ++i) {
    if (!have[i]) return missing(kOrchestratorSwitches[i]);
  }
  return section;
}

// Stores a value read for a key, refusing a field that an earlier entry already set.
template <class Field, class Value>
Result<void> store(Field& field, Result<Value> value, std::string_view first_name,
                   std::string_view key, const toml::node& node) {
  // Runs before the value's own error is looked at, so a field set twice is reported as a
  // duplicate even when the second value has the wrong type. Only the two spellings of
  // scrape_interval can reach this from one document, since each other key maps to its own field
  // and the parser refuses a key repeated in one table.
  if (field.has_value())
    return at_key("duplicate field `" + std::string(first_name) + "`", key, node);
  if (!value) return std::move(value).error();
  field = std::move(*value);
  return Ok();
}

Result<void> read_entry(ConfigOverrides& o, std::string_view k, const toml::node& v) {
  // Both helpers report under the key as written; only scrape_interval passes a separate
  // first_name, so either spelling reports "duplicate field `scrape_interval`".
  auto b = [&](std::optional<bool>& f) { return store(f, read_bool(v, k), k, k, v); };
  auto text = [&](auto& f) { return store(f, read_string(v, k), k, k, v); };
  if (k == "listen_address") return text(o.listen_address);
  // Two spellings fill one field, both read as duration text: scrape_interval_seconds = "10s"
  // followed by scrape_interval = "5s" fails at the second entry as a duplicate.
  if (k == "scrape_interval" || k == "scrape_interval_seconds") {
    return store(o.scrape_interval, read_duration(v, k), "scrape_interval", k, v);
  }
  if (k == "enable_cpu") return b(o.enable_cpu);
  if (k == "enable_memory") return b(o.enable_memory);
  if (k == "enable_disk") return b(o.enable_disk);
  if (k == "enable_network") return b(o.enable_network);
  if (k == "enable_gpu") return b(o.enable_gpu);
  if (k == "enable_gpu_amd") return b(o.enable_gpu_amd);
  if (k == "enable_power") return b(o.enable_power);
  if (k == "enable_gpu_mig") return b(o.enable_gpu_mig);
  if (k == "enable_gpu_events") return b(o.enable_gpu_events);
  if (k == "gpu_visible_devices") return text(o.gpu_visible_devices);
  if (k == "mig_config_devices") return text(o.mig_config_devices);
  if (k == "k8s_mode") return b(o.k8s_mode);
  if (k == "enable_mcp") return b(o.enable_mcp);
  if (k == "enable_app") return b(o.enable_app);
  if (k == "enable_rack_thermals") return b(o.enable_rack_thermals);
  if (k == "managed_server") return text(o.managed_server);
  if (k == "managed_cluster_id") return text(o.managed_cluster_id);
  if (k == "managed_node_id") return text(o.managed_node_id);
  if (k == "managed_join_token") return text(o.managed_join_token);
  if (k == "managed_last_contact_unix_ms") {
    return store(o.managed_last_contact_unix_ms, read_u64(v, k), k, k, v);
  }
  if (k == "node_power_envelope_watts")
    return store(o.node_power_envelope_watts, read_f64(v, k), k, k, v);
  if (k == "enable_local_tsdb") return b(o.enable_local_tsdb);
  if (k == "local_tsdb_path") return text(o.local_tsdb_path);
  if (k == "local_tsdb_retention_hours")
    return store(o.local_tsdb_retention_hours, read_u64(v, k), k, k, v);
  if (k == "local_tsdb_max_disk_mb")
    return store(o.local_tsdb_max_disk_mb, read_u64(v, k), k, k, v);
  if (k == "log_level") return store(o.log_level, read_log_level(v, k), k, k, v);
  if (k == "orchestrator") return store(o.orchestrator, read_orchestrator(v, k), k, k, v);
  if (k == "app_metrics_url") return text(o.app_metrics_url);
  return Ok();  // not a configuration key: ignored with its value
}

// ---------------------------------------------------------------- writing

// Far beyond any real configuration; keeps a mistaken path (a log, a device) from filling memory.
constexpr size_t kMaxConfigFileBytes = 16u << 20;

// The largest value a TOML integer holds, a signed 64-bit one; the writer refuses anything above
// it so the written file still parses.
constexpr uint64_t kTomlIntMax = 9'223'372'036'854'775'807ULL;

// Writes `text` as a TOML basic string, using `key` only in the error; invalid UTF-8 is refused
// before anything is appended, so `out` is unchanged on failure.
Result<void> append_toml_string(std::string& out, std::string_view key, std::string_view text) {
  if (!format::is_valid_utf8(text)) {
    return Error("cannot write `" + std::string(key) + "`: the text is not valid UTF-8");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return Ok();
}

// Builds "key = value" lines where a line stays open until the next key or end_line, so start puts
// the break before each new key; boolean("a", true), boolean("b", false), end_line() yields "a =
// true\nb = false\n". raw_line appends directly and must follow end_line, or its text would join
// the open value line.
class TomlLines {
 public:
  Result<void> text(std::string_view key, std::string_view value) {
    start(key);
    return append_toml_string(out_, key, value);
  }
  // An absent value writes nothing, so the key is left out of the file rather than written empty.
  Result<void> opt_text(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return Ok();
    return text(key, *value);
  }
  void boolean(std::string_view key, bool value) {
    start(key);
    out_.append(value ? "true" : "false");
  }
  // Checks the range before start, so a refused value leaves no key without a value behind it.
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
    // Only NaN differs from itself; it is written as TOML's bare nan.
    if (value != value) {
      out_.append("nan");
    } else {
      format::append_debug_double(out_, value);
    }
  }
  void end_line() {
    if (open_) out_.push_back('\n');
    open_ = false;
  }
  void raw_line(std::string_view line) { out_.append(line).push_back('\n'); }
  // Callable only on an rvalue, as std::move(w).take(), and moves the text out.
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

// Returns the error from the enclosing function; the do/while(0) wrapper makes the macro one
// statement, so it can follow an unbraced if as the orchestrator token line does.
#define KORVEN_TRY(expr)                                                 \
  do {                                                                   \
    auto korven_try_result = (expr);                                     \
    if (!korven_try_result) return std::move(korven_try_result).error(); \
  } while (0)

// ---------------------------------------------------------------- atomic write

// Follows symbolic links from `path` to the file that a rename must replace.
Result<std::filesystem::path> resolve_target(std::filesystem::path path) {
  // Each step uses lstat and readlink; a path that is not a link, or cannot be examined at all
  // (such as one not yet created), is returned as it stands so the replacement creates it. A
  // relative link target counts from the link's own directory: /etc/a.toml pointing to b.toml
  // gives /etc/b.toml. After 40 links it stops with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(4096);
    ssize_t len = ::readlink(path.c_str(), buf.data(), buf.size());
    if (len < 0) return Error(os_error_text(errno));
    // readlink writes no terminating zero, so only `len` bytes are taken.
    std::filesystem::path target(std::string(buf.data(), static_cast<size_t>(len)));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return Error(os_error_text(ELOOP));
}

// The directory a file is replaced in. One that may not be listed is still reached by its
// path, as creating and renaming need no more; it is then merely not flushed.
int open_replace_dir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent, which means the current directory.
  const char* at = dir.empty() ? "." : dir.c_str();
  int fd = ::open(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(at, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// Replaces the file the path finally names, so a symbolic link stays a link and its target
// receives the new content; renaming onto the link itself would replace the link.
Result<void> replace_atomically(const std::filesystem::path& path, std::string_view content) {
  auto resolved = resolve_target(path);
  if (!resolved) return std::move(resolved).error();
  const std::filesystem::path& target = *resolved;
  struct stat existing {};
  // Uses stat on the resolved path; when it fails the target is treated as a new file.
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // A directory at the target is refused before anything is opened or created.
  if (exists && S_ISDIR(existing.st_mode)) return Error(os_error_text(EISDIR));

  UniqueFd dir(open_replace_dir(target.parent_path()));
  if (!dir.valid()) return Error(os_error_text(errno));
  sys::ReplaceSteps steps;  // a new file gets mode 0600: it may hold tokens
  if (exists) {
    // Only an existing file has its owner, group and mode carried over, applied to the new
    // descriptor before the content is written; the lambda holds references to `existing` and
    // `target`, which live until replace_whole_file returns.
    steps.before_write = [&](int fd) -> Result<void> {
      // Keep the file readable by whoever read it before (a daemon running as another user).
      if ((existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
          ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        return Error("cannot keep the owner and group of " + display_path(target) + ": " +
                     os_error_text(errno));
      }
      // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the
      // file-type bits.
      if (::fchmod(fd, existing.st_mode & 07777) != 0) return Error(os_error_text(errno));
      return Ok();
    };
  }
  // Flushed, file and directory: the file is rewritten seldom, and what it holds (a join token,
  // the daemon's settings) exists nowhere else once the command has returned.
  const std::filesystem::path name = target.filename();
  // The name is relative to `dir`, so the new file is created and renamed inside the directory
  // opened above.
  return sys::replace_whole_file(dir.get(), name.c_str(), content, /*sync=*/true, steps);
}

// Whether a repeated key reported at (line, column) stands in the root table: no table header
// above it and no inline table opened before it on its line.
bool repeated_at_root(std::string_view text, uint32_t line, uint32_t column) {
  uint32_t current = 1;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view l =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t first = l.find_first_not_of(" \t");
    // Columns count from 1, so column - 1 characters stand before the reported position.
    if (current == line)
      return l.substr(0, column > 0 ? column - 1 : 0).find('{') == std::string_view::npos;
    if (first != std::string_view::npos && l[first] == '[') return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++current;
  }
  return true;
}

// Only a regular file is read: a FIFO would hold start-up until a writer came, a device may
// never end. A directory keeps the system's own error.
Result<void> only_regular_files(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return Ok();
  if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
  // Names the kind in the message, e.g. "not a regular file (a named pipe)"; any other kind gets
  // no suffix.
  const char* kind = S_ISFIFO(st.st_mode)   ? " (a named pipe)"
                     : S_ISSOCK(st.st_mode) ? " (a socket)"
                     : S_ISCHR(st.st_mode)  ? " (a character device)"
                     : S_ISBLK(st.st_mode)  ? " (a block device)"
                                            : "";
  return Error(std::string("not a regular file") + kind);
}

// The text of line `line` (counted from 1), without its line break.
std::string_view line_of(std::string_view text, uint32_t line) {
  size_t start = 0;
  for (uint32_t current = 1; current < line; ++current) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Byte offset of a column counted in characters from 1, as the parser counts them.
size_t byte_of_column(std::string_view line, uint32_t column) {
  // Steps over UTF-8 continuation bytes: in "é = 1", where é takes two bytes, column 3 (the '=')
  // maps to byte 3. A column beyond the line stops at its end.
  size_t at = 0;
  for (uint32_t c = 1; c < column && at < line.size(); ++c) {
    ++at;
    while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The characters TOML allows in a bare key, used both to find where a key starts and to decide
// whether a key part can be written unquoted.
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The key of a key-value pair whose value starts at byte `value`: walks back over "=", then over
// dotted simple keys (bare, "basic" or 'literal').
std::optional<std::string_view> key_before_value(std::string_view line, size_t value) {
  // For a."b c" = 1 with the value at byte 10, it skips back over " = ", takes the quoted part "b
  // c", sees the dot, takes a, and returns a."b c" without the blanks after it.
  size_t at = std::min(value, line.size());
  auto skip_blanks = [&] {
    while (at > 0 && is_blank(line[at - 1])) --at;
  };
  skip_blanks();
  // No '=' before the value means the position is not a key-value pair, and the caller keeps the
  // parser's own text.
  if (at == 0 || line[at - 1] != '=') return std::nullopt;
  --at;
  skip_blanks();
  const size_t end = at;
  while (true) {
    if (at == 0) return std::nullopt;
    char last = line[at - 1];
    if (last == '"' || last == '\'') {
      --at;
      // The opening quote; in a basic string a quote after an odd run of backslashes is escaped.
      while (true) {
        if (at == 0) return std::nullopt;
        --at;
        if (line[at] != last) continue;
        size_t slashes = 0;
        while (last == '"' && at > slashes && line[at - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
    } else if (is_bare_key_char(last)) {
      while (at > 0 && is_bare_key_char(line[at - 1])) --at;
    } else {
      return std::nullopt;
    }
    size_t before = at;
    skip_blanks();
    // A dot before this part means another part precedes it, so the walk continues.
    if (at > 0 && line[at - 1] == '.') {
      --at;
      skip_blanks();
      continue;
    }
    // Undoes the blank skip so blanks before the key are not part of it.
    at = before;
    return line.substr(at, end - at);
  }
}

// The dotted key inside a table header "[key]" or "[[key]]" that starts at byte `header`.
std::optional<std::string_view> key_of_header(std::string_view line, size_t header) {
  // For "[[a.b]]" at byte 0 it skips both brackets and returns a.b; a ']' inside quotes does not
  // end the key, so ["x]y"] yields "x]y" with its quotes. No closing bracket gives nothing.
  if (header >= line.size() || line[header] != '[') return std::nullopt;
  size_t start = header + (header + 1 < line.size() && line[header + 1] == '[' ? 2 : 1);
  char quote = 0;
  for (size_t at = start; at < line.size(); ++at) {
    char c = line[at];
    if (quote != 0) {
      if (c == '\\' && quote == '"') {
        // In a basic string a backslash hides the next character, so an escaped quote does not
        // close the string.
        ++at;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ']') {
      return line.substr(start, at - start);
    }
  }
  return std::nullopt;
}

// A dotted key as a name: its parsed parts joined by dots, each bare when it can be, else quoted.
std::optional<std::string> parsed_key_name(std::string_view key_text) {
  // Lets the TOML parser read the key by parsing it with a dummy value; text that is not a valid
  // key fails that parse and gives nothing.
  toml::table probe;
  try {
    probe = toml::parse(std::string(key_text) + " = 0");
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  std::string name;
  const toml::table* table = &probe;
  // Each level of a dotted key is a one-entry table, and the descent stops at the integer value,
  // whose as_table is null. a."b c" yields a, then the quoted "b c", giving a."b c"; a quoted
  // "plain" comes out bare as plain.
  while (table != nullptr && table->size() == 1) {
    auto first = table->begin();  // the iterator owns what it yields
    const auto& [part, value] = *first;
    if (!name.empty()) name.push_back('.');
    std::string_view text = part.str();
    // An empty part cannot be bare, so "" is written quoted.
    if (!text.empty() && std::all_of(text.begin(), text.end(), is_bare_key_char)) {
      name.append(text);
    } else if (!append_toml_string(name, text, text)) {
      return std::nullopt;
    }
    table = value.as_table();
  }
  if (name.empty()) return std::nullopt;
  return name;
}

// The parser quotes a repeated key from its own text buffer, which garbles quoted keys; the key
// is read again from the document where the error points and named from its parsed form.
std::string with_repeated_key_named(std::string description, std::string_view text,
                                    const toml::source_position& at) {
  // Only redefinition messages are changed; the name is the text between the first quote after
  // that phrase and the last quote of the message. Any step that fails leaves the description as
  // the parser wrote it.
  size_t open = description.find("cannot redefine existing ");
  if (open == std::string::npos) return description;
  open = description.find('\'', open);
  size_t close = description.rfind('\'');
  if (open == std::string::npos || close <= open) return description;
  std::string_view line = line_of(text, at.line);
  size_t column = byte_of_column(line, at.column);
  std::optional<std::string_view> key;
  // A header error points at its '['; any other points at the value, and the key is read backwards
  // from there.
  if (description.find("table header") != std::string::npos) {
    key = key_of_header(line, column);
  } else {
    key = key_before_value(line, column);
  }
  if (!key) return description;
  auto name = parsed_key_name(*key);
  if (!name) return description;
  // Replaces only the text inside the quotes.
  description.replace(open + 1, close - open - 1, *name);
  return description;
}

}  // namespace

// A parse error becomes one message, "TOML parse error at line L column C: <description>", plus "
// in the document root" for a redefinition outside any table. After a good parse each root entry
// goes to read_entry in file order, and the first failure is returned.
Result<ConfigOverrides> parse_config_text(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string msg = "TOML parse error at line ";
    format::append_u64(msg, e.source().begin.line);
    msg.append(" column ");
    format::append_u64(msg, e.source().begin.column);
    msg.append(": ").append(
        with_repeated_key_named(std::string(e.description()), text, e.source().begin));
    if (e.description().find("cannot redefine") != std::string_view::npos &&
        repeated_at_root(text, e.source().begin.line, e.source().begin.column)) {
      msg.append(" in the document root");
    }
    return Error(std::move(msg));
  }
  ConfigOverrides overrides;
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
    struct stat st {};
    // A socket cannot be opened at all; say what it is rather than "no such device".
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0) {
      if (auto regular = only_regular_files(st); !regular) return std::move(regular).error();
    }
    return Error(os_error_text(err));
  }
  std::string text;
  struct stat st {};
  // Checked on the open descriptor, so the type tested is that of the file actually read.
  Result<void> regular =
      ::fstat(fd.get(), &st) == 0 ? only_regular_files(st) : Error(os_error_text(errno));
  if (!regular) return std::move(regular).error();
  // Reads 64 KiB at a time; the size cap is checked after each append, so up to one buffer past 16
  // MiB is read before the file is refused.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxConfigFileBytes) return Error("the file is larger than 16 MiB");
  }
  // Closed before parsing, which needs only the text.
  fd.reset();
  // The whole text is checked before the parser sees it, giving one message for any invalid byte.
  if (!format::is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return parse_config_text(text);
}

// Any stat success counts, a directory too, which load_config_file then refuses; a dangling link
// or a path stat cannot reach counts as absent.
bool config_file_present(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An absent file gives the defaults, but a present one that fails to load fails the whole call
// rather than falling back to them.
Result<AgentConfig> load_defaults_and_file(const std::filesystem::path& path) {
  AgentConfig config = AgentConfig::defaults();
  if (config_file_present(path)) {
    auto overrides = load_config_file(path);
    if (!overrides) return std::move(overrides).error();
    config.apply_overrides(std::move(*overrides));
  }
  return config;
}

// Root keys come first and the [orchestrator] table last, since every key after a table header
// belongs to that table. Optional root values are left out when absent; scrape_interval is written
// as format_duration text and log_level as its file name, both forms the readers above accept.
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
  // Closes the last root line before the blank line and the header.
  w.end_line();
  if (c.orchestrator) {
    const OrchestratorConfig& s = *c.orchestrator;
    w.raw_line("");
    w.raw_line("[orchestrator]");
    w.boolean("enabled", s.enabled);
    w.boolean("allow_public", s.allow_public);
    // An absent token is left out; the table form of the reader does not require it.
    if (s.token) KORVEN_TRY(w.text("token", *s.token));
    for (size_t i = 0; i < kOrchestratorSwitches.size(); ++i) {
      w.boolean(kOrchestratorSwitches[i],
                *orchestrator_switch(const_cast<OrchestratorConfig&>(s), i));
    }
    w.end_line();
  }
  return std::move(w).take();
}

Result<void> write_config_file(const std::filesystem::path& path, const AgentConfig& config) {
  // Points at `config` unless the file's own section must be kept, when a copy carrying that
  // section is written instead.
  const AgentConfig* to_write = &config;
  AgentConfig adjusted;
  if (config.orchestrator && *config.orchestrator == OrchestratorConfig::from_command_line() &&
      config_file_present(path)) {
    // The running section came from the command line; the file's own section (with its token)
    // is what belongs in the file. A file that no longer reads has no section to keep.
    auto stored = load_config_file(path);
    // A load failure or a file without the section leaves the running section to be written
    // unchanged.
    if (stored && stored->orchestrator) {
      adjusted = config;
      adjusted.orchestrator = std::move(stored->orchestrator);
      to_write = &adjusted;
    }
  }
  auto text = config_to_toml(*to_write);
  if (!text) return std::move(text).error();
  return replace_atomically(path, *text);
}

// Warns only when stat succeeds and a group or other read bit is set; the mode prints as four
// octal digits, e.g. "mode 0644".
std::optional<std::string> readable_token_warning(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0)
    return std::nullopt;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "join token stored in " + display_path(path) + ", which group or others can read (mode " +
         mode + ")";
}

// The path's native bytes go through format::sanitize_utf8 before they appear in messages.
std::string display_path(const std::filesystem::path& path) {
  return format::sanitize_utf8(path.native());
}

}  // namespace agent_core
