/*
 * Accepts loopback connections on a port the kernel picks and passes one request from each to the
 * upstream port, rewriting its headers on the way. One thread accepts and starts a worker thread
 * per client; the worker reads the request, sends the rewritten text through a RawConnection,
 * collects the answer and copies it back. The destructor ends the acceptor before it joins the
 * workers.
 */
#include "support/forwarding_proxy.hpp"

#include <cctype>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_client.hpp"

namespace velmora::test {
namespace {

// Compares without regard to case, as HTTP header names require; the caller includes the colon in
// `name`, so a longer header name does not match.
bool ieq_prefix(const std::string& line, const std::string& name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// Reads until the headers and the announced body are in. A client that closes, or stays quiet for
// 5 seconds, ends the reading early, and what arrived so far is returned.
std::string read_request(int fd) {
  std::string in;
  char buf[4096];
  // The full request size, unknown (npos) until the blank line has been seen.
  std::size_t need = std::string::npos;
  while (need == std::string::npos || in.size() < need) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = in.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      std::size_t length = 0;
      std::size_t at = 0;
      while (at < end) {
        const std::size_t eol = in.find("\r\n", at);
        const std::string line = in.substr(at, eol - at);
        // "content-length:" has 15 characters, and stoul skips the space after it. A value that is
        // no number throws, which forward() catches.
        if (ieq_prefix(line, "content-length:")) length = std::stoul(line.substr(15));
        at = eol + 2;
      }
      // With the blank line at offset 100 and Content-Length 20, the request ends at 100 + 4 + 20
      // = 124 bytes.
      need = end + 4 + length;
    }
  }
  return in;
}

// The request with its X-Forwarded-For replaced by the old value and the
// client's address, and "Connection: close".
std::string forwarded(const std::string& request, const std::string& client) {
  const std::size_t end = request.find("\r\n\r\n");
  if (end == std::string::npos) return request;
  std::string head;
  std::string previous;
  std::size_t at = 0;
  bool first = true;
  while (at < end) {
    const std::size_t eol = request.find("\r\n", at);
    const std::string line = request.substr(at, eol - at);
    at = eol + 2;
    // `first` exempts the request line from the header tests. Several X-Forwarded-For lines are
    // joined in their order into one value.
    if (!first && ieq_prefix(line, "x-forwarded-for:")) {
      std::string value = line.substr(16);
      value.erase(0, value.find_first_not_of(' '));
      previous = previous.empty() ? value : previous + ", " + value;
      continue;
    }
    if (!first && ieq_prefix(line, "connection:")) continue;
    head += line + "\r\n";
    first = false;
  }
  head += "X-Forwarded-For: " + (previous.empty() ? client : previous + ", " + client) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head + request.substr(end + 4);
}

}  // namespace

ForwardingProxy::ForwardingProxy(unsigned short upstream_port) : upstream_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("the forwarding proxy cannot listen");
  }
  // Binding to port 0 let the kernel choose, so the real port is known only after getsockname. It
  // is set before the thread starts.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ForwardingProxy::~ForwardingProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, no worker can be added, so the list can be joined in full.
  acceptor_.join();
  ::close(listener_);
  std::lock_guard lock(mutex_);
  for (auto& t : workers_) t.join();
}

void ForwardingProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit lets the loop look at stopping_ even when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] { forward(client); });
  }
}

void ForwardingProxy::forward(int client) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  // An exception leaving a thread's function would end the whole test process, so a failed
  // upstream connection just closes the client's.
  try {
    RawConnection upstream(upstream_, "127.0.0.1");
    upstream.send(forwarded(read_request(client), text));
    const std::string answer = upstream.receive(10000);
    std::size_t off = 0;
    while (off < answer.size()) {
      ssize_t n = ::send(client, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  } catch (const std::exception&) {
  }
  ::close(client);
}

}  // namespace velmora::test
