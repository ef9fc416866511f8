// Health, backups through the API and the command line, and the metrics
// scrape, over real HTTP.
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "security/secrets.hpp"
#include "support/api_client.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ApiClient;
using test::TestApp;

// Takes the endpoint from healthy to locked and back to healthy. Both bodies are compared as exact
// text, version included, so a new version number has to be entered here too.
TEST(Health, AnswersWithoutTokenWhileTheDatabaseAnswers) {
  TestApp app;
  const auto ok = app.get("/api/health");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status":"ok","version":"2.3.1"})");

  // Another process holds the file: the panel cannot read it.
  SQLite::Database other(app.context().settings.database_path().string(), SQLite::OPEN_READWRITE);
  // The transaction stays open across the next request and changes nothing, so the COMMIT only
  // drops the lock. The last request then shows that the same running panel recovers without a
  // restart.
  other.exec("BEGIN EXCLUSIVE");
  const auto down = app.get("/api/health");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, R"({"status":"unavailable","version":"2.3.1"})");
  other.exec("COMMIT");
  EXPECT_EQ(app.get("/api/health").status, 200);
}

// The zone the panel's times are read in, however TZ names it.
TEST(Clock, NamesThePanelsZoneAndItsOffset) {
  TestApp app;
  ApiClient api(app);
  EXPECT_EQ(test::http_request("GET", app.url("/api/system/clock"), "", {}).status, 401);
  // The pointer from getenv may not survive a setenv, so the value is copied now. After the loop
  // `before` is only tested for null, to tell an unset TZ from an empty one.
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  struct Case {
    const char* tz;
    json zone;
    int offset;
  };
  // Offsets are minutes east of UTC, so Shanghai is 8 * 60 = 480. A POSIX string such as CST-8
  // counts the other way round, so -8 also means 480, but it names no zone and the answer is null.
  // A path inside the zoneinfo folder is cut down to its zone name, and a path that is no zone
  // gives null and offset 0.
  for (const Case& c : {Case{"Asia/Shanghai", "Asia/Shanghai", 480}, Case{":/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo", 540},
                        Case{"UTC", "UTC", 0}, Case{"CST-8", nullptr, 480}, Case{"../../etc/passwd", nullptr, 0}}) {
    setenv("TZ", c.tz, 1);
    // The C library rereads TZ here, so the panel, which runs in this same process, answers the
    // next request in the new zone.
    tzset();
    const auto answer = api.get("/api/system/clock");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json doc = answer.json();
    EXPECT_EQ(doc["zone"], c.zone) << c.tz;
    EXPECT_EQ(doc["utc_offset_minutes"], c.offset) << c.tz;
    // The clock moves between request and check, so only the century is compared.
    EXPECT_TRUE(doc["now"].get<std::string>().starts_with("20")) << doc;
  }
  // The environment belongs to the whole process, so later tests would otherwise run in the zone
  // of the last case.
  if (before) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// Seeds installation `a`, takes a backup over HTTP, downloads it and restores it into `b` before
// `b` starts. Two things must survive the trip: the subscription text a customer receives and a
// server password that can still be unsealed.
TEST(Backups, TakenThroughTheApiRestoreIntoASecondInstallation) {
  TestApp a;
  ApiClient api(a);
  Database& db = *a.context().db;
  Customer c = test::seed_customer(db, "张三工作室");
  c.subscribe_token = "tok-restore";
  Server s = test::seed_server(db);
  // Sealed with the key of `a` but unsealed at the end with the key in the settings of `b`. That
  // last check passes only if the restored installation holds the matching key as well as the
  // database row.
  s.ssh_password = security::seal(a.context().settings.ENCRYPTION_KEY, ClearSecret("relay-pass"));
  // The token and the sealed password have so far been set only on the local objects. They must be
  // stored before the subscription is fetched below, since that request looks the customer up by
  // the token.
  db.write([&] {
    db::update(db, c);
    db::update(db, s);
  });
  Socks5Proxy p = test::seed_proxy(db);
  for (const char* name : {"a", "b"}) test::seed_node(db, c.id, s.id, p.id, name, NodeStatus::RUNNING, std::string("vless://") + name);
  // Kept as the reference for `b`. It must not be empty, or two empty answers would compare equal
  // at the end and prove nothing.
  const std::string subscription = a.get("/api/subscribe/c/tok-restore").body;
  ASSERT_FALSE(subscription.empty());

  EXPECT_EQ(a.post("/api/system/backups", "").status, 401);
  EXPECT_EQ(a.get("/api/system/backups").status, 401);
  const auto made = api.post("/api/system/backups");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string name = made.json()["name"];
  const auto listed = api.get("/api/system/backups").json();
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["items"][0]["name"], name);
  EXPECT_EQ(listed["last_failure"], nullptr);

  EXPECT_TRUE(name.ends_with("-api.tar.gz")) << name;
  // Follows the first backup at once and so meets the limit. The seconds left depend on timing, so
  // retry-after is only checked to be present.
  const auto again = api.post("/api/system/backups");
  EXPECT_EQ(again.status, 429) << "one a minute through the API";
  EXPECT_NE(again.header("retry-after"), "");

  // A backup holds every secret: the password is asked again.
  for (const std::vector<std::string>& confirm :
       {std::vector<std::string>{}, std::vector<std::string>{"X-Confirm-Password: wrong"}}) {
    // Both rounds carry a valid login token, so the 403 comes from the missing or wrong
    // confirmation alone.
    const auto refused = api.get("/api/system/backups/" + name, confirm);
    EXPECT_EQ(refused.status, 403) << refused.body;
    // An SQLite database file begins with this word, so finding it would mean that file content
    // had slipped into the refusal.
    EXPECT_EQ(refused.body.find("SQLite"), std::string::npos);
  }
  const auto download = api.get("/api/system/backups/" + name, {"X-Confirm-Password: tulip908"});
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.header("content-type"), "application/gzip");
  EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(download.body, test::read_file(a.base() / "data" / "backups" / name));
  // The password is right here, so each 404 is about the name: a file that is no backup, a path
  // that climbs out of the folder through an encoded slash, and a plausible name that no backup
  // has.
  for (const char* bad : {"app.db", "..%2Fapp.db", "velmora-backup-20200101-000000.tar.gz"})
    EXPECT_EQ(api.get(std::string("/api/system/backups/") + bad, {"X-Confirm-Password: tulip908"}).status, 404) << bad;
  const json downloads = api.get("/api/events?action=backup-download").json();
  // Newest first: the successful download, then the wrong password. The request without a password
  // and the three unknown names leave no entry, or the total would be higher.
  ASSERT_EQ(downloads["total"], 2) << downloads.dump(1);
  EXPECT_EQ(downloads["items"][0]["ok"], true);
  EXPECT_EQ(downloads["items"][0]["object_name"], name);
  EXPECT_EQ(downloads["items"][1]["reason"], "密码错误");

  // The second installation is restored from the downloaded file before it starts.
  test::TempDir elsewhere;
  test::write_file(elsewhere.path() / name, download.body);
  std::istringstream in;
  std::ostringstream out, err;
  // The callback receives the base folder of `b` before the panel starts there, so the restore
  // writes into an installation that is not yet running. The bare file name is resolved against
  // the working folder passed in, which is why the output shows the full path.
  TestApp b({}, [&](const fs::path& base) {
    const int status = run_command({"--restore", name}, AppPaths::rooted_at(base), {}, elsewhere.path(), {in, out, err});
    EXPECT_EQ(status, 0) << err.str();
  });
  EXPECT_NE(out.str().find("[*] 已恢复备份: " + (elsewhere.path() / name).string()), std::string::npos) << out.str();
  EXPECT_EQ(b.get("/api/subscribe/c/tok-restore").body, subscription);
  const Server restored = *db::find<Server>(*b.context().db, s.id);
  EXPECT_EQ(security::unseal(b.context().settings.ENCRYPTION_KEY, restored.ssh_password).reveal(), "relay-pass");
}

TEST(Backups, AFailedBackupIsAnAlertUntilOneSucceeds) {
  TestApp app;
  ApiClient api(app);
  const fs::path folder = app.base() / "data" / "backups";
  // A plain file at this path stops the folder from being created. Unlike removed write
  // permission, this also works when the tests run as root.
  test::write_file(folder, "a file where the folder goes");
  const auto failed = api.post("/api/system/backups");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.json()["detail"].get<std::string>().starts_with("备份失败: ")) << failed.body;
  const auto alerts = api.get("/api/dashboard").json()["alerts"];
  // Exactly one alert is expected, so a fresh panel must raise none of its own.
  ASSERT_EQ(alerts.size(), 1u) << alerts;
  EXPECT_EQ(alerts[0]["type"], "backup_failed");
  EXPECT_EQ(alerts[0]["title"], "备份失败");
  EXPECT_NE(api.get("/api/system/backups").json()["last_failure"], nullptr);

  // With the obstacle gone, the next backup succeeds, and that success alone must clear the alert.
  // Nothing here dismisses it.
  fs::remove(folder);
  EXPECT_EQ(api.post("/api/system/backups").status, 200);
  EXPECT_TRUE(api.get("/api/dashboard").json()["alerts"].empty());
}

TEST(CommandLine, VersionHashAndUsage) {
  test::TempDir dir;
  const AppPaths paths = AppPaths::rooted_at(dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out_starts;
  };
  // Status 1 means the command was understood but failed, such as an empty password or a missing
  // file. Status 2 means wrong usage, such as an unknown option or --restore without a name. A
  // bcrypt hash has a random salt, so only its version and cost prefix can be compared, and an
  // empty expected start matches any output.
  for (const Case& c : std::vector<Case>{{{"--version"}, "", 0, "Velmora 2.3.1\n"},
                                         {{"--hash-password"}, "s3cret\n", 0, "$2b$12$"},
                                         {{"--hash-password"}, "", 1, ""},
                                         {{"--restore"}, "", 2, ""},
                                         {{"--restore", "missing.tar.gz"}, "", 1, ""},
                                         {{"--bogus"}, "", 2, ""}}) {
    // The argument count tells the two --restore cases apart in a failure message.
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
    std::istringstream in(c.input);
    std::ostringstream out, err;
    EXPECT_EQ(run_command(c.args, paths, {}, dir.path(), {in, out, err}), c.status) << err.str();
    EXPECT_TRUE(out.str().starts_with(c.out_starts)) << out.str();
    if (c.status != 0) {
      EXPECT_FALSE(err.str().empty());
    }
  }
}

// The scrape as Prometheus's own parser reads it: one line per sample,
// "family type sample labels value".
std::set<std::string> parsed(const std::string& exposition) {
  test::TempDir dir;
  test::write_file(dir.path() / "scrape.txt", exposition);
  // Labels are sorted by name and joined with commas, so a line does not depend on the order in
  // the scrape. A sample without labels leaves its field empty and so has two spaces before the
  // value.
  test::write_file(dir.path() / "read.py",
                   "import sys\n"
                   "from prometheus_client.parser import text_string_to_metric_families\n"
                   "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                   "    for s in f.samples:\n"
                   "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
                   "        print(f.name, f.type, s.name, labels, s.value)\n");
  const std::string command = "/usr/bin/python3 " + (dir.path() / "read.py").string() + " " + (dir.path() / "scrape.txt").string();
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The pipe is read to its end before it is closed. A parse error makes Python exit with a
  // nonzero status, which pclose returns, and a pipe that never opened counts as -1, so both fail
  // here.
  EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << "the parser refused the scrape:\n" << exposition;
  std::set<std::string> lines;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) lines.insert(line);
  return lines;
}

TEST(Metrics, ScrapeWithTokenParsesAndCountsTheFleet) {
  TestApp app(Environment{{"METRICS_TOKEN", "scrape-secret-123"}});
  Database& db = *app.context().db;
  Customer c = test::seed_customer(db, "c");
  Server s = test::seed_server(db, "203.0.113.7", ServerStatus::ONLINE);
  Socks5Proxy p = test::seed_proxy(db);
  // Three nodes with 1000 up and 5000 down each give the expected sums of 3000 and 15000. The node
  // in error has to count towards the traffic as well.
  for (NodeStatus st : {NodeStatus::RUNNING, NodeStatus::RUNNING, NodeStatus::ERROR}) {
    Node n = test::seed_node(db, c.id, s.id, p.id, "n", st);
    n.traffic_up = 1000;
    n.traffic_down = 5000;
    db.write([&] { db::update(db, n); });
  }
  // The one failed login behind the login failure count of 1 below. Another failed login in this
  // test would change that number.
  EXPECT_EQ(app.post("/api/auth/login", R"({"password":"wrong"})", {"Content-Type: application/json"}).status, 401);
  // A fleet operation with nothing to stop: timed all the same.
  EXPECT_EQ(ApiClient(app).post("/api/nodes/check-limits").status, 200);

  // These three refusals are the 401 count of 3 expected for the metrics group, so a case added
  // here changes it. The last token is the right one less its final character: a matching
  // beginning is not enough.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{}, {"Authorization: Bearer wrong"}, {"Authorization: Bearer scrape-secret-12"}})
    EXPECT_EQ(app.get("/metrics", refused).status, 401);
  EXPECT_EQ(app.get("/metrics", {app.login()}).status, 200) << "a login's token reads it too";
  const auto scrape = app.get("/metrics", {"Authorization: Bearer scrape-secret-123"});
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");

  const std::set<std::string> samples = parsed(scrape.body);
  // Whole lines must match. The parser drops _total from a counter's family name but keeps it in
  // the sample name, and Python prints the values as floats, so two running nodes read as 2.0.
  for (const char* want : {
           "velmora_nodes gauge velmora_nodes status=running 2.0",
           "velmora_nodes gauge velmora_nodes status=error 1.0",
           "velmora_servers gauge velmora_servers status=online 1.0",
           "velmora_node_traffic_bytes gauge velmora_node_traffic_bytes direction=up 3000.0",
           "velmora_node_traffic_bytes gauge velmora_node_traffic_bytes direction=down 15000.0",
           "velmora_build_info gauge velmora_build_info version=2.3.1 1.0",
           "velmora_http_requests counter velmora_http_requests_total group=metrics,status=401 3.0",
           "velmora_fleet_operation_duration_seconds histogram velmora_fleet_operation_duration_seconds_count "
           "operation=node_limit_check 1.0",
           "velmora_login_failures counter velmora_login_failures_total  1.0",
       })
    EXPECT_TRUE(samples.count(want)) << want;
  // Counters that exist from the start, so that alerts on them see 0.
  std::set<std::string> families;
  // The family is the text before the first space. Lines come from samples, so a family that was
  // declared without any sample would be missing here.
  for (const std::string& line : samples) families.insert(line.substr(0, line.find(' ')));
  for (const char* family : {"velmora_login_failures", "velmora_login_refusals", "velmora_ssh_operations_in_flight",
                             "velmora_ssh_operations_failed", "velmora_backup_failures",
                             "velmora_traffic_round_failures", "velmora_subscribers"})
    EXPECT_TRUE(families.count(family)) << family;
  EXPECT_EQ(scrape.body.find("scrape-secret"), std::string::npos);
}

}  // namespace
}  // namespace velmora
