/*
 * Formats why a task ended abnormally and turns an exception pointer into text.
 */
#include "runtime/task.hpp"

#include <boost/system/system_error.hpp>

namespace agent_core::runtime {

std::string JoinError::describe() const {
  if (kind == Kind::Cancelled) return "task " + task + " was cancelled";
  return "task " + task + " panicked with message \"" + message + "\"";
}

// A null pointer gives an empty string, and an exception not derived from std::exception gives a
// fixed text.
std::string describe_exception(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace agent_core::runtime
