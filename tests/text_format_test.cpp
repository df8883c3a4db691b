/*
 * Tests the text helpers behind the agent's output: number rendering, strict number parsers, UTF-8
 * checking and repair, exposition escaping and name rules, log-line escaping, error reports, and
 * the JSON and TOML basic-string writers. Most tests are tables of cases, each run through one
 * call, with the input passed to the failure message so a failure names its case. The
 * fixed-decimals test reads its output back with parse_f64, so it also relies on that parser.
 */
#include "text/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "config/config_file_render.hpp"
#include "json/writer.hpp"
#include "text/format_fixed.hpp"

namespace fmt_ns = agent_core::text;

// Shortest digits with no exponent: 1e21 and 1e-7 are written out in full, and 2^64 comes out as
// 18446744073709552000, its shortest digits padded with zeros rather than its exact value.
// Negative zero loses its sign; NaN and the infinities have fixed words.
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

// Fixed decimals keep every digit of the integer part, however large the number: the text
// reads back as the same double (a cut one would not) and has exactly the decimals asked for.
TEST(FixedDecimals, WholeAtAnySize) {
  // Unlike prometheus_double, every integer digit is exact: 1e23 gives the nearest double's
  // digits, 99999999999999991611392. By default -0.01 at one decimal rounds to 0.0 and drops the
  // minus.
  struct Case {
    double value;
    int decimals;
    const char* text;
  } exact[] = {
      {18446744073709551616.0, 0, "18446744073709551616"},
      {1e23, 1, "99999999999999991611392.0"},
      {-1e22, 2, "-10000000000000000000000.00"},
      {-0.01, 1, "0.0"},
  };
  for (const auto& c : exact) EXPECT_EQ(fmt_ns::fixed(c.value, c.decimals), c.text) << c.text;
  // ZeroSign::Keep keeps the minus on a value that rounds to zero, and on negative zero itself.
  EXPECT_EQ(fmt_ns::fixed(-0.01, 1, fmt_ns::ZeroSign::Keep), "-0.0");
  EXPECT_EQ(fmt_ns::fixed(-0.0, 2, fmt_ns::ZeroSign::Keep), "-0.00");
  // The product overflows to negative infinity, which renders as -inf whatever the decimals.
  EXPECT_EQ(fmt_ns::fixed(-1e300 * 1e10, 1), "-inf");

  const double max = std::numeric_limits<double>::max();
  // Up to the largest finite double and as many as 100 decimals, each text must have exactly the
  // decimals asked for, with no point at zero, and must parse back to the same value.
  for (double v : {1e61, 1e64, 1e100, 1e200, 1e308, max, -max}) {
    for (int decimals : {0, 1, 2, 100}) {
      const std::string text = fmt_ns::fixed(v, decimals);
      SCOPED_TRACE(text);
      const size_t point = text.find('.');
      if (decimals == 0) {
        EXPECT_EQ(point, std::string::npos);
      } else {
        EXPECT_EQ(text.size() - point - 1, static_cast<size_t>(decimals));
      }
      EXPECT_EQ(fmt_ns::parse_f64(text), v);
    }
  }
}

// Only an optional plus and decimal digits are accepted. Minus, spaces, hex and 2^64, one past
// UINT64_MAX, are all refused.
TEST(StrictParsers, UnsignedAcceptsPlusAndDigitsOnly) {
  EXPECT_EQ(fmt_ns::parse_u64("42"), 42u);
  EXPECT_EQ(fmt_ns::parse_u64("+7"), 7u);
  EXPECT_EQ(fmt_ns::parse_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "18446744073709551616", "0x10", " 1", "1 ", "1.0"}) {
    EXPECT_FALSE(fmt_ns::parse_u64(bad).has_value()) << bad;
  }
}

// INT64_MIN parses but one past INT64_MAX does not. parse_f64 takes a leading dot, exponents, inf
// and NaN. It refuses hex floats, a bare dot, a missing mantissa or exponent digits, spaces and a
// comma.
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

// Each invalid byte or maximal invalid subpart becomes one U+FFFD (EF BF BD). ED may only be
// followed by 80 to 9F, so in the surrogate ED A0 80 no prefix is valid, and all three bytes are
// replaced one by one.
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

// Label values escape backslash, quote and newline. Help text escapes only backslash and newline,
// so quotes stay. Tabs, carriage returns and UTF-8 pass unchanged in both.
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
    // The value starts as kept: to show the append leaves existing text in place.
    std::string value = "kept:", help;
    fmt_ns::append_exposition_label_value(value, e.text);
    fmt_ns::append_exposition_help(help, e.text);
    EXPECT_EQ(value, std::string("kept:") + e.label_value) << e.text;
    EXPECT_EQ(help, e.help) << e.text;
  }

  // Metric names may hold colons, label names may not. Neither may be empty, start with a digit or
  // hold non-ASCII. __name__ is refused as a label name although __x is accepted.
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

// What outside text becomes in a log line's message: no control character of any kind (C0, DEL,
// C1, the line separators) is left to start a line or drive a terminal; the rest is unchanged.
TEST(LogText, ControlCharactersOfEveryKindAreEscaped) {
  struct Case {
    std::string text;
    const char* escaped;
  } cases[] = {
      {"plain gr\xC3\xBCn a=b \"q\"", "plain gr\xC3\xBCn a=b \"q\""},
      {"a\nb\r\tc\\", R"(a\nb\r\tc\\)"},
      {"\x1b[2J\x7f", R"(\x1b[2J\x7f)"},
      {"nel\xC2\x85 csi\xC2\x9B\xC2\x9F", R"(nel\u{85} csi\u{9b}\u{9f})"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u{2028}\u{2029})"},
      {"\xC2\xA0\xE2\x80\xA7\xC2", "\xC2\xA0\xE2\x80\xA7\xC2"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt_ns::escape_for_log(c.text), c.escaped) << c.text;
}

// One error renders as a single line. One cause is indented four spaces without a number. With
// more, causes are numbered from 0, and a cause's later lines line up under its text, seven spaces
// in.
TEST(ErrorReport, RendersCausesAsSpecifiedForms) {
  agent_core::Error plain("boom");
  EXPECT_EQ(plain.report(), "Error: boom\n");
  auto one = agent_core::Error("inner").context("outer");
  EXPECT_EQ(one.report(), "Error: outer\n\nCaused by:\n    inner\n");
  auto two = agent_core::Error("root\nsecond line").context("middle").context("top");
  EXPECT_EQ(two.report(),
            "Error: top\n\nCaused by:\n    0: middle\n    1: root\n       second line\n");
}

// The JSON and TOML basic strings share one escape; each byte of ASCII and some UTF-8 must come
// out of both writers exactly as each wrote it on its own.
TEST(BasicString, JsonAndTomlConventionsOverEveryAsciiByte) {
  struct ByteCase {
    int byte;
    const char* json;
    const char* toml;
  } bytes[] = {
      {0x00, "\"\\u0000\"", "\"\\u0000\""},
      {0x01, "\"\\u0001\"", "\"\\u0001\""},
      {0x02, "\"\\u0002\"", "\"\\u0002\""},
      {0x03, "\"\\u0003\"", "\"\\u0003\""},
      {0x04, "\"\\u0004\"", "\"\\u0004\""},
      {0x05, "\"\\u0005\"", "\"\\u0005\""},
      {0x06, "\"\\u0006\"", "\"\\u0006\""},
      {0x07, "\"\\u0007\"", "\"\\u0007\""},
      {0x08, "\"\\b\"", "\"\\b\""},
      {0x09, "\"\\t\"", "\"\\t\""},
      {0x0A, "\"\\n\"", "\"\\n\""},
      {0x0B, "\"\\u000b\"", "\"\\u000B\""},
      {0x0C, "\"\\f\"", "\"\\f\""},
      {0x0D, "\"\\r\"", "\"\\r\""},
      {0x0E, "\"\\u000e\"", "\"\\u000E\""},
      {0x0F, "\"\\u000f\"", "\"\\u000F\""},
      {0x10, "\"\\u0010\"", "\"\\u0010\""},
      {0x11, "\"\\u0011\"", "\"\\u0011\""},
      {0x12, "\"\\u0012\"", "\"\\u0012\""},
      {0x13, "\"\\u0013\"", "\"\\u0013\""},
      {0x14, "\"\\u0014\"", "\"\\u0014\""},
      {0x15, "\"\\u0015\"", "\"\\u0015\""},
      {0x16, "\"\\u0016\"", "\"\\u0016\""},
      {0x17, "\"\\u0017\"", "\"\\u0017\""},
      {0x18, "\"\\u0018\"", "\"\\u0018\""},
      {0x19, "\"\\u0019\"", "\"\\u0019\""},
      {0x1A, "\"\\u001a\"", "\"\\u001A\""},
      {0x1B, "\"\\u001b\"", "\"\\u001B\""},
      {0x1C, "\"\\u001c\"", "\"\\u001C\""},
      {0x1D, "\"\\u001d\"", "\"\\u001D\""},
      {0x1E, "\"\\u001e\"", "\"\\u001E\""},
      {0x1F, "\"\\u001f\"", "\"\\u001F\""},
      {0x20, "\" \"", "\" \""},
      {0x21, "\"!\"", "\"!\""},
      {0x22, "\"\\\"\"", "\"\\\"\""},
      {0x23, "\"#\"", "\"#\""},
      {0x24, "\"$\"", "\"$\""},
      {0x25, "\"%\"", "\"%\""},
      {0x26, "\"&\"", "\"&\""},
      {0x27, "\"'\"", "\"'\""},
      {0x28, "\"(\"", "\"(\""},
      {0x29, "\")\"", "\")\""},
      {0x2A, "\"*\"", "\"*\""},
      {0x2B, "\"+\"", "\"+\""},
      {0x2C, "\",\"", "\",\""},
      {0x2D, "\"-\"", "\"-\""},
      {0x2E, "\".\"", "\".\""},
      {0x2F, "\"/\"", "\"/\""},
      {0x30, "\"0\"", "\"0\""},
      {0x31, "\"1\"", "\"1\""},
      {0x32, "\"2\"", "\"2\""},
      {0x33, "\"3\"", "\"3\""},
      {0x34, "\"4\"", "\"4\""},
      {0x35, "\"5\"", "\"5\""},
      {0x36, "\"6\"", "\"6\""},
      {0x37, "\"7\"", "\"7\""},
      {0x38, "\"8\"", "\"8\""},
      {0x39, "\"9\"", "\"9\""},
      {0x3A, "\":\"", "\":\""},
      {0x3B, "\";\"", "\";\""},
      {0x3C, "\"<\"", "\"<\""},
      {0x3D, "\"=\"", "\"=\""},
      {0x3E, "\">\"", "\">\""},
      {0x3F, "\"?\"", "\"?\""},
      {0x40, "\"@\"", "\"@\""},
      {0x41, "\"A\"", "\"A\""},
      {0x42, "\"B\"", "\"B\""},
      {0x43, "\"C\"", "\"C\""},
      {0x44, "\"D\"", "\"D\""},
      {0x45, "\"E\"", "\"E\""},
      {0x46, "\"F\"", "\"F\""},
      {0x47, "\"G\"", "\"G\""},
      {0x48, "\"H\"", "\"H\""},
      {0x49, "\"I\"", "\"I\""},
      {0x4A, "\"J\"", "\"J\""},
      {0x4B, "\"K\"", "\"K\""},
      {0x4C, "\"L\"", "\"L\""},
      {0x4D, "\"M\"", "\"M\""},
      {0x4E, "\"N\"", "\"N\""},
      {0x4F, "\"O\"", "\"O\""},
      {0x50, "\"P\"", "\"P\""},
      {0x51, "\"Q\"", "\"Q\""},
      {0x52, "\"R\"", "\"R\""},
      {0x53, "\"S\"", "\"S\""},
      {0x54, "\"T\"", "\"T\""},
      {0x55, "\"U\"", "\"U\""},
      {0x56, "\"V\"", "\"V\""},
      {0x57, "\"W\"", "\"W\""},
      {0x58, "\"X\"", "\"X\""},
      {0x59, "\"Y\"", "\"Y\""},
      {0x5A, "\"Z\"", "\"Z\""},
      {0x5B, "\"[\"", "\"[\""},
      {0x5C, "\"\\\\\"", "\"\\\\\""},
      {0x5D, "\"]\"", "\"]\""},
      {0x5E, "\"^\"", "\"^\""},
      {0x5F, "\"_\"", "\"_\""},
      {0x60, "\"`\"", "\"`\""},
      {0x61, "\"a\"", "\"a\""},
      {0x62, "\"b\"", "\"b\""},
      {0x63, "\"c\"", "\"c\""},
      {0x64, "\"d\"", "\"d\""},
      {0x65, "\"e\"", "\"e\""},
      {0x66, "\"f\"", "\"f\""},
      {0x67, "\"g\"", "\"g\""},
      {0x68, "\"h\"", "\"h\""},
      {0x69, "\"i\"", "\"i\""},
      {0x6A, "\"j\"", "\"j\""},
      {0x6B, "\"k\"", "\"k\""},
      {0x6C, "\"l\"", "\"l\""},
      {0x6D, "\"m\"", "\"m\""},
      {0x6E, "\"n\"", "\"n\""},
      {0x6F, "\"o\"", "\"o\""},
      {0x70, "\"p\"", "\"p\""},
      {0x71, "\"q\"", "\"q\""},
      {0x72, "\"r\"", "\"r\""},
      {0x73, "\"s\"", "\"s\""},
      {0x74, "\"t\"", "\"t\""},
      {0x75, "\"u\"", "\"u\""},
      {0x76, "\"v\"", "\"v\""},
      {0x77, "\"w\"", "\"w\""},
      {0x78, "\"x\"", "\"x\""},
      {0x79, "\"y\"", "\"y\""},
      {0x7A, "\"z\"", "\"z\""},
      {0x7B, "\"{\"", "\"{\""},
      {0x7C, "\"|\"", "\"|\""},
      {0x7D, "\"}\"", "\"}\""},
      {0x7E, "\"~\"", "\"~\""},
      {0x7F, "\"\177\"", "\"\\u007F\""},
  };
  for (const auto& c : bytes) {
    SCOPED_TRACE(c.byte);
    const std::string text(1, static_cast<char>(c.byte));
    std::string json;
    agent_core::json::append_string(json, text);
    EXPECT_EQ(json, c.json);
    std::string toml;
    // The key k is what a refusal names. For ASCII no refusal is expected, so the result must be
    // ok.
    ASSERT_TRUE(agent_core::config::append_toml_string(toml, "k", text).ok());
    EXPECT_EQ(toml, c.toml);
  }
}

TEST(BasicString, JsonAndTomlConventionsOverUtf8) {
  struct TextCase {
    const char* text;
    const char* json;
    std::optional<std::string> toml;  // nothing: the TOML writer refuses the text
  } texts[] = {
      {"caf\303\251", "\"caf\303\251\"", "\"caf\303\251\""},
      {"\342\202\254 \360\237\230\200", "\"\342\202\254 \360\237\230\200\"",
       "\"\342\202\254 \360\237\230\200\""},
      {"a\177b\001c", "\"a\177b\\u0001c\"", "\"a\\u007Fb\\u0001c\""},
      {"\303", "\"\357\277\275\"", std::nullopt},
      {"\377\376", "\"\357\277\275\357\277\275\"", std::nullopt},
      {"\355\240\200", "\"\357\277\275\357\277\275\357\277\275\"", std::nullopt},
      {"\364\220\200\200", "\"\357\277\275\357\277\275\357\277\275\357\277\275\"", std::nullopt},
      {"\300\257", "\"\357\277\275\357\277\275\"", std::nullopt},
      {"\"\\\033\302\200\302\237\357\277\277", "\"\\\"\\\\\\u001b\302\200\302\237\357\277\277\"",
       "\"\\\"\\\\\\u001B\302\200\302\237\357\277\277\""},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.text);
    std::string json;
    agent_core::json::append_string(json, c.text);
    EXPECT_EQ(json, c.json);
    // The output starts as x = so a refusal can be shown to append nothing.
    std::string toml = "x = ";
    auto written = agent_core::config::append_toml_string(toml, "k", c.text);
    if (c.toml) {
      ASSERT_TRUE(written.ok());
      EXPECT_EQ(toml, "x = " + *c.toml);
    } else {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().message(), "cannot write `k`: the text is not valid UTF-8");
      EXPECT_EQ(toml, "x = ");
    }
  }
}
