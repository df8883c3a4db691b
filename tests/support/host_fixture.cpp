#include "support/host_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace korven_test {

namespace fs = std::filesystem;

HostFixture::HostFixture() {
  static std::atomic<unsigned> serial{0};
  root_ = fs::temp_directory_path() /
          ("korven_host_" + std::to_string(::getpid()) + "_" + std::to_string(serial.fetch_add(1)));
  fs::remove_all(root_);
  fs::create_directories(root_ / "proc");
  fs::create_directories(root_ / "sys");
}

HostFixture::~HostFixture() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void HostFixture::load(const std::string& relative) {
  const fs::path source = fs::path(KORVEN_FIXTURES_DIR) / relative;
  if (!fs::is_directory(source)) throw std::runtime_error("no fixture " + source.string());
  // Links are kept as links, as the entries under /sys/class are: a later layer that rewrites
  // a device's file is then seen through its class entry too.
  fs::copy(source, root_,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks |
               fs::copy_options::overwrite_existing);
}

void HostFixture::write(const std::string& relative, const std::string& text) {
  const fs::path target = root_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
}

void HostFixture::remove(const std::string& relative) {
  fs::remove_all(root_ / relative);
}

agent_core::sys::HostPaths HostFixture::paths() const {
  return agent_core::sys::HostPaths{(root_ / "proc").string(), (root_ / "sys").string()};
}

}  // namespace korven_test
