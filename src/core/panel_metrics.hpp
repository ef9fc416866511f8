#pragma once
// The panel's own metric families that are not per route or per operation,
// each named and described here once.
#include "core/metrics.hpp"

namespace velmora::metrics {

Counter& login_failures();
Counter& login_refusals();
Gauge& ssh_in_flight();
Counter& ssh_operations();
Counter& ssh_failures();
Counter& backup_failures();
Gauge& backup_last_success();
Counter& traffic_round_failures();
Gauge& traffic_round_last();
Gauge& traffic_round_nodes_failed();

// Makes every family above, so that each reads 0 (or is present) before its
// first event and rules on it see a value from the start.
void register_panel_metrics();

}  // namespace velmora::metrics
