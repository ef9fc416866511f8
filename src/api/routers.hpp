#pragma once
// The API routers, one per resource, each mounted at its own prefix.
#include "api/context.hpp"
#include "http/router.hpp"

namespace velmora::api {

void mount_auth(http::Router& r, AppContext& app);       // /api/auth
void mount_two_factor(http::Router& r, AppContext& app);  // /api/auth/2fa
void mount_dashboard(http::Router& r, AppContext& app);  // /api/dashboard
void mount_customers(http::Router& r, AppContext& app);  // /api/customers
void mount_servers(http::Router& r, AppContext& app);    // /api/servers
void mount_socks5(http::Router& r, AppContext& app);     // /api/socks5
void mount_domains(http::Router& r, AppContext& app);    // /api/domains
void mount_nodes(http::Router& r, AppContext& app);      // /api/nodes
void mount_subscribers(http::Router& r, AppContext& app);  // /api/subscribers
void mount_subscribe(http::Router& r, AppContext& app);  // /api/subscribe
void mount_logs(http::Router& r, AppContext& app);       // /api/logs
void mount_events(http::Router& r, AppContext& app);      // /api/events
void mount_tasks(http::Router& r, AppContext& app);       // /api/tasks
void mount_system(http::Router& r, AppContext& app);     // /api/health, /api/system
void mount_metrics(http::Router& r, AppContext& app);    // /metrics

// Mounts every router above, in this order, and installs the bearer check.
void mount_api(http::Router& r, AppContext& app);

}  // namespace velmora::api
