#pragma once
// SOCKS5 peers for tests, all on loopback:
// - ScriptedSocks5: a scripted server that does exactly what a test tells it
//   (odd methods, short replies, silence, trickled bytes, garbage) and
//   records every byte it receives on each connection;
// - Microsocks: the real Debian microsocks, started and stopped by PID;
// - Port80Listener: a TCP listener on a random 127.x.y.z:80, so that a real
//   proxy can reach a "test destination" on port 80 without touching any
//   address of the machine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::test {

// "05 01 00" -> the three bytes; blanks are ignored.
std::string hex(std::string_view text);
// The bytes as "05 01 00", for readable failure output.
std::string to_hex(std::string_view bytes);

struct Socks5Step {
  enum class Kind { expect, reply, trickle, hang_up } kind = Kind::expect;
  std::size_t count = 0;               // expect: bytes to receive before going on
  std::string bytes;                   // reply, trickle: bytes to send
  std::chrono::milliseconds gap{0};    // trickle: pause before each byte
};

// Receive `n` bytes (fewer if the client closes first).
Socks5Step expect(std::size_t n);
// Send `bytes` at once.
Socks5Step reply(std::string bytes);
// Send `bytes` one at a time, pausing `gap` before each.
Socks5Step trickle(std::string bytes, std::chrono::milliseconds gap);
// Close the connection now.
Socks5Step hang_up();

// Runs `script` on every accepted connection. When a script ends without
// hang_up the server goes silent: it keeps reading (and recording) until the
// client closes.
class ScriptedSocks5 {
 public:
  explicit ScriptedSocks5(std::vector<Socks5Step> script);
  ~ScriptedSocks5();
  ScriptedSocks5(const ScriptedSocks5&) = delete;
  ScriptedSocks5& operator=(const ScriptedSocks5&) = delete;

  int port() const { return port_; }
  // Bytes received per connection, in accept order, once every accepted
  // connection has ended (or `wait` has passed).
  std::vector<std::string> connections(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  void accept_loop();
  void serve(int fd, std::size_t index);

  std::vector<Socks5Step> script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::size_t active_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// microsocks -i 127.0.0.1 -p PORT [-u USER -P PASS] on a free port.
class Microsocks {
 public:
  Microsocks();
  Microsocks(const std::string& username, const std::string& password);
  ~Microsocks();
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;
  int port() const { return port_; }

 private:
  void start(const std::vector<std::string>& extra_args);
  int pid_ = -1;
  int port_ = 0;
};

// Accepts (and closes) connections on a random 127.x.y.z port 80.
class Port80Listener {
 public:
  Port80Listener();
  ~Port80Listener();
  Port80Listener(const Port80Listener&) = delete;
  Port80Listener& operator=(const Port80Listener&) = delete;
  const std::string& address() const { return address_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::string address_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A free TCP port on 127.0.0.1 with nothing listening (closed right after binding).
int unused_loopback_port();

}  // namespace velmora::test
