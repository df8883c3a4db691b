#pragma once
// The console's view of the agent, scripted: a held snapshot or summary is returned, an absent
// one fails the way an unreachable agent does.
#include <optional>
#include <string>

#include "console/actions.hpp"

namespace korven_test {

class FakeAgentSource : public korven_core::console::AgentSource {
 public:
  std::string url = "http://127.0.0.1:9100";
  std::optional<agent_core::status::StatusSnapshot> status;
  std::optional<korven_orchestrator::PubMetrics> orch;
  mutable int status_calls = 0;

  const std::string& base_url() const override { return url; }
  agent_core::Result<agent_core::status::StatusSnapshot> fetch_status() const override {
    ++status_calls;
    if (status) return *status;
    return agent_core::Error("Connection refused").context("connecting to agent");
  }
  agent_core::Result<korven_orchestrator::PubMetrics> fetch_orchestrator_metrics() const override {
    if (orch) return *orch;
    return agent_core::Error("requesting /orchestrator/metrics: 500");
  }
};

}  // namespace korven_test
