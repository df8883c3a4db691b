/*
 * Tests the formatting helpers and the error report against fixed tables: how doubles are rendered
 * for Prometheus, the strict integer and real parsers, UTF-8 checking and repair, escaping of
 * exposition label values and help text, the metric and label name rules, and the layout of an
 * error with its causes. Each table loop streams the input text after the assertion, so a failure
 * names the row that broke.
 */
#include "format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error.hpp"

namespace fmt_ns = agent_core::format;

// Each value renders as the shortest digits that read back to the same double, never in exponent
// form, so 1e-7 and 1e21 are written out in full. For 18446744073709551616.0 the shortest
// round-tripping digits are 18446744073709552, and zeros pad them out to the units place. Negative
// zero prints as "0", and the non-finite values print as NaN, inf and -inf.
TEST(PrometheusDouble, RendersShortestWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {2.0, "2"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {123456789012.0, "123456789012"},
      {-7.0, "-7"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740992.0, "-9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {4503599627370495.5, "4503599627370495.5"},
      {18446744073709551616.0, "18446744073709552000"},
      {123456.789, "123456.789"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_ns::prometheus_double(c.value), c.text) << c.text;
  }
}

// Only an optional plus sign followed by decimal digits is accepted. 18446744073709551615 is the
// largest value that parses; one more overflows and yields no value. Whitespace, a minus sign, a
// hex prefix and a decimal point are all refused.
TEST(StrictParsers, UnsignedAcceptsPlusAndDigitsOnly) {
  EXPECT_EQ(fmt_ns::parse_u64("42"), 42u);
  EXPECT_EQ(fmt_ns::parse_u64("+7"), 7u);
  EXPECT_EQ(fmt_ns::parse_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "18446744073709551616", "0x10", " 1", "1 ", "1.0"}) {
    EXPECT_FALSE(fmt_ns::parse_u64(bad).has_value()) << bad;
  }
}

// INT64_MIN parses, but its magnitude as a positive number overflows. Reals may start with a dot,
// carry an exponent or be the words inf and NaN, but a lone dot, a dangling exponent, hex floats,
// padding and a comma are refused.
TEST(StrictParsers, SignedAndReal) {
  EXPECT_EQ(fmt_ns::parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(fmt_ns::parse_i64("9223372036854775808").has_value());
  EXPECT_EQ(fmt_ns::parse_f64("1.5"), 1.5);
  EXPECT_EQ(fmt_ns::parse_f64(".5"), 0.5);
  EXPECT_EQ(fmt_ns::parse_f64("-2e3"), -2000.0);
  EXPECT_TRUE(std::isinf(*fmt_ns::parse_f64("-inf")));
  EXPECT_TRUE(std::isnan(*fmt_ns::parse_f64("NaN")));
  for (const char* bad : {"", ".", "e5", "1e", "0x1p3", " 1", "1,5"}) {
    EXPECT_FALSE(fmt_ns::parse_f64(bad).has_value()) << bad;
  }
}

// The sanitizer keeps the valid bytes around a fault and puts one three-byte replacement sequence
// in place of each maximal invalid subpart.
TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_TRUE(fmt_ns::is_valid_utf8("eth0 \xC3\xA9"));
  EXPECT_FALSE(
      fmt_ns::is_valid_utf8("a\xFF"
                            "b"));
  EXPECT_EQ(fmt_ns::sanitize_utf8("a\xFF"
                                  "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(fmt_ns::sanitize_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  // Surrogates are not valid UTF-8.
  EXPECT_EQ(fmt_ns::sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Label values escape the quote, the backslash and the newline, while help text escapes only the
// backslash and the newline. Tab, carriage return and multibyte text pass through unchanged in
// both. The label value is appended after "kept:" to show that the helper appends rather than
// overwrites.
TEST(ExpositionText, EscapesAndNames) {
  struct Escape {
    const char* text;
    const char* label_value;
    const char* help;
  } escapes[] = {
      {"plain, } and = stay", "plain, } and = stay", "plain, } and = stay"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"a\\b\\", "a\\\\b\\\\", "a\\\\b\\\\"},
      {"l1\nl2\n", "l1\\nl2\\n", "l1\\nl2\\n"},
      {"\xc3\xa9\t\r", "\xc3\xa9\t\r", "\xc3\xa9\t\r"},
  };
  for (const auto& e : escapes) {
    std::string value = "kept:", help;
    fmt_ns::append_exposition_label_value(value, e.text);
    fmt_ns::append_exposition_help(help, e.text);
    EXPECT_EQ(value, std::string("kept:") + e.label_value) << e.text;
    EXPECT_EQ(help, e.help) << e.text;
  }

  // A colon is allowed only in metric names, and "__name__" passes as a metric name but not as a
  // label name. An empty name, a leading digit, punctuation, whitespace and non-ASCII bytes fail
  // both checks.
  struct Name {
    const char* name;
    bool metric, label;
  } names[] = {
      {"a", true, true},      {"_", true, true},     {"Ab_9", true, true},
      {"__x", true, true},    {"a:b", true, false},  {":", true, false},
      {"", false, false},     {"9a", false, false},  {"a-b", false, false},
      {"a b", false, false},  {"a\n", false, false}, {"\xc3\xa9", false, false},
      {"a{b}", false, false}, {"a\"", false, false}, {"__name__", true, false},
  };
  for (const auto& n : names) {
    EXPECT_EQ(fmt_ns::is_exposition_metric_name(n.name), n.metric) << n.name;
    EXPECT_EQ(fmt_ns::is_exposition_label_name(n.name), n.label) << n.name;
  }
}

// With one cause, the cause appears on its own indented line. With two or more, the causes are
// numbered from 0, and continuation lines of a multi-line message sit under its text, past the "1:
// " prefix.
TEST(ErrorReport, RendersCausesAsSpecifiedForms) {
  agent_core::Error plain("boom");
  EXPECT_EQ(plain.report(), "Error: boom\n");
  auto one = agent_core::Error("inner").context("outer");
  EXPECT_EQ(one.report(), "Error: outer\n\nCaused by:\n    inner\n");
  auto two = agent_core::Error("root\nsecond line").context("middle").context("top");
  EXPECT_EQ(two.report(),
            "Error: top\n\nCaused by:\n    0: middle\n    1: root\n       second line\n");
}
