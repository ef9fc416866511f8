/*
 * Runs a route's handler as a task and gives handlers the calls that report to it. run_as_task
 * puts the started task into the request context, awaits the handler, then closes the task from
 * the answer or the exception. The helpers further down look for the task in that context. Without
 * one they do nothing, or write to the panel's console, so a handler need not know how it was
 * called.
 */
#include "api/task_routes.hpp"

namespace velmora::api {

namespace {

// The result line of a finished request: its message or detail when the
// answer has one.
std::string result_of(const http::Response& res) {
  // Exceptions are off: a body that is not JSON yields a value that is no object, and the status
  // decides the text.
  const auto body = nlohmann::json::parse(res.body, nullptr, false);
  if (body.is_object()) {
    for (const char* key : {"message", "detail"})
      if (auto it = body.find(key); it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return res.status < 400 ? "完成" : "失败";
}

}  // namespace

awaitable<http::Response> run_as_task(AppContext& app, std::string kind, http::Handler handler,
                                      http::RouteContext& ctx) {
  auto task = app.tasks->start(kind, ctx.request.header("X-Task-Id"));
  // Set before the handler runs, because console_of, describe_task and the others find the task
  // only through ctx.
  ctx.task = task;
  std::optional<http::Response> res;
  try {
    res = co_await handler(ctx);
  } catch (...) {
    // The task gets its reason first; the same exception then travels on, so the caller's error
    // answer is unchanged.
    task->finish(false, failure_reason(std::current_exception()));
    throw;
  }
  task->finish(res->status < 400, result_of(*res));
  res->set_header("X-Task-Id", task->id());
  co_return std::move(*res);
}

std::string failure_reason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiError& e) {
    return e.detail();
  } catch (const ValidationError&) {
    return "请求参数错误";
  } catch (...) {
    // Other exceptions get a fixed text, which keeps their own messages out of the task.
    return "服务器内部错误";
  }
}

std::ostream& console_of(http::RouteContext& ctx, AppContext& app) {
  return ctx.task ? ctx.task->console() : app.console;
}

void describe_task(http::RouteContext& ctx, tasks::TaskObject object) {
  if (ctx.task) ctx.task->set_object(std::move(object));
}

void finish_task(http::RouteContext& ctx, bool ok, std::string result) {
  if (ctx.task) ctx.task->finish(ok, std::move(result));
}

void offer_retry(http::RouteContext& ctx) {
  if (!ctx.task) return;
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["method"] = ctx.request.method;
  request["url"] = ctx.request.target;
  request["body"] = ctx.request.body.empty() ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json::parse(ctx.request.body, nullptr, false);
  ctx.task->set_retry(std::move(request));
}

}  // namespace velmora::api
