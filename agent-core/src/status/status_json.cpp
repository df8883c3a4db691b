#include "status/status_json.hpp"

#include <atomic>

namespace agent_core::status {

void append_status_json(std::string& out, const StatusSnapshot& snapshot) {
  json::append(out, snapshot);
}

namespace {
// The size of the latest document: the next one is nearly always about as large, so one
// reservation avoids growing the buffer several times per request.
std::atomic<size_t> last_document_size{4096};
}  // namespace

std::string status_json(const StatusSnapshot& snapshot) {
  std::string out;
  const size_t hint = last_document_size.load(std::memory_order_relaxed);
  out.reserve(hint + hint / 8);
  append_status_json(out, snapshot);
  last_document_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

Result<StatusSnapshot> read_status_json(std::string_view text) {
  return json::read<StatusSnapshot>(text);
}

std::optional<json::ReadError> read_status_json_into(std::string_view text, StatusSnapshot& out) {
  return json::read_into(text, out);
}

}  // namespace agent_core::status
