// Export query strings: decoding never crashes, the patterns it yields are trimmed, non-empty,
// valid UTF-8 pieces, and the compiled matcher agrees with matching one pattern at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/format.hpp"
#include "tsdb/export_query.hpp"
#include "tsdb/records.hpp"

namespace {

std::string_view without_stars(std::string_view p) {
  while (p.ends_with('*')) p.remove_suffix(1);
  return p;
}

bool one_by_one(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& p : patterns) {
    if (p.ends_with('*') ? name.starts_with(without_stars(p)) : name == p) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent_core;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = tsdb::parse_export_query(text);
  if (!query.ok() || !query->metrics) return 0;
  if (!text::is_valid_utf8(*query->metrics)) std::abort();
  const std::vector<std::string> patterns = tsdb::split_patterns(*query->metrics);
  for (const auto& p : patterns) {
    if (p.empty() || p.find(',') != std::string::npos || !text::is_valid_utf8(p)) std::abort();
    if (p.front() == ' ' || p.back() == ' ') std::abort();
  }
  const tsdb::MetricMatcher matcher(patterns);
  std::unordered_map<std::string, uint64_t> index;
  for (const auto& p : patterns) {
    // Every pattern matches its own text, and its text without the stars when it has them.
    for (std::string_view name : {std::string_view(p), without_stars(p)}) {
      if (!matcher.matches(name) || !one_by_one(patterns, name)) std::abort();
      // Names near a pattern, one byte shorter or longer, match as the patterns one by one say.
      const std::string_view shorter = name.substr(0, name.empty() ? 0 : name.size() - 1);
      const std::string longer = std::string(name) + "x";
      for (std::string_view near : {shorter, std::string_view(longer)}) {
        if (matcher.matches(near) != one_by_one(patterns, near)) std::abort();
      }
    }
    index.emplace(std::string(without_stars(p)) + "_total", 1);
  }
  bool any = false;
  for (const auto& entry : index) any = any || one_by_one(patterns, entry.first);
  if (matcher.matches_any(index) != any) std::abort();
  return 0;
}
