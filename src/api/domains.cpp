// /api/domains: the operator's domain names, and the certificates of those
// that TLS-WS nodes present.
#include "api/list_answer.hpp"
#include "api/lookups.hpp"
#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "api/row_mapping.hpp"
#include "operations/certificates.hpp"
#include "schemas/domain.hpp"
#include "storage/delete_effects.hpp"
#include "storage/models/domain.hpp"

namespace velmora::api {

using namespace velmora::schema;
using http::Response;
using http::RouteContext;

namespace {

constexpr const char* kTaken = "域名已存在";

class DomainsApi {
 public:
  static constexpr std::string_view kPrefix = "/api/domains";
  static std::vector<Route<DomainsApi>> routes();

  explicit DomainsApi(AppContext& app) : app_(app), db_(*app.db) {}

  awaitable<Response> list(RouteContext& ctx);
  awaitable<Response> create(RouteContext& ctx);
  awaitable<Response> read(RouteContext& ctx);
  awaitable<Response> update(RouteContext& ctx);
  awaitable<Response> remove(RouteContext& ctx);
  awaitable<Response> certificate(RouteContext& ctx);

 private:
  Domain load(std::int64_t id) { return load_or_404<Domain>(db_, id, "域名不存在"); }
  DomainResponse answer_for(const Domain& d);
  // Exact comparison: letter case matters.
  bool taken(const std::string& text, std::int64_t except_id) {
    return db::count<Domain>(db_, "WHERE domain = ? AND id != ?", text, except_id) > 0;
  }

  AppContext& app_;
  Database& db_;
};

// The certificate route has two more entries than the others: a task name, and the error type with
// the text that belongs to it. certificate() throws that same type, so the two must be changed
// together.
std::vector<Route<DomainsApi>> DomainsApi::routes() {
  return {
      {"GET", "", &DomainsApi::list},
      {"POST", "", &DomainsApi::create},
      {"GET", "/{domain_id}", &DomainsApi::read},
      {"PUT", "/{domain_id}", &DomainsApi::update},
      {"DELETE", "/{domain_id}", &DomainsApi::remove},
      {"POST", "/{domain_id}/certificate", &DomainsApi::certificate, http::kProtected, "certificate",
       failures_of<CertificateError>("证书申请失败: ")},
  };
}

// The customer's name is not part of the domain row, so it is looked up on every call, once per
// domain when a list is answered.
DomainResponse DomainsApi::answer_for(const Domain& d) {
  auto out = copied_by_name<Domain, DomainResponse>(d);
  out.customer_name = customer_name(db_, d.customer_id);
  return out;
}

awaitable<Response> DomainsApi::list(RouteContext& ctx) {
  Query<DomainListQuery> q;
  validate(ctx, q);
  db::Where where;
  if (q->keyword && !q->keyword->empty()) where.add("domain LIKE ?", like_pattern(*q->keyword));
  // Unlike the keyword, an id has no empty form, so any value that was sent becomes a filter.
  if (q->customer_id) where.add("customer_id = ?", *q->customer_id);
  const Page<Domain> page = page_of<Domain>(db_, where, *q);
  std::vector<DomainResponse> items;
  for (const Domain& d : page.rows) items.push_back(answer_for(d));
  co_return list_answer(items, page.total);
}

awaitable<Response> DomainsApi::create(RouteContext& ctx) {
  Body<DomainCreate> body;
  validate(ctx, body);
  // Checked before the insert so that a duplicate gets this message and not a database error.
  if (taken(body->domain, 0)) throw BadRequest(kTaken);
  Domain d;
  d.domain = body->domain;
  d.remark = body->remark;
  d.customer_id = body->customer_id;
  db_.write([&] { db::insert(db_, d); });
  // A new domain is answered without its customer's name.
  auto out = copied_by_name<Domain, DomainResponse>(load(d.id));
  co_return http::json_response(to_json(out));
}

awaitable<Response> DomainsApi::read(RouteContext& ctx) {
  PathId id{"domain_id"};
  validate(ctx, id);
  co_return http::json_response(to_json(answer_for(load(*id))));
}

awaitable<Response> DomainsApi::update(RouteContext& ctx) {
  PathId id{"domain_id"};
  Body<DomainUpdate> body;
  validate(ctx, id, body);
  // Keeps the row as it was, both for the comparison in update_if_changed and so that the patch
  // works on a copy.
  const Domain before = load(*id);
  Domain d = before;
  // The field has three states: not sent, sent as null, and sent with a value. Only the last can
  // clash with another domain, and value must be known to exist before it is dereferenced.
  if (body->domain.set && body->domain.value && taken(*body->domain.value, d.id)) throw BadRequest(kTaken);
  apply_patch(*body, d);
  db_.write([&] { db::update_if_changed(db_, d, before); });
  co_return http::json_response(to_json(answer_for(load(*id))));
}

awaitable<Response> DomainsApi::remove(RouteContext& ctx) {
  PathId id{"domain_id"};
  validate(ctx, id);
  // Called for its check alone: an unknown id ends here as not found, before anything is deleted.
  load(*id);
  delete_domain(db_, *id);
  co_return http::message_response("删除成功");
}

// Keeps or renews the certificate on every server with a TLS-WS node of the
// domain, and answers the domain as it is recorded afterwards.
awaitable<Response> DomainsApi::certificate(RouteContext& ctx) {
  PathId id{"domain_id"};
  validate(ctx, id);
  const Domain domain = load(*id);
  // The task gets its object before the checks below, so that a refusal by one of them can already
  // be recorded against this domain.
  describe_task(ctx, {"domain", domain.id, domain.domain});
  // No result is used, so this call can stop the request only by throwing. It stands before the
  // server lookup, so no remote work has begun by then.
  operations::require_certificate_domain(domain.domain);
  const std::vector<Server> servers = operations::servers_of_domain(db_, domain.id);
  // With no servers there would be nothing to work on and no failures either, and the request
  // would look like a success.
  if (servers.empty()) throw BadRequest("该域名没有 TLS-WS 节点");
  const std::vector<std::string> failures =
      co_await operations::ensure_certificates(db_, *app_.relay, servers, domain, console_of(ctx, app_));
  // One failed server is enough to fail the request, even if the others now have their
  // certificate. The reasons are joined into one text, with the separator left out before the
  // first: two failures "a" and "b" give "a; b".
  if (!failures.empty()) {
    std::string reasons;
    for (const std::string& f : failures) reasons += (reasons.empty() ? "" : "; ") + f;
    throw CertificateError(reasons);
  }
  co_return http::json_response(to_json(answer_for(load(*id))));
}

}  // namespace

void mount_domains(http::Router& router, AppContext& app) { mount_resource<DomainsApi>(router, app); }

}  // namespace velmora::api
