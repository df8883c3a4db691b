/*
 * Tests the duration text reader, the canonical writer, the one-unit debug form and the saturating
 * conversion to nanoseconds. Accepted texts are compared as whole seconds plus sub-second
 * nanoseconds, and refused texts by their exact message. Every canonically written duration, up to
 * the largest one, must read back to an equal value.
 */
#include "config/duration.hpp"

#include <gtest/gtest.h>

namespace agent_core::config {
namespace {

// Nanoseconds in one millisecond, so 500 * kMs is half a second in the subsec_nanos field.
constexpr uint64_t kMs = 1'000'000;

TEST(DurationRead, AcceptedTexts) {
  struct Case {
    const char* text;
    uint64_t secs;
    uint32_t nanos;
  };
  // Spaces are allowed around the text and between number and unit. Units add up: "1h30m" is 3600
  // + 1800 = 5400 s. A fraction spreads into smaller units, so "0.5h" is 1800 s. A bare "0" needs
  // no unit. The last case is the largest value, UINT64_MAX seconds plus 999,999,999 ns.
  const Case cases[] = {
      {"5s", 5, 0},
      {"1h30m", 5400, 0},
      {"1h 30m", 5400, 0},
      {"90min", 5400, 0},
      {"  1m  ", 60, 0},
      {"1.5s", 1, 500 * kMs},
      {"0", 0, 0},
      {"0s", 0, 0},
      {"0.5h", 1800, 0},
      {"5 s", 5, 0},
      {"250ms", 0, 250 * kMs},
      {"3us", 0, 3000},
      {"3\xC2\xB5s", 0, 3000},
      {"7nsec", 0, 7},
      {"2days", 172800, 0},
      {"1w", 604800, 0},
      {"1wks", 604800, 0},
      {"1M", 2'630'016, 0},
      {"1yr", 31'557'600, 0},
      {"1m 30s 250ms", 90, 250 * kMs},
      {"1.500000000000000000000000000s", 1, 500 * kMs},
      {"18446744073709551615s 999999999ns", UINT64_MAX, 999'999'999},
  };
  for (const Case& c : cases) {
    auto d = parse_duration(c.text);
    // Streamed text after a gtest assertion is evaluated only when the assertion fails, so error()
    // is read only on a failed parse.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->secs(), c.secs) << c.text;
    EXPECT_EQ(d->subsec_nanos(), c.nanos) << c.text;
  }
}

TEST(DurationRead, RefusedTextsWithTheirMessages) {
  // One message covers both a total that does not fit and a value the reader refuses as below its
  // precision. For example, 600000000000y times 31,557,600 s per year exceeds UINT64_MAX seconds.
  const std::string too_large =
      "number is too large or cannot be represented without a lack of precision (values below 1ns "
      "are not "
      "supported)";
  // Positions are zero-based offsets into the untrimmed text, so the x of "  x" is at 2 and the !
  // of "5s!" is at 2. The missing-unit hint repeats the number given. Units are case-sensitive, so
  // "5S" is unknown.
  const std::pair<const char*, std::string> cases[] = {
      {"", "value was empty"},
      {"   ", "value was empty"},
      {"5", "time unit needed, for example 5sec or 5ms"},
      {"12 ", "time unit needed, for example 12sec or 12ms"},
      {"s5", "expected number at 0"},
      {"  x", "expected number at 2"},
      {"5s x", "expected number at 3"},
      {"5!", "invalid character at 1"},
      {"5s!", "invalid character at 2"},
      {"5.s", "invalid character at 1"},
      {"5 parsecs",
       "unknown time unit \"parsecs\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, "
       "days, weeks, "
       "months, years (and few variations)"},
      {"5S",
       "unknown time unit \"S\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, "
       "weeks, "
       "months, years (and few variations)"},
      {"0.0001h", too_large},
      {"0.5ns", too_large},
      {"18446744073709551616s", too_large},
      {"18446744073709551615s 1s", too_large},
      {"99999999999999999999y", too_large},
      {"600000000000y", too_large},
  };
  for (const auto& [text, message] : cases) {
    auto d = parse_duration(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error().message(), message) << text;
  }
}

TEST(DurationWrite, CanonicalTextReadsBack) {
  // The canonical text lists units from the largest down, joined by spaces, skipping zero units.
  // For example, 90 s becomes "1m 30s", and 2 × 31,557,600 + 2,630,016 + 86,400 + 1 s becomes
  // "2years 1month 1day 1s". A null text checks only the round trip.
  const std::pair<Duration, const char*> cases[] = {
      {Duration::from_secs(5), "5s"},
      {Duration::from_secs(90), "1m 30s"},
      {Duration::from_parts(1, 500 * kMs), "1s 500ms"},
      {Duration::from_secs(86400), "1day"},
      {Duration::from_secs(172800), "2days"},
      {Duration{}, "0s"},
      {Duration::from_secs(5400), "1h 30m"},
      {Duration::from_parts(0, 1'002'003), "1ms 2us 3ns"},
      {Duration::from_secs(31'557'600 * 2 + 2'630'016 + 86400 + 1), "2years 1month 1day 1s"},
      {Duration::from_parts(UINT64_MAX, 999'999'999), nullptr},
  };
  for (const auto& [d, text] : cases) {
    std::string written = format_duration(d);
    if (text != nullptr) {
      EXPECT_EQ(written, text);
    }
    auto back = parse_duration(written);
    ASSERT_TRUE(back.ok()) << written << ": " << back.error().message();
    // The largest duration must also survive being written and read back, with no overflow in
    // either direction.
    EXPECT_EQ(*back, d) << written;
  }
}

// One unit is chosen so that the integer part is non-zero, with the rest as trimmed decimals. For
// example, 1,500,000 ns gives 1.5ms, and 1 s 1 ns keeps all nine decimals. Zero shows as 0ns here,
// unlike the canonical 0s.
TEST(DurationDebug, OneNumberAndAUnit) {
  const std::pair<Duration, const char*> cases[] = {
      {Duration::from_secs(5), "5s"},
      {Duration::from_parts(1, 500 * kMs), "1.5s"},
      {Duration::from_parts(1, 1), "1.000000001s"},
      {Duration::from_parts(0, 250 * kMs), "250ms"},
      {Duration::from_parts(0, 1'500'000), "1.5ms"},
      {Duration::from_parts(0, 1500), "1.5\xC2\xB5s"},
      {Duration::from_parts(0, 10), "10ns"},
      {Duration{}, "0ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(debug_duration(d), text);
}

// The count is secs × 1e9 + nanos as a signed value. For example, 1 s 5 ns gives 1,000,000,005. A
// product beyond the range is clamped to INT64_MAX rather than wrapping.
TEST(DurationNanos, SaturatesAtTheLargestCount) {
  EXPECT_EQ(Duration::from_parts(1, 5).to_nanos_saturating().count(), 1'000'000'005);
  EXPECT_EQ(Duration::from_secs(UINT64_MAX).to_nanos_saturating().count(), INT64_MAX);
  EXPECT_TRUE(Duration{}.is_zero());
  EXPECT_FALSE(Duration::from_parts(0, 1).is_zero());
}

}  // namespace
}  // namespace agent_core::config
