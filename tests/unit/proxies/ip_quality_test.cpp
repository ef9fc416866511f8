// Socks5Service::check_ip_quality and get_ip_region against local stand-ins
// for the three IP information services (A over HTTP, B and C over HTTPS
// with a test CA), reached through the real microsocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxies/ip_quality.hpp"
#include "proxies/socks5_service.hpp"
#include "support/socks5_double.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using Reasons = std::vector<std::string>;

// Exact request target expected at service A. The comparison is literal, so adding, dropping or
// reordering a field in the query breaks AllThreeServicesThroughAnOpenProxy.
const std::string kTargetA =
    "/json/?lang=zh-CN&fields=status,message,country,countryCode,region,regionName,city,isp,org,as,mobile,proxy,"
    "hosting,query";

// The three bodies report addresses ending in .7, .8 and .9, so the ip of a result tells which
// service supplied it. The adjacent raw strings join into one JSON text.
const std::string kBodyA = R"({"status":"success","country":"美国","countryCode":"US","region":"CA",)"
                           R"("regionName":"加利福尼亚州","city":"洛杉矶","isp":"Comcast Cable Communications, LLC",)"
                           R"("org":"Comcast Cable Communications, LLC","as":"AS7922 Comcast Cable Communications, LLC",)"
                           R"("mobile":false,"proxy":false,"hosting":false,"query":"203.0.113.7"})";
const std::string kBodyB =
    R"({"ip":"203.0.113.8","city":"Los Angeles","region":"California","country":"US","org":"AS7922 Comcast Cable Communications, LLC"})";
// C names its fields differently from B: the country is in country_name and the code in
// country_code, while B puts "US" in country.
const std::string kBodyC =
    R"({"ip":"203.0.113.9","city":"Santa Monica","country_name":"United States","country_code":"US","org":"COMCAST-7922","asn":"AS7922"})";

// The last member is false for a normal answer. The cases with a silent service set it to true.
HttpReply ok(std::string body) { return {200, std::move(body), false}; }

// Three services whose answers a test sets; the certificates are made once.
class IpQualityTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The certificates are created in the temporary directory, so the
  // directory must exist first and is deleted last.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    certs_ = new test::TestCertificates(dir_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  // Fixed replies for all three services, wrapped in handlers that ignore the request target.
  void serve(HttpReply a, HttpReply b, HttpReply c) {
    serve_with([a](const std::string&) { return a; }, [b](const std::string&) { return b; },
               [c](const std::string&) { return c; });
  }
  // Starts new servers and drops the previous ones, so the lists returned by targets() begin empty
  // after each call. A gets no certificates and speaks plain HTTP, while B and C share the test
  // certificates.
  void serve_with(test::TestHttpServer::Handler a, test::TestHttpServer::Handler b,
                  test::TestHttpServer::Handler c) {
    a_ = std::make_unique<test::TestHttpServer>(std::move(a));
    b_ = std::make_unique<test::TestHttpServer>(std::move(b), *certs_);
    c_ = std::make_unique<test::TestHttpServer>(std::move(c), *certs_);
  }
  // Call only after serve or serve_with: it dereferences the current servers, and a later serve
  // makes earlier settings out of date.
  Settings settings() const {
    Settings s;
    s.IP_INFO_HOST_A = a_->host();
    s.IP_INFO_HOST_B = b_->host();
    s.IP_INFO_HOST_C = c_->host();
    s.IP_INFO_CA_FILE = certs_->ca_cert.string();
    return s;
  }

  // Shared by all tests of the suite, unlike the servers below, which belong to the fixture object
  // that GoogleTest creates anew for each test.
  static test::TempDir* dir_;
  static test::TestCertificates* certs_;
  std::unique_ptr<test::TestHttpServer> a_, b_, c_;
};
test::TempDir* IpQualityTest::dir_ = nullptr;
test::TestCertificates* IpQualityTest::certs_ = nullptr;

// The record for a check in which no service gave usable data. Its risk is "unknown", which tells
// it apart from the "high" of a check that failed on a badly shaped answer.
void expect_no_data(const IPCheckResult& r) {
  EXPECT_EQ(r.ip, "");
  EXPECT_EQ(r.ip_type, "unknown");
  EXPECT_EQ(r.tiktok_score, 0);
  EXPECT_EQ(r.tiktok_risk, "unknown");
  EXPECT_EQ(r.risk_reasons, Reasons{"无法获取IP信息（代理可能限制出口）"});
}

TEST_F(IpQualityTest, AllThreeServicesThroughAnOpenProxy) {
  serve(ok(kBodyA), ok(kBodyB), ok(kBodyC));
  test::Microsocks proxy;
  auto r = Socks5Service(settings()).check_ip_quality({"127.0.0.1", proxy.port(), std::nullopt, std::nullopt}, 10);
  // All three services answered, and A's values win: the address ends in .7 and the country is A's
  // Chinese name, not the "US" from B. The single-element target lists further down show that each
  // service was asked exactly once.
  EXPECT_EQ(r.ip, "203.0.113.7");
  EXPECT_EQ(r.country, "美国");
  EXPECT_EQ(r.region, "加利福尼亚州");
  EXPECT_EQ(r.city, "洛杉矶");
  EXPECT_EQ(r.ip_type, "residential");
  EXPECT_EQ(r.tiktok_score, 100);
  EXPECT_EQ(r.tiktok_risk, "low");
  EXPECT_EQ(r.risk_reasons, (Reasons{"✓ 住宅IP（+10分）", "✓ TikTok主要市场: 美国（+5分）", "✓ 知名运营商（+10分）"}));
  EXPECT_EQ(a_->targets(), std::vector<std::string>{kTargetA});
  EXPECT_EQ(b_->targets(), std::vector<std::string>{"/json"});
  EXPECT_EQ(c_->targets(), std::vector<std::string>{"/json/"});
}

TEST_F(IpQualityTest, CredentialsReachTheProxyUnaltered) {
  serve(ok(kBodyA), ok(kBodyB), ok(kBodyC));
  struct Case {
    const char* name;
    std::string user, pass;
  };
  // If the login were placed in a proxy URL or decoded on the way, "%40" would turn into "@" and
  // the delimiters would cut it short. microsocks would then refuse it.
  for (const auto& c : std::vector<Case>{{"percent and URL delimiters", "u%40:/@x", "p%41ss%:/@?#& 1"},
                                         {"multi-byte", "用户", "密码%zz"}}) {
    test::Microsocks proxy(c.user, c.pass);
    Socks5Service service(settings());
    auto good = service.check_ip_quality({"127.0.0.1", proxy.port(), c.user, ClearSecret(c.pass)}, 10);
    EXPECT_EQ(good.ip, "203.0.113.7") << c.name;
    // One extra character must be refused. Without this the success above could come from a proxy
    // that does not check passwords at all.
    auto bad = service.check_ip_quality({"127.0.0.1", proxy.port(), c.user, ClearSecret(c.pass + "x")}, 10);
    expect_no_data(bad);
  }
}

TEST_F(IpQualityTest, NamesAreResolvedByTheProxyAndCredentialsSentAsGiven) {
  // A scripted proxy records the three connections, then refuses them.
  const std::string user = "u%40:/@", pass = "%p:ss/ 密";
  // Username/password message of SOCKS5: version 1, then each part behind a length byte. Lengths
  // count bytes, not characters: the user has 7 and the password 10, because 密 takes three in
  // UTF-8, so the message is 1+1+7+1+10 = 20 bytes.
  const std::string auth = test::hex("01") + char(user.size()) + user + char(pass.size()) + pass;
  const std::string name = "svc-a.test";  // all three names have this length
  // The script takes the 4-byte greeting, selects username/password, accepts the login, reads a
  // CONNECT of 4+1+10+2 = 17 bytes and answers "host unreachable". The read sizes are fixed, so a
  // service name of another length would break the script.
  test::ScriptedSocks5 proxy({test::expect(4), test::reply(test::hex("05 02")), test::expect(auth.size()),
                              test::reply(test::hex("01 00")), test::expect(4 + 1 + name.size() + 2),
                              test::reply(test::hex("05 04 00 01 00 00 00 00 00 00")), test::hang_up()});
  Settings s;
  s.IP_INFO_HOST_A = "svc-a.test:8080";
  s.IP_INFO_HOST_B = "svc-b.test";
  s.IP_INFO_HOST_C = "svc-c.test:8443";
  auto r = Socks5Service(s).check_ip_quality({"127.0.0.1", proxy.port(), user, ClearSecret(pass)}, 10);
  expect_no_data(r);

  // Address type 03 means a host name, so the proxy does the resolving. The port follows in
  // network byte order: 1f 90 is 31*256+144 = 8080, 20 fb is 8443, and svc-b.test, given without a
  // port, gets the HTTPS default 01 bb = 443.
  auto connect = [](const std::string& host, const char* port) {
    return test::hex("05 01 00 03") + char(host.size()) + host + test::hex(port);
  };
  std::vector<std::string> expected = {
      test::hex("05 02 00 02") + auth + connect("svc-a.test", "1f 90"),
      test::hex("05 02 00 02") + auth + connect("svc-b.test", "01 bb"),
      test::hex("05 02 00 02") + auth + connect("svc-c.test", "20 fb"),
  };
  auto got = proxy.connections();
  // The three connections may arrive in any order. The expected list is already sorted, as its
  // entries first differ in the a, b or c of the host name.
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(test::to_hex(got[i]), test::to_hex(expected[i]));
}

struct PartialCase {
  const char* name;
  HttpReply a, b, c;
  std::string ip, country, country_code, city, isp;
};

TEST_F(IpQualityTest, FailedServicesOnlyLeaveTheirPartOut) {
  const std::string huge_object = R"({"status":"success","query":"198.51.100.1","pad":")" +
                                  std::string(ip_quality::MAX_BODY_BYTES, 'x') + "\"}";
  // Results are merged field by field, the earlier service winning. In "B before C" the address,
  // country and city come from B, and the country code and isp, which B leaves empty, from C. An
  // error status discards a service even when its body is well formed, as with 500 and kBodyA.
  const std::vector<PartialCase> cases = {
      {"only B answers", {500, kBodyA}, ok(kBodyB), ok("<html>not json</html>"), "203.0.113.8", "US", "",
       "Los Angeles", ""},
      {"only C answers", ok(R"({"status":"fail","message":"private range"})"), {404, "{}"}, ok(kBodyC),
       "203.0.113.9", "United States", "US", "Santa Monica", "COMCAST-7922"},
      {"B before C", ok("[1,2,3]"), ok(kBodyB), ok(kBodyC), "203.0.113.8", "US", "US", "Los Angeles",
       "COMCAST-7922"},
      {"huge answer from A is dropped", ok(huge_object), ok(kBodyB), ok("{}"), "203.0.113.8", "US", "",
       "Los Angeles", ""},
      {"silent A times out, the others count", {200, "", true}, ok(kBodyB), ok(kBodyC), "203.0.113.8", "US", "US",
       "Los Angeles", "COMCAST-7922"},
  };
  test::Microsocks proxy;
  for (const auto& c : cases) {
    serve(c.a, c.b, c.c);
    // The silent case has to wait out this time-out, so it is kept to 3 seconds.
    auto r = Socks5Service(settings()).check_ip_quality({"127.0.0.1", proxy.port(), std::nullopt, std::nullopt}, 3);
    EXPECT_EQ(r.ip, c.ip) << c.name;
    EXPECT_EQ(r.country, c.country) << c.name;
    EXPECT_EQ(r.country_code, c.country_code) << c.name;
    EXPECT_EQ(r.city, c.city) << c.name;
    EXPECT_EQ(r.isp, c.isp) << c.name;
    EXPECT_NE(r.tiktok_risk, "unknown") << c.name;
  }
}

TEST_F(IpQualityTest, WrongShapeGivesTheFailedRecord) {
  // countryCode is a number where a string is expected. The ip and country stay in the result, the
  // code stays empty, and the check ends as failed with "high" risk, not as "unknown".
  serve(ok(R"({"status":"success","query":"203.0.113.7","country":"美国","countryCode":42})"), {500, ""},
        {500, ""});
  test::Microsocks proxy;
  auto r = Socks5Service(settings()).check_ip_quality({"127.0.0.1", proxy.port(), std::nullopt, std::nullopt}, 5);
  EXPECT_EQ(r.ip, "203.0.113.7");
  EXPECT_EQ(r.country, "美国");
  EXPECT_EQ(r.country_code, "");
  EXPECT_EQ(r.tiktok_risk, "high");
  EXPECT_EQ(r.tiktok_score, 0);
  ASSERT_EQ(r.risk_reasons.size(), 1u);
  // Position 0 limits rfind to a prefix match. The text after the prefix is left open.
  EXPECT_EQ(r.risk_reasons[0].rfind("检测失败: ", 0), 0u) << r.risk_reasons[0];
}

TEST_F(IpQualityTest, NothingLearnedGivesTheUnknownRecord) {
  test::Microsocks proxy;
  struct Case {
    const char* name;
    int port;
    HttpReply reply;
  };
  // With the closed port and port 0 the services would answer kBodyA, so any data in the result
  // would mean that the proxy had been bypassed. The other two rows use the working proxy with
  // services that fail.
  const std::vector<Case> cases = {
      {"proxy port closed", test::unused_loopback_port(), ok(kBodyA)},
      {"proxy port 0, not libcurl's default 1080", 0, ok(kBodyA)},
      {"every service silent", proxy.port(), {200, "", true}},
      {"every service failing", proxy.port(), {503, kBodyA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.reply, c.reply, c.reply);
    const auto start = std::chrono::steady_clock::now();
    auto r = Socks5Service(settings()).check_ip_quality({"127.0.0.1", c.port, std::nullopt, std::nullopt}, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // the time-out is enforced
    expect_no_data(r);
  }
}

TEST_F(IpQualityTest, UntrustedCertificateCountsAsFailure) {
  serve(ok(kBodyA), ok(kBodyB), ok(kBodyC));
  Settings s = settings();
  s.IP_INFO_CA_FILE = "";  // the system store does not know the test CA
  test::Microsocks proxy;
  auto r = Socks5Service(s).check_ip_quality({"127.0.0.1", proxy.port(), std::nullopt, std::nullopt}, 5);
  EXPECT_EQ(r.ip, "203.0.113.7");  // A is plain HTTP
  EXPECT_EQ(r.city, "洛杉矶");
  // While A answers, its data hides what happened to B and C. Once A points at a closed port, an
  // empty result shows that both HTTPS answers were rejected for their certificate.
  s.IP_INFO_HOST_A = "localhost:" + std::to_string(test::unused_loopback_port());
  expect_no_data(Socks5Service(s).check_ip_quality({"127.0.0.1", proxy.port(), std::nullopt, std::nullopt}, 5));
}

TEST_F(IpQualityTest, TheThreeRequestsAreInFlightTogether) {
  // No service answers before all three requests have arrived; a client that
  // asked one after the other would see the first one fail.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Builds a handler that counts its request and waits until the count is three. body is captured
  // by copy because it is a parameter of gate and gone when the handler runs, while the counter
  // and its lock must be shared by reference.
  auto gate = [&](std::string body) {
    return [&, body](const std::string&) {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // The wait outlasts the 6-second time-out of the check below, so a client asking one service
      // at a time loses its first request.
      bool all = cv.wait_for(lock, 8s, [&] { return arrived == 3; });
      return all ? ok(body) : HttpReply{500, ""};
    };
  };
  serve_with(gate(R"({"status":"success","query":"203.0.113.7"})"), gate(kBodyB), gate(kBodyC));
  test::Microsocks proxy;
  auto r = Socks5Service(settings()).check_ip_quality({"127.0.0.1", proxy.port(), std::nullopt, std::nullopt}, 6);
  EXPECT_EQ(r.ip, "203.0.113.7");   // from A
  EXPECT_EQ(r.city, "Los Angeles");  // from B
  EXPECT_EQ(r.as_name, "AS7922");    // from C
  a_.reset();  // the handlers refer to this test's locals
  b_.reset();
  c_.reset();
}

TEST_F(IpQualityTest, ConcurrentChecksDoNotInterfere) {
  serve(ok(kBodyA), ok(kBodyB), ok(kBodyC));
  test::Microsocks proxy("user", "pass");
  Socks5Service service(settings());
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element. The results are read after all joins.
  std::vector<IPCheckResult> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // Odd indexes log in correctly and even ones do not, all through one service object. A login
      // leaking between checks would give an address at an even index or none at an odd one.
      results[i] = service.check_ip_quality({"127.0.0.1", proxy.port(), "user", ClearSecret(i % 2 ? "pass" : "nope")}, 10);
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].ip, i % 2 ? "203.0.113.7" : "") << i;
}

// --- Region look-up -----------------------------------------------------------

struct RegionCase {
  const char* name;
  std::string ip;
  HttpReply reply;
  // std::nullopt means that no region could be learned.
  std::optional<std::string> region;
  std::string target;
};

TEST_F(IpQualityTest, RegionLookupAsksServiceADirectly) {
  // Country and city are joined by a space, and a missing or empty city leaves no trailing blank.
  // In the address "/", "?" and "#" are percent-encoded while ":" stays, so odd input cannot alter
  // the path or the query.
  const std::vector<RegionCase> cases = {
      {"country and city", "8.8.8.8", ok(R"({"status":"success","country":"美国","city":"洛杉矶"})"),
       "美国 洛杉矶", "/json/8.8.8.8?lang=zh-CN"},
      {"blanks trimmed", "8.8.4.4", ok(R"({"status":"success","country":"美国"})"), "美国",
       "/json/8.8.4.4?lang=zh-CN"},
      {"IPv6 address", "2001:db8::1", ok(R"({"status":"success","country":"德国","city":""})"), "德国",
       "/json/2001:db8::1?lang=zh-CN"},
      {"odd characters stay inside the path", "1.2.3.4/../x?y#z", ok(R"({"status":"success","country":"X"})"), "X",
       "/json/1.2.3.4%2F..%2Fx%3Fy%23z?lang=zh-CN"},
      {"status fail", "10.0.0.1", ok(R"({"status":"fail","message":"private range"})"), std::nullopt,
       "/json/10.0.0.1?lang=zh-CN"},
      {"server error", "8.8.8.8", {500, R"({"status":"success","country":"美国"})"}, std::nullopt,
       "/json/8.8.8.8?lang=zh-CN"},
      {"not JSON", "8.8.8.8", ok("<html>"), std::nullopt, "/json/8.8.8.8?lang=zh-CN"},
  };
  for (const auto& c : cases) {
    // Only A matters here, but settings() needs all three servers. Restarting them for each case
    // keeps the target list down to this case's single request.
    serve(c.reply, ok("{}"), ok("{}"));
    EXPECT_EQ(Socks5Service(settings()).get_ip_region(c.ip), c.region) << c.name;
    EXPECT_EQ(a_->targets(), std::vector<std::string>{c.target}) << c.name;
  }
}

TEST_F(IpQualityTest, RegionLookupGivesUpAfterFiveSeconds) {
  serve({200, "", true}, ok("{}"), ok("{}"));
  const auto start = std::chrono::steady_clock::now();
  // get_ip_region takes no time-out argument, so the limit is its own. The 20-second bound leaves
  // slack for slow machines.
  EXPECT_EQ(Socks5Service(settings()).get_ip_region("8.8.8.8"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace velmora
