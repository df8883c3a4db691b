#pragma once
// A depth-first walk of what lies below an open directory of the store, for its size and its
// removal, and the removal itself. It holds a bounded number of descriptors at any depth: each
// directory's names are read whole and its listing closed before the walk goes down, and it comes
// back up through "..", which must be the directory it left (a tree moved meanwhile ends the walk).
// It never follows a link, never goes into what lies on another mount, and goes into each directory
// once.
#include <functional>
#include <string>

#include "tsdb/store_files.hpp"

namespace agent_core::tsdb {

struct TreeVisit {
  // Every entry of every directory walked, `dir_fd` being that directory, before the walk goes
  // into any of its directories.
  std::function<void(int dir_fd, const char* name, const EntryStat& entry)> entry;
  // Once the walk has come back from the directory `name` of `dir_fd`. Optional.
  std::function<void(int dir_fd, const char* name)> left;
  // An entry that could not be looked at, or a directory that could not be opened or listed
  // (anything but one gone meanwhile). Optional.
  UnseenEntry unseen;
};

// Walks the tree below `dir_fd`. False with errno set (the first cause) when some of it could not
// be walked: an entry that could not be looked at, a listing or a directory that failed to open, a
// directory mounted or moved meanwhile, or one met twice.
bool walk_tree(int dir_fd, const TreeVisit& visit);

// Removes every entry of the directory, and every entry of those that are directories, never
// following a link nor removing what lies on another mount, with a bounded number of descriptors
// at any depth. False with errno set when something stayed.
bool remove_dir_entries(int dir_fd, const UnseenEntry& unseen = {});
// The removal's part of that walk, which remove_dir_entries walks with: each step of it removes
// what the walk has just reached, and the first cause of something staying is kept in
// `first_error` (0 while none). Its steps can be wrapped to act between them, in the middle of a
// removal.
TreeVisit removal_visit(int& first_error, UnseenEntry unseen);

}  // namespace agent_core::tsdb
