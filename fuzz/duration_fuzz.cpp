// Duration text from files and the command line: the reader must never crash, and whatever it
// accepts must come back unchanged through the writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = agent_core::config::parse_duration(text);
  if (!d.ok()) return 0;
  auto again = agent_core::config::parse_duration(agent_core::config::format_duration(*d));
  if (!again.ok() || !(*again == *d)) std::abort();
  (void)agent_core::config::debug_duration(*d);
  return 0;
}
