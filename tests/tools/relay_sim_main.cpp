// The relay simulator as a process of its own, for tests written in other
// languages (the browser tests): prints "<port> <password>" once the server
// is ready, with the fake Xray installed so that deployments succeed, then
// serves until its standard input closes or it is asked to stop (SIGTERM,
// SIGINT), then takes the simulated server down.
//
// Standard input also carries commands, one a line, each answered by one
// line on standard output, "ok [value]" or "error <reason>":
//   counter <stats port> <name> <value>   sets a counter of a node's Xray
//   active <node id>                      "ok yes" or "ok no": the node's service runs
//   file <path>                           the file inside the server, as a JSON string
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "support/relay_simulator.hpp"

namespace {

using velmora::test::RelaySimulator;

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// `text` as a JSON string, so that any file fits on one line.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The answer to one command line.
std::string answer(const RelaySimulator& relay, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "counter") {
    int port = 0;
    std::string name;
    long long value = 0;
    if (!(in >> port >> name >> value)) return "error usage: counter <stats port> <name> <value>";
    relay.set_xray_counter(port, name, value);
    return "ok";
  }
  if (command == "active") {
    long long id = 0;
    if (!(in >> id)) return "error usage: active <node id>";
    return relay.node_service_active(id) ? "ok yes" : "ok no";
  }
  if (command == "file") {
    std::string path;
    if (!(in >> path)) return "error usage: file <path>";
    if (!relay.exists(path)) return "error no such file: " + path;
    return "ok " + json_string(relay.file(path));
  }
  return "error unknown command: " + command;
}

// Answers commands until standard input reaches its end or a stop signal
// arrives.
void serve_commands(const RelaySimulator& relay) {
  std::string pending;
  char buffer[4096];
  while (!stop_requested) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 200) <= 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::string reply;
      try {
        reply = answer(relay, line);
      } catch (const std::exception& e) {
        reply = std::string("error ") + e.what();
      }
      for (char& c : reply)
        if (c == '\n') c = ' ';
      std::cout << reply << std::endl;
    }
  }
}

}  // namespace

int main() {
  // The simulator's namespaces go away only through its destructor: a stop
  // signal must end main normally.
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  try {
    RelaySimulator relay;
    relay.install_xray();
    std::cout << relay.port() << ' ' << relay.password() << std::endl;
    serve_commands(relay);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "relay simulator: " << e.what() << std::endl;
    return 1;
  }
}
