#pragma once
// The listen queue's length: the system's own limit, so that a burst of connections waits in
// the kernel rather than overflowing it.
#include <optional>
#include <string>
#include <string_view>

namespace agent_core::http {

inline constexpr int kFallbackBacklog = 1024;
inline constexpr std::string_view kSomaxconnPath = "/proc/sys/net/core/somaxconn";

// The number in a somaxconn file's text (a positive decimal, blanks and a newline around it
// allowed); values beyond an int are capped there.
std::optional<int> parse_somaxconn(std::string_view text);
// The backlog read from that file, or kFallbackBacklog when it cannot be read or parsed.
int listen_backlog(const std::string& somaxconn_path = std::string(kSomaxconnPath));

}  // namespace agent_core::http
