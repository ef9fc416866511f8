#pragma once
// A proxy client configured only from a share link, as a user's app would
// be: the v2ray document of a client whose SOCKS5 inbound (no password) on
// 127.0.0.1:<socks_port> sends everything through the link's VLESS server.
// Supports the links' TLS-WS form (type=ws, security=tls, sni, host, path).
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::test {

// Throws std::invalid_argument for a link that is not vless://id@host:port?...
nlohmann::json vless_client_config(const std::string& link, int socks_port);

}  // namespace velmora::test
