#pragma once
// The file the run-time loader would map for a library, opened and looked at before the loader
// is asked: the loader holds its process-wide lock while it opens and maps, and every thread
// start of the process waits for that lock. So an open that blocks (a FIFO without a writer, a
// file system that does not answer) must block here, on the caller's worker alone, and a file the
// loader would fault on (segments past its end, as a truncated copy has) must never reach it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace agent_core::nvml {

// The places a name without a slash is looked for before the loader's own cache and system
// directories: each directory of the search list (an empty one is the working directory), up to
// the first that names something the loader expands (`$ORIGIN`...), which ends the list.
std::vector<std::string> search_candidates(const std::string& name, std::string_view search_list);

// The file to hand the loader for `name`: the name itself when it holds a slash, else the first
// candidate that opens. Nothing when no candidate opens (the loader then looks where it alone
// knows); an error when the file is neither a regular file nor a directory, or is an ELF file
// whose segments pass its end.
// Blocks as long as the open does.
Result<std::optional<std::string>> checked_library_file(const std::string& name,
                                                        std::string_view search_list);

}  // namespace agent_core::nvml
