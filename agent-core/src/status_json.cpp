#include "status_json.hpp"

namespace agent_core {

void append_status_json(std::string& out, const StatusSnapshot& snapshot) {
  json::append(out, snapshot);
}

std::string status_json(const StatusSnapshot& snapshot) {
  std::string out;
  // About 2.5 KB per GPU with a full MIG tree; growing in place is cheap enough beyond that.
  out.reserve(1024 + snapshot.gpus.size() * 2560 + snapshot.cpu_temperatures.size() * 48);
  append_status_json(out, snapshot);
  return out;
}

Result<StatusSnapshot> read_status_json(std::string_view text) {
  return json::read<StatusSnapshot>(text);
}

std::optional<json::ReadError> read_status_json_into(std::string_view text, StatusSnapshot& out) {
  return json::read_into(text, out);
}

}  // namespace agent_core
