/*
 * Runs a simulated server in its own Linux namespaces and gives tests SSH access to it. The
 * constructor starts the namespaces through setup.sh, then a loopback listener; its thread hands
 * each accepted socket to a new sshd entered into those namespaces. Helpers such as file() and
 * write_file() do not use SSH: they run bash inside through nsenter and run_process. The settings
 * for later connections are shared with the accepting thread under State::mutex. stop_all() tears
 * everything down, also after a constructor that failed halfway.
 */
#include "support/relay_simulator.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "security/random.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::filesystem::path kRelayDir = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "relay";
// Children get this fixed environment, not the test process's, so its locale, proxy or other
// variables cannot change what the scripts do.
const char* const kCleanEnv[] = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                 "HOME=/root", "LANG=C.UTF-8", nullptr};

std::string hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  // Two digits per byte, high half first: 0xA7 becomes "a7", so 8 bytes give 16 characters.
  for (const unsigned char c : security::random_bytes(bytes)) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// Reads errno, so it must be called before anything else that could change it.
std::runtime_error sys_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes a descriptor once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Leaves -1 in the source, so just one of the two objects closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test, moving an object into itself would close the descriptor it should keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Returns the read end first, then the write end. Close-on-exec keeps both out of other children
// this process may start at the same time.
std::pair<Fd, Fd> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw sys_error("pipe2");
  return {Fd(p[0]), Fd(p[1])};
}

// Starts `argv` with the given standard descriptors; the child inherits no
// other descriptor (libssh's client sockets in this process are not
// close-on-exec, and a leaked copy would keep a connection open).
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 copies do not carry close-on-exec, so descriptors 0 to 2 survive into the new program.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // Has to follow the dup2 actions, which still need the original descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  // Borrows the strings' own storage, so argv must stay unchanged until posix_spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] must be a path: posix_spawn, unlike posix_spawnp, does not search PATH.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), const_cast<char* const*>(kCleanEnv));
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error code instead of setting errno, which sys_error reads.
    errno = rc;
    throw sys_error("posix_spawn " + argv[0]);
  }
  return pid;
}

// Waits for the child and gives its status as a shell does: an exit code as it is, a signal as 128
// plus its number, so SIGKILL (9) gives 137.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Fd open_or_throw(const std::filesystem::path& p, int flags) {
  // The mode matters only when O_CREAT is among the flags; the logs are then readable by their
  // owner alone.
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw sys_error("open " + p.string());
  return Fd(fd);
}

std::string sha512_crypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)) throw sys_error("crypt_gensalt_rn");
  // crypt_data is a large structure, so it lives on the heap; it has to be zeroed before its first
  // use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
  // crypt_rn can also report failure by a string beginning with '*', which is no hash.
  if (hash == nullptr || hash[0] == '*') throw sys_error("crypt_rn");
  return hash;
}

// write(2) that reports a reader gone as EPIPE instead of killing the test
// process with SIGPIPE.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_signal;
  sigset_t old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // SIGPIPE is blocked for this thread only, so a failed write leaves it pending instead of
  // delivering it.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const ssize_t written = ::write(fd, data, n);
  if (written < 0 && errno == EPIPE) {
    const int saved = errno;
    const timespec no_wait{};
    // Takes the pending signal away before the old mask returns; otherwise it would be delivered
    // at that moment. The zero timeout keeps this from waiting when none is pending.
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

// `s` as one single-quoted shell word.
std::string quoted(const std::string& s) {
  // A quote inside closes the word, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  std::string q = "'";
  for (const char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// A newline at the end adds no empty element: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// Feeds the input and collects both outputs in one poll loop, so that neither side blocks on a
// full pipe. Past `limit` the child is killed; its status is then normally 137 and a note is added
// to `err`. What was read up to then is kept.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::seconds limit, const std::string& input) {
  auto [out_r, out_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();
  auto [in_r, in_w] = make_pipe();
  const pid_t pid = spawn(argv, in_r.get(), out_w.get(), err_w.get());
  // The child has its own copies. While this process held the write ends, the reads below would
  // never see the end of the output.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  // With no input the child must see end of file at once; a program reading standard input would
  // otherwise wait.
  if (input.empty()) in_w.reset();

  ProcessResult result;
  const auto deadline = Clock::now() + limit;
  bool out_open = true;
  bool err_open = true;
  bool killed = false;
  char buf[65536];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // poll ignores entries with a negative descriptor, so finished streams stay in the array and
    // the indexes keep their meaning.
    pollfd fds[3] = {{out_open ? out_r.get() : -1, POLLIN, 0},
                     {err_open ? err_r.get() : -1, POLLIN, 0},
                     {in_w.get(), POLLOUT, 0}};
    // An interrupted poll leaves revents at 0, so the round does nothing and the loop checks the
    // deadline again.
    if (::poll(fds, 3, static_cast<int>(std::min<long>(left, 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and the read
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write_without_sigpipe(in_w.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing the pipe after the last byte tells the child that its input is complete. It is
      // also closed when the child stopped reading, which is no error here: its output is still
      // collected.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_w.reset();
    }
  }
  result.status = wait_status(pid);
  if (killed) result.err += "\n[killed after " + std::to_string(limit.count()) + " s]";
  return result;
}

// Holds the processes, descriptors and settings behind the simulator. The accepting thread uses it
// through a plain pointer, so stop_all() must have joined that thread before the object goes away.
struct RelaySimulator::State {
  TempDir dir;
  std::string password = "Relay-" + hex(8) + "!$";
  pid_t unshare_pid = -1;
  pid_t init_pid = -1;  // the namespace's init, as this process sees it
  Fd listener;
  int port = 0;
  // A byte written to wake_w makes the accepting thread's poll return at once and ends its loop.
  Fd wake_r;
  Fd wake_w;
  Fd sshd_log;
  std::thread acceptor;

  struct Connection {
    Fd socket;
    pid_t pid = -1;  // -1 for a silent connection
  };
  mutable std::mutex mutex;  // guards the members below
  std::vector<Connection> connections;
  bool silent = false;
  int accepted = 0;  // connections accepted so far
  int delay_ms = 0;  // one way, on every new connection
  std::string key_type = "ed25519";
  std::vector<std::string> session_env;  // NAME=value
  pid_t http_pid = -1;

  // Puts nsenter in front of a command so that it runs in the namespaces of init_pid, with that
  // process's root and working directory. It is usable only after start_namespace() has set
  // init_pid.
  std::vector<std::string> enter(std::vector<std::string> command) const {
    std::vector<std::string> argv = {"/usr/bin/nsenter", "--target", std::to_string(init_pid), "--mount", "--net",
                                     "--pid", "--uts", "--ipc", "--root", "--wd", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // Starts unshare with setup.sh and waits up to 60 seconds for one line on its standard output,
  // "ready <pid>". Standard error goes to setup.log, which becomes part of the exception when that
  // line does not come.
  void start_namespace() {
    const auto layers = dir.path() / "layers";
    std::filesystem::create_directories(layers);
    auto [ready_r, ready_w] = make_pipe();
    const Fd null_in = open_or_throw("/dev/null", O_RDONLY);
    const Fd setup_log = open_or_throw(dir.path() / "setup.log", O_WRONLY | O_CREAT | O_TRUNC);
    unshare_pid = spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "--net", "--pid", "--uts", "--ipc",
                         "--fork", "--kill-child", "/bin/bash", (kRelayDir / "setup.sh").string(), layers.string(),
                         kRelayDir.string(), sha512_crypt(password)},
                        null_in.get(), ready_w.get(), setup_log.get());
    // With our write end closed, a setup script that exits early ends the wait by end of file
    // instead of by the deadline.
    ready_w.reset();
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{ready_r.get(), POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char c[256];
      const ssize_t n = ::read(ready_r.get(), c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<std::size_t>(n));
    }
    if (line.rfind("ready ", 0) != 0) {
      stop_namespace();
      throw std::runtime_error("relay simulator did not start (needs root, unshare, overlayfs, sshd): " +
                               read_file(dir.path() / "setup.log"));
    }
    // Skips the 6 characters of "ready ": "ready 4321" gives 4321.
    init_pid = std::stoi(line.substr(6));
  }

  void stop_namespace() {
    // Resets unshare_pid after the wait, so a second call, as from stop_all() after a failed
    // start, does nothing.
    if (unshare_pid > 0) {
      // --kill-child: the namespace's init dies with unshare, and with it
      // every process of the namespace.
      ::kill(unshare_pid, SIGKILL);
      wait_status(unshare_pid);
      unshare_pid = -1;
    }
  }

  void start_listener() {
    listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) throw sys_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free one, so several simulators can run at once; getsockname
    // below reads the choice.
    addr.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw sys_error("bind");
    if (::listen(listener.get(), 64) != 0) throw sys_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    auto [r, w] = make_pipe();
    wake_r = std::move(r);
    wake_w = std::move(w);
    sshd_log = open_or_throw(dir.path() / "sshd.log", O_WRONLY | O_CREAT | O_APPEND);
    // Comes last: the thread uses the listener, the wake pipe and the log from its first round.
    acceptor = std::thread([this] { accept_loop(); });
  }

  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}};
      ::poll(fds, 2, 200);
      // Tested before the listener, so no connection is accepted once stopping has begun.
      if (fds[1].revents != 0) return;
      // The 200 ms poll limit brings this about even when no new client comes.
      reap_connections();
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (socket.get() < 0) continue;
      // Held while the settings are read and the connection is recorded, so each connection gets
      // one consistent set and later changes affect only later ones.
      std::lock_guard lock(mutex);
      Connection c{std::move(socket), -1};
      ++accepted;
      // A silent connection is accepted and kept open with no process behind it, so the client
      // connects but receives no SSH greeting.
      if (!silent) {
        // One sshd in inetd mode per connection, inside the namespaces.
        const std::string key = "/etc/ssh/ssh_host_" + key_type + "_key";
        std::vector<std::string> argv =
            enter({"/usr/sbin/sshd", "-i", "-e", "-o", "HostKey=" + key, "-o", "UsePAM=no", "-o",
                   "PasswordAuthentication=yes", "-o", "KbdInteractiveAuthentication=no", "-o",
                   "PermitRootLogin=yes", "-o", "LogLevel=VERBOSE"});
        for (const std::string& assignment : session_env) argv.insert(argv.end(), {"-o", "SetEnv=" + assignment});
        // Puts the delaying program in front of the whole command; it gets the delay and then the
        // command as arguments. For a 100 ms round trip the delay is 50.
        if (delay_ms > 0)
          argv.insert(argv.begin(), {"/usr/bin/python3", (kRelayDir / "delay_relay.py").string(),
                                     std::to_string(delay_ms)});
        // The socket is both standard input and output, as sshd -i expects; its messages go to the
        // log that logins() counts in.
        c.pid = spawn(argv, c.socket.get(), c.socket.get(), sshd_log.get());
      }
      connections.push_back(std::move(c));
    }
  }

  // Our copy of a finished sshd's socket is closed, so the client sees the end.
  void reap_connections() {
    std::lock_guard lock(mutex);
    std::erase_if(connections, [](const Connection& c) {
      // A silent connection has no process to wait for and stays until stop_all().
      if (c.pid < 0) return false;
      int status = 0;
      // waitpid gives 0 while the process runs and its pid once it has ended, which also clears
      // the zombie. Erasing the entry closes the socket.
      return ::waitpid(c.pid, &status, WNOHANG) == c.pid;
    });
  }

  // Stops the accepting thread first, so that no connection can appear during the cleanup, then
  // the namespaces, then the helper processes outside them. Each step checks whether its part was
  // started, so it also works on a half-built state.
  void stop_all() {
    if (acceptor.joinable()) {
      const char x = 'x';
      [[maybe_unused]] const auto n = ::write(wake_w.get(), &x, 1);
      acceptor.join();
    }
    stop_namespace();
    std::lock_guard lock(mutex);
    for (auto& c : connections) {
      ::shutdown(c.socket.get(), SHUT_RDWR);
      if (c.pid > 0) {
        ::kill(c.pid, SIGKILL);
        // Collects the killed process, so no zombie stays behind in the test process.
        wait_status(c.pid);
      }
    }
    connections.clear();
    if (http_pid > 0) {
      ::kill(http_pid, SIGKILL);
      wait_status(http_pid);
      http_pid = -1;
    }
  }
};

// The destructor does not run when the constructor throws, hence the cleanup here before the
// exception goes on.
RelaySimulator::RelaySimulator() : state_(std::make_unique<State>()) {
  try {
    state_->start_namespace();
    state_->start_listener();
  } catch (...) {
    state_->stop_all();
    throw;
  }
}

RelaySimulator::~RelaySimulator() { state_->stop_all(); }

int RelaySimulator::port() const { return state_->port; }

const std::string& RelaySimulator::password() const { return state_->password; }

std::string RelaySimulator::host_public_key() const {
  std::string type;
  {
    // Copies the type and lets go of the mutex before the file is read, so the accepting thread is
    // not held up by that command.
    std::lock_guard lock(state_->mutex);
    type = state_->key_type;
  }
  std::istringstream in(file("/etc/ssh/ssh_host_" + type + "_key.pub"));
  std::string algorithm, key;
  in >> algorithm >> key;
  // Keeps the algorithm and the key and drops the comment that follows them in a .pub file.
  return algorithm + " " + key;
}

std::string RelaySimulator::host_key_fingerprint() const {
  std::string type;
  {
    std::lock_guard lock(state_->mutex);
    type = state_->key_type;
  }
  const auto r = run_inside("ssh-keygen -E sha256 -lf /etc/ssh/ssh_host_" + type + "_key.pub");
  std::istringstream in(r.out);
  std::string bits, fingerprint;
  in >> bits >> fingerprint;
  // ssh-keygen prints the size, the fingerprint and then the comment; from "256 SHA256:abc
  // root@relay-sim (ED25519)" this takes "SHA256:abc".
  return fingerprint;
}

void RelaySimulator::set_latency(std::chrono::milliseconds round_trip) {
  std::lock_guard lock(state_->mutex);
  // Stored as the one-way delay in whole milliseconds: 80 gives 40, and 75 is rounded down to 37.
  // Open connections keep the delay they started with.
  state_->delay_ms = static_cast<int>(round_trip.count() / 2);
}

void RelaySimulator::set_silent(bool silent) {
  std::lock_guard lock(state_->mutex);
  state_->silent = silent;
}

void RelaySimulator::drop_connections() {
  std::lock_guard lock(state_->mutex);
  // shutdown acts on the connection itself, so it ends even though sshd holds its own copy of the
  // socket; closing our copy would not do that. The entries stay until they are reaped or stopped.
  for (auto& c : state_->connections) ::shutdown(c.socket.get(), SHUT_RDWR);
}

int RelaySimulator::connections() const {
  std::lock_guard lock(state_->mutex);
  // A running total that also includes silent and finished connections, so tests should compare
  // two readings.
  return state_->accepted;
}

// Counts sshd's own log messages, so a connection that failed to authenticate adds to
// connections() but not here.
int RelaySimulator::logins() const {
  const std::string log = read_file(state_->dir.path() / "sshd.log");
  int count = 0;
  for (std::size_t at = log.find("Accepted password for "); at != std::string::npos;
       at = log.find("Accepted password for ", at + 1))
    ++count;
  return count;
}

void RelaySimulator::change_host_key(const std::string& type) {
  if (type != "ed25519" && type != "ecdsa" && type != "rsa") throw std::invalid_argument("key type " + type);
  const std::string key = "/etc/ssh/ssh_host_" + type + "_key";
  // Removes the keys of every type, so the old identity is gone. Each connection starts a new
  // sshd, so no restart is needed.
  const auto r = run_inside("rm -f /etc/ssh/ssh_host_* && ssh-keygen -q -t " + type + " -N '' -C root@relay-sim -f " +
                            key);
  if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
  std::lock_guard lock(state_->mutex);
  // Set only after the key exists, so a failed ssh-keygen does not point later connections at a
  // missing file.
  state_->key_type = type;
}

long long RelaySimulator::last_pid() const {
  // Builtins only: the reading starts no process but its own bash.
  const auto r = run_inside("read -r pid </proc/sys/kernel/ns_last_pid; echo \"$pid\"");
  if (r.status != 0) throw std::runtime_error("cannot read the last process id: " + r.err);
  return std::stoll(r.out);
}

ProcessResult RelaySimulator::run_inside(const std::string& command, const std::string& input) const {
  // After 120 seconds the command is killed and the result says so in `err`; a failing command
  // does not throw here, so callers check `status`.
  return run_process(state_->enter({"/bin/bash", "-c", command}), std::chrono::seconds(120), input);
}

// Files are reached through a shell inside the namespaces, never through
// /proc/PID/root: an absolute symlink there (such as /var/run -> /run) would
// resolve against this machine's root.
std::string RelaySimulator::file(const std::string& path) const {
  // "--" keeps a path that begins with a dash from being read as an option, and the quoting keeps
  // the shell from changing it.
  const auto r = run_inside("cat -- " + quoted(path));
  if (r.status != 0) throw std::runtime_error("no file " + path + ": " + r.err);
  return r.out;
}

bool RelaySimulator::exists(const std::string& path) const {
  return run_inside("test -e " + quoted(path)).status == 0;
}

void RelaySimulator::write_file(const std::string& path, const std::string& content) const {
  const std::string p = quoted(path);
  // Makes missing parent directories first. The content travels through standard input, so it
  // needs no quoting and has no command-line length limit.
  const auto r = run_inside("mkdir -p -- \"$(dirname -- " + p + ")\" && cat > " + p, content);
  if (r.status != 0) throw std::runtime_error("cannot write " + path + ": " + r.err);
}

std::vector<std::string> RelaySimulator::list_dir(const std::string& path) const {
  // Lists hidden entries but not "." and "..", in byte order, so expected lists do not depend on
  // the locale.
  const auto r = run_inside("cd -- " + quoted(path) + " && LC_ALL=C ls -A1");
  if (r.status != 0) throw std::runtime_error("cannot list " + path + ": " + r.err);
  return lines_of(r.out);
}

std::vector<std::string> RelaySimulator::stub_calls(const std::string& command) const {
  const auto p = "/run/velmora-relay/calls/" + command;
  // No file means no recorded call, which is an empty list, whereas file() would throw.
  if (!exists(p)) return {};
  return lines_of(file(p));
}

void RelaySimulator::add_stub(const std::string& command, const std::string& behaviour) const {
  const auto p = "/usr/lib/velmora-relay/behaviour/" + command;
  // An empty behaviour removes what an earlier call stored; the stub itself is installed in both
  // cases.
  if (behaviour.empty()) {
    run_inside("rm -f -- " + quoted(p));
  } else {
    write_file(p, behaviour + "\n");
  }
  const auto r = run_inside("/usr/lib/velmora-relay/install-stub " + quoted(command));
  if (r.status != 0) throw std::runtime_error("install-stub " + command + ": " + r.err);
}

void RelaySimulator::remove_command(const std::string& command) const {
  const auto r = run_inside("/usr/lib/velmora-relay/install-stub --remove " + quoted(command));
  if (r.status != 0) throw std::runtime_error("install-stub --remove " + command + ": " + r.err);
}

void RelaySimulator::install_xray() const {
  const auto r = run_inside("install -D -m 0755 /usr/lib/velmora-relay/fake-xray /usr/local/bin/xray");
  if (r.status != 0) throw std::runtime_error("cannot install the fake Xray: " + r.err);
}

std::string RelaySimulator::xray_installer() {
  // Accepts only "install" as its first argument and exits 2 otherwise, so a wrong call shows up
  // as a failure.
  return "#!/bin/bash\n[ \"$1\" = install ] || exit 2\n"
         "install -D -m 0755 /usr/lib/velmora-relay/fake-xray /usr/local/bin/xray\necho \"installed Xray\"\n";
}

void RelaySimulator::set_xray_counter(int stats_port, const std::string& name, long long value) const {
  // One file per counter, in a directory per statistics port, so nodes on different ports have
  // separate values.
  write_file("/run/velmora-relay/stats/" + std::to_string(stats_port) + "/" + name, std::to_string(value));
}

bool RelaySimulator::node_service_active(long long id) const {
  return run_inside("systemctl is-active --quiet xray-node-" + std::to_string(id)).status == 0;
}

void RelaySimulator::install_certificate(const std::string& domain, int days) const {
  const std::string live = "/etc/letsencrypt/live/" + domain;
  // The certificate is self-signed and written under the names certbot uses. openssl's messages
  // are sent to standard output, which is why the exception below quotes r.out.
  const auto r = run_inside("set -e; mkdir -p " + quoted(live) + "; cd " + quoted(live) +
                            "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj " +
                            quoted("/CN=" + domain) + " -addext " + quoted("subjectAltName=DNS:" + domain) +
                            " -days " + std::to_string(days) + " -keyout privkey.pem -out fullchain.pem 2>&1");
  if (r.status != 0) throw std::runtime_error("cannot make a certificate: " + r.out);
}

void RelaySimulator::set_session_environment(const std::string& name, const std::string& value) {
  std::lock_guard lock(state_->mutex);
  state_->session_env.push_back(name + "=" + value);
}

std::string RelaySimulator::serve_file_over_http(const std::string& path, const std::string& content) {
  std::string relative = path;
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  write_file("/run/velmora-relay/www/" + relative, content);
  std::lock_guard lock(state_->mutex);
  // The server is started once, on first use; later calls only add files to the directory it
  // serves.
  if (state_->http_pid < 0) {
    const Fd null_in = open_or_throw("/dev/null", O_RDONLY);
    const Fd log = open_or_throw(state_->dir.path() / "http.log", O_WRONLY | O_CREAT | O_APPEND);
    state_->http_pid = spawn(state_->enter({"/usr/bin/python3", "-m", "http.server", "80", "--bind", "127.0.0.1",
                                            "--directory", "/run/velmora-relay/www"}),
                             null_in.get(), log.get(), log.get());
    // Tries up to 100 times, 0.1 s apart, so the returned URL can be fetched at once. The address
    // is reachable only inside the simulator's network.
    const auto r = run_inside(
        "for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1/ && exit 0; sleep 0.1; done; exit 1");
    if (r.status != 0) {
      throw std::runtime_error("HTTP server in the relay simulator did not start: " +
                               read_file(state_->dir.path() / "http.log"));
    }
  }
  return "http://127.0.0.1/" + relative;
}

}  // namespace velmora::test
