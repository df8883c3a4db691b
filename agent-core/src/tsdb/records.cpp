/*
 * Defines the store's record forms: label normalization, block time ranges and directory names, a
 * 64-bit hash over sorted labels, the JSON forms of a sample and a block index, and the export
 * line. normalize_labels sets the rule every label list follows: sorted by name, one pair per
 * name. StoredLabels applies it after each read, and labels_hash expects its output.
 * block_meta_json writes the index in a fixed sorted layout that read_block_meta reads back
 * through the same field table.
 */
#include "tsdb/records.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include "json/json.hpp"
#include "text/format.hpp"

namespace agent_core::tsdb {

// ---------------------------------------------------------------------------------------------
// Labels, naming, hash

void normalize_labels(Labels& labels) {
  // A list already in strictly increasing name order is left as it is, which spares the copy
  // below. Two equal adjacent names also fail this check.
  bool sorted_unique = true;
  for (size_t i = 1; i < labels.size(); ++i) {
    if (!(labels[i - 1].first < labels[i].first)) {
      sorted_unique = false;
      break;
    }
  }
  if (sorted_unique) return;
  // The stable sort keeps equal names in their input order, so the last of a run is the last one
  // given: [(b,1),(a,2),(b,3)] sorts to [(a,2),(b,1),(b,3)] and ends as [(a,2),(b,3)].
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

int64_t block_start_for(int64_t t_ms) {
  // Rounds down to a multiple of kBlockLenMs: with a block length of 3600000, a time of 7200500
  // gives 7200000.
  return t_ms - (t_ms % kBlockLenMs);
}

int64_t block_end_for(int64_t start_ms) {
  int64_t end = 0;
  // An end past the int64 range saturates to its maximum instead of wrapping below the start.
  if (__builtin_add_overflow(start_ms, kBlockLenMs, &end))
    return std::numeric_limits<int64_t>::max();
  return end;
}

std::string block_dir_name(int64_t start_ms, int64_t end_ms) {
  std::string name;
  text::append_i64(name, start_ms);
  name.push_back('-');
  text::append_i64(name, end_ms);
  return name;
}

std::optional<std::pair<int64_t, int64_t>> parse_block_dir_name(std::string_view name) {
  // The name splits at its first dash and may hold no second one: "100-200" gives (100, 200),
  // while "1-2-3" is refused.
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = name.substr(0, dash);
  std::string_view b = name.substr(dash + 1);
  if (b.find('-') != std::string_view::npos) return std::nullopt;
  auto start = text::parse_i64(a);
  auto end = text::parse_i64(b);
  if (!start || !end) return std::nullopt;
  return std::make_pair(*start, *end);
}

namespace {

inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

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
  void write(const unsigned char* p, size_t n) {
    total_ += n;
    // Bytes left over from an earlier write first fill the pending word. Writing 3 bytes and then
    // 6 leaves 3 in the tail, tops it up with 5 to compress one word, and keeps the last byte
    // pending.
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
  void write(std::string_view s) {
    write(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
  void write_byte(unsigned char b) { write(&b, 1); }
  uint64_t finish() {
    // The final word puts the low byte of the total length above the pending tail bytes. The
    // rounds run on a copy of the state, so finish leaves the running hash unchanged.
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

uint64_t labels_hash(const Labels& sorted_labels) {
  Sip13 h;
  // Order matters to the hash, so callers pass labels as normalize_labels leaves them. A 0xff byte
  // after each name and each value marks in the hashed bytes where one string ends.
  for (const auto& [name, value] : sorted_labels) {
    h.write(name);
    h.write_byte(0xff);
    h.write(value);
    h.write_byte(0xff);
  }
  return h.finish();
}

// ---------------------------------------------------------------------------------------------
// JSON forms

namespace {

// Counts and sample totals: no sign at all, so "-0" is refused like every other negative.
struct StoredCount {
  static void read(json::Reader& r, uint64_t& v) {
    // A leading minus is refused before any unsigned read. An integer such as "-0" or "-5" is
    // reported as an invalid u64, and a real such as "-1.5" as a floating point where a u64 was
    // expected.
    if (r.peek() == '-') {
      const json::NumberToken n = r.scan_number();
      if (n.integer) r.fail_invalid_number(n, "u64");
      std::string message = "invalid type: floating point `";
      text::append_json_real(message, r.number_to_double(n));
      r.fail_data(message + "`, expected u64");
    }
    v = r.read_unsigned(std::numeric_limits<uint64_t>::max(), "u64");
  }
};

// A sample's labels: read into the storage the list already holds (the export reads millions of
// lines into one sample), then sorted with the last of a repeated name kept.
struct StoredLabels {
  static void write(std::string& out, const Labels& labels) {
    json::PairsObject<std::string>::write(out, labels);
  }
  static void read(json::Reader& r, Labels& labels) {
    r.begin_object("a map");
    std::string scratch;
    std::string_view key;
    size_t count = 0;
    // Slots the list already holds are overwritten in place, and new ones are added only past its
    // end. The list is then cut to the keys read: a list of five pairs reading a line with two
    // keys keeps two.
    for (bool first = true; r.next_key(key, scratch, first); first = false) {
      if (count == labels.size()) labels.emplace_back();
      auto& [name, value] = labels[count++];
      name.assign(key);
      r.read_string(value, "a string");
    }
    labels.resize(count);
    normalize_labels(labels);
  }
};

using MetricCounts = std::unordered_map<std::string, uint64_t>;
using HashCounts = std::unordered_map<uint64_t, uint64_t>;

// Hash keys are decimal text in quotes; leading zeros are taken, a sign is not.
struct StoredHashCounts {
  static void read(json::Reader& r, HashCounts& counts) {
    r.begin_object("a map");
    counts.clear();
    std::string scratch;
    std::string_view key;
    for (bool first = true; r.next_key(key, scratch, first); first = false) {
      const std::optional<uint64_t> hash = text::parse_u64(key);
      // A leading plus is refused here even where parse_u64 would take it. A repeated key reads
      // into the same entry, so its last count stays.
      if (!hash || key[0] == '+')
        r.fail_data("invalid value: expected key to be a number in quotes");
      StoredCount::read(r, counts[*hash]);
    }
  }
};

}  // namespace

constexpr auto json_fields(json::Tag<Sample>) {
  // The number passed to record matches the count of fields listed, each of them required.
  return json::record<Sample>("Sample", 4, json::required("metric", &Sample::metric),
                              json::required<StoredLabels>("labels", &Sample::labels),
                              json::required("ts_ms", &Sample::ts_ms),
                              json::required("value", &Sample::value));
}

constexpr auto json_fields(json::Tag<BlockMeta>) {
  return json::record<BlockMeta>(
      "BlockMeta", 5, json::required("start_ms", &BlockMeta::start_ms),
      json::required("end_ms", &BlockMeta::end_ms),
      json::required<StoredCount>("samples", &BlockMeta::samples),
      json::required<json::MapCodec<MetricCounts, StoredCount>>("metric_counts",
                                                                &BlockMeta::metric_counts),
      json::required<StoredHashCounts>("label_hash_counts", &BlockMeta::label_hash_counts));
}

void append_sample_json(std::string& out, const Sample& sample) {
  json::append(out, sample);
}

std::string block_meta_json(const BlockMeta& meta) {
  // The index is written by hand in a fixed layout, with a two-space indent and one member per
  // line.
  std::string out = "{\n  \"start_ms\": ";
  json::append_i64(out, meta.start_ms);
  out.append(",\n  \"end_ms\": ");
  json::append_i64(out, meta.end_ms);
  out.append(",\n  \"samples\": ");
  json::append_u64(out, meta.samples);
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
      json::append_string(out, metrics[i].first);
      out.append(": ");
      json::append_u64(out, metrics[i].second);
      out.append(i + 1 < metrics.size() ? ",\n" : "\n");
    }
    out.append("  }");
  }
  out.append(",\n  \"label_hash_counts\": ");
  std::vector<std::pair<uint64_t, uint64_t>> hashes(meta.label_hash_counts.begin(),
                                                    meta.label_hash_counts.end());
  // Hash keys are sorted as numbers and written as decimal text in quotes, the form
  // StoredHashCounts reads back.
  std::sort(hashes.begin(), hashes.end());
  if (hashes.empty()) {
    out.append("{}");
  } else {
    out.append("{\n");
    for (size_t i = 0; i < hashes.size(); ++i) {
      out.append("    \"");
      json::append_u64(out, hashes[i].first);
      out.append("\": ");
      json::append_u64(out, hashes[i].second);
      out.append(i + 1 < hashes.size() ? ",\n" : "\n");
    }
    out.append("  }");
  }
  out.append("\n}");
  return out;
}

Result<void> read_sample_into(std::string_view text, Sample& out) {
  // read_into reads into the caller's sample, so StoredLabels reuses its label storage from line
  // to line. Any read error becomes this function's error.
  if (std::optional<json::ReadError> error = json::read_into(text, out)) {
    return error->to_error();
  }
  return Ok();
}

Result<Sample> read_sample(std::string_view text) {
  Sample s;
  auto r = read_sample_into(text, s);
  if (!r.ok()) return std::move(r).error();
  return s;
}

Result<BlockMeta> read_block_meta(std::string_view text) {
  return json::read<BlockMeta>(text);
}

namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_json_space(std::string_view s, size_t i) {
  while (i < s.size() && is_json_space(s[i])) ++i;
  return i;
}

// From the opening quote at `open`: just past the closing quote (npos when there is none), and
// whether a backslash came between.
size_t string_end(std::string_view s, size_t open, bool& escaped) {
  // Starts one past the opening quote, and a backslash skips the byte after it, so in a\"b the
  // escaped quote does not end the string.
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\') {
      escaped = true;
      ++i;  // the escaped byte ends no string
    }
  }
  return std::string_view::npos;
}

// Just past the member value that starts at `i`, or npos. Right for well-formed JSON; what it
// yields for anything else does not matter, as the reader refuses that line anyway.
size_t value_end(std::string_view s, size_t i) {
  // depth counts open brackets and braces, and strings are skipped whole so brackets inside them
  // do not count. For [1,{"b":2}] it returns just past the final ], and for the scalar 12 followed
  // by a comma it returns at the comma.
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      bool escaped = false;
      i = string_end(s, i, escaped);
      if (i == std::string_view::npos || depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of a scalar: the enclosing object closes
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> stored_metric_name(std::string_view line) {
  // The store's own lines begin so.
  constexpr std::string_view kLead = "{\"metric\":\"";
  // The fast path takes the name up to the next quote. A backslash in it means escaped text, and
  // only names that can be returned unescaped as views are given.
  if (line.starts_with(kLead)) {
    const size_t end = line.find('"', kLead.size());
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(kLead.size(), end - kLead.size());
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    return name;
  }
  constexpr std::string_view kMetricKey = "metric";
  // Otherwise members are walked one by one from the opening brace until a key reads exactly
  // metric. A line without that key reaches the closing brace where a comma is expected and yields
  // nothing.
  size_t i = skip_json_space(line, 0);
  if (i >= line.size() || line[i] != '{') return std::nullopt;
  for (;;) {
    i = skip_json_space(line, i + 1);
    if (i >= line.size() || line[i] != '"') return std::nullopt;
    bool escaped = false;
    const size_t key_end = string_end(line, i, escaped);
    // A key with an escape could read as "metric".
    if (key_end == std::string_view::npos || escaped) return std::nullopt;
    const std::string_view key = line.substr(i + 1, key_end - i - 2);
    i = skip_json_space(line, key_end);
    if (i >= line.size() || line[i] != ':') return std::nullopt;
    i = skip_json_space(line, i + 1);
    if (key == kMetricKey) {
      if (i >= line.size() || line[i] != '"') return std::nullopt;
      const size_t name_end = string_end(line, i, escaped);
      // The view is the raw text between the quotes, so an escaped name yields nothing rather than
      // text that differs from its decoded form.
      if (name_end == std::string_view::npos || escaped) return std::nullopt;
      return line.substr(i + 1, name_end - i - 2);
    }
    i = value_end(line, i);
    if (i == std::string_view::npos) return std::nullopt;
    i = skip_json_space(line, i);
    if (i >= line.size() || line[i] != ',') return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// Export lines

void append_export_line(std::string& out, const Sample& sample) {
  out.append(sample.metric);
  // Labels go out in the order held, each value escaped for exposition text. Metric cpu with
  // host=a at 1000 ms and value 1.5 writes cpu{host="a"} 1000 1.500000.
  if (!sample.labels.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : sample.labels) {
      if (!first) out.push_back(',');
      first = false;
      out.append(name);
      out.append("=\"");
      text::append_exposition_label_value(out, value);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  text::append_i64(out, sample.ts_ms);
  out.push_back(' ');
  double v = sample.value;
  // NaN is the one value unequal to itself. NaN and the infinities get fixed words because fixed
  // formatting has no digits for them.
  if (v != v) {
    out.append("NaN");
  } else if (v == std::numeric_limits<double>::infinity()) {
    out.append("inf");
  } else if (v == -std::numeric_limits<double>::infinity()) {
    out.append("-inf");
  } else {
    char buf[400];  // 309 integer digits at most, a sign, a point and six decimals
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    out.append(buf, r.ptr);
  }
}

bool has_exposition_names(const Sample& sample) {
  // Only names are checked here, since label values are escaped when written.
  if (!text::is_exposition_metric_name(sample.metric)) return false;
  return std::all_of(sample.labels.begin(), sample.labels.end(),
                     [](const auto& label) { return text::is_exposition_label_name(label.first); });
}

std::string format_export_line(const Sample& sample) {
  std::string out;
  append_export_line(out, sample);
  return out;
}

}  // namespace agent_core::tsdb
