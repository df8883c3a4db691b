/*
 * Implements the one-pass JSON Reader: literals, numbers, strings (escapes and UTF-8 checked) and
 * containers walked through begin_object/next_key and begin_array/next_element. Every failure is
 * thrown as a detail::Failure holding a kind, a message and a byte offset, and path segments are
 * added to it innermost first. make_error turns that into a ReadError with a line, a column and a
 * dotted path. skip_value walks any value with an explicit stack bounded by kMaxDepth, and
 * finish_failure reuses it so that a syntax error anywhere in the text wins over a data error.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "text/format.hpp"
#include "text/utf8.hpp"

namespace agent_core::json {

std::string ReadError::text() const {
  std::string out = message;
  out.append(" at line ");
  text::append_u64(out, line);
  out.append(" column ");
  text::append_u64(out, column);
  return out;
}

std::string ReadError::text_with_path() const {
  if (path.empty()) return text();
  return path + ": " + text();
}

namespace detail {
void Failure::add_field(std::string_view name) {
  segments.emplace_back(name);
}
// Index segments carry their own brackets, e.g. 3 becomes "[3]", so make_error can join them
// without a dot.
void Failure::add_index(size_t index) {
  std::string s = "[";
  text::append_u64(s, index);
  s.push_back(']');
  segments.push_back(std::move(s));
}
}  // namespace detail

ReadError make_error(std::string_view text, detail::Failure&& failure) {
  ReadError error;
  error.kind = failure.kind;
  error.message = std::move(failure.message);
  // Some failures report offset()+1 to point past the offending byte, so the offset is clamped to
  // stay within the text.
  const size_t offset = std::min(failure.offset, text.size());
  size_t line_start = 0;
  size_t line = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error.line = line;
  // The column counts the bytes on the line before the offset; with offset()+1 the offending byte
  // itself is counted, e.g. "[x" failing at x gives column 2.
  error.column = offset - line_start;
  // A syntax error is about the text, not about a value of the record.
  if (error.kind == ErrorKind::Syntax) return error;
  // Segments arrive innermost first, so they are joined in reverse: ["name", "[2]", "items"]
  // becomes "items[2].name", with a dot only before field names that follow something.
  for (auto it = failure.segments.rbegin(); it != failure.segments.rend(); ++it) {
    if (!error.path.empty() && (*it)[0] != '[') error.path.push_back('.');
    error.path.append(*it);
  }
  return error;
}

// ---------------------------------------------------------------------------------------------
// Failures

void Reader::fail_at(ErrorKind kind, std::string message, size_t offset) {
  // Every failure leaves by this throw, so the fail_* helpers never return to their caller.
  throw detail::Failure{kind, std::move(message), offset, {}};
}

void Reader::fail_syntax(std::string message) {
  fail_at(ErrorKind::Syntax, std::move(message), offset());
}

void Reader::fail_data(std::string message) {
  fail_at(ErrorKind::Data, std::move(message), offset());
}

// At a byte where a value, a key or a separator should be: EOF or the unexpected byte.
void Reader::fail_unexpected(std::string_view what_was_expected) {
  // At the end of input the offset stays where it is; otherwise offset()+1 makes the column
  // include the unexpected byte.
  if (p_ >= end_) {
    fail_at(ErrorKind::Syntax,
            "unexpected end of input, expected " + std::string(what_was_expected), offset());
  }
  fail_at(ErrorKind::Syntax, "expected " + std::string(what_was_expected), offset() + 1);
}

// Scans the first token of the value that is actually present in order to describe it. That scan
// may itself throw a syntax error first, e.g. "nul" yields "expected ident". For containers only
// the bracket is consumed.
void Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      expect_literal("null");
      found = "null";
      break;
    case 't':
      expect_literal("true");
      found = "boolean `true`";
      break;
    case 'f':
      expect_literal("false");
      found = "boolean `false`";
      break;
    case '"': {
      std::string text;
      scan_string(&text);
      // As the debug form writes it, so that no sender's text reaches a terminal or a log raw.
      found = "string ";
      text::append_debug_string(found, text);
      break;
    }
    case '[':
      ++p_;
      found = "sequence";
      break;
    case '{':
      ++p_;
      found = "map";
      break;
    default:
      // Integers are quoted as written, while floats are re-rendered through append_json_real
      // rather than quoted verbatim.
      if (c == '-' || (c >= '0' && c <= '9')) {
        NumberToken number = scan_number();
        if (number.integer) {
          found = "integer `" + std::string(number.text) + "`";
        } else {
          found = "floating point `";
          text::append_json_real(found, number_to_double(number));
          found.push_back('`');
        }
      } else {
        fail_unexpected("a value");
      }
  }
  fail_data("invalid type: " + found + ", expected " + std::string(expected));
}

void Reader::fail_invalid_number(const NumberToken& number, std::string_view expected) {
  std::string found;
  if (number.integer) {
    found = "integer `" + std::string(number.text) + "`";
  } else {
    found = "floating point `" + std::string(number.text) + "`";
  }
  fail_data("invalid value: " + found + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------------------------
// Scalars

void Reader::expect_literal(std::string_view word) {
  for (char w : word) {
    if (p_ >= end_) fail_unexpected("a value");
    // The offset()+1 points the column at the mismatching byte, not at the start of the word.
    if (*p_ != w) fail_at(ErrorKind::Syntax, "expected ident", offset() + 1);
    ++p_;
  }
}

bool Reader::consume_null() {
  // Consumes nothing when the next value is not null, so the caller can go on to read the real
  // value.
  if (peek() != 'n') return false;
  expect_literal("null");
  return true;
}

bool Reader::read_bool(std::string_view expected) {
  const int c = peek();
  if (c == 't') {
    expect_literal("true");
    return true;
  }
  if (c == 'f') {
    expect_literal("false");
    return false;
  }
  // fail_invalid_type throws, which is why no return follows.
  fail_invalid_type(expected);
}

// Accepts an optional minus, then either a single 0 or a digit run starting 1-9, then an optional
// fraction and exponent. After "01" scanning stops past the 0, and the remaining 1 is left for the
// caller to reject.
NumberToken Reader::scan_number() {
  NumberToken n;
  const char* start = p_;
  if (p_ < end_ && *p_ == '-') {
    n.negative = true;
    ++p_;
  }
  if (p_ >= end_) fail_unexpected("a value");
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    uint64_t m = 0;
    bool fits = true;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const uint64_t d = static_cast<uint64_t>(*p_ - '0');
      // Checks that m*10+d stays within uint64_t. With m=1844674407370955161, d=5 fits and gives
      // the maximum, while d=6 would overflow, so fits becomes false and later digits are still
      // consumed.
      if (fits && (m > (std::numeric_limits<uint64_t>::max() - d) / 10)) fits = false;
      if (fits) m = m * 10 + d;
      ++p_;
    }
    n.magnitude = m;
    n.fits_u64 = fits;
  } else {
    fail_at(ErrorKind::Syntax, "invalid number", offset() + 1);
  }
  // A zero integer part never enters the digit loop, so fits_u64 is set here. start[1] exists
  // because the end check above passed.
  if (*start == '0' || (n.negative && start[1] == '0')) n.fits_u64 = true;  // zero
  n.integer = true;
  if (p_ < end_ && *p_ == '.') {
    n.integer = false;
    ++p_;
    // Rejects a fraction with no digits, such as "1." or "1.e5".
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') {
      if (p_ >= end_) fail_unexpected("a value");
      fail_at(ErrorKind::Syntax, "invalid number", offset() + 1);
    }
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    n.integer = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') {
      if (p_ >= end_) fail_unexpected("a value");
      fail_at(ErrorKind::Syntax, "invalid number", offset() + 1);
    }
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  // The token's text is a view into the input and lives only as long as the input does.
  n.text = std::string_view(start, static_cast<size_t>(p_ - start));
  return n;
}

double Reader::number_to_double(const NumberToken& number) {
  // Integers up to 2^53 convert exactly to double, so they skip from_chars.
  if (number.integer && number.fits_u64 && number.magnitude <= (uint64_t{1} << 53)) {
    const double m = static_cast<double>(number.magnitude);
    return number.negative ? -m : m;
  }
  double value = 0.0;
  auto [ptr, ec] =
      std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
  // from_chars reports both overflow and underflow as out of range. strtod on a NUL-terminated
  // copy separates them: "1e400" becomes infinity and fails, while "1e-400" yields a tiny value or
  // 0.
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow: an underflowing number is a valid tiny (or zero) value.
    std::string copy(number.text);
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) fail_syntax("number out of range");
  } else if (ec != std::errc() || ptr != number.text.data() + number.text.size()) {
    fail_syntax("invalid number");
  }
  return value;
}

// Floats are rejected even when integral, e.g. 1.0. "-0" reads as 0, and any other negative
// integer is an invalid value.
uint64_t Reader::read_unsigned(uint64_t max, std::string_view expected) {
  const int c = peek();
  if (c != '-' && (c < '0' || c > '9')) fail_invalid_type(expected);
  NumberToken n = scan_number();
  if (!n.integer) {
    std::string found = "invalid type: floating point `";
    text::append_json_real(found, number_to_double(n));
    fail_data(found + "`, expected " + std::string(expected));
  }
  if (!n.fits_u64 || (n.negative && n.magnitude != 0) || n.magnitude > max) {
    fail_invalid_number(n, expected);
  }
  return n.magnitude;
}

int64_t Reader::read_signed(int64_t min, int64_t max, std::string_view expected) {
  const int c = peek();
  if (c != '-' && (c < '0' || c > '9')) fail_invalid_type(expected);
  NumberToken n = scan_number();
  if (!n.integer) {
    std::string found = "invalid type: floating point `";
    text::append_json_real(found, number_to_double(n));
    fail_data(found + "`, expected " + std::string(expected));
  }
  if (!n.fits_u64) fail_invalid_number(n, expected);
  if (n.negative) {
    // |min| may be one more than max, so compare magnitudes as unsigned.
    const uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
    if (n.magnitude > limit) fail_invalid_number(n, expected);
    // Subtracting before negating lets magnitude 2^63 yield INT64_MIN without forming +2^63 as
    // int64_t.
    return n.magnitude == 0 ? 0 : -static_cast<int64_t>(n.magnitude - 1) - 1;
  }
  if (n.magnitude > static_cast<uint64_t>(max)) fail_invalid_number(n, expected);
  return static_cast<int64_t>(n.magnitude);
}

double Reader::read_double(std::string_view expected) {
  const int c = peek();
  // Integers are accepted here as well and are converted through number_to_double.
  if (c != '-' && (c < '0' || c > '9')) fail_invalid_type(expected);
  return number_to_double(scan_number());
}

// ---------------------------------------------------------------------------------------------
// Strings

bool Reader::scan_string(std::string* out) {
  ++p_;  // opening quote
  bool escaped = false;
  const char* run = p_;
  for (;;) {
    if (p_ >= end_) fail_at(ErrorKind::Syntax, "EOF while parsing a string", offset());
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (out) out->append(run, static_cast<size_t>(p_ - run));
      ++p_;
      return escaped;
    }
    if (c == '\\') {
      if (out) out->append(run, static_cast<size_t>(p_ - run));
      unescape(out);
      escaped = true;
      run = p_;
      continue;
    }
    if (c < 0x20) {
      fail_at(ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string",
              offset() + 1);
    }
    if (c < 0x80) {
      ++p_;
      continue;
    }
    // Bytes of 0x80 and above must form a well-formed UTF-8 sequence; a length of 0 means the
    // sequence is ill-formed.
    size_t ill_formed = 0;
    const size_t n =
        text::sequence_length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, ill_formed);
    if (n == 0) fail_at(ErrorKind::Syntax, "invalid UTF-8 in string", offset() + 1);
    p_ += n;
  }
}

void Reader::unescape(std::string* out) {
  ++p_;  // backslash
  if (p_ >= end_) fail_at(ErrorKind::Syntax, "EOF while parsing a string", offset());
  // The escape byte is consumed before the switch, so the "invalid escape" offset already lies
  // just past it.
  const char c = *p_++;
  char simple = 0;
  switch (c) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      fail_at(ErrorKind::Syntax, "invalid escape", offset());
  }
  if (simple) {
    if (out) out->push_back(simple);
    return;
  }
  auto read_hex4 = [this]() -> uint32_t {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= end_) fail_at(ErrorKind::Syntax, "EOF while parsing a string", offset());
      const int h = text::hex_digit_value(*p_);
      if (h < 0) fail_at(ErrorKind::Syntax, "invalid escape", offset() + 1);
      v = v * 16 + static_cast<uint32_t>(h);
      ++p_;
    }
    return v;
  };
  uint32_t cp = read_hex4();
  // A trailing surrogate may only follow a leading one, and that case is handled inside the pair
  // branch below.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    fail_at(ErrorKind::Syntax, "lone trailing surrogate in hex escape", offset());
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
      fail_at(ErrorKind::Syntax, "lone leading surrogate in hex escape", offset());
    }
    p_ += 2;
    const uint32_t low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) {
      fail_at(ErrorKind::Syntax, "lone leading surrogate in hex escape", offset());
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out) text::append_utf8(*out, cp);
}

void Reader::read_string(std::string& out, std::string_view expected) {
  if (peek() != '"') fail_invalid_type(expected);
  // Cleared so that earlier contents never prefix the result; if scanning throws, out may hold
  // part of the string.
  out.clear();
  scan_string(&out);
}

// Without escapes, returns a view into the input with no copy. With escapes, scans the string a
// second time into scratch, and the view then stays valid only until scratch changes.
std::string_view Reader::read_string_view(std::string& scratch, std::string_view expected) {
  if (peek() != '"') fail_invalid_type(expected);
  const char* start = p_ + 1;
  // p_ is past the closing quote here, so p_ - 1 - start excludes both quotes.
  if (!scan_string(nullptr)) return std::string_view(start, static_cast<size_t>(p_ - 1 - start));
  // Rare: the text has escapes; read it again into the scratch buffer.
  p_ = start - 1;
  scratch.clear();
  scan_string(&scratch);
  return scratch;
}

// ---------------------------------------------------------------------------------------------
// Containers

void Reader::enter() {
  // depth_ counts open containers; the failure fires once nesting goes past kMaxDepth, and leave
  // undoes each successful enter.
  if (++depth_ > kMaxDepth) fail_at(ErrorKind::Syntax, "recursion limit exceeded", offset());
}

void Reader::begin_object(std::string_view expected) {
  if (peek() != '{') fail_invalid_type(expected);
  ++p_;
  enter();
}

// Call with first true for the first key, then false. A comma followed by } fails as "expected a
// string key", so trailing commas are rejected. The key may be a view into scratch.
bool Reader::next_key(std::string_view& key, std::string& scratch, bool first) {
  int c = peek();
  if (c == '}') {
    ++p_;
    leave();
    return false;
  }
  if (!first) {
    if (c != ',') fail_unexpected("`,` or `}`");
    ++p_;
    c = peek();
  }
  if (c != '"') fail_unexpected("a string key");
  key = read_string_view(scratch, "a string key");
  if (peek() != ':') fail_unexpected("`:`");
  ++p_;
  return true;
}

void Reader::begin_array(std::string_view expected) {
  if (peek() != '[') fail_invalid_type(expected);
  ++p_;
  enter();
}

// After a comma the element itself is not checked here; the element's reader rejects "[1,]".
bool Reader::next_element(bool first) {
  const int c = peek();
  if (c == ']') {
    ++p_;
    leave();
    return false;
  }
  if (!first) {
    if (c != ',') fail_unexpected("`,` or `]`");
    ++p_;
  }
  return true;
}

// Iterative rather than recursive. enter fails before top can exceed kMaxDepth, because top never
// exceeds the depth_ it has added.
void Reader::skip_value() {
  // The open containers of the skipped value, innermost last. Bounded by the depth limit.
  char open[kMaxDepth];
  size_t top = 0;
  for (;;) {
    // A value.
    int c = peek();
    switch (c) {
      case '{':
        ++p_;
        enter();
        if (peek() == '}') {
          ++p_;
          leave();
          break;
        }
        open[top++] = '{';
        goto key;
      case '[':
        ++p_;
        enter();
        if (peek() == ']') {
          ++p_;
          leave();
          break;
        }
        open[top++] = '[';
        continue;
      case '"':
        scan_string(nullptr);
        break;
      case 't':
        expect_literal("true");
        break;
      case 'f':
        expect_literal("false");
        break;
      case 'n':
        expect_literal("null");
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          NumberToken n = scan_number();
          // Only numbers that cannot be held in a double need converting to find out.
          if (!n.integer || !n.fits_u64) number_to_double(n);
          break;
        }
        fail_unexpected("a value");
    }
    // After a value: close containers or move to the next member.
    for (;;) {
      if (top == 0) return;
      c = peek();
      if (open[top - 1] == '{') {
        if (c == ',') {
          ++p_;
          goto key;
        }
        if (c != '}') fail_unexpected("`,` or `}`");
      } else {
        if (c == ',') {
          ++p_;
          break;
        }
        if (c != ']') fail_unexpected("`,` or `]`");
      }
      ++p_;
      leave();
      --top;
    }
    continue;
  // Reads the key and its colon, then loops around to skip that member's value.
  key:
    if (peek() != '"') fail_unexpected("a string key");
    scan_string(nullptr);
    if (peek() != ':') fail_unexpected("`:`");
    ++p_;
  }
}

void Reader::expect_end() {
  // peek yields -1 only when nothing but the end remains, so any other byte is trailing text.
  if (peek() != -1) fail_at(ErrorKind::Syntax, "trailing characters", offset() + 1);
}

// Checks the whole text without building any value, and reports the first failure as a ReadError.
bool validate_syntax(std::string_view text, ReadError& error) {
  Reader reader(text);
  try {
    reader.skip_value();
    reader.expect_end();
    return true;
  } catch (detail::Failure& failure) {
    error = make_error(text, std::move(failure));
    return false;
  }
}

}  // namespace agent_core::json

namespace agent_core::json::detail {

ReadError finish_failure(std::string_view text, Failure&& failure) {
  // A data error found partway through defers to any syntax error in the whole text, so malformed
  // input always reports syntax. The second pass runs only on data failures.
  if (failure.kind == ErrorKind::Data) {
    ReadError syntax;
    if (!validate_syntax(text, syntax)) return syntax;
  }
  return make_error(text, std::move(failure));
}

}  // namespace agent_core::json::detail
