#pragma once
// The store's on-disk records and their text forms: samples (one JSON line each), the block
// index (pretty JSON), block naming, the label-set hash, and the export line.
// Everything here is pure, so tests and fuzzers drive it directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace agent_core::tsdb {

inline constexpr int64_t kBlockLenMs = 7'200'000;

// Label pairs, kept sorted by name (byte order) with unique names.
using Labels = std::vector<std::pair<std::string, std::string>>;

// Sorts by name; of pairs with the same name the later one wins.
void normalize_labels(Labels& labels);

struct Sample {
  std::string metric;
  Labels labels;
  int64_t ts_ms = 0;
  double value = 0.0;
};

struct BlockMeta {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  uint64_t samples = 0;
  std::unordered_map<std::string, uint64_t> metric_counts;
  std::unordered_map<uint64_t, uint64_t> label_hash_counts;
};

// Block alignment: start = t - (t mod len), the remainder taking the sign of t.
int64_t block_start_for(int64_t t_ms);
// End of the block that starts at `start`, saturating at the top of the range.
int64_t block_end_for(int64_t start_ms);
// "start-end" in plain decimal.
std::string block_dir_name(int64_t start_ms, int64_t end_ms);
// The two halves of a block directory name ("+" allowed, no "-" inside a half), or nothing.
std::optional<std::pair<int64_t, int64_t>> parse_block_dir_name(std::string_view name);

// SipHash-1-3, both keys zero, over name 0xFF value 0xFF for each pair in name order.
uint64_t labels_hash(const Labels& sorted_labels);

// Appends the compact JSON line of a sample, without the line feed. Texts that are not valid
// UTF-8 are written with U+FFFD in place of each bad sequence.
void append_sample_json(std::string& out, const Sample& sample);
// The pretty JSON of a block index, without a final line feed.
std::string block_meta_json(const BlockMeta& meta);

// Readers of one JSON document. Errors name the position as " at line L column C".
Result<Sample> read_sample(std::string_view text);
// The same into an existing sample, reusing its storage (the export's hot path).
Result<void> read_sample_into(std::string_view text, Sample& out);
Result<BlockMeta> read_block_meta(std::string_view text);

// The metric name of a stored line told from its bytes alone, without reading the line: the
// text of the object's first top-level "metric" member, when that member and every key before
// it hold no escape and the member's value is a string. Nothing when it cannot be told so (an
// escape, the array form, anything that is not such an object). Whenever read_sample_into
// accepts the line, its metric is this name: a second "metric" member is refused.
std::optional<std::string_view> stored_metric_name(std::string_view line);

// Whether the metric name and every label name are exposition names. A stored line that names
// anything else is no sample: written as it is, such a name could forge a line of the export.
bool has_exposition_names(const Sample& sample);

// Export line: metric{a="1",b="2"} ts value, the value with six decimals. Label values are
// escaped as the exposition escapes them, so a line holds one sample whatever they hold.
void append_export_line(std::string& out, const Sample& sample);
std::string format_export_line(const Sample& sample);

}  // namespace agent_core::tsdb
