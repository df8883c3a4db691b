/*
 * Turns the filter text into a set of device names and answers, per device, whether it is read. A
 * set admits a device if either its UUID or its index is in it.
 */
#include "collectors/gpu_filter.hpp"

#include "text/utf8.hpp"

namespace agent_core::collectors {

DeviceFilter build_filter(const std::optional<std::string>& text) {
  if (!text.has_value() || text->empty() || *text == "all") return std::nullopt;
  std::set<std::string, std::less<>> names;
  std::string_view rest = *text;
  for (;;) {
    std::size_t comma = rest.find(',');
    // Example: " 0, X ," splits into "0", "X" and a final empty piece after the last comma.
    // Trimming gives {"0", "X"}, and the empty piece is dropped.
    std::string_view piece = agent_core::text::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) names.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

bool filter_admits(const DeviceFilter& filter, std::string_view uuid, std::string_view index) {
  if (!filter.has_value()) return true;
  // The transparent std::less<> lets find take the string_view directly, without building a
  // std::string.
  return filter->find(uuid) != filter->end() || filter->find(index) != filter->end();
}

}  // namespace agent_core::collectors
