#pragma once
// Remote work on one relay server, each as: the server as loaded, the work
// off the event loop, then the outcome written onto the row as it is now
// (db::update_current: nothing is written for a server deleted meanwhile).
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "domain/check_results.hpp"
#include "operations/relay_access.hpp"
#include "remote/server_init_service.hpp"
#include "storage/database.hpp"
#include "storage/models/server.hpp"

namespace velmora::operations {

// Connects and runs a test command; the server becomes online or offline.
awaitable<TestResult> test_server(Database& db, RelayAccess& relay, const Server& server);

struct PortsReport {
  std::vector<int> used;
  std::optional<int> recommended;  // nothing when every candidate is taken
};
awaitable<PortsReport> read_ports(RelayAccess& relay, const Server& server);

// The distinct listening ports of the server of `link` in ascending order;
// empty when the server cannot be asked.
awaitable<std::vector<int>> read_used_ports(ServerLink& link);

// The system summary (parse_server_info_output), or {"error": reason} when
// the script could not be run.
awaitable<std::map<std::string, std::string>> read_server_info(RelayAccess& relay, const Server& server);

// Runs the initialisation steps in order; a failed step never stops the
// run. Each step's start and failure are a line on `console`. When
// SECURE_SSH moved the daemon to `new_ssh_port`, later steps connect there
// and the stored port follows (only then: otherwise the panel would lose its
// way to the server).
awaitable<std::vector<InitResult>> init_server(Database& db, RelayAccess& relay, const Server& server,
                                               std::vector<InitStep> steps, std::optional<int> new_ssh_port,
                                               std::string timezone, std::ostream& console);

// Forgets the pinned host key of the server's address and port.
awaitable<bool> forget_host_key(RelayAccess& relay, const Server& server);

}  // namespace velmora::operations
