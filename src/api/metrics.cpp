// /metrics: the Prometheus text exposition of the fleet (counted from the
// database at each scrape) and of the process (core/metrics.hpp). Read with
// a login's bearer token or with METRICS_TOKEN.
#include <map>
#include <string>

#include "api/current_user.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "core/metrics.hpp"
#include "core/version.hpp"
#include "domain/enums.hpp"
#include "security/digest.hpp"

namespace velmora::api {

using http::Response;
using http::RouteContext;

namespace {

// One gauge family whose samples are `SELECT label, value` rows.
void gauge_rows(std::string& out, SQLite::Database& db, const char* name, const char* help, const char* label,
                const char* sql) {
  metrics::write_family(out, name, "gauge", help);
  SQLite::Statement q(db, sql);
  while (q.executeStep())
    metrics::write_sample(out, name, {{label, q.getColumn(0).getString()}}, q.getColumn(1).getDouble());
}

// Rows of `table` by their status column, one sample for every status (0
// when no row has it), labelled with the status's API value.
template <class E>
void status_counts(std::string& out, SQLite::Database& db, const char* name, const char* help, const char* table,
                   const char* fallback = nullptr) {
  std::map<std::string, double> counted;
  SQLite::Statement q(db, std::string("SELECT status, count(*) FROM ") + table + " GROUP BY status");
  while (q.executeStep())
    counted[q.getColumn(0).isNull() && fallback ? fallback : q.getColumn(0).getString()] += q.getColumn(1).getDouble();
  metrics::write_family(out, name, "gauge", help);
  for (const auto& m : EnumInfo<E>::members) {
    const std::string stored(EnumInfo<E>::stored_as_value ? m.value : m.name);
    metrics::write_sample(out, name, {{"status", std::string(m.value)}}, counted[stored]);
  }
}

void fleet_metrics(std::string& out, SQLite::Database& db) {
  status_counts<NodeStatus>(out, db, "velmora_nodes", "Nodes by status", "nodes");
  status_counts<ServerStatus>(out, db, "velmora_servers", "Relay servers by status", "servers");
  // Rows of older versions may lack a status: they count as active.
  status_counts<SubscriberStatus>(out, db, "velmora_subscribers", "Subscribers by status", "subscribers", "active");
  status_counts<Socks5Status>(out, db, "velmora_socks5_proxies", "SOCKS5 exit proxies by status", "socks5_proxies");
  gauge_rows(out, db, "velmora_node_traffic_bytes", "Traffic counted on the nodes, summed", "direction",
             "SELECT 'up', coalesce(sum(traffic_up), 0) FROM nodes UNION ALL "
             "SELECT 'down', coalesce(sum(traffic_down), 0) FROM nodes");
  gauge_rows(out, db, "velmora_subscriber_traffic_bytes", "Traffic counted for the subscribers, summed", "direction",
             "SELECT 'up', coalesce(sum(traffic_up), 0) FROM subscribers UNION ALL "
             "SELECT 'down', coalesce(sum(traffic_down), 0) FROM subscribers");
  metrics::write_family(out, "velmora_build_info", "gauge", "The program's version");
  metrics::write_sample(out, "velmora_build_info", {{"version", std::string(kProgramVersion)}}, 1);
}

class MetricsApi {
 public:
  static constexpr std::string_view kPrefix = "/metrics";
  static std::vector<Route<MetricsApi>> routes() { return {{"GET", "", &MetricsApi::scrape, http::kPublic}}; }

  explicit MetricsApi(AppContext& app) : app_(app) {}

  awaitable<Response> scrape(RouteContext& ctx) {
    if (!scrape_token_matches(ctx.request)) get_current_user(ctx.request, app_);  // throws 401
    std::string out;
    fleet_metrics(out, app_.db->connection());
    out += metrics::render();
    co_return http::text_response(200, std::move(out), "text/plain; version=0.0.4; charset=utf-8");
  }

 private:
  bool scrape_token_matches(const http::Request& request) const {
    const std::string& token = app_.settings.METRICS_TOKEN;
    const auto header = request.header("Authorization");
    if (token.empty() || !header || !header->starts_with("Bearer ")) return false;
    return security::equal_constant_time(header->substr(7), token);
  }

  AppContext& app_;
};

}  // namespace

void mount_metrics(http::Router& router, AppContext& app) { mount_resource<MetricsApi>(router, app); }

}  // namespace velmora::api
