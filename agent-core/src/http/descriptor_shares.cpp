#include "http/descriptor_shares.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sys/dir_listing.hpp"

namespace agent_core::http {

namespace {
// What the program opens while it runs, beyond what is open when serving starts and what the
// handlers hold (for the agent: the collectors' reads on the pool's threads, the store's writes
// and its pruner, a child process's pipes, the application collector's HTTP client). An eighth
// of the limit, within these bounds.
constexpr std::uint64_t kFewestWorking = 16;
constexpr std::uint64_t kMostWorking = 48;
constexpr std::size_t kMaxConnections = 4096;
constexpr std::size_t kMaxSpare = 32;

// Descriptors open in this process, the listing's own not counted; a guess when /proc cannot
// be read.
std::size_t open_descriptors() {
  sys::UniqueDir dir(::opendir("/proc/self/fd"));
  if (!dir) return 32;
  std::vector<std::string> names;
  (void)sys::read_names(dir.get(), names);
  return names.empty() ? 0 : names.size() - 1;
}
}  // namespace

std::size_t spare_sockets(std::size_t bound) {
  return std::clamp<std::size_t>(bound / 8, 1, kMaxSpare);
}

ConnectionBudget connection_budget(std::optional<std::uint64_t> soft_descriptor_limit,
                                   std::size_t open_now, std::size_t held_by_handlers) {
  if (!soft_descriptor_limit) return {kMaxConnections, kMaxSpare};
  const std::uint64_t limit = *soft_descriptor_limit;
  const std::uint64_t reserved =
      open_now + held_by_handlers + std::clamp(limit / 8, kFewestWorking, kMostWorking);
  const std::uint64_t room = limit > reserved ? limit - reserved : 0;
  const std::size_t spare = spare_sockets(static_cast<std::size_t>(room));
  const std::uint64_t bound = room > spare ? room - spare : 0;
  return {static_cast<std::size_t>(std::clamp<std::uint64_t>(bound, 1, kMaxConnections)), spare};
}

ConnectionBudget connection_budget_from_rlimit(std::size_t held_by_handlers) {
  const std::size_t open_now = open_descriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return connection_budget(1024, open_now, held_by_handlers);
  if (limit.rlim_cur == RLIM_INFINITY)
    return connection_budget(std::nullopt, open_now, held_by_handlers);
  return connection_budget(static_cast<std::uint64_t>(limit.rlim_cur), open_now, held_by_handlers);
}

std::size_t stream_share(std::size_t connection_bound) {
  return std::max<std::size_t>(connection_bound, 1) / 2;
}

}  // namespace agent_core::http
