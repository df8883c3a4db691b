/*
 * Prints the one-shot commands that read the running agent. Each command fetches through
 * AgentClient, builds its text and writes it with write_all, which flushes at once. metrics and
 * diagnostics print a header before they fetch, so on a failed fetch that line is already out when
 * the error returns. status_report only builds text and does no I/O.
 */
#include "commands_client.hpp"

#include <ostream>

#include "terminal_text.hpp"
#include "text/format_fixed.hpp"

namespace korven_core {

namespace {

// Every digit, and the sign as the number has it.
std::string fixed(double value, int decimals) {
  return agent_core::text::fixed(value, decimals, agent_core::text::ZeroSign::Keep);
}

std::string watts_or_na(const std::optional<double>& watts) {
  return watts ? fixed(*watts, 1) + " W" : "n/a";
}

// Mean of the values that are present; 0 when none is.
template <class Get>
double present_mean(const std::vector<agent_core::status::GpuStatus>& gpus, Get get) {
  double sum = 0;
  size_t count = 0;
  for (const auto& gpu : gpus) {
    // get returns an optional, and a GPU without the reading adds to neither sum nor count:
    // readings of 40 and 60 with a third GPU missing average 50, not 33.3.
    if (auto v = get(gpu)) {
      sum += *v;
      ++count;
    }
  }
  // With no GPUs, or no readings at all, the report prints 0.0 rather than n/a.
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

// Each piece is flushed at once: the header of `metrics` shows before the agent is asked.
void write_all(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
}

}  // namespace

std::string status_report(const agent_core::status::StatusSnapshot& s) {
  double util = present_mean(s.gpus, [](const auto& g) { return g.util_percent; });
  double power = present_mean(s.gpus, [](const auto& g) { return g.power_watts; });
  std::string out;
  out += "Node status\n";
  out += "KORVEN status (basic profile)\n";
  out += std::string("  Healthy: ") + (s.healthy ? "yes" : "no") + "\n";
  out += "  Load 1m: " + fixed(s.load_avg_1m, 2) + "\n";
  out += "  Node power: " + watts_or_na(s.node_power_watts) + "\n";
  out += "  GPUs: " + std::to_string(s.gpus.size()) + " detected\n";
  out += "    Avg util: " + fixed(util, 1) + "%\n";
  out += "    Avg power: " + fixed(power, 1) + " W\n";
  if (!s.last_errors.empty()) {
    out += "  Recent errors:\n";
    for (const auto& e : s.last_errors) {
      // Collector names and messages come from the agent's reply, so control characters are
      // blanked before they reach the terminal.
      out += "    [" + blank_control_characters(e.collector) + "] " +
             blank_control_characters(e.message) + " (" + std::to_string(e.unix_ms) + ")\n";
    }
  }
  return out;
}

agent_core::Result<void> command_status(const AgentClient& client, bool /*no_color*/,
                                        std::ostream& out) {
  auto status = client.fetch_status();
  // The fetch error is returned as is, with no added context.
  if (!status.ok()) return std::move(status).error();
  write_all(out, status_report(*status));
  return agent_core::Ok();
}

agent_core::Result<void> command_metrics(const AgentClient& client, MetricsProfile profile,
                                         std::ostream& out) {
  write_all(out, "KORVEN metrics snapshot (profile: " + std::string(debug_name(profile)) + ")\n");
  auto reply = client.http_get("/metrics");
  // Only a transport failure or a 404 becomes an error. A reply with any other status, a 500
  // included, is printed as the page.
  if (!reply.ok()) return agent_core::Error("unable to fetch /metrics: " + reply.error().message());
  if (reply->status == 404)
    return agent_core::Error("unable to fetch /metrics: requesting /metrics: 404");
  write_all(out, reply->body + "\n");
  return agent_core::Ok();
}

// The list users know the profiles by. No command picks metrics by them: `metrics` names the
// profile it was given and prints the agent's whole /metrics page.
void command_profiles(std::ostream& out) {
  out << "Available profiles:\n"
         "  basic     -> host + gpu core + power\n"
         "  full      -> everything (host, gpu, power, mcp, app)\n"
         "  gpu-only  -> GPU core + power only\n"
         "  power-only-> host power + gpu power\n";
  out.flush();
}

agent_core::Result<void> command_diagnostics(const AgentClient& client, std::ostream& out) {
  write_all(out, "Running KORVEN diagnostics...\n");
  auto status = client.fetch_status();
  // Unlike status, diagnostics puts "agent not reachable" in front of the fetch error.
  if (!status.ok()) return agent_core::Error("agent not reachable: " + status.error().message());
  std::string report;
  report += "  Agent reachable at " + client.base_url() + "\n";
  // The counts come from the snapshot's lists; their contents are not printed.
  report += "  GPU status entries: " + std::to_string(status->gpus.size()) + " (" +
            std::to_string(status->last_errors.size()) + " recent errors)\n";
  report += "  Node power: " + watts_or_na(status->node_power_watts) + "\n";
  write_all(out, report);
  return agent_core::Ok();
}

}  // namespace korven_core
