#pragma once
// How the descriptor limit is shared out when serving starts: the bound on open connections with
// its spare for closes under way, and the share of that bound long-lived responses may hold. What
// is open then, what the handlers hold and what the program opens while it runs are kept free
// first.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace agent_core::http {

// What connections may take of the descriptors: `bound` connections open, and `spare` more
// sockets of connections closed to make room whose close is still under way. Accepts beyond
// bound + spare wait in the listen queue.
struct ConnectionBudget {
  std::size_t bound = 1;
  std::size_t spare = 1;
};

// The budget for a soft descriptor limit (nothing: unlimited) when `open_now` descriptors are
// already open. Room is left for those, for the `held_by_handlers` that handlers keep open at
// once and for what the program opens while it runs; a large limit is capped, since past a few
// thousand more connections only feed a flood.
ConnectionBudget connection_budget(std::optional<std::uint64_t> soft_descriptor_limit,
                                   std::size_t open_now, std::size_t held_by_handlers);
// The spare for a bound set by hand.
std::size_t spare_sockets(std::size_t bound);
// The same for this process's RLIMIT_NOFILE and its descriptors open now.
ConnectionBudget connection_budget_from_rlimit(std::size_t held_by_handlers);

// Long-lived responses at once for a connection bound: half of it, so that the other half stays
// for short requests; none under a bound of one, whose only connection a stream would hold.
std::size_t stream_share(std::size_t connection_bound);

}  // namespace agent_core::http
