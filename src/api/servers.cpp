// /api/servers: relay servers: records, SSH test, pasted details, ports,
// system summary and initialisation. Remote work runs in operations/.
#include "api/list_answer.hpp"
#include "api/lookups.hpp"
#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "api/row_mapping.hpp"
#include "core/time_zones.hpp"
#include "operations/server_checks.hpp"
#include "remote/parser_service.hpp"
#include "schemas/common.hpp"
#include "schemas/server.hpp"
#include "schemas/socks5.hpp"
#include "security/secrets.hpp"
#include "storage/delete_effects.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"

namespace velmora::api {

using namespace velmora::schema;
using http::Response;
using http::RouteContext;

namespace {

// mount_resource() makes one instance and shares it among the handlers of all these routes, so a
// member is seen by every request: what belongs to one request stays in the handler's locals. The
// app and its database are held by reference and must outlive the router.
class ServersApi {
 public:
  static constexpr std::string_view kPrefix = "/api/servers";
  static std::vector<Route<ServersApi>> routes();

  explicit ServersApi(AppContext& app) : app_(app), db_(*app.db) {}

  awaitable<Response> list(RouteContext& ctx);
  awaitable<Response> create(RouteContext& ctx);
  awaitable<Response> parse(RouteContext& ctx);
  awaitable<Response> read(RouteContext& ctx);
  awaitable<Response> update(RouteContext& ctx);
  awaitable<Response> remove(RouteContext& ctx);
  awaitable<Response> forget_host_key(RouteContext& ctx);
  awaitable<Response> test(RouteContext& ctx);
  awaitable<Response> ports(RouteContext& ctx);
  awaitable<Response> info(RouteContext& ctx);
  awaitable<Response> init(RouteContext& ctx);

 private:
  // Gives a copy of the row, which a handler may edit or keep across a co_await. Some handlers
  // call it only for its failure when the id is unknown.
  Server load(std::int64_t id) { return load_or_404<Server>(db_, id, "服务器不存在"); }
  ServerResponse answer_for(const Server& s);
  std::vector<InitStep> init_steps(const RouteContext& ctx);

  AppContext& app_;
  Database& db_;
};

// The empty string before failures_of fills the task field, so info runs within its request while
// init runs as a server_init task. Routes without failures_of pass their exceptions on unchanged.
std::vector<Route<ServersApi>> ServersApi::routes() {
  return {
      {"GET", "", &ServersApi::list},
      {"POST", "", &ServersApi::create},
      {"POST", "/parse", &ServersApi::parse},
      {"GET", "/{server_id}", &ServersApi::read},
      {"PUT", "/{server_id}", &ServersApi::update},
      {"DELETE", "/{server_id}", &ServersApi::remove},
      {"DELETE", "/{server_id}/host-key", &ServersApi::forget_host_key},
      {"POST", "/{server_id}/test", &ServersApi::test},
      {"GET", "/{server_id}/ports", &ServersApi::ports},
      {"GET", "/{server_id}/info", &ServersApi::info, http::kProtected, "",
       failures_of<RemoteWorkFailed>("获取信息失败: ")},
      {"POST", "/{server_id}/init", &ServersApi::init, http::kProtected, "server_init",
       failures_of<RemoteWorkFailed>("初始化失败: ")},
  };
}

// Columns are copied by name; the customer's name and the node count come from elsewhere and are
// looked up per row, so a page of 20 servers runs 20 node counts.
ServerResponse ServersApi::answer_for(const Server& s) {
  auto out = copied_by_name<Server, ServerResponse>(s);
  out.customer_name = customer_name(db_, s.customer_id);
  out.node_count = db::count<Node>(db_, "WHERE server_id = ?", s.id);
  return out;
}

awaitable<Response> ServersApi::list(RouteContext& ctx) {
  Query<ServerListQuery> q;
  validate(ctx, q);
  // Each filter that was given adds one condition; with none given, the page is taken from all
  // servers.
  db::Where where;
  if (q->keyword && !q->keyword->empty()) {
    // The clause has two placeholders, name and ip, so the same pattern is bound twice.
    const std::string pattern = like_pattern(*q->keyword);
    where.add("(name LIKE ? OR ip LIKE ?)", db::SqlParams{pattern, pattern});
  }
  if (q->customer_id) where.add("customer_id = ?", *q->customer_id);
  // Tests whether the filter was given, not its value: is_own=false still adds a condition, is_own
  // = 0, and leaves out the own servers.
  if (q->is_own) where.add("is_own = ?", static_cast<std::int64_t>(*q->is_own));
  const Page<Server> page = page_of<Server>(db_, where, *q);
  std::vector<ServerResponse> items;
  for (const Server& s : page.rows) items.push_back(answer_for(s));
  co_return list_answer(items, page.total);
}

awaitable<Response> ServersApi::create(RouteContext& ctx) {
  Body<ServerCreate> body;
  validate(ctx, body);
  Server s;
  s.customer_id = body->customer_id;
  s.name = body->name;
  s.ip = body->ip;
  s.ssh_port = body->ssh_port;
  s.ssh_user = body->ssh_user;
  // The row holds the password only in sealed form, so it must be sealed before the insert.
  s.ssh_password = security::seal(app_.settings.ENCRYPTION_KEY, ClearSecret(body->ssh_password));
  s.region = body->region;
  s.is_own = body->is_own;
  // The insert has to leave the new id in s, since the load below finds the row by it; s is
  // therefore captured by reference and is not const.
  db_.write([&] { db::insert(db_, s); });
  // A new server is answered without its customer's name.
  ServerResponse out = copied_by_name<Server, ServerResponse>(load(s.id));
  co_return http::json_response(to_json(out));
}

awaitable<Response> ServersApi::parse(RouteContext& ctx) {
  Body<ParseRequest> body;
  validate(ctx, body);
  // Nothing is stored here: the details found in the text only go back in the answer, and text
  // that gives no result is a bad request.
  auto parsed = ParserService::parse_server_info(body->text);
  if (!parsed) throw BadRequest("无法解析服务器信息");
  ServerParseResponse out{parsed->ip, parsed->ssh_port, parsed->ssh_user, parsed->ssh_password};
  co_return http::json_response(to_json(out));
}

awaitable<Response> ServersApi::read(RouteContext& ctx) {
  PathId id{"server_id"};
  validate(ctx, id);
  co_return http::json_response(to_json(answer_for(load(*id))));
}

awaitable<Response> ServersApi::update(RouteContext& ctx) {
  PathId id{"server_id"};
  Body<ServerUpdate> body;
  validate(ctx, id, body);
  // The row as loaded stays untouched beside the edited copy, because update_if_changed() needs
  // both.
  const Server before = load(*id);
  Server s = before;
  apply_patch(*body, s);
  // Three cases: a password the request did not name keeps the stored one, null fails with the
  // same kind of text as apply_patch(), and a value is sealed anew. The failure comes before the
  // write, so none of the other fields are stored either.
  if (const auto& password = body->ssh_password; password.set) {
    if (!password.value) throw std::runtime_error("NOT NULL constraint failed: servers.ssh_password");
    // An empty password is stored as the empty text, which removes it.
    s.ssh_password = security::seal(app_.settings.ENCRYPTION_KEY, ClearSecret(*password.value));
  }
  db_.write([&] { db::update_if_changed(db_, s, before); });
  co_return http::json_response(to_json(answer_for(load(*id))));
}

awaitable<Response> ServersApi::remove(RouteContext& ctx) {
  PathId id{"server_id"};
  validate(ctx, id);
  // Called for its failure alone, so that an unknown id is reported as such and not as a
  // successful deletion.
  load(*id);
  // Must come before the delete: a server with even one node is refused, so its nodes are not left
  // without it.
  if (db::count<Node>(db_, "WHERE server_id = ?", *id) > 0) throw BadRequest("该服务器下有节点，无法删除");
  delete_server(db_, *id);
  co_return http::message_response("删除成功");
}

awaitable<Response> ServersApi::forget_host_key(RouteContext& ctx) {
  PathId id{"server_id"};
  validate(ctx, id);
  // The loaded row is a temporary of this whole expression, so it lives until the co_await has
  // finished.
  co_await operations::forget_host_key(*app_.relay, load(*id));
  co_return http::message_response("主机密钥已清除");
}

awaitable<Response> ServersApi::test(RouteContext& ctx) {
  PathId id{"server_id"};
  validate(ctx, id);
  TestResult result = co_await operations::test_server(db_, *app_.relay, load(*id));
  co_return http::json_response(to_json(result));
}

awaitable<Response> ServersApi::ports(RouteContext& ctx) {
  PathId id{"server_id"};
  validate(ctx, id);
  operations::PortsReport report = co_await operations::read_ports(*app_.relay, load(*id));
  // This route declares no failures_of, so the failure is thrown with its full text. The check
  // also has to precede the dereference of recommended below.
  if (!report.recommended) throw RemoteFailed("获取端口信息失败: 无法找到可用端口");
  OJson out = OJson::object();
  out["used_ports"] = report.used;
  out["recommended_port"] = *report.recommended;
  out["total_used"] = report.used.size();
  co_return http::json_response(out);
}

awaitable<Response> ServersApi::info(RouteContext& ctx) {
  PathId id{"server_id"};
  validate(ctx, id);
  // A coroutine of its own, so that the loaded row outlives the reading.
  auto read_info = [&]() -> awaitable<std::map<std::string, std::string>> {
    const Server server = load(*id);
    co_return co_await operations::read_server_info(*app_.relay, server);
  };
  // The load is part of the remote work here, so a database failure also gets the route's text in
  // front. The lambda has a name because remote_work() takes it by non-const reference.
  const std::map<std::string, std::string> info = co_await remote_work(read_info);
  OJson out = OJson::object();
  for (const auto& kv : info) out[kv.first] = kv.second;
  co_return http::json_response(out);
}

// The body, when present, is a list of step values; none means the default steps.
std::vector<InitStep> ServersApi::init_steps(const RouteContext& ctx) {
  // Steps keep the order and the repeats of the list. An empty list ends up like a missing body,
  // with the default steps.
  std::vector<InitStep> steps;
  if (!ctx.body.is_null()) {
    if (!ctx.body.is_array()) {
      Errors errs;
      errs.add(OJson::array({"body"}), "list_type", "Input should be a valid list");
      // An error was just added, so this throws and the loop below only ever sees an array.
      errs.raise_if_any();
    }
    for (const auto& v : ctx.body) {
      // A value that is not a string is treated like an unknown name. One such value rejects the
      // whole list before any step has run, and as a plain runtime_error outside remote_work() it
      // goes without the route's prefix.
      auto step = v.is_string() ? init_step_from_value(v.get<std::string>()) : std::nullopt;
      if (!step) throw std::runtime_error("unknown initialisation step");
      steps.push_back(*step);
    }
  }
  if (steps.empty()) steps = default_init_steps();
  return steps;
}

awaitable<Response> ServersApi::init(RouteContext& ctx) {
  PathId id{"server_id"};
  Query<InitQuery> q;
  validate(ctx, id, q);
  // The zone becomes an argument of timedatectl: only a zone's name may.
  if (!is_time_zone_name(q->timezone)) {
    Errors errs;
    errs.add(OJson::array({"query", "timezone"}), "value_error",
             "Value error, timezone must be a name from the time zone database, such as Asia/Shanghai");
    // Throws, as an error was just added; the server is not loaded for a bad zone.
    errs.raise_if_any();
  }
  const Server server = load(*id);
  // The task is described before the steps are read, so one that fails on a bad step already names
  // its server.
  describe_task(ctx, {"server", server.id, server.name});
  offer_retry(ctx);
  std::vector<InitStep> steps = init_steps(ctx);
  std::optional<int> new_port;
  // Zero means the same as no port given: 0 leaves new_port empty, 2222 asks for a change to 2222.
  if (q->new_ssh_port && *q->new_ssh_port != 0) new_port = static_cast<int>(*q->new_ssh_port);

  // Captures by reference: server, steps and new_port are locals of this coroutine and stay alive
  // until the co_await below is done.
  auto run_steps = [&] {
    return operations::init_server(db_, *app_.relay, server, steps, new_port, q->timezone, console_of(ctx, app_));
  };
  // Only an exception becomes a RemoteWorkFailed with the route's prefix; a step that reports
  // failure comes back as a result and is counted below.
  const std::vector<InitResult> results = co_await remote_work(run_steps);

  InitSummary out;
  for (const InitResult& res : results) {
    out.results.push_back({res.step, res.success, res.message});
    // The conditional picks the counter and the increment applies to it: two successes and one
    // failure give 2 and 1.
    ++(res.success ? out.success_count : out.fail_count);
  }
  // One failed step is enough to finish the task as failed, though the caller still gets the full
  // summary: results of 2 and 1 give "成功 2 个，失败 1 个". No results at all count as success.
  finish_task(ctx, out.fail_count == 0,
              "成功 " + std::to_string(out.success_count) + " 个，失败 " + std::to_string(out.fail_count) + " 个");
  co_return http::json_response(to_json(out));
}

}  // namespace

void mount_servers(http::Router& router, AppContext& app) { mount_resource<ServersApi>(router, app); }

}  // namespace velmora::api
