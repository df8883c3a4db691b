/*
 * Tests the export query helpers. MetricMatcher accepts a name equal to a pattern, or starting
 * with the text of a pattern ending in a star; it is also checked against a plain one-by-one loop
 * over 20,000 patterns. parse_export_query decodes from, to and metrics out of a URL query string
 * and refuses bad or repeated fields with set messages. split_patterns splits a metrics value on
 * commas and trims white space.
 */
#include "tsdb/export_query.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace agent_core::tsdb {
namespace {

// A doubled star still acts as a prefix on cpu, and matching is case sensitive.
TEST(Patterns, MatchingRules) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V patterns;
    bool matches;
  } cases[] = {
      {"cpu", V{"cpu*"}, true},
      {"cpu_usage", V{"cpu*"}, true},
      {"cpu_usage", V{"cpu"}, false},
      {"cpu", V{"cpu"}, true},
      {"cpu_x", V{"cpu**"}, true},
      {"anything", V{"*"}, true},
      {"mem", V{"cpu", "me*"}, true},
      {"mem", V{}, false},
      {"Cpu", V{"cpu*"}, false},
      // Duplicates, and prefixes that cover one another or sort between name and match.
      {"cpu", V{"cpu", "cpu", "cpu*"}, true},
      {"cpu_x", V{"c*", "cpu*", "c*"}, true},
      {"cpu_x", V{"cpu_*", "cpu_a*", "cpu_w*"}, true},
      {"cpu_x", V{"cpu_a*", "cpu_y*"}, false},
      {"cp", V{"cpu*", "c", "cpx"}, false},
      {"", V{"*"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MetricMatcher(c.patterns).matches(c.name), c.matches) << c.name;

  // Many patterns agree with the rule applied one pattern at a time.
  V many;
  for (int i = 0; i < 20'000; ++i) {
    // 7919 shares no factor with 100,000, so the 20,000 values of i * 7919 % 100,000 are distinct;
    // every third becomes a prefix pattern.
    std::string p = "korven_" + std::to_string(i * 7919 % 100'000);
    many.push_back(i % 3 == 0 ? p + "*" : p);
  }
  auto one_by_one = [&](const std::string& name) {
    for (const auto& p : many) {
      std::string_view prefix = p;
      if (prefix.ends_with('*')) {
        prefix.remove_suffix(1);
        if (name.starts_with(prefix)) return true;
      } else if (name == p) {
        return true;
      }
    }
    return false;
  };
  MetricMatcher matcher(many);
  size_t hits = 0;
  for (int i = 0; i < 500; ++i) {
    // Names step by 37 from korven_0 to korven_18463, a range the patterns only partly cover.
    const std::string name = "korven_" + std::to_string(i * 37);
    const bool expected = one_by_one(name);
    EXPECT_EQ(matcher.matches(name), expected) << name;
    hits += expected ? 1 : 0;
  }
  // Requiring both hits and misses keeps the agreement check from passing on an all-miss or
  // all-hit sample.
  EXPECT_GT(hits, 20u);
  EXPECT_LT(hits, 480u);

  std::unordered_map<std::string, uint64_t> index = {{"korven_cpu_usage", 3}, {"korven_mem", 1}};
  // matches_any asks whether any key of a metric count map is matched.
  EXPECT_TRUE(MetricMatcher({"korven_cpu*"}).matches_any(index));
  EXPECT_TRUE(MetricMatcher({"x", "korven_mem"}).matches_any(index));
  // korven_me has no star, so only the exact name matches and korven_mem is not it.
  EXPECT_FALSE(MetricMatcher({"korven_me"}).matches_any(index));
  EXPECT_FALSE(MetricMatcher({}).matches_any(index));
  EXPECT_FALSE(MetricMatcher({"*"}).matches_any({}));
}

TEST(ExportQueryString, Decoding) {
  // %2B decodes to a plus sign, a plain plus to a space, and unknown fields, repeated or not, and
  // empty or bare fields are ignored.
  auto q = parse_export_query("to=%2B5&from=-5&metrics=a%2Cb+c&other=1&other=2&&flag");
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->from, -5);
  EXPECT_EQ(q->to, 5);
  EXPECT_EQ(q->metrics, "a,b c");

  auto none = parse_export_query("");
  ASSERT_TRUE(none.ok());
  // With no fields given, all three stay unset rather than empty.
  EXPECT_FALSE(none->from || none->to || none->metrics);
  auto empty_metrics = parse_export_query("metrics=");
  ASSERT_TRUE(empty_metrics.ok());
  EXPECT_EQ(empty_metrics->metrics, "");

  // A literal plus decodes to a space, so from=+5 reads " 5" and is refused while %2B5 above gives
  // 5. A key with no equals sign parses as empty. The first error met wins, so from=x&from=1
  // reports the bad digit, not the duplicate.
  struct Case {
    const char* query;
    const char* reason;
  } refused[] = {
      {"from=+5", "invalid digit found in string"},
      {"from=", "cannot parse integer from empty string"},
      {"to", "cannot parse integer from empty string"},
      {"from=5x", "invalid digit found in string"},
      {"from=-", "invalid digit found in string"},
      {"from=9223372036854775808", "number too large to fit in target type"},
      {"from=-9223372036854775809", "number too small to fit in target type"},
      {"from=1&from=2", "duplicate field `from`"},
      {"metrics=a&metrics=b", "duplicate field `metrics`"},
      {"from=x&from=1", "invalid digit found in string"},
  };
  for (const auto& c : refused) {
    auto r = parse_export_query(c.query);
    ASSERT_FALSE(r.ok()) << c.query;
    EXPECT_EQ(r.error().message(), c.reason) << c.query;
  }
  // INT64_MIN is the one value whose magnitude fits no positive int64, so it is checked on its
  // own.
  auto min = parse_export_query("from=-9223372036854775808");
  ASSERT_TRUE(min.ok());
  EXPECT_EQ(min->from, INT64_MIN);
}

TEST(ExportQueryString, SplitPatterns) {
  using V = std::vector<std::string>;
  // Blank entries are dropped, and no-break and ideographic spaces are trimmed as well as ASCII
  // blanks.
  EXPECT_EQ(split_patterns(" a, b"), (V{"a", "b"}));
  EXPECT_EQ(split_patterns(""), V{});
  EXPECT_EQ(split_patterns(" , ,\t"), V{});
  EXPECT_EQ(split_patterns("\xc2\xa0x*\xe3\x80\x80,y"), (V{"x*", "y"}));
}

}  // namespace
}  // namespace agent_core::tsdb
