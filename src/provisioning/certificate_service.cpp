#include "provisioning/certificate_service.hpp"

#include "provisioning/certificate_scripts.hpp"
#include "provisioning/xray_config.hpp"

namespace velmora {
namespace {

// Installing certbot and an ACME order with its HTTP-01 validation.
constexpr int kCertificateLimit = 300;

}  // namespace

CertificateService::CertificateService(const SSHService& ssh, const Settings& settings)
    : ssh_(ssh), directory_url_(settings.ACME_DIRECTORY_URL), email_(settings.ACME_EMAIL) {}

ServerCertificate CertificateService::ensure(const SshTarget& target, const std::string& domain) const {
  if (!certificate_scripts::is_certificate_domain(domain))
    throw CertificateError("域名 " + domain + " 无法申请证书");
  const CommandOutcome run =
      ssh_.execute_script(target, certificate_scripts::ensure_script(domain, directory_url_, email_), kCertificateLimit);
  if (!run.success) throw CertificateError(run.err.empty() ? run.out : run.err);
  const std::optional<certificate_scripts::CertificateReport> report = certificate_scripts::parse_report(run.out);
  if (!report) throw CertificateError("无法读取证书有效期: " + run.out);
  return {tls_certificate_file(domain), tls_key_file(domain), report->expires_at, report->reused};
}

}  // namespace velmora
