// The servers routes over real HTTP, against the relay simulator.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "security/secrets.hpp"
#include "support/api_client.hpp"
#include "support/relay_simulator.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::RelaySimulator;
using test::TestApp;

// Creates, edits, probes, initialises and deletes server records through HTTP, then compares the
// answers with the database rows and with what is left inside the simulator. Each test builds its
// own app, and those that need SSH point a record at the simulator's port through server_body.
// Stubs, served files and configuration have to be in place before the request that uses them.
// sha256_hex takes the installer's digest from the external sha256sum tool, passing the data as $0
// so that quotes in it never become shell syntax, and keeps the 64 hex digits before the newline.
std::string sha256_hex(const std::string& data) {
  auto r = test::run_process({"/bin/sh", "-c", "printf '%s' \"$0\" | sha256sum | cut -d' ' -f1", data});
  return r.out.substr(0, 64);
}

// The password is a parameter so that a test can register the same simulator with a wrong one and
// get a refused login instead of a refused connection.
json server_body(const RelaySimulator& sim, const std::string& password) {
  return {{"name", "relay"}, {"ip", "127.0.0.1"}, {"ssh_port", sim.port()}, {"ssh_password", password}};
}

TEST(Servers, RecordsKeepThePasswordEncryptedAndOutOfAnswers) {
  TestApp app;
  ApiClient api(app);
  Database& db = *app.context().db;
  Customer owner = test::seed_customer(db, "owner");
  auto created = api.post("/api/servers", {{"name", "东京-1"}, {"ip", "192.0.2.10"}, {"ssh_password", "s3cret"},
                                           {"customer_id", owner.id}, {"region", "JP"}});
  ASSERT_EQ(created.status, 200) << created.body;
  json s = created.json();
  EXPECT_EQ(created.body.find("s3cret"), std::string::npos);
  EXPECT_FALSE(s.contains("ssh_password"));
  // The create answer leaves the owner's name null even though customer_id was given; the GET
  // further down is what fills it in.
  EXPECT_EQ(s["customer_name"], nullptr);
  EXPECT_EQ(s["status"], "unknown");
  EXPECT_EQ(s["ssh_port"], 22);
  EXPECT_EQ(s["ssh_user"], "root");
  std::string path = "/api/servers/" + std::to_string(s["id"].get<int>());

  Server row = *db::find<Server>(db, s["id"]);
  // The column holds a ciphertext: it differs from the input, and decrypting it with the key from
  // the settings gives the input back.
  EXPECT_NE(row.ssh_password.token(), "s3cret");
  EXPECT_EQ(security::decrypt_string(app.context().settings.ENCRYPTION_KEY, row.ssh_password.token()), "s3cret");

  EXPECT_EQ(api.get(path).json()["customer_name"], "owner");
  // Only region is sent, as null, so it is cleared while the password, left out, keeps its stored
  // token.
  api.put(path, {{"region", nullptr}});
  EXPECT_EQ(db::find<Server>(db, s["id"])->ssh_password, row.ssh_password) << "password kept";
  EXPECT_EQ(api.get(path).json()["region"], nullptr);
  // An empty password counts as sent and replaces the old one. It is stored as an empty token, not
  // as the ciphertext of an empty string.
  api.put(path, {{"ssh_password", ""}});
  EXPECT_EQ(db::find<Server>(db, s["id"])->ssh_password.token(), "");
  // A null name is not stopped by request validation, which would answer 422, but fails later as a
  // server error.
  EXPECT_EQ(api.put(path, {{"name", nullptr}}).status, 500);

  // The second record has another address block, another name and no owner, so the filters have
  // something to leave out. The keyword matches part of the address as well as part of the name.
  api.post("/api/servers", {{"name", "other"}, {"ip", "198.51.100.1"}, {"ssh_password", "x"}});
  EXPECT_EQ(api.get("/api/servers?keyword=192.0.2").json()["total"], 1);
  EXPECT_EQ(api.get("/api/servers?keyword=东京").json()["total"], 1);
  EXPECT_EQ(api.get("/api/servers?is_own=true").json()["total"], 0);
  EXPECT_EQ(api.get("/api/servers?customer_id=" + std::to_string(owner.id)).json()["total"], 1);
  // A page size over the limit is refused, not lowered to 100.
  EXPECT_EQ(api.get("/api/servers?page_size=101").status, 422);
  EXPECT_EQ(api.post("/api/servers", {{"name", "x"}, {"ip", "1.1.1.1"}}).status, 422) << "password required";
  EXPECT_EQ(api.post("/api/servers", {{"name", "x"}, {"ip", "1.1.1.1"}, {"ssh_password", "x"}, {"ssh_port", 0}}).status, 422);

  Socks5Proxy p = test::seed_proxy(db);
  // One node on the server, even a stopped one, blocks the deletion and the row stays.
  test::seed_node(db, owner.id, s["id"], p.id, "n", NodeStatus::STOPPED, std::nullopt);
  EXPECT_EQ(api.del(path).json()["detail"], "该服务器下有节点，无法删除");
  EXPECT_TRUE(db::find<Server>(db, s["id"]));
  for (const char* route : {"/api/servers/999", "/api/servers/999/info", "/api/servers/999/ports"})
    EXPECT_EQ(api.get(route).json()["detail"], "服务器不存在") << route;
  EXPECT_EQ(api.post("/api/servers/999/test").json()["detail"], "服务器不存在");
  EXPECT_EQ(api.del("/api/servers/999/host-key").json()["detail"], "服务器不存在");
}

TEST(Servers, ParsePastedDetails) {
  TestApp app;
  ApiClient api(app);
  // Compared as text, so the field order counts too. Only the address was pasted; port 22, user
  // root and an empty password are filled in.
  EXPECT_EQ(api.post("/api/servers/parse", {{"text", "IP: 1.2.3.4"}}).body,
            R"({"ip":"1.2.3.4","ssh_port":22,"ssh_user":"root","ssh_password":""})");
  auto bad = api.post("/api/servers/parse", {{"text", ""}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["detail"], "无法解析服务器信息");
}

TEST(Servers, TestInformationAndHostKeys) {
  RelaySimulator sim;
  TestApp app;
  ApiClient api(app);
  json s = api.post("/api/servers", server_body(sim, sim.password())).json();
  std::string path = "/api/servers/" + std::to_string(s["id"].get<int>());

  json ok = api.post(path + "/test").json();
  EXPECT_EQ(ok["success"], true) << ok.dump();
  EXPECT_EQ(ok["message"], "连接成功");
  EXPECT_TRUE(ok["latency"].is_number_integer());
  // The test route writes its outcome to the row, so a separate read has to show the new status
  // and check time.
  json after = api.get(path).json();
  EXPECT_EQ(after["status"], "online");
  EXPECT_TRUE(after["last_check"].is_string());

  json info = api.get(path + "/info").json();
  for (const char* key : {"hostname", "os", "kernel", "cpu", "memory", "disk", "uptime", "ip", "bbr", "xray", "firewall"})
    EXPECT_TRUE(info.contains(key)) << key << " in " << info.dump();
  EXPECT_EQ(info["ip"], "unknown") << "no address service is reachable from inside";

  // A reinstalled server presents a new key: refused until the operator forgets the old one.
  sim.change_host_key();
  json changed = api.post(path + "/test").json();
  EXPECT_EQ(changed["success"], false);
  // rfind with position 0 can match only at the very start, which makes this a prefix check and
  // leaves the error text after it open.
  EXPECT_EQ(changed["message"].get<std::string>().rfind("连接失败: ", 0), 0u) << changed.dump();
  EXPECT_EQ(api.get(path).json()["status"], "offline");
  EXPECT_EQ(api.del(path + "/host-key").body, R"({"message":"主机密钥已清除"})");
  EXPECT_EQ(api.post(path + "/test").json()["success"], true);

  // A second record for the same simulator. The connection works and the login does not, so the
  // message must be the one for credentials, with no latency.
  json wrong = api.post("/api/servers", server_body(sim, "wrong")).json();
  std::string wrong_path = "/api/servers/" + std::to_string(wrong["id"].get<int>());
  json denied = api.post(wrong_path + "/test").json();
  EXPECT_EQ(denied["message"], "认证失败：用户名或密码错误");
  EXPECT_EQ(denied["latency"], nullptr);
  json info_error = api.get(wrong_path + "/info").json();
  // When the login fails the answer holds a single member, error, and none of the information
  // keys.
  EXPECT_EQ(info_error.size(), 1u);
  EXPECT_TRUE(info_error.contains("error"));
}

TEST(Servers, PortsOfAReachableAndAnUnreachableServer) {
  RelaySimulator sim;
  TestApp app;
  ApiClient api(app);
  // Something listens on 443 inside the server.
  sim.add_stub("ss", "printf 'State Recv-Q Send-Q Local Address:Port Peer\\nLISTEN 0 128 0.0.0.0:443 0.0.0.0:*\\n"
                     "LISTEN 0 128 [::]:22 [::]:*\\nLISTEN 0 128 127.0.0.1:10085 0.0.0.0:*\\n'");
  json s = api.post("/api/servers", server_body(sim, sim.password())).json();
  json ports = api.get("/api/servers/" + std::to_string(s["id"].get<int>()) + "/ports").json();
  // Ports come from the local address column, whether bound to all interfaces, to IPv6 or to
  // loopback only, and are sorted: the stub lists 443, 22, 10085 and the answer has 22, 443,
  // 10085. With 443 taken the recommendation moves to 8443.
  EXPECT_EQ(ports, json({{"used_ports", {22, 443, 10085}}, {"recommended_port", 8443}, {"total_used", 3}}));

  // Nothing is expected to listen on port 1. The route then answers with an empty list and the
  // default 443 instead of an error.
  json down = api.post("/api/servers", {{"name", "down"}, {"ip", "127.0.0.1"}, {"ssh_port", 1}, {"ssh_password", "x"}}).json();
  EXPECT_EQ(api.get("/api/servers/" + std::to_string(down["id"].get<int>()) + "/ports").body,
            R"({"used_ports":[],"recommended_port":443,"total_used":0})");
}

TEST(Servers, InitialisationRunsTheStepsOnTheServer) {
  RelaySimulator sim;
  // The script leaves a mark, an xray file that prints a version, so looking for that file later
  // tells whether it ran.
  const std::string installer = "#!/bin/bash\nmkdir -p /usr/local/bin\nprintf '#!/bin/sh\\necho \"Xray 1.8.24 (test)\"\\n' > /usr/local/bin/xray\nchmod +x /usr/local/bin/xray\n";
  const std::string url = sim.serve_file_over_http("/xray/install-release.sh", installer);
  // The digest belongs to the very script being served, so the check before the install passes
  // here; the second app further down is given another one.
  TestApp app(Environment{{"XRAY_INSTALL_SCRIPT_URL", url}, {"XRAY_INSTALL_SCRIPT_SHA256", sha256_hex(installer)},
                          {"NTP_SERVER", "127.0.0.1"}});
  ApiClient api(app);
  Database& db = *app.context().db;
  json s = api.post("/api/servers", server_body(sim, sim.password())).json();
  const std::int64_t id = s["id"];
  std::string path = "/api/servers/" + std::to_string(id);

  // Only a name from the time zone database reaches timedatectl.
  for (const char* zone : {"Europe/Berlin%3B%20id", "--host%3Dx", "Asia/Nowhere", "..%2Fetc%2Fpasswd", "Asia//Tokyo", "%20"}) {
    // The names are already percent-encoded: the first arrives as "Europe/Berlin; id" and the
    // fourth as "../etc/passwd". This loop must stay ahead of the first accepted run, or the empty
    // call list below would prove nothing.
    const auto refused = api.send("POST", path + "/init?timezone=" + zone, "");
    EXPECT_EQ(refused.status, 422) << zone;
    EXPECT_EQ(refused.json()["detail"][0]["loc"], json({"query", "timezone"})) << zone;
  }
  EXPECT_TRUE(sim.stub_calls("timedatectl").empty()) << "nothing ran on the server";
  // An empty body selects the default steps, and the list below fixes their order. Securing SSH is
  // not one of them, so new_ssh_port has no effect in this run and the stored port must not
  // change.
  auto r = api.send("POST", path + "/init?new_ssh_port=2222&timezone=Europe/Berlin", "");
  ASSERT_EQ(r.status, 200) << r.body;
  json out = r.json();
  std::vector<std::string> steps;
  for (const auto& x : out["results"]) steps.push_back(x["step"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"更新系统", "安装常用工具", "设置时区", "启用BBR加速", "优化内核参数", "安装Xray"}));
  EXPECT_EQ(out["success_count"], 6) << out.dump();
  EXPECT_EQ(out["fail_count"], 0);
  EXPECT_EQ(out["results"][0]["message"], "完成");
  EXPECT_EQ(sim.stub_calls("timedatectl"), (std::vector<std::string>{"set-timezone Europe/Berlin"}));
  EXPECT_TRUE(sim.exists("/usr/local/bin/xray"));
  EXPECT_NE(sim.file("/etc/sysctl.conf").find("net.ipv4.tcp_fastopen = 3"), std::string::npos);
  EXPECT_EQ(db::find<Server>(db, id)->ssh_port, sim.port()) << "the SSH daemon was not moved: keep the port";

  // One step on request; an unknown step runs nothing.
  EXPECT_EQ(api.send("POST", path + "/init", R"(["setup_firewall"])").json()["results"].size(), 1u);
  // Counted after the accepted firewall run. The next request names that valid step first and an
  // unknown one second, and the count must not rise: the names are checked before the first step
  // starts.
  auto before = sim.stub_calls("ufw").size();
  EXPECT_EQ(api.send("POST", path + "/init", R"(["setup_firewall","reboot_now"])").status, 500);
  EXPECT_EQ(sim.stub_calls("ufw").size(), before);
  EXPECT_EQ(api.send("POST", path + "/init?new_ssh_port=70000", "").status, 422);
  // The body has to be a bare array of step names; the same list wrapped in an object is refused.
  EXPECT_EQ(api.send("POST", path + "/init", R"({"steps":[]})").status, 422);

  // A digest that differs: the installer never runs and the step fails.
  TestApp other(Environment{{"XRAY_INSTALL_SCRIPT_URL", url}, {"XRAY_INSTALL_SCRIPT_SHA256", std::string(64, '0')}});
  ApiClient api2(other);
  // Removes the file left by the first app's run; otherwise the last exists() check would find it
  // and fail.
  sim.run_inside("rm -f /usr/local/bin/xray");
  json s2 = api2.post("/api/servers", server_body(sim, sim.password())).json();
  json xr = api2.send("POST", "/api/servers/" + std::to_string(s2["id"].get<int>()) + "/init", R"(["install_xray"])").json();
  // The failed step is counted in the answer, and the missing file shows that the script itself
  // did not run.
  EXPECT_EQ(xr["fail_count"], 1);
  EXPECT_FALSE(sim.exists("/usr/local/bin/xray"));
  // Answered 200, yet a failure in the trail, as in its task.
  const json trail = api2.get("/api/events?action=init").json();
  // The total is 1 although the first app ran several initialisations, so this trail belongs to
  // the second app alone.
  ASSERT_EQ(trail["total"], 1) << trail.dump();
  EXPECT_EQ(trail["items"][0]["ok"], false);
  EXPECT_EQ(trail["items"][0]["reason"], "成功 0 个，失败 1 个");
}

TEST(Servers, SecuringSshMovesThePortAndTheStoredPortFollows) {
  RelaySimulator sim;
  const std::string sftp = "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  // Mixes commented-out defaults with active lines, to cover both kinds of rewriting in one file.
  sim.write_file("/etc/ssh/sshd_config",
                 "#Port 22\n#PermitRootLogin prohibit-password\nMaxAuthTries 6\n#ClientAliveInterval 0\n" + sftp);
  TestApp app;
  ApiClient api(app);
  Database& db = *app.context().db;
  json s = api.post("/api/servers", server_body(sim, sim.password())).json();
  const std::int64_t id = s["id"];
  json out = api.send("POST", "/api/servers/" + std::to_string(id) + "/init?new_ssh_port=2222", R"(["secure_ssh"])").json();
  ASSERT_EQ(out["success_count"], 1) << out.dump();
  EXPECT_EQ(out["results"][0]["step"], "SSH安全配置");
  // The commented Port, PermitRootLogin and ClientAliveInterval lines are replaced where they
  // stand, so "#Port 22" becomes "Port 2222" with no second entry. MaxAuthTries and the sftp line
  // come out unchanged.
  EXPECT_EQ(sim.file("/etc/ssh/sshd_config"),
            "Port 2222\nPermitRootLogin yes\nMaxAuthTries 6\nClientAliveInterval 60\n" + sftp);
  std::vector<std::string> restarts = sim.stub_calls("systemctl");
  // sshd reads its port at start, so the new file needs a restart to take effect. Other systemctl
  // calls may surround it.
  EXPECT_NE(std::find(restarts.begin(), restarts.end(), "restart sshd"), restarts.end());
  EXPECT_EQ(db::find<Server>(db, id)->ssh_port, 2222) << "stored once the daemon was moved";
}

TEST(Servers, OtherRequestsAreServedWhileAStepRuns) {
  RelaySimulator sim;
  // The step says it started, then waits until the test lets it go on.
  sim.add_stub("apt-get", "touch /tmp/step-started; until [ -e /tmp/step-go ]; do sleep 0.05; done");
  TestApp app;
  ApiClient api(app);
  json s = api.post("/api/servers", server_body(sim, sim.password())).json();
  // Sent from another thread because the call returns only when the step has ended.
  auto long_run = std::async(std::launch::async, [&] {
    return api.send("POST", "/api/servers/" + std::to_string(s["id"].get<int>()) + "/init", R"(["update_system"])");
  });
  // Waits at most 600 times 50 ms, about 30 seconds, for the marker that shows the step is really
  // running.
  for (int i = 0; i < 600 && !sim.exists("/tmp/step-started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(sim.exists("/tmp/step-started"));
  EXPECT_EQ(api.get("/api/servers").status, 200);
  // A wait of zero seconds only looks at the state: timeout means the init request is still open,
  // so the list above was answered during the step.
  EXPECT_EQ(long_run.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered meanwhile";
  // Must come before get(), which would otherwise wait for a step that never ends.
  sim.run_inside("touch /tmp/step-go");
  EXPECT_EQ(long_run.get().json()["success_count"], 1);
}

}  // namespace
}  // namespace velmora
