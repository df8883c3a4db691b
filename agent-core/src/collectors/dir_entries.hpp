#pragma once
// The entries of one host directory (the powercap zones, the hwmon chips, the NUMA nodes), found
// a reading each: the listing is one reading and each entry another, so that a file that does
// not answer costs only the entry it belongs to. What answered is kept; an entry that did not is
// read again at each later collection until it does. A directory that is missing or cannot be
// listed has no entries.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "runtime/host_reads.hpp"

namespace agent_core::collectors {

// What one round of readings did.
struct EntriesFound {
  bool joined = false;        // an entry was read, so what the directory gives has changed
  std::optional<Error> late;  // the first reading that did not answer, in the listing's order
};

template <class Found>
class DirEntries {
 public:
  explicit DirEntries(std::string dir) : dir_(std::move(dir)) {}

  // The readings still to make: the listing until it has answered, then every entry not yet
  // read. read(dir, entry, sys::FileReader&) gives an entry's Found from that entry's files.
  template <class Read>
  boost::asio::awaitable<EntriesFound> find(runtime::HostReads* reads, Read read);

  // Listed, and every entry read.
  bool settled() const {
    if (!names_) return false;
    for (const auto& found : found_)
      if (!found) return false;
    return true;
  }

  // f(const Found&) for each entry read, in the listing's order.
  template <class F>
  void for_each_found(F f) const {
    for (const auto& found : found_)
      if (found) f(*found);
  }

 private:
  std::string dir_;
  std::optional<std::vector<std::string>> names_;  // nothing until the listing has answered
  std::vector<std::optional<Found>> found_;        // by listing position; nothing: not read
};

template <class Found>
template <class Read>
boost::asio::awaitable<EntriesFound> DirEntries<Found>::find(runtime::HostReads* reads, Read read) {
  EntriesFound step;
  if (!names_) {
    // Named jobs: temporaries inside a co_await expression are mishandled by some compilers.
    auto list = [dir = dir_](sys::FileReader& files) { return files.list_dir(dir); };
    Result<std::optional<std::vector<std::string>>> listed =
        co_await runtime::run_reads(reads, std::move(list));
    if (!listed.ok()) {
      step.late = std::move(listed).error();
      co_return step;
    }
    names_ = listed->value_or(std::vector<std::string>{});
    found_.assign(names_->size(), std::nullopt);
  }
  std::vector<std::size_t> unread;
  std::vector<std::string> unread_names;
  for (std::size_t i = 0; i < found_.size(); ++i) {
    if (found_[i]) continue;
    unread.push_back(i);
    unread_names.push_back((*names_)[i]);
  }
  if (unread.empty()) co_return step;
  auto read_entry = [dir = dir_, names = std::move(unread_names), read](std::size_t k,
                                                                        sys::FileReader& files) {
    return read(dir, names[k], files);
  };
  auto entries = co_await runtime::run_each_reading(reads, unread.size(), std::move(read_entry));
  for (std::size_t k = 0; k < unread.size(); ++k) {
    if (!entries[k].ok()) {
      if (!step.late) step.late = std::move(entries[k]).error();
      continue;
    }
    found_[unread[k]].emplace(std::move(*entries[k]));
    step.joined = true;
  }
  co_return step;
}

}  // namespace agent_core::collectors
