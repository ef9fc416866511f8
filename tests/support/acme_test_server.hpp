#pragma once
// An ACME server for certificate tests, inside a relay simulator's network:
// Debian's pebble on 127.0.0.1:14000 with a TLS certificate from a root of
// this fixture's own, and pebble-challtestsrv as its DNS, which resolves
// every name to 127.0.0.1, so HTTP-01 challenges reach port 80 of the
// simulated server. Validation is real (no always-valid shortcut);
// certificates are valid for `validity_days` (90 as Let's Encrypt's, by
// default).
//
// The simulator's SSH sessions get REQUESTS_CA_BUNDLE, so that certbot run
// there trusts the ACME listener. Everything ends with the simulator.
#include <string>

#include "support/relay_simulator.hpp"

namespace velmora::test {

class AcmeTestServer {
 public:
  explicit AcmeTestServer(RelaySimulator& sim, int validity_days = 90);

  static std::string directory_url() { return "https://127.0.0.1:14000/dir"; }
  // Inside the simulator: the root that the issued certificates chain to.
  static std::string issuing_root_file() { return "/run/velmora-acme/issuing-root.pem"; }

  // Ends pebble: the ACME server becomes unreachable.
  void stop() const;

 private:
  void start(int validity_days) const;

  RelaySimulator& sim_;
};

}  // namespace velmora::test
