#include "support/vless_client.hpp"

#include <map>
#include <stdexcept>

#include "core/percent_encoding.hpp"

namespace velmora::test {

nlohmann::json vless_client_config(const std::string& link, int socks_port) {
  const std::string scheme = "vless://";
  if (link.rfind(scheme, 0) != 0) throw std::invalid_argument("not a vless link: " + link);
  std::string rest = link.substr(scheme.size());
  // The fragment goes first, so that an '@' or '?' inside it is not taken for a separator. Without
  // a '#', find gives npos and substr keeps everything.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t at = rest.find('@');
  const std::size_t question = rest.find('?');
  if (at == std::string::npos || question == std::string::npos || question < at)
    throw std::invalid_argument("no id, address or parameters in " + link);
  const std::string id = rest.substr(0, at);
  const std::string authority = rest.substr(at + 1, question - at - 1);
  // The last colon counts, since an IPv6 address has its own: "[::1]:443" splits into "[::1]" and
  // "443", and the brackets come off below.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("no port in " + link);
  std::string host = authority.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // stoi throws std::invalid_argument itself when no number follows the colon.
  const int port = std::stoi(authority.substr(colon + 1));

  std::map<std::string, std::string> params;
  std::string query = rest.substr(question + 1);
  // For "type=ws&sni=a", 13 characters long, start goes 0, 8, 14 and the loop ends. Pieces without
  // '=' are skipped, and a repeated name keeps its last value.
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos) params[pair.substr(0, eq)] = percent_decode(pair.substr(eq + 1), false);
    start = end + 1;
  }
  auto param = [&](const std::string& name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };

  nlohmann::json stream = {{"network", param("type")}, {"security", param("security")}};
  // The two sections hang on separate parameters, so a link may bring either, both or neither.
  if (param("security") == "tls") stream["tlsSettings"] = {{"serverName", param("sni")}};
  if (param("type") == "ws")
    stream["wsSettings"] = {{"path", param("path")}, {"headers", {{"Host", param("host")}}}};
  return {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       nlohmann::json::array(
           {{{"listen", "127.0.0.1"}, {"port", socks_port}, {"protocol", "socks"}, {"settings", {{"udp", false}}}}})},
      {"outbounds",
       nlohmann::json::array({{{"protocol", "vless"},
                               {"settings",
                                {{"vnext", nlohmann::json::array({{{"address", host},
                                                                   {"port", port},
                                                                   {"users", nlohmann::json::array({{{"id", id},
                                                                                                     {"encryption", param("encryption")}}})}}})}}},
                               {"streamSettings", stream}}})},
  };
}

}  // namespace velmora::test
