#include "nvml/library_file.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/unique_fd.hpp"
#include "text/format.hpp"

namespace agent_core::nvml {
namespace {

bool read_at(int fd, void* out, std::size_t size, off_t offset) {
  auto* bytes = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether every loadable segment of a 64-bit ELF file lies within its `size` bytes. A file that
// is no such ELF file passes: the loader refuses it with its own words, without mapping it.
bool segments_within(int fd, uint64_t size) {
  Elf64_Ehdr header{};
  if (!read_at(fd, &header, sizeof header, 0)) return true;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return true;
  if (header.e_phentsize != sizeof(Elf64_Phdr)) return true;
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    const uint64_t at = header.e_phoff + uint64_t{i} * sizeof segment;
    if (at > size || !read_at(fd, &segment, sizeof segment, static_cast<off_t>(at))) return false;
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> search_candidates(const std::string& name, std::string_view search_list) {
  std::vector<std::string> candidates;
  if (search_list.empty()) return candidates;
  for (;;) {
    const std::size_t end = search_list.find_first_of(":;");
    const std::string_view dir = search_list.substr(0, end);
    if (dir.find('$') != std::string_view::npos) break;
    candidates.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (end == std::string_view::npos) break;
    search_list.remove_prefix(end + 1);
  }
  return candidates;
}

Result<std::optional<std::string>> checked_library_file(const std::string& name,
                                                        std::string_view search_list) {
  const std::vector<std::string> candidates = name.find('/') != std::string::npos
                                                  ? std::vector<std::string>{name}
                                                  : search_candidates(name, search_list);
  for (const std::string& path : candidates) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;  // as the loader goes on to its next place
    struct stat info {};
    const bool known = ::fstat(fd.get(), &info) == 0;
    // A directory fails in the loader at once, in its own words.
    if (known && S_ISDIR(info.st_mode)) return std::optional<std::string>(path);
    // A FIFO, socket or device may block the loader's read, or its own open again.
    if (!known || !S_ISREG(info.st_mode))
      return Error(text::escape_for_log(path) + ": not a regular file");
    if (!segments_within(fd.get(), static_cast<uint64_t>(info.st_size)))
      return Error(text::escape_for_log(path) + ": file too short");
    return std::optional<std::string>(path);
  }
  return std::optional<std::string>();
}

}  // namespace agent_core::nvml
