#include "collectors/cpu_frequency.hpp"

#include <string>
#include <vector>

#include "runtime/host_reads.hpp"

namespace agent_core::collectors {

boost::asio::awaitable<std::optional<Error>> CpuFrequencyReads::refresh(runtime::HostReads* reads,
                                                                        sys::SysInfo& sys) {
  const std::vector<std::string> all = sys.cpu_frequency_paths();
  answered_.resize(all.size(), false);
  std::vector<std::size_t> unread;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (answered_[i]) continue;
    unread.push_back(i);
    paths.push_back(all[i]);
  }
  // The job owns its paths: a worker left in a read may outlive this call. A named job:
  // temporaries inside a co_await expression are mishandled by some compilers.
  auto read = [paths = std::move(paths)](std::size_t k, sys::FileReader& files) {
    return files.read_text_file(paths[k]);
  };
  auto texts = co_await runtime::run_each_reading(reads, unread.size(), std::move(read));
  std::optional<Error> late;
  for (std::size_t k = 0; k < unread.size(); ++k) {
    const std::size_t i = unread[k];
    if (texts[k].ok()) {
      sys.take_cpu_frequency(i, *texts[k]);
      answered_[i] = true;
    } else {
      sys.take_cpu_frequency(i, std::nullopt);
      if (!late) late = std::move(texts[k]).error();
    }
  }
  done_ = !late;
  co_return late;
}

}  // namespace agent_core::collectors
