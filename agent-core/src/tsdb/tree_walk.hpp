#pragma once
// A depth-first walk of what lies below an open directory of the store, for its size and its
// removal. It holds a bounded number of descriptors at any depth: each directory's names are read
// whole and its listing closed before the walk goes down, and it comes back up through "..",
// which must be the directory it left (a tree moved meanwhile ends the walk). It never follows a
// link, never goes into what lies on another mount, and goes into each directory once.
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

}  // namespace agent_core::tsdb
