#include "operations/server_checks.hpp"

#include "provisioning/ports.hpp"
#include "storage/repository.hpp"

namespace velmora::operations {

// Not over a ServerLink: the test reports on a connection of its own (10 s
// to open it, a latency that counts opening it, "连接成功" or the reason it
// failed), which the service measures and words on the thread that holds it.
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
  const std::unique_ptr<ServerLink> link = relay.link(server);
  const std::string script = ServerInitService(relay.settings()).info_script();
  const CommandOutcome run = co_await link->script(script, kServerInfoLimit);
  if (!run.success) co_return std::map<std::string, std::string>{{"error", run.err}};
  co_return parse_server_info_output(run.out);
}

// Each step on a connection of its own: a step that cuts its connection
// (the firewall, the SSH daemon's restart) fails alone, and once SECURE_SSH
// moved the daemon the next step connects to the new port.
awaitable<std::vector<InitResult>> init_server(Database& db, RelayAccess& relay, const Server& server,
                                               std::vector<InitStep> steps, std::optional<int> new_ssh_port,
                                               std::string timezone, std::ostream& console) {
  const ServerInitService scripts(relay.settings());
  SshTarget target = relay.target_for(server);
  bool secured = false;
  std::vector<InitResult> results;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const InitStep step = steps[i];
    console << "[*] 初始化步骤 " << i + 1 << "/" << steps.size() << ": " << init_step_display_name(step) << std::endl;
    const std::unique_ptr<ServerLink> link = relay.link(target);
    const std::string script = scripts.step_script(step, target, new_ssh_port, timezone);
    const CommandOutcome run = co_await link->script(script, kInitStepLimit);
    InitResult r = init_result(step, run);
    if (!r.success) {
      console << "步骤 InitStep." << init_step_member(step) << " 失败: " << r.message << std::endl;
    } else if (step == InitStep::SECURE_SSH) {
      secured = true;
      if (moves_ssh_port(new_ssh_port)) target.port = *new_ssh_port;
    }
    results.push_back(std::move(r));
  }
  if (new_ssh_port && secured)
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
