#pragma once
// The store's file primitives and durability rules, internal to the store: its files are opened
// never through a link and only as regular files, replaced whole by a new file renamed over them,
// copied to a file of the store's own when they gained other names (hard links), read whole only
// under a cap, and the index files are written so that an index covers its samples file. The
// rules themselves are told beside each definition in store_files.cpp.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "result.hpp"
#include "tsdb/records.hpp"

namespace agent_core::tsdb {

inline constexpr std::string_view kTarget = "agent_core::tsdb";

// Errors from errno values, and paths as texts show them.
Error os_error(int err);
Error os_error(const std::error_code& ec);
std::string shown(const std::filesystem::path& p);

// Directories.
Result<void> create_dir_all(const std::filesystem::path& dir);
Result<void> create_block_dir(const std::filesystem::path& dir);

// Opening, writing and reading the store's files.
int open_store_file(const std::filesystem::path& path, int flags, mode_t mode = 0);
Result<void> write_all_fd(int fd, std::string_view data, size_t& written);
bool pread_full(int fd, char* buf, size_t len, uint64_t offset, size_t& got);
int unshare_samples_file(const std::filesystem::path& path);
int open_samples_for_append(const std::filesystem::path& path);
Result<std::optional<std::string>> read_capped_file(const std::filesystem::path& path, size_t cap);

// The index files and the file times that tell whether an index covers its samples file.
bool before(const struct timespec& a, const struct timespec& b);
Result<void> write_index_files(const std::filesystem::path& dir, const BlockMeta& meta,
                               int samples_fd);

}  // namespace agent_core::tsdb
