// Feeds one input to the status-document reader and checks what its callers rely on: an
// accepted document writes back to a text that reads to the same document, and the error's
// kind agrees with a plain syntax check of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "status/status_json.hpp"

namespace json = agent_core::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::ReadError syntax;
  const bool well_formed = json::validate_syntax(text, syntax);

  agent_core::status::StatusSnapshot snapshot;
  std::optional<json::ReadError> error = agent_core::status::read_status_json_into(text, snapshot);
  if (error) {
    if (error->is_syntax() == well_formed) std::abort();
    if (error->line == 0) std::abort();
    return 0;
  }
  if (!well_formed) std::abort();

  const std::string once = agent_core::status::status_json(snapshot);
  agent_core::status::StatusSnapshot again;
  if (agent_core::status::read_status_json_into(once, again)) std::abort();
  if (agent_core::status::status_json(again) != once) std::abort();
  return 0;
}
