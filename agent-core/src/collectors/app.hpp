#pragma once
// Application collector: an inference server's token counters, turned into tokens per second
// and tokens per watt.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mapped_string.hpp"
#include "collectors/collector.hpp"
#include "status/state.hpp"

namespace agent_core::runtime {
class BoundedCalls;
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

  // Gets the page at a URL, blocking: nothing when the request or the body read failed.
  using PageFetch = std::function<std::optional<MappedString>(const std::string& url)>;
  // The agent's own: a GET over libcurl that gives up after `timeout`.
  static PageFetch http_fetch(std::chrono::milliseconds timeout);

  AppCollector(status::StatusState status, std::string url, std::string agent_label,
               CollectorEnv env, std::chrono::milliseconds timeout = kRequestTimeout);
  // With `fetch` in place of the GET; a fetch still out a second past `timeout` is given up.
  AppCollector(status::StatusState status, std::string url, std::string agent_label,
               CollectorEnv env, std::chrono::milliseconds timeout, PageFetch fetch);
  ~AppCollector() override;

  std::string_view name() const override { return "app"; }
  boost::asio::awaitable<Result<void>> collect(metrics::MetricsRegistry& registry) override;

  // The page's text, or nothing when the request or the body read failed. Blocking.
  std::optional<MappedString> fetch_metrics();
  // Fetches given up that have not returned yet.
  std::size_t unfinished_fetches() const;

 private:
  status::StatusState status_;
  std::string url_;
  std::string agent_label_;
  CollectorEnv env_;
  // Shared with a fetch given up, which may return after the collector has gone.
  std::shared_ptr<const PageFetch> fetch_;
  std::unique_ptr<runtime::BoundedCalls> fetches_;
  std::optional<double> last_total_;
  std::optional<uint64_t> last_instant_ns_;
  bool warned_ = false;
};

}  // namespace agent_core::collectors
