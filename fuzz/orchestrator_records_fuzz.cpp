// Feeds one input to the readers of what devices and callers post and of the summary the
// console reads: an accepted record writes back to a text that reads to the same record, and
// the error's kind agrees with a plain syntax check of the input. The first byte picks the
// record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "orchestrator_json.hpp"

namespace json = agent_core::json;

namespace {

template <class T>
void check(std::string_view text) {
  json::ReadError syntax;
  const bool well_formed = json::validate_syntax(text, syntax);
  T record{};
  if (std::optional<json::ReadError> error = json::read_into(text, record)) {
    if (error->is_syntax() == well_formed) std::abort();
    return;
  }
  if (!well_formed) std::abort();
  const std::string once = json::to_string(record);
  T again{};
  if (json::read_into(once, again)) std::abort();
  if (json::to_string(again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check<korven_orchestrator::Device>(text);
      break;
    case 1:
      check<korven_orchestrator::Task>(text);
      break;
    default:
      check<korven_orchestrator::PubMetrics>(text);
      break;
  }
  return 0;
}
