#include "collectors/app.hpp"

#include <array>
#include <utility>
#include <variant>

#include "base/logging.hpp"
#include "curl/http_client.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "text/format.hpp"
#include "text/text_decode.hpp"

namespace agent_core::collectors {

namespace {
constexpr std::string_view kTarget = "agent_core::collectors::app";

constexpr std::array<std::string_view, 4> kTokenCounters = {
    "vllm:generation_tokens_total",
    "vllm:prompt_tokens_total",
    "tgi_generated_tokens",
    "model_tokens_total",
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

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
    if (auto value = text::parse_f64(last_word(line))) {
      sum.total += *value;
      sum.found = true;
    }
  }
  return sum;
}

AppCollector::AppCollector(status::StatusState status, std::string url, std::string agent_label,
                           CollectorEnv env, std::chrono::milliseconds timeout)
    : status_(std::move(status)),
      url_(std::move(url)),
      agent_label_(std::move(agent_label)),
      env_(std::move(env)),
      client_(std::make_unique<curl::HttpGetClient>(timeout)) {}

AppCollector::~AppCollector() = default;

std::optional<MappedString> AppCollector::fetch_metrics() {
  auto outcome = client_->get(url_);
  if (auto* failure = std::get_if<curl::HttpGetError>(&outcome)) {
    if (failure->kind == curl::HttpFailure::Request) {
      logging::debug(kTarget, "Failed to fetch app metrics from " + text::escape_for_log(url_) +
                                  ": " + text::escape_for_log(failure->message));
    }
    return std::nullopt;
  }
  auto& reply = std::get<curl::HttpReply>(outcome);
  return text::decode_to_utf8(std::move(reply.body), text::charset_of(reply.content_type));
}

boost::asio::awaitable<Result<void>> AppCollector::collect(metrics::MetricsRegistry& registry) {
  auto fetch = [this] { return fetch_metrics(); };
  std::optional<MappedString> page = co_await runtime::run_blocking(env_.blocking, fetch);
  if (!page) {
    if (!warned_) {
      logging::warn(kTarget, "App metrics endpoint unreachable at " + text::escape_for_log(url_));
      warned_ = true;
    }
    co_return Ok();
  }
  TokenSum sum = sum_token_lines(*page);
  if (!sum.found) co_return Ok();
  uint64_t now = env_.clock->monotonic_ns();
  if (last_total_ && last_instant_ns_) {
    double dt = now > *last_instant_ns_ ? static_cast<double>(now - *last_instant_ns_) / 1e9 : 0.0;
    if (sum.total >= *last_total_ && dt > 0) {
      double rate = (sum.total - *last_total_) / dt;
      registry.app_tokens_per_sec.set(rate);
      status_.set_app_metrics(rate);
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
