/*
 * Tests a SOCKS5 proxy over one TCP connection: probe() connects, negotiates a method, logs in if
 * asked, then tries CONNECT to the test hosts in turn on the same socket. The helpers report
 * trouble by throwing TimedOut, Refused or Failed, which probe() turns into the message of a
 * TestResult. The socket is non-blocking, so a send or receive that would block waits in
 * wait_for() against a deadline. Once the login stage is passed, the CONNECT outcomes choose
 * between two success messages.
 */
#include "proxies/socks5_probe.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::socks5 {
namespace {

using Clock = std::chrono::steady_clock;

// Internal outcomes that end the test before the CONNECT stage.
struct TimedOut {};
struct Refused {};
// Neither this nor the two types above derive from std::exception, so probe()'s last handler is
// left for library errors such as a failed allocation.
struct Failed {
  std::string text;
};

Failed errno_failure(int err) { return Failed{std::system_category().message(err)}; }

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left with -1, so its destructor does not close the descriptor that now belongs
  // to the new object.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` until `deadline`; throws TimedOut when it passes.
void wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Computed anew in each round, so that a wait interrupted by a signal (EINTR) does not extend
    // the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // poll() takes a negative time-out as "wait forever". With 0, a passed deadline still lets a
    // ready descriptor through.
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    // This includes POLLERR and POLLHUP; the caller's next socket call then reports the actual
    // error.
    if (n > 0) return;
    if (n == 0) throw TimedOut{};
    if (errno != EINTR) throw errno_failure(errno);
  }
}

Clock::time_point deadline_after(int seconds) { return Clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds); }

// Resolves `host` to IPv4 only and connects within the time-out.
Socket connect_ipv4(const std::string& host, int port, int timeout) {
  // Must come before the cast to 16 bits below, where 65536 would turn into port 0.
  if (port < 0 || port > 65535) throw Failed{"端口超出范围"};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means that the reason is in errno, not in the resolver's own code.
    if (rc == EAI_SYSTEM) throw errno_failure(errno);
    throw Failed{::gai_strerror(rc)};
  }
  sockaddr_in addr{};
  // The first address is copied out before the list is freed; further addresses are not tried. The
  // port is filled in afterwards because getaddrinfo() was given no service.
  addr = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));

  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) throw errno_failure(errno);
  // The clock starts after name resolution, so the time-out covers the connect alone.
  auto deadline = deadline_after(timeout);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // After EINTR the attempt goes on in the background just as after EINPROGRESS, so both wait
    // for its end instead of calling connect() again.
    if (errno != EINPROGRESS && errno != EINTR) {
      if (errno == ECONNREFUSED) throw Refused{};
      throw errno_failure(errno);
    }
    wait_for(s.fd(), POLLOUT, deadline);
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw errno_failure(errno);
    if (err == ECONNREFUSED) throw Refused{};
    if (err == ETIMEDOUT) throw TimedOut{};
    if (err != 0) throw errno_failure(err);
  }
  return s;
}

void send_all(const Socket& s, std::string_view data, int timeout) {
  // One deadline for the whole buffer, however many partial sends it takes.
  auto deadline = deadline_after(timeout);
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection closed by the peer would raise SIGPIPE and
    // could end the process; this way it comes back as an error.
    ssize_t n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_for(s.fd(), POLLOUT, deadline);
    } else if (n < 0 && errno != EINTR) {
      throw errno_failure(errno);
    }
  }
}

// Appends to `got` until it holds `want` bytes or the peer closes; a reply
// split across segments is still one reply. Throws TimedOut at `deadline`.
void receive_into(const Socket& s, std::string& got, std::size_t want, Clock::time_point deadline) {
  char buf[64];
  while (got.size() < want) {
    // Asks for no more than is missing, so that bytes of a following reply stay in the socket for
    // the next call.
    ssize_t n = ::recv(s.fd(), buf, std::min(sizeof buf, want - got.size()), 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(s.fd(), POLLIN, deadline);
    } else if (errno != EINTR) {
      throw errno_failure(errno);
    }
  }
}

// A result shorter than `want` means that the peer closed early; callers check the size before
// they index into it.
std::string receive(const Socket& s, std::size_t want, int timeout) {
  std::string got;
  receive_into(s, got, want, deadline_after(timeout));
  return got;
}

// One CONNECT attempt: true when the reply code is 00. A refused attempt
// consumes its whole reply (within the same time-out) so that the next
// request on this connection reads its own answer.
bool try_connect(const Socket& s, const std::string& host, int timeout) {
  auto request = connect_request(host, TEST_PORT);
  if (!request) return false;
  // Time-outs and socket errors in here count as a failed attempt, not a failed test: the login
  // has already succeeded, and the next host may still work.
  try {
    send_all(s, *request, timeout);
    auto deadline = deadline_after(timeout);
    std::string reply;
    receive_into(s, reply, 2, deadline);
    if (reply.size() < 2) return false;
    // The rest of a successful reply can stay unread, as probe() returns at once and closes the
    // connection.
    if (static_cast<unsigned char>(reply[1]) == 0x00) return true;
    receive_into(s, reply, 4, deadline);
    if (reply.size() < 4) return false;
    // Whole reply length by address type: 4 header bytes, the address and 2 port bytes, so 4+4+2 =
    // 10 for IPv4 and 4+16+2 = 22 for IPv6. A domain name has a length byte first: an 11-byte name
    // gives 5+11+2 = 18.
    std::size_t total = 0;
    switch (static_cast<unsigned char>(reply[3])) {
      case 0x01: total = 10; break;
      case 0x04: total = 22; break;
      case 0x03:
        receive_into(s, reply, 5, deadline);
        if (reply.size() < 5) return false;
        total = 5 + static_cast<unsigned char>(reply[4]) + 2;
        break;
      default: return false;
    }
    receive_into(s, reply, total, deadline);
  } catch (const TimedOut&) {
  } catch (const Failed&) {
  }
  return false;
}

std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TestResult failure(std::string message) {
  TestResult r;
  r.success = false;
  r.message = std::move(message);
  return r;
}

TestResult success(std::string_view message, std::int64_t latency) {
  TestResult r;
  r.success = true;
  r.message = std::string(message);
  r.latency = latency;
  return r;
}

}  // namespace

bool has_credentials(const std::optional<std::string>& username, const std::optional<std::string>& password) {
  return username && password && !username->empty() && !password->empty();
}

std::string greeting(bool with_credentials) {
  // The explicit lengths are needed because the 00 bytes would otherwise end the literal early.
  return with_credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

std::optional<std::string> auth_request(std::string_view username, std::string_view password) {
  // Each length travels in a single byte, so 256 would be sent as 0. User "ab" with password "xyz"
  // gives 01 02 61 62 03 78 79 7a.
  if (username.size() > 255 || password.size() > 255) return std::nullopt;
  std::string out;
  out.push_back('\x01');
  out.push_back(static_cast<char>(username.size()));
  out.append(username);
  out.push_back(static_cast<char>(password.size()));
  out.append(password);
  return out;
}

std::optional<std::string> connect_request(std::string_view host, std::uint16_t port) {
  if (host.empty() || host.size() > 255) return std::nullopt;
  std::string out("\x05\x01\x00\x03", 4);
  out.push_back(static_cast<char>(host.size()));
  out.append(host);
  // High byte first, as the protocol wants: port 80 becomes 00 50.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

TestResult probe(const ProbeRequest& req) {
  const auto start = Clock::now();
  const bool with_credentials = has_credentials(req.username, req.password);
  const int timeout = req.timeout_seconds;
  try {
    Socket s = connect_ipv4(req.host, req.port, timeout);
    send_all(s, greeting(with_credentials), timeout);
    std::string reply = receive(s, 2, timeout);
    if (reply.size() < 2) return failure(std::string(MSG_INVALID_REPLY));
    const auto method = static_cast<unsigned char>(reply[1]);
    // has_credentials() was true here, so both optionals below hold a value. Method 00 matches
    // none of the branches and goes straight on to the CONNECT stage.
    if (method == 0x02 && with_credentials) {
      auto request = auth_request(*req.username, *req.password);
      // Names the limit, never the value: the password must not reach an error text.
      if (!request) return failure(std::string(MSG_FAILED_PREFIX) + "用户名或密码超过255字节");
      send_all(s, *request, timeout);
      std::string status = receive(s, 2, timeout);
      if (status.size() < 2 || status[1] != 0x00) return failure(std::string(MSG_AUTH_FAILED));
    } else if (method == 0xFF) {
      return failure(std::string(MSG_NO_METHOD));
    } else if (method == 0x02) {
      return failure(std::string(MSG_AUTH_REQUIRED));
    }
    // Taken before the CONNECT attempts, so slow or blocked test hosts do not count; name
    // resolution, connect and login do.
    const std::int64_t latency = elapsed_ms(start);
    for (const auto& host : req.test_hosts)
      if (try_connect(s, host, timeout)) return success(MSG_CONNECTED, latency);
    return success(MSG_EXIT_LIMITED, latency);
  } catch (const TimedOut&) {
    return failure(std::string(MSG_TIMEOUT));
  } catch (const Refused&) {
    return failure(std::string(MSG_REFUSED));
  } catch (const Failed& f) {
    return failure(std::string(MSG_FAILED_PREFIX) + f.text);
  } catch (const std::exception& e) {
    return failure(std::string(MSG_FAILED_PREFIX) + e.what());
  }
}

}  // namespace velmora::socks5
