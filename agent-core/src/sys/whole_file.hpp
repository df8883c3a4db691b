#pragma once
// Writing files whole: every byte of a buffer to a descriptor, and a file's content replaced by
// a new file renamed over it, so that a reader or a crash finds the old content or the new,
// never part of either, and a link in the file's place is replaced, never written through.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace agent_core::sys {

// Writes every byte, going on after an interruption; `written` says how many went out.
Result<void> write_all_fd(int fd, std::string_view data, size_t& written);

// Makes the new file for the next content of `name` in the directory `dir_fd`, open for
// writing, and puts its name in `temp`; -1 with errno set.
using TempFileMaker = std::function<int(int dir_fd, const char* name, std::string& temp)>;

// ".NAME.tmp-XXXXXX" with six random characters, created exclusively (never over or through
// what stands there, nor as a terminal) with mode 0600: for a directory that others may write
// in at the same time.
int create_unique_temp(int dir_fd, const char* name, std::string& temp);

struct ReplaceSteps {
  TempFileMaker make_temp = create_unique_temp;
  // Runs on the new file before its bytes are written (its owner, its mode); an error ends the
  // replace.
  std::function<Result<void>(int fd)> before_write;
  // Runs on the written file just before the rename; an error ends the replace.
  std::function<Result<void>(int fd)> before_rename;
};

// Replaces `name` in the directory `dir_fd` with `bytes`: a new file from steps.make_temp,
// written whole, with `sync` flushed to the disk before the rename and the directory flushed
// after it, then renamed over `name`. On any error the new file is removed and `name` is left
// as it was. Errors come back without context: the operating system's, write_all_fd's own when a
// write takes no byte, or a step's.
Result<void> replace_whole_file(int dir_fd, const char* name, std::string_view bytes, bool sync,
                                const ReplaceSteps& steps = {});

}  // namespace agent_core::sys
