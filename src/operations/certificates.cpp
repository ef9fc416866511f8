/*
 * Runs certificate scripts on relay servers and records how each run goes in the domain's row. The
 * overload without a link opens one and passes it to the other, which does the work;
 * ensure_certificates calls the former once per server. One row stands for the domain on all its
 * servers, so each run overwrites the status left by the one before. Rows still PENDING after a
 * stop are settled by fail_interrupted_certificates, which cannot tell a live run from a dead one
 * and so belongs before new runs start.
 */
#include "operations/certificates.hpp"

#include <optional>

#include "core/errors.hpp"
#include "core/logging/manager.hpp"
#include "provisioning/certificate_scripts.hpp"
#include "storage/models/node.hpp"
#include "storage/repository.hpp"

namespace velmora::operations {
namespace {

logging::Logger& certificate_log() { return logging::get_logger("certificate_service"); }

// Touches the status alone: paths and expiry from an earlier certificate stay in the row.
void set_ssl_status(Database& db, std::int64_t domain_id, SSLStatus status) {
  db::update_current<Domain>(db, domain_id, [&](Domain& d) { d.ssl_status = status; });
}

}  // namespace

void require_certificate_domain(const std::string& name) {
  if (!certificate_scripts::is_certificate_domain(name)) throw BadRequest("域名格式无效，无法申请证书");
}

awaitable<ServerCertificate> ensure_certificate(Database& db, RelayAccess& relay, const Server& server,
                                                const Domain& domain) {
  // The link is owned by this coroutine's frame and lent by reference, so the inner call has to be
  // awaited here; returning its awaitable directly would destroy the link first.
  const std::unique_ptr<ServerLink> link = relay.link(server);
  co_return co_await ensure_certificate(db, relay, *link, server, domain);
}

awaitable<ServerCertificate> ensure_certificate(Database& db, RelayAccess& relay, ServerLink& link,
                                                const Server& server, const Domain& domain) {
  // Held until the coroutine ends, so the status writes below also fall within the turn. A run
  // still waiting here has not marked the domain PENDING yet.
  KeyedSequencer::Turn turn = co_await relay.certificate_turn(server.id);
  set_ssl_status(db, domain.id, SSLStatus::PENDING);
  std::optional<ServerCertificate> certificate;
  std::string failure;
  try {
    const std::string script = certificate_script(relay.settings(), domain.domain);
    const CommandOutcome run = co_await link.script(script, kCertificateLimit);
    certificate = certificate_from_run(run, domain.domain);
  } catch (const CertificateError& e) {
    failure = e.what();
  }
  if (!certificate) {
    set_ssl_status(db, domain.id, SSLStatus::ERROR);
    certificate_log().error("域名 " + domain.domain + " 在服务器 " + server.name + " 上的证书申请失败: " + failure);
    // Thrown after the row is written, so a caller that catches it already finds ERROR stored.
    throw CertificateError(failure);
  }
  db::update_current<Domain>(db, domain.id, [&](Domain& d) {
    d.ssl_status = SSLStatus::VALID;
    d.ssl_cert_path = certificate->certificate_file;
    d.ssl_key_path = certificate->key_file;
    d.ssl_expire_at = certificate->expires_at;
  });
  certificate_log().info("域名 " + domain.domain + " 在服务器 " + server.name + " 上的证书" +
                         (certificate->reused ? "仍然有效" : "已签发") + "，有效期至 " +
                         certificate->expires_at.to_iso());
  co_return *certificate;
}

// The subquery yields each server once, however many matching nodes it runs: three nodes on one
// server still give one row.
std::vector<Server> servers_of_domain(Database& db, std::int64_t domain_id) {
  return db::select<Server>(db,
                            "WHERE id IN (SELECT server_id FROM nodes WHERE domain_id = ? AND protocol = ?) "
                            "ORDER BY id",
                            domain_id, NodeProtocol::VLESS_TLS_WS);
}

awaitable<std::vector<std::string>> ensure_certificates(Database& db, RelayAccess& relay,
                                                        const std::vector<Server>& servers, const Domain& domain,
                                                        std::ostream& console) {
  std::vector<std::string> failures;
  for (const Server& server : servers) {
    console << "[*] 检查证书: " << domain.domain << " @ " << server.name << std::endl;
    try {
      co_await ensure_certificate(db, relay, server, domain);
      console << "[*] 证书可用: " << domain.domain << " @ " << server.name << std::endl;
    } catch (const CertificateError& e) {
      console << "[!] 证书失败: " << server.name << ": " << e.what() << std::endl;
      failures.push_back(server.name + ": " + e.what());
    }
  }
  // A later success overwrites an earlier failure: if the first server fails and the second
  // succeeds, the row reads VALID here and is put back to ERROR.
  if (!failures.empty()) set_ssl_status(db, domain.id, SSLStatus::ERROR);
  co_return failures;
}

std::vector<std::string> fail_interrupted_certificates(Database& db) {
  std::vector<std::string> names;
  db.write([&] {
    for (Domain& d : db::select<Domain>(db, "WHERE ssl_status = ?", SSLStatus::PENDING)) {
      d.ssl_status = SSLStatus::ERROR;
      db::update(db, d);
      names.push_back(d.domain);
    }
  });
  return names;
}

}  // namespace velmora::operations
