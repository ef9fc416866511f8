// The relay simulator itself: what later tests rely on, and that nothing a
// script does inside it reaches this machine.
#include "support/relay_simulator.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "remote/ssh_service.hpp"
#include "security/digest.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

// Gives two lower-case digits per byte, the form sha256sum prints: 0xaf becomes "af". The loop
// variable is unsigned because a negative char would index outside the table.
std::string hex_of(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (const unsigned char c : bytes) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// The machine's view of a path: its content, or a marker when absent.
std::string machine_file(const std::string& path) {
  // The error_code overloads report a failed lookup through ec instead of throwing.
  std::error_code ec;
  // Links are tested first because exists() and reading follow them: a dangling link would look
  // absent, and a link moved to a file with equal content would look unchanged.
  if (std::filesystem::is_symlink(path, ec)) return "link:" + std::filesystem::read_symlink(path, ec).string();
  if (!std::filesystem::exists(path, ec)) return "<absent>";
  return test::read_file(path);
}

std::string machine_hostname() {
  // Zero-filled, with one byte less offered to gethostname, so the name is terminated even if it
  // is cut short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(RelaySimulator, ScriptsOverSshCannotChangeTheMachine) {
  test::TempDir dir;
  test::RelaySimulator sim;
  SSHService ssh(dir.path() / "known_hosts");

  // A listener of this machine's loopback that the script will try to reach.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel choose a free one at bind; getsockname below reads
  // it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int machine_port = ntohs(addr.sin_port);

  const std::vector<std::string> watched = {"/etc/sysctl.conf", "/etc/timezone", "/etc/localtime", "/etc/hostname",
                                            "/etc/ssh/sshd_config", "/proc/sys/fs/file-max", "/usr/bin/systemctl",
                                            "/usr/sbin/sysctl", "/usr/bin/apt-get", "/etc/velmora-probe"};
  // Taken before the script runs and kept in the order of watched, so before[i] belongs to
  // watched[i].
  std::vector<std::string> before;
  for (const auto& p : watched) before.push_back(machine_file(p));
  const std::string hostname_before = machine_hostname();

  // Each attempt that may fail prints one of two words, since the script's exit status could not
  // tell which attempt succeeded. The raw string is interrupted once to insert the listener's
  // port. "command -v systemctl" has to stay last, because its path is later read from the last
  // line of the output.
  const std::string script = R"(
systemctl restart sshd
apt-get install -y nginx
sysctl -w fs.file-max=12345
printf '\nnet.ipv4.ip_forward=1\n' >> /etc/sysctl.conf
sysctl -p
timedatectl set-timezone Asia/Tokyo
sed -i 's/^#*Port.*/Port 2222/' /etc/ssh/sshd_config
hostname changed-by-script
touch /etc/velmora-probe
echo 99999 > /proc/sys/fs/file-max 2>/dev/null && echo kernel-written || echo kernel-read-only
curl -s -m 3 http://127.0.0.1:)" + std::to_string(machine_port) +
                             R"(/ >/dev/null && echo machine-reached || echo machine-unreachable
command -v systemctl
)";
  const auto r = ssh.execute_script({"127.0.0.1", sim.port(), "root", ClearSecret(sim.password())}, script, 60);
  ASSERT_TRUE(r.success) << r.err;

  // The commands ran, against the simulator.
  EXPECT_EQ(sim.stub_calls("systemctl"), std::vector<std::string>{"restart sshd"});
  // A recorded call is the argument string without the command name, in call order, so a missing,
  // repeated or reordered call fails the comparison.
  EXPECT_EQ(sim.stub_calls("apt-get"), std::vector<std::string>{"install -y nginx"});
  EXPECT_EQ(sim.stub_calls("sysctl"), (std::vector<std::string>{"-w fs.file-max=12345", "-p"}));
  EXPECT_EQ(sim.stub_calls("timedatectl"), std::vector<std::string>{"set-timezone Asia/Tokyo"});
  // The script appended the setting without spaces around the equals sign; the spaced form comes
  // from the sysctl -p output.
  EXPECT_NE(r.out.find("net.ipv4.ip_forward = 1"), std::string::npos) << "sysctl -p shows what it would set";
  EXPECT_NE(r.out.find("kernel-read-only"), std::string::npos);
  EXPECT_NE(r.out.find("machine-unreachable"), std::string::npos);
  EXPECT_NE(sim.file("/etc/sysctl.conf").find("net.ipv4.ip_forward=1"), std::string::npos);
  EXPECT_EQ(sim.file("/etc/timezone"), "Asia/Tokyo\n");
  EXPECT_TRUE(sim.exists("/etc/velmora-probe"));
  EXPECT_EQ(sim.run_inside("hostname").out, "changed-by-script\n");
  // The stub sits at the command's real path inside the simulator.
  const std::string systemctl_path = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  // The search for the start of the last line began before the final line feed, so the path still
  // ends in one and is cut here. The file at that path must mention the directory where calls are
  // recorded, which the real command would not.
  EXPECT_NE(sim.file(systemctl_path.substr(0, systemctl_path.size() - 1)).find("/run/velmora-relay/calls"),
            std::string::npos);

  // Nothing of it reached this machine.
  for (std::size_t i = 0; i < watched.size(); ++i) {
    EXPECT_EQ(machine_file(watched[i]), before[i]) << watched[i] << " changed on the machine";
  }
  EXPECT_EQ(machine_hostname(), hostname_before);
  // A pending connection makes a listening socket readable. The script has already finished, so a
  // zero timeout is enough: a result of 0 means nothing is waiting.
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection from the simulator reached the machine's loopback";
  ::close(listener);
}

TEST(RelaySimulator, StubsBehaveLikeTheCommandsTheyReplace) {
  test::RelaySimulator sim;
  struct Case {
    std::string command;
    int status;
    std::string output_has;
  };
  // The time zone rows pass a space, a semicolon with a command behind it and a ../ path; each
  // must be refused with status 1. The last row is joined by &&, so status 0 means that all three
  // commands succeeded.
  const Case cases[] = {
      {"sysctl -n net.ipv4.tcp_congestion_control", 0, ""},  // a query reaches the real, read-only sysctl
      {"timedatectl set-timezone Asia/Shanghai && cat /etc/timezone", 0, "Asia/Shanghai"},
      {"timedatectl set-timezone 'Asia/Shang hai'", 1, "Invalid or unknown time zone"},
      {"timedatectl set-timezone 'UTC; touch /tmp/ran'", 1, "Invalid or unknown time zone"},
      {"timedatectl set-timezone ../../etc/passwd", 1, "Invalid or unknown time zone"},
      {"command -v ufw", 1, ""},
      {"command -v firewall-cmd", 1, ""},
      {"yum update -y && dnf install -y x && reboot", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = sim.run_inside(c.command);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Both streams are searched, so a row need not say whether the text goes to standard output or
    // standard error.
    EXPECT_NE((r.out + r.err).find(c.output_has), std::string::npos) << r.out << r.err;
  }
  // Would exist if the zone name "UTC; touch /tmp/ran" had been run as shell code instead of being
  // treated as one argument.
  EXPECT_FALSE(sim.exists("/tmp/ran"));
  EXPECT_FALSE(sim.run_inside("sysctl -n net.ipv4.tcp_congestion_control").out.empty());
  EXPECT_EQ(sim.stub_calls("yum"), std::vector<std::string>{"update -y"});
  EXPECT_EQ(sim.stub_calls("reboot"), std::vector<std::string>{""});

  // A test can add a firewall front-end with its own behaviour, and take it away.
  sim.add_stub("ufw", R"(if [[ $1 == status ]]; then echo "Status: active"; fi)");
  const auto status = sim.run_inside("ufw status && ufw allow 443/tcp");
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "Status: active\n");
  EXPECT_EQ(sim.stub_calls("ufw"), (std::vector<std::string>{"status", "allow 443/tcp"}));
  sim.remove_command("ufw");
  EXPECT_EQ(sim.run_inside("command -v ufw").status, 1);
}

TEST(RelaySimulator, ServesFilesOverHttpInsideItsNetwork) {
  test::RelaySimulator sim;
  // Echoes its arguments, so the output also proves that "install" reached the downloaded script.
  const std::string installer = "#!/bin/bash\necho fake installer \"$@\"\n";
  const std::string url = sim.serve_file_over_http("/xray/install-release.sh", installer);
  EXPECT_EQ(url, "http://127.0.0.1/xray/install-release.sh");
  const auto r = sim.run_inside("curl -fsSL " + url + " -o /tmp/i.sh && sha256sum /tmp/i.sh && bash /tmp/i.sh install");
  ASSERT_EQ(r.status, 0) << r.err;
  // sha256sum prints the digest, two spaces and the path. An equal digest shows that the bytes
  // arrived unchanged through HTTP.
  EXPECT_EQ(r.out, hex_of(security::sha256(installer)) + "  /tmp/i.sh\nfake installer install\n");
  // With -f curl exits non-zero on an HTTP error; without it an error page would count as a
  // successful download.
  EXPECT_NE(sim.run_inside("curl -fsS http://127.0.0.1/xray/missing.sh").status, 0);
}

TEST(RelaySimulator, HostKeyChangesOnRequest) {
  test::RelaySimulator sim;
  const std::string key = sim.host_public_key();
  const std::string fingerprint = sim.host_key_fingerprint();
  // rfind with position 0 can match just at the start, so it acts as a prefix test.
  EXPECT_EQ(key.rfind("ssh-ed25519 ", 0), 0u) << key;
  EXPECT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
  sim.change_host_key("rsa");
  EXPECT_EQ(sim.host_public_key().rfind("ssh-rsa ", 0), 0u);
  EXPECT_NE(sim.host_key_fingerprint(), fingerprint);
  // The new key takes the place of the old one: a leftover ed25519 file would mean the host still
  // had two identities on disk.
  EXPECT_TRUE(contains(sim.list_dir("/etc/ssh"), "ssh_host_rsa_key"));
  EXPECT_FALSE(contains(sim.list_dir("/etc/ssh"), "ssh_host_ed25519_key"));
}

}  // namespace
}  // namespace velmora
