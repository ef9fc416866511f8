// The relay simulator as a process of its own, for tests written in other
// languages (the browser tests): prints "<port> <password>" once the server
// is ready, serves until its standard input closes, then takes it all down.
#include <exception>
#include <iostream>
#include <string>

#include "support/relay_simulator.hpp"

int main() {
  try {
    velmora::test::RelaySimulator relay;
    std::cout << relay.port() << ' ' << relay.password() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "relay simulator: " << e.what() << std::endl;
    return 1;
  }
}
