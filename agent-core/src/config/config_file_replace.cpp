// Writing the configuration file: its whole content replaced at the file that its links lead
// to, keeping an existing file's owner, group and mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_file_replace.hpp"

#include "base/unique_fd.hpp"
#include "config/config_check.hpp"
#include "config/config_file.hpp"
#include "config/config_file_render.hpp"
#include "sys/whole_file.hpp"

namespace agent_core::config {

namespace {

// Follows symbolic links from `path` to the file that a rename must replace.
Result<std::filesystem::path> resolve_target(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(4096);
    ssize_t len = ::readlink(path.c_str(), buf.data(), buf.size());
    if (len < 0) return Error(os_error_text(errno));
    std::filesystem::path target(std::string(buf.data(), static_cast<size_t>(len)));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return Error(os_error_text(ELOOP));
}

// The directory a file is replaced in. One that may not be listed is still reached by its
// path, as creating and renaming need no more; it is then merely not flushed.
int open_replace_dir(const std::filesystem::path& dir) {
  const char* at = dir.empty() ? "." : dir.c_str();
  int fd = ::open(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(at, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

Result<void> replace_atomically(const std::filesystem::path& path, std::string_view content) {
  auto resolved = resolve_target(path);
  if (!resolved) return std::move(resolved).error();
  const std::filesystem::path& target = *resolved;
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return Error(os_error_text(EISDIR));

  UniqueFd dir(open_replace_dir(target.parent_path()));
  if (!dir.valid()) return Error(os_error_text(errno));
  sys::ReplaceSteps steps;  // a new file gets mode 0600: it may hold tokens
  if (exists) {
    steps.before_write = [&](int fd) -> Result<void> {
      // Keep the file readable by whoever read it before (a daemon running as another user).
      if ((existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
          ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        return Error("cannot keep the owner and group of " + display_path(target) + ": " +
                     os_error_text(errno));
      }
      if (::fchmod(fd, existing.st_mode & 07777) != 0) return Error(os_error_text(errno));
      return Ok();
    };
  }
  // Flushed, file and directory: the file is rewritten seldom, and what it holds (a join token,
  // the daemon's settings) exists nowhere else once the command has returned.
  const std::filesystem::path name = target.filename();
  return sys::replace_whole_file(dir.get(), name.c_str(), content, /*sync=*/true, steps);
}

}  // namespace

Result<void> check_config_to_write(const std::filesystem::path& path, const AgentConfig& config) {
  auto checked = writer_check(config);
  // The file is read again only for a refusal, to tell whether the value is the file's own.
  if (checked || !config_file_present(path)) return checked;
  auto held = load_defaults_and_file(path);
  if (!held) return checked;
  return writer_check(config, &*held);
}

Result<void> write_config_file(const std::filesystem::path& path, const AgentConfig& config) {
  // Whoever writes the file, it gains no value that the daemon would refuse to start on.
  if (auto checked = check_config_to_write(path, config); !checked) return checked;
  const AgentConfig* to_write = &config;
  AgentConfig adjusted;
  if (config.orchestrator && *config.orchestrator == OrchestratorConfig::from_command_line() &&
      config_file_present(path)) {
    // The running section came from the command line; the file's own section (with its token)
    // is what belongs in the file. A file that no longer reads has no section to keep.
    auto stored = load_config_file(path);
    if (stored && stored->orchestrator) {
      adjusted = config;
      adjusted.orchestrator = std::move(stored->orchestrator);
      to_write = &adjusted;
    }
  }
  auto text = config_to_toml(*to_write);
  if (!text) return std::move(text).error();
  return replace_atomically(path, *text);
}

}  // namespace agent_core::config
