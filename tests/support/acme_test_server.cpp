/*
 * Prepares keys, certificates and a DNS process inside the simulator, then starts pebble and waits
 * until it answers, all through shell scripts given to run_inside. The constructor runs the
 * preparation first, since pebble's configuration names the listener's certificate and the
 * readiness check trusts root.pem. The background processes are detached with setsid; stop() finds
 * pebble again through the pebble.pid file that the start script leaves in the shared directory.
 */
#include "support/acme_test_server.hpp"

#include <stdexcept>

namespace velmora::test {
namespace {

// Must stay equal to the directory written out in the scripts below, which do not use this
// constant.
constexpr const char* kDir = "/run/velmora-acme";

// The listener's root and certificate, and the DNS.
constexpr const char* kPrepare = R"SH(set -e
mkdir -p /run/velmora-acme
cd /run/velmora-acme
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=ACME test root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout root.key -out root.pem 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout listener.key -out listener.csr 2>/dev/null
printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=critical,CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >listener.ext
openssl x509 -req -in listener.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -sha256 \
  -extfile listener.ext -out listener.pem 2>/dev/null
setsid pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" -dns01 127.0.0.1:8053 \
  -http01 "" -https01 "" -tlsalpn01 "" -management 127.0.0.1:8055 </dev/null >challtestsrv.log 2>&1 &
)SH";

// pebble makes a new issuing root each time it starts.
constexpr const char* kStart = R"SH(cd /run/velmora-acme
cat >pebble.json <<'JSON'
{
  "pebble": {
    "listenAddress": "127.0.0.1:14000",
    "managementListenAddress": "127.0.0.1:15000",
    "certificate": "/run/velmora-acme/listener.pem",
    "privateKey": "/run/velmora-acme/listener.key",
    "httpPort": 80,
    "tlsPort": 5001,
    "ocspResponderURL": "",
    "externalAccountBindingRequired": false,
    "certificateValidityPeriod": VALIDITY_SECONDS
  }
}
JSON
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 \
  setsid pebble -config pebble.json -dnsserver 127.0.0.1:8053 </dev/null >>pebble.log 2>&1 &
echo $! >pebble.pid
for i in $(seq 200); do
  if curl -fsS --cacert root.pem -o /dev/null https://127.0.0.1:14000/dir 2>/dev/null &&
    curl -fsS --cacert root.pem -o issuing-root.pem https://127.0.0.1:15000/roots/0 2>/dev/null; then
    exit 0
  fi
  sleep 0.05
done
cat pebble.log challtestsrv.log >&2
exit 1
)SH";

}  // namespace

// A failure of either script throws, with what it wrote to standard error in the message.
AcmeTestServer::AcmeTestServer(RelaySimulator& sim, int validity_days) : sim_(sim) {
  const auto r = sim_.run_inside(kPrepare);
  if (r.status != 0) throw std::runtime_error("cannot prepare the ACME test server: " + r.err);
  start(validity_days);
  // The simulator reads its session settings when it accepts a connection, so SSH connections
  // opened before this line do not get the variable.
  sim_.set_session_environment("REQUESTS_CA_BUNDLE", std::string(kDir) + "/root.pem");
}

void AcmeTestServer::start(int validity_days) const {
  std::string script = kStart;
  const std::string placeholder = "VALIDITY_SECONDS";
  // The number lands unquoted in the JSON: 90 days become 90 * 86400 = 7776000. Without the
  // placeholder in the script, replace would throw std::out_of_range.
  script.replace(script.find(placeholder), placeholder.size(), std::to_string(validity_days * 86400));
  const auto r = sim_.run_inside(script);
  if (r.status != 0) throw std::runtime_error("the ACME test server did not start: " + r.err);
}

void AcmeTestServer::stop() const {
  // Polls with kill -0 until the process is gone, so a test does not go on while pebble is still
  // shutting down. The DNS process keeps running.
  sim_.run_inside("cd /run/velmora-acme && kill $(cat pebble.pid) && "
                  "while kill -0 $(cat pebble.pid) 2>/dev/null; do sleep 0.05; done; rm -f pebble.pid");
}

}  // namespace velmora::test
