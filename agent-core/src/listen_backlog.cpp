/*
 * Picks the listen backlog from the kernel's somaxconn file. The text is trimmed of blanks, parsed
 * as one positive decimal and capped at INT_MAX; anything unreadable or malformed falls back to
 * kFallbackBacklog.
 */
#include "listen_backlog.hpp"

#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>

namespace agent_core::http {

std::optional<int> parse_somaxconn(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Anything left after the digits is refused: "128 x" fails, and so does "-5", because from_chars
  // for an unsigned type reads no digits there.
  if (end != text.data() + text.size()) return std::nullopt;
  // A number too large even for 64 bits still consumes all its digits, so it passed the check
  // above and is capped like any other large value.
  if (ec == std::errc::result_out_of_range) return INT_MAX;
  if (ec != std::errc() || value == 0) return std::nullopt;
  return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

int listen_backlog(const std::string& somaxconn_path) {
  std::ifstream in(somaxconn_path);
  if (!in) return kFallbackBacklog;
  // At most 64 bytes are read, which is plenty for one number and a newline.
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_somaxconn(text).value_or(kFallbackBacklog);
}

}  // namespace agent_core::http
