/*
 * Lists a directory's entries through a new DIR stream opened on it.
 */
#include "sys/dir_listing.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "base/unique_fd.hpp"

namespace agent_core::sys {

UniqueDir open_listing(int dir_fd) {
  UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  UniqueDir d(::fdopendir(fd.get()));
  // fdopendir owns the descriptor on success, so it is released here. On failure, UniqueFd closes
  // it.
  if (d) fd.release();
  return d;
}

bool read_names(DIR* listing, std::vector<std::string>& names) {
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells the two apart.
    errno = 0;
    const struct dirent* e = ::readdir(listing);
    if (e == nullptr) return errno == 0;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

bool read_dir_names(int dir_fd, std::vector<std::string>& names) {
  UniqueDir d = open_listing(dir_fd);
  return d && read_names(d.get(), names);
}

}  // namespace agent_core::sys
