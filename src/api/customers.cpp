// /api/customers: customers and their subscription tokens.
#include "api/list_answer.hpp"
#include "api/params.hpp"
#include "api/routers.hpp"
#include "schemas/customer.hpp"
#include "security/base64.hpp"
#include "security/random.hpp"
#include "storage/delete_effects.hpp"
#include "storage/models/customer.hpp"
#include "storage/models/node.hpp"
#include "storage/repository.hpp"

namespace velmora::api {

using namespace velmora::schema;

namespace {

constexpr const char* kNotFound = "客户不存在";

// Customer tokens are longer than node tokens: 24 random bytes, 32 characters.
std::string new_customer_token() { return security::base64url_encode(security::random_bytes(24), false); }

std::string subscribe_path(const std::string& token) { return "/api/subscribe/c/" + token; }

std::optional<std::string> subscribe_url(const Settings& s, const std::optional<std::string>& token) {
  if (!token || token->empty() || s.SUBSCRIBE_BASE_URL.empty()) return std::nullopt;
  return s.SUBSCRIBE_BASE_URL + subscribe_path(*token);
}

std::int64_t running_nodes(Database& db, std::int64_t customer_id) {
  return db::count<Node>(db, "WHERE customer_id = ? AND status = ?", customer_id, NodeStatus::RUNNING);
}

CustomerResponse answer_for(AppContext& app, const Customer& c) {
  return CustomerResponse{c.name,       c.contact,  c.customer_type,
                          c.expire_at,  c.remark,   c.id,
                          c.created_at, c.updated_at, running_nodes(*app.db, c.id),
                          c.subscribe_token, subscribe_url(app.settings, c.subscribe_token)};
}

Customer load(AppContext& app, std::int64_t id) {
  auto c = db::find<Customer>(*app.db, id);
  if (!c) throw HttpError(404, kNotFound);
  return *c;
}

}  // namespace

void mount_customers(http::Router& router, AppContext& app) {
  auto r = router.group("/api/customers");
  Database& db = *app.db;

  r.get("", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    Query<CustomerListQuery> q;
    validate(ctx, q);
    db::Where where;
    if (q->keyword && !q->keyword->empty()) where.add("name LIKE ?", like_pattern(*q->keyword));
    if (q->customer_type && !q->customer_type->empty())
      where.add("customer_type = ?", enum_filter_text<CustomerType>(*q->customer_type));
    const std::int64_t total = db::count<Customer>(db, where.sql(), where.params());
    const auto rows = db::select<Customer>(db, where.sql() + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                                           where.params(), q->page_size, q->offset());
    std::vector<CustomerResponse> items;
    for (const Customer& c : rows) items.push_back(answer_for(app, c));
    co_return list_answer(items, total);
  });

  r.post("", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    Body<CustomerCreate> body;
    validate(ctx, body);
    Customer c;
    c.name = body->name;
    c.contact = body->contact;
    c.customer_type = body->customer_type;
    c.expire_at = body->expire_at;
    c.remark = body->remark;
    c.subscribe_token = new_customer_token();
    db.write([&] { db::insert(db, c); });
    co_return http::json_response(to_json(answer_for(app, load(app, c.id))));
  });

  r.get("/{customer_id}", [&app](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"customer_id"};
    validate(ctx, id);
    co_return http::json_response(to_json(answer_for(app, load(app, *id))));
  });

  r.put("/{customer_id}", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"customer_id"};
    Body<CustomerUpdate> body;
    validate(ctx, id, body);
    const Customer before = load(app, *id);
    Customer c = before;
    const CustomerUpdate& u = *body;
    // name and customer_type are NOT NULL columns: null there fails the write.
    if (u.name.set) {
      if (!u.name.value) throw std::runtime_error("NOT NULL constraint failed: customers.name");
      c.name = *u.name.value;
    }
    if (u.customer_type.set) {
      if (!u.customer_type.value) throw std::runtime_error("NOT NULL constraint failed: customers.customer_type");
      c.customer_type = *u.customer_type.value;
    }
    if (u.contact.set) c.contact = u.contact.value;
    if (u.expire_at.set) c.expire_at = u.expire_at.value;
    if (u.remark.set) c.remark = u.remark.value;
    db.write([&] { db::update_if_changed(db, c, before); });
    co_return http::json_response(to_json(answer_for(app, load(app, *id))));
  });

  r.del("/{customer_id}", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"customer_id"};
    validate(ctx, id);
    load(app, *id);
    delete_customer(db, *id);
    co_return http::message_response("删除成功");
  });

  r.post("/{customer_id}/refresh-token", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"customer_id"};
    validate(ctx, id);
    Customer c = load(app, *id);
    c.subscribe_token = new_customer_token();
    db.write([&] { db::update(db, c); });
    OJson out = OJson::object();
    out["message"] = "订阅令牌已刷新";
    out["subscribe_token"] = *c.subscribe_token;
    out["subscribe_url"] = to_json_value(subscribe_url(app.settings, c.subscribe_token));
    co_return http::json_response(out);
  });

  r.get("/{customer_id}/subscribe-info", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"customer_id"};
    validate(ctx, id);
    Customer c = load(app, *id);
    if (!c.subscribe_token || c.subscribe_token->empty()) {
      c.subscribe_token = new_customer_token();
      db.write([&] { db::update(db, c); });
    }
    SubscribeInfo info;
    info.customer_name = c.name;
    info.subscribe_token = *c.subscribe_token;
    info.subscribe_url = app.settings.SUBSCRIBE_BASE_URL + subscribe_path(*c.subscribe_token);
    for (const Node& n : db::select<Node>(db, "WHERE customer_id = ? AND status = ? ORDER BY id", c.id, NodeStatus::RUNNING)) {
      info.nodes.push_back({n.id, n.name, n.status, n.traffic_up, n.traffic_down});
      info.total_traffic_up += n.traffic_up;
      info.total_traffic_down += n.traffic_down;
    }
    info.node_count = static_cast<std::int64_t>(info.nodes.size());
    co_return http::json_response(to_json(info));
  });
}

}  // namespace velmora::api
