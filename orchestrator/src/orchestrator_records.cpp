/*
 * Maps each latency class to the fixed factor that the placement score uses.
 */
#include "orchestrator_records.hpp"

namespace korven_orchestrator {

double latency_factor(LatencyClass latency) {
  switch (latency) {
    case LatencyClass::low:
      return 0.4;
    case LatencyClass::medium:
      return 0.7;
    case LatencyClass::high:
      return 1.0;
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer; it
  // is scored as high.
  return 1.0;
}

}  // namespace korven_orchestrator
