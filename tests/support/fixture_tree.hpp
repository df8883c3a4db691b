#pragma once
// A scratch directory tree for tests that need files which change between readings:
// fixture trees are copied in (symbolic links kept as links) and files rewritten in place.
#include <filesystem>
#include <string>
#include <string_view>

namespace korven_test {

class FixtureTree {
 public:
  FixtureTree();
  ~FixtureTree();
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string path(std::string_view relative = {}) const;

  // Copies the contents of a directory into the tree, replacing files that exist.
  void copy_from(const std::filesystem::path& source);
  // Writes a file (parents created), replacing its content.
  void write(std::string_view relative, std::string_view content) const;
  // Creates a symbolic link at `relative` pointing at `target` (parents created).
  void symlink(std::string_view target, std::string_view relative) const;
  void remove(std::string_view relative) const;

 private:
  std::filesystem::path root_;
};

}  // namespace korven_test
