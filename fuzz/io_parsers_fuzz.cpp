// Feeds one input to every disk, mount, network and power text reader and checks the invariants
// their users rely on: unique, valid names; only local disks listed; finite node power; a
// strict natural order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "sys/diskstats.hpp"
#include "sys/fd_mount.hpp"
#include "sys/hwmon.hpp"
#include "sys/io_lines.hpp"
#include "sys/ipmi_sdr.hpp"
#include "sys/mounts.hpp"
#include "sys/net_dev.hpp"
#include "sys/netstat.hpp"
#include "sys/powercap.hpp"
#include "text/format.hpp"

using namespace agent_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::set<std::string> names;
  for (const auto& [name, vals] : sys::parse_diskstats(text)) {
    if (!text::is_valid_utf8(name) || !names.insert(name).second) std::abort();
    (void)vals;
  }
  names.clear();
  for (const auto& line : sys::parse_net_dev(text)) {
    if (!text::is_valid_utf8(line.name) || !names.insert(line.name).second) std::abort();
    if (line.name.find(':') != std::string::npos) std::abort();
  }
  for (const auto& mount : sys::parse_local_disk_mounts(text)) {
    if (!sys::is_local_disk_mount(mount)) std::abort();
  }
  (void)sys::parse_mounts(text);
  (void)sys::parse_fdinfo_mount_id(text);
  // A value is only ever found under the name.
  for (const auto& figure : {sys::parse_tcp_seg_retrans(text), sys::parse_tcp_retrans_segs(text)}) {
    if (figure.value && !figure.named) std::abort();
  }
  if (auto watts = sys::parse_ipmi_power_watts(text); watts && !std::isfinite(*watts)) std::abort();
  if (auto c = sys::parse_millidegrees(text); c && std::isnan(*c)) std::abort();
  if (auto v = sys::io::parse_sysfs_u64(text)) {
    std::string back;
    text::append_u64(back, *v);
    if (sys::io::parse_sysfs_u64(back) != v) std::abort();
  }

  // Two halves: the natural order must be a strict weak order on them.
  std::string_view a = text.substr(0, size / 2);
  std::string_view b = text.substr(size / 2);
  if (sys::io::natural_less(a, a) || sys::io::natural_less(b, b)) std::abort();
  if (sys::io::natural_less(a, b) && sys::io::natural_less(b, a)) std::abort();

  // Energy deltas never exceed what the counter or its range can explain.
  if (size >= 24) {
    uint64_t prev = 0, cur = 0, max = 0;
    __builtin_memcpy(&prev, data, 8);
    __builtin_memcpy(&cur, data + 8, 8);
    __builtin_memcpy(&max, data + 16, 8);
    uint64_t delta = sys::rapl_energy_delta(prev, cur, max);
    if (cur >= prev ? delta != cur - prev : delta > max) std::abort();
  }
  return 0;
}
