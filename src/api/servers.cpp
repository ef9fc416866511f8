// /api/servers: relay servers: records, SSH test, pasted details, ports,
// system summary and initialisation. Remote work runs on the worker pool.
#include "api/list_answer.hpp"
#include "api/params.hpp"
#include "api/routers.hpp"
#include "provisioning/ports.hpp"
#include "remote/parser_service.hpp"
#include "remote/server_init_service.hpp"
#include "remote/ssh_service.hpp"
#include "schemas/common.hpp"
#include "schemas/server.hpp"
#include "schemas/socks5.hpp"
#include "security/secrets.hpp"
#include "storage/delete_effects.hpp"
#include "storage/models/customer.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/repository.hpp"

namespace velmora::api {

using namespace velmora::schema;

namespace {

constexpr const char* kNotFound = "服务器不存在";

ServerResponse answer_for(const Server& s, std::optional<std::string> customer, std::int64_t nodes) {
  return ServerResponse{s.id,     s.customer_id, std::move(customer), s.name,       s.ip,        s.ssh_port, s.ssh_user,
                        s.region, s.status,      s.is_own,            s.last_check, s.created_at, nodes};
}

ServerResponse full_answer(Database& db, const Server& s) {
  std::optional<std::string> customer;
  if (s.customer_id)
    if (auto c = db::find<Customer>(db, *s.customer_id)) customer = c->name;
  return answer_for(s, std::move(customer), db::count<Node>(db, "WHERE server_id = ?", s.id));
}

Server load(Database& db, std::int64_t id) {
  auto s = db::find<Server>(db, id);
  if (!s) throw HttpError(404, kNotFound);
  return *s;
}

SshTarget target_of(const Settings& settings, const Server& s) {
  return SshTarget{s.ip, static_cast<int>(s.ssh_port), s.ssh_user,
                   security::decrypt_string(settings.ENCRYPTION_KEY, s.ssh_password)};
}

SSHService ssh_service(const AppContext& app) { return SSHService(app.paths.data_dir() / "known_hosts"); }

}  // namespace

void mount_servers(http::Router& router, AppContext& app) {
  auto r = router.group("/api/servers");
  Database& db = *app.db;

  r.get("", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    Query<ServerListQuery> q;
    validate(ctx, q);
    db::Where where;
    if (q->keyword && !q->keyword->empty()) {
      const std::string pattern = like_pattern(*q->keyword);
      where.add("(name LIKE ? OR ip LIKE ?)", db::SqlParams{pattern, pattern});
    }
    if (q->customer_id) where.add("customer_id = ?", *q->customer_id);
    if (q->is_own) where.add("is_own = ?", static_cast<std::int64_t>(*q->is_own));
    const db::SqlParams& params = where.params();
    const std::int64_t total = db::count<Server>(db, where.sql(), params);
    std::vector<ServerResponse> items;
    for (const Server& s : db::select<Server>(db, where.sql() + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                                              params, q->page_size, q->offset()))
      items.push_back(full_answer(db, s));
    co_return list_answer(items, total);
  });

  r.post("", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    Body<ServerCreate> body;
    validate(ctx, body);
    Server s;
    s.customer_id = body->customer_id;
    s.name = body->name;
    s.ip = body->ip;
    s.ssh_port = body->ssh_port;
    s.ssh_user = body->ssh_user;
    s.ssh_password = security::encrypt_string(app.settings.ENCRYPTION_KEY, body->ssh_password);
    s.region = body->region;
    s.is_own = body->is_own;
    db.write([&] { db::insert(db, s); });
    co_return http::json_response(to_json(answer_for(load(db, s.id), std::nullopt, 0)));
  });

  r.post("/parse", [](http::RouteContext& ctx) -> awaitable<http::Response> {
    Body<ParseRequest> body;
    validate(ctx, body);
    auto parsed = ParserService::parse_server_info(body->text);
    if (!parsed) throw HttpError(400, "无法解析服务器信息");
    ServerParseResponse out{parsed->ip, parsed->ssh_port, parsed->ssh_user, parsed->ssh_password};
    co_return http::json_response(to_json(out));
  });

  r.get("/{server_id}", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"server_id"};
    validate(ctx, id);
    co_return http::json_response(to_json(full_answer(db, load(db, *id))));
  });

  r.put("/{server_id}", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"server_id"};
    Body<ServerUpdate> body;
    validate(ctx, id, body);
    const Server before = load(db, *id);
    Server s = before;
    const ServerUpdate& u = *body;
    auto required = [](const auto& patch, const char* column) {
      if (!patch.value) throw std::runtime_error(std::string("NOT NULL constraint failed: servers.") + column);
      return *patch.value;
    };
    if (u.name.set) s.name = required(u.name, "name");
    if (u.ip.set) s.ip = required(u.ip, "ip");
    if (u.ssh_port.set) s.ssh_port = required(u.ssh_port, "ssh_port");
    if (u.ssh_user.set) s.ssh_user = required(u.ssh_user, "ssh_user");
    if (u.is_own.set) s.is_own = required(u.is_own, "is_own");
    if (u.region.set) s.region = u.region.value;
    if (u.ssh_password.set) {
      // An empty password is stored as the empty text, which removes it.
      s.ssh_password = security::encrypt_string(app.settings.ENCRYPTION_KEY, required(u.ssh_password, "ssh_password"));
    }
    db.write([&] { db::update_if_changed(db, s, before); });
    co_return http::json_response(to_json(full_answer(db, load(db, *id))));
  });

  r.del("/{server_id}", [&db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"server_id"};
    validate(ctx, id);
    load(db, *id);
    if (db::count<Node>(db, "WHERE server_id = ?", *id) > 0) throw HttpError(400, "该服务器下有节点，无法删除");
    delete_server(db, *id);
    co_return http::message_response("删除成功");
  });

  r.del("/{server_id}/host-key", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"server_id"};
    validate(ctx, id);
    const Server s = load(db, *id);
    auto forget = [&app, host = s.ip, port = static_cast<int>(s.ssh_port)] {
      return ssh_service(app).forget_host_key(host, port);
    };
    co_await offload(app.pool, forget);
    co_return http::message_response("主机密钥已清除");
  });

  r.post("/{server_id}/test", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"server_id"};
    validate(ctx, id);
    const SshTarget target = target_of(app.settings, load(db, *id));
    auto probe = [&app, target] { return ssh_service(app).test_connection(target); };
    TestResult result = co_await offload(app.pool, probe);
    // The row as it is now: it may have been edited while the test ran.
    if (auto s = db::find<Server>(db, *id)) {
      s->status = result.success ? ServerStatus::ONLINE : ServerStatus::OFFLINE;
      s->last_check = DateTime::now();
      db.write([&] { db::update(db, *s); });
    }
    co_return http::json_response(to_json(result));
  });

  r.get("/{server_id}/ports", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"server_id"};
    validate(ctx, id);
    const SshTarget target = target_of(app.settings, load(db, *id));
    auto read_ports = [&app, target] { return get_used_ports(ssh_service(app), target); };
    std::vector<int> used = co_await offload(app.pool, read_ports);
    auto recommended = choose_free_port(used, 443);
    if (!recommended) throw HttpError(500, "获取端口信息失败: 无法找到可用端口");
    OJson out = OJson::object();
    out["used_ports"] = used;
    out["recommended_port"] = *recommended;
    out["total_used"] = used.size();
    co_return http::json_response(out);
  });

  r.get("/{server_id}/info", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"server_id"};
    validate(ctx, id);
    const SshTarget target = target_of(app.settings, load(db, *id));
    auto read_info = [&app, target] {
      SSHService ssh = ssh_service(app);
      return ServerInitService(ssh, app.settings).get_server_info(target);
    };
    std::map<std::string, std::string> info;
    try {
      info = co_await offload(app.pool, read_info);
    } catch (const std::exception& e) {
      throw HttpError(500, std::string("获取信息失败: ") + e.what());
    }
    OJson out = OJson::object();
    for (const auto& kv : info) out[kv.first] = kv.second;
    co_return http::json_response(out);
  });

  r.post("/{server_id}/init", [&app, &db](http::RouteContext& ctx) -> awaitable<http::Response> {
    PathId id{"server_id"};
    Query<InitQuery> q;
    validate(ctx, id, q);
    const Server server = load(db, *id);
    // The body, when present, is a list of step values.
    std::vector<InitStep> steps;
    if (!ctx.body.is_null()) {
      if (!ctx.body.is_array()) {
        Errors errs;
        errs.add(OJson::array({"body"}), "list_type", "Input should be a valid list");
        errs.raise_if_any();
      }
      for (const auto& v : ctx.body) {
        auto step = v.is_string() ? init_step_from_value(v.get<std::string>()) : std::nullopt;
        if (!step) throw std::runtime_error("unknown initialisation step");
        steps.push_back(*step);
      }
    }
    if (steps.empty()) steps = default_init_steps();
    std::optional<int> new_port;
    if (q->new_ssh_port && *q->new_ssh_port != 0) new_port = static_cast<int>(*q->new_ssh_port);

    const SshTarget target = target_of(app.settings, server);
    const std::string timezone = q->timezone;
    auto run = [&app, target, steps, new_port, timezone] {
      SSHService ssh = ssh_service(app);
      return ServerInitService(ssh, app.settings).init_server(target, steps, new_port, timezone);
    };
    std::vector<InitResult> results;
    try {
      results = co_await offload(app.pool, run);
    } catch (const std::exception& e) {
      throw HttpError(500, std::string("初始化失败: ") + e.what());
    }

    // Store the new SSH port only when the daemon was actually moved there;
    // otherwise the panel would lose its way to the server.
    bool moved = false;
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (steps[i] == InitStep::SECURE_SSH && results[i].success) moved = true;
    if (new_port && moved) {
      if (auto s = db::find<Server>(db, *id)) {
        s->ssh_port = *new_port;
        db.write([&] { db::update(db, *s); });
      }
    }

    InitSummary out;
    for (const InitResult& res : results) {
      out.results.push_back({res.step, res.success, res.message});
      ++(res.success ? out.success_count : out.fail_count);
    }
    co_return http::json_response(to_json(out));
  });
}

}  // namespace velmora::api
