// /api/subscribe: the public subscription endpoints that end users' proxy
// clients poll. No bearer token; the token in the path is the secret.
#include "api/params.hpp"
#include "api/routers.hpp"
#include "security/base64.hpp"
#include "services/link_service.hpp"
#include "storage/models/customer.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/models/subscriber.hpp"
#include "storage/repository.hpp"

namespace velmora::api {

namespace {

std::string attachment(const std::string& name, const std::string& suffix) {
  return "attachment; filename*=UTF-8''" + http::percent_encode(name) + suffix;
}

std::string userinfo(std::int64_t up, std::int64_t down, std::int64_t total, std::int64_t expire) {
  return "upload=" + std::to_string(up) + "; download=" + std::to_string(down) + "; total=" + std::to_string(total) +
         "; expire=" + std::to_string(expire);
}

http::Response subscription(std::string body, const std::string& type) {
  return http::text_response(200, std::move(body), type);
}

constexpr const char* kText = "text/plain; charset=utf-8";

struct FormatQuery {
  std::optional<std::string> format;
  static constexpr auto fields() { return std::tuple{schema::opt("format", &FormatQuery::format)}; }
};

}  // namespace

void mount_subscribe(http::Router& router, AppContext& app) {
  auto r = router.group("/api/subscribe");
  Database& db = *app.db;

  r.get("/c/{token}", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathText token{"token"};
    Query<FormatQuery> q;
    validate(ctx, token, q);
    auto customer = db::select_one<Customer>(db, "WHERE subscribe_token = ?", *token);
    if (!customer) throw HttpError(404, "订阅不存在或已失效");
    auto nodes = db::select<Node>(db, "WHERE customer_id = ? AND status = ? ORDER BY created_at DESC, id DESC",
                                  customer->id, NodeStatus::RUNNING);
    if (nodes.empty()) throw HttpError(404, "暂无可用节点");
    std::int64_t up = 0, down = 0, limit = 0, links = 0;
    for (const Node& n : nodes) {
      up += n.traffic_up;
      down += n.traffic_down;
      if (n.traffic_limit && *n.traffic_limit != 0) limit += *n.traffic_limit;
      if (n.share_link && !n.share_link->empty()) ++links;
    }
    if (links == 0) throw HttpError(404, "节点配置未生成");

    const bool clash = q->format && *q->format == "clash";
    http::Response res;
    if (clash) {
      std::vector<NodeWithServer> with_servers;
      for (const Node& n : nodes) {
        auto server = db::find<Server>(db, n.server_id);
        with_servers.push_back({n, server ? std::optional<std::string>(server->ip) : std::nullopt});
      }
      LinkService links_service(app.settings.DEFAULT_REALITY_HOST);
      res = subscription(links_service.generate_clash_config(with_servers), "text/yaml; charset=utf-8");
      res.set_header("Content-Disposition", attachment(customer->name, "_all.yaml"));
    } else {
      res = subscription(LinkService::generate_subscribe_content(nodes), kText);
      res.set_header("Content-Disposition", attachment(customer->name, "_all.txt"));
    }
    res.set_header("Subscription-Userinfo", userinfo(up, down, limit, 0));
    res.set_header("Profile-Title",
                   "base64," + security::base64_encode(customer->name + " - " + std::to_string(links) + " nodes"));
    co_return res;
  }, http::kPublic);

  r.get("/user/{token}", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathText token{"token"};
    validate(ctx, token);
    auto sub = db::select_one<Subscriber>(db, "WHERE subscribe_token = ?", *token);
    if (!sub || sub->is_enabled == false) throw HttpError(404, "订阅不存在");
    auto node = db::find<Node>(db, sub->node_id);
    std::optional<Server> server = node ? db::find<Server>(db, node->server_id) : std::nullopt;
    if (!node || !server) throw HttpError(404, "节点配置不存在");
    LinkService links(app.settings.DEFAULT_REALITY_HOST);
    http::Response res = subscription(security::base64_encode(links.generate_subscriber_link(*sub, node, server)), kText);
    res.set_header("Content-Disposition", attachment(sub->name, ".txt"));
    res.set_header("Subscription-Userinfo",
                   userinfo(sub->traffic_up.value_or(0), sub->traffic_down.value_or(0), sub->traffic_limit.value_or(0),
                            sub->expire_at ? sub->expire_at->to_unix_local() : 0));
    co_return res;
  }, http::kPublic);

  r.get("/{token}", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathText token{"token"};
    validate(ctx, token);
    auto node = db::select_one<Node>(db, "WHERE subscribe_token = ?", *token);
    if (!node) throw HttpError(404, "订阅不存在");
    if (!node->share_link || node->share_link->empty()) throw HttpError(404, "节点配置不存在");
    http::Response res = subscription(security::base64_encode(*node->share_link), kText);
    res.set_header("Content-Disposition", attachment(node->name, ".txt"));
    res.set_header("Subscription-Userinfo",
                   userinfo(node->traffic_up, node->traffic_down, node->traffic_limit.value_or(0), 0));
    co_return res;
  }, http::kPublic);
}

}  // namespace velmora::api
