#include "config/config_file_diagnostics.hpp"

#include <sys/stat.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cstdio>
#include <optional>

#include "config/config_file.hpp"
#include "config/config_file_render.hpp"
#include "text/format.hpp"

namespace agent_core::config {

namespace {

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
    if (current == line)
      return l.substr(0, column > 0 ? column - 1 : 0).find('{') == std::string_view::npos;
    if (first != std::string_view::npos && l[first] == '[') return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++current;
  }
  return true;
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

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The key of a key-value pair whose value starts at byte `value`: walks back over "=", then over
// dotted simple keys (bare, "basic" or 'literal').
std::optional<std::string_view> key_before_value(std::string_view line, size_t value) {
  size_t at = std::min(value, line.size());
  auto skip_blanks = [&] {
    while (at > 0 && is_blank(line[at - 1])) --at;
  };
  skip_blanks();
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
    if (at > 0 && line[at - 1] == '.') {
      --at;
      skip_blanks();
      continue;
    }
    at = before;
    return line.substr(at, end - at);
  }
}

// The dotted key inside a table header "[key]" or "[[key]]" that starts at byte `header`.
std::optional<std::string_view> key_of_header(std::string_view line, size_t header) {
  if (header >= line.size() || line[header] != '[') return std::nullopt;
  size_t start = header + (header + 1 < line.size() && line[header + 1] == '[' ? 2 : 1);
  char quote = 0;
  for (size_t at = start; at < line.size(); ++at) {
    char c = line[at];
    if (quote != 0) {
      if (c == '\\' && quote == '"') {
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
  toml::table probe;
  try {
    probe = toml::parse(std::string(key_text) + " = 0");
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  std::string name;
  const toml::table* table = &probe;
  while (table != nullptr && table->size() == 1) {
    auto first = table->begin();  // the iterator owns what it yields
    const auto& [part, value] = *first;
    if (!name.empty()) name.push_back('.');
    std::string_view text = part.str();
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
  size_t open = description.find("cannot redefine existing ");
  if (open == std::string::npos) return description;
  open = description.find('\'', open);
  size_t close = description.rfind('\'');
  if (open == std::string::npos || close <= open) return description;
  std::string_view line = line_of(text, at.line);
  size_t column = byte_of_column(line, at.column);
  std::optional<std::string_view> key;
  if (description.find("table header") != std::string::npos) {
    key = key_of_header(line, column);
  } else {
    key = key_before_value(line, column);
  }
  if (!key) return description;
  auto name = parsed_key_name(*key);
  if (!name) return description;
  description.replace(open + 1, close - open - 1, *name);
  return description;
}

}  // namespace

std::string parse_error_text(std::string_view description, uint32_t line, uint32_t column,
                             std::string_view text) {
  std::string msg = "TOML parse error at line ";
  text::append_u64(msg, line);
  msg.append(" column ");
  text::append_u64(msg, column);
  toml::source_position at{};
  at.line = line;
  at.column = column;
  msg.append(": ").append(with_repeated_key_named(std::string(description), text, at));
  if (description.find("cannot redefine") != std::string_view::npos &&
      repeated_at_root(text, line, column)) {
    msg.append(" in the document root");
  }
  return msg;
}

std::optional<std::string> readable_token_warning(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0)
    return std::nullopt;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "join token stored in " + display_path(path) + ", which group or others can read (mode " +
         mode + ")";
}

}  // namespace agent_core::config
