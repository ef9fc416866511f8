// The node's remote scripts: their text where it is fixed, and real bash
// runs of them on a fake relay (a private mount namespace where /etc and
// /usr/local are copy-on-write overlays, and systemctl, the firewalls, curl
// and the Xray binary are recording stubs). Nothing reaches the machine's
// own /etc or the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "provisioning/node_scripts.hpp"
#include "provisioning/xray_config.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace node_scripts;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The whole expected unit for node 5, ending in one line feed. The deploy tests compare the
// written file with it byte for byte, so a change to unit_file() has to be repeated here.
const std::string kUnit5 = R"([Unit]
Description=Xray Node 5
After=network.target

[Service]
Type=simple
ExecStart=/usr/local/bin/xray run -config /etc/xray/config_5.json
Restart=on-failure
RestartSec=5

[Install]
WantedBy=multi-user.target
)";

// In the real runs this address reaches only the curl stub, which records it and delivers the
// local installer.sh instead.
const std::string kInstallerUrl = "https://example.test/install-release.sh";
// It has the length of a SHA-256 in hex but is not the digest of the fake installer. It serves as
// the wrong digest, and as a filler where the installer is not downloaded at all.
const std::string kSomeDigest = std::string(64, 'a');

TEST(NodeScripts, UnitFileAndControlCommands) {
  EXPECT_EQ(unit_file(5), kUnit5);
  EXPECT_EQ(restart_command(17), "systemctl restart xray-node-17");
  EXPECT_EQ(stop_command(17), "systemctl stop xray-node-17");
}

TEST(NodeScripts, DeployScriptPutsTextsOnlyInsideQuotedHereDocuments) {
  // Quotes, command substitutions, backquotes, a variable and raw UTF-8.
  const std::string config = "{\n  \"a\": \"it's \\\"$(id)\\\" `id` $HOME ü😀\"\n}";
  // The URL is a command argument and not here-document text, so it depends on single quotes. Its
  // apostrophe must come out as '\'' for the rest, with its $(id), to stay quoted.
  const std::string url = "https://example.test/x y/it's $(id).sh";
  const std::string s = deploy_script(5, 443, config, unit_file(5), url, kSomeDigest);

  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // "set -e" in it is what makes a failing step end the deployment.
  EXPECT_EQ(s.rfind("#!/bin/bash\nset -e\nPORT=443\n", 0), 0u);
  // The config has no final line feed, so the script adds one to put the delimiter on a line of
  // its own. The unit already ends in one and gets no second.
  EXPECT_TRUE(contains(s, "\ncat > /etc/xray/config_5.json << 'XRAY_CONFIG'\n" + config + "\nXRAY_CONFIG\n"));
  // The unit's own final line feed is not doubled.
  EXPECT_TRUE(contains(
      s, "\ncat > /etc/systemd/system/xray-node-5.service << 'SYSTEMD_SERVICE'\n" + kUnit5 + "SYSTEMD_SERVICE\n"));
  EXPECT_TRUE(contains(s, "curl -fsSL -o \"$installer\" 'https://example.test/x y/it'\\''s $(id).sh'"));
  EXPECT_TRUE(contains(s, "[ \"$digest\" != '" + kSomeDigest + "' ]"));
  // The digest has to be taken before the downloaded file is run as root, so the order in the text
  // matters.
  EXPECT_LT(s.find("sha256sum"), s.find("bash \"$installer\" install"));
  // The texts appear once each, in their here-documents.
  EXPECT_EQ(s.find("`id`"), s.rfind("`id`"));
  // First and last position are equal only when the text occurs once. A second copy, for instance
  // in an echo, would lie outside the quoted here-document.
  EXPECT_EQ(s.find("ü😀"), s.rfind("ü😀"));
}

TEST(NodeScripts, UpgradeWatchesTheNodesOwnStatisticsPort) {
  const std::string usual = upgrade_script(5, "{}", 10085);
  EXPECT_TRUE(contains(usual,
                       "if ss -tlnp | grep -q \":10085\"; then\n    echo \"✓ API端口已监听 (10085)\"\nelse\n"
                       "    echo \"⚠ API端口未监听，流量统计可能不可用\"\n"));
  const std::string other = upgrade_script(5, "{}", 10092);
  EXPECT_TRUE(contains(other, "grep -q \":10092\""));
  EXPECT_TRUE(contains(other, "echo \"✓ API端口已监听 (10092)\""));
  // With port 10092 no trace of 10085 may remain, which shows that both the check and its messages
  // take the port from the argument.
  EXPECT_FALSE(contains(other, "10085"));
}

// A line equal to the delimiter would end the here-document and run the
// rest of the text as commands.
TEST(NodeScripts, TextThatCouldEndItsHereDocumentIsRefused) {
  // The delimiter is tried as the whole text, between other lines, as a last line without a line
  // feed and as a last line with one. All three builders that embed a config must refuse it before
  // any script text is returned.
  for (std::string bad : {"XRAY_CONFIG", "pw-secret\nXRAY_CONFIG\n{}", "{}\nXRAY_CONFIG", "{}\nXRAY_CONFIG\n"}) {
    EXPECT_THROW(deploy_script(5, 443, bad, unit_file(5), kInstallerUrl, kSomeDigest), std::logic_error) << bad;
    EXPECT_THROW(upgrade_script(5, bad, 10085), std::logic_error) << bad;
    EXPECT_THROW(push_command(5, bad), std::logic_error) << bad;
  }
  EXPECT_THROW(deploy_script(5, 443, "{}", "[Unit]\nSYSTEMD_SERVICE\n", kInstallerUrl, kSomeDigest), std::logic_error);
  // The config can hold passwords, and exception messages tend to end up in logs, so the message
  // must not quote the refused text.
  try {
    upgrade_script(5, "pw-secret\nXRAY_CONFIG", 10085);
  } catch (const std::logic_error& e) {
    EXPECT_FALSE(contains(e.what(), "pw-secret"));
  }
  // Bash ends a here-document only at a line that equals the delimiter exactly. A space, an extra
  // letter, quotes or a carriage return make the line differ, and SYSTEMD_SERVICE has no meaning
  // inside the config's own document.
  for (std::string fine :
       {"XRAY_CONFIG ", " XRAY_CONFIG", "XRAY_CONFIGS", "'XRAY_CONFIG'", "SYSTEMD_SERVICE", "XRAY_CONFIG\r\n{}"})
    EXPECT_NO_THROW(deploy_script(5, 443, fine, unit_file(5), kInstallerUrl, kSomeDigest)) << fine;
}

// ---------------------------------------------------------------------------
// Real runs.

struct RunResult {
  // The exit status of the script under test, not of the harness around it; -1 stands until a run
  // has filled it in.
  int status = -1;
  std::string out;
  std::string err;
};

// Recording stubs; each appends its arguments to $T/calls/<name>. Flags in
// $T/state/ steer them.
const std::map<std::string, std::string> kStubs = {
    {"systemctl", R"SH(unit="${@: -1}"
case "$1" in
  is-active)
    if [ "$unit" = firewalld ]; then
      if [ -e "$T/state/firewalld-active" ]; then echo active; exit 0; fi
      echo inactive; exit 3
    fi
    if [ -e "$T/state/service-fails" ]; then [ "$2" = --quiet ] || echo failed; exit 3; fi
    [ "$2" = --quiet ] || echo active
    exit 0 ;;
  status)
    echo "× $unit.service - Xray Node"
    echo "     Active: failed (Result: exit-code)"
    exit 3 ;;
  restart)
    if [ -e "$T/state/restart-fails" ]; then echo "Job for $unit.service failed." >&2; exit 1; fi ;;
esac
exit 0
)SH"},
    {"ufw", R"SH(case "$1" in
  status) if [ -e "$T/state/ufw-active" ]; then echo "Status: active"; else echo "Status: inactive"; fi ;;
  allow) echo "Rule added" ;;
  reload) echo "Firewall reloaded" ;;
esac
exit 0
)SH"},
    {"firewall-cmd",
     R"SH(if [ "$1" = --permanent ] && [ -e "$T/state/firewalld-refuses" ]; then echo "Error: INVALID_PORT" >&2; exit 1; fi
echo success
)SH"},
    {"iptables", R"SH(if [ "$1" = -L ]; then
  echo "Chain INPUT (policy ACCEPT)"
  echo "target     prot opt source               destination"
  if [ -e "$T/state/iptables-drop" ]; then echo "DROP       all  --  0.0.0.0/0            0.0.0.0/0"; fi
fi
exit 0
)SH"},
    {"iptables-save", R"SH(echo "*filter"
echo "-A INPUT -p tcp -m tcp --dport 8443 -j ACCEPT"
echo "COMMIT"
)SH"},
    {"curl", R"SH(out=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out="$2"; shift 2 ;;
    -*) shift ;;
    *) printf '%s\n' "$1" >> "$T/calls/curl-url"; shift ;;
  esac
done
if [ -e "$T/state/download-fails" ]; then echo "curl: (22) The requested URL returned error: 404" >&2; exit 22; fi
cat "$T/installer.sh" > "$out"
)SH"},
    {"ss", R"SH(echo "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process"
if [ -e "$T/state/stats-listening" ]; then
  echo 'LISTEN 0      4096       127.0.0.1:10085      0.0.0.0:*    users:(("xray",pid=4242,fd=3))'
fi
exit 0
)SH"},
    {"xray", "exit 0\n"},
    {"sleep", "exit 0\n"},
    // The installer's temporary file lands in $T/tmp, where a test can see
    // whether it was cleaned up.
    {"mktemp", "exec \"$T/sys/mktemp\" \"$T/tmp/$(\"$T/sys/basename\" \"$1\")\"\n"},
};

// Stubs every run has; the others are added per case.
const std::vector<std::string> kBaseStubs = {"systemctl", "curl", "ss", "sleep", "mktemp"};

// Real programs the scripts may use, linked into $T/sys.
const std::vector<std::string> kTools = {"bash", "cat",  "mkdir", "rm",       "awk",   "sha256sum", "ls", "head",
                                         "cp",   "date", "grep",  "basename", "touch", "mktemp",    "env"};

// Sets up the namespace, runs $T/script.sh there with PATH = stubs + tools,
// and copies out what it wrote in /etc (the overlay's upper layer).
const std::string kHarness = R"SH(#!/bin/bash
set -e
T="$1"
mount -t tmpfs tmpfs "$T/scratch"
for layer in etc usr_local; do mkdir -p "$T/scratch/$layer/upper" "$T/scratch/$layer/work"; done
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/scratch/etc/upper,workdir=$T/scratch/etc/work" /etc
mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$T/scratch/usr_local/upper,workdir=$T/scratch/usr_local/work" /usr/local
if [ "$(findmnt -n -o FSTYPE -M /etc)" != overlay ] || [ "$(findmnt -n -o FSTYPE -M /usr/local)" != overlay ]; then
  echo "harness: no overlay over /etc and /usr/local" >&2
  exit 99
fi
mkdir -p /usr/local/bin
cp "$T/fake-xray" /usr/local/bin/xray
bash "$T/setup.sh"
set +e
env -i PATH="$T/bin:$T/sys" T="$T" HOME=/root LANG=C.UTF-8 bash "$T/script.sh" > "$T/run/out" 2> "$T/run/err"
echo $? > "$T/run/status"
set -e
cp -a "$T/scratch/etc/upper" "$T/after-etc"
)SH";

// The harness copies this to /usr/local/bin/xray, for calls by full path. That directory is not on
// the script's PATH, so whether Xray counts as installed depends on the separate "xray" stub. Both
// append to calls/xray.
const std::string kFakeXray = R"SH(#!/bin/bash
printf '%s\n' "$*" >> "$T/calls/xray"
if [ -e "$T/state/config-invalid" ]; then echo "Failed to start: main: failed to load config"; exit 23; fi
echo "Configuration OK."
)SH";

// It only records its arguments, so calls("installer") shows whether the downloaded file was run.
// Its bytes are also what installer_sha256() measures.
const std::string kInstaller =
    "#!/bin/bash\nprintf '%s\\n' \"$*\" >> \"$T/calls/installer\"\necho \"Xray installed\"\n";

// One relay serves one run. Stubs and flags are set first, run() executes the script, and the
// query methods then read what it left in the directory. Call records are appended and after-etc
// is copied once per run, so a second run would mix its traces with those of the first; the tests
// build a new relay for each script.
class FakeRelay {
 public:
  FakeRelay() {
    // These directories must exist before anything else: stubs append to calls, the harness
    // redirects into run and mounts its tmpfs on scratch.
    for (const char* d : {"bin", "sys", "state", "calls", "tmp", "run", "scratch"}) fs::create_directories(dir() / d);
    for (const std::string& tool : kTools) {
      const fs::path real = find_tool(tool);
      // The script's PATH holds only bin and sys, so a program missing from kTools is "command not
      // found" even if the machine has it. Because bin comes first, a stub hides a tool of the
      // same name, as with mktemp.
      fs::create_symlink(real, dir() / "sys" / tool);
    }
    for (const std::string& stub : kBaseStubs) add(stub);
    write_executable(dir() / "fake-xray", kFakeXray);
    write_executable(dir() / "installer.sh", kInstaller);
  }

  const fs::path& dir() const { return tmp_.path(); }

  void add(const std::string& stub) {
    // The recording line comes before the stub's own body, so a call is noted even when the stub
    // then fails. Arguments are joined by spaces into one line. A name that is not in kStubs
    // throws from at().
    write_executable(dir() / "bin" / stub,
                     "#!/bin/bash\nprintf '%s\\n' \"$*\" >> \"$T/calls/" + stub + "\"\n" + kStubs.at(stub));
  }
  // A flag is an empty file; the stubs test only that it exists, so it has to be set before run().
  void set(const std::string& flag) { test::write_file(dir() / "state" / flag, ""); }

  // `setup` runs as root inside the namespace before the script (to place
  // files in /etc), with the machine's own PATH.
  RunResult run(const std::string& script, const std::string& setup = "") {
    test::write_file(dir() / "script.sh", script);
    test::write_file(dir() / "setup.sh", setup);
    test::write_file(dir() / "harness.sh", kHarness);
    // Paths made by mkdtemp: no quoting needed.
    const std::string command =
        "unshare --mount --propagation private /bin/bash " + (dir() / "harness.sh").string() + " " + dir().string();
    // The harness stores the script's exit status in a file and goes on, so a failing script still
    // gives 0 here. Anything else means that the namespace, the overlays or the setup failed, and
    // no result of the run can be relied on.
    const int rc = std::system(command.c_str());
    if (rc != 0) throw std::runtime_error("fake relay harness failed: " + test::read_file(dir() / "run" / "err"));
    // The status file holds the number and a line feed; stoi stops at the line feed.
    return {std::stoi(test::read_file(dir() / "run" / "status")), test::read_file(dir() / "run" / "out"),
            test::read_file(dir() / "run" / "err")};
  }

  // One entry per call, in the order they were made. A command that was not called gives an empty
  // list, which the tests use as proof that it did not run.
  std::vector<std::string> calls(const std::string& command) const {
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(dir() / "calls" / command));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A file the run wrote under /etc, by its path there.
  std::optional<std::string> written(const std::string& etc_path) const {
    // The path is rebased onto the copied overlay layer: /etc/xray/config_5.json becomes
    // after-etc/xray/config_5.json. That layer holds changes only, so files of the machine's own
    // /etc do not show up, but those placed by the setup text do.
    const fs::path p = dir() / "after-etc" / fs::path(etc_path).lexically_relative("/etc");
    // A file deleted in an overlay leaves a device node in the upper layer, so testing for a
    // regular file reports it as not written.
    if (!fs::is_regular_file(p)) return std::nullopt;
    return test::read_file(p);
  }
  std::vector<std::string> written_names(const std::string& etc_dir) const {
    std::vector<std::string> names;
    const fs::path p = dir() / "after-etc" / fs::path(etc_dir).lexically_relative("/etc");
    if (fs::is_directory(p))
      for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; callers pick entries by index and need the names sorted.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Even a new directory counts, and so does whatever the setup wrote. The answer speaks for the
  // script alone only when run() was given no setup.
  bool wrote_in_etc() const { return !fs::is_empty(dir() / "after-etc"); }
  // The mktemp stub moves temporary files into tmp, so anything found there after the run was not
  // removed by the script.
  bool temp_files_left() const { return !fs::is_empty(dir() / "tmp"); }

  std::string installer_sha256() const {
    const fs::path out = dir() / "digest";
    const std::string command = "sha256sum " + (dir() / "installer.sh").string() + " > " + out.string();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sha256sum failed");
    // sha256sum prints 64 hex digits followed by the file name; only the digits are kept.
    return test::read_file(out).substr(0, 64);
  }

 private:
  // A fixed list of directories is searched instead of PATH. A missing tool throws in the
  // constructor, before a script could fail halfway for lack of it.
  static fs::path find_tool(const std::string& name) {
    for (const char* d : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
      if (fs::exists(fs::path(d) / name)) return fs::path(d) / name;
    throw std::runtime_error("tool not found: " + name);
  }
  static void write_executable(const fs::path& p, const std::string& text) {
    test::write_file(p, text);
    // Stubs are started by name through PATH, which needs the execute bit. The call replaces the
    // whole mode, leaving nothing for users outside the group.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  test::TempDir tmp_;
};

// Base of the tests that really run scripts. It skips them where a mount namespace cannot be made,
// and gives them a deploy script for node 5 on port 443.
class NodeScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe uses the same unshare options as FakeRelay::run(). Without the right to use them
    // every run would throw, so the test is skipped instead of failing.
    if (std::system("unshare --mount --propagation private /bin/true > /dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs root for a private mount namespace (unshare --mount)";
  }

  std::string deploy(const std::string& config, const std::string& sha256) const {
    return deploy_script(5, 443, config, unit_file(5), kInstallerUrl, sha256);
  }
};

TEST_F(NodeScriptRun, FirewallScriptTakesTheFirstBranchThatApplies) {
  struct Case {
    std::string name;
    // The firewall commands that exist on this relay. Being installed does not make one active;
    // that is decided by the flags.
    std::vector<std::string> stubs;
    std::vector<std::string> flags;
    std::string out;
    // Only the commands named here are checked. An empty list demands that the command was not
    // called, while a command left out may have been called in any way.
    std::map<std::string, std::vector<std::string>> calls;
    bool saves_rules = false;
  };
  // Several firewalls are present at once to pin the order ufw, firewalld, iptables. The stub
  // prints "success" for both the added port and the reload; when it refuses the port, only the
  // reload's "success" remains, and the script still goes on to its closing line.
  const std::vector<Case> cases = {
      {"ufw active wins over the others",
       {"ufw", "firewall-cmd", "iptables"},
       {"ufw-active", "firewalld-active", "iptables-drop"},
       "检测到 UFW 防火墙，放行端口 8443...\nRule added\nFirewall reloaded\nUFW: 端口 8443 已放行\n",
       {{"ufw", {"status", "allow 8443/tcp", "reload"}}, {"firewall-cmd", {}}, {"iptables", {}}}},
      {"firewalld when ufw is inactive",
       {"ufw", "firewall-cmd", "iptables"},
       {"firewalld-active", "iptables-drop"},
       "检测到 Firewalld 防火墙，放行端口 8443...\nsuccess\nsuccess\nFirewalld: 端口 8443 已放行\n",
       {{"firewall-cmd", {"--permanent --add-port=8443/tcp", "--reload"}}, {"iptables", {}}}},
      {"iptables with a DROP rule, rules saved",
       {"firewall-cmd", "iptables", "iptables-save"},
       {"iptables-drop"},
       "检测到 iptables 防火墙，放行端口 8443...\niptables: 端口 8443 已放行\n",
       {{"firewall-cmd", {}}, {"iptables", {"-L INPUT -n", "-I INPUT -p tcp --dport 8443 -j ACCEPT"}}},
       true},
      {"iptables that accepts everything",
       {"iptables"},
       {},
       "未检测到活动的防火墙，或防火墙已允许所有流量\n",
       {{"iptables", {"-L INPUT -n"}}}},
      {"no firewall at all", {}, {}, "未检测到活动的防火墙，或防火墙已允许所有流量\n", {}},
      // A firewall that refuses is reported in the output, never a failed run.
      {"firewalld refusing still exits 0",
       {"firewall-cmd"},
       {"firewalld-active", "firewalld-refuses"},
       "检测到 Firewalld 防火墙，放行端口 8443...\nsuccess\nFirewalld: 端口 8443 已放行\n",
       {}},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    for (const auto& s : c.stubs) relay.add(s);
    for (const auto& f : c.flags) relay.set(f);
    const RunResult r = relay.run(firewall_script(8443));
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    for (const auto& [command, expected] : c.calls)
      EXPECT_EQ(relay.calls(command), expected) << c.name << ": " << command;
    // Saved rules are expected only in the row that has iptables-save on the PATH.
    EXPECT_EQ(relay.written("/etc/iptables.rules").has_value(), c.saves_rules) << c.name;
  }
}

TEST_F(NodeScriptRun, DeployWritesTheFilesAndStartsTheService) {
  FakeRelay relay;
  // With xray on the PATH step 1 is skipped. The digest passed below is therefore not used, and
  // curl must stay uncalled.
  relay.add("xray");
  const std::string config = config_text(single_client_config(
      {.uuid = "u", .listen_port = 443, .exit = {.ip = "192.0.2.9", .port = 1080}, .server_names = {"a.com"}}));
  const RunResult r = relay.run(deploy(config, kSomeDigest));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "==========================================\n"
            "开始部署节点 #5\n"
            "监听端口: 443\n"
            "==========================================\n"
            "[1/5] Xray 已安装，跳过\n"
            "[2/5] 创建配置文件...\n"
            "[3/5] 创建系统服务...\n"
            "[4/5] 配置防火墙...\n"
            "    未检测到防火墙或已全部放行\n"
            "[5/5] 启动服务...\n"
            "\n"
            "==========================================\n"
            "✅ 部署成功！\n"
            "   节点ID: 5\n"
            "   端口: 443\n"
            "   服务: xray-node-5\n"
            "==========================================\n");
  EXPECT_EQ(r.err, "");
  // The extra line feed is the one the here-document puts before its delimiter.
  EXPECT_EQ(relay.written("/etc/xray/config_5.json"), config + "\n");
  EXPECT_EQ(relay.written("/etc/systemd/system/xray-node-5.service"), kUnit5);
  // The reload has to come first, since systemd does not know the new unit file before it. The
  // closing is-active is what the success message depends on. There is no query for firewalld
  // because firewall-cmd is not on this PATH.
  EXPECT_EQ(relay.calls("systemctl"), (std::vector<std::string>{"daemon-reload", "enable xray-node-5",
                                                                "restart xray-node-5", "is-active xray-node-5"}));
  EXPECT_TRUE(relay.calls("curl").empty());
}

TEST_F(NodeScriptRun, DeployRunsOnlyTheInstallerWithTheConfiguredDigest) {
  struct Case {
    std::string name;
    bool download_fails;
    bool digest_matches;
    int status;
    // The end of stderr that is expected, not all of it: curl prints its own error first when the
    // download fails.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"verified installer runs", false, true, 0, ""},
      {"download fails", true, true, 1, "下载 Xray 安装脚本失败\n"},
      {"other digest", false, false, 1, "Xray 安装脚本校验失败: SHA-256 不匹配\n"},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    if (c.download_fails) relay.set("download-fails");
    // The matching digest is computed from the very file the curl stub delivers, so editing
    // kInstaller needs no change here.
    const std::string digest = c.digest_matches ? relay.installer_sha256() : kSomeDigest;
    const RunResult r = relay.run(deploy("{}", digest));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(contains(r.out, "[1/5] 安装 Xray...\n")) << c.name;
    const auto curl = relay.calls("curl");
    ASSERT_EQ(curl.size(), 1u) << c.name;
    // The name ends in a random suffix from mktemp, so only the part before it can be compared.
    EXPECT_EQ(curl[0].rfind("-fsSL -o " + (relay.dir() / "tmp" / "xray-install.").string(), 0), 0u) << curl[0];
    EXPECT_EQ(relay.calls("curl-url"), std::vector<std::string>{kInstallerUrl}) << c.name;
    EXPECT_EQ(relay.calls("installer"),
              c.status == 0 ? std::vector<std::string>{"install"} : std::vector<std::string>{})
        << c.name;
    // The download must be removed on all three paths: after a successful install, a failed
    // download and a wrong digest.
    EXPECT_FALSE(relay.temp_files_left()) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << c.name;
      EXPECT_TRUE(contains(r.out, "✅ 部署成功！")) << c.name;
    } else {
      // This is an "ends with" test. The size is compared first because a shorter stderr would
      // make the subtraction wrap around and substr throw.
      EXPECT_TRUE(r.err.size() >= c.err.size() && r.err.substr(r.err.size() - c.err.size()) == c.err)
          << c.name << ": " << r.err;
      // A failed install must stop the script while the relay is untouched: no config, no unit
      // file and no systemctl call.
      EXPECT_FALSE(relay.wrote_in_etc()) << c.name;
      EXPECT_TRUE(relay.calls("systemctl").empty()) << c.name;
    }
  }
}

TEST_F(NodeScriptRun, DeployFirewallStep) {
  struct Case {
    std::string name;
    std::vector<std::string> stubs;
    std::vector<std::string> flags;
    std::string line;  // after "[4/5] 配置防火墙...", empty when the run stops there
  };
  // The ufw row also has iptables, and the firewalld row has an inactive ufw, so the order of
  // choice is tested as well. In the last row the refused port is fatal, whereas the separate
  // firewall script reports success for the same refusal.
  const std::vector<Case> cases = {
      {"ufw", {"ufw", "iptables"}, {"ufw-active"}, "    UFW: 已放行端口 443\n"},
      {"firewalld", {"ufw", "firewall-cmd"}, {"firewalld-active"}, "    Firewalld: 已放行端口 443\n"},
      // Unlike the firewall script, any iptables counts here.
      {"iptables whatever its rules", {"firewall-cmd", "iptables"}, {}, "    iptables: 已放行端口 443\n"},
      {"none", {}, {}, "    未检测到防火墙或已全部放行\n"},
      {"firewalld refusing the port ends the deployment",
       {"firewall-cmd"},
       {"firewalld-active", "firewalld-refuses"},
       ""},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.add("xray");
    for (const auto& s : c.stubs) relay.add(s);
    for (const auto& f : c.flags) relay.set(f);
    const RunResult r = relay.run(deploy("{}", kSomeDigest));
    const std::string step = "[4/5] 配置防火墙...\n";
    const auto at = r.out.find(step);
    // It has to be an ASSERT: with npos the addition below would wrap around and cut the output at
    // a meaningless place.
    ASSERT_NE(at, std::string::npos) << c.name;
    const std::string after = r.out.substr(at + step.size());
    if (c.line.empty()) {
      EXPECT_NE(r.status, 0) << c.name;
      EXPECT_EQ(after, "") << c.name;
      // The firewalld query is the only call, so the run ended before daemon-reload, enable and
      // restart, and the service was not touched.
      EXPECT_EQ(relay.calls("systemctl"), std::vector<std::string>{"is-active firewalld"}) << c.name;
    } else {
      EXPECT_EQ(r.status, 0) << c.name;
      // Only the start is compared, because the output of step 5 follows in the same text.
      EXPECT_EQ(after.substr(0, c.line.size()), c.line) << c.name;
    }
  }
}

TEST_F(NodeScriptRun, DeployFailsWhenTheServiceDoesNotStayActive) {
  FakeRelay relay;
  relay.add("xray");
  // The restart itself still succeeds in the stub; it is the later is-active query that reports
  // the failure. A deployment that trusted the exit status of the restart would pass for a
  // success.
  relay.set("service-fails");
  const RunResult r = relay.run(deploy("{}", kSomeDigest));
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out, "[5/5] 启动服务...\n❌ 服务启动失败\n× xray-node-5.service - Xray Node\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "部署成功"));
  // The last call asks for the unit's status, so the reason for the failure is part of the output
  // an operator sees.
  EXPECT_EQ(relay.calls("systemctl").back(), "status xray-node-5");
}

TEST_F(NodeScriptRun, HostileTextsReachTheirFilesUnchangedAndRunNothing) {
  // This directory lies outside the overlays on /etc and /usr/local, so a file made there inside
  // the namespace is visible here afterwards. As touch is among the linked tools, a substitution
  // that did run would leave its marker.
  const test::TempDir markers;
  const std::string m = markers.path().string();
  const std::string name = "$(touch " + m + "/marker-1) `touch " + m + "/marker-2` ${HOME} 'q' \"d\" 节点";
  // The name goes in without JSON escaping, which makes the document invalid. The script only has
  // to carry the bytes, and the fake relay does not parse them.
  const std::string raw_config = "{\n  \"raw\": \"" + name + "\"\n}";
  // The same text as user, password and server name, this time through the real serializer, to
  // cover the form a stored node would produce.
  const std::string json_config = config_text(
      single_client_config({.uuid = "u",
                            .listen_port = 443,
                            .exit = {.ip = "192.0.2.9", .port = 1080, .user = name, .password = ClearSecret(name)},
                            .server_names = {name, name}}));
  const std::string url = "https://example.test/$(touch " + m + "/marker-3)/`touch " + m + "/marker-4`/it's x.sh";
  for (const std::string& config : {raw_config, json_config}) {
    FakeRelay relay;
    // No xray stub is added and the digest matches, so the script takes the download path and the
    // hostile URL is really used as an argument.
    const RunResult r = relay.run(deploy_script(5, 443, config, unit_file(5), url, relay.installer_sha256()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(relay.written("/etc/xray/config_5.json"), config + "\n");
    EXPECT_EQ(relay.calls("curl-url"), std::vector<std::string>{url});
    EXPECT_EQ(relay.calls("installer"), std::vector<std::string>{"install"});
  }
  for (const char* marker : {"marker-1", "marker-2", "marker-3", "marker-4"})
    EXPECT_FALSE(fs::exists(markers.path() / marker)) << marker;
}

const std::string kRule = "==========================================\n";

TEST_F(NodeScriptRun, UpgradeKeepsABackupAndTestsBeforeRestarting) {
  const std::string head = kRule + "升级节点配置 #5 - 启用流量统计\n" + kRule;
  const std::string backed_up = "✓ 已备份旧配置\n";
  const std::string updated = "✓ 已更新配置文件\nConfiguration OK.\n✓ 配置验证通过\n";
  const std::string tail = kRule + "✓ 节点配置升级完成！\n" + kRule;
  const std::string warning = "⚠ API端口未监听，流量统计可能不可用\n";
  struct Case {
    std::string name;
    // The port the script looks for. The ss stub can show a listener on 10085 only.
    int stats_port;
    bool old_file;
    std::vector<std::string> flags;
    int status;
    std::string out;
    // Whether systemctl was called at all, not whether the service came up: the row with the
    // failing service has true here.
    bool restarted;
  };
  // In the third row 10085 is listening but the node uses 10090, so the warning must appear; a
  // check tied to 10085 would pass it wrongly. A silent statistics port is only a warning and
  // leaves the status at 0, while an invalid config or a dead service gives 1.
  const std::vector<Case> cases = {
      {"statistics port listening",
       10085,
       true,
       {"stats-listening"},
       0,
       head + backed_up + updated + "✓ 服务已重启\n✓ API端口已监听 (10085)\n" + tail,
       true},
      {"no old file, statistics port silent",
       10085,
       false,
       {},
       0,
       head + updated + "✓ 服务已重启\n" + warning + tail,
       true},
      {"the node's own statistics port",
       10090,
       true,
       {"stats-listening"},
       0,
       head + backed_up + updated + "✓ 服务已重启\n" + warning + tail,
       true},
      {"invalid document: no restart",
       10085,
       true,
       {"config-invalid"},
       1,
       head + backed_up + "✓ 已更新配置文件\nFailed to start: main: failed to load config\n✗ 配置验证失败\n",
       false},
      {"service does not come up",
       10085,
       true,
       {"service-fails"},
       1,
       head + backed_up + updated +
           "✗ 服务启动失败\n× xray-node-5.service - Xray Node\n"
           "     Active: failed (Result: exit-code)\n",
       true},
  };
  const std::string config = "{\n  \"new\": \"$(id)\"\n}";
  for (const auto& c : cases) {
    FakeRelay relay;
    for (const auto& f : c.flags) relay.set(f);
    const RunResult r =
        relay.run(upgrade_script(5, config, c.stats_port),
                  c.old_file ? "mkdir -p /etc/xray && printf old > /etc/xray/config_5.json" : "mkdir -p /etc/xray");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // The new file stays in place in every row, even after a failed check or start. The upgrade
    // does not roll back by itself; the way back is the restore script and the backup.
    EXPECT_EQ(relay.written("/etc/xray/config_5.json"), config + "\n") << c.name;
    // The config is tested once, by full path and at its final location, so the file that was
    // checked is the file the service reads.
    EXPECT_EQ(relay.calls("xray"), std::vector<std::string>{"run -test -config /etc/xray/config_5.json"}) << c.name;
    EXPECT_EQ(!relay.calls("systemctl").empty(), c.restarted) << c.name;
    const auto names = relay.written_names("/etc/xray");
    if (c.old_file) {
      // The names are sorted and "config_5.json" is a prefix of its backup's name, so the backup
      // is at index 1. The ASSERT protects that access.
      ASSERT_EQ(names.size(), 2u) << c.name;
      const std::string prefix = "config_5.json.bak.";
      const std::string stamp = names[1].substr(prefix.size());
      EXPECT_EQ(names[1].substr(0, prefix.size()), prefix);
      // The suffix is fourteen digits, as in 20250101000000. Its value depends on the clock, so
      // only its form is checked.
      EXPECT_EQ(stamp.size(), 14u) << names[1];
      EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
      // The backup must hold the old text, which shows that it was taken before the new config was
      // written.
      EXPECT_EQ(relay.written("/etc/xray/" + names[1]), "old") << c.name;
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"config_5.json"}) << c.name;
    }
  }
}

TEST_F(NodeScriptRun, RestorePutsTheNewestBackupBack) {
  const std::string head = kRule + "恢复节点配置 #5\n" + kRule;
  // The later name is the older file: the choice goes by modification time.
  const std::string backups =
      "mkdir -p /etc/xray && printf current > /etc/xray/config_5.json\n"
      "printf older > /etc/xray/config_5.json.bak.20250202000000\n"
      "printf newer > /etc/xray/config_5.json.bak.20250101000000\n"
      "printf other-node > /etc/xray/config_55.json.bak.20250303000000\n"
      "touch -d '2025-02-02 00:00' /etc/xray/config_5.json.bak.20250202000000\n"
      "touch -d '2025-03-01 00:00' /etc/xray/config_5.json.bak.20250101000000\n"
      "touch -d '2025-04-01 00:00' /etc/xray/config_55.json.bak.20250303000000\n";
  const std::string found = "找到备份: /etc/xray/config_5.json.bak.20250101000000\n✓ 已恢复配置\n";
  struct Case {
    std::string name;
    std::string setup;
    std::vector<std::string> flags;
    int status;
    std::string out;
    // The config expected after the run. Without a backup it must still be "current"; when the
    // service fails to start it is already "newer", since the restored file is left in place.
    std::optional<std::string> config;
  };
  const std::vector<Case> cases = {
      {"no backup",
       "mkdir -p /etc/xray && printf current > /etc/xray/config_5.json",
       {},
       1,
       head + "✗ 没有找到备份文件\n",
       "current"},
      {"newest backup",
       backups,
       {},
       0,
       head + found + "✓ 服务已重启\n" + kRule + "✓ 节点配置恢复完成！\n" + kRule,
       "newer"},
      {"service does not come up", backups, {"service-fails"}, 1, head + found + "✗ 服务启动失败\n", "newer"},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    for (const auto& f : c.flags) relay.set(f);
    const RunResult r = relay.run(restore_script(5), c.setup);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(relay.written("/etc/xray/config_5.json"), c.config) << c.name;
    // The chosen backup must still exist after the restore: it is copied and not moved, so it can
    // be used again.
    EXPECT_EQ(relay.written("/etc/xray/config_5.json.bak.20250101000000"),
              c.setup == backups ? std::optional<std::string>("newer") : std::nullopt)
        << c.name;
  }
}

// The push reports success even when the restart fails: only a run that
// could not start counts as a failed push.
TEST_F(NodeScriptRun, PushWritesAndRestartsWithoutChecks) {
  FakeRelay relay;
  relay.set("restart-fails");
  const std::string config = "{\n  \"a\": \"`id`\"\n}";
  const std::string command = push_command(5, config);
  // The whole text is pinned. It has no "set -e", so a failed restart does not stop it, and the
  // exit status is that of the final echo, which is 0.
  EXPECT_EQ(command, "#!/bin/bash\ncat > /etc/xray/config_5.json << 'XRAY_CONFIG'\n" + config +
                         "\nXRAY_CONFIG\n\nsystemctl restart xray-node-5\necho \"配置已更新并重启服务\"\n");
  // The pushed text creates no directory, so /etc/xray has to exist already or the redirection
  // would fail.
  const RunResult r = relay.run(command, "mkdir -p /etc/xray");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "配置已更新并重启服务\n");
  // The failure of the restart is still visible, but on stderr only; stdout and the status both
  // report success.
  EXPECT_EQ(r.err, "Job for xray-node-5.service failed.\n");
  EXPECT_EQ(relay.written("/etc/xray/config_5.json"), config + "\n");
  // A single call: the push neither tests the config nor asks afterwards whether the service is
  // active, unlike the upgrade.
  EXPECT_EQ(relay.calls("systemctl"), std::vector<std::string>{"restart xray-node-5"});
}

}  // namespace
}  // namespace velmora
