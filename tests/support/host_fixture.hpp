#pragma once
// A temporary host root for collector tests: fixture readings are copied into it one after
// another, so one collector sees successive readings at the same paths.
#include <filesystem>
#include <string>

#include "sys/host_paths.hpp"

namespace korven_test {

class HostFixture {
 public:
  HostFixture();
  ~HostFixture();
  HostFixture(const HostFixture&) = delete;
  HostFixture& operator=(const HostFixture&) = delete;

  // Copies tests/fixtures/<relative> over the root (files replaced, others kept, symbolic
  // links copied as links). A later layer must not hold a link the root already has.
  void load(const std::string& relative);
  // Writes one file below the root, creating its directories.
  void write(const std::string& relative, const std::string& text);
  void remove(const std::string& relative);

  const std::filesystem::path& root() const { return root_; }
  // proc = <root>/proc, sys = <root>/sys.
  agent_core::sys::HostPaths paths() const;

 private:
  std::filesystem::path root_;
};

}  // namespace korven_test
