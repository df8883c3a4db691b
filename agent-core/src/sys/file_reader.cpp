/*
 * Each public read forwards to the io function of the same name through `on`, which calls the
 * virtual entering(path) before the call and left() after it returns or throws.
 */
#include "sys/file_reader.hpp"

namespace agent_core::sys {

template <class Call>
auto FileReader::on(const std::string& path, Call call) {
  entering(path);
  // The guard is built only after entering returns, so a path that entering refuses by throwing
  // never gets a matching left(); the guard's destructor runs left() on both return and exception.
  struct Leave {
    FileReader& reader;
    ~Leave() { reader.left(); }
  } leave{*this};
  // The result is produced before the guard's destructor runs, so left() always follows the read
  // itself.
  return call();
}

std::optional<std::string> FileReader::read_file(const std::string& path, std::size_t max_bytes) {
  return on(path, [&] { return io::read_file(path, max_bytes); });
}

std::optional<std::string> FileReader::read_text_file(const std::string& path,
                                                      std::size_t max_bytes) {
  return on(path, [&] { return io::read_text_file(path, max_bytes); });
}

io::FileRead FileReader::read_file_reporting(const std::string& path, std::size_t max_bytes) {
  return on(path, [&] { return io::read_file_reporting(path, max_bytes); });
}

io::FileRead FileReader::read_text_reporting(const std::string& path, std::size_t max_bytes) {
  return on(path, [&] { return io::read_text_reporting(path, max_bytes); });
}

std::optional<std::vector<std::string>> FileReader::list_dir(const std::string& path) {
  return on(path, [&] { return io::list_dir(path); });
}

bool FileReader::exists(const std::string& path) {
  return on(path, [&] { return io::exists(path); });
}

std::optional<std::string> FileReader::read_link(const std::string& path) {
  return on(path, [&] { return io::read_link(path); });
}

}  // namespace agent_core::sys
