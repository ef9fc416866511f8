// TLS-WS nodes end to end on a relay simulator: the domain's certificate
// from a real ACME server (pebble) through Debian's certbot on the server,
// installed by the (stubbed) package manager; a real proxy core (v2ray 4.34
// standing in for Xray) running the document the panel deployed; clients
// built only from share links, through a SOCKS5 exit to an HTTP server.
// Everything runs inside the simulator's own network.
#include <gtest/gtest.h>

#include "storage/models/domain.hpp"
#include "storage/models/node.hpp"
#include "storage/repository.hpp"
#include "support/acme_test_server.hpp"
#include "support/api_client.hpp"
#include "support/relay_simulator.hpp"
#include "support/vless_client.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::AcmeTestServer;
using test::ApiClient;
using test::RelaySimulator;
using test::TestApp;

// Where the simulator's setup copied the relay scripts (the checkout itself
// may be out of reach in there, under /root or /tmp).
const std::string kRelayDir = "/usr/lib/velmora-relay";
const std::string kDomain = "node.example.test";
const std::string kLive = "/etc/letsencrypt/live/" + kDomain;
const std::string kPage = "through the node";

struct TlsWsFleet {
  explicit TlsWsFleet(int validity_days = 90) : acme(sim, validity_days) {
    // Xray is v2ray here; certbot comes from the package manager.
    sim.run_inside("install -D -m 0755 " + kRelayDir + "/v2ray-as-xray /usr/local/bin/xray && "
                   "cp /usr/bin/certbot /usr/lib/velmora-relay/real/certbot");
    sim.remove_command("certbot");
    sim.add_stub("apt-get", R"(if [[ " $* " == *" install "* && " $* " == *" certbot "* ]]; then
  install -m 0755 /usr/lib/velmora-relay/real/certbot /usr/bin/certbot
fi)");
    // The exit proxy and the web server behind it.
    const auto r = sim.run_inside(
        "mkdir -p /run/site; printf '%s' '" + kPage + "' >/run/site/page; "
        "setsid python3 -m http.server 8080 --bind 127.0.0.1 --directory /run/site </dev/null >/run/site.log 2>&1 & "
        "setsid python3 " + kRelayDir + "/socks5-exit.py 1081 exit-user 'exit pass' </dev/null >/run/exit.log 2>&1 & "
        "for i in $(seq 200); do ss -Hltn | grep -q ':8080 ' && ss -Hltn | grep -q ':1081 ' && exit 0; sleep 0.05; done; "
        "exit 1");
    if (r.status != 0) throw std::runtime_error("exit proxy or web server did not start");
  }

  RelaySimulator sim;
  AcmeTestServer acme;
  TestApp app{Environment{{"ACME_DIRECTORY_URL", AcmeTestServer::directory_url()}, {"ACME_EMAIL", "ops@example.test"}}};
  ApiClient api{app};
  Database& db = *app.context().db;
  std::int64_t customer = api.create("/api/customers", {{"name", "客户"}});
  std::int64_t server = api.create("/api/servers", {{"name", "东京-1"},
                                                {"ip", "127.0.0.1"},
                                                {"ssh_port", sim.port()},
                                                {"ssh_password", sim.password()}});
  std::int64_t proxy =
      api.create("/api/socks5", {{"ip", "127.0.0.1"}, {"port", 1081}, {"username", "exit-user"}, {"password", "exit pass"}});
  std::int64_t domain = api.create("/api/domains", {{"domain", kDomain}});

  test::HttpResult deploy() {
    return api.post("/api/nodes/deploy", {{"customer_id", customer},
                                          {"server_id", server},
                                          {"socks5_id", proxy},
                                          {"protocol", "vless-tls-ws"},
                                          {"domain_id", domain},
                                          {"listen_port", 8443}});
  }
  std::string domain_path() const { return "/api/domains/" + std::to_string(domain); }
  json domain_record() { return api.get(domain_path()).json(); }

  // What a client configured from `link` gets for the page, trusting the
  // ACME server's issuing root (or the system's roots only).
  test::ProcessResult fetch_through(const std::string& link, bool trust_test_root = true) const {
    sim.write_file("/run/client.json", test::vless_client_config(link, 10808).dump());
    const std::string trust = trust_test_root ? "SSL_CERT_FILE=" + AcmeTestServer::issuing_root_file() + " " : "";
    return sim.run_inside(trust + "v2ray -config /run/client.json </dev/null >/run/client.log 2>&1 & client=$!\n"
                                  "for i in $(seq 200); do ss -Hltn | grep -q ':10808 ' && break; sleep 0.05; done\n"
                                  "curl -sS -m 10 --socks5-hostname 127.0.0.1:10808 http://127.0.0.1:8080/page\n"
                                  "status=$?\nkill $client; wait $client\nexit $status");
  }
  std::string issuer() const {
    return sim.run_inside("openssl x509 -noout -issuer -in " + kLive + "/fullchain.pem").out;
  }
  std::string unit_pid(std::int64_t node) const {
    return sim.file("/run/velmora-relay/units/xray-node-" + std::to_string(node) + ".pid");
  }
};

DateTime expiry_of(const json& record) { return *DateTime::parse_iso(record["ssl_expire_at"].get<std::string>()); }

TEST(TlsWs, ANodeCarriesTrafficFromItsShareLinkAndAfterAPush) {
  TlsWsFleet f;
  auto r = f.deploy();
  ASSERT_EQ(r.status, 200) << r.body;
  const json node = r.json();
  EXPECT_EQ(node["status"], "running");
  EXPECT_EQ(f.sim.stub_calls("apt-get").back(), "install -y -qq certbot");
  EXPECT_NE(f.issuer().find("Pebble"), std::string::npos) << f.issuer();

  const json record = f.domain_record();
  EXPECT_EQ(record["ssl_status"], "valid");
  EXPECT_GT(expiry_of(record), DateTime::now().plus_days(89));
  EXPECT_LT(expiry_of(record), DateTime::now().plus_days(91));
  const Domain row = *db::find<Domain>(f.db, f.domain);
  EXPECT_EQ(row.ssl_cert_path, kLive + "/fullchain.pem");
  EXPECT_EQ(row.ssl_key_path, kLive + "/privkey.pem");
  const std::string key = f.sim.file(kLive + "/privkey.pem");
  for (const std::string& answer : {r.body, f.api.get("/api/nodes/" + std::to_string(node["id"].get<int>()) + "/share").body,
                                    f.api.get(f.domain_path()).body, f.app.console()})
    EXPECT_EQ(answer.find("PRIVATE KEY"), std::string::npos) << answer;
  EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos);

  // The node's own link, through the real core, the exit and back.
  const std::string link = node["share_link"];
  auto fetched = f.fetch_through(link);
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(fetched.out, kPage);
  EXPECT_NE(f.sim.file("/run/exit.log").find("CONNECT 127.0.0.1:8080"), std::string::npos);
  // The certificate is what makes it work: a client that does not trust
  // its root gets nothing.
  EXPECT_NE(f.fetch_through(link, false).status, 0);

  // A subscriber's link after the push; the document keeps the TLS-WS form.
  const std::int64_t subscriber = f.api.create("/api/subscribers", {{"name", "甲"}, {"node_id", node["id"]}});
  const std::string sub_link =
      f.api.get("/api/subscribers/" + std::to_string(subscriber) + "/share").json()["share_link"];
  fetched = f.fetch_through(sub_link);
  EXPECT_EQ(fetched.status, 0) << fetched.err << f.sim.file("/run/client.log");
  EXPECT_EQ(fetched.out, kPage);

  // A second node of the domain on this server keeps the certificate.
  const std::string held = f.sim.file(kLive + "/fullchain.pem");
  const std::string archive = f.sim.run_inside("ls /etc/letsencrypt/archive/" + kDomain).out;
  auto second = f.deploy();  // on another port: 8443 is the first node's
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(f.sim.file(kLive + "/fullchain.pem"), held);
  EXPECT_EQ(f.sim.run_inside("ls /etc/letsencrypt/archive/" + kDomain).out, archive) << "no new issuance";
  fetched = f.fetch_through(second.json()["share_link"]);
  EXPECT_EQ(fetched.out, kPage) << fetched.err;
}

// The ACME server here issues certificates that are always within 30 days
// of expiry, so every check renews. Renewals restart the running nodes that
// use the certificate (first issuance over files put there by hand, and
// renewal of certbot's own lineage alike); stopped nodes stay stopped.
TEST(TlsWs, ExpiringCertificatesAreRenewedAndTheirNodesRestarted) {
  TlsWsFleet f(10);
  // A certificate put there by hand, good for 60 more days: kept.
  f.sim.install_certificate(kDomain, 60);
  auto r = f.deploy();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::int64_t node = r.json()["id"];
  EXPECT_EQ(f.issuer().find("Pebble"), std::string::npos) << f.issuer();
  EXPECT_GT(expiry_of(f.domain_record()), DateTime::now().plus_days(59));

  // The same, about to expire: the route replaces it with one from the ACME server.
  f.sim.install_certificate(kDomain, 5);
  std::string pid = f.unit_pid(node);
  auto renewed = f.api.post(f.domain_path() + "/certificate", json::object());
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(renewed.json()["domain"], kDomain);
  EXPECT_EQ(renewed.json()["ssl_status"], "valid");
  EXPECT_GT(expiry_of(renewed.json()), DateTime::now().plus_days(9));
  EXPECT_LT(expiry_of(renewed.json()), DateTime::now().plus_days(11));
  EXPECT_NE(f.issuer().find("Pebble"), std::string::npos) << f.issuer();
  EXPECT_NE(f.unit_pid(node), pid) << "the node serves the new certificate";
  auto fetched = f.fetch_through(r.json()["share_link"]);
  EXPECT_EQ(fetched.out, kPage) << fetched.err;

  // certbot's lineage renewed at the next deployment on the server.
  std::string before = f.sim.file(kLive + "/fullchain.pem");
  pid = f.unit_pid(node);
  auto third = f.deploy();  // on another port: 8443 is the first node's
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_NE(f.sim.file(kLive + "/fullchain.pem"), before);
  EXPECT_NE(f.unit_pid(node), pid);
  fetched = f.fetch_through(third.json()["share_link"]);
  EXPECT_EQ(fetched.out, kPage) << fetched.err;

  // A stopped node stays stopped through a renewal.
  ASSERT_EQ(f.api.post("/api/nodes/" + std::to_string(node) + "/stop", json::object()).status, 200);
  before = f.sim.file(kLive + "/fullchain.pem");
  ASSERT_EQ(f.api.post(f.domain_path() + "/certificate", json::object()).status, 200);
  EXPECT_NE(f.sim.file(kLive + "/fullchain.pem"), before);
  EXPECT_FALSE(f.sim.node_service_active(node));
  EXPECT_TRUE(f.sim.node_service_active(third.json()["id"]));
}

TEST(TlsWs, AFailedIssuanceLeavesTheDomainInErrorWithTheReason) {
  TlsWsFleet f;
  // Nothing to renew for before a node uses the domain.
  auto early = f.api.post(f.domain_path() + "/certificate", json::object());
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.json(), json({{"detail", "该域名没有 TLS-WS 节点"}}));
  EXPECT_EQ(f.api.post("/api/domains/999/certificate", json::object()).status, 404);

  // Port 80 is taken on the server: the HTTP-01 challenge cannot be served.
  f.sim.run_inside("setsid python3 -m http.server 80 --bind 0.0.0.0 --directory /run/site </dev/null >/dev/null 2>&1 & "
                   "echo $! >/run/port80.pid; "
                   "for i in $(seq 200); do ss -Hltn | grep -q ':80 ' && exit 0; sleep 0.05; done; exit 1");
  auto r = f.deploy();
  ASSERT_EQ(r.status, 500) << r.body;
  const std::string detail = r.json()["detail"];
  EXPECT_EQ(detail.rfind("部署失败: 部署脚本执行失败: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("port 80"), std::string::npos) << detail;
  EXPECT_EQ(f.domain_record()["ssl_status"], "error");
  const Node node = db::select<Node>(f.db, "")[0];
  EXPECT_EQ(node.status, NodeStatus::ERROR);
  EXPECT_FALSE(f.sim.exists("/etc/xray/config_" + std::to_string(node.id) + ".json"));

  // The route names the server and the ACME client's reason.
  f.sim.run_inside("kill $(cat /run/port80.pid)");
  f.acme.stop();
  auto route = f.api.post(f.domain_path() + "/certificate", json::object());
  ASSERT_EQ(route.status, 500) << route.body;
  const std::string reason = route.json()["detail"];
  EXPECT_EQ(reason.rfind("证书申请失败: 东京-1: ", 0), 0u) << reason;
  EXPECT_NE(reason.find("127.0.0.1"), std::string::npos) << reason;
  EXPECT_EQ(f.domain_record()["ssl_status"], "error");
}

}  // namespace
}  // namespace velmora
