// Local requests while remote work hangs: N server tests against a port that
// accepts and never speaks (each bounded by its own 10 s limit), and logins
// sent meanwhile. Prints each login's latency and the spread of the tests'
// durations. Everything runs on loopback, in-process, over real sockets.
//
//   velmora_remote_bench [N=200]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "app/app.hpp"
#include "security/jwt.hpp"
#include "security/secrets.hpp"
#include "storage/models/server.hpp"
#include "storage/repository.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Accepts every connection and never sends a byte: an SSH server that hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one; getsockname below reads it back into
    // the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The long backlog lets many tests connect at once without waiting for the accepting thread.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0) std::exit(1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket is listening and the port is known.
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        // A failed accept is the thread's only way out, and the destructor's join depends on it.
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        // The socket is kept open on purpose: closing it would end the client's wait at once, and
        // nothing would hang.
        accepted_.push_back(c);
      }
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    // The thread has been joined by now, so the list is read without the lock.
    for (int c : accepted_) ::close(c);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> accepted_;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  // The directory and the listener are declared before the application, so they outlive it when
  // main returns.
  test::TempDir dir;
  SilentListener silent;
  asio::io_context loop(1);
  std::ostringstream console;
  Environment env{{"LOG_DIR", (dir.path() / "logs").string()}, {"SECRET_KEY", "bench"}};
  auto app = create_app(AppPaths::rooted_at(dir.path()), env, loop, console);
  // Port 0 lets the system choose; app->port() gives the real one, so the base address can be
  // built only after this call.
  app->start("127.0.0.1", 0);
  std::thread runner([&] {
    auto guard = asio::make_work_guard(loop);
    loop.run();
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(app->port());

  AppContext& ctx = app->context();
  std::vector<std::int64_t> ids;
  ctx.db->write([&] {
    for (int i = 0; i < n; ++i) {
      Server s;
      s.name = "silent-" + std::to_string(i);
      s.ip = "127.0.0.1";
      s.ssh_port = silent.port();
      s.ssh_password = security::seal(ctx.settings.ENCRYPTION_KEY, ClearSecret("x"));
      // The insert fills in s.id, which the next line collects for the request paths.
      db::insert(*ctx.db, s);
      ids.push_back(s.id);
    }
  });
  const std::string bearer = "Authorization: Bearer " + security::create_access_token(
                                                            {{"sub", "admin"}, {"role", "admin"}}, "bench",
                                                            std::chrono::hours(1));

  // Sized before the clients start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<double> durations(ids.size());
  std::vector<std::thread> clients;
  const auto started = Clock::now();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    clients.emplace_back([&, i] {
      const auto t = Clock::now();
      // The answer is ignored: a test of a silent server is expected to fail, and only its
      // duration counts.
      test::http_request("POST", base + "/api/servers/" + std::to_string(ids[i]) + "/test", "", {bearer});
      durations[i] = ms_since(t);
    });
  }
  // Gives the tests time to reach the listener. With quick answers the five logins are over about
  // 3.5 s after the start, well inside the tests' 10 s limit, so all of them meet the hanging
  // work.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("%d server tests hanging on a silent port (limit 10 s each)\n", n);
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    auto r = test::http_request("POST", base + "/api/auth/login", R"({"password":"tulip908"})",
                                {"Content-Type: application/json"});
    std::printf("login %d: status %ld, %.0f ms\n", i + 1, r.status, ms_since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (auto& c : clients) c.join();
  std::sort(durations.begin(), durations.end());
  // After the sort the median is the element at half the count: for 200 tests the one at index
  // 100, the upper of the two middle ones.
  std::printf("server tests: fastest %.0f ms, median %.0f ms, slowest %.0f ms; all done after %.0f ms\n",
              durations.front(), durations[durations.size() / 2], durations.back(), ms_since(started));
  loop.stop();
  runner.join();
}
