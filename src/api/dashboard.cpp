// /api/dashboard: the fleet's totals, customers expiring within a week, alerts.
#include "api/lookups.hpp"
#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/traffic_history.hpp"
#include "api/routers.hpp"
#include "schemas/dashboard.hpp"
#include "storage/models/customer.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/models/socks5.hpp"
#include "storage/models/subscriber.hpp"
#include "storage/repository.hpp"

namespace velmora::api {

using namespace velmora::schema;

namespace {

// "已用 125%": how far past its limit a node or subscriber is.
std::string used_percent(std::int64_t total, std::int64_t limit) {
  // Multiplies before dividing, since total / limit in integers would lose the fraction: 1250 of
  // 1000 gives 125000 / 1000 = 125. The remainder is cut off, so 1999 of 1000 shows 199%. A limit
  // of 0 or less shows 0% and avoids a division by zero.
  return "已用 " + std::to_string(limit > 0 ? total * 100 / limit : 0) + "%";
}

// Collects counts, soon-expiring customers and alerts through separate queries, so the figures
// need not describe one single moment. Alerts appear in the order of the blocks below. Five blocks
// add at most five each and the backup adds one, which makes 26 at most.
DashboardResponse build_dashboard(Database& db, const operations::BackupState& backups,
                                  std::int64_t traffic_interval) {
  DashboardResponse out;
  DashboardStats& s = out.stats;
  s.customer_count = db::count<Customer>(db, "");
  s.server_count = db::count<Server>(db, "");
  s.server_online_count = db::count<Server>(db, "WHERE status = ?", ServerStatus::ONLINE);
  s.socks5_count = db::count<Socks5Proxy>(db, "");
  s.socks5_available_count = db::count<Socks5Proxy>(db, "WHERE status = ?", Socks5Status::AVAILABLE);
  s.node_count = db::count<Node>(db, "");
  s.node_running_count = db::count<Node>(db, "WHERE status = ?", NodeStatus::RUNNING);

  DateTime now = DateTime::now();
  // The query runs once, with the time taken above; moving now inside the loop does not change
  // which rows are visited. Both ends of the window count, and the ten customers who expire
  // soonest are kept.
  for (const Customer& c : db::select<Customer>(db,
           "WHERE expire_at IS NOT NULL AND expire_at <= ? AND expire_at >= ? ORDER BY expire_at LIMIT 10",
           now.plus_days(7), now)) {
    // The clock is read again for each row, so a customer may have expired since the query; the
    // check below turns a negative remainder into 0.
    now = DateTime::now();
    const std::int64_t left_us = c.expire_at->micros() - now.micros();
    // Whole days, rounded down. A day is 86,400,000,000 microseconds, so 36 hours left
    // (129,600,000,000) give 1, and anything under 24 hours gives 0.
    out.expiring_customers.push_back({c.id, c.name, *c.expire_at, left_us > 0 ? left_us / (86400LL * 1'000'000) : 0});
  }

  for (const Customer& c : db::select<Customer>(db, "WHERE expire_at IS NOT NULL AND expire_at < ? LIMIT 5",
                                                DateTime::now())) {
    out.alerts.push_back({"customer_expire", "客户服务已过期",
                          c.name + " 服务已于 " + c.expire_at->to_db().substr(0, 10) + " 到期", c.id});
  }
  for (const Node& n : db::select<Node>(db, "WHERE status = ? LIMIT 5", NodeStatus::ERROR))
    out.alerts.push_back({"node_error", "节点异常", "节点 " + n.name + " 状态异常", n.id});
  // In SQL a comparison with NULL is not true, so nodes without a limit drop out here. The
  // dereference of traffic_limit below relies on that condition.
  for (const Node& n : db::select<Node>(db, "WHERE traffic_limit > 0 AND traffic_total >= traffic_limit LIMIT 5"))
    out.alerts.push_back({"node_over_limit", "节点流量超限",
                          "节点 " + n.name + " " + used_percent(n.traffic_total, *n.traffic_limit), n.id});
  // The same condition guards the limit of a subscriber.
  for (const Subscriber& u : db::select<Subscriber>(
           db, "WHERE traffic_limit > 0 AND traffic_total >= traffic_limit ORDER BY id LIMIT 5"))
    out.alerts.push_back({"subscriber_over_limit", "订阅用户流量超限",
                          "订阅用户 " + u.name + " " + used_percent(u.traffic_total.value_or(0), *u.traffic_limit),
                          u.id});
  for (const Socks5Proxy& p : db::select<Socks5Proxy>(db, "WHERE status = ? LIMIT 5", Socks5Status::UNAVAILABLE))
    out.alerts.push_back({"socks5_unavailable", "SK5不可用", "SK5 " + p.ip + ":" + std::to_string(p.port) + " 不可用", p.id});
  // Whoever sets failure must set failed_at too, as it is read here without a check. The first 19
  // characters keep the date and time to the second, and the id is 0 because no table row stands
  // behind this alert.
  if (backups.failure)
    out.alerts.push_back({"backup_failed", "备份失败",
                          "最近一次备份失败（" + backups.failed_at->to_db().substr(0, 19) + "）: " + *backups.failure, 0});
  out.traffic_sync.interval_seconds = traffic_interval;
  // The stored form sorts as the time does; a value that is no date is left out.
  out.traffic_sync.last_read = db::scalar<std::optional<DateTime>>(
      db, "SELECT max(last_traffic_sync) FROM nodes WHERE last_traffic_sync GLOB '[0-9][0-9][0-9][0-9]-*'");
  return out;
}

// The dashboard's chart: two weeks unless asked otherwise.
struct FleetHistoryQuery {
  std::int64_t days = 14;
  HistoryStep step = HistoryStep::DAY;
  static constexpr auto fields() {
    using R = FleetHistoryQuery;
    // The member defaults above apply to parameters that are not sent; days outside 1 to 366 fail
    // validation.
    return std::tuple{opt("days", &R::days).ge(1).le(366), opt("step", &R::step)};
  }
};

class DashboardApi {
 public:
  static constexpr std::string_view kPrefix = "/api/dashboard";
  static std::vector<Route<DashboardApi>> routes() {
    return {{"GET", "", &DashboardApi::read}, {"GET", "/traffic", &DashboardApi::traffic}};
  }

  explicit DashboardApi(AppContext& app) : app_(app) {}

  // The fleet's traffic per step over ?days= (14 by default), and the ten
  // nodes that counted most over the last seven days.
  awaitable<http::Response> traffic(http::RouteContext& ctx) {
    Query<FleetHistoryQuery> query;
    validate(ctx, query);
    Database& db = *app_.db;
    nlohmann::ordered_json out = history_answer(db, db::HistoryScope{}, {query->days, query->step});
    // The ranking has its own fixed window, so ?days= and ?step= change the chart but not the list
    // of top nodes.
    const auto [from, to] = history_window({7, HistoryStep::DAY}, DateTime::now());
    nlohmann::ordered_json top = nlohmann::ordered_json::array();
    for (const db::HistoryTotal& t : db::top_nodes(db, from, to, 10)) {
      // Totals can name a node that find does not return. Such an entry stays in the list under
      // its number, for example "#12", with a null customer, so its traffic is still shown.
      const std::optional<Node> n = db::find<Node>(db, t.id);
      const std::optional<std::string> customer = n ? customer_name(db, n->customer_id) : std::nullopt;
      top.push_back({{"id", t.id}, {"name", n ? n->name : "#" + std::to_string(t.id)},
                     {"customer", customer ? nlohmann::ordered_json(*customer) : nlohmann::ordered_json(nullptr)},
                     {"up", t.up}, {"down", t.down}, {"total", t.up + t.down}});
    }
    out["top_nodes"] = top;
    co_return http::json_response(out);
  }

  // Takes no parameters, so the request context is left unnamed and nothing is validated.
  awaitable<http::Response> read(http::RouteContext&) {
    co_return http::json_response(
        to_json(build_dashboard(*app_.db, app_.backups, app_.settings.TRAFFIC_CHECK_INTERVAL)));
  }

 private:
  AppContext& app_;
};

}  // namespace

void mount_dashboard(http::Router& router, AppContext& app) { mount_resource<DashboardApi>(router, app); }

}  // namespace velmora::api
