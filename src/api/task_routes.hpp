#pragma once
// Long operations run as tasks (tasks/task_list.hpp): a route flagged with
// a task kind starts one before its handler runs, and ends it with the
// handler's outcome. The answer itself is unchanged, apart from an
// X-Task-Id header naming the task. A page that sends its own X-Task-Id
// can follow the task while the request is still open.
#include <exception>
#include <ostream>
#include <string>

#include "api/context.hpp"
#include "http/router.hpp"
#include "tasks/task.hpp"

namespace velmora::api {

awaitable<http::Response> run_as_task(AppContext& app, std::string kind, http::Handler handler,
                                      http::RouteContext& ctx);

// What a task or an event says of a request that failed with `failure`:
// the error's detail, or a general text for what has none.
std::string failure_reason(const std::exception_ptr& failure);

// Where the route's work writes its console lines: its task when it runs
// as one, else the panel's console.
std::ostream& console_of(http::RouteContext& ctx, AppContext& app);

// What the task works on, once the handler knows.
void describe_task(http::RouteContext& ctx, tasks::TaskObject object);

// Lets the page run the same request again from the task list.
void offer_retry(http::RouteContext& ctx);

// Ends the task with this outcome rather than the answer's status (work
// answered 200 that still failed in part).
void finish_task(http::RouteContext& ctx, bool ok, std::string result);

}  // namespace velmora::api
