#pragma once
// The certificate of a domain on one relay server (certificate_scripts.hpp):
// kept while valid for 30 more days, otherwise obtained from the configured
// ACME directory. One SSH connection per call. Blocking: run on the
// remote-I/O pool (RelayAccess::run).
#include <stdexcept>
#include <string>

#include "config/settings.hpp"
#include "core/datetime.hpp"
#include "remote/ssh_service.hpp"

namespace velmora {

// The ACME client's (or the script's) reason, as the operator should read it.
class CertificateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerCertificate {
  std::string certificate_file;
  std::string key_file;
  DateTime expires_at;
  bool reused = false;
};

class CertificateService {
 public:
  // Takes ACME_DIRECTORY_URL and ACME_EMAIL from `settings`.
  CertificateService(const SSHService& ssh, const Settings& settings);

  // Throws CertificateError; the domain must pass is_certificate_domain().
  ServerCertificate ensure(const SshTarget& target, const std::string& domain) const;

 private:
  const SSHService& ssh_;
  std::string directory_url_;
  std::string email_;
};

}  // namespace velmora
