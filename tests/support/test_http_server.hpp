#pragma once
// Small HTTP and HTTPS servers on loopback standing in for outside web
// services, and a throw-away certificate authority made with the openssl
// command line.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

// A test CA and a server certificate for "localhost" and 127.0.0.1.
struct TestCertificates {
  explicit TestCertificates(const std::filesystem::path& dir);
  std::filesystem::path ca_cert, server_cert, server_key;
};

struct HttpReply {
  int status = 200;
  std::string body;
  bool hang = false;  // never answer; wait until the client goes away
};

// Serves one request per connection on 127.0.0.1 (and ::1 where it can, on
// the same port) and answers what `handler` returns for the request target.
// The handler runs on the connection's own thread and may block.
class TestHttpServer {
 public:
  using Handler = std::function<HttpReply(const std::string& target)>;
  explicit TestHttpServer(Handler handler);                                 // HTTP
  TestHttpServer(Handler handler, const TestCertificates& certificates);    // HTTPS
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "localhost:" + std::to_string(port_); }
  // Targets of the requests received so far (path and query), in order.
  std::vector<std::string> targets() const;

 private:
  struct Tls;
  void start();
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  std::unique_ptr<Tls> tls_;
  std::vector<int> listen_fds_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velmora::test
