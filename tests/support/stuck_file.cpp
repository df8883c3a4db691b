#include "support/stuck_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace korven_test {

namespace fs = std::filesystem;

StuckFile::StuckFile(fs::path path) : path_(std::move(path)) {
  fs::create_directories(path_.parent_path());
  fs::remove_all(path_);
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
}

void StuckFile::move_to(fs::path to) {
  fs::rename(path_, to);
  path_ = std::move(to);
}

void StuckFile::release() {
  if (released_) return;
  released_ = true;
  // Opened for both ends it never blocks, and it is the writer that readers waiting in open()
  // need; closed once the name is gone, it ends their reads, and no one can open it again.
  const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ::unlink(path_.c_str());
  if (fd >= 0) ::close(fd);
}

std::string no_answer_error(const std::string& path) {
  // Written out, not derived from the constant: the deadline is a second, whatever the code says.
  return "reading " + path + ": no answer within 1000 ms";
}

std::string held_error(const std::string& path) {
  return "reading " + path + ": an earlier read of it has not returned";
}

bool all_returned(const agent_core::runtime::HostReads& reads) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reads.unfinished() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return reads.unfinished() == 0;
}

}  // namespace korven_test
