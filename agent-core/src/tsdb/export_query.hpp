#pragma once
// The export request's query and its metric patterns: decoding the query string, splitting the
// pattern list and matching names against it. Pure, so tests and fuzzers drive it directly.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"

namespace agent_core::tsdb {

// Metric patterns: a trailing '*' (one or several) makes a prefix pattern.
//
// Compiled once per export so that a name costs one hash lookup and one ordered lookup however
// many patterns the query holds: exact names go into a hash set; prefixes are kept sorted with
// every prefix that starts with a shorter one dropped, so the only candidate for a name is the
// greatest prefix not above it.
class MetricMatcher {
 public:
  explicit MetricMatcher(const std::vector<std::string>& patterns);

  bool matches(std::string_view name) const;
  // Whether any name of a block index matches.
  bool matches_any(const std::unordered_map<std::string, uint64_t>& metric_counts) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> exact_;
  std::vector<std::string> prefixes_;
};

// The decoded query of an export request.
struct ExportQuery {
  std::optional<int64_t> from;
  std::optional<int64_t> to;
  std::optional<std::string> metrics;
};
// Decodes a form-encoded query string; the error text is the reason shown after
// "Failed to deserialize query string: ".
Result<ExportQuery> parse_export_query(std::string_view query);
// Splits `metrics` at ',', trims Unicode white space, drops empty pieces.
std::vector<std::string> split_patterns(std::string_view metrics);

}  // namespace agent_core::tsdb
