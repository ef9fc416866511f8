/*
 * Test data is found through a directory fixed at build time, and the peer script is found
 * relative to it, in the sibling tools directory. A request travels to the peer as JSON in a
 * temporary file, and the answer comes back as JSON on its standard output. Failures are thrown as
 * exceptions, which end the calling test.
 */
#pragma once

// Helpers shared by the security tests: committed test data and the Python
// peer used for live interoperability checks.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#ifndef VELMORA_TEST_DATA_DIR
#error "VELMORA_TEST_DATA_DIR must name the tests/data directory"
#endif

namespace velmora::security::testing {

inline std::filesystem::path test_data_dir() { return VELMORA_TEST_DATA_DIR; }

inline nlohmann::json load_json(const std::filesystem::path& relative) {
  const auto path = test_data_dir() / relative;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return nlohmann::json::parse(in);
}

inline std::string from_hex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time; a single digit left at the end is dropped, so "4a6" gives the one
  // byte 0x4a.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Sends request to tests/tools/crypto_peer.py under Debian's python3 (which
// has python3-cryptography and python3-jwt) and returns its JSON answer.
inline nlohmann::json run_python_peer(const nlohmann::json& request) {
  const auto script = test_data_dir().parent_path() / "tools" / "crypto_peer.py";
  // mkstemp writes the chosen name over the X's, so this must be a writable array; the same array
  // then names the file for the shell and for the removal.
  char input_path[] = "/tmp/velmora-peer-XXXXXX";
  const int fd = mkstemp(input_path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const std::string body = request.dump();
  const bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  close(fd);

  std::string output;
  // Stays -1 when the write is short or popen fails, so both end in the throw below.
  int status = -1;
  if (written) {
    const std::string command = "/usr/bin/python3 -B '" + script.string() + "' < '" + input_path + "'";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
      status = pclose(pipe);
    }
  }
  // Removed before the status is checked, so a failed run leaves no request file behind.
  std::remove(input_path);
  if (status != 0) throw std::runtime_error("python peer failed (status " + std::to_string(status) + ")");
  return nlohmann::json::parse(output);
}

}  // namespace velmora::security::testing
