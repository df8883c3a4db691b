#include "collectors/cpu_frequency.hpp"

#include <string>
#include <vector>

#include "runtime/host_reads.hpp"

namespace agent_core::collectors {

boost::asio::awaitable<std::optional<Error>> refresh_cpu_frequency(runtime::HostReads* reads,
                                                                   sys::SysInfo& sys) {
  const std::vector<std::string> paths = sys.cpu_frequency_paths();
  // A named job: temporaries inside a co_await expression are mishandled by some compilers.
  auto read = [paths](std::size_t i, sys::FileReader& files) {
    return files.read_text_file(paths[i]);
  };
  auto texts = co_await runtime::run_each_reading(reads, paths.size(), std::move(read));
  std::optional<Error> late;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (texts[i].ok()) {
      sys.take_cpu_frequency(i, *texts[i]);
    } else {
      sys.take_cpu_frequency(i, std::nullopt);
      if (!late) late = std::move(texts[i]).error();
    }
  }
  co_return late;
}

}  // namespace agent_core::collectors
