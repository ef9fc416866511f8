#pragma once
// The certificate of a domain on one relay server (certificate_scripts.hpp):
// kept while valid for 30 more days, otherwise obtained from the configured
// ACME directory: the script to run there and what its run means.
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

// Installing certbot and an ACME order with its HTTP-01 validation.
inline constexpr int kCertificateLimit = 300;

// The script that keeps or obtains the domain's certificate, with
// ACME_DIRECTORY_URL and ACME_EMAIL from `settings`. Throws CertificateError
// for a domain that fails is_certificate_domain().
std::string certificate_script(const Settings& settings, const std::string& domain);

// The certificate that the script's run reports. Throws CertificateError
// with the reason the run gave.
ServerCertificate certificate_from_run(const CommandOutcome& run, const std::string& domain);

}  // namespace velmora
