#pragma once
// A host file whose read never returns, as a stuck sensor bus gives: a FIFO in the file's place,
// which blocks its reader in open() until a writer comes. Released when it goes, so that no
// thread of the test stays blocked on it.
#include <filesystem>
#include <string>

#include "runtime/host_reads.hpp"

namespace korven_test {

class StuckFile {
 public:
  // Replaces whatever is at `path` (its directories made) with a FIFO.
  explicit StuckFile(std::filesystem::path path);
  ~StuckFile() { release(); }
  StuckFile(const StuckFile&) = delete;
  StuckFile& operator=(const StuckFile&) = delete;

  // Gives the FIFO another name, so that its old one can be something else again while its
  // readers stay in it (a directory whose listing has not returned, say).
  void move_to(std::filesystem::path to);

  // Lets every reader that opened it (or waits to) see its end, and removes it so that no later
  // reader blocks. Called again, it does nothing.
  void release();

 private:
  std::filesystem::path path_;
  bool released_ = false;
};

// The error of a read of `path` that kept its worker past the usual deadline, and that of one
// refused the file while that worker is still in it.
std::string no_answer_error(const std::string& path);
std::string held_error(const std::string& path);

// Waits (generously) until every worker of `reads` has come back.
bool all_returned(const agent_core::runtime::HostReads& reads);

}  // namespace korven_test
