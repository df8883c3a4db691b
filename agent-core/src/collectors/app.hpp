#pragma once
// Application collector: an inference server's token counters, turned into tokens per second
// and tokens per watt.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mapped_string.hpp"
#include "collectors/collector.hpp"
#include "status/state.hpp"

namespace agent_core::curl {
class HttpGetClient;
}

namespace agent_core::collectors {

struct TokenSum {
  double total = 0;
  bool found = false;
};

// Adds up the last word of every line that starts with one of the known token counter names.
TokenSum sum_token_lines(std::string_view page);

class AppCollector final : public Collector {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{2000};

  AppCollector(status::StatusState status, std::string url, std::string agent_label,
               CollectorEnv env, std::chrono::milliseconds timeout = kRequestTimeout);
  ~AppCollector() override;

  std::string_view name() const override { return "app"; }
  boost::asio::awaitable<Result<void>> collect(metrics::MetricsRegistry& registry) override;

  // The page's text, or nothing when the request or the body read failed. Blocking.
  std::optional<MappedString> fetch_metrics();

 private:
  status::StatusState status_;
  std::string url_;
  std::string agent_label_;
  CollectorEnv env_;
  std::unique_ptr<curl::HttpGetClient> client_;
  std::optional<double> last_total_;
  std::optional<uint64_t> last_instant_ns_;
  bool warned_ = false;
};

}  // namespace agent_core::collectors
