#pragma once
// Reading a directory's names through a listing that is closed on every way out.
#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

namespace agent_core::sys {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A listing of its own of the open directory (a duplicate descriptor would share the position of
// the caller's); nothing with errno set on failure.
UniqueDir open_listing(int dir_fd);

// Appends the names the listing has left but "." and ".."; false with errno set when reading it
// failed (the names read until then are kept).
bool read_names(DIR* listing, std::vector<std::string>& names);

// The names in the open directory but "." and "..", read whole with its listing closed again;
// false with errno set when the listing failed (the names read until then are kept).
bool read_dir_names(int dir_fd, std::vector<std::string>& names);

}  // namespace agent_core::sys
