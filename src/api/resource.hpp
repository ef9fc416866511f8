#pragma once
// A resource of the API as a class: its route table first, named handlers
// below it. A resource file reads
//
//   class ServersApi {
//    public:
//     static constexpr std::string_view kPrefix = "/api/servers";
//     static std::vector<Route<ServersApi>> routes();
//     explicit ServersApi(AppContext& app);
//     awaitable<http::Response> list(http::RouteContext& ctx);
//     ...
//   };
//
//   std::vector<Route<ServersApi>> ServersApi::routes() {
//     return {
//         {"GET", "", &ServersApi::list},
//         {"POST", "/parse", &ServersApi::parse},
//         ...
//     };
//   }
//
// and mount_resource<ServersApi>(router, app) registers it. Routes are
// protected unless flagged kPublic; POST, PUT and PATCH take a JSON body.
// A long operation names its task kind after its flags, and a route whose
// remote work fails with its own text in front names that text and the
// failures it covers last (api/remote_failures.hpp). Every route that
// changes something leaves an event in the trail (api/event_routes.hpp).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.hpp"
#include "api/event_routes.hpp"
#include "api/remote_failures.hpp"
#include "api/task_routes.hpp"
#include "http/router.hpp"

namespace velmora::api {

template <class Api>
struct Route {
  std::string_view method;
  std::string_view path;
  awaitable<http::Response> (Api::*handler)(http::RouteContext&);
  unsigned flags = http::kProtected;
  // A long operation: the kind of task it runs as (api/task_routes.hpp).
  std::string_view task = "";
  RemoteFailures failures = {};
};

template <class Api>
void mount_resource(http::Router& router, AppContext& app) {
  auto api = std::make_shared<Api>(app);
  for (const Route<Api>& r : Api::routes()) {
    const bool with_body = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    http::Handler handler = [api, handler = r.handler](http::RouteContext& ctx) { return ((*api).*handler)(ctx); };
    // Innermost, so that the task and the trail see the answered failure.
    if (r.failures.covers) {
      handler = [failures = r.failures, inner = std::move(handler)](http::RouteContext& ctx) {
        return answer_failures(failures, inner, ctx);
      };
    }
    if (!r.task.empty()) {
      handler = [&app, kind = std::string(r.task), inner = std::move(handler)](http::RouteContext& ctx) {
        return run_as_task(app, kind, inner, ctx);
      };
    }
    if (auto trail = trail_route(Api::kPrefix, r.method, r.path)) {
      handler = [&app, trail = *trail, inner = std::move(handler)](http::RouteContext& ctx) {
        return run_with_trail(app, trail, inner, ctx);
      };
    }
    router.add(r.method, std::string(Api::kPrefix) + std::string(r.path), std::move(handler),
               r.flags | (with_body ? http::kJsonBody : 0u));
  }
}

}  // namespace velmora::api
