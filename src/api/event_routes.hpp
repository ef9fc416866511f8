#pragma once
// Every request that changes something (all but GET) leaves an event in the
// trail (operations/event_log.hpp): what was done to which object, by which
// address, and whether it worked, with the answer's detail when it did not.
// The answer is unchanged.
#include <string>
#include <string_view>

#include "api/context.hpp"
#include "http/router.hpp"

namespace velmora::api {

// What a route does, worked out once from its prefix, method and pattern;
// nothing for routes that change nothing (a preview of pasted text).
struct TrailRoute {
  std::string object_type;  // from the prefix; a path parameter such as node_id names its own
  std::string action;       // create, update, delete, or the route's last fixed segment
  std::string id_param;     // the path parameter that holds the object's id, if any
};
std::optional<TrailRoute> trail_route(std::string_view prefix, std::string_view method, std::string_view pattern);

awaitable<http::Response> run_with_trail(AppContext& app, TrailRoute route, http::Handler handler,
                                         http::RouteContext& ctx);

}  // namespace velmora::api
