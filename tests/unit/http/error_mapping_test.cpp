// Typed errors become statuses in one place; unexpected failures answer a
// bare 500 and are written to the log files; a database held by another
// process answers 503 instead of stalling the loop.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "core/errors.hpp"
#include "core/logging/manager.hpp"
#include "http/router.hpp"
#include "support/router_dispatch.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace velmora {
namespace {

using test::dispatch;

// Routes are registered with handlers that do nothing but throw, and dispatch runs a request
// through the router, so the response shows how the router translates the exception. For failures
// outside the typed errors the tests also read error.log back through the log manager. The last
// test uses a whole application instead, with a second SQLite connection holding the lock.
template <class E>
http::Handler throwing(std::string detail) {
  // The body has no co_await or co_return, so it is no coroutine: the exception leaves the call
  // itself, before an awaitable exists.
  return [detail](http::RouteContext&) -> awaitable<http::Response> { throw E(detail); };
}

TEST(ErrorMapping, EachKindHasItsStatusAndDetail) {
  http::Router router;
  router.add("GET", "/bad", throwing<BadRequest>("坏"), http::kPublic);
  router.add("GET", "/auth", throwing<Unauthorized>("未登录"), http::kPublic);
  router.add("GET", "/missing", throwing<NotFound>("不存在"), http::kPublic);
  // Shares status 500 with unexpected failures but keeps its JSON detail, so the body tells the
  // two apart.
  router.add("GET", "/remote", throwing<RemoteFailed>("部署失败: x"), http::kPublic);
  router.add("GET", "/busy", throwing<Busy>("忙"), http::kPublic);
  const struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/bad", 400, R"({"detail":"坏"})"},
      {"/auth", 401, R"({"detail":"未登录"})"},
      {"/missing", 404, R"({"detail":"不存在"})"},
      {"/remote", 500, R"({"detail":"部署失败: x"})"},
      {"/busy", 503, R"({"detail":"忙"})"},
  };
  for (const auto& c : cases) {
    http::Response r = dispatch(router, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST(ErrorMapping, UnexpectedFailuresAreLoggedAndAnsweredBare) {
  http::Router router;
  router.add("GET", "/boom", throwing<std::logic_error>("invariant broken: 42"), http::kPublic);
  http::Response r = dispatch(router, "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  const auto lines = logging::get_log_manager().read_log_file("error.log", 50);
  bool logged = false;
  for (const auto& line : lines) logged = logged || line.find("GET /boom") != std::string::npos;
  EXPECT_TRUE(logged) << "the failure is in error.log";
}

// A subscription token in the path never reaches the log: it is as good as
// the proxies it serves.
TEST(ErrorMapping, TokensOfThePathAreNotLogged) {
  http::Router router;
  router.add("GET", "/api/subscribe/user/{token}", throwing<std::logic_error>("broken"), http::kPublic);
  // The contrast to the token route: thing_id and the multi-segment rest must stay readable in the
  // log.
  router.add("GET", "/api/things/{thing_id}/{rest:path}", throwing<std::logic_error>("broken"), http::kPublic);
  EXPECT_EQ(dispatch(router, "/api/subscribe/user/Zq9SecretSubscriptionToken").status, 500);
  EXPECT_EQ(dispatch(router, "/api/things/42/a/b").status, 500);
  std::string log;
  for (const auto& line : logging::get_log_manager().read_log_file("error.log", 200)) log += line + "\n";
  EXPECT_EQ(log.find("Zq9SecretSubscriptionToken"), std::string::npos) << log;
  // Finding the masked line proves the failure was logged; without it, the absence check above
  // would also pass on an empty log.
  EXPECT_NE(log.find("GET /api/subscribe/user/*** 处理失败"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/things/42/a/b 处理失败"), std::string::npos) << "other parameters stay" << log;
}

TEST(ErrorMapping, ADatabaseHeldElsewhereAnswers503) {
  test::TestApp app;
  // Log in while the database is still free, before the lock is taken.
  const std::string auth = app.login();
  SQLite::Database other((app.base() / "data" / "app.db").string(), SQLite::OPEN_READWRITE);
  // EXCLUSIVE takes the lock at once rather than at the first write, so the request below is sure
  // to meet it.
  other.exec("BEGIN EXCLUSIVE");
  auto r = app.post("/api/customers", R"({"name":"c"})", {auth});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.json()["detail"], "数据库繁忙，请稍后重试");
  other.exec("ROLLBACK");
  // The identical request succeeds once the lock is gone, so the 503 was temporary and the
  // application still works after it.
  EXPECT_EQ(app.post("/api/customers", R"({"name":"c"})", {auth}).status, 200);
}

}  // namespace
}  // namespace velmora
