/*
 * Plays the far end of SOCKS5 connections over loopback sockets. The scripted server accepts on
 * one thread and runs the script for each connection on another; these threads share the received
 * bytes and the count of open connections under one mutex. The real proxy is a child process,
 * started on a port that was free a moment before and probed until it answers. Waiting loops poll
 * in short slices and look at a stop flag, which lets the destructors join their threads without
 * closing a socket under them.
 */
#include "support/socks5_double.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel choose, and bound_port() then tells which it took. A failed bind or
// listen returns -1, so that a caller can try another address; only a failed socket() throws.
int listen_on(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // close() may overwrite errno, so the reason for the failure is kept across it.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Waits up to 100 ms for `fd` to become readable.
bool readable(int fd) {
  // A peer that has closed also counts as readable: the following recv() returns 0, which is how
  // serve() notices the end. The 100 ms limit bounds how long a loop takes to see its stop flag.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 100) > 0;
}

bool can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Pairs digits across whatever stands between them: `high` holds the first digit of a pair, or -1
// between pairs. "05 0a" gives the bytes 5 and 10; an odd digit left at the end throws.
std::string hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char shifted right would index before the start of `digits`.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

Socks5Step expect(std::size_t n) { return {Socks5Step::Kind::expect, n, {}, {}}; }
Socks5Step reply(std::string bytes) { return {Socks5Step::Kind::reply, 0, std::move(bytes), {}}; }
Socks5Step trickle(std::string bytes, std::chrono::milliseconds gap) {
  return {Socks5Step::Kind::trickle, 0, std::move(bytes), gap};
}
Socks5Step hang_up() { return {Socks5Step::Kind::hang_up, 0, {}, {}}; }

ScriptedSocks5::ScriptedSocks5(std::vector<Socks5Step> script) : script_(std::move(script)) {
  listen_fd_ = listen_on("127.0.0.1", 0);
  if (listen_fd_ < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = bound_port(listen_fd_);
  // Started last, since the thread uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedSocks5::~ScriptedSocks5() {
  // The acceptor is joined first: after that nothing adds to `workers_`, and the loop over it is
  // safe from changes.
  stop_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

void ScriptedSocks5::accept_loop() {
  while (!stop_) {
    if (!readable(listen_fd_)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      // The slot is taken at accept time, which keeps the records in accept order. The worker gets
      // an index, not a reference, because the vector may move its strings as it grows. `active_`
      // rises here too, so connections() can't see zero before the worker has begun.
      index = received_.size();
      received_.emplace_back();
      ++active_;
    }
    workers_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void ScriptedSocks5::serve(int fd, std::size_t index) {
  // Reads what is there into the record; false once the client has closed.
  auto read_some = [&](std::size_t limit) -> std::ptrdiff_t {
    char buf[4096];
    // An expect step never takes more than it still lacks: with 5 bytes waiting, expect(3) records
    // 3 and leaves 2 for the next step.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit), 0);
    if (n > 0) {
      std::lock_guard lock(mu_);
      received_[index].append(buf, static_cast<std::size_t>(n));
    }
    return n;
  };
  auto send_bytes = [&](std::string_view b) {
    while (!b.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test program. A send may take only part, hence the loop.
      ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };

  bool open = true;
  for (const auto& step : script_) {
    if (!open || stop_) break;
    switch (step.kind) {
      case Socks5Step::Kind::expect: {
        std::size_t got = 0;
        while (got < step.count && !stop_) {
          if (!readable(fd)) continue;
          auto n = read_some(step.count - got);
          if (n <= 0) {
            open = false;
            break;
          }
          got += static_cast<std::size_t>(n);
        }
        break;
      }
      case Socks5Step::Kind::reply:
        open = send_bytes(step.bytes);
        break;
      case Socks5Step::Kind::trickle:
        for (char c : step.bytes) {
          // Sleeps in 10 ms slices to notice a stop; a gap of 25 ms is thus rounded up to 30.
          for (auto waited = 0ms; waited < step.gap && !stop_; waited += 10ms) std::this_thread::sleep_for(10ms);
          if (!(open = send_bytes(std::string_view(&c, 1)))) break;
        }
        break;
      case Socks5Step::Kind::hang_up:
        open = false;
        break;
    }
    if (step.kind == Socks5Step::Kind::hang_up) break;
  }
  // Silence: keep recording until the client goes away.
  bool hung_up = !script_.empty() && script_.back().kind == Socks5Step::Kind::hang_up;
  while (open && !hung_up && !stop_) {
    if (!readable(fd)) continue;
    if (read_some(4096) <= 0) break;
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  --active_;
  cv_.notify_all();
}

std::vector<std::string> ScriptedSocks5::connections(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // With no connection accepted yet this returns at once. After a timeout the result holds what
  // has been recorded so far.
  cv_.wait_for(lock, wait, [&] { return active_ == 0; });
  return received_;
}

Microsocks::Microsocks() { start({}); }

Microsocks::Microsocks(const std::string& username, const std::string& password) {
  start({"-u", username, "-P", password});
}

void Microsocks::start(const std::vector<std::string>& extra_args) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = unused_loopback_port();
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "microsocks", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start microsocks (is the package installed?)");
    pid_ = pid;

    // Each round probes the port, then checks whether the child has exited, for up to about 5
    // seconds.
    for (auto waited = 0ms; waited < 5s; waited += 20ms) {
      if (can_connect(port_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // the port was taken meanwhile: try another
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Reached with a live child only after the full wait; it is killed and reaped before the next
    // attempt.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  throw std::runtime_error("microsocks did not start");
}

Microsocks::~Microsocks() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Port80Listener::Port80Listener() {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> octet(2, 254);
  for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
    address_ = "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + "." +
               std::to_string(octet(gen));
    fd_ = listen_on(address_, 80);
  }
  if (fd_ < 0) throw std::runtime_error("cannot listen on a loopback port 80");
  thread_ = std::thread([this] {
    while (!stop_) {
      if (!readable(fd_)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // Counted before the close, so a client that sees its connection end finds it in
        // accepted().
        ++accepted_;
        ::close(c);
      }
    }
  });
}

Port80Listener::~Port80Listener() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

int unused_loopback_port() {
  int fd = listen_on("127.0.0.1", 0);
  if (fd < 0) throw std::runtime_error("cannot bind 127.0.0.1");
  int port = bound_port(fd);
  ::close(fd);
  return port;
}

}  // namespace velmora::test
