// /api/subscribe: the public subscription endpoints that end users' proxy
// clients poll. No bearer token; the token in the path is the secret. Each
// answers the base64 list of links, or a Clash or sing-box document: asked
// for with ?format=, else chosen by the client's User-Agent.
#include <unordered_map>

#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "security/base64.hpp"
#include "formats/client_formats.hpp"
#include "formats/link_service.hpp"
#include "formats/subscription_page.hpp"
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

// The Subscription-Userinfo value; "expire" is left out when not given.
std::string userinfo(std::int64_t up, std::int64_t down, std::int64_t total, std::optional<std::int64_t> expire) {
  std::string text = "upload=" + std::to_string(up) + "; download=" + std::to_string(down) +
                     "; total=" + std::to_string(total);
  if (expire) text += "; expire=" + std::to_string(*expire);
  return text;
}

constexpr const char* kText = "text/plain; charset=utf-8";

// A refused subscription: the detail proxy clients read, and the reason a
// person who opened the address in a browser is shown.
class Refused : public NotFound {
 public:
  Refused(SubscriptionRefusal why, std::string detail) : NotFound(std::move(detail)), why_(why) {}
  SubscriptionRefusal why() const { return why_; }

 private:
  SubscriptionRefusal why_;
};

// The Unix time clients read for `expire`, 0 ("never") without an expiry.
std::int64_t unix_expiry(const std::optional<DateTime>& expire_at) {
  return expire_at ? expire_at->to_unix_local() : 0;
}

// What the headers of a Clash or sing-box answer say about a subscription.
struct Profile {
  std::string name;         // shown as the profile's title, and the file name
  std::string file_suffix;  // after the name in the file name
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t total = 0;
  std::optional<DateTime> expire_at;
};

// A Clash or sing-box document of `nodes`, with the headers clients read
// for the title, usage, expiry and refresh interval. Without an expiry time
// "expire" is left out: several clients show 1970 for 0.
http::Response document_answer(const AppContext& app, SubscriptionFormat format,
                               const std::vector<NodeWithServer>& nodes, const Profile& profile) {
  const LinkService links(app.settings.DEFAULT_REALITY_HOST);
  http::Response res;
  if (format == SubscriptionFormat::SINGBOX) {
    res = http::text_response(200, links.generate_singbox_config(nodes), "application/json; charset=utf-8");
    res.set_header("Content-Disposition", attachment(profile.name, profile.file_suffix + ".json"));
  } else {
    res = http::text_response(200, links.generate_clash_config(nodes), "text/yaml; charset=utf-8");
    res.set_header("Content-Disposition", attachment(profile.name, profile.file_suffix + ".yaml"));
  }
  std::optional<std::int64_t> expire;
  if (profile.expire_at) expire = profile.expire_at->to_unix_local();
  res.set_header("Subscription-Userinfo", userinfo(profile.up, profile.down, profile.total, expire));
  res.set_header("Profile-Update-Interval", "12");
  res.set_header("Profile-Title", "base64:" + security::base64_encode(profile.name));
  return res;
}

// The page for a person who opened `address` in a browser.
http::Response page_answer(const Profile& profile, const std::string& address) {
  http::Response res = http::text_response(
      200,
      subscription_page({profile.name, profile.up + profile.down, profile.total, profile.expire_at, address}),
      "text/html; charset=utf-8");
  res.set_header("Content-Security-Policy", kSubscriptionPagePolicy);
  return res;
}

// The page for a person who opened a refused address, with the status a
// proxy client gets for it.
http::Response refusal_answer(const AppContext& app, const Refused& refused) {
  http::Response res =
      http::text_response(http::error_answer(refused).status, refusal_page(refused.why(), app.settings.SUPPORT_CONTACT),
                          "text/html; charset=utf-8");
  res.set_header("Content-Security-Policy", kSubscriptionPagePolicy);
  return res;
}

// Whether the client's Accept puts text/html first, as a browser opening a
// link does ("text/html,application/xhtml+xml,...,*/*;q=0.8"); proxy
// clients send "*/*" or nothing.
bool prefers_html(const http::Request& request) {
  const std::string_view accept = request.header("Accept").value_or("");
  double html = -1, others = 0;
  std::size_t at = 0;
  while (at <= accept.size()) {
    std::size_t end = accept.find(',', at);
    if (end == std::string_view::npos) end = accept.size();
    std::string_view item = accept.substr(at, end - at);
    at = end + 1;
    double q = 1;
    if (auto semi = item.find(';'); semi != std::string_view::npos) {
      const std::string_view params = item.substr(semi);
      if (auto qa = params.find("q="); qa != std::string_view::npos) {
        try {
          q = std::stod(std::string(params.substr(qa + 2)));
        } catch (const std::exception&) {
          q = 0;
        }
      }
      item = item.substr(0, semi);
    }
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "text/html") {
      html = std::max(html, q);
    } else if (!item.empty()) {
      others = std::max(others, q);
    }
  }
  return html > 0 && html >= others;
}

NodeWithServer with_server(Database& db, const Node& node) {
  auto server = db::find<Server>(db, node.server_id);
  return {node, server ? std::optional<std::string>(server->ip) : std::nullopt, operations::tls_domain_of_node(db, node)};
}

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
  std::optional<SubscriptionFormat> format;
  static constexpr auto fields() { return std::tuple{schema::opt("format", &FormatQuery::format)}; }
};

// The format asked for, else the one the client's User-Agent calls for.
SubscriptionFormat chosen_format(const http::Request& request, const std::optional<SubscriptionFormat>& asked) {
  if (asked) return *asked;
  return format_for_client(request.header("User-Agent").value_or(""));
}

// The cache key of an answer: the route, the token, the format, and whether
// a browser asked (it gets a page where a client gets a JSON refusal).
std::string answer_key(char route, const std::string& token, SubscriptionFormat format, bool browser) {
  return std::string(1, route) + "\n" + token + "\n" + std::string(enum_value(format)) + (browser ? "\nhtml" : "");
}

// Why a customer has no running node, as its subscriber is told: the
// customer's own expiry, else what stopped every one of its nodes (expiry
// before traffic, as the subscribers' status has it), else nothing to offer.
SubscriptionRefusal no_running_node(Database& db, const Customer& customer) {
  if (customer.expire_at && DateTime::now() >= *customer.expire_at) return SubscriptionRefusal::Expired;
  const auto nodes = db::select<Node>(db, "WHERE customer_id = ?", customer.id);
  bool all_stopped_by_limits = !nodes.empty(), any_expired = false;
  for (const Node& n : nodes) {
    all_stopped_by_limits = all_stopped_by_limits && (n.is_expired || n.is_traffic_exceeded);
    any_expired = any_expired || n.is_expired;
  }
  if (!all_stopped_by_limits) return SubscriptionRefusal::NoNode;
  return any_expired ? SubscriptionRefusal::Expired : SubscriptionRefusal::TrafficUsedUp;
}

// Why a subscriber is switched off: the status the limit check left, else the operator.
SubscriptionRefusal switched_off(const Subscriber& sub) {
  if (sub.status == SubscriberStatus::EXPIRED) return SubscriptionRefusal::Expired;
  if (sub.status == SubscriberStatus::TRAFFIC_EXCEEDED) return SubscriptionRefusal::TrafficUsedUp;
  return SubscriptionRefusal::Disabled;
}

// A node's expiry, else its customer's.
std::optional<DateTime> node_expiry(Database& db, const Node& node) {
  if (node.expire_at) return node.expire_at;
  if (auto customer = db::find<Customer>(db, node.customer_id)) return customer->expire_at;
  return std::nullopt;
}

// Each route's answer: the page when `page_address` is given, else `format`.
http::Response customer_subscription(AppContext& app, const std::string& token, SubscriptionFormat format,
                                     const std::optional<std::string>& page_address) {
  Database& db = *app.db;
  auto customer = db::select_one<Customer>(db, "WHERE subscribe_token = ?", token);
  if (!customer) throw Refused(SubscriptionRefusal::UnknownLink, "订阅不存在或已失效");
  auto nodes = db::select<Node>(db, "WHERE customer_id = ? AND status = ? ORDER BY created_at DESC, id DESC",
                                customer->id, NodeStatus::RUNNING);
  if (nodes.empty()) throw Refused(no_running_node(db, *customer), "暂无可用节点");
  std::int64_t up = 0, down = 0, limit = 0, links = 0;
  for (const Node& n : nodes) {
    up += n.traffic_up;
    down += n.traffic_down;
    if (n.traffic_limit && *n.traffic_limit != 0) limit += *n.traffic_limit;
    if (n.share_link && !n.share_link->empty()) ++links;
  }
  if (links == 0) throw Refused(SubscriptionRefusal::NoNode, "节点配置未生成");

  const Profile profile{customer->name, "_all", up, down, limit, customer->expire_at};
  if (page_address) return page_answer(profile, *page_address);
  if (format != SubscriptionFormat::BASE64) {
    std::vector<NodeWithServer> with_servers;
    for (const Node& n : nodes) with_servers.push_back(with_server(db, n));
    return document_answer(app, format, with_servers, profile);
  }
  http::Response res = http::text_response(200, LinkService::generate_subscribe_content(nodes), kText);
  res.set_header("Content-Disposition", attachment(customer->name, "_all.txt"));
  res.set_header("Subscription-Userinfo", userinfo(up, down, limit, unix_expiry(customer->expire_at)));
  res.set_header("Profile-Title",
                 "base64," + security::base64_encode(customer->name + " - " + std::to_string(links) + " nodes"));
  return res;
}

http::Response subscriber_subscription(AppContext& app, const std::string& token, SubscriptionFormat format,
                                       const std::optional<std::string>& page_address) {
  Database& db = *app.db;
  auto sub = db::select_one<Subscriber>(db, "WHERE subscribe_token = ?", token);
  if (!sub) throw Refused(SubscriptionRefusal::UnknownLink, "订阅不存在");
  if (!sub->is_enabled.value_or(true)) throw Refused(switched_off(*sub), "订阅不存在");
  auto node = db::find<Node>(db, sub->node_id);
  std::optional<Server> server = node ? db::find<Server>(db, node->server_id) : std::nullopt;
  if (!node || !server) throw Refused(SubscriptionRefusal::NoNode, "节点配置不存在");
  LinkService links(app.settings.DEFAULT_REALITY_HOST);
  const std::string tls_domain = operations::tls_domain_of_node(db, *node);
  const std::string link = links.generate_subscriber_link(*sub, node, server, tls_domain);
  const std::int64_t up = sub->traffic_up.value_or(0), down = sub->traffic_down.value_or(0),
                     total = sub->traffic_limit.value_or(0);
  const Profile profile{sub->name, "", up, down, total, sub->expire_at};
  if (page_address) return page_answer(profile, *page_address);
  if (format != SubscriptionFormat::BASE64) {
    // The node as this subscriber reaches it: its own UUID and name.
    Node own = *node;
    own.uuid = sub->uuid;
    own.name = sub->name;
    own.share_link = link;
    return document_answer(app, format, {{own, server->ip, tls_domain}}, profile);
  }
  http::Response res = http::text_response(200, security::base64_encode(link), kText);
  res.set_header("Content-Disposition", attachment(sub->name, ".txt"));
  res.set_header("Subscription-Userinfo", userinfo(up, down, total, unix_expiry(sub->expire_at)));
  return res;
}

http::Response node_subscription(AppContext& app, const std::string& token, SubscriptionFormat format,
                                 const std::optional<std::string>& page_address) {
  Database& db = *app.db;
  auto node = db::select_one<Node>(db, "WHERE subscribe_token = ?", token);
  if (!node) throw Refused(SubscriptionRefusal::UnknownLink, "订阅不存在");
  if (!node->share_link || node->share_link->empty()) throw Refused(SubscriptionRefusal::NoNode, "节点配置不存在");
  const std::optional<DateTime> expire_at = node_expiry(db, *node);
  if (page_address || format != SubscriptionFormat::BASE64) {
    const Profile profile{node->name, "", node->traffic_up, node->traffic_down, node->traffic_limit.value_or(0),
                          expire_at};
    if (page_address) return page_answer(profile, *page_address);
    return document_answer(app, format, {with_server(db, *node)}, profile);
  }
  http::Response res = http::text_response(200, security::base64_encode(*node->share_link), kText);
  res.set_header("Content-Disposition", attachment(node->name, ".txt"));
  res.set_header("Subscription-Userinfo", userinfo(node->traffic_up, node->traffic_down,
                                                   node->traffic_limit.value_or(0), unix_expiry(expire_at)));
  return res;
}

// Public: the token in the path is the credential.
class SubscribeApi {
 public:
  static constexpr std::string_view kPrefix = "/api/subscribe";
  static std::vector<Route<SubscribeApi>> routes() {
    return {
        {"GET", "/assets/page.js", &SubscribeApi::page_script, http::kPublic},
        {"GET", "/assets/page.css", &SubscribeApi::page_style, http::kPublic},
        {"GET", "/c/{token}", &SubscribeApi::customer, http::kPublic},
        {"GET", "/user/{token}", &SubscribeApi::subscriber, http::kPublic},
        {"GET", "/{token}", &SubscribeApi::node, http::kPublic},
    };
  }

  explicit SubscribeApi(AppContext& app) : app_(app), cache_(*app.db) {}

  awaitable<http::Response> customer(http::RouteContext& ctx) { co_return answer(ctx, 'c', customer_subscription); }
  awaitable<http::Response> subscriber(http::RouteContext& ctx) { co_return answer(ctx, 'u', subscriber_subscription); }
  awaitable<http::Response> node(http::RouteContext& ctx) { co_return answer(ctx, 'n', node_subscription); }

  awaitable<http::Response> page_script(http::RouteContext&) {
    co_return http::text_response(200, std::string(subscription_page_script()), "text/javascript; charset=utf-8");
  }
  awaitable<http::Response> page_style(http::RouteContext&) {
    co_return http::text_response(200, std::string(subscription_page_style()), "text/css; charset=utf-8");
  }

 private:
  using Build = http::Response (*)(AppContext&, const std::string&, SubscriptionFormat,
                                   const std::optional<std::string>&);

  // A browser that asks for no format gets the page, built afresh (it names
  // the address the browser used); clients get the cached answer of their
  // format. A refused address shows a browser a page of its own.
  http::Response answer(http::RouteContext& ctx, char route, Build build) {
    PathText token{"token"};
    Query<FormatQuery> q;
    validate(ctx, token, q);
    const bool browser = prefers_html(ctx.request);
    if (!q->format && browser) {
      try {
        return build(app_, *token, SubscriptionFormat::BASE64, page_address(ctx.request));
      } catch (const Refused& e) {
        return refusal_answer(app_, e);
      } catch (const ApiError& e) {
        return http::error_answer(e);
      }
    }
    const SubscriptionFormat format = chosen_format(ctx.request, q->format);
    return cache_.get_or_build(answer_key(route, *token, format, browser), [&] {
      try {
        return build(app_, *token, format, std::nullopt);
      } catch (const Refused& e) {
        if (browser) return refusal_answer(app_, e);
        throw;
      }
    });
  }

  // The address the browser opened: under SUBSCRIBE_BASE_URL when set.
  std::string page_address(const http::Request& request) const {
    const std::string& base = app_.settings.SUBSCRIBE_BASE_URL;
    if (!base.empty()) return base + request.path;
    return "http://" + std::string(request.header("Host").value_or("localhost")) + request.path;
  }

  AppContext& app_;
  AnswerCache cache_;
};

}  // namespace

void mount_subscribe(http::Router& router, AppContext& app) { mount_resource<SubscribeApi>(router, app); }

}  // namespace velmora::api
