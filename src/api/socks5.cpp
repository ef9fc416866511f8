// /api/socks5: SOCKS5 exit proxies ("SK5"): records, batch import, tests.
#include "api/list_answer.hpp"
#include "api/lookups.hpp"
#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "api/row_mapping.hpp"
#include "operations/proxy_checks.hpp"
#include "remote/parser_service.hpp"
#include "schemas/common.hpp"
#include "schemas/socks5.hpp"
#include "security/secrets.hpp"
#include "storage/delete_effects.hpp"
#include "storage/models/node.hpp"
#include "storage/models/socks5.hpp"

namespace velmora::api {

using namespace velmora::schema;
using http::Response;
using http::RouteContext;

namespace {

// Shared by all its routes, as mount_resource() makes a single instance, so it keeps nothing but
// references to the app and its database. None of the routes names a task or covered failures:
// tests run within the request, and their exceptions go on unchanged.
class Socks5Api {
 public:
  static constexpr std::string_view kPrefix = "/api/socks5";
  static std::vector<Route<Socks5Api>> routes();

  explicit Socks5Api(AppContext& app) : app_(app), db_(*app.db) {}

  awaitable<Response> list(RouteContext& ctx);
  awaitable<Response> create(RouteContext& ctx);
  awaitable<Response> create_batch(RouteContext& ctx);
  awaitable<Response> parse(RouteContext& ctx);
  awaitable<Response> read(RouteContext& ctx);
  awaitable<Response> update(RouteContext& ctx);
  awaitable<Response> remove(RouteContext& ctx);
  awaitable<Response> test(RouteContext& ctx);
  awaitable<Response> check_ip(RouteContext& ctx);

 private:
  // Returns a copy of the row, so edits reach the database only through a write.
  Socks5Proxy load(std::int64_t id) { return load_or_404<Socks5Proxy>(db_, id, "SK5不存在"); }
  Socks5Response answer_for(const Socks5Proxy& p);
  Socks5Proxy new_proxy(const Socks5Base& b, std::optional<std::int64_t> customer) const;

  AppContext& app_;
  Database& db_;
};

// The fixed paths /batch and /parse cannot be taken for an id: the POST routes with an id all have
// a further segment after it.
std::vector<Route<Socks5Api>> Socks5Api::routes() {
  return {
      {"GET", "", &Socks5Api::list},
      {"POST", "", &Socks5Api::create},
      {"POST", "/batch", &Socks5Api::create_batch},
      {"POST", "/parse", &Socks5Api::parse},
      {"GET", "/{socks5_id}", &Socks5Api::read},
      {"PUT", "/{socks5_id}", &Socks5Api::update},
      {"DELETE", "/{socks5_id}", &Socks5Api::remove},
      {"POST", "/{socks5_id}/test", &Socks5Api::test},
      {"POST", "/{socks5_id}/check-ip", &Socks5Api::check_ip},
  };
}

// Used by list, read and update. The two create routes copy the columns only and so leave the
// customer's name and the node count at their defaults.
Socks5Response Socks5Api::answer_for(const Socks5Proxy& p) {
  auto out = copied_by_name<Socks5Proxy, Socks5Response>(p);
  out.customer_name = customer_name(db_, p.customer_id);
  out.node_count = db::count<Node>(db_, "WHERE socks5_id = ?", p.id);
  return out;
}

// A non-empty password is stored encrypted; an empty or missing one as null.
Socks5Proxy Socks5Api::new_proxy(const Socks5Base& b, std::optional<std::int64_t> customer) const {
  // Only builds the row; it has no stored id until the caller inserts it.
  Socks5Proxy p;
  p.customer_id = customer;
  p.ip = b.ip;
  p.port = b.port;
  p.username = b.username;
  if (b.password && !b.password->empty())
    p.password = security::seal(app_.settings.ENCRYPTION_KEY, ClearSecret(*b.password));
  p.remark = b.remark;
  return p;
}

awaitable<Response> Socks5Api::list(RouteContext& ctx) {
  Query<Socks5ListQuery> q;
  validate(ctx, q);
  db::Where where;
  // The keyword is matched against the ip alone. An empty keyword or status counts as no filter,
  // the same as a missing one.
  if (q->keyword && !q->keyword->empty()) where.add("ip LIKE ?", like_pattern(*q->keyword));
  if (q->customer_id) where.add("customer_id = ?", *q->customer_id);
  if (q->status && !q->status->empty()) where.add("status = ?", enum_filter_text<Socks5Status>(*q->status));
  const Page<Socks5Proxy> page = page_of<Socks5Proxy>(db_, where, *q);
  std::vector<Socks5Response> items;
  // Each row costs its own customer lookup and node count.
  for (const Socks5Proxy& p : page.rows) items.push_back(answer_for(p));
  co_return list_answer(items, page.total);
}

awaitable<Response> Socks5Api::create(RouteContext& ctx) {
  Body<Socks5Create> body;
  validate(ctx, body);
  const Socks5Create& b = *body;
  // Repacked so that single and batch creation build rows the same way. The values are positional
  // and must follow the field order of Socks5Base.
  Socks5Proxy p = new_proxy(Socks5Base{b.ip, b.port, b.username, b.password, b.remark}, b.customer_id);
  // The insert fills in p.id, which the load below depends on.
  db_.write([&] { db::insert(db_, p); });
  // A new proxy is answered without its customer's name.
  auto out = copied_by_name<Socks5Proxy, Socks5Response>(load(p.id));
  co_return http::json_response(to_json(out));
}

awaitable<Response> Socks5Api::create_batch(RouteContext& ctx) {
  Body<Socks5BatchCreate> body;
  validate(ctx, body);
  std::vector<Socks5Proxy> added;
  // All items go in within one write() call and share the customer of the request. The rows are
  // collected in request order, and the answer keeps that order.
  db_.write([&] {
    for (const Socks5Base& item : body->items) {
      Socks5Proxy p = new_proxy(item, body->customer_id);
      db::insert(db_, p);
      // Moved only after the insert, so the collected row carries its new id.
      added.push_back(std::move(p));
    }
  });
  std::vector<Socks5Response> out;
  // Read again by id once the write is over, so the answer shows the rows as stored.
  for (const Socks5Proxy& p : added) out.push_back(copied_by_name<Socks5Proxy, Socks5Response>(load(p.id)));
  co_return http::json_response(to_json_value(out));
}

awaitable<Response> Socks5Api::parse(RouteContext& ctx) {
  Body<ParseRequest> body;
  validate(ctx, body);
  // Stores nothing. The counts are the parser's own and are not derived from the number of items,
  // so they are passed on as they are.
  Socks5ParseResult parsed = ParserService::parse_socks5_info(body->text);
  Socks5ParseResponse out;
  for (const Socks5ParseItem& i : parsed.items) out.items.push_back({i.ip, i.port, i.username, i.password, i.raw});
  out.success_count = parsed.success_count;
  out.fail_count = parsed.fail_count;
  co_return http::json_response(to_json(out));
}

awaitable<Response> Socks5Api::read(RouteContext& ctx) {
  PathId id{"socks5_id"};
  validate(ctx, id);
  co_return http::json_response(to_json(answer_for(load(*id))));
}

awaitable<Response> Socks5Api::update(RouteContext& ctx) {
  PathId id{"socks5_id"};
  Body<Socks5Update> body;
  validate(ctx, id, body);
  // Kept unedited, since update_if_changed() takes the row both as it was and as it should be.
  const Socks5Proxy before = load(*id);
  Socks5Proxy p = before;
  apply_patch(*body, p);
  // A password the request did not name skips this block and keeps the stored one. Unlike a
  // server's, this password may be null, so null is no failure here.
  if (const auto& password = body->password; password.set) {
    // Null is stored as null and the empty text as the empty text: either removes it.
    p.password.reset();
    // Runs after the reset, so a null leaves the password cleared and only a value is sealed.
    if (password.value) p.password = security::seal(app_.settings.ENCRYPTION_KEY, ClearSecret(*password.value));
  }
  db_.write([&] { db::update_if_changed(db_, p, before); });
  co_return http::json_response(to_json(answer_for(load(*id))));
}

awaitable<Response> Socks5Api::remove(RouteContext& ctx) {
  PathId id{"socks5_id"};
  validate(ctx, id);
  // The row itself is not needed; an unknown id must fail here, before the count and the delete.
  load(*id);
  // One node using the proxy is enough to refuse, and the check has to run before the delete.
  if (db::count<Node>(db_, "WHERE socks5_id = ?", *id) > 0) throw BadRequest("该SK5下有节点，无法删除");
  delete_socks5_proxy(db_, *id);
  co_return http::message_response("删除成功");
}

awaitable<Response> Socks5Api::test(RouteContext& ctx) {
  PathId id{"socks5_id"};
  validate(ctx, id);
  // The row passed in is a temporary that lives until this co_await has finished, so the test may
  // refer to it throughout.
  TestResult result = co_await operations::test_proxy(db_, *app_.remote_io, app_.settings, load(*id));
  co_return http::json_response(to_json(result));
}

awaitable<Response> Socks5Api::check_ip(RouteContext& ctx) {
  PathId id{"socks5_id"};
  validate(ctx, id);
  // As in test(), the loaded row lasts for the whole awaited expression; storing the awaitable to
  // await it later would end the row too early.
  IPCheckResult result = co_await operations::check_proxy_ip(db_, *app_.remote_io, app_.settings, load(*id));
  co_return http::json_response(to_json(result));
}

}  // namespace

void mount_socks5(http::Router& router, AppContext& app) { mount_resource<Socks5Api>(router, app); }

}  // namespace velmora::api
