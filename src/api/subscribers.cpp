// /api/subscribers: the end users of nodes: list, create (one or a batch),
// read, update, settings, toggle, traffic reset, delete, share, the push of
// a node's list, and the fleet-wide counter sync and limit check. Changes to
// who may use a node (create, batch, delete, toggle) are pushed to its relay
// server after the commit; a failed push does not undo them.
#include <map>

#include "api/list_answer.hpp"
#include "api/lookups.hpp"
#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/traffic_history.hpp"
#include "api/routers.hpp"
#include "api/row_mapping.hpp"
#include "formats/link_service.hpp"
#include "operations/node_control.hpp"
#include "operations/subscriber_service.hpp"
#include "operations/traffic_control.hpp"
#include "schemas/subscriber.hpp"
#include "security/identifiers.hpp"
#include "storage/delete_effects.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/models/subscriber.hpp"

namespace velmora::api {

using namespace velmora::schema;
using http::Response;
using http::RouteContext;
using operations::SubscriberService;

namespace {

// Counted in code points, not bytes, and compared with the prefix plus its number in batch_create.
constexpr std::size_t kMaxNameLength = 100;

// Expired, over the limit, disabled (when the rule has that branch), active:
// the first that holds.
SubscriberStatus status_after_change(const Subscriber& s, bool with_disabled) {
  // Expiry is tested before traffic and the operator's switch last, so a subscriber that is both
  // expired and disabled reads EXPIRED. The public subscription route turns the stored status into
  // the reason shown to the user, so changing this order changes what users are told.
  if (is_expired(s, DateTime::now())) return SubscriberStatus::EXPIRED;
  if (is_traffic_exceeded(s)) return SubscriberStatus::TRAFFIC_EXCEEDED;
  // A missing is_enabled counts as disabled here.
  if (with_disabled && !s.is_enabled.value_or(false)) return SubscriberStatus::DISABLED;
  return SubscriberStatus::ACTIVE;
}

// A new subscriber of the node: fresh identifiers, active and enabled.
Subscriber new_subscriber(std::int64_t node_id, std::string name) {
  // Only builds the object. The caller adds limit, expiry and contact fields and inserts it, and
  // the id is known only after that insert.
  Subscriber s;
  s.node_id = node_id;
  s.name = std::move(name);
  // Two separate secrets: the UUID goes into the node configuration the subscriber's client
  // connects with, while the token only finds the row behind /api/subscribe/user/.
  s.uuid = security::generate_uuid();
  s.subscribe_token = security::generate_token();
  s.status = SubscriberStatus::ACTIVE;
  s.is_enabled = true;
  return s;
}

// Holds nothing but references to the application context and its database, so both must outlive
// it. What belongs to one request lives in the handler's own frame, which matters because handlers
// suspend while they talk to a relay server.
class SubscribersApi {
 public:
  static constexpr std::string_view kPrefix = "/api/subscribers";
  static std::vector<Route<SubscribersApi>> routes();

  explicit SubscribersApi(AppContext& app) : app_(app), db_(*app.db) {}

  awaitable<Response> list(RouteContext& ctx);
  awaitable<Response> create(RouteContext& ctx);
  awaitable<Response> batch_create(RouteContext& ctx);
  awaitable<Response> read(RouteContext& ctx);
  awaitable<Response> traffic_history(RouteContext& ctx);
  awaitable<Response> update(RouteContext& ctx);
  awaitable<Response> remove(RouteContext& ctx);
  awaitable<Response> settings(RouteContext& ctx);
  awaitable<Response> toggle(RouteContext& ctx);
  awaitable<Response> reset_traffic(RouteContext& ctx);
  awaitable<Response> share(RouteContext& ctx);
  awaitable<Response> sync_node(RouteContext& ctx);
  awaitable<Response> list_of_node(RouteContext& ctx);
  awaitable<Response> sync_all(RouteContext& ctx);
  awaitable<Response> check_limits(RouteContext& ctx);
  awaitable<Response> delete_orphans(RouteContext& ctx);

 private:
  // Handlers call this before they write, so an unknown id ends the request with nothing changed.
  Subscriber load(std::int64_t id) { return load_or_404<Subscriber>(db_, id, "订阅用户不存在"); }
  Node load_node(std::int64_t id) { return load_or_404<Node>(db_, id, "节点不存在"); }
  // The push after a change; its outcome does not change the answer.
  awaitable<void> push(std::int64_t node_id) {
    // The PushResult is dropped here. The sync_node route makes the same call but reports a
    // failure, so it is the way to see and repeat a push that did not go through.
    SubscriberService service(db_, *app_.relay);
    co_await service.sync_node_config(node_id);
  }
  std::size_t fleet_parallelism() const { return static_cast<std::size_t>(app_.settings.FLEET_PARALLELISM); }

  AppContext& app_;
  Database& db_;
};

// Answers for subscribers, looking each node and server up once.
class Answers {
 public:
  // Make a new one after the write it reports on: the maps are never refreshed, so an instance
  // kept across a change would go on answering with the old node or server.
  Answers(Database& db, const Settings& settings) : db_(db), links_(settings.DEFAULT_REALITY_HOST) {}

  SubscriberResponse operator()(const Subscriber& s) {
    // The copy by name comes first, because the assignments below overwrite nullable columns with
    // definite values, such as 0 for a counter that was never written.
    SubscriberResponse out = copied_by_name<Subscriber, SubscriberResponse>(s);
    out.traffic_up = s.traffic_up.value_or(0);
    out.traffic_down = s.traffic_down.value_or(0);
    out.traffic_total = s.traffic_total.value_or(0);
    out.status = s.status.value_or(SubscriberStatus::ACTIVE);
    out.is_enabled = s.is_enabled.value_or(false);
    // Both flags are worked out at this moment, while status is the stored column. A subscriber
    // whose expiry passed an hour ago can therefore show is_expired true beside an ACTIVE status
    // until something rewrites the row.
    out.is_expired = is_expired(s, DateTime::now());
    out.is_traffic_exceeded = is_traffic_exceeded(s);
    const std::optional<Node>& node = node_of(s.node_id);
    const std::optional<Server>& server = node ? server_of(node->server_id) : kNoServer;
    if (node) {
      out.node_name = node->name;
      out.listen_port = node->listen_port;
    }
    if (server) out.server_ip = server->ip;
    // The link is requested even when the node or server is gone. LinkService then receives an
    // empty optional and an empty domain.
    out.share_link = links_.generate_subscriber_link(s, node, server, node ? domain_of(*node) : "");
    return out;
  }

  // The total is passed in because rows may be a single page: 20 rows can come with a total of
  // 135.
  Response list(const std::vector<Subscriber>& rows, std::int64_t total) {
    std::vector<SubscriberResponse> items;
    for (const Subscriber& s : rows) items.push_back((*this)(s));
    return list_answer(items, total);
  }

  std::string share_link(const Subscriber& s) {
    const std::optional<Node>& node = node_of(s.node_id);
    return links_.generate_subscriber_link(s, node, node ? server_of(node->server_id) : kNoServer,
                                           node ? domain_of(*node) : "");
  }

 private:
  // A lasting empty value, so that the conditional expressions above can yield a reference on both
  // branches. With std::nullopt there, they would make a temporary copy of the server instead.
  inline static const std::optional<Server> kNoServer{};

  const std::optional<Node>& node_of(std::int64_t id) {
    auto it = nodes_.find(id);
    // A node that does not exist is stored too, as an empty optional, so a page of 50 subscribers
    // of one deleted node costs one lookup and not 50.
    if (it == nodes_.end()) it = nodes_.emplace(id, db::find<Node>(db_, id)).first;
    return it->second;
  }
  // Not remembered like nodes and servers: it is worked out again for each subscriber answered.
  std::string domain_of(const Node& node) { return operations::tls_domain_of_node(db_, node); }
  const std::optional<Server>& server_of(std::int64_t id) {
    auto it = servers_.find(id);
    if (it == servers_.end()) it = servers_.emplace(id, db::find<Server>(db_, id)).first;
    return it->second;
  }

  Database& db_;
  LinkService links_;
  // node_of and server_of hand out references into these maps. That holds because std::map keeps
  // its elements in place when others are inserted, and nothing is erased.
  std::map<std::int64_t, std::optional<Node>> nodes_;
  std::map<std::int64_t, std::optional<Server>> servers_;
};

// The two entries that end in a name are the ones whose handlers call describe_task before they
// start work.
std::vector<Route<SubscribersApi>> SubscribersApi::routes() {
  return {
      {"GET", "", &SubscribersApi::list},
      {"POST", "", &SubscribersApi::create},
      {"POST", "/batch", &SubscribersApi::batch_create},
      // Fleet routes and the node routes before the /{subscriber_id} ones.
      {"POST", "/traffic/sync-all", &SubscribersApi::sync_all, http::kProtected, "subscriber_sync_all"},
      {"POST", "/check-limits", &SubscribersApi::check_limits, http::kProtected, "subscriber_check_limits"},
      {"POST", "/node/{node_id}/sync", &SubscribersApi::sync_node},
      {"POST", "/delete-orphans", &SubscribersApi::delete_orphans},
      {"GET", "/node/{node_id}", &SubscribersApi::list_of_node},
      {"GET", "/{subscriber_id}", &SubscribersApi::read},
      {"GET", "/{subscriber_id}/traffic/history", &SubscribersApi::traffic_history},
      {"PUT", "/{subscriber_id}", &SubscribersApi::update},
      {"DELETE", "/{subscriber_id}", &SubscribersApi::remove},
      {"PUT", "/{subscriber_id}/settings", &SubscribersApi::settings},
      {"POST", "/{subscriber_id}/toggle", &SubscribersApi::toggle},
      {"POST", "/{subscriber_id}/traffic/reset", &SubscribersApi::reset_traffic},
      {"GET", "/{subscriber_id}/share", &SubscribersApi::share},
  };
}

awaitable<Response> SubscribersApi::list(RouteContext& ctx) {
  Query<SubscriberListQuery> q;
  validate(ctx, q);
  // Each filter given narrows the result further. An empty keyword or status counts as not given,
  // so a cleared search field lists everything.
  db::Where where;
  if (q->node_id) where.add("node_id = ?", *q->node_id);
  if (q->keyword && !q->keyword->empty()) where.add("name LIKE ?", like_pattern(*q->keyword));
  if (q->status && !q->status->empty()) where.add("status = ?", *q->status);
  const Page<Subscriber> page = page_of<Subscriber>(db_, where, *q);
  co_return Answers(db_, app_.settings).list(page.rows, page.total);
}

awaitable<Response> SubscribersApi::list_of_node(RouteContext& ctx) {
  PathId id{"node_id"};
  Query<NodeSubscriberListQuery> q;
  validate(ctx, id, q);
  // The result is not needed: the call makes an unknown node an error instead of an empty list.
  load_node(*id);
  db::Where where;
  where.add("node_id = ?", *id);
  const Page<Subscriber> page = page_of<Subscriber>(db_, where, *q);
  co_return Answers(db_, app_.settings).list(page.rows, page.total);
}

awaitable<Response> SubscribersApi::create(RouteContext& ctx) {
  Body<SubscriberCreate> body;
  validate(ctx, body);
  load_node(body->node_id);
  Subscriber s = new_subscriber(body->node_id, body->name);
  s.email = body->email;
  s.remark = body->remark;
  s.traffic_limit = body->traffic_limit;
  s.expire_at = body->expire_at;
  // The insert has to fill in s.id, since the answer below reads the row back by it.
  db_.write([&] { db::insert(db_, s); });
  co_await push(s.node_id);
  // Read again after the push, so the answer shows the row as stored by then and not the object
  // built above.
  co_return http::json_response(to_json(Answers(db_, app_.settings)(load(s.id))));
}

awaitable<Response> SubscribersApi::batch_create(RouteContext& ctx) {
  Body<SubscriberBatchCreate> body;
  validate(ctx, body);
  const SubscriberBatchCreate& b = *body;
  load_node(b.node_id);
  // New names continue from this count: with 3 subscribers on the node, prefix "u" and a count of
  // 2, the batch creates u4 and u5.
  const std::int64_t existing = db::count<Subscriber>(db_, "WHERE node_id = ?", b.node_id);
  // Every name must fit the column; the longest carries the last number.
  const std::size_t digits = std::to_string(existing + b.count).size();
  // With 95 existing and 10 more, the last number is 105, which takes 3 digits and leaves 97
  // characters for the prefix. The check stands here and not in the body's schema because it
  // depends on the rows already stored.
  if (code_points(b.name_prefix) + digits > kMaxNameLength) {
    Errors errs;
    // The min keeps this unsigned subtraction from wrapping around below zero.
    const std::size_t room = kMaxNameLength - std::min(kMaxNameLength, digits);
    errs.add(OJson{"body", "name_prefix"}, "string_too_long",
             "String should have at most " + std::to_string(room) + " characters",
             OJson{{"max_length", room}});
    errs.raise_if_any();
  }
  std::vector<Subscriber> created;
  // The whole batch goes through one write and is followed by one push, so the relay server gets
  // the new list once and not once per subscriber.
  db_.write([&] {
    for (std::int64_t i = 1; i <= b.count; ++i) {
      Subscriber s = new_subscriber(b.node_id, b.name_prefix + std::to_string(existing + i));
      s.traffic_limit = b.traffic_limit;
      s.expire_at = b.expire_at;
      db::insert(db_, s);
      // Moved only after the insert, so the stored copy carries the id used for reading it back.
      created.push_back(std::move(s));
    }
  });
  co_await push(b.node_id);
  std::vector<Subscriber> rows;
  // The push suspends this handler, and a row may be deleted meanwhile. Such a row is left out of
  // the items, but the total still says how many were created.
  for (const Subscriber& s : created)
    if (auto row = db::find<Subscriber>(db_, s.id)) rows.push_back(std::move(*row));
  co_return Answers(db_, app_.settings).list(rows, static_cast<std::int64_t>(created.size()));
}

awaitable<Response> SubscribersApi::read(RouteContext& ctx) {
  PathId id{"subscriber_id"};
  validate(ctx, id);
  co_return http::json_response(to_json(Answers(db_, app_.settings)(load(*id))));
}

awaitable<Response> SubscribersApi::update(RouteContext& ctx) {
  PathId id{"subscriber_id"};
  Body<SubscriberUpdate> body;
  validate(ctx, id, body);
  Subscriber s = load(*id);
  SubscriberUpdate patch = *body;
  // Without this, apply_patch would store the null, and status_after_change would then read the
  // subscriber as disabled.
  if (patch.is_enabled.set && !patch.is_enabled.value) patch.is_enabled.set = false;  // null: as if absent
  apply_patch(patch, s);
  // Must follow apply_patch, as it judges the new values: moving the expiry into the future turns
  // EXPIRED into ACTIVE if the subscriber is enabled and within its limit.
  s.status = status_after_change(s, true);
  db_.write([&] { db::update(db_, s); });
  co_return http::json_response(to_json(Answers(db_, app_.settings)(load(s.id))));
}

awaitable<Response> SubscribersApi::settings(RouteContext& ctx) {
  PathId id{"subscriber_id"};
  Body<SubscriberSettingsRequest> body;
  validate(ctx, id, body);
  Subscriber s = load(*id);
  // Absent keeps the stored limit, a positive number replaces it, and 0 or less removes it by
  // storing null.
  if (body->traffic_limit) s.traffic_limit = *body->traffic_limit > 0 ? body->traffic_limit : std::nullopt;
  if (body->expire_at) s.expire_at = body->expire_at;
  s.status = status_after_change(s, false);
  db_.write([&] { db::update(db_, s); });
  co_return http::message_response("设置已保存");
}

awaitable<Response> SubscribersApi::toggle(RouteContext& ctx) {
  PathId id{"subscriber_id"};
  validate(ctx, id);
  Subscriber s = load(*id);
  // A missing value counts as off, so the first toggle of such a row enables it.
  const bool enabled = !s.is_enabled.value_or(false);
  s.is_enabled = enabled;
  // The status follows the switch alone. Expiry and traffic are not looked at here.
  s.status = enabled ? SubscriberStatus::ACTIVE : SubscriberStatus::DISABLED;
  db_.write([&] { db::update(db_, s); });
  co_await push(s.node_id);
  OJson out = OJson::object();
  out["message"] = enabled ? "已启用" : "已禁用";
  out["is_enabled"] = enabled;
  co_return http::json_response(out);
}

awaitable<Response> SubscribersApi::reset_traffic(RouteContext& ctx) {
  PathId id{"subscriber_id"};
  validate(ctx, id);
  Subscriber s = load(*id);
  // The marks stay: the next read adds only what came after this moment.
  s.traffic_up = s.traffic_down = s.traffic_total = 0;
  // Zeroed counters cure only this status. EXPIRED and DISABLED have other causes and stay.
  if (s.status == SubscriberStatus::TRAFFIC_EXCEEDED) s.status = SubscriberStatus::ACTIVE;
  db_.write([&] { db::update(db_, s); });
  co_return http::message_response("流量已重置");
}

awaitable<Response> SubscribersApi::remove(RouteContext& ctx) {
  PathId id{"subscriber_id"};
  validate(ctx, id);
  // Loaded before the delete because the push afterwards still needs the node's id.
  const Subscriber s = load(*id);
  delete_subscriber(db_, s.id);
  co_await push(s.node_id);
  co_return http::message_response("删除成功");
}

awaitable<Response> SubscribersApi::share(RouteContext& ctx) {
  PathId id{"subscriber_id"};
  validate(ctx, id);
  const Subscriber s = load(*id);
  SubscriberShareInfo out;
  out.name = s.name;
  out.share_link = Answers(db_, app_.settings).share_link(s);
  // A path without a host. It must match the "/user/{token}" route of the public subscription
  // endpoints.
  out.subscribe_url = "/api/subscribe/user/" + s.subscribe_token;
  // Encodes the share link, not the subscription address, so the link has to be set first.
  out.qrcode_base64 = LinkService::generate_subscriber_qrcode(out.share_link);
  co_return http::json_response(to_json(out));
}

// Subscribers whose node was deleted: no server knows them any more, so
// nothing remote is touched.
awaitable<Response> SubscribersApi::delete_orphans(RouteContext&) {
  const std::int64_t deleted = delete_subscribers_of_deleted_nodes(db_);
  OJson out = OJson::object();
  out["message"] = "已删除 " + std::to_string(deleted) + " 个节点已删除的订阅用户";
  out["deleted"] = deleted;
  co_return http::json_response(out);
}

awaitable<Response> SubscribersApi::sync_node(RouteContext& ctx) {
  PathId id{"node_id"};
  validate(ctx, id);
  load_node(*id);
  SubscriberService service(db_, *app_.relay);
  const operations::PushResult r = co_await service.sync_node_config(*id);
  // Here the push is the whole request, so its failure becomes the answer.
  if (!r.success) throw RemoteFailed(r.message);
  OJson out = OJson::object();
  out["success"] = true;
  out["message"] = r.message;
  co_return http::json_response(out);
}

awaitable<Response> SubscribersApi::sync_all(RouteContext& ctx) {
  describe_task(ctx, {"fleet", std::nullopt, "全部订阅用户"});
  // Failures come back as a count beside the successes, so a partly failed run still gets the
  // normal answer with both numbers.
  const operations::SubscriberSyncCounts c =
      co_await operations::sync_all_subscribers_traffic(db_, *app_.relay, fleet_parallelism());
  OJson out = OJson::object();
  out["message"] =
      "同步完成: 成功 " + std::to_string(c.success) + " 个, 失败 " + std::to_string(c.failed) + " 个";
  out["success"] = c.success;
  out["failed"] = c.failed;
  co_return http::json_response(out);
}

awaitable<Response> SubscribersApi::check_limits(RouteContext& ctx) {
  describe_task(ctx, {"fleet", std::nullopt, "全部订阅用户"});
  const std::vector<std::int64_t> disabled =
      co_await operations::check_and_disable_subscribers(db_, *app_.relay, fleet_parallelism());
  OJson out = OJson::object();
  out["message"] = "检查完成，已禁用 " + std::to_string(disabled.size()) + " 个订阅用户";
  out["disabled"] = disabled;
  // Who, by name, in the same order.
  OJson names = OJson::array();
  for (const std::int64_t id : disabled) {
    const std::optional<Subscriber> s = db::find<Subscriber>(db_, id);
    // A subscriber deleted since the check appears as its id, such as "#17". Leaving it out would
    // shift the names against the ids in "disabled".
    names.push_back(s ? s->name : "#" + std::to_string(id));
  }
  out["disabled_names"] = std::move(names);
  co_return http::json_response(out);
}

awaitable<Response> SubscribersApi::traffic_history(RouteContext& ctx) {
  PathId id{"subscriber_id"};
  Query<HistoryQuery> query;
  validate(ctx, id, query);
  // Called only to reject an unknown subscriber, which would otherwise look like one without any
  // history.
  load(*id);
  co_return http::json_response(history_answer(db_, db::HistoryScope{db::HistoryOf::SUBSCRIBER, *id, std::nullopt}, *query));
}

}  // namespace

void mount_subscribers(http::Router& router, AppContext& app) { mount_resource<SubscribersApi>(router, app); }

}  // namespace velmora::api
