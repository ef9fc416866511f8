#include "operations/fleet.hpp"

#include "core/metrics.hpp"

namespace velmora::operations {

FleetScope::~FleetScope() {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
  metrics::histogram("velmora_fleet_operation_duration_seconds", "Time a fleet operation took, by operation",
                     {0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600}, {{"operation", operation_}})
      .observe(took.count());
}

}  // namespace velmora::operations
