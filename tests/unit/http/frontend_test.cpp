// The application shell over real HTTP: static front-end, fallback, CORS,
// limits and the answers of unknown paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/test_app.hpp"

namespace velmora {
namespace {

using test::TestApp;
using test::write_file;
namespace fs = std::filesystem;

const std::string kIndex = "<!doctype html><title>panel</title>";

void static_site(const fs::path& base) {
  write_file(base / "static" / "index.html", kIndex);
  write_file(base / "static" / "robots.txt", "robots");
  write_file(base / "static" / "assets" / "app.js", "console.log(1)");
  write_file(base / "static" / "favicon.svg", "<svg/>");
  write_file(base / "secret.txt", "outside the static folder");
  fs::create_directory_symlink(base, base / "static" / "escape");
}

TEST(Frontend, ServesIndexFilesAndFallback) {
  TestApp app({}, static_site);
  EXPECT_NE(app.console().find("[*] 找到静态文件目录: " + (app.base() / "static").string()), std::string::npos);
  EXPECT_NE(app.console().find("[*] 挂载assets目录: "), std::string::npos);
  EXPECT_EQ(app.console().find("images"), std::string::npos);

  struct Case {
    const char* path;
    long status;
    std::string body;
    const char* type;
  };
  const std::string not_found = R"({"detail":"Not Found"})";
  const Case cases[] = {
      {"/", 200, kIndex, "text/html; charset=utf-8"},
      {"/customers", 200, kIndex, "text/html; charset=utf-8"},
      {"/customers/12/edit", 200, kIndex, "text/html; charset=utf-8"},
      {"/robots.txt", 200, "robots", "text/plain; charset=utf-8"},
      {"/favicon.svg", 200, "<svg/>", "image/svg+xml"},
      {"/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/missing.js", 404, "Not Found", "text/plain; charset=utf-8"},
      {"/assets/../../secret.txt", 404, "Not Found", "text/plain; charset=utf-8"},
      {"/images/logo.png", 404, not_found, "text/html; charset=utf-8"},
      {"/api/unknown", 404, not_found, "text/html; charset=utf-8"},
      {"/apidocs", 404, not_found, "text/html; charset=utf-8"},
      // Attempts to leave the folder fall through to the index page.
      {"/../secret.txt", 200, kIndex, nullptr},
      {"/%2e%2e/secret.txt", 200, kIndex, nullptr},
      {"/..%2Fsecret.txt", 200, kIndex, nullptr},
      {"/static/../../secret.txt", 200, kIndex, nullptr},
      {"//etc/passwd", 200, kIndex, nullptr},
      {"/%2Fetc%2Fpasswd", 200, kIndex, nullptr},
      {"/escape/secret.txt", 200, kIndex, nullptr},
      {"/robots.txt%00.png", 200, kIndex, nullptr},
  };
  for (const Case& c : cases) {
    auto r = app.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    if (c.type) {
      EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    }
  }
}

TEST(Frontend, IndexIsReadOnceAndFilesOnEveryRequest) {
  TestApp app({}, static_site);
  write_file(app.base() / "static" / "index.html", "changed");
  EXPECT_EQ(app.get("/").body, kIndex);
  fs::remove(app.base() / "static" / "robots.txt");
  EXPECT_EQ(app.get("/robots.txt").body, kIndex);
  fs::remove(app.base() / "static" / "favicon.svg");
  auto icon = app.get("/favicon.svg");
  EXPECT_EQ(icon.status, 404);
  EXPECT_EQ(icon.body, "");
}

TEST(Frontend, AssetsAreCachedForLongAndSentPrecompressed) {
  TestApp app({}, [](const fs::path& base) {
    static_site(base);
    write_file(base / "static" / "assets" / "app.js.gz", "GZIPPED");
    write_file(base / "static" / "assets" / "plain.css", "a{}");
    write_file(base / "static" / "assets" / "only.js.gz", "GZIPPED");
  });
  // The page that names the hashed files is revalidated wherever it is served.
  for (const char* path : {"/", "/customers/3"}) {
    EXPECT_EQ(app.get(path).header("cache-control"), "no-cache") << path;
  }

  struct Case {
    const char* accept;  // Accept-Encoding, or nullptr for none
    const char* body;
    const char* encoding;
  };
  const Case cases[] = {
      {nullptr, "console.log(1)", ""},
      {"gzip, deflate, br", "GZIPPED", "gzip"},
      {"br;q=1.0, *;q=0.5", "GZIPPED", "gzip"},
      {"GZIP", "GZIPPED", "gzip"},
      {"gzip;q=0, *", "console.log(1)", ""},
      {"*;q=0.0", "console.log(1)", ""},
      {"identity, br", "console.log(1)", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    if (c.accept) headers.push_back(std::string("Accept-Encoding: ") + c.accept);
    auto r = app.get("/assets/app.js", headers);
    const char* label = c.accept ? c.accept : "(none)";
    EXPECT_EQ(r.status, 200) << label;
    EXPECT_EQ(r.body, c.body) << label;
    EXPECT_EQ(r.header("content-encoding"), c.encoding) << label;
    EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8") << label;
    EXPECT_EQ(r.header("cache-control"), "public, max-age=31536000, immutable") << label;
    EXPECT_EQ(r.header("vary"), "Accept-Encoding") << label;
  }

  // Without a precompressed sibling the file goes as it is, and a lone .gz
  // does not make a missing file appear.
  auto plain = app.get("/assets/plain.css", {"Accept-Encoding: gzip"});
  EXPECT_EQ(plain.body, "a{}");
  EXPECT_EQ(plain.header("content-encoding"), "");
  EXPECT_EQ(plain.header("vary"), "");
  EXPECT_EQ(app.get("/assets/only.js", {"Accept-Encoding: gzip"}).status, 404);
}

TEST(Frontend, WithoutStaticFolderOnlyTheApiIsServed) {
  TestApp app;
  EXPECT_NE(app.console().find("[!] 警告: 未找到静态文件目录"), std::string::npos);
  for (const char* path : {"/", "/customers", "/api/nothing"}) {
    auto r = app.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})") << path;
  }
}

TEST(Frontend, IndexlessStaticFolderKeepsMountsOnly) {
  TestApp app({}, [](const fs::path& base) { write_file(base / "static" / "assets" / "a.css", "a{}"); });
  EXPECT_EQ(app.get("/assets/a.css").body, "a{}");
  EXPECT_EQ(app.get("/").status, 404);
}

TEST(Frontend, PackagedRunPrefersTheInternalStaticFolder) {
  test::TempDir dir;
  write_file(dir.path() / "_internal" / "static" / "index.html", "internal");
  write_file(dir.path() / "static" / "index.html", "beside");
  AppPaths packaged = AppPaths::for_executable(dir.path() / "velmora");
  EXPECT_EQ(packaged.base, dir.path());
  EXPECT_EQ(packaged.static_dir(), dir.path() / "_internal" / "static");
  fs::remove_all(dir.path() / "_internal");
  EXPECT_EQ(packaged.static_dir(), dir.path() / "static");
}

TEST(HttpShell, CorsPreflightAndSimpleRequests) {
  TestApp app;
  auto pre = test::http_request("OPTIONS", app.url("/api/auth/me"), {},
                                {"Origin: https://panel.example", "Access-Control-Request-Method: GET",
                                 "Access-Control-Request-Headers: authorization,x-custom"});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "https://panel.example");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "authorization,x-custom");
  EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
  EXPECT_NE(pre.header("access-control-allow-methods").find("DELETE"), std::string::npos);

  auto simple = app.get("/api/auth/me", {"Origin: https://panel.example"});
  EXPECT_EQ(simple.status, 401);
  EXPECT_EQ(simple.header("access-control-allow-origin"), "https://panel.example");
  EXPECT_EQ(app.get("/api/auth/me").header("access-control-allow-origin"), "");
}

TEST(HttpShell, LimitsAndMalformedRequests) {
  TestApp app;
  std::string big(1024 * 1024 + 1, 'x');
  auto r = test::http_request("POST", app.url("/api/auth/login"), big, {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(r.json().contains("detail"));

  // Garbage closes that connection only; the server keeps serving.
  std::string answer = test::raw_exchange(app.port(), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(answer.find("200"), std::string::npos);
  answer = test::raw_exchange(app.port(), "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n");
  EXPECT_EQ(answer.find("HTTP/1.1 2"), std::string::npos);
  EXPECT_EQ(app.post("/api/auth/logout", "").status, 200);

  EXPECT_EQ(test::http_request("DELETE", app.url("/api/auth/login")).status, 405);
  EXPECT_EQ(test::http_request("GET", app.url("/api/auth/login")).status, 405);
}

// A body whose framing two readers could disagree on is never read: an
// unknown transfer coding answers 501, chunked with a length 400, and the
// connection closes either way.
TEST(HttpShell, AmbiguousFramingIsRefused) {
  TestApp app;
  const std::string auth = app.login();
  const std::string body = R"({"name":"smuggled"})";
  struct Case {
    std::string framing;
    std::string body;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: rot13\r\nContent-Length: " + std::to_string(body.size()), body, "HTTP/1.1 501"},
      {"Transfer-Encoding: rot13", body, "HTTP/1.1 501"},
      {"Transfer-Encoding: gzip, chunked", "0\r\n\r\n", "HTTP/1.1 501"},
      {"Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(body.size()), body, "HTTP/1.1 400"},
      {"Transfer-Encoding: chunked", "13\r\n" + body + "\r\n0\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    const std::string request = "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + auth +
                                "\r\nContent-Type: application/json\r\n" + c.framing + "\r\n\r\n" + c.body +
                                "GET /api/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth + "\r\n\r\n";
    const std::string answer = test::raw_exchange(app.port(), request);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.framing << "\n" << answer;
    if (c.status_line != "HTTP/1.1 200") {
      EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "closed after the refusal: " << c.framing;
      EXPECT_NE(answer.find("detail"), std::string::npos) << c.framing;
    }
  }
  auto list = app.get("/api/customers", {auth});
  EXPECT_EQ(list.json()["total"], 1) << "only the chunked request stored a customer";
}

TEST(HttpShell, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestApp app;
  std::string two = "POST /api/auth/logout HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                    "POST /api/auth/logout HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string answer = test::raw_exchange(app.port(), two);
  std::size_t first = answer.find("已登出");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(answer.find("已登出", first + 1), std::string::npos);
}

// The page runs only its own code and never in another site's frame;
// nothing is sniffed; no /api answer (subscriptions and refusals included)
// is kept by a cache.
TEST(HttpShell, SecurityHeadersOnPagesAndApiAnswers) {
  TestApp app({}, static_site);
  for (const char* path : {"/", "/customers", "/assets/app.js", "/robots.txt", "/favicon.svg"}) {
    auto r = app.get(path);
    EXPECT_EQ(r.status, 200) << path;
    const std::string csp = r.header("content-security-policy");
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << path << ": " << csp;
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << path << ": " << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path << ": " << csp;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << path;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << path;
  }
  EXPECT_EQ(app.get("/assets/app.js").header("cache-control"), "public, max-age=31536000, immutable");

  const std::string auth = app.login();
  const std::string token = app.post("/api/customers", R"({"name":"缓存"})", {auth, "Content-Type: application/json"})
                                .json()["subscribe_token"];
  const std::vector<std::pair<std::string, std::vector<std::string>>> api = {
      {"/api/auth/me", {auth}},
      {"/api/auth/me", {}},
      {"/api/customers", {auth}},
      {"/api/subscribe/c/" + token, {}},
      {"/api/subscribe/c/nothing", {}},
      {"/api/no/such/route", {}},
  };
  for (const auto& [path, headers] : api) {
    auto r = app.get(path, headers);
    EXPECT_EQ(r.header("cache-control"), "no-store") << path << " " << r.status;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << path;
    EXPECT_EQ(r.header("content-security-policy"), "") << path;
  }
}

// Headers past the limit are answered (431) before the connection closes.
TEST(HttpShell, OversizeHeadersAnswer431) {
  TestApp app;
  const std::string answer = test::raw_exchange(
      app.port(), "GET /api/auth/me HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("请求头过大"), std::string::npos);
  EXPECT_EQ(app.post("/api/auth/logout", "").status, 200);
}

// A caller without a valid token never has a large body read: the refusal
// comes as soon as the headers are in. Small bodies are read as before, so
// that what is not JSON still answers 422.
TEST(HttpShell, AnAnonymousBodyIsRefusedBeforeItIsRead) {
  TestApp app;
  for (const std::string& authorization : {std::string(), std::string("Authorization: Bearer forged\r\n")}) {
    test::RawConnection c(app.port());
    c.send("POST /api/servers HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + authorization +
           "Content-Length: 1000000\r\n\r\n{\"name\":\"");
    const std::string answer = c.receive(10000, "}");
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_NE(answer.find(authorization.empty() ? "未登录" : "Token无效或已过期"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  {
    // Chunked: read up to the small allowance, then refused.
    test::RawConnection c(app.port());
    c.send("POST /api/servers HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(2048, ' ');
    for (int i = 0; i < 3; ++i) c.send("800\r\n" + chunk + "\r\n");
    const std::string answer = c.receive(10000, "}");
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  }
  {
    // An expectation of 100-continue is answered with the refusal instead.
    test::RawConnection c(app.port());
    c.send("POST /api/servers HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 500000\r\n\r\n");
    const std::string answer = c.receive(10000, "}");
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  }
  // As before: a small body that is not JSON is 422 for anyone, fields 401.
  EXPECT_EQ(app.post("/api/servers", "{not json", {"Content-Type: application/json"}).status, 422);
  EXPECT_EQ(app.post("/api/servers", R"({"name":1})", {"Content-Type: application/json"}).status, 401);
  // With a token the same large body is read, and its fields checked.
  const std::string auth = app.login();
  const std::string big = R"({"name":")" + std::string(600000, 'n') + R"("})";
  EXPECT_EQ(app.post("/api/servers", big, {auth, "Content-Type: application/json"}).status, 422);
}

// Past the cap of open connections, a new one is served in the place of the
// connection idle the longest; while every one is busy with a request, it
// waits until one closes.
TEST(HttpShell, PastTheCapTheLongestIdleGivesWayElseNewConnectionsWait) {
  TestApp app(Environment{{"MAX_CONNECTIONS", "3"}});
  const std::string logout = "POST /api/auth/logout HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  {
    std::vector<std::unique_ptr<test::RawConnection>> idle;
    for (int i = 0; i < 3; ++i) {
      idle.push_back(std::make_unique<test::RawConnection>(app.port()));
      // Each is served (and so counted) before the next one connects.
      idle.back()->send(logout);
      EXPECT_NE(idle.back()->receive(5000, "}").find("已登出"), std::string::npos) << i;
    }
    test::RawConnection fresh(app.port());
    fresh.send(logout);
    EXPECT_NE(fresh.receive(5000, "}").find("已登出"), std::string::npos) << "served at once";
    EXPECT_EQ(idle[0]->receive(5000), "");
    EXPECT_TRUE(idle[0]->closed_by_server()) << "the longest idle was closed for it";
    idle[1]->send(logout);
    EXPECT_NE(idle[1]->receive(5000, "}").find("已登出"), std::string::npos) << "the others go on";
  }
  std::vector<std::unique_ptr<test::RawConnection>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<test::RawConnection>(app.port()));
    busy.back()->send("POST /api/auth/logout HTTP/1.1\r\nHost: x\r\n");
  }
  EXPECT_EQ(busy.back()->receive(300), "") << "the third is in, and half-way through its headers";
  test::RawConnection waiting(app.port());
  waiting.send(logout);
  EXPECT_EQ(waiting.receive(500, "}"), "") << "a fourth connection is not served while three are busy";
  busy.front()->close();
  EXPECT_NE(waiting.receive(5000, "}").find("已登出"), std::string::npos) << "served once one closed";
}

// One address cannot hold more than its share of the connections (an eighth
// of the cap, at least 8): past it, its new connections are closed at once,
// and other addresses are served.
TEST(HttpShell, OneAddressHoldsOnlyItsShareOfTheConnections) {
  // Loopback addresses are trusted proxies by default, which speak for many.
  TestApp app(Environment{{"MAX_CONNECTIONS", "16"}, {"TRUSTED_PROXIES", ""}});
  std::vector<std::unique_ptr<test::RawConnection>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<test::RawConnection>(app.port(), "127.0.0.2"));
    held.back()->send("GET /api/health HTTP/1.1\r\n");
  }
  EXPECT_EQ(held.back()->receive(300), "");
  EXPECT_FALSE(held.back()->closed_by_server()) << "eight are within the share";
  test::RawConnection ninth(app.port(), "127.0.0.2");
  ninth.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ninth.receive(5000), "");
  EXPECT_TRUE(ninth.closed_by_server()) << "the ninth from the same address";
  const std::string other = test::raw_exchange(app.port(), "GET /api/health HTTP/1.1\r\nHost: x\r\n"
                                                           "Connection: close\r\n\r\n", 5000, "127.0.0.3");
  EXPECT_EQ(other.rfind("HTTP/1.1 200", 0), 0u) << other;
  held.front()->close();
  EXPECT_EQ(test::raw_exchange(app.port(), "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                               5000, "127.0.0.2")
                .rfind("HTTP/1.1 200", 0),
            0u)
      << "a place of its own freed, the address is served again";
}

// Public routes take a body only where they need one: the login a small
// one, the others none. A larger one is refused before it is read.
TEST(HttpShell, PublicRoutesTakeOnlyTheBodiesTheyNeed) {
  TestApp app;
  const struct {
    const char* request;
    std::size_t declared;
    int status;
  } cases[] = {
      {"POST /api/auth/login", 5000, 413},
      {"POST /api/auth/login", 100, 422},  // read: it is not JSON
      {"GET /api/health", 10, 413},
      {"GET /api/health", 0, 200},
      {"GET /api/subscribe/abcdef", 1000, 413},
      {"POST /no/such/path", 2000, 413},
      {"GET /", 1, 413},
  };
  for (const auto& c : cases) {
    test::RawConnection conn(app.port());
    conn.send(std::string(c.request) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(c.declared) + "\r\n\r\n" + std::string(std::min<std::size_t>(c.declared, 100), '{'));
    const std::string answer = conn.receive(5000, "\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.request << " " << c.declared;
  }
}

// While idle connections, half-sent bodies to public routes and one
// address's pile of connections take the server, a login from another
// address is answered.
TEST(HttpShell, ALoginIsAnsweredUnderAFloodOfConnections) {
  TestApp app(Environment{{"MAX_CONNECTIONS", "64"}, {"TRUSTED_PROXIES", ""}});
  std::vector<std::unique_ptr<test::RawConnection>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<test::RawConnection>(app.port(), "127.0.1." + std::to_string(i % 50 + 1)));
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<test::RawConnection>(app.port(), "127.0.2." + std::to_string(i % 20 + 1)));
    flood.back()->send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Content-Length: 4000\r\n\r\n{\"password\":\"");
    flood.push_back(std::make_unique<test::RawConnection>(app.port(), "127.0.2." + std::to_string(i % 20 + 1)));
    flood.back()->send("GET /api/subscribe/abcdef HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{");
  }
  for (int i = 0; i < 60; ++i) flood.push_back(std::make_unique<test::RawConnection>(app.port(), "127.0.3.1"));
  const std::string body = R"({"password":"tulip908"})";
  const std::string answer = test::raw_exchange(
      app.port(),
      "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      10000, "127.0.4.1");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
}

// A body that trickles in is dropped once its time is up, whoever sends it.
TEST(HttpShell, ABodyThatArrivesTooSlowlyIsDropped) {
  TestApp app;
  const std::string auth = app.login();
  test::RawConnection slow(app.port());
  slow.send("POST /api/customers HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + auth +
            "\r\nContent-Length: 100\r\n\r\n{\"name\"");
  EXPECT_EQ(slow.receive(20000), "");
  EXPECT_TRUE(slow.closed_by_server()) << "closed within the body's time";
}

// The bodies being read at once share a budget: past it, a body waits for
// the others instead of taking more memory.
TEST(HttpShell, BodiesBeyondTheBudgetWaitTheirTurn) {
  TestApp app(Environment{{"MAX_BODY_BUFFER_MB", "1"}});
  const std::string auth = app.login();
  const std::string body = R"({"name":")" + std::string(700000, 'n') + R"("})";
  const std::string head = "POST /api/servers HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + auth +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  test::RawConnection first(app.port());
  first.send(head + body.substr(0, 1000));
  EXPECT_EQ(first.receive(300), "");
  test::RawConnection second(app.port());
  // Sent whole from a thread of its own: the server reads none of it yet.
  std::thread sender([&] { second.send(head + body); });
  EXPECT_EQ(second.receive(500, "}"), "") << "the second body waits while the first is read";
  first.send(body.substr(1000));
  EXPECT_EQ(first.receive(10000, "}").rfind("HTTP/1.1 422", 0), 0u);
  EXPECT_EQ(second.receive(10000, "}").rfind("HTTP/1.1 422", 0), 0u) << "then the second is read";
  sender.join();
}

}  // namespace
}  // namespace velmora
