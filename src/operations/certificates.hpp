#pragma once
// Certificates of TLS-WS domains on relay servers, and the domain record
// that follows them: `pending` while a run lasts, then `valid` with the
// certificate's paths and expiry, or `error` (the reason goes to the log
// and to the caller).
#include <string>
#include <vector>

#include "core/async.hpp"
#include "operations/relay_access.hpp"
#include "provisioning/certificate_service.hpp"
#include "storage/database.hpp"
#include "storage/models/domain.hpp"
#include "storage/models/server.hpp"

namespace velmora::operations {

// Throws BadRequest "域名格式无效，无法申请证书" for a name no certificate can
// be issued for (certificate_scripts::is_certificate_domain), before any
// remote work.
void require_certificate_domain(const std::string& name);

// Keeps or obtains the domain's certificate on `server`, in the server's
// certificate turn, over `link` (a connection to that server) or one of its
// own. Throws CertificateError with the ACME client's reason.
awaitable<ServerCertificate> ensure_certificate(Database& db, RelayAccess& relay, const Server& server,
                                                const Domain& domain);
awaitable<ServerCertificate> ensure_certificate(Database& db, RelayAccess& relay, ServerLink& link,
                                                const Server& server, const Domain& domain);

// The servers that run TLS-WS nodes of the domain, by id.
std::vector<Server> servers_of_domain(Database& db, std::int64_t domain_id);

// ensure_certificate on each of `servers`, one after the other, going on
// past failures, with a line on `console` per server. Gives "<server name>:
// <reason>" per failed server; when there is any, the domain is left in
// `error`.
awaitable<std::vector<std::string>> ensure_certificates(Database& db, RelayAccess& relay,
                                                        const std::vector<Server>& servers, const Domain& domain,
                                                        std::ostream& console);

// Domains left `pending` by a panel that stopped mid-run become `error`;
// gives their names.
std::vector<std::string> fail_interrupted_certificates(Database& db);

}  // namespace velmora::operations
