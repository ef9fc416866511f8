#pragma once
// One relay server's SSH connection for the length of one operation's part
// on that server, used from coroutines on the event loop.
//
// The connection is opened by the first command, off the loop (on the
// remote-I/O pool, where one thread owns it), and closed when the link is
// dropped. Commands given while others run go side by side on channels of
// their own, each with its own limit, result and error text. When the
// server cannot be reached, refuses the login or its host key, or drops the
// connection, that command and every later one of the link fail with the
// same description; nothing is retried within the operation.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "remote/ssh_connection.hpp"
#include "remote/ssh_service.hpp"

namespace velmora {

class ServerLink {
 public:
  ServerLink(const SSHService& ssh, BlockingPool& pool, SshTarget target);
  // Closes the connection (at once when idle, else once its commands ended);
  // commands still running (their coroutines are gone) are dropped. Needs
  // no pool thread, so it may outlive the remote-I/O pool.
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // The outcome as SSHService::execute_command / execute_script give it.
  // Never throws.
  awaitable<CommandOutcome> command(const std::string& command, int timeout);
  awaitable<CommandOutcome> script(const std::string& script, int timeout);
  awaitable<JobResult> run(RemoteJob& job);

  // What the link shares with the thread that drives its connection.
  struct Shared;

 private:
  // Starts a pool thread on the connection unless one drives it already.
  void wake_driver();

  SSHService ssh_;
  BlockingPool* pool_;
  SshTarget target_;
  std::shared_ptr<Shared> shared_;
  std::size_t in_flight_ = 0;
};

}  // namespace velmora
