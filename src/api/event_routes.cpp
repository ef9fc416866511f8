/*
 * Derives from a route's text what kind of event it leaves, and wraps the route's handler so that
 * the event is written whether the handler answers or throws. The object is first taken from the
 * path, then corrected from the task and, for a creation, from the answer, so later sources win.
 * The event is logged before the answer is returned or the exception passed on, unless the context
 * asks for silence.
 */
#include "api/event_routes.hpp"
#include "api/task_routes.hpp"

#include <charconv>

#include "operations/event_log.hpp"
#include "storage/repository.hpp"
#include "tasks/task.hpp"

namespace velmora::api {

namespace {

// The name of object `id` of `type` as the trail shows it.
std::string name_of(Database& db, const std::string& type, std::int64_t id) {
  // The type picks one of these fixed statements and the id is bound as a parameter. A type that
  // is not listed, such as "system", gets an empty name.
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"customer", "SELECT name FROM customers WHERE id = ?"},
      {"server", "SELECT name FROM servers WHERE id = ?"},
      {"socks5", "SELECT ip || ':' || port FROM socks5_proxies WHERE id = ?"},
      {"domain", "SELECT domain FROM domains WHERE id = ?"},
      {"node", "SELECT name FROM nodes WHERE id = ?"},
      {"subscriber", "SELECT name FROM subscribers WHERE id = ?"},
  };
  auto sql = kNames.find(type);
  if (sql == kNames.end()) return {};
  // A failed lookup costs the event its name but must not stop the request that is being recorded.
  try {
    return db::scalar<std::string>(db, sql->second, id);
  } catch (const std::exception&) {
    return {};
  }
}

std::string text_at(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<TrailRoute> trail_route(std::string_view prefix, std::string_view method, std::string_view pattern) {
  if (method == "GET" || method == "HEAD") return std::nullopt;
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"customers", "customer"}, {"servers", "server"}, {"socks5", "socks5"},
      {"domains", "domain"},     {"nodes", "node"},     {"subscribers", "subscriber"}};
  TrailRoute r;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole prefix is used.
  const std::string_view last_of_prefix = prefix.substr(prefix.rfind('/') + 1);
  auto type = kTypes.find(last_of_prefix);
  r.object_type = type != kTypes.end() ? type->second : "system";
  std::string last_fixed;
  std::size_t start = 0;
  // Walks the segments between slashes. For "/{customer_id}/refresh-token" the first sets id_param
  // and the type "customer", the second becomes last_fixed and so the action. An empty pattern
  // skips the loop.
  while (start < pattern.size()) {
    std::size_t end = pattern.find('/', start + 1);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view segment = pattern.substr(start + 1, end - start - 1);
    if (segment.size() > 2 && segment.front() == '{') {
      std::string param(segment.substr(1, segment.size() - 2));
      // The first parameter ending in "_id" wins; later ones are ignored.
      if (r.id_param.empty() && param.ends_with("_id")) {
        r.id_param = param;
        // /api/subscribers/node/{node_id}/sync works on a node.
        const std::string named = param.substr(0, param.size() - 3);
        for (const auto& [_, known] : kTypes)
          if (known == named) r.object_type = named;
      }
    } else if (!segment.empty()) {
      last_fixed = std::string(segment);
    }
    start = end;
  }
  if (last_fixed == "parse" || last_fixed == "logout") return std::nullopt;  // nothing changes
  if (last_fixed.empty()) {
    // With no fixed segment the action follows from the shape: no id means create, an id means
    // delete for DELETE and update for other methods.
    r.action = r.id_param.empty() ? "create" : method == "DELETE" ? "delete" : "update";
  } else {
    r.action = last_fixed;
  }
  // The second factor's routes: "enable" alone would not say what was enabled.
  if (last_of_prefix == "2fa") r.action = "2fa-" + r.action;
  for (const char* fleet : {"sync-all", "check-limits", "restart-all", "restore-all-config"})
    if (r.action == fleet) r.object_type = "fleet";
  return r;
}

// route and handler are taken by value because the coroutine needs them after it suspends; app and
// ctx are references and must outlive it.
awaitable<http::Response> run_with_trail(AppContext& app, TrailRoute route, http::Handler handler,
                                         http::RouteContext& ctx) {
  db::TrailEvent event;
  event.object_type = route.object_type;
  event.action = route.action;
  event.address = ctx.request.client_address;
  if (!route.id_param.empty()) {
    auto it = ctx.path_params.find(route.id_param);
    std::int64_t id = 0;
    if (it != ctx.path_params.end() &&
        std::from_chars(it->second.data(), it->second.data() + it->second.size(), id).ec == std::errc()) {
      event.object_id = id;
      // Read before the work: a deleted object has no name afterwards.
      event.object_name = name_of(*app.db, route.object_type, id);
    }
  } else if (route.object_type == "fleet") {
    event.object_name = "全部";
  } else if (route.object_type == "system") {
    event.object_name = "面板";
  }
  std::optional<http::Response> res;
  std::exception_ptr failure;
  try {
    res = co_await handler(ctx);
  } catch (...) {
    // Held back so that the event can be written first; it is rethrown at the end.
    failure = std::current_exception();
  }
  // A long operation names its object as it learns it (a deployment's new
  // node): the event is about that object.
  if (ctx.task && ctx.task->object().id) {
    const tasks::TaskObject& object = ctx.task->object();
    event.object_type = object.type;
    event.object_id = object.id;
    event.object_name = object.name;
  }
  if (failure) {
    event.ok = false;
    event.reason = failure_reason(failure);
  } else {
    event.ok = res->status < 400;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
    // object, and the reason stays empty.
    const auto body = nlohmann::json::parse(res->body, nullptr, false);
    if (body.is_object()) {
      // Work that was carried out but did not succeed (a refused SK5 test)
      // answers 200 with "success": false.
      if (auto success = body.find("success"); event.ok && success != body.end() && success->is_boolean())
        event.ok = success->get<bool>();
      // The path of a creation holds no id, so id and name come from the answer; the first
      // non-empty text of the three keys is used.
      if (event.ok && route.action == "create") {
        if (auto id = body.find("id"); id != body.end() && id->is_number_integer())
          event.object_id = id->get<std::int64_t>();
        for (const char* key : {"name", "domain", "ip"}) {
          if (event.object_name.empty()) event.object_name = text_at(body, key);
        }
      }
      // A success gives its "message". A failure gives "detail" if the body has one, else
      // "message", as with "success": false.
      event.reason = text_at(body, event.ok || !body.contains("detail") ? "message" : "detail");
    }
  }
  // A long operation's own outcome (an initialisation with a failed step)
  // holds over its answer's status: the trail and the task tell one story.
  if (!failure && ctx.task && !ctx.task->running()) {
    event.ok = ctx.task->state() == tasks::TaskState::SUCCEEDED;
    if (!event.ok && !ctx.task->result().empty()) event.reason = ctx.task->result();
  }
  if (!ctx.trail_silent) operations::log_event(*app.db, std::move(event));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*res);
}

}  // namespace velmora::api
