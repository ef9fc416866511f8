/*
 * Installs the authenticator, mounts the resource routers on one http::Router and then registers
 * the panel metrics. The authenticator holds app by reference, so app must stay alive while the
 * router can still call it.
 */
#include "api/current_user.hpp"
#include "api/routers.hpp"
#include "core/panel_metrics.hpp"

namespace velmora::api {

void mount_api(http::Router& r, AppContext& app) {
  r.set_authenticator([&app](const http::Request& req) { return get_current_user(req, app); });
  mount_auth(r, app);
  mount_two_factor(r, app);
  mount_dashboard(r, app);
  mount_customers(r, app);
  mount_servers(r, app);
  mount_socks5(r, app);
  mount_domains(r, app);
  mount_nodes(r, app);
  mount_subscribers(r, app);
  mount_subscribe(r, app);
  mount_logs(r, app);
  mount_tasks(r, app);
  mount_events(r, app);
  mount_system(r, app);
  mount_metrics(r, app);
  metrics::register_panel_metrics();
}

}  // namespace velmora::api
