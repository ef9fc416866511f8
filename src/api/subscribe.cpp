// /api/subscribe: the public subscription endpoints that end users' proxy
// clients poll. No bearer token; the token in the path is the secret.
#include <unordered_map>

#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "security/base64.hpp"
#include "formats/link_service.hpp"
#include "operations/node_control.hpp"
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

constexpr const char* kText = "text/plain; charset=utf-8";

// Answers of these routes, kept until the next commit to the database:
// clients poll them all day and the data rarely changes.
class AnswerCache {
 public:
  explicit AnswerCache(Database& db) : db_(db) {}

  template <class Build>
  http::Response get_or_build(const std::string& key, Build&& build) {
    const Database::Generation now = db_.generation();
    if (!(now == generation_)) {
      answers_.clear();
      generation_ = now;
    }
    if (auto it = answers_.find(key); it != answers_.end()) return it->second;
    http::Response res;
    try {
      res = build();
    } catch (const ApiError& e) {
      res = http::error_answer(e);
    }
    if (answers_.size() >= kMaxEntries) answers_.clear();  // unknown tokens must not grow it without bound
    answers_.emplace(key, res);
    return res;
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  Database& db_;
  Database::Generation generation_{~0ull, -1};
  std::unordered_map<std::string, http::Response> answers_;
};

struct FormatQuery {
  std::optional<std::string> format;
  static constexpr auto fields() { return std::tuple{schema::opt("format", &FormatQuery::format)}; }
};

http::Response customer_subscription(AppContext& app, const std::string& token, bool clash) {
  Database& db = *app.db;
  auto customer = db::select_one<Customer>(db, "WHERE subscribe_token = ?", token);
  if (!customer) throw NotFound("订阅不存在或已失效");
  auto nodes = db::select<Node>(db, "WHERE customer_id = ? AND status = ? ORDER BY created_at DESC, id DESC",
                                customer->id, NodeStatus::RUNNING);
  if (nodes.empty()) throw NotFound("暂无可用节点");
  std::int64_t up = 0, down = 0, limit = 0, links = 0;
  for (const Node& n : nodes) {
    up += n.traffic_up;
    down += n.traffic_down;
    if (n.traffic_limit && *n.traffic_limit != 0) limit += *n.traffic_limit;
    if (n.share_link && !n.share_link->empty()) ++links;
  }
  if (links == 0) throw NotFound("节点配置未生成");

  http::Response res;
  if (clash) {
    std::vector<NodeWithServer> with_servers;
    for (const Node& n : nodes) {
      auto server = db::find<Server>(db, n.server_id);
      with_servers.push_back({n, server ? std::optional<std::string>(server->ip) : std::nullopt,
                              operations::tls_domain_of_node(db, n)});
    }
    LinkService link_service(app.settings.DEFAULT_REALITY_HOST);
    res = http::text_response(200, link_service.generate_clash_config(with_servers), "text/yaml; charset=utf-8");
    res.set_header("Content-Disposition", attachment(customer->name, "_all.yaml"));
  } else {
    res = http::text_response(200, LinkService::generate_subscribe_content(nodes), kText);
    res.set_header("Content-Disposition", attachment(customer->name, "_all.txt"));
  }
  res.set_header("Subscription-Userinfo", userinfo(up, down, limit, 0));
  res.set_header("Profile-Title",
                 "base64," + security::base64_encode(customer->name + " - " + std::to_string(links) + " nodes"));
  return res;
}

http::Response subscriber_subscription(AppContext& app, const std::string& token) {
  Database& db = *app.db;
  auto sub = db::select_one<Subscriber>(db, "WHERE subscribe_token = ?", token);
  if (!sub || sub->is_enabled == false) throw NotFound("订阅不存在");
  auto node = db::find<Node>(db, sub->node_id);
  std::optional<Server> server = node ? db::find<Server>(db, node->server_id) : std::nullopt;
  if (!node || !server) throw NotFound("节点配置不存在");
  LinkService links(app.settings.DEFAULT_REALITY_HOST);
  http::Response res =
      http::text_response(200,
                          security::base64_encode(links.generate_subscriber_link(
                              *sub, node, server, operations::tls_domain_of_node(db, *node))),
                          kText);
  res.set_header("Content-Disposition", attachment(sub->name, ".txt"));
  res.set_header("Subscription-Userinfo",
                 userinfo(sub->traffic_up.value_or(0), sub->traffic_down.value_or(0), sub->traffic_limit.value_or(0),
                          sub->expire_at ? sub->expire_at->to_unix_local() : 0));
  return res;
}

http::Response node_subscription(Database& db, const std::string& token) {
  auto node = db::select_one<Node>(db, "WHERE subscribe_token = ?", token);
  if (!node) throw NotFound("订阅不存在");
  if (!node->share_link || node->share_link->empty()) throw NotFound("节点配置不存在");
  http::Response res = http::text_response(200, security::base64_encode(*node->share_link), kText);
  res.set_header("Content-Disposition", attachment(node->name, ".txt"));
  res.set_header("Subscription-Userinfo",
                 userinfo(node->traffic_up, node->traffic_down, node->traffic_limit.value_or(0), 0));
  return res;
}

// Public: the token in the path is the credential.
class SubscribeApi {
 public:
  static constexpr std::string_view kPrefix = "/api/subscribe";
  static std::vector<Route<SubscribeApi>> routes() {
    return {
        {"GET", "/c/{token}", &SubscribeApi::customer, http::kPublic},
        {"GET", "/user/{token}", &SubscribeApi::subscriber, http::kPublic},
        {"GET", "/{token}", &SubscribeApi::node, http::kPublic},
    };
  }

  explicit SubscribeApi(AppContext& app) : app_(app), cache_(*app.db) {}

  awaitable<http::Response> customer(http::RouteContext& ctx) {
    PathText token{"token"};
    Query<FormatQuery> q;
    validate(ctx, token, q);
    const bool clash = q->format && *q->format == "clash";
    auto build = [&] { return customer_subscription(app_, *token, clash); };
    co_return cache_.get_or_build("c\n" + *token + (clash ? "\nclash" : ""), build);
  }

  awaitable<http::Response> subscriber(http::RouteContext& ctx) {
    PathText token{"token"};
    validate(ctx, token);
    auto build = [&] { return subscriber_subscription(app_, *token); };
    co_return cache_.get_or_build("u\n" + *token, build);
  }

  awaitable<http::Response> node(http::RouteContext& ctx) {
    PathText token{"token"};
    validate(ctx, token);
    auto build = [&] { return node_subscription(*app_.db, *token); };
    co_return cache_.get_or_build("n\n" + *token, build);
  }

 private:
  AppContext& app_;
  AnswerCache cache_;
};

}  // namespace

void mount_subscribe(http::Router& router, AppContext& app) { mount_resource<SubscribeApi>(router, app); }

}  // namespace velmora::api
