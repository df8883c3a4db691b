// Export query strings: decoding never crashes, and the patterns it yields are trimmed,
// non-empty, valid UTF-8 pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "format.hpp"
#include "tsdb_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent_core;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = tsdb::parse_export_query(text);
  if (!query.ok() || !query->metrics) return 0;
  if (!format::is_valid_utf8(*query->metrics)) std::abort();
  for (const auto& p : tsdb::split_patterns(*query->metrics)) {
    if (p.empty() || p.find(',') != std::string::npos || !format::is_valid_utf8(p)) std::abort();
    if (p.front() == ' ' || p.back() == ' ') std::abort();
    (void)tsdb::matches_metric(p, {p});
  }
  return 0;
}
