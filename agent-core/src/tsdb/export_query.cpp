/*
 * Decodes an export request's form-encoded query into its from, to and metrics fields, splits the
 * metrics list into patterns and compiles those into a matcher. parse_export_query walks the
 * '&'-separated pairs, form-decodes each key and value, parses from and to as signed 64-bit
 * decimals and refuses a repeated field. split_patterns yields trimmed, non-empty pieces, which
 * MetricMatcher divides into a hash set of exact names and a pruned, sorted list of prefixes.
 */
#include "tsdb/export_query.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "text/format.hpp"
#include "text/utf8.hpp"

namespace agent_core::tsdb {

namespace {

// A trailing-star pattern's prefix, or nothing for an exact pattern.
std::optional<std::string_view> prefix_of(std::string_view pattern) {
  // "cpu**" gives the prefix "cpu"; "*" alone gives the empty prefix, which covers every name.
  if (pattern.empty() || pattern.back() != '*') return std::nullopt;
  while (!pattern.empty() && pattern.back() == '*') pattern.remove_suffix(1);
  return pattern;
}

}  // namespace

MetricMatcher::MetricMatcher(const std::vector<std::string>& patterns) {
  std::vector<std::string_view> prefixes;
  for (const auto& p : patterns) {
    if (auto prefix = prefix_of(p))
      prefixes.push_back(*prefix);
    else
      exact_.insert(p);
  }
  // Example: ["cpu", "mem", "cpu.load"] sorts to ["cpu", "cpu.load", "mem"], and "cpu.load" is
  // dropped as covered by "cpu", leaving ["cpu", "mem"].
  std::sort(prefixes.begin(), prefixes.end());
  for (std::string_view p : prefixes) {
    // Sorted order puts a prefix right before the names it covers, so the last kept one is the
    // only one that can cover `p`; duplicates go the same way.
    if (!prefixes_.empty() && p.starts_with(prefixes_.back())) continue;
    prefixes_.emplace_back(p);
  }
}

bool MetricMatcher::matches(std::string_view name) const {
  // The emptiness check spares hashing the name when every pattern is a prefix.
  if (!exact_.empty() && exact_.find(name) != exact_.end()) return true;
  // upper_bound finds the first prefix above the name, so the one before it is the greatest not
  // above it: for "cpu.idle" against ["cpu", "mem"] that is "cpu", a match.
  auto above = std::upper_bound(prefixes_.begin(), prefixes_.end(), name,
                                [](std::string_view n, const std::string& p) { return n < p; });
  return above != prefixes_.begin() && name.starts_with(*std::prev(above));
}

bool MetricMatcher::matches_any(
    const std::unordered_map<std::string, uint64_t>& metric_counts) const {
  for (const auto& entry : metric_counts)
    if (matches(entry.first)) return true;
  return false;
}

namespace {

// application/x-www-form-urlencoded decoding: '+' is a space, %XX a byte, a '%' without two
// hex digits stays as it is; the bytes are then read as UTF-8 with bad sequences replaced.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && text::hex_digit_value(s[i + 1]) >= 0 &&
               text::hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(char(text::hex_digit_value(s[i + 1]) * 16 + text::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // %XX escapes can form invalid UTF-8, such as a lone "%FF".
  if (!text::is_valid_utf8(out)) return text::sanitize_utf8(out);
  return out;
}

// Decimal signed 64-bit integer with the reasons of a refused number.
Result<int64_t> parse_query_i64(std::string_view s) {
  if (s.empty()) return Error("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s.size() == 1) return Error("invalid digit found in string");
    negative = s[0] == '-';
    digits = s.substr(1);
  }
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    int d = c - '0';
    if (__builtin_mul_overflow(v, 10, &v)) {
      return Error(negative ? "number too small to fit in target type"
                            : "number too large to fit in target type");
    }
    // A negative number is built downward by subtraction, so "-9223372036854775808" fits although
    // its magnitude has no positive 64-bit value.
    bool overflow = negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v);
    if (overflow) {
      return Error(negative ? "number too small to fit in target type"
                            : "number too large to fit in target type");
    }
  }
  return v;
}

}  // namespace

Result<ExportQuery> parse_export_query(std::string_view query) {
  ExportQuery q;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // With no '&' left this pair is the last; the empty pairs that "a&&b" or a trailing '&' leave
    // are skipped below.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    // A key without '=' gets an empty value, which for from or to fails as an empty integer.
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (key == "from" || key == "to") {
      auto& slot = key == "from" ? q.from : q.to;
      if (slot) return Error("duplicate field `" + key + "`");
      auto v = parse_query_i64(value);
      if (!v.ok()) return std::move(v).error();
      slot = *v;
    } else if (key == "metrics") {
      if (q.metrics) return Error("duplicate field `metrics`");
      q.metrics = std::move(value);
    }
  }
  return q;
}

std::vector<std::string> split_patterns(std::string_view metrics) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = metrics.find(',');
    // Trimming comes before the emptiness check, so "a, ,b" yields ["a", "b"].
    std::string_view piece = text::trim_white_space(metrics.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    metrics = metrics.substr(comma + 1);
  }
  return out;
}

}  // namespace agent_core::tsdb
