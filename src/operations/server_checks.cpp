#include "operations/server_checks.hpp"

#include "provisioning/ports.hpp"
#include "storage/repository.hpp"

namespace velmora::operations {

awaitable<TestResult> test_server(Database& db, RelayAccess& relay, const Server& server) {
  auto probe = [&relay, target = relay.target_for(server)] { return relay.ssh().test_connection(target); };
  TestResult result = co_await relay.run(probe);
  db::update_current<Server>(db, server.id, [&](Server& s) {
    s.status = result.success ? ServerStatus::ONLINE : ServerStatus::OFFLINE;
    s.last_check = DateTime::now();
  });
  co_return result;
}

awaitable<std::vector<int>> read_used_ports(ServerLink& link) {
  CommandOutcome run = co_await link.command(kUsedPortsCommand, kUsedPortsLimit);
  if (!run.success) run = co_await link.command(kUsedPortsFallbackCommand, kUsedPortsLimit);
  if (!run.success) co_return std::vector<int>{};
  co_return parse_used_ports(run.out);
}

awaitable<PortsReport> read_ports(RelayAccess& relay, const Server& server) {
  const std::unique_ptr<ServerLink> link = relay.link(server);
  PortsReport report;
  report.used = co_await read_used_ports(*link);
  // Chosen from the same list, so the server is asked once.
  report.recommended = choose_free_port(report.used, 443);
  co_return report;
}

awaitable<std::map<std::string, std::string>> read_server_info(RelayAccess& relay, const Server& server) {
  auto read = [&relay, target = relay.target_for(server)] {
    return ServerInitService(relay.ssh(), relay.settings()).get_server_info(target);
  };
  co_return co_await relay.run(read);
}

awaitable<std::vector<InitResult>> init_server(Database& db, RelayAccess& relay, const Server& server,
                                               std::vector<InitStep> steps, std::optional<int> new_ssh_port,
                                               std::string timezone, std::ostream& console) {
  auto run = [&relay, &console, target = relay.target_for(server), steps, new_ssh_port, timezone] {
    return ServerInitService(relay.ssh(), relay.settings()).init_server(target, steps, new_ssh_port, timezone, console);
  };
  std::vector<InitResult> results = co_await relay.run(run);

  bool moved = false;
  for (std::size_t i = 0; i < steps.size() && i < results.size(); ++i)
    if (steps[i] == InitStep::SECURE_SSH && results[i].success) moved = true;
  if (new_ssh_port && moved)
    db::update_current<Server>(db, server.id, [&](Server& s) { s.ssh_port = *new_ssh_port; });
  co_return results;
}

awaitable<bool> forget_host_key(RelayAccess& relay, const Server& server) {
  auto forget = [&relay, host = server.ip, port = static_cast<int>(server.ssh_port)] {
    return relay.ssh().forget_host_key(host, port);
  };
  co_return co_await relay.run(forget);
}

}  // namespace velmora::operations
