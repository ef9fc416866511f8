#pragma once
// The panel's record of relay servers' host keys: an OpenSSH known_hosts file.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora {

// Guards every read-then-write and every rewrite of a known_hosts file in this
// process, so two connections or a connection and a "forget" never interleave.
std::mutex& known_hosts_mutex();

// The name OpenSSH and libssh record a host under: "host" on port 22,
// "[host]:port" on any other port. Host names compare in lower case.
std::string known_hosts_name(std::string_view host, int port);

struct KnownHostsEdit {
  std::string text;
  bool removed = false;
};

// `text` without the entries for `name` (as made by known_hosts_name): a line
// naming only it is dropped, a line naming it among others keeps the others.
// Hashed names ("|1|salt|hash") are matched by hashing `name`. Comments,
// blank lines, wildcard patterns and other hosts' lines stay as they are.
KnownHostsEdit remove_known_host(std::string_view text, std::string_view name);

// Drops host:port's entries from `file` (replaced atomically, under
// known_hosts_mutex). True when something was removed; false also when the
// file does not exist. Throws std::runtime_error when the file cannot be
// read or rewritten.
bool forget_known_host(const std::filesystem::path& file, std::string_view host, int port);

}  // namespace velmora
