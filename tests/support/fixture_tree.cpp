/*
 * Keeps a uniquely named scratch directory for the life of the object, and builds or edits files
 * below it by relative path. The destructor removes the whole tree.
 */
#include "support/fixture_tree.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace korven_test {

namespace fs = std::filesystem;

FixtureTree::FixtureTree() {
  std::string pattern = (fs::temp_directory_path() / "korven-tree-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer in place, so pattern then holds the created directory's
  // name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

FixtureTree::~FixtureTree() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(root_, ignored);
}

std::string FixtureTree::path(std::string_view relative) const {
  // An empty relative path yields the root itself.
  if (relative.empty()) return root_.string();
  return (root_ / relative).string();
}

void FixtureTree::copy_from(const fs::path& source) {
  // Copies the contents of source into the root, not source itself; links stay links and existing
  // files are replaced.
  fs::copy(source, root_,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks |
               fs::copy_options::overwrite_existing);
}

void FixtureTree::write(std::string_view relative, std::string_view content) const {
  fs::path target = root_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Checking the stream after the write also catches a failure to open the file.
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

void FixtureTree::symlink(std::string_view target, std::string_view relative) const {
  fs::path link = root_ / relative;
  fs::create_directories(link.parent_path());
  // The target is stored as given; a relative target resolves from the link's own directory. This
  // throws if something already exists at the link path.
  fs::create_symlink(fs::path(target), link);
}

void FixtureTree::remove(std::string_view relative) const {
  // Removes a file, or a directory with everything below it; a missing path is not an error.
  fs::remove_all(root_ / relative);
}

}  // namespace korven_test
