#pragma once
// A reverse proxy on 127.0.0.1 in the manner of the nginx block the README
// recommends: each request goes on to the panel from 127.0.0.1 with
// "X-Forwarded-For: <what the client sent>, <client address>"
// ($proxy_add_x_forwarded_for). One request per connection.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::test {

class ForwardingProxy {
 public:
  explicit ForwardingProxy(unsigned short upstream_port);
  ~ForwardingProxy();
  ForwardingProxy(const ForwardingProxy&) = delete;
  ForwardingProxy& operator=(const ForwardingProxy&) = delete;

  unsigned short port() const { return port_; }

 private:
  void accept_loop();
  void forward(int client);

  unsigned short upstream_;
  unsigned short port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velmora::test
