#pragma once
// The two heading lines the kernel writes above the interfaces of /proc/net/dev.
namespace korven_test {

inline constexpr const char* kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n";

}  // namespace korven_test
