#pragma once
// The roots of the kernel's file systems. Production reads "/proc" and "/sys"; tests point
// these at fixture trees.
#include <string>

namespace agent_core::sys {

struct HostPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";

  std::string proc_file(const std::string& relative) const { return proc + "/" + relative; }
  std::string sys_file(const std::string& relative) const { return sys + "/" + relative; }
};

}  // namespace agent_core::sys
