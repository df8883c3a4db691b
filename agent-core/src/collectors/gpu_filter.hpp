#pragma once
// Which GPUs are read: a set of UUID texts or decimal indexes, or no filter at all.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace agent_core::collectors {

using DeviceFilter = std::optional<std::set<std::string, std::less<>>>;

// No text, "" or exactly "all": no filter. Otherwise the comma-separated pieces, trimmed of
// Unicode white space, empty ones dropped (so ", " gives a present but empty set).
DeviceFilter build_filter(const std::optional<std::string>& text);

// No filter admits everything; a set admits a device named in it by UUID or index.
bool filter_admits(const DeviceFilter& filter, std::string_view uuid, std::string_view index);

}  // namespace agent_core::collectors
