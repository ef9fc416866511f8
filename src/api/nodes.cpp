// /api/nodes: nodes on relay servers: list, deploy, read, share, restart,
// stop, delete and settings. Remote work runs in operations/.
#include "api/list_answer.hpp"
#include "api/lookups.hpp"
#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/traffic_history.hpp"
#include "api/routers.hpp"
#include "api/row_mapping.hpp"
#include "formats/link_service.hpp"
#include "operations/certificates.hpp"
#include "operations/event_log.hpp"
#include "operations/node_control.hpp"
#include "operations/traffic_control.hpp"
#include "provisioning/deploy_service.hpp"
#include "schemas/node.hpp"
#include "security/secrets.hpp"
#include "storage/delete_effects.hpp"
#include "storage/models/customer.hpp"
#include "storage/models/domain.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/models/socks5.hpp"
#include "traffic/traffic_rules.hpp"

namespace velmora::api {

using namespace velmora::schema;
using http::Response;
using http::RouteContext;

namespace {

// Shown by answer_for() in place of a customer name, server or proxy that cannot be found, so a
// dangling id does not fail the request.
constexpr const char* kUnknown = "未知";

// The answer of an operation that restarted or stopped a node's Xray when
// its counters could not be read first: the text stays the same, the page
// learns it from the header, the trail has the reason.
Response with_unread_note(Response res, const std::optional<std::string>& unread) {
  if (unread) res.set_header("X-Traffic-Read", "failed");
  return res;
}

// Handlers share one path: validate the parameters, load the rows involved (a missing one throws
// NotFound), await the remote work in operations, then build the answer. Rows are plain copies, so
// a Node loaded before an operation does not show what that operation wrote; sync_traffic() loads
// it again for that reason.
class NodesApi {
 public:
  static constexpr std::string_view kPrefix = "/api/nodes";
  static std::vector<Route<NodesApi>> routes();

  explicit NodesApi(AppContext& app) : app_(app), db_(*app.db) {}

  awaitable<Response> list(RouteContext& ctx);
  awaitable<Response> deploy(RouteContext& ctx);
  awaitable<Response> read(RouteContext& ctx);
  awaitable<Response> share(RouteContext& ctx);
  awaitable<Response> restart(RouteContext& ctx);
  awaitable<Response> stop(RouteContext& ctx);
  awaitable<Response> remove(RouteContext& ctx);
  awaitable<Response> settings(RouteContext& ctx);
  awaitable<Response> traffic(RouteContext& ctx);
  awaitable<Response> traffic_history(RouteContext& ctx);
  awaitable<Response> sync_traffic(RouteContext& ctx);
  awaitable<Response> reset_traffic(RouteContext& ctx);
  awaitable<Response> debug_traffic(RouteContext& ctx);
  awaitable<Response> sync_all(RouteContext& ctx);
  awaitable<Response> check_limits(RouteContext& ctx);
  awaitable<Response> restart_all(RouteContext& ctx);
  awaitable<Response> restore_all(RouteContext& ctx);

 private:
  Node load(std::int64_t id) { return load_or_404<Node>(db_, id, "节点不存在"); }
  Server load_server(std::int64_t id) { return load_or_404<Server>(db_, id, "服务器不存在"); }
  NodeResponse answer_for(const Node& n);
  // Passed to the four fleet operations: sync_all, check_limits, restart_all and restore_all.
  std::size_t fleet_parallelism() const { return static_cast<std::size_t>(app_.settings.FLEET_PARALLELISM); }

  AppContext& app_;
  Database& db_;
};

// The failures_of entries pair an error type with the text for its failures: RemoteWorkFailed for
// deploy, DeployError for restart and stop. A handler that starts throwing another type is not
// covered by its entry.
std::vector<Route<NodesApi>> NodesApi::routes() {
  return {
      {"GET", "", &NodesApi::list},
      {"POST", "/deploy", &NodesApi::deploy, http::kProtected, "deploy", failures_of<RemoteWorkFailed>("部署失败: ")},
      // Fleet routes before the /{node_id} ones.
      {"POST", "/traffic/sync-all", &NodesApi::sync_all, http::kProtected, "node_sync_all"},
      {"POST", "/check-limits", &NodesApi::check_limits, http::kProtected, "node_check_limits"},
      {"POST", "/restart-all", &NodesApi::restart_all, http::kProtected, "restart_all"},
      {"POST", "/restore-all-config", &NodesApi::restore_all, http::kProtected, "restore_all"},
      {"GET", "/{node_id}", &NodesApi::read},
      {"GET", "/{node_id}/share", &NodesApi::share},
      {"POST", "/{node_id}/restart", &NodesApi::restart, http::kProtected, "", failures_of<DeployError>("重启失败: ")},
      {"POST", "/{node_id}/stop", &NodesApi::stop, http::kProtected, "", failures_of<DeployError>("停止失败: ")},
      {"DELETE", "/{node_id}", &NodesApi::remove},
      {"PUT", "/{node_id}/settings", &NodesApi::settings},
      {"GET", "/{node_id}/traffic", &NodesApi::traffic},
      {"GET", "/{node_id}/traffic/history", &NodesApi::traffic_history},
      {"POST", "/{node_id}/traffic/sync", &NodesApi::sync_traffic},
      {"POST", "/{node_id}/traffic/reset", &NodesApi::reset_traffic},
      {"GET", "/{node_id}/traffic/debug", &NodesApi::debug_traffic},
  };
}

// Fields with the same name are copied first, and the names behind the ids are then looked up one
// by one. That is up to four lookups per node, so a list page of 20 nodes can take 80.
NodeResponse NodesApi::answer_for(const Node& n) {
  auto out = copied_by_name<Node, NodeResponse>(n);
  out.customer_name = customer_name(db_, n.customer_id).value_or(kUnknown);
  const std::optional<Server> server = db::find<Server>(db_, n.server_id);
  out.server_name = server ? server->name : kUnknown;
  out.server_ip = server ? server->ip : kUnknown;
  const std::optional<Socks5Proxy> proxy = db::find<Socks5Proxy>(db_, n.socks5_id);
  out.socks5_info = proxy ? proxy->ip + ":" + std::to_string(proxy->port) : kUnknown;
  // Unlike the other lookups, a missing domain does not become kUnknown: domain_name is simply not
  // set here, since a node may have no domain.
  if (n.domain_id)
    if (auto d = db::find<Domain>(db_, *n.domain_id)) out.domain_name = d->domain;
  return out;
}

// Each filter adds a condition to `where`, and an absent one adds nothing. Empty strings for
// keyword and status count as absent, so a cleared form field does not filter for empty text.
awaitable<Response> NodesApi::list(RouteContext& ctx) {
  Query<NodeListQuery> q;
  validate(ctx, q);
  db::Where where;
  if (q->keyword && !q->keyword->empty()) {
    const std::string pattern = like_pattern(*q->keyword);
    std::string proxies;
    // The parameters must follow the order of the question marks: the name pattern first, then the
    // proxy ids. Two matching proxies give "(name LIKE ? OR socks5_id IN (?, ?))" with the pattern
    // and two ids; no match leaves just "name LIKE ?". The keyword itself is bound and never
    // becomes part of the SQL text.
    db::SqlParams params{pattern};
    for (const Socks5Proxy& p : db::select<Socks5Proxy>(db_, "WHERE ip LIKE ?", pattern)) {
      proxies += proxies.empty() ? "?" : ", ?";
      params.push_back(p.id);
    }
    where.add(proxies.empty() ? "name LIKE ?" : "(name LIKE ? OR socks5_id IN (" + proxies + "))", std::move(params));
  }
  if (q->customer_id) where.add("customer_id = ?", *q->customer_id);
  if (q->server_id) where.add("server_id = ?", *q->server_id);
  if (q->status && !q->status->empty()) where.add("status = ?", enum_filter_text<NodeStatus>(*q->status));
  // The total is counted with the same conditions but without the page limits, so it is the number
  // of matching nodes and not the number of rows returned.
  const Page<Node> page = page_of<Node>(db_, where, *q);
  std::vector<NodeResponse> items;
  for (const Node& n : page.rows) items.push_back(answer_for(n));
  co_return list_answer(items, page.total);
}

// The checks run before any remote work: customer, server, proxy and domain must exist, and the
// protocol must fit the domain. The first that fails decides the answer, so a request with several
// wrong ids reports only one.
awaitable<Response> NodesApi::deploy(RouteContext& ctx) {
  Body<NodeDeployRequest> body;
  validate(ctx, body);
  const NodeDeployRequest& b = *body;
  const Customer customer = load_or_404<Customer>(db_, b.customer_id, "客户不存在");
  const Server server = load_server(b.server_id);
  const Socks5Proxy proxy = load_or_404<Socks5Proxy>(db_, b.socks5_id, "SK5不存在");
  std::optional<Domain> domain;
  // A domain_id of 0 means no domain, the same as leaving it out.
  if (b.domain_id && *b.domain_id != 0) domain = load_or_404<Domain>(db_, *b.domain_id, "域名不存在");
  // Its certificate is the domain's: without one no client could connect.
  if (b.protocol != NodeProtocol::VLESS_REALITY && !domain) throw BadRequest("TLS-WS 节点需要绑定域名");
  // The domain holds a value here, because the line above has already refused a protocol other
  // than VLESS_REALITY without one. Keep the two checks in this order.
  if (b.protocol != NodeProtocol::VLESS_REALITY) operations::require_certificate_domain(domain->domain);

  const std::string& host = app_.settings.DEFAULT_REALITY_HOST;
  // The members are filled by position, so the order must match operations::DeployRequest.
  // reality_dest and reality_server_names fall back separately: with the host example.com and
  // neither given, they become "example.com:443" and a list holding "example.com"; giving just one
  // leaves the other at the default. The callback holds ctx and server by reference, and both stay
  // alive in this coroutine until the deployment has ended.
  const operations::DeployRequest request{
      customer,
      server,
      proxy,
      domain,
      b.name,
      b.protocol,
      static_cast<int>(b.listen_port),
      b.reality_dest.value_or(host + ":443"),
      b.reality_server_names.value_or(std::vector<std::string>{host}),
      [&ctx, &server](const Node& n) { describe_task(ctx, {"node", n.id, n.name + " @ " + server.name}); },
  };
  // The node has no id yet, so the task is first described by the requested name and the server.
  // The callback in the request describes it again with the id and final name when deploy_node
  // hands it the node.
  describe_task(ctx, {"node", std::nullopt, b.name.value_or("新节点") + " @ " + server.name});
  offer_retry(ctx);
  // Captures by reference, which works because request and this lambda are locals of the coroutine
  // and last across the co_await below.
  auto deploy = [&] { return operations::deploy_node(db_, *app_.relay, console_of(ctx, app_), request); };
  const Node node = co_await remote_work(deploy);
  co_return http::json_response(to_json(answer_for(node)));
}

awaitable<Response> NodesApi::read(RouteContext& ctx) {
  PathId id{"node_id"};
  validate(ctx, id);
  co_return http::json_response(to_json(answer_for(load(*id))));
}

// config_json is stored sealed under ENCRYPTION_KEY, so it has to be opened before it can be
// answered; a node without one leaves the field at its default. A missing share link becomes an
// empty string, and the QR code is made from that same text.
awaitable<Response> NodesApi::share(RouteContext& ctx) {
  PathId id{"node_id"};
  validate(ctx, id);
  const Node n = load(*id);
  NodeShareInfo out;
  out.share_link = n.share_link.value_or("");
  out.qrcode_base64 = LinkService::generate_qrcode(out.share_link);
  // Shown to the operator on purpose: the document the server runs.
  if (n.config_json) out.config_json = security::unseal(app_.settings.ENCRYPTION_KEY, *n.config_json).reveal();
  co_return http::json_response(to_json(out));
}

awaitable<Response> NodesApi::restart(RouteContext& ctx) {
  PathId id{"node_id"};
  validate(ctx, id);
  const Node n = load(*id);
  // A node whose server row is gone ends here with a 404, before anything remote is tried.
  const Server server = load_server(n.server_id);
  // A failed restart arrives as an exception. A returned text means that the restart went through
  // but the traffic counters could not be read first.
  const std::optional<std::string> unread = co_await operations::restart_node(db_, *app_.relay, server, n);
  co_return with_unread_note(http::message_response("重启成功"), unread);
}

// Takes the same steps as restart(), including the note about unread counters.
awaitable<Response> NodesApi::stop(RouteContext& ctx) {
  PathId id{"node_id"};
  validate(ctx, id);
  const Node n = load(*id);
  const Server server = load_server(n.server_id);
  const std::optional<std::string> unread = co_await operations::stop_node(db_, *app_.relay, server, n);
  co_return with_unread_note(http::message_response("停止成功"), unread);
}

// Whether the node's subscribers go with it (they stay by default).
struct NodeDeleteQuery {
  std::optional<bool> delete_subscribers;
  static constexpr auto fields() { return std::tuple{opt("delete_subscribers", &NodeDeleteQuery::delete_subscribers)}; }
};

awaitable<Response> NodesApi::remove(RouteContext& ctx) {
  PathId id{"node_id"};
  Query<NodeDeleteQuery> query;
  validate(ctx, id, query);
  const Node n = load(*id);
  if (query->delete_subscribers.value_or(false)) delete_subscribers_of_node(db_, n.id);
  // Uses find and not load_server: a node whose server row no longer exists must still be
  // deletable, so delete_node is given an empty optional instead of the request ending in a 404.
  const operations::NodeDeletion deletion =
      co_await operations::delete_node(db_, *app_.relay, db::find<Server>(db_, n.server_id), n);
  // Refers into `deletion`, which therefore has to stay a named local until the event is logged.
  const std::optional<std::string>& left_running = deletion.left_running;
  Response res = with_unread_note(http::message_response("删除成功"), deletion.unread);
  // The node is already deleted at this point, so a service that could not be stopped does not
  // turn the answer into an error.
  if (left_running) {
    // The answer stays as it is; the page learns from the header, and the
    // trail keeps the reason.
    res.set_header("X-Remote-Stop", "failed");
    // The id and name come from the copy loaded at the start, because the row can no longer be
    // read.
    operations::log_event(db_, operations::own_event("node", n.id, n.name, "stop", false,
                                                     "删除时未能停止服务器上的节点服务: " + *left_running));
  }
  co_return res;
}

// Changes only the fields the request carries and recomputes the flag belonging to each, so that
// limit and flag do not disagree. Only the database row is written: this handler does not itself
// stop or restart the node's service.
awaitable<Response> NodesApi::settings(RouteContext& ctx) {
  PathId id{"node_id"};
  Body<NodeSettingsRequest> body;
  validate(ctx, id, body);
  Node n = load(*id);
  if (body->traffic_limit) {
    // Zero or a negative number removes the limit. Without one the flag on the next line becomes
    // false, as the && stops before reading the missing value.
    n.traffic_limit = *body->traffic_limit > 0 ? body->traffic_limit : std::nullopt;
    // Reaching the limit already counts as exceeding it: with a total of 100, a limit of 100 sets
    // the flag and a limit of 101 clears it.
    n.is_traffic_exceeded = n.traffic_limit && n.traffic_total >= *n.traffic_limit;
  }
  if (body->expire_at) {
    n.expire_at = body->expire_at;
    // A new date in the future clears the flag again, so extending an expired node needs no
    // separate step.
    n.is_expired = DateTime::now() >= *n.expire_at;
  }
  // Both settings and their flags are stored in a single write.
  db_.write([&] { db::update(db_, n); });
  co_return http::message_response("设置已更新");
}

// Answers from the stored counters without contacting the server, so the figures are as old as
// last_sync says.
awaitable<Response> NodesApi::traffic(RouteContext& ctx) {
  PathId id{"node_id"};
  validate(ctx, id);
  const Node n = load(*id);
  const DateTime now = DateTime::now();
  NodeTrafficInfo out = copied_by_name<Node, NodeTrafficInfo>(n);
  out.traffic_used_percent = traffic_rules::calculate_traffic_percent(n.traffic_total, n.traffic_limit);
  out.days_remaining = traffic_rules::calculate_days_remaining(n.expire_at, now);
  // Set by hand because the two records name this field differently, which copying by name cannot
  // match.
  out.last_sync = n.last_traffic_sync;
  co_return http::json_response(to_json(out));
}

awaitable<Response> NodesApi::sync_traffic(RouteContext& ctx) {
  PathId id{"node_id"};
  validate(ctx, id);
  const Node n = load(*id);
  const Server server = load_server(n.server_id);
  OJson out = OJson::object();
  // A failed sync is an ordinary answer with success false and no counters, so a client has to
  // look at the field and not only at the HTTP status.
  if (!co_await operations::sync_node_traffic(db_, *app_.relay, app_.console, server, n)) {
    out["message"] = "同步失败，可能需要重新部署节点以启用流量统计";
    out["success"] = false;
    co_return http::json_response(out);
  }
  // n still holds the counters from before the sync. Loading again picks up the new ones, and
  // throws NotFound if the node was deleted while the sync was running.
  const Node now = load(*id);
  out["message"] = "同步成功";
  out["success"] = true;
  out["traffic_up"] = now.traffic_up;
  out["traffic_down"] = now.traffic_down;
  out["traffic_total"] = now.traffic_total;
  co_return http::json_response(out);
}

awaitable<Response> NodesApi::reset_traffic(RouteContext& ctx) {
  PathId id{"node_id"};
  validate(ctx, id);
  const Node n = load(*id);
  const Server server = load_server(n.server_id);
  // Gives no result to inspect; the success message is reached only when this does not throw.
  co_await operations::reset_node_traffic(db_, *app_.relay, server, n);
  co_return http::message_response("流量已重置");
}

awaitable<Response> NodesApi::debug_traffic(RouteContext& ctx) {
  PathId id{"node_id"};
  validate(ctx, id);
  const Node n = load(*id);
  const Server server = load_server(n.server_id);
  // The outcome is reported as it is: a command that failed is still answered normally, with
  // success false and its error text, since that text is what a diagnosis needs.
  const CommandOutcome run = co_await operations::diagnose_node_traffic(*app_.relay, server, n);
  OJson out = OJson::object();
  out["node_id"] = n.id;
  out["node_name"] = n.name;
  out["server_ip"] = server.ip;
  out["success"] = run.success;
  out["output"] = run.out;
  out["error"] = run.err;
  co_return http::json_response(out);
}

awaitable<Response> NodesApi::sync_all(RouteContext& ctx) {
  describe_task(ctx, {"fleet", std::nullopt, "全部节点"});
  const operations::SyncCounts c =
      co_await operations::sync_all_nodes_traffic(db_, *app_.relay, console_of(ctx, app_), fleet_parallelism());
  OJson out = OJson::object();
  out["message"] = "同步完成: 成功 " + std::to_string(c.success) + " 个, 失败 " + std::to_string(c.failed) +
                   " 个, 跳过 " + std::to_string(c.skipped) + " 个";
  // A count here, while sync_traffic() answers a boolean under the same name.
  out["success"] = c.success;
  out["failed"] = c.failed;
  out["skipped"] = c.skipped;
  co_return http::json_response(out);
}

awaitable<Response> NodesApi::check_limits(RouteContext& ctx) {
  describe_task(ctx, {"fleet", std::nullopt, "全部节点"});
  // Holds the ids of the nodes that were stopped; the message takes its number from the same list,
  // so the two agree.
  const std::vector<std::int64_t> stopped =
      co_await operations::check_and_stop_exceeded_nodes(db_, *app_.relay, console_of(ctx, app_), fleet_parallelism());
  OJson out = OJson::object();
  out["message"] = "检查完成，已停止 " + std::to_string(stopped.size()) + " 个节点";
  out["stopped_nodes"] = stopped;
  co_return http::json_response(out);
}

// The restart and restore reports share their form.
Response fleet_answer(const std::optional<operations::FleetReport>& report, const char* when_none) {
  // No report means there was no node to work on. That answer carries zero counts and the caller's
  // text but no failed_nodes list, so clients must not rely on the list being there.
  if (!report) {
    OJson out = OJson::object();
    out["message"] = when_none;
    out["success"] = 0;
    out["failed"] = 0;
    return http::json_response(out);
  }
  FleetReportOut out;
  out.message = "恢复完成: 成功 " + std::to_string(report->success) + " 个, 失败 " + std::to_string(report->failed) + " 个";
  out.success = report->success;
  out.failed = report->failed;
  // Each failed node keeps its own error, so one failure does not hide the others or the successes
  // counted beside it.
  for (const auto& f : report->failed_nodes) out.failed_nodes.push_back({f.id, f.name, f.error});
  return http::json_response(to_json(out));
}

awaitable<Response> NodesApi::restart_all(RouteContext& ctx) {
  describe_task(ctx, {"fleet", std::nullopt, "已停止的节点"});
  // Here when_none is reached if there are no stopped nodes to bring back, which is not treated as
  // an error.
  auto report = co_await operations::restart_stopped_nodes(db_, *app_.relay, fleet_parallelism());
  co_return fleet_answer(report, "没有需要恢复的节点");
}

awaitable<Response> NodesApi::restore_all(RouteContext& ctx) {
  describe_task(ctx, {"fleet", std::nullopt, "全部节点"});
  auto report = co_await operations::restore_all_node_configs(db_, *app_.relay, fleet_parallelism());
  co_return fleet_answer(report, "没有节点需要恢复");
}

awaitable<Response> NodesApi::traffic_history(RouteContext& ctx) {
  PathId id{"node_id"};
  Query<HistoryQuery> query;
  validate(ctx, id, query);
  // The row itself is not needed: loading it makes an unknown id answer 404 before any history is
  // queried.
  load(*id);
  co_return http::json_response(history_answer(db_, db::HistoryScope{db::HistoryOf::NODE, *id, std::nullopt}, *query));
}

}  // namespace

// NodesApi sits in the unnamed namespace, so other source files can reach its routes only through
// this function.
void mount_nodes(http::Router& router, AppContext& app) { mount_resource<NodesApi>(router, app); }

}  // namespace velmora::api
