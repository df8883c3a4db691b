#pragma once
// Number and text formatting shared by every output (exposition, JSON, store, TOML), and the
// strict number readers used for outside input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent_core::text {

// The shortest decimal digits that read back as the same finite double:
// |value| = 0.DIGITS x 10^exponent10, with no leading or trailing zero digit ("0" for zero,
// with exponent10 = 1 so that 0 = 0.0 x 10^1 is never produced: zero has digits "0", point 1).
// `point` is the position of the decimal point counted from the left of `digits`:
// 1.5 -> digits "15", point 1; 0.025 -> "25", point -1; 2^64 -> "18446744073709552", point 20.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
ShortestDecimal shortest_decimal(double finite_value);

// Prometheus text form: shortest round trip, never an exponent, no ".0" on whole values;
// "NaN", "inf", "-inf". 2^64 renders as 18446744073709552000.
void append_prometheus_double(std::string& out, double value);
std::string prometheus_double(double value);

// The bytes of the control character that starts at text[at] as UTF-8, 0 when none does: C0
// and DEL (one byte), C1 (two) and the line and paragraph separators U+2028 and U+2029 (three),
// each of which a terminal acts on or a reader takes for a line break.
std::size_t control_character_length(std::string_view text, std::size_t at);

// Debug text of a string: in double quotes, with quotes, backslashes and control characters
// escaped (\n, \r, \t, \0, \u{1b}, \u{85}, \u{2028}); everything else unchanged.
void append_debug_string(std::string& out, std::string_view text);

// The basic string of JSON and TOML, quoted: quote and backslash escaped, \b \t \n \f \r,
// other control characters as \u00XX, everything else unchanged. The two differ only in the
// hex case and in DEL, which TOML forbids raw. `text` must be valid UTF-8; each caller says
// what becomes of text that is not.
struct BasicStringStyle {
  bool upper_hex = false;
  bool escape_del = false;
};
inline constexpr BasicStringStyle kJsonString{.upper_hex = false, .escape_del = false};
inline constexpr BasicStringStyle kTomlString{.upper_hex = true, .escape_del = true};
void append_basic_string(std::string& out, std::string_view text, BasicStringStyle style);

// Debug text of a real: shortest round trip, ".0" on whole numbers ("350.0"), exponent form
// below 1e-4 and from 1e16 on ("1e20", "1.5e-7"); "NaN", "inf", "-inf". Also valid TOML for
// every finite value.
void append_debug_double(std::string& out, double value);

// JSON text of a real: shortest round trip, positional with at least one digit after the
// point for 1e-5 <= |v| < 1e16 ("350.0", "0.0", "0.00001"), exponent form otherwise ("1e16",
// "1.5e-7", "-2.5e-300"); "null" for NaN and infinities, which JSON cannot carry.
void append_json_real(std::string& out, double value);

// Decimal text of integers.
void append_u64(std::string& out, uint64_t value);
void append_i64(std::string& out, int64_t value);

// Strict readers: the whole text must match, no white space, no wrap-around.
// Unsigned: an optional "+" then one or more ASCII digits (no "-", no hex).
std::optional<uint64_t> parse_u64(std::string_view text);
// Signed: an optional "+" or "-" then one or more ASCII digits.
std::optional<int64_t> parse_i64(std::string_view text);
// Real: optional sign, digits with an optional fraction (".5" and "5." allowed), optional
// exponent; also "inf", "infinity", "nan" in any case, with a sign. No hex, no white space.
std::optional<double> parse_f64(std::string_view text);

// UTF-8 handling: outside texts (interface names, sensor labels, device strings) are not
// guaranteed to be valid, while every output must be.
bool is_valid_utf8(std::string_view text);
// Replaces each maximal invalid subsequence with U+FFFD.
std::string sanitize_utf8(std::string_view text);
// For log lines: control characters (below 0x20 and 0x7f) are written as \n, \r, \t or \xNN,
// C1 and the line separators as \u{NN}, and a backslash as two, so an outside value cannot
// forge a line.
std::string escape_for_log(std::string_view text);

// Text exposition format 0.0.4, shared by /metrics and the store's export. Escapes: a backslash
// and a line feed in help texts; those and the double quote in label values.
void append_exposition_help(std::string& out, std::string_view text);
void append_exposition_label_value(std::string& out, std::string_view text);
// Names: [a-zA-Z_:][a-zA-Z0-9_:]* for metrics, [a-zA-Z_][a-zA-Z0-9_]* for labels but the reserved
// "__name__"; never empty.
bool is_exposition_metric_name(std::string_view name);
bool is_exposition_label_name(std::string_view name);

// The value of one hexadecimal digit (either case), or -1 when `c` is not one.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace agent_core::text
