// The relay simulator as a process of its own, for tests written in other
// languages (the browser tests): prints "<port> <password>" once the server
// is ready, serves until its standard input closes or it is asked to stop
// (SIGTERM, SIGINT), then takes the simulated server down.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>

#include "support/relay_simulator.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// Until standard input reaches its end or a stop signal arrives.
void wait_for_stop() {
  char buffer[256];
  while (!stop_requested) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 200) <= 0) continue;
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
  }
}

}  // namespace

int main() {
  // The simulator's namespaces go away only through its destructor: a stop
  // signal must end main normally.
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  try {
    velmora::test::RelaySimulator relay;
    std::cout << relay.port() << ' ' << relay.password() << std::endl;
    wait_for_stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "relay simulator: " << e.what() << std::endl;
    return 1;
  }
}
