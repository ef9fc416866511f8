/*
 * Turns a domain into the script to run and a finished run into the certificate's paths and
 * expiry, with the caller running the script in between.
 */
#include "provisioning/certificate_service.hpp"

#include "provisioning/certificate_scripts.hpp"
#include "provisioning/xray_config.hpp"

namespace velmora {

std::string certificate_script(const Settings& settings, const std::string& domain) {
  // ensure_script() does not validate the domain, so this test has to precede it.
  if (!certificate_scripts::is_certificate_domain(domain))
    throw CertificateError("域名 " + domain + " 无法申请证书");
  return certificate_scripts::ensure_script(domain, settings.ACME_DIRECTORY_URL, settings.ACME_EMAIL);
}

ServerCertificate certificate_from_run(const CommandOutcome& run, const std::string& domain) {
  // Standard output serves as the reason when the error output is empty.
  if (!run.success) throw CertificateError(run.err.empty() ? run.out : run.err);
  const std::optional<certificate_scripts::CertificateReport> report = certificate_scripts::parse_report(run.out);
  if (!report) throw CertificateError("无法读取证书有效期: " + run.out);
  return {tls_certificate_file(domain), tls_key_file(domain), report->expires_at, report->reused};
}

}  // namespace velmora
