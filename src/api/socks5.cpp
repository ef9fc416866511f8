// /api/socks5: SOCKS5 exit proxies ("SK5"): records, batch import, tests.
#include "api/list_answer.hpp"
#include "api/params.hpp"
#include "api/routers.hpp"
#include "proxies/socks5_service.hpp"
#include "remote/parser_service.hpp"
#include "schemas/common.hpp"
#include "schemas/socks5.hpp"
#include "security/secrets.hpp"
#include "storage/delete_effects.hpp"
#include "storage/models/customer.hpp"
#include "storage/models/node.hpp"
#include "storage/models/socks5.hpp"
#include "storage/repository.hpp"

namespace velmora::api {

using namespace velmora::schema;

namespace {

constexpr const char* kNotFound = "SK5不存在";

std::optional<std::string> customer_name(Database& db, const std::optional<std::int64_t>& id) {
  if (!id) return std::nullopt;
  auto c = db::find<Customer>(db, *id);
  return c ? std::optional<std::string>(c->name) : std::nullopt;
}

Socks5Response answer_for(const Socks5Proxy& p, std::optional<std::string> customer, std::int64_t nodes) {
  return Socks5Response{p.id,     p.customer_id,   std::move(customer), p.ip,     p.port,       p.username, p.region,
                        p.status, p.latency,       p.last_check,        p.remark, p.created_at, nodes};
}

Socks5Response full_answer(Database& db, const Socks5Proxy& p) {
  return answer_for(p, customer_name(db, p.customer_id), db::count<Node>(db, "WHERE socks5_id = ?", p.id));
}

Socks5Proxy load(Database& db, std::int64_t id) {
  auto p = db::find<Socks5Proxy>(db, id);
  if (!p) throw HttpError(404, kNotFound);
  return *p;
}

// A non-empty password is stored encrypted; an empty or missing one as null.
std::optional<std::string> stored_password(const Settings& s, const std::optional<std::string>& plain) {
  if (!plain || plain->empty()) return std::nullopt;
  return security::encrypt_string(s.ENCRYPTION_KEY, *plain);
}

Socks5Proxy new_proxy(const Settings& s, const Socks5Base& b, std::optional<std::int64_t> customer) {
  Socks5Proxy p;
  p.customer_id = customer;
  p.ip = b.ip;
  p.port = b.port;
  p.username = b.username;
  p.password = stored_password(s, b.password);
  p.remark = b.remark;
  return p;
}

ProxyTarget target_of(const Settings& s, const Socks5Proxy& p) {
  std::optional<std::string> password;
  if (p.password && !p.password->empty()) password = security::decrypt_string(s.ENCRYPTION_KEY, *p.password);
  return ProxyTarget{p.ip, static_cast<int>(p.port), p.username, password};
}

}  // namespace

void mount_socks5(http::Router& router, AppContext& app) {
  auto r = router.group("/api/socks5");
  Database& db = *app.db;

  r.get("", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    Query<Socks5ListQuery> q;
    validate(ctx, q);
    db::Where where;
    if (q->keyword && !q->keyword->empty()) where.add("ip LIKE ?", like_pattern(*q->keyword));
    if (q->customer_id) where.add("customer_id = ?", *q->customer_id);
    if (q->status && !q->status->empty()) where.add("status = ?", enum_filter_text<Socks5Status>(*q->status));
    const std::int64_t total = db::count<Socks5Proxy>(db, where.sql(), where.params());
    std::vector<Socks5Response> items;
    for (const Socks5Proxy& p : db::select<Socks5Proxy>(
             db, where.sql() + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?", where.params(), q->page_size,
             q->offset()))
      items.push_back(full_answer(db, p));
    co_return list_answer(items, total);
  });

  r.post("", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    Body<Socks5Create> body;
    validate(ctx, body);
    const Socks5Create& b = *body;
    Socks5Proxy p = new_proxy(app.settings, Socks5Base{b.ip, b.port, b.username, b.password, b.remark}, b.customer_id);
    db.write([&] { db::insert(db, p); });
    co_return http::json_response(to_json(answer_for(load(db, p.id), std::nullopt, 0)));
  });

  r.post("/batch", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    Body<Socks5BatchCreate> body;
    validate(ctx, body);
    std::vector<Socks5Proxy> added;
    db.write([&] {
      for (const Socks5Base& item : body->items) {
        Socks5Proxy p = new_proxy(app.settings, item, body->customer_id);
        db::insert(db, p);
        added.push_back(std::move(p));
      }
    });
    std::vector<Socks5Response> out;
    for (const Socks5Proxy& p : added) out.push_back(answer_for(load(db, p.id), std::nullopt, 0));
    co_return http::json_response(to_json_value(out));
  });

  r.post("/parse", [](http::RouteContext& ctx) -> awaitable<http::Response> {
    Body<ParseRequest> body;
    validate(ctx, body);
    Socks5ParseResult parsed = ParserService::parse_socks5_info(body->text);
    Socks5ParseResponse out;
    for (const Socks5ParseItem& i : parsed.items) out.items.push_back({i.ip, i.port, i.username, i.password, i.raw});
    out.success_count = parsed.success_count;
    out.fail_count = parsed.fail_count;
    co_return http::json_response(to_json(out));
  });

  r.get("/{socks5_id}", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"socks5_id"};
    validate(ctx, id);
    co_return http::json_response(to_json(full_answer(db, load(db, *id))));
  });

  r.put("/{socks5_id}", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"socks5_id"};
    Body<Socks5Update> body;
    validate(ctx, id, body);
    const Socks5Proxy before = load(db, *id);
    Socks5Proxy p = before;
    const Socks5Update& u = *body;
    if (u.ip.set) {
      if (!u.ip.value) throw std::runtime_error("NOT NULL constraint failed: socks5_proxies.ip");
      p.ip = *u.ip.value;
    }
    if (u.port.set) {
      if (!u.port.value) throw std::runtime_error("NOT NULL constraint failed: socks5_proxies.port");
      p.port = *u.port.value;
    }
    if (u.username.set) p.username = u.username.value;
    if (u.remark.set) p.remark = u.remark.value;
    if (u.password.set) {
      // An empty or null password is stored as sent, which removes it.
      p.password = (u.password.value && !u.password.value->empty())
                       ? std::optional<std::string>(security::encrypt_string(app.settings.ENCRYPTION_KEY, *u.password.value))
                       : u.password.value;
    }
    db.write([&] { db::update_if_changed(db, p, before); });
    co_return http::json_response(to_json(full_answer(db, load(db, *id))));
  });

  r.del("/{socks5_id}", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"socks5_id"};
    validate(ctx, id);
    load(db, *id);
    if (db::count<Node>(db, "WHERE socks5_id = ?", *id) > 0) throw HttpError(400, "该SK5下有节点，无法删除");
    delete_socks5_proxy(db, *id);
    co_return http::message_response("删除成功");
  });

  r.post("/{socks5_id}/test", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"socks5_id"};
    validate(ctx, id);
    const ProxyTarget target = target_of(app.settings, load(db, *id));
    auto probe = [&app, target] { return Socks5Service(app.settings).test_connection(target); };
    TestResult result = co_await offload(app.pool, probe);
    // Written after the remote work, on the row as it is now.
    Socks5Proxy p = load(db, *id);
    p.status = result.success ? Socks5Status::AVAILABLE : Socks5Status::UNAVAILABLE;
    p.latency = result.latency;
    // The connectivity test learns no region: keep what an IP check found.
    if (result.region) p.region = result.region;
    p.last_check = DateTime::now();
    db.write([&] { db::update(db, p); });
    co_return http::json_response(to_json(result));
  });

  r.post("/{socks5_id}/check-ip", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"socks5_id"};
    validate(ctx, id);
    const ProxyTarget target = target_of(app.settings, load(db, *id));
    auto check = [&app, target] { return Socks5Service(app.settings).check_ip_quality(target); };
    IPCheckResult result = co_await offload(app.pool, check);
    if (!result.country.empty() && !result.city.empty()) {
      if (auto p = db::find<Socks5Proxy>(db, *id)) {
        p->region = result.country + " " + result.city;
        db.write([&] { db::update(db, *p); });
      }
    }
    co_return http::json_response(to_json(result));
  });
}

}  // namespace velmora::api
