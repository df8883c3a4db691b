/*
 * Writes buffers whole and replaces files atomically. A temp name is built from a random seed,
 * created exclusively and retried on a clash. replace_whole_file then runs make_temp,
 * before_write, the write, an optional fsync, before_rename, close and rename in that order. On
 * any failure before the rename succeeds, it removes the temp file.
 */
#include "sys/whole_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/unique_fd.hpp"

namespace agent_core::sys {

namespace {

Error os_error(int err) {
  return Error(os_error_text(err));
}

uint64_t random_seed() {
  uint64_t seed = 0;
  // A short or failed getrandom falls back to the monotonic clock mixed with the process id.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == sizeof seed) return seed;
  // Without the kernel's randomness the names are merely more likely to meet, which the
  // exclusive create turns into another try.
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec)) ^
         (uint64_t(::getpid()) << 32);
}

}  // namespace

Result<void> write_all_fd(int fd, std::string_view data, size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A zero-byte write would otherwise loop forever.
    if (n == 0) return Error("failed to write whole buffer");
    written += size_t(n);
  }
  return Ok();
}

int create_unique_temp(int dir_fd, const char* name, std::string& temp) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  uint64_t value = random_seed();
  for (int tries = 0; tries < 100; ++tries) {
    temp = "." + std::string(name) + ".tmp-";
    uint64_t v = value;
    // Six base-62 digits taken from the seed, lowest first.
    for (int i = 0; i < 6; ++i, v /= 62) temp.push_back(kChars[v % 62]);
    const int fd = ::openat(dir_fd, temp.c_str(), kFlags, 0600);
    // Only a name clash retries; any other failure returns -1 with errno from openat.
    if (fd >= 0 || errno != EEXIST) return fd;
    // A 64-bit linear congruential step gives the next candidate; after 100 clashes, EEXIST is
    // reported.
    value = value * 6364136223846793005u + 1442695040888963407u;
  }
  errno = EEXIST;
  return -1;
}

Result<void> replace_whole_file(int dir_fd, const char* name, std::string_view bytes, bool sync,
                                const ReplaceSteps& steps) {
  std::string temp;
  UniqueFd fd(steps.make_temp(dir_fd, name, temp));
  if (!fd.valid()) return os_error(errno);
  auto given_up = [&](Result<void> failure) {
    // Closed before the unlink; the unlink's own failure is not reported.
    fd.reset();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return failure;
  };
  if (steps.before_write) {
    if (auto r = steps.before_write(fd.get()); !r.ok()) return given_up(std::move(r));
  }
  size_t written = 0;
  if (auto r = write_all_fd(fd.get(), bytes, written); !r.ok()) return given_up(std::move(r));
  if (sync && ::fsync(fd.get()) != 0) return given_up(os_error(errno));
  if (steps.before_rename) {
    if (auto r = steps.before_rename(fd.get()); !r.ok()) return given_up(std::move(r));
  }
  // close is checked because it can report a write error that the earlier calls did not.
  if (int err = fd.close(); err != 0) return given_up(os_error(err));
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name) != 0) return given_up(os_error(errno));
  // The new content is in place by now: a directory that cannot be flushed (one opened only as
  // a path) leaves nothing to undo.
  if (sync) (void)::fsync(dir_fd);
  return Ok();
}

}  // namespace agent_core::sys
