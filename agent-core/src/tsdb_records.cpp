/*
 * Turns the store's records into text and back. Labels are put in name order with one value per
 * name, and that order feeds both the label hash and the JSON written for samples; block directory
 * names carry a block's start and end in milliseconds. Samples and block metadata are written as
 * JSON by the append functions and read back by one hand-written reader, JsonIn, which throws
 * ReadFailure at the first fault. The public readers catch that failure and turn its byte position
 * into a line and column. The rest serves exporting: a text line per sample, the parsing of an
 * export query string, and metric name patterns with an optional trailing star.
 */
#include "tsdb_records.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "format.hpp"

namespace agent_core::tsdb {

// ---------------------------------------------------------------------------------------------
// Labels, naming, hash

void normalize_labels(Labels& labels) {
  // Names that are already strictly increasing need neither a sort nor a copy; strictness also
  // rules out a duplicate next to its twin, so [(a,1),(b,2)] returns unchanged.
  bool sorted_unique = true;
  for (size_t i = 1; i < labels.size(); ++i) {
    if (!(labels[i - 1].first < labels[i].first)) {
      sorted_unique = false;
      break;
    }
  }
  if (sorted_unique) return;
  // A stable sort keeps equal names in their input order, so the last of each run is the last one
  // given: [(b,1),(a,2),(b,3)] sorts to [(a,2),(b,1),(b,3)] and leaves [(a,2),(b,3)].
  std::stable_sort(labels.begin(), labels.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last of each run of equal names.
  Labels out;
  out.reserve(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i + 1 < labels.size() && labels[i + 1].first == labels[i].first) continue;
    out.push_back(std::move(labels[i]));
  }
  labels = std::move(out);
}

// Rounds down by the remainder to a multiple of kBlockLenMs, so every time within one block maps
// to the same start.
int64_t block_start_for(int64_t t_ms) { return t_ms - (t_ms % kBlockLenMs); }

int64_t block_end_for(int64_t start_ms) {
  int64_t end = 0;
  // The end saturates at the largest int64_t instead of wrapping when the start lies within one
  // block length of it.
  if (__builtin_add_overflow(start_ms, kBlockLenMs, &end)) return std::numeric_limits<int64_t>::max();
  return end;
}

// Start and end are joined by '-', so 0 and 7200000 give "0-7200000"; parse_block_dir_name reads
// this back.
std::string block_dir_name(int64_t start_ms, int64_t end_ms) {
  std::string name;
  format::append_i64(name, start_ms);
  name.push_back('-');
  format::append_i64(name, end_ms);
  return name;
}

std::optional<std::pair<int64_t, int64_t>> parse_block_dir_name(std::string_view name) {
  // The first '-' splits the name and any further '-' refuses it: "100-200" gives (100, 200), and
  // "1-2-3" gives nothing.
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = name.substr(0, dash);
  std::string_view b = name.substr(dash + 1);
  if (b.find('-') != std::string_view::npos) return std::nullopt;
  auto start = format::parse_i64(a);
  auto end = format::parse_i64(b);
  if (!start || !end) return std::nullopt;
  return std::make_pair(*start, *end);
}

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The state of one SipHash computation; compress mixes one 64-bit message word in with a single
// round, the "1" of SipHash-1-3.
struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Streaming SipHash-1-3 with zero keys: the pairs form one continuous message.
class Sip13 {
 public:
  // Bytes are gathered into 8-byte words. A partial word left by an earlier call waits in tail_
  // and is filled first, whole words are then read straight from the input, and what is left waits
  // in tail_. Splitting a message across calls therefore yields the same words as writing it at
  // once. total_ counts every byte for finish.
  void write(const unsigned char* p, size_t n) {
    total_ += n;
    if (tail_len_ > 0) {
      while (n > 0 && tail_len_ < 8) {
        tail_ |= uint64_t(*p++) << (8 * tail_len_++);
        --n;
      }
      if (tail_len_ < 8) return;
      s_.compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
    while (n >= 8) {
      uint64_t m;
      std::memcpy(&m, p, 8);  // little-endian hosts only (x86-64, aarch64)
      s_.compress(m);
      p += 8;
      n -= 8;
    }
    while (n > 0) {
      tail_ |= uint64_t(*p++) << (8 * tail_len_++);
      --n;
    }
  }
  void write(std::string_view s) { write(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }
  void write_byte(unsigned char b) { write(&b, 1); }
  // The last word carries the low byte of the total length in its top byte, above the pending tail
  // bytes, and three finalization rounds follow. finish works on a copy of the state, so it leaves
  // the stream as it was.
  uint64_t finish() {
    uint64_t b = (uint64_t(total_ & 0xff) << 56) | tail_;
    SipState s = s_;
    s.compress(b);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }

 private:
  SipState s_;
  uint64_t tail_ = 0;
  unsigned tail_len_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

// Each name and each value is followed by a 0xff byte, which keeps the boundaries in the message:
// ("a","bc") and ("ab","c") hash differently. The labels must already be normalized, since the
// same pairs in another order give another hash.
uint64_t labels_hash(const Labels& sorted_labels) {
  Sip13 h;
  for (const auto& [name, value] : sorted_labels) {
    h.write(name);
    h.write_byte(0xff);
    h.write(value);
    h.write_byte(0xff);
  }
  return h.finish();
}

// ---------------------------------------------------------------------------------------------
// Writers

namespace {

void append_json_string_raw(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_json_string(std::string& out, std::string_view s) {
  // Invalid UTF-8 is replaced through sanitize_utf8 before escaping, so the string written is
  // always valid UTF-8.
  if (format::is_valid_utf8(s)) {
    append_json_string_raw(out, s);
  } else {
    append_json_string_raw(out, format::sanitize_utf8(s));
  }
}

// Shortest round-trip text with ".0" on whole values and exponent form outside
// 1e-5 <= |v| < 1e16.
void append_json_double(std::string& out, double v) {
  // NaN, the only value unequal to itself, and both infinities have no JSON number, so they are
  // written as null.
  if (!(v == v) || v == std::numeric_limits<double>::infinity() ||
      v == -std::numeric_limits<double>::infinity()) {
    out.append("null");
    return;
  }
  format::ShortestDecimal d = format::shortest_decimal(v);
  if (d.negative) out.push_back('-');
  const int len = static_cast<int>(d.digits.size());
  const int kk = d.point;   // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - len;   // |v| = digits x 10^k
  // Whole values below 10^16: 1500 has digits "15" and point 4, so k is 2 and the output is "15",
  // then "00", then ".0", giving "1500.0".
  if (k >= 0 && kk <= 16) {
    out.append(d.digits);
    out.append(static_cast<size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(d.digits, 0, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(kk), std::string::npos);
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(d.digits);
  } else {
    out.push_back(d.digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('e');
    format::append_i64(out, kk - 1);
  }
}

}  // namespace

// Keys go out in the order metric, labels, ts_ms, value, and labels in the order they are held;
// read_sample_doc accepts any key order.
void append_sample_json(std::string& out, const Sample& sample) {
  out.append("{\"metric\":");
  append_json_string(out, sample.metric);
  out.append(",\"labels\":{");
  bool first = true;
  for (const auto& [name, value] : sample.labels) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    append_json_string(out, value);
  }
  out.append("},\"ts_ms\":");
  format::append_i64(out, sample.ts_ms);
  out.append(",\"value\":");
  append_json_double(out, sample.value);
  out.push_back('}');
}

// Output is pretty-printed with two-space indents, and both count maps are sorted by key. Hash
// keys are written as quoted decimals because JSON keys are strings, and read_hash_key reads them
// back the same way.
std::string block_meta_json(const BlockMeta& meta) {
  std::string out = "{\n  \"start_ms\": ";
  format::append_i64(out, meta.start_ms);
  out.append(",\n  \"end_ms\": ");
  format::append_i64(out, meta.end_ms);
  out.append(",\n  \"samples\": ");
  format::append_u64(out, meta.samples);
  out.append(",\n  \"metric_counts\": ");
  // Sorted so that the same counts always give the same bytes.
  std::vector<std::pair<std::string_view, uint64_t>> metrics(meta.metric_counts.begin(),
                                                             meta.metric_counts.end());
  std::sort(metrics.begin(), metrics.end());
  if (metrics.empty()) {
    out.append("{}");
  } else {
    out.append("{\n");
    for (size_t i = 0; i < metrics.size(); ++i) {
      out.append("    ");
      append_json_string(out, metrics[i].first);
      out.append(": ");
      format::append_u64(out, metrics[i].second);
      out.append(i + 1 < metrics.size() ? ",\n" : "\n");
    }
    out.append("  }");
  }
  out.append(",\n  \"label_hash_counts\": ");
  std::vector<std::pair<uint64_t, uint64_t>> hashes(meta.label_hash_counts.begin(),
                                                    meta.label_hash_counts.end());
  std::sort(hashes.begin(), hashes.end());
  if (hashes.empty()) {
    out.append("{}");
  } else {
    out.append("{\n");
    for (size_t i = 0; i < hashes.size(); ++i) {
      out.append("    \"");
      format::append_u64(out, hashes[i].first);
      out.append("\": ");
      format::append_u64(out, hashes[i].second);
      out.append(i + 1 < hashes.size() ? ",\n" : "\n");
    }
    out.append("  }");
  }
  out.append("\n}");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Readers

namespace {

// The fault thrown by JsonIn: its text, and the byte offset that positioned turns into a line and
// column.
struct ReadFailure {
  std::string message;
  size_t pos;  // bytes consumed when the failure was found
};

// Bounds how deeply skip_value recurses into the nested values of unknown fields.
constexpr int kMaxDepth = 128;

// A cursor over one JSON text. Each read method skips leading whitespace where it needs to,
// consumes one piece of syntax and throws ReadFailure at the first fault, so callers chain reads
// without checking errors. With trusted_utf8, the raw bytes inside strings are taken without a
// UTF-8 check.
class JsonIn {
 public:
  JsonIn(std::string_view s, bool trusted_utf8) : s_(s), trusted_(trusted_utf8) {}

  [[noreturn]] void fail(std::string message) const { throw ReadFailure{std::move(message), i_}; }
  // Places the fault one past the character looked at, so the reported column is 1-based and
  // points at that character; at the end of the text, the position stays.
  [[noreturn]] void fail_peek(std::string message) const {
    throw ReadFailure{std::move(message), i_ < s_.size() ? i_ + 1 : i_};
  }

  void ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void bump() { ++i_; }

  // Expects a string; appends its decoded text to `out`.
  void string(std::string& out) {
    if (peek() != '"') fail_peek("expected string");
    ++i_;
    // Unescaped bytes collect as a run that is appended when a quote or backslash ends it, so a
    // string without escapes is copied in one append.
    size_t run = i_;
    for (;;) {
      if (i_ >= s_.size()) fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        append_raw(out, run, i_);
        ++i_;
        return;
      }
      if (c == '\\') {
        append_raw(out, run, i_);
        ++i_;
        escape(out);
        run = i_;
        continue;
      }
      // Raw control bytes are refused inside strings; the position moves past the byte first, so
      // the column points at it.
      if (c < 0x20) {
        ++i_;
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++i_;
    }
  }

  struct Number {
    enum Kind { U64, I64, F64 } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    std::string_view text;
  };

  // Follows the JSON number grammar: an optional minus, a lone 0 or digits starting at 1 to 9, an
  // optional fraction and an optional exponent. "01", "1." and "1e" are refused.
  Number number() {
    size_t start = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++i_;
    }
    if (at_end()) fail("EOF while parsing a value");
    char c = peek();
    if (c == '0') {
      ++i_;
      if (peek() >= '0' && peek() <= '9') fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (peek() >= '0' && peek() <= '9') ++i_;
    } else {
      fail_peek("invalid number");
    }
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      if (!(peek() >= '0' && peek() <= '9')) {
        if (at_end()) fail("EOF while parsing a value");
        fail_peek("invalid number");
      }
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!(peek() >= '0' && peek() <= '9')) {
        if (at_end()) fail("EOF while parsing a value");
        fail_peek("invalid number");
      }
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    Number n{};
    n.text = s_.substr(start, i_ - start);
    // An integer text becomes I64 when negative and U64 otherwise. One too large for its type
    // falls through to double, so "18446744073709551616" gives an F64. "-0" is an I64 of 0.
    if (!is_float) {
      if (neg) {
        int64_t v = 0;
        auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
        if (r.ec == std::errc()) {
          n.kind = Number::I64;
          n.i = v;
          return n;
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
        if (r.ec == std::errc()) {
          n.kind = Number::U64;
          n.u = v;
          return n;
        }
      }
    }
    double f = 0;
    auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
    if (r.ec != std::errc()) {
      // from_chars reports underflow as out of range too; only overflow is an error here.
      if (r.ec == std::errc::result_out_of_range && !huge(n.text)) {
        f = neg ? -0.0 : 0.0;
      } else {
        fail("number out of range");
      }
    }
    n.kind = Number::F64;
    n.f = f;
    return n;
  }

  // Skips any value, checking its syntax.
  void skip_value(int depth = 0) {
    // Nesting deeper than kMaxDepth fails instead of growing the stack further; callers pass depth
    // 1 for a field's value.
    if (depth > kMaxDepth) fail("recursion limit exceeded");
    ws();
    if (at_end()) fail("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case '"': {
        scratch_.clear();
        string(scratch_);
        return;
      }
      case '{': {
        ++i_;
        ws();
        if (peek() == '}') {
          ++i_;
          return;
        }
        for (;;) {
          ws();
          if (at_end()) fail("EOF while parsing an object");
          if (peek() != '"') fail_peek("key must be a string");
          scratch_.clear();
          string(scratch_);
          colon();
          skip_value(depth + 1);
          if (!object_next()) return;
        }
      }
      case '[': {
        ++i_;
        ws();
        if (peek() == ']') {
          ++i_;
          return;
        }
        for (;;) {
          skip_value(depth + 1);
          if (!array_next()) return;
        }
      }
      case 't': literal("true"); return;
      case 'f': literal("false"); return;
      case 'n': literal("null"); return;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number();
          return;
        }
        fail_peek("expected value");
    }
  }

  void colon() {
    ws();
    if (at_end()) fail("EOF while parsing an object");
    if (peek() != ':') fail_peek("expected `:`");
    ++i_;
  }
  // After a member: true when another member follows (the ',' consumed), false at '}'.
  bool object_next() {
    ws();
    if (at_end()) fail("EOF while parsing an object");
    char c = peek();
    if (c == '}') {
      ++i_;
      return false;
    }
    if (c != ',') fail_peek("expected `,` or `}`");
    ++i_;
    ws();
    // A comma directly before the closing brace is refused, as in {"a":1,}.
    if (peek() == '}') fail_peek("trailing comma");
    return true;
  }
  bool array_next() {
    ws();
    if (at_end()) fail("EOF while parsing a list");
    char c = peek();
    if (c == ']') {
      ++i_;
      return false;
    }
    if (c != ',') fail_peek("expected `,` or `]`");
    ++i_;
    ws();
    if (peek() == ']') fail_peek("trailing comma");
    return true;
  }

  // The "invalid type" text for the value ahead, for a field that expected `what`.
  [[noreturn]] void wrong_type(std::string_view what) {
    ws();
    if (at_end()) fail("EOF while parsing a value");
    char c = peek();
    std::string unexpected;
    switch (c) {
      // Strings and scalars are consumed so they can be quoted in the message, as in "invalid
      // type: string \"x\", expected i64". Maps and sequences are reported at their opening
      // character without being read.
      case '"': {
        std::string text;
        string(text);
        unexpected = "string \"" + text + "\"";
        break;
      }
      case '{': fail_peek("invalid type: map, expected " + std::string(what));
      case '[': fail_peek("invalid type: sequence, expected " + std::string(what));
      case 't': literal("true"); unexpected = "boolean `true`"; break;
      case 'f': literal("false"); unexpected = "boolean `false`"; break;
      case 'n': literal("null"); unexpected = "null"; break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n = number();
          unexpected = std::string(n.kind == Number::F64 ? "floating point `" : "integer `") +
                       std::string(n.text) + "`";
          break;
        }
        fail_peek("expected value");
    }
    fail("invalid type: " + unexpected + ", expected " + std::string(what));
  }

  // Only integers are accepted: "1.0" is refused as a floating point, and a U64 above the largest
  // int64_t is refused as an invalid value.
  int64_t read_i64() {
    ws();
    char c = peek();
    if (!(c == '-' || (c >= '0' && c <= '9'))) wrong_type("i64");
    Number n = number();
    if (n.kind == Number::I64) return n.i;
    if (n.kind == Number::U64) {
      if (n.u <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(n.u);
      fail("invalid value: integer `" + std::string(n.text) + "`, expected i64");
    }
    fail("invalid type: floating point `" + std::string(n.text) + "`, expected i64");
  }
  // Negative integers, even "-0" (which number reads as I64), are refused as invalid values.
  uint64_t read_u64() {
    ws();
    char c = peek();
    if (!(c == '-' || (c >= '0' && c <= '9'))) wrong_type("u64");
    Number n = number();
    if (n.kind == Number::U64) return n.u;
    if (n.kind == Number::I64) fail("invalid value: integer `" + std::string(n.text) + "`, expected u64");
    fail("invalid type: floating point `" + std::string(n.text) + "`, expected u64");
  }
  // Integers widen to double, so a value written as 3 reads as 3.0.
  double read_f64() {
    ws();
    char c = peek();
    if (!(c == '-' || (c >= '0' && c <= '9'))) wrong_type("f64");
    Number n = number();
    switch (n.kind) {
      case Number::U64: return double(n.u);
      case Number::I64: return double(n.i);
      default: return n.f;
    }
  }
  void read_string(std::string& out) {
    ws();
    if (peek() != '"') wrong_type("a string");
    out.clear();
    string(out);
  }
  // Opens a map: true when it has a first member (its key is then read by the caller).
  bool open_map() {
    ws();
    if (peek() != '{') wrong_type("a map");
    ++i_;
    ws();
    // An empty map is consumed whole and false is returned, so the caller reads no key.
    if (peek() == '}') {
      ++i_;
      return false;
    }
    return true;
  }
  void map_key(std::string& out) {
    ws();
    if (at_end()) fail("EOF while parsing an object");
    if (peek() != '"') fail_peek("key must be a string");
    out.clear();
    string(out);
  }

  // Only whitespace may follow the document; both public readers call this after the document
  // itself.
  void finish() {
    ws();
    if (!at_end()) fail_peek("trailing characters");
  }

  size_t pos() const { return i_; }

 private:
  // Only reached after from_chars reported out of range. A text whose exponent has no '-' grew too
  // large, and one with a '-' exponent shrank toward zero; a text without an exponent counts as
  // too large.
  static bool huge(std::string_view text) {
    // An exponent form whose magnitude overflowed rather than underflowed.
    size_t e = text.find_first_of("eE");
    if (e == std::string_view::npos) return true;
    return e + 1 < text.size() && text[e + 1] != '-';
  }

  void append_raw(std::string& out, size_t from, size_t to) {
    std::string_view raw = s_.substr(from, to - from);
    // Raw runs are checked for UTF-8 unless the reader was made with trusted_utf8; text built by
    // escape is not checked here.
    if (!trusted_ && !format::is_valid_utf8(raw)) fail("invalid unicode code point");
    out.append(raw);
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) fail("EOF while parsing a string");
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= unsigned(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= unsigned(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= unsigned(c - 'A' + 10);
      } else {
        fail("invalid escape");
      }
    }
    return v;
  }

  void escape(std::string& out) {
    if (i_ >= s_.size()) fail("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': {
        unsigned cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            fail("unexpected end of hex escape");
          }
          i_ += 2;
          unsigned lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        return;
      }
      default: fail("invalid escape");
    }
  }

  // Encodes the code point in one to four bytes by its range; surrogates never arrive here alone,
  // since escape refuses them.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  // Expects the exact word byte by byte: "tru" at the end of the text fails as EOF, and "trux"
  // fails at the 'x'.
  void literal(std::string_view word) {
    for (char w : word) {
      if (i_ >= s_.size()) fail("EOF while parsing a value");
      if (s_[i_] != w) fail_peek("expected ident");
      ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  bool trusted_;
  std::string scratch_;
};

Error positioned(std::string_view text, const ReadFailure& f) {
  size_t line = 1;
  size_t line_start = 0;
  size_t end = std::min(f.pos, text.size());
  for (size_t k = 0; k < end; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  std::string msg = f.message;
  msg.append(" at line ");
  format::append_u64(msg, line);
  msg.append(" column ");
  format::append_u64(msg, end - line_start);
  return Error(std::move(msg));
}

// Names may repeat, and normalize_labels then keeps the last, so {"a":"1","a":"2"} reads as a=2.
// Every value must be a string. `key` is a buffer that is reused across reads.
void read_labels(JsonIn& in, Labels& labels, std::string& key) {
  labels.clear();
  if (!in.open_map()) return;
  do {
    in.map_key(key);
    in.colon();
    std::string value;
    in.read_string(value);
    labels.emplace_back(key, std::move(value));
  } while (in.object_next());
  normalize_labels(labels);
}

// Reads two shapes: an array of the four fields in order, or an object with them in any order. In
// the object, unknown keys are skipped, a known key given twice is refused, and all four fields
// are required. Fields are assigned into `out` as they are read, so a failed read can leave it
// partly changed.
void read_sample_doc(JsonIn& in, Sample& out) {
  static constexpr const char* kFields[] = {"metric", "labels", "ts_ms", "value"};
  in.ws();
  if (in.at_end()) in.fail("EOF while parsing a value");
  std::string key;
  if (in.peek() == '[') {
    in.bump();
    int got = 0;
    in.ws();
    if (in.peek() != ']') {
      for (;;) {
        switch (got) {
          case 0: in.read_string(out.metric); break;
          case 1: read_labels(in, out.labels, key); break;
          case 2: out.ts_ms = in.read_i64(); break;
          case 3: out.value = in.read_f64(); break;
        }
        ++got;
        if (got == 4) break;
        if (!in.array_next()) break;
      }
    } else {
      in.bump();
    }
    // A short array names its length, so ["m",{}] fails with "invalid length 2"; a fifth element
    // fails at its comma as trailing characters.
    if (got < 4) {
      std::string msg = "invalid length ";
      format::append_u64(msg, uint64_t(got));
      in.fail(msg + ", expected struct Sample with 4 elements");
    }
    in.ws();
    if (in.peek() != ']') {
      if (in.at_end()) in.fail("EOF while parsing a list");
      in.fail_peek("trailing characters");
    }
    in.bump();
    return;
  }
  // Anything but an array or an object is named by wrong_type, so a bare 5 fails with "invalid
  // type: integer `5`, expected struct Sample".
  if (in.peek() != '{') in.wrong_type("struct Sample");
  bool seen[4] = {false, false, false, false};
  if (in.open_map()) {
    do {
      in.map_key(key);
      int field = -1;
      for (int f = 0; f < 4; ++f) {
        if (key == kFields[f]) field = f;
      }
      // The duplicate check comes before the colon and value are read, so the reported position
      // lies just past the repeated key.
      if (field >= 0 && seen[field]) in.fail(std::string("duplicate field `") + kFields[field] + "`");
      in.colon();
      switch (field) {
        case 0: in.read_string(out.metric); break;
        case 1: read_labels(in, out.labels, key); break;
        case 2: out.ts_ms = in.read_i64(); break;
        case 3: out.value = in.read_f64(); break;
        default: in.skip_value(1);
      }
      if (field >= 0) seen[field] = true;
    } while (in.object_next());
  }
  for (int f = 0; f < 4; ++f) {
    if (!seen[f]) in.fail(std::string("missing field `") + kFields[f] + "`");
  }
}

// The quoted key must parse as a u64 and must not start with '+'.
uint64_t read_hash_key(JsonIn& in, std::string& key) {
  in.map_key(key);
  auto v = format::parse_u64(key);
  bool plain = !key.empty() && key[0] != '+';
  if (!v || !plain) in.fail("invalid value: expected key to be a number in quotes");
  return *v;
}

// Takes the same two shapes as read_sample_doc, with five fields; a metric name or hash that
// appears twice in its map keeps the later count.
void read_block_meta_doc(JsonIn& in, BlockMeta& out) {
  static constexpr const char* kFields[] = {"start_ms", "end_ms", "samples", "metric_counts",
                                            "label_hash_counts"};
  std::string key;
  auto read_metric_counts = [&] {
    out.metric_counts.clear();
    if (!in.open_map()) return;
    do {
      in.map_key(key);
      in.colon();
      out.metric_counts[key] = in.read_u64();
    } while (in.object_next());
  };
  auto read_hash_counts = [&] {
    out.label_hash_counts.clear();
    if (!in.open_map()) return;
    do {
      uint64_t h = read_hash_key(in, key);
      in.colon();
      out.label_hash_counts[h] = in.read_u64();
    } while (in.object_next());
  };
  auto read_field = [&](int f) {
    switch (f) {
      case 0: out.start_ms = in.read_i64(); break;
      case 1: out.end_ms = in.read_i64(); break;
      case 2: out.samples = in.read_u64(); break;
      case 3: read_metric_counts(); break;
      case 4: read_hash_counts(); break;
    }
  };
  in.ws();
  if (in.at_end()) in.fail("EOF while parsing a value");
  if (in.peek() == '[') {
    in.bump();
    int got = 0;
    in.ws();
    if (in.peek() != ']') {
      for (;;) {
        read_field(got);
        ++got;
        if (got == 5) break;
        if (!in.array_next()) break;
      }
    } else {
      in.bump();
    }
    if (got < 5) {
      std::string msg = "invalid length ";
      format::append_u64(msg, uint64_t(got));
      in.fail(msg + ", expected struct BlockMeta with 5 elements");
    }
    in.ws();
    if (in.peek() != ']') {
      if (in.at_end()) in.fail("EOF while parsing a list");
      in.fail_peek("trailing characters");
    }
    in.bump();
    return;
  }
  if (in.peek() != '{') in.wrong_type("struct BlockMeta");
  bool seen[5] = {false, false, false, false, false};
  if (in.open_map()) {
    do {
      in.map_key(key);
      int field = -1;
      for (int f = 0; f < 5; ++f) {
        if (key == kFields[f]) field = f;
      }
      if (field >= 0 && seen[field]) in.fail(std::string("duplicate field `") + kFields[field] + "`");
      in.colon();
      if (field >= 0) {
        read_field(field);
        seen[field] = true;
      } else {
        in.skip_value(1);
      }
    } while (in.object_next());
  }
  for (int f = 0; f < 5; ++f) {
    if (!seen[f]) in.fail(std::string("missing field `") + kFields[f] + "`");
  }
}

}  // namespace

namespace {

// A reader is made for each call, and a ReadFailure is caught only here, becoming an Error with a
// line and column.
Result<void> read_sample_with(std::string_view text, Sample& out, bool trusted) {
  JsonIn in(text, trusted);
  try {
    read_sample_doc(in, out);
    in.finish();
  } catch (const ReadFailure& f) {
    return positioned(text, f);
  }
  return Ok();
}

}  // namespace

Result<void> read_sample_into(std::string_view text, Sample& out) {
  return read_sample_with(text, out, false);
}

// Skips the UTF-8 check of raw string bytes for text already known to be valid; syntax and escapes
// are still checked.
Result<void> read_sample_trusted(std::string_view text, Sample& out) {
  return read_sample_with(text, out, true);
}

// On failure, the error from read_sample_into is passed on and the partly filled sample is
// dropped.
Result<Sample> read_sample(std::string_view text) {
  Sample s;
  auto r = read_sample_into(text, s);
  if (!r.ok()) return std::move(r).error();
  return s;
}

Result<BlockMeta> read_block_meta(std::string_view text) {
  JsonIn in(text, false);
  BlockMeta meta;
  try {
    read_block_meta_doc(in, meta);
    in.finish();
  } catch (const ReadFailure& f) {
    return positioned(text, f);
  }
  return meta;
}

// ---------------------------------------------------------------------------------------------
// Export lines and patterns

void append_export_line(std::string& out, const Sample& sample) {
  // Names and values go out as they are, unescaped, as in cpu{host="a"} 1000 1.500000; a sample
  // without labels has no braces.
  out.append(sample.metric);
  if (!sample.labels.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : sample.labels) {
      if (!first) out.push_back(',');
      first = false;
      out.append(name);
      out.append("=\"");
      out.append(value);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  format::append_i64(out, sample.ts_ms);
  out.push_back(' ');
  double v = sample.value;
  if (v != v) {
    out.append("NaN");
  } else if (v == std::numeric_limits<double>::infinity()) {
    out.append("inf");
  } else if (v == -std::numeric_limits<double>::infinity()) {
    out.append("-inf");
  } else {
    char buf[400];  // 309 integer digits at most, a sign, a point and six decimals
    // Fixed notation with six decimals, so 1.5 becomes "1.500000" and 1e20 is written out in full.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    out.append(buf, r.ptr);
  }
}

std::string format_export_line(const Sample& sample) {
  std::string out;
  append_export_line(out, sample);
  return out;
}

namespace {

// A trailing-star pattern's prefix, or nothing for an exact pattern.
std::optional<std::string_view> prefix_of(std::string_view pattern) {
  // Every trailing star is removed, so "cpu**" and "cpu*" both give "cpu", and "*" gives an empty
  // prefix that every name starts with.
  if (pattern.empty() || pattern.back() != '*') return std::nullopt;
  while (!pattern.empty() && pattern.back() == '*') pattern.remove_suffix(1);
  return pattern;
}

}  // namespace

// A name matches when any pattern matches it, exactly or, for a starred pattern, by prefix; an
// empty pattern list matches nothing.
bool matches_metric(std::string_view name, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (auto prefix = prefix_of(p)) {
      if (name.substr(0, prefix->size()) == *prefix) return true;
    } else if (name == p) {
      return true;
    }
  }
  return false;
}

bool metrics_match_index(const std::vector<std::string>& patterns,
                         const std::unordered_map<std::string, uint64_t>& metric_counts) {
  // A block with no counted metrics matches no pattern, not even "*". Otherwise the rule of
  // matches_metric is applied to the index's names: exact patterns by lookup, prefixes by a scan.
  if (metric_counts.empty()) return false;
  for (const auto& p : patterns) {
    if (auto prefix = prefix_of(p)) {
      for (const auto& [name, count] : metric_counts) {
        if (std::string_view(name).substr(0, prefix->size()) == *prefix) return true;
      }
    } else if (metric_counts.count(p) != 0) {
      return true;
    }
  }
  return false;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: '+' is a space, %XX a byte, a '%' without two
// hex digits stays as it is; the bytes are then read as UTF-8 with bad sequences replaced.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // "a%2Fb+c" decodes to "a/b c", while "50%" and "%zz" keep their '%'.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  if (!format::is_valid_utf8(out)) return format::sanitize_utf8(out);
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
  // Negative numbers are accumulated by subtraction, so -9223372036854775808 parses while its
  // positive counterpart overflows. Overflow in either the multiply or the add picks its message
  // by the sign.
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    int d = c - '0';
    if (__builtin_mul_overflow(v, 10, &v)) {
      return Error(negative ? "number too small to fit in target type"
                            : "number too large to fit in target type");
    }
    bool overflow = negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v);
    if (overflow) {
      return Error(negative ? "number too small to fit in target type"
                            : "number too large to fit in target type");
    }
  }
  return v;
}

}  // namespace

// Pairs are split on '&', and each pair at its first '='. Empty pairs are skipped, a key without
// '=' gets an empty value, and unknown keys are ignored. from and to must be integers, and from,
// to and metrics may each appear at most once: "from=1&from=2" fails as a duplicate, and "from="
// fails as an empty string.
Result<ExportQuery> parse_export_query(std::string_view query) {
  ExportQuery q;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (key == "from" || key == "to") {
      // `slot` refers to q.from or q.to, so both keys share one duplicate check and one parse.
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

namespace {

// Decodes the code point that starts at `i` (valid UTF-8 assumed), with its length.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  // The lead byte sets the length: one byte below 0x80, four from 0xF0, three from 0xE0, otherwise
  // two. A sequence cut off by the end reads as U+FFFD with length one, which is not a space and
  // so stops trimming.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (i + n > s.size()) return {0xFFFD, 1};
  uint32_t cp = c & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// The code points of Unicode's White_Space property.
bool unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = decode_at(s, 0);
    if (!unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // If the last code point is cut short, start + n falls short of the end and trimming stops
    // there.
    auto [cp, n] = decode_at(s, start);
    if (start + n != s.size() || !unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

// Splits on commas, trims Unicode whitespace around each piece and drops empty pieces, so " cpu ,
// mem* ,," gives ["cpu", "mem*"].
std::vector<std::string> split_patterns(std::string_view metrics) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = metrics.find(',');
    std::string_view piece = trim_unicode(metrics.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    metrics = metrics.substr(comma + 1);
  }
  return out;
}

}  // namespace agent_core::tsdb
