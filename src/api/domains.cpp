// /api/domains: the operator's domain names.
#include "api/list_answer.hpp"
#include "api/params.hpp"
#include "api/routers.hpp"
#include "schemas/domain.hpp"
#include "storage/delete_effects.hpp"
#include "storage/models/customer.hpp"
#include "storage/models/domain.hpp"
#include "storage/repository.hpp"

namespace velmora::api {

using namespace velmora::schema;

namespace {

constexpr const char* kNotFound = "域名不存在";
constexpr const char* kTaken = "域名已存在";

std::optional<std::string> customer_name(Database& db, const std::optional<std::int64_t>& id) {
  if (!id || *id == 0) return std::nullopt;
  auto c = db::find<Customer>(db, *id);
  if (!c) return std::nullopt;
  return c->name;
}

DomainResponse answer_for(const Domain& d, std::optional<std::string> customer) {
  return DomainResponse{d.id, d.customer_id, std::move(customer), d.domain, d.ssl_status, d.ssl_expire_at, d.remark,
                        d.created_at};
}

Domain load(Database& db, std::int64_t id) {
  auto d = db::find<Domain>(db, id);
  if (!d) throw HttpError(404, kNotFound);
  return *d;
}

// Exact comparison: letter case matters.
bool domain_taken(Database& db, const std::string& text, std::int64_t except_id) {
  return db::count<Domain>(db, "WHERE domain = ? AND id != ?", text, except_id) > 0;
}

}  // namespace

void mount_domains(http::Router& router, AppContext& app) {
  auto r = router.group("/api/domains");
  Database& db = *app.db;

  r.get("", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    Query<DomainListQuery> q;
    validate(ctx, q);
    db::Where where;
    if (q->keyword && !q->keyword->empty()) where.add("domain LIKE ?", like_pattern(*q->keyword));
    if (q->customer_id) where.add("customer_id = ?", *q->customer_id);
    const std::int64_t total = db::count<Domain>(db, where.sql(), where.params());
    std::vector<DomainResponse> items;
    for (const Domain& d : db::select<Domain>(db, where.sql() + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                                              where.params(), q->page_size, q->offset()))
      items.push_back(answer_for(d, customer_name(db, d.customer_id)));
    co_return list_answer(items, total);
  });

  r.post("", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    Body<DomainCreate> body;
    validate(ctx, body);
    if (domain_taken(db, body->domain, 0)) throw HttpError(400, kTaken);
    Domain d;
    d.domain = body->domain;
    d.remark = body->remark;
    d.customer_id = body->customer_id;
    db.write([&] { db::insert(db, d); });
    // A new domain is answered without its customer's name.
    co_return http::json_response(to_json(answer_for(load(db, d.id), std::nullopt)));
  });

  r.get("/{domain_id}", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"domain_id"};
    validate(ctx, id);
    Domain d = load(db, *id);
    co_return http::json_response(to_json(answer_for(d, customer_name(db, d.customer_id))));
  });

  r.put("/{domain_id}", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"domain_id"};
    Body<DomainUpdate> body;
    validate(ctx, id, body);
    const Domain before = load(db, *id);
    Domain d = before;
    if (body->domain.set) {
      if (!body->domain.value) throw std::runtime_error("NOT NULL constraint failed: domains.domain");
      if (domain_taken(db, *body->domain.value, d.id)) throw HttpError(400, kTaken);
      d.domain = *body->domain.value;
    }
    if (body->remark.set) d.remark = body->remark.value;
    db.write([&] { db::update_if_changed(db, d, before); });
    d = load(db, *id);
    co_return http::json_response(to_json(answer_for(d, customer_name(db, d.customer_id))));
  });

  r.del("/{domain_id}", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"domain_id"};
    validate(ctx, id);
    load(db, *id);
    delete_domain(db, *id);
    co_return http::message_response("删除成功");
  });
}

}  // namespace velmora::api
