#pragma once
// A disk collector's surroundings: a scratch host and the disk readings it loads. The collector
// itself is built by each test, with the probe it needs.
#include <optional>
#include <string>
#include <string_view>

#include "support/collect_once.hpp"
#include "support/scratch_host.hpp"

namespace korven_test {

inline const std::string kDiskFixtures = std::string(KORVEN_FIXTURES_DIR) + "/disk";

struct DiskRig : ScratchHost {
  void load(const std::string& reading) { tree.copy_from(kDiskFixtures + "/" + reading); }
  std::optional<double> device(std::string_view family, const std::string& name) {
    return gathered_value(registry, family, {{"device", name}});
  }
};

}  // namespace korven_test
