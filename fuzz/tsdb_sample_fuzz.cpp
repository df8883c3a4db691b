// Stored lines and block indexes: the readers never crash, whatever they accept writes back to
// text that reads as the same record, a line the store's readers take as a sample exports as
// one line that starts with its name, and a name told from a line's bytes is the one it reads as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "tsdb/line_splitter.hpp"
#include "tsdb/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent_core::tsdb;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto sample = read_sample(text);
  if (sample.ok()) {
    std::string line;
    append_sample_json(line, *sample);
    auto again = read_sample(line);
    if (!again.ok()) std::abort();
    if (again->metric != sample->metric || again->labels != sample->labels ||
        again->ts_ms != sample->ts_ms ||
        std::memcmp(&again->value, &sample->value, sizeof(double)) != 0) {
      std::abort();
    }
    (void)format_export_line(*sample);
    const std::optional<std::string_view> told = stored_metric_name(text);
    if (told && *told != sample->metric) std::abort();
  }

  Sample stored;
  if (read_stored_line(text, stored)) {
    const std::string line = format_export_line(stored);
    if (line.find('\n') != std::string::npos) std::abort();
    if (line.compare(0, stored.metric.size(), stored.metric) != 0) std::abort();
    const char after = line[stored.metric.size()];
    if (after != '{' && after != ' ') std::abort();
  }

  auto meta = read_block_meta(text);
  if (meta.ok()) {
    auto again = read_block_meta(block_meta_json(*meta));
    if (!again.ok() || again->samples != meta->samples ||
        again->metric_counts != meta->metric_counts ||
        again->label_hash_counts != meta->label_hash_counts) {
      std::abort();
    }
  }
  return 0;
}
