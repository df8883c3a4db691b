#pragma once
// Every row of an off-screen console buffer as text, for comparing whole screens in tests.
#include <string>
#include <vector>

#include "console/cell_buffer.hpp"

namespace korven_test {

inline std::vector<std::string> rows(const korven_core::console::Buffer& buf) {
  std::vector<std::string> out;
  for (uint16_t y = 0; y < buf.height(); ++y) out.push_back(buf.row_text(y));
  return out;
}

}  // namespace korven_test
