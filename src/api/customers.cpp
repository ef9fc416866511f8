// /api/customers: customers and their subscription tokens.
#include "api/list_answer.hpp"
#include "api/lookups.hpp"
#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/traffic_history.hpp"
#include "api/routers.hpp"
#include "api/row_mapping.hpp"
#include "api/task_routes.hpp"
#include "operations/customer_deletion.hpp"
#include "schemas/customer.hpp"
#include "security/base64.hpp"
#include "security/random.hpp"
#include "storage/models/customer.hpp"
#include "storage/models/node.hpp"

namespace velmora::api {

using namespace velmora::schema;
using http::Response;
using http::RouteContext;

namespace {

class CustomersApi {
 public:
  static constexpr std::string_view kPrefix = "/api/customers";
  static std::vector<Route<CustomersApi>> routes();

  // Binds a reference to the database behind app.db, so that pointer must be set before this runs
  // and the database must outlive the object.
  explicit CustomersApi(AppContext& app) : app_(app), db_(*app.db) {}

  awaitable<Response> list(RouteContext& ctx);
  awaitable<Response> create(RouteContext& ctx);
  awaitable<Response> read(RouteContext& ctx);
  awaitable<Response> traffic_history(RouteContext& ctx);
  awaitable<Response> update(RouteContext& ctx);
  awaitable<Response> remove(RouteContext& ctx);
  awaitable<Response> refresh_token(RouteContext& ctx);
  awaitable<Response> subscribe_info(RouteContext& ctx);

 private:
  // Returns a copy of the row, so changes to it reach the database only through a later write.
  Customer load(std::int64_t id) { return load_or_404<Customer>(db_, id, "客户不存在"); }
  CustomerResponse answer_for(const Customer& c);
  std::optional<std::string> subscribe_url(const std::optional<std::string>& token) const;

  AppContext& app_;
  Database& db_;
};

std::vector<Route<CustomersApi>> CustomersApi::routes() {
  return {
      {"GET", "", &CustomersApi::list},
      {"POST", "", &CustomersApi::create},
      {"GET", "/{customer_id}", &CustomersApi::read},
      {"GET", "/{customer_id}/traffic/history", &CustomersApi::traffic_history},
      {"PUT", "/{customer_id}", &CustomersApi::update},
      {"DELETE", "/{customer_id}", &CustomersApi::remove, http::kProtected, "customer_delete"},
      {"POST", "/{customer_id}/refresh-token", &CustomersApi::refresh_token},
      {"GET", "/{customer_id}/subscribe-info", &CustomersApi::subscribe_info},
  };
}

// Customer tokens are longer than node tokens: 24 random bytes, 32 characters.
std::string new_customer_token() { return security::base64url_encode(security::random_bytes(24), false); }

std::string subscribe_path(const std::string& token) { return "/api/subscribe/c/" + token; }

// Gives nothing when the token is missing or empty, or when no base URL is configured, and the
// answer then has no address. The path begins with a slash and is appended as it is, so the base
// URL is expected to end without one.
std::optional<std::string> CustomersApi::subscribe_url(const std::optional<std::string>& token) const {
  if (!token || token->empty() || app_.settings.SUBSCRIBE_BASE_URL.empty()) return std::nullopt;
  return app_.settings.SUBSCRIBE_BASE_URL + subscribe_path(*token);
}

// Fields that share a name are copied from the row; the two set afterwards are computed.
// node_count takes in running nodes only, so a customer with five nodes of which two are stopped
// shows 3.
CustomerResponse CustomersApi::answer_for(const Customer& c) {
  auto out = copied_by_name<Customer, CustomerResponse>(c);
  out.node_count = db::count<Node>(db_, "WHERE customer_id = ? AND status = ?", c.id, NodeStatus::RUNNING);
  out.subscribe_url = subscribe_url(c.subscribe_token);
  return out;
}

awaitable<Response> CustomersApi::list(RouteContext& ctx) {
  Query<CustomerListQuery> q;
  validate(ctx, q);
  db::Where where;
  // A filter sent as an empty string counts as not sent; both text filters here follow this rule.
  if (q->keyword && !q->keyword->empty()) where.add("name LIKE ?", like_pattern(*q->keyword));
  if (q->customer_type && !q->customer_type->empty())
    where.add("customer_type = ?", enum_filter_text<CustomerType>(*q->customer_type));
  const Page<Customer> page = page_of<Customer>(db_, where, *q);
  std::vector<CustomerResponse> items;
  // answer_for runs its own count query, so a page of 20 customers costs 20 further queries.
  for (const Customer& c : page.rows) items.push_back(answer_for(c));
  co_return list_answer(items, page.total);
}

awaitable<Response> CustomersApi::create(RouteContext& ctx) {
  Body<CustomerCreate> body;
  validate(ctx, body);
  Customer c;
  c.name = body->name;
  c.contact = body->contact;
  c.customer_type = body->customer_type;
  c.expire_at = body->expire_at;
  c.remark = body->remark;
  // The token is made here and not taken from the body, so a new customer can be given a
  // subscription address at once.
  c.subscribe_token = new_customer_token();
  db_.write([&] { db::insert(db_, c); });
  // Reads the row back by the id that the insert left in c, so the answer shows what was stored
  // and not what was sent.
  co_return http::json_response(to_json(answer_for(load(c.id))));
}

awaitable<Response> CustomersApi::read(RouteContext& ctx) {
  PathId id{"customer_id"};
  validate(ctx, id);
  co_return http::json_response(to_json(answer_for(load(*id))));
}

awaitable<Response> CustomersApi::update(RouteContext& ctx) {
  PathId id{"customer_id"};
  Body<CustomerUpdate> body;
  validate(ctx, id, body);
  // The untouched copy is kept beside the patched one because update_if_changed needs both to tell
  // whether anything differs.
  const Customer before = load(*id);
  Customer c = before;
  apply_patch(*body, c);
  db_.write([&] { db::update_if_changed(db_, c, before); });
  co_return http::json_response(to_json(answer_for(load(*id))));
}

awaitable<Response> CustomersApi::remove(RouteContext& ctx) {
  PathId id{"customer_id"};
  validate(ctx, id);
  const Customer c = load(*id);
  // Names the task's object while the row is still at hand. run_with_trail takes the event's
  // object from the task, so the trail can name the customer after the deletion.
  describe_task(ctx, {"customer", c.id, c.name});
  // The result lists the nodes that could not be stopped, not a failure to delete. The customer's
  // id and name live on in the local copy while this coroutine is suspended.
  const std::vector<operations::FleetFailure> left_running = co_await operations::delete_customer_and_stop_nodes(
      db_, *app_.relay, console_of(ctx, app_), c.id, static_cast<std::size_t>(app_.settings.FLEET_PARALLELISM));
  if (left_running.empty()) co_return http::message_response("删除成功");
  // Deleted all the same; the answer names the nodes whose service may
  // still run on their server.
  OJson out = OJson::object();
  out["message"] = "删除成功";
  OJson nodes = OJson::array();
  for (const operations::FleetFailure& f : left_running)
    nodes.push_back(OJson{{"id", f.id}, {"name", f.name}, {"error", f.error}});
  out["not_stopped"] = std::move(nodes);
  Response res = http::json_response(out);
  // The body has the same success message as a full deletion, so this header and "not_stopped" are
  // what tell a caller that the remote part failed.
  res.set_header("X-Remote-Stop", "failed");
  // The false is the task's own outcome. For a finished task run_with_trail puts that above the
  // answer's status, so the event can be marked as failed although the customer is gone.
  finish_task(ctx, false, "已删除客户，" + std::to_string(left_running.size()) + " 个节点的服务未能停止");
  co_return res;
}

awaitable<Response> CustomersApi::refresh_token(RouteContext& ctx) {
  PathId id{"customer_id"};
  validate(ctx, id);
  Customer c = load(*id);
  // Overwrites the stored token, so the customer's row no longer holds the one that earlier
  // addresses were built from.
  c.subscribe_token = new_customer_token();
  db_.write([&] { db::update(db_, c); });
  OJson out = OJson::object();
  out["message"] = "订阅令牌已刷新";
  out["subscribe_token"] = *c.subscribe_token;
  out["subscribe_url"] = to_json_value(subscribe_url(c.subscribe_token));
  co_return http::json_response(out);
}

// A GET that may write: a customer without a token gets one here and it is stored before the
// answer is built. Later calls find that token and leave it alone. As trail_route skips GET, this
// write leaves no event in the trail.
awaitable<Response> CustomersApi::subscribe_info(RouteContext& ctx) {
  PathId id{"customer_id"};
  validate(ctx, id);
  Customer c = load(*id);
  if (!c.subscribe_token || c.subscribe_token->empty()) {
    c.subscribe_token = new_customer_token();
    db_.write([&] { db::update(db_, c); });
  }
  SubscribeInfo info;
  info.customer_name = c.name;
  info.subscribe_token = *c.subscribe_token;
  // Joined directly and not through subscribe_url: the token is certain to exist by now, and with
  // an empty base URL the answer still holds the bare path.
  info.subscribe_url = app_.settings.SUBSCRIBE_BASE_URL + subscribe_path(*c.subscribe_token);
  // The list and both totals cover running nodes only, so a stopped node's traffic drops out of
  // the sums.
  for (const Node& n :
       db::select<Node>(db_, "WHERE customer_id = ? AND status = ? ORDER BY id", c.id, NodeStatus::RUNNING)) {
    info.nodes.push_back(copied_by_name<Node, SubscribeInfoNode>(n));
    info.total_traffic_up += n.traffic_up;
    info.total_traffic_down += n.traffic_down;
  }
  info.node_count = static_cast<std::int64_t>(info.nodes.size());
  co_return http::json_response(to_json(info));
}

awaitable<Response> CustomersApi::traffic_history(RouteContext& ctx) {
  PathId id{"customer_id"};
  Query<HistoryQuery> query;
  validate(ctx, id, query);
  // The row itself is not needed; the call is there so that an unknown customer is answered as not
  // found and not with an empty history.
  load(*id);
  co_return http::json_response(history_answer(db_, db::HistoryScope{db::HistoryOf::NODE, std::nullopt, *id}, *query));
}

}  // namespace

void mount_customers(http::Router& router, AppContext& app) { mount_resource<CustomersApi>(router, app); }

}  // namespace velmora::api
