/*
 * Reads and writes durations as text. parse_duration reads groups of a number and a unit, such as
 * "1h 30min", and sums them exactly in 128-bit nanoseconds. It refuses a total that exceeds the
 * range or falls between nanoseconds. format_duration writes years, months, days and smaller parts
 * using the unit table's year and month lengths, so its text parses back to the same value.
 * debug_duration writes a single decimal in the largest fitting unit.
 */
#include "config/duration.hpp"

#include <array>
#include <limits>

#include "text/format.hpp"

namespace agent_core::config {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kNanosPerSec = 1'000'000'000ULL;
// The largest value a Duration holds: UINT64_MAX seconds plus 999999999 ns. A larger sum is
// refused.
constexpr u128 kMaxNanos = static_cast<u128>(UINT64_MAX) * kNanosPerSec + (kNanosPerSec - 1);

struct Unit {
  std::string_view name;
  uint64_t nanos;      // length of one unit
  // Hours and longer units must yield whole seconds. "1.5h" gives 5400 s, but "0.0000001h" gives
  // 360000 ns and is refused.
  uint64_t precision;  // a group must come out to a multiple of this many nanoseconds
};

constexpr uint64_t S = kNanosPerSec;
// Lookup is exact and case-sensitive, so "M" is a month while "m" is a minute.
constexpr std::array<Unit, 40> kUnits{{
    {"ns", 1, 1},
    {"nsec", 1, 1},
    {"nanos", 1, 1},
    {"us", 1000, 1},
    {"\xC2\xB5s", 1000, 1},
    {"usec", 1000, 1},
    {"ms", 1'000'000, 1},
    {"msec", 1'000'000, 1},
    {"millis", 1'000'000, 1},
    {"s", S, 1},
    {"sec", S, 1},
    {"secs", S, 1},
    {"second", S, 1},
    {"seconds", S, 1},
    {"m", 60 * S, 1},
    {"min", 60 * S, 1},
    {"mins", 60 * S, 1},
    {"minute", 60 * S, 1},
    {"minutes", 60 * S, 1},
    {"h", 3600 * S, S},
    {"hr", 3600 * S, S},
    {"hrs", 3600 * S, S},
    {"hour", 3600 * S, S},
    {"hours", 3600 * S, S},
    {"d", 86400 * S, S},
    {"day", 86400 * S, S},
    {"days", 86400 * S, S},
    {"w", 604800 * S, S},
    {"wk", 604800 * S, S},
    {"wks", 604800 * S, S},
    {"week", 604800 * S, S},
    {"weeks", 604800 * S, S},
    {"M", 2'630'016 * S, S},
    {"month", 2'630'016 * S, S},
    {"months", 2'630'016 * S, S},
    {"y", 31'557'600 * S, S},
    {"yr", 31'557'600 * S, S},
    {"yrs", 31'557'600 * S, S},
    {"year", 31'557'600 * S, S},
    {"years", 31'557'600 * S, S},
}};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The position is a byte offset into the whole text, counting leading spaces.
Error at(std::string_view what, size_t pos) {
  std::string msg(what);
  msg.append(" at ");
  text::append_u64(msg, pos);
  return Error(std::move(msg));
}

Error too_large() {
  return Error(
      "number is too large or cannot be represented without a lack of precision (values below 1ns "
      "are not supported)");
}

}  // namespace

// Summing in 128 bits keeps secs_ × 10^9 from wrapping. The total is then clamped to INT64_MAX
// nanoseconds.
std::chrono::nanoseconds Duration::to_nanos_saturating() const {
  constexpr u128 max = static_cast<u128>(std::numeric_limits<int64_t>::max());
  u128 total = static_cast<u128>(secs_) * kNanosPerSec + nanos_;
  return std::chrono::nanoseconds(static_cast<int64_t>(total > max ? max : total));
}

Result<Duration> parse_duration(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && is_space(text[i])) ++i;
  if (i == n) return Error("value was empty");
  // A bare "0" is the only number taken without a unit. " 0" or "00" still gets "time unit
  // needed".
  if (text == "0") return Duration{};

  u128 total = 0;
  while (i < n) {
    // Catches a leading sign or point, as well as text after a group such as "1s x", which fails
    // at 3.
    if (!is_digit(text[i])) return at("expected number", i);
    const size_t num_start = i;
    uint64_t whole = 0;
    bool overflow = false;
    while (i < n && is_digit(text[i])) {
      uint64_t d = static_cast<uint64_t>(text[i] - '0');
      // Overflow is only remembered while the remaining digits are consumed. An unknown unit is
      // therefore reported ahead of it: "99999999999999999999xyz" names the unit.
      if (whole > (UINT64_MAX - d) / 10)
        overflow = true;
      else
        whole = whole * 10 + d;
      ++i;
    }
    std::string_view fraction;
    if (i < n && text[i] == '.') {
      const size_t point = i++;
      const size_t frac_start = i;
      while (i < n && is_digit(text[i])) ++i;
      // A point needs at least one digit after it, so "1.s" fails at the point's position.
      if (i == frac_start) return at("invalid character", point);
      fraction = text.substr(frac_start, i - frac_start);
    }
    const std::string_view number = text.substr(num_start, i - num_start);
    while (i < n && is_space(text[i])) ++i;
    // "30" gives "time unit needed, for example 30sec or 30ms".
    if (i == n) {
      std::string msg = "time unit needed, for example ";
      msg.append(number).append("sec or ").append(number).append("ms");
      return Error(std::move(msg));
    }
    const size_t unit_start = i;
    while (i < n) {
      if (is_letter(text[i])) {
        ++i;
      } else if (text[i] == '\xC2' && i + 1 < n && text[i + 1] == '\xB5') {
        i += 2;
      } else {
        break;
      }
    }
    // "5-s" fails as an invalid character at 1.
    if (i == unit_start) return at("invalid character", i);
    const std::string_view unit_text = text.substr(unit_start, i - unit_start);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_text) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) {
      std::string msg = "unknown time unit \"";
      msg.append(unit_text).append(
          "\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, weeks, months, years "
          "(and few variations)");
      return Error(std::move(msg));
    }
    if (overflow) return too_large();

    // whole is at most UINT64_MAX and a unit is under 2^55 ns, so the product fits in 128 bits.
    u128 value = static_cast<u128>(whole) * unit->nanos;
    // Trailing zeros change nothing; past 18 significant fraction digits no unit here can
    // come out whole (its length has at most eleven factors of 2 or of 5).
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    if (!fraction.empty()) {
      // At most 18 digits keep f and scale below 2^64.
      if (fraction.size() > 18) return too_large();
      uint64_t f = 0;
      uint64_t scale = 1;
      for (char c : fraction) {
        f = f * 10 + static_cast<uint64_t>(c - '0');
        scale *= 10;
      }
      u128 scaled = static_cast<u128>(f) * unit->nanos;
      // The fraction must come out in whole nanoseconds. "1.5ns" gives 5 × 1 / 10, not whole, and
      // is refused; "1.5us" gives 5 × 1000 / 10 = 500 ns.
      if (scaled % scale != 0) return too_large();
      u128 part = scaled / scale;
      if (part % unit->precision != 0) return too_large();
      value += part;
    }
    // Written as a subtraction so the check itself cannot overflow.
    if (value > kMaxNanos - total) return too_large();
    total += value;

    // A group must be followed by a space, a digit or the end. "1s2m" is read as two groups, but
    // "1s," fails at the comma.
    if (i < n && !is_space(text[i]) && !is_digit(text[i])) return at("invalid character", i);
    while (i < n && is_space(text[i])) ++i;
  }
  // total is at most kMaxNanos, so the seconds fit in 64 bits.
  return Duration::from_parts(static_cast<uint64_t>(total / kNanosPerSec),
                              static_cast<uint64_t>(total % kNanosPerSec));
}

std::string format_duration(Duration d) {
  // Every part below would be skipped for zero, leaving an empty string.
  if (d.is_zero()) return "0s";
  const uint64_t secs = d.secs();
  const uint64_t nanos = d.subsec_nanos();
  const uint64_t years = secs / 31'557'600;
  const uint64_t year_rest = secs % 31'557'600;
  const uint64_t months = year_rest / 2'630'016;
  const uint64_t month_rest = year_rest % 2'630'016;
  const uint64_t days = month_rest / 86400;
  const uint64_t day_rest = month_rest % 86400;

  std::string out;
  // Zero parts are left out, and only year, month and day take a plural s. 90061 s gives "1day 1h
  // 1m 1s".
  auto item = [&out](uint64_t value, std::string_view unit, bool plural) {
    if (value == 0) return;
    if (!out.empty()) out.push_back(' ');
    text::append_u64(out, value);
    out.append(unit);
    if (plural && value > 1) out.push_back('s');
  };
  item(years, "year", true);
  item(months, "month", true);
  item(days, "day", true);
  item(day_rest / 3600, "h", false);
  item(day_rest % 3600 / 60, "m", false);
  item(day_rest % 60, "s", false);
  item(nanos / 1'000'000, "ms", false);
  item(nanos / 1000 % 1000, "us", false);
  item(nanos % 1000, "ns", false);
  return out;
}

std::string debug_duration(Duration d) {
  // The integer part, then the fraction digits while any remain (no trailing zeros).
  auto decimal = [](uint64_t integer, uint64_t fraction, uint64_t divisor, std::string_view unit) {
    std::string out;
    text::append_u64(out, integer);
    if (fraction != 0) {
      out.push_back('.');
      // divisor starts at the place value of the first fraction digit. 1500000 ns gives integer 1
      // and fraction 500000; 500000 / 100000 writes 5, the remainder is 0, and the result is
      // "1.5ms".
      while (fraction != 0 && divisor != 0) {
        out.push_back(static_cast<char>('0' + fraction / divisor));
        fraction %= divisor;
        divisor /= 10;
      }
    }
    out.append(unit);
    return out;
  };
  const uint64_t nanos = d.subsec_nanos();
  // Picks the first unit with a nonzero integer part: seconds, then milliseconds, then
  // microseconds. Below 1000 ns, nanoseconds are written with no fraction.
  if (d.secs() > 0) return decimal(d.secs(), nanos, 100'000'000, "s");
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
  if (nanos >= 1000) return decimal(nanos / 1000, nanos % 1000, 100, "\xC2\xB5s");
  return decimal(nanos, 0, 1, "ns");
}

}  // namespace agent_core::config
