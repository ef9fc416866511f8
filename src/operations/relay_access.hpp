#pragma once
// The panel's one way to its relay servers. Owns the SSH service (and with
// it the pinned host keys), turns a stored server into an SSH target, runs
// blocking SSH work on the remote-I/O pool, and hands out per-server turns
// for work that must not overlap on one server (choosing a node's port and
// recording it, for example). Lives on the event loop.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <type_traits>

#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "core/sequencer.hpp"
#include "operations/server_link.hpp"
#include "remote/ssh_service.hpp"
#include "storage/models/server.hpp"

namespace velmora {

class RelayAccess {
 public:
  RelayAccess(const Settings& settings, std::filesystem::path known_hosts, BlockingPool& remote_io)
      : settings_(settings), ssh_(std::move(known_hosts)), remote_io_(remote_io) {}

  const SSHService& ssh() const { return ssh_; }
  const Settings& settings() const { return settings_; }

  // The stored server as an SSH target, its password read by the one rule
  // for stored secrets (security::unseal).
  SshTarget target_for(const Server& server) const;

  // A connection to `server` for one operation's part on it (see
  // server_link.hpp).
  std::unique_ptr<ServerLink> link(const Server& server);
  // The same to a target of the caller's (a server whose SSH port moved).
  std::unique_ptr<ServerLink> link(SshTarget target);

  // Runs blocking `work` (a named callable) on the remote-I/O pool.
  template <class F>
  awaitable<std::invoke_result_t<F&>> run(F& work) {
    return offload(remote_io_, work);
  }

  // Waits for, then holds, the turn of one server until the Turn is dropped.
  awaitable<KeyedSequencer::Turn> exclusive(std::int64_t server_id) { return turns_.acquire(server_id); }

  // The same per node: one configuration push of a node at a time, each
  // built from storage inside its turn, so the last push carries the newest
  // subscriber list.
  awaitable<KeyedSequencer::Turn> node_turn(std::int64_t node_id) { return node_turns_.acquire(node_id); }

  // One certificate run per server at a time: each needs port 80 there.
  awaitable<KeyedSequencer::Turn> certificate_turn(std::int64_t server_id) {
    return certificate_turns_.acquire(server_id);
  }

 private:
  const Settings& settings_;
  SSHService ssh_;
  BlockingPool& remote_io_;
  KeyedSequencer turns_;
  KeyedSequencer node_turns_;
  KeyedSequencer certificate_turns_;
};

// The connections of one fleet operation: one per server, opened by its
// first command and all closed when the operation ends (or, with close(),
// when that server's part of it ends).
class FleetLinks {
 public:
  explicit FleetLinks(RelayAccess& relay) : relay_(relay) {}
  ServerLink& to(const Server& server);
  void close(std::int64_t server_id) { links_.erase(server_id); }

 private:
  RelayAccess& relay_;
  std::map<std::int64_t, std::unique_ptr<ServerLink>> links_;
};

}  // namespace velmora
