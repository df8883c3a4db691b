#pragma once
// How the host readers reach the kernel's files: the calls of io_lines, each announced before
// the file is touched and again once it returned, so that whoever runs a reader can tell which
// file a read that never returns is stuck on, and can refuse a file known to hang. This class
// itself announces to no one.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sys/io_lines.hpp"

namespace agent_core::sys {

class FileReader {
 public:
  FileReader() = default;
  virtual ~FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // As io::read_file, io::read_text_file, io::read_file_reporting, io::read_text_reporting,
  // io::list_dir, io::exists and io::read_link.
  std::optional<std::string> read_file(const std::string& path,
                                       std::size_t max_bytes = io::kMaxFileBytes);
  std::optional<std::string> read_text_file(const std::string& path,
                                            std::size_t max_bytes = io::kMaxFileBytes);
  io::FileRead read_file_reporting(const std::string& path,
                                   std::size_t max_bytes = io::kMaxFileBytes);
  io::FileRead read_text_reporting(const std::string& path,
                                   std::size_t max_bytes = io::kMaxFileBytes);
  std::optional<std::vector<std::string>> list_dir(const std::string& path);
  bool exists(const std::string& path);
  std::optional<std::string> read_link(const std::string& path);

 protected:
  // Before `path` is touched; may throw to refuse it, and the call then throws that.
  virtual void entering(const std::string& path) { (void)path; }
  // Once the call on the path entered last has returned, or thrown.
  virtual void left() {}

 private:
  template <class Call>
  auto on(const std::string& path, Call call);
};

}  // namespace agent_core::sys
