// /api/tasks: the panel's long operations, and their console lines as they
// come. The event stream is read with fetch and the usual bearer header
// (the page streams the body), so no token ever travels in a URL.
#include <chrono>
#include <string>

#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "http/body_stream.hpp"

namespace velmora::api {

using http::Response;
using http::RouteContext;

namespace {

struct TaskListQuery {
  std::int64_t limit = 50;
  bool running = false;
  static constexpr auto fields() {
    using R = TaskListQuery;
    return std::tuple{schema::opt("limit", &R::limit).ge(1).le(200), schema::opt("running", &R::running)};
  }
};

// ?after=N: the lines after the first N (a reader that lost its connection
// resumes where it was).
struct TaskEventsQuery {
  std::int64_t after = 0;
  static constexpr auto fields() { return std::tuple{schema::opt("after", &TaskEventsQuery::after).ge(0)}; }
};

// How long a page may ask for a task before the request that starts it.
constexpr auto kStartWait = std::chrono::seconds(10);
// A comment this often while nothing happens keeps proxies from closing
// the stream, and shows a reader that left.
constexpr auto kKeepAlive = std::chrono::seconds(15);

std::string event(std::string_view name, const nlohmann::ordered_json& data, std::optional<std::size_t> id = {}) {
  std::string out;
  if (id) out += "id: " + std::to_string(*id) + "\n";
  out += "event: ";
  out += name;
  out += "\ndata: " + data.dump() + "\n\n";
  return out;
}

// "line" events, one per console line, then one "end" event with the
// task's summary, and the end of the body.
class TaskEvents : public http::BodyStream {
 public:
  TaskEvents(std::shared_ptr<tasks::Task> task, std::size_t after) : task_(std::move(task)), sent_(after) {}

  awaitable<std::optional<std::string>> next() override {
    while (true) {
      const auto& lines = task_->lines();
      if (sent_ < lines.size()) {
        std::string out;
        for (; sent_ < lines.size(); ++sent_)
          out += event("line", {{"at", lines[sent_].at}, {"text", lines[sent_].text}}, sent_ + 1);
        co_return out;
      }
      if (ended_) co_return std::nullopt;
      if (!task_->running()) {
        ended_ = true;
        co_return event("end", task_->summary());
      }
      const auto before = std::chrono::steady_clock::now();
      co_await task_->wait_for_change(kKeepAlive);
      if (std::chrono::steady_clock::now() - before >= kKeepAlive) co_return std::string(": keep-alive\n\n");
    }
  }

 private:
  std::shared_ptr<tasks::Task> task_;
  std::size_t sent_;
  bool ended_ = false;
};

class TasksApi {
 public:
  static constexpr std::string_view kPrefix = "/api/tasks";
  static std::vector<Route<TasksApi>> routes() {
    return {
        {"GET", "", &TasksApi::list},
        {"GET", "/{task_id}", &TasksApi::read},
        {"GET", "/{task_id}/events", &TasksApi::events},
    };
  }

  explicit TasksApi(AppContext& app) : app_(app) {}

  // {"items": [summary, ...], "running": N}, newest first.
  awaitable<Response> list(RouteContext& ctx) {
    Query<TaskListQuery> q;
    validate(ctx, q);
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& task : app_.tasks->recent(static_cast<std::size_t>(q->limit), q->running))
      items.push_back(task->summary());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["items"] = std::move(items);
    out["running"] = app_.tasks->running_count();
    co_return http::json_response(out);
  }

  // The summary with every line kept.
  awaitable<Response> read(RouteContext& ctx) {
    PathText id{"task_id"};
    validate(ctx, id);
    auto task = app_.tasks->find(*id);
    if (!task) throw NotFound("任务不存在");
    co_return http::json_response(app_.tasks->with_lines(task)->record());
  }

  awaitable<Response> events(RouteContext& ctx) {
    PathText id{"task_id"};
    Query<TaskEventsQuery> q;
    validate(ctx, id, q);
    auto task = co_await app_.tasks->find_soon(*id, kStartWait);
    if (!task) throw NotFound("任务不存在");
    app_.tasks->with_lines(task);
    Response res;
    res.set_header("Content-Type", "text/event-stream; charset=utf-8");
    res.set_header("Cache-Control", "no-cache");
    // nginx in front of the panel would otherwise hold the events back.
    res.set_header("X-Accel-Buffering", "no");
    res.stream = std::make_shared<TaskEvents>(std::move(task), static_cast<std::size_t>(q->after));
    co_return res;
  }

 private:
  AppContext& app_;
};

}  // namespace

void mount_tasks(http::Router& router, AppContext& app) { mount_resource<TasksApi>(router, app); }

}  // namespace velmora::api
