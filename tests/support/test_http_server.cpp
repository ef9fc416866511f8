/*
 * Makes a short-lived CA and server certificate by running openssl, and answers HTTP or HTTPS
 * requests on loopback sockets. Both server constructors end in start(), which opens the listeners
 * and then starts the acceptor thread. That thread gives each accepted connection a thread of its
 * own, where serve() reads the request head, records the target, calls the handler and writes its
 * reply. The connection threads share the target list under mu_, and stop_ tells the accept loop
 * and the hanging replies to end so that the destructor can join them.
 */
#include "support/test_http_server.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace velmora::test {
namespace {

// Finds openssl through PATH, runs it with its standard streams on /dev/null and waits for it; a
// failed start, a non-zero exit or death by a signal throws.
void run_openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change between here and the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run openssl");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // args[0] is the program name by now, so args[1] is the subcommand, as in "openssl req failed".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl " + args[1] + " failed");
}

constexpr const char* OPENSSL_CONFIG = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Velmora Test CA
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
authorityKeyIdentifier = keyid
subjectKeyIdentifier = hash
)";

// Waits up to 100 ms for `fd` to become readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or socket error counts as readable too, so the caller's next recv gets to see it.
  return ::poll(&p, 1, 100) > 0;
}

// Other codes get a filler phrase: 503 goes out as "503 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// The order matters: the last step signs the request from the second step with the CA key and
// certificate from the first.
TestCertificates::TestCertificates(const std::filesystem::path& dir)
    : ca_cert(dir / "ca.pem"), server_cert(dir / "server.pem"), server_key(dir / "server.key") {
  const auto config = (dir / "openssl.cnf").string();
  write_file(config, OPENSSL_CONFIG);
  // Both keys are new P-256 keys; -nodes leaves them unencrypted, as nobody could type a
  // passphrase with standard input on /dev/null.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509", "-config", config, "-extensions", "ca_ext", "-days", "2",
                                 "-keyout", (dir / "ca.key").string(), "-out", ca_cert.string()};
  ca.insert(ca.end(), ec.begin(), ec.end());
  run_openssl(ca);
  std::vector<std::string> csr = {"req", "-new", "-config", config, "-subj", "/CN=localhost",
                                  "-keyout", server_key.string(), "-out", (dir / "server.csr").string()};
  csr.insert(csr.end(), ec.begin(), ec.end());
  run_openssl(csr);
  run_openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca_cert.string(), "-CAkey",
               (dir / "ca.key").string(), "-set_serial", "2", "-days", "2", "-extfile", config, "-extensions",
               "server_ext", "-out", server_cert.string()});
}

struct TestHttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  // SSL_CTX_free accepts null, so this also holds when SSL_CTX_new failed.
  ~Tls() { SSL_CTX_free(ctx); }
};

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) { start(); }

TestHttpServer::TestHttpServer(Handler handler, const TestCertificates& certificates)
    : handler_(std::move(handler)), tls_(std::make_unique<Tls>()) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  // Loaded before start(), so a throw here leaves no socket open and no thread running.
  if (!tls_->ctx || SSL_CTX_use_certificate_chain_file(tls_->ctx, certificates.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx, certificates.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load the test server certificate");
  start();
}

void TestHttpServer::start() {
  int fd4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 || ::listen(fd4, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  // The bind asked for port 0, so the kernel chose a free one; read it back for port() and for the
  // IPv6 listener below.
  socklen_t len = sizeof a4;
  ::getsockname(fd4, reinterpret_cast<sockaddr*>(&a4), &len);
  port_ = ntohs(a4.sin_port);
  listen_fds_.push_back(fd4);

  // "localhost" may resolve to ::1 first on some machines: serve there too.
  int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd6 >= 0) {
    int one = 1;
    ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port_));
    if (::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(fd6, 64) == 0)
      listen_fds_.push_back(fd6);
    else
      ::close(fd6);
  }
  // Started last, because accept_loop() reads listen_fds_ without a lock and needs the finished
  // list.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  stop_ = true;
  // The acceptor goes first: it alone adds to workers_, so the list stands still while the next
  // loop joins it. Those joins also wait for handlers that are still running.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  for (int fd : listen_fds_) ::close(fd);
}

std::vector<std::string> TestHttpServer::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void TestHttpServer::accept_loop() {
  std::vector<pollfd> fds;
  for (int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
  while (!stop_) {
    // The 100 ms limit bounds how long a set stop_ goes unnoticed when no client connects.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) workers_.emplace_back([this, c] { serve(c); });
    }
  }
}

void TestHttpServer::serve(int fd) {
  // A client that gives up mid-answer must not kill the test process.
  sigset_t pipe;
  // SSL_write has no counterpart to MSG_NOSIGNAL, so the signal is blocked, for this thread only.
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // Stays null for plain HTTP; the helpers below choose between TLS and bare socket calls by it.
  SSL* ssl = nullptr;
  auto finish = [&] {
    if (ssl) SSL_free(ssl);
    ::close(fd);
  };
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      return finish();
    }
  }
  auto read_some = [&](char* buf, int n) -> int {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
  };
  // Sends until all is out or a call fails, as one call may take less than offered. If each takes
  // its whole chunk, 40000 bytes go as 16384, 16384 and 7232.
  auto write_all = [&](const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      int chunk = static_cast<int>(std::min<std::size_t>(data.size() - off, 16384));
      int n = ssl ? SSL_write(ssl, data.data() + off, chunk)
                  : static_cast<int>(::send(fd, data.data() + off, static_cast<size_t>(chunk), MSG_NOSIGNAL));
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  };

  std::string head;
  char buf[4096];
  // Stops at the blank line that ends the headers, or once 64 KiB have come without one; a request
  // body is not waited for.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = read_some(buf, sizeof buf);
    if (n <= 0) return finish();
    head.append(buf, static_cast<std::size_t>(n));
  }
  // "GET /target HTTP/1.1"
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the 6 characters "/a?x=1". A
  // line without two spaces gives an empty target.
  std::string target = sp1 == std::string::npos || sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  // Called after the lock is released, so a handler that blocks holds up neither other connections
  // nor targets(), which already lists this request.
  HttpReply reply = handler_(target);
  if (reply.hang) {
    while (!stop_) {
      if (!readable(fd)) continue;
      char b;
      // Peeking leaves the bytes in the socket, where SSL_read still needs them.
      if (::recv(fd, &b, 1, MSG_PEEK) <= 0) break;  // the client went away
      // Whatever arrived is read and dropped, otherwise poll would report the same bytes again at
      // once and the loop would spin.
      if (ssl) {
        if (SSL_read(ssl, buf, sizeof buf) <= 0) break;
      } else if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        break;
      }
    }
    return finish();
  }
  write_all("HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
            "\r\nConnection: close\r\n\r\n" + reply.body);
  // Sends the TLS close notice, by which the client can tell a finished answer from a cut
  // connection.
  if (ssl) SSL_shutdown(ssl);
  finish();
}

}  // namespace velmora::test
