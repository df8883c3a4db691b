/*
 * Fetches an inference server's metrics page, sums its token counters and turns the growth between
 * two collections into tokens per second, set in the registry and the status, plus tokens per watt
 * when the status can give it. Fetches run on a bounded worker pool with a deadline, so one that
 * hangs costs a tick but never blocks the next. The last total, its instant and whether the
 * unreachable warning was logged carry over between collections.
 */
#include "collectors/app.hpp"

#include <array>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "curl/http_client.hpp"
#include "metrics/registry.hpp"
#include "runtime/bounded_calls.hpp"
#include "text/format.hpp"
#include "text/text_decode.hpp"

namespace agent_core::collectors {

namespace {
constexpr std::string_view kTarget = "agent_core::collectors::app";

// Matched as prefixes, so labelled series such as a name followed by braces count too; every
// matching line is added in.
constexpr std::array<std::string_view, 4> kTokenCounters = {
    "vllm:generation_tokens_total",
    "vllm:prompt_tokens_total",
    "tgi_generated_tokens",
    "model_tokens_total",
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// For example, a line ending in "} 42  " gives "42"; a line with no non-space character gives an
// empty view.
std::string_view last_word(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && is_space(line[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !is_space(line[start - 1])) --start;
  return line.substr(start, end - start);
}
}  // namespace

TokenSum sum_token_lines(std::string_view page) {
  TokenSum sum;
  size_t pos = 0;
  // The bound includes size() so that a last line without a newline is still read; setting pos
  // past the end stops the loop. An empty page yields one empty line, which is skipped.
  while (pos <= page.size()) {
    size_t nl = page.find('\n', pos);
    std::string_view line = page.substr(pos, nl == std::string_view::npos ? page.npos : nl - pos);
    pos = nl == std::string_view::npos ? page.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    bool counter = false;
    for (std::string_view name : kTokenCounters) {
      if (line.substr(0, name.size()) == name) {
        counter = true;
        break;
      }
    }
    if (!counter) continue;
    // A value that does not parse adds nothing and does not count as found.
    if (auto value = text::parse_f64(last_word(line))) {
      sum.total += *value;
      sum.found = true;
    }
  }
  return sum;
}

AppCollector::PageFetch AppCollector::http_fetch(std::chrono::milliseconds timeout) {
  // One client for every fetch: it keeps its connection and buffers; fetches never overlap.
  auto client = std::make_shared<curl::HttpGetClient>(timeout);
  return [client](const std::string& url) -> std::optional<MappedString> {
    auto outcome = client->get(url);
    if (auto* failure = std::get_if<curl::HttpGetError>(&outcome)) {
      // Only request failures are logged here; other failure kinds give nothing without a message.
      if (failure->kind == curl::HttpFailure::Request) {
        logging::debug(kTarget, "Failed to fetch app metrics from " + text::escape_for_log(url) +
                                    ": " + text::escape_for_log(failure->message));
      }
      return std::nullopt;
    }
    auto& reply = std::get<curl::HttpReply>(outcome);
    // The body is converted to UTF-8 by the charset named in the Content-Type header.
    return text::decode_to_utf8(std::move(reply.body), text::charset_of(reply.content_type));
  };
}

AppCollector::AppCollector(status::StatusState status, std::string url, std::string agent_label,
                           CollectorEnv env, std::chrono::milliseconds timeout)
    : AppCollector(std::move(status), std::move(url), std::move(agent_label), std::move(env),
                   timeout, http_fetch(timeout)) {}

AppCollector::AppCollector(status::StatusState status, std::string url, std::string agent_label,
                           CollectorEnv env, std::chrono::milliseconds timeout, PageFetch fetch)
    : status_(std::move(status)),
      url_(std::move(url)),
      agent_label_(std::move(agent_label)),
      env_(std::move(env)),
      fetch_(std::make_shared<const PageFetch>(std::move(fetch))),
      // A fetch can outlast its own time-out (the HTTP library waits for a name look-up that
      // does not answer): room for a second worker while one is out, whose fetch is refused.
      fetches_(std::make_unique<runtime::BoundedCalls>(
          runtime::BoundedCallsOptions{.deadline = timeout + std::chrono::seconds(1),
                                       .max_workers = 2,
                                       .parallel = 1,
                                       .work = "fetching app metrics",
                                       .held = "a fetch"})) {}

AppCollector::~AppCollector() = default;

std::optional<MappedString> AppCollector::fetch_metrics() {
  return (*fetch_)(url_);
}

std::size_t AppCollector::unfinished_fetches() const {
  return fetches_->unfinished();
}

boost::asio::awaitable<Result<void>> AppCollector::collect(metrics::MetricsRegistry& registry) {
  // A fetch past its deadline, or refused while an earlier one is out, finds the endpoint as
  // unreachable as one that timed out.
  auto job = [fetch = fetch_, url = url_](runtime::CallWatch& watch) {
    const runtime::EnteredCall entered(watch, {"app", "fetching " + url, "an earlier fetch"});
    return (*fetch)(url);
  };
  Result<std::optional<MappedString>> fetched = co_await fetches_->run(std::move(job));
  std::optional<MappedString> page;
  if (fetched.ok()) {
    page = std::move(fetched.value());
  } else {
    logging::debug(kTarget, "Failed to fetch app metrics from " + text::escape_for_log(url_) +
                                ": " + text::escape_for_log(fetched.error().log_text()));
  }
  if (!page) {
    // Warned once per outage: warned_ is cleared only after a page with token counters.
    if (!warned_) {
      logging::warn(kTarget, "App metrics endpoint unreachable at " + text::escape_for_log(url_));
      warned_ = true;
    }
    co_return Ok();
  }
  TokenSum sum = sum_token_lines(*page);
  // A page without counters leaves the reference and the warning flag untouched.
  if (!sum.found) co_return Ok();
  uint64_t now = env_.clock->monotonic_ns();
  // The first page with counters only sets the reference. With totals of 1000 and then 1500 read 5
  // s apart, the rate is 100 tokens/s. A total that fell, such as after a server restart, gives no
  // rate, but it still becomes the reference.
  if (last_total_ && last_instant_ns_) {
    double dt = seconds_between(*last_instant_ns_, now);
    if (sum.total >= *last_total_ && dt > 0) {
      double rate = (sum.total - *last_total_) / dt;
      registry.app_tokens_per_sec.set(rate);
      status_.set_app_metrics(rate);
      // Read after set_app_metrics, so the per-watt figure uses this rate.
      status::StatusSnapshot snapshot = status_.snapshot();
      if (snapshot.app_tokens_per_watt) {
        registry.ai_tokens_per_watt.with({agent_label_}).set(*snapshot.app_tokens_per_watt);
      }
    }
  }
  last_total_ = sum.total;
  last_instant_ns_ = now;
  warned_ = false;
  co_return Ok();
}

}  // namespace agent_core::collectors
