/*
 * Formatting and parsing of numbers and text. Shortest round-trip decimals are rendered in
 * Prometheus, debug and JSON styles. Text is quoted and escaped for debug output, basic strings,
 * log lines and exposition help and label values, and exposition names are checked. Strict integer
 * and floating-point parsers accept only whole-field input. shortest_decimal and
 * control_character_length are the shared building blocks the renderers and escapers call.
 */
#include "text/format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "text/utf8.hpp"

namespace agent_core::text {

ShortestDecimal shortest_decimal(double value) {
  ShortestDecimal out;
  out.negative = std::signbit(value);
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out.digits = "0";
    out.point = 1;
    return out;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  (void)ec;
  // buf holds d[.ddd]e[+-]XX
  std::string_view text(buf, static_cast<size_t>(end - buf));
  size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
  // number.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  for (char c : mantissa) {
    if (c != '.') out.digits.push_back(c);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.point = exponent + 1;
  return out;
}

void append_prometheus_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "inf" : "-inf");
    return;
  }
  // Whole values up to 2^53 are most samples (counts, bytes). Their integer text is the
  // shortest that reads back: every neighbouring integer is a double of its own.
  constexpr double kExactIntegers = 9007199254740992.0;
  // Within ±2^53 integers are exact both as double and as int64_t, so the cast cannot overflow.
  if (std::fabs(value) <= kExactIntegers && value == std::trunc(value)) {
    append_i64(out, static_cast<int64_t>(value));
    return;
  }
  ShortestDecimal d = shortest_decimal(value);
  if (d.negative && value != 0.0) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  // Other values are placed by point: 0.05 (point -1) gives 0.05, 12.5 (point 2) gives 12.5, and
  // 1.5e20 (digits 15, point 21) gives 15 followed by 19 zeros.
  if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-d.point), '0');
    out.append(d.digits);
  } else if (d.point >= n) {
    out.append(d.digits);
    out.append(static_cast<size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(d.point), std::string::npos);
  }
}

// Length of the control character starting at `at`: 1 for ASCII controls and DEL, 2 for the UTF-8
// form of U+0080 to U+009F, 3 for U+2028 and U+2029, and 0 otherwise. Reads past the end see 0, so
// an `at` at or beyond the end returns 0, not 1.
std::size_t control_character_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned c = byte(at);
  if (c < 0x20 || c == 0x7f) return at < text.size() ? 1 : 0;
  if (c == 0xc2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9f) return 2;
  if (c == 0xe2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xa8 || byte(at + 2) == 0xa9)) return 3;
  return 0;
}

namespace {

// The code point of a control character (one, two or three bytes), as \u{...} writes it.
void append_code_point_escape(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Decodes only the three shapes control_character_length accepts, so the value never exceeds
  // four hex digits.
  const unsigned cp = bytes.size() == 1 ? static_cast<unsigned char>(bytes[0])
                      : bytes.size() == 2
                          ? ((static_cast<unsigned char>(bytes[0]) & 0x1fu) << 6) |
                                (static_cast<unsigned char>(bytes[1]) & 0x3fu)
                          : ((static_cast<unsigned char>(bytes[0]) & 0x0fu) << 12) |
                                ((static_cast<unsigned char>(bytes[1]) & 0x3fu) << 6) |
                                (static_cast<unsigned char>(bytes[2]) & 0x3fu);
  out.append("\\u{");
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (cp >> shift) & 0xfu;
    if (digit == 0 && !started && shift > 0) continue;
    started = true;
    out.push_back(kHex[digit]);
  }
  out.push_back('}');
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (const std::size_t n = control_character_length(text, i)) {
          append_code_point_escape(out, text.substr(i, n));
          i += n - 1;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_basic_string(std::string& out, std::string_view text, BasicStringStyle style) {
  const char* hex = style.upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back('"');
  // Plain runs are appended whole: most texts have nothing to escape.
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Bytes at or above 0x20, including all non-ASCII bytes, stay in the run unless they are a
    // quote, a backslash, or DEL with escape_del set.
    if (c >= 0x20 && c != '"' && c != '\\' && !(c == 0x7f && style.escape_del)) continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

void append_debug_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  ShortestDecimal d = shortest_decimal(value);
  if (d.negative) out.push_back('-');
  const int ndigits = static_cast<int>(d.digits.size());
  const double mag = std::fabs(value);
  // Exponent form below 1e-4 and from 1e16 up: 1e20 has digits 1 and point 21 and prints 1e20, and
  // 0.00001 prints 1e-5.
  if (value != 0 && (mag < 1e-4 || mag >= 1e16)) {
    out.push_back(d.digits[0]);
    if (ndigits > 1) out.append(".").append(d.digits.substr(1));
    out.push_back('e');
    append_i64(out, d.point - 1);
    return;
  }
  // Zero prints 0.0, after the '-' already pushed for negative zero.
  if (d.digits == "0") {
    out.append("0.0");
    return;
  }
  if (d.point <= 0) {
    out.append("0.").append(static_cast<size_t>(-d.point), '0').append(d.digits);
  } else if (d.point >= ndigits) {
    // Whole values keep a .0 so they read as reals: 100 gives 100.0.
    out.append(d.digits).append(static_cast<size_t>(d.point - ndigits), '0').append(".0");
  } else {
    out.append(d.digits.substr(0, static_cast<size_t>(d.point)))
        .append(".")
        .append(d.digits.substr(static_cast<size_t>(d.point)));
  }
}

std::string prometheus_double(double value) {
  std::string out;
  append_prometheus_double(out, value);
  return out;
}

void append_u64(std::string& out, uint64_t value) {
  // 24 bytes hold the 20 digits of UINT64_MAX, and in append_i64 the sign plus 19 digits of
  // INT64_MIN.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void append_i64(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

namespace {
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}
}  // namespace

std::optional<uint64_t> parse_u64(std::string_view text) {
  // A '+' is allowed. all_digits then rejects empty text, a '-', spaces or any other byte, and a
  // value above UINT64_MAX fails through from_chars' error.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // The magnitude is parsed unsigned so that -9223372036854775808 fits: 2^63 maps straight to
    // INT64_MIN, since negating it as int64_t would overflow.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                             : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> parse_f64(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Infinity and NaN are matched case-insensitively before the shape check, which would reject
  // them.
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals(body, "nan")) return std::nan("");
  // Shape check: digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  // The shape check accepts 5, .5, 5. and 5e-3 but not e5, 1e or trailing bytes, and from_chars
  // must then consume everything.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ptr != body.data() + body.size()) return std::nullopt;
  // The exponent's sign decides the result: 1e-400 reads as 0 and 1e400 as infinity.
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as decimal readers conventionally do.
    bool tiny = false;
    size_t epos = body.find_first_of("eE");
    if (epos != std::string_view::npos && epos + 1 < body.size() && body[epos + 1] == '-')
      tiny = true;
    v = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied last, so -0 gives negative zero.
  return negative ? -v : v;
}

bool is_valid_utf8(std::string_view text) {
  size_t bad = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = agent_core::text::sequence_length(text, i, bad);
    // Stops at the first position that sequence_length reports as length 0.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  agent_core::text::for_each_sequence(text, [&](std::string_view piece) { out.append(piece); });
  return out;
}

namespace {

template <bool Quote>
void append_exposition_escaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* replacement = nullptr;
    // Backslash and newline are escaped in both help text and label values; the double quote is
    // escaped only when Quote is set, as it is for label values.
    if (c == '\\') {
      replacement = "\\\\";
    } else if (c == '\n') {
      replacement = "\\n";
    } else if (Quote && c == '"') {
      replacement = "\\\"";
    }
    if (replacement) {
      out.append(text, start, i - start);
      out.append(replacement);
      start = i + 1;
    }
  }
  out.append(text, start, std::string_view::npos);
}

bool is_exposition_name(std::string_view s, bool allow_colon) {
  auto start_char = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (allow_colon && c == ':');
  };
  // Names match [a-zA-Z_][a-zA-Z0-9_]*, with ':' also allowed anywhere when allow_colon is set, as
  // it is for metric names.
  if (s.empty() || !start_char(s.front())) return false;
  for (char c : s.substr(1))
    if (!start_char(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace

void append_exposition_help(std::string& out, std::string_view text) {
  append_exposition_escaped<false>(out, text);
}

void append_exposition_label_value(std::string& out, std::string_view text) {
  append_exposition_escaped<true>(out, text);
}

bool is_exposition_metric_name(std::string_view name) {
  return is_exposition_name(name, true);
}

bool is_exposition_label_name(std::string_view name) {
  // The exposition's readers refuse a label of this name: it would rename the sample's metric.
  return is_exposition_name(name, false) && name != "__name__";
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char hex[] = "0123456789abcdef";
          out.append("\\x");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else if (const std::size_t n = control_character_length(text, i); n > 1) {
          append_code_point_escape(out, text.substr(i, n));
          i += n - 1;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

}  // namespace agent_core::text

namespace agent_core::text {

// Renders a real for JSON with a decimal point or an exponent always present. Non-finite values
// become null, and zero keeps its sign as 0.0 or -0.0.
void append_json_real(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0.0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Shortest scientific digits, without the allocation of shortest_decimal: this runs for
  // every real of every status document.
  char sci[40];
  auto [end, ec] =
      std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  (void)ec;
  char digits[24];
  int len = 0;
  const char* p = sci;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[len++] = *p;
  }
  int exponent = 0;
  // Scientific to_chars output always carries an exponent sign, so two bytes are skipped before
  // the exponent digits are accumulated in base 10.
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;  // sign
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (exp_negative) exponent = -exponent;
  while (len > 1 && digits[len - 1] == '0') --len;

  // 10^(kk-1) <= |value| < 10^kk
  const int kk = exponent + 1;
  if (value < 0) out.push_back('-');
  // Fixed notation covers 10^-5 <= |value| < 10^16: 123.45 has digits 12345 and kk 3, giving
  // 123.45, and 1e15 has kk 16, giving 1000000000000000.0.
  if (kk > 0 && kk <= 16) {
    if (kk >= len) {
      out.append(digits, static_cast<size_t>(len));
      out.append(static_cast<size_t>(kk - len), '0');
      out.append(".0");
    } else {
      out.append(digits, static_cast<size_t>(kk));
      out.push_back('.');
      out.append(digits + kk, static_cast<size_t>(len - kk));
    }
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has exponent -5 and kk -4, giving 0. followed by four zeros and 1.
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, static_cast<size_t>(len));
  } else {
    // Otherwise exponent form: 1e16 gives 1e16 and 1.5e-6 gives 1.5e-6, with the exponent written
    // without a plus sign or padding.
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(len - 1));
    }
    out.push_back('e');
    append_i64(out, exponent);
  }
}

}  // namespace agent_core::text
