#pragma once
// The store's file primitives and durability rules, internal to the store: its files are reached
// through the descriptor of the directory that holds them, never through a link, and opened only
// once they are seen to be regular files; they are replaced whole by a new file renamed over
// them, copied to a file of the store's own when they gained other names (hard links), read whole
// only under a cap, and the index files are written so that an index covers its samples file.
// The rules themselves are told beside each definition in store_files.cpp.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "tsdb/records.hpp"

namespace agent_core::tsdb {

inline constexpr std::string_view kTarget = "agent_core::tsdb";
inline constexpr const char* kSamplesFile = "samples.jsonl";
inline constexpr const char* kIndexFile = "index.json";
inline constexpr const char* kMetaFile = "meta.json";

// The directory the store's files are reached through: the descriptor of the root it locked (or,
// for tests and benchmarks, merely opened), and the path it had then, which only names things in
// texts.
struct StoreRoot {
  UniqueFd fd;
  std::filesystem::path path;
};
// Opens a root directory for reaching its blocks (no lock).
Result<std::shared_ptr<const StoreRoot>> open_store_root(const std::filesystem::path& path);

// Errors from errno values, and paths as texts show them.
Error os_error(int err);
Error os_error(const std::error_code& ec);
std::string shown(const std::filesystem::path& p);

// Directories.
Result<void> create_dir_all(const std::filesystem::path& dir);
// A block directory of the root, opened (and made first when `create`, for writing in it) without
// following a link; -1 with errno set on failure, EXDEV for one on another mount.
int open_block_dir(int root_fd, const std::string& name, bool create);

// Opening, writing and reading the store's files in the directory `dir_fd`; none is opened when
// a file from elsewhere is mounted in its place (EXDEV).
int open_store_file_at(int dir_fd, const char* name, int flags, mode_t mode = 0);
// For tests: the same, `between` run after each look at the name and before the open, so that a
// test can put something else in the file's place there.
int open_store_file_at(int dir_fd, const char* name, int flags, mode_t mode,
                       const std::function<void()>& between);
bool pread_full(int fd, char* buf, size_t len, uint64_t offset, size_t& got);
// Where the file's data goes on at or after `offset`, below `end`: past a hole of a sparse file,
// which holds no line, and `end` when only a hole is left. `offset` itself where the file system
// cannot tell. A file's length costs nothing on disk, so that no reader spends its time on one.
uint64_t next_data_at(int fd, uint64_t offset, uint64_t end);
int unshare_samples_file(int dir_fd);
int open_samples_for_append(int dir_fd);
Result<std::optional<std::string>> read_capped_file_at(int dir_fd, const char* name, size_t cap);

// Whether what `child_fd` has open lies on the mount of the directory `parent_fd`: one on another
// (a bind mount of a file or directory from elsewhere) is not the store's, however it is named.
// Told by the mounts' ids; without them, the two pass for one mount.
bool on_same_mount(int parent_fd, int child_fd);
// The same for what a walk counts, removes or goes down into: without the mounts' ids the
// devices decide, so a mount that cannot be told is never taken for the store's.
bool walks_on_same_mount(int parent_fd, int child_fd);
// The id of the mount that what `fd` has open lies on, where the kernel tells it: by statx, or by
// /proc where statx is refused or tells none.
std::optional<uint64_t> mount_id_of(int fd);

// An entry of a directory as looked at without following a link. `foreign` when it lies on
// another mount than the directory (a file or directory bind-mounted there, or a file system
// mounted there): nothing of it is the store's.
struct EntryStat {
  mode_t mode = 0;
  dev_t dev = 0;  // as fstat tells them
  ino_t ino = 0;
  uint64_t size = 0;
  uint64_t blocks = 0;  // of 512 bytes
  bool foreign = false;
};
// Looks at `name` in the directory `dir_fd`, whose mount is `dir_mount` (mount_id_of), by statx,
// or where that is refused (a filter of system calls) through a descriptor of the entry alone.
// False with errno set when it cannot be looked at.
bool look_at_entry(int dir_fd, std::optional<uint64_t> dir_mount, const char* name, EntryStat& out);

// Told of what a walk could not look at or into (it is neither counted nor removed): its path
// below the directory walked, and why.
using UnseenEntry = std::function<void(const std::string& below, int err)>;

// The index files and the file times that tell whether an index covers its samples file.
bool before(const struct timespec& a, const struct timespec& b);
Result<void> write_index_files(int dir_fd, const std::filesystem::path& dir, const BlockMeta& meta,
                               int samples_fd);

}  // namespace agent_core::tsdb
