#pragma once
// A one-pass pull reader over JSON text: typed values are taken straight from the text, with no
// document tree. Codecs (codec.hpp) drive it; a failure throws internally and comes out of the
// entry points (json.hpp) as a ReadError with its kind, message, path and position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace agent_core::json {

// Malformed JSON (400 for an HTTP body) against well-formed JSON of the wrong shape (422).
enum class ErrorKind { Syntax, Data };

struct ReadError {
  ErrorKind kind = ErrorKind::Syntax;
  // What went wrong, without position: "missing field `gpus`".
  std::string message;
  // Where inside the document the offending value of a data error lies ("gpus[0].vendor");
  // empty for the document itself and for syntax errors.
  std::string path;
  // 1-based line; column counts the bytes of that line read when reading stopped.
  size_t line = 1;
  size_t column = 0;

  bool is_syntax() const { return kind == ErrorKind::Syntax; }
  // message + " at line L column C".
  std::string text() const;
  // "path: " + text() when the path is not empty, else text().
  std::string text_with_path() const;
  Error to_error() const { return Error(text()); }
};

// Containers nested deeper than this are refused, also inside skipped values.
inline constexpr size_t kMaxDepth = 128;

namespace detail {
// Thrown inside the reader only; the entry points turn it into a ReadError.
struct Failure {
  ErrorKind kind;
  std::string message;
  size_t offset;                      // bytes consumed when reading stopped
  std::vector<std::string> segments;  // innermost first
  void add_field(std::string_view name);
  void add_index(size_t index);
};
}  // namespace detail

// A number as written: its text and, for integers, its magnitude.
struct NumberToken {
  std::string_view text;
  bool negative = false;
  bool integer = false;    // no fraction and no exponent
  bool fits_u64 = false;   // integer magnitude below 2^64
  uint64_t magnitude = 0;  // valid when integer && fits_u64
};

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The next byte after white space, or -1 at the end of the text.
  int peek() {
    skip_ws();
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  // Consumes a null literal when one comes next.
  bool consume_null();

  bool read_bool(std::string_view expected);
  // A JSON integer within [min, max] (no fraction, no exponent).
  uint64_t read_unsigned(uint64_t max, std::string_view expected);
  int64_t read_signed(int64_t min, int64_t max, std::string_view expected);
  // Any JSON number; an integer becomes the nearest real.
  double read_double(std::string_view expected);
  void read_string(std::string& out, std::string_view expected);
  // The unescaped text of a string: a view into the input when it holds no escape, else into
  // `scratch`.
  std::string_view read_string_view(std::string& scratch, std::string_view expected);

  // Objects: begin_object, then next_key until it returns false (the closing brace read).
  void begin_object(std::string_view expected);
  bool next_key(std::string_view& key, std::string& scratch, bool first);
  // Arrays: begin_array, then next_element until it returns false.
  void begin_array(std::string_view expected);
  bool next_element(bool first);

  // Reads and discards one well-formed value of any kind, without recursion.
  void skip_value();
  // Only white space may remain.
  void expect_end();

  [[noreturn]] void fail_syntax(std::string message);
  [[noreturn]] void fail_data(std::string message);
  // "invalid type: <what the next value is>, expected <expected>", after reading that value.
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // "invalid value: <the number>, expected <expected>" for a number already scanned.
  [[noreturn]] void fail_invalid_number(const NumberToken& number, std::string_view expected);

  // Low level, for codecs that need them.
  NumberToken scan_number();
  double number_to_double(const NumberToken& number);

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  void enter();
  void leave() { --depth_; }
  void expect_literal(std::string_view word);
  // p_ at the opening quote; appends the unescaped text to *out when out is not null.
  // Returns true when the text had an escape.
  bool scan_string(std::string* out);
  void unescape(std::string* out);
  [[noreturn]] void fail_unexpected(std::string_view what_was_expected);
  [[noreturn]] void fail_at(ErrorKind kind, std::string message, size_t offset);

  const char* begin_;
  const char* p_;
  const char* end_;
  size_t depth_ = 0;
};

// Checks that `text` is exactly one well-formed JSON value surrounded by white space; on
// failure fills `error` (a syntax error) and returns false.
bool validate_syntax(std::string_view text, ReadError& error);

// Turns an internal failure into a ReadError with line, column and path.
ReadError make_error(std::string_view text, detail::Failure&& failure);

namespace detail {
// As make_error, except that a data error inside text that is not well-formed JSON is reported
// as that syntax error instead, so that the kind says whether the text was JSON at all.
ReadError finish_failure(std::string_view text, Failure&& failure);
}  // namespace detail

}  // namespace agent_core::json
