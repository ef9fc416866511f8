// The traffic scripts: their fixed texts, and real bash runs of them on a
// fake relay (a private mount namespace where /etc, /usr/local and /usr/bin
// are copy-on-write overlays and /opt is empty, with systemctl, ss, netstat,
// lsof and Xray as stubs steered by files). Nothing reaches the machine's
// own files or the network.
#include "traffic/traffic_scripts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/temp_dir.hpp"
#include "traffic/traffic_rules.hpp"

namespace velmora::traffic_scripts {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Plain substring search, case-sensitive and without patterns, so a part must match byte for byte,
// Chinese text and quotes included.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Compares generated text without running it. The ids and ports are chosen so that each can be
// traced to the places where it must appear.
TEST(TrafficScripts, PortsAndIdsAreTheOnlyValuesPutIn) {
  const std::string stats = server_stats_script({{7, 10085}, {12, 10092}});
  // Searching backwards from position 0 can only match at the start, so this is a starts-with
  // test: the shebang must be the very first bytes, followed by the comment that lists the node
  // ids in the order given.
  EXPECT_EQ(stats.rfind("#!/bin/bash\n# 流量统计: 节点 7 12\n", 0), 0u);
  // One read_node line per pair, in the order passed in, and then the END marker and a zero exit.
  // Anything generated after the node lines would break this match.
  EXPECT_TRUE(stats.ends_with("read_node 7 10085\nread_node 12 10092\necho \"END\"\nexit 0\n")) << stats;
  // The whole text is compared, so any change to the reset script shows here. The "|| true" and
  // the unconditional echo are what make the reply "ok" independent of how Xray ends.
  EXPECT_EQ(reset_script(10085),
            "#!/bin/bash\n/usr/local/bin/xray api stats --server=127.0.0.1:10085 -reset 2> /dev/null || true\n"
            "echo \"ok\"\n");
  // The node id has to reach both the service name and the config file name, while the port has to
  // reach the headings of the port check. A mix-up of the two arguments would fail here.
  const std::string diagnosis = diagnosis_script(7, 10085);
  for (const char* part : {"SERVICE_NAME=\"xray-node-7\"", "CONFIG_FILE=\"/etc/xray/config_7.json\"",
                           "echo \"3. API端口检查 (10085):\"", "echo \"   端口10085: 正在监听\""})
    EXPECT_TRUE(contains(diagnosis, part)) << part;
  // A second port, 10092, shows up a hard-coded 10085: a script that ignored its argument could
  // pass the checks above but not these.
  for (const std::string& s : {reset_script(10092), diagnosis_script(7, 10092)}) {
    EXPECT_FALSE(contains(s, "10085")) << s;
    EXPECT_TRUE(contains(s, "10092")) << s;
  }
}

// ---------------------------------------------------------------------------
// Real runs.

struct RunResult {
  // The exit status of the script under test, not that of the harness. The -1 stands until a run
  // fills it in, and cannot be mistaken for a bash exit status, which lies between 0 and 255.
  int status = -1;
  std::string out;
  std::string err;
};

// Each stub appends "<its path> <arguments>" to $T/calls/<name>. Files in
// $T/state steer them: "active" (the node's service), "ss-ports",
// "netstat-ports", "lsof-ports" (one listening port a line), and for Xray
// "<counter>.out", "<counter>.err", "<counter>.status" with counter "up",
// "down", "query" or "query-<port>" (the statistics query of the Xray on
// that port); "inactive-<service>" stops one service of those "active" starts. ss, netstat and lsof also complain on stderr, which
// the statistics script must keep out of its own.
const std::map<std::string, std::string> kStubs = {
    {"systemctl", R"SH([ "$1" = is-active ] || exit 3
shift
status=3 quiet=0
for unit in "$@"; do
  case "$unit" in
    -q | --quiet) quiet=1; continue ;;
    -*) continue ;;
  esac
  state=inactive
  if [ -e "$T/state/active" ] && [ ! -e "$T/state/inactive-$unit" ]; then state=active status=0; fi
  [ "$quiet" = 1 ] || echo "$state"
done
exit $status
)SH"},
    {"ss", R"SH(echo "ss: noise" >&2
echo "State  Recv-Q Send-Q Local Address:Port  Peer Address:Port Process"
echo 'LISTEN 0      4096         0.0.0.0:443        0.0.0.0:*    users:(("xray",pid=4200,fd=7))'
if [ -e "$T/state/ss-ports" ]; then
  while read -r port; do
    echo "LISTEN 0      4096       127.0.0.1:$port      0.0.0.0:*    users:((\"xray\",pid=4242,fd=3))"
  done < "$T/state/ss-ports"
fi
)SH"},
    {"netstat", R"SH(echo "netstat: noise" >&2
echo "Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name"
if [ -e "$T/state/netstat-ports" ]; then
  while read -r port; do
    echo "tcp        0      0 127.0.0.1:$port         0.0.0.0:*               LISTEN      4242/xray"
  done < "$T/state/netstat-ports"
fi
)SH"},
    {"lsof", R"SH(echo "lsof: noise" >&2
port="${1#-i:}"
if [ -e "$T/state/lsof-ports" ] && grep -qx "$port" "$T/state/lsof-ports"; then
  echo "xray    4242 root    3u  IPv4  31337      0t0  TCP localhost:$port (LISTEN)"
  exit 0
fi
exit 1
)SH"},
    {"xray", R"SH(case "$1" in
  version)
    echo "Xray 1.8.24 (Xray, Penetrates Everything.) 6baad79 (go1.22.5 linux/amd64)"
    echo "A unified platform for anti-censorship."
    exit 0 ;;
  api)
    case "$2 ${@: -1}" in
      *uplink) counter=up ;;
      *downlink) counter=down ;;
      statsquery*) counter=query; [ -e "$T/state/query-${3##*:}.out" ] && counter="query-${3##*:}" ;;
      *) counter=none ;;
    esac ;;
  *) counter=none ;;
esac
[ -e "$T/state/$counter.err" ] && cat "$T/state/$counter.err" >&2
[ -e "$T/state/$counter.out" ] && cat "$T/state/$counter.out"
[ -e "$T/state/$counter.status" ] && exit "$(cat "$T/state/$counter.status")"
exit 0
)SH"},
};

// Links the real programs the scripts use into $T/sys, sets up the
// namespace, runs $T/setup.sh as root with the machine's PATH (to place
// files), then $T/script.sh with PATH = stubs + those programs only.
const std::string kHarness = R"SH(#!/bin/bash
set -e
export T="$1"
for tool in bash cat grep head tail cut which; do ln -s "$(command -v "$tool")" "$T/sys/$tool"; done
chmod 755 "$T"/stubs/* "$T"/bin/*
mount -t tmpfs tmpfs "$T/scratch"
overlay() {
  mkdir -p "$T/scratch/$2/upper" "$T/scratch/$2/work"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$T/scratch/$2/upper,workdir=$T/scratch/$2/work" "$1"
  if [ "$(findmnt -n -o FSTYPE -M "$1")" != overlay ]; then echo "harness: no overlay over $1" >&2; exit 99; fi
}
overlay /etc etc
overlay /usr/local usr_local
overlay /usr/bin usr_bin
mount -t tmpfs tmpfs /opt
# Whatever Xray the machine has stays out of sight (whiteouts in the overlays).
rm -f /usr/local/bin/xray /usr/bin/xray
bash "$T/setup.sh"
set +e
env -i PATH="$T/bin:$T/sys" T="$T" HOME=/root LANG=C.UTF-8 bash "$T/script.sh" > "$T/run/out" 2> "$T/run/err"
echo $? > "$T/run/status"
)SH";

// One fake relay for one run. Its files live in a temporary directory that the harness sees as $T;
// what must appear under /etc, /usr or /opt is queued as shell lines and done inside the
// namespace. Call run once per object: the harness links tools into sys with plain "ln -s", which
// fails on links that already exist, and "set -e" then ends the harness.
class FakeRelay {
 public:
  // Prepares what is common to all cases. Xray gets a stub here but no place yet, since where it
  // is found, if at all, is what many cases are about.
  FakeRelay() {
    // These must exist before the harness starts: it links into sys, mounts over scratch and
    // redirects into run, and the stubs append to files in calls.
    for (const char* d : {"bin", "sys", "state", "calls", "run", "scratch", "stubs"}) fs::create_directories(dir() / d);
    // Each stub body gets a logging line put before it, so a call is recorded even when the body
    // exits early or with an error. $0 is the path the stub was started by, which is how a test
    // can tell which of several Xray copies was run.
    for (const auto& [name, body] : kStubs)
      test::write_file(dir() / "stubs" / name,
                       "#!/bin/bash\nprintf '%s %s\\n' \"$0\" \"$*\" >> \"$T/calls/" + name + "\"\n" + body);
    // bin comes first on the script's PATH, so these stand in for the system's own tools. Xray is
    // left out on purpose; only xray_at puts it there.
    for (const char* name : {"systemctl", "ss", "netstat", "lsof"})
      fs::copy_file(dir() / "stubs" / name, dir() / "bin" / name);
  }

  const fs::path& dir() const { return tmp_.path(); }

  // Puts the Xray stub at `path` inside the namespace; "PATH" puts it only
  // where `which` finds it.
  void xray_at(const std::string& path, bool executable = true) {
    // bin is an ordinary directory in the temporary tree, so the copy can be made at once. The
    // executable flag has no effect here, because the harness sets everything in bin to mode 755.
    if (path == "PATH") {
      fs::copy_file(dir() / "stubs" / "xray", dir() / "bin" / "xray");
      return;
    }
    // Only queued, because the target is a system path: done now, it would write to the machine's
    // own directories. The harness runs it after mounting the overlays and after removing the
    // machine's Xray, so the stub placed here is not removed again. "install -m" sets the mode
    // explicitly, whatever mode the stub file has; 644 gives a file that exists but cannot be run.
    setup_ += "mkdir -p " + fs::path(path).parent_path().string() + " && install -m " + (executable ? "755 " : "644 ") +
              (dir() / "stubs" / "xray").string() + " " + path + "\n";
  }
  // Adds a line to be run as root inside the namespace, after the lines queued before it. setup.sh
  // runs in its own bash without "set -e", so a failing line stops the harness only if it is the
  // last one.
  void setup(const std::string& line) { setup_ += line + "\n"; }
  // Writes a steering file for the stubs. Empty content is useful in itself: for "active" and
  // "inactive-<service>" the systemctl stub tests only whether the file exists.
  void set(const std::string& file, const std::string& content = "") {
    test::write_file(dir() / "state" / file, content);
  }

  // Writes the script, the queued set-up and the harness into the temporary directory, then starts
  // the harness in a new mount namespace. Private propagation keeps its mounts from spreading to
  // the machine, and they vanish when the namespace's last process ends.
  RunResult run(const std::string& script) {
    test::write_file(dir() / "script.sh", script);
    test::write_file(dir() / "setup.sh", setup_);
    test::write_file(dir() / "harness.sh", kHarness);
    // Paths made by mkdtemp: no quoting needed.
    const std::string command =
        "unshare --mount --propagation private /bin/bash " + (dir() / "harness.sh").string() + " " + dir().string();
    // A script that fails does not end up here: the harness turns "set -e" off before running it
    // and finishes with an echo, so it still returns 0. A non-zero result means that the set-up
    // itself broke, for example exit 99 when an overlay is not in place.
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("fake relay harness failed: " + test::read_file(dir() / "run" / "err"));
    // The status file holds a number and a newline, as in "0\n"; stoi stops at the newline.
    return {std::stoi(test::read_file(dir() / "run" / "status")), test::read_file(dir() / "run" / "out"),
            test::read_file(dir() / "run" / "err")};
  }

  // The stub's calls, each "<path it ran as> <arguments>".
  std::vector<std::string> calls(const std::string& command) const {
    // Returned in the order the calls were made, because the stubs append. Arguments are joined by
    // single spaces, so one argument containing a space looks the same as two.
    std::vector<std::string> lines;
    const fs::path p = dir() / "calls" / command;
    // A stub creates its log on its first call, so a missing file means that the command was not
    // run and the empty list is the right answer.
    if (!fs::exists(p)) return lines;
    std::istringstream in(test::read_file(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  test::TempDir tmp_;
  // Shell lines in the order they were added, written to setup.sh by run. It may stay empty, in
  // which case setup.sh does nothing.
  std::string setup_;
};

// Skips the tests on machines where the namespace cannot be built, so that missing privileges are
// not reported as a failure of the scripts.
class TrafficScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tries the real operation with /bin/true instead of checking the user id, since root inside a
    // container may still be refused a mount namespace.
    if (std::system("unshare --mount --propagation private /bin/true > /dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs root for a private mount namespace (unshare --mount)";
    // A mount needs an existing directory as its mount point, and the harness mounts an empty
    // tmpfs on /opt.
    if (!fs::is_directory("/opt")) GTEST_SKIP() << "needs /opt to mount an empty one over it";
  }
};

// The inbound counter whose value becomes a node's uplink in the reply. Its ending matters to the
// Xray stub too: a last argument ending in "uplink" selects the up.* state files, and one ending
// in "downlink" the down.* files.
const std::string kUplink = "inbound>>>vless-in>>>traffic>>>uplink";
const std::string kDownlink = "inbound>>>vless-in>>>traffic>>>downlink";

// What `xray api stats` prints for a counter, in the forms seen in the wild.
std::string pretty_json(const std::string& counter, const std::string& value_member) {
  // With an empty value member the comma before it is dropped as well, so the result stays valid
  // JSON. The diagnosis test uses the same text as the stub's output and as the expected report,
  // which shows that the script passes it on unchanged.
  return "{\n    \"stat\": {\n        \"name\": \"" + counter + "\"" +
         (value_member.empty() ? "" : ",\n        " + value_member) + "\n    }\n}\n";
}

// What `xray api statsquery` prints: (name, value member) per counter, an
// empty member for a counter at zero (Xray leaves its value out).
using Stats = std::vector<std::pair<std::string, std::string>>;
// Builds the answer one member per line, the layout in which a name and its value stand on
// different lines. The compact form, with everything on one line, is written out by hand in its
// own case.
std::string query_json(const Stats& stats) {
  std::string out = "{\n    \"stat\": [";
  for (std::size_t i = 0; i < stats.size(); ++i) {
    // The comma goes in front of each entry but the first, so there is none after the last.
    out += std::string(i ? "," : "") + "\n        {\n            \"name\": \"" + stats[i].first + "\"";
    // A counter at zero gets a name and nothing else, so a reader must not take the next counter's
    // value for it.
    if (!stats[i].second.empty()) out += ",\n            " + stats[i].second;
    out += "\n        }";
  }
  return out + "\n    ]\n}\n";
}

// The number after "sub_" is what the reply shows as the user, and the one after "node_" must
// equal the node being read. For node 7, a value of 300 here appears as "12:300:0".
const std::string kUser12Up = "user>>>sub_12@node_7>>>traffic>>>uplink";
const std::string kUser12Down = "user>>>sub_12@node_7>>>traffic>>>downlink";

// Runs the statistics script for two nodes on differently equipped relays. A reply line is node
// id, uplink, downlink and OK or an error, followed by user:uplink:downlink groups if users were
// counted; END closes the reply. Besides the text, the test checks which commands were run and how
// often.
TEST_F(TrafficScriptRun, ServerStatisticsReplies) {
  struct Case {
    std::string name;
    std::vector<std::string> xray;  // where the stub is placed; a ":644" suffix: not executable
    std::map<std::string, std::string> state;
    std::string out;
    // Compared with the path the stub logged for itself. "PATH" is a marker, turned into the
    // stub's full path in bin before the comparison.
    std::string xray_ran_as = "/usr/local/bin/xray";  // empty: never asked
    std::vector<int> queried = {10085, 10092};         // ports whose Xray was asked
  };
  // Node 7 on 10085, node 9 on 10092.
  const std::map<std::string, std::string> listening = {{"active", ""}, {"ss-ports", "10085\n10092\n"}};
  // Adds the "all is running" state to a case's own files. insert leaves existing keys alone, so a
  // case that sets "ss-ports" itself keeps its own list.
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(listening.begin(), listening.end());
    return more;
  };
  // Zeros with OK are the expected reply when the Xray was asked but gave no usable counter. An
  // error word is kept for a missing Xray, a stopped service or a closed port.
  const std::string both_zero = "7 0 0 OK\n9 0 0 OK\nEND\n";
  // In the case with today's forms, user 12 has 300 up and a downlink without a value, giving
  // 12:300:0, and user 13 has only a downlink of 9, giving 13:0:9. The api inbound's 77 and the
  // outbound's 5 appear nowhere. In the case with one closed port, 10086 listens but 10092 does
  // not, so node 9 gets an error and its Xray is not asked. The noise case needs the s suffix on
  // its literals: without it the string would end at the first zero byte.
  const std::vector<Case> cases = {
      {.name = "no Xray anywhere",
       .xray = {},
       .state = listening,
       .out = "7 0 0 ERROR:xray_not_found\n9 0 0 ERROR:xray_not_found\nEND\n",
       .xray_ran_as = "",
       .queried = {}},
      {.name = "Xray not executable",
       .xray = {"/usr/local/bin/xray:644"},
       .state = listening,
       .out = "7 0 0 ERROR:xray_not_found\n9 0 0 ERROR:xray_not_found\nEND\n",
       .xray_ran_as = "",
       .queried = {}},
      {.name = "one service inactive",
       .xray = {"/usr/local/bin/xray"},
       .state = with({{"inactive-xray-node-7", ""}, {"query-10092.out", query_json({{kDownlink, "\"value\": 5"}})}}),
       .out = "7 0 0 ERROR:service_not_running\n9 0 5 OK\nEND\n",
       .queried = {10092}},
      {.name = "nothing listens on one node's port (others do)",
       .xray = {"/usr/local/bin/xray"},
       .state = {{"active", ""}, {"ss-ports", "10086\n10085\n"}, {"netstat-ports", "10086\n"}, {"lsof-ports", "10086\n"}},
       .out = "7 0 0 OK\n9 0 0 ERROR:api_not_listening\nEND\n",
       .queried = {10085}},
      {.name = "the forms of today's Xray: numbers, users, a counter at zero without a value",
       .xray = {"/usr/local/bin/xray"},
       .state = with({{"query-10085.out", query_json({{"inbound>>>api>>>traffic>>>uplink", "\"value\": 77"},
                                                      {kUplink, "\"value\": 12345"},
                                                      {kDownlink, "\"value\": 67890"},
                                                      {kUser12Up, "\"value\": 300"},
                                                      {kUser12Down, ""},
                                                      {"user>>>sub_13@node_7>>>traffic>>>downlink", "\"value\": 9"},
                                                      {"outbound>>>direct>>>traffic>>>downlink", "\"value\": 5"}})}}),
       .out = "7 12345 67890 OK 12:300:0 13:0:9\n9 0 0 OK\nEND\n"},
      {.name = "older Xray: quoted values and wider spacing",
       .xray = {"/usr/local/bin/xray"},
       .state = with({{"query-10092.out",
                       "{\n  \"stat\":  [\n    {\n      \"name\":  \"" + kDownlink + "\",\n      \"value\":  \"42\"\n"
                       "    },\n    {\n      \"name\":  \"user>>>sub_5@node_9>>>traffic>>>uplink\",\n"
                       "      \"value\":  \"8\"\n    }\n  ]\n}\n"}}),
       .out = "7 0 0 OK\n9 0 42 OK 5:8:0\nEND\n"},
      {.name = "compact JSON on one line",
       .xray = {"/usr/local/bin/xray"},
       .state = with({{"query-10085.out", "{\"stat\":[{\"name\":\"" + kUplink + "\",\"value\":\"12345\"},{\"name\":\"" +
                                              kUser12Up + "\"},{\"name\":\"" + kUser12Down +
                                              "\",\"value\":4},{\"name\":\"" + kDownlink + "\",\"value\":67890}]}"}}),
       .out = "7 12345 67890 OK 12:0:4\n9 0 0 OK\nEND\n"},
      {.name = "text form",
       .xray = {"/usr/local/bin/xray"},
       .state = with({{"query-10085.out", "stat: <\n  name: \"" + kUplink + "\"\n  value: 11\n>\nstat: <\n  name: \"" +
                                              kDownlink + "\"\n  value: 22\n>\n"}}),
       .out = "7 11 22 OK\n9 0 0 OK\nEND\n"},
      {.name = "another node's users in this Xray are not this node's",
       .xray = {"/usr/local/bin/xray"},
       .state = with({{"query-10085.out", query_json({{"user>>>sub_12@node_70>>>traffic>>>uplink", "\"value\": 3"},
                                                      {"user>>>sub_12@node_9>>>traffic>>>uplink", "\"value\": 3"},
                                                      {"user>>>xsub_12@node_7>>>traffic>>>uplink", "\"value\": 3"}})}}),
       .out = both_zero},
      {.name = "Xray refusing: its complaint is not a number",
       .xray = {"/usr/local/bin/xray"},
       .state = with({{"query.err", "failed to query stats: rpc error: code = Unavailable desc = 127.0.0.1:10085\n"},
                      {"query.status", "1"}}),
       .out = both_zero},
      {.name = "binary noise around the values",
       .xray = {"/usr/local/bin/xray"},
       .state = with({{"query-10085.out", "\x00\xff{\"name\": \""s + kUplink + "\",\x00 \"value\": \"12345\"}\xc3(\n"s}}),
       .out = "7 12345 0 OK\n9 0 0 OK\nEND\n"},
      {.name = "a long digit string passes through for the panel to judge",
       .xray = {"/usr/local/bin/xray"},
       .state = with({{"query-10085.out", query_json({{kUplink, "\"value\": 123456789012345678901234567890"}})}}),
       .out = "7 123456789012345678901234567890 0 OK\n9 0 0 OK\nEND\n"},
      {.name = "listening per netstat only",
       .xray = {"/usr/local/bin/xray"},
       .state = {{"active", ""}, {"netstat-ports", "10085\n10092\n"}},
       .out = both_zero},
      {.name = "listening per lsof only",
       .xray = {"/usr/local/bin/xray"},
       .state = {{"active", ""}, {"lsof-ports", "10085\n10092\n"}},
       .out = both_zero},
      {.name = "/usr/bin when /usr/local/bin holds no executable",
       .xray = {"/usr/local/bin/xray:644", "/usr/bin/xray", "/opt/xray/xray"},
       .state = listening,
       .out = both_zero,
       .xray_ran_as = "/usr/bin/xray"},
      {.name = "/opt/xray", .xray = {"/opt/xray/xray", "PATH"}, .state = listening, .out = both_zero,
       .xray_ran_as = "/opt/xray/xray"},
      {.name = "found on PATH", .xray = {"PATH"}, .state = listening, .out = both_zero, .xray_ran_as = "PATH"},
  };
  for (const auto& c : cases) {
    // A new relay per case, so that no state file, placed stub or logged call carries over.
    FakeRelay relay;
    // The last three cases show the search order by what is present: /usr/bin wins over /opt/xray
    // when the copy in /usr/local/bin cannot be run, /opt/xray wins over PATH, and PATH is used
    // when it is all there is.
    for (const std::string& where : c.xray) {
      const bool executable = !where.ends_with(":644");
      // Cuts off the four characters of ":644", so "/usr/local/bin/xray:644" is placed at
      // /usr/local/bin/xray with mode 644.
      relay.xray_at(executable ? where : where.substr(0, where.size() - 4), executable);
    }
    for (const auto& [file, content] : c.state) relay.set(file, content);

    const RunResult r = relay.run(server_stats_script({{7, 10085}, {9, 10092}}));
    // Zero in the error cases too: trouble with a node is reported in its line, not through the
    // exit status.
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // Covers Xray's own complaint in the refusing case as well as the noise of the port tools.
    EXPECT_EQ(r.err, "") << c.name;
    // Per node one Xray call; the services and the ports are asked once.
    const std::string systemctl = (relay.dir() / "bin" / "systemctl").string() + " is-active xray-node-7 xray-node-9";
    // Without a usable Xray the script must answer before asking about services, hence no call at
    // all. Otherwise a single call names both units.
    const std::vector<std::string> service_checks =
        c.xray_ran_as.empty() ? std::vector<std::string>{} : std::vector<std::string>{systemctl};
    EXPECT_EQ(relay.calls("systemctl"), service_checks) << c.name;
    // An upper bound, because netstat is only of use when ss has not settled the matter. lsof is
    // not counted here: its stub looks up one port per call.
    EXPECT_LE(relay.calls("ss").size(), 1u) << c.name;
    EXPECT_LE(relay.calls("netstat").size(), 1u) << c.name;
    std::vector<std::string> xray_calls;
    const std::string as = c.xray_ran_as == "PATH" ? (relay.dir() / "bin" / "xray").string() : c.xray_ran_as;
    // The full list is compared, so the order of the nodes counts, and an extra call such as a
    // version check or a query to a stopped node's port would fail.
    for (int port : c.queried) xray_calls.push_back(as + " api statsquery --server=127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(relay.calls("xray"), xray_calls) << c.name;
  }
}

// The reset reply is "ok" in all three cases, so it says that the script ran and not that any
// counter was reset.
TEST_F(TrafficScriptRun, ResetPrintsOkWhateverXraySays) {
  struct Case {
    std::string name;
    bool xray;
    std::map<std::string, std::string> state;
  };
  // The steering files are named "none" because the last argument of the reset call is "-reset",
  // which ends in neither uplink nor downlink, and "stats" is not "statsquery"; the stub therefore
  // falls through to that name.
  const std::vector<Case> cases = {
      {"Xray resets", true, {}},
      {"Xray refuses", true, {{"none.err", "failed to get stats: rpc error\n"}, {"none.status", "1"}}},
      {"no Xray", false, {}},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    if (c.xray) relay.xray_at("/usr/local/bin/xray");
    for (const auto& [file, content] : c.state) relay.set(file, content);
    const RunResult r = relay.run(reset_script(10092));
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, "ok\n") << c.name;
    // The script's redirect also has to swallow bash's message about a missing program in the case
    // without Xray.
    EXPECT_EQ(r.err, "") << c.name;
    // Exactly one call with the -reset flag, and on the port given to the script.
    EXPECT_EQ(relay.calls("xray"),
              c.xray ? std::vector<std::string>{"/usr/local/bin/xray api stats --server=127.0.0.1:10092 -reset"}
                     : std::vector<std::string>{})
        << c.name;
  }
}

// Made to tell lines from occurrences and whole words from parts. The quoted word "stats" is on
// two lines, the first member and the note; "StatsService" and "statsUserUplink" do not count. The
// quoted "api" is on three lines, although the routing line holds it twice, so counting
// occurrences would give 4 where the report must say 3.
const std::string kConfig7 = R"({
  "stats": {},
  "api": {
    "tag": "api",
    "services": ["StatsService"]
  },
  "policy": {"levels": {"0": {"statsUserUplink": true}}},
  "routing": {"rules": [{"inboundTag": ["api"], "outboundTag": "api"}]},
  "note": "stats"
}
)";

// Numbered lines make a cut visible: the first 50 lines of a 60-line output equal the 50-line
// output, while a cut at another place or from the other end would differ.
std::string statsquery_output(int lines) {
  std::string out;
  for (int i = 1; i <= lines; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Compares the whole diagnosis report, put together from blocks shared by the cases. The sections
// are independent: a failed check is reported and the later headings still follow.
TEST_F(TrafficScriptRun, DiagnosisReport) {
  // The Xray stub prints two lines for its version, and only the first belongs in the report.
  const std::string found_xray =
      "1. Xray路径检查:\n"
      "   找到Xray: /usr/local/bin/xray\n"
      "   版本: Xray 1.8.24 (Xray, Penetrates Everything.) 6baad79 (go1.22.5 linux/amd64)\n"
      "\n"
      "2. 服务状态检查:\n"
      "   服务名: xray-node-7\n"
      "   状态: 运行中\n"
      "\n";
  const std::string config_found =
      "4. 配置文件检查:\n"
      "   配置文件存在: /etc/xray/config_7.json\n"
      "   stats配置: 2 处\n"
      "   api配置: 3 处\n"
      "\n";
  // Unlike the statistics script, this one shows Xray's error text in the report itself, followed
  // by its own failure line. The uplink succeeds and the downlink fails, so both outcomes are
  // covered in one run.
  const std::string counters =
      "5. 流量获取测试:\n"
      "   上行流量:\n" +
      pretty_json(kUplink, "\"value\": \"12345\"") +
      "\n"
      "   下行流量:\n"
      "failed to get stats: rpc error: code = Unknown desc = not found\n"
      "   获取失败\n"
      "\n"
      "6. 所有可用统计项:\n" +
      statsquery_output(50) + "\n";
  const std::string head = "=== 流量统计调试信息 ===\n\n";
  const std::string tail = "\n=== 调试完成 ===\n";
  struct Case {
    std::string name;
    bool everything;
    int port;
    std::string out;
  };
  // In the second case ss still lists 10085 while the script is asked about 10092, so the port
  // counts as closed, yet the counters are queried all the same. The ss stub also prints a
  // listener on 443 in all cases, which must not be taken for the node's port. With nothing
  // installed, sections 5 and 6 keep their headings and stay empty.
  const std::vector<Case> cases = {
      {"everything in place", true, 10085,
       head + found_xray +
           "3. API端口检查 (10085):\n"
           "   端口10085: 正在监听\n"
           "LISTEN 0      4096       127.0.0.1:10085      0.0.0.0:*    users:((\"xray\",pid=4242,fd=3))\n"
           "\n" +
           config_found + counters + tail},
      {"the node's port is not the one listening", true, 10092,
       head + found_xray +
           "3. API端口检查 (10092):\n"
           "   端口10092: 未监听\n"
           "\n" +
           config_found + counters + tail},
      {"nothing there", false, 10085,
       head +
           "1. Xray路径检查:\n"
           "   未找到Xray\n"
           "\n"
           "2. 服务状态检查:\n"
           "   服务名: xray-node-7\n"
           "   状态: 未运行\n"
           "\n"
           "3. API端口检查 (10085):\n"
           "   端口10085: 未监听\n"
           "\n"
           "4. 配置文件检查:\n"
           "   配置文件不存在\n"
           "\n"
           "5. 流量获取测试:\n"
           "\n"
           "6. 所有可用统计项:\n"
           "\n" +
           tail},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    if (c.everything) {
      relay.xray_at("/usr/local/bin/xray");
      // A second copy that must stay unused: the report and the logged calls both name the one in
      // /usr/local/bin.
      relay.xray_at("/usr/bin/xray");
      relay.set("active");
      relay.set("ss-ports", "10085\n");
      // The up, down and query files are not tied to a port, so they answer for 10085 and 10092
      // alike.
      relay.set("up.out", pretty_json(kUplink, "\"value\": \"12345\""));
      relay.set("down.err", "failed to get stats: rpc error: code = Unknown desc = not found\n");
      relay.set("down.status", "1");
      // Ten lines more than the report may show.
      relay.set("query.out", statsquery_output(60));
      test::write_file(relay.dir() / "config_7.json", kConfig7);
      // Written to the temporary directory first and copied inside the namespace, where /etc is an
      // overlay, so the machine's own /etc gets no such file.
      relay.setup("mkdir -p /etc/xray && cp " + (relay.dir() / "config_7.json").string() + " /etc/xray/");
    }
    const RunResult r = relay.run(diagnosis_script(7, c.port));
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.everything) {
      const std::string server = "--server=127.0.0.1:" + std::to_string(c.port);
      // Also fixes the order and shows that the failed downlink call is not repeated.
      EXPECT_EQ(relay.calls("xray"), (std::vector<std::string>{
                                         "/usr/local/bin/xray version",
                                         "/usr/local/bin/xray api stats " + server + " -name " + kUplink,
                                         "/usr/local/bin/xray api stats " + server + " -name " + kDownlink,
                                         "/usr/local/bin/xray api statsquery " + server,
                                     }))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::traffic_scripts
