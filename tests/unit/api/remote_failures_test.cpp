// The failures a route declares are answered with its own text in front, in
// one place; every other failure keeps the answer it had: typed errors of
// the API as themselves, anything undeclared (or outside the work marked
// remote) as a bare 500.
#include <gtest/gtest.h>

#include "api/resource.hpp"
#include "provisioning/deploy_service.hpp"
#include "support/router_dispatch.hpp"
#include "support/test_app.hpp"

namespace velmora::api {
namespace {

using test::dispatch;

// A handler's coroutine that fails once awaited, as real handlers do.
template <class E, class... Args>
awaitable<http::Response> failing(Args... args) {
  throw E(args...);
  // Never reached, but its co_return makes this function a coroutine. Without it the exception
  // would leave the call itself, before there was anything to await.
  co_return http::Response{};
}

// Each handler fails in one fixed way, and the route table pairs it with a declaration. The same
// handler appears under several routes, so a different answer can only come from what the route
// declares.
class FailingApi {
 public:
  static constexpr std::string_view kPrefix = "/t";
  static std::vector<Route<FailingApi>> routes() {
    // A declaration joins an exception type with the text to put in front of its message. The
    // deploy one names RemoteWorkFailed, so it covers only what fails inside remote_work.
    const RemoteFailures restart = failures_of<DeployError>("重启失败: ");
    const RemoteFailures deploy = failures_of<RemoteWorkFailed>("部署失败: ");
    // This one adds no text of its own, so the answer is just the exception's message.
    const RemoteFailures backup = failures_of<std::runtime_error>("");
    return {
        {"GET", "/restart", &FailingApi::script_failed, http::kPublic, "", restart},
        {"GET", "/restart-missing", &FailingApi::not_found, http::kPublic, "", restart},
        {"GET", "/restart-database", &FailingApi::database_failed, http::kPublic, "", restart},
        {"GET", "/deploy", &FailingApi::remote_database_failed, http::kPublic, "", deploy},
        {"GET", "/deploy-busy", &FailingApi::remote_busy, http::kPublic, "", deploy},
        {"GET", "/deploy-before-remote", &FailingApi::database_failed, http::kPublic, "", deploy},
        {"GET", "/backup", &FailingApi::database_failed, http::kPublic, "", backup},
        {"GET", "/backup-invalid", &FailingApi::invalid, http::kPublic, "", backup},
        {"GET", "/undeclared", &FailingApi::script_failed, http::kPublic},
    };
  }

  explicit FailingApi(AppContext&) {}

  awaitable<http::Response> script_failed(http::RouteContext&) { return failing<DeployError>("Job failed"); }
  awaitable<http::Response> not_found(http::RouteContext&) { return failing<NotFound>("节点不存在"); }
  awaitable<http::Response> database_failed(http::RouteContext&) { return failing<std::runtime_error>("disk I/O"); }
  // The empty list of problems comes back as the detail with status 422, even though the route
  // declares runtime errors.
  awaitable<http::Response> invalid(http::RouteContext&) {
    return failing<ValidationError>(nlohmann::ordered_json::array());
  }
  awaitable<http::Response> remote_database_failed(http::RouteContext&) {
    // The lambda is a named local, so it lives in this coroutine's frame until the awaited work is
    // over.
    auto work = [] { return failing<std::runtime_error>("disk I/O"); };
    co_return co_await remote_work(work);
  }
  awaitable<http::Response> remote_busy(http::RouteContext&) {
    // Busy is a typed error of the API: it passes through remote_work as itself and keeps its 503
    // instead of getting the deploy text.
    auto work = [] { return failing<Busy>("数据库忙"); };
    co_return co_await remote_work(work);
  }
};

TEST(RemoteFailures, DeclaredFailuresGetTheRoutesTextOthersKeepTheirAnswer) {
  test::TestApp app;
  http::Router router;
  mount_resource<FailingApi>(router, app.context());
  // The rows are best read in pairs. "disk I/O" gets the deploy text when thrown inside
  // remote_work and a bare 500 when thrown before it; "Job failed" gets the restart text where it
  // is declared and a bare 500 where it is not.
  const struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/t/restart", 500, R"({"detail":"重启失败: Job failed"})"},
      {"/t/restart-missing", 404, R"({"detail":"节点不存在"})"},
      {"/t/restart-database", 500, "Internal Server Error"},
      {"/t/deploy", 500, R"({"detail":"部署失败: disk I/O"})"},
      {"/t/deploy-busy", 503, R"({"detail":"数据库忙"})"},
      {"/t/deploy-before-remote", 500, "Internal Server Error"},
      {"/t/backup", 500, R"({"detail":"disk I/O"})"},
      {"/t/backup-invalid", 422, R"({"detail":[]})"},
      {"/t/undeclared", 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    const http::Response r = dispatch(router, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

}  // namespace
}  // namespace velmora::api
