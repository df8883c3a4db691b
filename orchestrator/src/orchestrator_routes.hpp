#pragma once
// The orchestrator's HTTP routes (register, submit, metrics), each behind the bearer check,
// with audit events on the "audit" target.
#include <optional>
#include <string>

#include "http/router.hpp"
#include "orchestrator_state.hpp"

namespace korven_orchestrator {

// The bearer check, both of its audit events in one place. `authorize` allows the request when
// no token is configured or when its first Authorization header is exactly "Bearer " + token
// (compared in constant time); otherwise it audits the refusal. `audit_pass` audits a request
// that passed, once its handler has accepted it, so a refused body leaves no audit event.
bool authorize(const agent_core::http::Headers& headers, const std::optional<std::string>& token);
void audit_pass(const std::optional<std::string>& token);

agent_core::http::Router routes(AppState state);

}  // namespace korven_orchestrator
