// The authentication routes and the bearer check over real HTTP.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "security/jwt.hpp"
#include "security/password.hpp"
#include "support/forwarding_proxy.hpp"
#include "support/test_app.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::read_file;
using test::TestApp;
using test::write_file;

std::string bearer_of(const test::HttpResult& r) {
  return "Authorization: Bearer " + r.json()["access_token"].get<std::string>();
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A login with `password` as raw HTTP from `source`, with `extra_headers`
// (each ending in CRLF): the whole answer.
std::string raw_login(unsigned short port, const std::string& password, const std::string& source = "127.0.0.1",
                      const std::string& extra_headers = "", int timeout_ms = 5000) {
  const std::string body = R"({"password":")" + password + R"("})";
  return test::raw_exchange(port,
                            "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                                extra_headers + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body,
                            timeout_ms, source);
}

std::string status_of(const std::string& answer) { return answer.substr(0, 12); }

TEST(Auth, LoginIssuesATokenThatMeAccepts) {
  TestApp app(Environment{{"SECRET_KEY", "test-secret"}});
  std::int64_t before = unix_now();
  auto r = app.post("/api/auth/login", R"({"password":"tulip908"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json body = r.json();
  EXPECT_EQ(body["token_type"], "bearer");
  auto claims = security::jwt_decode_hs256(body["access_token"].get<std::string>(), "test-secret", unix_now());
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["sub"], "admin");
  EXPECT_EQ((*claims)["role"], "admin");
  std::int64_t exp = (*claims)["exp"].get<std::int64_t>();
  EXPECT_GE(exp, before + 10080 * 60);
  EXPECT_LE(exp, unix_now() + 10080 * 60);

  auto me = app.get("/api/auth/me", {"Authorization: bearer " + body["access_token"].get<std::string>()});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, R"({"username":"admin","role":"admin"})");

  auto wrong = app.post("/api/auth/login", R"({"password":"Tulip908"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["detail"], "密码错误");
  EXPECT_EQ(wrong.header("www-authenticate"), "");
}

TEST(Auth, BearerCheck) {
  TestApp app(Environment{{"SECRET_KEY", "test-secret"}});
  std::string good = app.login().substr(std::string("Authorization: Bearer ").size());
  std::string other_key = security::create_access_token({{"sub", "admin"}, {"role", "admin"}}, "other", std::chrono::hours(1));
  std::string expired = security::jwt_encode_hs256({{"sub", "admin"}, {"exp", unix_now() - 1}}, "test-secret");
  struct Case {
    std::vector<std::string> headers;
    long status;
    const char* detail;
  };
  const Case cases[] = {
      {{}, 401, "未登录"},
      {{"Authorization: Basic YWRtaW46eA=="}, 401, "未登录"},
      {{"Authorization: Bearer"}, 401, "未登录"},
      {{"Authorization: " + good}, 401, "未登录"},
      {{"Authorization: Bearer " + other_key}, 401, "Token无效或已过期"},
      {{"Authorization: Bearer " + expired}, 401, "Token无效或已过期"},
      {{"Authorization: Bearer " + good.substr(0, good.size() - 3)}, 401, "Token无效或已过期"},
      {{"Authorization: Bearer not.a.token"}, 401, "Token无效或已过期"},
      {{"Authorization: BEARER " + good}, 200, nullptr},
      {{"Authorization: bearer " + good}, 200, nullptr},
  };
  for (const Case& c : cases) {
    auto r = app.get("/api/auth/me", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    if (c.detail) {
      EXPECT_EQ(r.json()["detail"], c.detail);
    }
  }
  EXPECT_EQ(app.post("/api/auth/logout", "").body, R"({"message":"已登出"})") << "logout is public";
}

TEST(Auth, TokenCheckComesBeforeValidationExceptForBodiesThatAreNotJson) {
  TestApp app;
  // No token and bad fields: 401.
  auto r = app.post("/api/auth/change-password", R"({"old_password": 5})");
  EXPECT_EQ(r.status, 401);
  // No token and a body that is not JSON at all: 422 first.
  r = app.post("/api/auth/change-password", "{not json");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["type"], "json_invalid");
  EXPECT_EQ(r.json()["detail"][0]["loc"][0], "body");

  // With a token, the fields are validated: every problem listed.
  r = app.post("/api/auth/change-password", R"({"old_password": 5})", {app.login()});
  ASSERT_EQ(r.status, 422);
  json detail = r.json()["detail"];
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0]["loc"], json({"body", "old_password"}));
  EXPECT_EQ(detail[0]["type"], "string_type");
  EXPECT_EQ(detail[1]["loc"], json({"body", "new_password"}));
  EXPECT_EQ(detail[1]["type"], "missing");
  EXPECT_TRUE(detail[1].contains("msg"));

  r = app.post("/api/auth/login", "");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["loc"], json({"body"}));
  r = app.post("/api/auth/login", "[1,2]");
  EXPECT_EQ(r.status, 422);
}

TEST(Auth, ChangePasswordRewritesEnvAndTakesEffect) {
  TestApp app({}, [](const std::filesystem::path& base) {
    write_file(base / ".env", "# settings\nADMIN_PASSWORD=tulip908\nSUBSCRIBE_BASE_URL=https://x.example\n"
                              "ADMIN_PASSWORD=second\n");
  });
  // The last ADMIN_PASSWORD line of .env is the configured one.
  std::string auth = app.login("second");
  auto shortpw = app.post("/api/auth/change-password", R"({"old_password":"second","new_password":"12345"})", {auth});
  EXPECT_EQ(shortpw.status, 400);
  EXPECT_EQ(shortpw.json()["detail"], "新密码至少6位");
  // 25 three-byte characters: 75 bytes, of which bcrypt would read 72.
  std::string too_long;
  for (int i = 0; i < 25; ++i) too_long += "密";
  auto longpw = app.post("/api/auth/change-password",
                         json{{"old_password", "second"}, {"new_password", too_long}}.dump(), {auth});
  EXPECT_EQ(longpw.status, 400);
  EXPECT_EQ(longpw.json()["detail"], "新密码最多72字节");
  auto wrongold = app.post("/api/auth/change-password", R"({"old_password":"nope","new_password":"123456"})", {auth});
  EXPECT_EQ(wrongold.status, 400);
  EXPECT_EQ(wrongold.json()["detail"], "当前密码错误");

  const std::string fresh = R"(n3w\pa$$ "word")";
  auto ok = app.post("/api/auth/change-password",
                     json{{"old_password", "second"}, {"new_password", fresh}}.dump(), {auth});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["message"], "密码修改成功");

  std::string env = read_file(app.base() / ".env");
  std::string hash = app.context().settings.ADMIN_PASSWORD;
  EXPECT_TRUE(security::is_bcrypt_hash(hash));
  EXPECT_EQ(env, "# settings\nADMIN_PASSWORD=" + hash + "\nSUBSCRIBE_BASE_URL=https://x.example\nADMIN_PASSWORD=" + hash + "\n");
  EXPECT_EQ(env.find(fresh), std::string::npos) << "the password itself is never written";

  EXPECT_EQ(app.post("/api/auth/login", R"({"password":"second"})").status, 401);
  EXPECT_EQ(app.post("/api/auth/login", json{{"password", fresh}}.dump()).status, 200);
}

// A changed password, or "log out the other logins", ends every token issued
// before; the caller goes on with the token the answer brings. A failed
// change ends nothing.
TEST(Auth, APasswordChangeOrLogoutOthersEndsEveryOtherLogin) {
  TestApp app;
  struct Step {
    const char* what;
    const char* path;
    json body;
    const char* message;  // nullptr: refused, nothing ends
  };
  const Step steps[] = {
      {"a wrong current password", "/api/auth/change-password", {{"old_password", "x"}, {"new_password", "abcdefg"}},
       nullptr},
      {"a password change", "/api/auth/change-password", {{"old_password", "tulip908"}, {"new_password", "abcdefg"}},
       "密码修改成功"},
      {"logout-others", "/api/auth/logout-others", json::object(), "已退出其他登录"},
  };
  std::string password = "tulip908";
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const std::string mine = app.login(password);
    const std::string other = app.login(password);
    const auto r = app.post(s.path, s.body.dump(), {mine});
    if (!s.message) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(app.get("/api/auth/me", {other}).status, 200);
      EXPECT_EQ(app.get("/api/auth/me", {mine}).status, 200);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["message"], s.message);
    if (s.body.contains("new_password")) password = s.body["new_password"];
    for (const std::string& ended : {other, mine}) {
      const auto refused = app.get("/api/customers", {ended});
      EXPECT_EQ(refused.status, 401);
      EXPECT_EQ(refused.json()["detail"], "登录已过期，请重新登录");
    }
    EXPECT_EQ(app.get("/api/customers", {bearer_of(r)}).status, 200) << "the caller goes on";
    EXPECT_EQ(app.get("/api/auth/me", {app.login(password)}).status, 200) << "a new login works";
  }
}

// The generation is kept in the database: a restart does not bring ended
// logins back.
TEST(Auth, EndedLoginsStayEndedAfterARestart) {
  const Environment env{{"SECRET_KEY", "kept"}};
  std::string ended, renewed;
  test::TempDir copy;
  {
    TestApp first(env);
    ended = first.login();
    const auto r = first.post("/api/auth/logout-others", "{}", {first.login()});
    ASSERT_EQ(r.status, 200) << r.body;
    renewed = bearer_of(r);
    std::filesystem::create_directories(copy.path() / "data");
    first.context().db->connection().exec("VACUUM INTO '" + (copy.path() / "data" / "app.db").string() + "'");
    std::filesystem::copy_file(first.base() / "data" / ".encryption_key", copy.path() / "data" / ".encryption_key");
  }
  TestApp again(env, [&](const std::filesystem::path& base) {
    std::filesystem::copy(copy.path() / "data", base / "data", std::filesystem::copy_options::recursive);
  });
  EXPECT_EQ(again.get("/api/auth/me", {ended}).status, 401);
  EXPECT_EQ(again.get("/api/auth/me", {renewed}).status, 200);
}

// The page warns while the shipped password opens the panel, hashed or not.
TEST(Auth, PasswordStateTellsTheShippedPasswordApart) {
  TestApp app;
  std::string auth = app.login();
  EXPECT_EQ(app.get("/api/auth/password-state").status, 401);
  EXPECT_EQ(app.get("/api/auth/password-state", {auth}).body, R"({"default":true})");
  auto changed = app.post("/api/auth/change-password", R"({"old_password":"tulip908","new_password":"another-one"})", {auth});
  ASSERT_EQ(changed.status, 200);
  auth = bearer_of(changed);
  EXPECT_EQ(app.get("/api/auth/password-state", {auth}).body, R"({"default":false})");
  // Set back to the shipped one, now stored as a hash.
  changed = app.post("/api/auth/change-password", R"({"old_password":"another-one","new_password":"tulip908"})", {auth});
  ASSERT_EQ(changed.status, 200);
  auth = bearer_of(changed);
  EXPECT_EQ(app.get("/api/auth/password-state", {auth}).body, R"({"default":true})");
}

TEST(Auth, ChangedPasswordSurvivesARestartUnlessTheEnvironmentSetsOne) {
  test::TempDir dir;
  const std::string fresh = "secret-2";
  {
    auto first = std::make_unique<TestApp>(Environment{}, [&](const std::filesystem::path&) {});
    auto r = first->post("/api/auth/change-password", json{{"old_password", "tulip908"}, {"new_password", fresh}}.dump(),
                         {first->login()});
    ASSERT_EQ(r.status, 200);
    std::string env = read_file(first->base() / ".env");
    EXPECT_EQ(env.rfind("\nADMIN_PASSWORD=$2", 0), 0u) << "a line end, the assignment and a line end";
    EXPECT_EQ(env.back(), '\n');
    test::write_file(dir.path() / ".env", env);
  }
  TestApp again({}, [&](const std::filesystem::path& base) { write_file(base / ".env", read_file(dir.path() / ".env")); });
  EXPECT_EQ(again.post("/api/auth/login", json{{"password", fresh}}.dump()).status, 200);
  TestApp overridden(Environment{{"ADMIN_PASSWORD", "from-env"}},
                     [&](const std::filesystem::path& base) { write_file(base / ".env", read_file(dir.path() / ".env")); });
  EXPECT_EQ(overridden.post("/api/auth/login", json{{"password", fresh}}.dump()).status, 401);
  EXPECT_EQ(overridden.post("/api/auth/login", R"({"password":"from-env"})").status, 200);
}

TEST(Auth, TokensOfAnEarlierStartNeedAConfiguredSecret) {
  std::string token;
  {
    TestApp first;
    token = first.login();
  }
  TestApp second;
  EXPECT_EQ(second.get("/api/auth/me", {token}).status, 401);

  {
    TestApp first(Environment{{"SECRET_KEY", "kept"}});
    token = first.login();
  }
  TestApp kept(Environment{{"SECRET_KEY", "kept"}});
  EXPECT_EQ(kept.get("/api/auth/me", {token}).status, 200);
}

// Five wrong passwords from one address: the sixth try is refused without
// a look at the password, other addresses go on as before.
TEST(Auth, RepeatedFailuresFromOneAddressAreThrottled) {
  TestApp app;
  auto login_from = [&](const std::string& source, const std::string& password) {
    return raw_login(app.port(), password, source);
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login_from("127.0.0.1", "wrong").rfind("HTTP/1.1 401", 0), 0u) << i;
  const std::string refused = login_from("127.0.0.1", "tulip908");
  EXPECT_EQ(refused.rfind("HTTP/1.1 429", 0), 0u) << refused;
  const std::size_t retry = refused.find("Retry-After: ");
  ASSERT_NE(retry, std::string::npos) << refused;
  const int seconds = std::stoi(refused.substr(retry + 13));
  EXPECT_GE(seconds, 290);
  EXPECT_LE(seconds, 300);
  EXPECT_NE(refused.find("登录失败次数过多"), std::string::npos);

  const std::string other = login_from("127.0.0.2", "tulip908");
  EXPECT_EQ(other.rfind("HTTP/1.1 200", 0), 0u) << other;
  EXPECT_NE(other.find("access_token"), std::string::npos);
  EXPECT_EQ(login_from("127.0.0.1", "tulip908").rfind("HTTP/1.1 429", 0), 0u) << "still refused";
}

// Behind a reverse proxy every request comes from the proxy's address: the
// throttle counts the client the proxy names, so one client's failures lock
// out that client only. A peer that is not a trusted proxy is counted as
// itself, whatever X-Forwarded-For it sends.
TEST(Auth, BehindAProxyEachClientIsThrottledOnItsOwn) {
  TestApp app(Environment{{"TRUSTED_PROXIES", "127.0.0.1"}});
  test::ForwardingProxy proxy(app.port());
  auto login = [&](unsigned short port, const std::string& source, const std::string& password,
                   const std::string& extra_header = "") { return raw_login(port, password, source, extra_header); };

  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(login(proxy.port(), "127.0.0.2", "wrong")), "HTTP/1.1 401") << i;
  EXPECT_EQ(status_of(login(proxy.port(), "127.0.0.2", "tulip908")), "HTTP/1.1 429");
  EXPECT_EQ(status_of(login(proxy.port(), "127.0.0.3", "tulip908")), "HTTP/1.1 200")
      << "another client behind the same proxy still logs in";

  // A client that names someone else in its own header: the proxy adds the
  // real address on the right, and that is the one counted.
  for (int i = 0; i < 5; ++i) {
    const std::string spoof = "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n";
    EXPECT_EQ(status_of(login(proxy.port(), "127.0.0.4", "wrong", spoof)), "HTTP/1.1 401") << i;
  }
  EXPECT_EQ(status_of(login(proxy.port(), "127.0.0.4", "tulip908", "X-Forwarded-For: 198.51.100.77\r\n")),
            "HTTP/1.1 429");

  // Straight to the panel from an address that is no trusted proxy.
  for (int i = 0; i < 5; ++i) {
    const std::string spoof = "X-Forwarded-For: 203.0.113." + std::to_string(i) + "\r\n";
    EXPECT_EQ(status_of(login(app.port(), "127.0.0.5", "wrong", spoof)), "HTTP/1.1 401") << i;
  }
  EXPECT_EQ(status_of(login(app.port(), "127.0.0.5", "tulip908", "X-Forwarded-For: 203.0.113.99\r\n")),
            "HTTP/1.1 429");
  EXPECT_EQ(status_of(login(app.port(), "127.0.0.6", "tulip908")), "HTTP/1.1 200");
}

// Behind a proxy, a client rotating through the addresses of its IPv6 /64
// counts as one: its sixth attempt is refused, and a flood of refusals
// leaves one event in the trail (with the count), not one per attempt.
TEST(Auth, OneIpv6NetworkIsOneClientAndItsRefusalsStayQuiet) {
  TestApp app(Environment{{"TRUSTED_PROXIES", "127.0.0.1"}});
  auto login_as = [&](const std::string& client, const std::string& password) {
    return raw_login(app.port(), password, "127.0.0.1", "X-Forwarded-For: " + client + "\r\n");
  };
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(status_of(login_as("2001:db8:7:7::" + std::to_string(i + 1), "wrong")), "HTTP/1.1 401") << i;
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(status_of(login_as("2001:db8:7:7:" + std::to_string(i + 100) + "::1", "tulip908")), "HTTP/1.1 429") << i;
  EXPECT_EQ(status_of(login_as("2001:db8:7:8::1", "tulip908")), "HTTP/1.1 200") << "the next /64 is someone else";

  const std::string bearer = app.login();
  const json events = json::parse(app.get("/api/events?action=login&ok=false&page_size=100", {bearer}).body);
  EXPECT_EQ(events["total"], 6) << events.dump(1);
  const json& told = events["items"][0];
  EXPECT_EQ(told["reason"], "登录失败次数过多，已拒绝 1 次") << "the first refusal is told at once";
  EXPECT_EQ(told["ip_address"], "2001:db8:7:7::/64");
}

// A flood of wrong passwords from many addresses fills the password checks;
// attempts past them are turned away at once (503) instead of queueing, and
// the operator, whose password was accepted before, is let in meanwhile.
TEST(Auth, TheOperatorLogsInWhileAFloodFillsThePasswordChecks) {
  // A slow hash, so that the flood's checks are still running when the
  // operator's login arrives.
  const std::string slow = security::hash_password("operator-pass", 14);
  TestApp app(Environment{{"ADMIN_PASSWORD", slow}});
  auto login_from = [&](const std::string& source, const std::string& password) {
    return raw_login(app.port(), password, source, "", 60000);
  };
  ASSERT_EQ(login_from("127.0.0.1", "operator-pass").substr(0, 12), "HTTP/1.1 200");

  std::mutex mutex;
  std::condition_variable turned_away;
  std::vector<std::string> statuses;
  std::vector<std::thread> flood;
  for (int i = 0; i < 12; ++i) {
    flood.emplace_back([&, i] {
      std::string status = login_from("127.0.3." + std::to_string(i + 1), "guess").substr(0, 12);
      std::lock_guard lock(mutex);
      statuses.push_back(status);
      turned_away.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(turned_away.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(statuses.begin(), statuses.end(), "HTTP/1.1 503") != statuses.end();
    })) << "some of the flood is turned away while the checks are full";
  }
  const std::string mine = login_from("127.0.0.9", "operator-pass");
  EXPECT_EQ(mine.substr(0, 12), "HTTP/1.1 200") << mine;
  for (auto& t : flood) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "HTTP/1.1 200"), 0);
}

// A setting that is not a list of addresses stops the start with its name.
TEST(Auth, TrustedProxiesMustBeAddressesOrBlocks) {
  for (const char* bad : {"127.0.0.1, localhost", "10.0.0.0/33", "::1/129", "10.0.0.0/"}) {
    try {
      TestApp app(Environment{{"TRUSTED_PROXIES", bad}});
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("TRUSTED_PROXIES"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora
