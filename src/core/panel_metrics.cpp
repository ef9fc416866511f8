/*
 * Gives each panel metric an accessor that asks the registry for it on the first call and keeps
 * the reference in a function-local static. Later calls skip the registry mutex, and threads
 * racing on the first call still initialise the static once. No accessor passes labels, so each
 * yields the unlabelled member of its family.
 */
#include "core/panel_metrics.hpp"

namespace velmora::metrics {

Counter& login_failures() {
  static Counter& c = counter("velmora_login_failures_total", "Logins with a wrong password");
  return c;
}

Counter& login_refusals() {
  static Counter& c = counter("velmora_login_refusals_total", "Logins refused unchecked after too many failures");
  return c;
}

Gauge& ssh_in_flight() {
  // A gauge, because the number must fall again as commands end.
  static Gauge& g = gauge("velmora_ssh_operations_in_flight", "SSH commands queued or running");
  return g;
}

Counter& ssh_operations() {
  static Counter& c = counter("velmora_ssh_operations_total", "SSH commands run");
  return c;
}

Counter& ssh_failures() {
  static Counter& c = counter("velmora_ssh_operations_failed_total",
                              "SSH commands that did not run to their end (no connection, lost, timed out)");
  return c;
}

Counter& backup_failures() {
  static Counter& c = counter("velmora_backup_failures_total", "Backups that failed");
  return c;
}

Gauge& backup_last_success() {
  // A gauge stores an int64, so the time is in whole seconds.
  static Gauge& g = gauge("velmora_backup_last_success_timestamp_seconds", "Unix time of the newest backup");
  return g;
}

Counter& traffic_round_failures() {
  static Counter& c = counter("velmora_traffic_round_failures_total", "Interval runs that failed as a whole");
  return c;
}

Gauge& traffic_round_last() {
  static Gauge& g = gauge("velmora_traffic_round_last_timestamp_seconds", "Unix time the last interval run ended");
  return g;
}

Gauge& traffic_round_nodes_failed() {
  static Gauge& g =
      gauge("velmora_traffic_round_nodes_failed", "Nodes and subscribers whose counters the last interval run could not read");
  return g;
}

void register_panel_metrics() {
  // The returned references are dropped: the call alone creates the member at 0, which render()
  // then prints.
  login_failures();
  login_refusals();
  ssh_in_flight();
  ssh_operations();
  ssh_failures();
  backup_failures();
  traffic_round_failures();
}

}  // namespace velmora::metrics
